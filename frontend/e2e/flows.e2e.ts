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

  it("一键排版 keeps the tiles' order behind the editor; once it closes the flow it saved glides to the front, ringed, and 编辑 there opens it", async () => {
    const page = await assetsPage(ctx, { desktop: true });
    // Every animation of a tile, as asked for (the glide may be over before a look).
    await page.addInitScript(() => {
      const log: { flow: string; keyframes: Keyframe[] }[] = [];
      (window as unknown as { __tileAnimations: typeof log }).__tileAnimations = log;
      const animate = Element.prototype.animate;
      Element.prototype.animate = function (this: Element, keyframes, options) {
        const flow = this.getAttribute("data-flow");
        if (flow && Array.isArray(keyframes)) log.push({ flow, keyframes: JSON.parse(JSON.stringify(keyframes)) });
        return animate.call(this, keyframes, options);
      };
    });
    const animations = () => page.evaluate(() => (window as unknown as { __tileAnimations: { flow: string; keyframes: Record<string, string>[] }[] }).__tileAnimations);
    await page.goto(`${ctx.service.url}/assets`);
    const tiles = page.locator(".flow-grid > [data-flow]");
    await expect.poll(() => tiles.count(), { timeout: 30_000 }).toBe(3);
    const order = () => tiles.evaluateAll((list) => list.map((e) => e.getAttribute("data-flow")!));
    // Where each tile's place is in the grid (a glide's transform aside).
    const places = () => tiles.evaluateAll((list) => Object.fromEntries(list.map((e) => [e.getAttribute("data-flow")!, [(e as HTMLElement).offsetLeft, (e as HTMLElement).offsetTop]])));
    const before = await order();
    const was = await places();
    const last = before[2];
    const name = (await page.locator(`[data-flow="${last}"] .flow-name`).textContent())!;

    await page.locator(`[data-flow="${last}"]`).getByRole("button", { name: "编辑" }).click();
    const editor = page.getByRole("dialog", { name: "编辑创作流" });
    await editor.locator(".react-flow__node").first().waitFor();
    await editor.getByRole("button", { name: "一键排版" }).click();
    await expect.poll(() => ctx.service.seen(`/api/templates/${last}`, "PATCH").length, { timeout: 30_000 }).toBe(1);
    await expect.poll(() => editor.getByText("保存中").count(), { timeout: 30_000 }).toBe(0);
    // Saved, and the newest flow now; behind the editor the tiles stay where they were.
    expect(await order()).toEqual(before);

    await editor.getByRole("button", { name: "关闭" }).click();
    await editor.waitFor({ state: "detached" });
    await expect.poll(order, { timeout: 30_000 }).toEqual([last, before[0], before[1]]);
    if (process.env.KAVRO_SHOTS) await page.screenshot({ path: `${process.env.KAVRO_SHOTS}/flow-moved-ahead.png` });
    const now = await places();
    const moves = await animations();
    // Each tile glided from its old place to its new one.
    for (const id of before) {
      const glide = moves.find((m) => m.flow === id && m.keyframes[0].transform);
      expect(glide, id).toBeDefined();
      const [dx, dy] = glide!.keyframes[0].transform.match(/-?[\d.]+/g)!.map(Number);
      // (offsets are whole pixels, the glide's own measure is not)
      expect(Math.abs(dx - (was[id][0] - now[id][0]))).toBeLessThan(1.5);
      expect(Math.abs(dy - (was[id][1] - now[id][1]))).toBeLessThan(1.5);
    }
    // Only the flow that moved ahead was ringed.
    expect(moves.filter((m) => m.keyframes[0].boxShadow).map((m) => m.flow)).toEqual([last]);

    await tiles.first().getByRole("button", { name: "编辑" }).click();
    await editor.locator(".react-flow__node").first().waitFor();
    expect(await editor.getByRole("textbox", { name: "创作流名称" }).inputValue()).toBe(name);
    await page.close();
  });
});
