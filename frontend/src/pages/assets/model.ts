// The asset library page's pure helpers on top of the shared asset records
// (library.ts): folder choices, publications, flow tiles and the works strip,
// tags, delete texts and selection ranges.
import {
  ASSET_KINDS,
  type AssetKind,
  type Folder,
  type LibAsset,
  type Publication,
  countInSubtree,
  durationText,
  folderChain,
  folderSubtree,
  hueOf,
  matchesSearch,
  resolveAssetImages,
  toAsset,
  toFolder,
} from "./library";

export type { AssetKind, Folder, Publication };
export type Asset = LibAsset;
export { countInSubtree, durationText, folderChain, folderSubtree, hueOf, matchesSearch, resolveAssetImages, toAsset, toFolder };

export const KIND_LABELS: Record<AssetKind, string> = ASSET_KINDS;
export const KIND_ORDER: AssetKind[] = ["video", "image", "copy", "gallery", "file"];
export const ROOT_VALUE = "__root__";
export const ROOT_LABEL = "素材库";
export const UNNAMED_FLOW = "未命名创作流";
export const MAX_FOLDER_DEPTH = 33;

export interface FolderChoice {
  value: string;
  label: string;
  depth: number;
}

/** "素材库" then every folder depth-first, labelled by its path joined with " / ". */
export function folderChoices(folders: Folder[]): FolderChoice[] {
  const out: FolderChoice[] = [{ value: ROOT_VALUE, label: ROOT_LABEL, depth: 0 }];
  const known = new Set(folders.map((f) => f.id));
  const children = (parent: string | null) =>
    folders.filter((f) => (parent === null ? f.parentId === null || !known.has(f.parentId) : f.parentId === parent));
  const seen = new Set<string>();
  const walk = (parent: string | null, path: string[], depth: number) => {
    for (const f of children(parent)) {
      if (seen.has(f.id) || depth > MAX_FOLDER_DEPTH) continue;
      seen.add(f.id);
      const p = [...path, f.name];
      out.push({ value: f.id, label: p.join(" / "), depth });
      walk(f.id, p, depth + 1);
    }
  };
  walk(null, [], 1);
  return out;
}

const RED = ["失败", "驳回", "未通过", "不通过", "拒绝", "违规", "下架", "删除"];
const ORANGE = ["审核", "待", "处理中", "排队", "定时"];

export function publicationColor(status: string): "red" | "orange" | "green" {
  if (RED.some((w) => status.includes(w))) return "red";
  if (ORANGE.some((w) => status.includes(w))) return "orange";
  return "green";
}

const timeOf = (s: string) => {
  const t = Date.parse(s);
  return Number.isFinite(t) ? t : 0;
};

/** The newest record per platform, newest first. */
export function latestPublications(asset: Pick<Asset, "publishedTo">): Publication[] {
  const best = new Map<string, Publication>();
  for (const p of asset.publishedTo) {
    const known = best.get(p.platform);
    if (!known || timeOf(p.at) > timeOf(known.at)) best.set(p.platform, p);
  }
  return [...best.values()].sort((a, b) => timeOf(b.at) - timeOf(a.at));
}

/** Markdown as plain text for previews: images removed, heading, quote and list marks and emphasis dropped. */
export const withoutImages = (markdown: string) =>
  markdown
    .replace(/!\[[^\]]*\]\([^)]*\)/g, "")
    .replace(/^\s{0,3}(#{1,6}|>|[-*+]|\d+\.)\s+/gm, "")
    .replace(/(\*\*|__|\*|`)/g, "")
    .trim();

/** The kind an upload becomes: video or image by the file's type, else file. */
export function uploadKind(file: { type?: string }): "video" | "image" | "file" {
  const t = file.type ?? "";
  if (t.startsWith("video/")) return "video";
  if (t.startsWith("image/")) return "image";
  return "file";
}

/** Splits typed tag text on the separators, dropping empties and tags already present. */
export function addTags(present: string[], typed: string): string[] {
  const out = [...present];
  for (const t of typed.split(/[、,，;；#\s]+/)) {
    const tag = t.trim();
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

export const SUMMARY_MAX = 300;

// Works strip of a flow tile: 120 px cards every 64 px from an 8 px inset.
export const CARD_WIDTH = 120;
export const CARD_STEP = 64;
export const STRIP_INSET = 8;
export const BADGE_ROOM = 48;

/** How many cards fit a strip and how many are left for the "+N" badge. */
export function stripFit(width: number, count: number): { shown: number; more: number } {
  const fit = (w: number) => Math.max(0, Math.floor((w - 2 * STRIP_INSET - CARD_WIDTH) / CARD_STEP) + 1);
  if (count <= fit(width)) return { shown: count, more: 0 };
  const shown = Math.min(count, fit(width - BADGE_ROOM));
  return { shown, more: count - shown };
}

export const moreBadge = (more: number) => (more > 99 ? "99+" : `+${more}`);

/** The shade of the n-th card (0-based): 6 % per position, at most 20 %. */
export const cardShade = (index: number) => Math.min(0.2, index * 0.06);

export interface TemplateRecord {
  id: string;
  name?: string;
  description?: string;
  icon?: string;
  builtin?: boolean;
  updated_at?: string;
  created_at?: string;
  last_run?: { id?: string; state?: string; error?: string; created_at?: string } | null;
  definition?: unknown;
  [member: string]: unknown;
}

export interface FlowTile {
  id: string;
  name: string;
  builtin: boolean;
  works: Asset[];
  time: number;
  failed: string | null;
  queued: string | null;
  record: TemplateRecord;
}

/** The works of a flow: assets it made that are not derived from another asset, newest first. */
export function worksOf(assets: Asset[], templateId: string): Asset[] {
  return assets
    .filter((a) => a.generation?.template_id === templateId && !a.originAssetId)
    .sort((a, b) => timeOf(b.createdAt) - timeOf(a.createdAt));
}

/**
 * The flow tiles, newest first. `runs` are the store's runs of each flow: the
 * last one, and a queued one when there is.
 */
export function flowTiles(
  templates: TemplateRecord[],
  assets: Asset[],
  runs: { last?: (id: string) => { state: string; error?: string; runId: string; at?: number } | undefined } = {},
): FlowTile[] {
  const tiles = templates.map((t): FlowTile => {
    const works = worksOf(assets, t.id);
    const lastRun = t.last_run ?? null;
    const local = runs.last?.(t.id);
    const times = [works[0] ? timeOf(works[0].createdAt) : 0, lastRun?.created_at ? timeOf(lastRun.created_at) : 0, local?.at ?? 0];
    if (!t.builtin) times.push(timeOf(t.updated_at ?? ""));
    const state = local?.state ?? lastRun?.state;
    const error = local ? local.error : lastRun?.error;
    return {
      id: t.id,
      name: t.name?.trim() || UNNAMED_FLOW,
      builtin: t.builtin === true,
      works,
      time: Math.max(...times),
      failed: state === "failed" ? error || "运行失败" : null,
      queued: local?.state === "queued" ? local.runId : lastRun?.state === "queued" && lastRun.id ? lastRun.id : null,
      record: t,
    };
  });
  return tiles.sort((a, b) => b.time - a.time);
}

/** The shift-click range: the assets between the last clicked one and this one, both included. */
export function rangeBetween(ids: string[], from: string | null, to: string): string[] {
  const b = ids.indexOf(to);
  const a = from === null ? -1 : ids.indexOf(from);
  if (a < 0 || b < 0) return [to];
  return ids.slice(Math.min(a, b), Math.max(a, b) + 1);
}

/** The title and message of the confirmation before deleting assets. */
export function deleteAssetsText(assets: Pick<Asset, "title" | "kind" | "usedBy" | "url" | "images">[]): { title: string; message: string } {
  if (assets.length === 1) {
    const a = assets[0];
    if (a.kind === "image" && a.usedBy > 0) {
      return { title: "删除素材", message: `「${a.title}」被 ${a.usedBy} 篇文案 / 图集用到，删除后它们里面的这张图会去掉。` };
    }
    const withFile = a.url !== "" || a.images.length > 0 || a.kind === "video" || a.kind === "image" || a.kind === "file";
    return { title: "删除素材", message: `「${a.title}」将从素材库里删除${withFile ? "，文件一并删除" : ""}。` };
  }
  const used = assets.filter((a) => a.kind === "image" && a.usedBy > 0).length;
  let message = `这 ${assets.length} 个素材将从素材库里删除，文件一并删除。`;
  if (used > 0) message += `其中 ${used} 张图片被文案 / 图集用到，删除后它们里面的这些图会去掉。`;
  return { title: `删除 ${assets.length} 个素材`, message };
}

/** The ids a delete answer names: `deleted` as a list of ids, else every id asked for. */
export function deletedIds(answer: unknown, asked: string[]): string[] {
  const d = typeof answer === "object" && answer !== null ? (answer as { deleted?: unknown }).deleted : undefined;
  return Array.isArray(d) ? d.map(String) : asked;
}

/** The members of an active run the generation tasks dialog groups by. */
export interface RunRow {
  id: string;
  template_id?: string;
  template_name?: string;
  ahead?: number;
}

/** Groups of active runs by flow, in the order received, each sorted by `ahead`. */
export function groupRuns<T extends RunRow>(runs: T[]): { templateId: string; name: string; runs: T[] }[] {
  const groups: { templateId: string; name: string; runs: T[] }[] = [];
  for (const r of runs) {
    const id = r.template_id ?? "";
    let g = groups.find((x) => x.templateId === id);
    if (!g) {
      g = { templateId: id, name: r.template_name ?? "", runs: [] };
      groups.push(g);
    }
    g.runs.push(r);
  }
  for (const g of groups) g.runs.sort((a, b) => (a.ahead ?? 0) - (b.ahead ?? 0));
  return groups;
}

const MENU_ROOM = 240;
const MENU_ITEM_HEIGHT = 32;

/** Where a menu of `count` items opens for a button: 6 px below it, or above it when 240 px or less remain below. */
export function menuAt(rect: { left: number; top: number; bottom: number }, count: number, viewHeight: number): { x: number; y: number } {
  const height = count * MENU_ITEM_HEIGHT + 8;
  if (viewHeight - rect.bottom <= MENU_ROOM) return { x: rect.left, y: Math.max(8, rect.top - 6 - height) };
  return { x: rect.left, y: rect.bottom + 6 };
}
