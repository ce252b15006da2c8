// Record lists (works and other records): a paged table with the title link,
// status, time, one column per number and the task a record belongs to.
import { type DependencyList, useState } from "react";
import { Button } from "../../ui/Busy";
import { api } from "../../api";
import { toast } from "../../lib/toast";
import { AssetDetail } from "../assets/AssetDetail";
import { type LibAsset, toAsset } from "../assets/library";
import { FailureView } from "../../ui/controls";
import { ExternalLink } from "../../ui/FieldView";
import { formatDate, groupDigits } from "../../ui/formats";
import { pageCount } from "./datasets";
import { pagerPages, shortName, webLink } from "./panel";
import { useLoad } from "./useLoad";

export interface PanelRecord {
  id?: string;
  title?: string;
  url?: string;
  asset_id?: string;
  platform?: { name?: string };
  employee?: { name?: string };
  project?: { id?: string; name?: string };
  status?: string;
  state?: string;
  time?: string;
  numbers?: { key: string; title?: string; value?: unknown }[];
}

export interface RecordPage {
  items: PanelRecord[];
  total: number;
  platforms?: unknown[];
  tags?: string[];
}

export function toRecordPage(a: Record<string, unknown>): RecordPage {
  return {
    items: Array.isArray(a.items) ? (a.items as PanelRecord[]) : [],
    total: typeof a.total === "number" ? a.total : 0,
    platforms: Array.isArray(a.platforms) ? a.platforms : [],
    tags: Array.isArray(a.tags) ? (a.tags as unknown[]).map(String) : [],
  };
}

const STATE_COLOURS: Record<string, string> = { ok: "green", pending: "orange", failed: "red" };

function timeText(t: string | undefined): string {
  if (!t) return "—";
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return t;
  return `${formatDate(d, false)} ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** The asset's read-only preview, loaded when the title is pressed. */
function AssetTitle({ id, title }: { id: string; title: string }) {
  const [asset, setAsset] = useState<LibAsset | null>(null);
  const [busy, setBusy] = useState(false);
  const open = async () => {
    setBusy(true);
    try {
      setAsset(toAsset(await api.assets.get(id)));
    } catch (err) {
      toast.fail(err, "加载失败");
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <Button variant="link" size="sm" loading={busy} onClick={() => void open()}>
        {title}
      </Button>
      {asset && <AssetDetail asset={asset} onClose={() => setAsset(null)} />}
    </>
  );
}

function TitleCell({ r }: { r: PanelRecord }) {
  const link = webLink(r.url);
  const title = r.title || "—";
  const sub = [r.platform?.name, shortName(r.employee?.name)].filter(Boolean).join(" · ");
  return (
    <td className="rec-title">
      {r.asset_id ? <AssetTitle id={r.asset_id} title={title} /> : link ? <ExternalLink href={link}>{title}</ExternalLink> : <span>{title}</span>}
      {sub && <span className="rec-sub">{sub}</span>}
    </td>
  );
}

export function RecordList(props: {
  load: (offset: number, limit: number) => Promise<RecordPage>;
  deps: DependencyList;
  pageSize?: number;
  /** The task shown; records of other tasks get a link to theirs. */
  projectId?: string;
  onOpenTask?: (id: string) => void;
  onFirstPage?: (p: RecordPage) => void;
}) {
  const size = props.pageSize ?? 5;
  const [page, setPage] = useState(1);
  const [depsKey, setDepsKey] = useState(JSON.stringify(props.deps));
  const key = JSON.stringify(props.deps);
  if (key !== depsKey) {
    setDepsKey(key);
    setPage(1);
  }
  const load = useLoad(async () => {
    const p = await props.load((page - 1) * size, size);
    if (page === 1) props.onFirstPage?.(p);
    return p;
  }, [page, size, ...props.deps]);
  if (load.error && !load.data) return <FailureView inline error={load.error} onRetry={load.reload} />;
  if (!load.data) return <p className="ds-muted">加载中</p>;
  const { items, total } = load.data;
  if (items.length === 0) return <p className="ds-muted">—</p>;
  const withStatus = items.some((r) => r.status);
  const numberCols = [...new Map(items.flatMap((r) => r.numbers ?? []).map((n) => [n.key, n.title || n.key])).entries()];
  const withTask = items.some((r) => r.project?.id && r.project.id !== props.projectId);
  const count = pageCount(total, size);
  return (
    <div className="rec-list">
      <table className="ds-table">
        <thead>
          <tr>
            <th>标题</th>
            {withStatus && <th>状态</th>}
            <th>时间</th>
            {numberCols.map(([k, t]) => (
              <th key={k}>{t}</th>
            ))}
            {withTask && <th>任务</th>}
          </tr>
        </thead>
        <tbody>
          {items.map((r, i) => (
            <tr key={r.id ?? i}>
              <TitleCell r={r} />
              {withStatus && <td className={`tag-${STATE_COLOURS[r.state ?? ""] ?? "neutral"}`}>{r.status ?? ""}</td>}
              <td className="numeric">{timeText(r.time)}</td>
              {numberCols.map(([k]) => {
                const v = r.numbers?.find((n) => n.key === k)?.value;
                return (
                  <td key={k} className="numeric">
                    {typeof v === "number" ? groupDigits(v) : v === undefined || v === null ? "—" : String(v)}
                  </td>
                );
              })}
              {withTask && (
                <td>
                  {r.project?.id && r.project.id !== props.projectId ? (
                    <Button variant="link" size="sm" onClick={() => props.onOpenTask?.(r.project!.id!)}>
                      {r.project.name || "任务"}
                    </Button>
                  ) : null}
                </td>
              )}
            </tr>
          ))}
        </tbody>
      </table>
      {count > 1 && (
        <nav className="rec-pager" aria-label="分页">
          {pagerPages(page, count).map((p, i) =>
            p === "…" ? (
              <span key={`e${i}`}>…</span>
            ) : (
              <button key={p} type="button" className="chip" aria-current={p === page ? "page" : undefined} aria-pressed={p === page} onClick={() => setPage(p)}>
                {p}
              </button>
            ),
          )}
        </nav>
      )}
    </div>
  );
}
