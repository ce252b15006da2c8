// Editing on the flow editor's canvas in Chromium against the fake service:
// wiring, pasting, undoing a removed container and renaming an input key.
import { describe, expect, it } from "vitest";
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
