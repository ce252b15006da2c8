import { describe, expect, it } from "vitest";
import { galleryLayout, pipelineState, runStateText, taskStatusText } from "./cards";

describe("browser task status", () => {
  it.each([
    [{ status: "running" }, "运行中"],
    [{ status: "paused" }, "等你回答"],
    [{ status: "paused", error: "步数用完，等待续步" }, "等待续步"],
    [{ status: "failed", error_code: "node_lost" }, "浏览器节点断开"],
    [{ status: "failed", error_code: "restarted" }, "系统重启，任务中断"],
    [{ status: "failed", error_code: "something_new" }, "失败"],
    [{ status: "needs_human" }, "需要你处理"],
  ])("%j → %s", (task, text) => expect(taskStatusText(task)).toBe(text));
});

describe("pipeline runs", () => {
  const now = new Date(2026, 11, 13, 9, 0);
  const today = new Date(2026, 11, 13, 18, 30).toISOString();
  const later = new Date(2026, 11, 15, 8, 5).toISOString();
  const plain = { steps: ["generate", "publish"] };
  const collect = { steps: ["generate", "collect"] };
  it.each([
    ["scheduled today", { status: "scheduled", not_before: today }, plain, "18:30 发布"],
    ["scheduled another day", { status: "scheduled", not_before: later }, plain, "12-15 08:05 发布"],
    ["waiting to collect", { status: "ready", step: 1 }, collect, "待采集"],
    ["collecting", { status: "publishing", step: 1 }, collect, "采集中"],
    ["collected", { status: "succeeded", step: 0 }, collect, "已采集"],
    ["published", { status: "succeeded" }, plain, "已发布"],
    ["generated only", { status: "succeeded" }, { steps: ["generate"] }, "已生成"],
    ["publishing", { status: "publishing", step: 1 }, plain, "发布中"],
    ["skipped", { status: "skipped" }, plain, "跳过"],
  ])("%s", (_, run, pipeline, text) => expect(runStateText(run, pipeline, now)).toBe(text));

  it("offers stop only while the pipeline runs and some run is still active", () => {
    const runs = (...s: string[]) => s.map((status) => ({ status }));
    expect(pipelineState({ status: "running", runs: runs("succeeded", "scheduled") })).toBe("stop");
    expect(pipelineState({ status: "running", runs: runs("succeeded", "failed") })).toBe("处理中");
    expect(pipelineState({ status: "cancelled", runs: runs("cancelled") })).toBe("已停止");
    expect(pipelineState({ status: "done", runs: [] })).toBe("已结束");
  });
});

it.each([
  [1, 1, 420],
  [2, 2, 400],
  [3, 3, 520],
  [4, 2, 400],
  [5, 3, 520],
  [9, 3, 520],
  [10, 4, 520],
])("%i shown assets: %i columns, %i px", (n, columns, width) => expect(galleryLayout(n)).toEqual({ columns, width }));
