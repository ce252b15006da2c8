// A task's output pane in Chromium against the fake service: the task's
// employees under the caption 员工 above its panel, the dialogs they open
// while the pane is collapsed, and the task's knowledge-base link with its
// menu and the change it saves on the task.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

async function taskPage(width = 1400): Promise<{ page: Page; token: string }> {
  const page = await ctx.browser.context.newPage();
  await page.setViewportSize({ width, height: 900 });
  // Another test of this browser may have left the pane collapsed.
  await page.addInitScript(() => {
    if (sessionStorage.getItem("__pane_open")) return;
    sessionStorage.setItem("__pane_open", "1");
    localStorage.removeItem("kavro:desktop:output-pane-collapsed");
  });
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  const record = await signInBefore(page, ctx.service, { phone: "13800006666" });
  await page.goto(`${ctx.service.url}/projects/prj_demo`);
  return { page, token: String(record.access_token) };
}

const pane = (page: Page) => page.getByRole("complementary", { name: "产出" });
const toast = (page: Page, text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text }).waitFor();
const patches = () => ctx.service.seen("/api/projects/prj_demo").filter((r) => r.method === "PATCH").map((r) => r.json);

describe("task output pane", () => {
  it("shows the task's employees under 员工, then the knowledge-base link, then the panel", async () => {
    const { page } = await taskPage();
    const bar = pane(page).getByRole("toolbar", { name: "任务的员工" });
    await bar.getByRole("button", { name: "小柯", exact: true }).waitFor();
    await pane(page).getByRole("region", { name: "核心指标" }).waitFor();
    expect(await pane(page).locator(".output-pane-header").textContent()).toContain("员工");
    // Nothing of the employees is left above the chat.
    expect(await page.getByRole("region", { name: "任务", exact: true }).getByRole("toolbar", { name: "任务的员工" }).count()).toBe(0);
    const top = async (l: ReturnType<Page["locator"]>) => (await l.boundingBox())!.y;
    const barTop = await top(bar);
    const linkTop = await top(pane(page).getByRole("group", { name: "认知库" }));
    const panelTop = await top(pane(page).getByRole("region", { name: "核心指标" }));
    expect(barTop).toBeLessThan(linkTop);
    expect(linkTop).toBeLessThan(panelTop);

    // A chip opens the employee's dialog; with the pane collapsed the chat's
    // and the panels' requests still open it.
    await bar.getByRole("button", { name: "小柯", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "小柯" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await pane(page).getByRole("button", { name: "收起产出" }).click();
    await pane(page).getByRole("button", { name: "展开产出" }).waitFor();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kavro:open-employee", { detail: { employeeId: "emp_demo" }, cancelable: true })));
    await dialog.waitFor();
    await page.close();
  });

  it("links a knowledge base from its menu, changes and removes it, saving each on the task", async () => {
    const { page, token } = await taskPage(1100);
    const made = await fetch(`${ctx.service.url}/api/knowledge-bases`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ name: "竞品认知库", subject: "同类平台" }),
    });
    const other = String(((await made.json()) as { id: string }).id);
    const link = pane(page).getByRole("group", { name: "认知库" });
    await link.getByRole("button", { name: "关联认知库" }).click();
    const menu = page.getByRole("menu", { name: "关联认知库" });
    await menu.getByRole("menuitem", { name: "竞品认知库" }).waitFor();
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["品牌认知库", "竞品认知库"]);
    // 240 px wide, under its button, 8 px inside the window.
    const box = (await menu.boundingBox())!;
    const button = (await link.getByRole("button", { name: "关联认知库" }).boundingBox())!;
    expect(box.width).toBe(240);
    expect(box.y).toBeGreaterThanOrEqual(button.y + button.height);
    expect(box.x + box.width).toBeLessThanOrEqual(1100 - 8);
    await menu.getByRole("menuitem", { name: "品牌认知库" }).click();
    await toast(page, "已关联认知库");
    expect(patches()).toEqual([{ knowledge_base_id: "kb_demo" }]);
    await link.getByText("品牌认知库").waitFor();

    // The menu of a linked task leaves the linked base out; Escape closes it.
    await link.getByRole("button", { name: "更换认知库" }).click();
    const change = page.getByRole("menu", { name: "更换认知库" });
    await change.getByRole("menuitem").first().waitFor();
    expect(await change.getByRole("menuitem").allTextContents()).toEqual(["竞品认知库"]);
    await page.keyboard.press("Escape");
    await change.waitFor({ state: "detached" });

    // A refused change shows the service's reason and keeps the link; then a change and the removal.
    ctx.service.script("PATCH", "/api/projects/prj_demo", { status: 409, body: { error: "任务正在运行，稍后再换" } }, { times: 1 });
    await link.getByRole("button", { name: "更换认知库" }).click();
    await change.getByRole("menuitem", { name: "竞品认知库" }).click();
    await toast(page, "任务正在运行，稍后再换");
    await link.getByText("品牌认知库").waitFor();
    await link.getByRole("button", { name: "更换认知库" }).click();
    await change.getByRole("menuitem", { name: "竞品认知库" }).click();
    await link.getByText("竞品认知库").waitFor();
    await link.getByRole("button", { name: "解除关联" }).click();
    await toast(page, "已解除关联");
    await link.getByRole("button", { name: "关联认知库" }).waitFor();
    expect(patches().slice(-2)).toEqual([{ knowledge_base_id: other }, { knowledge_base_id: null }]);
    // The task as the service keeps it, read again after a reload, carries no link.
    await page.reload();
    await pane(page).getByRole("group", { name: "认知库" }).getByRole("button", { name: "关联认知库" }).waitFor();
    expect(await pane(page).getByRole("button", { name: "解除关联" }).count()).toBe(0);
    await page.close();
  });
});
