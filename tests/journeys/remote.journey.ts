// The remote desktop of an AI employee's cloud browser in the program's own
// web view, which has no RTCPeerConnection: the shell's native peer receives
// the video and the page draws it into a canvas. The fake service hands each
// offer to the tests' remote side (a second webrtcbin in a program of its
// own, on loopback), which sends a 1280×720 picture whose colour changes
// every second (red and blue) and records the "ctrl" channel. The picture is
// read from the real window on the X screen.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { startFakeService } from "../fake-service/server.mjs";
import { addEvidence, journey, type Program, ROOT, startServiceOnFixedPort, waitFor } from "./program";
import { DIALOG, openRemote, type PeerFlag, RemotePeer, remoteButton } from "./remote-peer";
const require = createRequire(path.join(ROOT, "frontend/package.json"));
const { Key } = require("selenium-webdriver");

let service: Awaited<ReturnType<typeof startFakeService>>;
let peer: RemotePeer | undefined;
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
  offers.length = 0;
});
afterEach(() => {
  peer?.close();
  peer = undefined;
});

/** The remote side for this journey, answering every offer the service gets. */
function remoteSide(flags: PeerFlag[]): RemotePeer {
  const remote = new RemotePeer(flags);
  peer = remote;
  service.state.desktopAnswer = async (sdp: string) => {
    offers.push(Date.now());
    return (await remote.request<{ sdp: string }>({ op: "answer", sdp })).sdp;
  };
  return remote;
}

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

/** Waits until every thread the native sessions started has ended. */
async function sessionThreadsEnd(pid: number, before: Map<string, string>, what: string): Promise<void> {
  await waitFor(what, () => newThreads(pid, before).length === 0, 60_000).catch((e) => {
    throw new Error(`${e}: still running ${newThreads(pid, before).join(", ")}`);
  });
}

const statusText = (app: Program): Promise<string> =>
  app.driver.executeScript(`return document.querySelector("${DIALOG} [role=status]")?.textContent ?? "";`);

/** Waits until the view shows "已连接"; fails at once should the remote side's process end meanwhile. */
function connected(app: Program, what: string): Promise<unknown> {
  const shown = waitFor(what, async () => (await statusText(app)) === "已连接");
  return peer ? peer.whileAlive(shown) : shown;
}

/**
 * Notes from now on each status text the view shows and when (the status
 * "重连中" lasts only until the reconnect starts, 500 ms later: polling could
 * miss it).
 */
async function noteStatus(app: Program): Promise<void> {
  await app.driver.executeScript(`
    const dialog = document.querySelector("${DIALOG}");
    const notes = (window.__statusNotes = []);
    const note = () => {
      const text = dialog.querySelector("[role=status]")?.textContent ?? "";
      if (notes.length === 0 || notes[notes.length - 1][1] !== text) notes.push([Date.now(), text]);
    };
    note();
    new MutationObserver(note).observe(dialog, { subtree: true, childList: true, characterData: true });`);
}

/** When the view first showed `text` since `noteStatus`, once it has. */
function statusShown(app: Program, text: string, timeoutMs: number): Promise<number> {
  return waitFor(
    `"${text}"`,
    async () => {
      const notes = (await app.driver.executeScript("return window.__statusNotes ?? [];")) as [number, string][];
      return notes.find(([, t]) => t === text)?.[0];
    },
    timeoutMs,
  );
}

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

/** The name of a clear red, green or blue, else "other". */
function colourName([r, g, b]: number[]): string {
  if (r > 180 && g < 70 && b < 70) return "red";
  if (g > 180 && r < 70 && b < 70) return "green";
  if (b > 180 && r < 70 && g < 70) return "blue";
  return "other";
}

/** The screen point at the centre of the remote picture, once it is shown at 1280×720. */
async function pictureCentre(app: Program): Promise<{ x: number; y: number }> {
  const canvas = await app.element(`${DIALOG} canvas.remote-video`, "the remote picture");
  await waitFor("the first picture", () => app.driver.executeScript(`return document.querySelector("${DIALOG} canvas").width === 1280;`));
  expect(await app.driver.executeScript(`return document.querySelector("${DIALOG} canvas").height;`)).toBe(720);
  const rect = await canvas.getRect();
  const [win] = app.viewableWindows();
  return { x: Math.round(win.x + rect.x + rect.width / 2), y: Math.round(win.y + rect.y + rect.height / 2) };
}

/** Watches one place of the window until it has shown red and blue, in turns as the sender sends them. */
async function showsLivePicture(at: { x: number; y: number }, what: string): Promise<void> {
  const seen = new Set<string>();
  await waitFor(`${what}: red and blue in turn at one place of the window`, () => {
    seen.add(colourName(screenPixel(at.x, at.y)));
    return seen.has("red") && seen.has("blue");
  }).catch((e) => {
    throw new Error(`${e}; seen: ${[...seen].join(", ")}`);
  });
}

/**
 * Opens the employee's remote view and waits until it is connected and shows
 * the live picture: the program's process, its threads from before the
 * view, and the screen point at the picture's centre.
 */
async function openLiveView(app: Program, what: string) {
  const pid = (await waitFor("the program's process", () => app.pid())) as number;
  await app.element('nav[aria-label="主菜单"]', "the side menu");
  const before = threads(pid);
  await openRemote(app, () => service.requests.length);
  await connected(app, '"已连接"');
  const at = await pictureCentre(app);
  await showsLivePicture(at, what);
  return { pid, before, at };
}

describe("remote desktop in the program", () => {
  journey(
    "shows a live picture, draws on after pictures are dropped, sends real input on ctrl and closing ends the native session",
    { auth: signedIn },
    async (app) => {
      // A sender that makes key frames only at its start and when asked.
      const remote = remoteSide(["--colours", "--key-frames-on-request"]);
      const { pid, before, at } = await openLiveView(app, "the live picture");
      expect(await app.driver.executeScript("return typeof window.RTCPeerConnection;")).toBe("undefined");
      const offer = service.seen("/api/snapshots/snap_demo/desktop", "POST")[0];
      expect(offer.json).toMatchObject({ quality: "balanced" });
      // H.264 first, then the other codecs this web view decodes.
      const sdp = String(offer.json.sdp);
      expect(sdp).toContain("m=video");
      const codecs = [...sdp.matchAll(/a=rtpmap:\d+ ([A-Za-z0-9]+)\/90000/g)].map((m) => m[1]);
      expect(codecs[0]).toBe("H264");
      expect(codecs).toContain("VP8");
      expect(codecs.slice(codecs.findIndex((c) => c !== "H264"))).not.toContain("H264");

      // Pictures dropped in the shell: the page reads nothing for 5 s, the
      // shell's queue overflows and is emptied.
      // A starved sender may not fill the queue in 5 s: the page stops again
      // until it has.
      let requests = (await remote.status()).key_requests;
      await waitFor("a key-frame request after the shell dropped pictures", async () => {
        await app.driver.executeScript("const end = Date.now() + 5000; while (Date.now() < end);");
        return (await remote.status()).key_requests > requests;
      });
      await showsLivePicture(at, "after pictures were dropped in the shell");

      // A picture the page's decoder fails on.
      requests = (await remote.status()).key_requests;
      await app.driver.executeScript(`
        const decode = VideoDecoder.prototype.decode;
        let failed = false;
        VideoDecoder.prototype.decode = function (chunk) {
          if (!failed) {
            failed = true;
            throw new DOMException("a picture that does not decode", "EncodingError");
          }
          return decode.call(this, chunk);
        };`);
      await waitFor("a key-frame request after the page's decoder failed", async () => (await remote.status()).key_requests > requests);
      await showsLivePicture(at, "after the page's decoder failed");
      // The requests went out as picture loss indications, as a browser's
      // receiver sends them, never as FIR (the answer agreed both).
      const feedback = await remote.feedback();
      expect(feedback.pli).toBeGreaterThan(0);
      expect(feedback.fir).toBe(0);
      // One connection all along.
      expect(offers).toHaveLength(1);

      // Real input on the canvas: a click at its centre, Enter and a typed letter.
      const canvas = await app.element(`${DIALOG} canvas.remote-video`, "the remote picture");
      await waitFor("the ctrl channel to open", async () => (await remote.status()).channel);
      await app.driver.actions({ async: true }).move({ origin: canvas }).press().release().perform();
      await app.driver.actions({ async: true }).sendKeys(Key.ENTER).perform();
      await app.driver.actions({ async: true }).sendKeys("a").perform();
      await waitFor("the key messages", async () => (await remote.ctrl()).filter((m) => m.t === "key").length >= 4);
      const messages = await remote.ctrl();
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

      // Closing ends the session on the service, at the remote side and the native session's threads.
      await (await remoteButton(app, "关闭")).click();
      await waitFor("the DELETE", () => service.seen("/api/snapshots/snap_demo/desktop", "DELETE").length > 0);
      await waitFor("the remote side to see the session end", async () => (await remote.status()).ended);
      await sessionThreadsEnd(pid, before, "the native session's threads to end");
    },
  );

  journey("a sender silent for 30 s stays connected and picks up again; a reload ends the page's native session", { auth: signedIn }, async (app) => {
    const remote = remoteSide(["--colours"]);
    const { pid, before, at } = await openLiveView(app, "the live picture");

    // No picture comes for 30 s, while the remote side is alive (its RTCP
    // reports go on): the view stays connected, nothing reconnects.
    await remote.silent(true);
    const until = Date.now() + 30_000;
    while (Date.now() < until) {
      expect(await statusText(app)).toBe("已连接");
      expect(offers).toHaveLength(1);
      await new Promise((r) => setTimeout(r, 1000));
    }
    await remote.silent(false);
    await showsLivePicture(at, "the picture after the silence");
    expect(await statusText(app)).toBe("已连接");
    expect(offers).toHaveLength(1);

    // A reload of the page during the view: its native session ends as a
    // browser's connection ends with its page.
    await app.driver.executeScript("location.reload();");
    await waitFor("the remote side to see the session end", async () => (await remote.status()).ended);
    await sessionThreadsEnd(pid, before, "the reloaded page's native session to end");
    await app.element('nav[aria-label="主菜单"]', "the reloaded page");
    expect(offers).toHaveLength(1);
  });

  journey("an answer with VP8 shows a live picture; a refused offer leaves no native session", { auth: signedIn }, async (app) => {
    const remote = remoteSide(["--colours", "--vp8"]);
    const { pid, before } = await openLiveView(app, "the VP8 picture");

    // The service refuses the next offer: the view shows why, and the native
    // session is gone at once, while the view stays open.
    service.script("POST", "/api/snapshots/snap_demo/desktop", { status: 409, body: { error: "桌面会话已满", code: "desktop_busy" } }, { times: 1 });
    await (await remoteButton(app, "重新连接")).click();
    await waitFor("the refusal's text", async () =>
      ((await app.driver.executeScript(`return document.querySelector("${DIALOG} .remote-overlay")?.textContent ?? "";`)) as string).includes("桌面会话已满"),
    );
    await remoteButton(app, "重试");
    await waitFor("the remote side to see the session end", async () => (await remote.status()).ended);
    await sessionThreadsEnd(pid, before, "the refused attempt's native session to end");
    expect(await app.element(DIALOG, "the remote desktop, still open")).toBeTruthy();
  });

  journey(
    "a remote side that hangs up, then one that vanishes, shows 重连中 within seconds and the view reconnects to a live picture",
    { auth: signedIn },
    async (app) => {
      let remote = remoteSide(["--colours"]);
      const { at } = await openLiveView(app, "the live picture");
      await waitFor("the ctrl channel to open", async () => (await remote.status()).channel);

      // The remote side closes its data channel while its pictures go on:
      // input could no longer reach it, so the view reconnects at once.
      await noteStatus(app);
      const hungUp = Date.now();
      expect(await remote.hangUp()).toBe(true);
      console.log(`"重连中" ${(await statusShown(app, "重连中", 10_000)) - hungUp} ms after the remote side hung up`);
      await waitFor('"已连接" again', async () => (await statusText(app)) === "已连接");
      await showsLivePicture(at, "the picture after the reconnect");
      expect(offers).toHaveLength(2);

      // The remote side's process is killed: nothing more comes from it, no
      // goodbye. The view shows the loss within seconds (ICE itself would
      // give up on the pair only 25 to 50 s later), and a new remote side
      // answers the reconnect.
      await waitFor("the ctrl channel to open again", async () => (await remote.status()).channel);
      const killed = remote;
      remote = remoteSide(["--colours"]);
      await noteStatus(app);
      const gone = Date.now();
      killed.kill();
      const noticed = (await statusShown(app, "重连中", 30_000)) - gone;
      console.log(`"重连中" ${noticed} ms after the remote side vanished`);
      expect(noticed).toBeLessThan(10_000);
      await waitFor('"已连接" with the new remote side', async () => (await statusText(app)) === "已连接");
      await showsLivePicture(at, "the new remote side's picture");
      expect(offers).toHaveLength(3);
      expect((await remote.status()).sessions).toBe(1);
    },
  );

  journey("reconnects after a loss with the view's delays and ends at the sixth loss in a row", { auth: signedIn }, async (app) => {
    const remote = remoteSide([]);
    await openRemote(app, () => service.requests.length);
    await waitFor("the connection", async () => (await statusText(app)) === "已连接");
    // The remote side vanishes, and every later answer of the service leads nowhere.
    await remote.request({ op: "vanish" });
    await remote.request({ op: "drop" });
    // The connection finds the loss: nothing comes from the remote side any more.
    await waitFor('"重连中"', async () => (await statusText(app)) === "重连中", 75_000);
    const lost = Date.now();
    // Five attempts, each given up only when its connection fails: on a busy
    // machine that took over 90 s in all.
    await waitFor('"会话已结束"', async () => (await statusText(app)) === "会话已结束", 240_000);
    const overlay: string = await app.driver.executeScript(`return document.querySelector("${DIALOG} .remote-overlay")?.textContent ?? "";`);
    expect(overlay).toContain("会话已结束");
    expect(overlay).toContain("重新连接");
    // Five reconnects, the first soon after the loss, the others 3,000 ms after theirs.
    expect(offers).toHaveLength(6);
    expect(offers[1] - lost).toBeLessThan(3000);
    for (let i = 2; i < 6; i++) expect(offers[i] - offers[i - 1]).toBeGreaterThanOrEqual(3000);
    // Nothing more is tried.
    await new Promise((r) => setTimeout(r, 4000));
    expect(offers).toHaveLength(6);
  }, 360_000);

  // Opening the view again and again, H.264 and VP8 senders in turn: each
  // opening draws live pictures and closes, and the page's web process never
  // ends. KAVRO_REMOTE_OPENINGS sets how many (a long run on a busy machine
  // finds rare faults of the drawing path); CI opens it twice.
  const openings = Number(process.env.KAVRO_REMOTE_OPENINGS ?? 2);
  journey(
    `opened ${openings} times in a row, the view draws each sender's pictures and the page's web process lives on`,
    { auth: signedIn },
    async (app) => {
      for (let i = 0; i < openings; i++) {
        const remote = remoteSide(i % 2 === 0 ? ["--colours", "--vp8"] : ["--colours"]);
        await openRemote(app, () => service.requests.length);
        await connected(app, `opening ${i + 1}: "已连接"`);
        const at = await pictureCentre(app);
        await showsLivePicture(at, `opening ${i + 1}`);
        await (await remoteButton(app, "关闭")).click();
        await waitFor(`opening ${i + 1}: the remote side to see the session end`, async () => (await remote.status()).ended);
        remote.close();
        expect(app.logLines("page ended"), `after opening ${i + 1}`).toEqual([]);
        expect(app.cores(), `after opening ${i + 1}`).toEqual([]);
      }
    },
    60_000 + openings * 45_000,
  );

  // The tests' own remote side ending on its own (a crash) fails the answer
  // it owes and the view's wait at once, with how it ended, rather than
  // leaving the journey to time out on a view that waits for an answer.
  it("a remote side whose process ends by itself fails its requests and the wait for the view at once", async () => {
    const remote = new RemotePeer([]);
    try {
      expect((await remote.status()).sessions).toBe(0);
      const pid = remote.pid as number;
      // Stopped, it cannot answer: the request waits; ended, it fails.
      process.kill(pid, "SIGSTOP");
      const pending = remote.request({ op: "status" });
      const view = remote.whileAlive(new Promise(() => undefined));
      process.kill(pid, "SIGTERM");
      process.kill(pid, "SIGCONT");
      await expect(pending).rejects.toThrow(/remote side .* was ended by SIGTERM/);
      await expect(view).rejects.toThrow(/was ended by SIGTERM/);
      await expect(remote.status()).rejects.toThrow(/was ended by SIGTERM/);
    } finally {
      remote.close();
    }
  });
});
