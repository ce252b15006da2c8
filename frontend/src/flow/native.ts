// The desktop shell's side of template documents: picking local files for a run,
// their preview addresses, saving an exported document, and the run and cache commands.
import { desktopBridge, invokeDesktop } from "../lib/bridge";
import { exportText } from "../lib/downloads";
import { toast } from "../lib/toast";
import { DEFAULT_FLOW_NAME, exportFileName, exportJson } from "./document";
import { kindsLabel, MEDIA_EXTENSIONS, type TemplateDocument } from "./types";

/** Writes the document to a file the user chooses; a failure shows "导出失败". */
export async function exportTemplateFile(doc: TemplateDocument): Promise<boolean> {
  try {
    return await exportText(exportFileName(doc.name), exportJson(doc), { name: DEFAULT_FLOW_NAME, extensions: ["json"] });
  } catch (err) {
    toast.fail(err, "导出失败");
    return false;
  }
}

/** Opens the file dialog for local media of the given kinds; the chosen files are admitted to previews. */
export async function pickLocalFiles(kinds: ("image" | "video" | "audio")[], multiple: boolean): Promise<string[]> {
  const bridge = desktopBridge();
  if (!bridge) return [];
  const extensions = kinds.flatMap((k) => MEDIA_EXTENSIONS[k] ?? []);
  const chosen = await bridge.dialog.open({
    multiple,
    directory: false,
    filters: [{ name: kindsLabel(kinds), extensions }],
  });
  const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
  if (paths.length > 0) {
    try {
      await invokeDesktop("template_allow_preview", { paths });
    } catch {
      // A file the shell does not admit just shows no preview.
    }
  }
  return paths;
}

/**
 * The asset-protocol address of a local file: each path segment percent-encoded,
 * slashes kept, as the shell's asset handler decodes it. Empty for a path that is
 * not absolute or cannot be encoded.
 */
export function previewUrl(path: string): string {
  if (typeof path !== "string" || !path.startsWith("/")) return "";
  try {
    return `asset://localhost${path.split("/").map(encodeURIComponent).join("/")}`;
  } catch {
    return "";
  }
}

export interface CacheInfo {
  bytes: number;
  calls: number;
  local: number;
  assets: number;
}

export interface CacheEntry {
  key: string;
  at: number;
  outputs: unknown;
}

export const templateNative = {
  allowPreview: (paths: string[]) => invokeDesktop<string[]>("template_allow_preview", { paths }),
  runStart: (templateId: string, definition: TemplateDocument, inputs: Record<string, unknown>) =>
    invokeDesktop<string>("template_run_start", { template_id: templateId, definition, inputs }),
  runStop: (runId: string) => invokeDesktop<void>("template_run_stop", { run_id: runId }),
  deviceId: () => invokeDesktop<string>("template_device_id"),
  cacheInfo: () => invokeDesktop<CacheInfo>("template_cache_info"),
  cachePrune: (days: number) => invokeDesktop<number>("template_cache_prune", { days }),
  cacheClear: () => invokeDesktop<void>("template_cache_clear"),
  cacheEntries: (templateId: string, node?: string) =>
    invokeDesktop<CacheEntry[]>("template_cache_entries", node === undefined ? { template_id: templateId } : { template_id: templateId, node }),
  cacheForget: (templateId: string, node?: string, key?: string) => {
    const args: Record<string, unknown> = { template_id: templateId };
    if (node !== undefined) args.node = node;
    if (key !== undefined) args.key = key;
    return invokeDesktop<void>("template_cache_forget", args);
  },
};
