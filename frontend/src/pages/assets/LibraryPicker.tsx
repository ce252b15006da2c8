// The library picker: a modal grid of library assets with folders, kind chips
// and a search, in which the user chooses assets in order.
import { useMemo, useState } from "react";
import { Button } from "../../ui/Busy";
import { Modal } from "../../ui/Modal";
import { formatSize } from "../../ui/formats";
import { ASSET_KINDS, type AssetKind, type Folder, type LibAsset, countInSubtree, durationText, folderChain, hueOf, matchesSearch } from "./library";
import { Breadcrumb, LazyVideo } from "./grid";
import "./assets.css";

/**
 * Properties of `LibraryPicker` (the caller owns the choice):
 * - `title`: the dialog's title, e.g. "选择图片和视频".
 * - `items`: the assets that may be chosen (already filtered by the caller: kinds, ready…).
 * - `folders`: the library's folders, for browsing.
 * - `selected`: ids of the chosen assets in the order they were chosen.
 * - `max`: how many may be chosen; with 1 a choice closes the picker.
 * - `blocked`: optional, asset id → the reason the caller refuses it (shown as the tile's tooltip).
 * - `onToggle(asset)`: a click on an asset (or on a chosen one in the footer); the caller adds or removes it.
 * - `onClose()`: "完成", Escape, a click beside the dialog, and after the choice when `max` is 1.
 */
export interface LibraryPickerProps {
  title: string;
  items: LibAsset[];
  folders: Folder[];
  selected: string[];
  max: number;
  blocked?: Record<string, string>;
  onToggle: (asset: LibAsset) => void;
  onClose: () => void;
}

/** The preview of an asset: its picture, a muted video showing its first picture once on screen, or a gradient from its id. */
export function AssetThumb({ asset }: { asset: LibAsset }) {
  const picture = asset.kind === "image" ? asset.url : (asset.images[0]?.url ?? "");
  if (picture) return <img className="asset-thumb" src={picture} alt="" loading="lazy" draggable={false} />;
  if (asset.kind === "video" && asset.url) return <LazyVideo url={asset.url} className="asset-thumb" />;
  const hue = hueOf(asset.id);
  return <span className="asset-thumb" style={{ background: `linear-gradient(135deg, hsl(${hue} 60% 70%), hsl(${(hue + 40) % 360} 60% 50%))` }} />;
}

/** Kind, size and duration (or dimensions) of an asset tile. */
export function assetFacts(a: LibAsset): string {
  return [ASSET_KINDS[a.kind], a.bytes > 0 ? formatSize(a.bytes) : "", a.duration !== null ? durationText(a.duration) : a.dimensions].filter(Boolean).join(" · ");
}

export function LibraryPicker({ title, items, folders, selected, max, blocked, onToggle, onClose }: LibraryPickerProps) {
  const [folderId, setFolderId] = useState<string | null>(null);
  const [kind, setKind] = useState<AssetKind | "all">("all");
  const [search, setSearch] = useState("");
  const kinds = useMemo(() => (Object.keys(ASSET_KINDS) as AssetKind[]).filter((k) => items.some((a) => a.kind === k)), [items]);
  const searching = search.trim() !== "";
  const rows = items.filter((a) => (searching ? matchesSearch(a, search) : a.folderId === folderId) && (kind === "all" || a.kind === kind));
  const subFolders = searching
    ? []
    : folders.filter((f) => f.parentId === folderId).map((f) => ({ folder: f, count: countInSubtree(folders, items, f.id) })).filter((f) => f.count > 0);
  const chain = folderChain(folders, folderId);
  const full = max > 1 && selected.length >= max;
  const byId = new Map(items.map((a) => [a.id, a]));
  const open = (id: string | null) => {
    setFolderId(id);
    setKind("all");
  };
  const clear = () => {
    setSearch("");
    setKind("all");
  };
  const choose = (a: LibAsset) => {
    onToggle(a);
    if (max === 1 && !selected.includes(a.id)) onClose();
  };
  let empty = "";
  if (items.length === 0) empty = "素材库里还没有能用的素材";
  else if (rows.length === 0 && subFolders.length === 0) empty = searching || kind !== "all" ? "没有匹配的素材" : "这里没有能用的素材";
  return (
    <Modal title={title} onCancel={onClose} className="library-picker">
      <div className="modal-head">
        <h2 className="modal-title">{title}</h2>
        <input className="library-picker-search" type="search" aria-label="搜索" placeholder="搜索" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <Breadcrumb chain={chain} onOpen={open} />
      {kinds.length > 1 && (
        <div className="library-kinds" role="group" aria-label="类型">
          {(["all", ...kinds] as const).map((k) => (
            <button key={k} type="button" className="chip" aria-pressed={kind === k} onClick={() => setKind(k)}>
              {k === "all" ? "全部类型" : ASSET_KINDS[k]}
            </button>
          ))}
        </div>
      )}
      <div className="library-grid" role="list" aria-label="素材">
        {subFolders.map(({ folder, count }) => (
          <button key={folder.id} type="button" role="listitem" className="library-folder" onClick={() => open(folder.id)}>
            <span className="library-folder-name">{folder.name}</span>
            <span className="asset-muted">{count} 个素材</span>
          </button>
        ))}
        {rows.map((a) => {
          const order = selected.indexOf(a.id) + 1;
          const reason = order > 0 ? "" : (blocked?.[a.id] ?? (full ? `最多选 ${max} 个` : ""));
          return (
            <button
              key={a.id}
              type="button"
              role="listitem"
              className="library-tile"
              aria-label={a.title || a.id}
              aria-pressed={order > 0}
              disabled={reason !== ""}
              title={reason || undefined}
              onClick={() => choose(a)}
            >
              <AssetThumb asset={a} />
              {order > 0 && <span className="library-order">{order}</span>}
              <span className="library-tile-title">{a.title}</span>
              <span className="asset-muted">{assetFacts(a)}</span>
            </button>
          );
        })}
      </div>
      {empty && (
        <div className="empty-state">
          <p>{empty}</p>
          {empty === "没有匹配的素材" && (
            <Button size="sm" variant="outline" onClick={clear}>
              清除筛选
            </Button>
          )}
        </div>
      )}
      <div className="modal-actions library-picker-footer">
        <ul className="library-chosen" aria-label="已选素材">
          {selected.flatMap((id) => {
            const a = byId.get(id);
            return a
              ? [
                  <li key={id}>
                    <button type="button" title="移除" onClick={() => onToggle(a)}>
                      {a.title || a.id}
                    </button>
                  </li>,
                ]
              : [];
          })}
        </ul>
        {max > 1 && (
          <span className="asset-muted">
            已选 {selected.length} / {max}
          </span>
        )}
        <Button onClick={onClose}>完成</Button>
      </div>
    </Modal>
  );
}
