// What the task page watches in its conversation: tool steps and system
// notices that change the task's data, its employees or the task itself.
import type { ChatItem, ToolStep } from "../../lib/agentSession";
import { isJsonObject } from "../../lib/errors";

const WATCHED = new Set(["project_doc", "project_data", "metrics", "save_project"]);

export interface StepEffects {
  reloadProject: boolean;
  reloadProjects: boolean;
  bumpData: boolean;
  reloadEmployees: boolean;
}

export const NO_EFFECTS: StepEffects = { reloadProject: false, reloadProjects: false, bumpData: false, reloadEmployees: false };

/** What a new successful step of the watched kinds asks for; null for any other step. */
export function stepEffects(step: ToolStep): StepEffects | null {
  if (!WATCHED.has(step.name) || !step.result?.ok) return null;
  const employee = isJsonObject(step.args) && typeof step.args.employee_id === "string" && step.args.employee_id !== "";
  return {
    reloadProject: (step.name === "project_doc" && !employee) || step.name === "save_project",
    reloadProjects: step.name === "save_project",
    bumpData: step.name === "project_data" || step.name === "metrics" || employee,
    reloadEmployees: employee,
  };
}

/** A system notice that reports tasks that ended. */
export function isEndedTasksNotice(text: string): boolean {
  if (text.startsWith("以下 ") && text.includes(" 个任务已结束：")) return true;
  return text.startsWith("任务 ") && text.includes("。这是系统通知，不是用户的发言：") && !text.includes("）暂停提问：");
}

export interface Watch {
  seen: Set<string>;
  primed: boolean;
}

export const newWatch = (): Watch => ({ seen: new Set(), primed: false });

/**
 * The effects of what is new since the last look: the first look only records
 * what exists, later looks act on steps and notices not seen before.
 */
export function watchItems(watch: Watch, items: ChatItem[], liveSteps: ToolStep[]): StepEffects & { notices: number } {
  const out = { ...NO_EFFECTS, notices: 0 };
  const steps = [...items.flatMap((i) => (i.kind === "assistant" ? i.steps : [])), ...liveSteps];
  for (const step of steps) {
    const effects = stepEffects(step);
    const key = `step:${step.callId}`;
    if (!effects || watch.seen.has(key)) continue;
    watch.seen.add(key);
    if (!watch.primed) continue;
    for (const k of Object.keys(NO_EFFECTS) as (keyof StepEffects)[]) out[k] ||= effects[k];
  }
  for (const item of items) {
    if (item.kind !== "system" || !isEndedTasksNotice(item.content)) continue;
    const key = `notice:${item.id}`;
    if (watch.seen.has(key)) continue;
    watch.seen.add(key);
    if (watch.primed) out.notices++;
  }
  watch.primed = true;
  return out;
}
