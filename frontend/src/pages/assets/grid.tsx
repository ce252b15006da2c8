// Pieces of the asset grid that the library page and the library picker share:
// previews, asset and folder tiles, the breadcrumb, kind chips and the drop zone.
import { type MouseEvent, type ReactNode, useEffect, useRef, useState } from "react";
import { Icon } from "../../app/icons";
import { Chip } from "../../ui/controls";
import { formatSize, relativeTime } from "../../ui/formats";
import { onPageShown } from "../../ui/pageShown";
import {
  type Asset,
  type AssetKind,
  type Folder,
  KIND_LABELS,
  KIND_ORDER,
  ROOT_LABEL,
  durationText,
  hueOf,
  latestPublications,
  publicationColor,
  withoutImages,
} from "./model";

export const KIND_ICONS: Record<AssetKind, string> = {
  video: "lucide:film",
  image: "lucide:image",
  copy: "lucide:file-text",
  gallery: "lucide:images",
  file: "lucide:file",
};

const STABLE_MS = 3_000_000;
const stable = new Map<string, { url: string; at: number }>();
const loaded = new Set<string>();

/**
 * The address to show for an asset or image: the first address seen per
 * address without its query, kept for 3,000 s, so that re-signed addresses do
 * not reload pictures.
 */
export function stableUrl(url: string, now = Date.now()): string {
  if (!url) return url;
  const base = url.split("?")[0];
  const known = stable.get(base);
  if (known && now - known.at < STABLE_MS) return known.url;
  stable.set(base, { url, at: now });
  return url;
}

function LazyPicture({ url, alt }: { url: string; alt: string }) {
  const src = stableUrl(url);
  const [ready, setReady] = useState(loaded.has(src));
  return (
    <img
      className={`asset-picture${ready ? " loaded" : ""}`}
      src={src}
      alt={alt}
      loading="lazy"
      draggable={false}
      onLoad={() => {
        loaded.add(src);
        setReady(true);
      }}
    />
  );
}

/** How far ahead of the visible area a tile's video starts loading. */
const VIDEO_AHEAD = "100px";
/** Where a tile's video is shown: just past the start, so that the browser decodes and paints the first picture. */
const FIRST_PICTURE_SECS = 0.001;

/** The event a video gets from its `kavro-attach-watch` child each time it is put into the document again. */
const ATTACHED_EVENT = "kavro-attached";
const ATTACH_WATCH = "kavro-attach-watch";

/**
 * A child element that tells its parent whenever it is put into the document,
 * also when an ancestor of the parent is moved (React moves a keyed element
 * by taking it out and putting it back).
 */
function attachWatch(): HTMLElement {
  if (!customElements.get(ATTACH_WATCH)) {
    customElements.define(
      ATTACH_WATCH,
      class extends HTMLElement {
        connectedCallback() {
          this.parentNode?.dispatchEvent(new Event(ATTACHED_EVENT));
        }
      },
    );
  }
  return document.createElement(ATTACH_WATCH);
}

/** Videos with a repaint waiting for their metadata or for their seek to end. */
const repaintsWaiting = new WeakSet<HTMLVideoElement>();

/**
 * Makes a paused video paint its first picture again. A web view may drop the
 * picture a paused video shows when it rebuilds the element's box (the element
 * moved in the document, or it was hidden and shown again) and paint nothing
 * until a new picture is decoded; a seek to another instant of the first
 * picture decodes it anew.
 */
function repaintFirstPicture(video: HTMLVideoElement): void {
  // A video given no file yet seeks to its first picture when its metadata
  // first arrives.
  if (!video.getAttribute("src")) return;
  // A repaint asked for before the video has its metadata, or while a seek is
  // under way, is done once that is over: a seek that ends while the element
  // has no box (its page hidden) may paint nothing, so dropping the request
  // could leave the tile blank for good.
  if (video.readyState < HTMLMediaElement.HAVE_METADATA || video.seeking) {
    if (repaintsWaiting.has(video)) return;
    repaintsWaiting.add(video);
    const retry = () => {
      video.removeEventListener("loadedmetadata", retry);
      video.removeEventListener("seeked", retry);
      repaintsWaiting.delete(video);
      repaintFirstPicture(video);
    };
    video.addEventListener(video.seeking ? "seeked" : "loadedmetadata", retry);
    return;
  }
  const atFirst = Math.abs(video.currentTime - FIRST_PICTURE_SECS) < FIRST_PICTURE_SECS / 2;
  video.currentTime = atFirst ? 2 * FIRST_PICTURE_SECS : FIRST_PICTURE_SECS;
}

/**
 * A muted video that loads nothing while its tile is off screen. Once the tile
 * comes into view it loads the file's head and seeks to its first picture,
 * which then stays shown: a video element paints nothing before it has a
 * frame, and with metadata alone an engine need not decode one. The picture
 * is painted again whenever the tile comes back into view, whenever its page
 * is shown again, and whenever the element is put into the document again (a
 * list reordered around it). It carries `className`, with "loaded" added once
 * its first picture is shown.
 */
export function LazyVideo({ url, className = "asset-picture" }: { url: string; className?: string }) {
  const src = stableUrl(url);
  const ref = useRef<HTMLVideoElement>(null);
  const [near, setNear] = useState(false);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const repaint = () => repaintFirstPicture(el);
    el.addEventListener(ATTACHED_EVENT, repaint);
    const watch = attachWatch();
    el.appendChild(watch);
    let observer: IntersectionObserver | null = null;
    if (typeof IntersectionObserver === "undefined") setNear(true);
    else {
      // Whether the tile was in view at the last report: coming back into view (scrolled to, or shown again) repaints.
      let inView = false;
      observer = new IntersectionObserver(
        (entries) => {
          const now = entries[entries.length - 1].isIntersecting;
          if (now && !inView) {
            setNear(true);
            repaint();
          }
          inView = now;
        },
        { rootMargin: VIDEO_AHEAD },
      );
      observer.observe(el);
    }
    // Its page shown again: the web view builds the video's box at its next
    // rendering, and may not tell the observer at all when the page was
    // shown again before a rendering saw it hidden. The picture is asked for
    // once the frame after that rendering is drawn, so that the new box is
    // there to show it.
    let frame = 0;
    const stopShown = onPageShown(el, () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => (frame = requestAnimationFrame(repaint)));
    });
    return () => {
      stopShown();
      cancelAnimationFrame(frame);
      observer?.disconnect();
      el.removeEventListener(ATTACHED_EVENT, repaint);
      watch.remove();
    };
  }, []);
  const shown = () => {
    loaded.add(src);
    setReady(true);
  };
  return (
    <video
      ref={ref}
      className={`${className}${ready || loaded.has(src) ? " loaded" : ""}`}
      src={near ? src : undefined}
      muted
      playsInline
      preload={near ? "metadata" : "none"}
      onLoadedMetadata={(e) => {
        if (e.currentTarget.currentTime === 0) e.currentTarget.currentTime = FIRST_PICTURE_SECS;
      }}
      onSeeked={shown}
    />
  );
}

/** The preview of a tile: picture, muted video, text or placeholder. */
export function AssetPreview({ asset }: { asset: Asset }) {
  const gradient = { background: `linear-gradient(135deg, hsl(${hueOf(asset.id)} 60% 55%), hsl(${(hueOf(asset.id) + 40) % 360} 60% 40%))` };
  if ((asset.kind === "copy" || asset.kind === "gallery") && asset.images.length > 0) {
    return (
      <div className="asset-preview">
        <LazyPicture url={asset.images[0].url} alt={asset.title} />
      </div>
    );
  }
  if (asset.kind === "copy" || asset.kind === "gallery") {
    return (
      <div className="asset-preview asset-preview-text">
        <strong>{asset.title}</strong>
        <p>{withoutImages(asset.text)}</p>
      </div>
    );
  }
  if (asset.kind === "file") {
    return (
      <div className="asset-preview asset-preview-file">
        <Icon icon={KIND_ICONS.file} width={28} height={28} />
        <span>{asset.mime || "文件"}</span>
      </div>
    );
  }
  if (!asset.url) return <div className="asset-preview" style={gradient} />;
  return (
    <div className="asset-preview">
      {asset.kind === "video" ? (
        <LazyVideo url={asset.url} />
      ) : (
        <LazyPicture url={asset.url} alt={asset.title} />
      )}
      {asset.kind === "video" && (asset.duration ?? 0) > 0 ? (
        <span className="asset-badge">{durationText(asset.duration ?? 0)}</span>
      ) : asset.dimensions ? (
        <span className="asset-badge">{asset.dimensions}</span>
      ) : null}
    </div>
  );
}

export function assetFacts(asset: Asset): string {
  const parts: string[] = [KIND_LABELS[asset.kind]];
  if (asset.bytes > 0 && (asset.kind === "file" || asset.kind === "video" || asset.kind === "image")) parts.push(formatSize(asset.bytes));
  if (asset.duration !== null && asset.duration > 0) parts.push(durationText(asset.duration));
  return parts.join(" · ");
}

export function PublicationChips({ asset }: { asset: Asset }) {
  const latest = latestPublications(asset);
  if (latest.length === 0) return null;
  const all = latest.map((p) => `${p.platform} ${p.status}`).join("\n");
  return (
    <span className="asset-publications" title={all}>
      {latest.slice(0, 2).map((p) => (
        <span key={p.platform} className={`tag-chip tag-${publicationColor(p.status)}`}>
          {p.platform}
        </span>
      ))}
      {latest.length > 2 && <span className="tag-chip">+{latest.length - 2}</span>}
    </span>
  );
}

/** The "更多" button that opens a menu under itself. */
export function MenuButton(props: { onMenu: (at: { x: number; y: number }) => void; label?: string; inline?: boolean }) {
  return (
    <button
      type="button"
      className={`asset-menu-button${props.inline ? " static" : ""}`}
      aria-label={props.label ?? "更多"}
      onClick={(e) => {
        e.stopPropagation();
        const r = e.currentTarget.getBoundingClientRect();
        props.onMenu({ x: r.left, y: r.bottom + 4 });
      }}
    >
      <Icon icon="lucide:ellipsis" width={14} height={14} />
    </button>
  );
}

export interface AssetTileProps {
  asset: Asset;
  selected: boolean;
  /** The pick order shown instead of the check box (picker). */
  order?: number;
  selectable: boolean;
  blocked?: string | null;
  onClick: (e: MouseEvent) => void;
  onToggle?: () => void;
  onMenu?: (at: { x: number; y: number }) => void;
}

export function AssetTile({ asset, selected, order, selectable, blocked, onClick, onToggle, onMenu }: AssetTileProps) {
  return (
    <div
      className={`asset-tile${selected ? " selected" : ""}${blocked ? " blocked" : ""}`}
      data-asset={asset.id}
      title={blocked ?? undefined}
      onClick={(e) => {
        if (!blocked) onClick(e);
      }}
      onContextMenu={(e) => {
        if (!onMenu) return;
        e.preventDefault();
        e.stopPropagation();
        onMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <AssetPreview asset={asset} />
      {selectable &&
        (order !== undefined ? (
          <span className="asset-order" aria-label={`第 ${order} 个`}>
            {order}
          </span>
        ) : (
          <input
            type="checkbox"
            className="asset-check"
            checked={selected}
            disabled={!!blocked}
            aria-label={`选择「${asset.title}」`}
            onClick={(e) => e.stopPropagation()}
            onChange={() => onToggle?.()}
          />
        ))}
      {onMenu && <MenuButton onMenu={onMenu} />}
      <div className="asset-tile-body">
        <div className="asset-title">{asset.title || "未命名"}</div>
        <div className="asset-facts">{assetFacts(asset)}</div>
        <div className="asset-tile-foot">
          <PublicationChips asset={asset} />
          <span className="asset-time">{relativeTime(asset.createdAt)}</span>
        </div>
      </div>
    </div>
  );
}

export function FolderTile(props: { folder: Folder; count: number; onOpen: () => void; onMenu?: (at: { x: number; y: number }) => void }) {
  return (
    <button
      type="button"
      className="folder-tile"
      onDoubleClick={props.onOpen}
      onClick={props.onOpen}
      onContextMenu={(e) => {
        if (!props.onMenu) return;
        e.preventDefault();
        e.stopPropagation();
        props.onMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <Icon icon="lucide:folder" width={20} height={20} />
      <span className="folder-name">{props.folder.name}</span>
      <span className="folder-count">{props.count} 个素材</span>
    </button>
  );
}

/** The breadcrumb: the root (or a flow), then the chain; deeper than two levels the earlier ones fold into "…". */
export function Breadcrumb(props: {
  root?: ReactNode;
  chain: { id: string; name: string }[];
  onOpen: (id: string | null) => void;
  /** The context menu of a folder in the chain. */
  onMenu?: (id: string, at: { x: number; y: number }) => void;
}) {
  const [open, setOpen] = useState(false);
  const { chain } = props;
  const folded = chain.length > 2 ? chain.slice(0, chain.length - 2) : [];
  const shown = chain.length > 2 ? chain.slice(-2) : chain;
  return (
    <nav className="asset-breadcrumb" aria-label="位置">
      <button type="button" className="crumb" onClick={() => props.onOpen(null)}>
        {props.root ?? ROOT_LABEL}
      </button>
      {folded.length > 0 && (
        <span className="crumb-fold">
          <span className="crumb-sep">/</span>
          <button type="button" className="crumb" aria-label="更多层级" onClick={() => setOpen((o) => !o)}>
            …
          </button>
          {open && (
            <div className="crumb-menu" role="menu">
              {folded.map((f) => (
                <button
                  type="button"
                  role="menuitem"
                  key={f.id}
                  className="context-menu-item"
                  onClick={() => {
                    setOpen(false);
                    props.onOpen(f.id);
                  }}
                >
                  {f.name}
                </button>
              ))}
            </div>
          )}
        </span>
      )}
      {shown.map((f, i) => (
        <span
          key={f.id}
          className="crumb-part"
          onContextMenu={(e) => {
            if (!props.onMenu) return;
            e.preventDefault();
            e.stopPropagation();
            props.onMenu(f.id, { x: e.clientX, y: e.clientY });
          }}
        >
          <span className="crumb-sep">/</span>
          {i === shown.length - 1 ? (
            <span className="crumb current" aria-current="page">
              {f.name}
            </span>
          ) : (
            <button type="button" className="crumb" onClick={() => props.onOpen(f.id)}>
              {f.name}
            </button>
          )}
        </span>
      ))}
    </nav>
  );
}

export function KindChips(props: { kinds: AssetKind[]; value: AssetKind | "all"; onChange: (k: AssetKind | "all") => void }) {
  const present = KIND_ORDER.filter((k) => props.kinds.includes(k));
  return (
    <div className="kind-chips" role="group" aria-label="类型">
      <Chip pressed={props.value === "all"} onClick={() => props.onChange("all")}>
        全部类型
      </Chip>
      {present.map((k) => (
        <Chip key={k} pressed={props.value === k} onClick={() => props.onChange(k)}>
          {KIND_LABELS[k]}
        </Chip>
      ))}
    </div>
  );
}

/**
 * Counts nested drag-enter and drag-leave events that carry files, reports
 * `dragging`, and hands dropped files to the callback; the window's `dragend`
 * and `drop` reset it.
 */
export function useDropZone(onFiles: (files: File[]) => void, disabled: boolean) {
  const depth = useRef(0);
  const [dragging, setDragging] = useState(false);
  const filesRef = useRef(onFiles);
  filesRef.current = onFiles;
  useEffect(() => {
    const reset = () => {
      depth.current = 0;
      setDragging(false);
    };
    window.addEventListener("dragend", reset);
    window.addEventListener("drop", reset);
    return () => {
      window.removeEventListener("dragend", reset);
      window.removeEventListener("drop", reset);
    };
  }, []);
  const carriesFiles = (e: React.DragEvent) => [...(e.dataTransfer?.types ?? [])].includes("Files");
  return {
    dragging: dragging && !disabled,
    handlers: {
      onDragEnter: (e: React.DragEvent) => {
        if (disabled || !carriesFiles(e)) return;
        e.preventDefault();
        depth.current += 1;
        setDragging(true);
      },
      onDragOver: (e: React.DragEvent) => {
        if (disabled || !carriesFiles(e)) return;
        e.preventDefault();
      },
      onDragLeave: (e: React.DragEvent) => {
        if (disabled || !carriesFiles(e)) return;
        depth.current = Math.max(0, depth.current - 1);
        if (depth.current === 0) setDragging(false);
      },
      onDrop: (e: React.DragEvent) => {
        if (disabled || !carriesFiles(e)) return;
        e.preventDefault();
        depth.current = 0;
        setDragging(false);
        const files = [...(e.dataTransfer?.files ?? [])];
        if (files.length > 0) filesRef.current(files);
      },
    },
  };
}
