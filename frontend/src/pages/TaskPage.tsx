// The task page: the task's conversation with the agent. Remembers the task
// as the user's last one and sends a first message handed over by the
// new-task page once the session has loaded. Its context (document, employees)
// goes to the output pane, which shows the task's employees, knowledge-base
// link and panel.
import { useEffect, useMemo, useState } from "react";
import { useParams } from "react-router";
import { MODEL_OPTIONS_KEY, api } from "../api";
import type { ApiObject, ModelOptions, Project } from "../api/types";
import { toast } from "../lib/toast";
import { useTaskPane } from "./task/useTaskPane";
import { useAuth } from "../app/auth";
import { useOutputPane } from "../app/outputPane";
import { handoff } from "../lib/agentSession";
import { useCachedQuery } from "../lib/queryCache";
import { writeItem } from "../lib/storage";
import { useAgentSession } from "../lib/useAgentSession";
import { ChatPane } from "./chat/ChatPane";
import { TaskIdeaChips } from "./chat/TaskIdeaChips";
import { TaskEmployeeWindows } from "./employees/EmployeeBar";

export const lastTaskKey = (userId: string) => `kavro:last-task:${userId}`;

const RUN_STATUS: Record<string, string> = { waiting_user: "等你表态", waiting_task: "等任务回来", attention: "需要关注" };

export default function TaskPage() {
  const { id = "" } = useParams();
  const { user } = useAuth();
  const pane = useOutputPane();
  const { setChat } = pane;
  const project = useCachedQuery<Project>(id ? `project:${id}` : null, () => api.projects.get(id));
  const session = useAgentSession(id);
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [firstPending, setFirstPending] = useState(() => handoff.hasFirstMessage(id));

  useEffect(() => {
    if (user?.id) writeItem(lastTaskKey(user.id), id);
  }, [user?.id, id]);
  useEffect(() => {
    const text = handoff.takeDraft(id);
    setDraft(text ? { text, at: Date.now() } : null);
    setFirstPending(handoff.hasFirstMessage(id));
  }, [id]);

  const { send, session: snapshot } = session;
  const sessionReady = !!snapshot && snapshot.session.project_id !== undefined ? snapshot.session.project_id === id : !!snapshot;
  useEffect(() => {
    if (!sessionReady) return;
    const first = handoff.takeFirstMessage(id);
    setFirstPending(false);
    if (first) void send(first);
  }, [sessionReady, id, send]);

  const { employees } = useTaskPane(id, project, session);
  const employeeNames = useMemo(() => Object.fromEntries(employees.map((e) => [e.id, typeof e.name === "string" ? e.name : e.id])), [employees]);
  const models = useCachedQuery<ModelOptions>(MODEL_OPTIONS_KEY, api.modelOptions.get);
  const change = async (changes: ApiObject, failure: string) => {
    try {
      await api.projects.update(id, changes);
    } catch (error) {
      toast.fail(error, failure);
    }
    void project.refresh();
  };

  // The task's panel sends its requests to this chat.
  const chatBusy = session.busy || session.sending;
  useEffect(() => {
    setChat({ send: (text) => void send(text), busy: chatBusy, disabled: !snapshot });
  }, [setChat, send, chatBusy, snapshot]);
  useEffect(() => () => setChat(null), [setChat]);

  const failed = session.failedDraft;
  const shownDraft = failed && (!draft || failed.at > draft.at) ? failed : draft;
  const runStatus = project.data?.run && typeof project.data.run === "object" ? String((project.data.run as { status?: unknown }).status ?? "") : "";
  const statusLabel = session.busy ? "进行中" : RUN_STATUS[runStatus];
  const idle = !session.loading && !session.busy && session.items.length === 0 && !session.error;
  return (
    <section className="page chat-page" aria-label="任务">
      <TaskEmployeeWindows />
      <ChatPane
        title={(project.data?.name as string | undefined) || snapshot?.session.title || "任务"}
        status={statusLabel ? <span className="chat-status">{statusLabel}</span> : null}
        items={session.items}
        live={session.live}
        busy={session.busy}
        sending={session.sending || firstPending}
        stopping={session.stopping}
        disabled={!snapshot}
        error={session.error}
        onSend={(text) => void send(text)}
        onStop={() => void session.interrupt()}
        draft={shownDraft}
        empty={idle ? <TaskIdeaChips projectId={id} onPick={(prompt) => setDraft({ text: prompt, at: Date.now() })} /> : null}
        sessionId={snapshot?.session.id}
        phase={session.phase}
        queue={session.queue}
        onSteerQueued={(q) => void session.steerQueued(q)}
        onRemoveQueued={(q) => void session.removeQueued(q)}
        disconnected={session.disconnected}
        onRetry={() => void session.retry()}
        employees={employeeNames}
        models={models.data?.chat}
        modelId={typeof project.data?.platform_model_id === "string" ? project.data.platform_model_id : null}
        onModelChange={(model) => void change({ platform_model_id: model }, "切换模型失败")}
        askMode={typeof project.data?.ask_mode === "string" ? project.data.ask_mode : undefined}
        onAskModeChange={(mode) => void change({ ask_mode: mode }, "切换询问方式失败")}
        hasMore={session.hasMore}
        loadingOlder={session.loadingOlder}
        onLoadOlder={() => void session.loadOlder()}
      />
    </section>
  );
}
