// The whole program as a user meets it: the test build of the desktop client
// started by Debian's WebKitWebDriver as its browser (`--automation`), with
// temporary XDG folders, against the fake service on the front end's fixed
// port. A journey drives the program's own web view through WebDriver.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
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

/** Thrown when a call into the program (or a helper of the test) has not returned in time. */
export class HungError extends Error {
  name = "HungError";
}

/** A program whose WebDriver session never began. */
class StartError extends Error {
  name = "StartError";
}

/** `promise`, or a HungError once `ms` have passed without it settling. */
export async function bounded<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const hung = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new HungError(`${what} did not return within ${Math.round(ms / 1000)} s`)), ms);
  });
  try {
    return await Promise.race([promise, hung]);
  } finally {
    clearTimeout(timer);
  }
}

/** Polls `check` until it returns a value other than undefined, null or false. */
export async function waitFor<T>(what: string, check: () => Promise<T> | T, timeoutMs = WAIT_MS): Promise<NonNullable<T>> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      // A check that never returns (a program whose WebDriver calls hang, a
      // helper process that stopped answering) fails the wait at its time
      // limit, as one that keeps returning false does.
      const value = await bounded(Promise.resolve(check()), Math.max(end - Date.now(), 0) + 5_000, `the check for ${what}`);
      if (value !== undefined && value !== null && value !== false) return value as NonNullable<T>;
    } catch (e) {
      // A WebDriver session never comes back (WebKit ends it when the page's
      // web process dies): say so at once, with WebDriver's own reason.
      if (e instanceof Error && e.name === "NoSuchSessionError") {
        throw new Error(`${what}: the WebDriver session ended: ${e.message || "(no reason given)"}`);
      }
      if (e instanceof HungError) throw new HungError(`timed out waiting for ${what}: ${e.message}`);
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

/**
 * Where the kernel puts a crashed process's core: a plain pattern names a
 * file in the process's own folder (or an absolute path), "|…" hands the core
 * to a program of the system's.
 */
export function corePattern(): string {
  try {
    return readFileSync("/proc/sys/kernel/core_pattern", "utf8").trim();
  } catch {
    return "";
  }
}

/** The program a core file was made from (from gdb's "Core was generated by `…'"), or null. */
function coreProgram(core: string): string | null {
  try {
    const text = execFileSync("gdb", ["-batch", "-ex", "info inferiors", "-c", core], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 60_000 });
    const exe = /Core was generated by `([^\s']+)/.exec(text)?.[1];
    return exe && existsSync(exe) ? exe : null;
  } catch {
    return null;
  }
}

/** Every thread's backtrace in a core file, by gdb (its error text when gdb fails). */
export function coreBacktrace(core: string): string {
  const exe = coreProgram(core);
  try {
    return execFileSync(
      "gdb",
      ["-batch", "-nx", "-ex", "set pagination off", "-ex", "info threads", "-ex", "thread apply all bt", ...(exe ? [exe] : []), "-c", core],
      { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 300_000, maxBuffer: 64 * 1024 * 1024 },
    );
  } catch (e) {
    const err = e as { stdout?: string; stderr?: string; message?: string };
    return `gdb failed: ${err.message ?? e}\n${err.stdout ?? ""}\n${err.stderr ?? ""}`;
  }
}

/** The running processes: id → parent id and state. */
function processes(): Map<number, { ppid: number; state: string }> {
  const out = new Map<number, { ppid: number; state: string }>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The fields after the command name (which may hold blanks): state, ppid, ...
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(Number(entry), { state: fields[0], ppid: Number(fields[1]) });
    } catch {
      // The process ended while it was read.
    }
  }
  return out;
}

/** A process's command line, its arguments joined by blanks ("" once it ended). */
function commandLine(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ").trim();
  } catch {
    return "";
  }
}

/**
 * Every thread's backtrace of a running process and of the processes it
 * started (its web and network processes), gdb attaching to each for a moment:
 * what a page that stopped answering was doing.
 */
export function liveBacktraces(pid: number): string {
  const all = processes();
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) for (const [id, p] of all) if (p.ppid === tree[i]) tree.push(id);
  return tree
    .map((id) => {
      const head = `== ${id} ${commandLine(id)}\n`;
      try {
        return head + execFileSync("gdb", ["-batch", "-nx", "-ex", "set pagination off", "-ex", "info threads", "-ex", "thread apply all bt", "-p", String(id)], {
          encoding: "utf8",
          stdio: ["ignore", "pipe", "pipe"],
          timeout: 60_000,
          maxBuffer: 64 * 1024 * 1024,
        });
      } catch (e) {
        return `${head}gdb failed: ${(e as Error).message}`;
      }
    })
    .join("\n");
}

/** From liveBacktraces' text: each process's header and its first thread's backtrace. */
export function mainThreads(backtraces: string): string {
  return backtraces
    .split(/^(?===\s)/m)
    .map((part) => {
      const head = part.split("\n", 1)[0];
      const first = /^Thread 1 [^\n]*\n(?:#[^\n]*\n?)*/m.exec(part);
      return `${head}\n${first ? first[0].split("\n").slice(0, 25).join("\n") : "(no backtrace)"}`;
    })
    .join("\n");
}

export interface StartOptions {
  /** A sign-in record in the data folder's "config.json" before the start (or a function making it then). */
  auth?: unknown;
  /** The stored close behaviour ("window-close.json") before the start. */
  closeBehavior?: "ask" | "tray" | "quit";
  /** For the harness's own tests: more environment for the program, and how long its session may take to begin. */
  env?: Record<string, string>;
  sessionWaitMs?: number;
}

/** One run of the program under WebDriver, with its own folders. */
export class Program {
  readonly home: string;
  readonly dataDir: string;
  readonly configDir: string;
  private driverProcess: ChildProcess | null = null;
  private driverOutput = "";
  /** Whether the WebDriver session began (the program started and connected to the driver). */
  private sessionBegun = false;
  /** The folder the driver, the program and its web processes run in, where their cores go. */
  readonly coreDir: string;
  private coresKept = 0;
  // The selenium-webdriver session (untyped package).
  driver: any = null;

  constructor(readonly name: string) {
    this.home = mkdtempSync(path.join(tmpdir(), "kavro-journey-"));
    this.dataDir = path.join(this.home, "data", APP_ID);
    this.configDir = path.join(this.home, "config", APP_ID);
    this.coreDir = path.join(this.home, "cores");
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
    // Under heavy load WebDriver's session was seen to end, now and then,
    // soon after the start, while the program ran on without a page end or a
    // crash. That start is not the program's own (no user has a WebDriver
    // session), so it gets one more try, in fresh folders; anything after
    // the first page is up fails the journey as before.
    // A program that never got its session (it was seen to end at once,
    // unable to open the X display, with the X server busy beside other
    // tests) gets the same one more try.
    for (let attempt = 1; ; attempt++) {
      this.prepare(options);
      try {
        await this.launch(options);
        await this.firstPage();
        return;
      } catch (e) {
        const again = e instanceof StartError || (e instanceof Error && e.message.includes("the WebDriver session ended"));
        if (attempt > 1 || !again) throw e;
        console.warn(`journeys: ${this.name}: ${(e as Error).message}; starting the program once more`);
        await this.end();
        this.keepCrashes();
        await this.removeFolders();
      }
    }
  }

  /** Writes what the options ask for into the program's folders before it starts. */
  private prepare(options: StartOptions): void {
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
  }

  /** Waits until the program's own page has loaded in its window. */
  private async firstPage(): Promise<void> {
    await waitFor("the program's first page", () =>
      this.driver!.executeScript(`return document.readyState === "complete" && location.protocol === "kavro-frontend:";`),
    );
  }

  /** Starts WebKitWebDriver, which starts the program, and opens a session. */
  private async launch(options: StartOptions): Promise<void> {
    const port = await freePort();
    // The driver starts the program with its own environment: the folders go there.
    const env = {
      ...process.env,
      ...options.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_STATE_HOME: path.join(this.home, "state"),
      NO_AT_BRIDGE: "1",
    };
    // A crashing process (the program, one of its web processes) leaves its
    // core in the folder it runs in when the kernel's pattern is a plain file
    // name: they all run in coreDir, with the core size limit raised (as far
    // as the hard limit allows).
    mkdirSync(this.coreDir, { recursive: true });
    const driver = spawn("/bin/sh", ["-c", 'ulimit -c unlimited 2>/dev/null || ulimit -c "$(ulimit -H -c)"; exec "$0" "$@"', DRIVER, `--host=127.0.0.1`, `--port=${port}`], {
      env,
      cwd: this.coreDir,
      stdio: ["ignore", "pipe", "pipe"],
    });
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
    // The session exists once the program has started and connected to the
    // driver; WebKitWebDriver waits on for a program that ended at its start.
    this.sessionBegun = false;
    const wait = options.sessionWaitMs ?? WAIT_MS;
    await bounded(this.driver.manage().setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS, implicit: 0 }) as Promise<void>, wait, "WebDriver's new session").catch(
      (e) => {
        const said = this.driverOutput.trim().split("\n").slice(-5).join("\n");
        throw new StartError(`the program did not start: ${e instanceof Error ? e.message : e}; ${this.pid() === null ? "it had ended" : "it runs"}; its last output:\n${said || "(none)"}`);
      },
    );
    this.sessionBegun = true;
  }

  /** What the driver and the program it started (with the program's web processes) printed so far. */
  output(): string {
    return this.driverOutput;
  }

  /** The process id of the program (the driver's child), or null when it has ended. */
  pid(): number | null {
    const driverPid = this.driverProcess?.pid;
    if (!driverPid) return null;
    for (const [id, p] of processes()) {
      if (p.ppid === driverPid && p.state !== "Z" && commandLine(id).startsWith(PROGRAM)) return id;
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
  async keepEvidence(hung = false): Promise<string[]> {
    mkdirSync(ARTIFACTS, { recursive: true });
    const base = path.join(ARTIFACTS, safeName(this.name));
    const kept: string[] = [];
    let sessionGone = false;
    if (this.driver && this.sessionBegun) {
      try {
        const png = await bounded(this.driver.takeScreenshot() as Promise<string>, 20_000, "WebDriver's screenshot");
        writeFileSync(`${base}.png`, Buffer.from(png, "base64"));
        kept.push(`${base}.png`);
      } catch (e) {
        writeFileSync(`${base}.screenshot-failed.txt`, String(e));
        sessionGone = e instanceof Error && e.name === "NoSuchSessionError";
        hung ||= e instanceof HungError;
      }
    }
    // What the X screen shows, whatever state WebDriver is in.
    try {
      execFileSync("import", ["-window", "root", `${base}.screen.png`], { stdio: "ignore", timeout: 20_000 });
      kept.push(`${base}.screen.png`);
    } catch {
      // No screen to grab.
    }
    writeFileSync(`${base}.log`, this.log());
    kept.push(`${base}.log`);
    const pid = this.pid();
    // WebDriver gave up on a program that still runs, or a call into it hung:
    // what its processes were doing.
    if ((sessionGone || hung) && pid !== null) {
      writeFileSync(`${base}.threads.txt`, liveBacktraces(pid));
      kept.push(`${base}.threads.txt`);
    }
    writeFileSync(`${base}.driver.log`, `${this.driverOutput}\n[journey] the program ${pid === null ? "had ended" : `was running (pid ${pid})`}\n`);
    kept.push(`${base}.driver.log`);
    if (evidenceHook) {
      writeFileSync(`${base}.test.txt`, evidenceHook());
      kept.push(`${base}.test.txt`);
    }
    kept.push(...this.keepCores(base));
    return kept;
  }

  /** The core files in coreDir so far. */
  cores(): string[] {
    if (!existsSync(this.coreDir)) return [];
    return readdirSync(this.coreDir)
      .filter((name) => /^core(\.|$)/.test(name))
      .map((name) => path.join(this.coreDir, name));
  }

  /**
   * Moves each core into the artifacts folder beside every thread's
   * backtrace; where the kernel hands cores to a program of its own, says so
   * instead.
   */
  keepCores(base: string): string[] {
    const kept: string[] = [];
    for (const core of this.cores()) {
      const name = `${base}.core${this.coresKept ? `-${this.coresKept + 1}` : ""}`;
      this.coresKept++;
      try {
        renameSync(core, name);
      } catch {
        // Another file system: a core is mostly holes, which the copy keeps.
        execFileSync("cp", ["--sparse=always", core, name]);
        rmSync(core, { force: true });
      }
      writeFileSync(`${name}.bt.txt`, coreBacktrace(name));
      kept.push(name, `${name}.bt.txt`);
    }
    const pattern = corePattern();
    if (kept.length === 0 && (pattern.startsWith("|") || pattern.startsWith("/"))) {
      writeFileSync(`${base}.cores.txt`, `No core here: the kernel's core_pattern is ${JSON.stringify(pattern)}, so a crashed process's core went there.\n`);
      kept.push(`${base}.cores.txt`);
    }
    return kept;
  }

  async stop(): Promise<void> {
    await this.end();
    this.keepCrashes();
    await this.removeFolders();
  }

  /** A crash the journey got over (its web process was loaded again) still leaves its core and backtrace. */
  private keepCrashes(): void {
    if (this.cores().length === 0) return;
    mkdirSync(ARTIFACTS, { recursive: true });
    const kept = this.keepCores(path.join(ARTIFACTS, safeName(this.name)));
    console.warn(`journeys: ${this.name}: a process of the program crashed; kept ${kept.join(", ")}`);
  }

  /** Removes the program's folders (the web process may still be writing its caches for a moment). */
  private async removeFolders(): Promise<void> {
    await waitFor("the program's folders to be removed", () => {
      rmSync(this.home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
      return true;
    }, 15_000).catch((e) => console.warn(`journeys: ${this.home} stays: ${e}`));
  }

  /** Ends the session, the program and the driver; the program's folders stay. */
  private async end(): Promise<void> {
    const program = this.pid();
    // A session that never began has nothing to end: the driver is stopped below.
    if (this.driver && this.sessionBegun) await Promise.race([this.driver.quit().catch(() => {}), sleep(15_000)]);
    this.driver = null;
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
  }
}

/** A rectangle in pixels. */
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** One picture of the screen as ffmpeg grabbed it: packed RGB rows of `width` pixels, and when it arrived. */
export interface WindowFrame {
  rgb: Buffer;
  width: number;
  height: number;
  at: number;
}

/**
 * Grabs what the X screen shows of a part of the program's page, as a user
 * sees it (what the window really drew, not the page's own snapshot), with
 * ffmpeg's X11 grabber, about `fps` pictures a second, and hands each to
 * `onFrame` as it comes. `area` is in the page's coordinates: it is found on
 * the screen from the window's place, with the frame GTK draws around the page
 * lying evenly around it. `stop` ends the grabbing.
 */
export async function grabWindow(app: Program, area: Rect, onFrame: (frame: WindowFrame) => void, fps = 10): Promise<{ stop: () => Promise<void> }> {
  const [win] = app.viewableWindows();
  if (!win) throw new Error("the program's window is not on the screen");
  const [innerWidth, innerHeight]: [number, number] = await app.driver.executeScript("return [window.innerWidth, window.innerHeight];");
  const x = win.x + Math.floor((win.width - innerWidth) / 2) + area.x;
  const y = win.y + Math.floor((win.height - innerHeight) / 2) + area.y;
  const { width, height } = area;
  const grabber = spawn(
    "ffmpeg",
    ["-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", String(fps), "-video_size", `${width}x${height}`,
      "-i", `${process.env.DISPLAY}+${x},${y}`, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let errors = "";
  grabber.stderr?.on("data", (chunk: Buffer) => (errors += chunk.toString("utf8")));
  const size = width * height * 3;
  let pending: Buffer[] = [];
  let pendingBytes = 0;
  let grabbed = 0;
  grabber.stdout?.on("data", (chunk: Buffer) => {
    pending.push(chunk);
    pendingBytes += chunk.length;
    while (pendingBytes >= size) {
      const all = Buffer.concat(pending);
      grabbed++;
      onFrame({ rgb: all.subarray(0, size), width, height, at: Date.now() });
      pending = [all.subarray(size)];
      pendingBytes = all.length - size;
    }
  });
  const ended = new Promise<void>((resolve) => grabber.once("exit", () => resolve()));
  // The first picture shows that the grabber works.
  await waitFor("ffmpeg's first picture of the window", () => {
    if (grabber.exitCode !== null) throw new Error(`ffmpeg could not grab the screen: ${errors}`);
    return grabbed > 0;
  });
  return {
    stop: async () => {
      if (grabber.exitCode === null) grabber.kill("SIGTERM");
      await Promise.race([ended, sleep(5_000)]);
    },
  };
}

/** WCAG relative luminance of an sRGB colour (0–255 channels). */
export function luminance(r: number, g: number, b: number): number {
  const linear = (v: number) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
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
export async function withProgram(name: string, options: StartOptions, body: (app: Program) => Promise<void>, limitMs = JOURNEY_MS): Promise<void> {
  const app = new Program(name);
  try {
    await Promise.race([
      (async () => {
        await app.start(options);
        await body(app);
      })(),
      sleep(limitMs).then(() => {
        throw new HungError(`the journey took more than ${limitMs / 1000} s`);
      }),
    ]);
  } catch (e) {
    const kept = await app.keepEvidence(e instanceof HungError);
    const error = e instanceof Error ? e : new Error(String(e));
    error.message += `\nkept: ${kept.join(", ")}`;
    // A hang's main threads go into the message itself: a CI run's log may
    // be all there is to read.
    const threads = kept.find((file) => file.endsWith(".threads.txt"));
    if (threads) error.message += `\n${mainThreads(readFileSync(threads, "utf8"))}`;
    throw error;
  } finally {
    await app.stop();
  }
}

/** A journey as a test of its own (a long one may have a limit of its own). */
export function journey(name: string, options: StartOptions, body: (app: Program) => Promise<void>, limitMs = JOURNEY_MS): void {
  // Beyond the limit: time to keep the evidence of a hung program (every
  // process's backtraces) and to end it.
  test(name, () => withProgram(name, options, body, limitMs), limitMs + 180_000);
}
