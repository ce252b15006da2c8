// The memory page in Chromium against the fake service: an unchanged
// conclusion edit, the memory panel with its scope picker, the recall tester
// and polling while the service is busy.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

async function memoryPage(): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  await signInBefore(page, ctx.service, { phone: "13800009999" });
  await page.goto(`${ctx.service.url}/memory`);
  return page;
}

const region = (page: Page) => page.getByRole("region", { name: "记忆" });

describe("memory page", () => {
  it("saving a conclusion without changes shows saved and sends nothing", async () => {
    const page = await memoryPage();
    const card = region(page).getByRole("article", { name: "用户画像" });
    await card.getByText("注重效率的内容运营").waitFor();
    await card.getByRole("button", { name: "编辑" }).click();
    const dialog = page.getByRole("dialog", { name: "编辑结论" });
    expect(await dialog.getByRole("textbox", { name: "内容" }).inputValue()).toBe("注重效率的内容运营");
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByText("已保存").waitFor();
    expect(ctx.service.seen("/api/memory/models/mm_demo")).toEqual([]);
    await page.close();
  });

  it("a memory without scopes reads and saves as the whole account; choosing a scope drops it", async () => {
    const page = await memoryPage();
    await region(page).getByRole("tab", { name: "记忆" }).click();
    const row = region(page).getByRole("button", { name: /用户偏好简洁的文案风格/ });
    await row.getByText("账号通用").waitFor();
    await row.click();
    const panel = page.getByRole("article", { name: "记忆详情" });
    await panel.getByText("春季新品", { exact: true }).waitFor();
    await panel.getByRole("button", { name: "编辑" }).click();
    const picker = panel.getByRole("group", { name: "范围" });
    expect(await picker.getByRole("button", { name: "账号通用" }).getAttribute("aria-pressed")).toBe("true");
    await picker.getByRole("button", { name: "春季新品" }).click();
    expect(await picker.getByRole("button", { name: "账号通用" }).getAttribute("aria-pressed")).toBe("false");
    await picker.getByRole("button", { name: "账号通用" }).click();
    await panel.getByRole("button", { name: "保存" }).click();
    await page.getByText("已保存").waitFor();
    const patches = ctx.service.seen("/api/memory/units/mu_demo").filter((r) => r.method === "PATCH");
    expect(patches.map((r) => r.json)).toEqual([{ text: "用户偏好简洁的文案风格", scopes: [] }]);
    await page.close();
  });

  it("the recall tester shows numbered results with their arms and score, and a reflection's answer", async () => {
    const page = await memoryPage();
    const tester = page.getByRole("region", { name: "回忆测试" });
    await tester.getByRole("textbox", { name: "问一句" }).fill("文案风格");
    await tester.getByRole("textbox", { name: "问一句" }).press("Enter");
    const results = tester.getByLabel("回忆结果");
    await results.getByText("0.81").waitFor();
    await results.getByText("关键词").waitFor();
    await results.getByText("1 积分").waitFor();
    await tester.getByRole("button", { name: "反思" }).click();
    await tester.getByLabel("回答").locator("strong", { hasText: "简洁" }).waitFor();
    expect(await results.count()).toBe(0);
    expect(ctx.service.seen("/api/memory/recall").map((r) => r.json)).toEqual([{ query: "文案风格" }]);
    await page.close();
  });

  it("reads the overview, conclusions and jobs again while a job runs, and stops when it is done", async () => {
    ctx.service.script("GET", "/api/memory/jobs", { body: { jobs: [{ id: "mj_9", kind: "consolidate", title: "归纳", status: "running", created_at: new Date().toISOString() }] } }, { times: 2 });
    const page = await memoryPage();
    await region(page).getByRole("article", { name: "用户画像" }).waitFor();
    const jobsAt = () => ctx.service.seen("/api/memory/jobs").length;
    const start = Date.now();
    while (jobsAt() < 2 && Date.now() - start < 20_000) await new Promise((r) => setTimeout(r, 200));
    expect(jobsAt()).toBeGreaterThanOrEqual(2);
    expect(ctx.service.seen("/api/memory/overview").length).toBeGreaterThanOrEqual(2);
    // The second reading still runs; the third (the built-in answer) is done and ends the polling.
    while (jobsAt() < 3 && Date.now() - start < 30_000) await new Promise((r) => setTimeout(r, 200));
    expect(jobsAt()).toBe(3);
    await page.close();
  });
});
