// The run shown on the editor's nodes: the flow's live run from the run
// store, else the last run of its record; containers aggregated from their
// children; opening the run dialog and stopping runs.
import { useMemo } from "react";
import type { ApiObject } from "../../api/types";
import { nodeTitle, type Catalog, type TemplateDocument } from "../../flow";
import { runStates, type NodeRunState } from "../../flow/overlay";
import { displayItems, type DisplayItem } from "../../flow/results";
import { isLive, stopRun, useRunOf, type ItemResult } from "../../flow/runs";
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

export function useRunOverlay(templateId: string, record: ApiObject | null, doc: TemplateDocument | null) {
  const live = useRunOf(templateId);
  const lastRun = (record?.last_run as ApiObject | undefined) ?? null;
  const states = useMemo(
    () => (doc ? runStates(doc, live ? live.nodes : nodeStates(lastRun?.progress)) : {}),
    [doc, live, lastRun],
  );
  const outputs = useMemo(() => {
    if (live) return live.outputs;
    const out: Record<string, DisplayItem[]> = {};
    const o = lastRun?.outputs;
    if (o && typeof o === "object") for (const [id, v] of Object.entries(o as ApiObject)) out[id] = displayItems(v).slice(0, 6);
    return out;
  }, [live, lastRun]);
  const items: Record<string, Record<number, ItemResult>> = live?.items ?? {};
  const running = isLive(live);

  const stop = async () => {
    try {
      if (live) await stopRun(live.runId);
    } catch {
      toast.error("停止失败");
    }
  };

  /**
   * The assistant's way to the run dialog: refused for built-in or running
   * flows and, once saving has finished, while the service reports issues.
   */
  const openRun = async (settle: () => Promise<boolean>, issues: () => Issue[], open: () => void): Promise<{ opened: boolean; reason?: string }> => {
    if (record?.builtin === true) return { opened: false, reason: "内置创作流不能在这里运行" };
    if (running) return { opened: false, reason: "这个创作流正在运行，等这次跑完" };
    await settle();
    const now = issues();
    if (now.length > 0) return { opened: false, reason: `还有问题没解决：${now[0].message}` };
    open();
    return { opened: true };
  };

  const describe = (d: TemplateDocument | null, catalog: Catalog | null): ApiObject => {
    const label = (id: string) => {
      const n = d?.nodes.find((x) => x.id === id);
      return n ? nodeTitle(catalog, n) : id;
    };
    if (live) {
      const nodes = Object.entries(live.nodes).map(([id, s]) => ({ id, label: label(id), state: s.state, done: s.done, total: s.total, failed: s.failed, error: s.error ?? null }));
      return { state: live.state, done: live.done, total: live.total, nodes, error: live.error ?? null };
    }
    if (!lastRun) return { state: null, note: "还没运行过" };
    const nodes = Object.entries(nodeStates(lastRun.progress)).map(([id, s]) => ({ id, label: label(id), ...s }));
    return { state: lastRun.state ?? null, nodes, outputs: lastRun.outputs ?? null, error: lastRun.error ?? null, created_at: lastRun.created_at ?? null };
  };

  return { states, outputs, items, running, stop, openRun, describe };
}
