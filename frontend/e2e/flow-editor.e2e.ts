// The flow editor in Chromium against the fake service: a stale version
// reloaded, closing after a failed save, built-in flows, dragging a node out
// of its container.
import { describe, expect, it } from "vitest";
import { useResetSuite } from "./browser";
import { center, editorPage, flowDoc, nodeOf, savedDefinitions, waitFor } from "./flow-fixture";

const ctx = useResetSuite("dist");
type Json = Record<string, unknown>;
const open = (seed: Json[]) => editorPage(ctx, seed);
const saved = (id: string) => savedDefinitions(ctx.service, id);
const node = nodeOf;

describe("flow editor", () => {
  it("a save answered 409 stale shows the service's version and empties the undo history", async () => {
    const { page, store, editor } = await open([{ id: "tpl_a", name: "口播", definition: flowDoc("口播") }]);
    store.changeElsewhere("tpl_a", (d) => ({ ...d, nodes: [...(d.nodes as Json[]), { id: "n3", type: "write", label: "别处加的", position: [400, 100] }] }));
    await editor.getByRole("textbox", { name: "创作流名称" }).fill("口播新版");
    await page.getByText("创作流在别处有更新").waitFor();
    await node(editor, "别处加的").waitFor();
    expect(await editor.getByRole("textbox", { name: "创作流名称" }).inputValue()).toBe("口播");
    await editor.locator(".react-flow__pane").click({ position: { x: 600, y: 500 } });
    await page.keyboard.press("Control+z");
    await page.waitForTimeout(1200);
    expect(await editor.getByRole("textbox", { name: "创作流名称" }).inputValue()).toBe("口播");
    expect(saved("tpl_a")).toHaveLength(1);
    await page.close();
  });

  it("closing after a failed save asks first, and 不保存关闭 closes", async () => {
    const { page, store, editor } = await open([{ id: "tpl_b", name: "图文", definition: flowDoc("图文") }]);
    store.failSaves(10, 500, { error: "数据库忙" });
    await editor.getByRole("textbox", { name: "创作流名称" }).fill("图文二");
    await editor.getByRole("button", { name: "保存失败，重试" }).waitFor();
    await editor.getByRole("button", { name: "关闭" }).click();
    const ask = page.getByRole("dialog", { name: "关闭创作流" });
    await ask.getByText("最近的修改没有保存上，关闭后会丢失。").waitFor();
    expect(saved("tpl_b").length).toBe(2);
    await ask.getByRole("button", { name: "不保存关闭" }).click();
    await editor.waitFor({ state: "detached" });
    await page.close();
  });

  it("in a built-in flow Delete removes nothing, the node menu holds only the cache actions, and 复制后编辑 opens the copy", async () => {
    const def = flowDoc("官方口播", [{ id: "n3", type: "write", position: [400, 100] }]);
    const { page, editor } = await open([{ id: "tpl_c", name: "官方口播", builtin: true, definition: def }]);
    await editor.getByText("内置").waitFor();
    await node(editor, "写文案").locator(".fe-node-title").click();
    await page.keyboard.press("Delete");
    await page.waitForTimeout(300);
    expect(await node(editor, "写文案").count()).toBe(1);
    await node(editor, "写文案").getByRole("button", { name: "更多" }).click();
    const menu = page.getByRole("menu");
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["查看缓存", "清除缓存"]);
    await page.keyboard.press("Escape");
    await editor.getByRole("button", { name: "复制后编辑" }).click();
    await page.getByText("已复制").waitFor();
    await waitFor(() => ctx.service.seen("/api/templates/tpl_c_copy").length > 0, "the copy to load");
    const name = page.getByRole("dialog", { name: "编辑创作流" }).getByRole("textbox", { name: "创作流名称" });
    await name.waitFor();
    expect(await name.inputValue()).toBe("官方口播");
    expect(saved("tpl_c")).toEqual([]);
    await page.close();
  });

  it("dragging a node out of its container with Control held puts it at the top level and removes its wires", async () => {
    const def = flowDoc(
      "拖出",
      [
        { id: "n3", type: "each", position: [300, 40], size: [560, 320] },
        { id: "n4", type: "write", label: "框里的", parent: "n3", position: [40, 100] },
      ],
      [{ from: ["n1", "topic"], to: ["n4", "topic"] }],
      [{ key: "topic", label: "主题", type: "text" }],
    );
    const { page, editor } = await open([{ id: "tpl_i", name: "拖出", definition: def }]);
    const title = node(editor, "框里的").locator(".fe-node-title");
    const at = await center(title);
    await page.keyboard.down("Control");
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 20, at.y + 200, { steps: 5 });
    await page.mouse.move(at.x + 40, at.y + 420, { steps: 10 });
    await page.mouse.up();
    await page.keyboard.up("Control");
    await waitFor(() => saved("tpl_i").length > 0, "the move to be saved");
    const doc = saved("tpl_i").at(-1)!;
    const moved = doc.nodes.find((n) => n.id === "n4")!;
    expect(moved.parent).toBeUndefined();
    expect(doc.edges).toEqual([]);
    await page.close();
  });

  it("a node of many items reopened after a finished run counts its items as the run's record does", async () => {
    // The record keeps each node's counts, not each item's result: a node of
    // 40 items (cells when followed live) and one of 60 (a bar).
    const def = flowDoc("批量出图", [
      { id: "n3", type: "image", label: "四十张", position: [400, 0] },
      { id: "n4", type: "image", label: "六十张", position: [400, 400] },
    ]);
    const last_run = {
      id: "run_1",
      state: "done",
      progress: {
        nodes: {
          n2: { state: "done", total: 1, done: 1, failed: 0 },
          n3: { state: "done", total: 40, done: 37, failed: 3 },
          n4: { state: "done", total: 60, done: 45, failed: 15 },
        },
      },
      outputs: {},
      created_at: "2026-12-15T08:00:00Z",
    };
    const { page, editor } = await open([{ id: "tpl_many", name: "批量出图", definition: def, last_run }]);
    for (const [title, done, failed] of [
      ["四十张", 37, 3],
      ["六十张", 45, 15],
    ] as const) {
      const run = node(editor, title).locator(".fe-run");
      await run.locator(".fe-run-text").filter({ hasText: `完成 ${done}/${done + failed}` }).waitFor();
      await run.getByText(`完成 ${done} · 失败 ${failed} · 等待 0`, { exact: true }).waitFor();
      // The bar as drawn: green for the done share, red for the failed share, nothing left grey.
      const bar = (await run.locator(".fe-bar").boundingBox())!;
      const green = (await run.locator(".fe-bar .fe-cell-done").boundingBox())!;
      const red = (await run.locator(".fe-bar .fe-cell-failed").boundingBox())!;
      expect(green.width / bar.width).toBeCloseTo(done / (done + failed), 2);
      expect(red.width / bar.width).toBeCloseTo(failed / (done + failed), 2);
      expect(await run.locator(".fe-cell-pending").count()).toBe(0);
    }
    await page.close();
  });
});
