// Records of the knowledge page and the rules computed from them: which base
// is shown, whether it is building, dimension coverage, the dimension editor's
// keys and name checks, and the polling intervals.

export interface Dimension {
  key: string;
  label: string;
  icon?: string;
  side?: string;
  half_life_days?: number;
  checklist?: string[];
  fixed?: boolean;
}

export interface Base {
  id: string;
  name: string;
  subject?: string;
  rev?: number | string;
  dimensions?: Dimension[];
  completeness?: number;
  sources?: number;
  updated_at?: string;
}

export interface SourceRef {
  id: string;
  kind?: string;
  name?: string;
}

export interface Card {
  id: string;
  title: string;
  summary?: string;
  body?: string;
  dimension: string;
  score?: number;
  completeness?: number;
  confidence?: number;
  freshness?: number;
  version?: number;
  updated_at?: string;
  covers?: string[];
  sources?: SourceRef[];
  links?: string[];
}

export interface Gap {
  dimension: string;
  item: string;
}

export interface Activity {
  card_id: string;
  title: string;
  by?: string;
  at?: string;
  version?: number;
}

export interface Detail {
  base: Base;
  cards: Card[];
  gaps: Gap[];
  stale: string[];
  activity: Activity[];
  jobs: { queued: number; running: number };
  working: boolean;
}

export interface Source {
  id: string;
  kind: string;
  name: string;
  url?: string | null;
  status?: string;
  error?: string | null;
  size?: number | null;
  cards?: number;
  folder_id?: string | null;
  created_at?: string;
}

export interface Folder {
  id: string;
  name: string;
  parent_id: string | null;
  created_at?: string;
}

export interface Template {
  key: string;
  label: string;
  description?: string;
}

export const GEO_KEY = "geo";
export const CURRENT_KEY = "kavro:knowledge:current";
export const VIEW_KEY = "kavro:knowledge:view";
export const WRITE_PERMISSION = "knowledge.write";

export const FAST_POLL_MS = 3000;
export const SLOW_POLL_MS = 30_000;
export const CHANGE_WINDOW_MS = 60_000;
export const AFTER_CHANGE_MS = 1200;
export const RECENT_MS = 10 * 60_000;

export const SOURCE_KINDS: [string, string][] = [
  ["file", "文件"],
  ["url", "网页"],
  ["text", "文本"],
  ["note", "AI 记录"],
  ["task", "任务"],
  ["session", "会话"],
];
export const SOURCE_KIND_LABEL: Record<string, string> = Object.fromEntries(SOURCE_KINDS);
export const SOURCE_KIND_ICON: Record<string, string> = {
  file: "lucide:file-text",
  url: "lucide:globe",
  text: "lucide:type",
  note: "lucide:notebook-pen",
  task: "lucide:briefcase",
  session: "lucide:message-square",
};
export const SOURCE_STATUS: Record<string, { label: string; color?: string }> = {
  pending: { label: "待提炼" },
  refining: { label: "提炼中", color: "blue" },
  refined: { label: "已提炼", color: "green" },
  failed: { label: "失败", color: "red" },
};
export const JOB_STATUS: Record<string, { label: string; color?: string }> = {
  queued: { label: "排队" },
  running: { label: "提炼中", color: "blue" },
  done: { label: "完成", color: "green" },
  failed: { label: "失败", color: "red" },
};
export const AUTHOR_LABEL: Record<string, string> = { pipeline: "提炼", agent: "AI", user: "手动" };

/** The dimension icons offered by the editor; other stored values show the first. */
export const DIMENSION_ICONS = [
  "lucide:layers", "lucide:building-2", "lucide:package", "lucide:users", "lucide:target", "lucide:trending-up",
  "lucide:megaphone", "lucide:lightbulb", "lucide:shield", "lucide:globe", "lucide:heart", "lucide:star",
  "lucide:briefcase", "lucide:book-open", "lucide:brain", "lucide:chart-bar", "lucide:coins", "lucide:compass",
  "lucide:cpu", "lucide:flag", "lucide:gem", "lucide:gift", "lucide:graduation-cap", "lucide:handshake",
  "lucide:landmark", "lucide:leaf", "lucide:map-pin", "lucide:message-square", "lucide:palette", "lucide:rocket",
  "lucide:scale", "lucide:search", "lucide:shopping-cart", "lucide:sparkles", "lucide:store", "lucide:swords",
  "lucide:tag", "lucide:truck", "lucide:user", "lucide:zap",
];
export const iconOf = (icon: string | undefined) => (icon && DIMENSION_ICONS.includes(icon) ? icon : DIMENSION_ICONS[0]);

/** The dimension colour palette, taken by a dimension's position. */
export const PALETTE = ["#9D6BFF", "#6FA8FF", "#4FD1A5", "#F2A65A", "#F26D7D", "#5FC8E8", "#C38BFF", "#8FD16F", "#E8C35F", "#FF8FB1"];

export function dimensionColor(dimensions: Dimension[], key: string): string {
  const i = dimensions.findIndex((d) => d.key === key);
  return PALETTE[(i < 0 ? 0 : i) % PALETTE.length];
}

/** "good" from 85, "normal" from 60, else "warning". */
export function scoreTone(score: number | null | undefined): "good" | "normal" | "warning" {
  const s = typeof score === "number" ? score : 0;
  return s >= 85 ? "good" : s >= 60 ? "normal" : "warning";
}

export const readView = (stored: string | null): "graph" | "report" => (stored === "report" ? "report" : "graph");

/** The base to show: the stored id when listed, else the first base. */
export function chooseBase(bases: Base[], stored: string | null): string | null {
  if (stored && bases.some((b) => b.id === stored)) return stored;
  return bases[0]?.id ?? null;
}

/** Whether the service is building the base; queued jobs count only once it has dimensions. */
export function isBuilding(detail: Pick<Detail, "working" | "jobs" | "base"> | null | undefined): boolean {
  if (!detail) return false;
  const jobs = detail.jobs ?? { queued: 0, running: 0 };
  return !!detail.working || (jobs.running ?? 0) > 0 || ((jobs.queued ?? 0) > 0 && (detail.base?.dimensions?.length ?? 0) > 0);
}

/** The detail's reload interval: fast while building or just after a change, else slow. */
export function detailInterval(building: boolean, lastChange: number, now: number): number {
  return building || now - lastChange < CHANGE_WINDOW_MS ? FAST_POLL_MS : SLOW_POLL_MS;
}

/**
 * A dimension's coverage in percent: with a checklist, the items that are not
 * gaps over the items (rounded); without, 100 when it has cards, else 0.
 */
export function coverage(dimension: Dimension, cards: Card[], gaps: Gap[]): number {
  const list = dimension.checklist ?? [];
  if (list.length === 0) return cards.some((c) => c.dimension === dimension.key) ? 100 : 0;
  const open = gaps.filter((g) => g.dimension === dimension.key && list.includes(g.item)).length;
  return Math.round(((list.length - open) / list.length) * 100);
}

export const cardsOf = (cards: Card[], key: string) =>
  cards.filter((c) => c.dimension === key).sort((a, b) => (b.score ?? 0) - (a.score ?? 0));

/** Cards a card links to or that link to it, without itself or unknown ids. */
export function relatedCards(card: Card, cards: Card[]): Card[] {
  const ids = new Set(card.links ?? []);
  for (const c of cards) if (c.links?.includes(card.id)) ids.add(c.id);
  ids.delete(card.id);
  return cards.filter((c) => ids.has(c.id));
}

/** Text compared ignoring whitespace and case. */
export const foldText = (s: string) => s.replace(/\s+/g, "").toLowerCase();

/**
 * The key of a dimension added in the editor: "dim_" + n, n starting at the
 * listed count plus the base's dimension count plus 1, counting up while taken.
 */
export function nextDimensionKey(listed: Dimension[], all: Dimension[]): string {
  const taken = new Set([...listed, ...all].map((d) => d.key));
  let n = listed.length + all.length + 1;
  while (taken.has(`dim_${n}`)) n++;
  return `dim_${n}`;
}

export const newDimension = (key: string): Dimension => ({
  key,
  label: "",
  icon: DIMENSION_ICONS[0],
  side: "self",
  half_life_days: 90,
  checklist: [],
});

/**
 * The problem of each listed dimension's name: "empty", "taken" (equal to a
 * fixed one's or another listed one's, ignoring whitespace and case) or null.
 */
export function nameProblems(listed: Dimension[], fixed: Dimension[]): ("empty" | "taken" | null)[] {
  return listed.map((d, i) => {
    const name = foldText(d.label);
    if (!name) return "empty";
    if (fixed.some((f) => foldText(f.label) === name)) return "taken";
    if (listed.some((o, j) => j !== i && foldText(o.label) === name)) return "taken";
    return null;
  });
}

/** Whether a checklist item may be added: not blank and not already there. */
export function itemProblem(list: string[], item: string): "empty" | "taken" | null {
  const f = foldText(item);
  if (!f) return "empty";
  return list.some((x) => foldText(x) === f) ? "taken" : null;
}

/** The dimensions the editor dropped that still have cards. */
export function droppedWithCards(before: Dimension[], listed: Dimension[], cards: Card[]): Dimension[] {
  const kept = new Set(listed.map((d) => d.key));
  return before.filter((d) => !d.fixed && !kept.has(d.key) && cards.some((c) => c.dimension === d.key));
}

/** The editor's body: the listed dimensions with the fields the service takes. */
export const dimensionsBody = (listed: Dimension[]) =>
  listed.map((d) => ({
    key: d.key,
    label: d.label.trim(),
    icon: d.icon ?? DIMENSION_ICONS[0],
    side: d.side ?? "self",
    half_life_days: d.half_life_days ?? 90,
    checklist: d.checklist ?? [],
  }));

/** A detail answer with every list present. */
export function normaliseDetail(raw: Record<string, unknown>): Detail {
  const arr = <T>(v: unknown) => (Array.isArray(v) ? (v as T[]) : []);
  const jobs = (raw.jobs ?? {}) as { queued?: number; running?: number };
  return {
    base: raw.base as Base,
    cards: arr<Card>(raw.cards),
    gaps: arr<Gap>(raw.gaps),
    stale: arr<string>(raw.stale),
    activity: arr<Activity>(raw.activity),
    jobs: { queued: jobs.queued ?? 0, running: jobs.running ?? 0 },
    working: raw.working === true,
  };
}

/** Only http(s) addresses may be opened outside. */
export function isWebUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

/** A web address the user typed: http:// or https:// and no blanks. */
export const validWebAddress = (s: string) => /^https?:\/\/\S+$/i.test(s.trim()) && !/\s/.test(s.trim());

/** Files in a folder and all its sub-folders. */
export function filesUnder(folderId: string, folders: Folder[], sources: Source[]): number {
  const ids = new Set([folderId]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parent_id && ids.has(f.parent_id) && !ids.has(f.id)) {
        ids.add(f.id);
        grew = true;
      }
    }
  }
  return sources.filter((s) => s.folder_id && ids.has(s.folder_id)).length;
}

/** The folders from the top down to `id`. */
export function folderPath(id: string | null, folders: Folder[]): Folder[] {
  const out: Folder[] = [];
  const seen = new Set<string>();
  let cur = id;
  while (cur && !seen.has(cur)) {
    seen.add(cur);
    const f = folders.find((x) => x.id === cur);
    if (!f) break;
    out.unshift(f);
    cur = f.parent_id;
  }
  return out;
}

/** Whether the source list should be read again soon. */
export const sourcesBusy = (sources: Source[], hasDimensions: boolean) =>
  sources.some((s) => s.status === "refining" || (s.status === "pending" && hasDimensions));

/** Whether a source can be opened: files and web sources. */
export const canOpenSource = (kind: string | undefined) => kind === "file" || kind === "url";
