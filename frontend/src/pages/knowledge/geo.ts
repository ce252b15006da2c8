// Rules of the GEO views: platform order and labels, cooldowns, answer
// outcomes, brand names and their matching, domains and value formats.

export const PLATFORMS: [string, string][] = [
  ["doubao", "豆包"],
  ["yuanbao", "元宝"],
];
export const platformLabel = (p: string) => PLATFORMS.find(([k]) => k === p)?.[1] ?? p;

/** Known platforms first in their order, the others after them as given. */
export function sortPlatforms(list: string[]): string[] {
  const known = PLATFORMS.map(([k]) => k);
  const uniq = [...new Set(list)];
  return [...known.filter((k) => uniq.includes(k)), ...uniq.filter((p) => !known.includes(p)).sort()];
}

/** The chosen platforms: the stored list, else all. */
export const chosenPlatforms = (stored: string[]) => (stored.length ? sortPlatforms(stored) : PLATFORMS.map(([k]) => k));

/** The stored list for a choice: every known platform chosen stores the empty list. */
export function storedPlatforms(chosen: string[]): string[] {
  const all = PLATFORMS.map(([k]) => k);
  return all.every((k) => chosen.includes(k)) && chosen.every((p) => all.includes(p)) ? [] : sortPlatforms(chosen);
}

/** The earliest end when every chosen platform is in cooldown, else null. */
export function cooldownEnd(cooldown: Record<string, unknown> | null | undefined, chosen: string[], now: Date): Date | null {
  if (!cooldown || chosen.length === 0) return null;
  let earliest: Date | null = null;
  for (const p of chosen) {
    const v = cooldown[p];
    const d = typeof v === "string" || typeof v === "number" ? new Date(v) : null;
    if (!d || Number.isNaN(d.getTime()) || d.getTime() <= now.getTime()) return null;
    if (!earliest || d < earliest) earliest = d;
  }
  return earliest;
}

const pad2 = (n: number) => String(n).padStart(2, "0");
export const cooldownText = (end: Date) =>
  `${end.getMonth() + 1} 月 ${end.getDate()} 日 ${pad2(end.getHours())}:${pad2(end.getMinutes())} 后可再检测`;

/** The expected end of a running check. */
export function etaText(eta: unknown, now: Date): string {
  const d = typeof eta === "string" || typeof eta === "number" ? new Date(eta) : null;
  if (!d || Number.isNaN(d.getTime())) return "预计完成时间未知";
  const minutes = Math.max(0, (d.getTime() - now.getTime()) / 60_000);
  return minutes < 60 ? `预计 ${Math.max(1, Math.ceil(minutes))} 分钟后完成` : `预计 ${Math.round(minutes / 60)} 小时后完成`;
}

export const isRunning = (check: { status?: string } | null | undefined) => check?.status === "queued" || check?.status === "running";

/** Readers for the loosely typed check results the service sends. */
export type Obj = Record<string, unknown>;
export const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
export const arr = <T = Obj,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
export const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** A percentage from a value that may be a fraction (up to 1 is multiplied by 100), rounded. */
export function percent(v: unknown): number | null {
  if (typeof v !== "number" || !Number.isFinite(v)) return null;
  return Math.round(v <= 1 ? v * 100 : v);
}

/** A rank with one decimal and no ".0". */
export const rankText = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(Math.round(v * 10) / 10) : "—");

export type MetricKind = "pct" | "rank" | "raw";

/** A metric as shown: a rounded percentage, a rank to one decimal, or a rounded number. */
export const metricValue = (m: Obj, key: string, kind: MetricKind) => {
  const v = m[key];
  return kind === "pct" ? percent(v) : num(v) === null ? null : kind === "rank" ? Math.round((v as number) * 10) / 10 : Math.round(v as number);
};
export const metricText = (v: number | null, kind: MetricKind) => (v === null ? "—" : kind === "pct" ? `${v}%` : kind === "rank" ? rankText(v) : String(v));

/** The columns of the per-platform tables; `full` ones only in the report's fuller table. */
export const PLATFORM_COLUMNS: { key: string; label: string; kind: MetricKind; full?: true }[] = [
  { key: "score", label: "评分", kind: "raw" },
  { key: "mention_rate", label: "提及率", kind: "pct" },
  { key: "top_rate", label: "首推率", kind: "pct" },
  { key: "avg_rank", label: "平均排名", kind: "rank" },
  { key: "share", label: "声量", kind: "pct", full: true },
  { key: "citation_rate", label: "引用率", kind: "pct" },
  { key: "sentiment", label: "情感", kind: "raw", full: true },
  { key: "answered", label: "回答", kind: "raw" },
];

/** Names shorter than 2 characters are dropped unless they contain a non-ASCII character. */
export const usableName = (n: string) => {
  const t = n.trim();
  return t.length >= 2 || /[^\x00-\x7f]/.test(t) ? t.length > 0 : false;
};

export interface GeoSettingsLike {
  brand: string;
  aliases: string[];
  competitors: { name: string; aliases: string[] }[];
}
export interface ResultLike {
  leaderboard?: { name: string; is_us?: boolean }[];
  competitors?: { name: string }[];
}

/** Our names and the rivals' names of a check. */
export function brandNames(settings: GeoSettingsLike | null, result: ResultLike | null, fallback: string): { ours: string[]; rivals: string[] } {
  let ours = [settings?.brand ?? "", ...(settings?.aliases ?? []), ...(result?.leaderboard ?? []).filter((r) => r.is_us).map((r) => r.name)].filter(usableName);
  if (ours.length === 0) ours = [fallback].filter(usableName);
  const fold = new Set(ours.map((n) => n.toLowerCase()));
  const rivals = [
    ...(settings?.competitors ?? []).flatMap((c) => [c.name, ...c.aliases]),
    ...(result?.leaderboard ?? []).filter((r) => !r.is_us).map((r) => r.name),
    ...(result?.competitors ?? []).map((c) => c.name),
  ].filter((n) => usableName(n) && !fold.has(n.trim().toLowerCase()));
  return { ours: [...new Set(ours.map((n) => n.trim()))], rivals: [...new Set(rivals.map((n) => n.trim()))] };
}

/** A text matches a name list when, ignoring case, it contains a name or a name contains it. */
export function matchesNames(text: string, names: string[]): boolean {
  const t = text.trim().toLowerCase();
  if (!t) return false;
  return names.some((n) => {
    const m = n.toLowerCase();
    return t.includes(m) || m.includes(t);
  });
}

export interface AnswerLike {
  status?: string;
  mentioned?: boolean;
  rank?: number | null;
  recommended?: boolean;
  entities?: string[];
  brands?: { name: string }[];
}

export type Outcome = "us" | "rivals" | "none" | "refused" | "failed";

/** What an answer amounts to for us. */
export function answerOutcome(a: AnswerLike, ours: string[]): Outcome {
  if (a.status === "refused") return "refused";
  if (a.status && a.status !== "ok") return "failed";
  if (a.mentioned) return "us";
  const named = a.entities?.length ? a.entities : (a.brands ?? []).map((b) => b.name);
  return named.some((n) => !matchesNames(n, ours)) ? "rivals" : "none";
}

export const OUTCOME_LABEL: Record<Outcome, string> = { us: "提到我们", rivals: "只提到竞品", none: "都没提到", refused: "拒答", failed: "失败" };

export function outcomeShort(a: AnswerLike): string {
  if (a.status === "refused") return "拒答";
  if (a.status && a.status !== "ok") return "失败";
  if (a.mentioned) return typeof a.rank === "number" && a.rank > 0 ? `#${a.rank}` : "提及";
  return "未提及";
}

/** A domain as stored: trimmed, lower-case, no scheme or leading "www.", cut at "/", "?", "#" or ":". */
export function normaliseDomain(s: string): string {
  let d = s.trim().toLowerCase().replace(/^[a-z][a-z0-9+.-]*:\/\//, "");
  d = d.replace(/^www\./, "");
  const cut = d.search(/[/?#:]/);
  return cut >= 0 ? d.slice(0, cut) : d;
}

/** Splits a chip field's text on 、 , ， ; ； (and blanks when asked). */
export function splitChips(text: string, blanks = false): string[] {
  const re = blanks ? /[、,，;；\s]+/ : /[、,，;；]+/;
  return text.split(re).map((s) => s.trim()).filter(Boolean);
}

/** Adds chips without duplicates, stopping at the limit. */
export function addChips(list: string[], added: string[], limit: number): string[] {
  const out = [...list];
  for (const a of added) {
    if (out.length >= limit) break;
    if (!out.some((x) => x.toLowerCase() === a.toLowerCase())) out.push(a);
  }
  return out;
}

/** Claims as saved: trimmed, empty ones dropped, duplicates dropped. */
export const cleanClaims = (claims: string[]) => [...new Set(claims.map((c) => c.trim()).filter(Boolean))];

/** A text cut into plain and name pieces, so names are highlighted by elements, never by markup. */
export function highlightPieces(text: string, ours: string[], rivals: string[]): { text: string; who: "us" | "rival" | null }[] {
  const names = [...ours.map((n) => ({ n, who: "us" as const })), ...rivals.map((n) => ({ n, who: "rival" as const }))]
    .filter((x) => x.n)
    .sort((a, b) => b.n.length - a.n.length);
  const out: { text: string; who: "us" | "rival" | null }[] = [];
  const lower = text.toLowerCase();
  let i = 0;
  let plain = "";
  while (i < text.length) {
    const hit = names.find((x) => lower.startsWith(x.n.toLowerCase(), i));
    if (hit) {
      if (plain) out.push({ text: plain, who: null });
      plain = "";
      out.push({ text: text.slice(i, i + hit.n.length), who: hit.who });
      i += hit.n.length;
    } else {
      plain += text[i];
      i++;
    }
  }
  if (plain) out.push({ text: plain, who: null });
  return out;
}

/** Up to 8 known tags not yet chosen that contain the typed text (ignoring case), in their order. */
export function tagSuggestions(known: string[], chosen: string[], typed: string): string[] {
  const q = typed.trim().replace(/^#/, "").toLowerCase();
  return [...new Set(known)].filter((t) => t && !chosen.includes(t) && t.toLowerCase().includes(q)).slice(0, 8);
}

/** Splits a tag field's text on 、 , ， ; ； # and blanks. */
export const splitTags = (text: string): string[] => text.split(/[、,，;；#\s]+/).filter(Boolean);
