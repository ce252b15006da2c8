// Chromium for the browser tests: Debian's build, headless, with a fresh
// profile, and the fake desktop bridge that stands in for the shell.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { type BrowserContext, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll, inject } from "vitest";
import { startFakeService } from "../../tests/fake-service/server.mjs";

export const CHROMIUM = process.env.KAVRO_CHROMIUM ?? "/usr/bin/chromium";

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(path.join(tmpdir(), "kavro-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1328, height: 768 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface FakeBridgeOptions {
  /** The real address of the fake service, put in place of the desktop default. */
  serviceUrl: string;
  brand?: string;
}

/**
 * Installs `window.__KAVRO__` before any page script runs. Every call lands in
 * `window.__bridgeLog`; the HTTP module is the page's fetch, with the desktop
 * default address mapped to the fake service.
 */
export async function installFakeBridge(page: Page, options: FakeBridgeOptions): Promise<void> {
  await page.addInitScript((opts: FakeBridgeOptions) => {
    const log: { kind: string; name: string; args?: unknown }[] = [];
    let maximized = false;
    const record = (kind: string, name: string, args?: unknown) => log.push({ kind, name, args });
    const win = (name: string, effect?: () => void) => () => {
      record("window", name);
      effect?.();
      return Promise.resolve();
    };
    const commands: Record<string, (args: unknown) => unknown> = {
      show_main_window: () => null,
      brand_code: () => opts.brand ?? "",
    };
    (window as unknown as Record<string, unknown>).__bridgeLog = log;
    (window as unknown as Record<string, unknown>).__KAVRO__ = {
      invoke(command: string, args?: unknown) {
        record("invoke", command, args);
        const handler = commands[command];
        return handler ? Promise.resolve(handler(args)) : Promise.reject(`未知命令：${command}`);
      },
      listen(event: string) {
        record("listen", event);
        return Promise.resolve(() => {});
      },
      channel(onmessage: (m: unknown) => void) {
        return { id: 1, onmessage, toJSON: () => "__channel__:1" };
      },
      http: {
        fetch(url: string, init: Record<string, unknown> = {}) {
          record("http", url, { method: init.method, headers: init.headers });
          const mapped = url.replace("http://127.0.0.1:18000", opts.serviceUrl);
          return fetch(mapped, init as RequestInit);
        },
      },
      dialog: {},
      notification: {},
      window: {
        minimize: win("minimize"),
        toggleMaximize: win("toggleMaximize", () => {
          maximized = !maximized;
          window.dispatchEvent(new Event("resize"));
        }),
        isMaximized: () => Promise.resolve(maximized),
        close: win("close"),
        startDragging: win("startDragging"),
      },
    };
  }, options);
}

export type FakeService = Awaited<ReturnType<typeof startFakeService>>;

/**
 * Starts, for the tests of one file, the fake service serving a built page
 * (the front end or the harness) and a browser; both close after the file.
 */
export function useServiceAndBrowser(page: "dist" | "harness"): { service: () => FakeService; browser: () => Browser } {
  let service: FakeService | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    service = await startFakeService({ port: 0, dist: inject(page) });
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await service?.close();
  });
  return {
    service: () => service!,
    browser: () => browser!,
  };
}
