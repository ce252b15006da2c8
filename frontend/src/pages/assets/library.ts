// Asset-library helpers other pages share: the space check before uploads and
// the top-level folders that pages keep their uploads in.
import { api } from "../../api";
import { serviceUrl } from "../../lib/http";
import { formatSize } from "../../ui/formats";

export interface Usage {
  used: number;
  limit: number;
}

/**
 * A checker for one batch of uploads: given file sizes one after another it
 * answers null while the library has room for them all, else the refusal.
 * A limit of 0 (or less) means no limit.
 */
export function quotaChecker(usage: Usage): (size: number) => string | null {
  let batch = 0;
  return (size) => {
    if (!(usage.limit > 0)) return null;
    if (usage.used + batch + size <= usage.limit) {
      batch += size;
      return null;
    }
    return `素材库空间不够（已用 ${formatSize(usage.used)} / ${formatSize(usage.limit)}），请先删除不再使用的素材`;
  };
}

const pending = new Map<string, Promise<string>>();

/**
 * The id of the top-level folder with this name, created when missing. One
 * request per name at a time; a failure is forgotten so that it can be retried.
 */
export function ensureTopFolder(name: string): Promise<string> {
  const running = pending.get(name);
  if (running) return running;
  const work = (async () => {
    const folders = (await api.assetFolders.list()) as { id: string; name?: string; parent_id?: string | null }[];
    const found = folders.find((f) => f.name === name && !f.parent_id);
    if (found) return found.id;
    const created = (await api.assetFolders.create(name, null)) as { id?: unknown };
    if (typeof created.id !== "string") throw new Error("文件夹创建失败");
    return created.id;
  })();
  pending.set(name, work);
  work.then(
    () => pending.delete(name),
    () => pending.delete(name),
  );
  return work;
}

export const ASSET_KINDS = { video: "视频", image: "图片", copy: "文案", gallery: "图集", file: "文件" } as const;
export type AssetKind = keyof typeof ASSET_KINDS;

export interface Publication {
  id: string;
  platform: string;
  account: string;
  status: string;
  url: string;
  at: string;
  taskId: string;
}

/** An asset as the pages hold it, made from the service record by `toAsset`. */
export interface LibAsset {
  id: string;
  kind: AssetKind;
  folderId: string | null;
  title: string;
  text: string;
  mime: string;
  bytes: number;
  duration: number | null;
  dimensions: string;
  ready: boolean;
  publishedTo: Publication[];
  knowledge: string[];
  tags: string[];
  summary: string;
  content: string;
  sourceTaskId: string;
  url: string;
  images: { url: string; [key: string]: unknown }[];
  originAssetId: string;
  usedBy: number;
  generation: Record<string, unknown> | null;
  createdAt: string;
  updatedAt: string;
}

export interface Folder {
  id: string;
  name: string;
  parentId: string | null;
  createdAt: string;
}

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const obj = (v: unknown): Rec | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const names = (v: unknown): string[] =>
  list(v).flatMap((x) => {
    if (typeof x === "string") return [x];
    const name = str(obj(x)?.name);
    return name ? [name] : [];
  });

/** The front end's asset from a service record; an unknown kind becomes a file. */
export function toAsset(raw: unknown): LibAsset {
  const r = obj(raw) ?? {};
  const kind = (Object.hasOwn(ASSET_KINDS, str(r.kind)) ? r.kind : "file") as AssetKind;
  const width = num(r.width);
  const height = num(r.height);
  const durationMs = typeof r.duration_ms === "number" && r.duration_ms > 0 ? r.duration_ms : null;
  const publications = list(r.published_to ?? r.publications).flatMap((p): Publication[] => {
    const o = obj(p);
    if (!o || !str(o.platform)) return [];
    return [{ id: str(o.id), platform: str(o.platform), account: str(o.account), status: str(o.status), url: str(o.url), at: str(o.published_at), taskId: str(o.task_id) }];
  });
  return {
    id: str(r.id),
    kind,
    folderId: str(r.folder_id) || null,
    title: str(r.title),
    text: str(r.text),
    mime: str(r.mime),
    bytes: num(r.size),
    duration: durationMs === null ? null : Math.round(durationMs / 1000),
    dimensions: width > 0 && height > 0 ? `${width}×${height}` : "",
    ready: r.ready === true,
    publishedTo: publications,
    knowledge: names(r.knowledge),
    tags: list(r.tags).filter((t): t is string => typeof t === "string"),
    summary: str(r.summary),
    content: str(r.content),
    sourceTaskId: str(r.source_task_id),
    url: serviceUrl(str(r.url)),
    images: list(r.images).flatMap((i) => {
      const o = obj(i);
      return o && str(o.url) ? [{ ...o, url: serviceUrl(str(o.url)) }] : [];
    }),
    originAssetId: str(r.origin_asset_id),
    usedBy: num(r.used_by),
    generation: obj(r.generation),
    createdAt: str(r.created_at),
    updatedAt: str(r.updated_at),
  };
}

export function toFolder(raw: unknown): Folder {
  const r = obj(raw) ?? {};
  return { id: str(r.id), name: str(r.name), parentId: str(r.parent_id) || null, createdAt: str(r.created_at) };
}

/** The folders from the root down to `id` (at most 33 levels, so a cycle cannot hang). */
export function folderChain(folders: Folder[], id: string | null): Folder[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const chain: Folder[] = [];
  let at = id ? byId.get(id) : undefined;
  while (at && chain.length < 33 && !chain.includes(at)) {
    chain.unshift(at);
    at = at.parentId ? byId.get(at.parentId) : undefined;
  }
  return chain;
}

/** The ids of a folder and every folder below it. */
export function folderSubtree(folders: Folder[], id: string): Set<string> {
  const out = new Set([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parentId && out.has(f.parentId) && !out.has(f.id)) {
        out.add(f.id);
        grew = true;
      }
    }
  }
  return out;
}

export function countInSubtree(folders: Folder[], assets: LibAsset[], id: string): number {
  const ids = folderSubtree(folders, id);
  return assets.filter((a) => a.folderId !== null && ids.has(a.folderId)).length;
}

/** Whether an asset matches a search: title, text, or a publication's platform, account or status. */
export function matchesSearch(asset: LibAsset, query: string): boolean {
  const q = query.trim();
  if (!q) return true;
  const lower = q.toLowerCase();
  const has = (s: string) => s.toLowerCase().includes(lower);
  return has(asset.title) || has(asset.text) || asset.publishedTo.some((p) => has(p.platform) || has(p.account) || p.status.includes(q));
}

/** Minutes, ":" and two-digit seconds. */
export const durationText = (seconds: number) => `${Math.floor(seconds / 60)}:${String(Math.floor(seconds % 60)).padStart(2, "0")}`;

/** A hue for the placeholder gradient of an asset without a picture. */
export function hueOf(id: string): number {
  let h = 0;
  for (const ch of id) h = (h * 31 + (ch.codePointAt(0) ?? 0)) % 360;
  return h;
}

/** Markdown whose "asset:{id}" images point at the known images' addresses; unknown ones are removed. */
export function resolveAssetImages(markdown: string, images: { id?: unknown; url: string }[]): string {
  return markdown.replace(/!\[([^\]]*)\]\(asset:([^)\s]+)\)/g, (_all, alt: string, id: string) => {
    const image = images.find((i) => i.id === id);
    return image ? `![${alt}](${image.url})` : "";
  });
}
