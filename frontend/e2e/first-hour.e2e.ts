// What a newcomer meets in the first hour, in Chromium through the stand-in
// shell: the default avatar is a picture, the memory page's pane leaves with
// the page, media the service names by a path load from the service, the
// platform-account table keeps its headers on one line, a failed update check
// says why, and an empty flow's editor names the flow and says how to add a node.
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { Page } from "playwright-core";
import { startFakeService } from "../../tests/fake-service/server.mjs";
import { type FakeService, type ScriptedAnswer, imagePixels, installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

// A 2×2 red PNG.
const RED_PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAwMDAwMDAAAAY9AH/7Zc3+QAAAABJRU5ErkJggg==", "base64");

/** A signed-in page of the front end in the stand-in shell; `origin` serves the page (the service by default). */
async function shellPage(
  path: string,
  options: { answers?: Record<string, ScriptedAnswer>; origin?: string; before?: (page: Page) => Promise<unknown> } = {},
): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await options.before?.(page);
  await installFakeBridge(page, {
    serviceUrl: ctx.service.url,
    answers: { window_close_behavior: { value: { tray: true, behavior: "ask" } }, ...options.answers },
  });
  await signInBefore(page, ctx.service, { phone: "13800005555" });
  await page.goto(`${options.origin ?? ctx.service.url}${path}`);
  await page.getByRole("navigation", { name: "主菜单" }).waitFor();
  return page;
}

/** Moves to a path the way the app's own links do. */
async function navigate(page: Page, path: string) {
  await page.evaluate((p) => {
    window.history.pushState({ usr: null, key: `k${Date.now()}`, idx: (window.history.state?.idx ?? 0) + 1 }, "", p);
    window.dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

/** Painted (non-transparent) pixels of a loaded image element. */
async function loadedPixels(page: Page, img: ReturnType<Page["locator"]>) {
  await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth), { timeout: 15_000 }).toBeGreaterThan(0);
  const { data } = await imagePixels(page, await img.evaluate((el: HTMLImageElement) => el.currentSrc));
  let painted = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted++;
  return painted;
}

describe("the first hour", () => {
  it("the default avatar of a signed-in user is a picture the built front end ships", async () => {
    const page = await shellPage("/new");
    const avatar = page.getByRole("navigation", { name: "主菜单" }).locator("img[src$='/brand/avatar-default.svg']");
    expect(await loadedPixels(page, avatar)).toBeGreaterThan(100);
    const served = await page.evaluate(async () => {
      const r = await fetch("/brand/avatar-default.svg");
      return { status: r.status, type: r.headers.get("content-type") };
    });
    expect(served).toEqual({ status: 200, type: "image/svg+xml" });
    await page.close();
  });

  it("the memory page's recall tester leaves the output pane when another page shows", async () => {
    const page = await shellPage("/memory");
    const pane = page.getByRole("complementary", { name: "产出" });
    await pane.locator(".memory-pane").waitFor();
    for (const path of ["/new", "/skills", "/notifications", "/invite"]) {
      await navigate(page, "/memory");
      await pane.locator(".memory-pane").waitFor();
      // A late answer on the hidden page must not bring the pane back.
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await navigate(page, path);
      await expect.poll(() => page.evaluate(() => location.pathname)).toBe(path);
      await expect.poll(() => page.locator(".memory-pane").count(), { timeout: 5_000 }).toBe(0);
    }
    await page.close();
  });

  describe("media the service names by a path", () => {
    // The page comes from another origin than the service, as the shell's private scheme does.
    let pages: FakeService;
    beforeAll(async () => {
      pages = await startFakeService({ port: 0, dist: inject("dist") });
    });
    afterAll(async () => {
      await pages?.close();
    });

    it("a library picture whose address is a service path loads from the service", async () => {
      ctx.service.script("GET", "/files/only-here.png", { headers: { "Content-Type": "image/png" }, body: RED_PNG });
      ctx.service.script("GET", "/api/assets", {
        assets: [{ id: "ast_path", title: "路径图片", kind: "image", mime: "image/png", folder_id: null, size: RED_PNG.length, ready: true, url: "/files/only-here.png", created_at: "2026-12-10T08:00:00Z" }],
      });
      ctx.service.script("GET", "/api/asset-folders", { folders: [] });
      // The shell's address of the service, 127.0.0.1:18000, is this test's service.
      const toService = (page: Page) =>
        page.route("http://127.0.0.1:18000/**", async (route) => {
          const response = await route.fetch({ url: route.request().url().replace("http://127.0.0.1:18000", ctx.service.url) });
          await route.fulfill({ response });
        });
      const shown = await shellPage("/assets", { origin: pages.url, before: toService });
      const img = shown.locator('[data-asset="ast_path"] img');
      await shown.getByRole("tab", { name: "我上传的" }).click();
      await img.waitFor();
      expect(await img.getAttribute("src")).toBe("http://127.0.0.1:18000/files/only-here.png");
      // Decoded from the service's 2×2 PNG (a blank one has no size); its pixels stay unread, being of another origin.
      await expect.poll(() => img.evaluate((el: HTMLImageElement) => [el.naturalWidth, el.naturalHeight].join("×"))).toBe("2×2");
      expect(ctx.service.seen("/files/only-here.png").length).toBeGreaterThan(0);
      expect(pages.seen("/files/only-here.png")).toEqual([]);
      await shown.close();
    });
  });

  // 1328 px is the window's default size; the web view of the shell lays the
  // table out narrower there than Chromium does, which squeezes it at 1100 px.
  for (const width of [1328, 1100]) {
    it(`the platform-account table keeps each header on one line in a ${width} px window`, async () => {
      const page = await shellPage("/settings", { before: (p) => p.setViewportSize({ width, height: 768 }) });
      await page.getByRole("navigation", { name: "设置分区" }).getByRole("button", { name: "平台账号" }).click();
      const table = page.locator("table.settings-table");
      await table.locator("tbody tr").first().waitFor();
      const heads = await table.locator("thead th").evaluateAll((ths) =>
        ths
          .filter((th) => th.textContent!.trim() !== "")
          .map((th) => {
            const range = document.createRange();
            range.selectNodeContents(th);
            const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            return { text: th.textContent!.trim(), lines: lines.size };
          }),
      );
      expect(heads.map((h) => h.text)).toEqual(["平台", "登录名", "手机号", "邮箱", "密码", "员工", "自定义字段"]);
      expect(heads.filter((h) => h.lines !== 1)).toEqual([]);
      // The row stays one line high too: a wide table scrolls inside its card.
      const [head, row] = await Promise.all([table.locator("thead tr").boundingBox(), table.locator("tbody tr").first().boundingBox()]);
      expect(row!.height).toBeLessThan(head!.height * 2);
      await page.close();
    });
  }

  it("a failed update check shows 检查失败 with its cause", async () => {
    const page = await shellPage("/settings", {
      answers: { check_for_update_now: { error: "网络连接失败，请检查网络" } },
    });
    await page.getByRole("navigation", { name: "设置分区" }).getByRole("button", { name: "关于" }).click();
    await page.getByRole("button", { name: "检查", exact: true }).click();
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "检查失败" });
    await toast.waitFor();
    expect(await toast.innerText()).toContain("网络连接失败，请检查网络");
    await page.close();
  });

  it("an empty flow's editor names the flow and says how to add a node", async () => {
    const definition = { format: "kavro.template", version: 1, nodes: [], edges: [] };
    ctx.service.script("GET", "/api/templates/tpl_empty", { template: { id: "tpl_empty", name: "口播短视频", rev: 1, definition }, issues: [] });
    ctx.service.script("GET", "/api/templates/tpl_blank", { template: { id: "tpl_blank", name: "", rev: 1, definition }, issues: [] });
    for (const [id, shown] of [
      ["tpl_empty", "口播短视频"],
      ["tpl_blank", ""],
    ]) {
      const page = await shellPage(`/assets/flows/${id}`);
      const editor = page.getByRole("dialog", { name: "编辑创作流" });
      const name = editor.getByRole("textbox", { name: "创作流名称" });
      await name.waitFor();
      expect(await name.inputValue()).toBe(shown);
      expect(await name.getAttribute("placeholder")).toBe("未命名创作流");
      const hint = editor.getByRole("note");
      expect(await hint.innerText()).toBe("在画布空白处点右键添加节点，再从节点的端口拖线连起来");
      // A right click on the canvas offers the nodes, as the hint says.
      const canvas = editor.locator(".react-flow__pane");
      await canvas.click({ button: "right", position: { x: 300, y: 300 } });
      await page.getByRole("menu", { name: "添加节点" }).waitFor();
      await page.close();
    }
  });
});
