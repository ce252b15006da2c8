// Rules of the data panels: where a document field goes, account rows (bad,
// stale, sort cycle, deltas), the account card's details, pagers, and which
// items of a task panel show.
import { formatDate } from "../../ui/formats";
import type { Sort } from "./datasets";

export interface PanelField {
  key: string;
  label?: string;
  type?: string;
  value?: unknown;
  pane?: string;
  output?: boolean;
  readonly?: boolean;
  required?: boolean;
  help?: string;
  options?: unknown[];
  panel?: string;
  updated_at?: string;
  [member: string]: unknown;
}

const SHOWN_TYPES = new Set(["metric", "progress", "tags", "line", "kline", "table"]);

/** A field's place: its pane when "status" or "report", else by type, output and read-only flags; else a parameter. */
export function fieldPlace(f: PanelField): "status" | "report" | "params" {
  if (f.pane === "status" || f.pane === "report") return f.pane;
  if (SHOWN_TYPES.has(f.type ?? "")) return "status";
  if (f.output) return "report";
  if (f.readonly) return "status";
  return "params";
}

/** The document's fields as a list (a list as it is, an object's members keyed by name). */
export function docFields(doc: unknown): PanelField[] {
  if (Array.isArray(doc)) return doc.filter((f): f is PanelField => !!f && typeof f === "object" && typeof (f as PanelField).key === "string");
  if (doc && typeof doc === "object") {
    return Object.entries(doc as Record<string, unknown>)
      .filter(([, v]) => v && typeof v === "object" && !Array.isArray(v))
      .map(([key, v]) => ({ key, ...(v as object) }) as PanelField);
  }
  return [];
}

/** A number field's entry: empty or non-numeric text is saved as null. */
export function numberEntry(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** A list field's entry: one value per non-empty line. */
export const listEntry = (text: string) =>
  text
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);

export const sameValue = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

// Accounts

export const ACCOUNT_STATUSES = ["待注册", "待实名", "新手期", "正常", "限流", "掉登录", "封禁"] as const;
const STATUS_COLOURS: Record<string, string> = {
  待实名: "orange",
  新手期: "blue",
  正常: "green",
  限流: "orange",
  掉登录: "red",
  封禁: "red",
};
export const statusColour = (status: string | undefined) => STATUS_COLOURS[status ?? ""];

export interface AccountCell {
  value?: number | string | null;
  delta?: number | null;
  day?: string;
  alt?: boolean;
}

export interface AccountRow {
  employee?: { id?: string; name?: string };
  platform?: { code?: string; name?: string };
  status?: string;
  bad?: boolean;
  stale?: boolean;
  data_at?: string;
  cells?: Record<string, AccountCell>;
  [member: string]: unknown;
}

export interface AccountTableData {
  columns: { key: string; title?: string; hint?: string }[];
  rows: AccountRow[];
  total?: number;
  total_row?: Record<string, AccountCell>;
}

const BAD = new Set(["掉登录", "封禁", "限流", "待实名"]);
export const isBadRow = (r: AccountRow) => (r.bad !== undefined ? !!r.bad : BAD.has(r.status ?? ""));

const STALE_MS = 3 * 24 * 3600_000;
export function isStaleRow(r: AccountRow, now: Date = new Date()): boolean {
  if (r.stale !== undefined) return !!r.stale;
  const t = r.data_at ? new Date(r.data_at).getTime() : NaN;
  return Number.isFinite(t) && now.getTime() - t > STALE_MS;
}

/** A logged-out or banned row without any value shows its status across the cells. */
export function statusAcross(r: AccountRow, columns: { key: string }[]): boolean {
  if (r.status !== "掉登录" && r.status !== "封禁") return false;
  return columns.every((c) => {
    const v = r.cells?.[c.key]?.value;
    return v === undefined || v === null || v === "";
  });
}

/** The text under a row's platform: the data date of a stale row, else the employee's short name. */
export function rowSubline(r: AccountRow, showEmployee: boolean, now: Date = new Date()): string {
  if (isStaleRow(r, now)) return r.data_at ? formatDate(r.data_at, false, now) : "";
  return showEmployee ? shortName(r.employee?.name) : "";
}

/** A name after its last "-". */
export const shortName = (name: string | undefined) => {
  const n = name ?? "";
  const at = n.lastIndexOf("-");
  return at >= 0 ? n.slice(at + 1) : n;
};

/** "+n" for increases, the negative number, "0", or nothing when absent. */
export function deltaText(delta: unknown): string {
  if (typeof delta !== "number" || !Number.isFinite(delta)) return "";
  if (delta > 0) return `+${delta.toLocaleString("zh-CN")}`;
  return delta.toLocaleString("zh-CN");
}

/** An account header click: a new column descending, then ascending, then unsorted. */
export function cycleSort(current: Sort | null, key: string): Sort | null {
  if (!current || current.key !== key) return { key, desc: true };
  return current.desc ? { key, desc: false } : null;
}

export function readSort(value: unknown): Sort | null {
  if (!value || typeof value !== "object") return null;
  const v = value as { key?: unknown; desc?: unknown };
  return typeof v.key === "string" && v.key ? { key: v.key, desc: v.desc !== false } : null;
}

// Account card

/** The first 3 and the last 4 characters around "****" when there are at least 7. */
export function maskPhone(phone: string | undefined): string {
  const p = phone ?? "";
  return p.length >= 7 ? `${p.slice(0, 3)}****${p.slice(-4)}` : p;
}

const UID_ALWAYS = new Set(["douyin", "xiaohongshu", "bilibili", "kuaishou", "weibo", "wechat_channels"]);
const BIO_ALWAYS = new Set(["xiaohongshu", "douyin", "bilibili", "zhihu", "toutiao", "baijiahao", "csdn", "juejin", "wechat_channels", "wechat_mp", "weibo", "kuaishou"]);

export interface CardAccount {
  id?: string;
  uid?: string;
  nickname?: string;
  login_name?: string;
  phone?: string;
  verified?: string | boolean;
  level?: string | number;
  region?: string;
  vertical?: string;
  bio?: string;
  avatar_url?: string;
  profile_at?: string;
  site_url?: string;
  data_at?: string;
  status?: string;
  status_note?: string;
  status_at?: string;
}

export interface AccountCardData {
  platform?: { code?: string };
  account?: CardAccount;
  other?: { key?: string; label?: string; value?: unknown; range?: string }[];
}

const blank = (v: unknown) => v === undefined || v === null || v === "" || v === false;
const text = (v: unknown) => (v === true ? "是" : String(v));

/** The card's details in order; empty ones are left out except the platform id and bio where the platform has them. */
export function cardDetails(card: AccountCardData): { label: string; value: string; wide?: boolean }[] {
  const a = card.account ?? {};
  const code = card.platform?.code ?? "";
  const out: { label: string; value: string; wide?: boolean }[] = [];
  const add = (label: string, value: unknown, always = false, wide = false) => {
    if (blank(value)) {
      if (always) out.push({ label, value: "—", wide });
      return;
    }
    out.push({ label, value: text(value), wide });
  };
  add("平台号", a.uid, UID_ALWAYS.has(code));
  if (!blank(a.nickname)) add("登录名", a.login_name);
  add("手机号", blank(a.phone) ? "" : maskPhone(a.phone));
  add("认证", a.verified);
  add("等级", a.level);
  add("IP 属地", a.region);
  add("领域", a.vertical);
  add("简介", a.bio, BIO_ALWAYS.has(code), true);
  return out;
}

/** The status a card shows: 待注册 for an account with neither login name nor status. */
export const cardStatus = (a: CardAccount) => a.status || (a.login_name ? "" : "待注册");

const RANGE_GROUPS: [string, string[]][] = [
  ["昨日", ["yesterday", "1d", "day"]],
  ["近7日", ["7d", "week"]],
  ["近30日", ["30d", "month"]],
  ["总计", ["total", "all"]],
];

/** The other numbers grouped under 昨日, 近7日, 近30日, 总计 and 其它, in that order. */
export function otherGroups(other: AccountCardData["other"]): { title: string; items: { label: string; value: unknown }[] }[] {
  const titles = [...RANGE_GROUPS.map(([t]) => t), "其它"];
  const groups = new Map<string, { label: string; value: unknown }[]>(titles.map((t) => [t, []]));
  for (const o of other ?? []) {
    const title = RANGE_GROUPS.find(([, ranges]) => ranges.includes(o.range ?? ""))?.[0] ?? "其它";
    groups.get(title)!.push({ label: o.label || o.key || "", value: o.value });
  }
  return titles.map((title) => ({ title, items: groups.get(title)! })).filter((g) => g.items.length > 0);
}

/** A http or https address, else null (nothing else is linked). */
export function webLink(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

// Pagers

/** Every page up to 7, else the first, an ellipsis, the pages around the current one, an ellipsis and the last. */
export function pagerPages(current: number, count: number): (number | "…")[] {
  if (count <= 7) return Array.from({ length: count }, (_, i) => i + 1);
  const from = Math.max(2, current - 1);
  const to = Math.min(count - 1, current + 1);
  const out: (number | "…")[] = [1];
  if (from > 2) out.push("…");
  for (let p = from; p <= to; p++) out.push(p);
  if (to < count - 1) out.push("…");
  out.push(count);
  return out;
}

// Task panel

export interface PanelItem {
  id: string;
  kind?: string;
  name?: string;
  hidden?: boolean;
  empty?: boolean;
  stale?: boolean;
  updated_at?: string;
  placed_by?: string;
  created_by?: string;
  dataset?: string;
  datasets?: string[];
  description?: string;
}

export const SYSTEM_ITEMS = ["attention", "core", "accounts", "works", "records", "trend", "notes", "outputs", "params"];

/** A dataset item's dataset: its `dataset`, else its id without the first three characters. */
export const itemDataset = (item: PanelItem) => item.dataset || item.id.slice(3);

export interface FieldGroups {
  notes: PanelField[];
  outputs: PanelField[];
  params: PanelField[];
  byPanel: Map<string, PanelField[]>;
}

/** The document's fields sorted into notes, outputs, parameters and per free-form panel ("fixed" ones left out). */
export function groupFields(fields: PanelField[]): FieldGroups {
  const g: FieldGroups = { notes: [], outputs: [], params: [], byPanel: new Map() };
  for (const f of fields) {
    if (f.pane === "fixed") continue;
    if (f.panel) {
      g.byPanel.set(f.panel, [...(g.byPanel.get(f.panel) ?? []), f]);
      continue;
    }
    const place = fieldPlace(f);
    (place === "status" ? g.notes : place === "report" ? g.outputs : g.params).push(f);
  }
  return g;
}

/**
 * The items a task panel shows, in the layout's order: hidden ones are
 * skipped, and so are "notes", "outputs" and "params" without such fields,
 * dataset items without rows and other items marked empty.
 */
export function shownItems(items: PanelItem[], groups: FieldGroups, rowsOf: (datasetKey: string) => number): PanelItem[] {
  return items.filter((item) => {
    if (item.hidden) return false;
    if (item.id === "notes") return groups.notes.length > 0;
    if (item.id === "outputs") return groups.outputs.length > 0;
    if (item.id === "params") return groups.params.length > 0;
    if (item.kind === "dataset") return rowsOf(itemDataset(item)) > 0;
    return !item.empty;
  });
}

/** A core metric card's label: title, platform and employee name joined by " · " (the parts present). */
export function coreLabel(c: { title?: string; platform?: { name?: string }; employee?: { name?: string } }): string {
  return [c.title, c.platform?.name, c.employee?.name].filter((p) => p).join(" · ");
}

/** The request a user-made panel sends to the chat to fill it. */
export const updatePanelText = (name: string) => `更新面板「${name}」`;

// Metric keys that belong to the account sections and stay out of a panel's own metric strip.
const ACCOUNT_TOTALS = ["followers", "following", "works", "views_total", "likes_total", "likes_favorites_total", "comments_total", "shares_total", "favorites_total", "coins_total", "danmaku_total", "income_total", "credit_score"];
const NEW_BASES = ["followers", "following", "works", "views", "likes", "likes_favorites", "comments", "shares", "favorites", "coins", "danmaku", "income"];
const OTHER_ACCOUNT = ["answers_total", "articles_total", "pins_total", "interactions_total", "charging_total", "rank_total", "juejin_power", "bjh_index"];
export const ACCOUNT_METRICS = new Set([...ACCOUNT_TOTALS, ...NEW_BASES.map((k) => `${k}_new`), ...OTHER_ACCOUNT]);
