// The automations page in Chromium against the fake service: a weekly
// automation made with a new task, the limit of five event conditions, a
// failed creation that leaves no task behind, and the on/off switch, also
// while a reload of the list is on its way.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { AUTOMATION_SEED } from "../../tests/fake-service/employee-routes.mjs";
import { holdAnswers, installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

async function automationPage(): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  await signInBefore(page, ctx.service, { phone: "13800005555" });
  await page.goto(`${ctx.service.url}/automation`);
  await page.getByRole("region", { name: "自动化" }).getByRole("article", { name: "每日早报" }).waitFor();
  return page;
}

async function choose(page: Page, scope: Locator, select: string, option: string) {
  await scope.getByRole("combobox", { name: select }).click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

async function openEditor(page: Page): Promise<Locator> {
  await page.getByRole("region", { name: "自动化" }).getByRole("button", { name: "新建自动化" }).click();
  return page.getByRole("dialog", { name: "新建自动化" });
}

describe("automations page", () => {
  it("creates a weekly automation in a new task, with the schedule read as written", async () => {
    const page = await automationPage();
    const editor = await openEditor(page);
    await editor.getByRole("textbox", { name: "名称" }).fill("周报");
    await editor.getByRole("textbox", { name: "要做什么" }).fill("汇总本周数据");
    await choose(page, editor, "周期", "每周");
    await choose(page, editor, "星期", "周日");
    expect(await editor.getByLabel("触发说明").textContent()).toBe("每周日 09:00");
    await editor.getByRole("button", { name: "添加员工" }).click();
    await page.getByRole("menu", { name: "添加员工" }).getByRole("menuitem", { name: "小柯" }).click();
    await editor.getByRole("button", { name: "移除「小柯」" }).waitFor();
    await editor.getByRole("button", { name: "保存" }).click();
    await editor.waitFor({ state: "detached" });
    await page.getByText("已创建").waitFor();

    const task = ctx.service.seen("/api/projects").find((r) => r.method === "POST");
    expect(task?.json).toMatchObject({ name: "周报" });
    const posted = ctx.service.seen("/api/automations").filter((r) => r.method === "POST");
    expect(posted).toHaveLength(1);
    const body = posted[0].json as Record<string, unknown>;
    expect(body).toMatchObject({ name: "周报", trigger: "schedule", schedule: { mode: "weekly", weekday: 6, time: "09:00" }, request: "汇总本周数据", enabled: true });
    const claim = ctx.service.seen("/api/employees/emp_demo/project").find((r) => r.method === "PUT");
    expect(claim?.json).toEqual({ project_id: body.project_id });
    const card = page.getByRole("region", { name: "自动化" }).getByRole("article", { name: "周报" });
    await card.getByText("每周日 09:00").waitFor();
    await page.close();
  });

  it("a sixth event condition cannot be added", async () => {
    const page = await automationPage();
    const editor = await openEditor(page);
    await editor.getByRole("group", { name: "触发" }).getByRole("button", { name: "事件触发" }).click();
    await choose(page, editor, "事件类别", "系统事件");
    const add = editor.getByRole("button", { name: "添加条件" });
    for (let i = 0; i < 5; i++) await add.click();
    await editor.getByRole("group", { name: "条件 5" }).waitFor();
    expect(await add.isDisabled()).toBe(true);
    await add.click({ force: true });
    expect(await editor.getByRole("group", { name: /^条件 / }).count()).toBe(5);
    await editor.getByRole("group", { name: "条件 5" }).getByRole("button", { name: "删除条件" }).click();
    expect(await add.isDisabled()).toBe(false);
    await page.close();
  });

  it("a failed creation deletes the task it made and keeps the editor open", async () => {
    const page = await automationPage();
    ctx.service.script("POST", "/api/automations", { status: 500, body: { error: "服务忙", code: "busy" } });
    const editor = await openEditor(page);
    await editor.getByRole("textbox", { name: "名称" }).fill("会失败的");
    await editor.getByRole("textbox", { name: "执行要点" }).fill("照做");
    await editor.getByRole("button", { name: "保存" }).click();
    await expect.poll(() => ctx.service.requests.filter((r) => r.method === "DELETE" && r.path.startsWith("/api/projects/")).length).toBe(1);
    const made = ctx.service.seen("/api/projects").find((r) => r.method === "POST");
    expect(made).toBeTruthy();
    const deleted = ctx.service.requests.find((r) => r.method === "DELETE" && r.path.startsWith("/api/projects/"))!;
    const r = await page.evaluate((url) => fetch(url).then((x) => x.status), `${ctx.service.url}${deleted.path}`);
    expect(r).not.toBe(200);
    await editor.waitFor();
    expect(await editor.getByRole("textbox", { name: "名称" }).inputValue()).toBe("会失败的");
    await page.close();
  });

  it("the switch pauses an automation and the paused filter shows it", async () => {
    const page = await automationPage();
    const region = page.getByRole("region", { name: "自动化" });
    await region.getByRole("article", { name: "每日早报" }).getByRole("switch").click();
    await expect.poll(() => ctx.service.seen("/api/automations/aut_demo").filter((r) => r.method === "PATCH").map((r) => r.json)).toEqual([{ enabled: false }]);
    await region.getByRole("button", { name: "已暂停" }).click();
    await region.getByRole("article", { name: "每日早报" }).getByRole("switch", { checked: false }).waitFor();
    await page.close();
  });

  it("a pause answered while a reload of the list is on its way is not undone by the reload's older answer", async () => {
    // A running automation makes the page reload the list every four seconds; the service holds the second load's answer.
    const running = { automations: [{ ...AUTOMATION_SEED[0], enabled: true, running: true, step: 1 }] };
    ctx.service.script("GET", "/api/automations", { body: running }, { times: 1 });
    const held = holdAnswers(ctx.service, "/api/automations", running);
    const page = await automationPage();
    try {
      const card = page.getByRole("region", { name: "自动化" }).getByRole("article", { name: "每日早报" });
      await expect.poll(() => ctx.service.seen("/api/automations", "GET").length, { timeout: 20_000 }).toBe(2);
      await card.getByRole("switch", { checked: true }).click();
      await card.getByRole("switch", { checked: false }).waitFor();
      await held.released(page);
      expect(await card.getByRole("switch").getAttribute("aria-checked")).toBe("false");
    } finally {
      held.release();
    }
    await page.close();
  });
});
