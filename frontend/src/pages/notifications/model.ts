// Notifications as the page shows them: categories, where an item leads, and
// the day groups of the list.
import type { NotificationItem } from "../../lib/eventStream";

export type Tone = "warning" | "info" | "accent" | "success";

export interface Category {
  kind: string;
  label: string;
  tone: Tone;
  icon: string;
}

export const CATEGORIES: Category[] = [
  { kind: "action", label: "需要处理", tone: "warning", icon: "lucide:circle-alert" },
  { kind: "task", label: "任务", tone: "info", icon: "lucide:list-todo" },
  { kind: "automation", label: "自动化", tone: "accent", icon: "lucide:zap" },
  { kind: "generation", label: "AI 创作", tone: "success", icon: "lucide:sparkles" },
  { kind: "account", label: "账户", tone: "info", icon: "lucide:user" },
  { kind: "system", label: "系统公告", tone: "info", icon: "lucide:megaphone" },
];

const SYSTEM = CATEGORIES[CATEGORIES.length - 1];

/** The category of a kind; an unknown kind is a system notice. */
export function categoryOf(kind: unknown): Category {
  return CATEGORIES.find((c) => c.kind === kind) ?? SYSTEM;
}

/** The filter chips: everything, unread, then each category but the account one. */
export const FILTERS: { key: string; label: string; query: { unread?: boolean; kind?: string } }[] = [
  { key: "all", label: "全部", query: {} },
  { key: "unread", label: "未读", query: { unread: true } },
  ...CATEGORIES.filter((c) => c.kind !== "account").map((c) => ({ key: c.kind, label: c.label, query: { kind: c.kind } })),
];

export type Target = { path: string; state?: Record<string, unknown> } | { announcement: string } | null;

/** Where a notification's link leads: a route (with its state), an announcement shown in place, or nowhere. */
export function targetOf(link: NotificationItem["link"]): Target {
  if (!link || typeof link !== "object") return null;
  const id = typeof link.id === "string" ? link.id : "";
  switch (link.type) {
    case "project":
      return id ? { path: `/projects/${encodeURIComponent(id)}` } : null;
    case "automation":
      return { path: "/automation", state: { open: id } };
    case "asset":
      return { path: "/assets", state: { open: id } };
    case "announcement":
      return id ? { announcement: id } : null;
    case "page": {
      const path = typeof link.path === "string" ? link.path : "";
      // Only the app's own routes: a root-relative path, never another origin.
      if (!path.startsWith("/") || path.startsWith("//")) return null;
      const url = new URL(path, "http://app.invalid");
      const base = url.searchParams.get("base");
      if (url.pathname === "/knowledge" && base !== null) return { path: "/knowledge", state: { baseId: base } };
      return { path: `${url.pathname}${url.search}${url.hash}` };
    }
    default:
      return null;
  }
}

export type DayGroup = "今天" | "昨天" | "更早";

/** The day group of a time: since local midnight, the 24 hours before it, or earlier. */
export function dayGroupOf(createdAt: unknown, now: Date = new Date()): DayGroup {
  const t = typeof createdAt === "string" ? Date.parse(createdAt) : NaN;
  if (Number.isNaN(t)) return "更早";
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (t >= midnight) return "今天";
  if (t >= midnight - 24 * 3600_000) return "昨天";
  return "更早";
}

/** The items under their day groups, in list order; empty groups are left out. */
export function groupByDay<T extends { created_at?: string }>(items: T[], now: Date = new Date()): { day: DayGroup; items: T[] }[] {
  const groups: { day: DayGroup; items: T[] }[] = [];
  for (const item of items) {
    const day = dayGroupOf(item.created_at, now);
    const group = groups.find((g) => g.day === day);
    if (group) group.items.push(item);
    else groups.push({ day, items: [item] });
  }
  return groups;
}

/** Items of a further page appended, those already listed left out. */
export function appendNew<T extends { id?: string }>(list: T[], more: T[]): T[] {
  const seen = new Set(list.map((i) => i.id));
  return [...list, ...more.filter((i) => !seen.has(i.id))];
}
