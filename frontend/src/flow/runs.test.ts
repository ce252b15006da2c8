import { beforeEach, describe, expect, it } from "vitest";
import { type NodeRun, applyRunEvent, applyRunState, applyServerRun, lastRunOf, nextNodeRun, recordRun, useRunStore } from "./runs";

const runOf = (id: string) => useRunStore.getState().runs[id];

beforeEach(() => useRunStore.setState({ runs: {} }));

describe("node records", () => {
  const item = (ok: boolean, error?: string) => ({ event: "item_done", node: "n", index: 0, ok, error });
  const fold = (events: Record<string, unknown>[]) => events.reduce<NodeRun | undefined>((n, e) => nextNodeRun(n, e), undefined);

  it.each<[string, Record<string, unknown>[], Partial<NodeRun>]>([
    ["an item of a node never started ends it done", [item(true)], { state: "done", done: 1, failed: 0 }],
    ["a failed item of a node never started ends it failed", [item(false, "超时")], { state: "failed", done: 0, failed: 1, error: "超时" }],
    ["a started node runs until every item is in", [{ event: "node_started", node: "n", total: 3 }, item(true)], { state: "running", total: 3, done: 1 }],
    [
      "two failed and one done ends done with failed 2",
      [{ event: "node_started", node: "n", total: 3 }, item(false, "a"), item(true), item(false, "b")],
      { state: "done", done: 1, failed: 2, error: "b" },
    ],
    ["all three failed ends failed", [{ event: "node_started", node: "n", total: 3 }, item(false), item(false), item(false)], { state: "failed", failed: 3 }],
    ["a later start keeps the larger total", [{ event: "node_started", node: "n", total: 5 }, { event: "node_started", node: "n", total: 2 }], { total: 5, state: "running" }],
    ["node_done with only failures is failed", [{ event: "node_done", node: "n", done: 0, failed: 2 }], { state: "failed", done: 0, failed: 2 }],
    ["node_done with nothing at all is done", [{ event: "node_done", node: "n", done: 0, failed: 0 }], { state: "done" }],
    ["an unknown event changes nothing", [{ event: "node_paused", node: "n" }], { state: "waiting", total: 0 }],
  ])("%s", (_name, events, expected) => {
    expect(fold(events)).toMatchObject(expected);
  });
});

describe("the run store", () => {
  it("state events replace counts and keep the flow of a run started here", () => {
    recordRun("r1", "tpl_a");
    applyRunState({ run_id: "r1", template_id: "tpl_other", state: "running", done: 2, total: 5 });
    expect(runOf("r1")).toMatchObject({ templateId: "tpl_a", state: "running", done: 2, total: 5, error: undefined });
    applyRunState({ run_id: "r1", state: "failed", error: "没有 ffmpeg" });
    expect(runOf("r1")).toMatchObject({ state: "failed", done: 0, total: 0, error: "没有 ffmpeg" });
    applyRunState({ run_id: "r1", state: "exploded" });
    expect(runOf("r1").state).toBe("failed");
  });

  it("a node event of an unseen run records it as running, with the item's outputs (the last six)", () => {
    const media = (i: number) => ({ v: { type: "media", value: { kind: "image", loc: { at: "local", path: `/tmp/${i}.png` } } } });
    for (let i = 0; i < 8; i++) applyRunEvent({ run_id: "r2", event: { event: "item_done", node: "img", index: i, ok: true, outputs: media(i) } });
    const run = runOf("r2");
    expect(run.state).toBe("running");
    expect(run.outputs.img.map((o) => o.path)).toEqual([2, 3, 4, 5, 6, 7].map((i) => `/tmp/${i}.png`));
    expect(run.items.img[7]).toEqual({ ok: true, error: undefined, outputs: [{ kind: "image", path: "/tmp/7.png" }] });
  });

  it("a service report merges its nodes over the known ones, and the later report wins", () => {
    recordRun("r3", "tpl_b");
    applyRunEvent({ run_id: "r3", event: { event: "node_started", node: "a", total: 2 } });
    applyRunEvent({ run_id: "r3", event: { event: "node_started", node: "b", total: 1 } });
    applyServerRun({ type: "template.run", run_id: "r3", template_id: "tpl_b", state: "running", done: 1, total: 3, nodes: { b: { state: "done", done: 1 } } });
    let run = runOf("r3");
    expect(run.nodes.a).toMatchObject({ state: "running", total: 2 });
    expect(run.nodes.b).toMatchObject({ state: "done", done: 1, total: 1 });
    expect(run).toMatchObject({ done: 1, total: 3 });
    applyRunState({ run_id: "r3", state: "done", done: 3, total: 3 });
    run = runOf("r3");
    expect(run).toMatchObject({ state: "done", done: 3 });
  });

  it("takes the service's run under `run` with id and status, as the event stream sends it", () => {
    applyServerRun({ type: "template.run", run: { id: "r4", template_id: "tpl_c", status: "queued", progress: { done: 0, total: 4 } } });
    expect(runOf("r4")).toMatchObject({ templateId: "tpl_c", state: "queued", total: 4 });
    applyServerRun({ type: "template.run" });
    expect(Object.keys(useRunStore.getState().runs)).toEqual(["r4"]);
  });

  it("the last run of a flow is the one seen last", () => {
    recordRun("old", "tpl_d");
    recordRun("other", "tpl_e");
    recordRun("new", "tpl_d");
    applyRunState({ run_id: "old", state: "running" });
    expect(lastRunOf(useRunStore.getState().runs, "tpl_d")?.runId).toBe("new");
    expect(lastRunOf(useRunStore.getState().runs, "tpl_none")).toBeUndefined();
  });
});
