import { describe, expect, it } from "vitest";
import { addNodeAt, copySnippet, edgeId, moveToContainer, pasteSnippet, removeNodes, removeSelection } from "./editing";
import { catalog, doc, node, wire } from "./fixture.test-data";

const boxed = () =>
  doc(
    [
      node("n1", "start"),
      node("n2", "end", { position: [900, 0] }),
      node("n3", "box", { position: [100, 100], size: [560, 320] }),
      node("n4", "write", { parent: "n3", position: [40, 80] }),
      node("n5", "split", { parent: "n3", position: [300, 80] }),
      node("n6", "write", { position: [800, 400], params: { prompt: "{{n4.text}} {{n5.count}}" } }),
    ],
    [wire("n4.text", "n5.text"), wire("n5.count", "n6.topic"), wire("n1.topic", "n6.topic")],
  );

describe("removing", () => {
  it("a container takes what it holds and every wire touching them; the start node stays", () => {
    const out = removeNodes(boxed(), ["n3", "n1"]);
    expect(out.nodes.map((n) => n.id)).toEqual(["n1", "n2", "n6"]);
    expect(out.edges).toEqual([wire("n1.topic", "n6.topic")]);
  });

  it("selected wires go exactly", () => {
    const d = boxed();
    const out = removeSelection(d, [], [edgeId(d.edges[1])]);
    expect(out.edges).toEqual([d.edges[0], d.edges[2]]);
  });
});

describe("copy and paste", () => {
  it("copies a container with its children and inner wires, and pastes with new ids, rewritten references and the offset", () => {
    const d = boxed();
    const snippet = copySnippet(d, ["n3", "n6"])!;
    expect(snippet.nodes.map((n) => n.id)).toEqual(["n3", "n4", "n5", "n6"]);
    expect(snippet.edges).toEqual([wire("n4.text", "n5.text"), wire("n5.count", "n6.topic")]);
    expect(snippet.abs).toEqual({ n3: [100, 100], n6: [800, 400] });
    const { doc: out, ids } = pasteSnippet(d, catalog, snippet, 80);
    expect(ids).toEqual(["n7", "n8", "n9", "n10"]);
    const pasted = out.nodes.slice(6);
    expect(pasted.map((n) => [n.id, n.parent ?? null, n.position])).toEqual([
      ["n7", null, [180, 180]],
      ["n8", "n7", [40, 80]],
      ["n9", "n7", [300, 80]],
      ["n10", null, [880, 480]],
    ]);
    expect(pasted[3].params!.prompt).toBe("{{n8.text}} {{n9.count}}");
    expect(out.edges.slice(3)).toEqual([wire("n8.text", "n9.text"), wire("n9.count", "n10.topic")]);
  });

  it.each([
    ["a child whose container exists stays in it, offset inside", "n4", "n3", [80, 120]],
    ["a child whose container is gone goes to the top level at its canvas position", "n4", null, [180, 220]],
  ] as const)("%s", (_name, id, parent, position) => {
    const d = boxed();
    const snippet = copySnippet(d, [id])!;
    const target = parent ? d : removeNodes(d, ["n3"]);
    const out = pasteSnippet(target, catalog, snippet, 40).doc;
    const pasted = out.nodes[out.nodes.length - 1];
    expect(pasted.parent ?? null).toBe(parent);
    expect(pasted.position).toEqual(position);
  });

  it("the start node is never copied", () => {
    expect(copySnippet(boxed(), ["n1"])).toBeNull();
  });
});

describe("adding and moving", () => {
  it.each([
    ["on the bare canvas", "write", 1000, 700, null, [884, 680]],
    ["inside a container's body: relative, at least 60 px below its top", "write", 250, 160, "n3", [34, 60]],
    ["an end node never into a container", "end", 250, 300, null, [134, 280]],
    ["a container into a top-level container", "box", 250, 300, "n3", [34, 180]],
  ] as const)("%s", (_name, type, x, y, parent, position) => {
    const r = addNodeAt(boxed(), catalog, type, x, y)!;
    const added = r.doc.nodes.find((n) => n.id === r.id)!;
    expect(added.parent ?? null).toBe(parent);
    expect(added.position).toEqual(position);
    if (type === "box") expect(added.size).toEqual([560, 320]);
  });

  it("a second start node is refused", () => {
    expect(addNodeAt(boxed(), catalog, "start", 0, 0)).toBeNull();
  });

  it("moving a node out of its container keeps its place on the canvas and removes its wires", () => {
    const out = moveToContainer(boxed(), "n5", null, [400, 180]);
    const moved = out.nodes.find((n) => n.id === "n5")!;
    expect(moved.parent).toBeUndefined();
    expect(moved.position).toEqual([400, 180]);
    expect(out.edges).toEqual([wire("n1.topic", "n6.topic")]);
  });
});
