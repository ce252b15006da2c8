// Shared steps of the asset library's browser tests: a signed-in page (in the
// stand-in shell when asked, with local storage set before the first load) and
// the library's records scripted at the fake service.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { type Browser, type FakeService, type ScriptedAnswer, installFakeBridge, signInBefore } from "./browser";

export interface Suite {
  service: FakeService;
  browser: Browser;
}

export async function assetsPage(ctx: Suite, options: { desktop?: boolean; answers?: Record<string, ScriptedAnswer>; storage?: Record<string, unknown> } = {}): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  if (options.desktop) await installFakeBridge(page, { serviceUrl: ctx.service.url, answers: options.answers });
  await signInBefore(page, ctx.service, { phone: "13800007777" });
  if (options.storage) {
    await page.addInitScript((entries) => {
      if (window !== window.top || sessionStorage.getItem("__stored_once")) return;
      sessionStorage.setItem("__stored_once", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, JSON.stringify(v));
    }, options.storage);
  }
  return page;
}

export const asset = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  title: id,
  kind: "image",
  mime: "image/png",
  folder_id: null,
  size: 1024,
  ready: true,
  created_at: "2026-12-10T08:00:00Z",
  ...extra,
});

export function library(ctx: Suite, assets: Record<string, unknown>[], folders: Record<string, unknown>[] = [], usage = { used: 0, limit: 0, by_kind: {} }) {
  ctx.service.script("GET", "/api/assets", { assets });
  ctx.service.script("GET", "/api/asset-folders", { folders });
  ctx.service.script("GET", "/api/assets/usage", usage);
}

export const flowDoc = {
  format: "kavro.template",
  version: 1,
  name: "口播短视频",
  inputs: [
    { key: "topic", label: "主题", type: "text", required: true, default: "新品上市" },
    { key: "count", label: "条数", type: "number", required: true, min: 1, max: 5 },
    { key: "clips", label: "素材", type: "group", source: "local_file", accept: ["video"] },
    { key: "seed", label: "种子", type: "number", advanced: true, required: true, min: 0, max: 9 },
  ],
  nodes: [{ id: "n1", type: "start" }],
  edges: [],
};

/** One flow with inputs of each kind, and `works` assets it made. */
export function flows(ctx: Suite, works = 0) {
  ctx.service.script("GET", "/api/templates", { templates: [{ id: "tpl_a", name: "口播短视频", updated_at: "2026-12-01T00:00:00Z" }] });
  ctx.service.script("GET", "/api/templates/tpl_a", { template: { id: "tpl_a", name: "口播短视频", definition: flowDoc }, issues: [] });
  const made = Array.from({ length: works }, (_, i) =>
    asset(`work${i}`, { title: `作品 ${i}`, generation: { template_id: "tpl_a" }, created_at: `2026-12-0${1 + (i % 9)}T08:00:00Z` }),
  );
  library(ctx, made);
}

/**
 * A two-second H.264 film whose left half is red (#d02020) and right half blue
 * (#2040d0), each half `half` pixels ("320x240"): a picture no placeholder or
 * empty box has.
 */
export function halvesFilm(half: string): Buffer {
  const work = mkdtempSync(path.join(tmpdir(), "kavro-halves-"));
  try {
    const file = path.join(work, "halves.mp4");
    execFileSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", `color=c=0xd02020:s=${half}:d=2:r=10`,
      "-f", "lavfi", "-i", `color=c=0x2040d0:s=${half}:d=2:r=10`,
      "-filter_complex", "[0:v][1:v]hstack",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", file,
    ]);
    return readFileSync(file);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
