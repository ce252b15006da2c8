// The chat pane of the task pages: header, message list (turns with their
// steps, answers, errors and questions), the session's queue and the composer
// with attachments uploaded into the asset library.
import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Composer } from "./Composer";
import { api } from "../../api";
import { type ChatItem, type LiveTurn, type Phase, type QueueItem, splitSource } from "../../lib/agentSession";
import { isJsonObject } from "../../lib/errors";
import { Button } from "../../ui/Busy";
import { AttachmentContext, type AttachmentHandle } from "./attachments";
import { type Ask, Dots, MessageList } from "./MessageList";
import { ASK_MODES, AUTO_MODEL, DEFAULT_ASK_MODE, modelChoices, splitAttachments } from "./message";
import type { ModelOption } from "../../api/types";
import { lastAutoModel } from "../../lib/agentSteps";
import { Select } from "../../ui/Select";
import "./chat.css";

export interface ChatPaneProps {
  title: string;
  status?: ReactNode;
  items: ChatItem[];
  live: LiveTurn | null;
  busy: boolean;
  sending: boolean;
  stopping: boolean;
  disabled?: boolean;
  error?: string;
  onSend: (text: string) => void;
  onStop?: () => void;
  draft?: { text: string; at: number } | null;
  empty?: ReactNode;
  sessionId?: string;
  phase?: Phase | null;
  queue?: QueueItem[];
  onSteerQueued?: (id: string) => void;
  onRemoveQueued?: (id: string) => void;
  disconnected?: boolean;
  onRetry?: () => void;
  hasMore?: boolean;
  loadingOlder?: boolean;
  onLoadOlder?: () => void;
  /** Employee names by id, for the headers of steps. */
  employees?: Record<string, string>;
  /** Chat models; the selector shows when given. `modelId` null or undefined is "自动". */
  models?: ModelOption[];
  modelId?: string | null;
  onModelChange?: (id: string | null) => void;
  /** The ask mode; the selector shows when `onAskModeChange` is given. */
  askMode?: string;
  onAskModeChange?: (mode: string) => void;
}

/** The composer's selectors of the ask mode and the model. */
function ComposerChoices(props: Pick<ChatPaneProps, "items" | "models" | "modelId" | "onModelChange" | "askMode" | "onAskModeChange" | "disabled">) {
  const choices = modelChoices(props.models ?? [], lastAutoModel(props.items));
  return (
    <>
      {props.onAskModeChange && (
        <Select label="询问方式" value={props.askMode || DEFAULT_ASK_MODE} options={ASK_MODES} disabled={props.disabled} onChange={props.onAskModeChange} />
      )}
      {choices.length > 0 && (
        <Select
          label="模型"
          value={props.modelId || AUTO_MODEL}
          options={choices}
          disabled={props.disabled}
          onChange={(v) => props.onModelChange?.(v === AUTO_MODEL ? null : v)}
        />
      )}
    </>
  );
}

function QueuePanel({ queue, onSteer, onRemove }: { queue: QueueItem[]; onSteer?: (id: string) => void; onRemove?: (id: string) => void }) {
  if (!queue.length) return null;
  return (
    <ul className="chat-queue" aria-label="排队中的消息">
      {queue.map((q) => {
        const { content, source } = splitSource(q.content);
        return (
          <li key={q.id}>
            <span aria-hidden="true">{source === "微信" ? "💬" : "🕒"}</span>
            <span className="chat-queue-text">{splitAttachments(content).text}</span>
            <Button size="sm" variant="outline" onClick={() => onSteer?.(q.id)}>
              立即引导
            </Button>
            <Button size="sm" variant="ghost" onClick={() => onRemove?.(q.id)}>
              删除
            </Button>
            {q.blocked_message && <p className="chat-warning">{q.blocked_message}</p>}
          </li>
        );
      })}
    </ul>
  );
}

interface Activity {
  asks: Ask[];
  running: number;
  queued: number;
  live: number;
  generating: number;
}

const NO_ACTIVITY: Activity = { asks: [], running: 0, queued: 0, live: 0, generating: 0 };

/** The label below the last turn while sub-tasks or generations are still at work. */
export function waitingLabel(a: Activity): string {
  return [a.running > 0 && "子任务运行中", a.queued > 0 && "子任务排队中", a.generating > 0 && "素材生成中"].filter(Boolean).join("，");
}

/**
 * The session's live sub-tasks, generation jobs and asks (each failure
 * ignored): loaded when the session changes and each time a turn ends, and
 * every 3 s while anything runs, then once more when that stops. A load's
 * answer is dropped when a load sent after it was already shown, or when the
 * session changed after it was sent (it belongs to the task left).
 */
function useSessionActivity(sessionId: string | undefined, busy: boolean) {
  const [activity, setActivity] = useState<Activity>(NO_ACTIVITY);
  const sent = useRef(0);
  const shown = useRef(0);
  const load = useCallback(async () => {
    if (!sessionId) return;
    const ticket = ++sent.current;
    const [tasks, jobs, asks] = await Promise.all([
      api.tasks.liveOfSession(sessionId).catch(() => null),
      api.generations.liveOfSession(sessionId).catch(() => null),
      api.agent.asks(sessionId).catch(() => null),
    ]);
    if (ticket < shown.current) return;
    shown.current = ticket;
    setActivity((prev) => ({
      asks: asks ? (asks as unknown as Ask[]).filter((a) => isJsonObject(a)) : prev.asks,
      live: tasks ? tasks.length : prev.live,
      running: tasks ? tasks.filter((t) => t.status === "running").length : prev.running,
      queued: tasks ? tasks.filter((t) => t.status === "queued").length : prev.queued,
      generating: jobs ? jobs.length : prev.generating,
    }));
  }, [sessionId]);
  useEffect(() => {
    shown.current = ++sent.current;
    setActivity(NO_ACTIVITY);
    void load();
  }, [load]);
  useEffect(() => {
    if (!busy) void load();
  }, [busy, load]);
  const working = busy || activity.live > 0 || activity.generating > 0;
  const wasWorking = useRef(false);
  useEffect(() => {
    if (!working) {
      if (wasWorking.current) void load();
      wasWorking.current = false;
      return;
    }
    wasWorking.current = true;
    const t = window.setInterval(() => void load(), 3000);
    return () => window.clearInterval(t);
  }, [working, load]);
  return { activity, reload: load };
}


export function ChatPane(props: ChatPaneProps) {
  const composerHandle = useRef<AttachmentHandle | null>(null);
  const attachmentHandle = useMemo<AttachmentHandle>(
    () => ({ pickFiles: (accept) => composerHandle.current?.pickFiles(accept), addAssets: (assets) => composerHandle.current?.addAssets(assets) }),
    [],
  );
  const { activity, reload: reloadActivity } = useSessionActivity(props.sessionId, props.busy);
  const hasContent = props.items.length > 0 || props.live !== null;
  return (
    <AttachmentContext.Provider value={attachmentHandle}>
      <section className="chat-pane" aria-label="对话">
        <header className="chat-header">
          <h1>{props.title}</h1>
          {props.status}
        </header>
        <MessageList
          items={props.items}
          live={props.live}
          busy={props.busy}
          onSend={props.onSend}
          sessionId={props.sessionId}
          phase={props.phase}
          hasMore={props.hasMore}
          loadingOlder={props.loadingOlder}
          onLoadOlder={props.onLoadOlder}
          asks={activity.asks}
          onAsked={() => void reloadActivity()}
          waitingLabel={waitingLabel(activity)}
          employees={props.employees}
          header={
            <>
              {props.error && (
                <div className="chat-error" role="alert">
                  加载失败{" "}
                  <Button size="sm" variant="outline" onClick={props.onRetry}>
                    重试
                  </Button>
                </div>
              )}
              {!hasContent && !props.error && props.empty}
            </>
          }
          footer={
            props.disconnected &&
            props.busy && (
              <p className="chat-warning" role="status">
                <Dots label="正在重连" /> 连接已断开，正在重连
              </p>
            )
          }
        />
        <QueuePanel queue={props.queue ?? []} onSteer={props.onSteerQueued} onRemove={props.onRemoveQueued} />
        <Composer
          choices={<ComposerChoices {...props} />}
          handle={composerHandle}
          disabled={props.disabled ?? false}
          sending={props.sending}
          stopping={props.stopping}
          busy={props.busy || activity.live > 0}
          onSend={props.onSend}
          onStop={props.onStop}
          draft={props.draft}
        />
      </section>
    </AttachmentContext.Provider>
  );
}
