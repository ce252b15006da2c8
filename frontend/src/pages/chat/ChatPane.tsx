// The chat pane of the task pages: header, message list (turns with their
// steps, answers, errors and questions), the session's queue and the composer
// with attachments uploaded into the asset library.
import { type MutableRefObject, type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import type { Asset } from "../../api/types";
import { type ChatItem, type LiveTurn, type Phase, type QueueItem, splitSource } from "../../lib/agentSession";
import { errorText, isJsonObject } from "../../lib/errors";
import { cacheGet, cacheSet } from "../../lib/queryCache";
import { Button } from "../../ui/Busy";
import { type LibAsset, ensureTopFolder, quotaChecker } from "../assets/library";
import { ASSETS_KEY, AttachmentContext, type AttachmentHandle } from "./attachments";
import { type Ask, Dots, MessageList } from "./MessageList";
import { splitAttachments, withAttachments } from "./message";
import "./chat.css";

export const ATTACHMENT_FOLDER = "对话附件";

const newAttachmentId = () => `att-${Date.now()}-${Math.random().toString(36).slice(2)}`;

interface Attachment {
  id: string;
  name: string;
  progress: number;
  assetId?: string;
  error?: string;
  abort: AbortController;
}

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
 * every 3 s while anything runs, then once more when that stops.
 */
function useSessionActivity(sessionId: string | undefined, busy: boolean) {
  const [activity, setActivity] = useState<Activity>(NO_ACTIVITY);
  const load = useCallback(async () => {
    if (!sessionId) return;
    const [tasks, jobs, asks] = await Promise.all([
      api.tasks.liveOfSession(sessionId).catch(() => null),
      api.generations.liveOfSession(sessionId).catch(() => null),
      api.agent.asks(sessionId).catch(() => null),
    ]);
    setActivity((prev) => ({
      asks: asks ? (asks as unknown as Ask[]).filter((a) => isJsonObject(a)) : prev.asks,
      live: tasks ? tasks.length : prev.live,
      running: tasks ? tasks.filter((t) => t.status === "running").length : prev.running,
      queued: tasks ? tasks.filter((t) => t.status === "queued").length : prev.queued,
      generating: jobs ? jobs.length : prev.generating,
    }));
  }, [sessionId]);
  useEffect(() => {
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

function Composer(props: { handle: MutableRefObject<AttachmentHandle | null>; disabled: boolean; sending: boolean; stopping: boolean; busy: boolean; onSend: (t: string) => void; onStop?: () => void; draft?: { text: string; at: number } | null }) {
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const fileRef = useRef<HTMLInputElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (!props.draft) return;
    setText(props.draft.text);
    requestAnimationFrame(() => {
      const el = area.current;
      if (el) el.setSelectionRange(el.value.length, el.value.length);
    });
  }, [props.draft]);

  const pickFiles = (accept = "") => {
    const input = fileRef.current;
    if (!input || props.disabled) return;
    input.accept = accept;
    input.click();
  };
  const addAssets = (assets: LibAsset[]) =>
    setAttachments((list) => [
      ...list,
      ...assets
        .filter((a) => !list.some((x) => x.assetId === a.id))
        .map((a) => ({ id: newAttachmentId(), name: a.title || a.id, progress: 1, assetId: a.id, abort: new AbortController() })),
    ]);
  props.handle.current = { pickFiles, addAssets };

  const update = (id: string, change: Partial<Attachment>) => setAttachments((list) => list.map((a) => (a.id === id ? { ...a, ...change } : a)));

  const addFiles = async (files: File[]) => {
    if (!files.length) return;
    const added = files.map((f) => ({ id: newAttachmentId(), name: f.name, progress: 0, abort: new AbortController() }));
    setAttachments((list) => [...list, ...added]);
    let check: (size: number) => string | null = () => null;
    try {
      check = quotaChecker(await api.assets.usage());
    } catch {
      // Without the usage the service itself refuses what does not fit.
    }
    let folderId: string | null = null;
    await Promise.all(
      files.map(async (file, i) => {
        const a = added[i];
        const refusal = check(file.size);
        if (refusal) {
          update(a.id, { error: refusal });
          return;
        }
        try {
          folderId ??= await ensureTopFolder(ATTACHMENT_FOLDER);
          const asset = await api.assets.upload(file, { folder_id: folderId, signal: a.abort.signal, onProgress: (p) => update(a.id, { progress: p }) });
          update(a.id, { assetId: asset.id, progress: 1 });
          const cached = cacheGet<Asset[]>(ASSETS_KEY);
          if (cached) cacheSet<Asset[]>(ASSETS_KEY, [asset, ...cached]);
        } catch (error) {
          if (!a.abort.signal.aborted) update(a.id, { error: errorText(error, "上传失败") });
        }
      }),
    );
    api.assets.usage().then(
      (usage) => cacheSet("assets:usage", usage),
      () => {},
    );
  };

  const uploading = attachments.some((a) => !a.assetId && !a.error);
  const ready = attachments.filter((a) => a.assetId);
  const canSend = !props.disabled && !props.sending && !uploading && (text.trim() !== "" || ready.length > 0);
  const send = () => {
    if (!canSend) return;
    props.onSend(withAttachments(text.trim(), ready.map((a) => ({ name: a.name, assetId: a.assetId! }))));
    setText("");
    setAttachments([]);
  };
  let action: ReactNode;
  if (props.sending) action = <Button disabled>发送中</Button>;
  else if (props.stopping) action = <Button disabled>正在停止</Button>;
  else if (props.busy && !canSend) action = <Button variant="outline" onClick={props.onStop}>停止</Button>;
  else action = <Button disabled={!canSend} onClick={send}>发送</Button>;
  return (
    <div
      className="chat-composer"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        void addFiles([...e.dataTransfer.files]);
      }}
    >
      {attachments.length > 0 && (
        <ul className="chat-attachments" aria-label="待发送的附件">
          {attachments.map((a) => (
            <li key={a.id} title={a.error} data-state={a.error ? "error" : a.assetId ? "ready" : "uploading"}>
              <span>{a.name}</span>
              {!a.assetId && !a.error && <span className="chat-muted"> {Math.round(a.progress * 100)}%</span>}
              {a.error && <span className="chat-warning"> {a.error}</span>}
              <button
                type="button"
                aria-label="移除"
                onClick={() => {
                  a.abort.abort();
                  setAttachments((list) => list.filter((x) => x.id !== a.id));
                }}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={area}
        aria-label="消息"
        placeholder="描述你想让 AI 员工做的事"
        value={text}
        disabled={props.disabled}
        onChange={(e) => setText(e.target.value)}
        onPaste={(e) => {
          const files = [...e.clipboardData.files];
          if (files.length) {
            e.preventDefault();
            void addFiles(files);
          }
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div className="chat-composer-bar">
        <Button variant="ghost" size="sm" disabled={props.disabled} onClick={() => pickFiles()}>
          附件
        </Button>
        <input
          ref={fileRef}
          type="file"
          multiple
          hidden
          aria-label="选择附件"
          onChange={(e) => {
            void addFiles([...(e.target.files ?? [])]);
            e.target.value = "";
          }}
        />
        {action}
      </div>
    </div>
  );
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
