import { describe, expect, it } from "vitest";
import { emptyHistory, HISTORY_LIMIT, record, redo, undo } from "./history";
import { doc } from "./fixture.test-data";

const named = (name: string) => ({ ...doc([]), name });

describe("undo history", () => {
  it("changes within 600 ms make one step (typing a name letter by letter)", () => {
    let h = emptyHistory();
    const states = ["", "口", "口播", "口播稿"].map(named);
    h = record(h, states[0], 1000);
    h = record(h, states[1], 1400);
    h = record(h, states[2], 1900);
    expect(h.past).toEqual([states[0]]);
    const back = undo(h, states[3])!;
    expect(back.doc).toBe(states[0]);
    expect(redo(back.history, back.doc)!.doc).toBe(states[3]);
  });

  it("a pause starts a new step, a forced record always does, and a new change clears redo", () => {
    let h = emptyHistory();
    h = record(h, named("a"), 1000);
    h = record(h, named("b"), 2000);
    h = record(h, named("c"), 2100, true);
    expect(h.past.map((d) => d.name)).toEqual(["a", "b", "c"]);
    const back = undo(h, named("d"))!;
    expect(record(back.history, back.doc, 5000).future).toEqual([]);
  });

  it("keeps the newest 100 steps", () => {
    let h = emptyHistory();
    for (let i = 0; i < 130; i++) h = record(h, named(String(i)), i * 1000 + 1000);
    expect(h.past).toHaveLength(HISTORY_LIMIT);
    expect(h.past[0].name).toBe("30");
  });
});
