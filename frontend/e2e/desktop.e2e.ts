// The desktop protocols of the signed-in app in Chromium, with the stand-in
// shell and the fake service: the quit, render-quit and update dialogs, the
// local-file bridge, desktop notifications, the notifications page and the
// still renderer.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { type ScriptedAnswer, emit, imagePixels, installFakeBridge, signInBefore, useResetSuite } from "./browser";
import type { BridgeLogEntry } from "./types";

const ctx = useResetSuite("dist");

async function shellPage(path: string, answers: Record<string, ScriptedAnswer> = {}, focused = true): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await page.addInitScript((focus) => {
    // Whether the user is looking at the window, as the page asks it.
    Document.prototype.hasFocus = () => focus;
  }, focused);
  await installFakeBridge(page, { serviceUrl: ctx.service.url, answers });
  await signInBefore(page, ctx.service, { phone: "13800005555" });
  await page.goto(`${ctx.service.url}${path}`);
  await page.getByRole("navigation", { name: "主菜单" }).waitFor();
  return page;
}

const bridgeLog = (page: Page): Promise<BridgeLogEntry[]> => page.evaluate(() => window.__bridgeLog);

/** The native calls made after an event was emitted, in order. */
async function invokesAfter(page: Page, event: string): Promise<{ name: string; args?: unknown }[]> {
  const log = await bridgeLog(page);
  const at = log.findIndex((e) => e.kind === "emit" && e.name === event);
  return log.slice(at + 1).filter((e) => e.kind === "invoke").map(({ name, args }) => ({ name, args }));
}

describe("quit dialogs", () => {
  it("acknowledges the close prompt first, then quits as chosen and remembers the choice", async () => {
    const page = await shellPage("/new", {
      window_close_behavior: { value: { tray: true, behavior: "ask" } },
      set_window_close_behavior: { value: null },
      confirm_quit: { value: null },
    });
    await emit(page, "app://quit-requested", null);
    const dialog = page.getByRole("dialog", { name: "关闭主窗口" });
    await dialog.waitFor();
    expect((await invokesAfter(page, "app://quit-requested")).map((c) => c.name)).toEqual(["ack_quit_prompt", "window_close_behavior"]);
    expect(await dialog.getByRole("radio", { name: "最小化到系统托盘" }).isChecked()).toBe(true);
    await dialog.getByRole("radio", { name: /^退出/ }).check();
    await dialog.getByRole("checkbox", { name: "不再询问" }).check();
    await dialog.getByRole("button", { name: "确定" }).click();
    await dialog.waitFor({ state: "detached" });
    expect((await invokesAfter(page, "app://quit-requested")).slice(2)).toEqual([
      { name: "set_window_close_behavior", args: { behavior: "quit" } },
      { name: "confirm_quit", args: undefined },
    ]);
    await page.close();
  });

  it("keeps the dialog with a failure toast when hiding fails, and offers no tray without one", async () => {
    const page = await shellPage("/new", {
      window_close_behavior: { value: { tray: false, behavior: "ask" } },
      confirm_quit: { error: "主窗口不存在" },
    });
    await emit(page, "app://quit-requested", null);
    const dialog = page.getByRole("dialog", { name: "关闭主窗口" });
    await dialog.waitFor();
    expect(await dialog.getByRole("radio").count()).toBe(1);
    await dialog.getByRole("button", { name: "确定" }).click();
    await page.getByText("主窗口不存在").waitFor();
    expect(await dialog.isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  it("the render prompt shows the live render progress and sends the choice", async () => {
    const page = await shellPage("/new", {
      render_status: { value: { active: true, job_id: "job_1", title: "春季新品", progress: 0.42, stage: "合成" } },
      render_quit_choice: { value: null },
    });
    await emit(page, "app://render-quit-requested", { title: "春季新品", progress: 40, tray: false });
    const dialog = page.getByRole("dialog", { name: "成片《春季新品》正在合成（42%）" });
    await dialog.waitFor();
    expect((await invokesAfter(page, "app://render-quit-requested"))[0].name).toBe("ack_quit_prompt");
    expect(await dialog.locator("label").allTextContents()).toEqual(["最小化", "合成完自动退出", "仍然退出"]);
    await dialog.getByRole("radio", { name: "合成完自动退出" }).check();
    await dialog.getByRole("button", { name: "确定" }).click();
    await dialog.waitFor({ state: "detached" });
    expect((await invokesAfter(page, "app://render-quit-requested")).at(-1)).toEqual({ name: "render_quit_choice", args: { choice: "after_render" } });
    await page.close();
  });
});

describe("update dialog", () => {
  it("offers the update, then shows the download's progress and the installation", async () => {
    const page = await shellPage("/new", {
      check_for_update_now: { value: { kind: "installer", version: "0.1.71", current: "0.1.70", notes: "修复了若干问题", url: null } },
      install_update: { hold: true },
    });
    const dialog = page.getByRole("dialog", { name: "发现新版本" });
    await dialog.getByText("修复了若干问题").waitFor();
    expect(await dialog.locator(".update-versions").textContent()).toBe("当前 v0.1.70 → 新版本 v0.1.71");
    await dialog.getByRole("button", { name: "立即更新" }).click();
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === "install_update"));
    expect((await bridgeLog(page)).find((e) => e.name === "install_update")?.args).toEqual({ kind: "installer" });
    await emit(page, "update-progress", { downloaded: 512 * 1024, total: 1024 * 1024 });
    await dialog.getByText("512.0 KB / 1.0 MB").waitFor();
    expect(await dialog.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    await emit(page, "update-applying", null);
    await page.getByRole("dialog", { name: "正在安装" }).waitFor();
    await page.close();
  });
});

describe("local-file bridge", () => {
  it("reports the roots on greeting, runs a tool call and does not retry a result answered 409", async () => {
    const roots = [{ name: "文档", path: "/home/u/文档" }];
    ctx.service.script("GET", "/api/agent/local/stream", {
      events: [
        { event: "hello", data: { conn_id: "conn_7" } },
        { event: "call", data: { call_id: "call_1", tool: "local_list", args: { path: "~/文档" } } },
        // A later call: by the time its result arrives, a retry of the first would have been sent.
        { event: "call", data: { call_id: "call_2", tool: "local_read_text", args: { path: "~/文档/a.txt" } }, delayMs: 3000 },
      ],
      hang: true,
    });
    ctx.service.script("POST", "/api/agent/local/results", { status: 409, body: { error: "调用已结束" } }, { times: 1 });
    const page = await shellPage("/new", {
      local_roots_get: { value: { enabled: true, roots, all: false } },
      local_effective_roots: { value: roots },
      local_list: { value: { entries: [{ name: "a.txt", path: "~/文档/a.txt", is_dir: false, size: 3 }], truncated: false } },
      local_read_text: { error: "文件不存在：~/文档/a.txt" },
    });
    await expect.poll(() => ctx.service.seen("/api/agent/local/results").length, { timeout: 20_000 }).toBe(2);
    expect(ctx.service.seen("/api/agent/local/state").map((r) => r.json)).toEqual([{ conn_id: "conn_7", roots }]);
    expect(ctx.service.seen("/api/agent/local/results").map((r) => r.json)).toEqual([
      { call_id: "call_1", ok: true, content: { entries: [{ name: "a.txt", path: "~/文档/a.txt", is_dir: false, size: 3 }], truncated: false } },
      { call_id: "call_2", ok: false, content: { error: "文件不存在：~/文档/a.txt" } },
    ]);
    expect((await bridgeLog(page)).find((e) => e.name === "local_list")?.args).toEqual({ args: { path: "~/文档" } });
    await page.close();
  });
});

describe("notifications", () => {
  const item = { id: "ntf_9", kind: "task", level: "info", title: "任务完成", body: "报告已生成", created_at: new Date().toISOString(), read_at: null, link: null };
  const streamWith = () =>
    ctx.service.script(
      "GET",
      "/api/events/stream",
      {
        events: [
          { event: "notification", data: { item: { ...item, id: "ntf_sys", kind: "system", title: "系统维护" } } },
          { event: "notification", data: { item, unread: 5 } },
        ],
      },
      { times: 1 },
    );
  const sent = async (page: Page) => (await bridgeLog(page)).filter((e) => e.kind === "notification").map((e) => e.args);

  it("a desktop notification is sent only while the window is not in view", async () => {
    streamWith();
    const away = await shellPage("/new", {}, false);
    await expect.poll(() => sent(away)).toEqual([{ title: "任务完成", body: "报告已生成" }]);
    await away.close();

    streamWith();
    const counts = ctx.service.seen("/api/notifications/unread-count").length;
    const looking = await shellPage("/new", {}, true);
    // The stream ended after its events; the count asked before reopening it
    // (after the side menu's own) shows that they have been handled.
    await expect.poll(() => ctx.service.seen("/api/notifications/unread-count").length - counts, { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
    expect(await sent(looking)).toEqual([]);
    await looking.close();
  });

  it("an action notification first asks for the user's attention at the critical level", async () => {
    ctx.service.script(
      "GET",
      "/api/events/stream",
      { events: [{ event: "notification", data: { item: { ...item, id: "ntf_act", kind: "action", title: "需要你确认发布", body: "3 篇笔记待审" } } }] },
      { times: 1 },
    );
    const away = await shellPage("/new", {}, false);
    await expect.poll(() => sent(away)).toEqual([{ title: "需要你确认发布", body: "3 篇笔记待审" }]);
    const calls = (await bridgeLog(away)).filter((e) => e.name === "requestUserAttention" || e.kind === "notification");
    expect(calls.map((e) => [e.kind, e.name, e.args])).toEqual([
      ["window", "requestUserAttention", "critical"],
      ["notification", "send", { title: "需要你确认发布", body: "3 篇笔记待审" }],
    ]);
    await away.close();
  });

  it("groups the list by day, opens an announcement in the pane and asks before clearing", async () => {
    const now = new Date();
    const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
    const at = (ms: number) => new Date(ms).toISOString();
    const items = [
      { ...item, id: "n1", title: "今天的任务", created_at: at(Math.max(midnight + 1000, now.getTime() - 10_000)) },
      { ...item, id: "n2", kind: "system", title: "系统公告一则", created_at: at(midnight - 2 * 3600_000), link: { type: "announcement", id: "ann_1" } },
      { ...item, id: "n3", kind: "generation", level: "error", title: "生成失败", created_at: at(midnight - 50 * 3600_000), read_at: at(midnight - 40 * 3600_000) },
    ];
    ctx.service.script("GET", "/api/notifications", { body: { items, unread: 2 } }, { times: 1 });
    const page = await shellPage("/notifications");
    const list = page.getByRole("region", { name: "通知" });
    for (const [day, title] of [["今天", "今天的任务"], ["昨天", "系统公告一则"], ["更早", "生成失败"]]) {
      await list.getByRole("region", { name: day }).getByText(title).waitFor();
    }
    expect(await list.getByRole("heading", { level: 2 }).allTextContents()).toEqual(["今天", "昨天", "更早"]);

    await list.getByText("系统公告一则").click();
    const pane = page.getByRole("complementary", { name: "产出" });
    await pane.getByRole("heading", { name: "新功能上线" }).waitFor();
    await pane.getByText("创意流程支持本地渲染。").waitFor();
    await expect.poll(() => ctx.service.seen("/api/notifications/n2/read", "POST").length).toBe(1);

    await list.getByRole("button", { name: "清空通知" }).click();
    const confirm = page.getByRole("dialog", { name: "清空通知" });
    await confirm.getByText("全部通知将被删除，无法恢复。").waitFor();
    expect(ctx.service.seen("/api/notifications", "DELETE")).toHaveLength(0);
    await confirm.getByRole("button", { name: "清空" }).click();
    await list.getByText("没有通知").waitFor();
    await page.getByText("已清空通知").waitFor();
    await expect.poll(() => ctx.service.seen("/api/notifications", "DELETE").length).toBe(1);
    expect(await pane.count()).toBe(0);
    expect(await list.getByRole("button", { name: "清空通知" }).isDisabled()).toBe(true);
    await page.close();
  });
});

// A still page: its #stage is red only while its script can reach neither the
// parent page nor a desktop bridge; the timeline moves the green box with the
// time it is sought to; the yellow corner is an "assets/" image.
const STILL_PAGE = `<!doctype html><html><head><style>
@font-face { font-family: "StillFace"; src: url("{{FONT_BASE}}/fonts/still.ttf"); }
html, body { margin: 0; }
#stage { position: relative; width: 64px; height: 36px; background: #000; overflow: hidden; }
#word { position: absolute; left: 0; bottom: 0; font: 20px/20px "StillFace", monospace; color: #00f; }
#box { position: absolute; left: 0; top: 0; width: 10px; height: 10px; background: #0f0; }
#dot { position: absolute; right: 0; top: 0; width: 8px; height: 8px; }
</style></head><body><div id="stage"><span id="word">Wg</span><div id="box"></div><img id="dot" src="assets/dot.svg"></div>
<script>
var sealed = typeof window.__KAVRO__ === "undefined";
try { sealed = sealed && !window.parent.document.body; } catch (e) {}
try { sealed = sealed && !window.parent.__KAVRO__; } catch (e) {}
if (sealed) document.body.firstElementChild.style.background = "#f00";
window.__timeline = {
  duration: function () { return 2; },
  seek: function (t) { document.getElementById("box").style.left = Math.round(t * 20) + "px"; }
};
</script></body></html>`;

const YELLOW_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#ff0"/></svg>';
const FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";

/** The pixels of a PNG, decoded by the page. */
const pixels = (page: Page, png: Buffer) => imagePixels(page, `data:image/png;base64,${png.toString("base64")}`);

function stillScripts(key: string, delivered: Buffer[], html = STILL_PAGE) {
  ctx.service.script("GET", "/api/stills/pending", { body: { stills: [{ job: "job_1", key, width: 64, height: 36 }] } }, { times: 1 });
  ctx.service.script("GET", `/api/stills/job_1/${key}/page`, { headers: { "Content-Type": "text/html; charset=utf-8" }, body: html });
  ctx.service.script("GET", "/api/stills/job_1/asset/dot.svg", { headers: { "Content-Type": "image/svg+xml" }, body: YELLOW_SVG });
  ctx.service.script("PUT", `/api/stills/job_1/${key}`, (c: { raw: Buffer }) => {
    delivered.push(c.raw);
    return { status: 204 };
  });
}

describe("still renderer", () => {
  it("renders the service's page in a sealed frame, with its fonts, images and timeline end", async () => {
    const withFont: Buffer[] = [];
    const withoutFont: Buffer[] = [];
    stillScripts("cover", withFont);
    ctx.service.script("GET", "/fonts/still.ttf", { headers: { "Content-Type": "font/ttf" }, body: readFileSync(FONT) }, { times: 1 });
    const page = await shellPage("/new");
    await expect.poll(() => withFont.length, { timeout: 30_000 }).toBe(1);
    expect(await page.locator("iframe").count()).toBe(0);

    // The same page once more without its font.
    stillScripts("plain", withoutFont);
    await page.evaluate(() => window.dispatchEvent(new Event("kavro:still-poke")));
    await expect.poll(() => withoutFont.length, { timeout: 30_000 }).toBe(1);

    const a = await pixels(page, withFont[0]);
    const b = await pixels(page, withoutFont[0]);
    expect([a.width, a.height]).toEqual([64, 36]);
    const at = (img: typeof a, x: number, y: number) => img.data.slice((y * img.width + x) * 4, (y * img.width + x) * 4 + 3);
    expect(at(a, 5, 5)).toEqual([255, 0, 0]); // sealed, and the box has left the start
    expect(at(a, 44, 5)).toEqual([0, 255, 0]); // the box at the timeline's end (40 px)
    expect(at(a, 60, 3)).toEqual([255, 255, 0]); // the asset image
    const blue = (img: typeof a) => {
      let n = 0;
      for (let i = 0; i < img.data.length; i += 4) if (img.data[i + 2] > 200 && img.data[i] < 80 && img.data[i + 1] < 80) n++;
      return n;
    };
    expect(blue(a)).toBeGreaterThan(20);
    // The text's pixels change with the font, and nothing else does.
    let textDiff = 0;
    let otherDiff = 0;
    for (let y = 0; y < 36; y++) {
      for (let x = 0; x < 64; x++) {
        const same = at(a, x, y).join() === at(b, x, y).join();
        if (!same && y >= 16 && x < 36) textDiff++;
        else if (!same) otherDiff++;
      }
    }
    expect(textDiff).toBeGreaterThan(20);
    expect(otherDiff).toBe(0);
    await page.close();
  });

  it("a page without #stage fails with its reason and delivers nothing", async () => {
    const delivered: Buffer[] = [];
    stillScripts("nostage", delivered, STILL_PAGE.replace('id="stage"', 'id="scene"'));
    const warnings: string[] = [];
    const page = await ctx.browser.context.newPage();
    page.on("console", (m) => {
      if (m.type() === "warning") warnings.push(m.text());
    });
    await installFakeBridge(page, { serviceUrl: ctx.service.url });
    await signInBefore(page, ctx.service, { phone: "13800005555" });
    await page.goto(`${ctx.service.url}/new`);
    await expect.poll(() => warnings.find((w) => w.includes("MG 静态图渲染失败")), { timeout: 30_000 }).toBe("MG 静态图渲染失败 nostage 页面没有 #stage");
    expect(delivered).toEqual([]);
    expect(await page.locator("iframe").count()).toBe(0);
    await page.close();
  });
});
