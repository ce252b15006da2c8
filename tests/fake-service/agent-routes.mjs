// A scripted agent: one conversation per project with stored messages, a
// queue, steering, and turns streamed as server-sent events cut into small
// raw chunks (so events arrive split across reads). Tests change a project's
// conversation through `agentOf(state, projectId)`: `busy`, `replies` (the
// texts the next turns answer, in order; a reply may also be
// { text, tools: [{ name, args, result, ok }] } to call tools first),
// `messages`, `queue`.
import { authed } from "./routes.mjs";

const now = () => new Date().toISOString();
const sessionId = (projectId) => `ses_${projectId}`;
const projectOf = (id) => (id.startsWith("ses_") ? id.slice(4) : id);

/** The conversation of a project, created on first use. */
export function agentOf(state, projectId) {
  state.agents ??= new Map();
  if (!state.agents.has(projectId)) {
    state.agents.set(projectId, { busy: false, messages: [], queue: [], replies: [], seq: 0, next: 1, chunkDelayMs: 15 });
  }
  return state.agents.get(projectId);
}

function addMessage(a, role, content, extra = {}) {
  const m = { id: `m${a.next++}`, seq: ++a.seq, role, content, created_at: now(), ...extra };
  a.messages.push(m);
  return m;
}

function snapshot(a, projectId, messages, extra = {}) {
  return {
    session: { id: sessionId(projectId), project_id: projectId, title: "" },
    messages,
    busy: a.busy,
    phase: a.busy ? { kind: "thinking" } : null,
    queue: a.queue,
    last_seq: a.seq,
    ...extra,
  };
}

function sessionAnswer(ctx) {
  const projectId = ctx.params.id;
  const a = agentOf(ctx.state, projectId);
  const after = ctx.query.get("after");
  const before = ctx.query.get("before");
  if (after !== null) {
    const afterId = ctx.query.get("after_id");
    if (afterId && !a.messages.some((m) => m.id === afterId)) return snapshot(a, projectId, [], { reset: true });
    return snapshot(a, projectId, a.messages.filter((m) => m.seq > Number(after)));
  }
  if (before !== null) {
    const older = a.messages.filter((m) => m.seq < Number(before));
    return { messages: older.slice(-20), has_more: older.length > 20 };
  }
  return snapshot(a, projectId, a.messages.slice(-20), { has_more: a.messages.length > 20 });
}

/** The SSE text of one event. */
const block = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;

/** Cuts text into pieces of `size` characters, each written alone. */
function pieces(text, size, delayMs) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push({ text: text.slice(i, i + size), delayMs });
  return out;
}

function turn(ctx) {
  const a = agentOf(ctx.state, projectOf(ctx.params.id));
  if (a.busy) return { status: 409, body: { error: "上一回合在进行中", code: "busy" } };
  const content = typeof ctx.json?.content === "string" ? ctx.json.content : "";
  addMessage(a, "user", content);
  const next = a.replies.shift() ?? `收到：${content.split("\n")[0]}`;
  const reply = typeof next === "string" ? next : next.text;
  const tools = typeof next === "string" ? [] : (next.tools ?? []);
  let text = "";
  if (tools.length) {
    const calls = tools.map((t, i) => ({ id: `call_${a.next}_${i}`, function: { name: t.name, arguments: JSON.stringify(t.args ?? {}) } }));
    addMessage(a, "assistant", "", { tool_calls: calls });
    tools.forEach((t, i) => {
      const ok = t.ok !== false;
      text += block("tool_call", { call_id: calls[i].id, name: t.name, args: t.args ?? {} });
      text += block("tool_result", { call_id: calls[i].id, ok, content: t.result ?? { ok } });
      addMessage(a, "tool", JSON.stringify(t.result ?? { ok }), { tool_call_id: calls[i].id });
    });
  }
  const answer = addMessage(a, "assistant", reply);
  for (const ch of reply.match(/.{1,3}/gsu) ?? []) text += block("assistant_delta", { content: ch });
  text += block("assistant_text", { content: reply, message_id: answer.id }) + block("done", {});
  return { chunks: pieces(text, 7, a.chunkDelayMs) };
}

export function agentRoutes() {
  const list = [
    ["GET", "/api/projects/:id/session", sessionAnswer],
    ["POST", "/api/agent/sessions/:id/messages", turn],
    [
      "POST",
      "/api/agent/sessions/:id/queue",
      (ctx) => {
        const a = agentOf(ctx.state, projectOf(ctx.params.id));
        a.queue = [...a.queue, { id: `q${a.next++}`, content: String(ctx.json?.content ?? "") }];
        return { queue: a.queue };
      },
    ],
    [
      "DELETE",
      "/api/agent/sessions/:id/queue/:item",
      (ctx) => {
        const a = agentOf(ctx.state, projectOf(ctx.params.id));
        a.queue = a.queue.filter((q) => q.id !== ctx.params.item);
        return { queue: a.queue };
      },
    ],
    [
      "POST",
      "/api/agent/sessions/:id/queue/:item/steer",
      (ctx) => {
        const a = agentOf(ctx.state, projectOf(ctx.params.id));
        const item = a.queue.find((q) => q.id === ctx.params.item);
        if (!item) return { queue: a.queue, steered: false };
        a.queue = a.queue.filter((q) => q !== item);
        addMessage(a, "user", item.content);
        return { queue: a.queue, steered: true };
      },
    ],
    [
      "POST",
      "/api/agent/sessions/:id/interrupt",
      (ctx) => {
        agentOf(ctx.state, projectOf(ctx.params.id)).busy = false;
        return { ok: true };
      },
    ],
  ];
  return list.map(([method, pattern, handler]) => [method, pattern, authed(handler)]);
}
