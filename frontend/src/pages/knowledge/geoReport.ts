// Data shaping for the GEO part of the knowledge report: who owns the cited
// sites, whom the citations name, what is said about each brand, the
// per-platform comparison and the mention/top-pick bars.
import { type Obj, obj, percent, platformLabel, sortPlatforms } from "./geo";

const arr = (v: unknown): Obj[] => (Array.isArray(v) ? (v as Obj[]).map(obj) : []);
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

export type Owner = "us" | "competitor" | "other";
export const OWNER_LABEL: [Owner, string][] = [
  ["us", "我方站点"],
  ["competitor", "竞品站点"],
  ["other", "第三方"],
];

/** "us", "competitor:<name>" (either colon) or anything else. */
export function ownerOf(owner: unknown): Owner {
  if (owner === "us") return "us";
  if (typeof owner === "string" && /^competitor(?:[:：]|$)/.test(owner)) return "competitor";
  return "other";
}

/** Sites per source kind, split by owner; kinds by their number of sites. */
export function sourceOwnership(sources: unknown): { kinds: string[]; series: { owner: Owner; name: string; data: number[] }[] } {
  const byKind = new Map<string, Record<Owner, number>>();
  for (const s of arr(sources)) {
    const kind = typeof s.kind === "string" && s.kind ? s.kind : "其它";
    const row = byKind.get(kind) ?? { us: 0, competitor: 0, other: 0 };
    row[ownerOf(s.owner)]++;
    byKind.set(kind, row);
  }
  const total = (r: Record<Owner, number>) => r.us + r.competitor + r.other;
  const kinds = [...byKind.entries()].sort(([, a], [, b]) => total(b) - total(a)).map(([k]) => k);
  return { kinds, series: OWNER_LABEL.map(([owner, name]) => ({ owner, name, data: kinds.map((k) => byKind.get(k)![owner]) })) };
}

/** Citations naming us, naming only rivals, or naming neither; and the site tiles. */
export function citationMentions(sources: unknown): { us: number; rivals: number; neither: number; sites: number; cited: number; rivalsOnly: number } {
  const list = arr(sources);
  let us = 0;
  let rivals = 0;
  let neither = 0;
  for (const s of list) {
    const cited = count(s.cited);
    const u = Math.min(cited, count(s.cited_us));
    const r = Math.min(cited - u, count(s.cited_competitors));
    us += u;
    rivals += r;
    neither += cited - u - r;
  }
  return {
    us,
    rivals,
    neither,
    sites: list.length,
    cited: list.filter((s) => count(s.cited) > 0).length,
    rivalsOnly: list.filter((s) => count(s.cited_competitors) > 0 && count(s.cited_us) === 0).length,
  };
}

/** The themes about one side ("us", or every rival when `us` is false): topics with sentiment counts. */
export function themeBars(themes: unknown, us: boolean): { topics: string[]; positive: number[]; neutral: number[]; negative: number[] } {
  const rows = arr(themes).filter((t) => (t.about === "us" || !t.about) === us);
  const topic = (t: Obj) => (us ? String(t.topic ?? "") : `${String(t.about)}：${String(t.topic ?? "")}`);
  return {
    topics: rows.map(topic),
    positive: rows.map((t) => count(t.positive)),
    neutral: rows.map((t) => count(t.neutral)),
    negative: rows.map((t) => count(t.negative)),
  };
}

export const PLATFORM_METRICS: [key: string, name: string, pct: boolean][] = [
  ["score", "评分", false],
  ["mention_rate", "提及率", true],
  ["top_rate", "首推率", true],
  ["citation_rate", "引用率", true],
  ["share", "声量", true],
];

/** Per platform (in platform order) the score and the rates in percent, missing as 0. */
export function platformComparison(platforms: unknown): { labels: string[]; series: { name: string; data: number[] }[] } {
  const byPlatform = obj(platforms);
  const keys = sortPlatforms(Object.keys(byPlatform));
  return {
    labels: keys.map(platformLabel),
    series: PLATFORM_METRICS.map(([key, name, pct]) => ({
      name,
      data: keys.map((p) => {
        const v = obj(byPlatform[p])[key];
        return (pct ? percent(v) : typeof v === "number" && Number.isFinite(v) ? Math.round(v) : null) ?? 0;
      }),
    })),
  };
}

/** The `top` brands by mention rate (then mentions) with their mention and top-pick counts. */
export function mentionAndTop(board: Obj[], top: number): { names: string[]; mentions: number[]; tops: number[] } {
  const rows = [...board]
    .sort((a, b) => (percent(b.mention_rate) ?? 0) - (percent(a.mention_rate) ?? 0) || count(b.mentions) - count(a.mentions))
    .slice(0, top);
  return { names: rows.map((r) => String(r.name ?? "")), mentions: rows.map((r) => count(r.mentions)), tops: rows.map((r) => count(r.top)) };
}

/** The `top` cited sites (by citations, then retrievals) with citations naming us, only rivals, or neither. */
export function citedSites(sources: unknown, top: number): { sites: string[]; us: number[]; rivals: number[]; neither: number[] } {
  const rows = arr(sources)
    .filter((s) => count(s.cited) > 0)
    .sort((a, b) => count(b.cited) - count(a.cited) || count(b.retrieved) - count(a.retrieved))
    .slice(0, top);
  const split = rows.map((s) => citationMentions([s]));
  return {
    sites: rows.map((s) => String(s.site ?? s.domain ?? "")),
    us: split.map((c) => c.us),
    rivals: split.map((c) => c.rivals),
    neither: split.map((c) => c.neither),
  };
}

/** Sites citing only rivals, most rival citations first, at most `top`. */
export function gapSites(gaps: unknown, top: number): { sites: string[]; counts: number[] } {
  const rows = arr(obj(gaps).sources)
    .map((g) => ({ site: String(g.site ?? g.domain ?? ""), n: count(g.cited_competitors) }))
    .filter((g) => g.site)
    .sort((a, b) => b.n - a.n)
    .slice(0, top);
  return { sites: rows.map((g) => g.site), counts: rows.map((g) => g.n) };
}

export const SENTIMENTS: [key: string, name: string][] = [
  ["positive", "正面"],
  ["negative", "负面"],
  ["neutral", "中性"],
];

/** Impressions counted by sentiment (an unknown sentiment reads as neutral), in 正面, 负面, 中性 order. */
export function impressionCounts(impressions: unknown): { name: string; value: number }[] {
  const known = new Set(SENTIMENTS.map(([k]) => k));
  const list = arr(impressions).map((i) => (known.has(String(i.sentiment)) ? String(i.sentiment) : "neutral"));
  return SENTIMENTS.map(([key, name]) => ({ name, value: list.filter((s) => s === key).length }));
}

/** Descriptions per platform (platform order) split by sentiment. */
export function descriptionsByPlatform(descriptions: unknown): { labels: string[]; series: { name: string; data: number[] }[] } {
  const list = arr(descriptions);
  const keys = sortPlatforms([...new Set(list.map((d) => String(d.platform ?? "")))]);
  const sentiment = (d: Obj) => (SENTIMENTS.some(([k]) => k === d.sentiment) ? String(d.sentiment) : "neutral");
  return {
    labels: keys.map((p) => (p ? platformLabel(p) : "未知")),
    series: SENTIMENTS.map(([key, name]) => ({ name, data: keys.map((p) => list.filter((d) => String(d.platform ?? "") === p && sentiment(d) === key).length) })),
  };
}

/** Each core claim with its adopted, contradicted and missing counts. */
export function pointBars(points: unknown): { claims: string[]; adopted: number[]; contradicted: number[]; missing: number[] } {
  const rows = arr(points).filter((p) => typeof p.claim === "string" && p.claim);
  return {
    claims: rows.map((p) => String(p.claim)),
    adopted: rows.map((p) => count(p.adopted)),
    contradicted: rows.map((p) => count(p.contradicted)),
    missing: rows.map((p) => count(p.missing)),
  };
}

/** Suggested brands not yet tracked nor ignored (names compared without case), most mentioned first. */
export function suggestedBrands(suggested: unknown, tracked: string[], ignored: string[]): { name: string; mentions: number }[] {
  const skip = new Set([...tracked, ...ignored].map((n) => n.toLowerCase()));
  return arr(suggested)
    .map((s) => ({ name: String(s.name ?? "").trim(), mentions: count(s.mentions) }))
    .filter((s) => s.name && !skip.has(s.name.toLowerCase()))
    .sort((a, b) => b.mentions - a.mentions);
}

export const PRIORITY_LABEL: [key: string, name: string][] = [
  ["high", "高优先级"],
  ["medium", "中优先级"],
  ["low", "低优先级"],
];

/** Actions grouped by priority in high, medium, low order; an unknown priority reads as medium; empty groups dropped. */
export function actionGroups<T extends { priority: string }>(actions: T[]): { priority: string; name: string; items: T[] }[] {
  const known = new Set(PRIORITY_LABEL.map(([k]) => k));
  const key = (a: T) => (known.has(a.priority) ? a.priority : "medium");
  return PRIORITY_LABEL.map(([priority, name]) => ({ priority, name, items: actions.filter((a) => key(a) === priority) })).filter((g) => g.items.length > 0);
}
