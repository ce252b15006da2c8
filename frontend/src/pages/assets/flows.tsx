// The flows of the asset page: the tiles with their works strip and menu, the
// actions on flows (run, stop, duplicate, export, clear the cache, delete,
// import, create) and the generation tasks dialog with its history.
import { type ReactNode, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { errorText } from "../../lib/errors";
import { cacheGet, cacheSet, useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { exportTemplateFile, failureSummary, newDocument, normalizeDocument, parseImport } from "../../flow";
import { RUN_STATUS, type RunRecord, type RunState, clearFlowCache, forgetLocalCache, isLive, lastRunOf, stopRun, useRuns } from "../../flow/runs";
import type { TemplateDocument } from "../../flow/types";
import { Button } from "../../ui/Busy";
import { ContextMenu, type ContextMenuItem } from "../../ui/ContextMenu";
import { EmptyState, FailureView, ProgressBar, Skeleton, TagChip } from "../../ui/controls";
import { ConfirmDialog } from "../../ui/Dialogs";
import { relativeTime } from "../../ui/formats";
import { Modal } from "../../ui/Modal";
import { type ActiveRun, TEMPLATES_KEY, isLiveRun, useActiveRuns, useTemplates } from "./data";
import { AssetPreview, MenuButton } from "./grid";
import {
  type Asset,
  CARD_STEP,
  STRIP_INSET,
  type FlowTile,
  type TemplateRecord,
  UNNAMED_FLOW,
  cardShade,
  flowTiles,
  groupRuns,
  moreBadge,
  stripFit,
} from "./model";
import { RunDialog } from "./RunDialog";
import { useEditorOpen } from "../flow-editor/openEditor";

export const HISTORY_PAGE = 20;

/** The address of a flow in the editor. */
export const editorPath = (id: string) => `/assets/flows/${encodeURIComponent(id)}`;

const templateList = () => cacheGet<TemplateRecord[]>(TEMPLATES_KEY) ?? [];

function WorksStrip({ tile, running, onOpenAsset }: { tile: FlowTile; running: boolean; onOpenAsset: (id: string) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const count = tile.works.length + (running ? 1 : 0);
  const fit = stripFit(width, count);
  const cards: ReactNode[] = [];
  if (running && fit.shown > 0) {
    cards.push(
      <div key="making" className="strip-card strip-making" style={{ left: STRIP_INSET }}>
        创作中
      </div>,
    );
  }
  tile.works.slice(0, Math.max(0, fit.shown - (running ? 1 : 0))).forEach((w) => {
    const i = cards.length;
    cards.push(
      <button
        key={w.id}
        type="button"
        className="strip-card"
        data-work={w.id}
        style={{ left: STRIP_INSET + i * CARD_STEP, zIndex: 20 - i, filter: `brightness(${1 - cardShade(i)})` }}
        title={w.title}
        onClick={(e) => {
          e.stopPropagation();
          onOpenAsset(w.id);
        }}
      >
        <AssetPreview asset={w} />
      </button>,
    );
  });
  return (
    <div className="works-strip" ref={box}>
      {count === 0 ? <span className="strip-empty">还没有作品</span> : cards}
      {fit.more > 0 && <span className="strip-more">{moreBadge(fit.more)}</span>}
    </div>
  );
}

export interface FlowActions {
  run: (id: string) => void;
  stop: (runId: string) => Promise<void>;
  edit: (id: string) => void;
  importFile: () => void;
  create: () => void;
  openTasks: () => void;
  menu: (tile: FlowTile, at: { x: number; y: number }, running: boolean) => void;
  activeCount: number;
  dialogOpen: boolean;
  dialogs: ReactNode;
}

/** The actions on flows and the dialogs they open. */
export function useFlowActions(options: { writable: boolean; desktop: boolean; onWorksDeleted: (ids: string[]) => void }): FlowActions {
  const navigate = useNavigate();
  const templatesQ = useTemplates();
  const [tasksOpen, setTasksOpen] = useState(false);
  const active = useActiveRuns(tasksOpen);
  const [running, setRunning] = useState<{ id: string; doc: TemplateDocument; blocked: string | null } | null>(null);
  const [confirm, setConfirm] = useState<{ kind: "clear" | "delete"; tile: FlowTile } | null>(null);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; items: ContextMenuItem[]; onPick: (id: string) => void } | null>(null);
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const putTemplate = (record: TemplateRecord) =>
    cacheSet(TEMPLATES_KEY, [record, ...templateList().filter((t) => t.id !== record.id)]);

  const run = async (id: string) => {
    try {
      const answer = await api.templates.get(id);
      const record = (answer.template ?? {}) as TemplateRecord;
      const doc = normalizeDocument({ ...((record.definition as Record<string, unknown>) ?? {}), name: (record.definition as { name?: string })?.name ?? record.name ?? "" });
      const issue = answer.issues[0] as { message?: string } | undefined;
      setRunning({ id, doc, blocked: issue?.message ?? null });
    } catch {
      toast.error("打开失败");
    }
  };

  const stop = async (runId: string) => {
    try {
      await stopRun(runId);
      void active.refresh();
      void templatesQ.refresh();
    } catch {
      toast.error("停止失败");
    }
  };

  const importFile = async (file: File) => {
    try {
      const parsed = parseImport(await file.text(), file.name);
      if (!parsed.ok) throw new Error(parsed.error);
      const answer = await api.templates.create(parsed.doc);
      if (answer.template) putTemplate(answer.template as TemplateRecord);
      const first = answer.issues[0] as { message?: string } | undefined;
      const id = (answer.template as { id?: string } | undefined)?.id;
      if (first) {
        toast.warning("已导入，有待修改的地方", {
          description: first.message,
          action: id ? { label: "编辑", run: () => navigate(editorPath(id)) } : undefined,
        });
      } else {
        toast.success("已导入");
      }
    } catch (err) {
      toast.error("导入失败", { description: errorText(err, "") || undefined });
    }
  };

  const create = async () => {
    try {
      const answer = await api.templates.create(newDocument(UNNAMED_FLOW));
      const record = answer.template as TemplateRecord | undefined;
      if (!record?.id) throw new Error("新建失败");
      putTemplate(record);
      navigate(editorPath(record.id));
    } catch {
      toast.error("新建失败");
    }
  };

  const doConfirm = async () => {
    if (!confirm) return;
    const { tile } = confirm;
    setBusy(true);
    if (confirm.kind === "clear") {
      try {
        await clearFlowCache(tile.id);
        toast.success("已清除缓存");
      } catch {
        toast.error("清除缓存失败");
      }
    } else {
      try {
        const answer = (await api.templates.remove(tile.id)) as { deleted?: unknown } | undefined;
        const deleted = Array.isArray(answer?.deleted) ? answer.deleted.map(String) : [];
        cacheSet(
          TEMPLATES_KEY,
          templateList().filter((t) => t.id !== tile.id),
        );
        options.onWorksDeleted(deleted);
        void forgetLocalCache(tile.id);
        toast.success(deleted.length > 0 ? `已删除，连同 ${deleted.length} 个作品` : "已删除");
      } catch (err) {
        toast.error((err as { code?: string })?.code === "running" ? "正在运行，停止后再删除" : "删除失败");
      }
    }
    setBusy(false);
    setConfirm(null);
  };

  const menuOf = (tile: FlowTile, at: { x: number; y: number }, live: boolean) => {
    const items: ContextMenuItem[] = [
      { id: "duplicate", label: "复制" },
      { id: "export", label: "导出" },
      { id: "clear", label: "清除缓存", disabled: live },
    ];
    if (!tile.builtin) items.push({ id: "delete", label: "删除", danger: true, disabled: live });
    setMenu({
      at,
      items,
      onPick: async (id) => {
        if (id === "duplicate") {
          try {
            const answer = await api.templates.duplicate(tile.id);
            if (answer.template) putTemplate(answer.template as TemplateRecord);
            toast.success("已复制");
          } catch {
            toast.error("复制失败");
          }
        } else if (id === "export") {
          try {
            const answer = await api.templates.get(tile.id);
            const record = (answer.template ?? {}) as TemplateRecord;
            await exportTemplateFile(normalizeDocument({ name: record.name, ...((record.definition as Record<string, unknown>) ?? {}) }));
          } catch {
            toast.error("导出失败");
          }
        } else if (id === "clear") setConfirm({ kind: "clear", tile });
        else if (id === "delete") setConfirm({ kind: "delete", tile });
      },
    });
  };

  const activeCount = (active.data ?? []).filter(isLiveRun).length;
  const dialogs = (
    <>
      <input
        ref={fileInput}
        type="file"
        accept=".json,application/json"
        hidden
        aria-label="选择创作流文件"
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          if (file) void importFile(file);
        }}
      />
      {menu && <ContextMenu at={menu.at} items={menu.items} onPick={(id) => void menu.onPick(id)} onClose={() => setMenu(null)} />}
      {confirm && (
        <ConfirmDialog
          open
          danger={confirm.kind === "delete"}
          loading={busy}
          title={confirm.kind === "clear" ? "清除缓存" : "删除创作流"}
          message={
            confirm.kind === "clear"
              ? `清除「${confirm.tile.name}」所有节点的缓存？下次运行要重新生成。`
              : confirm.tile.works.length > 0
                ? `删除「${confirm.tile.name}」？它做出来的 ${confirm.tile.works.length} 个作品也会一起删除。`
                : `删除「${confirm.tile.name}」？`
          }
          confirmText={confirm.kind === "clear" ? "清除" : "删除"}
          onCancel={() => setConfirm(null)}
          onConfirm={() => void doConfirm()}
        />
      )}
      {running && <RunDialog templateId={running.id} doc={running.doc} blocked={running.blocked} onClose={() => setRunning(null)} />}
      {tasksOpen && <GenerationTasksDialog runs={active} readOnly={!options.writable} onStop={stop} onClose={() => setTasksOpen(false)} />}
    </>
  );

  return {
    run: (id) => void run(id),
    stop,
    edit: (id) => navigate(editorPath(id)),
    importFile: () => fileInput.current?.click(),
    create: () => void create(),
    openTasks: () => setTasksOpen(true),
    menu: menuOf,
    activeCount,
    dialogOpen: tasksOpen || running !== null || confirm !== null || menu !== null,
    dialogs,
  };
}

function statusChip(state: string | undefined, error?: string) {
  const s = RUN_STATUS[state as RunState];
  if (!s) return null;
  return (
    <span title={state === "failed" ? error || undefined : undefined}>
      <TagChip color={s.color}>{s.label}</TagChip>
    </span>
  );
}

/** How long a tile glides from its old place to its new one, and how long a tile that moved ahead stays ringed. */
const GLIDE_MS = 400;
const RING_MS = 2000;

/**
 * The tiles in the order shown, and the grid to draw them in. While the flow
 * editor is open over the library, the tiles keep the order they had when it
 * opened (new flows first), so nothing shifts behind it. When the order
 * changes (a saved edit or a finished run makes a flow the newest), every
 * tile that changed place glides there from where it was, and a tile that
 * moved ahead is ringed for a moment (and, as the editor closes, scrolled
 * into view), so that a flow
 * moved to the front is seen going there rather than found missing from its
 * old place.
 */
function useShownTiles(tiles: FlowTile[]) {
  const editing = useEditorOpen();
  const grid = useRef<HTMLDivElement>(null);
  const shownIds = useRef<string[]>([]);
  const shown = useMemo(() => {
    if (!editing) return tiles;
    const at = new Map(shownIds.current.map((id, i) => [id, i]));
    return [...tiles].sort((a, b) => (at.get(a.id) ?? -1) - (at.get(b.id) ?? -1));
  }, [tiles, editing]);
  const ids = shown.map((t) => t.id);
  const before = shownIds.current;
  // Where each tile is now, read before the new order is drawn.
  const moving = useRef<{ order: string[]; places: Map<string, DOMRect>; afterEdit: boolean } | null>(null);
  const wasEditing = useRef(editing);
  if (before.length > 0 && ids.join("\n") !== before.join("\n") && grid.current) {
    const places = new Map<string, DOMRect>();
    for (const el of grid.current.querySelectorAll<HTMLElement>(":scope > [data-flow]")) places.set(el.dataset.flow!, el.getBoundingClientRect());
    moving.current = { order: before, places, afterEdit: wasEditing.current && !editing };
  }
  useLayoutEffect(() => {
    shownIds.current = ids;
    wasEditing.current = editing;
    const move = moving.current;
    moving.current = null;
    if (!move || !grid.current) return;
    const still = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
    for (const el of grid.current.querySelectorAll<HTMLElement>(":scope > [data-flow]")) {
      const id = el.dataset.flow!;
      const was = move.places.get(id);
      if (!was) continue;
      const now = el.getBoundingClientRect();
      const dx = was.left - now.left;
      const dy = was.top - now.top;
      const from = move.order.indexOf(id);
      const ahead = from >= 0 && ids.indexOf(id) < from;
      if (!still && (Math.abs(dx) >= 1 || Math.abs(dy) >= 1)) {
        const glide = el.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: "none" }], { duration: GLIDE_MS, easing: "ease-out" });
        // A tile moving ahead passes over the ones making way, drawn solid.
        if (ahead) {
          el.classList.add("flow-tile-ahead");
          const done = () => el.classList.remove("flow-tile-ahead");
          glide.addEventListener("finish", done);
          glide.addEventListener("cancel", done);
        }
      }
      if (ahead) {
        const ring = "inset 0 0 0 3px var(--color-accent)";
        el.animate([{ boxShadow: ring }, { boxShadow: ring, offset: 0.75 }, { boxShadow: "inset 0 0 0 3px transparent" }], { duration: RING_MS });
        // Brought into view when the editor just closed (not when a run elsewhere moves a tile).
        if (move.afterEdit) el.scrollIntoView({ block: "nearest" });
      }
    }
  });
  return { shown, grid };
}

/** The flow tiles, newest first. */
export function FlowTiles(props: {
  assets: Asset[];
  actions: FlowActions;
  writable: boolean;
  desktop: boolean;
  onOpenFlow: (id: string) => void;
  onOpenAsset: (id: string) => void;
}) {
  const templatesQ = useTemplates();
  const runs = useRuns();
  const tiles = useMemo(
    () =>
      flowTiles(templatesQ.data ?? [], props.assets, {
        last: (id) => {
          const r = lastRunOf(runs, id);
          return r ? { state: r.state, error: r.error, runId: r.runId } : undefined;
        },
      }),
    [templatesQ.data, props.assets, runs],
  );
  const { shown, grid } = useShownTiles(tiles);
  if (templatesQ.loading) {
    return (
      <div className="flow-grid">
        {Array.from({ length: 4 }, (_, i) => (
          <Skeleton key={i} height={220} />
        ))}
      </div>
    );
  }
  if (templatesQ.error && !templatesQ.data) return <FailureView error={templatesQ.error} onRetry={templatesQ.refresh} />;
  if (tiles.length === 0) return <EmptyState icon="lucide:workflow" title="还没有创作流" />;
  const controls = props.desktop && props.writable;
  return (
    <div className="flow-grid" ref={grid}>
      {shown.map((tile) => {
        const run: RunRecord | undefined = lastRunOf(runs, tile.id);
        const last = tile.record.last_run ?? null;
        const state = run?.state ?? last?.state;
        const live = state === "running" || state === "queued";
        const liveId = run && isLive(run) ? run.runId : live ? (last?.id ?? tile.queued) : tile.queued;
        return (
          <div key={tile.id} className="flow-tile" data-flow={tile.id} onClick={() => props.onOpenFlow(tile.id)}>
            <div className="flow-tile-head">
              <Icon icon="lucide:workflow" width={18} height={18} />
              <strong className="flow-name">{tile.name}</strong>
              {tile.builtin && <TagChip>内置</TagChip>}
              {state === "running" && statusChip("running")}
              {(state === "queued" || (!live && tile.queued)) && statusChip("queued")}
              {tile.failed && statusChip("failed", tile.failed)}
              {controls && <MenuButton inline onMenu={(at) => props.actions.menu(tile, at, live)} />}
            </div>
            {tile.record.description && <p className="flow-description">{tile.record.description}</p>}
            <div className="flow-progress">
              {state === "running" && run && run.total > 0 ? (
                <>
                  <ProgressBar value={run.done / run.total} />
                  <span>
                    {run.done}/{run.total}
                  </span>
                </>
              ) : (
                <span className="flow-time">{tile.time > 0 ? relativeTime(new Date(tile.time).toISOString()) : ""}</span>
              )}
            </div>
            <WorksStrip tile={tile} running={state === "running"} onOpenAsset={props.onOpenAsset} />
            {controls && (
              <div className="flow-tile-actions" onClick={(e) => e.stopPropagation()}>
                {live || tile.queued ? (
                  <Button variant="outline" size="sm" onClick={() => liveId && void props.actions.stop(liveId)}>
                    停止
                  </Button>
                ) : (
                  <Button size="sm" onClick={() => props.actions.run(tile.id)}>
                    开始创作
                  </Button>
                )}
                <Button variant="outline" size="sm" onClick={() => props.actions.edit(tile.id)}>
                  {tile.builtin ? "查看" : "编辑"}
                </Button>
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

function ActiveRow({ run, names, readOnly, onStop }: { run: ActiveRun; names: Map<string, string>; readOnly: boolean; onStop: (id: string) => Promise<void> }) {
  const [stopping, setStopping] = useState(false);
  const done = run.progress?.done ?? 0;
  const total = run.progress?.total ?? 0;
  return (
    <div className="run-row" data-run={run.id}>
      <div className="run-row-main">
        {run.state === "running" ? (
          total > 0 ? (
            <>
              <span>
                {done} / {total}
              </span>
              <ProgressBar value={done / total} />
            </>
          ) : (
            <span>运行中</span>
          )
        ) : run.state === "queued" ? (
          <span>{(run.ahead ?? 0) > 0 ? `前面还有 ${run.ahead} 个` : "下一个就是它"}</span>
        ) : null}
      </div>
      <RunFacts run={run} />
      {statusChip(run.state)}
      {!readOnly && (
        <Button
          variant="outline"
          size="sm"
          loading={stopping}
          aria-label={`停止 ${names.get(run.template_id ?? "") ?? run.template_name ?? ""}`}
          onClick={async () => {
            setStopping(true);
            await onStop(run.id);
            setStopping(false);
          }}
        >
          停止
        </Button>
      )}
    </div>
  );
}

function RunFacts({ run }: { run: ActiveRun }) {
  return (
    <span className="run-facts">
      <span>{run.runtime === "cloud" ? "云端" : "本机"}</span>
      <span>{run.task_name || "手动"}</span>
      {(run.works ?? 0) > 0 && <span>{run.works} 个作品</span>}
      {(run.credits ?? 0) > 0 && <span>{run.credits} 积分</span>}
      <span>{relativeTime(run.created_at)}</span>
    </span>
  );
}

function GenerationTasksDialog(props: {
  runs: ReturnType<typeof useActiveRuns>;
  readOnly: boolean;
  onStop: (id: string) => Promise<void>;
  onClose: () => void;
}) {
  const templatesQ = useTemplates();
  const names = useMemo(() => new Map((templatesQ.data ?? []).map((t) => [t.id, t.name?.trim() || UNNAMED_FLOW])), [templatesQ.data]);
  const active = props.runs.data ?? [];
  const [page, setPage] = useState(1);
  const activeIds = active.map((r) => r.id).join(",");
  const history = useCachedQuery(`template-runs:history:${page}:${activeIds}`, () => api.templates.runHistory(page, HISTORY_PAGE));
  const historyRuns = (history.data?.runs ?? []) as unknown as ActiveRun[];
  const pages = Math.max(1, Math.ceil((history.data?.total ?? 0) / HISTORY_PAGE));
  useEffect(() => setPage(1), [activeIds]);
  const groups = groupRuns(active);
  const nothing = active.length === 0 && historyRuns.length === 0 && !history.loading && !props.runs.loading;
  return (
    <Modal title="生成任务" onCancel={props.onClose} className="tasks-dialog">
      <div className="modal-head">
        <h2 className="modal-title">生成任务</h2>
      </div>
      {props.runs.error && !props.runs.data ? (
        <FailureView inline error={props.runs.error} onRetry={props.runs.refresh} />
      ) : props.runs.loading ? (
        <Skeleton height={48} />
      ) : (
        groups.map((g) => (
          <section key={g.templateId} className="run-group">
            <h3>
              <Icon icon="lucide:workflow" width={14} height={14} /> {names.get(g.templateId) ?? (g.name || UNNAMED_FLOW)}
            </h3>
            {g.runs.map((r) => (
              <ActiveRow key={r.id} run={r} names={names} readOnly={props.readOnly} onStop={props.onStop} />
            ))}
          </section>
        ))
      )}
      <section className="run-history">
        <h3>历史</h3>
        {history.error && !history.data ? (
          <FailureView inline error={history.error} onRetry={history.refresh} />
        ) : history.loading ? (
          <Skeleton height={48} />
        ) : (
          historyRuns.map((r) => {
            const failures = failureSummary(r.progress);
            const partial = r.state === "done" && failures.length > 0;
            return (
              <div key={r.id} className="run-row" data-history={r.id}>
                <span className="run-flow">{names.get(r.template_id ?? "") ?? (r.template_name || UNNAMED_FLOW)}</span>
                <RunFacts run={r} />
                {partial ? (
                  <span title={failures.join("\n")}>
                    <TagChip color="orange">部分失败</TagChip>
                  </span>
                ) : (
                  statusChip(r.state, r.error)
                )}
              </div>
            );
          })
        )}
        {pages > 1 && (
          <div className="run-pages">
            <Button variant="ghost" size="sm" disabled={page <= 1} onClick={() => setPage(page - 1)}>
              上一页
            </Button>
            <span>
              {page} / {pages}
            </span>
            <Button variant="ghost" size="sm" disabled={page >= pages} onClick={() => setPage(page + 1)}>
              下一页
            </Button>
          </div>
        )}
      </section>
      {nothing && <EmptyState compact title="还没有运行记录" />}
      <div className="modal-actions">
        <Button variant="outline" onClick={props.onClose}>
          关闭
        </Button>
      </div>
    </Modal>
  );
}
