// The built front end served by the fake service, in a browser and inside a
// stand-in desktop shell.
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { Page } from "playwright-core";
import { startFakeService } from "../../tests/fake-service/server.mjs";
import { type Browser, installFakeBridge, launchBrowser, signInBefore } from "./browser";
import type { BridgeLogEntry } from "./types";

let service: Awaited<ReturnType<typeof startFakeService>>;
let browser: Browser;

beforeAll(async () => {
  service = await startFakeService({ port: 0, dist: inject("dist") });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await service?.close();
});

const bridgeLog = (page: Page): Promise<BridgeLogEntry[]> => page.evaluate(() => window.__bridgeLog);
const count = (log: BridgeLogEntry[], name: string) => log.filter((e) => e.name === name).length;

describe("browser mode", () => {
  it("shows the start page under a plain title bar and loads nothing from elsewhere", async () => {
    const page = await browser.context.newPage();
    await signInBefore(page, service);
    const foreign: string[] = [];
    page.on("request", (r) => {
      if (!r.url().startsWith(service.url)) foreign.push(r.url());
    });
    await page.goto(`${service.url}/no/such/page`);
    await page.getByRole("heading", { name: "新建任务" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/new");
    expect(await page.title()).toBe("Kavro");
    expect(await page.getAttribute("html", "lang")).toBe("zh-CN");
    expect(await page.getAttribute("body", "data-window-maximized")).toBe("true");
    expect(await page.locator("header.titlebar").evaluate((el) => el.getBoundingClientRect().height)).toBe(32);
    expect(await page.locator("header.titlebar button").count()).toBe(0);
    expect(foreign).toEqual([]);
    await page.close();
  });

  it("shows the offline strip while the browser is offline", async () => {
    const page = await browser.context.newPage();
    await signInBefore(page, service);
    await page.goto(`${service.url}/`);
    await page.getByRole("heading", { name: "新建任务" }).waitFor();
    const banner = page.getByRole("status").filter({ hasText: "网络已断开" });
    expect(await banner.count()).toBe(0);
    await browser.context.setOffline(true);
    try {
      await banner.waitFor();
      expect(await banner.evaluate((el) => [el.getBoundingClientRect().top, el.getBoundingClientRect().height])).toEqual([32, 24]);
    } finally {
      await browser.context.setOffline(false);
    }
    await banner.waitFor({ state: "detached" });
    await page.close();
  });
});

describe("desktop mode", () => {
  let page: Page;

  beforeAll(async () => {
    page = await browser.context.newPage();
    await installFakeBridge(page, { serviceUrl: service.url });
    await signInBefore(page, service);
    await page.goto(`${service.url}/`);
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === "show_main_window"));
  });

  afterAll(async () => {
    await page?.close();
  });

  it("asks once to show the window after the page settled, with the full shell", async () => {
    await page.getByRole("heading", { name: "新建任务" }).waitFor();
    await page.getByRole("navigation", { name: "主菜单" }).waitFor();
    // Interacting forces further layouts and renders; none may show the window again.
    await page.getByRole("button", { name: "最小化" }).hover();
    expect(count(await bridgeLog(page), "show_main_window")).toBe(1);
  });

  it("window buttons call the shell's window module and follow the maximised state", async () => {
    await page.getByRole("button", { name: "最小化" }).click();
    await page.getByRole("button", { name: "最大化" }).click();
    await page.getByRole("button", { name: "还原" }).waitFor();
    expect(await page.getAttribute("body", "data-window-maximized")).toBe("true");
    await page.getByRole("button", { name: "还原" }).click();
    await page.getByRole("button", { name: "最大化" }).waitFor();
    expect(await page.getAttribute("body", "data-window-maximized")).toBe("false");
    await page.getByRole("button", { name: "关闭" }).click();
    const log = await bridgeLog(page);
    expect([count(log, "minimize"), count(log, "toggleMaximize"), count(log, "close")]).toEqual([1, 2, 1]);
  });

  it("drags the window once the pointer moved 4 px on the bar, never from a button", async () => {
    const bar = (await page.locator("header.titlebar").boundingBox())!;
    const y = bar.y + bar.height / 2;
    const before = count(await bridgeLog(page), "startDragging");

    await page.mouse.move(bar.x + 100, y);
    await page.mouse.down();
    await page.mouse.move(bar.x + 102, y + 2); // 2.8 px: still a click
    await page.mouse.up();
    expect(count(await bridgeLog(page), "startDragging")).toBe(before);

    await page.mouse.move(bar.x + 100, y);
    await page.mouse.down();
    await page.mouse.move(bar.x + 104, y); // 4 px
    await page.mouse.move(bar.x + 120, y);
    await page.mouse.up();
    expect(count(await bridgeLog(page), "startDragging")).toBe(before + 1);

    // The second press of a double click never drags.
    await page.mouse.move(bar.x + 300, y);
    await page.mouse.down({ clickCount: 1 });
    await page.mouse.up({ clickCount: 1 });
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.move(bar.x + 320, y);
    await page.mouse.up({ clickCount: 2 });
    expect(count(await bridgeLog(page), "startDragging")).toBe(before + 1);

    const button = (await page.getByRole("button", { name: "最小化" }).boundingBox())!;
    await page.mouse.move(button.x + 5, button.y + 5);
    await page.mouse.down();
    await page.mouse.move(button.x - 40, button.y + 5);
    await page.mouse.up();
    expect(count(await bridgeLog(page), "startDragging")).toBe(before + 1);
  });

  it("a double click on the bar toggles maximisation", async () => {
    const bar = (await page.locator("header.titlebar").boundingBox())!;
    const before = count(await bridgeLog(page), "toggleMaximize");
    await page.mouse.dblclick(bar.x + 200, bar.y + bar.height / 2);
    await page.waitForFunction((n) => window.__bridgeLog.filter((e) => e.name === "toggleMaximize").length > n, before);
    const log = await bridgeLog(page);
    expect(count(log, "toggleMaximize")).toBe(before + 1);
  });
});
