// The whole program as a user meets it: the test build of the desktop client
// started by Debian's WebKitWebDriver as its browser (`--automation`), with
// temporary XDG folders, against the fake service on the front end's fixed
// port. A journey drives the program's own web view through WebDriver.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "vitest";
import { startFakeService } from "../fake-service/server.mjs";

export const ROOT = fileURLToPath(new URL("../..", import.meta.url));
const BUILD = process.env.KAVRO_BUILD_DIR ?? path.join(ROOT, "build");
export const PROGRAM = process.env.KAVRO_DESKTOP_TEST_EXE ?? path.join(BUILD, "desktop/kavro-desktop-test-hooks");
export const ARTIFACTS = process.env.KAVRO_JOURNEY_ARTIFACTS ?? path.join(BUILD, "test-artifacts/journeys");
const DRIVER = process.env.KAVRO_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
const APP_ID = "app.kavro.desktop";

// The WebDriver client is locked with the front end's packages.
const require = createRequire(path.join(ROOT, "frontend/package.json"));
const webdriver = require("selenium-webdriver");
const { Executor, HttpClient } = require("selenium-webdriver/http");
export const { By } = webdriver;

/** Waits of a journey: generous, since the CI machine runs other tests beside it. */
export const WAIT_MS = 45_000;
/** A journey's own limit, above every wait it makes (vitest's limit comes later still). */
export const JOURNEY_MS = 150_000;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` until it returns a value other than undefined, null or false. */
export async function waitFor<T>(what: string, check: () => Promise<T> | T, timeoutMs = WAIT_MS): Promise<NonNullable<T>> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== null && value !== false) return value as NonNullable<T>;
    } catch (e) {
      // A WebDriver session never comes back (WebKit ends it when the page's
      // web process dies): say so at once, with WebDriver's own reason.
      if (e instanceof Error && e.name === "NoSuchSessionError") {
        throw new Error(`${what}: the WebDriver session ended: ${e.message || "(no reason given)"}`);
      }
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await sleep(150);
  }
}

/** The fake service on the front end's fixed port 18000; another test may hold the port for a moment. */
export function startServiceOnFixedPort(): Promise<Awaited<ReturnType<typeof startFakeService>>> {
  return waitFor(
    "the fake service's port 18000",
    () =>
      startFakeService({ port: 18000 }).catch((e) => {
        if (e?.code === "EADDRINUSE") return null;
        throw e;
      }),
    90_000,
  );
}

/** The fake service on port 18000, its requests (with the route that answered each) added to a failed journey's evidence. */
export async function startJourneyService(): Promise<Awaited<ReturnType<typeof startFakeService>>> {
  const service = await startServiceOnFixedPort();
  addEvidence(() =>
    service.requests.map((r: { method: string; path: string; route: string | null }) => `${r.method} ${r.path} (${r.route ?? "no route"})`).join("\n"),
  );
  return service;
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as net.AddressInfo;
      server.close(() => resolve(port));
    });
  });
}

function safeName(name: string): string {
  return name.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "");
}

let evidenceHook: (() => string) | null = null;

/** Adds text of the test's own (e.g. the fake service's requests) to a failed journey's evidence. */
export function addEvidence(hook: () => string): void {
  evidenceHook = hook;
}

export interface StartOptions {
  /** A sign-in record in the data folder's "config.json" before the start (or a function making it then). */
  auth?: unknown;
  /** The stored close behaviour ("window-close.json") before the start. */
  closeBehavior?: "ask" | "tray" | "quit";
}

/** One run of the program under WebDriver, with its own folders. */
export class Program {
  readonly home: string;
  readonly dataDir: string;
  readonly configDir: string;
  private driverProcess: ChildProcess | null = null;
  private driverOutput = "";
  // The selenium-webdriver session (untyped package).
  driver: any = null;

  constructor(readonly name: string) {
    this.home = mkdtempSync(path.join(tmpdir(), "kavro-journey-"));
    this.dataDir = path.join(this.home, "data", APP_ID);
    this.configDir = path.join(this.home, "config", APP_ID);
  }

  /** The sign-in record file of the shell. */
  get authFile(): string {
    return path.join(this.dataDir, "config.json");
  }

  get logFile(): string {
    return path.join(this.dataDir, "logs", "kavro-desktop.log");
  }

  /** The program's log file so far ("" before it exists). */
  log(): string {
    return existsSync(this.logFile) ? readFileSync(this.logFile, "utf8") : "";
  }

  async start(options: StartOptions = {}): Promise<void> {
    if (options.auth !== undefined) {
      const auth = typeof options.auth === "function" ? options.auth() : options.auth;
      mkdirSync(this.dataDir, { recursive: true });
      writeFileSync(this.authFile, JSON.stringify({ auth }));
      chmodSync(this.authFile, 0o600);
    }
    if (options.closeBehavior) {
      mkdirSync(this.configDir, { recursive: true });
      writeFileSync(path.join(this.configDir, "window-close.json"), JSON.stringify({ behavior: options.closeBehavior }));
    }
    const port = await freePort();
    // The driver starts the program with its own environment: the folders go there.
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_STATE_HOME: path.join(this.home, "state"),
      NO_AT_BRIDGE: "1",
    };
    const driver = spawn(DRIVER, [`--host=127.0.0.1`, `--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
    this.driverProcess = driver;
    const keep = (chunk: Buffer) => {
      this.driverOutput += chunk.toString("utf8");
    };
    driver.stdout?.on("data", keep);
    driver.stderr?.on("data", keep);
    const url = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver to answer", async () => {
      if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${this.driverOutput}`);
      const res = await fetch(`${url}/status`).catch(() => null);
      return res?.ok;
    });
    const executor = new Executor(new HttpClient(url));
    this.driver = await webdriver.WebDriver.createSession(executor, {
      "webkitgtk:browserOptions": { binary: PROGRAM, args: ["--automation"] },
    });
    await this.driver.manage().setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS, implicit: 0 });
  }

  /** What the driver and the program it started (with the program's web processes) printed so far. */
  output(): string {
    return this.driverOutput;
  }

  /** The process id of the program (the driver's child), or null when it has ended. */
  pid(): number | null {
    const driverPid = this.driverProcess?.pid;
    if (!driverPid) return null;
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
        // The fields after the command name (which may hold blanks): state, ppid, ...
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        if (Number(fields[1]) === driverPid && fields[0] !== "Z" && readFileSync(`/proc/${entry}/cmdline`, "utf8").startsWith(PROGRAM)) {
          return Number(entry);
        }
      } catch {
        // The process ended while it was read.
      }
    }
    return null;
  }

  /** The sizes of the program's top-level X windows that are mapped and viewable. */
  viewableWindows(): { x: number; y: number; width: number; height: number }[] {
    const pid = this.pid();
    if (pid === null) return [];
    const quiet = { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] } as const;
    const tree = execFileSync("xwininfo", ["-root", "-children"], quiet);
    const shown = [];
    for (const match of tree.matchAll(/^\s+(0x[0-9a-f]+)/gim)) {
      const id = match[1];
      try {
        if (!execFileSync("xprop", ["-id", id, "_NET_WM_PID"], quiet).includes(`= ${pid}`)) continue;
        const info = execFileSync("xwininfo", ["-id", id], quiet);
        if (!info.includes("IsViewable")) continue;
        const field = (name: string) => Number(new RegExp(`${name}: +(-?\\d+)`).exec(info)?.[1]);
        shown.push({ x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") });
      } catch {
        // The window went away while it was read.
      }
    }
    return shown;
  }

  /** The size of the X screen. */
  screenSize(): { width: number; height: number } {
    const info = execFileSync("xwininfo", ["-root"], { encoding: "utf8" });
    return { width: Number(/Width: (\d+)/.exec(info)?.[1]), height: Number(/Height: (\d+)/.exec(info)?.[1]) };
  }

  /** Whether a top-level X window of the program is on the screen. */
  windowViewable(): boolean {
    return this.viewableWindows().length > 0;
  }

  /** The first element the CSS selector finds, waiting for it to exist and show. */
  async element(css: string, what = css, timeoutMs = WAIT_MS): Promise<any> {
    return waitFor(
      `${what} (${css})`,
      async () => {
        for (const el of await this.driver.findElements(By.css(css))) if (await el.isDisplayed()) return el;
        return null;
      },
      timeoutMs,
    );
  }

  /** A shown button whose text or label is `label`, waiting for it. */
  async button(label: string): Promise<any> {
    const xpath = `//button[normalize-space(.)=${JSON.stringify(label)} or @aria-label=${JSON.stringify(label)}]`;
    return waitFor(`the button "${label}"`, async () => {
      for (const el of await this.driver.findElements(By.xpath(xpath))) if (await el.isDisplayed()) return el;
      return null;
    });
  }

  /** Clicks the shown label (of a radio button or check box) whose text is `text`. */
  async clickLabel(text: string): Promise<void> {
    const xpath = `//label[normalize-space(.)=${JSON.stringify(text)}]`;
    const label = await waitFor(`the choice "${text}"`, async () => {
      for (const el of await this.driver.findElements(By.xpath(xpath))) if (await el.isDisplayed()) return el;
      return null;
    });
    await label.click();
  }

  /** Clicks a button once it is shown and enabled. */
  async click(label: string): Promise<void> {
    const button = await this.button(label);
    await waitFor(`the button "${label}" to be enabled`, () => button.isEnabled());
    await button.click();
  }

  /** Calls a native command through the page's bridge; rejects with its error text. */
  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const answer = await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__KAVRO__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error: String(error && error.message ? error.message : error) }));`,
      command,
      args,
    );
    if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
    return answer.value;
  }

  /**
   * Waits until the page's script thread has gone quiet: for half a second no
   * task kept a 20 ms timer waiting more than 200 ms past its time. The page's
   * start-up work (lazy modules, the first data, layout) goes on for seconds
   * after the shell shows on a busy machine, and the shell's prompts must be
   * acknowledged by the page within 3 s or the program quits.
   */
  async settled(): Promise<void> {
    await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       let due = performance.now() + 20;
       let quietSince = performance.now();
       const tick = () => {
         const now = performance.now();
         if (now - due > 200) quietSince = now;
         if (now - quietSince >= 500) return done(true);
         due = now + 20;
         setTimeout(tick, 20);
       };
       setTimeout(tick, 20);`,
    );
  }

  /** The page's current path. */
  async path(): Promise<string> {
    return this.driver.executeScript("return location.pathname;");
  }

  /** Lines of the program's log file holding `text`. */
  logLines(text: string): string[] {
    return this.log()
      .split("\n")
      .filter((line) => line.includes(text));
  }

  /** Keeps a screenshot of the web view, the program's log file and the driver's output. */
  async keepEvidence(): Promise<string[]> {
    mkdirSync(ARTIFACTS, { recursive: true });
    const base = path.join(ARTIFACTS, safeName(this.name));
    const kept: string[] = [];
    if (this.driver) {
      try {
        const png = await this.driver.takeScreenshot();
        writeFileSync(`${base}.png`, Buffer.from(png, "base64"));
        kept.push(`${base}.png`);
      } catch (e) {
        writeFileSync(`${base}.screenshot-failed.txt`, String(e));
      }
    }
    writeFileSync(`${base}.log`, this.log());
    kept.push(`${base}.log`);
    const pid = this.pid();
    writeFileSync(`${base}.driver.log`, `${this.driverOutput}\n[journey] the program ${pid === null ? "had ended" : `was running (pid ${pid})`}\n`);
    kept.push(`${base}.driver.log`);
    if (evidenceHook) {
      writeFileSync(`${base}.test.txt`, evidenceHook());
      kept.push(`${base}.test.txt`);
    }
    return kept;
  }

  async stop(): Promise<void> {
    const program = this.pid();
    if (this.driver) {
      await Promise.race([this.driver.quit().catch(() => {}), sleep(15_000)]);
      this.driver = null;
    }
    // The program ends with the session; one that lingers is killed.
    if (program !== null) {
      const gone = () => !existsSync(`/proc/${program}`) || readFileSync(`/proc/${program}/stat`, "utf8").includes(") Z ");
      await waitFor("the program to end", gone, 10_000).catch(() => {
        try {
          process.kill(program, "SIGKILL");
        } catch {
          // Already gone.
        }
      });
    }
    const driver = this.driverProcess;
    if (driver && driver.exitCode === null) {
      driver.kill("SIGTERM");
      await Promise.race([new Promise((r) => driver.once("exit", r)), sleep(5_000)]);
    }
    this.driverProcess = null;
    // The web process may still be writing its caches for a moment.
    await waitFor("the program's folders to be removed", () => {
      rmSync(this.home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
      return true;
    }, 15_000).catch((e) => console.warn(`journeys: ${this.home} stays: ${e}`));
  }
}

/** The share of pixels that are neither near black nor near grey (a picture, not a blank). */
export function colourfulShare(rgb: Buffer): number {
  let colourful = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    const [r, g, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
    if (Math.max(r, g, b) > 60 && Math.max(r, g, b) - Math.min(r, g, b) > 40) colourful++;
  }
  return colourful / (rgb.length / 3);
}

/** The file mode bits of a path (e.g. 0o600). */
export function fileMode(file: string): number {
  return statSync(file).mode & 0o777;
}

/**
 * Runs a journey in a fresh program. A failure keeps the screenshot, the log
 * file and the driver's output in the artifacts folder before the program
 * ends, names them in the error and rethrows it.
 */
export async function withProgram(name: string, options: StartOptions, body: (app: Program) => Promise<void>): Promise<void> {
  const app = new Program(name);
  try {
    await Promise.race([
      (async () => {
        await app.start(options);
        await body(app);
      })(),
      sleep(JOURNEY_MS).then(() => {
        throw new Error(`the journey took more than ${JOURNEY_MS / 1000} s`);
      }),
    ]);
  } catch (e) {
    const kept = await app.keepEvidence();
    const error = e instanceof Error ? e : new Error(String(e));
    error.message += `\nkept: ${kept.join(", ")}`;
    throw error;
  } finally {
    await app.stop();
  }
}

/** A journey as a test of its own. */
export function journey(name: string, options: StartOptions, body: (app: Program) => Promise<void>): void {
  test(name, () => withProgram(name, options, body), JOURNEY_MS + 60_000);
}
