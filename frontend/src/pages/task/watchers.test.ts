import { describe, expect, it } from "vitest";
import type { ChatItem, ToolStep } from "../../lib/agentSession";
import { isEndedTasksNotice, newWatch, stepEffects, watchItems } from "./watchers";

const step = (callId: string, name: string, args: unknown = {}, ok: boolean | null = true): ToolStep => ({
  callId,
  name,
  args,
  destructive: false,
  result: ok === null ? undefined : { ok, value: {}, content: "{}" },
});
const turn = (id: string, steps: ToolStep[]): ChatItem => ({ kind: "assistant", id, content: "", steps });

describe("stepEffects", () => {
  it.each([
    ["project_doc reloads the task", step("a", "project_doc"), { reloadProject: true, reloadProjects: false, bumpData: false, reloadEmployees: false }],
    ["an employee's project_doc bumps data and employees", step("a", "project_doc", { employee_id: "e1" }), { reloadProject: false, reloadProjects: false, bumpData: true, reloadEmployees: true }],
    ["save_project reloads the task and the list", step("a", "save_project"), { reloadProject: true, reloadProjects: true, bumpData: false, reloadEmployees: false }],
    ["project_data bumps data", step("a", "project_data"), { reloadProject: false, reloadProjects: false, bumpData: true, reloadEmployees: false }],
    ["metrics of an employee", step("a", "metrics", { employee_id: "e2" }), { reloadProject: false, reloadProjects: false, bumpData: true, reloadEmployees: true }],
    ["a failed step does nothing", step("a", "project_data", {}, false), null],
    ["a running step does nothing", step("a", "save_project", {}, null), null],
    ["other tools do nothing", step("a", "search"), null],
  ])("%s", (_, s, effects) => expect(stepEffects(s)).toEqual(effects));
});

it.each([
  ["以下 3 个任务已结束：上架、发布、采集", true],
  ["任务 上架新品 已完成。这是系统通知，不是用户的发言：请查看结果", true],
  ["任务 上架新品（小美）暂停提问：验证码。这是系统通知，不是用户的发言：", false],
  ["已压缩更早的对话", false],
])("ended-task notice %j → %s", (text, hit) => expect(isEndedTasksNotice(text)).toBe(hit));

it("acts only on steps and notices that arrive after the first look", () => {
  const watch = newWatch();
  const old: ChatItem[] = [turn("m1", [step("c1", "save_project")]), { kind: "system", id: "s1", content: "以下 1 个任务已结束：上架" }];
  expect(watchItems(watch, old, [])).toMatchObject({ reloadProject: false, notices: 0 });
  // The same items again, and a step still running: nothing.
  expect(watchItems(watch, old, [step("c2", "project_data", {}, null)])).toMatchObject({ bumpData: false, notices: 0 });
  const later = [...old, turn("m2", [step("c2", "project_data")]), { kind: "system", id: "s2", content: "以下 2 个任务已结束：发布" } as ChatItem];
  expect(watchItems(watch, later, [])).toEqual({ reloadProject: false, reloadProjects: false, bumpData: true, reloadEmployees: false, notices: 1 });
  expect(watchItems(watch, later, [])).toMatchObject({ bumpData: false, notices: 0 });
});
