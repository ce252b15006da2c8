// Editing on the flow editor's canvas in Chromium against the fake service:
// wiring, pasting, undoing a removed container and renaming an input key;
// the add-node menu and the node toolbar at the editor's edges.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { loadCatalog } from "../../tests/fake-service/flow-routes.mjs";
import { useResetSuite } from "./browser";
import { center, editorPage, flowDoc, nodeOf, savedDefinitions, waitFor } from "./flow-fixture";

const ctx = useResetSuite("dist");
type Json = Record<string, unknown>;
const open = (seed: Json[]) => editorPage(ctx, seed);
const saved = (id: string) => savedDefinitions(ctx.service, id);
const node = nodeOf;

describe("flow canvas", () => {
  it("while a wire is dragged, ports that may not take it fade and the ones that may pulse; dropping wires it", async () => {
    const def = flowDoc("配图", [
      { id: "n3", type: "image", position: [300, 300] },
      { id: "n4", type: "write", position: [600, 40] },
    ]);
    const { page, editor } = await open([{ id: "tpl_d", name: "配图", definition: def }]);
    const from = node(editor, "生成图片").locator(".react-flow__handle[data-handleid='o:image']");
    const topic = node(editor, "写文案").locator(".react-flow__handle[data-handleid='i:topic']");
    const media = node(editor, "存进素材库").locator(".react-flow__handle[data-handleid='i:media']");
    const start = await center(from);
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move(start.x + 60, start.y + 40, { steps: 5 });
    await editor.locator(".fe-port-invalid").first().waitFor();
    expect(await topic.getAttribute("data-valid")).toBe("invalid");
    // The fade is a short transition: wait for where it ends.
    await expect.poll(() => topic.evaluate((el) => getComputedStyle(el).opacity)).toBe("0.2");
    expect(await media.getAttribute("data-valid")).toBe("valid");
    const to = await center(media);
    await page.mouse.move(to.x, to.y, { steps: 8 });
    await page.mouse.up();
    await waitFor(() => saved("tpl_d").length > 0, "a save");
    expect(saved("tpl_d").at(-1)!.edges).toEqual([{ from: ["n3", "image"], to: ["n2", "media"] }]);
    expect(await editor.locator(".fe-port-invalid").count()).toBe(0);
    await page.close();
  });

  it("pasting the same node three times places the copies 40, 80 and 120 px from the original", async () => {
    const def = flowDoc("复制", [{ id: "n3", type: "write", label: "原稿", position: [300, 100], params: { prompt: "写 {{n3.text}}" } }]);
    const { page, editor } = await open([{ id: "tpl_e", name: "复制", definition: def }]);
    await node(editor, "原稿").locator(".fe-node-title").click();
    await page.keyboard.press("Control+c");
    for (let i = 0; i < 3; i++) await page.keyboard.press("Control+v");
    await waitFor(() => (saved("tpl_e").at(-1)?.nodes.length ?? 0) === 6, "the pasted nodes to be saved");
    const nodes = saved("tpl_e").at(-1)!.nodes.filter((n) => n.label === "原稿");
    expect(nodes.map((n) => [n.id, n.position])).toEqual([
      ["n3", [300, 100]],
      ["n4", [340, 140]],
      ["n5", [380, 180]],
      ["n6", [420, 220]],
    ]);
    expect(nodes.map((n) => (n.params as Json).prompt)).toEqual(["写 {{n3.text}}", "写 {{n4.text}}", "写 {{n5.text}}", "写 {{n6.text}}"]);
    await page.close();
  });

  it("removing a container removes what it holds with their wires, and one undo brings all back", async () => {
    const def = flowDoc(
      "逐项",
      [
        { id: "n3", type: "each", position: [300, 60], size: [560, 320] },
        { id: "n4", type: "write", parent: "n3", position: [40, 120] },
        { id: "n5", type: "image", parent: "n3", position: [300, 120] },
      ],
      [{ from: ["n4", "text"], to: ["n5", "prompt"] }],
    );
    const { page, editor } = await open([{ id: "tpl_f", name: "逐项", definition: def }]);
    await node(editor, "逐项处理").locator(".fe-node-title").first().click();
    await page.keyboard.press("Delete");
    await waitFor(() => saved("tpl_f").length === 1, "the removal to be saved");
    expect(saved("tpl_f")[0].nodes.map((n) => n.id)).toEqual(["n1", "n2"]);
    expect(saved("tpl_f")[0].edges).toEqual([]);
    expect(await node(editor, "写文案").count()).toBe(0);
    await page.keyboard.press("Control+z");
    await node(editor, "写文案").waitFor();
    await waitFor(() => saved("tpl_f").length === 2, "the undo to be saved");
    const back = saved("tpl_f")[1];
    expect(back.nodes.map((n) => [n.id, n.parent ?? null])).toEqual([
      ["n1", null],
      ["n2", null],
      ["n3", null],
      ["n4", "n3"],
      ["n5", "n3"],
    ]);
    expect(back.edges).toEqual([{ from: ["n4", "text"], to: ["n5", "prompt"] }]);
    await page.close();
  });

  it("renaming an input key rewrites every reference to it and keeps the wire from the start node", async () => {
    const def = flowDoc(
      "选题",
      [{ id: "n3", type: "write", position: [400, 100], params: { prompt: "写 {{ input.topic }} 和 {{input.topic|index}}" } }],
      [{ from: ["n1", "topic"], to: ["n3", "topic"] }],
      [{ key: "topic", label: "主题", type: "text" }],
    );
    const { page, editor } = await open([{ id: "tpl_g", name: "选题", definition: def }]);
    await editor.getByRole("button", { name: "编辑参数" }).click();
    const dialog = page.getByRole("dialog", { name: "输入参数" });
    await dialog.getByRole("textbox", { name: "键名" }).fill("subject");
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await waitFor(() => saved("tpl_g").length > 0, "a save");
    const doc = saved("tpl_g").at(-1)! as unknown as { nodes: Json[]; edges: Json[]; inputs: Json[] };
    expect(doc.inputs).toEqual([{ key: "subject", label: "主题", type: "text" }]);
    expect((doc.nodes.find((n) => n.id === "n3")!.params as Json).prompt).toBe("写 {{ input.subject }} 和 {{input.subject|index}}");
    expect(doc.edges).toEqual([{ from: ["n1", "subject"], to: ["n3", "topic"] }]);
    await page.close();
  });
});

interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
const rectOf = (l: Locator): Promise<Rect> =>
  l.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });
/** How far each side of `inner` lies inside `outer` (negative: past that edge). */
const room = (inner: Rect, outer: Rect) => ({
  left: inner.left - outer.left,
  top: inner.top - outer.top,
  right: outer.right - inner.right,
  bottom: outer.bottom - inner.bottom,
});
/** Whether the page shows each of these elements at its centre (nothing covers or clips it there). */
const shownAtCentre = (list: Locator) =>
  list.evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === el || el.contains(hit));
    }),
  );

describe("at the editor's edges (a 1328×768 window)", () => {
  it("添加节点 opened by a right click anywhere on the canvas, its lower half too, lies wholly inside the editor", async () => {
    // The catalog the service ships, whose palette fills the menu's whole height.
    ctx.service.script("GET", "/api/template-catalog", () => loadCatalog());
    const { page, editor } = await open([{ id: "tpl_menu", name: "空白", definition: flowDoc("空白") }]);
    expect(page.viewportSize()).toEqual({ width: 1328, height: 768 });
    const editorBox = await rectOf(editor);
    const canvas = await rectOf(editor.locator(".react-flow"));
    const menu = page.getByRole("menu", { name: "添加节点" });
    // Points on the bare canvas: low in the middle, in the lower corners, high up on the right.
    const points = [
      { x: (canvas.left + canvas.right) / 2, y: canvas.bottom - 12 },
      { x: canvas.left + 200, y: canvas.bottom - 60 },
      { x: canvas.right - 12, y: canvas.bottom - 150 },
      { x: canvas.right - 12, y: canvas.top + 12 },
    ];
    for (const at of points) {
      expect(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.classList.contains("react-flow__pane"), at), `bare canvas at ${at.x},${at.y}`).toBe(true);
      await page.mouse.click(at.x, at.y, { button: "right" });
      await menu.waitFor();
      const box = await rectOf(menu);
      // The whole palette: as tall as the menu may be.
      expect(box.bottom - box.top).toBeGreaterThan(400);
      const r = room(box, editorBox);
      expect(Math.min(r.left, r.top, r.right, r.bottom), `menu opened at ${at.x},${at.y}: ${JSON.stringify(r)}`).toBeGreaterThanOrEqual(8);
      // As near the pointer as that allows: its corner at the pointer, moved only as far as it had to.
      expect(box.left).toBe(Math.min(at.x, editorBox.right - 8 - (box.right - box.left)));
      expect(box.top).toBe(Math.min(at.y, editorBox.bottom - 8 - (box.bottom - box.top)));
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("搜索节点");
      await page.keyboard.press("Escape");
      await expect.poll(() => menu.count()).toBe(0);
    }
    await page.close();
  });

  it("a selected node's toolbar near an edge of the canvas, or partly past it, lies inside the canvas with all its buttons shown", async () => {
    // At zoom 0.8 from (40, 40): a node at x -60 starts 8 px past the canvas's
    // left edge, one at x 1400 ends past its right edge, one at y -60 starts
    // 8 px above its top (no room above for the toolbar).
    const cases = [
      ["左边", [-60, 300]],
      ["右边", [1400, 300]],
      ["顶上", [420, -60]],
      ["中间", [420, 300]],
    ] as const;
    const def = flowDoc(
      "靠边",
      cases.map(([label, position], i) => ({ id: `n${i + 3}`, type: "image", label, position })),
    );
    const { page, editor } = await open([{ id: "tpl_edges", name: "靠边", definition: def }]);
    const canvas = await rectOf(editor.locator(".react-flow"));
    const toolbar = editor.getByRole("toolbar", { name: "节点操作" });
    for (const [label] of cases) {
      const title = node(editor, label).locator(".fe-node-title");
      await title.click({ position: { x: 12, y: 6 } });
      await expect.poll(() => toolbar.getByRole("button").allTextContents()).toEqual(["出错时", "查看缓存", "清除缓存", "复制一份", "删除"]);
      // Placed after the view and the node are drawn: the same box on two looks in a row.
      let last = "";
      await expect
        .poll(async () => {
          const before = last;
          last = JSON.stringify(await rectOf(toolbar));
          return last === before;
        })
        .toBe(true);
      const bar = await rectOf(toolbar);
      const r = room(bar, canvas);
      expect(Math.min(r.left, r.top, r.right, r.bottom), `toolbar of ${label}: ${JSON.stringify(r)}`).toBeGreaterThanOrEqual(8);
      expect(await shownAtCentre(toolbar.getByRole("button")), `toolbar of ${label}`).toEqual([true, true, true, true, true]);
      // Beside its node: above it, or below it where there is no room above.
      const box = await rectOf(node(editor, label));
      if (label === "顶上") expect(bar.top).toBeGreaterThanOrEqual(box.bottom);
      else expect(bar.bottom).toBeLessThanOrEqual(box.top);
      expect(bar.right > box.left && bar.left < box.right, `toolbar of ${label} overlaps its node sideways`).toBe(true);
      if (label === "中间") expect(Math.abs((bar.left + bar.right) / 2 - (box.left + box.right) / 2)).toBeLessThan(1);
    }
    // Its buttons work where they were moved to: 复制一份 on the node past the left edge.
    await node(editor, "左边").locator(".fe-node-title").click({ position: { x: 12, y: 6 } });
    await toolbar.getByRole("button", { name: "复制一份" }).click();
    await waitFor(() => (saved("tpl_edges").at(-1)?.nodes.filter((n) => n.label === "左边").length ?? 0) === 2, "the copy to be saved");
    // A node dragged out of view with the canvas takes its toolbar with it, rather than leaving it at the edge.
    await node(editor, "中间").locator(".fe-node-title").click({ position: { x: 12, y: 6 } });
    await toolbar.waitFor();
    const from = { x: canvas.left + 600, y: canvas.bottom - 80 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x - 900, from.y, { steps: 10 });
    await page.mouse.up();
    await expect.poll(async () => (await rectOf(node(editor, "中间"))).right).toBeLessThan(canvas.left);
    await expect.poll(async () => (await rectOf(toolbar)).right).toBeLessThan(canvas.left);
    await page.close();
  });
});
