// The parts of the automations page: the card with its flow line and 7-day
// chart, the detail dialog, the conversation viewer and the event editor.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { type StoredMessage, toChatItems } from "../../lib/agentSession";
import { Button } from "../../ui/Busy";
import { CardMenuButton } from "../../ui/CardGrid";
import { FailureView, Skeleton, Switch, TagChip, TextInput } from "../../ui/controls";
import { relativeTime } from "../../ui/formats";
import { Markdown } from "../../ui/Markdown";
import { Modal } from "../../ui/Modal";
import { Select } from "../../ui/Select";
import { Tooltip } from "../../ui/Tooltip";
import {
  type Automation,
  BATCHING,
  type EventTrigger,
  MAX_CONDITIONS,
  OPERATORS,
  RESULTS,
  barHeights,
  currentNode,
  durationText,
  lastResult,
  newCondition,
  runSeconds,
} from "./model";

export function ResultChip({ status }: { status: string }) {
  const r = RESULTS[status];
  return r ? <TagChip color={r.color}>{r.label}</TagChip> : null;
}

/** Trigger, then the steps (or, without steps, the skills and employees). */
function flowNodes(a: Automation): string[] {
  const steps = a.view?.step_titles?.length ? a.view.step_titles : a.step_titles;
  if (steps.length) return [a.trigger_text, ...steps];
  return [a.trigger_text, ...a.skills.map((s) => s.name), ...a.employees.map((e) => e.name)];
}

export function FlowLine({ a }: { a: Automation }) {
  const nodes = flowNodes(a);
  const stepCount = nodes.length - 1;
  const current = currentNode(a, stepCount);
  const result = lastResult(a);
  const strip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = strip.current?.querySelector<HTMLElement>(`[data-node="${current}"]`);
    el?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [current]);
  return (
    <div className="flow-line" ref={strip}>
      {nodes.map((n, i) => (
        <span key={i} className="flow-node-wrap">
          {i > 0 && <span className={`flow-connector${a.running && i === current + 1 ? " live" : ""}`} />}
          <span data-node={i} className={`flow-node${i === current ? " current" : ""}${a.running && i === current ? " breathing" : ""}`}>
            {n}
            {i === nodes.length - 1 && result && <span className={`flow-dot tone-${RESULTS[result]?.color ?? "neutral"}`} />}
          </span>
        </span>
      ))}
    </div>
  );
}

export function AutomationCard(props: {
  a: Automation;
  canWrite: boolean;
  onOpen: () => void;
  onToggle: () => void;
  onMenu: (at: { x: number; y: number }) => void;
}) {
  const { a } = props;
  const heights = barHeights(a.day_runs ?? []);
  return (
    <div
      className="automation-card"
      role="article"
      aria-label={a.name}
      tabIndex={0}
      onClick={props.onOpen}
      onKeyDown={(e) => e.key === "Enter" && e.target === e.currentTarget && props.onOpen()}
      onContextMenu={(e) => {
        if (!props.canWrite) return;
        e.preventDefault();
        props.onMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <div className="automation-card-head">
        <strong>{a.name}</strong>
        {a.running && <Icon icon="lucide:loader-circle" className="spin" width={14} height={14} />}
        {!a.enabled && a.disabled_reason && <TagChip color="orange">已停用</TagChip>}
        <span style={{ flex: 1 }} />
        <span onClick={(e) => e.stopPropagation()}>
          <Switch checked={a.enabled} label={a.enabled ? "暂停" : "开启"} disabled={!props.canWrite} onChange={props.onToggle} />
        </span>
        {props.canWrite && <CardMenuButton onMenu={props.onMenu} />}
      </div>
      <FlowLine a={a} />
      <p className="automation-summary">{!a.enabled && a.disabled_reason ? a.disabled_reason : (a.last_run?.summary ?? "")}</p>
      <div className="automation-foot">
        <span className="automation-bars" aria-label="最近 7 天">
          {heights.map((h, i) => (
            <span key={i} className="automation-bar" style={{ height: h || 1, opacity: 0.4 + (0.6 * (i + 1)) / heights.length }} />
          ))}
        </span>
        {a.last_run && lastResult(a) && <ResultChip status={lastResult(a)!} />}
        {a.last_run?.started_at && <span>{relativeTime(a.last_run.started_at)}</span>}
        <span>{`本周 ${a.week_runs ?? 0}`}</span>
        {a.enabled && a.next_run_at && <span>{relativeTime(a.next_run_at)}</span>}
      </div>
    </div>
  );
}

export function DetailDialog(props: {
  a: Automation;
  canWrite: boolean;
  onClose: () => void;
  onToggle: () => void;
  onRun: () => void;
  onEdit: () => void;
  onConversation: () => void;
}) {
  const { a } = props;
  const nodes = flowNodes(a);
  const current = currentNode(a, nodes.length - 1);
  const status = !a.enabled && a.disabled_reason ? `已停用 ${a.disabled_reason}` : a.running ? "运行中" : a.enabled ? "已开启" : "已暂停";
  const deliver = a.view?.deliver ?? a.deliver;
  const deliverText = !deliver ? "不发" : deliver.mode === "source" ? "原路回复" : `${a.employees.find((e) => e.id === deliver.employee_id)?.name ?? ""}的微信`;
  return (
    <Modal title={a.name} onCancel={props.onClose} className="automation-detail">
      <h2 className="modal-title">
        {a.name} {a.running && <Icon icon="lucide:loader-circle" className="spin" width={14} height={14} />}
      </h2>
      <dl className="automation-rows">
        <dt>触发</dt>
        <dd>
          <Icon icon={a.trigger === "event" ? "lucide:zap" : "lucide:clock"} width={14} height={14} /> {a.trigger_text}
          {a.event_stale && <span className="tone-orange"> 来源员工不在任务里</span>}
        </dd>
        <dt>所属任务</dt>
        <dd>{a.project_name ?? ""}</dd>
        <dt>结果发到</dt>
        <dd>{deliverText}</dd>
        <dt>技能</dt>
        <dd>
          {a.skills.map((s) => (
            <TagChip key={s.name}>{s.name}</TagChip>
          ))}
        </dd>
        <dt>AI 员工</dt>
        <dd>
          {a.employees.map((e) => (
            <TagChip key={e.id}>{e.name}</TagChip>
          ))}
        </dd>
        <dt>状态</dt>
        <dd>{status}</dd>
        {a.enabled && a.next_run_at && (
          <>
            <dt>下次运行</dt>
            <dd>{relativeTime(a.next_run_at)}</dd>
          </>
        )}
        <dt>本周运行</dt>
        <dd>{`${a.week_runs ?? 0} 次`}</dd>
      </dl>
      <div className="modal-actions automation-actions">
        <Switch checked={a.enabled} label={a.enabled ? "已开启" : a.disabled_reason ? "已停用" : "已暂停"} disabled={!props.canWrite} onChange={props.onToggle} />
        <span>{a.enabled ? "已开启" : a.disabled_reason ? "已停用" : "已暂停"}</span>
        {props.canWrite && (
          <Button variant="outline" size="sm" disabled={a.running} onClick={props.onRun}>
            立即运行
          </Button>
        )}
        {a.view?.session_id && (
          <Button variant="outline" size="sm" onClick={props.onConversation}>
            打开会话
          </Button>
        )}
        {props.canWrite && (
          <Button size="sm" onClick={props.onEdit}>
            编辑任务
          </Button>
        )}
      </div>
      <div className="automation-panels">
        {a.view && (
          <section aria-label="任务规划">
            <h3>任务规划</h3>
            <ol>
              {nodes.map((n, i) => (
                <li key={i} className={i === current ? "current" : undefined}>
                  {n}
                </li>
              ))}
            </ol>
            <h4>执行要点</h4>
            <Markdown text={a.view.brief || a.view.request || ""} />
          </section>
        )}
        <section aria-label="运行日志">
          <h3>运行日志</h3>
          {a.runs.length === 0 ? (
            <p className="settings-muted">还没跑过</p>
          ) : (
            <ul className="automation-runs">
              {a.runs.map((r) => (
                <li key={r.id}>
                  <Tooltip text={relativeTime(r.started_at)}>
                    <span>{r.started_at.replace("T", " ").slice(0, 16)}</span>
                  </Tooltip>
                  <ResultChip status={r.status} />
                  <span>{durationText(runSeconds(r))}</span>
                  <span>{r.summary || (r.status === "running" ? "进行中" : "")}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
    </Modal>
  );
}

/** The conversation of an automation, read-only, reloaded every 4 s while busy. */
export function ConversationViewer({ sessionId, title, onClose }: { sessionId: string; title: string; onClose: () => void }) {
  const [data, setData] = useState<{ messages: StoredMessage[]; busy: boolean } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    api.agent
      .session(sessionId)
      .then((a) => {
        if (!live) return;
        const answer = a as { messages?: StoredMessage[]; busy?: boolean };
        setData({ messages: answer.messages ?? [], busy: answer.busy === true });
        setError(null);
        if (answer.busy) timer = setTimeout(() => setTick((t) => t + 1), 4000);
      })
      .catch((err) => live && setError(err));
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [sessionId, tick]);
  const items = data ? toChatItems(data.messages) : [];
  return (
    <Modal title={title} onCancel={onClose} className="automation-conversation">
      <h2 className="modal-title">{title}</h2>
      <div className="automation-messages">
        {error && !data ? (
          <FailureView error={error} onRetry={() => setTick((t) => t + 1)} />
        ) : !data ? (
          [0, 1, 2].map((i) => <Skeleton key={i} height={48} />)
        ) : (
          items.map((m) =>
            m.kind === "user" || m.kind === "assistant" || m.kind === "system" ? (
              <div key={m.id} className={`automation-message ${m.kind}`}>
                <Markdown text={m.content} />
              </div>
            ) : null,
          )
        )}
      </div>
    </Modal>
  );
}

export interface EventDef {
  kind: string;
  label: string;
  fields: { key: string; label: string }[];
  open_fields?: boolean;
}

export interface EventCatalog {
  system: EventDef[];
  employees: { id: string; name: string; events: EventDef[] }[];
  ops?: string[];
}

export function EventEditor(props: { catalog: EventCatalog; employeeIds: string[]; value: EventTrigger | null; onChange: (e: EventTrigger) => void }) {
  const { catalog, value } = props;
  const employeeEvents = catalog.employees.filter((e) => props.employeeIds.includes(e.id)).flatMap((e) => e.events.map((ev) => ({ employee: e, ev })));
  const category = value ? (value.employee_id ? "employee" : "system") : "employee";
  const keyOf = (employeeId: string | undefined, kind: string) => `${employeeId ?? ""}|${kind}`;
  const current = value ? keyOf(value.employee_id, value.kind) : "";
  const options =
    category === "employee"
      ? employeeEvents.map(({ employee, ev }) => ({ value: keyOf(employee.id, ev.kind), label: `${employee.name}：${ev.label}` }))
      : catalog.system.map((ev) => ({ value: keyOf(undefined, ev.kind), label: ev.label }));
  if (value && current && !options.some((o) => o.value === current)) options.unshift({ value: current, label: "已失效的员工事件" });
  const def = value ? (value.employee_id ? employeeEvents.find((x) => x.employee.id === value.employee_id && x.ev.kind === value.kind)?.ev : catalog.system.find((ev) => ev.kind === value.kind)) : undefined;
  const ops = OPERATORS.filter(([id]) => !catalog.ops || catalog.ops.includes(id));
  const pick = (cat: string) => {
    if (cat === "employee") {
      const first = employeeEvents[0];
      if (first) props.onChange({ employee_id: first.employee.id, kind: first.ev.kind, filters: [], batch_secs: value?.batch_secs ?? 0 });
    } else {
      const first = catalog.system[0];
      if (first) props.onChange({ kind: first.kind, filters: [], batch_secs: value?.batch_secs ?? 0 });
    }
  };
  const filters = value?.filters ?? [];
  const setFilter = (i: number, change: Partial<{ field: string; op: string; value: string }>) =>
    value && props.onChange({ ...value, filters: filters.map((f, j) => (j === i ? { ...f, ...change } : f)) });
  const next = def ? newCondition(filters.length, def.fields, def.open_fields === true) : null;
  return (
    <div className="event-editor">
      <Select
        label="事件类别"
        value={category}
        options={[
          { value: "employee", label: "员工事件" },
          { value: "system", label: "系统事件" },
        ]}
        onChange={pick}
      />
      <Select
        label="事件"
        value={current}
        options={options}
        onChange={(v) => {
          const [emp, kind] = v.split("|");
          props.onChange({ ...(emp ? { employee_id: emp } : {}), kind, filters: [], batch_secs: value?.batch_secs ?? 0 });
        }}
      />
      {filters.map((f, i) => (
        <div key={i} className="event-condition" role="group" aria-label={`条件 ${i + 1}`}>
          {def?.open_fields ? (
            <TextInput aria-label="字段名" placeholder="字段名" value={f.field} onChange={(e) => setFilter(i, { field: e.target.value })} />
          ) : (
            <Select label="字段" value={f.field} options={(def?.fields ?? []).map((x) => ({ value: x.key, label: x.label }))} onChange={(v) => setFilter(i, { field: v })} />
          )}
          <Select label="运算" value={f.op} options={ops.map(([id, label]) => ({ value: id, label }))} onChange={(v) => setFilter(i, { op: v })} />
          <TextInput aria-label="值" placeholder={f.op === "in" ? "多个用逗号隔开" : ""} value={f.value} onChange={(e) => setFilter(i, { value: e.target.value })} />
          <Button variant="ghost" size="icon-sm" aria-label="删除条件" onClick={() => value && props.onChange({ ...value, filters: filters.filter((_, j) => j !== i) })}>
            <Icon icon="lucide:x" width={14} height={14} />
          </Button>
        </div>
      ))}
      <Button variant="outline" size="sm" disabled={!next || filters.length >= MAX_CONDITIONS} onClick={() => next && value && props.onChange({ ...value, filters: [...filters, next] })}>
        添加条件
      </Button>
      <Select
        label="合并触发"
        value={String(value?.batch_secs ?? 0)}
        options={BATCHING.map(([secs, label]) => ({ value: String(secs), label }))}
        onChange={(v) => value && props.onChange({ ...value, batch_secs: Number(v) })}
      />
    </div>
  );
}

