// The ways onto a page besides the side menu, in Chromium against the fake
// service with the front end's modules (and a page's first data) held back as
// on a busy computer: opening a flow in the editor from the library and closing
// it by × and by Esc, and signing in, a newcomer and a returning user. In every
// frame from the action until the page has shown, the window shows a page: the
// one being left, the next one, or its loading state; never an empty card.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { library } from "./assets-pages";
import { PHONE, clearStorageOnce } from "./auth-pages";
import { installFakeBridge, signInBefore, useResetSuite } from "./browser";
import { flowDoc, scriptFlows } from "./flow-fixture";
import { drawnFrames, emptyFrames, holdRequests, slowModules, watchFrames } from "./page-frames";

const ctx = useResetSuite("dist");

/** A desktop page of the front end at the shell's default window size. */
async function desktopPage(): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await page.setViewportSize({ width: 1328, height: 768 });
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  return page;
}

describe("the flow editor over the library", () => {
  const LIBRARY = ".assets-page .assets-head";
  const EDITOR = ".fe-window .react-flow__node";

  it("opening a flow and closing it by × and by Esc keeps the library in the card in every frame", async () => {
    scriptFlows(ctx.service, [{ id: "tpl_a", name: "口播短视频", definition: flowDoc("口播短视频") }]);
    ctx.service.script("GET", "/api/templates", { templates: [{ id: "tpl_a", name: "口播短视频", updated_at: "2026-12-01T00:00:00Z" }] });
    library(ctx, []);
    const page = await desktopPage();
    await signInBefore(page, ctx.service, { phone: "13800007777" });
    await page.goto(`${ctx.service.url}/assets`);
    const tile = page.locator('[data-flow="tpl_a"]');
    await tile.waitFor();
    await slowModules(page);
    const editor = page.getByRole("dialog", { name: "编辑创作流" });
    const ways: [string, () => Promise<void>][] = [
      ["×", () => editor.getByRole("button", { name: "关闭" }).click()],
      ["Esc", () => page.keyboard.press("Escape")],
    ];
    const empty: Record<string, number> = {};
    for (const [name, close] of ways) {
      const opening = await watchFrames(page, EDITOR);
      await tile.getByRole("button", { name: "编辑" }).click();
      empty[`open before ${name}`] = emptyFrames(await opening.frames());
      // Whatever the library asks for again on the way back is held as well.
      const release = await holdRequests(page, ["/api/templates", "/api/assets", "/api/asset-folders", "/api/assets/usage"]);
      try {
        const closing = await watchFrames(page, LIBRARY);
        await editor.locator(".react-flow__pane").click({ position: { x: 400, y: 400 } });
        await close();
        const frames = await closing.frames();
        expect(frames.length).toBeGreaterThan(0);
        empty[`close by ${name}`] = emptyFrames(frames);
        await editor.waitFor({ state: "detached" });
        expect(new URL(page.url()).pathname).toBe("/assets");
      } finally {
        release();
      }
      // The library shows its flow again, and takes keys and clicks again.
      await tile.getByRole("button", { name: "编辑" }).waitFor();
    }
    expect(Object.entries(empty).filter(([, n]) => n > 0)).toEqual([]);
    await page.close();
  }, 120_000);
});

describe("signing in", () => {
  it.each([
    { who: "a newcomer", lands: 'section.chat-page[aria-label="新建任务"]', path: "/new", lastTask: false },
    { who: "a returning user", lands: 'section.chat-page[aria-label="任务"]', path: "/projects/prj_demo", lastTask: true },
  ])("$who sees the sign-in page, then the shell with a page in its card, in every frame after 登录", async ({ lands, path, lastTask }) => {
    const page = await desktopPage();
    await clearStorageOnce(page);
    if (lastTask) {
      // The same phone signs in as the same user: remember their last task before the page loads.
      const signedIn = (await (await fetch(`${ctx.service.url}/api/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ phone: PHONE, code: "1234" }) })).json()) as { user: { id: string } };
      await page.addInitScript(({ key }) => localStorage.setItem(key, "prj_demo"), { key: `kavro:last-task:${signedIn.user.id}` });
    }
    // The task list, which the start page reads to find the last task, answers late.
    const releaseProjects = lastTask ? await holdRequests(page, ["/api/projects"]) : () => {};
    try {
      await page.goto(`${ctx.service.url}/login`);
      await page.getByRole("textbox", { name: "手机号" }).fill(PHONE);
      await page.getByRole("textbox", { name: "验证码" }).fill("1234");
      // Every module asked for from here on waits until the sign-in has been answered, and five frames more.
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/auth/login");
      answered.catch(() => {});
      await slowModules(page, answered);
      const watch = await watchFrames(page, lands, ".login-page");
      await page.getByRole("button", { name: "登录", exact: true }).click();
      if (lastTask) {
        await page.waitForRequest((r) => new URL(r.url()).pathname === "/api/projects");
        await drawnFrames(page, 10);
        releaseProjects();
      }
      const frames = await watch.frames();
      expect(frames.length).toBeGreaterThan(0);
      expect(emptyFrames(frames)).toBe(0);
      expect(new URL(page.url()).pathname).toBe(path);
    } finally {
      releaseProjects();
      await page.close();
    }
  }, 60_000);
});
