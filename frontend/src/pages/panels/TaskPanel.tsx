// The task panel: the items of the task's layout in order (items that need
// attention, core metrics, accounts, works, other records, trend, notes,
// outputs, parameters, free-form panels and datasets), each with its menu for
// moving, handing back to the agent and deleting, and the dialog that adds a
// panel.
import { useEffect, useMemo, useState } from "react";
import { api } from "../../api";
import type { ApiObject } from "../../api/types";
import { Icon } from "../../app/icons";
import { OPEN_EMPLOYEE_EVENT } from "../../lib/desktopSeams";
import { openExternal } from "../../lib/http";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Chart } from "../../ui/Chart";
import { ContextMenu, type ContextMenuItem } from "../../ui/ContextMenu";
import { ConfirmDialog } from "../../ui/Dialogs";
import { TextArea, TextInput } from "../../ui/controls";
import { clockTime, formatDate } from "../../ui/formats";
import { Modal } from "../../ui/Modal";
import { AccountTable, RangeChips } from "./AccountTable";
import { DatasetTable } from "./DatasetTable";
import { DatasetViews, useBoard } from "./DatasetViews";
import { type Dataset, abbreviate, hasRows, pageCount } from "./datasets";
import { EditableFields, type PanelView, PlainField } from "./PanelFields";
import {
  type AccountRow,
  type AccountTableData,
  type PanelField,
  type PanelItem,
  coreLabel,
  docFields,
  groupFields,
  itemDataset,
  shownItems,
  updatePanelText,
} from "./panel";
import { RecordList, toRecordPage } from "./RecordList";
import { useLoad } from "./useLoad";
import { Pager } from "./DatasetTable";

export interface PanelChat {
  send: (text: string) => void;
  busy: boolean;
  disabled: boolean;
}

interface CoreCard {
  key: string;
  title?: string;
  value?: unknown;
  unit?: string;
  delta?: number;
  focus?: boolean;
  platform?: { name?: string };
  employee?: { id?: string; name?: string };
}

interface AttentionItem {
  kind?: string;
  text?: string;
  at?: string;
  target?: { type?: string; employee_id?: string; platform?: string; url?: string };
}

interface Layout {
  items: PanelItem[];
  removed: { id: string; name?: string }[];
  focus: string[];
  attention: { items: AttentionItem[]; total: number };
  core: CoreCard[];
  accounts: AccountTableData;
  trend: { key: string; title?: string }[];
}

const SYSTEM_NAMES: Record<string, string> = {
  attention: "待处理",
  core: "核心指标",
  accounts: "账号数据",
  works: "作品与发布",
  records: "其它记录",
  trend: "趋势",
  notes: "备注",
  outputs: "产出",
  params: "参数",
};

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function toLayout(a: ApiObject): Layout {
  const acc = (a.accounts ?? {}) as Partial<AccountTableData>;
  const attention = (a.attention ?? {}) as { items?: unknown; total?: unknown };
  return {
    items: list<PanelItem>(a.items).filter((i) => i && typeof i.id === "string"),
    removed: list(a.removed),
    focus: list<string>((a.focus as { user?: unknown } | undefined)?.user),
    attention: { items: list(attention.items), total: typeof attention.total === "number" ? attention.total : 0 },
    core: list<CoreCard>(a.core),
    accounts: { columns: list(acc.columns), rows: list(acc.rows), total: acc.total, total_row: acc.total_row },
    trend: list(a.trend),
  };
}

const itemName = (item: PanelItem) => item.name || SYSTEM_NAMES[item.id] || item.id;

/** Tells the task's employee bar to open an employee with a platform chosen. */
export function openEmployee(employeeId: string, platform?: string) {
  window.dispatchEvent(new CustomEvent(OPEN_EMPLOYEE_EVENT, { detail: { employeeId, platform }, cancelable: true }));
}

export interface TaskPanelProps {
  projectId: string;
  view: PanelView;
  readOnly: boolean;
  tick: number;
  pollMs?: number;
  chat: PanelChat | null;
  onOpenTask: (id: string) => void;
}

/** Counts up every `ms` while the window is visible. */
export function usePoll(ms: number | undefined): number {
  const [n, setN] = useState(0);
  useEffect(() => {
    if (!ms) return;
    const t = window.setInterval(() => {
      if (document.visibilityState === "visible") setN((x) => x + 1);
    }, ms);
    return () => window.clearInterval(t);
  }, [ms]);
  return n;
}

export function TaskPanel(props: TaskPanelProps) {
  const { projectId, view, readOnly, chat } = props;
  const base = view.base;
  const poll = usePoll(props.pollMs);
  const tick = props.tick + poll;
  const layoutLoad = useLoad(async () => toLayout(await api.projects.panel(projectId, "task")), [projectId, tick]);
  const { board } = useBoard(base, tick);
  const [adding, setAdding] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<PanelItem | null>(null);
  const [deleting, setDeleting] = useState(false);
  const fields = useMemo(() => docFields(view.doc), [view.doc]);
  const groups = useMemo(() => groupFields(fields), [fields]);
  const layout = layoutLoad.data;
  const rowsOf = (key: string) => board.datasets.find((d) => d.key === key)?.row_count ?? 0;
  const items = layout ? shownItems(layout.items, groups, rowsOf) : [];
  const chatIdle = !!chat && !chat.busy && !chat.disabled;

  // The answers of changes carry the new layout; without one the layout loads again.
  const apply = (a: ApiObject) => (Array.isArray(a?.items) ? layoutLoad.setData(toLayout(a)) : void layoutLoad.reload());
  const act = async (work: () => Promise<ApiObject>, failText: string) => {
    try {
      apply(await work());
    } catch (err) {
      toast.fail(err, failText);
    }
  };
  const restore = (item: { id: string }) => act(() => api.projects.restorePanelItem(projectId, item.id), "恢复失败");
  const remove = async (item: PanelItem) => {
    try {
      apply(await api.projects.removePanelItem(projectId, item.id));
    } catch (err) {
      toast.fail(err, "删除失败");
      return false;
    }
    return true;
  };
  const onMenu = async (item: PanelItem, action: string) => {
    const visible = items.map((i) => i.id);
    if (action === "up" || action === "down") await act(() => api.projects.movePanelItem(projectId, item.id, action, visible), "移动失败");
    else if (action === "handback") await act(() => api.projects.handBackPanelItem(projectId, item.id), "操作失败");
    else if (action === "delete") {
      if (item.kind === "system") {
        if (await remove(item)) toast.success(`已删除「${itemName(item)}」`, { action: { label: "撤销", run: () => void restore(item) } });
      } else setConfirmDelete(item);
    }
  };

  if (!layout) {
    if (layoutLoad.error) return <p className="ds-muted">—</p>;
    return <p className="ds-muted">加载中</p>;
  }

  return (
    <div className="task-panel" aria-label="任务面板">
      {items.map((item, i) => (
        <ItemSection
          key={item.id}
          item={item}
          first={i === 0}
          last={i === items.length - 1}
          readOnly={readOnly}
          onMenu={(action) => void onMenu(item, action)}
        >
          <ItemBody
            item={item}
            layout={layout}
            projectId={projectId}
            view={view}
            readOnly={readOnly}
            groups={groups}
            datasets={board.datasets}
            tick={tick}
            chat={chat}
            chatIdle={chatIdle}
            onFocus={(metric, pinned) => act(() => api.projects.setFocus(projectId, metric, pinned).then(() => api.projects.panel(projectId, "task")), "操作失败")}
            onOpenTask={props.onOpenTask}
          />
        </ItemSection>
      ))}
      {!readOnly && (
        <Button variant="outline" size="sm" className="panel-add" onClick={() => setAdding(true)}>
          添加面板
        </Button>
      )}
      {adding && (
        <AddPanelDialog
          layout={layout}
          chatIdle={chatIdle}
          onClose={() => setAdding(false)}
          onRestore={async (item) => {
            await restore(item);
            setAdding(false);
          }}
          onAdd={async (name, description, build) => {
            const a = await api.projects.addPanel(projectId, name, description);
            apply(a);
            if (build && chat && chatIdle) chat.send(updatePanelText(name));
          }}
        />
      )}
      <ConfirmDialog
        open={confirmDelete !== null}
        title="删除"
        message={confirmDelete ? `删除「${itemName(confirmDelete)}」和里面的数据` : ""}
        confirmText="删除"
        danger
        loading={deleting}
        onCancel={() => setConfirmDelete(null)}
        onConfirm={async () => {
          if (!confirmDelete) return;
          setDeleting(true);
          if (await remove(confirmDelete)) setConfirmDelete(null);
          setDeleting(false);
        }}
      />
    </div>
  );
}

function ItemSection(props: { item: PanelItem; first: boolean; last: boolean; readOnly: boolean; onMenu: (action: string) => void; children: React.ReactNode }) {
  const { item } = props;
  const [open, setOpen] = useState(!item.stale);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const name = itemName(item);
  const entries: ContextMenuItem[] = [];
  if (!props.first) entries.push({ id: "up", label: "上移" });
  if (!props.last) entries.push({ id: "down", label: "下移" });
  if (item.placed_by === "user") entries.push({ id: "handback", label: "交给 AI 排" });
  entries.push({ id: "delete", label: "删除", danger: true });
  if (!open) {
    return (
      <section className="panel-item stale" aria-label={name}>
        <button type="button" className="panel-item-line" onClick={() => setOpen(true)}>
          {name}
          {item.updated_at ? ` · ${formatDate(item.updated_at, false)}` : ""}
        </button>
      </section>
    );
  }
  return (
    <section className="panel-item" aria-label={name} data-item={item.id}>
      <header className="panel-item-head">
        <h3>{name}</h3>
        {!props.readOnly && (
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label="更多操作"
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              setMenu({ x: r.right - 148, y: r.bottom + 4 });
            }}
          >
            <Icon icon="lucide:ellipsis" width={14} height={14} />
          </Button>
        )}
      </header>
      {menu && <ContextMenu at={menu} items={entries} onPick={props.onMenu} onClose={() => setMenu(null)} />}
      <div className="panel-item-body">{props.children}</div>
    </section>
  );
}

interface BodyProps {
  item: PanelItem;
  layout: Layout;
  projectId: string;
  view: PanelView;
  readOnly: boolean;
  groups: ReturnType<typeof groupFields>;
  datasets: Dataset[];
  tick: number;
  chat: PanelChat | null;
  chatIdle: boolean;
  onFocus: (metric: string, pinned: boolean) => Promise<void>;
  onOpenTask: (id: string) => void;
}

function ItemBody(p: BodyProps) {
  const { item, layout, groups } = p;
  if (item.kind === "dataset") {
    const ds = p.datasets.find((d) => d.key === itemDataset(item));
    return ds ? <DatasetViews base={p.view.base} dataset={ds} readOnly={p.readOnly} tick={p.tick} /> : <p className="ds-muted">—</p>;
  }
  if (item.kind === "panel") return <FreePanel {...p} />;
  switch (item.id) {
    case "attention":
      return <Attention projectId={p.projectId} first={layout.attention} />;
    case "core":
      return <CoreCards cards={layout.core} focus={layout.focus} readOnly={p.readOnly} onFocus={p.onFocus} />;
    case "accounts":
      return <TaskAccounts projectId={p.projectId} layout={layout} readOnly={p.readOnly} tick={p.tick} onFocus={p.onFocus} />;
    case "works":
      return <TaskWorks projectId={p.projectId} tick={p.tick} onOpenTask={p.onOpenTask} />;
    case "records":
      return <TaskRecords projectId={p.projectId} tick={p.tick} datasets={p.datasets} base={p.view.base} onOpenTask={p.onOpenTask} />;
    case "trend":
      return <TrendItem metrics={layout.trend} load={(m) => api.projects.panelTrend(p.projectId, m, "task")} tick={p.tick} />;
    case "notes":
      return <Fields fields={groups.notes} />;
    case "outputs":
      return <Fields fields={groups.outputs} />;
    case "params":
      return <EditableFields fields={groups.params} view={p.view} readOnly={p.readOnly} />;
    default:
      return <p className="ds-muted">—</p>;
  }
}

export function Fields({ fields }: { fields: PanelField[] }) {
  return (
    <div className="panel-fields">
      {fields.map((f) => (
        <PlainField key={f.key} field={f} />
      ))}
    </div>
  );
}

function FreePanel(p: BodyProps) {
  const { item } = p;
  const fields = p.groups.byPanel.get(item.id) ?? [];
  const named = new Set(item.datasets ?? []);
  const datasets = p.datasets.filter((d) => hasRows(d) && (d.panel === item.id || named.has(d.key)));
  return (
    <div className="free-panel">
      {item.created_by === "user" && !p.readOnly && (
        <Button variant="outline" size="sm" disabled={!p.chatIdle} onClick={() => p.chat?.send(updatePanelText(itemName(item)))}>
          立即更新
        </Button>
      )}
      {fields.length === 0 && datasets.length === 0 ? <p className="ds-muted">—</p> : null}
      {fields.length > 0 && <Fields fields={fields} />}
      {datasets.map((d) => (
        <DatasetViews key={d.key} base={p.view.base} dataset={d} readOnly={p.readOnly} tick={p.tick} />
      ))}
    </div>
  );
}

const ATTENTION_PAGE = 5;

function Attention({ projectId, first }: { projectId: string; first: Layout["attention"] }) {
  const [page, setPage] = useState(1);
  const load = useLoad(
    page === 1 ? null : async () => toLayout({ attention: await api.projects.panelAttention(projectId, { range: "task", offset: (page - 1) * ATTENTION_PAGE, limit: ATTENTION_PAGE }) }).attention,
    [page, projectId],
  );
  const shown = page === 1 ? { items: first.items.slice(0, ATTENTION_PAGE), total: first.total } : load.data;
  const open = (a: AttentionItem) => {
    const t = a.target;
    if (t?.type === "employee" && t.employee_id) openEmployee(t.employee_id, t.platform);
    else if (t?.type === "url" && t.url) openExternal(t.url).catch((err) => toast.fail(err, "打开失败"));
  };
  if (!shown) return <p className="ds-muted">加载中</p>;
  if (shown.items.length === 0) return <p className="ds-muted">—</p>;
  return (
    <>
      <table className="ds-table" aria-label="事项">
        <thead>
          <tr>
            <th>事项</th>
            <th>时间</th>
          </tr>
        </thead>
        <tbody>
          {shown.items.map((a, i) => (
            <tr key={i} className={a.target ? "clickable" : undefined} onClick={a.target ? () => open(a) : undefined}>
              <td>{a.text}</td>
              <td className="numeric">{clockTime(a.at)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {first.total > ATTENTION_PAGE && <Pager page={page} count={pageCount(first.total, ATTENTION_PAGE)} onPage={setPage} />}
    </>
  );
}

function CoreCards({ cards, focus, readOnly, onFocus }: { cards: CoreCard[]; focus: string[]; readOnly: boolean; onFocus: (m: string, pinned: boolean) => Promise<void> }) {
  const [more, setMore] = useState(false);
  const shown = more ? cards : cards.slice(0, 4);
  if (cards.length === 0) return <p className="ds-muted">—</p>;
  return (
    <>
      <div className="metric-strip" role="list" aria-label="核心指标">
        {shown.map((c) => {
          const label = coreLabel(c);
          const taskLevel = !c.employee && !c.platform;
          const pinned = focus.includes(c.key) || !!c.focus;
          return (
            <div key={`${c.key}:${label}`} className="metric-card" role="listitem" aria-label={label}>
              <span className="metric-card-title">{label}</span>
              <span className="metric-card-value numeric">
                {typeof c.value === "number" ? abbreviate(c.value) : c.value === undefined || c.value === null ? "—" : String(c.value)}
                {c.unit && <span className="metric-unit">{c.unit}</span>}
              </span>
              {typeof c.delta === "number" && c.delta !== 0 && <span className={c.delta > 0 ? "metric-up" : "metric-down"}>{c.delta > 0 ? `+${abbreviate(c.delta)}` : abbreviate(c.delta)}</span>}
              {taskLevel && !readOnly && (
                <button type="button" className={`acct-pin${pinned ? " on" : ""}`} aria-label={pinned ? "取消固定" : "固定"} aria-pressed={pinned} onClick={() => void onFocus(c.key, !pinned)}>
                  <Icon icon="lucide:pin" width={10} height={10} />
                </button>
              )}
            </div>
          );
        })}
      </div>
      {cards.length > 4 && (
        <Button variant="link" size="sm" onClick={() => setMore(!more)}>
          {more ? "收起" : "更多"}
        </Button>
      )}
    </>
  );
}

const TASK_RANGES: [string, string][] = [
  ["yesterday", "昨日"],
  ["7d", "近7日"],
  ["month", "本月"],
  ["task", "加入以来"],
];

const toTable = (a: ApiObject): AccountTableData => toLayout({ accounts: a }).accounts;

function TaskAccounts(props: { projectId: string; layout: Layout; readOnly: boolean; tick: number; onFocus: (m: string, p: boolean) => Promise<void> }) {
  const { projectId, layout, readOnly, onFocus } = props;
  const [range, setRange] = useState("7d");
  const first = useLoad(range === "task" ? null : async () => toTable(await api.projects.panelAccounts(projectId, { range, offset: 0, limit: 10 })), [projectId, range, props.tick]);
  const table = range === "task" ? layout.accounts : first.data;
  return (
    <>
      <RangeChips ranges={TASK_RANGES} value={range} onChange={setRange} />
      {!table ? (
        first.error ? (
          <p role="alert">加载失败</p>
        ) : (
          <p className="ds-muted">加载中</p>
        )
      ) : (
        <AccountTable
          key={range}
          table={table}
          load={async (q) => toTable(await api.projects.panelAccounts(projectId, { ...q, range: range === "task" ? undefined : range }))}
          sortKey={`kavro:task-accounts-sort:${projectId}`}
          showEmployees
          pins={readOnly ? undefined : { pinned: layout.focus, onPin: (k, pinned) => void onFocus(k, pinned) }}
          onRowClick={(r: AccountRow) => r.employee?.id && openEmployee(r.employee.id, r.platform?.code)}
        />
      )}
    </>
  );
}

const WORK_SORTS: [string, string][] = [
  ["time", "最新"],
  ["views", "阅读最多"],
];

function TaskWorks({ projectId, tick, onOpenTask }: { projectId: string; tick: number; onOpenTask: (id: string) => void }) {
  const [sort, setSort] = useState("time");
  const [all, setAll] = useState(false);
  const load = (size: number) => async (offset: number, limit: number) =>
    toRecordPage(await api.projects.records(projectId, { kind: "works", range: "task", sort, offset, limit: limit || size }));
  return (
    <>
      <div className="ds-toolbar">
        <RangeChips ranges={WORK_SORTS} value={sort} onChange={setSort} />
        <Button variant="link" size="sm" onClick={() => setAll(true)}>
          查看全部
        </Button>
      </div>
      <RecordList load={load(5)} deps={[projectId, sort, tick]} projectId={projectId} onOpenTask={onOpenTask} />
      {all && (
        <ListDialog title="作品与发布" onClose={() => setAll(false)}>
          <RecordList load={load(50)} deps={[projectId, sort]} pageSize={50} projectId={projectId} onOpenTask={onOpenTask} />
        </ListDialog>
      )}
    </>
  );
}

function TaskRecords(p: { projectId: string; tick: number; datasets: Dataset[]; base: string; onOpenTask: (id: string) => void }) {
  const [tag, setTag] = useState("");
  const [tags, setTags] = useState<string[]>([]);
  const [all, setAll] = useState<Dataset | null>(null);
  const chosen = tag || (tags.length === 1 ? tags[0] : "");
  const target = p.datasets.find((d) => chosen && (d.title === chosen || d.key === chosen));
  return (
    <>
      <div className="ds-toolbar">
        <span className="ds-chips" role="group" aria-label="标签">
          {["", ...tags].map((t) => (
            <Button key={t || "all"} variant={t === tag ? "secondary" : "ghost"} size="sm" aria-pressed={t === tag} onClick={() => setTag(t)}>
              {t || "全部"}
            </Button>
          ))}
        </span>
        {target && (
          <Button variant="link" size="sm" onClick={() => setAll(target)}>
            查看全部
          </Button>
        )}
      </div>
      <RecordList
        load={async (offset, limit) => toRecordPage(await api.projects.records(p.projectId, { kind: "other", range: "task", tag: tag || undefined, offset, limit }))}
        deps={[p.projectId, tag, p.tick]}
        projectId={p.projectId}
        onOpenTask={p.onOpenTask}
        onFirstPage={(page) => {
          if (!tag) setTags(page.tags ?? []);
        }}
      />
      {all && (
        <ListDialog title={all.title || all.key} onClose={() => setAll(null)}>
          <DatasetTable base={p.base} datasetKey={all.key} title={all.title || all.key} pageSize={50} big timeField={all.time_field} knownColumns={all.columns} />
        </ListDialog>
      )}
    </>
  );
}

export function ListDialog({ title, onClose, children }: { title: string; onClose: () => void; children: React.ReactNode }) {
  return (
    <Modal title={title} onCancel={onClose} className="ds-full">
      <div className="modal-head">
        <h2 className="modal-title">{title}</h2>
        <Button variant="ghost" size="icon-sm" aria-label="关闭" onClick={onClose}>
          <Icon icon="lucide:x" width={16} height={16} />
        </Button>
      </div>
      {children}
    </Modal>
  );
}

/** Metric chips and the chosen metric's line; "—" with fewer than two points. */
export function TrendItem({ metrics, load, tick }: { metrics: { key: string; title?: string }[]; load: (metric: string) => Promise<ApiObject>; tick: number }) {
  const [metric, setMetric] = useState(metrics[0]?.key ?? "");
  const chosen = metrics.some((m) => m.key === metric) ? metric : (metrics[0]?.key ?? "");
  const data = useLoad(chosen ? () => load(chosen) : null, [chosen, tick]);
  const x = list<string>(data.data?.x);
  const values = list<number | null>(data.data?.values);
  const usable = x.length >= 2 && values.some((v) => typeof v === "number");
  return (
    <>
      {metrics.length > 1 && (
        <span className="ds-chips" role="group" aria-label="指标">
          {metrics.map((m) => (
            <Button key={m.key} variant={m.key === chosen ? "secondary" : "ghost"} size="sm" aria-pressed={m.key === chosen} onClick={() => setMetric(m.key)}>
              {m.title || m.key}
            </Button>
          ))}
        </span>
      )}
      {usable ? (
        <Chart
          kind="line"
          height={140}
          label={String(data.data?.title ?? "趋势")}
          data={{ x: x.map((d) => formatDate(d, false)), unit: data.data?.unit === "%" ? "%" : "", series: [{ name: String(data.data?.title ?? ""), data: values }] }}
        />
      ) : (
        <p className="ds-muted">—</p>
      )}
    </>
  );
}

function AddPanelDialog(props: {
  layout: Layout;
  chatIdle: boolean;
  onClose: () => void;
  onRestore: (item: { id: string }) => Promise<void>;
  onAdd: (name: string, description: string, build: boolean) => Promise<void>;
}) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [build, setBuild] = useState(true);
  const [busy, setBusy] = useState(false);
  const trimmed = name.trim();
  const submit = async () => {
    if (!trimmed || busy) return;
    if (props.layout.items.some((i) => i.kind === "panel" && itemName(i) === trimmed)) {
      toast.warning(`已经有面板「${trimmed}」`);
      return;
    }
    setBusy(true);
    try {
      await props.onAdd(trimmed, description.trim(), build && props.chatIdle);
      props.onClose();
    } catch (err) {
      toast.fail(err, "添加失败");
      setBusy(false);
    }
  };
  return (
    <Modal title="添加面板" busy={busy} onCancel={props.onClose} onEnter={() => void submit()}>
      <h2 className="modal-title">添加面板</h2>
      <label className="panel-field">
        <span className="panel-field-label">名称</span>
        <TextInput aria-label="名称" maxLength={16} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="panel-field">
        <span className="panel-field-label">描述</span>
        <TextArea aria-label="描述" placeholder="选填" maxLength={200} rows={3} value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <label className="panel-check">
        <input type="checkbox" checked={build} disabled={!props.chatIdle} onChange={(e) => setBuild(e.target.checked)} />
        立即建立数据
      </label>
      {props.layout.removed.length > 0 && (
        <div className="panel-restore" role="group" aria-label="恢复">
          <span>恢复</span>
          {props.layout.removed.map((r) => (
            <Button key={r.id} variant="outline" size="sm" disabled={busy} onClick={() => void props.onRestore(r)}>
              {r.name || SYSTEM_NAMES[r.id] || r.id}
            </Button>
          ))}
        </div>
      )}
      <div className="modal-actions">
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          取消
        </Button>
        <Button disabled={!trimmed} loading={busy} onClick={() => void submit()}>
          添加
        </Button>
      </div>
    </Modal>
  );
}
