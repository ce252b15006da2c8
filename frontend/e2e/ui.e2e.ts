// Shared components in Chromium: dialogs, menus, Markdown, charts, field views
// and the page error boundary, mounted one at a time in the harness page.
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, paintedPixels, pickFromMenu, useServiceAndBrowser } from "./browser";

const suite = useServiceAndBrowser("harness");
let service: ReturnType<typeof suite.service>;
let browser: ReturnType<typeof suite.browser>;
let page: Page;

beforeAll(async () => {
  service = suite.service();
  browser = suite.browser();
  page = await openHarness();
});

async function openHarness(desktop = false): Promise<Page> {
  const p = await browser.context.newPage();
  if (desktop) await installFakeBridge(p, { serviceUrl: service.url });
  await p.goto(`${service.url}/`);
  await p.waitForFunction(() => window.kavroUi !== undefined);
  return p;
}

const show = (name: string, props: Record<string, unknown> = {}, on: Page = page) =>
  on.evaluate(([n, p]) => window.kavroUi.show(n as string, p as Record<string, unknown>), [name, props] as const);
const uiLog = (on: Page = page) => on.evaluate(() => [...window.kavroUi.log]);

describe("confirmation dialog", () => {
  it("confirms on Enter and cancels on Escape", async () => {
    await show("confirm", { loading: false });
    const dialog = page.getByRole("dialog", { name: "删除任务" });
    await dialog.waitFor();
    // The first button has the focus: there is no field.
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("取消");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    expect(await uiLog()).toEqual(["confirm", "cancel"]);
  });

  it("does nothing on Enter, Escape or a backdrop press while its action is loading", async () => {
    await show("confirm", { loading: true });
    await page.getByRole("dialog").waitFor();
    await page.getByRole("button", { name: "取消" }).focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect(await uiLog()).toEqual([]);
    expect(await page.getByRole("status", { name: "加载中" }).count()).toBe(1);
  });
});

describe("context menu", () => {
  it("opened at the bottom-right corner moves up and left to stay 8 px inside", async () => {
    const view = page.viewportSize()!;
    await show("menu", { x: view.width - 1, y: view.height - 1 });
    const box = await page.getByRole("menu").boundingBox();
    expect(box).not.toBeNull();
    expect(box!.x + box!.width).toBe(view.width - 8);
    expect(box!.y + box!.height).toBe(view.height - 8);
    expect(box!.width).toBe(148);
    expect(box!.height).toBe(3 * 32 + 8);
  });

  it("focuses the first enabled item, skips disabled ones and reports the pick after closing", async () => {
    await show("menu", { x: 40, y: 40 });
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    expect(await focused()).toBe("修改名称");
    await page.keyboard.press("ArrowDown");
    expect(await focused()).toBe("删除任务");
    await page.keyboard.press("ArrowDown");
    expect(await focused()).toBe("修改名称");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor({ state: "detached" });
    expect(await uiLog()).toEqual(["pick:delete"]);
  });

  it("closes on a press outside and on Escape without a pick", async () => {
    await show("menu", { x: 40, y: 40 });
    await page.mouse.click(600, 600);
    await page.getByRole("menu").waitFor({ state: "detached" });
    await show("menu", { x: 40, y: 40 });
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    expect(await uiLog()).toEqual([]);
  });
});

describe("Markdown", () => {
  const text = [
    "| 渠道 | 访客 |",
    "| --- | --- |",
    "| 搜索 | 120 |",
    "",
    "- [x] 写脚本",
    "- [ ] 剪辑",
    "",
    '<b id="raw">粗体</b> <img src=x onerror="window.hacked=1">',
    "",
    "[点我](javascript:window.hacked=2) [官网](https://example.com/) [邮件](mailto:a@example.com)",
  ].join("\n");

  it("renders tables and task lists, but no raw HTML and no script links", async () => {
    await show("markdown", { text });
    const md = page.locator(".markdown");
    await md.locator("table").waitFor();
    expect(await md.locator("td").allTextContents()).toEqual(["搜索", "120"]);
    expect(await md.locator("input[type=checkbox]").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).checked))).toEqual([true, false]);
    expect(await page.locator("#raw").count()).toBe(0);
    expect(await md.locator("img").count()).toBe(0);
    expect(await md.getByText("点我").evaluate((el) => el.tagName)).toBe("SPAN");
    const links = await md.locator("a").evaluateAll((els) => els.map((e) => [e.getAttribute("href"), e.getAttribute("target")]));
    expect(links).toEqual([
      ["https://example.com/", "_blank"],
      ["mailto:a@example.com", "_blank"],
    ]);
    expect(await page.evaluate(() => (window as unknown as { hacked?: number }).hacked)).toBeUndefined();
  });

  it("opens web links through the shell and refuses mail links there", async () => {
    const desk = await openHarness(true);
    try {
      await show("markdown", { text: "[官网](https://example.com/) [邮件](mailto:a@example.com)" }, desk);
      await desk.getByRole("link", { name: "官网" }).click();
      await desk.getByRole("link", { name: "邮件" }).click();
      await desk.getByText("只能打开网页链接").waitFor();
      const opened = await desk.evaluate(() => window.__bridgeLog.filter((e) => e.name === "open_external").map((e) => e.args));
      expect(opened).toEqual([{ url: "https://example.com/" }]);
      expect(desk.context().pages().length).toBe(browser.context.pages().length);
    } finally {
      await desk.close();
    }
  });
});

describe("charts", () => {
  const chunkRequests: string[] = [];

  it("loads the charting library only when the first chart shows, then draws on a canvas", async () => {
    const fresh = await openHarness();
    fresh.on("request", (r) => {
      if (/echartsCore/.test(r.url())) chunkRequests.push(r.url());
    });
    try {
      await show("markdown", { text: "没有图表" }, fresh);
      expect(chunkRequests).toEqual([]);
      await show("chart", { kind: "bar", data: { x: ["一月", "二月", "三月"], series: [{ name: "访客", data: [3, 9, 5] }] } }, fresh);
      const chart = fresh.locator(".chart");
      await fresh.waitForFunction(() => document.querySelector(".chart")?.getAttribute("data-chart-ready") === "1");
      expect(chunkRequests.length).toBe(1);
      const painted = await paintedPixels(chart.locator("canvas"));
      expect(painted).toBeGreaterThan(1000);
    } finally {
      await fresh.close();
    }
  });

  const kinds: { kind: string; data: object }[] = [
    { kind: "pie", data: { slices: [{ name: "搜索", value: 3 }, { name: "直接", value: 5 }] } },
    { kind: "funnel", data: { slices: [{ name: "浏览", value: 100 }, { name: "下单", value: 20 }] } },
    { kind: "kline", data: { x: ["01-02", "01-03"], candles: [[1, 2, 0.5, 3], [2, 1.5, 1, 2.5]] } },
    { kind: "line", data: { x: ["a", "b"], series: [{ data: [1, 2] }] } },
    { kind: "area", data: { x: ["a", "b"], series: [{ data: [1, 2] }, { data: [2, 1] }], stacked: true } },
    { kind: "scatter", data: { series: [{ data: [[1, 2], [3, 4]] }] } },
  ];
  for (const c of kinds) {
    it(`draws a ${c.kind} chart`, async () => {
      await show("chart", c);
      await page.waitForFunction(() => document.querySelector(".chart")?.getAttribute("data-chart-ready") === "1");
      expect(await page.locator(".chart canvas").count()).toBe(1);
    });
  }

  it("shows 还没有数据 without data and clamps the height", async () => {
    await show("chart", { kind: "line", data: { series: [] } });
    await page.getByText("还没有数据").waitFor();
    await show("chart", { kind: "bar", data: { x: ["a"], series: [{ data: [1] }] }, height: 1000 });
    expect(await page.locator(".chart").evaluate((el) => el.getBoundingClientRect().height)).toBe(400);
  });

  it("draws a raw radar option", async () => {
    await show("rawChart", {
      option: {
        radar: { indicator: [{ name: "声量", max: 10 }, { name: "口碑", max: 10 }, { name: "转化", max: 10 }] },
        series: [{ type: "radar", data: [{ value: [5, 7, 3] }] }],
      },
    });
    await page.waitForFunction(() => document.querySelector(".chart")?.getAttribute("data-chart-ready") === "1");
  });
});

describe("field views", () => {
  it("shows a metric with its grouped value, unit and a fall after a down arrow", async () => {
    await show("field", { field: { key: "gmv", type: "metric", value: { value: 1234567, unit: "元", change: -12, hint: "较昨日" } } });
    await page.locator(".metric").waitFor();
    expect(await page.locator(".metric-value").textContent()).toBe("1,234,567元");
    expect(await page.locator(".metric-down").textContent()).toBe("12");
    expect(await page.getByLabel("下跌").count()).toBe(1);
  });

  it("shows a table with formatted cells and falls back to JSON", async () => {
    await show("field", {
      field: { key: "t", type: "table", value: { columns: [{ key: "n", title: "名称" }, { key: "p", title: "价格", format: "money" }, { key: "ok", title: "上架", format: "bool" }], rows: [{ n: "杯子", p: 12.5, ok: false }] } },
    });
    expect(await page.locator(".field-table td").allTextContents()).toEqual(["杯子", "¥12.50", "—"]);
    await show("field", { field: { key: "x", type: "mystery", value: { a: 1 } } });
    expect(JSON.parse((await page.locator(".field-json").textContent())!)).toEqual({ a: 1 });
  });
});

describe("page error boundary", () => {
  it("replaces a page that throws and resets on another path", async () => {
    await show("pages", { path: "/boom" });
    await page.getByText("页面出错了").waitFor();
    expect(await page.getByRole("button", { name: "重新加载此页" }).count()).toBe(1);
    await page.evaluate(() => (window as unknown as { goTo: (p: string) => void }).goTo("/fine"));
    await page.getByText("正常页面 /fine").waitFor();
    expect(await page.getByText("页面出错了").count()).toBe(0);
  });
});

describe("account card", () => {
  const card = () => page.getByRole("article", { name: "账号卡片" });
  const details = () => card().locator(".acct-card-details > div").evaluateAll((els) => els.map((e) => `${e.children[0].textContent}:${e.children[1].textContent}`));

  it("masks the phone, shows — for the platform id and bio its platform has, and changes the status", async () => {
    const record = service.state.signIn({ phone: "13800007777" });
    await page.evaluate((r) => window.kavroCore.holdSession(r as { access_token: string }), record);
    await show("accountCard", { employeeId: "emp_demo", platform: "douyin", canWrite: true });
    await card().getByText("柯柯的小店").waitFor();
    expect(await details()).toEqual(["平台号:—", "登录名:kavro_demo", "手机号:138****5678", "认证:个人认证", "等级:Lv3", "IP 属地:浙江", "领域:美妆", "简介:—"]);
    expect(await card().textContent()).not.toContain("13812345678");
    expect(await card().getByRole("link", { name: "主页" }).getAttribute("href")).toBe("https://www.example.com/u/kavro_demo");
    expect(await card().locator(".acct-card-group h5").allTextContents()).toEqual(["昨日", "近7日", "总计"]);
    await pickFromMenu(() => card().getByRole("button", { name: "状态：正常" }).click(), page.getByRole("menuitemcheckbox", { name: "限流" }));
    await card().getByRole("button", { name: "状态：限流" }).waitFor();
    // The card shows the new status before its request reaches the service.
    await expect.poll(() => service.seen("/api/accounts/acc_demo", "PATCH").map((r) => r.json)).toEqual([{ status: "限流" }]);
  });

  it("links no home page that is not a web address", async () => {
    service.script("GET", "/api/employees/emp_x/accounts-card", {
      body: { cards: [{ platform: { code: "weibo" }, account: { login_name: "k", phone: "123456", site_url: "javascript:alert(1)" }, other: [] }] },
    });
    await show("accountCard", { employeeId: "emp_x", platform: "weibo" });
    await card().getByText("k", { exact: true }).waitFor();
    expect(await card().getByRole("link").count()).toBe(0);
    expect(await details()).toEqual(["平台号:—", "手机号:123456", "简介:—"]);
  });
});

describe("employee panel", () => {
  const panel = () => page.getByLabel("员工数据");
  const section = (name: string) => panel().getByRole("region", { name, exact: true });

  it("selects the focused platform's row, opens the account card under a clicked row and remembers folded sections", async () => {
    const record = service.state.signIn({ phone: "13800008888" });
    await page.evaluate((r) => window.kavroCore.holdSession(r as { access_token: string }), record);
    await page.evaluate(() => localStorage.removeItem("kavro:employee-panel-folded"));
    await show("employeePanel", { employeeId: "emp_demo", platform: "douyin" });
    const rows = section("账号数据").locator("tbody tr");
    await rows.first().waitFor();
    expect(await rows.evaluateAll((rs) => rs.map((r) => `${r.querySelector(".acct-platform")?.textContent}:${r.getAttribute("aria-selected") ?? ""}`))).toEqual([
      "小红书:",
      "抖音:true",
      "哔哩哔哩:",
    ]);
    await rows.first().click();
    await section("账号数据").getByRole("article", { name: "账号卡片" }).getByText("138****5678").waitFor();
    await rows.first().click();
    await expect.poll(() => section("账号数据").getByRole("article", { name: "账号卡片" }).count()).toBe(0);

    const works = section("作品与发布");
    await works.getByRole("button", { name: "小红书 · kavro_demo" }).waitFor();
    expect(await works.locator("tbody tr").count()).toBe(5);
    await works.getByRole("button", { name: "作品与发布" }).click();
    expect(await page.evaluate(() => localStorage.getItem("kavro:employee-panel-folded"))).toBe('["works"]');
    await show("employeePanel", { employeeId: "emp_demo" });
    await section("账号数据").locator("tbody tr").first().waitFor();
    expect(await section("作品与发布").getByRole("button", { name: "作品与发布" }).getAttribute("aria-expanded")).toBe("false");
    expect(await section("作品与发布").locator("table").count()).toBe(0);
  });
});
