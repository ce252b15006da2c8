// The message list of a conversation: user messages, turns of the agent with
// their steps, answers, errors, questions and the cards of the work they
// started, and the answer cards of pending questions. It follows new content
// while the user is at the bottom and loads older history near the top.
import { type ReactNode, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../../api";
import type { Employee } from "../../api/types";
import { ATTENTION_CODES, type ChatItem, type LiveTurn, type Phase, type ToolStep, stepError } from "../../lib/agentSession";
import { mergeAsks, pipelineOf, resultPreview, resultText, screenshotOf, shownAssetsOf, stepSummary, taskOf } from "../../lib/agentSteps";
import { requestOpenEmployee } from "../../lib/desktopSeams";
import { ApiError, type JsonObject } from "../../lib/errors";
import { useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { BrandMark } from "../../ui/Brand";
import { Button } from "../../ui/Busy";
import { Markdown } from "../../ui/Markdown";
import { clockTime } from "../../ui/formats";
import { AskMediaButtons } from "./attachments";
import { BrowserTaskCard, PipelineCard, RemoteDesktopButton, ScreenshotCard, ShownAssetsCard } from "./Cards";
import { type AskForm, askOf, attachmentIcon, canAnswer, composeAnswer, groupTurns, isOneClick, isVisibleStep, splitAttachments, turnCredits } from "./message";

export interface Ask {
  id: string;
  task_id?: string;
  asked_at?: string;
  question?: string;
  pending?: boolean;
  expires_at?: string;
  employee_name?: string;
  platform_name?: string;
  shot_key?: string;
  snapshot_id?: string;
  label?: string;
  answer?: string;
  task_status?: string;
}

export const Dots = ({ label }: { label: string }) => (
  <span className="chat-dots" role="status">
    <span aria-hidden="true">···</span> {label}
  </span>
);

export const ATTACHMENT_ICONS = { image: "🖼", video: "🎬", file: "📄" };
const FOLLOW_PX = 48;
const OLDER_PX = 120;
const SETTLE_MS = 2500;
const ENDED_TASK = new Set(["succeeded", "failed", "needs_human"]);
const OPENS_EMPLOYEE = new Set(["missing_credentials", "employee_unavailable"]);

/** "打开员工": asks the employees page to open the employee, else goes there with it. */
function OpenEmployeeButton({ employeeId }: { employeeId: string }) {
  const navigate = useNavigate();
  return (
    <Button
      size="sm"
      variant="outline"
      onClick={() => {
        if (!requestOpenEmployee(employeeId)) void navigate("/employees", { state: { open: employeeId } });
      }}
    >
      打开员工
    </Button>
  );
}

function FailureLine({ step, className }: { step: ToolStep; className: string }) {
  const failure = stepError(step);
  if (!failure) return null;
  return (
    <p className={className}>
      {failure.message}
      {failure.employeeId && failure.code && OPENS_EMPLOYEE.has(failure.code) && <OpenEmployeeButton employeeId={failure.employeeId} />}
    </p>
  );
}

/** The full text of a result the service stored shortened, fetched once when the step opens. */
function useFullResult(step: ToolStep, sessionId: string | undefined, open: boolean): string | null {
  const [full, setFull] = useState<string | null>(null);
  const asked = useRef(false);
  const messageId = step.result?.truncated ? step.result.messageId : undefined;
  useEffect(() => {
    if (!open || !messageId || !sessionId || asked.current) return;
    asked.current = true;
    api.agent.message(sessionId, messageId).then(
      (answer) => {
        const content = typeof answer.content === "string" ? answer.content : "";
        try {
          setFull(JSON.stringify(JSON.parse(content), null, 2));
        } catch {
          setFull(content);
        }
      },
      () => {
        asked.current = false;
        setFull(null);
      },
    );
  }, [open, messageId, sessionId]);
  return messageId ? full : resultText(step.result);
}

function StepRow({ step, sessionId, employees }: { step: ToolStep; sessionId?: string; employees: Record<string, string> }) {
  const [open, setOpen] = useState(false);
  const summary = stepSummary(step, employees);
  const full = useFullResult(step, sessionId, open);
  const preview = step.result?.ok ? resultPreview(step.result) : null;
  let state = <Dots label="执行中" />;
  if (step.result) state = step.result.ok ? <span className="chat-step-ok">✓ 完成</span> : <span className="chat-error-text">✕ 失败</span>;
  return (
    <li className="chat-step" data-destructive={step.destructive || undefined}>
      <button type="button" className="chat-step-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span aria-hidden="true">{open ? "▾" : "▸"}</span>
        <span className={step.destructive ? "chat-step-name chat-error-text" : "chat-step-name"}>{summary.title}</span>
        {step.destructive && (
          <span className="chat-danger" role="img" aria-label="危险工具">
            ⚠
          </span>
        )}
        {summary.context.map((c) => (
          <span key={c} className="chat-step-chip">
            {c}
          </span>
        ))}
        {summary.detail && <span className="chat-muted chat-step-detail">{summary.detail}</span>}
        <span className="chat-step-state">{state}</span>
      </button>
      {!open && <FailureLine step={step} className="chat-error chat-step-error" />}
      {!open && preview && (preview.text || preview.shot) && (
        <p className="chat-muted chat-step-preview">
          {preview.shot && (
            <span role="img" aria-label="截图">
              🖼{" "}
            </span>
          )}
          {preview.text}
        </p>
      )}
      {open && (
        <div className="chat-step-body">
          <div>参数</div>
          <pre>{typeof step.args === "string" ? step.args : JSON.stringify(step.args, null, 2)}</pre>
          {step.result && (
            <>
              <div>结果</div>
              <pre>{full ?? "加载中…"}</pre>
            </>
          )}
        </div>
      )}
    </li>
  );
}

function useEmployeeName(id: string | undefined): string {
  const employee = useCachedQuery<Employee>(id ? `employee:${id}` : null, () => api.employees.get(id ?? ""));
  return typeof employee.data?.name === "string" ? employee.data.name : "";
}

function AskFormView({ form, active, answer, onSend }: { form: AskForm; active: boolean; answer?: string; onSend: (text: string) => void }) {
  const [selected, setSelected] = useState<string[][]>(() => form.questions.map(() => []));
  const [free, setFree] = useState("");
  const employeeName = useEmployeeName(form.employee_id);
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
      {form.employee_id && <div className="chat-muted">{employeeName}</div>}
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
      {form.employee_id && <RemoteDesktopButton employeeId={form.employee_id} />}
      {!active && answer !== undefined && chosen.length === 0 && <p className="chat-muted">回答：{answer}</p>}
    </div>
  );
}

function countdown(expiresAt: string | undefined, now: number): { text: string; soon: boolean } {
  const left = Math.max(0, Math.floor((Date.parse(expiresAt ?? "") - now) / 1000));
  if (!Number.isFinite(left)) return { text: "", soon: false };
  return { text: `${String(Math.floor(left / 60)).padStart(2, "0")}:${String(left % 60).padStart(2, "0")}`, soon: left < 60 };
}

/** A question of an AI employee: the answer card while pending, else what became of it. */
export function AskCard({ ask, onAnswered }: { ask: Ask; onAnswered: () => void }) {
  const [text, setText] = useState("");
  const [now, setNow] = useState(Date.now());
  const pending = ask.pending === true;
  useEffect(() => {
    if (!pending) return;
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [pending]);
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
  const left = pending ? countdown(ask.expires_at, now) : null;
  let outcome = "";
  if (!pending) outcome = ask.answer ? `回答：${ask.answer}` : ENDED_TASK.has(ask.task_status ?? "") ? "没有回答，任务已结束" : "超时未回答";
  return (
    <div className="chat-ask-card">
      {ask.shot_key && <ScreenshotCard shot={{ key: ask.shot_key, caption: "", employeeName: "", employeeId: "" }} remote={false} />}
      <div className={pending ? "chat-ask chat-ask-pending" : "chat-ask"} role="group" aria-label={pending ? "待回答的提问" : "员工的提问"}>
        <div className="chat-muted">
          {ask.employee_name} {ask.platform_name}{" "}
          {left?.text && (
            <span className="chat-countdown" data-soon={left.soon || undefined}>
              {left.text}
            </span>
          )}
        </div>
        <p>{ask.question}</p>
        {pending ? (
          <div className="chat-ask-answer">
            <input aria-label="回答" placeholder="回答" value={text} onChange={(e) => setText(e.target.value)} />
            <Button size="sm" disabled={!text.trim()} onClick={() => void answer(text)}>
              回答
            </Button>
            {ask.snapshot_id && <RemoteDesktopButton snapshotId={ask.snapshot_id} />}
            <Button size="sm" variant="outline" onClick={() => void answer("已处理，继续")}>
              已处理，继续
            </Button>
          </div>
        ) : (
          <p className="chat-muted">{outcome}</p>
        )}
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
            <li key={a.assetId} data-icon={attachmentIcon(a.name)}>
              <span aria-hidden="true">{ATTACHMENT_ICONS[attachmentIcon(a.name)]} </span>
              {a.name}
            </li>
          ))}
        </ul>
      )}
      <div className="chat-muted chat-user-meta">
        {item.source && <span className="chat-source">{item.source === "微信" ? "💬" : "📨"} {item.source}</span>}
        {item.time && <time>{clockTime(item.time)}</time>}
      </div>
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
  sessionId?: string;
  employees: Record<string, string>;
  onSend: (text: string) => void;
  onAsked: () => void;
}

type Assistant = Extract<ChatItem, { kind: "assistant" }>;

/** The cards of the work a turn's steps started, in step order. */
function StepCards({ steps, askEmployee }: { steps: ToolStep[]; askEmployee?: string }) {
  const shots = steps.map(screenshotOf);
  // The newest screenshot of each employee other than the one the question names gets the remote button.
  const remoteAt = new Map<string, number>();
  shots.forEach((s, i) => {
    if (s?.employeeId && s.employeeId !== askEmployee) remoteAt.set(s.employeeId, i);
  });
  return (
    <>
      {steps.map((s, i) => {
        const task = taskOf(s);
        if (task) return <BrowserTaskCard key={s.callId} taskId={task} />;
        const pipeline = pipelineOf(s);
        if (pipeline) return <PipelineCard key={s.callId} pipelineId={pipeline} />;
        const shown = shownAssetsOf(s);
        if (shown) return <ShownAssetsCard key={s.callId} ids={shown.ids} caption={shown.caption} />;
        const shot = shots[i];
        if (shot) return <ScreenshotCard key={s.callId} shot={shot} remote={remoteAt.get(shot.employeeId) === i} />;
        return null;
      })}
    </>
  );
}

function TurnView({ items, live, pending, last, busy, phase, previousUser, nextUser, sessionId, employees, onSend, onAsked }: TurnProps) {
  const [open, setOpen] = useState(false);
  const assistants = items.filter((i): i is Assistant => i.kind === "assistant");
  const steps = [...assistants.flatMap((a) => a.steps), ...(live?.steps ?? [])];
  const visible = steps.filter(isVisibleStep);
  const final = [...assistants].reverse().find((a) => a.content);
  const isLive = live !== null || pending;
  const askStep = [...steps].reverse().find((s) => s.name === "ask_user" && askOf(s.args));
  const form = askStep ? askOf(askStep.args) : null;
  const hasParts = items.some((i) => i.kind === "system" || (i.kind === "assistant" && i !== final && i.content));
  // A turn of notices alone shows them as they are.
  const noticesOnly = !isLive && items.every((i) => i.kind === "system");
  let label = "处理过程";
  if (pending && !live?.text) label = phase?.kind === "tool" && phase.tool && phase.tool !== "memory" ? `正在调用 ${phase.tool}` : phase ? "思考中" : "处理中";
  else if (isLive) label = "处理中";
  const attention = !open ? [...visible].reverse().find((s) => ATTENTION_CODES.includes(stepError(s)?.code ?? "")) : undefined;
  if (noticesOnly)
    return (
      <>
        {items.map((i) => (
          <p key={i.id} className="chat-system">
            {i.kind === "system" ? i.content : ""}
          </p>
        ))}
      </>
    );
  return (
    <div className="chat-turn" aria-label="回合">
      <span className="chat-brand" aria-hidden="true">
        <BrandMark size={24} />
      </span>
      <div className="chat-turn-body">
        {(visible.length > 0 || hasParts || isLive) && (
          <div className="chat-process">
            <button type="button" className="chat-toggle" onClick={() => setOpen(!open)} aria-expanded={open}>
              {label}
            </button>
            {open && (
              <ul className="chat-steps">
                {items.map((i) => {
                  if (i.kind === "system")
                    return (
                      <li key={i.id} className="chat-system">
                        {i.content}
                      </li>
                    );
                  if (i.kind !== "assistant") return null;
                  return [
                    i !== final && i.content ? (
                      <li key={i.id} className="chat-part">
                        <Markdown text={i.content} />
                      </li>
                    ) : null,
                    ...i.steps.filter(isVisibleStep).map((s) => <StepRow key={s.callId} step={s} sessionId={sessionId} employees={employees} />),
                  ];
                })}
                {live?.steps.filter(isVisibleStep).map((s) => <StepRow key={s.callId} step={s} sessionId={sessionId} employees={employees} />)}
                {live?.pendingTool && <Dots label={live.pendingTool} />}
                {live && !live.text && live.thinking && <p className="chat-muted chat-thinking">{live.thinking}</p>}
              </ul>
            )}
            {attention && <FailureLine step={attention} className="chat-warning chat-attention" />}
          </div>
        )}
        {items.map((i) => (i.kind === "ask" ? <AskCard key={i.id} ask={i.ask as unknown as Ask} onAnswered={onAsked} /> : null))}
        <StepCards steps={steps} askEmployee={form?.employee_id} />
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
              <span aria-hidden="true">⚠</span>
              <span>{a.error?.message}</span>
              {!isLive && previousUser && (
                <Button size="sm" variant="outline" onClick={() => onSend(previousUser)}>
                  重试
                </Button>
              )}
            </div>
          ))}
        {live && !live.text && <Dots label="处理中" />}
        {form && <AskFormView form={form} active={last && !busy} answer={nextUser} onSend={onSend} />}
        {!isLive && (
          <TurnFooter
            answer={final?.content ?? ""}
            credits={turnCredits(assistants.map((a) => a.credits))}
            rerun={assistants.some((a) => a.error) ? undefined : previousUser}
            onSend={onSend}
          />
        )}
      </div>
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

/**
 * Keeps the list at the bottom while the user is there: interaction stops the
 * following, scrolling back to the bottom (pointer released) resumes it. Near
 * the top the older page loads once and the view keeps its place. For a
 * moment after a session opens or its first items arrive, every size change
 * scrolls to the bottom.
 */
function useFollowScroll(sessionId: string | undefined, itemCount: number, hasMore: boolean, loadingOlder: boolean, onLoadOlder?: () => void) {
  const box = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const [following, setFollowingState] = useState(true);
  const pointer = useRef(false);
  const settleUntil = useRef(0);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const setFollowing = useCallback((on: boolean) => {
    follow.current = on;
    setFollowingState(on);
  }, []);
  const toBottom = useCallback(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);
  const gap = () => {
    const el = box.current;
    return el ? el.scrollHeight - el.scrollTop - el.clientHeight : 0;
  };

  useLayoutEffect(() => {
    setFollowing(true);
    anchor.current = null;
    settleUntil.current = Date.now() + SETTLE_MS;
    toBottom();
  }, [sessionId, setFollowing, toBottom]);
  const hadItems = useRef(false);
  useEffect(() => {
    if (itemCount > 0 && !hadItems.current) settleUntil.current = Date.now() + SETTLE_MS;
    hadItems.current = itemCount > 0;
  }, [itemCount, sessionId]);

  const autoLoadedAt = useRef(-1);
  useLayoutEffect(() => {
    const el = box.current;
    const a = anchor.current;
    if (el && a && el.scrollHeight !== a.height) {
      el.scrollTop = a.top + (el.scrollHeight - a.height);
      anchor.current = null;
    } else if (a && !loadingOlder) anchor.current = null;
    // Items that do not fill the list cannot be scrolled up to: the older page loads once per count of items.
    if (el && !anchor.current && hasMore && !loadingOlder && onLoadOlder && el.scrollHeight <= el.clientHeight && autoLoadedAt.current !== itemCount) {
      autoLoadedAt.current = itemCount;
      anchor.current = { height: el.scrollHeight, top: el.scrollTop };
      onLoadOlder();
    }
  });

  useEffect(() => {
    const el = content.current;
    if (!el) return;
    const observer = new ResizeObserver(() => {
      if (anchor.current) return;
      if (follow.current || Date.now() < settleUntil.current) toBottom();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [toBottom]);

  useEffect(() => {
    const up = () => {
      if (!pointer.current) return;
      pointer.current = false;
      if (gap() <= FOLLOW_PX) setFollowing(true);
    };
    window.addEventListener("pointerup", up);
    return () => window.removeEventListener("pointerup", up);
  }, [setFollowing]);

  const stop = () => {
    // The user takes over: the settling after opening ends too.
    settleUntil.current = 0;
    if (follow.current) setFollowing(false);
  };
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    if (!follow.current && !pointer.current && gap() <= FOLLOW_PX) setFollowing(true);
    if (el.scrollTop <= OLDER_PX && hasMore && !loadingOlder && !anchor.current && onLoadOlder) {
      anchor.current = { height: el.scrollHeight, top: el.scrollTop };
      onLoadOlder();
    }
  };
  const handlers = {
    onScroll,
    onWheel: stop,
    onTouchStart: stop,
    onKeyDown: stop,
    onPointerDown: () => {
      pointer.current = true;
      stop();
    },
  };
  const back = () => {
    setFollowing(true);
    toBottom();
  };
  return { box, content, following, handlers, back };
}

export interface MessageListProps {
  items: ChatItem[];
  live: LiveTurn | null;
  busy: boolean;
  onSend: (text: string) => void;
  sessionId?: string;
  phase?: Phase | null;
  hasMore?: boolean;
  loadingOlder?: boolean;
  onLoadOlder?: () => void;
  asks?: Ask[];
  onAsked?: () => void;
  waitingLabel?: string;
  /** Employee names by id, for the headers of steps. */
  employees?: Record<string, string>;
  /** Shown above the items (load errors, the empty state). */
  header?: ReactNode;
  /** Shown below the last turn (the reconnect line). */
  footer?: ReactNode;
}

const NO_NAMES: Record<string, string> = {};

export function MessageList(props: MessageListProps) {
  const asks = props.asks ?? [];
  const items = mergeAsks(props.items, asks as unknown as JsonObject[], props.hasMore ?? false);
  const turns = groupTurns(items);
  const lastTurn = turns.length - 1;
  const liveAttached = props.live !== null && turns.at(-1)?.kind === "turn";
  const { box, content, following, handlers, back } = useFollowScroll(props.sessionId, props.items.length, props.hasMore ?? false, props.loadingOlder ?? false, props.onLoadOlder);
  const userText = (i: number, step: -1 | 1) => {
    for (let j = i + step; j >= 0 && j < turns.length; j += step) {
      const t = turns[j];
      if (t.kind === "user" && t.item.kind === "user") return t.item.content;
      if (step === 1) return undefined;
    }
    return undefined;
  };
  const onAsked = props.onAsked ?? (() => {});
  const employees = props.employees ?? NO_NAMES;
  const turnProps = { busy: props.busy, phase: props.phase, sessionId: props.sessionId, employees, onSend: props.onSend, onAsked };
  return (
    <div className="chat-list-frame">
      <div ref={box} className="chat-list" role="log" tabIndex={0} {...handlers}>
        <div ref={content} className="chat-list-content">
          {props.hasMore && <p className="chat-older chat-muted">{props.loadingOlder ? "加载更早的对话" : "上滑加载更早的对话"}</p>}
          {props.header}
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
                previousUser={userText(i, -1)}
                nextUser={userText(i, 1)}
                {...turnProps}
              />
            ),
          )}
          {props.live !== null && !liveAttached && <TurnView items={[]} live={props.live} pending={false} last {...turnProps} />}
          {props.footer}
          {props.waitingLabel && !props.busy && <Dots label={props.waitingLabel} />}
          {asks
            .filter((a) => a.pending)
            .map((a) => (
              <AskCard key={a.id} ask={a} onAnswered={onAsked} />
            ))}
        </div>
      </div>
      {!following && (
        <Button size="sm" variant="outline" className="chat-to-bottom" onClick={back}>
          回到底部
        </Button>
      )}
    </div>
  );
}

