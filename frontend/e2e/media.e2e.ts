// Media facts read by the browser from files the test makes with ffmpeg, and
// attached to an asset upload that is given none.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { Page } from "playwright-core";
import { startFakeService } from "../../tests/fake-service/server.mjs";
import { type Browser, launchBrowser } from "./browser";

let service: Awaited<ReturnType<typeof startFakeService>>;
let browser: Browser;
let page: Page;
let work: string;

function ffmpeg(...args: string[]) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

beforeAll(async () => {
  work = mkdtempSync(path.join(tmpdir(), "kavro-media-"));
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-c:v", "libvpx", "-b:v", "200k", path.join(work, "clip.webm"));
  ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libvorbis", path.join(work, "tone.ogg"));
  service = await startFakeService({ port: 0, dist: inject("harness") });
  const serve = (name: string, type: string) =>
    service.script("GET", `/media/${name}`, { headers: { "Content-Type": type }, body: readFileSync(path.join(work, name)) });
  serve("clip.webm", "video/webm");
  serve("tone.ogg", "audio/ogg");
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(`${service.url}/`);
  await page.waitForFunction(() => window.kavroCore !== undefined);
});

afterAll(async () => {
  await browser?.close();
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("media probe", () => {
  const cases: { name: string; source: string; type: string; facts: object }[] = [
    { name: "a video gives length and size", source: "/media/clip.webm", type: "video/webm", facts: { duration_ms: 2000, width: 160, height: 90 } },
    { name: "an audio file gives only its length", source: "/media/tone.ogg", type: "audio/ogg", facts: { duration_ms: 1000 } },
    { name: "a canvas picture gives its size", source: "canvas", type: "image/png", facts: { width: 37, height: 21 } },
    { name: "a file that is no media gives nothing", source: "text", type: "text/plain", facts: {} },
    { name: "a broken video gives nothing", source: "text", type: "video/mp4", facts: {} },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const facts = await page.evaluate(async ({ source, type }) => {
        let blob: Blob;
        if (source === "canvas") {
          const canvas = document.createElement("canvas");
          canvas.width = 37;
          canvas.height = 21;
          blob = await new Promise<Blob>((r) => canvas.toBlob((b) => r(b!), "image/png"));
        } else if (source === "text") {
          blob = new Blob(["not media"], { type });
        } else {
          blob = new Blob([await (await fetch(source)).arrayBuffer()], { type });
        }
        const core = window.kavroCore;
        const f = core.mediaFacts(await core.probeMedia(blob));
        // Containers round lengths to their time base; compare whole tenths of a second.
        if (f.duration_ms !== undefined) f.duration_ms = Math.round(f.duration_ms / 100) * 100;
        return f;
      }, c);
      expect(facts).toEqual(c.facts);
    });
  }

  it("an asset upload without media facts probes the file", async () => {
    const { access_token } = service.state.signIn();
    const asset = await page.evaluate(
      async ({ token }) => {
        const core = window.kavroCore;
        core.holdSession({ access_token: token });
        const bytes = await (await fetch("/media/clip.webm")).arrayBuffer();
        const file = new File([bytes], "片头.webm", { type: "video/webm" });
        return core.api.assets.upload(file, { kind: "video" });
      },
      { token: access_token },
    );
    expect(asset).toMatchObject({ title: "片头", filename: "片头.webm", kind: "video", width: 160, height: 90 });
    const [seen] = service.seen("/api/assets/upload", "PUT");
    expect(Number(seen.query.duration_ms)).toBeGreaterThanOrEqual(1900);
    expect(seen.headers["content-type"]).toBe("video/webm");
  });
});
