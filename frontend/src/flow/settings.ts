// The settings the editor's dialogs and parameter fields change: flow inputs
// (their checks and saving them with renamed keys), a node's failure policy,
// number fields that take references, and the references a node may use.
import { referenceCandidates, rewriteNodeParams } from "./graph";
import { effectivePorts, portKinds, scopeContains, sourceScope, START_TYPE } from "./ports";
import type { Catalog, FlowNode, InputSpec, ParamSpec, TemplateDocument } from "./types";

export const INPUT_TYPES: { value: string; label: string }[] = [
  { value: "group", label: "文件组" },
  { value: "image", label: "图片" },
  { value: "video", label: "视频" },
  { value: "audio", label: "音频" },
  { value: "text", label: "文本" },
  { value: "number", label: "数字" },
  { value: "select", label: "选项" },
  { value: "bool", label: "开关" },
];

export const SOURCES: { value: string; label: string }[] = [
  { value: "local_file", label: "本机文件" },
  { value: "asset", label: "素材库" },
  { value: "both", label: "本机文件和素材库" },
];

export const OPTION_LISTS: { value: string; label: string }[] = [
  { value: "video_models", label: "视频模型" },
  { value: "image_models", label: "图片模型" },
  { value: "text_models", label: "文本模型" },
];

export const isMediaType = (type: string) => ["image", "video", "audio", "group"].includes(type);

/** A new input: "input{n}" with the first free n from the count + 1. */
export function newInput(inputs: InputSpec[]): InputSpec {
  const keys = new Set(inputs.map((i) => i.key));
  let n = inputs.length + 1;
  while (keys.has(`input${n}`)) n++;
  return { key: `input${n}`, label: `输入 ${inputs.length + 1}`, type: "text" };
}

/** The input after its type changed: only the common members stay, with the new type's defaults. */
export function changeType(input: InputSpec, type: string): InputSpec {
  const out: InputSpec = { key: input.key, label: input.label, type };
  if (input.description !== undefined) out.description = input.description;
  if (input.required !== undefined) out.required = input.required;
  if (input.advanced !== undefined) out.advanced = input.advanced;
  if (isMediaType(type)) out.source = "both";
  if (type === "group") out.accept = ["image"];
  if (type === "select") out.options = [];
  return out;
}

/** The first problem of each input, by position (null when it passes). */
export function inputProblems(inputs: InputSpec[]): (string | null)[] {
  return inputs.map((input) => {
    if (!/^[A-Za-z0-9_]+$/.test(input.key)) return "键名只能用字母、数字、下划线";
    if (inputs.filter((i) => i.key === input.key).length > 1) return "键名重复了";
    if (input.type === "select" && !input.options_from && !(input.options ?? []).length) return "还没有选项";
    if (input.type === "number" && typeof input.min === "number" && typeof input.max === "number" && input.min > input.max) {
      return "最小比最大还大";
    }
    return null;
  });
}

/** Options typed one per line: trimmed, empty lines and repeats dropped. */
export function parseOptions(text: string): string[] {
  const out: string[] = [];
  for (const line of text.split("\n")) {
    const t = line.trim();
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

/**
 * Saves edited inputs: `renames` maps original keys to the edited ones, by
 * position. Wires from the start node and references follow renamed keys;
 * wires from the start node for keys that are gone are removed; empty
 * descriptions are dropped.
 */
export function saveInputs(
  doc: TemplateDocument,
  edited: { input: InputSpec; original: string | null }[],
  description: string,
): TemplateDocument {
  const renames = new Map<string, string>();
  for (const { input, original } of edited) if (original !== null && original !== input.key) renames.set(original, input.key);
  const inputs = edited.map(({ input }) => {
    const out = { ...input, key: input.key.trim() };
    if (!out.description) delete out.description;
    return out;
  });
  const keys = new Set(inputs.map((i) => i.key));
  const start = doc.nodes.find((n) => n.type === START_TYPE)?.id;
  const edges = doc.edges
    .map((e) => {
      if (e.from[0] !== start) return e;
      const key = renames.get(e.from[1]);
      return key ? { ...e, from: [e.from[0], key] as [string, string] } : e;
    })
    .filter((e) => e.from[0] !== start || keys.has(e.from[1]));
  const rename = (name: string): string | null => {
    if (!name.startsWith("input.")) return null;
    const key = renames.get(name.slice(6));
    return key ? `input.${key}` : null;
  };
  const nodes = renames.size === 0 ? doc.nodes : doc.nodes.map((n) => rewriteNodeParams(n, rename));
  return { ...doc, inputs, edges, nodes, description };
}

/** The `on_error` a failure policy stores, or undefined when it is the default (no retry, skip). */
export function failurePolicy(retry: number, stopRun: boolean): FlowNode["on_error"] | undefined {
  return retry > 0 || stopRun ? { retry, stop_run: stopRun } : undefined;
}

/** The sign shown on a node with a failure policy, or null. */
export function failurePolicyText(onError: FlowNode["on_error"]): string | null {
  const retry = onError?.retry ?? 0;
  if (retry <= 0 && !onError?.stop_run) return null;
  const parts: string[] = [];
  if (retry > 0) parts.push(`失败重试 ${retry} 次`);
  parts.push(onError?.stop_run ? "还是失败就停止整次运行" : "还是失败就跳过这一项");
  return parts.join("，");
}

/**
 * The value a templated number field stores for typed text: a number for a
 * finite number not ending in ".", else the text, undefined when empty.
 */
export function templatedNumber(text: string): number | string | undefined {
  if (text === "") return undefined;
  const t = text.trim();
  if (t !== "" && !t.endsWith(".") && Number.isFinite(Number(t))) return Number(t);
  return text;
}

export interface ReferenceOption {
  value: string;
  label: string;
  shown: string;
}

export interface ReferenceGroup {
  label: string;
  items: ReferenceOption[];
}

/** The groups of references offered in a node's templated fields; empty groups are dropped. */
export function referenceGroups(doc: TemplateDocument, catalog: Catalog | null | undefined, id: string): ReferenceGroup[] {
  const node = doc.nodes.find((n) => n.id === id);
  const groups: ReferenceGroup[] = [
    {
      label: "输入参数",
      items: doc.inputs.map((i) => ({ value: `{{input.${i.key}}}`, label: i.label || i.key, shown: `input.${i.key}` })),
    },
    {
      label: "内置",
      items: [
        { value: "{{index}}", label: "第几项", shown: "index" },
        { value: "{{template}}", label: "创作流名称", shown: "template" },
      ],
    },
  ];
  if (node) {
    const own = effectivePorts(doc, catalog, node)
      .inputs.filter((p) => p.key !== "when" && !p.group && (portKinds(p).length === 0 || portKinds(p).includes("text")))
      .map((p) => ({ value: `{{${p.key}}}`, label: p.label, shown: p.key }));
    groups.push({ label: "本节点", items: own });
    const candidates = referenceCandidates(doc, catalog, id);
    const option = (c: (typeof candidates)[number]) => ({ value: `{{${c.name}}}`, label: c.label, shown: c.name });
    groups.push({ label: "所在的框", items: candidates.filter((c) => c.sameScope && node.parent).map(option) });
    groups.push({ label: "上游", items: candidates.filter((c) => !(c.sameScope && node.parent)).map(option) });
  }
  return groups.filter((g) => g.items.length > 0);
}

/**
 * Whether a reference in a node's field names something that exists where the
 * node sits: a flow input, the item number, the flow's name, an input of the
 * node itself, or an output of another node whose scope holds this node.
 * Cheap enough to run on every field of a large flow.
 */
export function isKnownReference(doc: TemplateDocument, catalog: Catalog | null | undefined, id: string, name: string): boolean {
  if (name === "index" || name === "template") return true;
  if (name.startsWith("input.")) return doc.inputs.some((i) => i.key === name.slice(6));
  const node = doc.nodes.find((n) => n.id === id);
  if (!node) return false;
  const dot = name.indexOf(".");
  if (dot < 0) return effectivePorts(doc, catalog, node).inputs.some((p) => p.key === name);
  const source = doc.nodes.find((n) => n.id === name.slice(0, dot));
  if (!source || source.id === id || source.type === START_TYPE) return false;
  const port = name.slice(dot + 1);
  const ports = effectivePorts(doc, catalog, source);
  if (![...ports.outputs, ...ports.innerOutputs].some((p) => p.key === port)) return false;
  return scopeContains(doc, sourceScope(doc, catalog, [source.id, port]), node.parent ?? null);
}

/** Flow inputs offered as choices of a templated parameter. */
export function inputChoices(doc: TemplateDocument, param: ParamSpec): { value: string; label: string }[] {
  if (!param.templated) return [];
  return doc.inputs
    .filter((i) => {
      if (param.type === "bool") return i.type === "bool";
      if (i.type === "text") return true;
      return i.type === "select" && (!i.options_from || i.options_from === param.options_from);
    })
    .map((i) => ({ value: `{{input.${i.key}}}`, label: `输入：${i.label || i.key}` }));
}

/** The label of a select value that is not among its options. */
export function unlistedSelectLabel(doc: TemplateDocument, catalog: Catalog | null | undefined, nodeId: string, value: string): string {
  const m = /^\{\{\s*input\.([A-Za-z0-9_]+)\s*((?:\|[^{}]*)+)\}\}$/.exec(value);
  if (!m) return value;
  const input = doc.inputs.find((i) => i.key === m[1]);
  const label = input ? input.label || input.key : m[1];
  const known = new Map<string, string>();
  for (const g of referenceGroups(doc, catalog, nodeId)) for (const i of g.items) known.set(i.shown, i.label);
  const sources = m[2]
    .split("|")
    .map((s) => s.trim())
    .filter(Boolean)
    .map((s) => known.get(s) ?? s);
  return `输入：${label}（自动时用 ${sources.join("、")}）`;
}
