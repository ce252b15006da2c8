// Dependencies between nodes (wires and references), their order inside each
// container scope, the value-shape analysis, and the checks that decide whether
// a wire may be drawn.
import {
  ancestors,
  effectivePorts,
  nodeTitle,
  portKinds,
  scopeContains,
  scopeOf,
  sourceScope,
  specOf,
  START_TYPE,
  targetScope,
  type Scope,
} from "./ports";
import type { Catalog, Edge, FlowNode, ParamSpec, Port, ShowWhen, TemplateDocument } from "./types";

const REFERENCE = /\{\{([^{}]*)\}\}/g;
/** References that name no node: the flow's inputs, the item number and the flow's name. */
const NON_NODE_REFERENCES = new Set(["index", "template"]);

/** Each alternative of each reference in a text, trimmed. */
export function referencesIn(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(REFERENCE)) {
    for (const alt of m[1].split("|")) {
      const name = alt.trim();
      if (name) out.push(name);
    }
  }
  return out;
}

/** Rewrites every reference alternative for which `rename` gives a new name. */
export function rewriteReferences(text: string, rename: (name: string) => string | null): string {
  return text.replace(REFERENCE, (_m, inner: string) => {
    const alts = inner.split("|").map((alt) => {
      const name = alt.trim();
      const renamed = name ? rename(name) : null;
      return renamed === null ? alt : alt.replace(name, renamed);
    });
    return `{{${alts.join("|")}}}`;
  });
}

/** A node with every reference in its string parameters passed through `rename`. */
export function rewriteNodeParams(n: FlowNode, rename: (name: string) => string | null): FlowNode {
  if (!n.params) return n;
  let changed = false;
  const params: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(n.params)) {
    const nv = typeof v === "string" ? rewriteReferences(v, rename) : v;
    if (nv !== v) changed = true;
    params[k] = nv;
  }
  return changed ? { ...n, params } : n;
}

/** The node a reference depends on, or null for flow inputs, "index", "template" and unknown nodes. */
export function referencedNode(doc: TemplateDocument, name: string): string | null {
  if (NON_NODE_REFERENCES.has(name) || name.startsWith("input.")) return null;
  const dot = name.indexOf(".");
  if (dot <= 0) return null;
  const id = name.slice(0, dot);
  return doc.nodes.some((n) => n.id === id) ? id : null;
}

/** [before, after] pairs: every wire, and every node-port reference in a string parameter. */
export function dependencies(doc: TemplateDocument): [string, string][] {
  const pairs: [string, string][] = doc.edges.map((e) => [e.from[0], e.to[0]]);
  for (const node of doc.nodes) {
    for (const value of Object.values(node.params ?? {})) {
      if (typeof value !== "string") continue;
      for (const name of referencesIn(value)) {
        const id = referencedNode(doc, name);
        if (id !== null && id !== node.id) pairs.push([id, node.id]);
      }
    }
  }
  return pairs;
}

/** The direct children of `scope` in dependency order (Kahn's algorithm), or null on a cycle. */
export function scopeOrder(doc: TemplateDocument, scope: Scope, extra: [string, string][] = []): FlowNode[] | null {
  const children = doc.nodes.filter((n) => (n.parent ?? null) === scope);
  const childIds = new Set(children.map((n) => n.id));
  const childOf = (id: string): string | null => {
    for (const x of [id, ...ancestors(doc, id)]) if (childIds.has(x)) return x;
    return null;
  };
  const indegree = new Map(children.map((n) => [n.id, 0]));
  const next = new Map<string, string[]>(children.map((n) => [n.id, []]));
  for (const [a, b] of [...dependencies(doc), ...extra]) {
    const ca = childOf(a);
    const cb = childOf(b);
    if (ca === null || cb === null || ca === cb) continue;
    next.get(ca)!.push(cb);
    indegree.set(cb, indegree.get(cb)! + 1);
  }
  const ready = children.filter((n) => indegree.get(n.id) === 0).map((n) => n.id);
  const order: FlowNode[] = [];
  while (ready.length > 0) {
    const id = ready.shift()!;
    order.push(children.find((n) => n.id === id)!);
    for (const b of next.get(id)!) {
      indegree.set(b, indegree.get(b)! - 1);
      if (indegree.get(b) === 0) ready.push(b);
    }
  }
  return order.length === children.length ? order : null;
}

/** Whether the top level and every container's scope have an order. */
export function isAcyclic(doc: TemplateDocument, extra: [string, string][] = []): boolean {
  const scopes = new Set<Scope>([null]);
  for (const n of doc.nodes) if (n.parent) scopes.add(n.parent);
  for (const scope of scopes) if (scopeOrder(doc, scope, extra) === null) return false;
  return true;
}

export interface Shape {
  many: boolean;
  group: boolean;
}

export interface ShapeProblem {
  key: string;
  message: string;
}

const portId = (node: string, port: string) => `${node}:${port}`;

/** Finds per-item and per-group mistakes; `shapes` maps "node:port" of every output to its shape. */
export function shapeProblems(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
): { problems: ShapeProblem[]; shapes: Map<string, Shape> } {
  const shapes = new Map<string, Shape>();
  const problems: ShapeProblem[] = [];
  const report = (node: string, port: string, word: string, message: string) => {
    const key = `${node}:${port}:${word}`;
    if (!problems.some((p) => p.key === key)) problems.push({ key, message });
  };
  const shapeOf = (from: [string, string]): Shape => shapes.get(portId(from[0], from[1])) ?? { many: false, group: false };
  const visited = new Set<Scope>();

  const analyse = (scope: Scope) => {
    if (visited.has(scope)) return;
    visited.add(scope);
    const order = scopeOrder(doc, scope) ?? doc.nodes.filter((n) => (n.parent ?? null) === scope);
    for (const node of order) {
      if (node.type === START_TYPE) {
        for (const out of effectivePorts(doc, catalog, node).outputs) {
          shapes.set(portId(node.id, out.key), { many: false, group: !!out.group });
        }
        continue;
      }
      const spec = specOf(catalog, node);
      const ports = effectivePorts(doc, catalog, node);
      let perItem = false;
      for (const input of ports.inputs) {
        for (const edge of doc.edges) {
          if (edge.to[0] !== node.id || edge.to[1] !== input.key) continue;
          let { many, group } = shapeOf(edge.from);
          const from = sourceScope(doc, catalog, edge.from);
          const to = targetScope(doc, catalog, edge.to);
          if (many && from !== to && scopeContains(doc, from, to)) {
            report(node.id, input.key, "enter", "框外接进框里的只能是单个值或一组，一串要先收成一组");
            many = false;
          }
          if (input.group) {
            if (!input.flatten && many && group) perItem = true;
          } else if (many && group) {
            report(node.id, input.key, "nest", `「${input.label}」要单个素材，接进来的是一串素材组`);
            perItem = true;
          } else if (group || many) {
            perItem = true;
          }
        }
      }
      if (spec?.container) {
        for (const inner of ports.innerOutputs) shapes.set(portId(node.id, inner.key), { many: false, group: !!inner.group });
        analyse(node.id);
        ports.innerInputs.forEach((collect, i) => {
          const out = ports.outputs[i];
          let value = false;
          for (const edge of doc.edges) {
            if (edge.to[0] !== node.id || edge.to[1] !== collect.key) continue;
            const s = shapeOf(edge.from);
            if (s.many || s.group) value = true;
          }
          if (value && perItem) {
            report(node.id, collect.key, "boxed", "框在逐组跑，「收集」每一遍又收到一组，收不下来；先在框里收成单个的");
          }
          if (out) shapes.set(portId(node.id, out.key), { many: value || perItem, group: true });
        });
        for (const out of ports.outputs.slice(ports.innerInputs.length)) {
          shapes.set(portId(node.id, out.key), { many: perItem || !!out.many, group: !!out.group });
        }
        continue;
      }
      for (const out of ports.outputs) {
        const wired = doc.edges.some((e) => e.from[0] === node.id && e.from[1] === out.key);
        if (out.many && perItem && wired) {
          report(node.id, out.key, "many", `「${nodeTitle(catalog, node)}」已经在逐项执行，「${out.label}」不能再往外接`);
        }
        shapes.set(portId(node.id, out.key), { many: perItem || !!out.many, group: !!out.group });
      }
    }
  };
  analyse(null);
  return { problems, shapes };
}

function findPort(ports: Port[], key: string): Port | undefined {
  return ports.find((p) => p.key === key);
}

/** Why the wire `from` → `to` may not be drawn, or null when it may. */
export function checkWire(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  from: [string, string],
  to: [string, string],
): string | null {
  if (from[0] === to[0]) return "不能接回自己";
  const source = doc.nodes.find((n) => n.id === from[0]);
  const target = doc.nodes.find((n) => n.id === to[0]);
  if (!source || !target) return "节点不存在";
  const sourcePorts = effectivePorts(doc, catalog, source);
  const targetPorts = effectivePorts(doc, catalog, target, true);
  const out = findPort([...sourcePorts.outputs, ...sourcePorts.innerOutputs], from[1]);
  const input = findPort([...targetPorts.inputs, ...targetPorts.innerInputs], to[1]);
  if (!out || !input) return "端口不存在";

  const fromScope = sourceScope(doc, catalog, from);
  const toScope = targetScope(doc, catalog, to);
  if (fromScope !== toScope && !scopeContains(doc, fromScope, toScope)) {
    return scopeContains(doc, toScope, fromScope)
      ? "框里的结果要接到框右边的「收集」，从「结果」出去"
      : "这条线跨了两个框";
  }

  // A port without kinds gives anything ("任意"), so it may go into any input.
  const accept = input.accept ?? [];
  const kinds = portKinds(out);
  if (accept.length > 0 && kinds.length > 0 && !kinds.some((k) => accept.includes(k))) {
    return `「${input.label}」收不了这种类型`;
  }

  const same = (e: Edge) => e.from[0] === from[0] && e.from[1] === from[1] && e.to[0] === to[0] && e.to[1] === to[1];
  if (doc.edges.some(same)) return "已经接了这条线";
  const isCollect = targetPorts.innerInputs.some((p) => p.key === to[1]);
  if (isCollect && doc.edges.some((e) => e.to[0] === to[0] && e.to[1] === to[1])) return "「收集」只能接一条线";

  const wired: TemplateDocument = { ...doc, edges: [...doc.edges, { from, to }] };
  if (!isAcyclic(wired)) return "连线会绕成一个圈";

  const before = new Set(shapeProblems(doc, catalog).problems.map((p) => p.key));
  const added = shapeProblems(wired, catalog).problems.find((p) => !before.has(p.key));
  return added ? added.message : null;
}

export interface WireCandidate {
  from: [string, string];
  label: string;
}

/** Every output that may be wired into input `to` once its current wires are taken away. */
export function wireCandidates(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  to: [string, string],
): WireCandidate[] {
  const base: TemplateDocument = {
    ...doc,
    edges: doc.edges.filter((e) => !(e.to[0] === to[0] && e.to[1] === to[1])),
  };
  const out: WireCandidate[] = [];
  for (const node of base.nodes) {
    if (node.id === to[0]) continue;
    const ports = effectivePorts(base, catalog, node);
    for (const port of [...ports.outputs, ...ports.innerOutputs]) {
      const from: [string, string] = [node.id, port.key];
      if (checkWire(base, catalog, from, to) === null) out.push({ from, label: `${nodeTitle(catalog, node)} · ${port.label}` });
    }
  }
  return out;
}

export interface ReferenceCandidate {
  node: string;
  port: string;
  label: string;
  /** The reference text without braces, "node.port". */
  name: string;
  sameScope: boolean;
}

/** The text and number outputs node `id` may reference in its parameters. */
export function referenceCandidates(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  id: string,
): ReferenceCandidate[] {
  if (!doc.nodes.some((n) => n.id === id)) return [];
  const scope = scopeOf(doc, id);
  const above = ancestors(doc, id);
  const { shapes } = shapeProblems(doc, catalog);
  const out: ReferenceCandidate[] = [];
  for (const node of doc.nodes) {
    if (node.id === id || node.type === START_TYPE) continue;
    const ports = effectivePorts(doc, catalog, node);
    const acyclic = isAcyclic(doc, [[node.id, id]]);
    if (!acyclic) continue;
    for (const port of [...ports.outputs, ...ports.innerOutputs]) {
      const kinds = portKinds(port);
      if (!kinds.includes("text") && !kinds.includes("number")) continue;
      const from = sourceScope(doc, catalog, [node.id, port.key]);
      if (!scopeContains(doc, from, scope)) continue;
      if (shapes.get(portId(node.id, port.key))?.many && from !== scope) continue;
      out.push({
        node: node.id,
        port: port.key,
        label: `${nodeTitle(catalog, node)} · ${port.label}`,
        name: `${node.id}.${port.key}`,
        sameScope: from === scope || above.includes(node.id),
      });
    }
  }
  return out;
}

function asList<T>(value: T | T[] | undefined): T[] {
  if (value === undefined) return [];
  return Array.isArray(value) ? value : [value];
}

/** Whether every `show_when` condition of a parameter holds for this node. */
export function isVisibleParam(
  doc: TemplateDocument,
  node: FlowNode,
  spec: { params?: ParamSpec[] } | undefined,
  param: ParamSpec,
  catalog?: Catalog | null,
): boolean {
  return asList<ShowWhen>(param.show_when).every((cond) => {
    if (cond.param !== undefined) {
      const own = node.params?.[cond.param];
      const value = own !== undefined ? own : spec?.params?.find((p) => p.key === cond.param)?.default;
      const text = value === undefined || value === null ? "" : String(value);
      if (text.includes("{{")) return true;
      if (cond.in) return cond.in.map(String).includes(text);
      return !(cond.not ?? []).map(String).includes(text);
    }
    const inputs = asList(cond.input);
    const edges = doc.edges.filter((e) => e.to[0] === node.id && inputs.includes(e.to[1]));
    if (cond.kind !== undefined) {
      const wanted = asList(cond.kind);
      return edges.some((e) => {
        const source = doc.nodes.find((n) => n.id === e.from[0]);
        if (!source) return false;
        const ports = effectivePorts(doc, catalog, source);
        const port = findPort([...ports.outputs, ...ports.innerOutputs], e.from[1]);
        const kinds = port ? portKinds(port) : [];
        return kinds.length === 0 || kinds.some((k) => wanted.includes(k));
      });
    }
    return (edges.length > 0) === (cond.connected ?? true);
  });
}
