import { describe, expect, it } from "vitest";
import {
  type Automation,
  type EditorForm,
  currentNode,
  deliverChoices,
  durationText,
  intervalChoices,
  intervalLabel,
  lastResult,
  newCondition,
  offeredDeliver,
  runSeconds,
  saveBody,
  scheduleText,
} from "./model";

describe("schedules", () => {
  it.each([
    [{ mode: "daily", time: "07:30" }, "每天 07:30"],
    [{ mode: "weekly", weekday: 6, time: "09:00" }, "每周日 09:00"],
    [{ mode: "weekly", weekday: 0, time: "18:05" }, "每周一 18:05"],
    [{ mode: "interval", minutes: 45 }, "每 45 分钟"],
    [{ mode: "interval", minutes: 30, window: { start: "09:00", end: "18:00" } }, "每 30 分钟 · 09:00–18:00"],
  ] as const)("%j reads %s", (s, text) => {
    expect(scheduleText(s)).toBe(text);
  });

  it("sorts an unusual stored interval in among the choices", () => {
    expect(intervalChoices(45)).toEqual([10, 15, 30, 45, 60, 120, 360, 720, 1440]);
    expect(intervalChoices(60)).toEqual([10, 15, 30, 60, 120, 360, 720, 1440]);
    expect([45, 60, 1440].map(intervalLabel)).toEqual(["45 分钟", "1 小时", "24 小时"]);
  });
});

const automation = (extra: Partial<Automation> = {}): Automation => ({
  id: "a1",
  name: "早报",
  trigger: "schedule",
  trigger_text: "每天 09:00",
  skills: [],
  employees: [],
  step_titles: ["收集", "写作", "发送"],
  enabled: true,
  running: false,
  step: 0,
  week_runs: 0,
  day_runs: [],
  runs: [],
  ...extra,
});

describe("runs", () => {
  it.each([
    ["ok", "ok"],
    ["running", null],
    ["skipped", null],
    ["failed", "failed"],
  ])("last status %s gives %s", (status, want) => {
    expect(lastResult(automation({ last_run: { status, started_at: "" } }))).toBe(want);
  });

  it("durations and the current node", () => {
    const run = { id: "r", started_at: "2026-12-12T01:00:00Z", status: "ok" };
    expect(runSeconds({ ...run, finished_at: "2026-12-12T01:01:05.900Z" })).toBe(65);
    expect(runSeconds(run)).toBe(0);
    expect([0, 59, 65].map(durationText)).toEqual(["0 秒", "59 秒", "1 分 5 秒"]);
    expect([
      currentNode(automation(), 3),
      currentNode(automation({ running: true, step: 0 }), 3),
      currentNode(automation({ running: true, step: 9 }), 3),
    ]).toEqual([0, 1, 3]);
  });
});

describe("event conditions and delivery", () => {
  it("adds at most five conditions, and none to an event without fields", () => {
    const fields = [{ key: "text" }];
    expect(newCondition(0, fields, false)).toEqual({ field: "text", op: "contains", value: "" });
    expect(newCondition(0, [], true)).toEqual({ field: "", op: "contains", value: "" });
    expect(newCondition(4, fields, false)).not.toBeNull();
    expect(newCondition(5, fields, false)).toBeNull();
    expect(newCondition(0, [], false)).toBeNull();
  });

  it("offers 原路回复 only for WeChat messages; a choice no longer offered reads as 不发", () => {
    const wx = [{ id: "e1", name: "小柯" }];
    expect(deliverChoices("weixin_bot.message", wx).map((c) => c.label)).toEqual(["原路回复", "小柯的微信", "不发"]);
    const other = deliverChoices("task.finished", wx);
    expect(other.map((c) => c.label)).toEqual(["小柯的微信", "不发"]);
    expect(offeredDeliver("source", other)).toBe("none");
    expect(offeredDeliver("channel:e1", other)).toBe("channel:e1");
  });
});

describe("save body", () => {
  const form: EditorForm = {
    name: " 早报 ",
    trigger: "schedule",
    schedule: { mode: "interval", minutes: 30, window: { start: "09:00", end: "18:00" } },
    event: null,
    request: "汇总资讯",
    brief: "",
    steps: "收集\n\n写作\n",
    skillIds: [],
    deliver: null,
    enabled: true,
  };
  it("a new automation sends everything, blank step lines dropped and the window kept", () => {
    expect(saveBody(form, null)).toEqual({
      name: "早报",
      trigger: "schedule",
      skill_ids: [],
      deliver: null,
      enabled: true,
      schedule: { mode: "interval", minutes: 30, window: { start: "09:00", end: "18:00" } },
      request: "汇总资讯",
      brief: "",
      steps: ["收集", "写作"],
    });
  });
  it("an edit leaves out the unchanged request, brief and steps", () => {
    const original = automation({ view: { request: "汇总资讯", brief: "", step_titles: ["收集", "写作"] } });
    const body = saveBody(form, original);
    expect(Object.keys(body).sort()).toEqual(["deliver", "enabled", "name", "schedule", "skill_ids", "trigger"]);
    expect(saveBody({ ...form, steps: "收集" }, original)).toMatchObject({ brief: "", steps: ["收集"] });
  });
});
