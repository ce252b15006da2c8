import { describe, expect, it } from "vitest";
import { catalog, doc, node, wire } from "./fixture.test-data";
import { renumberVariadic } from "./document";
import { ancestors, copyNumber, depth, effectivePorts } from "./ports";

describe("copy numbers of port keys", () => {
  it.each([
    ["clip", 1],
    ["clip2", 2],
    ["clip20", 20],
    ["clip1", null],
    ["clip02", null],
    ["clipx", null],
    ["cli", null],
  ])("%s", (key, expected) => {
    expect(copyNumber(key, "clip")).toBe(expected);
  });
});

describe("effective ports", () => {
  const inputs = [{ key: "hero", label: "主图", type: "image" }];
  const withWires = (copies: number[]) =>
    doc(
      [node("n1", "start"), node("n2", "pick"), node("n3", "cut")],
      copies.map((n) => wire("n2.best", `n3.${n === 1 ? "clip" : `clip${n}`}`)),
      inputs,
    );

  it.each([
    { copies: [], spare: false, shown: 1, parts: 1 },
    { copies: [], spare: true, shown: 1, parts: 1 },
    { copies: [1, 2], spare: false, shown: 2, parts: 2 },
    { copies: [1, 2], spare: true, shown: 3, parts: 2 },
    { copies: [1, 5], spare: false, shown: 5, parts: 5 },
    { copies: Array.from({ length: 20 }, (_, i) => i + 1), spare: true, shown: 20, parts: 20 },
    { copies: [25], spare: false, shown: 20, parts: 20 },
  ])("wires into copies $copies, spare $spare: $shown copies", ({ copies, spare, shown, parts }) => {
    const d = withWires(copies);
    const ports = effectivePorts(d, catalog, d.nodes[2], spare);
    const clips = ports.inputs.filter((p) => p.base === "clip");
    expect(clips.map((p) => p.key)).toEqual(Array.from({ length: shown }, (_, i) => (i === 0 ? "clip" : `clip${i + 1}`)));
    expect(clips.slice(1).every((p) => p.required === false)).toBe(true);
    expect(ports.inputs.at(-1)).toMatchObject({ key: "when", label: "条件", accept: [] });
    // Outputs repeat per copy actually in use, never for the spare slot.
    expect(ports.outputs.map((p) => p.key)).toEqual(Array.from({ length: parts }, (_, i) => (i === 0 ? "part" : `part${i + 1}`)));
  });

  it("labels copies after what feeds them and numbers equal labels", () => {
    const d = doc(
      [node("n1", "start"), node("n2", "pick"), node("n3", "cut"), node("n4", "pick", { label: "封面" }), node("n5", "split")],
      [wire("n1.hero", "n3.clip"), wire("n2.best", "n3.clip2"), wire("n2.best", "n3.clip3"), wire("n4.best", "n3.clip4")],
      inputs,
    );
    const ports = effectivePorts(d, catalog, d.nodes[2]);
    expect(ports.inputs.map((p) => p.label)).toEqual(["主图", "挑选 2", "挑选 3", "封面", "条件"]);
    expect(ports.outputs.map((p) => [p.key, p.label])).toEqual([
      ["part", "主图"],
      ["part2", "挑选 2"],
      ["part3", "挑选 3"],
      ["part4", "封面"],
    ]);
    // A source with several outputs names its port too.
    const end = doc([node("n5", "split"), node("n6", "end")], [wire("n5.count", "n6.media")]);
    expect(effectivePorts(end, catalog, end.nodes[1]).inputs[0].label).toBe("拆分 · 行数");
  });

  it("gives the start node the flow inputs and an unknown node nothing", () => {
    const d = doc([node("n1", "start"), node("n2", "gone")], [], [
      { key: "photos", type: "group" },
      { key: "clips", label: "视频组", type: "group", accept: ["video"] },
      { key: "count", type: "number" },
      { key: "mood", type: "select" },
    ]);
    expect(effectivePorts(d, catalog, d.nodes[0]).outputs).toEqual([
      { key: "photos", label: "photos", kind: ["image", "video", "audio"], group: true },
      { key: "clips", label: "视频组", kind: ["video"], group: true },
      { key: "count", label: "count", kind: ["number"] },
      { key: "mood", label: "mood", kind: ["text"] },
    ]);
    expect(effectivePorts(d, catalog, d.nodes[1])).toEqual({ inputs: [], outputs: [], innerInputs: [], innerOutputs: [] });
  });
});

describe("renumbering variadic copies", () => {
  it("closes gaps in wires, repeated outputs and references to them", () => {
    const d = doc(
      [
        node("n2", "pick"),
        node("n3", "cut"),
        node("n4", "write", { params: { prompt: "看 {{ n3.part5 }} 和 {{n3.part2|n3.part5}}，{{n3.part}}；{{n30.part5}}", mode: 5 } }),
        node("n5", "end"),
      ],
      [wire("n2.best", "n3.clip"), wire("n2.best", "n3.clip2"), wire("n2.best", "n3.clip5"), wire("n3.part5", "n5.media")],
    );
    const r = renumberVariadic(d, catalog);
    expect(r.edges).toEqual([wire("n2.best", "n3.clip"), wire("n2.best", "n3.clip2"), wire("n2.best", "n3.clip3"), wire("n3.part3", "n5.media")]);
    expect(r.nodes[2].params).toEqual({ prompt: "看 {{ n3.part3 }} 和 {{n3.part2|n3.part3}}，{{n3.part}}；{{n30.part5}}", mode: 5 });
  });

  it("moves a lone higher copy down to the first", () => {
    const d = doc([node("n2", "pick"), node("n3", "cut")], [wire("n2.best", "n3.clip3"), wire("n2.best", "n3.clip7")]);
    expect(renumberVariadic(d, catalog).edges).toEqual([wire("n2.best", "n3.clip"), wire("n2.best", "n3.clip2")]);
  });

  it("leaves a document without gaps as it is", () => {
    const d = doc([node("n2", "pick"), node("n3", "cut")], [wire("n2.best", "n3.clip"), wire("n2.best", "n3.clip2")]);
    expect(renumberVariadic(d, catalog)).toBe(d);
  });
});

describe("container ancestry", () => {
  it.each([
    { name: "nested boxes", parents: { b1: null, b2: "b1", x: "b2" }, id: "x", expected: ["b2", "b1"] },
    { name: "top level", parents: { x: null }, id: "x", expected: [] },
    { name: "a parent loop ends at the repeat", parents: { b1: "b2", b2: "b1", x: "b1" }, id: "x", expected: ["b1", "b2"] },
    { name: "a node that is its own parent", parents: { x: "x" }, id: "x", expected: [] },
    { name: "a missing parent", parents: { x: "gone" }, id: "x", expected: ["gone"] },
  ])("$name", ({ parents, id, expected }) => {
    const d = doc(Object.entries(parents).map(([n, parent]) => node(n, "box", { parent })));
    expect(ancestors(d, id)).toEqual(expected);
    expect(depth(d, id)).toBe(expected.length);
  });
});
