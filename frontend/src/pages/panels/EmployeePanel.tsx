// The employee panel: account numbers with the account card, works and
// publications, the trend and the employee's outputs, each in a section the
// user can fold.
import { useState } from "react";
import { api } from "../../api";
import type { ApiObject } from "../../api/types";
import { readJson, writeItem } from "../../lib/storage";
import { Button } from "../../ui/Busy";
import { AccountCard } from "./AccountCard";
import { AccountTable, RangeChips, rowId } from "./AccountTable";
import { DatasetViews, useBoard } from "./DatasetViews";
import { hasRows } from "./datasets";
import type { PanelView } from "./PanelFields";
import { type AccountRow, type AccountTableData, docFields } from "./panel";
import { RecordList, toRecordPage } from "./RecordList";
import { Fields, ListDialog, TrendItem, usePoll } from "./TaskPanel";
import { useLoad } from "./useLoad";

export const FOLDED_KEY = "kavro:employee-panel-folded";
export const EMPLOYEE_SORT_KEY = "kavro:employee-accounts-sort";

const RANGES: [string, string][] = [
  ["yesterday", "昨日"],
  ["7d", "近7日"],
  ["month", "本月"],
  ["all", "全部"],
];
const WORK_SORTS: [string, string][] = [
  ["time", "最新"],
  ["views", "阅读最多"],
];

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function toTable(a: unknown): AccountTableData {
  const t = (a ?? {}) as Partial<AccountTableData>;
  return { columns: list(t.columns), rows: list(t.rows), total: t.total, total_row: t.total_row };
}

interface Summary {
  accounts: AccountTableData;
  works: boolean;
  trend: { key: string; title?: string }[];
}

function Section(props: { id: string; title: string; folded: string[]; onFold: (id: string) => void; forceOpen?: boolean; children: React.ReactNode }) {
  const open = props.forceOpen || !props.folded.includes(props.id);
  return (
    <section className="panel-item" aria-label={props.title}>
      <header className="panel-item-head">
        <button type="button" className="panel-fold" aria-expanded={open} onClick={() => props.onFold(props.id)}>
          <h3>{props.title}</h3>
        </button>
      </header>
      {open && <div className="panel-item-body">{props.children}</div>}
    </section>
  );
}

interface PlatformEntry {
  code?: string;
  name?: string;
  account?: string;
}

export interface EmployeePanelProps {
  employeeId: string;
  view: PanelView | null;
  tick: number;
  pollMs?: number;
  platform?: string;
  canWrite: boolean;
  empty?: React.ReactNode;
  onOpenTask: (id: string) => void;
}

export function EmployeePanel(props: EmployeePanelProps) {
  const { employeeId } = props;
  const poll = usePoll(props.pollMs);
  const tick = props.tick + poll;
  const [range, setRange] = useState("7d");
  const [folded, setFolded] = useState<string[]>(() => list<string>(readJson(FOLDED_KEY)));
  const [cardFor, setCardFor] = useState<string | null>(null);
  const [workSort, setWorkSort] = useState("time");
  const [workPlatform, setWorkPlatform] = useState("");
  const [platforms, setPlatforms] = useState<PlatformEntry[]>([]);
  const [dialog, setDialog] = useState<"accounts" | "works" | null>(null);
  const summary = useLoad<Summary>(async () => {
    const a = await api.employees.panelSummary(employeeId, range);
    return { accounts: toTable(a.accounts), works: a.works === true, trend: list(a.trend) };
  }, [employeeId, range, tick]);
  const base = `/api/employees/${employeeId}`;
  const { board } = useBoard(base, tick);
  const fields = docFields(props.view?.doc).filter((f) => f.pane !== "fixed");
  const datasets = board.datasets.filter(hasRows).sort((a, b) => String(b.updated_at ?? "").localeCompare(String(a.updated_at ?? "")));

  const fold = (id: string) => {
    const next = folded.includes(id) ? folded.filter((f) => f !== id) : [...folded, id];
    writeItem(FOLDED_KEY, JSON.stringify(next));
    setFolded(next);
  };

  if (!summary.data) return summary.error ? <p className="ds-muted">—</p> : <p className="ds-muted">加载中</p>;
  const s = summary.data;
  const outputs = fields.length > 0 || datasets.length > 0;
  if (s.accounts.rows.length === 0 && !s.works && s.trend.length === 0 && !outputs) return <>{props.empty ?? null}</>;

  const loadAccounts = async (q: ApiObject) => toTable(await api.employees.panelAccounts(employeeId, { ...q, range }));
  const table = (size: number) => (
    <AccountTable
      key={`${range}:${size}`}
      table={s.accounts}
      load={loadAccounts}
      sortKey={EMPLOYEE_SORT_KEY}
      pageSize={size}
      isSelected={(r) => !!props.platform && r.platform?.code === props.platform}
      onRowClick={(r: AccountRow) => setCardFor(cardFor === rowId(r) ? null : rowId(r))}
      below={(r) => (cardFor === rowId(r) ? <AccountCard employeeId={employeeId} platform={r.platform?.code ?? ""} canWrite={props.canWrite} /> : null)}
    />
  );
  const works = (size: number) => (
    <RecordList
      load={async (offset, limit) => toRecordPage(await api.employees.records(employeeId, { platform: workPlatform || undefined, sort: workSort, offset, limit: limit || size }))}
      deps={[employeeId, workPlatform, workSort, tick]}
      pageSize={size}
      onOpenTask={props.onOpenTask}
      onFirstPage={(p) => {
        if (!workPlatform) setPlatforms(list<PlatformEntry>(p.platforms));
      }}
    />
  );

  return (
    <div className="employee-panel" aria-label="员工数据">
      {s.accounts.rows.length > 0 && (
        <Section id="accounts" title="账号数据" folded={folded} onFold={fold} forceOpen={!!props.platform}>
          <div className="ds-toolbar">
            <RangeChips ranges={RANGES} value={range} onChange={setRange} />
            <Button variant="link" size="sm" onClick={() => setDialog("accounts")}>
              查看全部
            </Button>
          </div>
          {table(10)}
        </Section>
      )}
      {s.works && (
        <Section id="works" title="作品与发布" folded={folded} onFold={fold}>
          <div className="ds-toolbar">
            <span className="ds-chips" role="group" aria-label="账号">
              {[{ code: "", name: "全部" } as PlatformEntry, ...platforms].map((p) => (
                <Button key={p.code || "all"} variant={p.code === workPlatform ? "secondary" : "ghost"} size="sm" aria-pressed={(p.code ?? "") === workPlatform} onClick={() => setWorkPlatform(p.code ?? "")}>
                  {p.code ? `${p.name ?? p.code}${p.account ? ` · ${p.account}` : ""}` : "全部"}
                </Button>
              ))}
            </span>
            <RangeChips ranges={WORK_SORTS} value={workSort} onChange={setWorkSort} />
            <Button variant="link" size="sm" onClick={() => setDialog("works")}>
              查看全部
            </Button>
          </div>
          {works(5)}
        </Section>
      )}
      {s.trend.length > 0 && (
        <Section id="trend" title="趋势" folded={folded} onFold={fold}>
          <TrendItem metrics={s.trend} load={(m) => api.employees.panelTrend(employeeId, m, range)} tick={tick} />
        </Section>
      )}
      {outputs && (
        <Section id="outputs" title="产出" folded={folded} onFold={fold}>
          <Fields fields={fields} />
          {datasets.map((d) => (
            <DatasetViews key={d.key} base={base} dataset={d} readOnly={!props.canWrite} tick={tick} />
          ))}
        </Section>
      )}
      {dialog === "accounts" && (
        <ListDialog title="账号数据" onClose={() => setDialog(null)}>
          <RangeChips ranges={RANGES} value={range} onChange={setRange} />
          {table(50)}
        </ListDialog>
      )}
      {dialog === "works" && (
        <ListDialog title="作品与发布" onClose={() => setDialog(null)}>
          {works(50)}
        </ListDialog>
      )}
    </div>
  );
}
