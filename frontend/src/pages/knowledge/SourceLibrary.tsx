// The source library of a base: folders, sources with their extraction
// state, uploads (each with its own abort), web and text sources, and the
// menus to open, retry, rename and delete. While a source is being refined
// the list is read again every 3 s; when that ends the base detail refreshes.
import { type MouseEvent, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { errorText } from "../../lib/errors";
import { toast } from "../../lib/toast";
import { Busy, Button } from "../../ui/Busy";
import { ContextMenu, type ContextMenuItem } from "../../ui/ContextMenu";
import { ConfirmDialog, NameDialog } from "../../ui/Dialogs";
import { Modal } from "../../ui/Modal";
import { Tooltip } from "../../ui/Tooltip";
import { Chip, EmptyState, FailureView, FilesInput, ProgressBar, Skeleton, TagChip, TextArea, TextInput } from "../../ui/controls";
import { formatSize, relativeTime } from "../../ui/formats";
import {
  type Base,
  FAST_POLL_MS,
  type Folder,
  SOURCE_KINDS,
  SOURCE_KIND_ICON,
  SOURCE_KIND_LABEL,
  SOURCE_STATUS,
  type Source,
  canOpenSource,
  filesUnder,
  folderPath,
  sourcesBusy,
  validWebAddress,
} from "./model";
import { openSource } from "./panels";
import { useLoadRounds } from "./rounds";

interface Upload {
  id: number;
  name: string;
  folder: string | null;
  progress: number | null;
  error: string | null;
  abort: AbortController;
}

type Target = { kind: "folder"; folder: Folder } | { kind: "source"; source: Source };
type Sub =
  | { kind: "web" }
  | { kind: "text" }
  | { kind: "folder" }
  | { kind: "rename"; target: Target }
  | { kind: "delete"; target: Target }
  | null;

let uploadSeq = 0;

function AddSourceDialog({ kind, onCancel, onAdd }: { kind: "web" | "text"; onCancel: () => void; onAdd: (body: Record<string, unknown>) => Promise<void> }) {
  const [value, setValue] = useState("");
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const ok = kind === "web" ? validWebAddress(value) : value.trim() !== "";
  const add = async () => {
    if (!ok) return;
    setBusy(true);
    try {
      const body: Record<string, unknown> = kind === "web" ? { kind: "url", url: value.trim() } : { kind: "text", text: value };
      if (name.trim()) body.name = name.trim();
      await onAdd(body);
    } finally {
      setBusy(false);
    }
  };
  const title = kind === "web" ? "添加网页" : "添加文本";
  return (
    <Modal title={title} busy={busy} onCancel={onCancel} onEnter={kind === "web" ? () => void add() : undefined}>
      <h2 className="modal-title">{title}</h2>
      <div className="kg-form">
        {kind === "web" ? (
          <label>
            网址
            <TextInput placeholder="https://" value={value} aria-invalid={value.trim() !== "" && !ok ? true : undefined} onChange={(e) => setValue(e.target.value)} />
          </label>
        ) : (
          <label>
            内容
            <TextArea rows={8} value={value} onChange={(e) => setValue(e.target.value)} />
          </label>
        )}
        <label>
          名称
          <TextInput value={name} onChange={(e) => setName(e.target.value)} />
        </label>
      </div>
      <div className="modal-actions">
        <Button variant="outline" onClick={onCancel}>
          取消
        </Button>
        <Button loading={busy} disabled={!ok} onClick={() => void add()}>
          添加
        </Button>
      </div>
    </Modal>
  );
}

export function SourceLibrary({ base, readOnly, onClose, onChanged }: { base: Base; readOnly: boolean; onClose: () => void; onChanged: () => void }) {
  const [sources, setSources] = useState<Source[] | null>(null);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [folder, setFolder] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [kind, setKind] = useState("");
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [sub, setSub] = useState<Sub>(null);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; target: Target } | null>(null);
  const [deleting, setDeleting] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const wasBusy = useRef(false);
  const hasDimensions = (base.dimensions?.length ?? 0) > 0;

  const { error, tick, load } = useLoadRounds(base.id, async () => {
    const a = await api.knowledge.sources(base.id);
    setSources(a.sources as unknown as Source[]);
    setFolders(a.folders as unknown as Folder[]);
  });
  const busy = sourcesBusy(sources ?? [], hasDimensions);
  useEffect(() => {
    if (!busy) {
      if (wasBusy.current) onChanged();
      wasBusy.current = false;
      return;
    }
    wasBusy.current = true;
    const timer = window.setTimeout(() => void load(), FAST_POLL_MS);
    return () => window.clearTimeout(timer);
  }, [busy, tick]); // eslint-disable-line react-hooks/exhaustive-deps

  // Uploads still running when the library closes are stopped.
  const uploadsRef = useRef(uploads);
  uploadsRef.current = uploads;
  useEffect(() => () => uploadsRef.current.forEach((u) => u.abort.abort()), []);

  const putFirst = (s: Source) => setSources((l) => [s, ...(l ?? []).filter((x) => x.id !== s.id)]);

  const upload = (files: File[]) => {
    for (const file of files) {
      const u: Upload = { id: ++uploadSeq, name: file.name, folder, progress: null, error: null, abort: new AbortController() };
      setUploads((l) => [...l, u]);
      const patch = (p: Partial<Upload>) => setUploads((l) => l.map((x) => (x.id === u.id ? { ...x, ...p } : x)));
      api.knowledge
        .upload(base.id, file, { folder_id: folder, signal: u.abort.signal, onProgress: (p: number) => patch({ progress: p }) })
        .then((s) => {
          setUploads((l) => l.filter((x) => x.id !== u.id));
          putFirst(s as unknown as Source);
          onChanged();
        })
        .catch((e) => {
          if (u.abort.signal.aborted) setUploads((l) => l.filter((x) => x.id !== u.id));
          else patch({ error: errorText(e, "上传失败") });
        });
    }
  };

  const addSource = async (body: Record<string, unknown>) => {
    try {
      const s = (await api.knowledge.addSource(base.id, { ...body, folder_id: folder })) as unknown as Source;
      toast.success("已添加");
      putFirst(s);
      setSub(null);
      onChanged();
    } catch {
      toast.error("添加失败");
    }
  };

  const q = search.trim().toLowerCase();
  const shown = useMemo(() => {
    let list = sources ?? [];
    if (q) list = list.filter((s) => s.name?.toLowerCase().includes(q) || (s.url ?? "").toLowerCase().includes(q));
    else list = list.filter((s) => (s.folder_id ?? null) === folder);
    if (kind) list = list.filter((s) => s.kind === kind);
    return list;
  }, [sources, q, folder, kind]);
  const subFolders = q ? [] : folders.filter((f) => (f.parent_id ?? null) === folder);
  const myUploads = uploads.filter((u) => u.folder === folder);
  const path = folderPath(folder, folders);

  const menuItems = (t: Target): ContextMenuItem[] => {
    if (t.kind === "folder") return [{ id: "open", label: "打开" }, ...(readOnly ? [] : [{ id: "rename", label: "重命名" }, { id: "delete", label: "删除", danger: true }])];
    const s = t.source;
    return [
      ...(canOpenSource(s.kind) ? [{ id: "open", label: "打开" }] : []),
      ...(readOnly ? [] : [...(s.status === "failed" ? [{ id: "retry", label: "重试" }] : []), { id: "rename", label: "重命名" }, { id: "delete", label: "删除", danger: true }]),
    ];
  };
  const pick = async (id: string, t: Target) => {
    if (id === "open") {
      if (t.kind === "folder") setFolder(t.folder.id);
      else void openSource(t.source);
    } else if (id === "retry" && t.kind === "source") {
      try {
        const s = (await api.knowledge.retrySource(t.source.id)) as unknown as Source;
        setSources((l) => (l ?? []).map((x) => (x.id === s.id ? { ...x, ...s } : x)));
        onChanged();
      } catch {
        toast.error("重试失败");
      }
    } else if (id === "rename") setSub({ kind: "rename", target: t });
    else if (id === "delete") setSub({ kind: "delete", target: t });
  };
  const openMenu = (e: MouseEvent, target: Target) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ at: { x: e.clientX, y: e.clientY }, target });
  };
  const remove = async (t: Target) => {
    setDeleting(true);
    try {
      if (t.kind === "folder") {
        await api.knowledge.removeFolder(t.folder.id);
        setFolders((l) => l.filter((f) => f.id !== t.folder.id));
        if (folder === t.folder.id || folderPath(folder, folders).some((f) => f.id === t.folder.id)) setFolder(t.folder.parent_id ?? null);
      } else {
        await api.knowledge.removeSource(t.source.id);
        setSources((l) => (l ?? []).filter((s) => s.id !== t.source.id));
        onChanged();
      }
      toast.success("已删除");
      setSub(null);
    } catch {
      toast.error("删除失败");
    } finally {
      setDeleting(false);
    }
  };

  const empty = shown.length === 0 && subFolders.length === 0 && myUploads.length === 0;
  const close = () => {
    if (sub || menu) return;
    onClose();
  };

  return (
    <Modal title="资料库" onCancel={close} className="kg-library">
      <h2 className="modal-title">
        资料库 <span className="kg-muted">{base.name}</span>
      </h2>
      <div className="kg-lib-bar">
        <nav className="kg-crumbs" aria-label="位置">
          <button type="button" onClick={() => setFolder(null)}>
            全部
          </button>
          {path.map((f) => (
            <span key={f.id}>
              {" / "}
              <button type="button" onClick={() => setFolder(f.id)}>
                {f.name}
              </button>
            </span>
          ))}
        </nav>
        <TextInput className="kg-search" placeholder="搜索" aria-label="搜索资料" value={search} onChange={(e) => setSearch(e.target.value)} />
        {!readOnly && (
          <>
            <Button size="sm" variant="outline" onClick={() => setSub({ kind: "folder" })}>
              新建文件夹
            </Button>
            <Button size="sm" variant="outline" onClick={() => setSub({ kind: "web" })}>
              网页
            </Button>
            <Button size="sm" variant="outline" onClick={() => setSub({ kind: "text" })}>
              文本
            </Button>
            <Button size="sm" onClick={() => fileInput.current?.click()}>
              上传
            </Button>
            <FilesInput ref={fileInput} label="选择文件" onFiles={upload} />
          </>
        )}
      </div>
      <div className="kg-chips" role="group" aria-label="类型">
        <Chip pressed={kind === ""} onClick={() => setKind("")}>
          全部
        </Chip>
        {SOURCE_KINDS.map(([k, label]) => (
          <Chip key={k} pressed={kind === k} onClick={() => setKind(k)}>
            {label}
          </Chip>
        ))}
      </div>
      <div className="kg-lib-body">
        {error && !sources ? (
          <FailureView error={error} onRetry={load} />
        ) : !sources ? (
          <Skeleton height={120} />
        ) : empty ? (
          q || kind ? (
            <EmptyState compact title="没有匹配的资料" />
          ) : readOnly ? (
            <EmptyState compact title="还没有资料" />
          ) : (
            <button type="button" className="kg-drop" onClick={() => fileInput.current?.click()}>
              <Icon icon="lucide:upload" width={28} height={28} />
              上传到这里
            </button>
          )
        ) : (
          <>
            {subFolders.length > 0 && (
              <ul className="kg-folders">
                {subFolders.map((f) => (
                  <li key={f.id}>
                    <button type="button" className="kg-folder" onClick={() => setFolder(f.id)} onContextMenu={(e) => openMenu(e, { kind: "folder", folder: f })}>
                      <Icon icon="lucide:folder" width={18} height={18} />
                      <span>{f.name}</span>
                      <small>{filesUnder(f.id, folders, sources)} 个文件</small>
                    </button>
                    <Button size="icon-sm" variant="ghost" className="kg-folder-more" aria-label="更多" onClick={(e) => openMenu(e, { kind: "folder", folder: f })}>
                      <Icon icon="lucide:ellipsis" width={14} height={14} />
                    </Button>
                  </li>
                ))}
              </ul>
            )}
            <ul className="kg-list kg-sources" aria-label="资料">
              {myUploads.map((u) => (
                <li key={`u${u.id}`} className="kg-upload" aria-label={u.name}>
                  <Icon icon="lucide:upload" width={14} height={14} />
                  <span className="kg-row-title">{u.name}</span>
                  {u.error ? (
                    <>
                      <span className="kg-error">{u.error}</span>
                      <Button size="sm" variant="ghost" onClick={() => setUploads((l) => l.filter((x) => x.id !== u.id))}>
                        关闭
                      </Button>
                    </>
                  ) : (
                    <>
                      <span>{u.progress === null ? "上传中" : `${Math.round(u.progress * 100)}%`}</span>
                      <ProgressBar value={u.progress ?? 0} label={u.name} />
                      <Button size="sm" variant="ghost" onClick={() => u.abort.abort()}>
                        取消上传
                      </Button>
                    </>
                  )}
                </li>
              ))}
              {shown.map((s) => {
                const status = SOURCE_STATUS[s.status ?? ""] ?? { label: s.status ?? "" };
                return (
                  <li key={s.id} className="kg-source" aria-label={s.name} onContextMenu={(e) => openMenu(e, { kind: "source", source: s })}>
                    {s.status === "refining" ? <Busy size="xs" /> : <Icon icon={SOURCE_KIND_ICON[s.kind] ?? "lucide:file-text"} width={14} height={14} />}
                    <span className="kg-row-title" title={s.url ?? undefined}>
                      {s.name}
                    </span>
                    <Tooltip text={s.status === "failed" ? s.error ?? "" : ""}>
                      <span>
                        <TagChip color={status.color}>{status.label}</TagChip>
                      </span>
                    </Tooltip>
                    <span className="kg-muted">
                      {[SOURCE_KIND_LABEL[s.kind] ?? s.kind, typeof s.size === "number" && s.size > 0 ? formatSize(s.size) : "", `${s.cards ?? 0} 张卡`, relativeTime(s.created_at)].filter(Boolean).join(" · ")}
                    </span>
                    {s.error && <span className="kg-error">{s.error}</span>}
                    <Button size="icon-sm" variant="ghost" aria-label="更多" onClick={(e) => openMenu(e, { kind: "source", source: s })}>
                      <Icon icon="lucide:ellipsis" width={14} height={14} />
                    </Button>
                  </li>
                );
              })}
            </ul>
          </>
        )}
      </div>
      {menu && <ContextMenu at={menu.at} items={menuItems(menu.target)} onPick={(id) => void pick(id, menu.target)} onClose={() => setMenu(null)} />}
      {(sub?.kind === "web" || sub?.kind === "text") && <AddSourceDialog kind={sub.kind} onCancel={() => setSub(null)} onAdd={addSource} />}
      <NameDialog
        open={sub?.kind === "folder"}
        title="新建文件夹"
        placeholder="文件夹名称"
        submitText="创建"
        onClose={() => setSub(null)}
        onSubmit={async (name) => {
          const f = (await api.knowledge.createFolder(base.id, name, folder)) as unknown as Folder;
          setFolders((l) => [...l, f]);
          toast.success("已创建");
        }}
      />
      <NameDialog
        open={sub?.kind === "rename"}
        title="重命名"
        initial={sub?.kind === "rename" ? (sub.target.kind === "folder" ? sub.target.folder.name : sub.target.source.name) : ""}
        submitText="重命名"
        onClose={() => setSub(null)}
        onSubmit={async (name) => {
          if (sub?.kind !== "rename") return;
          const t = sub.target;
          if (t.kind === "folder") {
            await api.knowledge.updateFolder(t.folder.id, { name });
            setFolders((l) => l.map((f) => (f.id === t.folder.id ? { ...f, name } : f)));
          } else {
            await api.knowledge.updateSource(t.source.id, { name });
            setSources((l) => (l ?? []).map((s) => (s.id === t.source.id ? { ...s, name } : s)));
          }
          toast.success("已重命名");
        }}
      />
      <ConfirmDialog
        open={sub?.kind === "delete"}
        danger
        title={sub?.kind === "delete" && sub.target.kind === "folder" ? "删除文件夹" : "删除资料"}
        message={sub?.kind === "delete" ? `删除「${sub.target.kind === "folder" ? sub.target.folder.name : sub.target.source.name}」，不可恢复。` : ""}
        confirmText="删除"
        loading={deleting}
        onConfirm={() => sub?.kind === "delete" && void remove(sub.target)}
        onCancel={() => setSub(null)}
      />
    </Modal>
  );
}
