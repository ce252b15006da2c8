// The asset library page in Chromium against the fake service: folders and
// uploads with the space check, the preview's content recognition and a
// publication's undoable removal, and batch downloads through the stand-in shell.
import { describe, expect, it } from "vitest";
import { asset, assetsPage, library } from "./assets-pages";
import { useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

describe("library", () => {
  it("uploads what fits the space, refuses the rest, and opens the parent when the open folder is deleted", async () => {
    library(ctx, 
      [],
      [
        { id: "fld_brand", name: "品牌", parent_id: null },
        { id: "fld_oct", name: "十月", parent_id: "fld_brand" },
      ],
      { used: 0, limit: 100_000, by_kind: {} },
    );
    ctx.service.script("DELETE", "/api/asset-folders/fld_oct", { deleted: [] });
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await page.getByRole("tab", { name: "我上传的" }).click();
    await page.getByRole("button", { name: /品牌/ }).click();
    await page.getByRole("button", { name: /十月/ }).click();
    await page.locator(".crumb.current").filter({ hasText: "十月" }).waitFor();

    const file = (name: string) => ({ name, mimeType: "application/octet-stream", buffer: Buffer.alloc(40_000, 1) });
    await page.getByLabel("选择要上传的文件").setInputFiles([file("a.bin"), file("b.bin"), file("c.bin")]);
    await page.locator('[data-asset]').nth(1).waitFor();
    const refused = page.locator('[data-pending="c.bin"]');
    expect(await refused.getByRole("alert").textContent()).toContain("素材库空间不够（已用 0 B / 100 KB）");
    await expect.poll(() => ctx.service.seen("/api/assets/upload", "PUT").map((r) => [r.query.filename, r.query.folder_id]).sort()).toEqual([
      ["a.bin", "fld_oct"],
      ["b.bin", "fld_oct"],
    ]);

    await page.locator(".crumb-part").filter({ hasText: "十月" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "删除" }).click();
    const confirm = page.getByRole("dialog", { name: "删除文件夹" });
    await confirm.getByText("「十月」及其所有子文件夹、里面的素材将一起删除，无法恢复。").waitFor();
    await confirm.getByRole("button", { name: "删除" }).click();
    await page.locator(".crumb.current").filter({ hasText: "品牌" }).waitFor();
    expect(await page.locator("[data-asset]").count()).toBe(0);
    await page.close();
  });

  it("removes a publication from the preview and puts the same record back on undo", async () => {
    const publication = { id: "pub_1", platform: "抖音", account: "官方号", status: "已发布", url: "https://example.com/v/1", published_at: "2026-12-01T08:00:00Z" };
    library(ctx, [asset("ast_pub", { title: "开箱视频", kind: "video", mime: "video/mp4", content: "已识别", published_to: [publication] })]);
    ctx.service.script("DELETE", "/api/asset-publications/pub_1", { status: 204 });
    ctx.service.script("POST", "/api/assets/ast_pub/publications", { publication: { ...publication, id: "pub_2" } });
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await page.getByRole("tab", { name: "我上传的" }).click();
    await page.locator('[data-asset="ast_pub"]').click();
    const dialog = page.getByRole("dialog", { name: "素材预览" });
    await dialog.getByRole("button", { name: "发布记录 抖音 更多" }).click();
    await page.getByRole("menuitem", { name: "删除记录" }).click();
    await dialog.getByText("未发布").waitFor();
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "已删除发布记录" });
    await toast.getByRole("button", { name: "撤销" }).click();
    await dialog.locator('[data-publication="pub_2"]').waitFor();
    await expect
      .poll(() => ctx.service.seen("/api/assets/ast_pub/publications", "POST").map((r) => r.json))
      .toEqual([{ platform: "抖音", account: "官方号", status: "已发布", url: "https://example.com/v/1", published_at: "2026-12-01T08:00:00Z" }]);
    await expect.poll(() => ctx.service.seen("/api/asset-publications/pub_1", "DELETE").length).toBe(1);
    await page.close();
  });

  it("downloads the ready assets of a selection and names the one still uploading", async () => {
    library(ctx, [asset("ast_1", { title: "封面一" }), asset("ast_2", { title: "封面二", ready: false }), asset("ast_3", { title: "封面三" })]);
    const page = await assetsPage(ctx, {
      desktop: true,
      answers: { local_pick_folder: { value: "/home/u/下载" }, download_into_folder: { value: "/home/u/下载/x.png" }, open_folder: { value: null } },
    });
    await page.goto(`${ctx.service.url}/assets`);
    await page.getByRole("tab", { name: "我上传的" }).click();
    await page.getByRole("checkbox", { name: "选择「封面一」" }).check();
    await page.locator('[data-asset="ast_3"]').click({ modifiers: ["Shift"] });
    await page.getByText("已选 3 项").waitFor();
    await page.locator(".selection-actions").getByRole("button", { name: "下载" }).click();
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "已下载 2 个，1 个没下成" });
    await toast.waitFor();
    expect(await toast.textContent()).toContain("封面二：文件还没上传完");
    const downloads = await page.evaluate(() => window.__bridgeLog.filter((e) => e.name === "download_into_folder").length);
    expect(downloads).toBe(2);
    await page.close();
  });

  it("recognises an image's content, showing 识别中 while the service works", async () => {
    library(ctx, [asset("ast_img", { title: "门店照片" })]);
    const asked: number[] = [];
    ctx.service.script("POST", "/api/assets/ast_img/content", () => {
      asked.push(Date.now());
      return { body: asked.length === 1 ? { status: "working" } : { status: "ready", content: "一家咖啡店的门面" } };
    });
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await page.getByRole("tab", { name: "我上传的" }).click();
    await page.locator('[data-asset="ast_img"]').click();
    const dialog = page.getByRole("dialog", { name: "素材预览" });
    await dialog.getByText("识别中").waitFor();
    await dialog.getByRole("textbox", { name: "内容识别" }).waitFor();
    expect(await dialog.getByRole("textbox", { name: "内容识别" }).inputValue()).toBe("一家咖啡店的门面");
    expect(asked).toHaveLength(2);
    expect(asked[1] - asked[0]).toBeGreaterThanOrEqual(2900);
    await page.close();
  });
});
