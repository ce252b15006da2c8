// The automations page: automations with their recent activity, switching
// them on and off, running them at once, their detail with the run log and
// conversation, and the editor with schedules or event triggers.
import { useEffect, useMemo, useRef, useState } from "react";
import { useLocation } from "react-router";
import { api } from "../api";
import type { Project } from "../api/types";
import { useAuth } from "../app/auth";
import { Icon } from "../app/icons";
import { useOutputPane } from "../app/outputPane";
import { PROJECTS_KEY } from "../app/ProjectList";
import { hasPermission } from "../lib/permissions";
import { cacheDrop, cacheGet, cacheSet, useCachedQuery } from "../lib/queryCache";
import { toast } from "../lib/toast";
import { Button } from "../ui/Busy";
import { CardGrid } from "../ui/CardGrid";
import { ContextMenu } from "../ui/ContextMenu";
import { Chip, FailureView, Skeleton, Switch, TextArea, TextInput } from "../ui/controls";
import { ConfirmDialog } from "../ui/Dialogs";
import { Modal } from "../ui/Modal";
import { Select } from "../ui/Select";
import {
  type Automation,
  DEFAULT_SCHEDULE,
  type Deliver,
  type EditorForm,
  type EventTrigger,
  type Schedule,
  WEEKDAYS,
  canSave,
  deliverChoices,
  deliverValue,
  intervalChoices,
  intervalLabel,
  matchesAutomation,
  offeredDeliver,
  saveBody,
  scheduleText,
} from "./automation/model";
import { AutomationCard, ConversationViewer, DetailDialog, type EventCatalog, EventEditor } from "./automation/parts";
import "./automation/automation.css";
import { EmployeeMenu } from "./employees/EmployeeMenu";
import { type Employee, type RawEmployee, weixinCapability } from "./employees/model";
import { EMPLOYEES_ALL_KEY, EMPLOYEES_LIST_KEY, fetchEmployees, normalise } from "./employees/store";
import { useScrollMemoryRef } from "./scroll";
import { useMySkills } from "./SkillsPage";

export const AUTOMATIONS_KEY = "automations:list";
const CATALOG_KEY = "events:catalog";
const NEW_TASK = "__new__";

const fetchAutomations = () => api.automations.list() as unknown as Promise<Automation[]>;

function toCatalog(a: unknown): EventCatalog {
  const r = (a ?? {}) as Partial<EventCatalog>;
  return { system: Array.isArray(r.system) ? r.system : [], employees: Array.isArray(r.employees) ? r.employees : [], ops: Array.isArray(r.ops) ? r.ops : undefined };
}

const inProject = (raw: RawEmployee, projectId: string) =>
  (Array.isArray(raw.projects) && (raw.projects as { id?: unknown }[]).some((p) => p.id === projectId)) || raw.project_id === projectId;

function Editor(props: { original: Automation | null; onClose: () => void; onSaved: (a: Automation) => void }) {
  const { original } = props;
  const view = original?.view ?? {};
  const projects = useCachedQuery<Project[]>(PROJECTS_KEY, api.projects.list);
  const employeesQ = useCachedQuery<RawEmployee[]>(EMPLOYEES_LIST_KEY, fetchEmployees);
  const catalogQ = useCachedQuery<EventCatalog>(CATALOG_KEY, async () => toCatalog(await api.automations.eventCatalog()));
  const { skills, loading: skillsLoading } = useMySkills();
  const [project, setProject] = useState(original?.project_id ?? NEW_TASK);
  const [chosen, setChosen] = useState<Employee[]>([]);
  const [menuAnchor, setMenuAnchor] = useState<HTMLElement | null>(null);
  const [busy, setBusy] = useState(false);
  const [form, setForm] = useState<EditorForm>(() => ({
    name: original?.name ?? "",
    trigger: original?.trigger === "event" ? "event" : "schedule",
    schedule: (view.schedule as Schedule | undefined) ?? DEFAULT_SCHEDULE,
    event: (view.event as EventTrigger | undefined) ?? null,
    request: view.request ?? "",
    brief: view.brief ?? "",
    steps: (view.step_titles ?? original?.step_titles ?? []).join("\n"),
    skillIds: view.skill_ids ?? [],
    deliver: (view.deliver ?? original?.deliver ?? null) as Deliver,
    enabled: original ? original.enabled : true,
  }));
  const set = (change: Partial<EditorForm>) => setForm((f) => ({ ...f, ...change }));

  const taskEmployees = useMemo(
    () => (project === NEW_TASK ? chosen : (employeesQ.data ?? []).filter((r) => inProject(r, project)).map(normalise)),
    [project, chosen, employeesQ.data],
  );
  const employeeIds = taskEmployees.map((e) => e.id);
  const catalog = catalogQ.data;

  // Without a stored event, the trigger starts with the employees' first event, else the first system event.
  useEffect(() => {
    if (form.trigger !== "event" || form.event || !catalog) return;
    const emp = catalog.employees.find((e) => employeeIds.includes(e.id) && e.events.length);
    if (emp) set({ event: { employee_id: emp.id, kind: emp.events[0].kind, filters: [], batch_secs: 0 } });
    else if (catalog.system[0]) set({ event: { kind: catalog.system[0].kind, filters: [], batch_secs: 0 } });
  }, [form.trigger, form.event, catalog, employeeIds.join(",")]); // eslint-disable-line react-hooks/exhaustive-deps

  const choices = deliverChoices(
    form.trigger === "event" ? (form.event?.kind ?? null) : null,
    taskEmployees.filter((e) => weixinCapability(e)).map((e) => ({ id: e.id, name: e.name })),
  );
  const deliverShown = offeredDeliver(deliverValue(form.deliver), choices);
  const activeProjects = (projects.data ?? []).filter((p) => p.status === undefined || p.status === "active");

  const save = async () => {
    if (!canSave(form) || busy) return;
    setBusy(true);
    const body = saveBody({ ...form, deliver: choices.find((c) => c.value === deliverShown)?.deliver ?? null }, original);
    if (original) {
      try {
        props.onSaved((await api.automations.update(original.id, body)) as unknown as Automation);
        toast.success("已保存");
        props.onClose();
      } catch (err) {
        toast.fail(err, "保存失败");
        setBusy(false);
      }
      return;
    }
    let madeTask: Project | null = null;
    try {
      let projectId = project;
      if (project === NEW_TASK) {
        madeTask = await api.projects.create(form.name.trim(), "");
        projectId = madeTask.id;
        for (const e of chosen) await api.employees.claim(e.id, projectId);
        cacheDrop(EMPLOYEES_ALL_KEY);
      }
      const created = (await api.automations.create({ ...body, project_id: projectId })) as unknown as Automation;
      if (madeTask) cacheSet(PROJECTS_KEY, [madeTask, ...(cacheGet<Project[]>(PROJECTS_KEY) ?? []).filter((p) => p.id !== madeTask!.id)]);
      props.onSaved(created);
      toast.success("已创建");
      props.onClose();
    } catch (err) {
      if (madeTask) await api.projects.remove(madeTask.id).catch(() => undefined);
      toast.fail(err, "保存失败");
      setBusy(false);
    }
  };

  const title = original ? "编辑自动化" : "新建自动化";
  const s = form.schedule;
  return (
    <Modal title={title} busy={busy} onCancel={props.onClose} className="automation-editor">
      <h2 className="modal-title">{title}</h2>
      <div className="form-field">
        <span>所属任务</span>
        <Select
          label="所属任务"
          value={project}
          disabled={!!original}
          options={[
            ...(original ? [] : [{ value: NEW_TASK, label: "新建任务" }]),
            ...activeProjects.map((p) => ({ value: p.id, label: p.name ?? p.id })),
            ...(original && !activeProjects.some((p) => p.id === original.project_id) ? [{ value: original.project_id ?? "", label: original.project_name ?? "" }] : []),
          ]}
          onChange={(v) => {
            setProject(v);
            setChosen([]);
            set({ event: null });
          }}
        />
      </div>
      <label className="form-field">
        <span>名称</span>
        <TextInput aria-label="名称" placeholder="今日头条 10 个号每日发布" value={form.name} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <div className="form-field">
        <span>触发</span>
        <div className="employee-chips" role="group" aria-label="触发">
          <Chip pressed={form.trigger === "schedule"} onClick={() => set({ trigger: "schedule" })}>
            定时
          </Chip>
          <Chip pressed={form.trigger === "event"} onClick={() => set({ trigger: "event" })}>
            事件触发
          </Chip>
        </div>
        {form.trigger === "schedule" ? (
          <div className="automation-schedule">
            <Select
              label="周期"
              value={s.mode}
              options={[
                { value: "daily", label: "每天" },
                { value: "weekly", label: "每周" },
                { value: "interval", label: "每隔" },
              ]}
              onChange={(mode) =>
                set({
                  schedule:
                    mode === "interval"
                      ? { mode: "interval", minutes: s.minutes ?? 60, ...(s.window ? { window: s.window } : {}) }
                      : mode === "weekly"
                        ? { mode: "weekly", weekday: s.weekday ?? 0, time: s.time ?? "09:00" }
                        : { mode: "daily", time: s.time ?? "09:00" },
                })
              }
            />
            {s.mode === "weekly" && (
              <Select label="星期" value={String(s.weekday ?? 0)} options={WEEKDAYS.map((d, i) => ({ value: String(i), label: d }))} onChange={(v) => set({ schedule: { ...s, weekday: Number(v) } })} />
            )}
            {s.mode === "interval" ? (
              <Select
                label="间隔"
                value={String(s.minutes ?? 60)}
                options={intervalChoices(s.minutes).map((n) => ({ value: String(n), label: intervalLabel(n) }))}
                onChange={(v) => set({ schedule: { ...s, minutes: Number(v) } })}
              />
            ) : (
              <input className="text-input" type="time" aria-label="时间" value={s.time ?? "09:00"} onChange={(e) => e.target.value && set({ schedule: { ...s, time: e.target.value } })} />
            )}
            <span className="settings-muted" aria-label="触发说明">
              {scheduleText(s)}
            </span>
          </div>
        ) : catalog ? (
          <EventEditor catalog={catalog} employeeIds={employeeIds} value={form.event} onChange={(event) => set({ event })} />
        ) : catalogQ.error ? (
          <FailureView error={catalogQ.error} onRetry={catalogQ.refresh} inline />
        ) : (
          <Skeleton height={32} />
        )}
      </div>
      <label className="form-field">
        <span>要做什么</span>
        <TextArea
          aria-label="要做什么"
          rows={3}
          placeholder="把素材库里本周标记「待发布」的视频，按各账号人设改写文案后发到 10 个头条号，间隔 20 分钟"
          value={form.request}
          onChange={(e) => set({ request: e.target.value })}
        />
      </label>
      <label className="form-field">
        <span>执行要点</span>
        <TextArea aria-label="执行要点" rows={5} value={form.brief} onChange={(e) => set({ brief: e.target.value })} />
      </label>
      <label className="form-field">
        <span>步骤</span>
        <TextArea aria-label="步骤" rows={4} placeholder={"挑选素材\n改写文案\n发布到头条"} value={form.steps} onChange={(e) => set({ steps: e.target.value })} />
      </label>
      <div className="form-field">
        <span>AI 员工</span>
        <div className="employee-chips">
          {project !== NEW_TASK ? (
            taskEmployees.length === 0 ? (
              <span className="settings-muted">暂无员工</span>
            ) : (
              taskEmployees.map((e) => (
                <span key={e.id} className="tag-chip tag-neutral">
                  {e.name}
                </span>
              ))
            )
          ) : (
            <>
              {chosen.map((e) => (
                <span key={e.id} className="tag-chip tag-neutral">
                  {e.name}
                  <button
                    type="button"
                    aria-label={`移除「${e.name}」`}
                    onClick={() => {
                      setChosen((c) => c.filter((x) => x.id !== e.id));
                      if (form.event?.employee_id === e.id) set({ event: null });
                    }}
                  >
                    <Icon icon="lucide:x" width={12} height={12} />
                  </button>
                </span>
              ))}
              <Button variant="outline" size="sm" onClick={(ev) => setMenuAnchor(menuAnchor ? null : ev.currentTarget)}>
                添加员工
              </Button>
            </>
          )}
        </div>
      </div>
      <div className="form-field">
        <span>结果发到</span>
        <Select label="结果发到" value={deliverShown} options={choices.map((c) => ({ value: c.value, label: c.label }))} onChange={(v) => set({ deliver: choices.find((c) => c.value === v)?.deliver ?? null })} />
      </div>
      <div className="form-field">
        <span>技能</span>
        <div className="employee-chips" role="group" aria-label="技能">
          {skillsLoading && skills.length === 0
            ? [0, 1, 2].map((i) => <Skeleton key={i} width={64} height={28} />)
            : skills.map((sk) => (
                <Chip key={sk.id} pressed={form.skillIds.includes(sk.id)} onClick={() => set({ skillIds: form.skillIds.includes(sk.id) ? form.skillIds.filter((x) => x !== sk.id) : [...form.skillIds, sk.id] })}>
                  {sk.name}
                </Chip>
              ))}
        </div>
      </div>
      <div className="modal-actions">
        <Switch checked={form.enabled} label={form.enabled ? "已开启" : "已暂停"} onChange={(v) => set({ enabled: v })} />
        <span>{form.enabled ? "已开启" : "已暂停"}</span>
        <span style={{ flex: 1 }} />
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          取消
        </Button>
        <Button disabled={!canSave(form)} loading={busy} onClick={() => void save()}>
          保存
        </Button>
      </div>
      {menuAnchor && (
        <EmployeeMenu
          anchor={menuAnchor}
          exclude={chosen.map((e) => e.id)}
          onPick={(e) => {
            setChosen((c) => [...c, e]);
            setMenuAnchor(null);
          }}
          onClose={() => setMenuAnchor(null)}
        />
      )}
    </Modal>
  );
}

type Filter = "" | "schedule" | "event" | "paused";

export default function AutomationPage() {
  const { user } = useAuth();
  const canWrite = hasPermission(user, "automation.write");
  const { setDoc } = useOutputPane();
  useEffect(() => setDoc(null), [setDoc]);
  const scrollRef = useScrollMemoryRef("automation");
  const list = useCachedQuery<Automation[]>(AUTOMATIONS_KEY, fetchAutomations);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<Filter>("");
  const [openId, setOpenId] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ original: Automation | null } | null>(null);
  const [conversation, setConversation] = useState<Automation | null>(null);
  const [menu, setMenu] = useState<{ a: Automation; at: { x: number; y: number } } | null>(null);
  const [deleting, setDeleting] = useState<Automation | null>(null);
  const [busy, setBusy] = useState(false);
  const location = useLocation();
  const refresh = list.refresh;

  // A navigation with the state {open: id} opens that automation's detail.
  const stateOpen = (location.state as { open?: unknown } | null)?.open;
  useEffect(() => {
    if (typeof stateOpen === "string" && location.pathname === "/automation") setOpenId(stateOpen);
  }, [stateOpen, location.pathname]);

  // Reload every 4 s while any automation runs, else every minute.
  const running = (list.data ?? []).some((a) => a.running);
  const pollRef = useRef(refresh);
  pollRef.current = refresh;
  useEffect(() => {
    const timer = window.setInterval(() => void pollRef.current(), running ? 4000 : 60_000);
    return () => window.clearInterval(timer);
  }, [running]);

  const replace = (a: Automation, first = false) =>
    list.mutate((cur) => {
      const rest = (cur ?? []).filter((x) => x.id !== a.id);
      if (first) return [a, ...rest];
      return cur?.some((x) => x.id === a.id) ? (cur ?? []).map((x) => (x.id === a.id ? a : x)) : [a, ...rest];
    });

  const toggle = async (a: Automation) => {
    try {
      replace((await api.automations.update(a.id, { enabled: !a.enabled })) as unknown as Automation, true);
    } catch (err) {
      toast.fail(err, a.enabled ? "暂停失败" : "开启失败");
    }
  };
  const run = async (a: Automation) => {
    try {
      await api.automations.run(a.id);
      toast.success("已开始运行");
      void refresh();
    } catch (err) {
      toast.fail(err, "运行失败");
    }
  };
  const remove = async () => {
    if (!deleting) return;
    setBusy(true);
    try {
      await api.automations.remove(deleting.id);
      list.mutate((cur) => (cur ?? []).filter((x) => x.id !== deleting.id));
      if (openId === deleting.id) setOpenId(null);
      toast.success("已删除");
      setDeleting(null);
    } catch (err) {
      toast.fail(err, "删除失败");
    } finally {
      setBusy(false);
    }
  };

  const all = list.data ?? [];
  const shown = all.filter(
    (a) => (filter === "" || (filter === "paused" ? !a.enabled : a.trigger === filter)) && matchesAutomation(a, search),
  );
  const open = all.find((a) => a.id === openId) ?? null;
  const newButton = canWrite && (
    <Button onClick={() => setEditing({ original: null })}>
      <Icon icon="lucide:plus" width={14} height={14} /> 新建自动化
    </Button>
  );

  const body = (
    <CardGrid
      query={list}
      className="automation-grid"
      skeletonHeight={150}
      nothing={all.length === 0 ? { icon: "lucide:zap", title: "还没有自动化", action: newButton } : null}
      noMatch={{
        title: "这一类还没有自动化",
        reset: "看全部",
        onReset: () => {
          setFilter("");
          setSearch("");
        },
      }}
      items={shown}
      card={(a) => (
        <AutomationCard key={a.id} a={a} canWrite={canWrite} onOpen={() => setOpenId(a.id)} onToggle={() => void toggle(a)} onMenu={(at) => setMenu({ a, at })} />
      )}
    />
  );

  return (
    <section className="automation-page" aria-label="自动化" ref={scrollRef}>
      <header className="employees-head">
        <h2>自动化</h2>
        <input className="text-input" aria-label="搜索" placeholder="搜索" value={search} onChange={(e) => setSearch(e.target.value)} />
        {newButton}
      </header>
      <div className="employees-filters">
        {(
          [
            ["", "全部"],
            ["schedule", "定时"],
            ["event", "事件触发"],
            ["paused", "已暂停"],
          ] as [Filter, string][]
        ).map(([id, label]) => (
          <Chip key={id} pressed={filter === id} onClick={() => setFilter(id)}>
            {label}
          </Chip>
        ))}
      </div>
      {body}
      {menu && (
        <ContextMenu
          at={menu.at}
          items={[
            { id: "run", label: "立即运行一次", disabled: menu.a.running },
            { id: "delete", label: "删除", danger: true },
          ]}
          onPick={(id) => {
            const a = menu.a;
            setMenu(null);
            if (id === "run") void run(a);
            else setDeleting(a);
          }}
          onClose={() => setMenu(null)}
        />
      )}
      {open && !editing && !conversation && (
        <DetailDialog
          a={open}
          canWrite={canWrite}
          onClose={() => setOpenId(null)}
          onToggle={() => void toggle(open)}
          onRun={() => void run(open)}
          onEdit={() => setEditing({ original: open })}
          onConversation={() => setConversation(open)}
        />
      )}
      {conversation?.view?.session_id && <ConversationViewer sessionId={conversation.view.session_id} title={conversation.name} onClose={() => setConversation(null)} />}
      {editing && <Editor original={editing.original} onClose={() => setEditing(null)} onSaved={(a) => replace(a, !editing.original)} />}
      <ConfirmDialog
        open={!!deleting}
        title="删除自动化"
        message={`「${deleting?.name ?? ""}」和它的运行记录将被删除。`}
        confirmText="删除"
        danger
        loading={busy}
        onCancel={() => setDeleting(null)}
        onConfirm={() => void remove()}
      />
    </section>
  );
}

