// The settings and invite pages in Chromium with the stand-in shell and the
// fake service: sections by account kind, the shell commands of the local-file
// and cache sections, platform-account passwords kept out of the page, the
// sub-account dialog, the update check and the invite page.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { type ScriptedAnswer, installFakeBridge, scriptAnswer, signInBefore, useResetSuite, waitFor } from "./browser";
import type { BridgeLogEntry } from "./types";

const ctx = useResetSuite("dist");

interface Opened {
  page: Page;
  console: string[];
}

async function settingsPage(
  answers: Record<string, ScriptedAnswer> = {},
  user: { phone?: string; username?: string; parent_user_id?: string } = { phone: "13800007777" },
  path = "/settings",
): Promise<Opened> {
  const page = await ctx.browser.context.newPage();
  const console: string[] = [];
  page.on("console", (m) => console.push(m.text()));
  await installFakeBridge(page, {
    serviceUrl: ctx.service.url,
    answers: { window_close_behavior: { value: { tray: true, behavior: "ask" } }, check_for_update_now: { value: null }, ...answers },
  });
  await signInBefore(page, ctx.service, user);
  await page.goto(`${ctx.service.url}${path}`);
  await page.getByRole("navigation", { name: "主菜单" }).waitFor();
  return { page, console };
}

/** Moves to a path with a navigation state, as the app's own links do. */
async function navigateWithState(page: Page, path: string, state: unknown) {
  await page.evaluate(
    ([p, s]) => {
      const entry = { usr: s, key: `k${Date.now()}`, idx: (window.history.state?.idx ?? 0) + 1 };
      window.history.pushState(entry, "", p as string);
      window.dispatchEvent(new PopStateEvent("popstate", { state: entry }));
    },
    [path, state] as const,
  );
}

const menu = (page: Page) => page.getByRole("navigation", { name: "设置分区" });
const heading = (page: Page) => page.locator(".settings-title").textContent();
const invokes = async (page: Page, name: string) =>
  (await page.evaluate(() => window.__bridgeLog as BridgeLogEntry[])).filter((e) => e.kind === "invoke" && e.name === name).map((e) => e.args);

describe("sections", () => {
  it("a sub-account asking for the sub-account section sees the general one; a main account gets it", async () => {
    const sub = await settingsPage({}, { phone: "13800007777", username: "writer", parent_user_id: "u_parent" }, "/new");
    await navigateWithState(sub.page, "/settings", { section: "security" });
    await menu(sub.page).waitFor();
    expect(await heading(sub.page)).toBe("通用");
    expect(await menu(sub.page).getByRole("button").allTextContents()).toEqual(["通用", "账号", "通知", "AI 权限", "缓存", "平台账号", "关于"]);
    // A sub-account never asks for the workspace brand.
    expect(ctx.service.seen("/api/oem")).toEqual([]);
    await sub.page.close();

    const main = await settingsPage({}, { phone: "13800007778" }, "/new");
    await navigateWithState(main.page, "/settings", { section: "security" });
    await main.page.getByRole("button", { name: "添加子账号" }).waitFor();
    expect(await heading(main.page)).toBe("子账号管理");
    await menu(main.page).getByRole("button", { name: "OEM 品牌" }).waitFor();
    await main.page.close();
  });
});

describe("this computer", () => {
  it("the local-folder section reads and saves through the shell; cancelling 'all files' sends nothing", async () => {
    const config = { enabled: true, all: false, roots: [{ name: "", path: "/home/u/素材" }] };
    const { page } = await settingsPage({
      local_roots_get: { value: config },
      local_roots_set: { value: { ...config, roots: [...config.roots, { name: "", path: "/home/u/文档" }] } },
      local_pick_folder: { value: "/home/u/文档" },
    });
    await menu(page).getByRole("button", { name: "AI 权限" }).click();
    await page.getByText("/home/u/素材").first().waitFor();

    await page.getByRole("switch", { name: "本机所有文件和目录" }).click();
    const ask = page.getByRole("dialog", { name: "允许 AI 访问本机所有文件" });
    await ask.getByText(/系统目录和.+自己的数据除外/).waitFor();
    await ask.getByRole("button", { name: "取消" }).click();
    await ask.waitFor({ state: "detached" });
    expect(await page.getByRole("switch", { name: "本机所有文件和目录" }).getAttribute("aria-checked")).toBe("false");
    expect(await invokes(page, "local_roots_set")).toEqual([]);

    await page.getByRole("button", { name: "添加文件夹" }).click();
    await page.getByText("/home/u/文档").first().waitFor();
    expect(await invokes(page, "local_roots_set")).toEqual([
      { config: { enabled: true, all: false, roots: [{ name: "", path: "/home/u/素材" }, { name: "", path: "/home/u/文档" }] } },
    ]);
    await page.close();
  });

  it("the cache section shows the sizes, prunes by the chosen age and clears all, reading the figures again", async () => {
    const { page } = await settingsPage({
      template_cache_info: { value: { bytes: 3_000_000, calls: 2_000_000, local: 600_000, assets: 400_000 } },
      template_cache_prune: { value: 2_000_000 },
      template_cache_clear: { value: null },
    });
    await menu(page).getByRole("button", { name: "缓存" }).click();
    const figures = page.locator(".settings-figures");
    await figures.getByText("3 MB").waitFor();
    await figures.getByText("600 KB").waitFor();
    await page.getByRole("button", { name: "清除", exact: true }).click();
    const prune = page.getByRole("dialog", { name: "清除较早的缓存" });
    await prune.getByText("清除30 天前就没再用过的缓存？").waitFor();
    await prune.getByRole("button", { name: "清除" }).click();
    await page.getByText("已清除 2 MB").waitFor();
    await page.getByRole("button", { name: "全部清除" }).click();
    await page.getByRole("dialog", { name: "清除全部缓存" }).getByRole("button", { name: "清除" }).click();
    await page.getByText("已清除全部缓存").waitFor();
    expect(await invokes(page, "template_cache_prune")).toEqual([{ days: 30 }]);
    expect(await invokes(page, "template_cache_clear")).toHaveLength(1);
    await page.waitForFunction(() => window.__bridgeLog.filter((e) => e.name === "template_cache_info").length >= 3);
    await page.close();
  });

  it("'检查' offers a found update in the update dialog", async () => {
    const { page } = await settingsPage({ app_version: { value: "0.1.70" } });
    await menu(page).getByRole("button", { name: "关于" }).click();
    await page.getByText("0.1.70").waitFor();
    await scriptAnswer(page, "check_for_update_now", {
      value: { kind: "installer", version: "0.1.71", current: "0.1.70", notes: "修复了若干问题", url: null },
    });
    await page.getByRole("button", { name: "检查" }).click();
    await page.getByRole("dialog", { name: "发现新版本" }).getByText("修复了若干问题").waitFor();
    await page.close();
  });
});

describe("platform accounts", () => {
  const PASSWORD = "Qx7pLm2vRt9k!";

  it("keeps the password out of the page until shown, and out of storage and the console", async () => {
    const { page, console } = await settingsPage();
    await menu(page).getByRole("button", { name: "平台账号" }).click();
    const row = page.getByRole("row").filter({ hasText: "kavro_demo" });
    await row.waitFor();
    expect(await row.textContent()).toContain("••••••••");
    expect(await page.content()).not.toContain(PASSWORD);
    await row.getByRole("button", { name: "显示密码" }).click();
    await row.getByText(PASSWORD).waitFor();
    await row.getByRole("button", { name: "隐藏密码" }).click();
    await row.getByText("••••••••").waitFor();
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(stored).not.toContain(PASSWORD);
    expect(console.join("\n")).not.toContain(PASSWORD);
    await page.close();
  });

  it("filters by platform and search, and an edit removing a custom field sends it as null", async () => {
    const { page } = await settingsPage();
    await menu(page).getByRole("button", { name: "平台账号" }).click();
    await page.getByRole("textbox", { name: "搜索" }).fill("没有这个");
    await page.getByText("没有匹配的账号").waitFor();
    await page.getByRole("button", { name: "清除筛选" }).click();
    await page.getByRole("textbox", { name: "搜索" }).fill("旗舰");
    const row = page.getByRole("row").filter({ hasText: "kavro_demo" });
    await row.getByText("店铺: 春季旗舰店").click();
    const dialog = page.getByRole("dialog", { name: "编辑账号" });
    await dialog.getByRole("textbox", { name: "字段名" }).first().waitFor();
    await dialog.getByRole("button", { name: "删除字段" }).first().click();
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await waitFor(() => ctx.service.seen("/api/accounts/acc_demo").some((r) => r.method === "PATCH"), "the account's save");
    const patch = ctx.service.seen("/api/accounts/acc_demo").filter((r) => r.method === "PATCH");
    expect(patch.map((r) => r.json)).toEqual([{ fields: { 店铺: null } }]);
    await page.close();
  });
});

describe("sub-accounts", () => {
  it("shows the employee cap, and an unchanged edit reports saved without a request", async () => {
    const { page } = await settingsPage();
    await menu(page).getByRole("button", { name: "子账号管理" }).click();
    const row = page.getByRole("row").filter({ hasText: "editor" });
    await row.getByText("1 / 2").waitFor();
    await row.getByText("正常").waitFor();
    await page.getByText("1 / 5").waitFor();
    await row.getByRole("button", { name: "编辑" }).click();
    const dialog = page.getByRole("dialog", { name: "编辑子账号" });
    // Ten employees, two given to sub-accounts and three used by the owner: five free, plus this one's two.
    await dialog.getByText("≤ 7").waitFor();
    await dialog.getByRole("button", { name: "保存" }).click();
    await page.getByText("已保存").waitFor();
    expect(ctx.service.seen("/api/subaccounts/sub_demo")).toEqual([]);

    await page.getByRole("button", { name: "添加子账号" }).click();
    const add = page.getByRole("dialog", { name: "添加子账号" });
    const inputs = add.locator("input");
    await inputs.nth(0).fill("writer");
    await inputs.nth(1).fill("123456789");
    expect(await add.getByRole("button", { name: "保存" }).isDisabled()).toBe(true);
    await inputs.nth(1).fill("1234567890");
    await inputs.nth(2).fill("6");
    expect(await add.getByRole("button", { name: "保存" }).isDisabled()).toBe(true);
    await inputs.nth(2).fill("5");
    await add.getByRole("button", { name: "保存" }).click();
    await page.getByRole("row").filter({ hasText: "writer" }).first().waitFor();
    await waitFor(() => ctx.service.seen("/api/subaccounts").some((r) => r.method === "POST"), "the new sub-account's request");
    const posted = ctx.service.seen("/api/subaccounts").filter((r) => r.method === "POST");
    expect(posted.map((r) => r.json)).toEqual([{ username: "writer", password: "1234567890", display_name: "writer", max_employees: 5 }]);
    await page.close();
  });
});

describe("workspace brand", () => {
  it("opens a finished build's address externally, and refuses a small icon", async () => {
    const { page } = await settingsPage({ open_external: { value: null } });
    await menu(page).getByRole("button", { name: "OEM 品牌" }).click();
    const windows = page.getByRole("group", { name: "Windows" });
    await windows.getByText("已完成").waitFor();
    await page.getByRole("group", { name: "macOS" }).getByText("未打包").waitFor();
    await windows.getByRole("button", { name: "下载", exact: true }).click();
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === "open_external"));
    expect(await invokes(page, "open_external")).toEqual([{ url: "https://downloads.wendrop.example/wendrop-1.4.0.exe" }]);

    const png = await page.evaluate(async () => {
      const c = document.createElement("canvas");
      c.width = 64;
      c.height = 64;
      const blob = await new Promise<Blob | null>((r) => c.toBlob(r, "image/png"));
      return [...new Uint8Array(await blob!.arrayBuffer())];
    });
    await page.getByLabel("图标文件").setInputFiles({ name: "icon.png", mimeType: "image/png", buffer: Buffer.from(png) });
    await page.getByText("图标需为 1024×1024 的 PNG，不超过 2MB").waitFor();
    expect(ctx.service.seen("/api/oem/icon")).toEqual([]);
    await page.close();
  });
});

describe("invite page", () => {
  it("shows the link on the service address, the rules with their figures and both tables", async () => {
    const { page } = await settingsPage({}, { phone: "13800007779" }, "/invite");
    const link = page.getByRole("textbox", { name: "邀请链接" });
    await link.waitFor();
    expect(await link.inputValue()).toBe("http://127.0.0.1:18000/login?invite=KV8K2Q");
    const rules = await page.locator(".invite-rules li").allTextContents();
    expect(rules).toHaveLength(6);
    expect(rules[0]).toBe("好友通过你的邀请链接注册，好友得 50 积分，你得 100 积分；注册奖励每月最多 20 人");
    expect(rules[2]).toBe("好友邀请的人付费，你得 5%；再下一级，你得 2.5%");
    await page.getByText("2 / 20").waitFor();
    await page.getByRole("row").filter({ hasText: "好友的朋友" }).getByText("二级").waitFor();
    await page.getByRole("row").filter({ hasText: "新用户" }).getByText("+100.00").waitFor();
    await page.close();
  });
});
