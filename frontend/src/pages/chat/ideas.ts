// Task ideas shown on an empty conversation: one entry per task (or "new" for
// the new-task page), generated on demand and refreshed quietly. Answers carry
// the entry's sequence number; a stale answer is dropped.
import { api } from "../../api";
import { isJsonObject } from "../../lib/errors";

export interface TaskIdea {
  key: string;
  kind: string;
  reason: string;
  label: string;
  prompt: string;
  project_id?: string;
}

const fallback = (key: string, label: string, prompt: string): TaskIdea => ({ key: `fallback:${key}`, kind: "growth", reason: "", label, prompt });

export const FALLBACK_IDEAS: TaskIdea[] = [
  fallback("accounts", "检查所有云端账号的登录状态", "检查所有云端账号员工的登录状态和健康度，需要我处理的列出来"),
  fallback("assets", "整理素材库里待发布的内容", "看看素材库里还有哪些待发布的内容，给我一份发布安排"),
  fallback("tasks", "看看最近的任务有没有失败", "看看最近 7 天的任务有没有失败的，告诉我原因和怎么处理"),
];

export const NEW_TASK_KEY = "new";

interface Entry {
  ideas: TaskIdea[] | null;
  generating: boolean;
  seq: number;
  listeners: Set<(ideas: TaskIdea[] | null) => void>;
}

const entries = new Map<string, Entry>();

function entry(key: string): Entry {
  let e = entries.get(key);
  if (!e) {
    e = { ideas: null, generating: false, seq: 0, listeners: new Set() };
    entries.set(key, e);
  }
  return e;
}

function notify(e: Entry) {
  for (const fn of e.listeners) fn(e.generating ? null : e.ideas);
}

/** Ideas of an answer; entries without a label or a prompt are dropped. */
export function readIdeas(list: unknown[]): TaskIdea[] {
  return list.filter(isJsonObject).flatMap((i, n) =>
    typeof i.label === "string" && typeof i.prompt === "string"
      ? [{ key: typeof i.key === "string" ? i.key : `idea-${n}`, kind: String(i.kind ?? "growth"), reason: String(i.reason ?? ""), label: i.label, prompt: i.prompt, project_id: typeof i.project_id === "string" ? i.project_id : undefined }]
      : [],
  );
}

const projectOf = (key: string) => (key === NEW_TASK_KEY ? undefined : key);

export async function generateIdeas(key: string): Promise<void> {
  const e = entry(key);
  if (e.generating) return;
  e.generating = true;
  const seq = ++e.seq;
  notify(e);
  let ideas: TaskIdea[];
  try {
    const found = readIdeas(await api.agent.taskIdeas({ refresh: true, projectId: projectOf(key) }));
    ideas = found.length ? found : FALLBACK_IDEAS;
  } catch {
    ideas = e.ideas ?? FALLBACK_IDEAS;
  }
  if (seq !== e.seq) return;
  e.ideas = ideas;
  e.generating = false;
  notify(e);
}

async function quietRefresh(key: string): Promise<void> {
  const e = entry(key);
  if (e.generating) return;
  const seq = ++e.seq;
  try {
    const found = readIdeas(await api.agent.taskIdeas({ projectId: projectOf(key) }));
    if (found.length && seq === e.seq && !e.generating) {
      e.ideas = found;
      notify(e);
    }
  } catch {
    // A quiet refresh keeps what is shown.
  }
}

/** Follows the ideas of a key: the cached ones at once, then a refresh or a generation. */
export function watchIdeas(key: string, fn: (ideas: TaskIdea[] | null) => void): () => void {
  const e = entry(key);
  e.listeners.add(fn);
  fn(e.generating ? null : e.ideas);
  if (e.ideas) void quietRefresh(key);
  else if (!e.generating) void generateIdeas(key);
  return () => e.listeners.delete(fn);
}

/** After a conversation was cleared: the ideas are made anew. */
export function resetIdeas(projectId: string): void {
  entry(projectId).ideas = null;
  void generateIdeas(projectId);
}

/** After a task was deleted: its entry and the new-task ideas pointing at it go. */
export function forgetIdeas(projectId: string): void {
  const e = entries.get(projectId);
  if (e) {
    e.seq++;
    entries.delete(projectId);
  }
  const fresh = entries.get(NEW_TASK_KEY);
  if (fresh?.ideas?.some((i) => i.project_id === projectId)) {
    fresh.ideas = fresh.ideas.filter((i) => i.project_id !== projectId);
    notify(fresh);
  }
}
