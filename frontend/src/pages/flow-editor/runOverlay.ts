// The run shown on the editor's nodes: the flow's last run from its record,
// containers aggregated from their children, and starting and stopping runs.
import { useMemo } from "react";
import type { ApiObject } from "../../api/types";
import { nodeTitle, templateNative, type Catalog, type TemplateDocument } from "../../flow";
import { runStates, type NodeRunState } from "../../flow/overlay";
import { displayItems, type DisplayItem } from "../../flow/results";
import { toast } from "../../lib/toast";
import type { Issue } from "./useFlowDocument";

const STATES = new Set(["waiting", "running", "done", "failed"]);

function nodeStates(progress: unknown): Record<string, NodeRunState> {
  const out: Record<string, NodeRunState> = {};
  const nodes = progress && typeof progress === "object" ? (progress as ApiObject).nodes : undefined;
  if (!nodes || typeof nodes !== "object") return out;
  for (const [id, raw] of Object.entries(nodes as ApiObject)) {
    if (!raw || typeof raw !== "object") continue;
    const r = raw as ApiObject;
    const state = typeof r.state === "string" && STATES.has(r.state) ? (r.state as NodeRunState["state"]) : "waiting";
    const num = (v: unknown) => (typeof v === "number" ? v : 0);
    out[id] = { state, total: num(r.total), done: num(r.done), failed: num(r.failed), ...(typeof r.error === "string" ? { error: r.error } : {}) };
  }
  return out;
}

/** Opens the run dialog of a flow; other modules install it. */
let runDialog: ((templateId: string, doc: TemplateDocument, blocked: string | null) => void) | null = null;
export function setRunDialog(open: typeof runDialog): void {
  runDialog = open;
}

export function useRunOverlay(templateId: string, record: ApiObject | null, doc: TemplateDocument | null) {
  const lastRun = (record?.last_run as ApiObject | undefined) ?? null;
  const states = useMemo(() => (doc ? runStates(doc, nodeStates(lastRun?.progress)) : {}), [doc, lastRun]);
  const outputs = useMemo(() => {
    const out: Record<string, DisplayItem[]> = {};
    const o = lastRun?.outputs;
    if (o && typeof o === "object") for (const [id, v] of Object.entries(o as ApiObject)) out[id] = displayItems(v).slice(0, 6);
    return out;
  }, [lastRun]);
  const running = lastRun?.state === "running" || lastRun?.state === "queued";

  const stop = async () => {
    try {
      if (lastRun?.id) await templateNative.runStop(String(lastRun.id));
    } catch {
      toast.error("停止失败");
    }
  };

  /** Waits for saving, then opens the run dialog unless something blocks it. */
  const openRun = async (settle: () => Promise<boolean>, issues: Issue[]): Promise<{ opened: boolean; reason?: string }> => {
    if (record?.builtin === true) return { opened: false, reason: "内置创作流不能在这里运行" };
    if (running) return { opened: false, reason: "这个创作流正在运行，等这次跑完" };
    await settle();
    if (issues.length > 0) return { opened: false, reason: `还有问题没解决：${issues[0].message}` };
    if (!runDialog || !doc) return { opened: false, reason: "现在打不开开始创作" };
    runDialog(templateId, doc, null);
    return { opened: true };
  };

  const describe = (d: TemplateDocument | null, catalog: Catalog | null): ApiObject => {
    if (!lastRun) return { state: null, note: "还没运行过" };
    const nodes = Object.entries(nodeStates(lastRun.progress)).map(([id, s]) => {
      const n = d?.nodes.find((x) => x.id === id);
      return { id, label: n ? nodeTitle(catalog, n) : id, ...s };
    });
    return { state: lastRun.state ?? null, nodes, outputs: lastRun.outputs ?? null, error: lastRun.error ?? null, created_at: lastRun.created_at ?? null };
  };

  return { states, outputs, running, stop, openRun, describe };
}
