// Flow runs as every view sees them: one store per page life, fed by the
// shell's run events (`template://state`, `template://event`), by the service's
// "template.run" events and by runs started here; plus starting, stopping and
// the node caches (this computer's and the service's).
//
// API for views:
//   startRun(templateId, definition, inputs) → run id (recorded under its flow)
//   stopRun(runId)                           → stops a local run (desktop mode)
//   useRunOf(templateId)                     → the flow's last run, or undefined
//   useRuns()                                → every run by id
//   isLive(run)                              → queued or running
//   applyRunState / applyRunEvent / applyServerRun → the store's update rules
// Subscribing through useRunOf/useRuns installs the native listeners once.
import { useEffect } from "react";
import { create } from "zustand";
import { api } from "../api";
import { isDesktop, listenDesktop } from "../lib/bridge";
import { onTemplateRun } from "../lib/eventStream";
import { type DisplayItem, displayItems } from "./results";
import { templateNative } from "./native";
import type { TemplateDocument } from "./types";

export type RunState = "queued" | "running" | "done" | "failed" | "cancelled";
export type NodeState = "waiting" | "running" | "done" | "failed";

export interface NodeRun {
  state: NodeState;
  total: number;
  done: number;
  failed: number;
  error?: string;
}

export interface ItemResult {
  ok: boolean;
  error?: string;
  outputs: DisplayItem[];
}

export interface RunRecord {
  runId: string;
  templateId: string;
  state: RunState;
  done: number;
  total: number;
  error?: string;
  nodes: Record<string, NodeRun>;
  /** Node id → the latest display items, at most OUTPUTS_KEPT. */
  outputs: Record<string, DisplayItem[]>;
  /** Node id → item index → its result. */
  items: Record<string, Record<number, ItemResult>>;
  /** Order of first sight, for "the last run of a flow". */
  seq: number;
}

export const OUTPUTS_KEPT = 6;

export const RUN_STATUS: Record<RunState, { label: string; color: string }> = {
  queued: { label: "排队中", color: "orange" },
  running: { label: "运行中", color: "blue" },
  done: { label: "完成", color: "green" },
  failed: { label: "失败", color: "red" },
  cancelled: { label: "已停止", color: "gray" },
};

const RUN_STATES = new Set<string>(Object.keys(RUN_STATUS));
const NODE_STATES = new Set<string>(["waiting", "running", "done", "failed"]);

export interface RunStore {
  runs: Record<string, RunRecord>;
}

export const useRunStore = create<RunStore>(() => ({ runs: {} }));

let nextSeq = 1;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function blankRun(runId: string, templateId: string, state: RunState): RunRecord {
  return { runId, templateId, state, done: 0, total: 0, nodes: {}, outputs: {}, items: {}, seq: nextSeq++ };
}

function update(runId: string, fn: (run: RunRecord | undefined) => RunRecord | undefined): void {
  useRunStore.setState((s) => {
    const next = fn(s.runs[runId]);
    return next === undefined || next === s.runs[runId] ? s : { runs: { ...s.runs, [runId]: next } };
  });
}

/** Records a run started here under its flow, queued until the shell reports. */
export function recordRun(runId: string, templateId: string): void {
  update(runId, (run) => run ?? blankRun(runId, templateId, "queued"));
}

/** A `template://state` payload: state, counts and error are replaced; the flow is kept or taken from it. */
export function applyRunState(payload: unknown): void {
  if (!isObject(payload)) return;
  const runId = text(payload.run_id);
  const state = String(payload.state);
  if (!runId || !RUN_STATES.has(state)) return;
  update(runId, (run) => ({
    ...(run ?? blankRun(runId, text(payload.template_id) ?? "", state as RunState)),
    templateId: run?.templateId || text(payload.template_id) || "",
    state: state as RunState,
    done: num(payload.done),
    total: num(payload.total),
    error: text(payload.error),
  }));
}

/** The node record after one engine event. */
export function nextNodeRun(node: NodeRun | undefined, event: Record<string, unknown>): NodeRun {
  const n: NodeRun = node ?? { state: "waiting", total: 0, done: 0, failed: 0 };
  switch (event.event) {
    case "node_started":
      return { ...n, state: "running", total: Math.max(n.total, num(event.total)) };
    case "item_done": {
      const ok = event.ok === true;
      const done = n.done + (ok ? 1 : 0);
      const failed = n.failed + (ok ? 0 : 1);
      const finished = done + failed >= n.total;
      const state: NodeState = finished ? (done === 0 ? "failed" : "done") : "running";
      return { ...n, done, failed, state, error: text(event.error) ?? n.error };
    }
    case "node_done": {
      const done = num(event.done);
      const failed = num(event.failed);
      return { ...n, done, failed, state: done === 0 && failed > 0 ? "failed" : "done" };
    }
    default:
      return n;
  }
}

/** A `template://event` payload {run_id, event}: the node's record changes; outputs are kept. */
export function applyRunEvent(payload: unknown): void {
  if (!isObject(payload) || !isObject(payload.event)) return;
  const runId = text(payload.run_id);
  const event = payload.event;
  const node = text(event.node);
  if (!runId || !node || !["node_started", "item_done", "node_done"].includes(String(event.event))) return;
  update(runId, (found) => {
    const run = found ?? blankRun(runId, text(payload.template_id) ?? "", "running");
    const next: RunRecord = { ...run, nodes: { ...run.nodes, [node]: nextNodeRun(run.nodes[node], event) } };
    if (event.event === "item_done") {
      const outputs = displayItems(event.outputs);
      const index = num(event.index);
      next.items = { ...run.items, [node]: { ...(run.items[node] ?? {}), [index]: { ok: event.ok === true, error: text(event.error), outputs } } };
      if (outputs.length > 0) next.outputs = { ...run.outputs, [node]: [...(run.outputs[node] ?? []), ...outputs].slice(-OUTPUTS_KEPT) };
    }
    return next;
  });
}

function nodeOf(v: unknown): Partial<NodeRun> | null {
  if (!isObject(v)) return null;
  const state = String(v.state ?? v.status);
  const out: Partial<NodeRun> = {};
  if (NODE_STATES.has(state)) out.state = state as NodeState;
  for (const k of ["total", "done", "failed"] as const) if (typeof v[k] === "number") out[k] = v[k] as number;
  if (typeof v.error === "string") out.error = v.error;
  return out;
}

/**
 * A run the service reports ("template.run"): {run_id, template_id, state,
 * done, total, error, nodes}, at the top level or under `run`. The members it
 * carries replace the known ones; its nodes merge over the known nodes.
 */
export function applyServerRun(data: unknown): void {
  if (!isObject(data)) return;
  const r = isObject(data.run) ? data.run : data;
  const runId = text(r.run_id) ?? text(r.id);
  if (!runId) return;
  const state = String(r.state ?? r.status);
  const progress = isObject(r.progress) ? r.progress : {};
  update(runId, (found) => {
    const templateId = text(r.template_id) ?? "";
    const run = found ?? blankRun(runId, templateId, RUN_STATES.has(state) ? (state as RunState) : "running");
    const next: RunRecord = { ...run, templateId: run.templateId || templateId };
    if (RUN_STATES.has(state)) next.state = state as RunState;
    const done = r.done ?? progress.done;
    const total = r.total ?? progress.total;
    if (typeof done === "number") next.done = done;
    if (typeof total === "number") next.total = total;
    if ("error" in r) next.error = text(r.error);
    const nodes = isObject(r.nodes) ? r.nodes : isObject(progress.nodes) ? progress.nodes : null;
    if (nodes) {
      next.nodes = { ...run.nodes };
      for (const [id, v] of Object.entries(nodes)) {
        const part = nodeOf(v);
        if (part) next.nodes[id] = { ...(run.nodes[id] ?? { state: "waiting", total: 0, done: 0, failed: 0 }), ...part };
      }
    }
    return next;
  });
}

export const isLive = (run: Pick<RunRecord, "state"> | undefined | null) => run?.state === "queued" || run?.state === "running";

/** The flow's last run in the store (the one first seen last). */
export function lastRunOf(runs: Record<string, RunRecord>, templateId: string): RunRecord | undefined {
  let last: RunRecord | undefined;
  for (const run of Object.values(runs)) if (run.templateId === templateId && (!last || run.seq > last.seq)) last = run;
  return last;
}

/** How many runs in the store have finished (done, failed or stopped). */
export function finishedCount(runs: Record<string, RunRecord>): number {
  return Object.values(runs).filter((r) => !isLive(r)).length;
}

let listening: Promise<void> | null = null;
let followingServer = false;

/** Feeds the service's "template.run" events into the store, once per page (the shell calls it at start). */
export function followServerRuns(): void {
  if (followingServer) return;
  followingServer = true;
  onTemplateRun(applyServerRun);
}

/** Installs the native run listeners and the event-stream hook, once per page. */
export function ensureRunListeners(): void {
  if (listening) return;
  followServerRuns();
  if (!isDesktop()) {
    listening = Promise.resolve();
    return;
  }
  listening = Promise.all([
    listenDesktop("template://state", (e) => applyRunState(e.payload)),
    listenDesktop("template://event", (e) => applyRunEvent(e.payload)),
  ]).then(
    () => undefined,
    () => undefined,
  );
}

/** Every run, by id. */
export function useRuns(): Record<string, RunRecord> {
  useEffect(ensureRunListeners, []);
  return useRunStore((s) => s.runs);
}

/** The flow's last run, or undefined. */
export function useRunOf(templateId: string | null | undefined): RunRecord | undefined {
  useEffect(ensureRunListeners, []);
  return useRunStore((s) => (templateId ? lastRunOf(s.runs, templateId) : undefined));
}

/** Starts a run on this computer and records it under its flow. */
export async function startRun(templateId: string, definition: TemplateDocument, inputs: Record<string, unknown>): Promise<string> {
  ensureRunListeners();
  const runId = await templateNative.runStart(templateId, definition, inputs);
  recordRun(String(runId), templateId);
  return String(runId);
}

/** Stops a run: the shell's own runs in desktop mode, else through the service. */
export async function stopRun(runId: string): Promise<void> {
  if (isDesktop()) await templateNative.runStop(runId);
  else await api.templates.cancelRun(runId);
}

export interface CacheEntryView {
  key: string;
  /** Milliseconds since the epoch, 0 when unknown. */
  at: number;
  place: "local" | "cloud";
  outputs: DisplayItem[];
}

/**
 * The cached results of a node: this computer's entries first (desktop mode),
 * then the service's whose keys are not local.
 */
export async function nodeCache(templateId: string, node: string): Promise<CacheEntryView[]> {
  const local: CacheEntryView[] = [];
  if (isDesktop()) {
    const entries = await templateNative.cacheEntries(templateId, node);
    for (const e of Array.isArray(entries) ? entries : []) {
      local.push({ key: String(e.key), at: num(e.at) * 1000, place: "local", outputs: displayItems(e.outputs) });
    }
  }
  const keys = new Set(local.map((e) => e.key));
  const calls = (await api.templates.cache(templateId, node)) as Record<string, unknown>[];
  const cloud = calls
    .filter((c) => isObject(c) && !keys.has(String(c.key)))
    .map((c): CacheEntryView => {
      const at = typeof c.at === "string" || typeof c.at === "number" ? new Date(c.at).getTime() : NaN;
      return { key: String(c.key), at: Number.isFinite(at) ? at : 0, place: "cloud", outputs: displayItems(c.outputs) };
    });
  return [...local, ...cloud];
}

/** Clears a node's cache (one entry with a key) at the service, then on this computer. */
export async function clearNodeCache(templateId: string, node: string | null, key?: string | null): Promise<void> {
  await api.templates.clearCache(templateId, node ?? undefined, node ? (key ?? undefined) : undefined);
  if (isDesktop()) {
    await templateNative.cacheForget(templateId, node ?? undefined, key ?? undefined);
  }
}

/** Clears every node's cache of a flow. */
export const clearFlowCache = (templateId: string) => clearNodeCache(templateId, null);

/** Forgets this computer's cache of a flow (a deleted flow); failures are ignored. */
export async function forgetLocalCache(templateId: string): Promise<void> {
  if (!isDesktop()) return;
  try {
    await templateNative.cacheForget(templateId);
  } catch {
    // A leftover cache is pruned later.
  }
}
