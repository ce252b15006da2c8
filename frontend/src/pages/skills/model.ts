// Skills as the pages use them: the service's record normalised, categories
// (from a tag, else guessed from the text), the tags written on save, the
// label editor's rules and the search.

export const SKILLS_CACHE_KEY = "skills:list";
export const SKILLS_MARKET_CACHE_KEY = "skills:market";

export const CATEGORIES = [
  { id: "content", label: "内容创作", icon: "lucide:pen-line" },
  { id: "publish", label: "发布运营", icon: "lucide:send" },
  { id: "sales", label: "获客销售", icon: "lucide:trending-up" },
  { id: "analysis", label: "数据分析", icon: "lucide:list-checks" },
  { id: "service", label: "客户服务", icon: "lucide:headphones" },
  { id: "office", label: "办公协同", icon: "lucide:briefcase" },
] as const;

export type CategoryId = (typeof CATEGORIES)[number]["id"];
const CATEGORY_IDS = new Set<string>(CATEGORIES.map((c) => c.id));
export const categoryIcon = (id: string) => CATEGORIES.find((c) => c.id === id)?.icon ?? "lucide:sparkles";

/** Words that file a skill without a category tag, tried in this order. */
const GUESSES: [CategoryId, string[]][] = [
  ["publish", ["发布", "运营", "排期", "矩阵"]],
  ["sales", ["获客", "线索", "销售", "留资", "转化"]],
  ["analysis", ["分析", "数据", "复盘", "指数", "报表"]],
  ["service", ["客服", "回复", "售后", "评论"]],
  ["office", ["钉钉", "飞书", "周报", "审批", "会议"]],
];

export function categoryOf(name: string, description: string, tags: string[]): CategoryId {
  const tagged = tags.find((t) => CATEGORY_IDS.has(t));
  if (tagged) return tagged as CategoryId;
  const text = [name, description, ...tags].join(" ");
  return GUESSES.find(([, words]) => words.some((w) => text.includes(w)))?.[0] ?? "content";
}

export interface RawSkill {
  id: string;
  name?: string;
  description?: string;
  tags?: unknown;
  content?: string;
  version?: number;
  author_name?: string;
  owner_user_id?: string | null;
  editable?: boolean;
  usable?: boolean;
  subscribed?: boolean;
  from_owner?: boolean;
  purchase_count?: number;
  price_credits?: number;
  updated_at?: string;
}

export interface Skill {
  id: string;
  name: string;
  description: string;
  category: CategoryId;
  tags: string[];
  content: string;
  version: number;
  author: string;
  official: boolean;
  editable: boolean;
  added: boolean;
  subscribed: boolean;
  fromOwner: boolean;
  subscribers: number;
  employees: string[];
  labels: string[];
  updatedAt: string;
  price: number;
  source: "mine" | "recommended";
}

/** Platform code → label, from the platform catalog. */
export type PlatformLabels = Map<string, string>;

export function normaliseSkill(raw: RawSkill, source: Skill["source"], platforms: PlatformLabels): Skill {
  const tags = Array.isArray(raw.tags) ? raw.tags.filter((t): t is string => typeof t === "string") : [];
  const name = raw.name ?? "";
  const description = raw.description ?? "";
  const employees: string[] = [];
  for (const t of tags) {
    const label = !t.startsWith("for:") ? platforms.get(t) : undefined;
    if (label && !employees.includes(label)) employees.push(label);
  }
  return {
    id: raw.id,
    name,
    description,
    category: categoryOf(name, description, tags),
    tags,
    content: raw.content ?? "",
    version: raw.version ?? 0,
    author: raw.author_name ?? "",
    official: raw.owner_user_id === null,
    editable: !!raw.editable,
    added: !!raw.usable,
    subscribed: !!raw.subscribed,
    fromOwner: raw.from_owner ?? false,
    subscribers: raw.purchase_count ?? 0,
    employees,
    labels: tags.filter((t) => !CATEGORY_IDS.has(t) && !t.startsWith("for:") && !platforms.has(t)),
    updatedAt: raw.updated_at ?? "",
    price: raw.price_credits ?? 0,
    source,
  };
}

export const MAX_LABELS = 3;
export const LABEL_MAX = 12;

/**
 * The tags written on save: the chosen category, the skill's other system
 * tags (platform codes and "for:" tags; other categories dropped), then the
 * labels trimmed, without blanks or repeats, at most three.
 */
export function composeTags(category: string, previous: string[], labels: string[], platforms: PlatformLabels): string[] {
  const system = previous.filter((t) => t.startsWith("for:") || platforms.has(t));
  const clean: string[] = [];
  for (const l of labels) {
    const v = l.trim();
    if (v && !clean.includes(v) && clean.length < MAX_LABELS) clean.push(v);
  }
  return [category, ...system.filter((t) => t !== category), ...clean];
}

/** A typed label as committed: a leading "#" removed, cut to 12 characters; null when it is not added. */
export function commitLabel(text: string, labels: string[]): string | null {
  const v = [...text.trim().replace(/^#/, "").trim()].slice(0, LABEL_MAX).join("");
  if (!v || labels.includes(v) || labels.length >= MAX_LABELS) return null;
  return v;
}

/** Splits typed text at the first separator (comma, full-width comma or blank): the part before it and the rest. */
export function splitTyped(text: string): { before: string; rest: string } | null {
  const m = /[,，\s]/.exec(text);
  if (!m) return null;
  return { before: text.slice(0, m.index), rest: text.slice(m.index + 1) };
}

export function skillMatches(s: Skill, q: string): boolean {
  const needle = q.trim().toLowerCase();
  if (!needle) return true;
  return [s.name, s.description, ...s.tags, ...s.employees].some((t) => t.toLowerCase().includes(needle));
}

/** The market list as recommended: without the skills usable but not subscribed; official ones first. */
export function recommended(market: Skill[]): Skill[] {
  const shown = market.filter((s) => !(s.added && !s.subscribed));
  return [...shown.filter((s) => s.official), ...shown.filter((s) => !s.official)];
}

/** Labels then employee labels, repeats dropped, at most four chips. */
export function cardChips(s: Skill): string[] {
  const out: string[] = [];
  for (const c of [...s.labels, ...s.employees]) if (!out.includes(c)) out.push(c);
  return out.slice(0, 4);
}
