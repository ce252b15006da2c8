// The memory page's rules without the views: labels, when the page is busy,
// the scope picker, what a conclusion edit sends and how pages of memories
// are merged and reloaded.
import { fullTime as shownTime } from "../settings/model";

export const ACCOUNT_SCOPE = "account";
export const ACCOUNT_LABEL = "账号通用";
export const PAGE = 50;
export const RELOAD_MAX = 500;
export const POLL_MS = 5000;

export const FACT_TYPES: Record<string, string> = { world: "事实", experience: "经历", observation: "归纳" };
export const CATEGORIES: Record<string, string> = { preference: "偏好", rule: "约定", correction: "纠正", state: "状况", business: "业务", other: "其它" };
export const WRITERS: Record<string, string> = { pipeline: "自动记下", agent: "AI 记下", user: "手写" };
export const SOURCE_KINDS: Record<string, string> = { session: "会话", task: "任务", note: "笔记", import: "导入" };
export const LINK_TYPES: Record<string, string> = { temporal: "时间相近", semantic: "意思相近", caused_by: "因果", entity: "同一实体" };
export const ARMS: Record<string, string> = { semantic: "语义", keyword: "关键词", graph: "关联", time: "时间" };
export const MODEL_KINDS: Record<string, string> = { account: "账号", project: "项目", employee: "员工", platform: "平台", custom: "自定义" };
export const JOB_KINDS: Record<string, string> = { retain_session: "抽取会话", retain_task: "抽取任务", consolidate: "归纳", refresh_model: "刷新结论" };
export const JOB_STATUS: Record<string, [string, string | undefined]> = {
  queued: ["排队中", undefined],
  running: ["进行中", "blue"],
  done: ["完成", "green"],
  failed: ["失败", "red"],
};
export const RESULT_LABELS: Record<string, string> = {
  facts: "事实",
  knowledge: "进认知库",
  observations_created: "新归纳",
  observations_updated: "改归纳",
  observations_deleted: "删归纳",
  version: "版本",
};

export interface Scope {
  key: string;
  label: string;
}

export interface MemoryUnit {
  id: string;
  text?: string;
  context?: string;
  fact_type?: string;
  category?: string;
  written_by?: string;
  scopes?: Scope[];
  proof_count?: number;
  occurred_start?: string;
  occurred_end?: string;
  mentioned_at?: string;
  created_at?: string;
  updated_at?: string;
  source?: { title?: string; kind?: string } | null;
}

export interface MemoryModel {
  id: string;
  name?: string;
  kind?: string;
  scopes?: Scope[];
  source_query?: string;
  content?: string;
  in_context?: boolean;
  refreshing?: boolean;
  stale?: boolean;
  last_refreshed_at?: string | null;
  refresh_error?: string;
  version?: number;
}

export interface MemoryJob {
  id: string;
  kind?: string;
  title?: string;
  status?: string;
  result?: Record<string, number>;
  credits?: number;
  created_at?: string;
  finished_at?: string;
  error?: string;
}

export interface Overview {
  pending_jobs?: number;
  embedding?: boolean;
  auto_retain?: boolean;
}

export function isBusy(overview: Overview | undefined, models: MemoryModel[] | undefined, jobs: MemoryJob[] | undefined): boolean {
  return (
    (overview?.pending_jobs ?? 0) > 0 ||
    (models ?? []).some((m) => m.refreshing) ||
    (jobs ?? []).some((j) => j.status === "queued" || j.status === "running")
  );
}

/** The scope chips of a memory: "账号通用" for an empty list. */
export const scopeLabels = (scopes: Scope[] | undefined) => (scopes?.length ? scopes.map((s) => s.label || s.key) : [ACCOUNT_LABEL]);

/** A pick in the scope picker: "账号通用" clears the choice; another scope toggles and drops "账号通用". */
export function pickScope(chosen: string[], key: string): string[] {
  if (key === ACCOUNT_SCOPE) return [];
  const rest = chosen.filter((k) => k !== ACCOUNT_SCOPE);
  return rest.includes(key) ? rest.filter((k) => k !== key) : [...rest, key];
}

/** The picker's chips: "账号通用", the listed scopes, and chosen keys the service no longer lists. */
export function scopeChoices(listed: Scope[], chosen: string[]): Scope[] {
  const out: Scope[] = [{ key: ACCOUNT_SCOPE, label: ACCOUNT_LABEL }];
  for (const s of listed) if (s.key !== ACCOUNT_SCOPE) out.push(s);
  for (const k of chosen) if (!out.some((s) => s.key === k)) out.push({ key: k, label: k });
  return out;
}

export interface ConclusionForm {
  name: string;
  question: string;
  scopes: string[];
  content: string;
  inContext: boolean;
}

export const sameKeys = (a: string[], b: string[]) => JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());

/** What saving an existing conclusion sends; empty when nothing changed. */
export function conclusionChanges(model: MemoryModel, form: ConclusionForm): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (form.content !== (model.content ?? "")) out.content = form.content;
  if (model.kind === "custom") {
    if (form.name.trim() !== (model.name ?? "")) out.name = form.name.trim();
    if (form.question.trim() !== (model.source_query ?? "")) out.source_query = form.question.trim();
    if (!sameKeys(form.scopes, (model.scopes ?? []).map((s) => s.key))) out.scopes = form.scopes;
  }
  return out;
}

/** How many memories a reload fetches: as many as shown, at least a page, at most 500. */
export const reloadLimit = (shown: number) => Math.min(RELOAD_MAX, Math.max(PAGE, shown));

/** Appends a page, leaving out memories already listed. */
export function appendPage(list: MemoryUnit[], page: MemoryUnit[]): MemoryUnit[] {
  const ids = new Set(list.map((u) => u.id));
  return [...list, ...page.filter((u) => !ids.has(u.id))];
}

/** The non-zero result counts with their labels (unknown keys as they are). */
export function resultParts(result: Record<string, unknown> | undefined): string[] {
  return Object.entries(result ?? {})
    .filter(([, v]) => typeof v === "number" && v !== 0)
    .map(([k, v]) => `${RESULT_LABELS[k] ?? k} ${v}`);
}

/** Year-month-day hours:minutes, or "" without a valid time. */
export function fullTime(value: unknown): string {
  const t = typeof value === "string" && value ? shownTime(value) : "—";
  return t === "—" ? "" : t;
}

/** "发生于": start – end when they differ, else the one given. */
export function occurred(u: MemoryUnit): string {
  const a = fullTime(u.occurred_start);
  const b = fullTime(u.occurred_end);
  if (a && b && a !== b) return `${a} – ${b}`;
  return a || b;
}
