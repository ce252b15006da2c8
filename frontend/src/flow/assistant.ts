// The flow assistant's side of the editor: the `apply_changes` tool that edits
// a document under the editor's checks, where the nodes it adds are placed,
// and the turn loop that runs the AI's tool calls until a stop rule fires.
import { defaultParams } from "./document";
import { CONTAINER_SIZE, END_TYPE, isContainer, removeNodes } from "./editing";
import { checkWire } from "./graph";
import { layers, scopeLinks } from "./layout";
import { ancestors, effectivePorts, specOf, START_TYPE } from "./ports";
import type { Catalog, Edge, FlowNode, InputSpec, TemplateDocument } from "./types";

export interface Skipped {
  what: string;
  reason: string;
}

export interface Applied {
  nodes_added: number;
  nodes_updated: number;
  nodes_deleted: number;
  edges_added: number;
  edges_deleted: number;
  inputs: boolean;
  info: boolean;
}

export interface ApplyResult {
  doc: TemplateDocument;
  changed: boolean;
  applied: Applied;
  skipped: Skipped[];
}

const INPUT_TYPE_LIST = ["image", "video", "audio", "text", "number", "select", "bool", "group"];
const OPTION_LIST_NAMES = ["video_models", "image_models", "text_models"];
const MEDIA = ["image", "video", "audio"];

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function checkInput(raw: unknown): { input?: InputSpec; reason?: string } {
  if (!isObj(raw)) return { reason: "不是对象" };
  const key = typeof raw.key === "string" ? raw.key.trim() : "";
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(key)) return { reason: "key 要是英文字母、数字、下划线" };
  const type = raw.type;
  if (typeof type !== "string" || !INPUT_TYPE_LIST.includes(type)) return { reason: `type 只能是 ${INPUT_TYPE_LIST.join(" / ")}` };
  const label = typeof raw.label === "string" && raw.label.trim() ? raw.label.trim() : key;
  const input: InputSpec = { key, label, type };
  if (typeof raw.description === "string" && raw.description.trim()) input.description = raw.description.trim();
  if (typeof raw.required === "boolean") input.required = raw.required;
  if (raw.advanced === true) input.advanced = true;
  if (raw.default !== undefined && raw.default !== null) input.default = raw.default;
  if (typeof raw.min === "number") input.min = raw.min;
  if (typeof raw.max === "number") input.max = raw.max;
  if (Array.isArray(raw.options)) {
    input.options = raw.options
      .map((o) => (typeof o === "string" ? o : isObj(o) && o.value !== undefined ? String(o.value) : null))
      .filter((o): o is string => o !== null);
  }
  if (type === "select" && typeof raw.options_from === "string" && OPTION_LIST_NAMES.includes(raw.options_from)) {
    input.options_from = raw.options_from;
  }
  if (Array.isArray(raw.accept)) input.accept = raw.accept.filter((k): k is string => typeof k === "string" && MEDIA.includes(k));
  if (MEDIA.includes(type) || type === "group") {
    input.source = raw.source === "asset" || raw.source === "local_file" || raw.source === "both" ? raw.source : "both";
  }
  if (type === "select" && !input.options_from && !(input.options ?? []).length) return { reason: "选项类型要给 options" };
  if (type === "group" && !(input.accept ?? []).length) return { reason: "一组媒体要给 accept" };
  return { input };
}

function mergeParams(base: Obj, given: unknown): Obj {
  const out = { ...base };
  if (isObj(given)) {
    for (const [k, v] of Object.entries(given)) {
      if (v === null) delete out[k];
      else out[k] = v;
    }
  }
  return out;
}

function wireOf(raw: unknown): Edge | null {
  if (!isObj(raw)) return null;
  const pair = (v: unknown) => (Array.isArray(v) && v.length === 2 && v.every((x) => typeof x === "string") ? (v as [string, string]) : null);
  const from = pair(raw.from);
  const to = pair(raw.to);
  return from && to ? { from, to } : null;
}

const wireText = (w: Edge) => `连线 ${w.from[0]}.${w.from[1]} → ${w.to[0]}.${w.to[1]}`;
const sameWire = (a: Edge, b: Edge) => a.from[0] === b.from[0] && a.from[1] === b.from[1] && a.to[0] === b.to[0] && a.to[1] === b.to[1];

/** Applies the assistant's changes in the fixed order; each refused part is recorded in `skipped`. */
export function applyChanges(start: TemplateDocument, catalog: Catalog | null | undefined, args: Obj): ApplyResult {
  let doc: TemplateDocument = { ...start, nodes: [...start.nodes], edges: [...start.edges] };
  const skipped: Skipped[] = [];
  const applied: Applied = { nodes_added: 0, nodes_updated: 0, nodes_deleted: 0, edges_added: 0, edges_deleted: 0, inputs: false, info: false };
  const find = (id: string) => doc.nodes.find((n) => n.id === id);

  if (typeof args.name === "string" && args.name.trim() && args.name.trim() !== doc.name) {
    doc.name = args.name.trim().slice(0, 60);
    applied.info = true;
  }
  if (typeof args.description === "string" && args.description.trim() !== doc.description.trim()) {
    doc.description = args.description;
    applied.info = true;
  }

  if (args.inputs !== undefined) {
    if (!Array.isArray(args.inputs)) skipped.push({ what: "inputs", reason: "要是数组" });
    else {
      const checked = args.inputs.map(checkInput);
      const failures = checked.map((c, i) => (c.reason ? `第 ${i + 1} 个输入：${c.reason}` : null)).filter((t): t is string => !!t);
      const keys = checked.map((c) => c.input?.key);
      if (failures.length > 0) skipped.push({ what: "inputs", reason: failures.join("；") });
      else if (new Set(keys).size !== keys.length) skipped.push({ what: "inputs", reason: "key 有重复" });
      else {
        const inputs = checked.map((c) => c.input!);
        const present = new Set(inputs.map((i) => i.key));
        const startId = doc.nodes.find((n) => n.type === START_TYPE)?.id;
        doc.inputs = inputs;
        doc.edges = doc.edges.filter((e) => e.from[0] !== startId || present.has(e.from[1]));
        applied.inputs = true;
      }
    }
  }

  for (const id of Array.isArray(args.delete_nodes) ? args.delete_nodes : []) {
    const what = `删除节点 ${String(id)}`;
    const node = typeof id === "string" ? find(id) : undefined;
    if (!node) skipped.push({ what, reason: "节点不存在" });
    else if (node.type === START_TYPE) skipped.push({ what, reason: "开始节点不能删" });
    else {
      const before = doc.nodes.length;
      doc = removeNodes(doc, [node.id]);
      applied.nodes_deleted += before - doc.nodes.length;
    }
  }

  const added: { node: FlowNode; parent: unknown }[] = [];
  for (const raw of Array.isArray(args.add_nodes) ? args.add_nodes : []) {
    const o = isObj(raw) ? raw : {};
    const id = typeof o.id === "string" ? o.id : "";
    const what = `加节点 ${id || "?"}`;
    const type = typeof o.type === "string" ? o.type : "";
    const spec = catalog?.nodes.find((s) => s.type === type);
    if (!id) skipped.push({ what, reason: "缺 id" });
    else if (!/^[A-Za-z0-9_-]{1,40}$/.test(id)) skipped.push({ what, reason: "id 只能用英文字母、数字、- _" });
    else if (type === START_TYPE) skipped.push({ what, reason: "开始节点只能有一个" });
    else if (!spec || spec.hidden) skipped.push({ what, reason: `没有 ${type} 这种节点` });
    else if (find(id)) skipped.push({ what, reason: "id 已经有了" });
    else {
      const node: FlowNode = { id, type, params: mergeParams(defaultParams(spec), o.params) };
      if (typeof o.label === "string" && o.label.trim()) node.label = o.label.trim();
      if (spec.container) node.size = [...CONTAINER_SIZE];
      doc.nodes.push(node);
      added.push({ node, parent: o.parent });
    }
  }
  for (const { node, parent } of added) {
    if (parent === undefined || parent === null || parent === "") {
      applied.nodes_added++;
      continue;
    }
    const p = typeof parent === "string" ? find(parent) : undefined;
    const reason = !p
      ? "框不存在"
      : !isContainer(catalog, p)
        ? `${String(parent)} 不是框`
        : node.type === END_TYPE
          ? "存进素材库不能放进框"
          : null;
    if (reason) {
      skipped.push({ what: `加节点 ${node.id}`, reason });
      doc.nodes = doc.nodes.filter((n) => n.id !== node.id);
    } else {
      node.parent = p!.id;
      applied.nodes_added++;
    }
  }

  for (const raw of Array.isArray(args.update_nodes) ? args.update_nodes : []) {
    const o = isObj(raw) ? raw : {};
    const id = typeof o.id === "string" ? o.id : "";
    const what = `改节点 ${id}`;
    const node = find(id);
    if (!node) {
      skipped.push({ what, reason: "节点不存在" });
      continue;
    }
    if (node.type === START_TYPE && (o.params !== undefined || o.parent !== undefined)) {
      skipped.push({ what, reason: "开始节点没有参数，输入用 inputs 改" });
      continue;
    }
    const next: FlowNode = { ...node };
    if (typeof o.label === "string") {
      if (o.label.trim()) next.label = o.label.trim();
      else delete next.label;
    }
    if (o.params !== undefined) next.params = mergeParams(node.params ?? {}, o.params);
    let moved = false;
    if (o.parent !== undefined && (o.parent ?? "") !== (node.parent ?? "")) {
      const target = o.parent === null || o.parent === "" ? null : String(o.parent);
      if (target !== null) {
        const p = find(target);
        const reason = !p
          ? "框不存在"
          : !isContainer(catalog, p)
            ? `${target} 不是框`
            : target === id || ancestors(doc, target).includes(id)
              ? "不能放进自己里面"
              : node.type === END_TYPE
                ? "存进素材库不能放进框"
                : null;
        if (reason) {
          skipped.push({ what, reason });
          continue;
        }
        next.parent = target;
      } else delete next.parent;
      delete next.position;
      moved = true;
    }
    doc.nodes = doc.nodes.map((n) => (n.id === id ? next : n));
    if (moved) doc.edges = doc.edges.filter((e) => e.from[0] !== id && e.to[0] !== id);
    applied.nodes_updated++;
  }

  for (const raw of Array.isArray(args.delete_edges) ? args.delete_edges : []) {
    const w = wireOf(raw);
    if (!w) {
      skipped.push({ what: "连线", reason: "from、to 要写成 [节点 id, 端口]" });
      continue;
    }
    if (!doc.edges.some((e) => sameWire(e, w))) skipped.push({ what: wireText(w), reason: "没有这条线" });
    else {
      doc.edges = doc.edges.filter((e) => !sameWire(e, w));
      applied.edges_deleted++;
    }
  }
  for (const raw of Array.isArray(args.add_edges) ? args.add_edges : []) {
    const w = wireOf(raw);
    if (!w) {
      skipped.push({ what: "连线", reason: "from、to 要写成 [节点 id, 端口]" });
      continue;
    }
    if (doc.edges.some((e) => sameWire(e, w))) continue;
    const problem = checkWire(doc, catalog, w.from, w.to);
    if (problem) skipped.push({ what: wireText(w), reason: problem });
    else {
      doc.edges = [...doc.edges, w];
      applied.edges_added++;
    }
  }

  const changed =
    applied.info || applied.inputs || applied.nodes_added + applied.nodes_updated + applied.nodes_deleted + applied.edges_added + applied.edges_deleted > 0;
  if (changed) {
    const wasEmpty = start.edges.length === 0 && start.nodes.every((n) => n.type === START_TYPE || n.type === END_TYPE);
    doc = placeNodes(doc, catalog, wasEmpty);
  }
  return { doc, changed, applied, skipped };
}

function estimatedSize(doc: TemplateDocument, catalog: Catalog | null | undefined, n: FlowNode, measured?: Record<string, [number, number]>): [number, number] {
  if (measured?.[n.id]) return measured[n.id];
  if (isContainer(catalog, n)) return n.size ?? [...CONTAINER_SIZE];
  if (n.type === START_TYPE) return [300, 90 + 36 * Math.min(12, doc.inputs.length)];
  const ports = effectivePorts(doc, catalog, n);
  const params = specOf(catalog, n)?.params?.length ?? 0;
  return [260, 90 + 36 * Math.min(12, params + Math.max(ports.inputs.length, ports.outputs.length))];
}

/**
 * Places the nodes without a position (all of them when `fresh`: a flow that
 * held only its start and end nodes), scope by scope from the top level
 * inwards, then grows containers to hold their children.
 */
export function placeNodes(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  fresh: boolean,
  measured?: Record<string, [number, number]>,
): TemplateDocument {
  const nodes = new Map(doc.nodes.map((n) => [n.id, { ...n }]));
  const size = (n: FlowNode) => estimatedSize(doc, catalog, n, measured);
  const scopes: (string | null)[] = [null, ...doc.nodes.filter((n) => isContainer(catalog, n)).sort((a, b) => ancestors(doc, a.id).length - ancestors(doc, b.id).length).map((n) => n.id)];
  for (const scope of scopes) {
    const left = scope === null ? 0 : 150;
    const top = scope === null ? 0 : 60;
    const children = doc.nodes.filter((n) => (n.parent ?? null) === scope).map((n) => nodes.get(n.id)!);
    const layer = layers(doc, scope);
    const ordered = [...children].sort((a, b) => layer.get(a.id)! - layer.get(b.id)!);
    if (fresh && scope === null) {
      let x = left;
      const byLayer = new Map<number, FlowNode[]>();
      for (const n of ordered) byLayer.set(layer.get(n.id)!, [...(byLayer.get(layer.get(n.id)!) ?? []), n]);
      for (const l of [...byLayer.keys()].sort((a, b) => a - b)) {
        let y = top;
        let widest = 0;
        for (const n of byLayer.get(l)!) {
          n.position = [x, y];
          y += size(n)[1] + 40;
          widest = Math.max(widest, size(n)[0]);
        }
        x += Math.max(360, widest + 100);
      }
      continue;
    }
    const placed = (n: FlowNode) => n.position !== undefined && !(fresh && scope === null);
    const deps = scopeLinks(doc, scope);
    for (const n of ordered) {
      if (placed(n)) continue;
      const box = (m: FlowNode) => ({ x: m.position![0], y: m.position![1], w: size(m)[0], h: size(m)[1] });
      const placedPreds = [...deps.preds.get(n.id)!].map((id) => nodes.get(id)!).filter((m) => m.position);
      const placedSuccs = [...deps.succs.get(n.id)!].map((id) => nodes.get(id)!).filter((m) => m.position);
      const others = children.filter((m) => m !== n && m.position);
      let x: number;
      let y: number;
      if (placedPreds.length > 0) {
        x = Math.max(...placedPreds.map((m) => box(m).x + box(m).w)) + 100;
        y = Math.min(...placedPreds.map((m) => box(m).y));
      } else if (placedSuccs.length > 0) {
        x = Math.max(left, Math.min(...placedSuccs.map((m) => box(m).x)) - 360);
        y = Math.min(...placedSuccs.map((m) => box(m).y));
      } else {
        x = others.length > 0 ? Math.max(...others.map((m) => box(m).x + box(m).w)) + 100 : left;
        y = top;
      }
      x = Math.max(x, left);
      y = Math.max(y, top);
      const [w, h] = size(n);
      for (let i = 0; i < 200; i++) {
        const hits = others.filter((m) => {
          const b = box(m);
          return x < b.x + b.w && x + w > b.x && y < b.y + b.h + 40 && y + h + 40 > b.y;
        });
        if (hits.length === 0) break;
        y = Math.max(...hits.map((m) => box(m).y + box(m).h)) + 40;
      }
      n.position = [Math.round(x), Math.round(y)];
    }
  }
  for (const c of [...scopes].reverse()) {
    if (c === null) continue;
    const container = nodes.get(c)!;
    let [w, h] = container.size ?? [...CONTAINER_SIZE];
    for (const child of nodes.values()) {
      if (child.parent !== c || !child.position) continue;
      const [cw, ch] = child.size ?? size(child);
      w = Math.max(w, child.position[0] + cw + 24 + 140);
      h = Math.max(h, child.position[1] + ch + 24 + 69);
    }
    container.size = [Math.round(w), Math.round(h)];
  }
  return { ...doc, nodes: doc.nodes.map((n) => nodes.get(n.id)!) };
}

// ---- The turn loop ----

export interface ToolCall {
  id: string;
  function: { name: string; arguments?: string };
}

export interface Message {
  role: "user" | "assistant" | "tool";
  content?: string | null;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
}

export interface ToolOutput {
  output: unknown;
  ok: boolean;
  write: boolean;
}

export type StopReason = "done" | "aborted" | "rounds" | "invalid" | "idle";

export const MAX_ROUNDS = 40;
export const STOPPED_RESULT = { ok: false, error: "用户停止了，这一步没有执行" };
export const NOT_AN_OBJECT = { ok: false, error: "参数不是合法的 JSON 对象，这次没有执行" };

export const STOP_NOTICES: Record<Exclude<StopReason, "done">, string> = {
  aborted: "已停止",
  rounds: "这句话已经处理了很多轮，先停在这里，改动都保留着",
  invalid: "连续几次都没能改动画布，先停在这里",
  idle: "连续几轮没有改动画布，先停在这里",
};

export interface TurnLoopOptions {
  pending: Message[];
  /** Sends the pending messages and answers the assistant's message. */
  send: (messages: Message[]) => Promise<Message>;
  runTool: (name: string, args: Obj) => Promise<ToolOutput>;
  signal: AbortSignal;
  /** Each message as it becomes known: pending ones sent, answers, tool results. */
  show?: (message: Message) => void;
}

export const toolMessage = (id: string, output: unknown): Message => ({ role: "tool", tool_call_id: id, content: JSON.stringify(output) });

/** Runs rounds until the assistant stops calling tools or a stop rule fires; `unsent` are tool messages kept for the next send. */
export async function runTurnLoop(opts: TurnLoopOptions): Promise<{ reason: StopReason; unsent: Message[] }> {
  let pending = opts.pending;
  const failures = new Map<string, number>();
  let idle = 0;
  for (let round = 1; ; round++) {
    if (opts.signal.aborted) return { reason: "aborted", unsent: pending.filter((m) => m.role === "tool") };
    for (const m of pending) opts.show?.(m);
    const answer = await opts.send(pending);
    opts.show?.(answer);
    const calls = answer.tool_calls ?? [];
    if (calls.length === 0) return { reason: "done", unsent: [] };
    const results: Message[] = [];
    let wrote = false;
    let invalid = false;
    for (const call of calls) {
      const name = call.function?.name ?? "";
      let out: ToolOutput;
      if (opts.signal.aborted) out = { output: STOPPED_RESULT, ok: false, write: false };
      else {
        let args: unknown = {};
        const text = call.function?.arguments ?? "";
        let parsed = true;
        if (text.trim()) {
          try {
            args = JSON.parse(text);
          } catch {
            parsed = false;
          }
        }
        if (!parsed || !isObj(args)) out = { output: NOT_AN_OBJECT, ok: false, write: false };
        else {
          try {
            out = await opts.runTool(name, args);
          } catch (err) {
            out = { output: { ok: false, error: err instanceof Error ? err.message : String(err) }, ok: false, write: false };
          }
        }
      }
      if (out.write) wrote = true;
      const count = out.ok ? 0 : (failures.get(name) ?? 0) + 1;
      failures.set(name, count);
      if (count >= 3) invalid = true;
      const msg = toolMessage(call.id, out.output);
      results.push(msg);
    }
    idle = wrote ? 0 : idle + 1;
    const reason: StopReason | null = opts.signal.aborted
      ? "aborted"
      : invalid
        ? "invalid"
        : idle >= 4
          ? "idle"
          : round >= MAX_ROUNDS
            ? "rounds"
            : null;
    if (reason) {
      for (const m of results) opts.show?.(m);
      return { reason, unsent: results };
    }
    pending = results;
  }
}

/** The row text of a tool call. */
export function toolCallTitle(call: ToolCall): string {
  const name = call.function?.name;
  if (name === "start_run") return "打开开始创作";
  if (name === "get_run") return "看运行结果";
  if (name !== "apply_changes") return name ?? "";
  let args: Obj = {};
  try {
    const v = JSON.parse(call.function.arguments || "{}");
    if (isObj(v)) args = v;
  } catch {
    // The row still names the tool.
  }
  const len = (k: string) => (Array.isArray(args[k]) ? (args[k] as unknown[]).length : 0);
  const parts: string[] = [];
  if (len("add_nodes")) parts.push(`加 ${len("add_nodes")} 个节点`);
  if (len("update_nodes")) parts.push(`改 ${len("update_nodes")} 个节点`);
  if (len("delete_nodes")) parts.push(`删 ${len("delete_nodes")} 个节点`);
  if (len("add_edges")) parts.push(`连 ${len("add_edges")} 条线`);
  if (len("delete_edges")) parts.push(`断 ${len("delete_edges")} 条线`);
  if (args.inputs !== undefined) parts.push("改输入");
  if (args.name !== undefined) parts.push("改名称");
  return parts.length ? `改画布：${parts.join("、")}` : "改画布";
}

/** The status of a tool call from its result: waiting, failed, partial or done. */
export function toolCallStatus(result: Message | undefined): "waiting" | "failed" | "partial" | "done" {
  if (!result) return "waiting";
  let v: unknown;
  try {
    v = JSON.parse(result.content ?? "null");
  } catch {
    return "done";
  }
  if (isObj(v) && (v.ok === false || v.opened === false)) return "failed";
  if (isObj(v) && Array.isArray(v.skipped) && v.skipped.length > 0) return "partial";
  return "done";
}
