// The skills page in Chromium against the fake service: filing by category,
// the label editor and the tags a new skill is saved with, adding a
// recommended skill.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite, waitFor } from "./browser";

const ctx = useResetSuite("dist");

async function skillsPage(): Promise<{ page: Page; token: string }> {
  const page = await ctx.browser.context.newPage();
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  const record = await signInBefore(page, ctx.service, { phone: "13800008888" });
  return { page, token: String(record.access_token) };
}

async function addSkill(token: string, body: Record<string, unknown>) {
  const r = await fetch(`${ctx.service.url}/api/skills`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ editable: true, usable: true, owner_user_id: "u_owner", ...body }),
  });
  expect(r.ok).toBe(true);
}

describe("skills page", () => {
  it("files a skill without a category tag by its name", async () => {
    const { page, token } = await skillsPage();
    await addSkill(token, { name: "每周周报", description: "汇总本周工作", tags: [], content: "# 周报" });
    await page.goto(`${ctx.service.url}/skills`);
    const region = page.getByRole("region", { name: "技能" });
    await region.getByRole("article", { name: "每周周报" }).waitFor();
    await region.getByRole("button", { name: "办公协同" }).click();
    await region.getByRole("article", { name: "每周周报" }).waitFor();
    expect(await region.getByRole("article").count()).toBe(1);
    await region.getByRole("button", { name: "内容创作" }).click();
    await region.getByRole("article", { name: "爆款标题" }).waitFor();
    expect(await region.getByRole("article", { name: "每周周报" }).count()).toBe(0);
    await page.close();
  });

  it("the label editor commits at a full-width comma, ignores a fourth label and cuts a long one", async () => {
    const { page } = await skillsPage();
    await page.goto(`${ctx.service.url}/skills`);
    await page.getByRole("region", { name: "技能" }).getByRole("button", { name: "新建技能" }).click();
    const dialog = page.getByRole("dialog", { name: "新建技能" });
    await dialog.getByRole("textbox", { name: "名称" }).fill("种草笔记");
    await dialog.getByRole("textbox", { name: "正文" }).fill("# 种草笔记\n\n先写标题。");
    const labels = dialog.getByRole("textbox", { name: "标签" });
    await labels.pressSequentially("品牌调性，小红");
    await dialog.getByRole("button", { name: "去掉 品牌调性" }).waitFor();
    expect(await labels.inputValue()).toBe("小红");
    await labels.pressSequentially("书");
    await labels.press("Enter");
    await labels.pressSequentially("一二三四五六七八九十一二三四,");
    await labels.pressSequentially("第四个");
    await labels.press("Enter");
    await dialog.getByText("3/3").waitFor();
    expect(await dialog.locator(".label-editor .tag-chip").allTextContents()).toEqual(["品牌调性", "小红书", "一二三四五六七八九十一二"]);
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await waitFor(() => ctx.service.seen("/api/skills").some((r) => r.method === "POST"), "the new skill's request");
    const created = ctx.service.seen("/api/skills").filter((r) => r.method === "POST");
    expect(created.map((r) => r.json)).toEqual([
      { name: "种草笔记", description: "", content: "# 种草笔记\n\n先写标题。", tags: ["content", "品牌调性", "小红书", "一二三四五六七八九十一二"] },
    ]);
    await page.getByText("已创建").waitFor();
    await page.close();
  });

  it("adds a recommended skill to the user's list", async () => {
    const { page } = await skillsPage();
    await page.goto(`${ctx.service.url}/skills`);
    const region = page.getByRole("region", { name: "技能" });
    await region.getByRole("tab", { name: "推荐" }).click();
    const card = region.getByRole("article", { name: "选题助手" });
    await card.getByRole("button", { name: "添加" }).click();
    await card.getByRole("button", { name: "已添加" }).waitFor();
    await expect.poll(() => ctx.service.seen("/api/skills/skl_market/subscribe").map((r) => r.json)).toEqual([{ price_credits: 20 }]);
    await region.getByRole("tab", { name: "我的技能" }).click();
    await region.getByRole("article", { name: "选题助手" }).waitFor();
    await page.close();
  });
});
