import { describe, expect, it } from "vitest";
import { autoLayout, layers } from "./layout";
import { catalog, doc, node, wire } from "./fixture.test-data";

describe("layers", () => {
  it.each([
    [
      "a chain, with the end node last",
      doc([node("n1", "start"), node("n2", "end"), node("n3", "write"), node("n4", "split")], [wire("n1.topic", "n3.topic"), wire("n3.text", "n4.text")]),
      { n1: 0, n2: 2, n3: 1, n4: 2 },
    ],
    [
      "two nodes in a cycle through a reference go one past the highest layer",
      doc(
        [
          node("n1", "start"),
          node("n3", "write"),
          node("n4", "write", { params: { prompt: "{{n5.text}}" } }),
          node("n5", "write", { params: { prompt: "{{n4.text}}" } }),
        ],
        [wire("n1.topic", "n3.topic")],
      ),
      { n1: 0, n3: 1, n4: 2, n5: 2 },
    ],
    [
      "children of a container count by the child of the scope they sit in",
      doc(
        [node("n1", "start"), node("n3", "box"), node("n4", "write", { parent: "n3" }), node("n6", "write")],
        [wire("n4.text", "n6.topic"), wire("n1.topic", "n3.items")],
      ),
      { n1: 0, n3: 1, n6: 2 },
    ],
  ])("%s", (_name, d, expected) => {
    expect(Object.fromEntries(layers(d, null))).toEqual(expected);
  });
});

describe("one-click layout", () => {
  it("places columns 96 px apart, stacks nodes 48 px apart centred on the tallest column", () => {
    const d = doc(
      [node("n1", "start", { position: [500, 500] }), node("n3", "write", { position: [0, 10] }), node("n4", "write", { position: [0, 0] })],
      [wire("n1.topic", "n3.topic"), wire("n1.topic", "n4.topic")],
      [{ key: "topic", type: "text" }],
    );
    const out = autoLayout(d, catalog, { measured: { n1: [300, 100], n3: [260, 160], n4: [260, 160] } });
    const pos = Object.fromEntries(out.nodes.map((n) => [n.id, n.position]));
    // Column 0 is 100 high against 368 for column 1: centred 134 px down.
    expect(pos).toEqual({ n1: [0, 134], n4: [396, 0], n3: [396, 208] });
  });

  it("sizes a container from its laid-out content, below its header and inner ports", () => {
    const d = doc([node("n3", "box", { position: [0, 0], size: [900, 900] }), node("n4", "write", { parent: "n3", position: [500, 500] })]);
    const out = autoLayout(d, catalog, { measured: { n4: [260, 160] } });
    const inner = out.nodes.find((n) => n.id === "n4")!;
    // Header 52 + 12 + one row of inner ports 28 + 16.
    expect(inner.position).toEqual([40, 108]);
    // Width 40 + 260 + 24 + 96 for the collect port; the height stays at the minimum.
    expect(out.nodes.find((n) => n.id === "n3")!.size).toEqual([420, 292]);
  });
});
