// The chat pane of the task pages: header, message list (turns with their
// steps, answers, errors and questions), the session's queue and the composer
// with attachments uploaded into the asset library.
import { type MutableRefObject, type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { type ChatItem, type LiveTurn, type Phase, type QueueItem, type ToolStep, splitSource, stepError } from "../../lib/agentSession";
import { ApiError, errorText, isJsonObject } from "../../lib/errors";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Markdown } from "../../ui/Markdown";
import { type LibAsset, ensureTopFolder, quotaChecker } from "../assets/library";
import { ASSETS_KEY, AskMediaButtons, AttachmentContext, type AttachmentHandle } from "./attachments";
import type { Asset } from "../../api/types";
import { cacheGet, cacheSet } from "../../lib/queryCache";
import { type AskForm, askOf, canAnswer, composeAnswer, groupTurns, isOneClick, isVisibleStep, splitAttachments, turnCredits, withAttachments } from "./message";
import "./chat.css";

export const ATTACHMENT_FOLDER = "对话附件";

export interface Ask {
  id: string;
  task_id?: string;
  asked_at?: string;
  question?: string;
  pending?: boolean;
  expires_at?: string;
  employee_name?: string;
  platform_name?: string;
  answer?: string;
}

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
}

const Dots = ({ label }: { label: string }) => (
  <span className="chat-dots" role="status">
    <span aria-hidden="true">···</span> {label}
  </span>
);

function stepState(step: ToolStep): string {
  if (!step.result) return "执行中";
  return step.result.ok ? "完成" : "失败";
}

function StepRow({ step }: { step: ToolStep }) {
  const [open, setOpen] = useState(false);
  const failure = stepError(step);
  return (
    <li className="chat-step" data-destructive={step.destructive || undefined}>
      <button type="button" className="chat-step-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span className="chat-step-name">{step.name}</span>
        {step.destructive && <span className="chat-danger">危险工具</span>}
        <span className="chat-step-state">{stepState(step)}</span>
      </button>
      {!open && failure && <p className="chat-error chat-step-error">{failure.message}</p>}
      {open && (
        <div className="chat-step-body">
          <div>参数</div>
          <pre>{typeof step.args === "string" ? step.args : JSON.stringify(step.args, null, 2)}</pre>
          {step.result && (
            <>
              <div>结果</div>
              <pre>{step.result.content}</pre>
            </>
          )}
        </div>
      )}
    </li>
  );
}

function AskFormView({ form, active, answer, onSend }: { form: AskForm; active: boolean; answer?: string; onSend: (text: string) => void }) {
  const [selected, setSelected] = useState<string[][]>(() => form.questions.map(() => []));
  const [free, setFree] = useState("");
  const oneClick = isOneClick(form);
  const toggle = (qi: number, label: string) => {
    if (oneClick) {
      onSend(label);
      return;
    }
    setSelected((prev) =>
      prev.map((s, i) => {
        if (i !== qi) return s;
        if (s.includes(label)) return s.filter((l) => l !== label);
        return form.questions[qi].multi ? [...s, label] : [label];
      }),
    );
  };
  const labels = new Set(form.questions.flatMap((q) => q.options.map((o) => o.label)));
  const chosen = answer !== undefined ? answer.split(/[\n、：]/).filter((p) => labels.has(p.trim())) : [];
  return (
    <div className="chat-ask" role="group" aria-label="提问">
      {form.questions.map((q, qi) => (
        <div key={qi} className="chat-ask-question">
          <p>{q.question}</p>
          <div className="chat-ask-options">
            {q.options.map((o, oi) => (
              <Button
                key={o.label}
                size="sm"
                variant={selected[qi]?.includes(o.label) || chosen.includes(o.label) ? "default" : "outline"}
                title={o.description}
                disabled={!active}
                onClick={() => toggle(qi, o.label)}
              >
                {oneClick ? `${oi + 1}. ${o.label}` : o.label}
              </Button>
            ))}
          </div>
        </div>
      ))}
      {active && form.media && <AskMediaButtons />}
      {active && (
        <div className="chat-ask-answer">
          <input aria-label="回答" placeholder="回答" value={free} onChange={(e) => setFree(e.target.value)} />
          <Button size="sm" disabled={!canAnswer(form, selected, free)} onClick={() => onSend(composeAnswer(form, selected, free))}>
            回答
          </Button>
        </div>
      )}
      {!active && answer !== undefined && chosen.length === 0 && <p className="chat-muted">回答：{answer}</p>}
    </div>
  );
}

function countdown(expiresAt: string | undefined, now: number): string {
  const left = Math.max(0, Math.floor((Date.parse(expiresAt ?? "") - now) / 1000));
  if (!Number.isFinite(left)) return "";
  return `${String(Math.floor(left / 60)).padStart(2, "0")}:${String(left % 60).padStart(2, "0")}`;
}

function PendingAsk({ ask, onAnswered }: { ask: Ask; onAnswered: () => void }) {
  const [text, setText] = useState("");
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, []);
  const answer = async (value: string) => {
    const trimmed = value.trim();
    if (!trimmed || !ask.task_id) return;
    try {
      await api.tasks.answer(ask.task_id, trimmed);
    } catch (error) {
      if (error instanceof ApiError && error.status === 409) toast.warning("这个提问已过期");
      else toast.fail(error, "回答失败");
    }
    onAnswered();
  };
  const left = countdown(ask.expires_at, now);
  return (
    <div className="chat-ask chat-ask-pending" role="group" aria-label="待回答的提问">
      <div className="chat-muted">
        {ask.employee_name} {ask.platform_name} {left && <span className="chat-countdown">{left}</span>}
      </div>
      <p>{ask.question}</p>
      <div className="chat-ask-answer">
        <input aria-label="回答" placeholder="回答" value={text} onChange={(e) => setText(e.target.value)} />
        <Button size="sm" disabled={!text.trim()} onClick={() => void answer(text)}>
          回答
        </Button>
        <Button size="sm" variant="outline" onClick={() => void answer("已处理，继续")}>
          已处理，继续
        </Button>
      </div>
    </div>
  );
}

function UserBubble({ item }: { item: Extract<ChatItem, { kind: "user" }> }) {
  const { text, attachments } = splitAttachments(item.content);
  return (
    <div className="chat-user" data-id={item.id}>
      {text && <p className="chat-user-text">{text}</p>}
      {attachments.length > 0 && (
        <ul className="chat-attachments" aria-label="附件">
          {attachments.map((a) => (
            <li key={a.assetId}>{a.name}</li>
          ))}
        </ul>
      )}
      {item.source && <span className="chat-muted">{item.source}</span>}
    </div>
  );
}

interface TurnProps {
  items: ChatItem[];
  live: LiveTurn | null;
  pending: boolean;
  last: boolean;
  busy: boolean;
  phase?: Phase | null;
  previousUser?: string;
  nextUser?: string;
  onSend: (text: string) => void;
}

function TurnView({ items, live, pending, last, busy, phase, previousUser, nextUser, onSend }: TurnProps) {
  const [open, setOpen] = useState(false);
  const assistants = items.filter((i): i is Extract<ChatItem, { kind: "assistant" }> => i.kind === "assistant");
  const steps = [...assistants.flatMap((a) => a.steps), ...(live?.steps ?? [])];
  const visible = steps.filter(isVisibleStep);
  const final = [...assistants].reverse().find((a) => a.content);
  const isLive = live !== null || pending;
  const askStep = [...steps].reverse().find((s) => s.name === "ask_user" && askOf(s.args));
  const form = askStep ? askOf(askStep.args) : null;
  let label = "处理过程";
  if (pending && !live?.text) label = phase?.kind === "tool" && phase.tool && phase.tool !== "memory" ? `正在调用 ${phase.tool}` : phase ? "思考中" : "处理中";
  else if (isLive) label = "处理中";
  return (
    <div className="chat-turn" aria-label="回合">
      {(visible.length > 0 || isLive) && (
        <div className="chat-process">
          <button type="button" className="chat-toggle" onClick={() => setOpen(!open)} aria-expanded={open}>
            {label}
          </button>
          {open && (
            <ul className="chat-steps">
              {visible.map((s) => (
                <StepRow key={s.callId} step={s} />
              ))}
              {live?.pendingTool && <Dots label={live.pendingTool} />}
              {live && !live.text && live.thinking && <p className="chat-muted chat-thinking">{live.thinking}</p>}
            </ul>
          )}
        </div>
      )}
      {items
        .filter((i) => i.kind === "system")
        .map((i) => (
          <p key={i.id} className="chat-system">
            {i.kind === "system" ? i.content : ""}
          </p>
        ))}
      {live?.text ? (
        <div className="chat-answer" data-live="true">
          <Markdown text={live.text} />
        </div>
      ) : (
        final && (
          <div className="chat-answer">
            <Markdown text={final.content} />
          </div>
        )
      )}
      {assistants
        .filter((a) => a.error)
        .map((a) => (
          <div key={a.id} className="chat-error" role="alert">
            <span>{a.error?.message}</span>
            {!isLive && previousUser && (
              <Button size="sm" variant="outline" onClick={() => onSend(previousUser)}>
                重试
              </Button>
            )}
          </div>
        ))}
      {live && !live.text && <Dots label="处理中" />}
      {!isLive && <TurnFooter answer={final?.content ?? ""} credits={turnCredits(assistants.map((a) => a.credits))} rerun={assistants.some((a) => a.error) ? undefined : previousUser} onSend={onSend} />}
      {form && <AskFormView form={form} active={last && !busy} answer={nextUser} onSend={onSend} />}
    </div>
  );
}

function TurnFooter({ answer, credits, rerun, onSend }: { answer: string; credits?: number; rerun?: string; onSend: (text: string) => void }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), 1500);
    return () => window.clearTimeout(t);
  }, [copied]);
  if (!answer && credits === undefined && !rerun) return null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(answer);
      setCopied(true);
    } catch (error) {
      toast.fail(error, "复制失败");
    }
  };
  return (
    <div className="chat-footer">
      {answer && (
        <Button size="sm" variant="ghost" onClick={() => void copy()}>
          {copied ? "已复制" : "复制"}
        </Button>
      )}
      {rerun && (
        <Button size="sm" variant="ghost" onClick={() => onSend(rerun)}>
          重新执行
        </Button>
      )}
      {credits !== undefined && <span className="chat-muted">{credits.toFixed(2)} 积分</span>}
    </div>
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
  const { asks } = activity;
  const waiting = props.busy ? "" : waitingLabel(activity);
  const turns = groupTurns(props.items);
  const lastTurn = turns.length - 1;
  const pendingAsks = asks.filter((a) => a.pending);
  const hasContent = props.items.length > 0 || props.live !== null;
  const userText = (i: number, step: -1 | 1) => {
    for (let j = i + step; j >= 0 && j < turns.length; j += step) {
      const t = turns[j];
      if (t.kind === "user" && t.item.kind === "user") return t.item.content;
      if (step === 1) return undefined;
    }
    return undefined;
  };
  const liveAttached = props.live !== null && turns.at(-1)?.kind === "turn";
  return (
    <AttachmentContext.Provider value={attachmentHandle}>
      <section className="chat-pane" aria-label="对话">
        <header className="chat-header">
          <h1>{props.title}</h1>
          {props.status}
        </header>
        <div className="chat-list" role="log">
          {props.error && (
            <div className="chat-error" role="alert">
              加载失败 <Button size="sm" variant="outline" onClick={props.onRetry}>重试</Button>
            </div>
          )}
          {!hasContent && !props.error && props.empty}
          {turns.map((t, i) =>
            t.kind === "user" ? (
              t.item.kind === "user" && <UserBubble key={t.item.id} item={t.item} />
            ) : (
              <TurnView
                key={t.items[0].id}
                items={t.items}
                live={i === lastTurn && liveAttached ? props.live : null}
                pending={i === lastTurn && props.busy && props.live === null}
                last={i === lastTurn}
                busy={props.busy}
                phase={props.phase}
                previousUser={userText(i, -1)}
                nextUser={userText(i, 1)}
                onSend={props.onSend}
              />
            ),
          )}
          {props.live !== null && !liveAttached && (
            <TurnView items={[]} live={props.live} pending={false} last busy={props.busy} phase={props.phase} onSend={props.onSend} />
          )}
          {props.disconnected && props.busy && (
            <p className="chat-warning" role="status">
              <Dots label="正在重连" /> 连接已断开，正在重连
            </p>
          )}
          {waiting && <Dots label={waiting} />}
          {pendingAsks.map((a) => (
            <PendingAsk key={a.id} ask={a} onAnswered={() => void reloadActivity()} />
          ))}
        </div>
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
