// Texts and layout of the cards of work the agent started: browser tasks,
// pipelines and shown assets.
import { clockTime } from "../../ui/formats";

export const TASK_STATUS: Record<string, string> = {
  queued: "排队中",
  running: "运行中",
  paused: "等你回答",
  succeeded: "已完成",
  failed: "失败",
  needs_human: "需要你处理",
};

export const TASK_FAILURES: Record<string, string> = {
  timeout: "超时",
  node_lost: "浏览器节点断开",
  cancelled: "已停止",
  proxy: "网络线路不可用",
  agent_budget_exceeded: "步数用完",
  agent_unfinished: "没做完",
  invalid_result: "结果格式不合格",
  browser_closed: "浏览器页面被关闭",
  restarted: "系统重启，任务中断",
};

/** Statuses of a browser task that is still at work (its card reloads). */
export const LIVE_TASK = new Set(["queued", "running", "paused"]);

export interface BrowserTask {
  status?: string;
  error?: string;
  error_code?: string;
}

/** The status text of a browser task's card. */
export function taskStatusText(task: BrowserTask): string {
  const status = task.status ?? "";
  if (status === "failed" && task.error_code && TASK_FAILURES[task.error_code]) return TASK_FAILURES[task.error_code];
  if (status === "paused" && (task.error ?? "").startsWith("步数用完")) return "等待续步";
  return TASK_STATUS[status] ?? status;
}

export const RUN_STATUS: Record<string, string> = {
  queued: "排队中",
  generating: "生成中",
  ready: "待发布",
  scheduled: "待发布",
  publishing: "发布中",
  succeeded: "已完成",
  failed: "失败",
  skipped: "跳过",
  cancelled: "已停止",
};

/** Run statuses that keep a pipeline's stop button. */
export const ACTIVE_RUN = new Set(["queued", "generating", "ready", "scheduled", "publishing"]);

export interface PipelineRun {
  status?: string;
  step?: number;
  not_before?: string;
}

export interface Pipeline {
  status?: string;
  steps?: string[];
  runs?: PipelineRun[];
}

/** The state text of one run of a pipeline. */
export function runStateText(run: PipelineRun, pipeline: Pipeline, now: Date = new Date()): string {
  const status = run.status ?? "";
  const steps = Array.isArray(pipeline.steps) ? pipeline.steps : [];
  if (status === "scheduled" && run.not_before) {
    const at = clockTime(run.not_before, now);
    if (at) return `${at} 发布`;
  }
  const hasCollect = steps.includes("collect");
  const collecting = (typeof run.step === "number" && steps[run.step] === "collect") || (status === "succeeded" && hasCollect);
  if (collecting && (status === "ready" || status === "scheduled")) return "待采集";
  if (collecting && status === "publishing") return "采集中";
  if (status === "succeeded") return hasCollect ? "已采集" : steps.includes("publish") ? "已发布" : "已生成";
  return RUN_STATUS[status] ?? status;
}

/** The header state of a pipeline: the stop button while some run is active, else a text. */
export function pipelineState(pipeline: Pipeline): "stop" | string {
  if (pipeline.status === "running" && (pipeline.runs ?? []).some((r) => ACTIVE_RUN.has(r.status ?? ""))) return "stop";
  if (pipeline.status === "cancelled") return "已停止";
  return pipeline.status === "running" ? "处理中" : "已结束";
}

/** Columns and card width of a gallery of shown assets. */
export function galleryLayout(count: number): { columns: number; width: number } {
  const columns = count <= 1 ? 1 : count === 2 || count === 4 ? 2 : count <= 9 ? 3 : 4;
  return { columns, width: columns === 1 ? 420 : columns === 2 ? 400 : 520 };
}
