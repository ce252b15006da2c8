// A stand-in for the desktop shell's script bridge in unit tests: commands
// answer from a table, events reach the page's listeners through `emit`, and
// the HTTP module is the real fetch.
import type { KavroBridge, KavroHttpInit } from "@kavro-bridge";

export interface FakeBridge {
  bridge: KavroBridge;
  calls: { command: string; args: unknown; options?: unknown }[];
  fetches: { url: string; init: KavroHttpInit }[];
  /** Sends a native event to the listeners of that name. */
  emit(event: string, payload: unknown): void;
}

export function makeFakeBridge(commands: Record<string, (args: unknown) => unknown> = {}): FakeBridge {
  const calls: FakeBridge["calls"] = [];
  const fetches: FakeBridge["fetches"] = [];
  const notUsed = () => Promise.reject(new Error("not used in this test"));
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const bridge = {
    invoke(command: string, args?: unknown, options?: unknown) {
      calls.push(options === undefined ? { command, args } : { command, args, options });
      const handler = commands[command];
      if (!handler) return Promise.reject(`未知命令：${command}`);
      try {
        return Promise.resolve(handler(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return Promise.resolve(() => listeners.get(event)?.delete(handler));
    },
    channel: () => {
      throw new Error("not used in this test");
    },
    http: {
      fetch(url: string, init: KavroHttpInit = {}) {
        fetches.push({ url, init });
        return fetch(url, {
          method: init.method,
          headers: init.headers,
          body: init.body as BodyInit | null | undefined,
          signal: init.signal,
        });
      },
    },
    dialog: { open: notUsed, save: notUsed, message: notUsed, confirm: notUsed },
    notification: { isPermissionGranted: notUsed, requestPermission: notUsed, send: () => {} },
    window: { minimize: notUsed, toggleMaximize: notUsed, isMaximized: notUsed, close: notUsed, startDragging: notUsed, requestUserAttention: notUsed },
  } as unknown as KavroBridge;
  const emit = (event: string, payload: unknown) => {
    for (const fn of [...(listeners.get(event) ?? [])]) fn({ event, payload });
  };
  return { bridge, calls, fetches, emit };
}

/** Installs a window object carrying the bridge; returns it for dispatching events. */
export function installDesktopWindow(bridge: KavroBridge): EventTarget {
  const win = Object.assign(new EventTarget(), { __KAVRO__: bridge });
  (globalThis as { window?: unknown }).window = win;
  return win;
}

export function removeDesktopWindow(): void {
  delete (globalThis as { window?: unknown }).window;
}
