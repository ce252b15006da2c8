// The read-only asset preview: the asset's picture, film, sound or text with
// its facts, and a download button.
import { type ReactNode, useState } from "react";
import { downloadAsset } from "../../lib/downloads";
import { Button } from "../../ui/Busy";
import { Markdown } from "../../ui/Markdown";
import { Modal } from "../../ui/Modal";
import { formatSize, relativeTime } from "../../ui/formats";
import { ASSET_KINDS, type Folder, type LibAsset, durationText, folderChain, resolveAssetImages } from "./library";
import "./assets.css";

const DOWNLOADABLE = new Set(["video", "image", "file"]);

function Gallery({ asset }: { asset: LibAsset }) {
  const [at, setAt] = useState(0);
  const count = asset.images.length;
  const image = asset.images[Math.min(at, count - 1)];
  return (
    <>
      {image && <img src={image.url} alt={asset.title} />}
      {count > 1 && (
        <div className="asset-detail-nav">
          <Button size="sm" variant="outline" disabled={at === 0} onClick={() => setAt(at - 1)}>
            上一张
          </Button>
          <span>
            {at + 1} / {count}
          </span>
          <Button size="sm" variant="outline" disabled={at >= count - 1} onClick={() => setAt(at + 1)}>
            下一张
          </Button>
        </div>
      )}
      {count > 1 && (
        <div className="asset-detail-thumbs">
          {asset.images.map((img, i) => (
            <button key={i} type="button" aria-label={`第 ${i + 1} 张`} aria-current={i === at} onClick={() => setAt(i)}>
              <img src={img.url} alt="" />
            </button>
          ))}
        </div>
      )}
      {asset.text && <Markdown text={asset.text} />}
    </>
  );
}

function MainView({ asset }: { asset: LibAsset }) {
  if (asset.kind === "gallery") return <Gallery asset={asset} />;
  if (asset.kind === "copy")
    return (
      <article>
        <h2>{asset.title}</h2>
        <Markdown text={resolveAssetImages(asset.text, asset.images)} />
      </article>
    );
  if (asset.kind === "image" && asset.url) return <img src={asset.url} alt={asset.title} />;
  if (asset.kind === "video" && asset.url) return <video src={asset.url} controls autoPlay />;
  if (asset.mime.startsWith("audio/") && asset.url) return <audio src={asset.url} controls />;
  return <p className="asset-muted">{asset.mime || ASSET_KINDS[asset.kind]}</p>;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

/**
 * The asset preview without editing: `asset` (from `toAsset`), `folders` to
 * name its folder, `onClose` for Escape, a click beside it and "关闭".
 */
export function AssetDetail({ asset, folders = [], onClose }: { asset: LibAsset; folders?: Folder[]; onClose: () => void }) {
  const facts = [
    ASSET_KINDS[asset.kind],
    asset.dimensions,
    asset.duration !== null ? durationText(asset.duration) : "",
    DOWNLOADABLE.has(asset.kind) && asset.bytes > 0 ? formatSize(asset.bytes) : "",
    asset.createdAt ? relativeTime(asset.createdAt) : "",
  ].filter(Boolean);
  const folder = asset.folderId ? folderChain(folders, asset.folderId).map((f) => f.name).join(" / ") : "";
  const skills = Array.isArray(asset.generation?.skills) ? (asset.generation.skills as unknown[]).map((s) => (typeof s === "string" ? s : String((s as { name?: unknown })?.name ?? ""))).filter(Boolean) : [];
  const media = asset.kind === "image" || asset.kind === "video";
  return (
    <Modal title="素材预览" onCancel={onClose} className="asset-detail">
      <div className="modal-head">
        <h2 className="modal-title">{asset.title || ASSET_KINDS[asset.kind]}</h2>
        <span className="asset-muted">{facts.join(" · ")}</span>
      </div>
      <div className="asset-detail-body">
        <div className="asset-detail-main">
          <MainView asset={asset} />
        </div>
        <aside className="asset-detail-side">
          {(asset.kind === "copy" || asset.kind === "gallery") && (
            <>
              <Section title="标签">
                <p>{asset.tags.length ? asset.tags.join("、") : "—"}</p>
              </Section>
              <Section title="摘要">
                <p>{asset.summary || "—"}</p>
              </Section>
            </>
          )}
          {media && (
            <>
              <Section title="文案">
                <p>{asset.text || "—"}</p>
              </Section>
              <Section title="内容识别">
                <p>{asset.content || "—"}</p>
              </Section>
            </>
          )}
          <Section title="已发布">
            {asset.publishedTo.length ? (
              <ul>
                {asset.publishedTo.map((p, i) => (
                  <li key={p.id || i}>
                    {[p.platform, p.account, p.at ? relativeTime(p.at) : "", p.status].filter(Boolean).join(" · ")}
                  </li>
                ))}
              </ul>
            ) : (
              <p>未发布</p>
            )}
          </Section>
          <Section title="文件夹">
            <p>{folder || "素材库"}</p>
          </Section>
          {asset.knowledge.length > 0 && (
            <Section title="关联认知">
              <p>{asset.knowledge.join("、")}</p>
            </Section>
          )}
          {skills.length > 0 && (
            <Section title="生成技能">
              <p>{skills.join("、")}</p>
            </Section>
          )}
        </aside>
      </div>
      <div className="modal-actions">
        {DOWNLOADABLE.has(asset.kind) && (
          <Button variant="outline" disabled={!asset.ready} onClick={() => void downloadAsset({ id: asset.id, kind: asset.kind, title: asset.title, ready: asset.ready })}>
            下载
          </Button>
        )}
        <Button onClick={onClose}>关闭</Button>
      </div>
    </Modal>
  );
}
