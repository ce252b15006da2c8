// The page's view of the desktop shell: whether it is present, native command
// calls, native events, and the guard that cancels native work while the page
// unloads.
import type { KavroBridge, KavroInvokeOptions, KavroUnlisten } from "@kavro-bridge";

export const UNLOADING_TEXT = "页面正在卸载，已取消桌面异步操作";

/** The shell's script bridge, or undefined in a plain browser (or with no window). */
export function desktopBridge(): KavroBridge | undefined {
  if (typeof window === "undefined") return undefined;
  return window.__KAVRO__ ?? undefined;
}

/** True when the page runs inside the desktop shell; evaluated on every call. */
export function isDesktop(): boolean {
  return desktopBridge() !== undefined;
}

export function unloadingError(): DOMException {
  return new DOMException(UNLOADING_TEXT, "AbortError");
}

let unloading = false;
const pendingFetches = new Set<AbortController>();

export function isUnloading(): boolean {
  return unloading;
}

/** Registers the controller of a desktop fetch so that unloading aborts it. */
export function trackDesktopFetch(controller: AbortController): () => void {
  pendingFetches.add(controller);
  return () => pendingFetches.delete(controller);
}

function markUnloading() {
  if (unloading) return;
  unloading = true;
  const reason = unloadingError();
  for (const c of [...pendingFetches]) c.abort(reason);
  pendingFetches.clear();
}

/** Flags the page as unloading on `pagehide` / `beforeunload` (capture phase). */
export function installUnloadGuard(target: Window = window): void {
  target.addEventListener("pagehide", markUnloading, { capture: true });
  target.addEventListener("beforeunload", markUnloading, { capture: true });
}

function requireBridge(): KavroBridge {
  const b = desktopBridge();
  if (!b) throw new Error("桌面功能不可用");
  return b;
}

/**
 * Calls a native command and returns its JSON result. Fails at once while the
 * page unloads; a failure that arrives after unloading began becomes the
 * unloading exception.
 */
export async function invokeDesktop<T = unknown>(
  command: string,
  args?: Record<string, unknown> | Uint8Array | ArrayBuffer,
  options?: KavroInvokeOptions,
): Promise<T> {
  if (unloading) throw unloadingError();
  try {
    return await requireBridge().invoke<T>(command, args, options);
  } catch (err) {
    if (unloading) throw unloadingError();
    throw err;
  }
}

/** Subscribes to a native event; resolves to the function that unsubscribes. */
export function listenDesktop<T = unknown>(
  event: string,
  handler: (event: { payload: T }) => void,
): Promise<KavroUnlisten> {
  try {
    return requireBridge().listen<T>(event, (e) => handler({ payload: e.payload }));
  } catch (err) {
    return Promise.reject(err);
  }
}
