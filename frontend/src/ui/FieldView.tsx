// Shows a service-described field by its type, falling back to text or JSON.
import type { ReactNode } from "react";
import { Icon } from "../app/icons";
import { isDesktop } from "../lib/bridge";
import { openExternal } from "../lib/http";
import { toast } from "../lib/toast";
import { Chart } from "./Chart";
import { TagChip } from "./controls";
import { type Field, klineData, lineData, tableOf } from "./fields";
import { EMPTY_VALUE, formatValue, groupDigits, isEmptyValue, shortUrl } from "./formats";

/** A link opened outside: by the system in desktop mode (web addresses only), in a new window in a browser. */
export function ExternalLink({ href, title, children }: { href: string; title?: string; children: ReactNode }) {
  return (
    <a
      href={href}
      title={title}
      target="_blank"
      rel="noopener noreferrer"
      onClick={(e) => {
        if (!isDesktop()) return;
        e.preventDefault();
        openExternal(href).catch((err) => toast.fail(err, "打开失败"));
      }}
    >
      {children}
    </a>
  );
}

/** One value in a format: a tick for bool in tables, a link for addresses, a thumbnail for images. */
export function ValueView({ format, value, inTable = false }: { format?: string; value: unknown; inTable?: boolean }) {
  if (isEmptyValue(value)) return <>{EMPTY_VALUE}</>;
  if (format === "bool" && inTable) {
    return value === true ? (
      <span role="img" aria-label="是">
        <Icon icon="lucide:check" width={14} height={14} />
      </span>
    ) : (
      <>{EMPTY_VALUE}</>
    );
  }
  if (format === "url" && typeof value === "string") {
    return (
      <ExternalLink href={value} title={value}>
        {shortUrl(value)}
      </ExternalLink>
    );
  }
  if (format === "image" && typeof value === "string") return <img className="value-thumb" src={value} alt="" width={32} height={32} />;
  return <>{formatValue(format, value)}</>;
}

function Fallback({ value }: { value: unknown }) {
  if (isEmptyValue(value)) return <span>{EMPTY_VALUE}</span>;
  if (typeof value === "object") return <pre className="field-json">{JSON.stringify(value, null, 2)}</pre>;
  return <span>{String(value)}</span>;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v)) ? Number(v) : null);

function Metric({ field }: { field: Field }) {
  const source = field.value && typeof field.value === "object" && !Array.isArray(field.value) ? (field.value as Field) : field;
  const value = num(source.value ?? field.value);
  if (value === null) return <Fallback value={field.value} />;
  const change = num(source.change);
  const unit = typeof source.unit === "string" ? source.unit : "";
  const hint = typeof source.hint === "string" ? source.hint : "";
  return (
    <div className="metric">
      <span className="metric-value">
        {groupDigits(value)}
        {unit && <span className="metric-unit">{unit}</span>}
      </span>
      {change !== null && change !== 0 && (
        <span className={change > 0 ? "metric-up" : "metric-down"}>
          <span role="img" aria-label={change > 0 ? "上涨" : "下跌"}>
            <Icon icon={change > 0 ? "lucide:arrow-up" : "lucide:arrow-down"} width={12} height={12} />
          </span>
          {groupDigits(Math.abs(change))}
        </span>
      )}
      {hint && <span className="metric-hint">{hint}</span>}
    </div>
  );
}

export function FieldView({ field }: { field: Field }) {
  const { type, value } = field;
  switch (type) {
    case "metric":
      return <Metric field={field} />;
    case "progress": {
      const v = num(value && typeof value === "object" ? (value as Field).value : value);
      if (v === null) return <Fallback value={value} />;
      const clamped = Math.max(0, Math.min(100, v));
      const label = value && typeof value === "object" ? (value as Field).label : field.progressLabel;
      return (
        <div className="field-progress">
          <div className="progress" role="progressbar" aria-valuenow={clamped} aria-valuemin={0} aria-valuemax={100}>
            <div className="progress-fill" style={{ width: `${clamped}%` }} />
          </div>
          <span className="progress-text">{clamped.toFixed(1)}%</span>
          {typeof label === "string" && label && <span className="progress-label">{label}</span>}
        </div>
      );
    }
    case "tags":
      if (!Array.isArray(value)) return <Fallback value={value} />;
      return (
        <div className="tag-row">
          {value.map((t, i) => (
            <TagChip key={i}>{String(t)}</TagChip>
          ))}
        </div>
      );
    case "line": {
      const data = lineData(value);
      return data ? <Chart kind="line" data={data} label={field.label} /> : <Fallback value={value} />;
    }
    case "kline": {
      const data = klineData(field);
      return data ? <Chart kind="kline" data={data} label={field.label} /> : <Fallback value={value} />;
    }
    case "table": {
      const table = tableOf(value);
      if (!table) return <Fallback value={value} />;
      return (
        <table className="field-table">
          <thead>
            <tr>
              {table.columns.map((c) => (
                <th key={c.key}>{c.title}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {table.rows.map((row, i) => (
              <tr key={i}>
                {table.columns.map((c) => (
                  <td key={c.key}>
                    <ValueView format={c.format} value={row[c.key]} inTable />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      );
    }
    default:
      return <Fallback value={value} />;
  }
}
