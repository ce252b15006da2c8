// Pure helpers of the chat pane: attachment lists inside message texts, ask
// forms of the agent's questions, answers composed from a form, and turns.
import type { ChatItem, ToolStep } from "../../lib/agentSession";
import { isJsonObject } from "../../lib/errors";
import type { ModelOption } from "../../api/types";
import { costRatio, formatRatio } from "../../api/workspace";

const LIST_PREFIX = "附件：";

export interface AttachmentRef {
  name: string;
  assetId: string;
}

/** The text with its attachment list appended (only the list when the text is empty). */
export function withAttachments(text: string, attachments: AttachmentRef[]): string {
  if (!attachments.length) return text;
  const list = LIST_PREFIX + attachments.map((a) => `${a.name}（asset:${a.assetId}）`).join("、");
  return text ? `${text}\n\n${list}` : list;
}

/** A message text split into what is shown and its trailing attachment list. */
export function splitAttachments(content: string): { text: string; attachments: AttachmentRef[] } {
  const lines = content.split("\n");
  const last = lines[lines.length - 1] ?? "";
  if (!last.startsWith(LIST_PREFIX)) return { text: content, attachments: [] };
  const attachments = [...last.slice(LIST_PREFIX.length).matchAll(/(.+?)（asset:([^）]+)）(?:、|$)/g)].map((m) => ({ name: m[1], assetId: m[2] }));
  if (!attachments.length) return { text: content, attachments: [] };
  return { text: lines.slice(0, -1).join("\n").trimEnd(), attachments };
}

export interface AskQuestion {
  question: string;
  multi: boolean;
  options: { label: string; description?: string }[];
}

export interface AskForm {
  questions: AskQuestion[];
  employee_id?: string;
  media: boolean;
}

/** The question form of an `ask_user` call, or null when it asks nothing valid. */
export function askOf(args: unknown): AskForm | null {
  if (!isJsonObject(args) || !Array.isArray(args.questions)) return null;
  const questions = args.questions.filter(isJsonObject).flatMap((q): AskQuestion[] =>
    typeof q.question === "string"
      ? [
          {
            question: q.question,
            multi: q.multi === true,
            options: (Array.isArray(q.options) ? q.options : [])
              .filter(isJsonObject)
              .flatMap((o) => (typeof o.label === "string" ? [{ label: o.label, description: typeof o.description === "string" ? o.description : undefined }] : [])),
          },
        ]
      : [],
  );
  if (!questions.length) return null;
  return { questions, employee_id: typeof args.employee_id === "string" ? args.employee_id : undefined, media: args.media === true };
}

/** A form whose one single-choice question answers on the first click. */
export const isOneClick = (form: AskForm) => form.questions.length === 1 && !form.questions[0].multi && form.questions[0].options.length > 0;

/** The answer of a form: a line per answered question, then the free text. */
export function composeAnswer(form: AskForm, selected: string[][], free: string): string {
  const lines = form.questions.flatMap((q, i) => (selected[i]?.length ? [`${q.question}：${selected[i].join("、")}`] : []));
  const text = free.trim();
  if (!lines.length) return text;
  return text ? [...lines, text].join("\n") : lines.join("\n");
}

/** Whether the answer button may send. */
export function canAnswer(form: AskForm, selected: string[][], free: string): boolean {
  if (free.trim()) return true;
  if (isOneClick(form)) return false;
  const any = selected.some((s) => s.length > 0);
  return any && form.questions.every((q, i) => q.options.length === 0 || (selected[i]?.length ?? 0) > 0);
}

export type Turn = { kind: "user"; item: ChatItem } | { kind: "turn"; items: ChatItem[] };

/** Items grouped: each user item alone, consecutive others as one turn. */
export function groupTurns(items: ChatItem[]): Turn[] {
  const out: Turn[] = [];
  for (const item of items) {
    if (item.kind === "user") out.push({ kind: "user", item });
    else {
      const last = out[out.length - 1];
      if (last?.kind === "turn") last.items.push(item);
      else out.push({ kind: "turn", items: [item] });
    }
  }
  return out;
}

/** The steps a turn lists: all but valid questions and memory calls. */
export const isVisibleStep = (s: ToolStep) => !(s.name === "ask_user" && askOf(s.args)) && s.name !== "memory";

/**
 * The credits a turn consumed. Its assistant parts carry running totals: a
 * value smaller than the one before starts a new run, and the turn costs the
 * sum of each run's last value.
 */
export function turnCredits(values: (number | undefined)[]): number | undefined {
  const known = values.filter((v): v is number => typeof v === "number" && Number.isFinite(v));
  if (!known.length) return undefined;
  let total = 0;
  known.forEach((v, i) => {
    const next = known[i + 1];
    if (next === undefined || next < v) total += v;
  });
  return total;
}

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|svg|avif|heic)$/i;
const VIDEO_EXT = /\.(mp4|mov|webm|mkv|avi|m4v)$/i;

/** The icon of an attachment chip by its file name. */
export function attachmentIcon(name: string): "image" | "video" | "file" {
  if (IMAGE_EXT.test(name)) return "image";
  return VIDEO_EXT.test(name) ? "video" : "file";
}

export const ASK_MODES = [
  { value: "auto", label: "自主执行" },
  { value: "key", label: "关键确认" },
  { value: "step", label: "逐步确认" },
];
export const DEFAULT_ASK_MODE = "key";
/** The model choice that leaves the model to the service. */
export const AUTO_MODEL = "__auto__";

/** The cost note of a model: its multiplier, else its cost relative to the first model; empty when unknown. */
export function modelNote(model: ModelOption, first: ModelOption): string {
  if (typeof model.multiplier === "number" && Number.isFinite(model.multiplier)) return formatRatio(model.multiplier);
  const ratio = costRatio(model, first);
  return ratio === null ? "" : formatRatio(ratio);
}

/** The model choices: "自动" (noting the model the service chose last, else the first), then each model with its cost note. */
export function modelChoices(models: ModelOption[], lastAutoId?: string): { value: string; label: string; note: string }[] {
  if (!models.length) return [];
  const nameOf = (m: ModelOption | undefined) => (m ? String(m.name ?? m.id ?? "") : "");
  const chosen = models.find((m) => m.id === lastAutoId) ?? models[0];
  return [
    { value: AUTO_MODEL, label: "自动", note: nameOf(chosen) },
    ...models.filter((m) => typeof m.id === "string").map((m) => ({ value: m.id as string, label: nameOf(m), note: modelNote(m, models[0]) })),
  ];
}

const PASTE_DEFAULT = /^image\.(png|jpe?g|gif|webp)$/i;

/**
 * The name of a pasted image that came without a real one ("" or "image.png"
 * and the like): "粘贴图片-" + the local time as HHMMSS, "-" + its 1-based
 * index when several were pasted, and the extension of its type.
 */
export function pastedName(name: string, type: string, index: number, count: number, now: Date = new Date()): string {
  if (!type.startsWith("image/") || (name !== "" && !PASTE_DEFAULT.test(name))) return name;
  const pad = (n: number) => String(n).padStart(2, "0");
  const subtype = type.slice("image/".length).split(/[;+]/)[0].toLowerCase();
  const ext = subtype === "jpeg" ? "jpg" : subtype || "png";
  return `粘贴图片-${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}${count > 1 ? `-${index + 1}` : ""}.${ext}`;
}
