// The flow assistant in the editor, in Chromium against the fake service:
// changes it applies are saved and can be taken back to before a message,
// and a turn stops after rounds that change nothing.
import { describe, expect, it } from "vitest";
import { useResetSuite } from "./browser";
import { editorPage, flowDoc, nodeOf, savedDefinitions, waitFor } from "./flow-fixture";

const ctx = useResetSuite("dist");
type Json = Record<string, unknown>;
const open = (seed: Json[]) => editorPage(ctx, seed);
const saved = (id: string) => savedDefinitions(ctx.service, id);
const node = nodeOf;

describe("flow assistant", () => {
  it("a node the assistant adds is saved at once, and 撤回到这句话之前 restores the flow as it was and saves it", async () => {
    const { page, store, editor } = await open([{ id: "tpl_j", name: "助手", definition: flowDoc("助手", [], [], [{ key: "topic", label: "主题", type: "text" }]) }]);
    const args = { add_nodes: [{ id: "w1", type: "write", label: "助手加的" }], add_edges: [{ from: ["n1", "topic"], to: ["w1", "topic"] }] };
    store.turns.push(
      { role: "assistant", content: "我来加。", tool_calls: [{ id: "c1", function: { name: "apply_changes", arguments: JSON.stringify(args) } }] },
      { role: "assistant", content: "加好了。" },
    );
    await editor.getByRole("button", { name: "创作流助手" }).click();
    const panel = editor.getByRole("dialog", { name: "创作流助手" });
    await panel.getByText("想搭一个什么样的创作流？").waitFor();
    await panel.getByRole("textbox", { name: "说说要做什么" }).fill("加一个写文案");
    await panel.getByRole("textbox", { name: "说说要做什么" }).press("Enter");
    await panel.getByText("加好了。").waitFor();
    await node(editor, "助手加的").waitFor();
    // The canvas shows the change before its save reaches the service.
    await waitFor(() => saved("tpl_j").length > 0, "the assistant's change to be saved");
    expect(saved("tpl_j")[0].nodes.map((n) => n.id)).toEqual(["n1", "n2", "w1"]);
    const result = JSON.parse(((store.turnBodies[1].messages as Json[])[0].content as string) ?? "{}");
    expect(result).toMatchObject({ ok: true, applied: { nodes_added: 1, edges_added: 1 }, skipped: [] });
    expect(await panel.getByRole("button", { name: /改画布：加 1 个节点、连 1 条线/ }).count()).toBe(1);
    await panel.getByRole("button", { name: "撤回到这句话之前" }).click();
    await page.getByText("已撤回到这句话之前").waitFor();
    await waitFor(() => saved("tpl_j").length === 2, "the restored flow to be saved");
    expect(saved("tpl_j")[1].nodes.map((n) => n.id)).toEqual(["n1", "n2"]);
    expect(saved("tpl_j")[1].edges).toEqual([]);
    expect(await node(editor, "助手加的").count()).toBe(0);
    await page.close();
  });

  it("the assistant stops after three rounds that change nothing, with its notice", async () => {
    const { page, store, editor } = await open([{ id: "tpl_h", name: "助手", definition: flowDoc("助手") }]);
    const call = (i: number) => ({
      role: "assistant",
      content: `第 ${i} 次`,
      tool_calls: [{ id: `c${i}`, function: { name: "apply_changes", arguments: JSON.stringify({ add_nodes: [{ id: `x${i}`, type: "nope" }] }) } }],
    });
    store.turns.push(call(1), call(2), call(3), { role: "assistant", content: "不该到这里" });
    await editor.getByRole("button", { name: "创作流助手" }).click();
    const panel = editor.getByRole("dialog", { name: "创作流助手" });
    await panel.getByText("想搭一个什么样的创作流？").waitFor();
    await panel.getByRole("textbox", { name: "说说要做什么" }).fill("加一个节点");
    await panel.getByRole("button", { name: "发送" }).click();
    await panel.getByText("连续几次都没能改动画布，先停在这里").waitFor();
    expect(store.turnBodies).toHaveLength(3);
    const second = store.turnBodies[1].messages as Json[];
    expect(second).toEqual([{ role: "tool", tool_call_id: "c1", content: expect.stringContaining("没有 nope 这种节点") }]);
    expect(await panel.locator(".fa-tool[data-status='failed']").count()).toBe(3);
    expect(saved("tpl_h")).toEqual([]);
    await page.close();
  });
});
