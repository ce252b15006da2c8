// A dataset's table: search, filters, export, sorting by header, row selection
// and deletion, paging, and the full-window form of the same table.
import { useEffect, useMemo, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { saveBlob } from "../../lib/downloads";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ContextMenu } from "../../ui/ContextMenu";
import { ConfirmDialog } from "../../ui/Dialogs";
import { ValueView } from "../../ui/FieldView";
import { EmptyState, FailureView } from "../../ui/controls";
import { formatValue } from "../../ui/formats";
import { Modal } from "../../ui/Modal";
import {
  type DsColumn,
  type Filter,
  PAGE_SIZES,
  type Row,
  type Sort,
  TEXT_NO_MATCH,
  TEXT_NO_ROWS,
  defaultTimeField,
  filterChipText,
  flipSort,
  isNumericType,
  makeFilter,
  operatorsFor,
  pageCount,
  rowsQuery,
  shownColumns,
  takesValue,
  valueInputType,
} from "./datasets";
import { useLoad } from "./useLoad";

export interface DatasetTableProps {
  base: string;
  datasetKey: string;
  title?: string;
  /** Keys of the columns to show, in order; all when absent. */
  columns?: string[];
  pageSize?: number;
  latest?: boolean;
  timeField?: string;
  /** The dataset's columns when already known (the first page then loads with the default sort). */
  knownColumns?: DsColumn[];
  /** The full-window form. */
  big?: boolean;
  onExpand?: () => void;
  readOnly?: boolean;
  /** Changes when the task's data changed; the table reloads. */
  tick?: number;
}

interface RowsPage {
  title?: string;
  columns: DsColumn[];
  rows: Row[];
  total: number;
}

const SEARCH_DELAY_MS = 300;

/** Search text applied after a pause in typing. */
function useDebounced(value: string, ms: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const t = window.setTimeout(() => setSettled(value), ms);
    return () => window.clearTimeout(t);
  }, [value, ms]);
  return settled;
}

export function FilterBuilder({ columns, onAdd }: { columns: DsColumn[]; onAdd: (f: Filter) => void }) {
  const [col, setCol] = useState(columns[0]?.key ?? "");
  const column = columns.find((c) => c.key === col) ?? columns[0];
  const ops = operatorsFor(column?.type);
  const [op, setOp] = useState(ops[0].op);
  const [value, setValue] = useState("");
  const shownOp = ops.some((o) => o.op === op) ? op : ops[0].op;
  const inputType = valueInputType(column?.type);
  const add = () => {
    if (!column) return;
    const f = makeFilter(column, shownOp, value);
    if (!f) return;
    onAdd(f);
    setValue("");
  };
  return (
    <div className="ds-filter-builder" role="group" aria-label="筛选条件">
      <select aria-label="列" className="text-input" value={column?.key ?? ""} onChange={(e) => setCol(e.target.value)}>
        {columns.map((c) => (
          <option key={c.key} value={c.key}>
            {c.title || c.key}
          </option>
        ))}
      </select>
      <select aria-label="条件" className="text-input" value={shownOp} onChange={(e) => setOp(e.target.value)}>
        {ops.map((o) => (
          <option key={o.op} value={o.op}>
            {o.label}
          </option>
        ))}
      </select>
      {takesValue(shownOp) && inputType && (
        <input
          aria-label="值"
          className="text-input"
          type={inputType}
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              add();
            }
          }}
        />
      )}
      <Button size="sm" onClick={add}>
        添加筛选
      </Button>
    </div>
  );
}

/** The filter button with its count and builder, and the chips of the active filters. */
export function FilterControls({ columns, filters, onChange }: { columns: DsColumn[]; filters: Filter[]; onChange: (f: Filter[]) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button variant="outline" size="sm" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon icon="lucide:filter" width={14} height={14} />
        筛选{filters.length > 0 ? ` ${filters.length}` : ""}
      </Button>
      {open && <FilterBuilder columns={columns} onAdd={(f) => onChange([...filters, f])} />}
      {filters.length > 0 && (
        <ul className="ds-filter-chips" aria-label="筛选">
          {filters.map((f, i) => (
            <li key={i} className="chip">
              <span>{filterChipText(f, columns)}</span>
              <button type="button" aria-label="去掉这个筛选" onClick={() => onChange(filters.filter((_, j) => j !== i))}>
                <Icon icon="lucide:x" width={12} height={12} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

export function Pager(props: { page: number; count: number; onPage: (p: number) => void }) {
  return (
    <span className="ds-pager">
      <Button variant="ghost" size="sm" disabled={props.page <= 1} onClick={() => props.onPage(props.page - 1)}>
        上一页
      </Button>
      <span className="numeric">
        {props.page} / {props.count}
      </span>
      <Button variant="ghost" size="sm" disabled={props.page >= props.count} onClick={() => props.onPage(props.page + 1)}>
        下一页
      </Button>
    </span>
  );
}

function ExportButton({ base, datasetKey, title, query }: { base: string; datasetKey: string; title: string; query: ReturnType<typeof rowsQuery> }) {
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (format: string) => {
    setBusy(true);
    try {
      const blob = await api.datasets.export(base, datasetKey, query, format);
      await saveBlob(blob, `${title}.${format}`);
    } catch (err) {
      toast.fail(err, "导出失败");
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <Button
        variant="outline"
        size="sm"
        loading={busy}
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          setMenu({ x: r.left, y: r.bottom + 4 });
        }}
      >
        导出
      </Button>
      {menu && (
        <ContextMenu
          at={menu}
          items={[
            { id: "xlsx", label: "Excel" },
            { id: "csv", label: "CSV" },
          ]}
          onPick={(id) => void run(id)}
          onClose={() => setMenu(null)}
        />
      )}
    </>
  );
}

export function DatasetTable(props: DatasetTableProps) {
  const { base, datasetKey, readOnly = false } = props;
  const [page, setPage] = useState(1);
  const [size, setSize] = useState(props.pageSize ?? 20);
  const [search, setSearch] = useState("");
  const q = useDebounced(search, SEARCH_DELAY_MS);
  const [filters, setFilters] = useState<Filter[]>([]);
  const [chosenSort, setChosenSort] = useState<Sort | null>(null);
  const [known, setKnown] = useState<DsColumn[]>(props.knownColumns ?? []);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirm, setConfirm] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [full, setFull] = useState(false);

  const time = defaultTimeField(known, props.timeField);
  const sort = chosenSort ?? (time ? { key: time, desc: true } : null);
  const query = rowsQuery({ page, size, search: q, sort, filters, latest: props.latest });
  const load = useLoad<RowsPage>(
    async () => {
      const a = await api.datasets.rows(base, datasetKey, query);
      return {
        title: typeof a.title === "string" ? a.title : undefined,
        columns: Array.isArray(a.columns) ? (a.columns as DsColumn[]) : [],
        rows: Array.isArray(a.rows) ? (a.rows as Row[]) : [],
        total: typeof a.total === "number" ? a.total : 0,
      };
    },
    [base, datasetKey, page, size, q, sort?.key, sort?.desc, JSON.stringify(filters), props.latest, props.tick],
  );
  useEffect(() => {
    if (load.data && load.data.columns.length && load.data.columns !== known) setKnown(load.data.columns);
  }, [load.data, known]);
  useEffect(() => setPage(1), [q]);

  const title = props.title || load.data?.title || datasetKey;
  const columns = useMemo(() => shownColumns(known, props.columns), [known, props.columns]);
  const rows = load.data?.rows ?? [];
  const total = load.data?.total ?? 0;
  const count = pageCount(total, size);
  const keysOnPage = rows.map((r) => String(r._key ?? "")).filter(Boolean);
  const allOnPage = keysOnPage.length > 0 && keysOnPage.every((k) => selected.has(k));
  const narrowed = q.trim() !== "" || filters.length > 0;

  const toggle = (key: string) => {
    const next = new Set(selected);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setSelected(next);
  };
  const remove = async () => {
    setDeleting(true);
    try {
      await api.datasets.deleteRows(base, datasetKey, [...selected]);
      setSelected(new Set());
      setConfirm(false);
      toast.success("已删除");
      await load.reload();
    } catch (err) {
      toast.fail(err, "删除失败");
    } finally {
      setDeleting(false);
    }
  };

  let body;
  if (!load.data && load.error) body = <FailureView inline error={load.error} onRetry={load.reload} />;
  else if (!load.data) body = <p className="ds-muted">加载中</p>;
  else if (rows.length === 0) body = <EmptyState compact title={narrowed ? TEXT_NO_MATCH : TEXT_NO_ROWS} />;
  else {
    body = (
      <div className="ds-table-scroll">
        <table className="ds-table">
          <thead>
            <tr>
              {!readOnly && (
                <th className="ds-check">
                  <input
                    type="checkbox"
                    aria-label="全选本页"
                    checked={allOnPage}
                    onChange={() => {
                      const next = new Set(selected);
                      for (const k of keysOnPage) {
                        if (allOnPage) next.delete(k);
                        else next.add(k);
                      }
                      setSelected(next);
                    }}
                  />
                </th>
              )}
              {columns.map((c, i) => (
                <th
                  key={c.key}
                  style={{ minWidth: c.width }}
                  className={i === columns.length - 1 ? "ds-last" : undefined}
                  aria-sort={sort?.key === c.key ? (sort.desc ? "descending" : "ascending") : undefined}
                >
                  <button
                    type="button"
                    className="ds-sort"
                    onClick={() => {
                      setChosenSort(flipSort(sort, c.key));
                      setPage(1);
                    }}
                  >
                    {c.title || c.key}
                    {sort?.key === c.key && <Icon icon={sort.desc ? "lucide:arrow-down" : "lucide:arrow-up"} width={12} height={12} />}
                  </button>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, ri) => {
              const key = String(r._key ?? ri);
              return (
                <tr key={key} aria-selected={selected.has(key) || undefined}>
                  {!readOnly && (
                    <td className="ds-check">
                      <input type="checkbox" aria-label="选中这一行" checked={selected.has(key)} onChange={() => toggle(key)} />
                    </td>
                  )}
                  {columns.map((c, i) => (
                    <td
                      key={c.key}
                      title={formatValue(c.type, r[c.key])}
                      className={`${isNumericType(c.type) ? "numeric" : ""}${i === columns.length - 1 ? " ds-last" : ""}`}
                    >
                      <ValueView format={c.type} value={r[c.key]} inTable />
                    </td>
                  ))}
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    );
  }

  return (
    <div className={`ds-table-box${props.big ? " big" : ""}`}>
      <div className="ds-toolbar">
        <input
          className="text-input ds-search"
          type="search"
          placeholder="搜索"
          aria-label="搜索"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <FilterControls
          columns={known}
          filters={filters}
          onChange={(f) => {
            setFilters(f);
            setPage(1);
          }}
        />
        <ExportButton base={base} datasetKey={datasetKey} title={title} query={{ ...query, page: undefined, size: undefined }} />
        {!readOnly && selected.size > 0 && (
          <Button variant="danger" size="sm" onClick={() => setConfirm(true)}>
            删除选中 {selected.size}
          </Button>
        )}
        {!props.big && (
          <Button
            variant="ghost"
            size="sm"
            onClick={() => {
              if (props.onExpand) props.onExpand();
              else setFull(true);
            }}
          >
            全屏查看
          </Button>
        )}
      </div>
      {body}
      {rows.length > 0 && (
        <div className="ds-footer">
          <span>共 {total.toLocaleString("zh-CN")} 条</span>
          <select
            aria-label="每页条数"
            className="text-input"
            value={size}
            onChange={(e) => {
              setSize(Number(e.target.value));
              setPage(1);
            }}
          >
            {PAGE_SIZES.map((n) => (
              <option key={n} value={n}>
                {n} 条/页
              </option>
            ))}
          </select>
          <Pager page={page} count={count} onPage={setPage} />
        </div>
      )}
      <ConfirmDialog
        open={confirm}
        title={`删除 ${selected.size} 行？`}
        message={title}
        confirmText="删除"
        danger
        loading={deleting}
        onConfirm={() => void remove()}
        onCancel={() => setConfirm(false)}
      />
      {full && (
        <Modal title={title} onCancel={() => setFull(false)} className="ds-full">
          <div className="modal-head">
            <h2 className="modal-title">{title}</h2>
            <Button variant="ghost" size="icon-sm" aria-label="关闭" onClick={() => setFull(false)}>
              <Icon icon="lucide:x" width={16} height={16} />
            </Button>
          </div>
          <DatasetTable {...props} big pageSize={50} knownColumns={known} onExpand={undefined} />
        </Modal>
      )}
    </div>
  );
}
