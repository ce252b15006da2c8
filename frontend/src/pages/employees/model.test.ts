import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../../api";
import { installMemoryStorage, removeMemoryStorage } from "../../test/memoryStorage";
import { employeeState, matchesEmployee, preselectRegion, testFailure, testTool, toEmployee } from "./model";
import { BUILT_IN_PLATFORMS, PLATFORM_CACHE_KEY, currentPlatforms, loadPlatforms, resetPlatforms, toCatalog } from "./platforms";

const cap = (extra: Record<string, unknown>) => ({ platform_code: "feishu", transport: "http", category: "office", params: {}, ...extra });

describe("employee state", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    ["plain", { status: "normal", capabilities: [cap({})] }, "normal"],
    ["missing parameters", { status: "normal", capabilities: [cap({ missing_params: ["app_id"] })] }, "needs_credentials"],
    ["capability error", { status: "normal", capabilities: [cap({ error: "签名错误" })] }, "needs_credentials"],
    ["browser needs a person over missing parameters", { browser: { status: "needs_human" }, capabilities: [cap({ missing_params: ["x"] })] }, "needs_human"],
    ["disabled over everything", { status: "disabled", browser: { status: "needs_human" }, capabilities: [cap({ error: "x" })] }, "disabled"],
  ];
  it.each(cases)("%s", (_name, raw, state) => {
    expect(employeeState(toEmployee({ id: "e1", ...raw }))).toBe(state);
  });

  it("normalises names, categories and login names", () => {
    const e = toEmployee({
      id: "emp_0123456789",
      category: "robots",
      capabilities: [
        cap({ params: { app_id: "cli_42", app_secret: "•••" } }),
        { platform_code: "database", transport: "database", params: { dsn: "•••" } },
        { platform_code: "weixin_bot", transport: "weixin", logged_in: true, params: { status: "bound" } },
        { platform_code: "douyin", transport: "browser", login_name: "dy_1", icon: "lucide:not-an-icon" },
      ],
    });
    expect(e.name).toBe("emp_0123");
    expect(e.category).toBe("custom");
    expect(e.capabilities.map((c) => [c.platformLabel, c.loginName, c.loggedIn])).toEqual([
      ["飞书", "cli_42", null],
      ["只读数据库", "", null],
      ["微信 ClawBot", "", true],
      ["抖音", "dy_1", false],
    ]);
    expect(e.capabilities[3].icon).toBe("lucide:cloud");
    expect(matchesEmployee(e, "飞书 CLI")).toBe(true);
    expect(matchesEmployee(e, "•••")).toBe(false);
  });
});

describe("region preselection", () => {
  const regions = [
    { name: "华东", load: 0.6 },
    { name: "华南", load: 0.2 },
    { name: "华北", load: 1 },
  ];
  it.each([
    ["listed suggestion", "华东", "华东"],
    ["unlisted suggestion falls back to the lowest load", "西南", "华南"],
    ["no suggestion", null, "华南"],
  ])("%s", (_n, suggested, want) => {
    expect(preselectRegion(regions, suggested)).toBe(want);
  });
});

describe("capability test", () => {
  it("picks the first read-only tool without required parameters", () => {
    const tools = [
      { name: "send", risk: "write" },
      { name: "lookup", risk: "read", parameters: { required: ["id"] } },
      { name: "me", risk: "read", parameters: { type: "object" } },
    ];
    expect(testTool(tools)).toBe("me");
    expect(testTool([{ name: "send", risk: "write" }])).toBeNull();
  });

  it.each([
    ["ok", { ok: true, result: {} }, null],
    ["result error", { ok: false, result: { error: "令牌无效", body: { msg: "x" } } }, "令牌无效"],
    ["first body text", { ok: false, result: { body: { errmsg: " ", msg: "", message: "app not found", error: "e" } } }, "app not found"],
    ["numeric status", { ok: false, result: { status: 401, body: {} } }, "对方返回 401"],
    ["content cut to 200", { ok: false, result: { content: "坏".repeat(250) } }, "坏".repeat(200)],
    ["nothing", { ok: false }, "测试失败"],
  ])("%s", (_n, answer, want) => {
    expect(testFailure(answer)).toBe(want);
  });
});

describe("platform catalog", () => {
  beforeEach(() => {
    installMemoryStorage();
    resetPlatforms();
  });
  afterEach(() => {
    vi.restoreAllMocks();
    removeMemoryStorage();
  });

  it("built-in catalog has the 29 entries with two fields", () => {
    expect(BUILT_IN_PLATFORMS).toHaveLength(29);
    expect(BUILT_IN_PLATFORMS.filter((p) => p.fields.length).map((p) => [p.code, p.fields[0].key, p.fields[0].secret])).toEqual([
      ["mcp_server", "url", false],
      ["database", "dsn", true],
    ]);
  });

  it("orders the service list, drops disabled ones and normalises unknown values", () => {
    const list = toCatalog([
      { code: "b", name: "乙", sort_order: 1, category: "odd", transport: "pigeon" },
      { code: "a", name: "甲", sort_order: 1, field: { key: "token", label: "令牌" } },
      { code: "z", name: "丙", enabled: false },
      { code: "c", name: "丁", tools: [{}, {}] },
    ]);
    expect(list.map((p) => [p.code, p.category, p.transport, p.toolsCount])).toEqual([
      ["c", "custom", "browser", 2],
      ["a", "custom", "browser", 0],
      ["b", "custom", "browser", 0],
    ]);
    expect(list[1].fields).toEqual([{ key: "token", label: "令牌", placeholder: "", secret: false, required: true, multiline: false }]);
  });

  it("keeps the built-in catalog when the list fails and nothing is cached, and caches a loaded list", async () => {
    const spy = vi.spyOn(api.platforms, "list").mockRejectedValueOnce(new Error("offline"));
    await loadPlatforms();
    expect(currentPlatforms()).toBe(BUILT_IN_PLATFORMS);
    spy.mockResolvedValueOnce([{ code: "only", name: "唯一" }]);
    await loadPlatforms(true);
    expect(currentPlatforms().map((p) => p.code)).toEqual(["only"]);
    expect(JSON.parse(localStorage.getItem(PLATFORM_CACHE_KEY) ?? "null")).toEqual([{ code: "only", name: "唯一" }]);
    resetPlatforms();
    expect(currentPlatforms().map((p) => p.code)).toEqual(["only"]);
  });
});
