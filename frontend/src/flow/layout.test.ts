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
  it("places columns 96 px apart, stacks nodes 48 px apart below the room each leaves for a run's results, centred on the tallest column", () => {
    const d = doc(
      [node("n1", "start", { position: [500, 500] }), node("n3", "write", { position: [0, 10] }), node("n4", "write", { position: [0, 0] })],
      [wire("n1.topic", "n3.topic"), wire("n1.topic", "n4.topic")],
      [{ key: "topic", type: "text" }],
    );
    // n3 shows a run area 60 px high now, n4 none: both get the same room.
    const out = autoLayout(d, catalog, { measured: { n1: [300, 100], n3: [260, 220], n4: [260, 160] }, runAreas: { n3: 60 } });
    const pos = Object.fromEntries(out.doc.nodes.map((n) => [n.id, n.position]));
    // Each step node is 160 high plus 104 for its run area; column 1 is
    // 264 + 48 + 264 = 576 high, and the start node (no run area) is centred
    // against it 238 px down.
    expect(pos).toEqual({ n1: [0, 238], n4: [396, 0], n3: [396, 312] });
    expect(out.bounds).toEqual({ x: 0, y: 0, width: 396 + 260, height: 576 });
  });

  it("puts the start node first in its column, above other nodes without inputs that stood higher", () => {
    const d = doc(
      [node("n1", "start", { position: [0, 200] }), node("n3", "write", { position: [400, 0] }), node("n4", "write", { position: [800, 0] })],
      [wire("n3.text", "n4.topic")],
    );
    const out = autoLayout(d, catalog, { measured: { n1: [300, 100], n3: [260, 160], n4: [260, 160] } });
    const pos = Object.fromEntries(out.doc.nodes.map((n) => [n.id, n.position]));
    // Column 0: the start node, then n3 48 below it (412 high in all, n3
    // 160 + 104 for its run area); n4 centred against it, (412 - 264) / 2 down.
    expect(pos).toEqual({ n1: [0, 0], n3: [0, 148], n4: [396, 74] });
  });

  it("sizes a container from its laid-out content, below its header and inner ports", () => {
    const d = doc([node("n3", "box", { position: [0, 0], size: [900, 900] }), node("n4", "write", { parent: "n3", position: [500, 500] })]);
    const out = autoLayout(d, catalog, { measured: { n4: [260, 160] } });
    const inner = out.doc.nodes.find((n) => n.id === "n4")!;
    // Header 52 + 12 + one row of inner ports 28 + 16.
    expect(inner.position).toEqual([40, 108]);
    // Width 40 + 260 + 24 + 96 for the collect port; height 108 + 160 + 104
    // for the inner node's run area + 24.
    expect(out.doc.nodes.find((n) => n.id === "n3")!.size).toEqual([420, 396]);
  });
});
