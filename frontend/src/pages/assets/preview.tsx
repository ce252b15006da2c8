// The asset preview dialog: the asset itself (carousel, article, picture,
// player), its editable texts and tags, content recognition, publications
// with undoable removal, its folder, and the footer actions.
import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { downloadAsset } from "../../lib/downloads";
import { openExternal } from "../../lib/http";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ContextMenu, type ContextMenuItem } from "../../ui/ContextMenu";
import { Skeleton, TagChip } from "../../ui/controls";
import { formatSize, relativeTime } from "../../ui/formats";
import { Markdown } from "../../ui/Markdown";
import { Modal } from "../../ui/Modal";
import { updateAssets } from "./data";
import { AssetPreview, KIND_ICONS, MenuButton, stableUrl } from "./grid";
import {
  type Asset,
  type Folder,
  KIND_LABELS,
  type Publication,
  ROOT_VALUE,
  SUMMARY_MAX,
  addTags,
  durationText,
  folderChoices,
  publicationColor,
  resolveAssetImages,
  toAsset,
} from "./model";

export const CONTENT_POLL_MS = 3000;
const CONTENT_FOLD = 160;

/** Puts an asset's layout on the clipboard as HTML and plain text; "已复制排版" or "复制失败". */
export async function copyLayout(id: string): Promise<void> {
  try {
    const answer = (await api.assets.export(id)) as { html?: unknown; markdown?: unknown };
    const html = typeof answer.html === "string" ? answer.html : "";
    const markdown = typeof answer.markdown === "string" ? answer.markdown : "";
    if (typeof ClipboardItem !== "undefined" && navigator.clipboard?.write) {
      await navigator.clipboard.write([
        new ClipboardItem({
          "text/html": new Blob([html], { type: "text/html" }),
          "text/plain": new Blob([markdown], { type: "text/plain" }),
        }),
      ]);
    } else {
      await navigator.clipboard.writeText(markdown);
    }
    toast.success("已复制排版", { duration: 1500 });
  } catch {
    toast.error("复制失败");
  }
}

/** PATCHes one member and puts the answer in the list; "保存失败" on failure. */
async function saveMember(asset: Asset, patch: Record<string, unknown>, local: Partial<Asset>): Promise<boolean> {
  try {
    const answer = (await api.assets.update(asset.id, patch)) as Record<string, unknown> | undefined;
    const next = answer && answer.id !== undefined ? toAsset(answer) : { ...asset, ...local };
    updateAssets((l) => l.map((a) => (a.id === asset.id ? next : a)));
    return true;
  } catch {
    toast.error("保存失败");
    return false;
  }
}

/** Escape while something is typed takes the typing back instead of closing the dialog. */
const escapeTyping = (typing: boolean, undo: () => void) => (e: KeyboardEvent) => {
  if (e.key !== "Escape" || !typing) return;
  e.stopPropagation();
  e.preventDefault();
  undo();
};

function EditableText(props: { label: string; value: string; writable: boolean; multiline?: boolean; max?: number; allowEmpty?: boolean; counted?: boolean; onSave: (v: string) => void }) {
  const [text, setText] = useState(props.value);
  useEffect(() => setText(props.value), [props.value]);
  if (!props.writable) return <p className="preview-text">{props.value || "—"}</p>;

  const commit = () => {
    if (text === props.value || (!props.allowEmpty && text.trim() === "")) return;
    props.onSave(text);
  };
  const common = {
    "aria-label": props.label,
    value: text,
    maxLength: props.max,
    onBlur: commit,
    onKeyDown: escapeTyping(text !== props.value, () => setText(props.value)),
  };
  const field = props.multiline ? (
    <textarea className="text-input text-area" {...common} onChange={(e) => setText(e.target.value)} />
  ) : (
    <input className="text-input" {...common} onChange={(e) => setText(e.target.value)} />
  );
  if (!props.counted) return field;
  return (
    <>
      {field}
      <span className="label-editor-count">
        {text.length} / {props.max}
      </span>
    </>
  );
}

function TagEditor({ asset, writable }: { asset: Asset; writable: boolean }) {
  const [typed, setTyped] = useState("");
  const save = (tags: string[]) => void saveMember(asset, { tags }, { tags });
  return (
    <div className="label-editor">
      {asset.tags.map((t) => (
        <span key={t} className="tag-chip">
          {t}
          {writable && (
            <button type="button" aria-label={`移除标签 ${t}`} onClick={() => save(asset.tags.filter((x) => x !== t))}>
              <Icon icon="lucide:x" width={12} height={12} />
            </button>
          )}
        </span>
      ))}
      {writable && (
        <input
          className="label-editor-input"
          aria-label="添加标签"
          value={typed}
          onChange={(e) => {
            const v = e.target.value;
            if (/[、,，]/.test(v)) {
              const next = addTags(asset.tags, v);
              setTyped("");
              if (next.length !== asset.tags.length) save(next);
            } else setTyped(v);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              const next = addTags(asset.tags, typed);
              setTyped("");
              if (next.length !== asset.tags.length) save(next);
            } else if (e.key === "Backspace" && typed === "" && asset.tags.length > 0) {
              save(asset.tags.slice(0, -1));
            } else escapeTyping(typed !== "", () => setTyped(""))(e);
          }}
        />
      )}
    </div>
  );
}

/** Content recognition: asks once when the asset is ready and has none, and again every 3 s while the service works. */
function ContentPanel({ asset, writable }: { asset: Asset; writable: boolean }) {
  const [state, setState] = useState<{ kind: "idle" | "working" | "failed"; error?: string }>({ kind: "idle" });
  const [open, setOpen] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const needs = asset.ready && asset.content === "";
  useEffect(() => {
    if (!needs) return;
    let stopped = false;
    let timer = 0;
    const ask = async () => {
      try {
        const answer = (await api.assets.content(asset.id)) as { status?: unknown; content?: unknown; error?: unknown };
        if (stopped) return;
        const status = answer.status ?? (typeof answer.content === "string" ? "ready" : undefined);
        if (status === "ready" && typeof answer.content === "string") {
          updateAssets((l) => l.map((a) => (a.id === asset.id ? { ...a, content: answer.content as string } : a)));
          setState({ kind: "idle" });
        } else if (status === "working") {
          setState({ kind: "working" });
          timer = window.setTimeout(ask, CONTENT_POLL_MS);
        } else {
          setState({ kind: "failed", error: typeof answer.error === "string" && answer.error ? answer.error : "识别失败" });
        }
      } catch {
        if (!stopped) setState({ kind: "failed", error: "识别失败" });
      }
    };
    void ask();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [asset.id, needs, attempt]);

  if (asset.content) {
    const long = asset.content.length > CONTENT_FOLD;
    return (
      <div className="content-panel">
        {writable ? (
          <EditableText label="内容识别" value={asset.content} writable multiline onSave={(content) => void saveMember(asset, { content }, { content })} />
        ) : (
          <p className={`preview-text${long && !open ? " folded" : ""}`}>{long && !open ? `${asset.content.slice(0, CONTENT_FOLD)}…` : asset.content}</p>
        )}
        {long && !writable && (
          <Button variant="link" size="sm" onClick={() => setOpen(!open)}>
            {open ? "收起" : "展开"}
          </Button>
        )}
      </div>
    );
  }
  if (state.kind === "working") return <p className="preview-text">识别中</p>;
  if (state.kind === "failed") {
    return (
      <p className="preview-text failure-inline">
        {state.error}
        <Button variant="link" size="sm" onClick={() => setAttempt((a) => a + 1)}>
          重试
        </Button>
      </p>
    );
  }
  return needs ? <p className="preview-text">识别中</p> : <p className="preview-text">—</p>;
}

function Publications({ asset, writable }: { asset: Asset; writable: boolean }) {
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; p: Publication } | null>(null);
  if (asset.publishedTo.length === 0) return <p className="preview-text">未发布</p>;
  const open = (p: Publication) => {
    if (p.url) openExternal(p.url).catch(() => toast.error("打开失败"));
  };
  const remove = async (p: Publication) => {
    try {
      await api.assets.removePublication(p.id);
    } catch {
      toast.error("删除失败");
      return;
    }
    updateAssets((l) => l.map((a) => (a.id === asset.id ? { ...a, publishedTo: a.publishedTo.filter((x) => x.id !== p.id) } : a)));
    toast.success("已删除发布记录", {
      action: {
        label: "撤销",
        run: async () => {
          try {
            const answer = (await api.assets.addPublication(asset.id, {
              platform: p.platform,
              account: p.account,
              status: p.status,
              url: p.url,
              published_at: p.at,
            })) as { publication?: { id?: unknown }; id?: unknown };
            const id = String(answer?.publication?.id ?? answer?.id ?? p.id);
            updateAssets((l) => l.map((a) => (a.id === asset.id ? { ...a, publishedTo: [...a.publishedTo, { ...p, id }] } : a)));
          } catch {
            toast.error("撤销失败");
          }
        },
      },
    });
  };
  const items: ContextMenuItem[] = [
    { id: "open", label: "打开作品", disabled: !menu?.p.url },
    { id: "copy", label: "复制地址", disabled: !menu?.p.url },
  ];
  if (writable) items.push({ id: "delete", label: "删除记录", danger: true });
  return (
    <ul className="publication-list">
      {asset.publishedTo.map((p) => (
        <li key={p.id} className="publication" data-publication={p.id}>
          <button type="button" className="publication-main" onClick={() => open(p)} disabled={!p.url}>
            <span className="publication-platform">{p.platform}</span>
            <span>{p.account}</span>
            <span className="publication-time">{relativeTime(p.at)}</span>
            <TagChip color={publicationColor(p.status)}>{p.status}</TagChip>
          </button>
          <MenuButton inline label={`发布记录 ${p.platform} 更多`} onMenu={(at) => setMenu({ at, p })} />
        </li>
      ))}
      {menu && (
        <ContextMenu
          at={menu.at}
          items={items}
          onClose={() => setMenu(null)}
          onPick={(id) => {
            const p = menu.p;
            if (id === "open") open(p);
            else if (id === "copy") navigator.clipboard.writeText(p.url).then(() => toast.success("已复制"), () => toast.error("复制失败"));
            else if (id === "delete") void remove(p);
          }}
        />
      )}
    </ul>
  );
}

function Carousel({ asset }: { asset: Asset }) {
  const [i, setI] = useState(0);
  const n = asset.images.length;
  if (n === 0) return null;
  const at = Math.min(i, n - 1);
  return (
    <div className="carousel">
      <div className="carousel-stage">
        <Button variant="ghost" size="icon-sm" aria-label="上一张" disabled={at === 0} onClick={() => setI(at - 1)}>
          <Icon icon="lucide:chevron-left" width={16} height={16} />
        </Button>
        <img src={stableUrl(asset.images[at].url)} alt={`第 ${at + 1} 张`} />
        <Button variant="ghost" size="icon-sm" aria-label="下一张" disabled={at === n - 1} onClick={() => setI(at + 1)}>
          <Icon icon="lucide:chevron-right" width={16} height={16} />
        </Button>
      </div>
      <span className="carousel-position">
        {at + 1} / {n}
      </span>
      <div className="carousel-thumbs">
        {asset.images.map((img, k) => (
          <button key={k} type="button" aria-label={`第 ${k + 1} 张`} aria-pressed={k === at} onClick={() => setI(k)}>
            <img src={stableUrl(img.url)} alt="" />
          </button>
        ))}
      </div>
    </div>
  );
}

function MainArea({ asset }: { asset: Asset }) {
  if (asset.kind === "gallery") {
    return (
      <div className="preview-main">
        <Carousel asset={asset} />
        <Markdown text={resolveAssetImages(asset.text, asset.images)} />
      </div>
    );
  }
  if (asset.kind === "copy") {
    return (
      <article className="preview-main preview-article">
        <h1>{asset.title}</h1>
        <Markdown text={resolveAssetImages(asset.text, asset.images)} />
      </article>
    );
  }
  if (asset.kind === "image" && asset.url) {
    return (
      <div className="preview-main preview-media">
        <img src={stableUrl(asset.url)} alt={asset.title} />
      </div>
    );
  }
  if (asset.kind === "video" && asset.url) {
    return (
      <div className="preview-main preview-media">
        <video src={stableUrl(asset.url)} controls autoPlay playsInline />
      </div>
    );
  }
  if (asset.mime.startsWith("audio/") && asset.url) {
    return (
      <div className="preview-main preview-media">
        <audio src={stableUrl(asset.url)} controls />
      </div>
    );
  }
  return (
    <div className="preview-main">
      <AssetPreview asset={asset} />
    </div>
  );
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="preview-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export function AssetPreviewDialog(props: { asset: Asset | null; folders: Folder[]; writable: boolean; onClose: () => void; onDelete: (a: Asset) => void }) {
  const { asset, writable } = props;
  const head = useRef<HTMLDivElement>(null);
  if (!asset) {
    return (
      <Modal title="素材预览" onCancel={props.onClose} className="asset-preview-dialog">
        <Skeleton height={480} />
      </Modal>
    );
  }
  const facts = [KIND_LABELS[asset.kind], asset.dimensions, asset.duration !== null && asset.duration > 0 ? durationText(asset.duration) : "", ["file", "video", "image"].includes(asset.kind) && asset.bytes > 0 ? formatSize(asset.bytes) : "", relativeTime(asset.createdAt)].filter(Boolean);
  const skills = Array.isArray(asset.generation?.skills) ? (asset.generation.skills as unknown[]).map((s) => (typeof s === "string" ? s : String((s as { name?: unknown })?.name ?? ""))).filter(Boolean) : [];
  const textual = asset.kind === "copy" || asset.kind === "gallery";
  const media = asset.kind === "image" || asset.kind === "video";
  const choices = folderChoices(props.folders);
  return (
    <Modal title="素材预览" onCancel={props.onClose} className="asset-preview-dialog">
      <div className="preview-head" ref={head}>
        <Icon icon={KIND_ICONS[asset.kind]} width={18} height={18} />
        {writable ? (
          <EditableText label="标题" value={asset.title} writable onSave={(title) => void saveMember(asset, { title }, { title })} />
        ) : (
          <h2 className="modal-title">{asset.title}</h2>
        )}
        <span className="preview-facts">{facts.join(" · ")}</span>
        <Button variant="ghost" size="icon-sm" aria-label="关闭" onClick={props.onClose}>
          <Icon icon="lucide:x" width={16} height={16} />
        </Button>
      </div>
      <div className="preview-body">
        <MainArea asset={asset} />
        <aside className="preview-side">
          {textual && (
            <>
              <Section title="标签">
                <TagEditor asset={asset} writable={writable} />
              </Section>
              <Section title="摘要">
                <EditableText label="摘要" value={asset.summary} writable={writable} multiline max={SUMMARY_MAX} allowEmpty counted onSave={(summary) => void saveMember(asset, { summary }, { summary })} />
              </Section>
            </>
          )}
          {media && (
            <>
              <Section title="文案">
                <EditableText label="文案" value={asset.text} writable={writable} multiline allowEmpty onSave={(text) => void saveMember(asset, { text }, { text })} />
              </Section>
              <Section title="内容识别">
                <ContentPanel asset={asset} writable={writable} />
              </Section>
            </>
          )}
          <Section title="已发布">
            <Publications asset={asset} writable={writable} />
          </Section>
          <Section title="文件夹">
            {writable ? (
              <select
                className="text-input"
                aria-label="文件夹"
                value={asset.folderId ?? ROOT_VALUE}
                onChange={async (e) => {
                  const to = e.target.value === ROOT_VALUE ? null : e.target.value;
                  try {
                    await api.assets.move([asset.id], to);
                    updateAssets((l) => l.map((a) => (a.id === asset.id ? { ...a, folderId: to } : a)));
                    toast.success("已移动");
                  } catch {
                    toast.error("移动失败");
                  }
                }}
              >
                {choices.map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            ) : (
              <p className="preview-text">{choices.find((c) => c.value === (asset.folderId ?? ROOT_VALUE))?.label}</p>
            )}
          </Section>
          {asset.knowledge.length > 0 && (
            <Section title="关联认知">
              <div className="tag-row">
                {asset.knowledge.map((k) => (
                  <TagChip key={k}>{k}</TagChip>
                ))}
              </div>
            </Section>
          )}
          {skills.length > 0 && (
            <Section title="生成技能">
              <div className="tag-row">
                {skills.map((k) => (
                  <TagChip key={k}>{k}</TagChip>
                ))}
              </div>
            </Section>
          )}
        </aside>
      </div>
      <div className="modal-actions">
        {asset.kind === "copy" && (
          <Button variant="outline" onClick={() => void copyLayout(asset.id)} disabled={!asset.ready}>
            复制排版
          </Button>
        )}
        {["file", "video", "image"].includes(asset.kind) && (
          <Button variant="outline" disabled={!asset.ready} onClick={() => void downloadAsset(asset)}>
            <Icon icon="lucide:download" width={14} height={14} />
            下载
          </Button>
        )}
        {writable && (
          <Button variant="danger" onClick={() => props.onDelete(asset)}>
            删除
          </Button>
        )}
      </div>
    </Modal>
  );
}
