// Pure helpers over a conversation's tool steps and items: one-line summaries
// and previews of steps, the full result text, the work a step started
// (browser tasks, pipelines, shown assets, screenshots), questions placed in
// the timeline and the model the service chose last.
import type { ChatItem, StepResult, ToolStep } from "./agentSession";
import { isJsonObject, type JsonObject } from "./errors";

const SHOT_WORD = "截图";
const collapse = (s: string) => s.replace(/\s+/g, " ").trim();
const cut = (s: string, max: number) => {
  const chars = Array.from(s);
  return chars.length > max ? `${chars.slice(0, max).join("")}…` : s;
};
const asText = (v: unknown) => (typeof v === "string" ? v : (JSON.stringify(v) ?? String(v)));
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

export interface StepSummary {
  title: string;
  context: string[];
  detail: string;
}

/** The header of a step: its title, short context chips and the arguments in one line. */
export function stepSummary(step: ToolStep, employeeNames: Record<string, string> = {}): StepSummary {
  const args = step.args;
  if (step.name === "employee_call" && isJsonObject(args)) {
    const tool = nonEmpty(args.tool) ? args.tool : "employee_call";
    const limit = tool === "run" ? 60 : 40;
    const inner = isJsonObject(args.args) ? args.args : {};
    const detail = Object.entries(inner)
      .filter(([k]) => k !== "confirm")
      .map(([k, v]) => `${k}=${cut(collapse(asText(v)), limit)}`)
      .join(" ");
    return { title: tool, context: nonEmpty(args.platform_code) ? [args.platform_code] : [], detail };
  }
  if (step.name === "employee_tools") {
    const a = isJsonObject(args) ? args : {};
    const id = nonEmpty(a.employee_id) ? a.employee_id : "";
    return { title: "employee_tools", context: [employeeNames[id] || id, nonEmpty(a.platform_code) ? a.platform_code : ""].filter(Boolean), detail: "" };
  }
  let detail = "";
  if (isJsonObject(args))
    detail = Object.entries(args)
      .filter(([k]) => k !== "confirm")
      .map(([k, v]) => collapse(`${k}: ${asText(v)}`))
      .join("  ");
  else if (args !== undefined && args !== null) detail = collapse(asText(args));
  return { title: step.name, context: [], detail: cut(detail.trim(), 120) };
}

/** A value with every `image_b64` field (at any depth) replaced by the word 截图. */
function withoutShots(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(withoutShots);
  if (!isJsonObject(v)) return v;
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, k === "image_b64" ? SHOT_WORD : withoutShots(x)]));
}

/** The one-line result of a step and whether it carried a screenshot. */
export function resultPreview(result: StepResult | undefined, max = 160): { shot: boolean; text: string } {
  if (!result) return { shot: false, text: "" };
  const raw = result.value;
  if (!isJsonObject(raw)) return { shot: false, text: cut(collapse(result.content), max) };
  const shot = "image_b64" in raw;
  const value = shot ? { ...raw, image_b64: SHOT_WORD } : raw;
  const record = isJsonObject(value.content) ? value.content : value;
  let text: string;
  if ("page" in record) {
    text =
      [record.note, value.note, record.error, value.error].find(nonEmpty) ??
      Object.entries(record)
        .filter(([k]) => k !== "page")
        .map(([k, v]) => `${k}=${cut(asText(v), 60)}`)
        .join(" ");
  } else text = asText(record);
  return { shot, text: cut(collapse(text), max) };
}

/** The full result of an expanded step: the value pretty-printed without screenshots, else the text. */
export function resultText(result: StepResult | undefined): string {
  if (!result) return "";
  const v = result.value;
  if (isJsonObject(v) || Array.isArray(v)) return JSON.stringify(withoutShots(v), null, 2);
  return result.content;
}

const okValue = (step: ToolStep, name: string): JsonObject | null =>
  step.name === name && step.result?.ok && isJsonObject(step.result.value) ? step.result.value : null;

/** The browser task an `employee_call` started. */
export function taskOf(step: ToolStep): string | null {
  if (step.name !== "employee_call" || !isJsonObject(step.result?.value)) return null;
  const v = step.result.value;
  if (nonEmpty(v.task_id)) return v.task_id;
  return isJsonObject(v.content) && nonEmpty(v.content.task_id) ? v.content.task_id : null;
}

/** The pipeline a successful `run_pipeline` started (a preview starts none). */
export function pipelineOf(step: ToolStep): string | null {
  const v = okValue(step, "run_pipeline");
  return v && v.preview !== true && nonEmpty(v.id) ? v.id : null;
}

/** The assets a successful `show_assets` showed, with their caption. */
export function shownAssetsOf(step: ToolStep): { ids: string[]; caption: string } | null {
  const shown = okValue(step, "show_assets")?.shown_assets;
  if (!isJsonObject(shown) || !Array.isArray(shown.asset_ids)) return null;
  const ids = shown.asset_ids.filter(nonEmpty);
  return ids.length ? { ids, caption: nonEmpty(shown.caption) ? shown.caption : "" } : null;
}

export interface ShownScreenshot {
  key: string;
  caption: string;
  employeeName: string;
  employeeId: string;
}

/** The screenshot a successful `show_screenshot` showed. */
export function screenshotOf(step: ToolStep): ShownScreenshot | null {
  const shown = okValue(step, "show_screenshot")?.shown;
  if (!isJsonObject(shown) || !nonEmpty(shown.evidence_key)) return null;
  const text = (v: unknown) => (nonEmpty(v) ? v : "");
  return { key: shown.evidence_key, caption: text(shown.caption), employeeName: text(shown.employee_name), employeeId: text(shown.employee_id) };
}

/** The model the service chose for the newest turn left on automatic. */
export function lastAutoModel(items: ChatItem[]): string | undefined {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind === "assistant" && item.autoModelId) return item.autoModelId;
  }
  return undefined;
}

const timeOf = (t: unknown) => (typeof t === "string" ? Date.parse(t) : NaN);

/**
 * The items with the answered and expired questions placed by time: each
 * before the first item asked later, else at the end. While older history is
 * unloaded, questions older than the first timed item are left out.
 */
export function mergeAsks(items: ChatItem[], asks: JsonObject[], hasMore: boolean): ChatItem[] {
  const out = [...items];
  const firstTimed = items.map((i) => ("time" in i ? timeOf(i.time) : NaN)).find((t) => !Number.isNaN(t));
  for (const ask of asks) {
    if (ask.pending === true || !nonEmpty(ask.id)) continue;
    const at = timeOf(ask.asked_at);
    if (hasMore && firstTimed !== undefined && at < firstTimed) continue;
    const item: ChatItem = { kind: "ask", id: `ask:${ask.id}`, time: nonEmpty(ask.asked_at) ? ask.asked_at : undefined, ask };
    const before = out.findIndex((i) => "time" in i && timeOf(i.time) > at);
    if (before < 0) out.push(item);
    else out.splice(before, 0, item);
  }
  return out;
}
