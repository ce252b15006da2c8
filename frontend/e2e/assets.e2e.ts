// The asset library page in Chromium against the fake service: folders and
// uploads with the space check, flow tiles fed by run events, the run dialog's
// checks and stored inputs, a publication's undoable removal and batch
// downloads through the stand-in shell.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { type ScriptedAnswer, emit, installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

async function assetsPage(options: { desktop?: boolean; answers?: Record<string, ScriptedAnswer>; storage?: Record<string, unknown> } = {}): Promise<Page> {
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

const asset = (id: string, extra: Record<string, unknown> = {}) => ({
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

function library(assets: Record<string, unknown>[], folders: Record<string, unknown>[] = [], usage = { used: 0, limit: 0, by_kind: {} }) {
  ctx.service.script("GET", "/api/assets", { assets });
  ctx.service.script("GET", "/api/asset-folders", { folders });
  ctx.service.script("GET", "/api/assets/usage", usage);
}

const flowDoc = {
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

function flows(works = 0) {
  ctx.service.script("GET", "/api/templates", { templates: [{ id: "tpl_a", name: "口播短视频", updated_at: "2026-12-01T00:00:00Z" }] });
  ctx.service.script("GET", "/api/templates/tpl_a", { template: { id: "tpl_a", name: "口播短视频", definition: flowDoc }, issues: [] });
  const made = Array.from({ length: works }, (_, i) =>
    asset(`work${i}`, { title: `作品 ${i}`, generation: { template_id: "tpl_a" }, created_at: `2026-12-0${1 + (i % 9)}T08:00:00Z` }),
  );
  library(made);
}

describe("library", () => {
  it("uploads what fits the space, refuses the rest, and opens the parent when the open folder is deleted", async () => {
    library(
      [],
      [
        { id: "fld_brand", name: "品牌", parent_id: null },
        { id: "fld_oct", name: "十月", parent_id: "fld_brand" },
      ],
      { used: 0, limit: 100_000, by_kind: {} },
    );
    ctx.service.script("DELETE", "/api/asset-folders/fld_oct", { deleted: [] });
    const page = await assetsPage();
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
    const uploads = ctx.service.seen("/api/assets/upload", "PUT");
    expect(uploads.map((r) => [r.query.filename, r.query.folder_id])).toEqual([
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
    library([asset("ast_pub", { title: "开箱视频", kind: "video", mime: "video/mp4", content: "已识别", published_to: [publication] })]);
    ctx.service.script("DELETE", "/api/asset-publications/pub_1", { status: 204 });
    ctx.service.script("POST", "/api/assets/ast_pub/publications", { publication: { ...publication, id: "pub_2" } });
    const page = await assetsPage();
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
    const posted = ctx.service.seen("/api/assets/ast_pub/publications", "POST").map((r) => r.json);
    expect(posted).toEqual([{ platform: "抖音", account: "官方号", status: "已发布", url: "https://example.com/v/1", published_at: "2026-12-01T08:00:00Z" }]);
    expect(ctx.service.seen("/api/asset-publications/pub_1", "DELETE")).toHaveLength(1);
    await page.close();
  });

  it("downloads the ready assets of a selection and names the one still uploading", async () => {
    library([asset("ast_1", { title: "封面一" }), asset("ast_2", { title: "封面二", ready: false }), asset("ast_3", { title: "封面三" })]);
    const page = await assetsPage({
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
});

describe("flows", () => {
  it("a tile 400 px wide shows four of ten works and +6, and follows its run from native and service events", async () => {
    flows(10);
    // The service's report of the run is held back until the shell's report was shown.
    let report = () => {};
    const reported = new Promise<void>((resolve) => (report = resolve));
    ctx.service.script("GET", "/api/events/stream", async () => {
      await reported;
      return {
        events: [
          { event: "hello", data: {} },
          { event: "template", data: { type: "template.run", run_id: "run_1", template_id: "tpl_a", state: "failed", error: "没有 ffmpeg" } },
        ],
        hang: true,
      };
    });
    const page = await assetsPage({ desktop: true });
    await page.goto(`${ctx.service.url}/assets`);
    await page.addStyleTag({ content: ".flow-grid { grid-template-columns: 400px !important; } .flow-tile { padding: 12px 0 !important; border-width: 0 !important; }" });
    const tile = page.locator('[data-flow="tpl_a"]');
    await tile.locator(".strip-more").filter({ hasText: "+6" }).waitFor();
    expect(await tile.locator(".strip-card").count()).toBe(4);

    await emit(page, "template://state", { run_id: "run_1", template_id: "tpl_a", state: "running", done: 1, total: 3 });
    await tile.getByText("运行中").waitFor();
    await tile.locator(".flow-progress").filter({ hasText: "1/3" }).waitFor();
    await tile.getByText("创作中").waitFor();
    await tile.getByRole("button", { name: "停止" }).waitFor();
    report();
    await tile.getByText("失败").waitFor();
    expect(await tile.locator('[title="没有 ffmpeg"]').count()).toBe(1);
    await tile.getByRole("button", { name: "开始创作" }).waitFor();
    await page.close();
  });

  it("the run dialog checks its fields and starts with the inputs, knowledge left out when none", async () => {
    flows();
    const page = await assetsPage({ desktop: true, answers: { template_run_start: { value: "run_9" }, template_allow_preview: { value: [] } } });
    await page.goto(`${ctx.service.url}/assets`);
    await page.locator('[data-flow="tpl_a"]').getByRole("button", { name: "开始创作" }).click();
    const dialog = page.getByRole("dialog", { name: "运行「口播短视频」" });
    await dialog.getByRole("textbox", { name: "主题" }).fill(" ");
    await dialog.getByRole("textbox", { name: "条数" }).fill("9");
    await dialog.getByRole("button", { name: "开始创作" }).click();
    const failures = () => dialog.locator(".run-field.invalid").evaluateAll((els) => els.map((e) => [e.getAttribute("data-input"), e.querySelector(".form-error")?.textContent]));
    // The advanced field that fails unfolds its section.
    await dialog.getByRole("textbox", { name: "种子" }).fill("x");
    expect(await failures()).toEqual([
      ["topic", "必填"],
      ["count", "不能大于 5"],
      ["seed", "要填数字"],
    ]);
    await dialog.getByRole("textbox", { name: "主题" }).fill("秋季上新");
    await dialog.getByRole("textbox", { name: "条数" }).fill("2");
    await dialog.getByRole("textbox", { name: "种子" }).fill("3");
    expect(await failures()).toEqual([]);
    await dialog.getByRole("button", { name: "开始创作" }).click();
    await dialog.waitFor({ state: "detached" });
    const call = await page.evaluate(() => window.__bridgeLog.find((e) => e.name === "template_run_start")?.args as Record<string, unknown>);
    expect(call.template_id).toBe("tpl_a");
    expect(call.inputs).toEqual({ topic: "秋季上新", count: 2, seed: 3 });
    expect((call.definition as Record<string, unknown>).knowledge).toBeUndefined();
    await page.close();
  });

  it("stored inputs: a number stored for a text falls back to the default and a deleted file is dropped", async () => {
    flows();
    const page = await assetsPage({
      desktop: true,
      answers: { template_allow_preview: { value: ["/home/u/片段一.mp4"] } },
      storage: { "kavro:template-run:tpl_a": { values: { topic: 42, count: 3, clips: ["/home/u/片段一.mp4", "/home/u/已删除.mp4"] }, knowledge: [], skills: [] } },
    });
    await page.goto(`${ctx.service.url}/assets`);
    await page.locator('[data-flow="tpl_a"]').getByRole("button", { name: "开始创作" }).click();
    const dialog = page.getByRole("dialog", { name: "运行「口播短视频」" });
    await dialog.locator(".media-chip").first().waitFor();
    expect(await dialog.locator(".media-chip").allTextContents()).toEqual(["片段一.mp4"]);
    expect(await dialog.getByRole("textbox", { name: "主题" }).inputValue()).toBe("新品上市");
    expect(await dialog.getByRole("textbox", { name: "条数" }).inputValue()).toBe("3");
    const admitted = await page.evaluate(() => window.__bridgeLog.find((e) => e.name === "template_allow_preview")?.args);
    expect(admitted).toEqual({ paths: ["/home/u/片段一.mp4", "/home/u/已删除.mp4"] });
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("kavro:template-run:tpl_a") ?? "{}").values?.clips?.length === 1);
    await page.close();
  });
});
