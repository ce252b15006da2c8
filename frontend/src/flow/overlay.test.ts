import { describe, expect, it } from "vitest";
import { runStates, runStateText, type NodeRunState } from "./overlay";
import { doc, node } from "./fixture.test-data";

const s = (state: NodeRunState["state"], total: number, done: number, failed: number): NodeRunState => ({ state, total, done, failed });

describe("run overlay", () => {
  it.each([
    ["running when any child runs", [s("done", 3, 3, 0), s("running", 5, 1, 0)], s("running", 5, 1, 0)],
    ["failed only when every child failed", [s("failed", 2, 0, 2), s("failed", 1, 0, 1)], s("failed", 2, 0, 2)],
    ["done when all finished and some succeeded", [s("failed", 2, 0, 2), s("done", 2, 2, 0)], s("done", 2, 0, 2)],
    ["waiting otherwise", [s("done", 1, 1, 0), s("waiting", 0, 0, 0)], s("waiting", 1, 0, 0)],
  ])("a container is %s", (_name, children, expected) => {
    const d = doc([node("n3", "box"), node("n4", "write", { parent: "n3" }), node("n5", "write", { parent: "n3" })]);
    expect(runStates(d, { n4: children[0], n5: children[1] }).n3).toEqual(expected);
  });

  it.each([
    [s("waiting", 0, 0, 0), "等待"],
    [s("running", 4, 1, 1), "运行中 2/4"],
    [s("done", 0, 0, 0), "跳过"],
    [s("done", 3, 3, 0), "完成"],
    [s("done", 3, 1, 2), "完成 1/3"],
    [s("failed", 1, 0, 1), "失败"],
  ])("%j reads %s", (state, text) => {
    expect(runStateText(state)).toBe(text);
  });
});
