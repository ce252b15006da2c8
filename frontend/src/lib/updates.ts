// Application and front-end updates as the page sees them: the shell's update
// commands, the texts of their failures, and the state of the update dialog.
import { invokeDesktop } from "./bridge";

export type UpdateKind = "frontend" | "installer" | "download";

export interface UpdateInfo {
  kind: UpdateKind;
  version: string;
  current: string;
  notes: string | null;
  url?: string;
}

export const UPDATE_FOUND_EVENT = "kavro:update-found";
export const CHECK_EVERY_MS = 300_000;
export const APPLYING_LIMIT_MS = 30_000;

const KNOWN_TEXTS = new Set([
  "另一个下载任务正在进行中",
  "没有可安装的更新",
  "没有写入权限，请以管理员身份运行或重新安装",
  "更新包校验失败",
  "网络连接失败，更新没有下载完成",
  "网络连接失败，请检查网络",
  "检查更新失败，请稍后再试",
  "更新失败，请稍后再试",
]);
const PERMISSION = ["permission denied", "access is denied", "拒绝访问", "权限"];
const INTEGRITY = ["signature", "minisign", "sha256", "校验"];
const NETWORK = [
  "error sending request",
  "network",
  "connection",
  "connect",
  "timed out",
  "timeout",
  "dns",
  "tcp",
  "tls",
  "certificate",
  "decoding response",
  "error decoding",
  "body",
  "os error 10",
  "unexpected eof",
];

function rawText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error ?? "");
}

const isAbort = (error: unknown) =>
  typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";

/** The user-facing text of a failed update command; `installing` tells an installation from a check. */
export function updateErrorText(error: unknown, installing: boolean): string {
  const raw = rawText(error);
  if (isAbort(error) || KNOWN_TEXTS.has(raw)) return raw;
  const lower = raw.toLowerCase();
  const has = (words: string[]) => words.some((w) => lower.includes(w));
  if (/(^|[^a-z0-9_])os error 5([^a-z0-9_]|$)/.test(lower) || has(PERMISSION)) return "没有写入权限，请以管理员身份运行或重新安装";
  if (has(INTEGRITY)) return "更新包校验失败";
  if (has(NETWORK)) return installing ? "网络连接失败，更新没有下载完成" : "网络连接失败，请检查网络";
  return installing ? "更新失败，请稍后再试" : "检查更新失败，请稍后再试";
}

function asInfo(value: unknown): UpdateInfo | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Partial<UpdateInfo>;
  return typeof v.version === "string" && typeof v.kind === "string" ? (v as UpdateInfo) : null;
}

/** Asks the shell for an update; null when there is none. Failures reject with their shown text. */
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  try {
    return asInfo(await invokeDesktop("check_for_update_now"));
  } catch (err) {
    throw new Error(updateErrorText(err, false));
  }
}

/** Downloads and installs an update of that kind; failures reject with their shown text. */
export async function installUpdate(kind: UpdateKind): Promise<void> {
  try {
    await invokeDesktop("install_update", { kind });
  } catch (err) {
    throw new Error(updateErrorText(err, true));
  }
}

export function appVersion(): Promise<string> {
  return invokeDesktop<string>("app_version");
}

/** Offers an update found elsewhere (the settings page's manual check) in the update dialog. */
export function announceUpdate(info: UpdateInfo): void {
  window.dispatchEvent(new CustomEvent(UPDATE_FOUND_EVENT, { detail: info }));
}

export type UpdateView =
  | { phase: "available"; info: UpdateInfo }
  | { phase: "downloading"; info: UpdateInfo; downloaded: number; total: number | null }
  | { phase: "applying"; info: UpdateInfo }
  | { phase: "error"; info: UpdateInfo; message: string };

export interface UpdateState {
  view: UpdateView | null;
  dismissed: boolean;
  installing: boolean;
}

export type UpdateAction =
  | { type: "offer"; info: UpdateInfo; found?: boolean }
  | { type: "progress"; downloaded: number; total: number | null }
  | { type: "applying" }
  | { type: "applyingTooLong"; message: string }
  | { type: "installStart" }
  | { type: "installDone" }
  | { type: "installFailed"; message: string }
  | { type: "later" }
  | { type: "close" };

export const INITIAL_UPDATE_STATE: UpdateState = { view: null, dismissed: false, installing: false };

/**
 * The update dialog's state: a newer offer never replaces a download, an
 * installation or an error, a check's offer is not shown once dismissed, and
 * progress events only move a dialog that is shown and past its offer.
 */
export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  const view = state.view;
  switch (action.type) {
    case "offer": {
      // Checks do not run while dismissed, so a check's offer arriving then was
      // sent before "稍后" and would bring back the dialog the user just closed.
      if (!action.found && state.dismissed) return state;
      const dismissed = action.found ? false : state.dismissed;
      if (view && view.phase !== "available") return { ...state, dismissed };
      return { ...state, dismissed, view: { phase: "available", info: action.info } };
    }
    case "progress":
      if (!view || view.phase === "available") return state;
      return { ...state, view: { phase: "downloading", info: view.info, downloaded: action.downloaded, total: action.total } };
    case "applying":
      if (!view || view.phase === "available") return state;
      return { ...state, view: { phase: "applying", info: view.info } };
    case "applyingTooLong":
      if (view?.phase !== "applying") return state;
      return { ...state, installing: false, view: { phase: "error", info: view.info, message: action.message } };
    case "installStart":
      if (!view) return state;
      return { ...state, installing: true, view: { phase: "downloading", info: view.info, downloaded: 0, total: null } };
    case "installDone":
      if (view?.phase !== "downloading") return state;
      return { ...state, view: { phase: "applying", info: view.info } };
    case "installFailed":
      if (!view) return { ...state, installing: false };
      return { ...state, installing: false, view: { phase: "error", info: view.info, message: action.message } };
    case "later":
      return { ...state, dismissed: true, view: null };
    case "close":
      return { ...state, view: null };
  }
}

/** Bytes in B, KB or MB with one decimal. */
export function transferSize(bytes: number): string {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (b >= 1024 * 1024) return `${(b / (1024 * 1024)).toFixed(1)} MB`;
  if (b >= 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${b} B`;
}

/** The progress bar's percent, or null for a busy indicator when the total is unknown. */
export function updatePercent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}
