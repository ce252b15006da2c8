// The AI employees page in Chromium against the fake service: stored secrets
// never reach the page, creating an employee with its region and the sign-in
// prompt, the WeChat QR sign-in and its lost login, switching regions.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { imagePixels, installFakeBridge, signInBefore, useResetSuite, waitFor } from "./browser";

const ctx = useResetSuite("dist");

async function employeesPage(): Promise<{ page: Page; token: string }> {
  const page = await ctx.browser.context.newPage();
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  const record = await signInBefore(page, ctx.service, { phone: "13800007777" });
  return { page, token: String(record.access_token) };
}

async function createEmployee(token: string, body: Record<string, unknown>): Promise<string> {
  const r = await fetch(`${ctx.service.url}/api/employees`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  expect(r.ok).toBe(true);
  return String(((await r.json()) as { id: string }).id);
}

describe("employees page", () => {
  it("never shows a stored secret and saves only the edited parameter", async () => {
    const { page, token } = await employeesPage();
    const secret = "S3cret-feishu-Qx7p";
    const id = await createEmployee(token, {
      name: "飞书助理",
      category: "office",
      capabilities: [{ platform_code: "feishu", params: { app_id: "cli_demo", app_secret: secret } }],
    });
    await page.goto(`${ctx.service.url}/employees?open=${id}`);
    const dialog = page.getByRole("dialog", { name: "飞书助理" });
    const secretField = dialog.getByRole("textbox", { name: "App Secret" });
    await secretField.waitFor();
    expect(await secretField.inputValue()).toBe("");
    expect(await secretField.getAttribute("placeholder")).toBe("••••••");
    expect(await secretField.getAttribute("type")).toBe("password");
    expect(await dialog.getByRole("textbox", { name: "App ID" }).inputValue()).toBe("cli_demo");
    const html = await page.content();
    expect(html).not.toContain(secret);
    const values = await page.$$eval("input, textarea", (els) => els.map((e) => (e as HTMLInputElement).value));
    expect(values.filter((v) => v.includes("•"))).toEqual([]);
    await dialog.getByRole("textbox", { name: "App ID" }).fill("cli_next");
    await dialog.getByRole("button", { name: "保存" }).click();
    await page.getByText("已保存").waitFor();
    const patches = ctx.service.seen(`/api/employees/${id}`).filter((r) => r.method === "PATCH");
    expect(patches.map((r) => r.json)).toEqual([{ params: { feishu: { app_id: "cli_next" } } }]);
    expect(await page.content()).not.toContain(secret);
    await page.close();
  });

  it("creates a cloud-account employee in the suggested region and offers to sign in", async () => {
    const { page } = await employeesPage();
    await page.goto(`${ctx.service.url}/employees`);
    const region = page.getByRole("region", { name: "AI 员工" });
    await region.getByRole("article", { name: "小柯" }).waitFor();
    await region.getByRole("button", { name: "添加 AI 员工" }).click();
    const dialog = page.getByRole("dialog", { name: "添加 AI 员工" });
    await dialog.getByRole("textbox", { name: "名称" }).fill("种草号");
    await dialog.getByRole("button", { name: "抖音" }).click();
    await dialog.getByRole("button", { name: "小红书" }).click();
    await dialog.getByText("已选 2 项平台能力").waitFor();
    await dialog.getByRole("group", { name: "地区" }).getByRole("button", { name: "华东", pressed: true }).waitFor();
    await dialog.getByRole("button", { name: "创建" }).click();
    const ask = page.getByRole("dialog", { name: "现在登录账号？" });
    await ask.getByText("抖音、小红书").waitFor();
    await waitFor(() => ctx.service.seen("/api/employees").some((r) => r.method === "POST"), "the new employee's request");
    const created = ctx.service.seen("/api/employees").filter((r) => r.method === "POST");
    expect(created.map((r) => r.json)).toEqual([
      {
        name: "种草号",
        category: "cloud_account",
        region: "华东",
        capabilities: [
          { platform_code: "douyin", params: {} },
          { platform_code: "xiaohongshu", params: {} },
        ],
      },
    ]);
    await ask.getByRole("button", { name: "稍后" }).click();
    await region.getByRole("article", { name: "种草号" }).waitFor();
    await page.close();
  });

  it("a one-capability category keeps a single choice", async () => {
    const { page } = await employeesPage();
    await page.goto(`${ctx.service.url}/employees`);
    await page.getByRole("region", { name: "AI 员工" }).getByRole("button", { name: "添加 AI 员工" }).click();
    const dialog = page.getByRole("dialog", { name: "添加 AI 员工" });
    await dialog.getByRole("group", { name: "分类" }).getByRole("button", { name: "消息通知" }).click();
    await dialog.getByRole("button", { name: "飞书" }).click();
    await dialog.getByRole("button", { name: "微信 ClawBot" }).click();
    await dialog.getByText("已选 1 项平台能力").waitFor();
    expect(await dialog.getByRole("button", { name: "飞书" }).getAttribute("aria-pressed")).toBe("false");
    await page.close();
  });

  it("signs in WeChat with a QR code drawn by the page, and a lost login offers a new code", async () => {
    const { page, token } = await employeesPage();
    const id = await createEmployee(token, { name: "微信客服", category: "office", capabilities: [{ platform_code: "weixin_bot", params: {} }] });
    await page.goto(`${ctx.service.url}/employees?open=${id}`);
    await page.getByRole("dialog", { name: "微信客服" }).getByRole("button", { name: "扫码登录" }).click();
    const login = page.getByRole("dialog", { name: "微信扫码登录" });
    const qr = login.getByRole("img", { name: "微信登录二维码" });
    await qr.waitFor();
    await login.getByText("微信扫一扫").waitFor();
    // The code is drawn: 200 px with both dark and light modules.
    const drawn = await imagePixels(page, (await qr.getAttribute("src"))!);
    let dark = 0;
    for (let i = 0; i < drawn.data.length; i += 4) if (drawn.data[i] < 64) dark++;
    expect(drawn.width).toBe(200);
    const share = dark / (drawn.width * drawn.height);
    expect(share).toBeGreaterThan(0.2);
    expect(share).toBeLessThan(0.8);
    const posted = ctx.service.requests.find((r) => r.method === "POST" && r.path.endsWith("/weixin/login"));
    expect(posted).toBeTruthy();
    const polled = () => ctx.service.requests.find((r) => r.method === "GET" && r.path.includes("/weixin/login/"))?.path;
    await expect.poll(polled, { timeout: 10_000 }).toBeTruthy();
    const loginPath = polled();
    ctx.service.script("GET", loginPath!, { status: 404, body: { error: "二维码已过期", code: "not_found" } });
    await login.getByText("二维码已过期").waitFor();
    await login.getByRole("button", { name: "重新获取" }).waitFor();
    await page.close();
  });

  it("switching the region of a signed-in employee asks first", async () => {
    const { page } = await employeesPage();
    await page.goto(`${ctx.service.url}/employees?open=emp_demo`);
    const dialog = page.getByRole("dialog", { name: "小柯" });
    await dialog.getByRole("group", { name: "地区" }).getByRole("button", { name: "华南" }).click();
    const ask = page.getByRole("dialog", { name: "切换到「华南」？" });
    await ask.getByText("浏览器会重启，小红书可能要重新登录。").waitFor();
    await ask.getByRole("button", { name: "切换" }).click();
    await dialog.getByRole("group", { name: "地区" }).getByRole("button", { name: "华南", pressed: true }).waitFor();
    await expect.poll(() => ctx.service.seen("/api/employees/emp_demo").filter((r) => r.method === "PATCH").map((r) => r.json)).toEqual([{ region: "华南" }]);
    await page.close();
  });

  it("the task's bar moves a WeChat binding here with PUT current", async () => {
    const { page, token } = await employeesPage();
    const id = await createEmployee(token, { name: "微信小助手", category: "office", capabilities: [{ platform_code: "weixin_bot", params: {} }] });
    const call = (method: string, path: string, body: unknown) =>
      fetch(`${ctx.service.url}${path}`, {
        method,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
    expect((await call("PATCH", `/api/employees/${id}`, { params: { weixin_bot: { status: "bound", project_id: "prj_other" } } })).ok).toBe(true);
    expect((await call("PUT", `/api/employees/${id}/project`, { project_id: "prj_other" })).ok).toBe(true);
    expect((await call("PUT", `/api/employees/${id}/project`, { project_id: "prj_demo" })).ok).toBe(true);
    const before = ctx.service.requests.length;
    await page.goto(`${ctx.service.url}/projects/prj_demo`);
    const bar = page.getByRole("toolbar", { name: "任务的员工" });
    await bar.getByRole("button", { name: "小柯", exact: true }).waitFor();
    await bar.getByRole("button", { name: /^微信在「.+」，点击换到这里$/ }).click();
    await page.getByText("微信已换到这个任务").waitFor();
    const puts = ctx.service.requests.slice(before).filter((r) => r.method === "PUT" && r.path === `/api/employees/${id}/project`);
    expect(puts.map((r) => r.json)).toEqual([{ project_id: "prj_demo", current: true }]);
    await bar.getByRole("button", { name: "微信在这个任务" }).waitFor();
    await page.close();
  });
});
