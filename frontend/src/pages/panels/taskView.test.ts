import { describe, expect, it } from "vitest";
import { mergeDocAnswer } from "./taskView";

describe("a saved document merged into the cached task", () => {
  const cached = { id: "p1", name: "任务", run: { status: "running" }, doc: [{ key: "a", value: 1 }], doc_rev: 3 };
  it.each([
    ["takes the document and revision of the answer, keeping the cached run", { doc: [{ key: "a", value: 2 }], doc_rev: 4, run: null }, { ...cached, doc: [{ key: "a", value: 2 }], doc_rev: 4 }],
    ["reads a revision named rev", { doc: [], rev: 5 }, { ...cached, doc: [], doc_rev: 5, rev: 5 }],
    ["keeps the document when the answer has none", { name: "新名字" }, { ...cached, name: "新名字" }],
    ["an empty answer changes nothing", undefined, cached],
  ])("%s", (_, answer, merged) => expect(mergeDocAnswer(cached, answer, "p1")).toEqual(merged));
});
