// Chromium for the browser tests: Debian's build, headless, with a fresh
// profile, and the fake desktop bridge that stands in for the shell.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { type BrowserContext, type Locator, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll, beforeEach, inject } from "vitest";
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
      // WebRTC between two pages of the browser: plain loopback addresses as ICE candidates.
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--allow-loopback-in-peer-connection",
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
  /** Answers of commands, by name: a value, or { error } for a failure. */
  answers?: Record<string, ScriptedAnswer>;
}

/** A value, a failure, or `hold`: the call never answers (a command still running). */
export type ScriptedAnswer = { value: unknown } | { error: string } | { hold: true };

/** Where the stand-in shell keeps its sign-in record, so that it survives reloads like the shell's settings file. */
export const SHELL_AUTH_KEY = "__fake_shell_auth";

/**
 * Installs `window.__KAVRO__` in the top frame before any page script runs.
 * Every call lands in `window.__bridgeLog`; the HTTP module is the page's
 * fetch, with the desktop default address mapped to the fake service. The
 * sign-in record commands keep the record across reloads; other commands
 * answer as scripted (`answers`, or later `scriptAnswer`); `emit` sends a
 * native event to the page's listeners.
 */
export async function installFakeBridge(page: Page, options: FakeBridgeOptions): Promise<void> {
  // Tells the fake service that this browser stands in for the shell, whose own pages include /login.
  await page.context().addCookies([{ name: "kavro_shell", value: "1", url: options.serviceUrl }]);
  await page.addInitScript(
    ([opts, authKey]: [FakeBridgeOptions, string]) => {
      if (window !== window.top) return;
      const log: { kind: string; name: string; args?: unknown }[] = [];
      let maximized = false;
      const record = (kind: string, name: string, args?: unknown) => log.push({ kind, name, args });
      const win = (name: string, effect?: () => void) => () => {
        record("window", name);
        effect?.();
        return Promise.resolve();
      };
      const answers: Record<string, ScriptedAnswer> = { ...(opts.answers ?? {}) };
      const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
      const builtIn: Record<string, (args: unknown) => unknown> = {
        show_main_window: () => null,
        brand_code: () => opts.brand ?? "",
        get_auth: () => JSON.parse(localStorage.getItem(authKey) ?? "null"),
        save_auth: (a) => void localStorage.setItem(authKey, JSON.stringify((a as { auth: unknown }).auth)),
        clear_auth: () => void localStorage.removeItem(authKey),
        read_invite_code: () => null,
        render_session: () => null,
        open_oauth: () => null,
      };
      const w = window as unknown as Record<string, unknown>;
      w.__bridgeLog = log;
      w.__bridgeControl = {
        answer(command: string, answer: ScriptedAnswer) {
          answers[command] = answer;
        },
        emit(event: string, payload: unknown) {
          record("emit", event, payload);
          for (const fn of [...(listeners.get(event) ?? [])]) fn({ event, payload });
        },
        listening: (event: string) => (listeners.get(event)?.size ?? 0) > 0,
      };
      w.__KAVRO__ = {
        invoke(command: string, args?: unknown, options?: unknown) {
          record("invoke", command, options === undefined ? args : { args, options });
          const scripted = answers[command];
          if (scripted && "hold" in scripted) return new Promise(() => {});
          if (scripted) return "error" in scripted ? Promise.reject(scripted.error) : Promise.resolve(scripted.value);
          const handler = builtIn[command];
          return handler ? Promise.resolve(handler(args)) : Promise.reject(`未知命令：${command}`);
        },
        listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
          record("listen", event);
          if (!listeners.has(event)) listeners.set(event, new Set());
          listeners.get(event)!.add(handler);
          return Promise.resolve(() => listeners.get(event)?.delete(handler));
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
        dialog: {
          open: (o: unknown) => (record("dialog", "open", o), Promise.resolve(null)),
          save: (o: unknown) => (record("dialog", "save", o), Promise.resolve(null)),
          message: (text: string, o: unknown) => (record("dialog", "message", { text, o }), Promise.resolve()),
          confirm: (text: string, o: unknown) => (record("dialog", "confirm", { text, o }), Promise.resolve(true)),
        },
        notification: {
          isPermissionGranted: () => Promise.resolve(true),
          requestPermission: () => Promise.resolve("granted"),
          send: (o: unknown) => void record("notification", "send", o),
        },
        window: {
          minimize: win("minimize"),
          toggleMaximize: win("toggleMaximize", () => {
            maximized = !maximized;
            window.dispatchEvent(new Event("resize"));
          }),
          isMaximized: () => Promise.resolve(maximized),
          close: win("close"),
          startDragging: win("startDragging"),
          requestUserAttention: (level: string) => (record("window", "requestUserAttention", level), Promise.resolve()),
        },
      };
    },
    [options, SHELL_AUTH_KEY] as [FakeBridgeOptions, string],
  );
}

/**
 * Signs a user in at the fake service and stores the record where the mode
 * keeps it (local storage in a browser, the stand-in shell's settings in
 * desktop mode) before the page's scripts run, on the first load only.
 */
export async function signInBefore(
  page: Page,
  service: FakeService,
  user: { phone?: string; username?: string; parent_user_id?: string } = {},
): Promise<Record<string, unknown>> {
  const record = service.state.signIn(user) as Record<string, unknown>;
  await page.addInitScript(
    ([r, shellKey]) => {
      if (window !== window.top || sessionStorage.getItem("__signed_in_once")) return;
      sessionStorage.setItem("__signed_in_once", "1");
      localStorage.setItem("kavro.web.auth", JSON.stringify(r));
      localStorage.setItem(shellKey as string, JSON.stringify(r));
    },
    [record, SHELL_AUTH_KEY] as const,
  );
  return record;
}

/** Sends a native event to the page's listeners (once one is listening). */
export async function emit(page: Page, event: string, payload: unknown): Promise<void> {
  await page.waitForFunction((e) => window.__bridgeControl.listening(e), event);
  await page.evaluate(([e, p]) => window.__bridgeControl.emit(e as string, p), [event, payload] as const);
}

/** Changes how a command answers from now on. */
export async function scriptAnswer(page: Page, command: string, answer: ScriptedAnswer): Promise<void> {
  await page.evaluate(([c, a]) => window.__bridgeControl.answer(c as string, a as ScriptedAnswer), [command, answer] as const);
}

export type FakeService = Awaited<ReturnType<typeof startFakeService>>;

/**
 * Starts, for the tests of one file, the fake service serving a built page
 * (the front end or the harness) and a browser; both close after the file.
 */
export function useServiceAndBrowser(page: "dist" | "harness" | "captchaDist"): { service: () => FakeService; browser: () => Browser } {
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

/**
 * `useServiceAndBrowser` for files whose tests each start from a clean fake
 * service: `ctx.service` and `ctx.browser` are set, and the service reset
 * (scripts, request log, sign-in settings) and cookies cleared, before each test.
 */
export function useResetSuite(page: "dist" | "harness" | "captchaDist") {
  const suite = useServiceAndBrowser(page);
  const ctx = {} as { service: FakeService; browser: Browser };
  beforeEach(async () => {
    ctx.service = suite.service();
    ctx.browser = suite.browser();
    ctx.service.reset();
    await ctx.browser.context.clearCookies();
  });
  return ctx;
}

/** How many pixels of a chart's canvas are painted (not fully transparent). */
export function paintedPixels(canvas: Locator): Promise<number> {
  return canvas.evaluate((c: HTMLCanvasElement) => {
    const out = document.createElement("canvas").getContext("2d")!;
    out.canvas.width = c.width;
    out.canvas.height = c.height;
    out.drawImage(c, 0, 0);
    const px = out.getImageData(0, 0, c.width, c.height).data;
    let count = 0;
    for (let i = 3; i < px.length; i += 4) if (px[i] > 0) count++;
    return count;
  });
}

/** The pixels of an image the page can load (e.g. a data: address), decoded by the page: [r, g, b, a] per pixel, row by row. */
export function imagePixels(page: Page, src: string): Promise<{ width: number; height: number; data: number[] }> {
  return page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const c = canvas.getContext("2d")!;
    c.drawImage(img, 0, 0);
    return { width: canvas.width, height: canvas.height, data: [...c.getImageData(0, 0, canvas.width, canvas.height).data] };
  }, src);
}

/**
 * Opens a menu and picks an entry. A menu closes when the page scrolls or the
 * window loses focus, which a page still loading its parts can cause right
 * after the menu opened; the menu is then opened again.
 */
export async function pickFromMenu(open: () => Promise<unknown>, entry: Locator, tries = 4): Promise<void> {
  for (let i = 1; ; i++) {
    await open();
    try {
      await entry.click({ timeout: 5_000 });
      return;
    } catch (err) {
      if (i >= tries) throw err;
    }
  }
}

/** Waits until a check on the test's own records holds (the fake service's log, a counter), with a generous ceiling. */
export async function waitFor(check: () => boolean, what: string, ms = 40_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Holds the service's answers to a GET of `path` (with `body`; the first
 * `times` such requests, every one when left out) until `release`; `now`, when
 * given, may answer a request at once instead (a reply, or undefined to hold it).
 * `released(page)` then lets them through and waits until the page has read the
 * first held answer and painted what it did with it (two animation frames).
 * Call `release` in a `finally` too, so that a failed test leaves no request hanging.
 */
export function holdAnswers(
  service: FakeService,
  path: string,
  body: unknown,
  options: { times?: number; now?: (query: URLSearchParams) => unknown } = {},
) {
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  service.script(
    "GET",
    path,
    async (request: { query: URLSearchParams }) => {
      const reply = options.now?.(request.query);
      if (reply !== undefined) return reply;
      await held;
      return { headers: { "X-Held": "1" }, body };
    },
    { times: options.times },
  );
  const released = async (page: Page) => {
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === path && r.headers()["x-held"] === "1");
    release();
    await (await answer).finished();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  return { release: () => release(), released };
}
