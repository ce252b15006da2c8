// The radial layout of a knowledge base: the base in the centre, its
// dimensions on a ring, each dimension's cards around its angle, the GEO
// views around the GEO dimension, and the cards' sources on the outer ring.
import { type Card, type Dimension, GEO_KEY, dimensionColor } from "./model";

export type NodeKind = "center" | "dimension" | "card" | "geo-view" | "source";

export interface GraphNode {
  id: string;
  kind: NodeKind;
  name: string;
  color: string;
  x: number;
  y: number;
  dimension?: string;
  icon?: string;
  card?: Card;
  geoView?: string;
  sourceKind?: string;
  sourceId?: string;
  feeds?: string[];
}

export interface GraphLink {
  source: string;
  target: string;
  kind: "belongs" | "feeds" | "relates";
}

export const EXTENT = 470;
export const DIM_RADIUS = 150;
export const CARD_RADIUS = 300;
export const SOURCE_RADIUS = 430;

export const GEO_VIEWS: [string, string][] = [
  ["overview", "总览"],
  ["questions", "问题"],
  ["answers", "回答"],
  ["competitors", "竞品"],
  ["sources", "信源"],
  ["perception", "认知"],
  ["actions", "行动"],
  ["settings", "设置"],
];

export type SourceGroup = "employee" | "session" | "library";
export const sourceGroup = (kind: string | undefined): SourceGroup =>
  kind === "task" ? "employee" : kind === "session" || kind === "note" ? "session" : "library";

const at = (angle: number, r: number) => ({ x: Math.cos(angle) * r, y: Math.sin(angle) * r });

export function buildGraph(cards: Card[], dimensions: Dimension[], baseName: string): { nodes: GraphNode[]; links: GraphLink[] } {
  const nodes: GraphNode[] = [{ id: "center", kind: "center", name: baseName, color: "", x: 0, y: 0 }];
  const links: GraphLink[] = [];
  const ordered = [...dimensions.filter((d) => d.side !== "market"), ...dimensions.filter((d) => d.side === "market")];
  const d = Math.max(1, ordered.length);
  const placed = new Map<string, { angle: number }>();
  const sources = new Map<string, { node: GraphNode; angles: number[] }>();
  let sourceCount = 0;

  ordered.forEach((dim, i) => {
    const angle = -Math.PI / 2 + (i * 2 * Math.PI) / d;
    const color = dimensionColor(dimensions, dim.key);
    const id = `dim:${dim.key}`;
    nodes.push({ id, kind: "dimension", name: dim.label, color, dimension: dim.key, icon: dim.icon, ...at(angle, DIM_RADIUS) });
    links.push({ source: "center", target: id, kind: "belongs" });
    if (dim.key === GEO_KEY) {
      const c = at(angle, DIM_RADIUS);
      GEO_VIEWS.forEach(([key, label], v) => {
        const a = angle + ((v - 3.5) * Math.PI) / 10;
        nodes.push({ id: `geo:${key}`, kind: "geo-view", name: label, color, dimension: dim.key, geoView: key, x: c.x + Math.cos(a) * 62, y: c.y + Math.sin(a) * 62 });
        links.push({ source: id, target: `geo:${key}`, kind: "belongs" });
      });
      return;
    }
    const own = cards.filter((c) => c.dimension === dim.key);
    const n = own.length;
    own.forEach((card, k) => {
      const a = n === 1 ? angle : angle + (k / (n - 1) - 0.5) * ((2 * Math.PI) / d) * 0.7;
      const r = CARD_RADIUS + (k % 2 === 0 ? -12 : 12);
      nodes.push({ id: card.id, kind: "card", name: card.title, color, dimension: dim.key, card, ...at(a, r) });
      links.push({ source: id, target: card.id, kind: "belongs" });
      placed.set(card.id, { angle: a });
    });
  });

  for (const node of nodes) {
    if (node.kind !== "card" || !node.card) continue;
    const angle = placed.get(node.id)!.angle;
    for (const ref of node.card.sources ?? []) {
      if (!ref?.id) continue;
      const sid = `src:${ref.id}`;
      let entry = sources.get(ref.id);
      if (!entry) {
        entry = { node: { id: sid, kind: "source", name: ref.name ?? "", color: "", x: 0, y: 0, sourceKind: ref.kind, sourceId: ref.id, feeds: [] }, angles: [] };
        sources.set(ref.id, entry);
      }
      if (!entry.node.feeds!.includes(node.id)) {
        entry.node.feeds!.push(node.id);
        entry.angles.push(angle);
        links.push({ source: sid, target: node.id, kind: "feeds" });
      }
    }
  }
  for (const { node, angles } of sources.values()) {
    const sx = angles.reduce((s, a) => s + Math.cos(a), 0);
    const sy = angles.reduce((s, a) => s + Math.sin(a), 0);
    const nudge = ((sourceCount % 3) - 1) * 0.05;
    sourceCount++;
    const angle = Math.atan2(sy, sx) + nudge;
    const r = SOURCE_RADIUS + (sourceCount % 2 === 0 ? -15 : 15);
    Object.assign(node, at(angle, r));
    nodes.push(node);
  }

  const pairs = new Set<string>();
  for (const [id] of placed) {
    const card = nodes.find((n) => n.id === id)!.card!;
    for (const other of card.links ?? []) {
      if (other === id || !placed.has(other)) continue;
      const key = id < other ? `${id}\n${other}` : `${other}\n${id}`;
      if (pairs.has(key)) continue;
      pairs.add(key);
      links.push({ source: id, target: other, kind: "relates" });
    }
  }
  return { nodes, links };
}

/** Width units of a text: a CJK or full-width character is 1, any other 0.6. */
export function textUnits(text: string): number {
  let u = 0;
  for (const ch of text) u += wide(ch) ? 1 : 0.6;
  return u;
}
const wide = (ch: string) => /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]|[\u{20000}-\u{3fffd}]/u.test(ch);

/** Cuts a text to at most `max` width units, ending with "…" when cut. */
export function cutText(text: string, max: number): string {
  if (textUnits(text) <= max) return text;
  let out = "";
  let u = 0;
  for (const ch of text) {
    const w = wide(ch) ? 1 : 0.6;
    if (u + w + 1 > max) break;
    out += ch;
    u += w;
  }
  return `${out}…`;
}

/** The centre's name in at most 3 lines of 7 width units, the last cut with "…". */
export function wrapCenter(name: string, width = 7, lines = 3): string[] {
  const out: string[] = [];
  let line = "";
  let u = 0;
  const chars = [...name];
  for (let i = 0; i < chars.length; i++) {
    const ch = chars[i];
    const w = wide(ch) ? 1 : 0.6;
    if (u + w > width && line) {
      if (out.length === lines - 1) {
        out.push(cutText(line + chars.slice(i).join(""), width));
        return out;
      }
      out.push(line);
      line = "";
      u = 0;
    }
    line += ch;
    u += w;
  }
  if (line) out.push(line);
  return out;
}

/**
 * The focused nodes: the selected (else hovered) node and its neighbours, and
 * for a dimension also the sources feeding any focused node; null means all.
 */
export function focusSet(nodes: GraphNode[], links: GraphLink[], id: string | null): Set<string> | null {
  if (!id) return null;
  const out = new Set([id]);
  for (const l of links) {
    if (l.source === id) out.add(l.target);
    if (l.target === id) out.add(l.source);
  }
  const node = nodes.find((n) => n.id === id);
  if (node?.kind === "dimension") {
    for (const n of nodes) if (n.kind === "source" && n.feeds?.some((f) => out.has(f))) out.add(n.id);
  }
  return out;
}

/** Whether a node matches the search: its name, or a card's summary, contains the query ignoring case. */
export function matchesQuery(node: GraphNode, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return node.name.toLowerCase().includes(q) || (node.kind === "card" && (node.card?.summary ?? "").toLowerCase().includes(q));
}

export function nodeRadius(node: GraphNode): number {
  switch (node.kind) {
    case "center":
      return 30;
    case "dimension":
      return 18;
    case "card":
      return 5 + (typeof node.card?.score === "number" ? node.card.score : 50) / 11;
    case "geo-view":
      return 6;
    default:
      return 3;
  }
}

/** A zoom step of the wheel: factor 1.0015 per unit (lines count 33), kept within 1×–6×. */
export function wheelZoom(zoom: number, deltaY: number, lineMode: boolean): number {
  const units = lineMode ? deltaY * 33 : deltaY;
  return Math.min(6, Math.max(1, zoom * Math.pow(1.0015, -units)));
}

/** The center circle's radius: at least 30, grown to enclose its wrapped name at font size 13 × k. */
export function centerRadius(name: string, k: number): number {
  const lines = wrapCenter(name);
  const widest = Math.max(1, ...lines.map(textUnits));
  const fs = 13 * k;
  return Math.max(30, (Math.hypot(widest * fs, lines.length * fs * 1.2) / 2) * 1.1);
}

/** A dimension pill's size: label width × 11 + 32 wide, 21 high, times k. */
export const pillSize = (label: string, k: number) => ({ w: (textUnits(label) * 11 + 32) * k, h: 21 * k });

type Point = { x: number; y: number };

/**
 * A "belongs" line from a child node to the edge of its parent, and the
 * arrowhead (a triangle 6 × k long) that touches that edge. The parent's edge
 * is a circle of radius `r` or a box of `w` × `h` centred on it.
 */
export function belongsArrow(child: Point, parent: Point, edge: { r: number } | { w: number; h: number }, k: number): { x1: number; y1: number; x2: number; y2: number; head: string } {
  const dx = child.x - parent.x;
  const dy = child.y - parent.y;
  const len = Math.hypot(dx, dy) || 1;
  const ux = dx / len;
  const uy = dy / len;
  const reach = "r" in edge ? edge.r : Math.min(Math.abs(ux) > 1e-9 ? edge.w / 2 / Math.abs(ux) : Infinity, Math.abs(uy) > 1e-9 ? edge.h / 2 / Math.abs(uy) : Infinity);
  const tip = { x: parent.x + ux * reach, y: parent.y + uy * reach };
  const back = { x: tip.x + ux * 6 * k, y: tip.y + uy * 6 * k };
  const side = { x: -uy * 3 * k, y: ux * 3 * k };
  const f = (n: number) => Math.round(n * 100) / 100;
  return {
    x1: child.x,
    y1: child.y,
    x2: f(back.x),
    y2: f(back.y),
    head: `${f(tip.x)},${f(tip.y)} ${f(back.x + side.x)},${f(back.y + side.y)} ${f(back.x - side.x)},${f(back.y - side.y)}`,
  };
}
