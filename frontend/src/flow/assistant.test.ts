import { describe, expect, it } from "vitest";
import { applyChanges, NOT_AN_OBJECT, placeNodes, runTurnLoop, STOPPED_RESULT, toolCallTitle, type Message, type ToolOutput } from "./assistant";
import { catalog, doc, node, wire } from "./fixture.test-data";

const base = () =>
  doc(
    [node("n1", "start", { position: [0, 0] }), node("n2", "end", { position: [900, 0] }), node("n3", "write", { position: [300, 0] }), node("n4", "box", { position: [300, 400], size: [560, 320] })],
    [wire("n1.topic", "n3.topic")],
    [{ key: "topic", type: "text" }],
  );

describe("apply_changes", () => {
  it("a node put into something that is not a container is refused, and so is a wire to it", () => {
    const r = applyChanges(base(), catalog, {
      add_nodes: [{ id: "x1", type: "write", parent: "n3" }],
      add_edges: [{ from: ["n3", "text"], to: ["x1", "topic"] }],
    });
    expect(r.skipped).toEqual([
      { what: "加节点 x1", reason: "n3 不是框" },
      { what: "连线 n3.text → x1.topic", reason: "节点不存在" },
    ]);
    expect(r.changed).toBe(false);
  });

  it.each([
    ["the start node may not go", { delete_nodes: ["n1", "zz"] }, [{ what: "删除节点 n1", reason: "开始节点不能删" }, { what: "删除节点 zz", reason: "节点不存在" }]],
    [
      "node ids and types are checked",
      { add_nodes: [{ type: "write" }, { id: "a b", type: "write" }, { id: "s", type: "start" }, { id: "h", type: "secret" }, { id: "n3", type: "write" }] },
      [
        { what: "加节点 ?", reason: "缺 id" },
        { what: "加节点 a b", reason: "id 只能用英文字母、数字、- _" },
        { what: "加节点 s", reason: "开始节点只能有一个" },
        { what: "加节点 h", reason: "没有 secret 这种节点" },
        { what: "加节点 n3", reason: "id 已经有了" },
      ],
    ],
    [
      "inputs are checked together",
      { inputs: [{ key: "1x", type: "text" }, "x", { key: "g", type: "group" }, { key: "s", type: "select" }] },
      [{ what: "inputs", reason: "第 1 个输入：key 要是英文字母、数字、下划线；第 2 个输入：不是对象；第 3 个输入：一组媒体要给 accept；第 4 个输入：选项类型要给 options" }],
    ],
    ["repeated input keys", { inputs: [{ key: "a", type: "text" }, { key: "a", type: "bool" }] }, [{ what: "inputs", reason: "key 有重复" }]],
    ["a container may not go into itself", { update_nodes: [{ id: "n4", parent: "n4" }, { id: "n1", params: {} }] }, [{ what: "改节点 n4", reason: "不能放进自己里面" }, { what: "改节点 n1", reason: "开始节点没有参数，输入用 inputs 改" }]],
    ["wires in another form", { delete_edges: [{ from: "n1", to: ["n3", "topic"] }, { from: ["n3", "text"], to: ["n2", "media"] }] }, [{ what: "连线", reason: "from、to 要写成 [节点 id, 端口]" }, { what: "连线 n3.text → n2.media", reason: "没有这条线" }]],
  ])("%s", (_name, args, skipped) => {
    const r = applyChanges(base(), catalog, args);
    expect(r.skipped).toEqual(skipped);
  });

  it("moving a node into a container drops its wires, and a new node is placed right of what feeds it", () => {
    const r = applyChanges(base(), catalog, {
      update_nodes: [{ id: "n3", parent: "n4", params: { prompt: "写" } }],
      add_nodes: [{ id: "w2", type: "write", params: { prompt: null } }],
      add_edges: [{ from: ["n1", "topic"], to: ["w2", "topic"] }],
    });
    expect(r.skipped).toEqual([]);
    expect(r.applied).toMatchObject({ nodes_added: 1, nodes_updated: 1, edges_added: 1 });
    const moved = r.doc.nodes.find((n) => n.id === "n3")!;
    expect(moved.parent).toBe("n4");
    expect(moved.params!.prompt).toBe("写");
    expect(moved.position).toEqual([150, 60]);
    expect(r.doc.edges).toEqual([wire("n1.topic", "w2.topic")]);
    // The start node is 300 wide: 100 px right of it, level with its top.
    expect(r.doc.nodes.find((n) => n.id === "w2")!.position![0]).toBe(400);
  });

  it("a flow that held only its start and end nodes is laid out in columns", () => {
    const d = doc([node("n1", "start", { position: [50, 50] }), node("n2", "end", { position: [60, 60] })], [], [{ key: "topic", type: "text" }]);
    const r = applyChanges(d, catalog, { add_nodes: [{ id: "w", type: "write" }], add_edges: [{ from: ["n1", "topic"], to: ["w", "topic"] }, { from: ["w", "text"], to: ["n2", "media"] }] });
    // The start node is 300 wide: the next column is 400 px further, then 360.
    expect(r.doc.nodes.map((n) => n.position)).toEqual([[0, 0], [760, 0], [400, 0]]);
  });

  it("a container grows to hold what was placed in it", () => {
    const d = doc([node("n4", "box", { position: [0, 0], size: [560, 320] }), node("w", "write", { parent: "n4", position: undefined })]);
    const out = placeNodes(d, catalog, false, { w: [260, 400] });
    expect(out.nodes[0].size).toEqual([150 + 260 + 24 + 140, 60 + 400 + 24 + 69]);
  });
});

const call = (id: string, name: string, args: string) => ({ id, function: { name, arguments: args } });

async function loop(answers: Message[], tool: (name: string, args: Record<string, unknown>, i: number) => Promise<ToolOutput> | ToolOutput, signal = new AbortController().signal) {
  const sent: Message[][] = [];
  let calls = 0;
  const result = await runTurnLoop({
    pending: [{ role: "user", content: "做" }],
    signal,
    send: async (m) => {
      sent.push(m);
      return answers.shift() ?? { role: "assistant", content: "完" };
    },
    runTool: async (name, args) => tool(name, args, calls++),
  });
  return { ...result, sent };
}

const failing: ToolOutput = { output: { ok: false }, ok: false, write: false };

describe("turn loop", () => {
  it("arguments that are a JSON array are not run and count as a failure: three in a row stop with invalid", async () => {
    const answers = [1, 2, 3].map((i) => ({ role: "assistant" as const, tool_calls: [call(`c${i}`, "apply_changes", "[1]")] }));
    let ran = 0;
    const r = await loop(answers, () => {
      ran++;
      return failing;
    });
    expect(ran).toBe(0);
    expect(r.reason).toBe("invalid");
    expect(r.sent).toHaveLength(3);
    expect(r.unsent).toEqual([{ role: "tool", tool_call_id: "c3", content: JSON.stringify(NOT_AN_OBJECT) }]);
  });

  it("four rounds without a change stop with idle; a success resets the failure count", async () => {
    const answers = [1, 2, 3, 4].map((i) => ({ role: "assistant" as const, tool_calls: [call(`c${i}`, "get_run", "")] }));
    const r = await loop(answers, () => ({ output: { state: null }, ok: true, write: false }));
    expect(r.reason).toBe("idle");
  });

  it("stopping during the second of three calls lets it finish; the third gets the stopped result and both are kept for the next message", async () => {
    const ctrl = new AbortController();
    const answers: Message[] = [{ role: "assistant", tool_calls: [call("a", "apply_changes", "{}"), call("b", "apply_changes", "{}"), call("c", "apply_changes", "{}")] }];
    const r = await loop(
      answers,
      (_n, _a, i) => {
        if (i === 1) ctrl.abort();
        return { output: { ok: true, n: i }, ok: true, write: true };
      },
      ctrl.signal,
    );
    expect(r.reason).toBe("aborted");
    expect(r.unsent.map((m) => [m.tool_call_id, JSON.parse(m.content!)])).toEqual([
      ["a", { ok: true, n: 0 }],
      ["b", { ok: true, n: 1 }],
      ["c", STOPPED_RESULT],
    ]);
  });

  it("names the canvas changes of a call", () => {
    expect(toolCallTitle(call("x", "apply_changes", JSON.stringify({ add_nodes: [{}, {}], delete_edges: [{}], name: "新" })))).toBe("改画布：加 2 个节点、断 1 条线、改名称");
    expect(toolCallTitle(call("x", "apply_changes", "{}"))).toBe("改画布");
  });
});
