// The remote side of remote-desktop sessions for whole-program runs: the
// tests' second webrtcbin as a program of its own (desktop/tests/
// test_peer_main.cpp), and opening an employee's remote view in the program.
import { type ChildProcessWithoutNullStreams, spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { By, type Program, ROOT, waitFor } from "./program";

const BUILD = process.env.KAVRO_BUILD_DIR ?? path.join(ROOT, "build");
const PEER_EXE = process.env.KAVRO_TEST_PEER_EXE ?? path.join(BUILD, "desktop/kavro_test_peer");

export const DIALOG = ".remote-dialog";

// The program's peer gathers on loopback only, as the remote side does.
process.env.KAVRO_TEST_ICE_ADDRESS = "127.0.0.1";

export interface PeerStatus {
  connected: boolean;
  sessions: number;
  channel: boolean;
  messages: string[];
  /** The receiver ended the session (its data channel closed). */
  ended: boolean;
  /** Key frames encoded, and key-frame requests that reached the encoder, over all sessions. */
  key_frames: number;
  key_requests: number;
}

/**
 * How the remote side sends: "--colours" (red and blue take turns every
 * second, else green), "--key-frames-on-request" (key frames only at the
 * start and when asked), "--vp8" (in place of H.264), "--numbered" (frames
 * carry their number and their send times are kept), "--fir-only" (the answer
 * agrees key-frame requests by FIR only).
 */
export type PeerFlag = "--colours" | "--key-frames-on-request" | "--vp8" | "--numbered" | "--fir-only";

/** The last bytes of the remote side's standard error kept for a failure's message. */
const STDERR_KEPT = 4000;

/**
 * The remote side: one request a line, one answer a line. Should its process
 * end, the request waiting and every later one fail at once, with how it
 * ended and the end of what it wrote to standard error.
 */
export class RemotePeer {
  private child: ChildProcessWithoutNullStreams;
  private waiting: { answer: (line: string) => void; fail: (e: Error) => void }[] = [];
  private queue = Promise.resolve<unknown>(undefined);
  private stderr = "";
  private killed = false;
  private closing = false;
  private failure: Error | null = null;
  private death: Promise<never>;
  private died: (e: Error) => void = () => undefined;

  constructor(flags: PeerFlag[] = []) {
    this.child = spawn(PEER_EXE, flags, { stdio: ["pipe", "pipe", "pipe"] });
    createInterface({ input: this.child.stdout }).on("line", (line) => this.waiting.shift()?.answer(line));
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (text: string) => {
      this.stderr = (this.stderr + text).slice(-STDERR_KEPT);
    });
    this.child.stdin.on("error", () => undefined);
    this.death = new Promise<never>((_, reject) => {
      this.died = reject;
    });
    this.death.catch(() => undefined);
    this.child.on("exit", (code, signal) => {
      const ours = this.killed || this.closing;
      const how = ours ? "was ended by the test" : signal ? `was ended by ${signal}` : `exited with code ${code}`;
      const error = new Error(`the tests' remote side (${[PEER_EXE, ...flags].join(" ")}) ${how}; its last output: ${this.stderr.trim() || "(none)"}`);
      this.failure = error;
      for (const w of this.waiting.splice(0)) w.fail(error);
      if (!ours) this.died(error);
    });
  }

  /** The remote side's process id. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  /** `wait`, or the remote side's end should its process end before (not by the test's hand). */
  whileAlive<T>(wait: Promise<T>): Promise<T> {
    return Promise.race([wait, this.death]);
  }

  request<T>(message: Record<string, unknown>): Promise<T> {
    const next = this.queue.then(
      () =>
        new Promise<T>((resolve, reject) => {
          if (this.failure) return reject(this.failure);
          this.waiting.push({ answer: (line) => resolve(JSON.parse(line) as T), fail: reject });
          this.child.stdin.write(`${JSON.stringify(message)}\n`);
        }),
    );
    this.queue = next.catch(() => undefined);
    return next;
  }

  status(): Promise<PeerStatus> {
    return this.request<PeerStatus>({ op: "status" });
  }

  /** Sends nothing at all (an encoder whose picture does not change), or picks up again. */
  silent(on: boolean): Promise<unknown> {
    return this.request({ op: "silent", on });
  }

  /** Key-frame requests that reached the remote side as RTCP feedback, over all sessions. */
  feedback(): Promise<{ pli: number; fir: number }> {
    return this.request({ op: "feedback" });
  }

  /** Closes its data channel, as a page that hangs up; its pictures go on. */
  async hangUp(): Promise<boolean> {
    return (await this.request<{ closed: boolean }>({ op: "hangup" })).closed;
  }

  /** Vanishes without a word: the process is killed, nothing more leaves it. */
  kill() {
    this.killed = true;
    this.child.kill("SIGKILL");
  }

  /** The "ctrl" messages so far, parsed. */
  async ctrl(): Promise<Record<string, unknown>[]> {
    const { messages } = await this.status();
    return messages.filter((m) => m.startsWith("ctrl ")).map((m) => JSON.parse(m.slice(5)) as Record<string, unknown>);
  }

  close() {
    this.closing = true;
    this.child.stdin.end();
    this.child.kill();
  }
}

/** A button of the remote desktop's dialog by its text. */
export async function remoteButton(app: Program, label: string): Promise<any> {
  const xpath = `//div[contains(@class,"remote-dialog")]//button[normalize-space(.)=${JSON.stringify(label)}]`;
  return waitFor(`the remote desktop's button "${label}"`, async () => (await app.driver.findElements(By.xpath(xpath)))[0]);
}

/** Opens the employee's cloud browser from its dialog, once the dialog has come to rest. */
export async function openRemote(app: Program, requests: () => number): Promise<void> {
  await app.element('nav[aria-label="主菜单"]', "the side menu");
  await app.driver.executeScript("location.assign('/employees?open=emp_demo');");
  const dialog = await app.element(".employee-dialog", "the employee's dialog");
  // Its data arrives in several answers, each of which may move the button: a
  // press that lands beside the dialog would close it.
  let last = "";
  let since = Date.now();
  await waitFor("the employee's dialog to come to rest", async () => {
    const now = JSON.stringify([await dialog.getRect(), requests()]);
    if (now !== last) since = Date.now();
    last = now;
    return Date.now() - since >= 1500;
  });
  await app.click("打开浏览器");
  await app.element(DIALOG, "the remote desktop");
}

