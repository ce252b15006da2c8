// The remote desktop of an AI employee's cloud browser in the program's own
// web view, which has no RTCPeerConnection: the shell's native peer receives
// the video and the page draws it into a canvas. The fake service hands each
// offer to the tests' remote side (a second webrtcbin in a program of its
// own, on loopback), which sends a green H.264 picture at 1280×720 and
// records the "ctrl" channel.
import { type ChildProcessWithoutNullStreams, execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, beforeEach, describe, expect } from "vitest";
import type { startFakeService } from "../fake-service/server.mjs";
import { addEvidence, By, journey, type Program, ROOT, startServiceOnFixedPort, waitFor } from "./program";

const BUILD = process.env.KAVRO_BUILD_DIR ?? path.join(ROOT, "build");
const PEER_EXE = process.env.KAVRO_TEST_PEER_EXE ?? path.join(BUILD, "desktop/kavro_test_peer");
const require = createRequire(path.join(ROOT, "frontend/package.json"));
const { Key } = require("selenium-webdriver");

// The program's peer gathers on loopback only, as the remote side does.
process.env.KAVRO_TEST_ICE_ADDRESS = "127.0.0.1";

interface PeerStatus {
  connected: boolean;
  sessions: number;
  channel: boolean;
  messages: string[];
}

/** The remote side: one request a line, one answer a line. */
class RemotePeer {
  private child: ChildProcessWithoutNullStreams;
  private waiting: ((line: string) => void)[] = [];
  private queue = Promise.resolve<unknown>(undefined);

  constructor() {
    this.child = spawn(PEER_EXE, [], { stdio: ["pipe", "pipe", "pipe"] });
    createInterface({ input: this.child.stdout }).on("line", (line) => this.waiting.shift()?.(line));
    this.child.stderr.resume();
  }

  request<T>(message: Record<string, unknown>): Promise<T> {
    const next = this.queue.then(
      () =>
        new Promise<T>((resolve) => {
          this.waiting.push((line) => resolve(JSON.parse(line) as T));
          this.child.stdin.write(`${JSON.stringify(message)}\n`);
        }),
    );
    this.queue = next.catch(() => undefined);
    return next;
  }

  status(): Promise<PeerStatus> {
    return this.request<PeerStatus>({ op: "status" });
  }

  /** The "ctrl" messages so far, parsed. */
  async ctrl(): Promise<Record<string, unknown>[]> {
    const { messages } = await this.status();
    return messages.filter((m) => m.startsWith("ctrl ")).map((m) => JSON.parse(m.slice(5)) as Record<string, unknown>);
  }

  close() {
    this.child.stdin.end();
    this.child.kill();
  }
}

let service: Awaited<ReturnType<typeof startFakeService>>;
let peer: RemotePeer;
const offers: number[] = [];

beforeAll(async () => {
  service = await startServiceOnFixedPort();
  addEvidence(() => service.requests.map((r: { method: string; path: string }) => `${r.method} ${r.path}`).join("\n"));
}, 120_000);
afterAll(async () => {
  await service?.close();
});
beforeEach(() => {
  service.reset();
  peer?.close();
  peer = new RemotePeer();
  offers.length = 0;
  service.state.desktopAnswer = async (sdp: string) => {
    offers.push(Date.now());
    return (await peer.request<{ sdp: string }>({ op: "answer", sdp })).sdp;
  };
});

const signedIn = () => service.state.signIn({ phone: "13800007777" });
const DIALOG = ".remote-dialog";

function threads(pid: number): number {
  return readdirSync(`/proc/${pid}/task`).length;
}

/** A button of the remote desktop's dialog by its text. */
async function remoteButton(app: Program, label: string): Promise<any> {
  const xpath = `//div[contains(@class,"remote-dialog")]//button[normalize-space(.)=${JSON.stringify(label)}]`;
  return waitFor(`the remote desktop's button "${label}"`, async () => (await app.driver.findElements(By.xpath(xpath)))[0]);
}

/** Opens the employee's cloud browser from its dialog, once the dialog has come to rest. */
async function openRemote(app: Program): Promise<void> {
  await app.element('nav[aria-label="主菜单"]', "the side menu");
  await app.driver.executeScript("location.assign('/employees?open=emp_demo');");
  const dialog = await app.element(".employee-dialog", "the employee's dialog");
  // Its data arrives in several answers, each of which may move the button: a
  // press that lands beside the dialog would close it.
  let last = "";
  let since = Date.now();
  await waitFor("the employee's dialog to come to rest", async () => {
    const now = JSON.stringify([await dialog.getRect(), service.requests.length]);
    if (now !== last) since = Date.now();
    last = now;
    return Date.now() - since >= 1500;
  });
  await app.click("打开浏览器");
  await app.element(DIALOG, "the remote desktop");
}

const statusText = (app: Program): Promise<string> =>
  app.driver.executeScript(`return document.querySelector("${DIALOG} [role=status]")?.textContent ?? "";`);

/** The colour of one screen pixel of an X screenshot, as [r, g, b]. */
function screenPixel(x: number, y: number): number[] {
  const dir = mkdtempSync(path.join(tmpdir(), "kavro-remote-shot-"));
  try {
    const png = path.join(dir, "screen.png");
    execFileSync("import", ["-window", "root", png]);
    const text = execFileSync("convert", [png, "-format", `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, "info:"], {
      encoding: "utf8",
    });
    return text.split(",").map(Number);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("remote desktop in the program", () => {
  journey("shows the cloud browser's picture, sends real input on ctrl and closing ends the native session", { auth: signedIn }, async (app) => {
    const pid = (await waitFor("the program's process", () => app.pid())) as number;
    await app.element('nav[aria-label="主菜单"]', "the side menu");
    const before = threads(pid);
    await openRemote(app);
    await waitFor('"已连接"', async () => (await statusText(app)) === "已连接");
    expect(await app.driver.executeScript("return typeof window.RTCPeerConnection;")).toBe("undefined");
    const offer = service.seen("/api/snapshots/snap_demo/desktop", "POST")[0];
    expect(offer.json).toMatchObject({ quality: "balanced" });
    expect(String(offer.json.sdp)).toContain("m=video");

    // The canvas takes the video's place at the picture's size, and the real window shows green inside it.
    const canvas = await app.element(`${DIALOG} canvas.remote-video`, "the remote picture");
    await waitFor("the first picture", () => app.driver.executeScript(`return document.querySelector("${DIALOG} canvas").width === 1280;`));
    expect(await app.driver.executeScript(`return document.querySelector("${DIALOG} canvas").height;`)).toBe(720);
    const rect = await canvas.getRect();
    const [win] = app.viewableWindows();
    const cx = Math.round(win.x + rect.x + rect.width / 2);
    const cy = Math.round(win.y + rect.y + rect.height / 2);
    await waitFor("a green pixel in the window's view", () => {
      const [r, g, b] = screenPixel(cx, cy);
      return r < 60 && g > 180 && b < 60;
    });

    // Real input on the canvas: a click at its centre, Enter and a typed letter.
    await waitFor("the ctrl channel to open", async () => (await peer.status()).channel);
    await app.driver.actions({ async: true }).move({ origin: canvas }).press().release().perform();
    await app.driver.actions({ async: true }).sendKeys(Key.ENTER).perform();
    await app.driver.actions({ async: true }).sendKeys("a").perform();
    await waitFor("the key messages", async () => (await peer.ctrl()).filter((m) => m.t === "key").length >= 4);
    const messages = await peer.ctrl();
    expect(messages.filter((m) => m.t === "mb")).toEqual([
      { t: "mb", b: 1, down: true },
      { t: "mb", b: 1, down: false },
    ]);
    for (const [i, m] of messages.entries()) {
      if (m.t !== "mb") continue;
      const move = messages[i - 1];
      expect(move.t).toBe("mm");
      expect(Math.abs((move.x as number) - 640)).toBeLessThanOrEqual(1);
      expect(Math.abs((move.y as number) - 360)).toBeLessThanOrEqual(1);
    }
    for (const m of messages.filter((m) => m.t === "mm")) expect(Number.isInteger(m.x) && Number.isInteger(m.y)).toBe(true);
    expect(messages.filter((m) => m.t === "key")).toEqual([
      { t: "key", ks: 65293, down: true },
      { t: "key", ks: 65293, down: false },
      { t: "key", ks: 97, down: true },
      { t: "key", ks: 97, down: false },
    ]);

    // Closing ends the session on the service and the native session's threads.
    await (await remoteButton(app, "关闭")).click();
    await waitFor("the DELETE", () => service.seen("/api/snapshots/snap_demo/desktop", "DELETE").length > 0);
    await waitFor(`the program's threads back to ${before}`, () => threads(pid) <= before, 60_000);
  });

  journey("reconnects after losses with the view's delays and ends at the sixth loss", { auth: signedIn }, async (app) => {
    await openRemote(app);
    const drops: number[] = [];
    for (let loss = 1; loss <= 6; loss++) {
      await waitFor(`connection ${loss}`, async () => (await statusText(app)) === "已连接" && offers.length === loss);
      await peer.request({ op: "drop" });
      drops.push(Date.now());
      if (loss < 6) await waitFor(`offer ${loss + 1}`, () => offers.length === loss + 1);
    }
    await waitFor('"会话已结束"', async () => (await statusText(app)) === "会话已结束");
    await app.element(`${DIALOG} .remote-overlay`, "the ended overlay");
    expect(await app.driver.executeScript(`return document.querySelector("${DIALOG} .remote-overlay").textContent;`)).toContain("会话已结束");
    // Each reconnect waited at least its delay after the loss: 500 ms first, 3,000 ms later.
    for (let i = 0; i < 5; i++) expect(offers[i + 1] - drops[i]).toBeGreaterThanOrEqual(i === 0 ? 500 : 3000);
    expect(offers).toHaveLength(6);
  });
});
