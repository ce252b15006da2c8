import { beforeEach, describe, expect, it, vi } from "vitest";
import { agentOf } from "../../../tests/fake-service/agent-routes.mjs";
import { useFakeService } from "../test/fakeService";
import { holdSession, setRefresher } from "./session";
import type { ServerEvent } from "./sse";

const shown: string[] = [];
vi.mock("./toast", () => ({
  toast: {
    fail: (err: unknown, fallback: string) => {
      const message = (err as { message?: string })?.message;
      shown.push(`${fallback}|${message ?? ""}`);
    },
  },
}));

const { AgentSessionModel, emptyLiveTurn, foldTurnEvent, mergePoll, readSnapshot, stepError, toChatItems } = await import("./agentSession");
type ChatItem = import("./agentSession").ChatItem;
type StoredMessage = import("./agentSession").StoredMessage;

const service = useFakeService();
let project = 0;
let pid = "";

beforeEach(() => {
  holdSession(service().state.signIn());
  setRefresher(async () => ({ drop: "expired" }));
  shown.length = 0;
  pid = `p_model_${++project}`;
});

const msg = (id: string, role: string, content: string, extra: Partial<StoredMessage> = {}): StoredMessage => ({
  id,
  seq: Number(id.replace(/\D/g, "")) || 0,
  role,
  content,
  created_at: "2026-12-01T08:00:00Z",
  ...extra,
});

describe("stored messages as chat items", () => {
  const call = (id: string, name: string, args: string) => ({ id, function: { name, arguments: args } });
  const cases: { name: string; messages: StoredMessage[]; expected: Partial<ChatItem>[] }[] = [
    {
      name: "a channel prefix becomes the source; a longer bracket stays text",
      messages: [msg("m1", "user", "【来自微信】  你好"), msg("m2", "user", "【来自一个很长的渠道名字】你好")],
      expected: [
        { kind: "user", content: "你好", source: "微信" },
        { kind: "user", content: "【来自一个很长的渠道名字】你好" },
      ],
    },
    {
      name: "system events and summaries are notices",
      messages: [msg("m1", "user", "【系统事件】 任务已结束 "), msg("m2", "summary", "x")],
      expected: [
        { kind: "system", content: "任务已结束" },
        { kind: "system", content: "已压缩更早的对话" },
      ],
    },
    {
      name: "an aborted turn shows its reason, an empty reason the default, a stored code keeps the text",
      messages: [
        msg("m1", "assistant", "（本回合中止：积分不足）"),
        msg("m2", "assistant", "（本回合中止：）"),
        msg("m3", "assistant", "", { error_code: "timeout" }),
      ],
      expected: [
        { kind: "assistant", content: "", error: { message: "积分不足" } },
        { kind: "assistant", content: "", error: { message: "本回合出错" } },
        { kind: "assistant", content: "", error: { code: "timeout", message: "本回合出错" } },
      ],
    },
    {
      name: "usage gives credits, and the model only when chosen automatically",
      messages: [
        msg("m1", "assistant", "a", { usage: { credits: 1.5, auto: true, model_id: "m-fast" } }),
        msg("m2", "assistant", "b", { usage: { credits: 2, auto: false, model_id: "m-big" } }),
      ],
      expected: [
        { kind: "assistant", content: "a", credits: 1.5, autoModelId: "m-fast" },
        { kind: "assistant", content: "b", credits: 2, autoModelId: undefined },
      ],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const items = toChatItems(c.messages);
      expect(items).toHaveLength(c.expected.length);
      c.expected.forEach((e, i) => expect(items[i]).toMatchObject(e));
    });
  }

  it("tool calls become steps, wrapped calls are unwrapped and results attach by call id", () => {
    const items = toChatItems([
      msg("m1", "assistant", "", {
        tool_calls: [
          call("c1", "tool_call", JSON.stringify({ name: "delete_assets", arguments: '{"ids":["a1"]}' })),
          call("c2", "search", "not json"),
          call("c3", "tool_call", JSON.stringify({ name: "memory" })),
        ],
      }),
      msg("m2", "tool", '{"ok":false,"error":"没有权限"}', { tool_call_id: "c1" }),
      msg("m3", "tool", '  {"error": "boom", cut off', { tool_call_id: "c2", truncated: true }),
      msg("m4", "tool", "done", { tool_call_id: "c3" }),
      msg("m5", "tool", "orphan", { tool_call_id: "nope" }),
    ]);
    expect(items).toHaveLength(1);
    const steps = (items[0] as Extract<ChatItem, { kind: "assistant" }>).steps;
    expect(steps.map((s) => [s.name, s.args, s.destructive, s.result?.ok])).toEqual([
      ["delete_assets", { ids: ["a1"] }, true, false],
      ["search", "not json", false, false],
      ["memory", {}, false, true],
    ]);
    expect(steps[1].result).toMatchObject({ messageId: "m3", truncated: true, value: '  {"error": "boom", cut off' });
    expect(steps[0].result?.content).toBe(JSON.stringify({ ok: false, error: "没有权限" }, null, 2));
  });
});

describe("stepError", () => {
  const step = (value: unknown, ok = false) => ({ callId: "c", name: "x", args: {}, destructive: false, result: { ok, value, content: typeof value === "string" ? value : JSON.stringify(value) } });
  const cases: { name: string; value: unknown; ok?: boolean; error: ReturnType<typeof stepError> }[] = [
    { name: "an ok result has none", value: { ok: true }, ok: true, error: null },
    { name: "the value's own error, code and employee", value: { ok: false, error: "没登录", code: "missing_credentials", employee_id: "e1" }, error: { message: "没登录", code: "missing_credentials", employeeId: "e1" } },
    { name: "the inner content's error and code", value: { ok: false, content: { error: "节点离线", code: "node_offline", employee_id: "e2" } }, error: { message: "节点离线", code: "node_offline", employeeId: "e2" } },
    { name: "the message, else the default", value: { ok: false, message: "超时" }, error: { message: "超时", code: undefined, employeeId: undefined } },
    { name: "an object without any text", value: { ok: false, error: "" }, error: { message: "执行失败", code: undefined, employeeId: undefined } },
    { name: "a short text trimmed", value: '  {"error":"x" broken  ', error: { message: '{"error":"x" broken' } },
    { name: "a long text gives the default", value: `{"error":"${"长".repeat(300)}`, error: { message: "执行失败" } },
  ];
  for (const c of cases) {
    it(c.name, () => expect(stepError(step(c.value, c.ok))).toEqual(c.error));
  }
});

describe("folding a turn's events", () => {
  const run = (events: [string, unknown][], tail: ChatItem[] = []) => {
    const live = emptyLiveTurn();
    events.forEach(([event, data], i) => foldTurnEvent(live, tail, { event, data } as ServerEvent, 1000 + i));
    return { live, tail };
  };

  it("a result that arrives after its message was closed still lands on the step in the tail", () => {
    const { live, tail } = run([
      ["tool_pending", { name: "search" }],
      ["tool_call", { call_id: "c1", name: "search", args: { q: "x" } }],
      ["assistant_delta", { content: "好" }],
      ["assistant_text", { message_id: "a1" }],
      ["tool_result", { call_id: "c1", ok: true, content: { hits: 2 } }],
    ]);
    expect(live).toEqual(emptyLiveTurn());
    expect(tail).toMatchObject([{ kind: "assistant", id: "a1", content: "好", steps: [{ callId: "c1", result: { ok: true, value: { hits: 2 } } }] }]);
  });

  it("an ok result whose content reports an error counts as failed", () => {
    const { live } = run([
      ["tool_call", { call_id: "c1", name: "x" }],
      ["tool_result", { call_id: "c1", ok: true, content: '{"ok": false}' }],
    ]);
    expect(live.steps[0].result?.ok).toBe(false);
  });

  it("an error right after an errored message fills in its code instead of adding a second error", () => {
    const { tail } = run([
      ["assistant_text", { content: "（本回合中止：超时）" }],
      ["error", { message: "超时了", code: "timeout" }],
    ]);
    expect(tail).toHaveLength(1);
    expect(tail[0]).toMatchObject({ content: "", error: { code: "timeout", message: "超时" } });
    const fresh = run([["error", {}]]).tail;
    expect(fresh).toMatchObject([{ kind: "assistant", id: "error-1000", error: { message: "本回合出错" } }]);
  });

  it("thinking keeps only its last 400 characters; interrupted discards the live turn", () => {
    const long = "想".repeat(300) + "尾".repeat(200);
    const { live } = run([["thinking", { content: long.slice(0, 250) }], ["thinking", { content: long.slice(250) }]]);
    expect(live.thinking).toBe(long.slice(-400));
    const cut = run([["assistant_delta", { content: "半句" }], ["interrupted", {}]]).live;
    expect(cut).toEqual(emptyLiveTurn());
  });

  it("a steered message replaces the local one it confirms, once", () => {
    const local: ChatItem = { kind: "user", id: "steer-local-5", content: "改成三条" };
    const { tail } = run([["steered", { message_id: "m9", content: "改成三条" }], ["steered", { content: "【来自微信】另一条" }]], [local]);
    expect(tail.map((i) => [i.id, i.kind === "user" ? i.source : null])).toEqual([
      ["m9", undefined],
      ["steered-1001", "微信"],
    ]);
  });
});

describe("incremental poll merge", () => {
  const base = readSnapshot({
    session: { id: "s" },
    messages: [msg("m1", "user", "a"), msg("local-1", "user", "b", { seq: Number.MAX_SAFE_INTEGER })],
    busy: true,
    phase: { kind: "tool", tool: "search" },
    queue: [{ id: "q1", content: "x" }],
    has_more: true,
  });
  const cases: { name: string; answer: Record<string, unknown>; same: boolean; ids?: string[] }[] = [
    { name: "nothing changed keeps the object", answer: { messages: [msg("m1", "user", "a")], busy: true, phase: { kind: "tool", tool: "search" }, queue: [{ id: "q1", content: "x" }] }, same: true },
    { name: "another tool is a change", answer: { busy: true, phase: { kind: "tool", tool: "other" }, queue: [{ id: "q1" }] }, same: false, ids: ["m1", "local-1"] },
    { name: "a shorter queue is a change", answer: { busy: true, phase: { kind: "tool", tool: "search" }, queue: [] }, same: false, ids: ["m1", "local-1"] },
    { name: "new messages replace the local ones", answer: { messages: [msg("m2", "user", "b")], busy: true, phase: { kind: "tool", tool: "search" }, queue: [{ id: "q1" }] }, same: false, ids: ["m1", "m2"] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const merged = mergePoll(base, c.answer);
      expect(merged === base).toBe(c.same);
      if (c.ids) expect(merged.messages.map((m) => m.id)).toEqual(c.ids);
      expect(merged.has_more).toBe(true);
    });
  }
});

describe("a session against the service", () => {
  async function opened() {
    const model = new AgentSessionModel();
    const views: ReturnType<() => typeof model.view>[] = [];
    model.subscribe(() => views.push(model.view));
    await model.open(pid);
    return { model, views };
  }
  const texts = (items: ChatItem[]) => items.map((i) => `${i.kind}:${i.kind === "ask" ? "" : i.content}`);

  it("an answer streamed in small chunks is shown live, then replaced by the stored messages without a gap", async () => {
    const agent = agentOf(service().state, pid);
    agent.replies.push("这是一个分成很多小块送达的回答");
    // Many small pieces, a little apart: short enough for a loaded machine.
    agent.chunkDelayMs = 3;
    const { model, views } = await opened();
    const first = views.length;
    await model.send("  写个标题  ");
    const liveTexts = views.map((v) => v.live?.text).filter((t): t is string => !!t);
    expect(liveTexts.length).toBeGreaterThan(3);
    expect(liveTexts.at(-1)).toBe("这是一个分成很多小块送达的回答");
    // Every view while or after the stream holds the user message exactly once.
    for (const v of views.slice(first)) expect(texts(v.items).filter((t) => t === "user:写个标题")).toHaveLength(1);
    expect(texts(model.view.items)).toEqual(["user:写个标题", "assistant:这是一个分成很多小块送达的回答"]);
    expect(model.view.items.map((i) => i.id)).toEqual(["m1", "m2"]);
    expect(model.view).toMatchObject({ streaming: false, sending: false, busy: false, live: null, failedDraft: null });
  });

  it("a 409 busy answer moves the message to the queue and drops the optimistic one", async () => {
    const { model } = await opened();
    for (const body of [{ error: "上一回合在进行中", code: "busy" }, { error: "回合在进行，请稍候" }]) {
      service().script("POST", `/api/agent/sessions/ses_${pid}/messages`, { status: 409, body }, { times: 1 });
      await model.send(`排队 ${body.error}`);
    }
    expect(model.view.queue.map((q) => q.content)).toEqual(["排队 上一回合在进行中", "排队 回合在进行，请稍候"]);
    expect(model.view.items).toEqual([]);
    expect(model.view.failedDraft).toBeNull();
    expect(shown).toEqual([]);
  });

  it("a 409 with another code, or a failure, brings the text back as the failed draft", async () => {
    const { model } = await opened();
    for (const reply of [{ status: 409, body: { error: "冲突", code: "conflict" } }, { status: 500, body: { error: "炸了" } }, { destroy: true }]) {
      service().script("POST", `/api/agent/sessions/ses_${pid}/messages`, reply, { times: 1 });
      const before = Date.now();
      await model.send("别丢了");
      expect(model.view.failedDraft?.text).toBe("别丢了");
      expect(model.view.failedDraft!.at).toBeGreaterThanOrEqual(before);
      expect(model.view.items).toEqual([]);
    }
    expect(shown.map((s) => s.split("|")[1])).toEqual(["冲突", "炸了", "网络连接失败，请检查网络"]);
    expect(agentOf(service().state, pid).queue).toEqual([]);
  });

  it("a message sent while another device's turn runs goes to the queue, not to a stream", async () => {
    agentOf(service().state, pid).busy = true;
    const { model } = await opened();
    expect(model.view.busy).toBe(true);
    await model.send("等会再做");
    expect(service().seen(`/api/agent/sessions/ses_${pid}/messages`)).toHaveLength(0);
    expect(model.view.queue.map((q) => q.content)).toEqual(["等会再做"]);
    const [item] = model.view.queue;
    await model.steerQueued(item.id);
    expect(model.view.queue).toEqual([]);
    expect(texts(model.view.items)).toEqual(["user:等会再做"]);
    expect(model.view.items[0].id).not.toMatch(/^local-/);
  });

  it("a stream broken mid-turn sets disconnected; polling follows the turn to its end", async () => {
    const a = agentOf(service().state, pid);
    const { model } = await opened();
    service().script(
      "POST",
      `/api/agent/sessions/ses_${pid}/messages`,
      () => {
        a.busy = true;
        a.messages.push(msg("m1", "user", "长任务", { seq: 1 }));
        a.seq = 1;
        return { events: [{ event: "assistant_delta", data: { content: "开始" } }], cut: true };
      },
      { times: 1 },
    );
    await model.send("长任务");
    expect(model.view).toMatchObject({ disconnected: true, busy: true, streaming: false });
    expect(texts(model.view.items)).toEqual(["user:长任务"]);
    a.busy = false;
    a.messages.push(msg("m2", "assistant", "做完了", { seq: 2 }));
    a.seq = 2;
    await model.poll();
    expect(model.view).toMatchObject({ disconnected: false, busy: false });
    expect(texts(model.view.items)).toEqual(["user:长任务", "assistant:做完了"]);
    const polls = service().requests.filter((r) => r.path === `/api/projects/${pid}/session` && r.search.includes("after="));
    expect(polls.at(-1)?.search).toBe("?after=1&after_id=m1");
  });

  it("a poll without changes does not publish; an answer with reset reloads the whole snapshot", async () => {
    agentOf(service().state, pid).messages.push(msg("m1", "user", "a", { seq: 1 }));
    const { model, views } = await opened();
    const count = views.length;
    await model.poll();
    expect(views.length).toBe(count);
    service().script("GET", `/api/projects/${pid}/session`, { body: { reset: true, messages: [] } }, { times: 1 });
    await model.poll();
    expect(service().requests.at(-1)?.search).toBe("");
    expect(texts(model.view.items)).toEqual(["user:a"]);
  });

  it("a load failure sets the error text; a later poll clears it", async () => {
    service().script("GET", `/api/projects/${pid}/session`, { status: 500, body: { error: "暂时读不到" } }, { times: 1 });
    const { model } = await opened();
    expect(model.view).toMatchObject({ error: "暂时读不到", loading: false, session: null });
    await model.poll();
    expect(model.view.error).toBe("");
    expect(model.view.session?.session.id).toBe(`ses_${pid}`);
  });

  it("polls whose answers cross: an older answer landing last is dropped, answers landing in order are each shown", async () => {
    const a = agentOf(service().state, pid);
    a.busy = true;
    a.messages.push(msg("m1", "user", "长任务", { seq: 1 }));
    a.seq = 1;
    const { model } = await opened();
    // The next poll is held until released, then answers with `busy`.
    const hold = (busy: boolean) => {
      let release = () => {};
      const held = new Promise<void>((resolve) => (release = resolve));
      service().script(
        "GET",
        `/api/projects/${pid}/session`,
        async () => {
          await held;
          return { body: { session: { id: `ses_${pid}`, project_id: pid }, messages: [], busy, queue: [], last_seq: 1 } };
        },
        { times: 1 },
      );
      return release;
    };
    const releaseOld = hold(true);
    const old = model.poll();
    a.busy = false;
    await model.poll();
    expect(model.view.busy).toBe(false);
    releaseOld();
    await old;
    expect(model.view.busy).toBe(false);

    const releaseFirst = hold(true);
    const first = model.poll();
    const releaseSecond = hold(false);
    const second = model.poll();
    releaseFirst();
    await first;
    expect(model.view.busy).toBe(true);
    releaseSecond();
    await second;
    expect(model.view.busy).toBe(false);
  });

  it("removing a queued item that is already gone is silent; interrupting an idle turn is silent", async () => {
    agentOf(service().state, pid).queue = [{ id: "q-gone", content: "x" }];
    const { model } = await opened();
    agentOf(service().state, pid).queue = [];
    service().script("DELETE", `/api/agent/sessions/ses_${pid}/queue/q-gone`, { status: 404, body: { error: "不存在" } }, { times: 1 });
    service().script("POST", `/api/agent/sessions/ses_${pid}/interrupt`, { status: 409, body: { error: "没有进行中的回合" } }, { times: 1 });
    await model.removeQueued("q-gone");
    await model.interrupt();
    expect(shown).toEqual([]);
    expect(model.view).toMatchObject({ queue: [], stopping: false });
    service().script("POST", `/api/agent/sessions/ses_${pid}/interrupt`, { status: 500, body: { error: "停不下来" } }, { times: 1 });
    await model.interrupt();
    expect(shown).toEqual(["停止失败|停不下来"]);
    expect(model.view.stopping).toBe(false);
  });
});
