// The one-click layout: each scope's nodes in layered columns along the
// wires and references, innermost containers first so that a container's
// size is known before its own scope is placed.
import { CONTAINER_MIN, END_TYPE, HEADER_HEIGHT, isContainer } from "./editing";
import { dependencies } from "./graph";
import { ancestors, effectivePorts, specOf, START_TYPE } from "./ports";
import type { Catalog, FlowNode, TemplateDocument } from "./types";

export const COLUMN_GAP = 96;
export const ROW_GAP = 48;
export const INSIDE_LEFT = 40;
export const DEFAULT_NODE_SIZE: [number, number] = [280, 160];
export const PARAM_ROW = 69;
export const RUN_ROW = 28;
/**
 * The most height an ordinary node's run area takes (its state line and a
 * strip of results that scrolls beyond it): the room a flow's layout leaves
 * below a node for the results of a run.
 */
export const RUN_AREA_MAX = 104;
const MARGIN = 24;
const COLLECT_ROOM = 96;

export interface LayoutOptions {
  /** Sizes measured on the canvas, by node id. */
  measured?: Record<string, [number, number]>;
  /**
   * The heights of the run areas shown now, by node id (a node's measured
   * height includes its run area when one is shown).
   */
  runAreas?: Record<string, number>;
  /** Containers that show a parameter row. */
  paramRow?: (node: FlowNode) => boolean;
  /** Containers that show a run row. */
  runRow?: (node: FlowNode) => boolean;
}

/** The dependencies among the direct children of a scope, each end mapped to its ancestor among them. */
export function scopeLinks(doc: TemplateDocument, scope: string | null): { preds: Map<string, Set<string>>; succs: Map<string, Set<string>> } {
  const children = doc.nodes.filter((n) => (n.parent ?? null) === scope);
  const ids = new Set(children.map((n) => n.id));
  const childOf = (id: string): string | null => {
    for (const x of [id, ...ancestors(doc, id)]) if (ids.has(x)) return x;
    return null;
  };
  const preds = new Map<string, Set<string>>(children.map((n) => [n.id, new Set()]));
  const succs = new Map<string, Set<string>>(children.map((n) => [n.id, new Set()]));
  for (const [a, b] of dependencies(doc)) {
    const ca = childOf(a);
    const cb = childOf(b);
    if (ca === null || cb === null || ca === cb) continue;
    preds.get(cb)!.add(ca);
    succs.get(ca)!.add(cb);
  }
  return { preds, succs };
}

/** The layer of each direct child of a scope, from the dependencies mapped to those children. */
export function layers(doc: TemplateDocument, scope: string | null): Map<string, number> {
  const children = doc.nodes.filter((n) => (n.parent ?? null) === scope);
  const { preds, succs } = scopeLinks(doc, scope);
  const layer = new Map<string, number>();
  const indegree = new Map(children.map((n) => [n.id, preds.get(n.id)!.size]));
  const ready = children.filter((n) => indegree.get(n.id) === 0).map((n) => n.id);
  while (ready.length > 0) {
    const id = ready.shift()!;
    let l = 0;
    for (const p of preds.get(id)!) l = Math.max(l, (layer.get(p) ?? 0) + 1);
    layer.set(id, l);
    for (const s of succs.get(id)!) {
      indegree.set(s, indegree.get(s)! - 1);
      if (indegree.get(s) === 0) ready.push(s);
    }
  }
  let highest = 0;
  for (const l of layer.values()) highest = Math.max(highest, l);
  for (const n of children) if (!layer.has(n.id)) layer.set(n.id, highest + 1);
  for (const n of children) if (n.type === START_TYPE) layer.set(n.id, 0);
  let last = 0;
  for (const l of layer.values()) last = Math.max(last, l);
  for (const n of children) {
    if (n.type === END_TYPE && succs.get(n.id)!.size === 0 && !doc.edges.some((e) => e.from[0] === n.id)) layer.set(n.id, last);
  }
  return layer;
}

/** What a layout yields: the document and the box its top-level nodes take, with each node's room for a run's results. */
export interface Layout {
  doc: TemplateDocument;
  bounds: { x: number; y: number; width: number; height: number };
}

/**
 * Lays out every scope; all positions and container sizes change in the
 * returned document. Every node that shows a run's results (all but the
 * start node and containers, whose run row is part of their size) is given
 * the full height of a run area below it, whether a run shows now or not, so
 * that the rows between nodes stay clear once a run fills those areas.
 */
export function autoLayout(doc: TemplateDocument, catalog: Catalog | null | undefined, options: LayoutOptions = {}): Layout {
  const positions = new Map<string, [number, number]>();
  const sizes = new Map<string, [number, number]>();
  const sizeOf = (n: FlowNode): [number, number] => {
    const size = sizes.get(n.id) ?? options.measured?.[n.id] ?? (isContainer(catalog, n) ? n.size ?? [560, 320] : DEFAULT_NODE_SIZE);
    if (n.type === START_TYPE || isContainer(catalog, n)) return size;
    return [size[0], size[1] - (options.runAreas?.[n.id] ?? 0) + RUN_AREA_MAX];
  };

  const containers = doc.nodes.filter((n) => isContainer(catalog, n));
  containers.sort((a, b) => ancestors(doc, b.id).length - ancestors(doc, a.id).length);
  const placeScope = (scope: FlowNode | null): { width: number; height: number } => {
    const scopeId = scope?.id ?? null;
    const children = doc.nodes.filter((n) => (n.parent ?? null) === scopeId);
    if (children.length === 0) return { width: 0, height: 0 };
    const layer = layers(doc, scopeId);
    const { preds } = scopeLinks(doc, scopeId);
    const count = Math.max(...layer.values()) + 1;
    const columns: FlowNode[][] = Array.from({ length: count }, () => []);
    for (const n of children) columns[layer.get(n.id)!].push(n);
    const order = new Map<string, number>();
    columns.forEach((col, l) => {
      const key = (n: FlowNode): number => {
        if (l === 0) return Infinity;
        const placed = [...preds.get(n.id)!].filter((p) => order.has(p)).map((p) => order.get(p)!);
        return placed.length === 0 ? Infinity : placed.reduce((a, b) => a + b, 0) / placed.length;
      };
      col.sort((a, b) => {
        // The start node, where the flow begins, heads its column.
        if ((a.type === START_TYPE) !== (b.type === START_TYPE)) return a.type === START_TYPE ? -1 : 1;
        const ka = key(a);
        const kb = key(b);
        if (ka !== kb) return ka === Infinity ? 1 : kb === Infinity ? -1 : ka - kb;
        return (a.position?.[1] ?? 0) - (b.position?.[1] ?? 0);
      });
      col.forEach((n, i) => order.set(n.id, i));
    });
    const left = scope ? INSIDE_LEFT : 0;
    let top = 0;
    if (scope) {
      const ports = effectivePorts(doc, catalog, scope);
      top = HEADER_HEIGHT + 12 + 28 * Math.max(ports.innerInputs.length, ports.innerOutputs.length) + 16;
    }
    const heights = columns.map((col) => col.reduce((h, n) => h + sizeOf(n)[1], 0) + ROW_GAP * Math.max(0, col.length - 1));
    const tallest = Math.max(...heights);
    let x = left;
    columns.forEach((col, l) => {
      if (col.length === 0) return;
      const width = Math.max(...col.map((n) => sizeOf(n)[0]));
      let y = top + (tallest - heights[l]) / 2;
      for (const n of col) {
        positions.set(n.id, [Math.round(x), Math.round(y)]);
        y += sizeOf(n)[1] + ROW_GAP;
      }
      x += width + COLUMN_GAP;
    });
    return { width: x - COLUMN_GAP, height: top + tallest };
  };

  for (const c of containers) {
    const content = placeScope(c);
    const hasCollect = effectivePorts(doc, catalog, c).innerInputs.length > 0;
    const rows = (options.paramRow?.(c) ? PARAM_ROW : 0) + (options.runRow?.(c) ? RUN_ROW : 0);
    sizes.set(c.id, [
      Math.max(CONTAINER_MIN[0], Math.round(content.width + MARGIN + (hasCollect ? COLLECT_ROOM : 0))),
      Math.max(CONTAINER_MIN[1], Math.round(content.height + MARGIN + rows)),
    ]);
  }
  const top = placeScope(null);
  const laidOut: TemplateDocument = {
    ...doc,
    nodes: doc.nodes.map((n) => {
      const out: FlowNode = { ...n };
      const p = positions.get(n.id);
      if (p) out.position = p;
      const s = sizes.get(n.id);
      if (s) out.size = s;
      return out;
    }),
  };
  return { doc: laidOut, bounds: { x: 0, y: 0, width: top.width, height: top.height } };
}

/** Whether a container shows a parameter row: it has parameters. */
export function hasParamRow(catalog: Catalog | null | undefined, node: FlowNode): boolean {
  return (specOf(catalog, node)?.params?.length ?? 0) > 0;
}
