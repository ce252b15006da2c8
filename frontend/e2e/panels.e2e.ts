// The task's data panel against the fake service: the account table's sort
// cycle, dataset tables with filters and row deletion, a field conflict and
// deleting an item with undo.
import { describe, expect, it } from "vitest";
import { ctx, item, menu, nextPanelId, panelPage, platformsOf, waitFor } from "./panel-pages";

describe("task panel", () => {
  it("the account table sorts descending, ascending, then back to the service's order", async () => {
    const { page, pid, pane } = await panelPage();
    const table = item(pane, "账号数据").getByRole("table", { name: "账号数据" });
    await table.locator("tbody tr").first().waitFor();
    const serviceOrder = ["小红书", "抖音", "哔哩哔哩", "微博"];
    expect(await platformsOf(table)).toEqual(serviceOrder);
    // A stale row shows its data date instead of the employee; others the name after the last "-".
    const subs = await table.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.querySelector(".acct-sub")?.textContent ?? ""));
    expect(subs[0]).toBe("小柯");
    expect(subs[2]).toMatch(/^\d{2}-\d{2}$|^\d{4}-\d{2}-\d{2}$/);
    // A logged-out row without values shows its status across the cells.
    expect(await table.locator("tbody tr").nth(3).locator("td").allTextContents()).toEqual(["掉登录"]);
    const accountRequests = () => ctx.service.seen(`/api/projects/${pid}/panel/accounts`).map((r) => r.search);
    const before = accountRequests().length;
    const header = table.getByRole("button", { name: "粉丝" });
    const key = `kavro:task-accounts-sort:${pid}`;

    await header.click();
    await expect.poll(() => platformsOf(table)).toEqual(["抖音", "小红书", "哔哩哔哩", "微博"]);
    expect(JSON.parse((await page.evaluate((k) => localStorage.getItem(k), key))!)).toEqual({ key: "followers", desc: true });
    await header.click();
    await expect.poll(() => platformsOf(table)).toEqual(["哔哩哔哩", "小红书", "抖音", "微博"]);
    await header.click();
    await expect.poll(() => platformsOf(table)).toEqual(serviceOrder);
    expect(await page.evaluate((k) => localStorage.getItem(k), key)).toBeNull();
    expect(accountRequests().slice(before)).toEqual([
      "?range=7d&limit=10&sort=followers&desc=true",
      "?range=7d&limit=10&sort=followers&desc=false",
    ]);
    await page.close();
  });

  it("a dataset table starts on its time field and a header click only flips; unknown columns are left out", async () => {
    const { page, pid, pane } = await panelPage();
    const card = item(pane, "销售明细").getByRole("region", { name: "销售明细" });
    await card.locator("tbody tr").first().waitFor();
    expect(await card.locator("thead th").allTextContents()).toEqual(["", "日期", "产品", "金额", "件数", "转化率"]);
    // The table's pages (the chart views load the same dataset without paging or in smaller pages).
    const rows = () =>
      ctx.service
        .seen(`/api/projects/${pid}/datasets/sales`)
        .filter((r) => r.query.page && r.query.size === "20")
        .map((r) => `${r.query.sort}:${r.query.order}`);
    expect(rows()[0]).toBe("day:desc");
    const amount = card.getByRole("button", { name: "金额" });
    for (const order of ["desc", "asc", "desc"]) {
      await amount.click();
      await waitFor(() => rows().at(-1) === `amount:${order}`, `amount ${order}`);
    }
    await expect.poll(() => card.locator("th[aria-sort]").evaluateAll((ths) => ths.map((th) => `${th.textContent}:${th.getAttribute("aria-sort")}`))).toEqual(["金额:descending"]);
    expect(rows().slice(1)).toEqual(["amount:desc", "amount:asc", "amount:desc"]);
    await page.close();
  });

  it("filters by a numeric comparison and by emptiness, and deletes the selected rows", async () => {
    const { page, pid, pane } = await panelPage();
    const card = item(pane, "销售明细").getByRole("region", { name: "销售明细" });
    await card.locator("tbody tr").first().waitFor();
    await card.getByRole("button", { name: "筛选" }).click();
    const builder = card.getByRole("group", { name: "筛选条件" });
    await builder.getByLabel("列").selectOption({ label: "件数" });
    await builder.getByLabel("条件").selectOption({ label: ">" });
    await builder.getByLabel("值").fill("60");
    await builder.getByLabel("值").press("Enter");
    await builder.getByLabel("列").selectOption({ label: "产品" });
    await builder.getByLabel("条件").selectOption({ label: "不为空" });
    expect(await builder.getByLabel("值").count()).toBe(0);
    await builder.getByRole("button", { name: "添加筛选" }).click();
    const chips = card.getByRole("list", { name: "筛选" }).locator("li");
    await expect.poll(() => chips.allTextContents()).toEqual(["件数 > 60", "产品 不为空"]);
    const last = () => ctx.service.seen(`/api/projects/${pid}/datasets/sales`).at(-1)!.query;
    await waitFor(() => last().filters?.includes("not_empty") ?? false, "both filters");
    expect(JSON.parse(last().filters!)).toEqual([
      { col: "units", op: "gt", value: 60 },
      { col: "product", op: "not_empty" },
    ]);
    expect(last().page).toBe("1");
    const units = await card.locator("tbody tr").evaluateAll((rs) => rs.map((r) => Number(r.children[4].textContent!.replace(/,/g, ""))));
    expect(units.length).toBeGreaterThan(0);
    expect(units.every((u) => u > 60)).toBe(true);
    await chips.first().getByRole("button", { name: "去掉这个筛选" }).click();
    await expect.poll(() => chips.allTextContents()).toEqual(["产品 不为空"]);
    // The chips change before the table reloads: the rows are picked once the
    // table shows the rows the units filter had hidden.
    await expect
      .poll(async () => (await card.locator("tbody tr").evaluateAll((rs) => rs.map((r) => Number(r.children[4].textContent!.replace(/,/g, ""))))).some((u) => u <= 60), { timeout: 40_000 })
      .toBe(true);

    const before = await card.locator("tbody tr").count();
    // A row is told by all its cells: a product name alone is not unique.
    const rowTexts = () => card.locator("tbody tr").evaluateAll((rs) => rs.map((r) => [...r.children].slice(1).map((c) => c.textContent).join("|")));
    const picked = (await rowTexts()).slice(0, 2);
    await card.getByRole("checkbox", { name: "选中这一行" }).nth(0).check();
    await card.getByRole("checkbox", { name: "选中这一行" }).nth(1).check();
    await card.getByRole("button", { name: "删除选中 2" }).click();
    const dialog = page.getByRole("dialog", { name: "删除 2 行？" });
    await dialog.getByText("销售明细").waitFor();
    await dialog.getByRole("button", { name: "删除" }).click();
    await page.locator("[data-sonner-toast]").filter({ hasText: "已删除" }).waitFor();
    await waitFor(() => ctx.service.seen(`/api/projects/${pid}/datasets/sales/rows`, "DELETE").length > 0, "the delete request");
    const deleted = ctx.service.seen(`/api/projects/${pid}/datasets/sales/rows`, "DELETE");
    expect(deleted).toHaveLength(1);
    expect(deleted[0].json.row_keys).toHaveLength(2);
    await expect.poll(async () => (await rowTexts()).filter((t) => picked.includes(t))).toEqual([]);
    expect(await card.locator("tbody tr").count()).toBeLessThanOrEqual(before);
    await page.close();
  });

  it("a field edit answered 409 warns, reloads the task and shows the fresh value", async () => {
    const pidNext = nextPanelId();
    let fresh = false;
    ctx.service.script("GET", `/api/projects/${pidNext}`, () => ({
      body: { id: pidNext, name: "冲突任务", doc_rev: fresh ? 4 : 3, doc: [{ key: "budget", label: "预算", type: "number", value: fresh ? 250 : 100 }] },
    }));
    ctx.service.script("PATCH", `/api/projects/${pidNext}/doc`, () => {
      fresh = true;
      return { status: 409, body: { error: "版本冲突", code: "conflict" } };
    });
    const { page, pid, pane } = await panelPage();
    expect(pid).toBe(pidNext);
    const input = item(pane, "参数").getByRole("spinbutton", { name: "预算" });
    await expect.poll(() => input.inputValue()).toBe("100");
    await input.fill("120");
    await input.press("Enter");
    await page.locator("[data-sonner-toast]").filter({ hasText: "刚被更新过，已换成最新的值" }).waitFor();
    await expect.poll(() => input.inputValue()).toBe("250");
    expect(ctx.service.seen(`/api/projects/${pid}/doc`, "PATCH").map((r) => r.json)).toEqual([{ set: [{ key: "budget", value: 120 }], remove: [], base_rev: 3 }]);
    await page.close();
  });

  it("two field edits in a row: the second sends the revision the first was answered with, and the fields stay as they were", async () => {
    const pidNext = nextPanelId();
    let rev = 7;
    let budget = 100;
    ctx.service.script("GET", `/api/projects/${pidNext}`, () => ({
      body: { id: pidNext, name: "连改任务", doc_rev: rev, doc: [{ key: "budget", label: "预算", type: "number", value: budget }, { key: "note", label: "备注", type: "text", value: "" }] },
    }));
    ctx.service.script("PATCH", `/api/projects/${pidNext}/doc`, (req: { json: { set: { key: string; value: unknown }[] } }) => {
      const set = req.json.set;
      for (const s of set) if (s.key === "budget") budget = s.value as number;
      return { body: { rev: ++rev, doc: set } };
    });
    const { page, pid, pane } = await panelPage();
    const input = item(pane, "参数").getByRole("spinbutton", { name: "预算" });
    await expect.poll(() => input.inputValue()).toBe("100");
    await input.fill("120");
    await input.press("Enter");
    await waitFor(() => ctx.service.seen(`/api/projects/${pid}/doc`, "PATCH").length === 1, "the first save");
    const note = item(pane, "参数").getByRole("textbox", { name: "备注" });
    await note.fill("上新");
    await note.press("Enter");
    await waitFor(() => ctx.service.seen(`/api/projects/${pid}/doc`, "PATCH").length === 2, "the second save");
    expect(ctx.service.seen(`/api/projects/${pid}/doc`, "PATCH").map((r) => r.json.base_rev)).toEqual([7, 8]);
    await expect.poll(() => input.inputValue()).toBe("120");
    await page.close();
  });

  it("deleting the core item and pressing 撤销 puts it back in its place", async () => {
    const { page, pid, pane } = await panelPage();
    const order = () => pane.locator("[data-item]").evaluateAll((els) => els.map((e) => e.getAttribute("data-item")));
    const start = await order();
    expect(start.slice(0, 3)).toEqual(["attention", "core", "accounts"]);
    // Without notes, outputs or parameters in the document those items are skipped.
    expect(start).not.toContain("notes");
    await menu(pane, "核心指标", "删除");
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "已删除「核心指标」" });
    await toast.waitFor();
    await expect.poll(order).not.toContain("core");
    await toast.getByRole("button", { name: "撤销" }).click();
    await expect.poll(order).toEqual(start);
    // The list is put back before the requests reach the service.
    await expect.poll(() => ctx.service.seen(`/api/projects/${pid}/panel/items/core`, "DELETE").length).toBe(1);
    await expect.poll(() => ctx.service.seen(`/api/projects/${pid}/panel/items/core/restore`, "POST").length).toBe(1);
    await page.close();
  });
});
