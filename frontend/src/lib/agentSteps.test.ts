import { describe, expect, it } from "vitest";
import type { ChatItem, StepResult, ToolStep } from "./agentSession";
import { lastAutoModel, mergeAsks, pipelineOf, resultPreview, resultText, screenshotOf, shownAssetsOf, stepSummary, taskOf } from "./agentSteps";

const step = (name: string, args: unknown, value?: unknown, ok = true): ToolStep => ({
  callId: "c",
  name,
  args,
  destructive: false,
  result: value === undefined ? undefined : { ok, value, content: typeof value === "string" ? value : JSON.stringify(value, null, 2) },
});

describe("stepSummary", () => {
  it.each([
    [
      "employee call with its inner arguments, confirm left out",
      step("employee_call", { tool: "publish", platform_code: "douyin", args: { title: "秋季\n新品", confirm: true, n: 3 } }),
      { title: "publish", context: ["douyin"], detail: "title=秋季 新品 n=3" },
    ],
    [
      "employee call values cut at 40, at 60 for run",
      step("employee_call", { tool: "run", args: { task: "字".repeat(70) } }),
      { title: "run", context: [], detail: `task=${"字".repeat(60)}…` },
    ],
    ["employee call without a tool", step("employee_call", { args: { q: "x".repeat(41) } }), { title: "employee_call", context: [], detail: `q=${"x".repeat(40)}…` }],
    ["employee tools name the employee", step("employee_tools", { employee_id: "e1", platform_code: "xhs" }), { title: "employee_tools", context: ["小美", "xhs"], detail: "" }],
    ["an unknown employee by id", step("employee_tools", { employee_id: "e9" }), { title: "employee_tools", context: ["e9"], detail: "" }],
    ["other steps as key: value pairs", step("search", { q: "咖啡  店", confirm: true, limit: 5, tags: ["a"] }), { title: "search", context: [], detail: 'q: 咖啡 店  limit: 5  tags: ["a"]' }],
    ["text arguments cut at 120", step("note", "文".repeat(130)), { title: "note", context: [], detail: `${"文".repeat(120)}…` }],
  ])("%s", (_, s, expected) => expect(stepSummary(s, { e1: "小美" })).toEqual(expected));
});

describe("resultPreview and resultText", () => {
  const r = (value: unknown, ok = true): StepResult => ({ ok, value, content: typeof value === "string" ? value : JSON.stringify(value, null, 2) });
  it.each([
    ["no result", undefined, { shot: false, text: "" }],
    ["text as it is, whitespace collapsed", r("第一行\n  第二行"), { shot: false, text: "第一行 第二行" }],
    ["a screenshot replaced and reported", r({ ok: true, image_b64: "AAAA", title: "首页" }), { shot: true, text: '{"ok":true,"image_b64":"截图","title":"首页"}' }],
    ["a page record gives its note", r({ ok: true, content: { page: "p1", note: "已登录" } }), { shot: false, text: "已登录" }],
    ["a page record's note may sit on the value", r({ note: "外层说明", content: { page: "p1" } }), { shot: false, text: "外层说明" }],
    ["a page record without note as pairs", r({ page: "p1", url: "https://a.test/" + "x".repeat(70), n: 2 }), { shot: false, text: `url=https://a.test/${"x".repeat(45)}… n=2` }],
    ["cut at 160", r("字".repeat(170)), { shot: false, text: `${"字".repeat(160)}…` }],
  ])("%s", (_, result, expected) => expect(resultPreview(result)).toEqual(expected));

  it("the full result hides screenshots at any depth and keeps text as it is", () => {
    expect(JSON.parse(resultText(r({ shots: [{ image_b64: "AAAA", n: 1 }] })))).toEqual({ shots: [{ image_b64: "截图", n: 1 }] });
    expect(resultText(r("纯文本\n结果"))).toBe("纯文本\n结果");
  });
});

describe("work started by steps", () => {
  it.each([
    ["a browser task", taskOf(step("employee_call", {}, { ok: true, task_id: "t1" })), "t1"],
    ["a browser task inside content", taskOf(step("employee_call", {}, { content: { task_id: "t2" } })), "t2"],
    ["no task from another tool", taskOf(step("search", {}, { task_id: "t1" })), null],
    ["a pipeline", pipelineOf(step("run_pipeline", {}, { id: "pl1" })), "pl1"],
    ["a preview starts no pipeline", pipelineOf(step("run_pipeline", {}, { id: "pl1", preview: true })), null],
    ["a failed pipeline", pipelineOf(step("run_pipeline", {}, { id: "pl1", error: "额度不足" }, false)), null],
    ["shown assets", shownAssetsOf(step("show_assets", {}, { shown_assets: { asset_ids: ["a1", "", "a2"], caption: "备选" } })), { ids: ["a1", "a2"], caption: "备选" }],
    ["no shown assets without ids", shownAssetsOf(step("show_assets", {}, { shown_assets: { asset_ids: [""] } })), null],
    [
      "a screenshot",
      screenshotOf(step("show_screenshot", {}, { shown: { evidence_key: "k1", caption: "登录页", employee_name: "小美", employee_id: "e1" } })),
      { key: "k1", caption: "登录页", employeeName: "小美", employeeId: "e1" },
    ],
    ["no screenshot without a key", screenshotOf(step("show_screenshot", {}, { shown: { caption: "x" } })), null],
  ])("%s", (_, got, expected) => expect(got).toEqual(expected));
});

describe("timeline", () => {
  const items: ChatItem[] = [
    { kind: "user", id: "u1", content: "a", time: "2026-12-01T10:00:00Z" },
    { kind: "system", id: "s1", content: "通知" },
    { kind: "assistant", id: "a1", content: "b", time: "2026-12-01T10:05:00Z", steps: [], autoModelId: "m-old" },
    { kind: "assistant", id: "a2", content: "c", time: "2026-12-01T10:10:00Z", steps: [] },
  ];
  const ask = (id: string, asked_at: string, pending = false) => ({ id, asked_at, pending });

  it("places answered questions by time and leaves pending ones out", () => {
    const merged = mergeAsks(items, [ask("late", "2026-12-01T11:00:00Z"), ask("mid", "2026-12-01T10:07:00Z"), ask("open", "2026-12-01T10:01:00Z", true)], false);
    expect(merged.map((i) => i.id)).toEqual(["u1", "s1", "a1", "ask:mid", "a2", "ask:late"]);
  });

  it("leaves out questions older than the loaded history while more is unloaded", () => {
    const early = ask("early", "2026-12-01T09:00:00Z");
    expect(mergeAsks(items, [early], true).map((i) => i.id)).not.toContain("ask:early");
    expect(mergeAsks(items, [early], false)[0].id).toBe("ask:early");
  });

  it("names the model chosen last on automatic", () => {
    expect(lastAutoModel(items)).toBe("m-old");
    expect(lastAutoModel([...items, { kind: "assistant", id: "a3", content: "", steps: [], autoModelId: "m-new" }])).toBe("m-new");
    expect(lastAutoModel([])).toBeUndefined();
  });
});
