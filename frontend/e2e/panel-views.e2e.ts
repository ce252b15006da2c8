// The task's data panel against the fake service: item menus, added panels
// and their requests to the chat, the charts of every view kind, and dataset
// exports in desktop and browser mode.
import path from "node:path";
import { mkdirSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { paintedPixels, pickFromMenu } from "./browser";
import { turnBodies } from "./chat-pages";
import { ARTIFACTS, ctx, item, menu, panelPage, waitFor } from "./panel-pages";

describe("task panel items and charts", () => {
  it("moves with the shown ids and hands a placed item back", async () => {
    const { page, pid, pane } = await panelPage();
    const order = () => pane.locator("[data-item]").evaluateAll((els) => els.map((e) => e.getAttribute("data-item")));
    const start = await order();
    await menu(pane, "趋势", "上移");
    await expect.poll(order).not.toEqual(start);
    // The list moves before its request reaches the service.
    await waitFor(() => ctx.service.seen(`/api/projects/${pid}/panel/items/trend/move`, "POST").length > 0, "the move request");
    const move = ctx.service.seen(`/api/projects/${pid}/panel/items/trend/move`, "POST")[0].json;
    expect(move).toEqual({ dir: "up", visible: start });
    const at = start.indexOf("trend");
    expect((await order()).slice(at - 1, at + 1)).toEqual(["trend", start[at - 1]]);

    // The first item offers no "上移"; a user-placed one offers "交给 AI 排".
    await expect
      .poll(
        async () => {
          // Opened again should the menu close while the panel still loads.
          if ((await page.getByRole("menu").count()) === 0) await item(pane, "待处理").getByRole("button", { name: "更多操作" }).click();
          return page.getByRole("menuitem").allTextContents();
        },
        { timeout: 30_000 },
      )
      .toEqual(["下移", "删除"]);
    await page.keyboard.press("Escape");
    await menu(pane, "竞品观察", "交给 AI 排");
    await waitFor(() => ctx.service.seen(`/api/projects/${pid}/panel/items/pn_watch/handback`, "POST").length === 1, "hand-back");
    await page.close();
  });

  it("a user's panel asks the chat to fill it; adding a panel checks the name and asks once added", async () => {
    const { page, pid, pane } = await panelPage();
    await item(pane, "竞品观察").getByRole("button", { name: "立即更新" }).click();
    await waitFor(() => turnBodies(pid).length === 1, "the update request");
    expect(turnBodies(pid)).toEqual(["更新面板「竞品观察」"]);

    await pane.getByRole("button", { name: "添加面板" }).click();
    const dialog = page.getByRole("dialog", { name: "添加面板" });
    await dialog.getByLabel("名称").fill("竞品观察");
    await dialog.getByRole("button", { name: "添加" }).click();
    await page.locator("[data-sonner-toast]").filter({ hasText: "已经有面板「竞品观察」" }).waitFor();
    expect(ctx.service.seen(`/api/projects/${pid}/panel/panels`, "POST")).toHaveLength(0);
    await dialog.getByLabel("名称").fill("渠道");
    await dialog.getByLabel("描述").fill("各渠道的投放");
    await expect.poll(() => dialog.getByRole("checkbox", { name: "立即建立数据" }).isEnabled()).toBe(true);
    await dialog.getByRole("button", { name: "添加" }).click();
    await item(pane, "渠道").waitFor();
    await expect.poll(() => ctx.service.seen(`/api/projects/${pid}/panel/panels`, "POST").map((r) => r.json)).toEqual([{ name: "渠道", description: "各渠道的投放" }]);
    await waitFor(() => turnBodies(pid).length === 2, "the second update request");
    expect(turnBodies(pid)[1]).toBe("更新面板「渠道」");
    await page.close();
  });

  it("draws every chart kind of the views and the task trend on a painted canvas", async () => {
    const { page, pane } = await panelPage();
    const charts: [string, Locator][] = [
      ["trend", item(pane, "销售明细").getByRole("region", { name: "金额走势" })],
      ["bar", item(pane, "销售明细").getByRole("region", { name: "件数排行" })],
      ["pie", item(pane, "销售明细").getByRole("region", { name: "区域占比 · 金额" })],
      ["funnel", item(pane, "销售明细").getByRole("region", { name: "转化漏斗 · 件数" })],
      ["kline", item(pane, "销售明细").getByRole("region", { name: "价格走势" })],
      ["task trend", item(pane, "趋势")],
    ];
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const [kind, box] of charts) {
      const chart = box.locator(".chart");
      await chart.scrollIntoViewIfNeeded();
      await expect.poll(() => chart.getAttribute("data-chart-ready"), { timeout: 20_000 }).toBe("1");
      const painted = await paintedPixels(chart.locator("canvas"));
      expect(painted, kind).toBeGreaterThan(1000);
      await box.screenshot({ path: path.join(ARTIFACTS, `${kind.replace(/ /g, "-")}.png`) });
    }
    // The list views show their rows: a progress row with target 0 has an empty bar.
    const progress = item(pane, "销售明细").getByRole("region", { name: "目标进度" });
    await progress.getByRole("progressbar").first().waitFor();
    expect(await progress.getByRole("progressbar").first().getAttribute("aria-valuenow")).toBe("0");
    const rank = item(pane, "销售明细").getByRole("region", { name: "产品排名 · 金额" });
    await expect.poll(() => rank.locator("li").count()).toBe(10);
    const kanban = item(pane, "销售明细").getByRole("region", { name: "阶段看板" });
    await expect.poll(() => kanban.locator("h5").allTextContents()).toEqual(["线索 4", "意向 4", "成交 4"]);
    await page.close();
  });
});

describe("dataset export", () => {
  it("goes through the shell's save dialog with the raw file and its name in desktop mode", async () => {
    const { page, pane } = await panelPage({ desktop: true, answers: { save_file_as: { value: "/home/u/销售明细.xlsx" } } });
    const card = item(pane, "销售明细").getByRole("region", { name: "销售明细" });
    await card.locator("tbody tr").first().waitFor();
    await pickFromMenu(() => card.getByRole("button", { name: "导出" }).click(), page.getByRole("menuitem", { name: "Excel" }));
    await page.locator("[data-sonner-toast]").filter({ hasText: "已导出" }).waitFor();
    const call = await page.evaluate(() => {
      const entry = window.__bridgeLog.find((e) => e.name === "save_file_as")!;
      const { args, options } = entry.args as { args: Uint8Array; options: unknown };
      return { text: new TextDecoder().decode(args), options };
    });
    expect(call.options).toEqual({ headers: { "x-filename": encodeURIComponent("销售明细.xlsx") } });
    expect(call.text.split("\n")[0]).toBe("日期,产品,区域,金额,件数,转化率,目标,阶段,开,高,低,收,链接");
    await page.close();
  });

  it("is a download in browser mode", async () => {
    const { page, pid, pane } = await panelPage();
    const card = item(pane, "销售明细").getByRole("region", { name: "销售明细" });
    await card.locator("tbody tr").first().waitFor();
    const download = page.waitForEvent("download");
    await pickFromMenu(() => card.getByRole("button", { name: "导出" }).click(), page.getByRole("menuitem", { name: "CSV" }));
    const file = await download;
    expect(file.suggestedFilename()).toBe("销售明细.csv");
    const exported = ctx.service.seen(`/api/projects/${pid}/datasets/sales/export`);
    expect(exported.map((r) => r.query)).toEqual([{ sort: "day", order: "desc", format: "csv" }]);
    await page.close();
  });
});
