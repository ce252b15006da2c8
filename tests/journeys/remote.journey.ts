// The remote desktop of an AI employee's cloud browser in the program's own
// web view, which has no RTCPeerConnection: the shell's native peer receives
// the video and the page draws it into a canvas. The fake service hands each
// offer to the tests' remote side (a second webrtcbin in a program of its
// own, on loopback), which sends a green H.264 picture at 1280×720 and
// records the "ctrl" channel.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect } from "vitest";
import type { startFakeService } from "../fake-service/server.mjs";
import { addEvidence, journey, type Program, ROOT, startServiceOnFixedPort, waitFor } from "./program";
import { DIALOG, openRemote, RemotePeer, remoteButton } from "./remote-peer";
const require = createRequire(path.join(ROOT, "frontend/package.json"));
const { Key } = require("selenium-webdriver");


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

/** The program's threads: id → name. */
function threads(pid: number): Map<string, string> {
  const out = new Map<string, string>();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      out.set(task, readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim());
    } catch {
      // Ended meanwhile.
    }
  }
  return out;
}

/**
 * Threads started since `before` that still run, leaving out the render
 * node's pool ("kv-render-…"), which the program may start meanwhile, and
 * GStreamer's shared system clock ("GstSystemClock"): its one timer thread,
 * started by the first DTLS handshake, serves every later session and stays
 * for the rest of the process.
 */
function newThreads(pid: number, before: Map<string, string>): string[] {
  const shared = (name: string) => name.startsWith("kv-render") || name === "GstSystemClock";
  return [...threads(pid)].filter(([tid, name]) => !before.has(tid) && !shared(name)).map(([, name]) => name);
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
    await openRemote(app, () => service.requests.length);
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
    await waitFor("the native session's threads to end", () => newThreads(pid, before).length === 0, 60_000).catch((e) => {
      throw new Error(`${e}: still running ${newThreads(pid, before).join(", ")}`);
    });
  });

  journey("reconnects after a loss with the view's delays and ends at the sixth loss in a row", { auth: signedIn }, async (app) => {
    await openRemote(app, () => service.requests.length);
    await waitFor("the connection", async () => (await statusText(app)) === "已连接");
    // The remote side vanishes, and every later answer of the service leads nowhere.
    await peer.request({ op: "vanish" });
    await peer.request({ op: "drop" });
    const dropped = Date.now();
    await waitFor('"重连中"', async () => (await statusText(app)) === "重连中");
    await waitFor('"会话已结束"', async () => (await statusText(app)) === "会话已结束", 120_000);
    const overlay: string = await app.driver.executeScript(`return document.querySelector("${DIALOG} .remote-overlay")?.textContent ?? "";`);
    expect(overlay).toContain("会话已结束");
    expect(overlay).toContain("重新连接");
    // Five reconnects, the first 500 ms after the loss, the others 3,000 ms after theirs.
    expect(offers).toHaveLength(6);
    expect(offers[1] - dropped).toBeGreaterThanOrEqual(500);
    for (let i = 2; i < 6; i++) expect(offers[i] - offers[i - 1]).toBeGreaterThanOrEqual(3000);
    // Nothing more is tried.
    await new Promise((r) => setTimeout(r, 4000));
    expect(offers).toHaveLength(6);
  });
});
