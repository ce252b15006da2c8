// The flow assistant: a chat panel on the canvas whose answers may call tools
// that change the canvas, open the run dialog or read the run; the turn loop
// sends the results back until the assistant stops or a stop rule fires.
import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { api } from "../../api";
import type { ApiObject } from "../../api/types";
import { Icon } from "../../app/icons";
import type { Catalog, TemplateDocument } from "../../flow";
import {
  applyChanges,
  runTurnLoop,
  STOP_NOTICES,
  STOPPED_RESULT,
  toolCallStatus,
  toolCallTitle,
  toolMessage,
  type Message,
  type ToolOutput,
} from "../../flow/assistant";
import { readJson, writeItem } from "../../lib/storage";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ConfirmDialog } from "../../ui/Dialogs";
import { Markdown } from "../../ui/Markdown";
import { FailureView } from "../../ui/controls";
import type { Issue } from "./useFlowDocument";

export interface AssistantBridge {
  current: () => { definition: TemplateDocument; issues: Issue[] };
  catalog: () => Catalog | null;
  measured: () => Record<string, [number, number]>;
  /** Replaces the document as one undo step and clears the selection. */
  replace: (doc: TemplateDocument) => void;
  save: () => Promise<boolean>;
  issues: () => Issue[];
  readOnly: () => boolean;
  startRun: () => Promise<{ opened: boolean; reason?: string }>;
  getRun: () => ApiObject;
}

const POSITION_KEY = "kavro:template-assistant:pos";
const SNAPSHOT_LIMIT = 20;
const INSET = 12;

function clampPosition(p: { x: number; y: number }, w: number, h: number, host: DOMRect | undefined) {
  if (!host) return p;
  return {
    x: Math.max(INSET, Math.min(p.x, host.width - w - INSET)),
    y: Math.max(INSET, Math.min(p.y, host.height - h - INSET)),
  };
}

function prettyJson(text: string | null | undefined): string {
  try {
    return JSON.stringify(JSON.parse(text || "{}"), null, 2);
  } catch {
    return text ?? "";
  }
}

function ToolRow({ call, result }: { call: NonNullable<Message["tool_calls"]>[number]; result: Message | undefined }) {
  const [open, setOpen] = useState(false);
  const status = toolCallStatus(result);
  const icon = { waiting: "lucide:loader-circle", failed: "lucide:circle-x", partial: "lucide:circle-alert", done: "lucide:circle-check" }[status];
  return (
    <div className={`fa-tool fa-tool-${status}`} data-status={status}>
      <button type="button" className="fa-tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon icon={icon} width={14} height={14} />
        <span>{toolCallTitle(call)}</span>
      </button>
      {open && (
        <div className="fa-tool-body">
          <pre>{prettyJson(call.function?.arguments)}</pre>
          {result && <pre>{prettyJson(result.content)}</pre>}
        </div>
      )}
    </div>
  );
}

export function AssistantPanel({ templateId, bridge }: { templateId: string; bridge: AssistantBridge }) {
  const [open, setOpen] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [notices, setNotices] = useState<{ after: number; text: string }[]>([]);
  const [snapshots, setSnapshots] = useState<Map<number, TemplateDocument>>(new Map());
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [askClear, setAskClear] = useState(false);
  const [pos, setPos] = useState<{ x: number; y: number } | null>(() => {
    const v = readJson(POSITION_KEY) as { x?: unknown; y?: unknown } | null;
    return v && typeof v.x === "number" && typeof v.y === "number" ? { x: v.x, y: v.y } : null;
  });
  const localTools = useRef(new Map<string, Message>());
  const abort = useRef<AbortController | null>(null);
  const alive = useRef(true);
  const field = useRef<HTMLTextAreaElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const bridgeRef = useRef(bridge);
  bridgeRef.current = bridge;
  const [host, setHost] = useState<DOMRect | undefined>(undefined);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      abort.current?.abort();
    };
  }, []);

  useLayoutEffect(() => {
    if (!open) return;
    const measure = () => setHost(panel.current?.parentElement?.getBoundingClientRect());
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [open]);

  useEffect(() => {
    list.current?.scrollTo({ top: list.current.scrollHeight });
  }, [messages, notices]);

  const load = async () => {
    setLoadError(null);
    try {
      const conv = (await api.templates.assistant(templateId)) as unknown as Message[];
      setMessages(conv);
      setLoaded(true);
    } catch (err) {
      setLoadError(err);
    }
  };

  useEffect(() => {
    if (open && !loaded && !loadError) void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const runTool = async (name: string, args: ApiObject): Promise<ToolOutput> => {
    if (!alive.current) return { output: { ok: false, error: "编辑器已经关了" }, ok: false, write: false };
    const b = bridgeRef.current;
    if (name === "apply_changes") {
      if (b.readOnly()) return { output: { ok: false, error: "画布现在改不了" }, ok: false, write: false };
      const result = applyChanges(b.current().definition, b.catalog(), args);
      let issues: Issue[] = b.issues();
      if (result.changed) {
        b.replace(result.doc);
        await b.save();
        issues = bridgeRef.current.issues();
      }
      return {
        output: { ok: result.changed, applied: result.applied, skipped: result.skipped, issues },
        ok: result.changed,
        write: result.changed,
      };
    }
    if (name === "start_run") {
      const r = await b.startRun();
      return { output: r.opened ? { opened: true } : { opened: false, reason: r.reason }, ok: r.opened, write: false };
    }
    if (name === "get_run") return { output: b.getRun(), ok: true, write: false };
    return { output: { ok: false, error: `没有 ${name} 这个工具` }, ok: false, write: false };
  };

  const send = async () => {
    const text = input.trim();
    if (!text || busy || !loaded) return;
    setInput("");
    setBusy(true);
    const ctrl = new AbortController();
    abort.current = ctrl;
    let shown: Message[] = [];
    const show = (m: Message) => {
      shown = [...shown, m];
      if (m.role === "tool" && m.tool_call_id) localTools.current.set(m.tool_call_id, m);
      setMessages(shown);
    };
    try {
      const conv = (await api.templates.assistant(templateId)) as unknown as Message[];
      const answered = new Set(conv.filter((m) => m.role === "tool").map((m) => m.tool_call_id));
      const missing: Message[] = [];
      for (const m of conv) {
        for (const c of m.tool_calls ?? []) {
          if (!answered.has(c.id)) missing.push(localTools.current.get(c.id) ?? toolMessage(c.id, STOPPED_RESULT));
        }
      }
      shown = conv;
      setMessages(conv);
      const at = conv.length + missing.length;
      const before = bridgeRef.current.current().definition;
      setSnapshots((s) => {
        const next = new Map(s);
        next.set(at, before);
        while (next.size > SNAPSHOT_LIMIT) next.delete(Math.min(...next.keys()));
        return next;
      });
      const user: Message = { role: "user", content: text };
      const result = await runTurnLoop({
        pending: [...missing, user],
        signal: ctrl.signal,
        show,
        runTool,
        send: async (pending) => {
          const current = bridgeRef.current.current();
          const answer = await api.templates.assistantTurn(templateId, { messages: pending, definition: current.definition, issues: current.issues }, ctrl.signal);
          return (answer ?? { role: "assistant", content: "" }) as unknown as Message;
        },
      });
      if (result.reason !== "done") setNotices((n) => [...n, { after: shown.length - 1, text: STOP_NOTICES[result.reason as keyof typeof STOP_NOTICES] }]);
    } catch {
      if (ctrl.signal.aborted) {
        setNotices((n) => [...n, { after: shown.length - 1, text: STOP_NOTICES.aborted }]);
      } else {
        toast.error("助手出错");
        let lastUser: string | undefined;
        try {
          const conv = (await api.templates.assistant(templateId)) as unknown as Message[];
          const known = new Set(conv.filter((m) => m.role === "tool").map((m) => m.tool_call_id));
          const extra = shown.filter((m) => m.role === "tool" && !known.has(m.tool_call_id));
          setMessages([...conv, ...extra]);
          lastUser = [...conv].reverse().find((m) => m.role === "user")?.content ?? undefined;
        } catch {
          lastUser = undefined;
        }
        if (lastUser !== text) setInput(text);
      }
    } finally {
      abort.current = null;
      if (alive.current) {
        setBusy(false);
        requestAnimationFrame(() => field.current?.focus());
      }
    }
  };

  const restore = async (at: number) => {
    const snap = snapshots.get(at);
    if (!snap || busy) return;
    bridgeRef.current.replace(snap);
    await bridgeRef.current.save();
    toast.success("已撤回到这句话之前");
  };

  const clear = async () => {
    setAskClear(false);
    try {
      await api.templates.clearAssistant(templateId);
      setMessages([]);
      setSnapshots(new Map());
      setNotices([]);
      localTools.current.clear();
    } catch {
      toast.error("清空失败");
    }
  };

  if (!open) {
    return (
      <button type="button" className="fa-fab" aria-label="创作流助手" aria-busy={busy} onClick={() => setOpen(true)}>
        <Icon icon={busy ? "lucide:loader-circle" : "lucide:bot"} width={20} height={20} />
      </button>
    );
  }

  const width = Math.min(380, (host?.width ?? 800) - 24);
  const height = Math.min(560, (host?.height ?? 600) - 24);
  const place = clampPosition(pos ?? { x: (host?.width ?? 800) - width - INSET, y: (host?.height ?? 600) - height - INSET - 52 }, width, height, host);

  const startDrag = (e: ReactPointerEvent) => {
    if ((e.target as HTMLElement).closest("button")) return;
    const start = { x: e.clientX, y: e.clientY, px: place.x, py: place.y };
    let last = place;
    const move = (ev: PointerEvent) => {
      last = clampPosition({ x: start.px + ev.clientX - start.x, y: start.py + ev.clientY - start.y }, width, height, host);
      setPos(last);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      writeItem(POSITION_KEY, JSON.stringify(last));
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const results = new Map(messages.filter((m) => m.role === "tool").map((m) => [m.tool_call_id, m]));
  return (
    <div
      ref={panel}
      className="fe-assistant"
      data-open="true"
      role="dialog"
      aria-label="创作流助手"
      style={{ left: place.x, top: place.y, width, height }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          setOpen(false);
        }
      }}
    >
      <div className="fa-head" onPointerDown={startDrag}>
        <span>创作流助手</span>
        <span className="fe-spacer" />
        <Button variant="ghost" size="sm" disabled={busy || messages.length === 0} onClick={() => setAskClear(true)}>
          清空对话
        </Button>
        <Button variant="ghost" size="sm" onClick={() => setOpen(false)}>
          收起
        </Button>
      </div>
      <div className="fa-list" ref={list} role="log">
        {loadError !== null && <FailureView error={loadError} onRetry={load} inline />}
        {loaded && messages.length === 0 && <p className="fe-muted">想搭一个什么样的创作流？</p>}
        {messages.map((m, i) => (
          <div key={i}>
            {m.role === "user" && (
              <div className="fa-user">
                <div className="fa-bubble">{m.content}</div>
                {snapshots.has(i) && !busy && (
                  <button type="button" className="fe-link" onClick={() => void restore(i)}>
                    撤回到这句话之前
                  </button>
                )}
              </div>
            )}
            {m.role === "assistant" && (
              <div className="fa-assistant">
                {m.content && <Markdown text={m.content} />}
                {(m.tool_calls ?? []).map((c) => (
                  <ToolRow key={c.id} call={c} result={results.get(c.id)} />
                ))}
              </div>
            )}
            {notices
              .filter((n) => n.after === i)
              .map((n, j) => (
                <p key={j} className="fa-notice" role="status">
                  {n.text}
                </p>
              ))}
          </div>
        ))}
        {notices
          .filter((n) => n.after < 0 || n.after >= messages.length)
          .map((n, j) => (
            <p key={`x${j}`} className="fa-notice" role="status">
              {n.text}
            </p>
          ))}
      </div>
      <div className="fa-compose">
        <textarea
          ref={field}
          className="fe-field"
          placeholder="说说要做什么"
          aria-label="说说要做什么"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        {busy ? (
          <Button variant="outline" onClick={() => abort.current?.abort()}>
            停止
          </Button>
        ) : (
          <Button disabled={!input.trim() || !loaded} onClick={() => void send()}>
            发送
          </Button>
        )}
      </div>
      <ConfirmDialog open={askClear} title="清空对话" message="和助手的对话会全部删掉，画布不受影响。" confirmText="清空" danger onCancel={() => setAskClear(false)} onConfirm={() => void clear()} />
    </div>
  );
}
