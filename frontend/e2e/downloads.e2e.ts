// Downloads, saving and the event stream's flow-run hook in Chromium, through
// the stand-in shell, as the toasts show them.
import { beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { type ScriptedAnswer, emit, installFakeBridge, useServiceAndBrowser } from "./browser";

const suite = useServiceAndBrowser("harness");
beforeEach(() => suite.service().reset());

async function desktopHarness(answers: Record<string, ScriptedAnswer>): Promise<Page> {
  const service = suite.service();
  const page = await suite.browser().context.newPage();
  await installFakeBridge(page, { serviceUrl: service.url, answers });
  await page.goto(`${service.url}/`);
  await page.waitForFunction(() => window.kavroCore !== undefined);
  const record = service.state.signIn({ phone: "13800006666" });
  await page.evaluate((r) => window.kavroCore.holdSession(r as { access_token: string }), record);
  return page;
}

describe("downloads", () => {
  it("downloads the two ready videos of three assets and names the text asset that has no file", async () => {
    const page = await desktopHarness({
      local_pick_folder: { value: "/home/u/下载" },
      download_into_folder: { value: "/home/u/下载/x.mp4" },
      open_folder: { value: null },
    });
    const summary = await page.evaluate(() =>
      window.kavroCore.desktop.downloadAssets([
        { id: "ast_v1", kind: "video", title: "开箱视频", ready: true },
        { id: "ast_c1", kind: "copy", title: "种草文案", ready: true },
        { id: "ast_v2", kind: "video", title: "口播视频", ready: true },
      ]),
    );
    expect(summary).toEqual({ ok: 2, failed: [{ title: "种草文案", reason: "没有文件" }] });
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "已下载 2 个，1 个没下成" });
    await toast.waitFor();
    expect(await toast.textContent()).toContain("种草文案：没有文件");
    await toast.getByRole("button", { name: "打开文件夹" }).waitFor();
    const calls = await page.evaluate(() => window.__bridgeLog.filter((e) => e.kind === "invoke" && e.name !== "brand_code").map((e) => e.name));
    expect(calls).toEqual(["local_pick_folder", "download_into_folder", "download_into_folder", "open_folder"]);
    await page.close();
  });

  it("shows a single download's progress in its toast", async () => {
    const page = await desktopHarness({ pick_save_path: { value: "/home/u/a.mp4" }, download_to_path: { hold: true } });
    await page.evaluate(() => {
      void window.kavroCore.desktop.downloadAsset({ id: "ast_v1", kind: "video", ready: true });
    });
    await page.locator("[data-sonner-toast]").filter({ hasText: "下载中…" }).waitFor();
    await emit(page, "download-progress", { id: "download:ast_v1", received: 3 * 1024 * 1024, total: 4 * 1024 * 1024 });
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "下载中 75%" });
    await toast.waitFor();
    expect(await toast.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("75");
    await page.close();
  });

  it("saves a blob through the shell with its raw bytes and the encoded file name", async () => {
    const page = await desktopHarness({ save_file_as: { value: "/home/u/报表.csv" } });
    const saved = await page.evaluate(() => window.kavroCore.desktop.saveBlob(new Blob(["名称,数量\n苹果,3"]), "报表 12月.csv"));
    expect(saved).toBe(true);
    await page.locator("[data-sonner-toast]").filter({ hasText: "已导出" }).waitFor();
    const call = await page.evaluate(() => {
      const entry = window.__bridgeLog.find((e) => e.name === "save_file_as")!;
      const { args, options } = entry.args as { args: Uint8Array; options: unknown };
      return { text: new TextDecoder().decode(args), isBytes: args instanceof Uint8Array, options };
    });
    expect(call).toEqual({ text: "名称,数量\n苹果,3", isBytes: true, options: { headers: { "x-filename": "%E6%8A%A5%E8%A1%A8%2012%E6%9C%88.csv" } } });
    await page.close();
  });
});

describe("event stream", () => {
  it("a template.run event reaches the registered handler", async () => {
    suite.service().script("GET", "/api/events/stream", {
      events: [
        { event: "hello", data: {} },
        { event: "template", data: { type: "template.run", run: { id: "run_1", status: "succeeded" } } },
      ],
      hang: true,
    });
    const page = await desktopHarness({});
    const run = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const controller = new AbortController();
          window.kavroCore.desktop.onTemplateRun((data) => {
            controller.abort();
            resolve(data.run);
          });
          void window.kavroCore.desktop.runEventStream(controller.signal);
        }),
    );
    expect(run).toEqual({ id: "run_1", status: "succeeded" });
    await page.close();
  });

  it("the shell's run events set the run's node states, a failed item included", async () => {
    const page = await desktopHarness({});
    await page.evaluate(() => window.kavroCore.runs.ensureRunListeners());
    await emit(page, "template://state", { run_id: "run_2", template_id: "tpl_x", state: "running", done: 0, total: 2 });
    for (const event of [
      { event: "node_started", node: "cut", total: 3 },
      { event: "item_done", node: "cut", index: 0, ok: false, error: "片段太短" },
      { event: "item_done", node: "cut", index: 1, ok: true, outputs: { video: { type: "media", value: { kind: "video", loc: { at: "local", path: "/tmp/1.mp4" } } } } },
      { event: "item_done", node: "cut", index: 2, ok: false, error: "片段太短" },
      { event: "item_done", node: "voice", index: 0, ok: false, error: "配音失败" },
    ]) {
      await emit(page, "template://event", { run_id: "run_2", event });
    }
    const run = await page.evaluate(() => window.kavroCore.runs.runs().run_2);
    expect(run).toMatchObject({
      templateId: "tpl_x",
      state: "running",
      nodes: { cut: { state: "done", total: 3, done: 1, failed: 2 }, voice: { state: "failed", failed: 1, error: "配音失败" } },
      outputs: { cut: [{ kind: "video", path: "/tmp/1.mp4" }] },
    });
    await page.close();
  });
});
