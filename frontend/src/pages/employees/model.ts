// AI employees as the pages use them: categories, transports, the normalised
// employee and capability, the derived states, the search and the helpers
// for WeChat bindings, task ranks, region preselection and tool tests.
import iconNames from "../../app/icon-names.json";
import { type Platform, platformOf } from "./platforms";

export interface Category {
  id: string;
  label: string;
  multi: boolean;
  icon: string;
}

export const CATEGORIES: Category[] = [
  { id: "cloud_account", label: "云端账号", multi: true, icon: "lucide:cloud" },
  { id: "office", label: "消息通知", multi: false, icon: "lucide:message-circle" },
  { id: "sales", label: "客户管理", multi: false, icon: "lucide:contact" },
  { id: "data", label: "数据来源", multi: false, icon: "lucide:chart-bar" },
  { id: "ecommerce", label: "店铺", multi: false, icon: "lucide:store" },
  { id: "custom", label: "自定义接入", multi: false, icon: "lucide:plug" },
];

export const TRANSPORTS: Record<string, string> = {
  browser: "浏览器",
  http: "接口",
  mcp: "MCP",
  internal: "内置",
  email: "邮箱",
  database: "数据库",
  ssh: "SSH",
  inbound: "接收",
  weixin: "微信",
};

export const categoryOf = (id: string): Category => CATEGORIES.find((c) => c.id === id) ?? CATEGORIES[CATEGORIES.length - 1];
export const knownCategory = (id: unknown): string => (typeof id === "string" && CATEGORIES.some((c) => c.id === id) ? id : "custom");

const KNOWN_ICONS = new Set(Object.entries(iconNames as Record<string, string[]>).flatMap(([prefix, names]) => names.map((n) => `${prefix}:${n}`)));
/** Whether the compiled-in icon sets hold an icon. */
export const iconKnown = (name: unknown): name is string => typeof name === "string" && KNOWN_ICONS.has(name);

export const SECRET_MASK = "•••";

export interface Capability {
  platformId: string;
  platformCode: string;
  platformLabel: string;
  icon: string;
  transport: string;
  category: string;
  loginName: string;
  params: Record<string, unknown>;
  loggedIn: boolean | null;
  inboundUrl: string;
  missing: string[];
  error: string;
}

export interface Employee {
  id: string;
  name: string;
  avatar: string;
  status: string;
  category: string;
  region: string;
  capabilities: Capability[];
  browser: { snapshotId: string; status: string; healthScore: number | null; lastActiveAt: string } | null;
  skillIds: string[];
  updatedAt: string;
}

export type RawEmployee = Record<string, unknown>;
type Raw = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const obj = (v: unknown): Raw => (v && typeof v === "object" && !Array.isArray(v) ? (v as Raw) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

/** The value a capability is known by: the first set, non-secret field value, else any set value. */
function firstValue(params: Raw, platform: Platform | undefined): string {
  const shown = (v: unknown) => {
    const s = str(v);
    return s && s !== SECRET_MASK ? s : "";
  };
  for (const f of platform?.fields ?? []) {
    if (!f.secret && shown(params[f.key])) return shown(params[f.key]);
  }
  for (const v of Object.values(params)) if (shown(v)) return shown(v);
  return "";
}

export function toCapability(raw: Raw, serviceBase: string): Capability {
  const code = str(raw.platform_code);
  const platform = platformOf(code);
  const transport = str(raw.transport) || platform?.transport || "";
  const category = knownCategory(raw.category ?? platform?.category);
  const params = obj(raw.params);
  const loginName = transport === "browser" ? str(raw.login_name) : transport === "weixin" ? "" : firstValue(params, platform);
  const inbound = str(raw.inbound_path);
  let inboundUrl = "";
  if (inbound) {
    try {
      inboundUrl = new URL(inbound, serviceBase || window.location.origin).href;
    } catch {
      inboundUrl = inbound;
    }
  }
  const icon = iconKnown(raw.icon) ? raw.icon : platform?.icon || categoryOf(category).icon;
  return {
    platformId: str(raw.platform_id),
    platformCode: code,
    platformLabel: str(raw.platform_name) || platform?.label || code,
    icon,
    transport,
    category,
    loginName,
    params,
    loggedIn: transport === "browser" || transport === "weixin" ? raw.logged_in === true : null,
    inboundUrl,
    missing: list(raw.missing_params).map(str).filter(Boolean),
    error: str(raw.error),
  };
}

export function toEmployee(raw: RawEmployee, serviceBase = ""): Employee {
  const id = str(raw.id);
  const b = raw.browser && typeof raw.browser === "object" ? obj(raw.browser) : null;
  return {
    id,
    name: str(raw.name) || id.slice(0, 8),
    avatar: str(raw.avatar),
    status: str(raw.status) || "normal",
    category: knownCategory(raw.category),
    region: str(raw.region),
    capabilities: list(raw.capabilities).map((c) => toCapability(obj(c), serviceBase)),
    browser: b
      ? {
          snapshotId: str(b.snapshot_id),
          status: str(b.status),
          healthScore: typeof b.health_score === "number" ? b.health_score : null,
          lastActiveAt: str(b.last_active_at),
        }
      : null,
    skillIds: list(raw.skill_ids).map(str).filter(Boolean),
    updatedAt: str(raw.updated_at),
  };
}

export type EmployeeState = "normal" | "needs_human" | "needs_credentials" | "disabled";

export const STATE_LABELS: Record<EmployeeState, { label: string; color: string }> = {
  normal: { label: "正常", color: "green" },
  needs_human: { label: "需要人工", color: "red" },
  needs_credentials: { label: "待补凭证", color: "orange" },
  disabled: { label: "停用", color: "neutral" },
};

export function employeeState(e: Employee): EmployeeState {
  if (e.status === "disabled") return "disabled";
  if (e.browser?.status === "needs_human") return "needs_human";
  if (e.capabilities.some((c) => c.missing.length > 0 || c.error)) return "needs_credentials";
  return "normal";
}

/** Search over the name, the region and "platform label + blank + login name" of any capability. */
export function matchesEmployee(e: Employee, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const texts = [e.name, e.region, ...e.capabilities.map((c) => `${c.platformLabel} ${c.loginName}`)];
  return texts.some((t) => t.toLowerCase().includes(q));
}

export const weixinCapability = (e: Employee): Capability | null => e.capabilities.find((c) => c.transport === "weixin") ?? null;

/** "bound", "expired" or "unbound", from the WeChat capability's `params.status`. */
export function weixinState(e: Employee): "bound" | "expired" | "unbound" {
  const s = weixinCapability(e)?.params.status;
  return s === "bound" || s === "expired" ? s : "unbound";
}

/** The task the employee's WeChat is bound to, if any. */
export const weixinProject = (e: Employee): string => str(weixinCapability(e)?.params.project_id);

/** The newest task of an employee's `projects` (they come oldest first). */
export function lastProject(raw: RawEmployee): { id: string; name: string } | null {
  const projects = list(raw.projects).map(obj);
  const last = projects[projects.length - 1];
  if (last) return { id: str(last.id), name: str(last.name) };
  return raw.project_id ? { id: str(raw.project_id), name: "" } : null;
}

/** Order and dot in a task's employee bar. */
export function barRank(e: Employee, busy: boolean): { rank: number; label: string; dot: string } {
  if (e.status === "disabled") return { rank: 3, label: "停用", dot: "neutral" };
  if (e.browser?.status === "needs_human") return { rank: 0, label: "需要人工", dot: "red" };
  if (busy) return { rank: 1, label: "执行中", dot: "pulse" };
  return { rank: 2, label: "正常", dot: "" };
}

export interface Region {
  name: string;
  load: number;
}

/** The service's suggestion when it is listed, else the least loaded region (a missing load counts as 1). */
export function preselectRegion(regions: Region[], suggested: string | null | undefined): string {
  if (suggested && regions.some((r) => r.name === suggested)) return suggested;
  let best: Region | null = null;
  for (const r of regions) if (!best || r.load < best.load) best = r;
  return best?.name ?? "";
}

export function toRegions(raw: unknown): Region[] {
  return list(raw)
    .map(obj)
    .filter((r) => str(r.name))
    .map((r) => ({ name: str(r.name), load: typeof r.load === "number" ? r.load : 1 }));
}

/** The tool a capability's "测试" calls: the first read-only tool without required parameters. */
export function testTool(tools: unknown): string | null {
  for (const t of list(tools).map(obj)) {
    if (t.risk !== "read") continue;
    if (list(obj(t.parameters).required).length > 0) continue;
    if (str(t.name)) return str(t.name);
  }
  return null;
}

/** The failure text of a tool test's answer, or null when it passed. */
export function testFailure(answer: unknown): string | null {
  const a = obj(answer);
  if (a.ok === true) return null;
  const result = obj(a.result);
  if (str(result.error)) return str(result.error);
  const body = obj(result.body);
  for (const k of ["errmsg", "msg", "message", "error_description", "error"]) {
    if (str(body[k]).trim()) return str(body[k]);
  }
  if (typeof result.status === "number") return `对方返回 ${result.status}`;
  const content = str(result.content);
  if (content) return content.slice(0, 200);
  return "测试失败";
}

/** Parameters sent for a create or add: trimmed, empty ones left out. */
export function cleanParams(values: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(values)) if (v.trim()) out[k] = v.trim();
  return out;
}
