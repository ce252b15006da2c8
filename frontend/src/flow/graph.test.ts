import { describe, expect, it } from "vitest";
import { catalog, doc, node, wire } from "./fixture.test-data";
import { checkWire, isVisibleParam, referenceCandidates, shapeProblems, wireCandidates } from "./graph";
import type { FlowNode, TemplateDocument } from "./types";

const inputs = [
  { key: "topic", label: "主题", type: "text" },
  { key: "photos", label: "照片", type: "group", accept: ["image"] },
];

// n1 start, n2 pick, n3 cut, n4 write, n5 split; boxes b1 (holding i1 pick, i2 write) and b2 (holding j1 pick).
function world(extraEdges = [] as ReturnType<typeof wire>[], params: Record<string, Record<string, unknown>> = {}): TemplateDocument {
  const nodes: FlowNode[] = [
    node("n1", "start"),
    node("n2", "pick"),
    node("n3", "cut"),
    node("n4", "write"),
    node("n5", "split"),
    node("b1", "box"),
    node("i1", "pick", { parent: "b1" }),
    node("i2", "write", { parent: "b1" }),
    node("b2", "box"),
    node("j1", "pick", { parent: "b2" }),
  ].map((n) => (params[n.id] ? { ...n, params: params[n.id] } : n));
  return doc(nodes, extraEdges, inputs);
}

const twentyClips = Array.from({ length: 20 }, (_, i) => wire("n2.best", `n3.${i === 0 ? "clip" : `clip${i + 1}`}`));

describe("wire checks", () => {
  it.each<{ name: string; d: TemplateDocument; from: string; to: string; error: string | null }>([
    { name: "into itself", d: world(), from: "n2.best", to: "n2.one", error: "不能接回自己" },
    { name: "from a missing node", d: world(), from: "x9.best", to: "n2.one", error: "节点不存在" },
    { name: "into a missing port", d: world(), from: "n2.best", to: "n3.nothing", error: "端口不存在" },
    { name: "the spare variadic slot", d: world(twentyClips.slice(0, 3)), from: "n2.best", to: "n3.clip4", error: null },
    { name: "a 21st wire into a variadic input", d: world(twentyClips), from: "n2.best", to: "n3.clip21", error: "端口不存在" },
    {
      name: "from inside a box to outside",
      d: world(),
      from: "i1.best",
      to: "n3.clip",
      error: "框里的结果要接到框右边的「收集」，从「结果」出去",
    },
    { name: "between two sibling boxes' insides", d: world(), from: "i1.best", to: "j1.one", error: "这条线跨了两个框" },
    { name: "from outside into a box", d: world(), from: "n2.best", to: "i1.one", error: null },
    { name: "a box's current item to a node inside", d: world(), from: "b1.item", to: "i1.one", error: null },
    { name: "a box's current item to a node outside", d: world(), from: "b1.item", to: "n2.one", error: "框里的结果要接到框右边的「收集」，从「结果」出去" },
    { name: "a kind the input does not take", d: world(), from: "n4.text", to: "n2.one", error: "「素材」收不了这种类型" },
    { name: "a port of any kind into a typed input", d: world(), from: "b1.result", to: "n2.one", error: null },
    { name: "the same wire again", d: world([wire("n2.best", "n3.clip")]), from: "n2.best", to: "n3.clip", error: "已经接了这条线" },
    { name: "a second wire into a collect port", d: world([wire("i1.best", "b1.collect")]), from: "i2.text", to: "b1.collect", error: "「收集」只能接一条线" },
    { name: "a loop through wires", d: world([wire("n4.text", "n5.text")]), from: "n5.lines", to: "n4.topic", error: "连线会绕成一个圈" },
    {
      name: "a loop through a reference",
      d: world([], { n4: { prompt: "接着写 {{ n5.count | input.topic }}" } }),
      from: "n4.text",
      to: "n5.text",
      error: "连线会绕成一个圈",
    },
    {
      name: "references to inputs and the flow name are no dependencies",
      d: world([], { n4: { prompt: "{{input.topic}} {{index}} {{template}}" } }),
      from: "n4.text",
      to: "n5.text",
      error: null,
    },
    {
      name: "a loop between boxes through their insides",
      d: world([wire("b1.result", "n2.one")]),
      from: "n2.best",
      to: "i1.one",
      error: "连线会绕成一个圈",
    },
    {
      name: "a series into a box from outside",
      d: world([wire("n1.topic", "n5.text")]),
      from: "n5.lines",
      to: "i2.topic",
      error: "框外接进框里的只能是单个值或一组，一串要先收成一组",
    },
    { name: "the condition port takes anything", d: world(), from: "n5.count", to: "n2.when", error: null },
  ])("$name", ({ d, from, to, error }) => {
    const [a, b] = from.split(".");
    const [c, e] = to.split(".");
    expect(checkWire(d, catalog, [a, b], [c, e])).toBe(error);
  });

  it("offers as candidates only outputs that pass, ignoring the input's own wires", () => {
    const d = world([wire("n2.best", "i1.one")]);
    const froms = wireCandidates(d, catalog, ["i1", "one"]).map((c) => c.from.join("."));
    expect(froms).toContain("n2.best");
    expect(froms).toContain("b1.item");
    expect(froms).not.toContain("j1.best");
    expect(froms).not.toContain("n4.text");
    expect(froms).not.toContain("i1.best");
  });
});

describe("parameter visibility", () => {
  const spec = catalog.nodes.find((n) => n.type === "write")!;
  const param = (key: string) => spec.params!.find((p) => p.key === key)!;
  const visible = (key: string, params: Record<string, unknown>, edges = [] as ReturnType<typeof wire>[]) => {
    const d = world(edges, { n4: params });
    return isVisibleParam(d, d.nodes.find((n) => n.id === "n4")!, spec, param(key), catalog);
  };

  it.each([
    { key: "style", params: {}, edges: [], shown: false, why: "default mode a is not in [b]" },
    { key: "style", params: { mode: "b" }, edges: [], shown: true, why: "mode b is listed" },
    { key: "style", params: { mode: "{{input.topic}}" }, edges: [], shown: true, why: "mode holds a reference" },
    { key: "tone", params: {}, edges: [], shown: false, why: "default mode a is excluded" },
    { key: "tone", params: { mode: "c" }, edges: [], shown: true, why: "mode c is not excluded" },
    { key: "crop", params: {}, edges: [], shown: false, why: "topic not connected" },
    { key: "crop", params: {}, edges: [wire("n1.topic", "n4.topic")], shown: true, why: "topic connected" },
    { key: "bare", params: {}, edges: [wire("n1.topic", "n4.topic")], shown: false, why: "wants topic unconnected" },
    { key: "typed", params: {}, edges: [wire("n1.topic", "n4.topic")], shown: false, why: "text source, number wanted" },
    { key: "typed", params: {}, edges: [wire("n5.count", "n4.topic")], shown: true, why: "number source" },
    { key: "prompt", params: {}, edges: [], shown: true, why: "no condition" },
  ])("$key: $why", ({ key, params, edges, shown }) => {
    expect(visible(key, params, edges)).toBe(shown);
  });
});

describe("shape problems", () => {
  it.each([
    { name: "a clean flow", edges: [wire("n1.topic", "n5.text"), wire("n5.count", "n4.topic")], keys: [] },
    {
      name: "a series entering a box",
      edges: [wire("n1.topic", "n5.text"), wire("n5.lines", "i2.topic")],
      keys: [["i2:topic:enter", "框外接进框里的只能是单个值或一组，一串要先收成一组"]],
    },
    {
      name: "a series of groups into a single input",
      // b2 runs once per line, so its collected result is a series of groups.
      edges: [wire("n1.topic", "n5.text"), wire("n5.lines", "b2.when"), wire("j1.best", "b2.collect"), wire("b2.result", "n2.one")],
      keys: [["n2:one:nest", "「素材」要单个素材，接进来的是一串素材组"]],
    },
    {
      name: "a box running per group collecting groups",
      edges: [wire("n1.topic", "n5.text"), wire("n5.lines", "b1.when"), wire("n1.photos", "b1.collect")],
      keys: [["b1:collect:boxed", "框在逐组跑，「收集」每一遍又收到一组，收不下来；先在框里收成单个的"]],
    },
    {
      name: "a node running per item whose outputs are single values",
      edges: [wire("n1.topic", "n5.text"), wire("n5.lines", "n4.topic"), wire("n4.text", "n2.when"), wire("n1.photos", "n4.when")],
      keys: [],
    },
  ])("$name", ({ edges, keys }) => {
    expect(shapeProblems(world(edges), catalog).problems.map((p) => [p.key, p.message])).toEqual(keys);
  });

  it("reports a series wired on from a node that already runs per item", () => {
    // n5 gets a series of lines from another split, so it runs per item; its own series can go nowhere.
    const d = doc(
      [node("n1", "start"), node("s1", "split"), node("s2", "split"), node("w", "write")],
      [wire("n1.topic", "s1.text"), wire("s1.lines", "s2.text"), wire("s2.lines", "w.topic")],
      inputs,
    );
    const { problems, shapes } = shapeProblems(d, catalog);
    expect(problems).toEqual([{ key: "s2:lines:many", message: "「拆分」已经在逐项执行，「各行」不能再往外接" }]);
    expect(shapes.get("s2:count")).toEqual({ many: true, group: false });
    expect(shapes.get("n1:photos")).toEqual({ many: false, group: true });
  });
});

describe("reference candidates", () => {
  it("offers text and number outputs in reach that keep the flow acyclic", () => {
    const d = world([wire("n4.text", "n5.text"), wire("n1.topic", "n4.topic")]);
    const names = (id: string) => referenceCandidates(d, catalog, id).map((c) => `${c.name}${c.sameScope ? "" : "~"}`);
    // n5 depends on n4, so n4 may not refer to n5; the start node and image outputs are never offered.
    expect(names("n4")).not.toContain("n5.lines");
    expect(names("n4")).not.toContain("n5.count");
    expect(names("n4").some((n) => n.startsWith("n1.") || n.startsWith("n2."))).toBe(false);
    // Inside box b1: top-level text outputs (not series from another scope) and the sibling's text.
    const inBox = names("i1");
    expect(inBox).toContain("n4.text~");
    expect(inBox).toContain("n5.count~");
    expect(inBox).toContain("i2.text");
    expect(inBox).toContain("b1.item");
    expect(inBox).not.toContain("j1.best");
  });
});
