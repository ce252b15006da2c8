// Automations as the page uses them: schedules and their texts, interval
// choices, run results and durations, event conditions and batching, where
// results are sent, and the body a save sends.

export interface Schedule {
  mode: "daily" | "weekly" | "interval";
  time?: string;
  weekday?: number;
  minutes?: number;
  window?: { start: string; end: string } | null;
}

export interface Condition {
  field: string;
  op: string;
  value: string;
}

export interface EventTrigger {
  employee_id?: string;
  kind: string;
  filters: Condition[];
  batch_secs: number;
}

export type Deliver = { mode: "source" } | { mode: "channel"; employee_id: string } | null;

export interface Run {
  id: string;
  started_at: string;
  finished_at?: string | null;
  status: string;
  summary?: string;
}

export interface Automation {
  id: string;
  name: string;
  trigger: string;
  trigger_text: string;
  skills: { name: string }[];
  employees: { id: string; name: string }[];
  event_stale?: boolean;
  deliver?: Deliver;
  step_titles: string[];
  enabled: boolean;
  running: boolean;
  step: number;
  last_run?: { status: string; started_at: string; summary?: string } | null;
  next_run_at?: string | null;
  week_runs: number;
  day_runs: number[];
  runs: Run[];
  project_id?: string;
  project_name?: string;
  disabled_reason?: string;
  view?: {
    request?: string;
    brief?: string;
    schedule?: Schedule | null;
    event?: EventTrigger | null;
    step_titles?: string[];
    skill_ids?: string[];
    deliver?: Deliver;
    session_id?: string;
  } | null;
}

export const WEEKDAYS = ["周一", "周二", "周三", "周四", "周五", "周六", "周日"];
export const TRIGGERS: Record<string, string> = { schedule: "定时", event: "事件触发" };

export const RESULTS: Record<string, { label: string; color: string }> = {
  ok: { label: "成功", color: "green" },
  partial: { label: "部分失败", color: "orange" },
  failed: { label: "失败", color: "red" },
  needs_human: { label: "需要人工", color: "orange" },
  skipped: { label: "跳过", color: "neutral" },
  running: { label: "进行中", color: "blue" },
};

export const OPERATORS: [string, string][] = [
  ["eq", "等于"],
  ["ne", "不等于"],
  ["contains", "包含"],
  ["not_contains", "不包含"],
  ["gt", "大于"],
  ["gte", "大于等于"],
  ["lt", "小于"],
  ["lte", "小于等于"],
  ["in", "是其中之一"],
];

export const BATCHING: [number, string][] = [
  [0, "来一条触发一次"],
  [60, "1 分钟内的合并成一次"],
  [300, "5 分钟内的合并成一次"],
  [900, "15 分钟内的合并成一次"],
  [3600, "1 小时内的合并成一次"],
];

export const MAX_CONDITIONS = 5;
export const WEIXIN_MESSAGE = "weixin_bot.message";
export const DEFAULT_SCHEDULE: Schedule = { mode: "daily", time: "09:00" };

/** The trigger text written for a schedule. */
export function scheduleText(s: Schedule): string {
  if (s.mode === "weekly") return `每${WEEKDAYS[s.weekday ?? 0] ?? WEEKDAYS[0]} ${s.time ?? "09:00"}`;
  if (s.mode === "interval") {
    const w = s.window ? ` · ${s.window.start}–${s.window.end}` : "";
    return `每 ${s.minutes ?? 60} 分钟${w}`;
  }
  return `每天 ${s.time ?? "09:00"}`;
}

const INTERVALS = [10, 15, 30, 60, 120, 360, 720, 1440];

/** Interval choices in minutes, with the automation's own value sorted in. */
export function intervalChoices(own?: number): number[] {
  const list = own && own > 0 && !INTERVALS.includes(own) ? [...INTERVALS, own] : INTERVALS;
  return [...list].sort((a, b) => a - b);
}

export const intervalLabel = (n: number) => (n % 60 === 0 ? `${n / 60} 小时` : `${n} 分钟`);

/** The last result: the last run's status unless it is running or skipped. */
export function lastResult(a: Automation): string | null {
  const s = a.last_run?.status;
  return s && s !== "running" && s !== "skipped" ? s : null;
}

/** Whole seconds between a run's start and finish (0 while unfinished). */
export function runSeconds(r: Run): number {
  if (!r.finished_at) return 0;
  const ms = Date.parse(r.finished_at) - Date.parse(r.started_at);
  return Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
}

export const durationText = (secs: number) => (secs >= 60 ? `${Math.floor(secs / 60)} 分 ${secs % 60} 秒` : `${secs} 秒`);

/** The index of the current node of the flow line: 0 (the trigger) while idle, else the running step. */
export function currentNode(a: Automation, steps: number): number {
  if (!a.running || steps === 0) return 0;
  return Math.max(1, Math.min(steps, a.step || 1));
}

/** A new condition, or null at the limit or for an event without fields. */
export function newCondition(count: number, fields: { key: string }[], openFields: boolean): Condition | null {
  if (count >= MAX_CONDITIONS) return null;
  if (fields.length === 0 && !openFields) return null;
  return { field: openFields && fields.length === 0 ? "" : (fields[0]?.key ?? ""), op: "contains", value: "" };
}

export interface DeliverChoice {
  value: string;
  label: string;
  deliver: Deliver;
}

/** Where results may go: "原路回复" for WeChat messages only, each WeChat employee, or nowhere. */
export function deliverChoices(eventKind: string | null, weixinEmployees: { id: string; name: string }[]): DeliverChoice[] {
  const out: DeliverChoice[] = [];
  if (eventKind === WEIXIN_MESSAGE) out.push({ value: "source", label: "原路回复", deliver: { mode: "source" } });
  for (const e of weixinEmployees) out.push({ value: `channel:${e.id}`, label: `${e.name}的微信`, deliver: { mode: "channel", employee_id: e.id } });
  out.push({ value: "none", label: "不发", deliver: null });
  return out;
}

export const deliverValue = (d: Deliver | undefined): string => (!d ? "none" : d.mode === "source" ? "source" : `channel:${d.employee_id}`);

/** The chosen delivery, read as "不发" when it is no longer offered. */
export function offeredDeliver(value: string, choices: DeliverChoice[]): string {
  return choices.some((c) => c.value === value) ? value : "none";
}

/** Steps typed one per line, blank lines dropped. */
export const stepLines = (text: string) =>
  text
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);

export interface EditorForm {
  name: string;
  trigger: "schedule" | "event";
  schedule: Schedule;
  event: EventTrigger | null;
  request: string;
  brief: string;
  steps: string;
  skillIds: string[];
  deliver: Deliver;
  enabled: boolean;
}

/** The save body: the request, brief and steps only when they changed. */
export function saveBody(form: EditorForm, original: Automation | null): Record<string, unknown> {
  const view = original?.view ?? {};
  const body: Record<string, unknown> = {
    name: form.name.trim(),
    trigger: form.trigger,
    skill_ids: form.skillIds,
    deliver: form.deliver,
    enabled: form.enabled,
  };
  if (form.trigger === "schedule") body.schedule = form.schedule;
  else body.event = form.event;
  if (!original || form.request !== (view.request ?? "")) body.request = form.request;
  const steps = stepLines(form.steps);
  const oldSteps = view.step_titles ?? original?.step_titles ?? [];
  const stepsChanged = steps.join("\n") !== oldSteps.join("\n");
  if (!original || form.brief !== (view.brief ?? "") || stepsChanged) {
    body.brief = form.brief;
    body.steps = steps;
  }
  return body;
}

export const canSave = (f: EditorForm) => !!f.name.trim() && (!!f.request.trim() || !!f.brief.trim()) && (f.trigger !== "event" || !!f.event?.kind);

/** Search over the name, trigger text, skill and employee names. */
export function matchesAutomation(a: Automation, q: string): boolean {
  const s = q.trim().toLowerCase();
  if (!s) return true;
  return [a.name, a.trigger_text, ...a.skills.map((x) => x.name), ...a.employees.map((x) => x.name)].some((t) => (t ?? "").toLowerCase().includes(s));
}

/** Bar heights of the 7-day chart in pixels. */
export function barHeights(days: number[]): number[] {
  const max = Math.max(0, ...days);
  return days.map((n) => (n > 0 && max > 0 ? Math.max(2, (n / max) * 16) : 0));
}
