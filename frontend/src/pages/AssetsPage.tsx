// The asset library page: the flows with their works, and the user's own
// assets in folders with uploads, selection, moving, renaming, deleting,
// downloads and the preview dialog.
import { type MouseEvent, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { api } from "../api";
import { useAuth } from "../app/auth";
import { Icon } from "../app/icons";
import { isDesktop } from "../lib/bridge";
import { type RenderJobLike, usePokeWhileWaiting } from "../lib/renderBridge";
import { downloadAsset, downloadAssets } from "../lib/downloads";
import { errorText } from "../lib/errors";
import { hasPermission } from "../lib/permissions";
import { toast } from "../lib/toast";
import { finishedCount, useRuns } from "../flow/runs";
import { Button } from "../ui/Busy";
import { ContextMenu, type ContextMenuItem } from "../ui/ContextMenu";
import { EmptyState, FailureView, FilesInput, Skeleton } from "../ui/controls";
import { ConfirmDialog, NameDialog } from "../ui/Dialogs";
import { formatSize } from "../ui/formats";
import { Modal } from "../ui/Modal";
import {
  ASSETS_KEY,
  FOLDERS_KEY,
  USAGE_KEY,
  type UsageView,
  fetchAssets,
  fetchFolders,
  fetchUsage,
  updateAssets,
  updateFolders,
  useAssets,
  useFolders,
  useGenerations,
  useLibraryEvents,
  useTemplates,
  useUsage,
} from "./assets/data";
import { FlowEditorHost } from "./assets/editorHost";
import { FlowTiles, useFlowActions } from "./assets/flows";
import { AssetTile, Breadcrumb, FolderTile, KindChips, useDropZone } from "./assets/grid";
import { quotaChecker } from "./assets/library";
import {
  type Asset,
  type AssetKind,
  type Folder,
  KIND_ORDER,
  ROOT_LABEL,
  ROOT_VALUE,
  UNNAMED_FLOW,
  countInSubtree,
  deleteAssetsText,
  deletedIds,
  folderChain,
  folderChoices,
  folderSubtree,
  matchesSearch,
  rangeBetween,
  toAsset,
  uploadKind,
} from "./assets/model";
import { AssetPreviewDialog, copyLayout } from "./assets/preview";
import { useScrollMemoryRef } from "./scroll";
import { cacheSet } from "../lib/queryCache";
import "./assets/assets.css";

type Tab = "flows" | "mine";

interface PendingUpload {
  id: string;
  name: string;
  kind: "video" | "image" | "file";
  folderId: string | null;
  progress: number;
  error: string | null;
  abort?: AbortController;
}

type Menu = { at: { x: number; y: number }; items: ContextMenuItem[]; onPick: (id: string) => void } | null;

const madeByFlow = (a: Asset) => typeof a.generation?.template_id === "string" && a.generation.template_id !== "";

/** Refreshes the lists a change of assets touches. */
function refreshLibrary(): void {
  void fetchAssets().then((v) => cacheSet(ASSETS_KEY, v), () => {});
  void fetchFolders().then((v) => cacheSet(FOLDERS_KEY, v), () => {});
  void fetchUsage().then((v) => cacheSet(USAGE_KEY, v), () => {});
}

function UsageMeter({ usage }: { usage: UsageView | undefined }) {
  if (!usage) return null;
  const { used, limit } = usage;
  const scale = limit > 0 ? Math.max(limit, used) : used;
  const full = limit > 0 && used >= limit;
  const kinds = ["video", "image", "copy", "gallery", "file", "knowledge"];
  return (
    <div className={`usage-meter${full ? " full" : ""}`} aria-label="空间用量">
      <span className="usage-text">
        {formatSize(used)}
        {limit > 0 && ` / ${formatSize(limit)}`}
        <span className="usage-left">{limit > 0 ? ` 剩余 ${formatSize(Math.max(0, limit - used))}` : " 已用"}</span>
      </span>
      <span className="usage-bar">
        {kinds.map((k) => {
          const share = scale > 0 ? ((usage.byKind[k] ?? 0) / scale) * 100 : 0;
          return share > 0 ? <span key={k} className={`usage-part usage-${k}`} style={{ width: `${share}%` }} title={k} /> : null;
        })}
      </span>
    </div>
  );
}

function MoveDialog(props: { assets: Asset[]; folders: Folder[]; onClose: () => void; onMoved: (ids: string[], folderId: string | null) => void }) {
  const { assets } = props;
  const common = assets.every((a) => a.folderId === assets[0].folderId) ? (assets[0].folderId ?? ROOT_VALUE) : null;
  const [busy, setBusy] = useState(false);
  const choices = folderChoices(props.folders);
  const firstOther = choices.find((c) => c.value !== common)?.value;
  const move = async (value: string) => {
    const folderId = value === ROOT_VALUE ? null : value;
    setBusy(true);
    try {
      await api.assets.move(
        assets.map((a) => a.id),
        folderId,
      );
      props.onMoved(
        assets.map((a) => a.id),
        folderId,
      );
      toast.success(assets.length > 1 ? `已移动 ${assets.length} 个` : "已移动");
      props.onClose();
    } catch {
      toast.error("移动失败");
      setBusy(false);
    }
  };
  const title = assets.length > 1 ? `移动 ${assets.length} 个素材到` : "移动到";
  return (
    <Modal title={title} busy={busy} onCancel={props.onClose}>
      <h2 className="modal-title">{title}</h2>
      <div className="move-list" role="listbox" aria-label={title}>
        {choices.map((c) => (
          <button
            key={c.value}
            type="button"
            role="option"
            aria-selected={c.value === common}
            className="move-choice"
            style={{ paddingLeft: 8 + 16 * c.depth }}
            disabled={c.value === common || busy}
            autoFocus={c.value === firstOther}
            onClick={() => void move(c.value)}
          >
            <Icon icon="lucide:folder" width={14} height={14} />
            <span>{c.value === ROOT_VALUE ? ROOT_LABEL : c.label.split(" / ").pop()}</span>
            {c.value === common && <Icon icon="lucide:check" width={14} height={14} />}
          </button>
        ))}
      </div>
      <div className="modal-actions">
        <Button variant="outline" onClick={props.onClose} disabled={busy}>
          取消
        </Button>
      </div>
    </Modal>
  );
}

export default function AssetsPage() {
  const { user } = useAuth();
  const writable = hasPermission(user, "task.write");
  const desktop = isDesktop();
  const navigate = useNavigate();
  const location = useLocation();
  const assetsQ = useAssets();
  const foldersQ = useFolders();
  const usageQ = useUsage();
  const templatesQ = useTemplates();
  const runs = useRuns();
  const assets = useMemo(() => assetsQ.data ?? [], [assetsQ.data]);
  const folders = useMemo(() => foldersQ.data ?? [], [foldersQ.data]);

  const [tab, setTab] = useState<Tab>("flows");
  const [flowId, setFlowId] = useState<string | null>(null);
  const [folderId, setFolderId] = useState<string | null>(null);
  const [kind, setKind] = useState<AssetKind | "all">("all");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const lastClicked = useRef<string | null>(null);
  const [pending, setPending] = useState<PendingUpload[]>([]);
  const [previewId, setPreviewId] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu>(null);
  const [moving, setMoving] = useState<Asset[] | null>(null);
  const [naming, setNaming] = useState<{ kind: "new-folder" } | { kind: "folder"; folder: Folder } | { kind: "asset"; asset: Asset } | null>(null);
  const [deleting, setDeleting] = useState<{ kind: "assets"; assets: Asset[] } | { kind: "folder"; folder: Folder } | null>(null);
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const scrollRef = useScrollMemoryRef("assets");

  const generations = useGenerations(refreshLibrary);
  usePokeWhileWaiting(generations.data as RenderJobLike[] | undefined);
  useLibraryEvents(
    () => {
      refreshLibrary();
    },
    () => void templatesQ.refresh(),
  );
  const finished = finishedCount(runs);
  const lastFinished = useRef(finished);
  useEffect(() => {
    if (finished === lastFinished.current) return;
    lastFinished.current = finished;
    void templatesQ.refresh();
    void assetsQ.refresh();
  }, [finished]); // eslint-disable-line react-hooks/exhaustive-deps

  // A navigation with {open: asset id} shows all kinds and opens the asset's preview.
  // The page stays mounted while other pages show: it reacts only while it is the one shown.
  const shown = location.pathname === "/assets" || location.pathname.startsWith("/assets/");
  // The flow open in the editor (/assets/flows/{id}). The library stays built
  // under the editor, so that closing it uncovers the library at once.
  const editing = location.pathname.startsWith("/assets/flows/") ? decodeURIComponent(location.pathname.slice("/assets/flows/".length)) : null;
  useEffect(() => {
    const open = (location.state as { open?: unknown } | null)?.open;
    if (!shown || typeof open !== "string") return;
    setKind("all");
    setPreviewId(open);
    if (!assets.some((a) => a.id === open)) void assetsQ.refresh();
    navigate(location.pathname, { replace: true, state: null });
  }, [location.state]); // eslint-disable-line react-hooks/exhaustive-deps

  // A folder that disappears (deleted here or elsewhere) gives way to its parent.
  const knownChain = useRef<Folder[]>([]);
  const folderGone = folderId !== null && foldersQ.data !== undefined && !folders.some((f) => f.id === folderId);
  useEffect(() => {
    if (!folderGone) {
      knownChain.current = folderChain(folders, folderId);
      return;
    }
    const kept = knownChain.current.filter((f) => folders.some((x) => x.id === f.id));
    setFolderId(kept.length > 0 ? kept[kept.length - 1].id : null);
  }, [folderGone, folders, folderId]);

  const flow = flowId ? (templatesQ.data ?? []).find((t) => t.id === flowId) : undefined;
  const inFolder = tab === "mine" && search.trim() === "";
  const baseRows = useMemo(() => {
    if (tab === "flows") {
      if (flowId) return assets.filter((a) => a.generation?.template_id === flowId).sort((a, b) => b.createdAt.localeCompare(a.createdAt));
      return search.trim() ? assets : [];
    }
    const mine = assets.filter((a) => !madeByFlow(a));
    return search.trim() ? mine : mine.filter((a) => a.folderId === folderId);
  }, [tab, flowId, assets, search, folderId]);
  const rows = useMemo(
    () => baseRows.filter((a) => (kind === "all" || a.kind === kind) && matchesSearch(a, search)),
    [baseRows, kind, search],
  );
  const subFolders = inFolder ? folders.filter((f) => f.parentId === folderId) : [];
  const kindsPresent = useMemo(() => KIND_ORDER.filter((k) => baseRows.some((a) => a.kind === k)), [baseRows]);
  const showsGrid = tab === "mine" || flowId !== null || search.trim() !== "";

  // The selection empties when the view changes and drops assets that disappear.
  useEffect(() => setSelected([]), [tab, flowId, folderId, kind, search]);
  useEffect(() => {
    setSelected((s) => {
      const ids = new Set(assets.map((a) => a.id));
      const kept = s.filter((id) => ids.has(id));
      return kept.length === s.length ? s : kept;
    });
  }, [assets]);

  const flows = useFlowActions({ writable, desktop, onWorksDeleted: (ids) => updateAssets((l) => l.filter((a) => !ids.includes(a.id))) });
  const dialogOpen = editing !== null || previewId !== null || moving !== null || naming !== null || deleting !== null || flows.dialogOpen;
  const uploadsOff = !writable || dialogOpen || menu !== null;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!shown || dialogOpen || !showsGrid) return;
      const target = e.target as HTMLElement | null;
      const typing = !!target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable);
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a" && !typing && writable) {
        e.preventDefault();
        setSelected(rows.map((a) => a.id));
      } else if (e.key === "Escape" && !typing) {
        setSelected([]);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, dialogOpen, rows, showsGrid, writable]);

  const byId = useMemo(() => new Map(assets.map((a) => [a.id, a])), [assets]);
  const selectedAssets = selected.map((id) => byId.get(id)).filter((a): a is Asset => !!a);

  const toggle = (id: string) => setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  const clickAsset = (asset: Asset, e: MouseEvent) => {
    if (writable && e.shiftKey) {
      const range = rangeBetween(
        rows.map((a) => a.id),
        lastClicked.current,
        asset.id,
      );
      setSelected((s) => [...s, ...range.filter((id) => !s.includes(id))]);
    } else if (writable && (selected.length > 0 || e.ctrlKey || e.metaKey)) {
      toggle(asset.id);
    } else {
      setPreviewId(asset.id);
    }
    lastClicked.current = asset.id;
  };

  const openFolder = (id: string | null) => {
    setFolderId(id);
    setKind("all");
  };
  const clearFilters = () => {
    setSearch("");
    setKind("all");
  };

  const upload = useCallback(
    async (files: File[]) => {
      if (files.length === 0) return;
      let usage: UsageView | undefined = usageQ.data;
      try {
        usage = await fetchUsage();
        cacheSet(USAGE_KEY, usage);
      } catch {
        // The last known usage decides.
      }
      const check = quotaChecker(usage ?? { used: 0, limit: 0 });
      const target = tab === "mine" ? folderId : null;
      const batch: PendingUpload[] = files.map((f, i) => ({
        id: `up-${Date.now()}-${i}`,
        name: f.name,
        kind: uploadKind(f),
        folderId: target,
        progress: 0,
        error: check(f.size),
        abort: new AbortController(),
      }));
      setPending((p) => [...batch, ...p]);
      const patch = (id: string, change: Partial<PendingUpload>) => setPending((p) => p.map((u) => (u.id === id ? { ...u, ...change } : u)));
      await Promise.all(
        batch.map(async (u, i) => {
          if (u.error) return;
          try {
            const raw = await api.assets.upload(files[i], {
              folder_id: target,
              kind: u.kind,
              signal: u.abort!.signal,
              onProgress: (progress) => patch(u.id, { progress }),
            });
            const asset = toAsset(raw as Record<string, unknown>);
            updateAssets((l) => [asset, ...l.filter((a) => a.id !== asset.id)]);
            setPending((p) => p.filter((x) => x.id !== u.id));
          } catch (err) {
            if (u.abort!.signal.aborted) {
              setPending((p) => p.filter((x) => x.id !== u.id));
              return;
            }
            patch(u.id, { error: errorText(err, "上传失败") });
          }
        }),
      );
      void usageQ.refresh();
    },
    [tab, folderId, usageQ],
  );

  const drop = useDropZone((files) => void upload(files), uploadsOff || (tab === "flows" && !flowId && false));
  const folderName = folderId ? (folders.find((f) => f.id === folderId)?.name ?? ROOT_LABEL) : ROOT_LABEL;

  const deleteAssets = async (list: Asset[]) => {
    setBusy(true);
    try {
      const answer = await api.assets.remove(list.map((a) => a.id));
      const gone = new Set(
        deletedIds(
          answer,
          list.map((a) => a.id),
        ),
      );
      updateAssets((l) => l.filter((a) => !gone.has(a.id)));
      setSelected((s) => s.filter((id) => !gone.has(id)));
      if (previewId && gone.has(previewId)) setPreviewId(null);
      toast.success(gone.size > 1 ? `已删除 ${gone.size} 个` : "已删除");
      void foldersQ.refresh();
      void usageQ.refresh();
    } catch {
      toast.error("删除失败");
    }
    setBusy(false);
    setDeleting(null);
  };

  const deleteFolder = async (folder: Folder) => {
    setBusy(true);
    try {
      const answer = await api.assetFolders.remove(folder.id);
      const subtree = folderSubtree(folders, folder.id);
      const listed = new Set(deletedIds(answer, []));
      updateFolders((l) => l.filter((f) => !subtree.has(f.id)));
      updateAssets((l) => l.filter((a) => !listed.has(a.id) && !(a.folderId !== null && subtree.has(a.folderId))));
      if (folderId !== null && subtree.has(folderId)) setFolderId(folder.parentId);
      toast.success("已删除");
      void usageQ.refresh();
    } catch {
      toast.error("删除失败");
    }
    setBusy(false);
    setDeleting(null);
  };

  const assetMenu = (asset: Asset, at: { x: number; y: number }) => {
    if (selected.length > 0 && selected.includes(asset.id)) return selectionMenu(at);
    const downloadable = (asset.kind === "video" || asset.kind === "image" || asset.kind === "file") && asset.ready;
    const items: ContextMenuItem[] = [{ id: "preview", label: "预览" }];
    if (downloadable) items.push({ id: "download", label: "下载" });
    if ((asset.kind === "copy" || asset.kind === "gallery") && asset.ready) items.push({ id: "layout", label: "复制排版" });
    if (writable) items.push({ id: "rename", label: "重命名" }, { id: "move", label: "移动到" }, { id: "delete", label: "删除", danger: true });
    setMenu({
      at,
      items,
      onPick: (id) => {
        if (id === "preview") setPreviewId(asset.id);
        else if (id === "download") void downloadAsset(asset);
        else if (id === "layout") void copyLayout(asset.id);
        else if (id === "rename") setNaming({ kind: "asset", asset });
        else if (id === "move") setMoving([asset]);
        else if (id === "delete") setDeleting({ kind: "assets", assets: [asset] });
      },
    });
  };
  const selectionMenu = (at: { x: number; y: number }) => {
    const items: ContextMenuItem[] = [];
    if (desktop) items.push({ id: "download", label: "下载" });
    items.push({ id: "move", label: "移动到" }, { id: "delete", label: "删除", danger: true });
    setMenu({
      at,
      items,
      onPick: (id) => {
        if (id === "download") void downloadAssets(selectedAssets);
        else if (id === "move") setMoving(selectedAssets);
        else if (id === "delete") setDeleting({ kind: "assets", assets: selectedAssets });
      },
    });
  };
  const folderMenu = (folder: Folder, at: { x: number; y: number }) => {
    const items: ContextMenuItem[] = [{ id: "open", label: "打开" }];
    if (writable) items.push({ id: "rename", label: "重命名" }, { id: "delete", label: "删除", danger: true });
    setMenu({
      at,
      items,
      onPick: (id) => {
        if (id === "open") openFolder(folder.id);
        else if (id === "rename") setNaming({ kind: "folder", folder });
        else if (id === "delete") setDeleting({ kind: "folder", folder });
      },
    });
  };
  const areaMenu = (e: MouseEvent) => {
    if (!writable || tab !== "mine") return;
    e.preventDefault();
    setMenu({
      at: { x: e.clientX, y: e.clientY },
      items: [
        { id: "folder", label: "新建文件夹" },
        { id: "upload", label: "上传" },
      ],
      onPick: (id) => {
        if (id === "folder") setNaming({ kind: "new-folder" });
        else fileInput.current?.click();
      },
    });
  };

  const chain = tab === "mine" ? folderChain(folders, folderId) : [];
  const allSelected = rows.length > 0 && rows.every((a) => selected.includes(a.id));
  const someSelected = selected.length > 0 && !allSelected;
  const previewAsset = previewId ? (byId.get(previewId) ?? null) : null;
  const pendingHere = tab === "mine" && !search.trim() ? pending.filter((p) => p.folderId === folderId) : [];
  const loading = assetsQ.loading && assetsQ.data === undefined;

  const emptyState = () => {
    if (rows.length > 0 || subFolders.length > 0 || pendingHere.length > 0) return null;
    if (baseRows.length > 0 || (search.trim() && tab === "mine")) {
      return <EmptyState icon="lucide:search-x" title="没有匹配的素材" action={<Button variant="outline" size="sm" onClick={clearFilters}>清除筛选</Button>} />;
    }
    if (tab === "flows" && flow) {
      return (
        <EmptyState
          title={`「${flow.name?.trim() || "未命名创作流"}」还没有作品`}
          action={desktop && writable ? <Button size="sm" onClick={() => flows.run(flow.id)}>运行</Button> : undefined}
        />
      );
    }
    if (folderId) return <EmptyState icon="lucide:folder" title={`「${folderName}」还是空的`} />;
    return <EmptyState title="还没有素材" action={writable ? <Button size="sm" onClick={() => fileInput.current?.click()}>上传</Button> : undefined} />;
  };

  return (
    <div className="assets-page" {...drop.handlers} onContextMenu={areaMenu} inert={editing !== null}>
      {editing && <FlowEditorHost id={editing} onClose={() => navigate("/assets")} />}
      <header className="assets-head">
        {tab === "flows" && flowId ? (
          <Breadcrumb chain={[{ id: flowId, name: flow?.name?.trim() || UNNAMED_FLOW }]} root="创作流" onOpen={() => setFlowId(null)} />
        ) : (
          <Breadcrumb
            chain={chain}
            onMenu={(id, at) => {
              const f = folders.find((x) => x.id === id);
              if (f) folderMenu(f, at);
            }}
            onOpen={(id) => {
              if (tab === "flows") setFlowId(null);
              openFolder(id);
            }}
          />
        )}
        <input className="text-input assets-search" placeholder="搜索" aria-label="搜索" value={search} onChange={(e) => setSearch(e.target.value)} />
        {tab === "flows" && (
          <>
            <Button variant="outline" size="sm" onClick={flows.openTasks}>
              生成任务{flows.activeCount > 0 ? ` ${flows.activeCount}` : ""}
            </Button>
            {desktop && writable && flowId && (
              <>
                <Button variant="outline" size="sm" onClick={() => flows.edit(flowId)}>
                  {flow?.builtin ? "查看" : "编辑"}
                </Button>
                <Button size="sm" onClick={() => flows.run(flowId)}>
                  开始创作
                </Button>
              </>
            )}
            {desktop && writable && !flowId && (
              <>
                <Button variant="outline" size="sm" onClick={flows.importFile}>
                  导入
                </Button>
                <Button size="sm" onClick={flows.create}>
                  新建创作流
                </Button>
              </>
            )}
          </>
        )}
        {tab === "mine" && writable && (
          <>
            <Button variant="outline" size="sm" onClick={() => setNaming({ kind: "new-folder" })}>
              <Icon icon="lucide:folder-plus" width={14} height={14} />
              新建文件夹
            </Button>
            <Button size="sm" onClick={() => fileInput.current?.click()}>
              <Icon icon="lucide:upload" width={14} height={14} />
              上传
            </Button>
          </>
        )}
        <FilesInput ref={fileInput} label="选择要上传的文件" onFiles={(files) => void upload(files)} />
      </header>

      <div className="assets-bar">
        {selected.length > 0 ? (
          <div className="selection-actions">
            <span>已选 {selected.length} 项</span>
            {desktop && (
              <Button variant="outline" size="sm" onClick={() => void downloadAssets(selectedAssets)}>
                下载
              </Button>
            )}
            <Button variant="outline" size="sm" onClick={() => setMoving(selectedAssets)}>
              移动到
            </Button>
            <Button variant="outline" size="sm" onClick={() => setDeleting({ kind: "assets", assets: selectedAssets })}>
              删除
            </Button>
            <Button variant="ghost" size="sm" onClick={() => setSelected([])}>
              取消选择
            </Button>
          </div>
        ) : (
          <div className="assets-tabs" role="tablist">
            {(
              [
                ["flows", "创作流"],
                ["mine", "我上传的"],
              ] as const
            ).map(([t, label]) => (
              <button
                key={t}
                type="button"
                role="tab"
                aria-selected={tab === t}
                onClick={() => {
                  setTab(t);
                  setFlowId(null);
                  setKind("all");
                }}
              >
                {label}
              </button>
            ))}
          </div>
        )}
        {showsGrid && <KindChips kinds={kindsPresent} value={kind} onChange={setKind} />}
        {showsGrid && writable && rows.length > 0 && (
          <label className="select-all">
            <input
              type="checkbox"
              checked={allSelected}
              ref={(el) => {
                if (el) el.indeterminate = someSelected;
              }}
              onChange={() => setSelected(allSelected ? [] : rows.map((a) => a.id))}
            />
            全选
          </label>
        )}
        <UsageMeter usage={usageQ.data} />
      </div>

      <div className="assets-body" ref={scrollRef as React.RefObject<HTMLDivElement>}>
        {tab === "flows" && !flowId && !search.trim() ? (
          <FlowTiles
            assets={assets}
            actions={flows}
            writable={writable}
            desktop={desktop}
            onOpenFlow={(id) => {
              setFlowId(id);
              setKind("all");
            }}
            onOpenAsset={setPreviewId}
          />
        ) : loading ? (
          <div className="asset-grid">
            {Array.from({ length: 8 }, (_, i) => (
              <Skeleton key={i} height={180} />
            ))}
          </div>
        ) : assetsQ.error && assetsQ.data === undefined ? (
          <FailureView error={assetsQ.error} onRetry={assetsQ.refresh} />
        ) : (
          <>
            <div className="asset-grid">
              {subFolders.map((f) => (
                <FolderTile key={f.id} folder={f} count={countInSubtree(folders, assets, f.id)} onOpen={() => openFolder(f.id)} onMenu={(at) => folderMenu(f, at)} />
              ))}
              {pendingHere.map((u) => (
                <div key={u.id} className={`asset-tile pending${u.error ? " failed" : ""}`} data-pending={u.name}>
                  <div className="asset-preview asset-preview-file">
                    <Icon icon={u.kind === "file" ? "lucide:file" : u.kind === "image" ? "lucide:image" : "lucide:film"} width={24} height={24} />
                  </div>
                  <div className="asset-tile-body">
                    <div className="asset-title">{u.name}</div>
                    {u.error ? (
                      <>
                        <div className="asset-error" role="alert">
                          {u.error}
                        </div>
                        <button type="button" className="asset-menu-button" aria-label="关闭" onClick={() => setPending((p) => p.filter((x) => x.id !== u.id))}>
                          <Icon icon="lucide:x" width={14} height={14} />
                        </button>
                      </>
                    ) : (
                      <>
                        <div className="asset-facts">{u.progress > 0 ? `${Math.round(u.progress * 100)}%` : "上传中"}</div>
                        <div className="progress">
                          <div className="progress-fill" style={{ width: `${u.progress * 100}%` }} />
                        </div>
                        <Button variant="link" size="sm" onClick={() => u.abort?.abort()}>
                          取消上传
                        </Button>
                      </>
                    )}
                  </div>
                </div>
              ))}
              {rows.map((a) => (
                <AssetTile
                  key={a.id}
                  asset={a}
                  selected={selected.includes(a.id)}
                  selectable={writable}
                  onClick={(e) => clickAsset(a, e)}
                  onToggle={() => {
                    toggle(a.id);
                    lastClicked.current = a.id;
                  }}
                  onMenu={(at) => assetMenu(a, at)}
                />
              ))}
            </div>
            {emptyState()}
          </>
        )}
      </div>

      {drop.dragging && (
        <div className="drop-overlay" aria-live="polite">
          松开上传到 {tab === "mine" ? folderName : ROOT_LABEL}
        </div>
      )}
      {flows.dialogs}
      {menu && <ContextMenu at={menu.at} items={menu.items} onPick={menu.onPick} onClose={() => setMenu(null)} />}
      {moving && (
        <MoveDialog
          assets={moving}
          folders={folders}
          onClose={() => setMoving(null)}
          onMoved={(ids, to) => updateAssets((l) => l.map((a) => (ids.includes(a.id) ? { ...a, folderId: to } : a)))}
        />
      )}
      <NameDialog
        open={naming !== null}
        title={naming?.kind === "new-folder" ? "新建文件夹" : "重命名"}
        initial={naming?.kind === "folder" ? naming.folder.name : naming?.kind === "asset" ? naming.asset.title : ""}
        placeholder={naming?.kind === "new-folder" ? "抖音 10 月选题" : undefined}
        submitText={naming?.kind === "new-folder" ? "创建" : "保存"}
        onClose={() => setNaming(null)}
        onSubmit={async (name) => {
          if (naming?.kind === "new-folder") {
            const raw = (await api.assetFolders.create(name, tab === "mine" ? folderId : null)) as Record<string, unknown>;
            const folder: Folder = { id: String(raw.id), name: typeof raw.name === "string" ? raw.name : name, parentId: tab === "mine" ? folderId : null, createdAt: String(raw.created_at ?? "") };
            updateFolders((l) => [...l, folder]);
          } else if (naming?.kind === "folder") {
            await api.assetFolders.update(naming.folder.id, { name });
            updateFolders((l) => l.map((f) => (f.id === naming.folder.id ? { ...f, name } : f)));
          } else if (naming?.kind === "asset") {
            await api.assets.update(naming.asset.id, { title: name });
            updateAssets((l) => l.map((a) => (a.id === naming.asset.id ? { ...a, title: name } : a)));
          }
        }}
      />
      {deleting?.kind === "assets" && (
        <ConfirmDialog
          open
          danger
          loading={busy}
          title={deleteAssetsText(deleting.assets).title}
          message={deleteAssetsText(deleting.assets).message}
          confirmText="删除"
          onCancel={() => setDeleting(null)}
          onConfirm={() => void deleteAssets(deleting.assets)}
        />
      )}
      {deleting?.kind === "folder" && (
        <ConfirmDialog
          open
          danger
          loading={busy}
          title="删除文件夹"
          message={`「${deleting.folder.name}」及其所有子文件夹、里面的素材将一起删除，无法恢复。`}
          confirmText="删除"
          onCancel={() => setDeleting(null)}
          onConfirm={() => void deleteFolder(deleting.folder)}
        />
      )}
      {previewId !== null && (
        <AssetPreviewDialog
          asset={previewAsset}
          folders={folders}
          writable={writable}
          onClose={() => setPreviewId(null)}
          onDelete={(a) => setDeleting({ kind: "assets", assets: [a] })}
        />
      )}
    </div>
  );
}

