// Each node's ports as the editor shows them: variadic copies, outputs repeated per
// copy, the condition port, container ports; and the container scopes nodes live in.
import type { Catalog, FlowNode, NodeSpec, Port, PortSpec, TemplateDocument } from "./types";

export const MAX_COPIES = 20;
export const START_TYPE = "start";
export const WHEN_PORT: Port = { key: "when", label: "条件", accept: [] };

export interface EffectivePorts {
  inputs: Port[];
  outputs: Port[];
  innerInputs: Port[];
  innerOutputs: Port[];
}

const NO_PORTS: EffectivePorts = { inputs: [], outputs: [], innerInputs: [], innerOutputs: [] };

/** A port's kinds: what it gives when declared, else what it takes. */
export function portKinds(port: PortSpec): string[] {
  return port.kind && port.kind.length > 0 ? port.kind : (port.accept ?? []);
}

/** The copy number of `key` as a copy of `base` (1 for the base itself), or null. */
export function copyNumber(key: string, base: string): number | null {
  if (key === base) return 1;
  if (!key.startsWith(base)) return null;
  const rest = key.slice(base.length);
  if (!/^[1-9][0-9]*$/.test(rest)) return null;
  const n = Number(rest);
  return n >= 2 ? n : null;
}

export function copyKey(base: string, n: number): string {
  return n === 1 ? base : `${base}${n}`;
}

export function specOf(catalog: Catalog | null | undefined, node: FlowNode): NodeSpec | undefined {
  return catalog?.nodes.find((s) => s.type === node.type);
}

export function nodeTitle(catalog: Catalog | null | undefined, node: FlowNode): string {
  return node.label || specOf(catalog, node)?.label || node.type;
}

function startOutputs(doc: TemplateDocument): Port[] {
  return doc.inputs.map((input) => {
    const label = input.label || input.key;
    if (["image", "video", "audio", "number"].includes(input.type)) return { key: input.key, label, kind: [input.type] };
    if (input.type === "group") {
      const accept = input.accept && input.accept.length > 0 ? input.accept : ["image", "video", "audio"];
      return { key: input.key, label, kind: accept, group: true };
    }
    return { key: input.key, label, kind: ["text"] };
  });
}

/** Highest copy number of `base` among the node's incoming edges, at most MAX_COPIES. */
function usedCopies(doc: TemplateDocument, nodeId: string, base: string): number {
  let c = 0;
  for (const e of doc.edges) {
    if (e.to[0] !== nodeId) continue;
    const n = copyNumber(e.to[1], base);
    if (n !== null && n > c) c = n;
  }
  return Math.min(c, MAX_COPIES);
}

function sourceLabel(doc: TemplateDocument, catalog: Catalog | null | undefined, from: [string, string], fallback: string): string {
  const source = doc.nodes.find((n) => n.id === from[0]);
  if (!source) return fallback;
  if (source.type === START_TYPE) {
    const input = doc.inputs.find((i) => i.key === from[1]);
    return input ? input.label || input.key : fallback;
  }
  const spec = specOf(catalog, source);
  const title = nodeTitle(catalog, source);
  const ports = portsOf(doc, catalog, source, false, false);
  if (ports.outputs.length <= 1 && !spec?.container) return title;
  const port = [...ports.outputs, ...ports.innerOutputs].find((p) => p.key === from[1]);
  return `${title} · ${port?.label ?? from[1]}`;
}

function expandInputs(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  node: FlowNode,
  specs: PortSpec[],
  spare: boolean,
  named: boolean,
): Port[] {
  const out: Port[] = [];
  for (const spec of specs) {
    const label = spec.label ?? spec.key;
    if (!spec.variadic) {
      out.push({ ...spec, label });
      continue;
    }
    const c = usedCopies(doc, node.id, spec.key);
    const count = spare && c > 0 ? Math.min(c + 1, MAX_COPIES) : Math.max(1, c);
    const copies: Port[] = [];
    for (let n = 1; n <= count; n++) {
      const port: Port = { ...spec, key: copyKey(spec.key, n), label: n === 1 ? label : `${label} ${n}`, base: spec.key, copy: n };
      if (n > 1) port.required = false;
      if (named) {
        const edge = doc.edges.find((e) => e.to[0] === node.id && e.to[1] === port.key);
        if (edge) port.label = sourceLabel(doc, catalog, edge.from, port.label);
      }
      copies.push(port);
    }
    const seen = new Map<string, number>();
    for (const p of copies) seen.set(p.label, (seen.get(p.label) ?? 0) + 1);
    for (const p of copies) if ((seen.get(p.label) ?? 0) > 1) p.label = `${p.label} ${p.copy}`;
    out.push(...copies);
  }
  return out;
}

function expandOutputs(specs: PortSpec[], inputs: Port[]): Port[] {
  const out: Port[] = [];
  for (const spec of specs) {
    const label = spec.label ?? spec.key;
    if (!spec.of) {
      out.push({ ...spec, label });
      continue;
    }
    const copies = inputs.filter((p) => p.base === spec.of && p.copy !== undefined);
    const count = Math.max(1, copies.length);
    for (let n = 1; n <= count; n++) {
      const input = copies.find((p) => p.copy === n);
      out.push({ ...spec, key: copyKey(spec.key, n), label: input?.label ?? label, base: spec.key, copy: n });
    }
  }
  return out;
}

function portsOf(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  node: FlowNode,
  spare: boolean,
  named: boolean,
): EffectivePorts {
  if (node.type === START_TYPE) return { ...NO_PORTS, outputs: startOutputs(doc) };
  const spec = specOf(catalog, node);
  if (!spec) return NO_PORTS;
  // Outputs repeat per copy actually wired; the spare slot offered while dragging is not one.
  const inputs = expandInputs(doc, catalog, node, spec.inputs ?? [], spare, named);
  const innerInputs = expandInputs(doc, catalog, node, spec.inner_inputs ?? [], spare, named);
  const counted = spare
    ? [...expandInputs(doc, catalog, node, spec.inputs ?? [], false, named), ...expandInputs(doc, catalog, node, spec.inner_inputs ?? [], false, named)]
    : [...inputs, ...innerInputs];
  return {
    inputs: [...inputs, WHEN_PORT],
    outputs: expandOutputs(spec.outputs ?? [], counted),
    innerInputs: spec.container ? innerInputs : [],
    innerOutputs: spec.container ? expandOutputs(spec.inner_outputs ?? [], counted) : [],
  };
}

/** The node's ports; `spare` offers one free variadic slot while a wire is being dragged. */
export function effectivePorts(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  node: FlowNode,
  spare = false,
): EffectivePorts {
  return portsOf(doc, catalog, node, spare, true);
}

/** The containers holding node `id`, innermost first; stops at a repeated link. */
export function ancestors(doc: TemplateDocument, id: string): string[] {
  const out: string[] = [];
  let current = doc.nodes.find((n) => n.id === id);
  for (let step = 0; current?.parent && step < doc.nodes.length; step++) {
    const parent: string = current.parent;
    if (out.includes(parent) || parent === id) break;
    out.push(parent);
    current = doc.nodes.find((n) => n.id === parent);
  }
  return out;
}

export function depth(doc: TemplateDocument, id: string): number {
  return ancestors(doc, id).length;
}

export type Scope = string | null;

export function scopeOf(doc: TemplateDocument, id: string): Scope {
  return doc.nodes.find((n) => n.id === id)?.parent ?? null;
}

/** Whether scope `a` contains scope `b` (the top level contains everything). */
export function scopeContains(doc: TemplateDocument, a: Scope, b: Scope): boolean {
  if (a === null || a === b) return true;
  return b !== null && ancestors(doc, b).includes(a);
}

/** The scope a value from (node, port) lives in: inside a container for its inner outputs. */
export function sourceScope(doc: TemplateDocument, catalog: Catalog | null | undefined, from: [string, string]): Scope {
  const node = doc.nodes.find((n) => n.id === from[0]);
  if (!node) return null;
  if (effectivePorts(doc, catalog, node).innerOutputs.some((p) => p.key === from[1])) return node.id;
  return node.parent ?? null;
}

/** The scope a wire into (node, port) comes from: inside a container for its collect ports. */
export function targetScope(doc: TemplateDocument, catalog: Catalog | null | undefined, to: [string, string]): Scope {
  const node = doc.nodes.find((n) => n.id === to[0]);
  if (!node) return null;
  if (effectivePorts(doc, catalog, node, true).innerInputs.some((p) => p.key === to[1])) return node.id;
  return node.parent ?? null;
}
