// Shared steps of the asset library's browser tests: a signed-in page (in the
// stand-in shell when asked, with local storage set before the first load) and
// the library's records scripted at the fake service.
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
