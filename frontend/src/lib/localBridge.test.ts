import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useFakeService } from "../test/fakeService";
import { installDesktopWindow, makeFakeBridge, removeDesktopWindow } from "../test/fakeBridge";
import { handleCall, reportResult, runLocalBridge, saveLocalConfig, useLocalBridgeStore } from "./localBridge";
import { cacheGet, cacheSet } from "./queryCache";
import { holdSession } from "./session";

const service = useFakeService();
let token = "";

beforeEach(() => {
  token = (service().state.signIn({}) as { access_token: string }).access_token;
  holdSession({ access_token: token });
});
afterEach(() => removeDesktopWindow());

const results = () => service().seen("/api/agent/local/results", "POST").map((r) => r.json);

describe("tool calls", () => {
  it("runs each tool as its command and reports the outcome", async () => {
    const fake = makeFakeBridge({
      local_list: (a) => ({ entries: [], args: (a as { args: unknown }).args }),
      local_delete: () => {
        throw "不能删除授权文件夹之外的文件";
      },
      local_upload: () => ({ assets: [{ id: "ast_new" }] }),
      local_save_asset: () => ({ path: "~/下载/a.mp4" }),
    });
    installDesktopWindow(fake.bridge);
    cacheSet("assets:list", [1]);
    cacheSet("employees:list", [1]);
    await handleCall({ call_id: "c1", tool: "local_list", args: { path: "~/文档" } });
    await handleCall({ call_id: "c2", tool: "local_delete" });
    await handleCall({ call_id: "c3", tool: "local_upload", args: { path: "~/a.png" } });
    await handleCall({ call_id: "c4", tool: "local_save_asset", args: { asset_id: "ast_9" } });
    await handleCall({ call_id: "c5", tool: "local_save_asset", args: {} });
    await handleCall({ call_id: "c6", tool: "rm_rf" });
    await handleCall({ tool: "local_list" });

    expect(results()).toEqual([
      { call_id: "c1", ok: true, content: { entries: [], args: { path: "~/文档" } } },
      { call_id: "c2", ok: false, content: { error: "不能删除授权文件夹之外的文件" } },
      { call_id: "c3", ok: true, content: { assets: [{ id: "ast_new" }] } },
      { call_id: "c4", ok: true, content: { path: "~/下载/a.mp4" } },
      { call_id: "c5", ok: false, content: { error: "缺少 asset_id" } },
      { call_id: "c6", ok: false, content: { error: "桌面端不支持这个工具：rm_rf" } },
    ]);
    expect(fake.calls.find((c) => c.command === "local_upload")?.args).toEqual({ args: { path: "~/a.png" }, apiBase: service().url, token });
    expect(fake.calls.find((c) => c.command === "local_save_asset")?.args).toEqual({
      args: { asset_id: "ast_9" },
      url: `${service().url}/files/ast_9`,
      defaultFilename: "ast_9.bin",
    });
    expect(fake.calls.find((c) => c.command === "local_delete")?.args).toEqual({ args: {} });
    // An upload that made assets drops the asset lists only.
    expect(cacheGet("assets:list")).toBeUndefined();
    expect(cacheGet("employees:list")).toEqual([1]);
  });

  it("an upload without a session fails with 未登录", async () => {
    holdSession(null);
    const fake = makeFakeBridge({ local_upload: () => ({}) });
    installDesktopWindow(fake.bridge);
    await handleCall({ call_id: "c1", tool: "local_upload" });
    expect(fake.calls.some((c) => c.command === "local_upload")).toBe(false);
    expect(results()[0]).toEqual({ call_id: "c1", ok: false, content: { error: "未登录" } });
  });
});

describe("reporting results", () => {
  const cases: { name: string; replies: object[]; tries: number; ok: boolean; waits: number[] }[] = [
    { name: "a 409 is not retried", replies: [{ status: 409, body: { error: "调用已结束" } }], tries: 1, ok: false, waits: [] },
    { name: "a network failure is retried twice", replies: [{ destroy: true }, { destroy: true }, { destroy: true }], tries: 3, ok: false, waits: [1000, 2000] },
    { name: "a 502 then success ends after two tries", replies: [{ status: 502, body: {} }], tries: 2, ok: true, waits: [1000] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      installDesktopWindow(makeFakeBridge().bridge);
      for (const r of c.replies) service().script("POST", "/api/agent/local/results", r, { times: 1 });
      const waits: number[] = [];
      const ok = await reportResult("c1", true, {}, async (ms) => void waits.push(ms));
      expect(ok).toBe(c.ok);
      expect(results()).toHaveLength(c.tries);
      expect(waits).toEqual(c.waits);
    });
  }
});

describe("the tool stream", () => {
  it("reports the roots on a greeting and again when they change", async () => {
    const config = { enabled: true, roots: [{ name: "文档", path: "/home/u/文档" }], all: false };
    const fake = makeFakeBridge({
      local_effective_roots: () => [{ name: "文档", path: "/home/u/文档" }],
      local_roots_set: (a) => (a as { config: unknown }).config,
    });
    installDesktopWindow(fake.bridge);
    useLocalBridgeStore.setState({ config, status: "off" });
    service().script("GET", "/api/agent/local/stream", {
      events: [
        { event: "hello", data: { conn_id: "conn_1" } },
        { event: "call", data: { call_id: "c9", tool: "local_list", args: {} }, delayMs: 20 },
      ],
      hang: true,
    });
    const controller = new AbortController();
    const running = runLocalBridge(controller.signal);
    await expect.poll(() => useLocalBridgeStore.getState().status).toBe("connected");
    await expect.poll(() => service().seen("/api/agent/local/state").length).toBe(1);
    await saveLocalConfig({ ...config, all: true });
    await expect.poll(() => service().seen("/api/agent/local/state").length).toBe(2);
    await saveLocalConfig({ ...config, all: true, enabled: true });
    expect(service().seen("/api/agent/local/state").map((r) => r.json)).toEqual([
      { conn_id: "conn_1", roots: [{ name: "文档", path: "/home/u/文档" }] },
      { conn_id: "conn_1", roots: [{ name: "文档", path: "/home/u/文档" }] },
    ]);
    await expect.poll(() => results().length).toBe(1);
    controller.abort();
    await running;
    expect(useLocalBridgeStore.getState().status).toBe("off");
  });
});
