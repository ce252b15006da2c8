// What the editor shows of a run on each node: the node's state (a
// container's aggregated from its children) and its text.
import type { TemplateDocument } from "./types";

export interface NodeRunState {
  state: "waiting" | "running" | "done" | "failed";
  total: number;
  done: number;
  failed: number;
  error?: string;
}

/** A container's state from its children's: total the largest, done the smallest, failed the largest. */
export function aggregateState(children: NodeRunState[]): NodeRunState | null {
  if (children.length === 0) return null;
  const total = Math.max(...children.map((c) => c.total));
  const done = Math.min(...children.map((c) => c.done));
  const failed = Math.max(...children.map((c) => c.failed));
  let state: NodeRunState["state"] = "waiting";
  if (children.some((c) => c.state === "running")) state = "running";
  else if (children.every((c) => c.state === "done" || c.state === "failed")) {
    state = children.every((c) => c.state === "failed") ? "failed" : "done";
  }
  const error = children.find((c) => c.error)?.error;
  return { state, total, done, failed, ...(error ? { error } : {}) };
}

/** Each node's state, containers aggregated from their children (inner containers first). */
export function runStates(doc: TemplateDocument, nodes: Record<string, NodeRunState | undefined>): Record<string, NodeRunState> {
  const out: Record<string, NodeRunState> = {};
  const visit = (id: string, seen: Set<string>): NodeRunState | undefined => {
    if (out[id]) return out[id];
    if (seen.has(id)) return undefined;
    seen.add(id);
    const children = doc.nodes.filter((n) => n.parent === id);
    let s = nodes[id];
    if (children.length > 0) {
      const states = children.map((c) => visit(c.id, seen)).filter((x): x is NodeRunState => !!x);
      s = aggregateState(states) ?? s;
    }
    if (s) out[id] = s;
    return s;
  };
  for (const n of doc.nodes) visit(n.id, new Set());
  return out;
}

/** The run text of a node: 等待, 运行中 n/t, 跳过, 失败, 完成 (with done/sum when some failed). */
export function runStateText(s: NodeRunState): string {
  switch (s.state) {
    case "waiting":
      return "等待";
    case "running":
      return `运行中 ${s.done + s.failed}/${s.total}`;
    case "failed":
      return "失败";
    case "done":
      if (s.total === 0 && s.done === 0 && s.failed === 0) return "跳过";
      return s.failed > 0 ? `完成 ${s.done}/${s.done + s.failed}` : "完成";
  }
}
