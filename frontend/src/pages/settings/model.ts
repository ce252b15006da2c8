// The settings page's rules without the views: which sections show, checks of
// the brand and sub-account fields, what an edit sends, the account search and
// the password generator.

export type SectionId = "general" | "account" | "notifications" | "local" | "cache" | "security" | "oem" | "platform-accounts" | "about";

export interface Section {
  id: SectionId;
  label: string;
  group: string;
}

export const SECTIONS: Section[] = [
  { id: "general", label: "通用", group: "设置" },
  { id: "account", label: "账号", group: "设置" },
  { id: "notifications", label: "通知", group: "功能" },
  { id: "local", label: "AI 权限", group: "功能" },
  { id: "cache", label: "缓存", group: "功能" },
  { id: "security", label: "子账号管理", group: "数据与安全" },
  { id: "oem", label: "OEM 品牌", group: "数据与安全" },
  { id: "platform-accounts", label: "平台账号", group: "数据与安全" },
  { id: "about", label: "关于", group: "" },
];

const DESKTOP_ONLY = new Set<SectionId>(["notifications", "local", "cache"]);

export function visibleSections(o: { desktop: boolean; subaccount: boolean; brandLoaded: boolean }): Section[] {
  return SECTIONS.filter((s) => {
    if (DESKTOP_ONLY.has(s.id)) return o.desktop;
    if (s.id === "security") return !o.subaccount;
    if (s.id === "oem") return !o.subaccount && o.brandLoaded;
    return true;
  });
}

/** The section a navigation state asks for when it is shown, else the general one. */
export function sectionFrom(state: unknown, visible: Section[]): SectionId {
  const asked = state && typeof state === "object" ? (state as { section?: unknown }).section : undefined;
  return visible.find((s) => s.id === asked)?.id ?? "general";
}

// ---- password generator ----

export const PASSWORD_ALPHABET = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
export const PASSWORD_LENGTH = 12;

/**
 * Twelve characters of the alphabet and "!". Bytes at or above the largest
 * multiple of the alphabet's length are drawn again, so that every character
 * is equally likely.
 */
export function generatePassword(fill: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const n = PASSWORD_ALPHABET.length;
  const limit = 256 - (256 % n);
  let out = "";
  while (out.length < PASSWORD_LENGTH) {
    for (const byte of fill(new Uint8Array(PASSWORD_LENGTH * 2))) {
      if (byte >= limit) continue;
      out += PASSWORD_ALPHABET[byte % n];
      if (out.length === PASSWORD_LENGTH) break;
    }
  }
  return `${out}!`;
}

// ---- platform accounts ----

export interface PlatformAccount {
  id: string;
  platform_code?: string | null;
  platform_name?: string | null;
  domain?: string | null;
  login_name?: string | null;
  password?: string | null;
  phone?: string | null;
  email?: string | null;
  nickname?: string | null;
  site_url?: string | null;
  notes?: string | null;
  employee_id?: string | null;
  employee_name?: string | null;
  fields?: Record<string, unknown> | null;
  [key: string]: unknown;
}

export const fieldText = (v: unknown): string => (typeof v === "string" ? v : JSON.stringify(v) ?? "");

export function accountMatches(a: PlatformAccount, platform: string, search: string): boolean {
  if (platform && a.platform_name !== platform) return false;
  const q = search.trim().toLowerCase();
  if (!q) return true;
  const texts = [a.platform_name, a.domain, a.platform_code, a.login_name, a.phone, a.email, a.nickname, a.notes, a.employee_name];
  if (a.fields && Object.keys(a.fields).length) texts.push(JSON.stringify(a.fields));
  return texts.some((t) => typeof t === "string" && t.toLowerCase().includes(q));
}

export function platformNames(list: PlatformAccount[]): string[] {
  const names = new Set(list.map((a) => a.platform_name).filter((n): n is string => !!n));
  return [...names].sort(new Intl.Collator("zh-CN").compare);
}

export interface AccountForm {
  platform_code: string; // "" for another platform
  platform_name: string;
  domain: string;
  login_name: string;
  password: string;
  phone: string;
  email: string;
  nickname: string;
  site_url: string;
  notes: string;
  employee_id: string; // "" for none
  fields: { name: string; value: string }[];
}

const TEXT_KEYS = ["login_name", "phone", "email", "nickname", "site_url", "notes"] as const;

export function accountForm(a: PlatformAccount | null): AccountForm {
  return {
    platform_code: a ? (a.platform_code ?? "") : "",
    platform_name: a?.platform_name ?? "",
    domain: a?.domain ?? "",
    login_name: a?.login_name ?? "",
    password: a?.password ?? "",
    phone: a?.phone ?? "",
    email: a?.email ?? "",
    nickname: a?.nickname ?? "",
    site_url: a?.site_url ?? "",
    notes: a?.notes ?? "",
    employee_id: a?.employee_id ?? "",
    fields: Object.entries(a?.fields ?? {}).map(([name, value]) => ({ name, value: fieldText(value) })),
  };
}

/** A typed value as stored: JSON text is read back as JSON when the original was not a string. */
function fieldValue(text: string, original: unknown): unknown {
  if (original !== undefined && typeof original !== "string") {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

/**
 * The body of a save: everything for a new account, only the changes for an
 * edit (custom fields changed or added, removed names as null); null when an
 * edit changes nothing.
 */
export function accountBody(original: PlatformAccount | null, form: AccountForm): Record<string, unknown> | null {
  const body: Record<string, unknown> = {};
  const before = accountForm(original);
  const isNew = !original;
  if (form.platform_code) {
    if (isNew || form.platform_code !== before.platform_code) body.platform_code = form.platform_code;
  } else {
    const name = form.platform_name.trim();
    const domain = form.domain.trim();
    if (isNew || before.platform_code || name !== before.platform_name) body.platform_name = name;
    if (isNew || before.platform_code || domain !== before.domain) body.domain = domain;
  }
  for (const k of TEXT_KEYS) {
    const v = form[k].trim();
    if (isNew || v !== before[k]) body[k] = v;
  }
  if (isNew || form.password !== before.password) body.password = form.password;
  if (isNew || form.employee_id !== before.employee_id) body.employee_id = form.employee_id || null;
  const old = original?.fields ?? {};
  const fields: Record<string, unknown> = {};
  const kept = new Set<string>();
  for (const row of form.fields) {
    const name = row.name.trim();
    if (!name) continue;
    kept.add(name);
    const value = fieldValue(row.value, old[name]);
    if (!(name in old) || JSON.stringify(value) !== JSON.stringify(old[name])) fields[name] = value;
  }
  for (const name of Object.keys(old)) if (!kept.has(name)) fields[name] = null;
  if (isNew || Object.keys(fields).length) body.fields = fields;
  return isNew || Object.keys(body).length ? body : null;
}

export const accountLogin = (a: PlatformAccount) => a.login_name || a.phone || a.email || "";

// ---- sub-accounts ----

export interface Subaccount {
  id: string;
  username?: string;
  status?: string;
  max_employees?: number;
  employees_used?: number;
  credits_used_30d?: number;
  last_login_at?: string;
}

export interface EmployeeLimits {
  limit?: number | null;
  allocated?: number;
  owner_used?: number;
}

export const PASSWORD_MIN = 10;

/** The most employees the sub-account may get, or null without an employee limit. */
export function employeeCap(e: EmployeeLimits | undefined, editing: Subaccount | null): number | null {
  if (!e || typeof e.limit !== "number") return null;
  const free = Math.max(0, e.limit - (e.allocated ?? 0) - (e.owner_used ?? 0));
  return free + (editing?.max_employees ?? 0);
}

export interface SubaccountForm {
  username: string;
  password: string;
  max: string;
  active: boolean;
}

/** The first problem of the form, or "". */
export function subaccountProblem(form: SubaccountForm, editing: Subaccount | null, cap: number | null): string {
  if (!editing) {
    if (!form.username) return "请填写子账号名";
    if (/\s/.test(form.username)) return "子账号名不能有空格";
  }
  if ((!editing || form.password) && form.password.length < PASSWORD_MIN) return `密码至少 ${PASSWORD_MIN} 位`;
  if (!/^\d+$/.test(form.max)) return "可添加员工数要填 0 或更大的整数";
  if (cap !== null && Number(form.max) > cap) return `可添加员工数不能超过 ${cap}`;
  return "";
}

export function subaccountBody(form: SubaccountForm, editing: Subaccount | null): Record<string, unknown> {
  const max = Number(form.max);
  if (!editing) return { username: form.username, password: form.password, display_name: form.username, max_employees: max };
  const body: Record<string, unknown> = {};
  if (max !== (editing.max_employees ?? 0)) body.max_employees = max;
  if (form.password) body.password = form.password;
  const status = form.active ? "active" : "disabled";
  if (status !== (editing.status ?? "active")) body.status = status;
  return body;
}

// ---- workspace brand ----

export interface WorkspaceBrand {
  id?: string;
  code?: string;
  name?: string;
  color?: string | null;
  support?: string | null;
  website?: string | null;
  icon_url?: string | null;
  logo_url?: string | null;
  logo_has_text?: boolean;
}

export interface BrandForm {
  name: string;
  color: string;
  support: string;
  website: string;
}

export const BRAND_NAME_MAX = 20;
export const codePoints = (s: string) => [...s].length;

export function brandProblems(f: BrandForm): Partial<Record<keyof BrandForm, string>> {
  const p: Partial<Record<keyof BrandForm, string>> = {};
  const n = codePoints(f.name.trim());
  if (n < 1 || n > BRAND_NAME_MAX) p.name = `名称 1–${BRAND_NAME_MAX} 个字`;
  if (f.color.trim() && !/^#[0-9a-fA-F]{6}$/.test(f.color.trim())) p.color = "主题色需为 # 加 6 位十六进制";
  if (f.website.trim() && !/^https?:\/\/\S+$/.test(f.website.trim())) p.website = "官网需以 http:// 或 https:// 开头";
  return p;
}

export function brandChanges(b: WorkspaceBrand, f: BrandForm): Record<string, string> {
  const out: Record<string, string> = {};
  const name = f.name.trim();
  if (name !== (b.name ?? "")) out.name = name;
  const color = f.color.trim();
  if (color.toLowerCase() !== (b.color ?? "").toLowerCase()) out.color = color;
  for (const k of ["support", "website"] as const) {
    const v = f[k].trim();
    if (v !== (b[k] ?? "")) out[k] = v;
  }
  return out;
}

export const ICON_MAX = 2 * 1024 * 1024;
export const LOGO_MAX = 1024 * 1024;
export const ICON_WARNING = "图标需为 1024×1024 的 PNG，不超过 2MB";
export const LOGO_WARNING = "客户端 Logo 需为 PNG 或 SVG，不超过 1MB";

export function iconAcceptable(file: { type: string; size: number }, size: { width: number; height: number } | null): boolean {
  return file.type === "image/png" && file.size <= ICON_MAX && !!size && size.width === 1024 && size.height === 1024;
}

/** The type a logo is uploaded with, or null when it is not acceptable. */
export function logoType(file: { type: string; size: number; name: string }): string | null {
  if (file.size > LOGO_MAX) return null;
  if (file.type === "image/png") return "image/png";
  if (file.type === "image/svg+xml" || file.name.toLowerCase().endsWith(".svg")) return "image/svg+xml";
  return null;
}

export type Platform = "windows" | "macos" | "android";
export const BUILD_PLATFORMS: { id: Platform; label: string }[] = [
  { id: "windows", label: "Windows" },
  { id: "macos", label: "macOS" },
  { id: "android", label: "Android" },
];

export interface Build {
  status?: string;
  version?: string;
  progress?: number;
  stage?: string;
  artifact_url?: string;
  artifact_size?: number;
  error?: string;
  created_at?: string;
  finished_at?: string;
}

export const BUILD_STATUS: Record<string, string> = { queued: "排队中", running: "打包中", done: "已完成", failed: "失败", cancelled: "已取消" };
export const isBuilding = (b: Build | undefined) => b?.status === "queued" || b?.status === "running";

// ---- formats ----

/** Basis points as a percentage: the value ÷ 100, at most two decimals, and "%". */
export function percentOfBp(bp: unknown): string {
  const n = typeof bp === "number" && Number.isFinite(bp) ? bp : 0;
  return `${Math.round(n) / 100}%`;
}

export const credits = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? n : 0).toFixed(2);
export const count = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? n : 0).toLocaleString("zh-CN");

export function fullTime(value: unknown): string {
  if (typeof value !== "string" && typeof value !== "number") return "—";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return "—";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function inviteLink(base: string, origin: string, code: string): string {
  return `${base || origin}/login?invite=${encodeURIComponent(code)}`;
}
