// The library's film tiles play their muted previews without filling the
// terminal: the program's standard output and error (as WebKitWebDriver, which
// started it, passes them on) carry none of the sound-device and video-sink
// complaints that the web process's media libraries print when a player looks
// for a sound card the machine does not have or for GL elements that are not
// installed. The tiles really show their films' first pictures.
import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect } from "vitest";
import type { startFakeService } from "../fake-service/server.mjs";
import { colourfulShare, journey, type Program, startJourneyService, waitFor } from "./program";

let service: Awaited<ReturnType<typeof startFakeService>>;

beforeAll(async () => {
  service = await startJourneyService();
}, 120_000);
afterAll(async () => {
  await service?.close();
});

const PHONE = "13700002222";

/** What the media libraries print for a missing sound device or missing GL video elements. */
const NOISE = [/ALSA lib/, /AL lib/, /Could not open playback device/, /cannot find card/, /GL video sink/];

/** Lines of `text` that are such noise. */
function noiseIn(text: string): string[] {
  return text.split("\n").filter((line) => NOISE.some((pattern) => pattern.test(line)));
}

/** The colours of a part of a PNG screenshot as RGB bytes (decoded by ffmpeg). */
function rgbOfArea(png: Buffer, rect: { x: number; y: number; width: number; height: number }): Buffer {
  const crop = `crop=${Math.floor(rect.width)}:${Math.floor(rect.height)}:${Math.round(rect.x)}:${Math.round(rect.y)}`;
  return execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-i", "pipe:0", "-frames:v", "1", "-vf", `${crop},scale=60:100`, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"], {
    input: png,
    maxBuffer: 16 << 20,
  });
}

/**
 * Waits, on the page's own events, until the tile's video has its first
 * picture: data for the current position (`loadeddata`) and the tile's seek to
 * that picture done (`seeked`). Rejects when the video fails.
 */
async function firstPicture(app: Program, video: unknown): Promise<void> {
  const state = await app.driver.executeAsyncScript(
    `const v = arguments[0], done = arguments[arguments.length - 1];
     const check = () => {
       if (v.error) return done({ error: v.error.code, src: v.currentSrc });
       if (v.readyState >= 2 && !v.seeking && v.currentTime > 0 && v.videoWidth > 0) done({ width: v.videoWidth });
     };
     for (const name of ["loadeddata", "seeked", "error"]) v.addEventListener(name, check);
     check();`,
    video,
  );
  if (state.error) throw new Error(`a tile's film does not play: ${JSON.stringify(state)}`);
}

describe("muted previews", () => {
  journey("the library's film tiles show their first pictures and the terminal gets no sound-device or video-sink complaints", { auth: () => service.state.signIn({ phone: PHONE }) }, async (app) => {
    // Three film tiles, each a muted video of the seeded film (with a sound track).
    const token = service.state.signIn({ phone: PHONE }).access_token;
    const listed = await (await fetch(`${service.url}/api/assets`, { headers: { Authorization: `Bearer ${token}` } })).json();
    const film = listed.assets.find((a: { kind: string }) => a.kind === "video");
    const films = ["ast_quiet_1", "ast_quiet_2", "ast_quiet_3"].map((id, i) => ({ ...film, id, title: `静音预览 ${i + 1}` }));
    service.script("GET", "/api/assets", { assets: films });

    await app.element('nav[aria-label="主菜单"]', "the side menu");
    await waitFor("the library page", async () => {
      if ((await app.path()) === "/assets") return true;
      await (await app.element('nav[aria-label="主菜单"] a[href="/assets"]', "the library entry")).click();
      return false;
    });
    // The films are on the tab of the user's own uploads.
    await waitFor("the tab of the user's uploads", async () => {
      const tab = await app.button("我上传的");
      if ((await tab.getAttribute("aria-selected")) === "true") return true;
      await tab.click();
      return false;
    });
    for (const { id } of films) {
      const video = await app.element(`[data-asset="${id}"] video`, `the video of tile ${id}`);
      expect(await video.getAttribute("muted")).not.toBeNull();
      await firstPicture(app, video);
      // The picture reaches the screen a moment after the seek.
      const rect = await video.getRect();
      await waitFor(`tile ${id}'s picture in the view`, async () => {
        const view = Buffer.from(await app.driver.takeScreenshot(), "base64");
        return colourfulShare(rgbOfArea(view, rect)) > 0.3;
      });
    }

    // What the program printed is there to be read (its start line), and none of it is noise.
    const output = app.output();
    expect(output).toContain("[info] [desktop] logger initialized");
    expect(noiseIn(output)).toEqual([]);
  });
});
