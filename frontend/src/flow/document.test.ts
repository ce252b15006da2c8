import { describe, expect, it } from "vitest";
import { catalog, doc, node } from "./fixture.test-data";
import { exportDocument, exportFileName, newDocument, nextNodeId, paletteGroups, parseImport } from "./document";
import { displayItems, failureSummary } from "./results";
import type { TemplateDocument } from "./types";

describe("import", () => {
  it.each([
    { name: "not JSON", text: "{nodes: [", error: "不是有效的创作流文件" },
    { name: "a JSON array", text: "[]", error: "不是有效的创作流文件" },
    { name: "a JSON text", text: '"kavro.template"', error: "不是有效的创作流文件" },
    { name: "JSON null", text: "null", error: "不是有效的创作流文件" },
    { name: "another format", text: '{"format":"other","nodes":[]}', error: "不是创作流文件" },
  ])("refuses $name", ({ text, error }) => {
    expect(parseImport(text, "a.template.json")).toEqual({ ok: false, error });
  });

  it("fills what a file without a format lacks and names it after the file", () => {
    const r = parseImport('{"nodes":[{"id":"n1","type":"start"}],"name":" "}', "/home/u/我的 流程.template.json");
    expect(r).toEqual({
      ok: true,
      doc: {
        format: "kavro.template",
        version: 1,
        name: "我的 流程",
        description: "",
        inputs: [],
        nodes: [{ id: "n1", type: "start" }],
        edges: [],
      },
    });
  });

  it.each([
    ["flow.json", "flow"],
    ["flow.template.json", "flow"],
    ["C:\\导出\\旧版.json", "旧版"],
  ])("names an unnamed flow after %s", (file, name) => {
    const r = parseImport('{"format":"kavro.template","version":1}', file);
    expect(r.ok && r.doc.name).toBe(name);
  });

  it("keeps a name, icon and layout the file has", () => {
    const r = parseImport('{"name":"海报","icon":"rocket","layout":{"collapsed":["n3"]},"version":1}', "x.json");
    expect(r.ok && [r.doc.name, r.doc.icon, r.doc.layout]).toEqual(["海报", "rocket", { collapsed: ["n3"] }]);
  });
});

describe("export", () => {
  const source: TemplateDocument = {
    ...doc(
      [
        node("n3", "write", {
          params: {
            asset: 1,
            asset_id: 2,
            asset_ids: [3],
            folder_id: 4,
            knowledge_base_id: 5,
            skill_id: 6,
            employee_id: 7,
            cover_asset_id: 8,
            bgm_asset: 9,
            ref_folder_id: 10,
            // Kept: the id name only as part of a longer word, or not after "_".
            asset_idx: "a",
            myasset: "b",
            asset_id_note: "c",
            prompt: "{{input.topic}}",
          },
        }),
      ],
      [],
      [
        { key: "a", type: "image", source: "asset", default: "x" },
        { key: "b", type: "video", source: "both", default: "y" },
        { key: "c", type: "audio", source: "local_file", default: "/tmp/a.mp3" },
        { key: "d", type: "text", default: "你好" },
      ],
    ),
    knowledge: ["k1"],
    skills: ["s1"],
    version: undefined as unknown as number,
  };
  const out = exportDocument(source);

  it("removes account-bound parameters in each key form", () => {
    expect(out.nodes[0].params).toEqual({ asset_idx: "a", myasset: "b", asset_id_note: "c", prompt: "{{input.topic}}" });
  });

  it("drops library defaults, knowledge and skills and sets format and version", () => {
    expect(out.inputs).toEqual([
      { key: "a", type: "image", source: "asset" },
      { key: "b", type: "video", source: "both" },
      { key: "c", type: "audio", source: "local_file", default: "/tmp/a.mp3" },
      { key: "d", type: "text", default: "你好" },
    ]);
    expect("knowledge" in out || "skills" in out).toBe(false);
    expect([out.format, out.version]).toEqual(["kavro.template", 1]);
    expect(exportDocument({ ...source, version: 3 }).version).toBe(3);
    // The document being edited is left as it was.
    expect(source.knowledge).toEqual(["k1"]);
    expect(source.nodes[0].params?.asset).toBe(1);
  });

  it.each([
    ["海报", "海报.template.json"],
    ['a/b\\c:d*e?f"g<h>i|j', "a b c d e f g h i j.template.json"],
    ["  一//二**  ", "一 二.template.json"],
    ["", "创作流.template.json"],
    ['  :*?  ', "创作流.template.json"],
  ])("file name for %j", (name, file) => {
    expect(exportFileName(name)).toBe(file);
  });
});

describe("new documents and palette", () => {
  it("starts with a start and an end node", () => {
    const d = newDocument("新流程");
    expect(d.nodes).toEqual([
      { id: "n1", type: "start", position: [80, 160] },
      { id: "n2", type: "end", position: [520, 160], params: { label: "成品", folder: "{{template}}" } },
    ]);
    expect([d.format, d.version, d.name, d.description, d.inputs, d.edges]).toEqual(["kavro.template", 1, "新流程", "", [], []]);
  });

  it.each([
    [[], "n1"],
    [["n1", "n2"], "n3"],
    [["n1", "n3", "x2"], "n2"],
    [["n2", "n10"], "n1"],
  ])("next id after %j", (ids, next) => {
    expect(nextNodeId({ nodes: ids.map((id) => node(id, "pick")) })).toBe(next);
  });

  it("orders categories, hides start and hidden nodes, drops empty groups", () => {
    expect(paletteGroups(catalog).map((g) => [g.key, g.nodes.map((n) => n.type)])).toEqual([
      ["io", ["end"]],
      ["write", ["write", "split"]],
      ["edit", ["cut", "pick"]],
      ["misc", ["box"]],
    ]);
  });
});

describe("run results", () => {
  it("turns engine values into display items, flattening groups", () => {
    const media = (kind: string, loc: unknown) => ({ type: "media", value: { kind, key: "k", loc } });
    expect(
      displayItems({
        cover: media("image", { at: "local", path: "/tmp/a b.png" }),
        film: { type: "group", value: [media("video", { at: "asset", id: 42 }), media("audio", { at: "remote", file: "f", url: "https://x/y.mp3" })] },
        title: { type: "text", value: "标题" },
        n: { type: "number", value: 2.5 },
        score: { type: "json", value: { a: 1 } },
        plan: { type: "json", value: { b: 2 } },
        card: { type: "json", value: { asset: 7, title: "卡片" } },
      }),
    ).toEqual([
      { kind: "image", path: "/tmp/a b.png" },
      { kind: "video", asset: "42" },
      { kind: "audio", url: "https://x/y.mp3" },
      { kind: "text", text: "标题" },
      { kind: "number", text: "2.5" },
      { kind: "json", json: "score", value: { a: 1 } },
      { kind: "json", json: "data", value: { b: 2 } },
      { kind: "json", asset: "7", title: "卡片" },
    ]);
    expect(displayItems(null)).toEqual([]);
  });

  it("summarises distinct failure texts", () => {
    expect(
      failureSummary({
        nodes: {
          n2: { state: "failed", error: " 超时 " },
          n3: { state: "failed", error: "超时" },
          n4: { state: "failed" },
          n5: { state: "done", failed: 0, error: "旧的" },
          // Some items of a per-item node failed while others were made.
          n6: { state: "done", failed: 2, error: "额度不足" },
        },
      }),
    ).toEqual(["超时", "有一项没有做成", "额度不足"]);
  });
});
