// How service-described fields are read: the pane a field belongs in, chart
// data of line and candle fields, and table columns.
import type { ChartData } from "./chartOptions";

export interface Field {
  key: string;
  label?: string;
  type?: string;
  value?: unknown;
  pane?: string;
  readonly?: boolean;
  output?: boolean;
  [member: string]: unknown;
}

const STATUS_TYPES = new Set(["metric", "progress", "tags", "line", "kline", "table"]);

/** `status` for shown values and read-only fields, `report` for output fields, else `params`. */
export function fieldPane(f: Field): string {
  if (typeof f.pane === "string" && f.pane) return f.pane;
  if (STATUS_TYPES.has(f.type ?? "") || f.readonly) return "status";
  if (f.output) return "report";
  return "params";
}

const DATE_LIKE = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/;

/** A date-like x value as MM-DD (or MM-DD HH:MM when it has a time); others unchanged. */
export function axisLabel(x: unknown): string {
  const text = String(x);
  const m = DATE_LIKE.exec(text);
  if (!m) return text;
  return m[4] === undefined ? `${m[2]}-${m[3]}` : `${m[2]}-${m[3]} ${m[4]}:${m[5]}`;
}

const isPoint = (p: unknown): p is [unknown, unknown] => Array.isArray(p) && p.length >= 2;

/** Series of [x, y] points (one bare list or named series) as chart data; null when unusable. */
export function lineData(value: unknown): ChartData | null {
  if (!Array.isArray(value) || value.length === 0) return null;
  const raw: { name?: unknown; data?: unknown }[] = value.every(isPoint) ? [{ data: value }] : value;
  const series = raw
    .filter((s) => s && typeof s === "object" && Array.isArray(s.data) && s.data.every(isPoint))
    .map((s, i) => ({
      name: typeof s.name === "string" && s.name ? s.name : `系列${i + 1}`,
      points: (s.data as [unknown, unknown][]).map(([x, y]) => [axisLabel(x), Number(y)] as [string, number]),
    }));
  if (series.length === 0) return null;
  const x = [...new Set(series.flatMap((s) => s.points.map((p) => p[0])))];
  return {
    x,
    series: series.map((s) => {
      const at = new Map(s.points);
      return { name: s.name, data: x.map((k) => at.get(k) ?? null) };
    }),
  };
}

/** Candles [x, open, close, low, high] as chart data; entries with fewer than 5 members are skipped. */
export function klineData(f: Field): ChartData | null {
  const source = Array.isArray(f.candles) ? f.candles : f.value;
  if (!Array.isArray(source)) return null;
  const rows = source.filter((r): r is unknown[] => Array.isArray(r) && r.length >= 5);
  if (rows.length === 0) return null;
  return { x: rows.map((r) => axisLabel(r[0])), candles: rows.map((r) => r.slice(1, 5).map(Number)) };
}

export interface Column {
  key: string;
  title: string;
  format?: string;
}

/** Columns as given, or the first row's keys. */
export function tableOf(value: unknown): { columns: Column[]; rows: Record<string, unknown>[] } | null {
  const v = value as { columns?: unknown; rows?: unknown } | unknown[] | null;
  const rows = (Array.isArray(v) ? v : Array.isArray(v?.rows) ? v.rows : null) as unknown[] | null;
  if (!rows) return null;
  const objects = rows.filter((r): r is Record<string, unknown> => !!r && typeof r === "object" && !Array.isArray(r));
  const given = !Array.isArray(v) && Array.isArray(v?.columns) ? (v.columns as Column[]) : null;
  const columns = given
    ? given.filter((c) => c && typeof c.key === "string").map((c) => ({ ...c, title: c.title ?? c.key }))
    : Object.keys(objects[0] ?? {}).map((key) => ({ key, title: key }));
  return { columns, rows: objects };
}
