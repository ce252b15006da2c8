// The views of a dataset (table, trend, bar, pie, funnel, rank, progress,
// timeline, kanban, gallery, candles), an owner's board and its metric strip.
import { useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { Chart } from "../../ui/Chart";
import { Button } from "../../ui/Busy";
import { ContextMenu } from "../../ui/ContextMenu";
import { EmptyState } from "../../ui/controls";
import { ValueView } from "../../ui/FieldView";
import { errorText } from "../../lib/errors";
import { formatDate } from "../../ui/formats";
import { DatasetTable, FilterControls, Pager } from "./DatasetTable";
import {
  type Board,
  type Dataset,
  type DsColumn,
  type Filter,
  type Row,
  type Sort,
  type ViewSpec,
  TEXT_NO_MATCH,
  TEXT_NO_ROWS,
  abbreviate,
  barChart,
  columnTitle,
  datasetViews,
  defaultTimeField,
  kanbanColumns,
  klineChart,
  labelText,
  pageCount,
  plainNumber,
  progressShare,
  rowsQuery,
  slices,
  trendChart,
  viewPaging,
  viewSort,
  viewTitle,
} from "./datasets";
import { useLoad } from "./useLoad";

interface ViewContext {
  base: string;
  dataset: Dataset;
  readOnly?: boolean;
  tick?: number;
}

/** The dataset's views in order. */
export function DatasetViews({ base, dataset, readOnly, tick }: ViewContext) {
  return (
    <div className="ds-views">
      {datasetViews(dataset).map((view, i) => (
        <DatasetView key={`${dataset.key}:${i}`} base={base} dataset={dataset} view={view} readOnly={readOnly} tick={tick} />
      ))}
    </div>
  );
}

export function DatasetView({ base, dataset, view, readOnly, tick }: ViewContext & { view: ViewSpec }) {
  const key = view.dataset || dataset.key;
  const columns = dataset.columns ?? [];
  const title = viewTitle(view, columns, dataset.title || dataset.key);
  if ((view.type ?? "table") === "table") {
    return (
      <section className="ds-card" aria-label={title}>
        <h4 className="ds-card-title">{title}</h4>
        <DatasetTable
          base={base}
          datasetKey={key}
          title={view.title || dataset.title || dataset.key}
          columns={view.y}
          latest={view.latest}
          timeField={dataset.time_field}
          knownColumns={dataset.columns}
          readOnly={readOnly}
          tick={tick}
        />
      </section>
    );
  }
  return <ChartView base={base} datasetKey={key} columns={columns} timeField={dataset.time_field} view={view} title={title} tick={tick} />;
}

function SortMenu({ columns, sort, onSort }: { columns: DsColumn[]; sort: Sort | null; onSort: (s: Sort) => void }) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  return (
    <>
      <Button
        variant="outline"
        size="sm"
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          setAt({ x: r.left, y: r.bottom + 4 });
        }}
      >
        排序
      </Button>
      {at && (
        <ContextMenu
          at={at}
          items={columns.map((c) => ({ id: c.key, label: `${c.title || c.key}${sort?.key === c.key ? (sort.desc ? " ↓" : " ↑") : ""}` }))}
          onPick={(k) => onSort(sort?.key === k ? { key: k, desc: !sort.desc } : { key: k, desc: true })}
          onClose={() => setAt(null)}
        />
      )}
    </>
  );
}

interface ChartViewProps {
  base: string;
  datasetKey: string;
  columns: DsColumn[];
  timeField?: string;
  view: ViewSpec;
  title: string;
  tick?: number;
}

function ChartView({ base, datasetKey, columns, timeField, view, title, tick }: ChartViewProps) {
  const type = view.type ?? "";
  const paging = viewPaging(type);
  const [filters, setFilters] = useState<Filter[]>([]);
  const [chosen, setChosen] = useState<Sort | null>(null);
  const [page, setPage] = useState(1);
  const [y, setY] = useState<string | undefined>(view.y?.[0]);
  // The rank bars keep the first page's maximum while paging.
  const rankMax = useRef(0);
  const time = defaultTimeField(columns, timeField);
  const allFilters = [...(view.filters ?? []), ...filters];
  const sort = type === "trend" ? (view.x ? { key: view.x, desc: true } : null) : viewSort(view, chosen, time);
  const size = paging.size ?? paging.load;
  const load = useLoad<{ rows: Row[]; total: number }>(
    async () => {
      const a = await api.datasets.rows(base, datasetKey, rowsQuery({ page: paging.size ? page : undefined, size, sort, filters: allFilters, latest: view.latest }));
      const rows = Array.isArray(a.rows) ? (a.rows as Row[]) : [];
      return { rows, total: typeof a.total === "number" ? a.total : rows.length };
    },
    [base, datasetKey, page, size, sort?.key, sort?.desc, JSON.stringify(allFilters), view.latest, tick],
  );
  const rows = load.data?.rows ?? [];
  const onFilters = (f: Filter[]) => {
    setFilters(f);
    setPage(1);
  };
  const ys = (view.y ?? []).filter((k) => columns.some((c) => c.key === k));

  let body;
  let shownTitle = title;
  if (load.error && !load.data) body = <p className="ds-error" role="alert">{errorText(load.error, "加载失败")}</p>;
  else if (!load.data) body = <p className="ds-muted">加载中</p>;
  else if (rows.length === 0) body = <EmptyState compact title={allFilters.length ? TEXT_NO_MATCH : TEXT_NO_ROWS} />;
  else {
    switch (type) {
      case "trend": {
        const t = trendChart(rows, view, columns, y);
        shownTitle = t.title || title;
        body = <Chart kind="line" data={t.data} height={200} label={shownTitle} />;
        break;
      }
      case "bar": {
        const b = barChart(rows, view, columns);
        body = <Chart kind="bar" data={b.data} height={b.height} label={title} />;
        break;
      }
      case "pie":
      case "funnel":
        body = <Chart kind={type} data={{ slices: slices(rows, view) }} height={200} label={title} />;
        break;
      case "kline":
        body = <Chart kind="kline" data={klineChart(rows, view)} height={220} label={title} />;
        break;
      case "rank": {
        const values = rows.map((r) => Number(r[view.value ?? ""]) || 0);
        if (page === 1) rankMax.current = Math.max(0, ...values);
        const max = rankMax.current || Math.max(0, ...values);
        body = (
          <ol className="ds-rank" start={(page - 1) * size + 1}>
            {rows.map((r, i) => {
              const n = (page - 1) * size + i + 1;
              return (
                <li key={String(r._key ?? i)} className={n <= 3 ? "top" : undefined}>
                  <span className="ds-rank-no">{n}</span>
                  <span className="ds-rank-label">{labelText(r[view.label ?? ""])}</span>
                  <span className="ds-bar">
                    <span className="ds-bar-fill" style={{ width: `${max > 0 ? Math.max(0, Math.min(100, (values[i] / max) * 100)) : 0}%` }} />
                  </span>
                  <span className="numeric">{plainNumber(r[view.value ?? ""])}</span>
                </li>
              );
            })}
          </ol>
        );
        break;
      }
      case "progress":
        body = (
          <ul className="ds-progress">
            {rows.map((r, i) => {
              const share = progressShare(r[view.value ?? ""], r[view.target ?? ""]);
              return (
                <li key={String(r._key ?? i)}>
                  <span className="ds-rank-label">{labelText(r[view.label ?? ""])}</span>
                  <span className="numeric">
                    {plainNumber(r[view.value ?? ""])} / {plainNumber(r[view.target ?? ""])}
                  </span>
                  <span className="ds-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share * 100)}>
                    <span className="ds-bar-fill" style={{ width: `${share * 100}%` }} />
                  </span>
                </li>
              );
            })}
          </ul>
        );
        break;
      case "timeline": {
        const tkey = view.time ?? time ?? "";
        body = (
          <ul className="ds-timeline">
            {rows.map((r, i) => (
              <li key={String(r._key ?? i)}>
                <span className="ds-rank-label">{labelText(r[view.label ?? ""])}</span>
                <time className="ds-muted">{formatDate(r[tkey], String(r[tkey] ?? "").length > 10)}</time>
              </li>
            ))}
          </ul>
        );
        break;
      }
      case "kanban":
        body = (
          <div className="ds-kanban">
            {kanbanColumns(rows, view).map((col) => (
              <section key={col.group} className="ds-kanban-col" aria-label={col.group}>
                <h5>
                  {col.group} <span className="ds-muted">{col.count}</span>
                </h5>
                {col.cards.map((r, i) => (
                  <div key={String(r._key ?? i)} className="ds-kanban-card">
                    {labelText(r[view.label ?? ""])}
                  </div>
                ))}
              </section>
            ))}
          </div>
        );
        break;
      case "gallery":
        body = (
          <div className="ds-gallery">
            {rows.map((r, i) => (
              <figure key={String(r._key ?? i)}>
                <ValueView format="image" value={r[view.image ?? ""]} />
                <figcaption>{labelText(r[view.label ?? ""])}</figcaption>
              </figure>
            ))}
          </div>
        );
        break;
      default: {
        const first = columns[0]?.key ?? "";
        body = (
          <ul className="ds-plain">
            {rows.slice(0, 10).map((r, i) => (
              <li key={String(r._key ?? i)}>{labelText(r[first])}</li>
            ))}
          </ul>
        );
      }
    }
  }

  const paged = paging.size !== null && load.data && rows.length > 0;
  return (
    <section className="ds-card" aria-label={shownTitle}>
      <h4 className="ds-card-title">{shownTitle}</h4>
      <div className="ds-toolbar">
        {type !== "kline" && <FilterControls columns={columns} filters={filters} onChange={onFilters} />}
        {paging.sortable && (
          <SortMenu
            columns={columns}
            sort={chosen}
            onSort={(s) => {
              setChosen(s);
              setPage(1);
            }}
          />
        )}
        {type === "trend" && (view.series_id || view.series) && ys.length > 1 && (
          <span className="ds-chips" role="group" aria-label="指标">
            {ys.map((k) => (
              <button key={k} type="button" className="chip" aria-pressed={k === (y ?? ys[0])} onClick={() => setY(k)}>
                {columnTitle(columns, k)}
              </button>
            ))}
          </span>
        )}
      </div>
      {body}
      {paged && (
        <div className="ds-footer">
          <span>共 {load.data!.total} 条</span>
          <Pager page={page} count={pageCount(load.data!.total, paging.size!)} onPage={setPage} />
        </div>
      )}
    </section>
  );
}

// Board

const emptyBoard: Board = { datasets: [], metrics: [], panel: {} };

/** An owner's board, loaded again on every tick; a failure leaves it empty. */
export function useBoard(base: string | null, tick = 0): { board: Board; loaded: boolean; reload: () => Promise<void> } {
  const load = useLoad<Board>(
    base
      ? async () => {
          try {
            const a = await api.datasets.list(base);
            return {
              datasets: (a.datasets as unknown as Dataset[]).filter((d) => d && typeof d.key === "string"),
              metrics: (a.metrics as { key: string; title?: string }[]).filter((m) => m && typeof m.key === "string"),
              panel: a.panel as Board["panel"],
            };
          } catch {
            return emptyBoard;
          }
        }
      : null,
    [base, tick],
  );
  return { board: load.data ?? emptyBoard, loaded: load.data !== null, reload: load.reload };
}

interface StatsAnswer {
  columns: { key: string; title?: string; unit?: string }[];
  row: Record<string, unknown>;
}

/** Metric cards with their values, units and changes; empty cards when the statistics fail. */
export function MetricStrip({ base, metrics, tick }: { base: string; metrics: { key: string; title?: string }[]; tick?: number }) {
  const keys = metrics.map((m) => m.key);
  const load = useLoad<StatsAnswer>(
    keys.length
      ? async () => {
          const a = await api.stats.run(base, { metrics: keys });
          const rows = Array.isArray(a.rows) ? (a.rows as Record<string, unknown>[]) : [];
          return { columns: Array.isArray(a.columns) ? (a.columns as StatsAnswer["columns"]) : [], row: rows[0] ?? {} };
        }
      : null,
    [base, keys.join(","), tick],
  );
  if (!keys.length) return null;
  const stats = load.error ? null : load.data;
  return (
    <div className="metric-strip" role="list" aria-label="指标">
      {metrics.map((m) => {
        const col = stats?.columns.find((c) => c.key === m.key) ?? stats?.columns.find((c) => c.title && c.title === m.title);
        const value = col ? stats?.row[col.key] : undefined;
        const delta = stats?.row[`${m.key}_delta`];
        return (
          <div key={m.key} className="metric-card" role="listitem" aria-label={m.title || m.key}>
            <span className="metric-card-title">{m.title || m.key}</span>
            <span className="metric-card-value numeric">
              {typeof value === "number" ? abbreviate(value) : value === undefined || value === null || value === "" ? "—" : String(value)}
              {col?.unit && <span className="metric-unit">{col.unit}</span>}
            </span>
            {typeof delta === "number" && delta !== 0 && (
              <span className={delta > 0 ? "metric-up" : "metric-down"}>
                <Icon icon={delta > 0 ? "lucide:arrow-up" : "lucide:arrow-down"} width={12} height={12} />
                {abbreviate(Math.abs(delta))}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}
