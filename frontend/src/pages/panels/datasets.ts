// Datasets and their views: board ordering, filters and their operators, the
// rows query, the default time field, paging and sorting of each view type,
// and the chart data of trend, bar, pie, funnel and candle views.
import type { DatasetQuery } from "../../api/types";
import type { ChartData } from "../../ui/chartOptions";
import { formatDate, groupDigits, isEmptyValue } from "../../ui/formats";

export interface DsColumn {
  key: string;
  title?: string;
  type?: string;
  width?: number;
  unit?: string;
}

export interface Filter {
  col: string;
  op: string;
  value?: string | number;
}

export interface ViewSpec {
  type?: string;
  dataset?: string;
  title?: string;
  latest?: boolean;
  x?: string;
  y?: string[];
  series?: string;
  series_id?: string;
  value?: string;
  label?: string;
  target?: string;
  time?: string;
  group?: string;
  image?: string;
  ohlc?: string[];
  filters?: Filter[];
}

export interface Dataset {
  key: string;
  title?: string;
  row_count?: number;
  columns?: DsColumn[];
  time_field?: string;
  views?: ViewSpec[];
  panel?: string;
  updated_at?: string;
}

export interface BoardPanel {
  hide?: string[];
  order?: string[];
}

export interface Board {
  datasets: Dataset[];
  metrics: { key: string; title?: string }[];
  panel: BoardPanel;
}

export type Row = Record<string, unknown> & { _key?: string };

export const TEXT_NO_MATCH = "没有符合条件的数据";
export const TEXT_NO_ROWS = "还没有数据";
export const PAGE_SIZES = [10, 20, 50, 100];

const NUMERIC = new Set(["number", "money", "percent"]);
export const isNumericType = (type: string | undefined) => NUMERIC.has(type ?? "");
const isDateType = (type: string | undefined) => type === "date" || type === "datetime";

const TEXT_OPS = [
  { op: "contains", label: "包含" },
  { op: "eq", label: "等于" },
  { op: "ne", label: "不等于" },
  { op: "empty", label: "为空" },
  { op: "not_empty", label: "不为空" },
];
const COMPARE_OPS = [
  { op: "eq", label: "=" },
  { op: "ne", label: "≠" },
  { op: "gt", label: ">" },
  { op: "gte", label: "≥" },
  { op: "lt", label: "<" },
  { op: "lte", label: "≤" },
  { op: "empty", label: "为空" },
  { op: "not_empty", label: "不为空" },
];

/** The operators a column offers: comparisons for numbers and dates, text matches otherwise. */
export function operatorsFor(type: string | undefined): { op: string; label: string }[] {
  return isNumericType(type) || isDateType(type) ? COMPARE_OPS : TEXT_OPS;
}

export const takesValue = (op: string) => op !== "empty" && op !== "not_empty";

/** The input a filter value is typed into for a column. */
export function valueInputType(type: string | undefined): "number" | "date" | "text" | null {
  if (isNumericType(type)) return "number";
  if (isDateType(type)) return "date";
  return "text";
}

/** A filter as it is sent: numeric columns take numbers; no value for "empty"/"not_empty". */
export function makeFilter(column: DsColumn, op: string, raw: string): Filter | null {
  if (!takesValue(op)) return { col: column.key, op };
  const text = raw.trim();
  if (text === "") return null;
  if (isNumericType(column.type)) {
    const n = Number(text);
    return Number.isFinite(n) ? { col: column.key, op, value: n } : null;
  }
  return { col: column.key, op, value: text };
}

export const columnTitle = (columns: DsColumn[], key: string) => columns.find((c) => c.key === key)?.title || key;

/** A filter chip: the column's title, the operator's label and the value (none for "empty"/"not_empty"). */
export function filterChipText(f: Filter, columns: DsColumn[]): string {
  const col = columns.find((c) => c.key === f.col);
  const label = operatorsFor(col?.type).find((o) => o.op === f.op)?.label ?? f.op;
  const parts = [col?.title || f.col, label];
  if (takesValue(f.op) && f.value !== undefined) parts.push(String(f.value));
  return parts.join(" ");
}

/**
 * Board entries in the panel's order: those whose key or title is hidden are
 * left out, listed ones come by their place in `order`, unlisted ones after
 * them, the service's order kept among equals.
 */
export function orderEntries<T extends { key?: string; title?: string }>(entries: T[], panel: BoardPanel | undefined): T[] {
  const hide = new Set(panel?.hide ?? []);
  const order = panel?.order ?? [];
  const rank = (e: T) => {
    const at = [e.key, e.title].map((n) => (n === undefined ? -1 : order.indexOf(n))).filter((i) => i >= 0);
    return at.length ? Math.min(...at) : order.length;
  };
  return entries
    .filter((e) => !(e.key !== undefined && hide.has(e.key)) && !(e.title !== undefined && hide.has(e.title)))
    .map((e, i) => ({ e, i, r: rank(e) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.e);
}

export const hasRows = (d: Dataset) => (d.row_count ?? 0) > 0;

export const boardIsEmpty = (b: Board) => b.metrics.length === 0 && b.datasets.every((d) => !hasRows(d));

/** A dataset's views; one table titled with the dataset when it names none. */
export function datasetViews(d: Dataset): ViewSpec[] {
  const views = (d.views ?? []).filter((v) => v && typeof v === "object");
  return views.length ? views : [{ type: "table", title: d.title || d.key }];
}

/** The default time field: the given one when it is a column, else the first datetime, else the first date column. */
export function defaultTimeField(columns: DsColumn[], given: string | undefined): string | undefined {
  if (given && columns.some((c) => c.key === given)) return given;
  return columns.find((c) => c.type === "datetime")?.key ?? columns.find((c) => c.type === "date")?.key;
}

/** The listed columns in their order (unknown keys skipped), else all. */
export function shownColumns(columns: DsColumn[], keys: string[] | undefined): DsColumn[] {
  if (!keys || keys.length === 0) return columns;
  return keys.map((k) => columns.find((c) => c.key === k)).filter((c): c is DsColumn => !!c);
}

export interface Sort {
  key: string;
  desc: boolean;
}

/** A header click: a new column sorts descending, the sorted column flips. */
export function flipSort(current: Sort | null, key: string): Sort {
  return current && current.key === key ? { key, desc: !current.desc } : { key, desc: true };
}

export function rowsQuery(q: { page?: number; size?: number; search?: string; sort?: Sort | null; filters?: Filter[]; latest?: boolean }): DatasetQuery {
  return {
    page: q.page,
    size: q.size,
    q: q.search?.trim() || undefined,
    sort: q.sort?.key,
    order: q.sort ? (q.sort.desc ? "desc" : "asc") : undefined,
    filters: q.filters && q.filters.length ? q.filters : undefined,
    latest: q.latest || undefined,
  };
}

export const pageCount = (total: number, size: number) => Math.max(1, Math.ceil(total / Math.max(1, size)));

/** Large numbers of summaries: 亿 from 100,000,000, 万 from 10,000 (one decimal, ".0" dropped), else at most two decimals. */
export function abbreviate(n: number): string {
  const sign = n < 0 ? "-" : "";
  const a = Math.abs(n);
  const one = (v: number) => String(Math.round(v * 10) / 10);
  if (a >= 1e8) return `${sign}${one(a / 1e8)}亿`;
  if (a >= 1e4) return `${sign}${one(a / 1e4)}万`;
  return n.toLocaleString("zh-CN", { maximumFractionDigits: 2 });
}

/** How a view type pages, sorts and loads. */
export interface ViewPaging {
  /** Rows per page, or null without paging. */
  size: number | null;
  /** Rows loaded without paging. */
  load: number;
  sortable: boolean;
}

export function viewPaging(type: string | undefined): ViewPaging {
  switch (type) {
    case "rank":
      return { size: 10, load: 10, sortable: false };
    case "timeline":
    case "progress":
      return { size: 10, load: 10, sortable: true };
    case "gallery":
      return { size: 9, load: 9, sortable: true };
    case "kanban":
      return { size: null, load: 200, sortable: true };
    case "funnel":
      return { size: null, load: 20, sortable: false };
    default:
      return { size: null, load: 200, sortable: false };
  }
}

/** The sort of a view: fixed for rank and kline, else the user's, else its time column descending. */
export function viewSort(view: ViewSpec, chosen: Sort | null, timeField: string | undefined): Sort | null {
  if (view.type === "rank") return view.value ? { key: view.value, desc: true } : null;
  if (view.type === "kline") return view.x ? { key: view.x, desc: false } : null;
  if (chosen) return chosen;
  const time = view.type === "timeline" ? (view.time ?? timeField) : timeField;
  return time ? { key: time, desc: true } : null;
}

/** Titles of rank, pie and funnel views add the value column's title. */
export function viewTitle(view: ViewSpec, columns: DsColumn[], fallback: string): string {
  const title = view.title || fallback;
  if ((view.type === "rank" || view.type === "pie" || view.type === "funnel") && view.value) return `${title} · ${columnTitle(columns, view.value)}`;
  return title;
}

const toNumber = (v: unknown): number | null => {
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
};

/** A cell as a label: lists joined by "、", empty values as "—". */
export function labelText(v: unknown): string {
  if (isEmptyValue(v)) return "—";
  if (Array.isArray(v)) return v.map(String).join("、");
  return String(v);
}

export const MAX_SERIES = 12;

export interface TrendChart {
  data: ChartData;
  title: string;
  unit: string;
}

/**
 * A trend view from rows loaded newest first (they are put back in time
 * order): distinct x values sorted; one line per y column, or with a series
 * column one line per series (at most 12) of the chosen y column.
 */
export function trendChart(newestFirst: Row[], view: ViewSpec, columns: DsColumn[], chosenY: string | undefined): TrendChart {
  const rows = [...newestFirst].reverse();
  const xKey = view.x ?? "";
  const xs = [...new Set(rows.map((r) => r[xKey]).filter((v) => !isEmptyValue(v)).map(String))].sort();
  const xLabels = xs.map((x) => formatDate(x, x.length > 10));
  const ys = (view.y ?? []).filter((k) => columns.some((c) => c.key === k));
  const title = view.title || "";
  const seriesKey = view.series_id || view.series;
  if (!seriesKey) {
    const unit = ys.length === 1 && columns.find((c) => c.key === ys[0])?.type === "percent" ? "%" : "";
    return {
      title,
      unit,
      data: {
        x: xLabels,
        unit,
        series: ys.map((y) => {
          const at = new Map(rows.map((r) => [String(r[xKey]), toNumber(r[y])]));
          return { name: columnTitle(columns, y), data: xs.map((x) => at.get(x) ?? null) };
        }),
      },
    };
  }
  const y = chosenY && ys.includes(chosenY) ? chosenY : ys[0];
  const column = columns.find((c) => c.key === y);
  const unit = column?.type === "percent" ? "%" : "";
  const ids = [...new Set(rows.map((r) => r[seriesKey]).filter((v) => !isEmptyValue(v)).map(String))].slice(0, MAX_SERIES);
  return {
    title: y ? `${title} · ${column?.title || y}` : title,
    unit,
    data: {
      x: xLabels,
      unit,
      series: ids.map((id) => {
        const mine = rows.filter((r) => String(r[seriesKey]) === id);
        const at = new Map(mine.map((r) => [String(r[xKey]), y ? toNumber(r[y]) : null]));
        return { name: labelText(mine[0]?.[view.series ?? seriesKey]), data: xs.map((x) => at.get(x) ?? null) };
      }),
    },
  };
}

/** A bar view: the 12 rows with the largest first y value, one horizontal bar series per y column. */
export function barChart(rows: Row[], view: ViewSpec, columns: DsColumn[]): { data: ChartData; height: number } {
  const ys = (view.y ?? []).filter((k) => columns.some((c) => c.key === k));
  const first = ys[0];
  const top = first ? [...rows].sort((a, b) => (toNumber(b[first]) ?? -Infinity) - (toNumber(a[first]) ?? -Infinity)).slice(0, 12) : [];
  // The largest bar on top: a horizontal category axis runs upwards.
  const shown = [...top].reverse();
  return {
    height: Math.max(160, shown.length * 22),
    data: {
      horizontal: true,
      x: shown.map((r) => labelText(r[view.label ?? ""])),
      series: ys.map((y) => ({ name: columnTitle(columns, y), data: shown.map((r) => toNumber(r[y])) })),
    },
  };
}

/** Pie and funnel slices: the sum of the value per label; a funnel largest first. */
export function slices(rows: Row[], view: ViewSpec): { name: string; value: number }[] {
  const sums = new Map<string, number>();
  for (const r of rows) {
    const name = labelText(r[view.label ?? ""]);
    sums.set(name, (sums.get(name) ?? 0) + (toNumber(r[view.value ?? ""]) ?? 0));
  }
  const list = [...sums].map(([name, value]) => ({ name, value }));
  return view.type === "funnel" ? list.sort((a, b) => b.value - a.value) : list;
}

/** A progress bar's share: value ÷ target clamped to 0..1, 0 when the target is not positive. */
export function progressShare(value: unknown, target: unknown): number {
  const v = toNumber(value) ?? 0;
  const t = toNumber(target) ?? 0;
  if (t <= 0) return 0;
  return Math.max(0, Math.min(1, v / t));
}

/** Kanban columns: rows grouped by their group text ("—" when empty), at most 20 cards each. */
export function kanbanColumns(rows: Row[], view: ViewSpec): { group: string; count: number; cards: Row[] }[] {
  const groups = new Map<string, Row[]>();
  for (const r of rows) {
    const g = labelText(r[view.group ?? ""]);
    groups.set(g, [...(groups.get(g) ?? []), r]);
  }
  return [...groups].map(([group, list]) => ({ group, count: list.length, cards: list.slice(0, 20) }));
}

/** Candles of (x, open, high, low, close) as chart data ([open, close, low, high] per x). */
export function klineChart(rows: Row[], view: ViewSpec): ChartData {
  const [o, h, l, c] = view.ohlc ?? [];
  const usable = rows.filter((r) => [o, h, l, c].every((k) => k && toNumber(r[k]) !== null));
  return {
    x: usable.map((r) => formatDate(r[view.x ?? ""], String(r[view.x ?? ""] ?? "").length > 10)),
    candles: usable.map((r) => [r[o], r[c], r[l], r[h]].map((v) => toNumber(v) as number)),
  };
}

/** A number in locale form for lists (rank, progress). */
export const plainNumber = (v: unknown) => {
  const n = toNumber(v);
  return n === null ? labelText(v) : groupDigits(n);
};
