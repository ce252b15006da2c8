// A newcomer's first film, against the local service as `scripts/run` starts
// it: sign in, run a sample flow from the library, and find its film there,
// playing in the page and holding a picture and a sound; meanwhile the render
// node claims the service's sample render job, renders it and uploads a film,
// which the service files in the library.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect } from "vitest";
import { startFakeService } from "../fake-service/server.mjs";
import { addEvidence, By, colourfulShare, journey, type Program, waitFor } from "./program";

let service: Awaited<ReturnType<typeof startFakeService>>;

beforeAll(async () => {
  service = await waitFor(
    "the local service's port 18000",
    () =>
      startFakeService({ port: 18000 }).catch((e) => {
        if (e?.code === "EADDRINUSE") return null;
        throw e;
      }),
    90_000,
  );
  addEvidence(() =>
    [
      ...service.requests.map((r: { method: string; path: string; route: string | null }) => `${r.method} ${r.path} (${r.route ?? "no route"})`),
      `runs: ${JSON.stringify([...service.flows.runs.values()].map((r: any) => ({ id: r.id, status: r.status, error: r.error })))}`,
      `jobs: ${JSON.stringify([...service.flows.jobs.values()].map((j: any) => ({ id: j.id, status: j.status, error: j.error })))}`,
    ].join("\n"),
  );
}, 120_000);
afterAll(async () => {
  await service?.close();
});

/** Runs `body` with the bytes written to a file of their own (ffmpeg seeks in a film). */
function withFile<T>(bytes: Buffer, body: (file: string) => T): T {
  const dir = mkdtempSync(path.join(tmpdir(), "kavro-film-"));
  try {
    const file = path.join(dir, "input");
    writeFileSync(file, bytes);
    return body(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Colours of a picture as RGB bytes, decoded by ffmpeg from any image or film (at `secs`), optionally cropped first. */
function rgbOf(input: Buffer, secs?: number, width = 90, height = 160, crop = ""): Buffer {
  const seek = secs === undefined ? [] : ["-ss", String(secs)];
  const filter = `${crop ? `${crop},` : ""}scale=${width}:${height}`;
  return withFile(input, (file) =>
    execFileSync(
      "ffmpeg",
      ["-v", "error", "-nostdin", ...seek, "-i", file, "-frames:v", "1", "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
      { maxBuffer: 64 << 20 },
    ),
  );
}

/** The loudness of the film's whole sound track, dB of full scale (RMS). */
function loudness(film: Buffer): number {
  const pcm = withFile(film, (file) =>
    execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-i", file, "-map", "a:0", "-ac", "1", "-ar", "8000", "-f", "s16le", "pipe:1"], { maxBuffer: 64 << 20 }),
  );
  let sum = 0;
  const n = pcm.length / 2;
  for (let i = 0; i < n; i++) sum += pcm.readInt16LE(i * 2) ** 2;
  return 10 * Math.log10(sum / n / 32768 ** 2 + 1e-20);
}

/** A film's length in seconds. */
function lengthOf(film: Buffer): number {
  const out = withFile(film, (file) => execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file], { encoding: "utf8" }));
  return Number(out.trim());
}

async function bytesOf(url: string): Promise<Buffer> {
  const res = await fetch(url);
  expect(res.status).toBe(200);
  return Buffer.from(await res.arrayBuffer());
}

/** Signs in through the sign-in page as a newcomer does. */
async function signIn(app: Program): Promise<void> {
  await app.element('section[aria-label="登录"]', "the sign-in page");
  await (await app.element('input[aria-label="手机号"]')).sendKeys("13912345678");
  // A click while the page is still settling may go unheard: ask again until the code is sent.
  await waitFor("the code to be sent", async () => {
    if (service.seen("/api/auth/send-code", "POST").length > 0) return true;
    await app.click("获取验证码");
    return waitFor("the send-code request", () => service.seen("/api/auth/send-code", "POST").length > 0, 3_000).catch(() => false);
  });
  await (await app.element('input[aria-label="验证码"]')).sendKeys("2468");
  await app.click("登录");
  await app.element('nav[aria-label="主菜单"]', "the side menu");
}

/** Opens the library from the side menu (a click while the page still settles may go unheard). */
async function openLibrary(app: Program): Promise<void> {
  await waitFor("the library page", async () => {
    if ((await app.path()) === "/assets") return true;
    await (await app.element('nav[aria-label="主菜单"] a[href="/assets"]', "the library entry")).click();
    return false;
  });
}

/** Starts a sample flow from its tile in the library and waits for its run to end. */
async function runFromTile(app: Program, id: string, name: string): Promise<any> {
  const tile = await app.element(`[data-flow="${id}"]`, `the tile of ${name}`);
  await tile.findElement(By.xpath(".//button[normalize-space(.)='开始创作']")).click();
  const dialog = await app.element(`[role="dialog"][aria-label="运行「${name}」"]`, `the run dialog of ${name}`);
  await dialog.findElement(By.xpath(".//button[normalize-space(.)='开始创作']")).click();
  return waitFor(`the run of ${name} to end`, () => {
    const r = [...service.flows.runs.values()].find((x: any) => x.template_id === id);
    return r && ["done", "failed", "cancelled"].includes(r.status) ? r : null;
  }, 120_000);
}

/** The library's records made by a flow, through the service's own API. */
async function worksOf(id: string): Promise<{ id: string; kind: string; url: string; title: string }[]> {
  const token = service.state.signIn({ phone: "13912345678" }).access_token;
  const res = await fetch(`${service.url}/api/assets`, { headers: { Authorization: `Bearer ${token}` } });
  const { assets } = (await res.json()) as { assets: { id: string; kind: string; url: string; title: string; generation?: { template_id?: string } }[] };
  return assets.filter((a) => a.generation?.template_id === id);
}

describe("the first hour", () => {
  journey("a sample flow runs into a film in the library, and the render node renders the sample job", {}, async (app) => {
    await signIn(app);

    // The library shows the sample flows; the composition runs from its tile, is
    // claimed by this computer, its generation calls answered, and it finishes.
    await openLibrary(app);
    const run = await runFromTile(app, "tpl_compose", "示例：字幕配乐短片");
    expect(run.error ?? "").toBe("");
    expect(run.status).toBe("done");

    // The film is in the library, made by the flow, and shows in the flow's works.
    const asset = await waitFor("the film in the library", async () => (await worksOf("tpl_compose")).find((a) => a.kind === "video"));
    const bytes = await bytesOf(asset.url);
    // Two pictures of 2.5 s behind a styled title and captions, with composed music under them.
    expect(lengthOf(bytes)).toBeGreaterThan(4);
    expect(colourfulShare(rgbOf(bytes, 1.0))).toBeGreaterThan(0.3);
    expect(loudness(bytes)).toBeGreaterThan(-40);

    await (await app.element('[data-flow="tpl_compose"]', "the sample flow's tile")).click();
    const card = await app.element(`[data-asset="${asset.id}"]`, "the film's card in the flow's works");
    await card.click();
    const video = await app.element('[role="dialog"] video', "the film playing in the preview");
    const state = () =>
      app.driver.executeScript(
        "const v = arguments[0]; return { ready: v.readyState, width: v.videoWidth, error: v.error && v.error.code, network: v.networkState, src: v.currentSrc };",
        video,
      );
    await waitFor("the film to load in the page", async () => {
      const s = await state();
      if (s.error) throw new Error(`the film does not play: ${JSON.stringify(s)}`);
      return s.ready >= 2 && s.width > 0;
    }, 30_000).catch(async (e) => {
      throw new Error(`${e.message}; last state ${JSON.stringify(await state())}`);
    });
    // One second in: the first picture behind its title.
    await app.driver.executeAsyncScript(
      "const v = arguments[0], done = arguments[arguments.length - 1]; v.pause(); v.addEventListener('seeked', () => done(), { once: true }); v.currentTime = 1.2;",
      video,
    );
    // The view's own picture of the element (a video is composited apart from the page).
    const rect = await video.getRect();
    const crop = `crop=${Math.floor(rect.width)}:${Math.floor(rect.height)}:${Math.round(rect.x)}:${Math.round(rect.y)}`;
    // The seeked frame reaches the screen a moment after the event.
    await waitFor("the film's picture in the view", async () => {
      const view = Buffer.from(await app.driver.takeScreenshot(), "base64");
      return colourfulShare(rgbOf(view, undefined, 90, 160, crop)) > 0.3;
    });

    // The render node took the sample job, uploaded its film and reported it done; the service filed it.
    const job = await waitFor("the sample render job to be done", () => {
      const j = [...service.flows.jobs.values()][0] as any;
      return j && ["done", "failed"].includes(j.status) ? j : null;
    }, 90_000);
    expect(job.error ?? "").toBe("");
    expect(job.status).toBe("done");
    expect(job.film_type).toBe("video/mp4");
    expect(lengthOf(job.film)).toBeGreaterThan(4);
    expect(colourfulShare(rgbOf(job.film, 1.0))).toBeGreaterThan(0.3);
    expect(loudness(job.film)).toBeGreaterThan(-40);
    expect(job.asset_id).toBeTruthy();
    expect(app.logLines("claim failed")).toEqual([]);
  });

  journey("the cut-and-frame and spoken-line samples run into a clip, a cover and a film with speech", { auth: () => service.state.signIn({ phone: "13912345678" }) }, async (app) => {
    await openLibrary(app);

    const cut = await runFromTile(app, "tpl_cut", "示例：截取与截帧");
    expect(cut.error ?? "").toBe("");
    const works = await waitFor("the clip and the cover", async () => {
      const w = await worksOf("tpl_cut");
      return w.length === 2 ? w : null;
    });
    const clip = await bytesOf(works.find((w) => w.kind === "video")!.url);
    expect(lengthOf(clip)).toBeCloseTo(2, 0);
    const cover = await bytesOf(works.find((w) => w.kind === "image")!.url);
    expect(colourfulShare(rgbOf(cover))).toBeGreaterThan(0.3);

    const voiced = await runFromTile(app, "tpl_voice", "示例：配音图文短片");
    expect(voiced.error ?? "").toBe("");
    const [film] = await waitFor("the spoken film", async () => {
      const w = await worksOf("tpl_voice");
      return w.length === 1 ? w : null;
    });
    const bytes = await bytesOf(film.url);
    expect(colourfulShare(rgbOf(bytes, 1.0))).toBeGreaterThan(0.3);
    // The spoken line is the film's sound.
    expect(loudness(bytes)).toBeGreaterThan(-35);
  });
});
