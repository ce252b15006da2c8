// Edits of a template document that the editor and the assistant share:
// removing nodes and wires, copying and pasting snippets, adding a node where
// the pointer is, and moving nodes between containers.
import { nextNodeId, defaultParams } from "./document";
import { rewriteNodeParams } from "./graph";
import { ancestors, specOf, START_TYPE } from "./ports";
import type { Catalog, Edge, FlowNode, TemplateDocument } from "./types";

export const END_TYPE = "end";
export const HEADER_HEIGHT = 52;
export const CONTAINER_SIZE: [number, number] = [560, 320];
export const CONTAINER_MIN: [number, number] = [360, 220];
export const ADD_OFFSET: [number, number] = [116, 20];
export const PASTE_STEP = 40;
/** A node placed into a container sits at least this far below the container's top. */
export const CHILD_TOP = 60;

/** "source:port->target:port", the id of a wire on the canvas. */
export function edgeId(e: Edge): string {
  return `${e.from[0]}:${e.from[1]}->${e.to[0]}:${e.to[1]}`;
}

export function isContainer(catalog: Catalog | null | undefined, node: FlowNode): boolean {
  return !!specOf(catalog, node)?.container;
}

export function nodeSize(catalog: Catalog | null | undefined, node: FlowNode): [number, number] {
  return node.size ?? (isContainer(catalog, node) ? CONTAINER_SIZE : [280, 160]);
}

/** A node's position on the canvas, its parents' positions added. */
export function absolutePosition(doc: TemplateDocument, id: string): [number, number] {
  const node = doc.nodes.find((n) => n.id === id);
  let [x, y] = node?.position ?? [0, 0];
  for (const a of ancestors(doc, id)) {
    const p = doc.nodes.find((n) => n.id === a)?.position ?? [0, 0];
    x += p[0];
    y += p[1];
  }
  return [x, y];
}

/** The ids of the given nodes and everything inside them. */
export function withDescendants(doc: TemplateDocument, ids: Iterable<string>): Set<string> {
  const out = new Set(ids);
  for (const n of doc.nodes) if (ancestors(doc, n.id).some((a) => out.has(a))) out.add(n.id);
  return out;
}

/** Removes nodes (never the start node) with everything inside them and every wire touching them. */
export function removeNodes(doc: TemplateDocument, ids: Iterable<string>): TemplateDocument {
  const start = new Set(doc.nodes.filter((n) => n.type === START_TYPE).map((n) => n.id));
  const gone = withDescendants(doc, [...ids].filter((id) => !start.has(id)));
  for (const id of start) gone.delete(id);
  if (gone.size === 0) return doc;
  return {
    ...doc,
    nodes: doc.nodes.filter((n) => !gone.has(n.id)),
    edges: doc.edges.filter((e) => !gone.has(e.from[0]) && !gone.has(e.to[0])),
  };
}

export function removeEdges(doc: TemplateDocument, ids: Iterable<string>): TemplateDocument {
  const gone = new Set(ids);
  const edges = doc.edges.filter((e) => !gone.has(edgeId(e)));
  return edges.length === doc.edges.length ? doc : { ...doc, edges };
}

/** Removes the selection: nodes with their contents and wires, and the selected wires. */
export function removeSelection(doc: TemplateDocument, nodes: Iterable<string>, edges: Iterable<string>): TemplateDocument {
  return removeEdges(removeNodes(doc, nodes), edges);
}

export interface Snippet {
  nodes: FlowNode[];
  edges: Edge[];
  /** Absolute canvas positions of the nodes whose parent was not copied. */
  abs: Record<string, [number, number]>;
}

/** The selected nodes (not the start node) with the contents of selected containers and the wires among them. */
export function copySnippet(doc: TemplateDocument, ids: Iterable<string>): Snippet | null {
  const chosen = withDescendants(doc, [...ids].filter((id) => doc.nodes.find((n) => n.id === id)?.type !== START_TYPE));
  const nodes = doc.nodes.filter((n) => chosen.has(n.id)).map((n) => structuredClone(n));
  if (nodes.length === 0) return null;
  const abs: Record<string, [number, number]> = {};
  for (const n of nodes) if (!n.parent || !chosen.has(n.parent)) abs[n.id] = absolutePosition(doc, n.id);
  const edges = doc.edges.filter((e) => chosen.has(e.from[0]) && chosen.has(e.to[0])).map((e) => structuredClone(e));
  return { nodes, edges, abs };
}

function holdsContainers(catalog: Catalog | null | undefined, snippet: Snippet, id: string): boolean {
  const inside = (n: FlowNode): boolean => {
    let p = n.parent;
    for (let i = 0; p && i < snippet.nodes.length; i++) {
      if (p === id) return true;
      p = snippet.nodes.find((m) => m.id === p)?.parent;
    }
    return false;
  };
  return snippet.nodes.some((n) => inside(n) && isContainer(catalog, n));
}

/**
 * Pastes a snippet with new ids, references to the copied nodes rewritten, and
 * positions moved by `offset` on both axes. Returns the document and the new ids.
 */
export function pasteSnippet(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  snippet: Snippet,
  offset: number,
): { doc: TemplateDocument; ids: string[] } {
  const rename = new Map<string, string>();
  const taken = { nodes: [...doc.nodes] };
  for (const n of snippet.nodes) {
    const id = nextNodeId(taken);
    rename.set(n.id, id);
    taken.nodes.push({ id, type: n.type });
  }
  const renameReference = (name: string): string | null => {
    const dot = name.indexOf(".");
    if (dot <= 0) return null;
    const id = rename.get(name.slice(0, dot));
    return id ? `${id}${name.slice(dot)}` : null;
  };
  const top = (orig: FlowNode, n: FlowNode): FlowNode => {
    const { parent: _parent, ...rest } = n;
    const [x, y] = snippet.abs[orig.id] ?? n.position ?? [0, 0];
    return { ...rest, position: [x + offset, y + offset] };
  };
  const pasted = snippet.nodes.map((orig): FlowNode => {
    const n: FlowNode = rewriteNodeParams({ ...structuredClone(orig), id: rename.get(orig.id)! }, renameReference);
    if (orig.parent && rename.has(orig.parent)) return { ...n, parent: rename.get(orig.parent)! };
    if (orig.parent) {
      const parent = doc.nodes.find((p) => p.id === orig.parent);
      const keep =
        parent && (!isContainer(catalog, orig) || (!parent.parent && !holdsContainers(catalog, snippet, orig.id)));
      if (keep) {
        const [x, y] = orig.position ?? [0, 0];
        return { ...n, position: [x + offset, y + offset] };
      }
      return top(orig, n);
    }
    return top(orig, n);
  });
  const edges: Edge[] = snippet.edges.map((e) => ({
    from: [rename.get(e.from[0]) ?? e.from[0], e.from[1]],
    to: [rename.get(e.to[0]) ?? e.to[0], e.to[1]],
  }));
  return { doc: { ...doc, nodes: [...doc.nodes, ...pasted], edges: [...doc.edges, ...edges] }, ids: pasted.map((n) => n.id) };
}

/** Whether an absolute point lies in a container's body (below its header). */
function inBody(doc: TemplateDocument, catalog: Catalog | null | undefined, c: FlowNode, x: number, y: number): boolean {
  const [cx, cy] = absolutePosition(doc, c.id);
  const [w, h] = nodeSize(catalog, c);
  return x >= cx && x <= cx + w && y >= cy + HEADER_HEIGHT && y <= cy + h;
}

/**
 * The container a node of `type` dropped at the absolute point would go into:
 * the innermost one whose body holds the point; a container only into a
 * top-level container (and one holding containers nowhere); start and end never.
 */
export function dropTarget(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  type: string,
  x: number,
  y: number,
  options: { exclude?: Set<string>; holdsContainers?: boolean } = {},
): FlowNode | null {
  if (type === START_TYPE || type === END_TYPE) return null;
  const movingContainer = !!catalog?.nodes.find((s) => s.type === type)?.container;
  if (movingContainer && options.holdsContainers) return null;
  let best: FlowNode | null = null;
  for (const c of doc.nodes) {
    if (!isContainer(catalog, c) || options.exclude?.has(c.id)) continue;
    if (movingContainer && c.parent) continue;
    if (!inBody(doc, catalog, c, x, y)) continue;
    if (!best || depth(doc, c.id) > depth(doc, best.id)) best = c;
  }
  return best;
}

const depth = (doc: TemplateDocument, id: string) => ancestors(doc, id).length;

/** Adds a node of `type` with the pointer at canvas point (x, y); null when it may not be added. */
export function addNodeAt(
  doc: TemplateDocument,
  catalog: Catalog | null | undefined,
  type: string,
  x: number,
  y: number,
): { doc: TemplateDocument; id: string } | null {
  if (type === START_TYPE && doc.nodes.some((n) => n.type === START_TYPE)) return null;
  const spec = catalog?.nodes.find((s) => s.type === type);
  const id = nextNodeId(doc);
  const px = x - ADD_OFFSET[0];
  const py = y - ADD_OFFSET[1];
  const node: FlowNode = { id, type, params: defaultParams(spec), position: [Math.round(px), Math.round(py)] };
  if (spec?.container) node.size = [...CONTAINER_SIZE];
  const into = dropTarget(doc, catalog, type, x, y);
  if (into) {
    const [cx, cy] = absolutePosition(doc, into.id);
    node.parent = into.id;
    node.position = [Math.round(px - cx), Math.round(Math.max(CHILD_TOP, py - cy))];
  }
  return { doc: { ...doc, nodes: [...doc.nodes, node] }, id };
}

/**
 * Moves a node into a container (or to the top level with null) keeping its
 * place on the canvas, at least CHILD_TOP below the container's top, and
 * removes every wire touching it.
 */
export function moveToContainer(doc: TemplateDocument, id: string, parent: string | null, at: [number, number]): TemplateDocument {
  const node = doc.nodes.find((n) => n.id === id);
  if (!node || (node.parent ?? null) === parent) return doc;
  let position: [number, number] = [Math.round(at[0]), Math.round(at[1])];
  if (parent) {
    const [cx, cy] = absolutePosition(doc, parent);
    position = [Math.round(at[0] - cx), Math.round(Math.max(CHILD_TOP, at[1] - cy))];
  }
  const moved: FlowNode = { ...node, position };
  if (parent) moved.parent = parent;
  else delete moved.parent;
  return {
    ...doc,
    nodes: doc.nodes.map((n) => (n.id === id ? moved : n)),
    edges: doc.edges.filter((e) => e.from[0] !== id && e.to[0] !== id),
  };
}

/** Adds or removes the wire from → to. */
export function toggleEdge(doc: TemplateDocument, from: [string, string], to: [string, string]): TemplateDocument {
  const same = (e: Edge) => e.from[0] === from[0] && e.from[1] === from[1] && e.to[0] === to[0] && e.to[1] === to[1];
  if (doc.edges.some(same)) return { ...doc, edges: doc.edges.filter((e) => !same(e)) };
  return { ...doc, edges: [...doc.edges, { from, to }] };
}

/** Replaces one node by the updater's result. */
export function updateNode(doc: TemplateDocument, id: string, fn: (n: FlowNode) => FlowNode): TemplateDocument {
  return { ...doc, nodes: doc.nodes.map((n) => (n.id === id ? fn(n) : n)) };
}
