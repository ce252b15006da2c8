import { describe, expect, it } from "vitest";
import { appendPage, conclusionChanges, isBusy, pickScope, reloadLimit, resultParts, scopeChoices, scopeLabels } from "./model";

describe("scope picker", () => {
  it.each([
    { name: "a scope after the whole account drops it", chosen: [], key: "prj", want: ["prj"] },
    { name: "a second scope is added", chosen: ["prj"], key: "emp", want: ["prj", "emp"] },
    { name: "a chosen scope is removed again", chosen: ["prj", "emp"], key: "prj", want: ["emp"] },
    { name: "the whole account clears all", chosen: ["prj", "emp"], key: "account", want: [] },
    { name: "a stray account key is dropped", chosen: ["account"], key: "prj", want: ["prj"] },
  ])("$name", ({ chosen, key, want }) => {
    expect(pickScope(chosen, key)).toEqual(want);
  });

  it("offers the whole account first, the listed scopes and a chosen one no longer listed", () => {
    expect(scopeChoices([{ key: "account", label: "账号通用" }, { key: "prj", label: "春季新品" }], ["gone"]).map((s) => s.key)).toEqual(["account", "prj", "gone"]);
  });

  it("an empty scope list reads as the whole account", () => {
    expect(scopeLabels([])).toEqual(["账号通用"]);
    expect(scopeLabels(undefined)).toEqual(["账号通用"]);
  });
});

describe("conclusionChanges", () => {
  const custom = { id: "m", kind: "custom", name: "客户", source_query: "客户最在意什么", scopes: [{ key: "a", label: "A" }, { key: "b", label: "B" }], content: "x" };
  const form = { name: "客户", question: "客户最在意什么", scopes: ["b", "a"], content: "x", inContext: true };

  it("sends nothing when nothing changed, scopes compared as sorted keys", () => {
    expect(conclusionChanges(custom, form)).toEqual({});
  });

  it("sends the trimmed name and question, the scopes and the content that changed", () => {
    expect(conclusionChanges(custom, { ...form, name: " 新客户 ", scopes: ["a"], content: "y" })).toEqual({ content: "y", name: "新客户", scopes: ["a"] });
  });

  it("a kept conclusion of another kind sends only its content", () => {
    expect(conclusionChanges({ ...custom, kind: "account" }, { ...form, name: "改了", content: "z" })).toEqual({ content: "z" });
  });
});

describe("lists", () => {
  it.each([
    [0, 50],
    [120, 120],
    [900, 500],
  ])("a reload with %i shown fetches %i", (shown, want) => {
    expect(reloadLimit(shown)).toBe(want);
  });

  it("appends a page without repeating memories already listed", () => {
    expect(appendPage([{ id: "a" }, { id: "b" }], [{ id: "b" }, { id: "c" }]).map((u) => u.id)).toEqual(["a", "b", "c"]);
  });

  it("labels the non-zero result counts and keeps unknown keys", () => {
    expect(resultParts({ facts: 2, observations_created: 0, custom_key: 1 })).toEqual(["事实 2", "custom_key 1"]);
  });
});

describe("isBusy", () => {
  it.each([
    { name: "idle", o: { pending_jobs: 0 }, m: [{ id: "m" }], j: [{ id: "j", status: "done" }], want: false },
    { name: "pending jobs", o: { pending_jobs: 1 }, m: [], j: [], want: true },
    { name: "a refreshing conclusion", o: {}, m: [{ id: "m", refreshing: true }], j: [], want: true },
    { name: "a queued job", o: {}, m: [], j: [{ id: "j", status: "queued" }], want: true },
  ])("$name", ({ o, m, j, want }) => {
    expect(isBusy(o, m, j)).toBe(want);
  });
});
