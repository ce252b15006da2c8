// The account table: one row per cloud account with its numbers and changes,
// a sort per column (descending, ascending, none) remembered under the
// table's key, pages loaded from the service, and optional pins per column.
import { useState } from "react";
import type { SortQuery } from "../../api/types";
import { Icon } from "../../app/icons";
import { readJson, removeItem, writeItem } from "../../lib/storage";
import { Button } from "../../ui/Busy";
import { groupDigits } from "../../ui/formats";
import { Pager } from "./DatasetTable";
import { type Sort, abbreviate, pageCount } from "./datasets";
import {
  type AccountCell,
  type AccountRow,
  type AccountTableData,
  cycleSort,
  deltaText,
  isBadRow,
  readSort,
  rowSubline,
  statusAcross,
  statusColour,
} from "./panel";
import { useLoad } from "./useLoad";

export interface AccountTableProps {
  /** The table at hand: the first page without a sort. */
  table: AccountTableData;
  /** Loads a page with a sort (or another page). */
  load: (q: SortQuery) => Promise<AccountTableData>;
  /** Where the chosen sort is kept. */
  sortKey: string;
  showEmployees?: boolean;
  pageSize?: number;
  /** Pins per header (task panel). */
  pins?: { pinned: string[]; onPin: (key: string, pinned: boolean) => void };
  /** The row marked selected (a focused platform), scrolled into view. */
  isSelected?: (row: AccountRow) => boolean;
  onRowClick?: (row: AccountRow) => void;
  /** Shown under a row (the account card). */
  below?: (row: AccountRow) => React.ReactNode;
}

export const rowId = (r: AccountRow) => `${r.employee?.id ?? ""}:${r.platform?.code ?? ""}`;

function cellText(c: AccountCell | undefined): { value: string; tip: string } {
  const v = c?.value;
  if (v === undefined || v === null || v === "") return { value: "", tip: "" };
  const full = typeof v === "number" ? groupDigits(v) : String(v);
  return { value: typeof v === "number" ? abbreviate(v) : String(v), tip: c?.day ? `${full} · ${c.day}` : full };
}

function Cell({ cell }: { cell: AccountCell | undefined }) {
  const { value, tip } = cellText(cell);
  const delta = deltaText(cell?.delta);
  return (
    <td className="acct-cell numeric" title={tip || undefined}>
      <span className="acct-value">{value}</span>
      {delta && <span className={`acct-delta${(cell?.delta ?? 0) > 0 ? " up" : (cell?.delta ?? 0) < 0 ? " down" : ""}`}>{delta}</span>}
      {cell?.alt && <small className="acct-alt">藏</small>}
    </td>
  );
}

export function AccountTable(props: AccountTableProps) {
  const { table, sortKey, showEmployees = false, pageSize = 10 } = props;
  const [sort, setSortState] = useState<Sort | null>(() => readSort(readJson(sortKey)));
  const [page, setPage] = useState(1);
  const atHand = !sort && page === 1;
  const loadRef = props.load;
  const remote = useLoad<AccountTableData>(
    atHand ? null : () => loadRef({ sort: sort?.key, desc: sort?.desc, offset: (page - 1) * pageSize, limit: pageSize }),
    [atHand, sort?.key, sort?.desc, page, pageSize],
  );
  const setSort = (next: Sort | null) => {
    if (next) writeItem(sortKey, JSON.stringify(next));
    else removeItem(sortKey);
    setSortState(next);
    setPage(1);
  };

  const shown = atHand ? table : remote.data;
  const columns = table.columns ?? [];
  const total = table.total ?? table.rows.length;
  const count = pageCount(total, pageSize);
  const rows = atHand ? table.rows.slice(0, pageSize) : (shown?.rows ?? []);

  return (
    <div className="acct-table-box">
      <table className="acct-table" aria-label="账号数据">
        <colgroup>
          <col style={{ width: 84 }} />
          {columns.map((c) => (
            <col key={c.key} style={{ width: 56 }} />
          ))}
        </colgroup>
        <thead>
          <tr>
            <th />
            {columns.map((c) => {
              const pinned = props.pins?.pinned.includes(c.key) ?? false;
              return (
                <th key={c.key} title={c.hint || undefined} aria-sort={sort?.key === c.key ? (sort.desc ? "descending" : "ascending") : undefined}>
                  <button type="button" className="ds-sort" onClick={() => setSort(cycleSort(sort, c.key))}>
                    {c.title || c.key}
                    {sort?.key === c.key && <Icon icon={sort.desc ? "lucide:arrow-down" : "lucide:arrow-up"} width={10} height={10} />}
                  </button>
                  {props.pins && (
                    <button
                      type="button"
                      className={`acct-pin${pinned ? " on" : ""}`}
                      aria-label={pinned ? "取消固定" : "固定"}
                      aria-pressed={pinned}
                      onClick={() => props.pins!.onPin(c.key, !pinned)}
                    >
                      <Icon icon="lucide:pin" width={10} height={10} />
                    </button>
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {!atHand && remote.error && !remote.loading ? (
            <tr>
              <td colSpan={columns.length + 1} role="alert">
                加载失败
              </td>
            </tr>
          ) : (
            rows.map((r) => {
              const bad = isBadRow(r);
              const sub = rowSubline(r, showEmployees);
              const selected = props.isSelected?.(r) ?? false;
              return (
                <Row key={rowId(r)} row={r} selected={selected} onClick={props.onRowClick} below={props.below}>
                  <th scope="row" className="acct-first">
                    <span className="acct-platform">
                      {bad && <span className={`status-dot dot-${statusColour(r.status) ?? "neutral"}`} title={r.status} aria-label={r.status} role="img" />}
                      {r.platform?.name ?? r.platform?.code}
                    </span>
                    {sub && <span className="acct-sub">{sub}</span>}
                  </th>
                  {statusAcross(r, columns) ? (
                    <td colSpan={columns.length} className={`acct-status tag-${statusColour(r.status) ?? "neutral"}`}>
                      {r.status}
                    </td>
                  ) : (
                    columns.map((c) => <Cell key={c.key} cell={r.cells?.[c.key]} />)
                  )}
                </Row>
              );
            })
          )}
        </tbody>
        {rows.length > 1 && table.total_row && (
          <tfoot>
            <tr>
              <th scope="row">合计</th>
              {columns.map((c) => (
                <Cell key={c.key} cell={table.total_row?.[c.key]} />
              ))}
            </tr>
          </tfoot>
        )}
      </table>
      {count > 1 && <Pager page={page} count={count} onPage={setPage} />}
    </div>
  );
}

function Row(props: { row: AccountRow; selected: boolean; onClick?: (r: AccountRow) => void; below?: (r: AccountRow) => React.ReactNode; children: React.ReactNode }) {
  const { row, onClick } = props;
  const extra = props.below?.(row);
  return (
    <>
      <tr
        className={`${onClick ? "clickable" : ""}${props.selected ? " selected" : ""}`}
        aria-selected={props.selected || undefined}
        ref={(el) => {
          if (el && props.selected) el.scrollIntoView({ block: "nearest" });
        }}
        onClick={onClick ? () => onClick(row) : undefined}
      >
        {props.children}
      </tr>
      {extra && (
        <tr className="acct-below">
          <td colSpan={99}>{extra}</td>
        </tr>
      )}
    </>
  );
}

/** The range chips above an account table. */
export function RangeChips({ ranges, value, onChange }: { ranges: [string, string][]; value: string; onChange: (v: string) => void }) {
  return (
    <span className="ds-chips" role="group" aria-label="时间范围">
      {ranges.map(([v, label]) => (
        <Button key={v} variant={v === value ? "secondary" : "ghost"} size="sm" aria-pressed={v === value} onClick={() => onChange(v)}>
          {label}
        </Button>
      ))}
    </span>
  );
}
