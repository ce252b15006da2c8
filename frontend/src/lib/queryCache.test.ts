// The shared query cache: structural sharing, the entry limit, prefixes and
// the order of a load's answer against later writes.
import { beforeEach, describe, expect, it, vi } from "vitest";

let cache: typeof import("./queryCache");
beforeEach(async () => {
  vi.resetModules();
  cache = await import("./queryCache");
});

describe("query cache", () => {
  it("keeps unchanged parts as the same objects and leaves equal data untouched", () => {
    const first = cache.cacheSet("projects:list", [{ id: "a", run: { status: "busy" } }, { id: "b" }]);
    const at = cache.cacheTime("projects:list");
    const same = cache.cacheSet("projects:list", [{ id: "a", run: { status: "busy" } }, { id: "b" }]);
    expect(same).toBe(first);
    expect(cache.cacheTime("projects:list")).toBe(at);
    const next = cache.cacheSet("projects:list", [{ id: "a", run: { status: "idle" } }, { id: "b" }]);
    expect(next).not.toBe(first);
    expect(next[1]).toBe(first[1]);
    expect(next[0].run).not.toBe(first[0].run);
  });

  it("replaces what is not a plain object or array", () => {
    const d1 = new Date(0);
    cache.cacheSet("k", { at: d1 });
    const out = cache.cacheSet("k", { at: new Date(0) });
    expect(out.at).not.toBe(d1);
  });

  it("drops the entry written longest ago when the 97th key is written", () => {
    for (let i = 0; i < 96; i++) cache.cacheSet(`k${i}`, i);
    cache.cacheSet("k0", "rewritten"); // moves k0 to the end
    cache.cacheSet("k96", 96);
    expect(cache.cacheGet("k1")).toBeUndefined();
    expect(cache.cacheGet("k0")).toBe("rewritten");
    expect(cache.cacheGet("k96")).toBe(96);
  });

  it("drops by key, by prefix, and everything with the empty prefix", () => {
    for (const k of ["session:p1", "session:p1:more", "session:p2", "project:p1"]) cache.cacheSet(k, 1);
    cache.cacheDrop("session:p1", { prefix: true });
    expect(["session:p1", "session:p1:more", "session:p2"].map((k) => cache.cacheGet(k))).toEqual([undefined, undefined, 1]);
    cache.cacheDrop("project:p1");
    expect(cache.cacheGet("project:p1")).toBeUndefined();
    cache.cacheDrop("", { prefix: true });
    expect(cache.cacheGet("session:p2")).toBeUndefined();
  });

  // Each case: loads are sent ("send a"), answered ("answer a") or the key is written by a change ("write").
  it.each([
    { name: "a change written while a load is out wins over the load's answer", steps: ["send a", "write", "answer a"], shown: "write" },
    { name: "a load sent after a change replaces it", steps: ["write", "send a", "answer a"], shown: "a" },
    { name: "of two loads, the later sent wins though it answers first", steps: ["send a", "send b", "answer b", "answer a"], shown: "b" },
    { name: "of two loads answered in order, the later wins", steps: ["send a", "send b", "answer a", "answer b"], shown: "b" },
  ])("$name", ({ steps, shown }) => {
    const sent = new Map<string, number>();
    for (const step of steps) {
      const [verb, load] = step.split(" ");
      if (verb === "send") sent.set(load, cache.cacheMoment());
      else if (verb === "answer") cache.cacheSet("run", { from: load }, sent.get(load));
      else cache.cacheSet("run", { from: "write" });
    }
    expect(cache.cacheGet("run")).toEqual({ from: shown });
  });

  it("a dropped answer gives back the entry as it is, and a write after it still counts", () => {
    const sent = cache.cacheMoment();
    const written = cache.cacheSet("run", { status: "cancelled" });
    expect(cache.cacheSet("run", { status: "running" }, sent)).toBe(written);
    expect(cache.cacheSet("run", { status: "done" })).toEqual({ status: "done" });
  });
});
