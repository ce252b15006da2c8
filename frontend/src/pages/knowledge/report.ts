// Figures of the knowledge report and the rules of its PNG export: score
// bands, daily values from running totals, durations, the export's scale,
// file name, watermark and error texts.
import { type Card, type Detail, GEO_KEY, coverage } from "./model";

export interface ReportStats {
  growth?: { day: string; cards: number; sources: number }[];
  sources_by_kind?: { kind: string; count: number }[];
  sources_by_status?: { status: string; count: number }[];
  uploads?: { day: string; kind: string; count: number }[];
  evidence_by_kind?: { kind: string; count: number }[];
  top_sources?: { id: string; name: string; kind: string; cards: number }[];
  jobs?: { done?: number; failed?: number; waiting?: number; avg_secs?: number };
}

export const SCORE_BANDS: [number, number, string][] = [
  [0, 19, "0–19"],
  [20, 39, "20–39"],
  [40, 59, "40–59"],
  [60, 79, "60–79"],
  [80, 100, "80–100"],
];

export const bandOf = (score: number) => Math.min(4, Math.max(0, Math.floor(Math.max(0, Math.min(100, score)) / 20)));

/** Daily values from running totals: each day minus the day before (the first keeps its total). */
export function dailyValues(totals: number[]): number[] {
  return totals.map((v, i) => (i === 0 ? v : v - totals[i - 1]));
}

/** Seconds as "{n} 秒" under a minute, "{n} 分钟" under an hour, else hours with one decimal. */
export function durationText(secs: number): string {
  const s = Math.max(0, secs);
  if (s < 60) return `${Math.round(s)} 秒`;
  if (s < 3600) return `${Math.round(s / 60)} 分钟`;
  return `${String(Math.round((s / 3600) * 10) / 10)} 小时`;
}

export const mean = (xs: number[]) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null);

export const cardsOutsideGeo = (cards: Card[]) => cards.filter((c) => c.dimension !== GEO_KEY);

export interface DimensionRow {
  key: string;
  label: string;
  coverage: number | null;
  score: number | null;
  cards: number;
  items: number;
  covered: number;
}

/** Per dimension: coverage (GEO: the latest score) and score (GEO: its coverage, else the mean card score). */
export function dimensionRows(detail: Detail, geoScore: number | null): DimensionRow[] {
  return (detail.base.dimensions ?? []).map((d) => {
    const own = detail.cards.filter((c) => c.dimension === d.key);
    const items = d.checklist?.length ?? 0;
    const open = detail.gaps.filter((g) => g.dimension === d.key && d.checklist?.includes(g.item)).length;
    if (d.key === GEO_KEY) {
      return { key: d.key, label: d.label, coverage: geoScore, score: geoScore, cards: own.length, items, covered: items - open };
    }
    const m = mean(own.map((c) => c.score ?? 0));
    return { key: d.key, label: d.label, coverage: coverage(d, detail.cards, detail.gaps), score: m === null ? null : Math.round(m), cards: own.length, items, covered: items - open };
  });
}

/** Whether the radar chart is drawn: at least 3 dimensions with a value. */
export const showRadar = (rows: DimensionRow[]) => rows.filter((r) => r.coverage !== null).length >= 3;

/** Cards per dimension and score band. */
export function heatCells(detail: Detail): [number, number, number][] {
  const dims = (detail.base.dimensions ?? []).filter((d) => d.key !== GEO_KEY);
  const out: [number, number, number][] = [];
  dims.forEach((d, y) => {
    const counts = [0, 0, 0, 0, 0];
    for (const c of detail.cards) if (c.dimension === d.key) counts[bandOf(c.score ?? 0)]++;
    counts.forEach((n, x) => out.push([x, y, n]));
  });
  return out;
}

/** The export's pixel scale: max(0.5, min(2, 16000 ÷ the longer side)). */
export const exportScale = (scrollHeight: number, width: number) => Math.max(0.5, Math.min(2, 16_000 / Math.max(scrollHeight, width, 1)));

const pad2 = (n: number) => String(n).padStart(2, "0");

export const exportFileName = (baseName: string, now: Date) =>
  `${baseName}-认知报表-${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}.png`;

export const exportStamp = (now: Date) =>
  `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())} ${pad2(now.getHours())}:${pad2(now.getMinutes())}`;

const BY_NAME: Record<string, string> = {
  NotAllowedError: "没有权限写入这个位置，换个文件夹再试",
  SecurityError: "浏览器不允许弹出保存框，请重新点导出",
  NoModificationAllowedError: "文件被占用或是只读的，关掉占用它的程序或换个文件名",
  InvalidModificationError: "文件被占用或是只读的，关掉占用它的程序或换个文件名",
  QuotaExceededError: "磁盘空间不足",
  NotFoundError: "保存位置不存在了，换个文件夹再试",
  NotReadableError: "文件读写出错，换个位置再试",
  InvalidStateError: "文件在写入时被改动了，请重试",
  AbortError: "写入被中断了，请重试",
};

/** "导出失败：" followed by the reason of an export error. */
export function exportErrorText(error: unknown): string {
  return `导出失败：${exportReason(error)}`;
}

function exportReason(error: unknown): string {
  if (error === null || error === undefined) return "未知原因";
  const e = error as { name?: unknown; message?: unknown };
  const name = typeof e.name === "string" ? e.name : "";
  const message = typeof e.message === "string" ? e.message : typeof error === "string" ? error : "";
  if (BY_NAME[name]) return BY_NAME[name];
  if (/[\u4e00-\u9fff]/.test(message)) return message;
  if (name === "TypeError" && /fetch|load/i.test(message)) return `报表里的图片或字体加载失败（${message}）`;
  if (message) return `${name || "错误"}：${message}`;
  return "未知原因";
}

/** Where the watermark's texts go: rows 150·s apart, steps of 220·s, every other row shifted half a step. */
export function watermarkPositions(width: number, height: number, scale: number): { x: number; y: number }[] {
  const step = 220 * scale;
  const row = 150 * scale;
  const reach = Math.hypot(width, height);
  const out: { x: number; y: number }[] = [];
  let r = 0;
  for (let y = -reach; y <= reach; y += row, r++) {
    for (let x = -reach + (r % 2 ? step / 2 : 0); x <= reach; x += step) out.push({ x, y });
  }
  return out;
}
