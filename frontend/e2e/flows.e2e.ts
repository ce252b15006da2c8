// The flows of the asset library in Chromium against the fake service and the
// stand-in shell: tiles fed by run events, importing and the generation tasks dialog.
import { describe, expect, it } from "vitest";
import { assetsPage, flows } from "./assets-pages";
import { emit, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

describe("flows", () => {
  it("a tile 400 px wide shows four of ten works and +6, and follows its run from native and service events", async () => {
    flows(ctx, 10);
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
    const page = await assetsPage(ctx, { desktop: true });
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

  it("imports a file whose flow has issues with a warning that opens the editor, and refuses a file of another format", async () => {
    flows(ctx);
    ctx.service.script("POST", "/api/templates", { template: { id: "tpl_new", name: "导入的流程" }, issues: [{ node: "n3", message: "「配音」还没接文案" }] });
    const page = await assetsPage(ctx, { desktop: true });
    await page.goto(`${ctx.service.url}/assets`);
    await page.locator('[data-flow="tpl_a"]').waitFor();
    const chooser = page.getByLabel("选择创作流文件");
    const file = (name: string, value: unknown) => ({ name, mimeType: "application/json", buffer: Buffer.from(JSON.stringify(value)) });
    await chooser.setInputFiles(file("other.json", { format: "something.else" }));
    await page.locator("[data-sonner-toast]").filter({ hasText: "导入失败" }).filter({ hasText: "不是创作流文件" }).waitFor();
    await chooser.setInputFiles(file("导入的流程.template.json", { format: "kavro.template", nodes: [], edges: [] }));
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "已导入，有待修改的地方" });
    await toast.getByText("「配音」还没接文案").waitFor();
    const posted = ctx.service.seen("/api/templates", "POST").map((r) => (r.json as { definition: { name: string } }).definition.name);
    expect(posted).toEqual(["导入的流程"]);
    await toast.getByRole("button", { name: "编辑" }).click();
    await page.waitForURL(/\/assets\/flows\/tpl_new$/);
    await page.close();
  });

  it("lists active runs by flow with their queue places and a partly failed history entry, and stops a run", async () => {
    flows(ctx);
    const active = [
      { id: "r1", template_id: "tpl_a", state: "running", progress: { done: 2, total: 5 }, runtime: "cloud", task_name: "", works: 3, credits: 12, created_at: "2026-12-13T08:00:00Z" },
      { id: "r2", template_id: "tpl_a", state: "queued", ahead: 1, runtime: "local", task_name: "周报视频", created_at: "2026-12-13T08:01:00Z" },
      { id: "r3", template_id: "tpl_a", state: "queued", ahead: 0, runtime: "local", created_at: "2026-12-13T08:02:00Z" },
    ];
    ctx.service.script("GET", "/api/template-runs", { runs: active });
    ctx.service.script("GET", "/api/template-runs/history", {
      runs: [{ id: "h1", template_id: "tpl_a", state: "done", runtime: "cloud", progress: { nodes: { n4: { state: "failed", error: "配音超时" } } }, created_at: "2026-12-12T08:00:00Z" }],
      total: 1,
    });
    ctx.service.script("POST", "/api/template-runs/r1/cancel", { run: { id: "r1", state: "cancelled" } });
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await page.getByRole("button", { name: "生成任务 3" }).click();
    const dialog = page.getByRole("dialog", { name: "生成任务" });
    await dialog.locator('[data-run="r1"]').waitFor();
    expect(await dialog.locator("[data-run]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-run")))).toEqual(["r1", "r3", "r2"]);
    expect(await dialog.locator('[data-run="r1"]').textContent()).toMatch(/2 \/ 5.*云端.*手动.*3 个作品.*12 积分.*运行中/);
    expect(await dialog.locator('[data-run="r3"]').textContent()).toContain("下一个就是它");
    expect(await dialog.locator('[data-run="r2"]').textContent()).toMatch(/前面还有 1 个.*本机.*周报视频/);
    const partial = dialog.locator('[data-history="h1"]').locator('[title="配音超时"]');
    expect(await partial.textContent()).toBe("部分失败");
    const before = ctx.service.seen("/api/template-runs", "GET").length;
    await dialog.locator('[data-run="r1"]').getByRole("button", { name: "停止" }).click();
    await expect.poll(() => ctx.service.seen("/api/template-runs/r1/cancel", "POST").length, { timeout: 30_000 }).toBe(1);
    await expect.poll(() => ctx.service.seen("/api/template-runs", "GET").length, { timeout: 30_000 }).toBeGreaterThan(before);
    await page.close();
  });

  it("a run the service reported before the page was first opened shows on its tile", async () => {
    flows(ctx);
    ctx.service.script("GET", "/api/events/stream", {
      events: [
        { event: "hello", data: {} },
        { event: "template", data: { type: "template.run", run_id: "run_5", template_id: "tpl_a", state: "running", done: 1, total: 4 } },
      ],
      hang: true,
    });
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/`);
    // The report is sent before the library page exists.
    await expect.poll(() => ctx.service.seen("/api/events/stream", "GET").length, { timeout: 30_000 }).toBeGreaterThan(0);
    await page.getByRole("link", { name: "新建任务" }).waitFor();
    await page.getByRole("link", { name: "素材库" }).click();
    const tile = page.locator('[data-flow="tpl_a"]');
    await tile.getByText("运行中").waitFor();
    await tile.locator(".flow-progress").filter({ hasText: "1/4" }).waitFor();
    await page.close();
  });
});
