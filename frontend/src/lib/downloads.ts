// Saving and downloading for every page: texts and blobs through the shell's
// save dialogs, single assets to a chosen path and several into a chosen
// folder, with progress toasts and a summary. In a plain browser the files go
// through the browser's own downloads.
import { createElement } from "react";
import { api } from "../api";
import { ProgressBar } from "../ui/controls";
import { invokeDesktop, isDesktop, listenDesktop } from "./bridge";
import { errorText } from "./errors";
import { downloadBlob, serviceUrl } from "./http";
import { toast } from "./toast";

export const DONE_MS = 6000;
export const SUMMARY_MS = 10_000;
export const TEXT_EXPORTED = "已导出";
export const TEXT_DOWNLOAD_FAILED = "下载失败";
export const TEXT_OPEN_FOLDER = "打开文件夹";
export const TEXT_CANNOT_OPEN_FOLDER = "无法打开文件夹";
export const REASON_NOT_UPLOADED = "文件还没上传完";
export const REASON_NO_FILE = "没有文件";

export interface SaveFilter {
  name: string;
  extensions: string[];
}

/** The asset fields a download needs (the library's asset record has them all). */
export interface DownloadableAsset {
  id: string;
  kind?: string;
  title?: string;
  ready?: boolean;
}

export interface DownloadFailure {
  title: string;
  reason: string;
}

export interface DownloadSummary {
  ok: number;
  failed: DownloadFailure[];
}

interface DownloadProgress {
  id?: unknown;
  received?: unknown;
  total?: unknown;
}

function revealAction(path: string) {
  return {
    label: TEXT_OPEN_FOLDER,
    run: () => {
      invokeDesktop("reveal_in_folder", { path }).catch(() => toast.error(TEXT_CANNOT_OPEN_FOLDER));
    },
  };
}

function openFolderAction(path: string) {
  return {
    label: TEXT_OPEN_FOLDER,
    run: () => {
      invokeDesktop("open_folder", { path }).catch(() => toast.error(TEXT_CANNOT_OPEN_FOLDER));
    },
  };
}

/** After a save dialog: a path means saved (toast with the folder action), null means cancelled. */
function afterSave(saved: unknown, doneText: string): boolean {
  if (typeof saved !== "string" || saved === "") return false;
  toast.success(doneText, { duration: DONE_MS, action: revealAction(saved) });
  return true;
}

/**
 * Saves a text under a file name: the shell's save dialog in desktop mode, a
 * browser download otherwise. Resolves to true when saved, false when the
 * user cancelled; a native failure rejects.
 */
export async function exportText(
  filename: string,
  content: string,
  filter: SaveFilter,
  type = "application/json",
): Promise<boolean> {
  if (!isDesktop()) {
    downloadBlob(new Blob([content], { type }), filename);
    return true;
  }
  const saved = await invokeDesktop<unknown>("save_text_as", {
    filename,
    content,
    filterName: filter.name,
    extensions: filter.extensions,
  });
  return afterSave(saved, TEXT_EXPORTED);
}

/**
 * Saves a blob under a file name: in desktop mode its bytes go to the shell's
 * save dialog as the raw body with the URI-encoded name in `x-filename`.
 * Resolves to true when saved.
 */
export async function saveBlob(blob: Blob, filename: string, doneText = TEXT_EXPORTED): Promise<boolean> {
  if (!isDesktop()) {
    downloadBlob(blob, filename);
    toast.success(doneText);
    return true;
  }
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const saved = await invokeDesktop<unknown>("save_file_as", bytes, {
    headers: { "x-filename": encodeURIComponent(filename) },
  });
  return afterSave(saved, doneText);
}

/** A received size while the total is unknown: GB or MB with one decimal, else whole KB, at least 1 KB. */
export function receivedSize(bytes: number): string {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (b >= 1024 ** 3) return `${(b / 1024 ** 3).toFixed(1)} GB`;
  if (b >= 1024 ** 2) return `${(b / 1024 ** 2).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(b / 1024))} KB`;
}

/** The toast text of a progress event: floored percent with a total, else the size received. */
export function progressText(received: number, total: number | null): { text: string; fraction: number | null } {
  if (total !== null && total > 0) {
    const fraction = Math.max(0, Math.min(1, received / total));
    return { text: `下载中 ${Math.floor(fraction * 100)}%`, fraction };
  }
  return { text: `下载中 ${receivedSize(received)}`, fraction: null };
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function loading(id: string, text: string, fraction: number | null) {
  toast.loading(text, {
    id,
    duration: Infinity,
    description: fraction === null ? undefined : createElement(ProgressBar, { value: fraction, label: text }),
  });
}

/** Listens to the shell's download progress of one progress id until the returned function runs. */
async function followProgress(
  progressId: string,
  onProgress: (received: number, total: number | null) => void,
): Promise<() => void> {
  try {
    return await listenDesktop<DownloadProgress>("download-progress", ({ payload }) => {
      if (!payload || payload.id !== progressId) return;
      const total = num(payload.total);
      onProgress(num(payload.received) ?? 0, total !== null && total > 0 ? total : null);
    });
  } catch {
    // Without progress events the download still runs; the toast keeps "下载中…".
    return () => {};
  }
}

/** The download address of an asset, made absolute against the service for the shell. */
async function assetAddress(id: string): Promise<{ url: string; filename: string }> {
  const answer = await api.assets.url(id, true);
  if (typeof answer.url !== "string" || answer.url === "") throw new Error(TEXT_DOWNLOAD_FAILED);
  return { url: serviceUrl(answer.url), filename: typeof answer.filename === "string" ? answer.filename : "" };
}

/**
 * Downloads one asset. Desktop mode: a save dialog for the file, a progress
 * toast while it downloads, then the file shown in its folder. Browser mode
 * opens the download address in a new window.
 */
export async function downloadAsset(asset: DownloadableAsset): Promise<void> {
  if (!isDesktop()) {
    try {
      const answer = await api.assets.url(asset.id, true);
      if (typeof answer.url !== "string" || answer.url === "") throw new Error(TEXT_DOWNLOAD_FAILED);
      window.open(answer.url, "_blank", "noopener");
    } catch {
      toast.error(TEXT_DOWNLOAD_FAILED);
    }
    return;
  }
  const progressId = `download:${asset.id}`;
  let stop: () => void = () => {};
  try {
    const { url, filename } = await assetAddress(asset.id);
    const path = await invokeDesktop<string | null>("pick_save_path", { filename: filename || asset.title || asset.id });
    if (path === null || path === undefined) return;
    loading(progressId, "下载中…", null);
    stop = await followProgress(progressId, (received, total) => {
      const p = progressText(received, total);
      loading(progressId, p.text, p.fraction);
    });
    const finalPath = await invokeDesktop<string>("download_to_path", { url, path, progressId });
    stop();
    const shown = typeof finalPath === "string" && finalPath !== "" ? finalPath : path;
    toast.success("已下载", { id: progressId, duration: DONE_MS, action: revealAction(shown) });
    invokeDesktop("reveal_in_folder", { path: shown }).catch(() => {});
  } catch (err) {
    stop();
    const detail = errorText(err, "");
    toast.error(TEXT_DOWNLOAD_FAILED, {
      id: progressId,
      description: detail && detail !== TEXT_DOWNLOAD_FAILED ? detail : undefined,
    });
  }
}

const DOWNLOADABLE_KINDS = new Set(["video", "image", "file"]);

/** Why an asset cannot be downloaded, or null when it can. */
export function undownloadableReason(asset: DownloadableAsset): string | null {
  const kindOk = DOWNLOADABLE_KINDS.has(String(asset.kind));
  if (kindOk && asset.ready === true) return null;
  return kindOk ? REASON_NOT_UPLOADED : REASON_NO_FILE;
}

const titleOf = (asset: DownloadableAsset) => (asset.title && asset.title.trim() !== "" ? asset.title : "素材");

/** The summary toast of a batch. */
export function summaryText(ok: number, failed: number): { tone: "success" | "warning" | "error"; text: string } {
  if (failed === 0) return { tone: "success", text: `已下载 ${ok} 个` };
  if (ok > 0) return { tone: "warning", text: `已下载 ${ok} 个，${failed} 个没下成` };
  return { tone: "error", text: `${failed} 个都没下成` };
}

/**
 * Downloads several assets into one folder the user picks, one after another
 * under one progress toast, then opens the folder and shows what was
 * downloaded and what was not (with each reason). Resolves to the summary, or
 * null when nothing was started.
 */
export async function downloadAssets(assets: DownloadableAsset[]): Promise<DownloadSummary | null> {
  const failed: DownloadFailure[] = [];
  const wanted: DownloadableAsset[] = [];
  for (const asset of assets) {
    const reason = undownloadableReason(asset);
    if (reason === null) wanted.push(asset);
    else failed.push({ title: titleOf(asset), reason });
  }
  if (wanted.length === 0) {
    toast.warning(assets.length === 1 ? "这个素材没有可下载的文件" : "选中的素材都没有可下载的文件");
    return null;
  }

  const desktop = isDesktop();
  let dir: string | null = null;
  if (desktop) {
    try {
      dir = await invokeDesktop<string | null>("local_pick_folder");
    } catch (err) {
      toast.fail(err, "选择文件夹失败");
      return null;
    }
    if (dir === null || dir === undefined) return null;
  }

  const progressId = `download-batch:${Date.now()}`;
  const n = wanted.length;
  let done = 0;
  const show = (fraction: number) => {
    const overall = (done + Math.max(0, Math.min(1, fraction))) / n;
    loading(progressId, `下载中 ${Math.min(done + 1, n)} / ${n}`, overall);
  };
  show(0);
  let current = 0;
  const stop = desktop
    ? await followProgress(progressId, (received, total) => {
        current = total === null ? 0 : received / total;
        show(current);
      })
    : () => {};
  let ok = 0;
  try {
    for (const asset of wanted) {
      current = 0;
      show(0);
      try {
        if (desktop) {
          const { url, filename } = await assetAddress(asset.id);
          await invokeDesktop("download_into_folder", {
            url,
            dir,
            filename: filename || titleOf(asset),
            suffix: asset.id.slice(0, 8),
            progressId,
          });
        } else {
          const answer = await api.assets.url(asset.id, true);
          if (typeof answer.url !== "string" || answer.url === "") throw new Error(TEXT_DOWNLOAD_FAILED);
          window.open(answer.url, "_blank", "noopener");
        }
        ok += 1;
      } catch (err) {
        failed.push({ title: titleOf(asset), reason: errorText(err, TEXT_DOWNLOAD_FAILED) });
      }
      done += 1;
    }
  } finally {
    stop();
  }

  if (desktop && ok > 0 && dir) invokeDesktop("open_folder", { path: dir }).catch(() => {});
  const summary = summaryText(ok, failed.length);
  const list = failed.map((f) => `${f.title}：${f.reason}`).join("\n");
  const action = desktop && ok > 0 && dir ? openFolderAction(dir) : undefined;
  if (summary.tone === "success") toast.success(summary.text, { id: progressId, duration: DONE_MS, action });
  else
    toast[summary.tone](summary.text, {
      id: progressId,
      duration: SUMMARY_MS,
      description: list,
      action,
    });
  return { ok, failed };
}
