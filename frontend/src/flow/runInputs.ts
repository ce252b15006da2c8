// The run dialog's values: what is stored per flow, the initial value of each
// input, the checks before a start, and the inputs sent to the shell.
import { readJson, writeItem } from "../lib/storage";
import type { InputSpec } from "./types";

/** A media entry: a local path, or a library asset. */
export type MediaEntry = string | { asset: string };
export type InputValue = string | number | boolean | MediaEntry[];

export interface StoredRunInputs {
  values: Record<string, InputValue>;
  knowledge: string[];
  skills: string[];
}

export const runInputsKey = (templateId: string) => `kavro:template-run:${templateId}`;

const MEDIA_TYPES = new Set(["image", "video", "audio", "group"]);
export const isMediaInput = (input: Pick<InputSpec, "type">) => MEDIA_TYPES.has(input.type);

const ids = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** The stored inputs of a flow; anything unreadable counts as nothing stored. */
export function readRunInputs(templateId: string): StoredRunInputs | null {
  const raw = readJson(runInputsKey(templateId));
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const values = typeof r.values === "object" && r.values !== null && !Array.isArray(r.values) ? (r.values as Record<string, InputValue>) : {};
  return { values, knowledge: ids(r.knowledge), skills: ids(r.skills) };
}

export function writeRunInputs(templateId: string, stored: StoredRunInputs): void {
  writeItem(runInputsKey(templateId), JSON.stringify(stored));
}

/** A stored media list as entries; asset ids may be stored bare (they are not absolute paths). */
function mediaEntries(v: unknown): MediaEntry[] | null {
  if (!Array.isArray(v)) return null;
  const out: MediaEntry[] = [];
  for (const e of v) {
    if (typeof e === "string" && e !== "") out.push(e.startsWith("/") ? e : { asset: e });
    else if (typeof e === "object" && e !== null && typeof (e as { asset?: unknown }).asset === "string") out.push({ asset: (e as { asset: string }).asset });
    else return null;
  }
  return out;
}

/** The options a select offers; null when they come from the catalog (automatic allowed). */
export function selectOptions(input: InputSpec, catalog?: Record<string, { value: unknown }[]>): string[] | null {
  if (input.options_from) return (catalog?.[input.options_from] ?? []).map((o) => String(o.value));
  return Array.isArray(input.options) ? input.options.map(String) : [];
}

/** The default value of an input. */
export function defaultValue(input: InputSpec, catalog?: Record<string, { value: unknown }[]>): InputValue {
  const d = input.default;
  switch (input.type) {
    case "image":
    case "video":
    case "audio":
    case "group":
      return [];
    case "bool":
      return d === true;
    case "number":
      return typeof d === "number" && Number.isFinite(d) ? d : "";
    case "select": {
      if (input.options_from) return "";
      const options = selectOptions(input, catalog) ?? [];
      if (typeof d === "string" && options.includes(d)) return d;
      return options[0] ?? "";
    }
    default:
      return typeof d === "string" ? d : "";
  }
}

/** The stored value when it fits the input's type, else the default. */
export function initialValue(input: InputSpec, stored: unknown, catalog?: Record<string, { value: unknown }[]>): InputValue {
  if (stored === undefined || stored === null) return defaultValue(input, catalog);
  switch (input.type) {
    case "image":
    case "video":
    case "audio":
    case "group":
      return mediaEntries(stored) ?? defaultValue(input, catalog);
    case "bool":
      return typeof stored === "boolean" ? stored : defaultValue(input, catalog);
    case "number":
      if (typeof stored === "number" && Number.isFinite(stored)) return stored;
      return stored === "" ? "" : defaultValue(input, catalog);
    case "select": {
      if (typeof stored !== "string") return defaultValue(input, catalog);
      const options = selectOptions(input, catalog) ?? [];
      if (stored === "" && input.options_from) return "";
      return options.includes(stored) ? stored : input.options_from ? "" : defaultValue(input, catalog);
    }
    default:
      return typeof stored === "string" ? stored : defaultValue(input, catalog);
  }
}

const isBlank = (v: InputValue) => v === "" || (typeof v === "string" && v.trim() === "");

/** The failure of an input's value, or null. */
export function checkInput(input: InputSpec, value: InputValue): string | null {
  if (isMediaInput(input)) return input.required && Array.isArray(value) && value.length === 0 ? "必填" : null;
  if (input.type === "number") {
    if (value === "" || (typeof value === "string" && value.trim() === "")) return input.required ? "必填" : null;
    const n = typeof value === "number" ? value : Number(value);
    if (!Number.isFinite(n)) return "要填数字";
    if (typeof input.min === "number" && n < input.min) return `不能小于 ${input.min}`;
    if (typeof input.max === "number" && n > input.max) return `不能大于 ${input.max}`;
    return null;
  }
  if (input.type === "bool" || input.type === "select") return null;
  return input.required && typeof value === "string" && value.trim() === "" ? "必填" : null;
}

/** Input key → failure, for the inputs that fail. */
export function checkInputs(inputs: InputSpec[], values: Record<string, InputValue>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const input of inputs) {
    const failure = checkInput(input, values[input.key] ?? defaultValue(input));
    if (failure) out[input.key] = failure;
  }
  return out;
}

/**
 * The stored inputs a flow called with fixed inputs runs with: as stored,
 * or null when nothing is stored or a stored value misses what its input
 * requires (the run dialog would not start with them either).
 */
export function fixedRunInputs(stored: StoredRunInputs | null, inputs: InputSpec[]): StoredRunInputs | null {
  if (!stored) return null;
  const values = Object.fromEntries(inputs.map((input) => [input.key, initialValue(input, stored.values[input.key])]));
  return Object.keys(checkInputs(inputs, values)).length === 0 ? stored : null;
}

/** What `template_run_start` gets: media as paths and {asset}, numbers as numbers; empty values left out. */
export function runInputs(inputs: InputSpec[], values: Record<string, InputValue>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const input of inputs) {
    const v = values[input.key];
    if (v === undefined) continue;
    if (Array.isArray(v)) {
      if (v.length > 0) out[input.key] = v.map((e) => (typeof e === "string" ? e : { asset: e.asset }));
    } else if (input.type === "number") {
      if (!isBlank(v)) out[input.key] = typeof v === "number" ? v : Number(v);
    } else if (typeof v === "boolean") {
      out[input.key] = v;
    } else if (!isBlank(v)) {
      out[input.key] = v;
    }
  }
  return out;
}

/** The stored paths among the media values. */
export function storedPaths(values: Record<string, InputValue>): string[] {
  const out = new Set<string>();
  for (const v of Object.values(values)) if (Array.isArray(v)) for (const e of v) if (typeof e === "string") out.add(e);
  return [...out];
}

/**
 * Media values after admitting them again: paths the shell did not admit
 * (`admitted`) and assets that are not ready library assets are dropped.
 */
export function readmit(
  inputs: InputSpec[],
  values: Record<string, InputValue>,
  admitted: Set<string>,
  readyAssets: Set<string>,
): Record<string, InputValue> {
  const out = { ...values };
  for (const input of inputs) {
    const v = values[input.key];
    if (!isMediaInput(input) || !Array.isArray(v)) continue;
    out[input.key] = v.filter((e) => (typeof e === "string" ? admitted.has(e) : readyAssets.has(e.asset)));
  }
  return out;
}

/** The kinds a media input takes: its type, or for a group its `accept` (image, video, audio by default). */
export function mediaKinds(input: InputSpec): ("image" | "video" | "audio")[] {
  const all = ["image", "video", "audio"] as const;
  if (input.type !== "group") return all.filter((k) => k === input.type);
  const accept = Array.isArray(input.accept) && input.accept.length > 0 ? input.accept : all;
  return all.filter((k) => accept.includes(k));
}
