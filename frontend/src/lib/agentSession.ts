// The model of one task's conversation with the agent: stored history turned
// into chat items, a streamed turn folded into a live view, the service's
// queue while a turn runs, steering, interrupting and polling.
import { agent, projects } from "../api/workspace";
import { ApiError, errorText, isJsonObject, type JsonObject } from "./errors";
import { cacheGet, cacheSet } from "./queryCache";
import type { ServerEvent } from "./sse";
import { toast } from "./toast";

export interface StoredMessage {
  id: string;
  seq: number;
  role: string;
  content: string;
  created_at?: string;
  tool_calls?: { id: string; function?: { name?: string; arguments?: string } }[];
  tool_call_id?: string;
  error_code?: string | null;
  usage?: { credits?: number; auto?: boolean; model_id?: string } | null;
  truncated?: boolean;
}

export interface QueueItem {
  id: string;
  content: string;
  blocked_message?: string;
}

export interface Phase {
  kind?: string;
  tool?: string;
}

export interface Snapshot {
  session: { id: string; project_id?: string; title?: string };
  messages: StoredMessage[];
  busy: boolean;
  phase: Phase | null;
  queue: QueueItem[];
  has_more: boolean;
  last_seq?: number;
}

export interface StepResult {
  ok: boolean;
  content: string;
  value: unknown;
  messageId?: string;
  truncated?: boolean;
}

export interface ToolStep {
  callId: string;
  name: string;
  args: unknown;
  destructive: boolean;
  result?: StepResult;
}

export interface TurnError {
  code?: string;
  message: string;
}

export type ChatItem =
  | { kind: "user"; id: string; content: string; time?: string; source?: string }
  | {
      kind: "assistant";
      id: string;
      content: string;
      time?: string;
      steps: ToolStep[];
      credits?: number;
      autoModelId?: string;
      error?: TurnError;
    }
  | { kind: "system"; id: string; content: string }
  | { kind: "ask"; id: string; time?: string; ask: JsonObject };

export interface LiveTurn {
  text: string;
  thinking: string;
  pendingTool: string | null;
  steps: ToolStep[];
}

export const TEXT_SUMMARY = "已压缩更早的对话";
export const TEXT_TURN_ERROR = "本回合出错";
export const TEXT_SEND_FAILED = "发送失败";
export const TEXT_DELETE_FAILED = "删除失败";
export const TEXT_STOP_FAILED = "停止失败";
export const TEXT_LOAD_FAILED = "加载失败";
const ABORTED_PREFIX = "（本回合中止：";
const SYSTEM_EVENT_PREFIX = "【系统事件】";
const THINKING_KEEP = 400;
const LOCAL_PREFIX = "local-";

const DESTRUCTIVE = new Set(["revoke_node", "delete_automation", "knowledge_delete", "delete_assets", "delete_asset_folder"]);
export const ATTENTION_CODES = ["missing_credentials", "employee_unavailable", "node_offline"];

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

/** A channel prefix "【来自…】" cut off a message, its inner text as the source. */
export function splitSource(content: string): { content: string; source?: string } {
  const m = /^【来自([^】]{1,8})】\s*/.exec(content);
  return m ? { content: content.slice(m[0].length), source: m[1] } : { content };
}

/** The error of a turn: an aborted-turn content or a stored error code. */
export function turnError(content: string, code?: string | null): TurnError | undefined {
  const aborted = content.startsWith(ABORTED_PREFIX);
  if (!aborted && !code) return undefined;
  let message = content;
  if (aborted) {
    message = message.slice(ABORTED_PREFIX.length);
    if (message.endsWith("）")) message = message.slice(0, -1);
  }
  message = message.trim() || TEXT_TURN_ERROR;
  return code ? { code, message } : { message };
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** A result is an error when it says so by `ok` false or a non-empty `error`. */
export function isErrorResult(value: unknown): boolean {
  if (isJsonObject(value)) return value.ok === false || (typeof value.error === "string" && value.error !== "");
  if (typeof value !== "string") return false;
  const head = value.trimStart().slice(0, 16).replace(/\s+/g, "");
  return /^\{"error":"/.test(head) || /^\{"ok":false/.test(head);
}

/** A result's text: strings as they are, other values as indented JSON. */
export function resultContent(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

const firstText = (...values: unknown[]) => values.find((v): v is string => typeof v === "string" && v !== "");

/** The failure of a step with an error result: its message, code and the employee it concerns. */
export function stepError(step: ToolStep): { message: string; code?: string; employeeId?: string } | null {
  const r = step.result;
  if (!r || r.ok) return null;
  const v = r.value;
  if (isJsonObject(v)) {
    const inner = isJsonObject(v.content) ? v.content : {};
    return {
      message: firstText(v.error, inner.error, v.message) ?? "执行失败",
      code: firstText(v.code, inner.code),
      employeeId: firstText(v.employee_id, inner.employee_id),
    };
  }
  const text = typeof v === "string" ? v.trim() : r.content.trim();
  return { message: text && text.length <= 200 ? text : "执行失败" };
}

function makeStep(callId: string, name: string, args: unknown, destructive = false): ToolStep {
  return { callId, name, args, destructive: destructive || DESTRUCTIVE.has(name) };
}

function stepOfCall(call: NonNullable<StoredMessage["tool_calls"]>[number]): ToolStep {
  let name = call.function?.name ?? "";
  let args = parseJson(call.function?.arguments ?? "");
  if (name === "tool_call" && isJsonObject(args) && typeof args.name === "string") {
    name = args.name;
    const inner = args.arguments;
    args = typeof inner === "string" ? parseJson(inner) : (inner ?? {});
  }
  return makeStep(call.id, name, args);
}

/** Stored messages as chat items. */
export function toChatItems(messages: StoredMessage[]): ChatItem[] {
  const items: ChatItem[] = [];
  const steps = new Map<string, ToolStep>();
  for (const m of messages) {
    const content = typeof m.content === "string" ? m.content : "";
    if (m.role === "user") {
      if (content.startsWith(SYSTEM_EVENT_PREFIX)) {
        items.push({ kind: "system", id: m.id, content: content.slice(SYSTEM_EVENT_PREFIX.length).trim() });
      } else {
        items.push({ kind: "user", id: m.id, time: m.created_at, ...splitSource(content) });
      }
    } else if (m.role === "assistant") {
      const itemSteps = (m.tool_calls ?? []).map(stepOfCall);
      for (const s of itemSteps) steps.set(s.callId, s);
      const error = turnError(content, m.error_code);
      items.push({
        kind: "assistant",
        id: m.id,
        content: error ? "" : content,
        time: m.created_at,
        steps: itemSteps,
        credits: typeof m.usage?.credits === "number" ? m.usage.credits : undefined,
        autoModelId: m.usage?.auto === true ? m.usage.model_id : undefined,
        error,
      });
    } else if (m.role === "tool") {
      const step = m.tool_call_id ? steps.get(m.tool_call_id) : undefined;
      if (!step) continue;
      const value = parseJson(content);
      step.result = { ok: !isErrorResult(value), content: resultContent(value), value, messageId: m.id, truncated: m.truncated };
    } else if (m.role === "summary") {
      items.push({ kind: "system", id: m.id, content: TEXT_SUMMARY });
    }
  }
  return items;
}

export const emptyLiveTurn = (): LiveTurn => ({ text: "", thinking: "", pendingTool: null, steps: [] });

/**
 * Folds one event of a turn stream into the live turn and the live tail
 * (both changed in place); `now` names items that carry no id of their own.
 */
export function foldTurnEvent(live: LiveTurn, tail: ChatItem[], e: ServerEvent, now = Date.now()): void {
  const d = isJsonObject(e.data) ? e.data : {};
  const reset = () => Object.assign(live, emptyLiveTurn());
  switch (e.event) {
    case "tool_pending":
      live.pendingTool = str(d.name) ?? null;
      break;
    case "tool_call":
      live.pendingTool = null;
      live.steps.push(makeStep(str(d.call_id) ?? "", str(d.name) ?? "", d.args, d.destructive === true));
      break;
    case "tool_result": {
      const callId = str(d.call_id);
      const result = { ok: d.ok === true && !isErrorResult(d.content), content: resultContent(d.content), value: d.content };
      const step =
        live.steps.find((s) => s.callId === callId) ??
        tail.flatMap((i) => (i.kind === "assistant" ? i.steps : [])).find((s) => s.callId === callId);
      if (step) step.result = result;
      break;
    }
    case "assistant_delta":
      live.text += str(d.content) ?? "";
      break;
    case "thinking":
      live.thinking = (live.thinking + (str(d.content) ?? "")).slice(-THINKING_KEEP);
      break;
    case "assistant_text": {
      const content = str(d.content) ?? live.text;
      const error = turnError(content);
      tail.push({
        kind: "assistant",
        id: str(d.message_id) ?? `live-${now}`,
        content: error ? "" : content,
        time: new Date(now).toISOString(),
        steps: live.steps,
        error,
      });
      reset();
      break;
    }
    case "steered": {
      const parsed = splitSource(str(d.content) ?? "");
      const id = str(d.message_id) ?? `steered-${now}`;
      const local = tail.find((i) => i.kind === "user" && i.id.startsWith("steer-local-") && i.content === parsed.content);
      if (local) local.id = id;
      else tail.push({ kind: "user", id, time: new Date(now).toISOString(), ...parsed });
      break;
    }
    case "interrupted":
      reset();
      break;
    case "summary":
      tail.push({ kind: "system", id: `summary-${now}`, content: TEXT_SUMMARY });
      break;
    case "error": {
      const message = str(d.message) || TEXT_TURN_ERROR;
      const code = str(d.code);
      const steps = live.steps;
      reset();
      const last = tail[tail.length - 1];
      if (last?.kind === "assistant" && last.error) {
        if (!last.error.code && code) last.error.code = code;
      } else {
        tail.push({ kind: "assistant", id: `error-${now}`, content: "", time: new Date(now).toISOString(), steps, error: code ? { code, message } : { message } });
      }
      break;
    }
    default:
      break;
  }
}

function sameQueue(a: QueueItem[], b: QueueItem[]): boolean {
  return a.length === b.length && a.every((q, i) => q.id === b[i].id);
}

/** Reads a snapshot answer; absent or wrongly typed fields count as empty. */
export function readSnapshot(answer: JsonObject): Snapshot {
  const session = isJsonObject(answer.session) ? answer.session : {};
  return {
    session: { id: str(session.id) ?? "", project_id: str(session.project_id), title: str(session.title) },
    messages: Array.isArray(answer.messages) ? (answer.messages as StoredMessage[]) : [],
    busy: answer.busy === true,
    phase: isJsonObject(answer.phase) ? (answer.phase as Phase) : null,
    queue: Array.isArray(answer.queue) ? (answer.queue as QueueItem[]) : [],
    has_more: answer.has_more === true,
    last_seq: typeof answer.last_seq === "number" ? answer.last_seq : undefined,
  };
}

/**
 * An incremental answer merged into the snapshot. New messages replace the
 * local optimistic ones; when nothing changed the same object comes back, so
 * nothing redraws. `has_more` stays as it was.
 */
export function mergePoll(prev: Snapshot, answer: JsonObject): Snapshot {
  const known = new Set(prev.messages.map((m) => m.id));
  const incoming = (Array.isArray(answer.messages) ? (answer.messages as StoredMessage[]) : []).filter((m) => !known.has(m.id));
  const next = readSnapshot({ ...answer, messages: [] });
  const phaseSame = (prev.phase?.kind ?? null) === (next.phase?.kind ?? null) && (prev.phase?.tool ?? null) === (next.phase?.tool ?? null);
  if (incoming.length === 0 && sameQueue(prev.queue, next.queue) && prev.busy === next.busy && phaseSame) return prev;
  const kept = incoming.length ? prev.messages.filter((m) => !m.id.startsWith(LOCAL_PREFIX)) : prev.messages;
  return {
    ...prev,
    messages: [...kept, ...incoming],
    queue: next.queue,
    busy: next.busy,
    phase: next.phase,
    last_seq: next.last_seq ?? prev.last_seq,
  };
}

/** A 409 "busy" answer, or one without a code whose message says a turn is running. */
export function isBusyRefusal(error: unknown): boolean {
  if (!(error instanceof ApiError) || error.status !== 409) return false;
  return error.code === "busy" || (!error.code && error.message.includes("回合在进行"));
}

const isAbort = (error: unknown) => isJsonObject(error) && (error as { name?: unknown }).name === "AbortError";

export interface SessionView {
  session: Snapshot | null;
  items: ChatItem[];
  live: LiveTurn | null;
  loading: boolean;
  streaming: boolean;
  sending: boolean;
  stopping: boolean;
  busy: boolean;
  phase: Phase | null;
  hasMore: boolean;
  loadingOlder: boolean;
  queue: QueueItem[];
  error: string;
  failedDraft: { text: string; at: number } | null;
  disconnected: boolean;
}

export const sessionCacheKey = (projectId: string) => `session:${projectId}`;

const optimistic = (content: string): StoredMessage => ({
  id: `${LOCAL_PREFIX}${Date.now()}`,
  seq: Number.MAX_SAFE_INTEGER,
  role: "user",
  content,
  created_at: new Date().toISOString(),
});

/**
 * One task's session. The page creates one per open project; `subscribe`
 * hears every change of `view`. A newer stream or another project makes every
 * later callback of an older one a no-op.
 */
export class AgentSessionModel {
  private projectId = "";
  private snapshot: Snapshot | null = null;
  private tail: ChatItem[] = [];
  private liveTurn: LiveTurn | null = null;
  private stream: AbortController | null = null;
  /**
   * Numbers the loads sent (full and incremental) and the queue changes made,
   * and `shown` is the number of the newest one shown: an answer of a load sent
   * before it is dropped, so an older answer cannot bring back a queued message
   * just removed, or a turn that a newer answer already showed as ended.
   */
  private loads = 0;
  private shown = 0;
  private state = {
    loading: false,
    sending: false,
    stopping: false,
    loadingOlder: false,
    error: "",
    failedDraft: null as SessionView["failedDraft"],
    disconnected: false,
  };
  private itemsOf: { messages: StoredMessage[] | null; tail: ChatItem[] | null; items: ChatItem[] } = { messages: null, tail: null, items: [] };
  private listeners = new Set<() => void>();
  private current: SessionView = this.makeView();

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  get view(): SessionView {
    return this.current;
  }

  private makeView(): SessionView {
    const s = this.snapshot;
    if (this.itemsOf.messages !== (s?.messages ?? null) || this.itemsOf.tail !== this.tail) {
      this.itemsOf = { messages: s?.messages ?? null, tail: this.tail, items: [...toChatItems(s?.messages ?? []), ...this.tail] };
    }
    const streaming = this.stream !== null;
    return {
      session: s,
      items: this.itemsOf.items,
      live: this.liveTurn,
      loading: this.state.loading,
      streaming,
      sending: this.state.sending,
      stopping: this.state.stopping,
      busy: streaming || (s?.busy ?? false),
      phase: streaming ? null : (s?.phase ?? null),
      hasMore: s?.has_more ?? false,
      loadingOlder: this.state.loadingOlder,
      queue: s?.queue ?? [],
      error: this.state.error,
      failedDraft: this.state.failedDraft,
      disconnected: this.state.disconnected,
    };
  }

  private publish() {
    const wasBusy = this.current.busy;
    let view = this.makeView();
    if (wasBusy && !view.busy && (this.state.stopping || this.state.disconnected)) {
      this.state.stopping = false;
      this.state.disconnected = false;
      view = this.makeView();
    }
    this.current = view;
    for (const fn of this.listeners) fn();
  }

  private setSnapshot(s: Snapshot | null) {
    this.snapshot = s;
    if (s) cacheSet(sessionCacheKey(this.projectId), s);
  }

  /** Opens a project (or switches to another): the open stream ends and a full load runs. */
  open(projectId: string): Promise<void> {
    this.stream?.abort();
    this.stream = null;
    this.projectId = projectId;
    const cached = cacheGet<Snapshot>(sessionCacheKey(projectId));
    this.snapshot = cached ?? null;
    this.tail = [];
    this.liveTurn = null;
    Object.assign(this.state, { loading: !cached, sending: false, stopping: false, error: "", failedDraft: null, disconnected: false });
    this.publish();
    return this.reload();
  }

  /** Leaving the page: the open stream ends and later answers are dropped. */
  close() {
    this.stream?.abort();
    this.stream = null;
    this.projectId = "";
  }

  /** After the conversation was cleared elsewhere. */
  cleared() {
    this.tail = [];
    this.liveTurn = null;
    if (this.snapshot) this.snapshot = { ...this.snapshot, messages: [], busy: false };
    this.publish();
    return this.reload();
  }

  async reload(): Promise<void> {
    const projectId = this.projectId;
    if (!projectId) return;
    const ticket = ++this.loads;
    try {
      const answer = await projects.session(projectId);
      if (projectId !== this.projectId || !this.showing(ticket)) return;
      this.setSnapshot(readSnapshot(answer));
      this.state.error = "";
    } catch (error) {
      if (projectId !== this.projectId || ticket < this.shown) return;
      this.state.error = errorText(error, TEXT_LOAD_FAILED);
    }
    this.state.loading = false;
    this.publish();
  }

  /** The incremental poll; a full load when there is nothing to poll from or the service says reset. */
  async poll(): Promise<void> {
    const projectId = this.projectId;
    const s = this.snapshot;
    const newest = s?.messages.filter((m) => !m.id.startsWith(LOCAL_PREFIX)).at(-1);
    if (!projectId || !s || !newest || (s.session.project_id && s.session.project_id !== projectId)) return this.reload();
    const ticket = ++this.loads;
    try {
      const answer = await projects.session(projectId, { after: newest.seq, after_id: newest.id });
      if (projectId !== this.projectId || !this.snapshot || !this.showing(ticket)) return;
      if (answer.reset === true) return this.reload();
      const merged = mergePoll(this.snapshot, answer);
      if (merged === this.snapshot && !this.state.error) return;
      if (merged !== this.snapshot) this.setSnapshot(merged);
      this.state.error = "";
    } catch (error) {
      if (projectId !== this.projectId || ticket < this.shown) return;
      this.state.error = errorText(error, TEXT_LOAD_FAILED);
    }
    this.publish();
  }

  /** Whether this page's own stream is open (poll ticks wait while it is). */
  get streamOpen(): boolean {
    return this.stream !== null;
  }

  private failSend(text: string, error: unknown) {
    toast.fail(error, TEXT_SEND_FAILED);
    this.state.failedDraft = { text, at: Date.now() };
  }

  async send(raw: string): Promise<void> {
    const text = raw.trim();
    const s = this.snapshot;
    if (!text || !s || !s.session.id) return;
    if (this.stream || s.busy) return this.enqueue(text);
    const projectId = this.projectId;
    const mine = optimistic(text);
    this.snapshot = { ...s, messages: [...s.messages, mine], busy: true };
    this.tail = [];
    this.liveTurn = emptyLiveTurn();
    this.state.disconnected = false;
    this.state.sending = true;
    const controller = new AbortController();
    this.stream = controller;
    this.publish();
    const isCurrent = () => this.stream === controller && projectId === this.projectId;
    let opened = false;
    try {
      const onEvent = (e: ServerEvent) => {
        if (!isCurrent() || !this.liveTurn) return;
        const tail = [...this.tail];
        foldTurnEvent(this.liveTurn, tail, e);
        this.tail = tail;
        this.liveTurn = { ...this.liveTurn, steps: [...this.liveTurn.steps] };
        this.publish();
      };
      const onOpen = () => {
        opened = true;
        if (!isCurrent()) return;
        this.state.sending = false;
        this.publish();
      };
      await agent.send(s.session.id, text, onEvent, controller.signal, onOpen);
    } catch (error) {
      if (isCurrent() && !controller.signal.aborted && !isAbort(error)) {
        if (!opened) {
          this.dropMessage(mine.id);
          if (isBusyRefusal(error)) {
            this.stream = null;
            this.state.sending = false;
            this.liveTurn = null;
            this.publish();
            await this.enqueue(text);
            return;
          }
          this.failSend(text, error);
        } else {
          this.state.disconnected = true;
        }
      }
    }
    if (!isCurrent()) return;
    this.stream = null;
    this.state.sending = false;
    this.liveTurn = null;
    this.publish();
    await this.poll();
    if (projectId !== this.projectId || this.stream) return;
    this.tail = [];
    this.publish();
  }

  private dropMessage(id: string) {
    if (this.snapshot) this.snapshot = { ...this.snapshot, messages: this.snapshot.messages.filter((m) => m.id !== id) };
  }

  /** Whether the answer of load `ticket` is still newer than what is shown; if so it is shown from now on. */
  private showing(ticket: number): boolean {
    if (ticket < this.shown) return false;
    this.shown = ticket;
    return true;
  }

  private setQueue(queue: unknown[]) {
    this.shown = ++this.loads;
    if (this.snapshot) this.setSnapshot({ ...this.snapshot, queue: queue as QueueItem[] });
  }

  private async enqueue(text: string): Promise<void> {
    const s = this.snapshot;
    if (!s) return;
    const projectId = this.projectId;
    this.state.sending = true;
    this.publish();
    try {
      const queue = await agent.queuePush(s.session.id, text);
      if (projectId !== this.projectId) return;
      this.setQueue(queue);
    } catch (error) {
      if (projectId !== this.projectId) return;
      this.failSend(text, error);
    }
    this.state.sending = false;
    this.publish();
    if (!this.stream) await this.poll();
  }

  async removeQueued(itemId: string): Promise<void> {
    const s = this.snapshot;
    if (!s) return;
    const projectId = this.projectId;
    this.setQueue(s.queue.filter((q) => q.id !== itemId));
    this.publish();
    try {
      const queue = await agent.queueDelete(s.session.id, itemId);
      if (projectId === this.projectId) this.setQueue(queue);
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 404)) toast.fail(error, TEXT_DELETE_FAILED);
    }
    if (projectId !== this.projectId) return;
    this.publish();
    await this.poll();
  }

  async steerQueued(itemId: string): Promise<void> {
    const s = this.snapshot;
    if (!s) return;
    const projectId = this.projectId;
    const item = s.queue.find((q) => q.id === itemId);
    this.setQueue(s.queue.filter((q) => q.id !== itemId));
    this.publish();
    try {
      const answer = await agent.queueSteer(s.session.id, itemId);
      if (projectId !== this.projectId) return;
      if (Array.isArray(answer.queue)) this.setQueue(answer.queue);
      if (answer.steered === true && item) {
        if (this.stream) {
          this.tail = [...this.tail, { kind: "user", id: `steer-local-${Date.now()}`, time: new Date().toISOString(), ...splitSource(item.content) }];
        } else if (this.snapshot) {
          this.snapshot = { ...this.snapshot, messages: [...this.snapshot.messages, optimistic(item.content)], busy: true };
        }
      }
    } catch (error) {
      if (projectId !== this.projectId) return;
      toast.fail(error, TEXT_SEND_FAILED);
    }
    this.publish();
    if (!this.stream) await this.poll();
  }

  async interrupt(): Promise<void> {
    const s = this.snapshot;
    if (!s) return;
    this.state.stopping = true;
    this.publish();
    try {
      await agent.interrupt(s.session.id);
      if (!this.stream && !this.snapshot?.busy) this.state.stopping = false;
    } catch (error) {
      this.state.stopping = false;
      if (!(error instanceof ApiError && error.status === 409)) toast.fail(error, TEXT_STOP_FAILED);
    }
    this.publish();
  }

  async loadOlder(): Promise<void> {
    const s = this.snapshot;
    const oldest = s?.messages.find((m) => !m.id.startsWith(LOCAL_PREFIX));
    if (!s || !s.has_more || !oldest || this.state.loadingOlder) return;
    const projectId = this.projectId;
    this.state.loadingOlder = true;
    this.publish();
    try {
      const answer = await projects.session(projectId, { before: oldest.seq });
      if (projectId !== this.projectId || !this.snapshot) return;
      const known = new Set(this.snapshot.messages.map((m) => m.id));
      const older = (Array.isArray(answer.messages) ? (answer.messages as StoredMessage[]) : []).filter((m) => !known.has(m.id));
      this.setSnapshot({ ...this.snapshot, messages: [...older, ...this.snapshot.messages], has_more: answer.has_more === true });
    } catch (error) {
      if (projectId === this.projectId) toast.fail(error, TEXT_LOAD_FAILED);
    } finally {
      if (projectId === this.projectId) {
        this.state.loadingOlder = false;
        this.publish();
      }
    }
  }
}

// Hand-offs between pages: one slot each, taken once.
let firstMessage: { projectId: string; content: string } | null = null;
let draftSlot: { projectId: string; text: string } | null = null;

export const handoff = {
  storeFirstMessage(projectId: string, content: string) {
    firstMessage = { projectId, content };
  },
  hasFirstMessage: (projectId: string) => firstMessage?.projectId === projectId,
  takeFirstMessage(projectId: string): string | null {
    if (firstMessage?.projectId !== projectId) return null;
    const { content } = firstMessage;
    firstMessage = null;
    return content;
  },
  storeDraft(projectId: string, text: string) {
    draftSlot = { projectId, text };
  },
  takeDraft(projectId: string): string | null {
    if (draftSlot?.projectId !== projectId) return null;
    const { text } = draftSlot;
    draftSlot = null;
    return text;
  },
};
