import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeService } from "../test/fakeService";
import { installDesktopWindow, makeFakeBridge, removeDesktopWindow } from "../test/fakeBridge";

// vi.waitFor gives up after 1 s by default; a busy machine can take longer.
const WAIT = { timeout: 15_000 };

// The toasts a user sees, in order: tone, text and the options that matter.
const shown: { tone: string; text: string; id?: unknown; description?: unknown; duration?: unknown; action?: string }[] = [];
const actions: Record<string, () => void> = {};
vi.mock("./toast", () => {
  const record =
    (tone: string) =>
    (text: string, o: { id?: unknown; description?: unknown; duration?: unknown; action?: { label: string; run: () => void } } = {}) => {
      const description = typeof o.description === "string" ? o.description : o.description ? "(progress bar)" : undefined;
      shown.push({ tone, text, id: o.id, description, duration: o.duration, action: o.action?.label });
      if (o.action) actions[text] = o.action.run;
    };
  return {
    toast: {
      success: record("success"),
      info: record("info"),
      warning: record("warning"),
      error: record("error"),
      loading: record("loading"),
      fail: (err: unknown, fallback: string) => record("error")(typeof err === "string" ? err : fallback),
      dismiss: () => {},
    },
  };
});

const service = useFakeService();
const { downloadAsset, downloadAssets, exportText, progressText, saveBlob, undownloadableReason } = await import("./downloads");
const { holdSession } = await import("./session");

beforeEach(() => {
  holdSession(service().state.signIn({}) as { access_token: string });
  shown.length = 0;
  for (const k of Object.keys(actions)) delete actions[k];
});
afterEach(() => removeDesktopWindow());

const texts = () => shown.map((t) => `${t.tone}:${t.text}`);

describe("downloading several assets", () => {
  it("downloads the ready files into the chosen folder and names what was left out", async () => {
    const fake = makeFakeBridge({
      local_pick_folder: () => "/home/u/下载",
      download_into_folder: () => "/home/u/下载/x.mp4",
      open_folder: () => null,
    });
    installDesktopWindow(fake.bridge);
    const summary = await downloadAssets([
      { id: "ast_video_one", kind: "video", title: "开箱", ready: true },
      { id: "ast_copy", kind: "copy", title: "种草文案", ready: true },
      { id: "ast_video_two", kind: "video", title: "", ready: true },
    ]);
    expect(summary).toEqual({ ok: 2, failed: [{ title: "种草文案", reason: "没有文件" }] });

    const downloads = fake.calls.filter((c) => c.command === "download_into_folder").map((c) => c.args as Record<string, string>);
    expect(downloads.map((d) => [d.url, d.dir, d.filename, d.suffix])).toEqual([
      [`${service().url}/files/ast_video_one`, "/home/u/下载", "ast_video_one.bin", "ast_vide"],
      [`${service().url}/files/ast_video_two`, "/home/u/下载", "ast_video_two.bin", "ast_vide"],
    ]);
    expect(downloads[0].progressId).toMatch(/^download-batch:\d+$/);
    expect(downloads[1].progressId).toBe(downloads[0].progressId);
    expect(fake.calls.filter((c) => c.command === "open_folder").map((c) => c.args)).toEqual([{ path: "/home/u/下载" }]);

    const last = shown.at(-1)!;
    expect(last).toEqual({
      tone: "warning",
      text: "已下载 2 个，1 个没下成",
      id: downloads[0].progressId,
      description: "种草文案：没有文件",
      duration: 10_000,
      action: "打开文件夹",
    });
    expect(texts()).toContain("loading:下载中 2 / 2");
  });

  it("reports a failed download with its reason, and an error when none succeeded", async () => {
    const fake = makeFakeBridge({
      local_pick_folder: () => "/tmp/d",
      download_into_folder: () => {
        throw "磁盘空间不足";
      },
    });
    installDesktopWindow(fake.bridge);
    const summary = await downloadAssets([
      { id: "a1", kind: "image", title: "海报", ready: true },
      { id: "a2", kind: "file", title: "合同", ready: false },
    ]);
    expect(summary).toEqual({
      ok: 0,
      failed: [
        { title: "合同", reason: "文件还没上传完" },
        { title: "海报", reason: "磁盘空间不足" },
      ],
    });
    expect(fake.calls.some((c) => c.command === "open_folder")).toBe(false);
    expect(shown.at(-1)).toMatchObject({ tone: "error", text: "2 个都没下成", description: "合同：文件还没上传完\n海报：磁盘空间不足" });
  });

  it("says so when nothing is downloadable, and stops quietly when no folder is chosen", async () => {
    const fake = makeFakeBridge({ local_pick_folder: () => null });
    installDesktopWindow(fake.bridge);
    expect(await downloadAssets([{ id: "c", kind: "copy", ready: true }])).toBeNull();
    expect(await downloadAssets([{ id: "c", kind: "copy" }, { id: "g", kind: "gallery" }])).toBeNull();
    expect(await downloadAssets([{ id: "v", kind: "video", ready: true }])).toBeNull();
    expect(texts()).toEqual(["warning:这个素材没有可下载的文件", "warning:选中的素材都没有可下载的文件"]);
    expect(fake.calls.map((c) => c.command)).toEqual(["local_pick_folder"]);
  });

  it.each([
    [{ id: "1", kind: "video", ready: true }, null],
    [{ id: "1", kind: "image", ready: false }, "文件还没上传完"],
    [{ id: "1", kind: "file" }, "文件还没上传完"],
    [{ id: "1", kind: "gallery", ready: true }, "没有文件"],
    [{ id: "1", ready: true }, "没有文件"],
  ])("%j can be downloaded: %s", (asset, reason) => {
    expect(undownloadableReason(asset)).toBe(reason);
  });
});

describe("downloading one asset", () => {
  it("asks where to save, shows the progress of its own id only, then reveals the file", async () => {
    let finish: (path: string) => void = () => {};
    const fake = makeFakeBridge({
      pick_save_path: () => "/home/u/开箱.mp4",
      download_to_path: () => new Promise((resolve) => (finish = resolve)),
      reveal_in_folder: () => null,
    });
    installDesktopWindow(fake.bridge);
    const running = downloadAsset({ id: "ast_1", kind: "video", title: "开箱", ready: true });
    await vi.waitFor(() => expect(fake.calls.some((c) => c.command === "download_to_path")).toBe(true), WAIT);
    fake.emit("download-progress", { id: "download:ast_1", received: 512, total: 1024 });
    fake.emit("download-progress", { id: "download:other", received: 1, total: 1024 });
    fake.emit("download-progress", { id: "download:ast_1", received: 1.5 * 1024 * 1024, total: null });
    finish("/home/u/开箱 (1).mp4");
    await running;
    fake.emit("download-progress", { id: "download:ast_1", received: 1, total: 2 });

    expect(fake.calls.find((c) => c.command === "pick_save_path")?.args).toEqual({ filename: "ast_1.bin" });
    expect(fake.calls.find((c) => c.command === "download_to_path")?.args).toEqual({
      url: `${service().url}/files/ast_1`,
      path: "/home/u/开箱.mp4",
      progressId: "download:ast_1",
    });
    expect(texts()).toEqual(["loading:下载中…", "loading:下载中 50%", "loading:下载中 1.5 MB", "success:已下载"]);
    expect(shown.every((t) => t.id === "download:ast_1")).toBe(true);
    expect(shown.at(-1)).toMatchObject({ duration: 6000, action: "打开文件夹" });
    expect(fake.calls.filter((c) => c.command === "reveal_in_folder").map((c) => c.args)).toEqual([{ path: "/home/u/开箱 (1).mp4" }]);
  });

  it("ends quietly when the save dialog is cancelled and says 下载失败 on a failure", async () => {
    const answers: (string | null)[] = [null, "/tmp/a.mp4"];
    const fake = makeFakeBridge({
      pick_save_path: () => answers.shift() ?? null,
      download_to_path: () => {
        throw "连接中断";
      },
    });
    installDesktopWindow(fake.bridge);
    await downloadAsset({ id: "a", kind: "video", ready: true });
    expect(shown).toEqual([]);
    await downloadAsset({ id: "a", kind: "video", ready: true });
    expect(shown.at(-1)).toMatchObject({ tone: "error", text: "下载失败", id: "download:a", description: "连接中断" });
  });

  it.each([
    [512, 1024, "下载中 50%"],
    [999, 1000, "下载中 99%"],
    [10, null, "下载中 1 KB"],
    [0, null, "下载中 1 KB"],
    [300 * 1024, null, "下载中 300 KB"],
    [2.25 * 1024 ** 3, null, "下载中 2.3 GB"],
    [5, 0, "下载中 1 KB"],
  ])("%d of %s reads %s", (received, total, text) => {
    expect(progressText(received, total).text).toBe(text);
  });
});

describe("saving", () => {
  it("sends a blob's bytes as the raw body with the encoded file name", async () => {
    const fake = makeFakeBridge({ save_file_as: () => "/home/u/报表 1.csv", reveal_in_folder: () => null });
    installDesktopWindow(fake.bridge);
    const saved = await saveBlob(new Blob(["a,b\n1,2"], { type: "text/csv" }), "报表 1.csv", "已保存");
    expect(saved).toBe(true);
    const call = fake.calls[0];
    expect(call.command).toBe("save_file_as");
    expect(new TextDecoder().decode(call.args as Uint8Array)).toBe("a,b\n1,2");
    expect(call.options).toEqual({ headers: { "x-filename": "%E6%8A%A5%E8%A1%A8%201.csv" } });
    expect(shown).toEqual([{ tone: "success", text: "已保存", id: undefined, description: undefined, duration: 6000, action: "打开文件夹" }]);
    actions["已保存"]();
    expect(fake.calls.at(-1)).toEqual({ command: "reveal_in_folder", args: { path: "/home/u/报表 1.csv" } });
  });

  it("exports a text with its filter, and a cancelled dialog saves nothing", async () => {
    const answers: (string | null)[] = ["/tmp/flow.json", null];
    const fake = makeFakeBridge({
      save_text_as: () => answers.shift() ?? null,
      reveal_in_folder: () => {
        throw "找不到文件夹";
      },
    });
    installDesktopWindow(fake.bridge);
    expect(await exportText("flow.json", "{}", { name: "流程", extensions: ["json"] })).toBe(true);
    expect(fake.calls[0].args).toEqual({ filename: "flow.json", content: "{}", filterName: "流程", extensions: ["json"] });
    actions["已导出"]();
    await vi.waitFor(() => expect(texts()).toEqual(["success:已导出", "error:无法打开文件夹"]), WAIT);
    expect(await exportText("flow.json", "{}", { name: "流程", extensions: ["json"] })).toBe(false);
    expect(texts()).toHaveLength(2);
  });
});
