// The shared query cache: structural sharing, the entry limit and prefixes.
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
});
