// Faults a newcomer meets on the library, settings and knowledge pages, in
// Chromium against the fake service: a film's tile shows its first picture
// (loaded only once the tile is on screen), the platform filter keeps its
// label on one line, the knowledge page's header is padded like the others,
// and the settings page shows before its data has arrived.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { asset, assetsPage, flowDoc, library } from "./assets-pages";
import { imagePixels, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

/** The mean colour [r, g, b] of a box of a PNG screenshot, in fractions of its width and height. */
async function meanColour(page: Page, png: Buffer, box: { x: number; y: number; w: number; h: number }) {
  const { width, height, data } = await imagePixels(page, `data:image/png;base64,${png.toString("base64")}`);
  const sum = [0, 0, 0];
  let n = 0;
  for (let y = Math.floor(box.y * height); y < Math.floor((box.y + box.h) * height); y++) {
    for (let x = Math.floor(box.x * width); x < Math.floor((box.x + box.w) * width); x++) {
      for (let c = 0; c < 3; c++) sum[c] += data[(y * width + x) * 4 + c];
      n++;
    }
  }
  return sum.map((v) => Math.round(v / n));
}

describe("a film's tile shows its first picture", () => {
  let work: string;
  let film: Buffer;
  beforeAll(() => {
    // Left half red, right half blue: a picture no placeholder or empty box has.
    work = mkdtempSync(path.join(tmpdir(), "kavro-page-faults-"));
    const file = path.join(work, "halves.mp4");
    execFileSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "color=c=0xd02020:s=320x480:d=2:r=10",
      "-f", "lavfi", "-i", "color=c=0x2040d0:s=320x480:d=2:r=10",
      "-filter_complex", "[0:v][1:v]hstack",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", file,
    ]);
    film = readFileSync(file);
  });
  afterAll(() => rmSync(work, { recursive: true, force: true }));

  /** Serves the film at /files/{name} and answers a video asset record of it. */
  const videoAsset = (id: string, name: string, extra: Record<string, unknown> = {}) => {
    ctx.service.script("GET", `/files/${name}`, { headers: { "Content-Type": "video/mp4" }, body: film });
    return asset(id, { kind: "video", mime: "video/mp4", size: film.length, duration_ms: 2000, width: 640, height: 480, url: `${ctx.service.url}/files/${name}`, ...extra });
  };

  /** The tile's picture once its video has painted: red on the left, blue on the right. */
  async function expectHalves(page: Page, preview: Locator) {
    await expect.poll(() => preview.locator("video.loaded").count()).toBe(1);
    await preview.scrollIntoViewIfNeeded();
    const png = await preview.screenshot();
    const left = await meanColour(page, png, { x: 0.1, y: 0.3, w: 0.25, h: 0.4 });
    const right = await meanColour(page, png, { x: 0.65, y: 0.3, w: 0.25, h: 0.4 });
    const near = (got: number[], want: number[]) => got.every((v, i) => Math.abs(v - want[i]) <= 40);
    expect({ left, right, red: near(left, [0xd0, 0x20, 0x20]), blue: near(right, [0x20, 0x40, 0xd0]) }).toMatchObject({ red: true, blue: true });
  }

  it("in the library grid and in a flow's works", async () => {
    const work = videoAsset("ast_work", "work.mp4", { title: "作品", generation: { template_id: "tpl_a" } });
    const mine = videoAsset("ast_mine", "mine.mp4", { title: "我的视频", created_at: "2026-12-11T08:00:00Z" });
    library(ctx, [mine, work]);
    ctx.service.script("GET", "/api/templates", { templates: [{ id: "tpl_a", name: "口播短视频", updated_at: "2026-12-01T00:00:00Z" }] });
    ctx.service.script("GET", "/api/templates/tpl_a", { template: { id: "tpl_a", name: "口播短视频", definition: flowDoc }, issues: [] });
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await expectHalves(page, page.locator('[data-work="ast_work"] .asset-preview'));
    await page.getByRole("tab", { name: "我上传的" }).click();
    await expectHalves(page, page.locator('[data-asset="ast_mine"] .asset-preview'));
    await page.close();
  });

  it("a tile below the visible part of the grid loads nothing until it is scrolled to", async () => {
    const films = Array.from({ length: 40 }, (_, i) =>
      videoAsset(`ast_v${i}`, `v${i}.mp4`, { title: `视频 ${i}`, created_at: new Date(Date.UTC(2026, 11, 10) - i * 60_000).toISOString() }),
    );
    library(ctx, films);
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await page.getByRole("tab", { name: "我上传的" }).click();
    const first = page.locator('[data-asset="ast_v0"] .asset-preview');
    await expect.poll(() => first.locator("video.loaded").count()).toBe(1);
    const last = page.locator('[data-asset="ast_v39"] .asset-preview');
    expect(await last.isVisible()).toBe(true);
    expect(ctx.service.seen("/files/v39.mp4")).toEqual([]);
    expect(await last.locator("video").getAttribute("src")).toBeNull();
    await last.scrollIntoViewIfNeeded();
    await expectHalves(page, last);
    expect(ctx.service.seen("/files/v39.mp4").length).toBeGreaterThan(0);
    await page.close();
  });
});
