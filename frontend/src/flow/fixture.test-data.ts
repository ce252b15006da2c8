// A small node catalog and document builder shared by the template-document tests.
import type { Catalog, Edge, FlowNode, InputSpec, TemplateDocument } from "./types";

export const catalog: Catalog = {
  categories: [
    { key: "edit", label: "剪辑" },
    { key: "misc", label: "其他" },
    { key: "io", label: "输入输出" },
    { key: "write", label: "写作" },
    { key: "empty", label: "空" },
  ],
  nodes: [
    { type: "start", label: "开始", category: "io" },
    { type: "end", label: "成品", category: "io", inputs: [{ key: "media", label: "素材", variadic: true }] },
    {
      type: "cut",
      label: "剪切",
      category: "edit",
      inputs: [{ key: "clip", label: "片段", accept: ["video", "image"], variadic: true, required: true }],
      outputs: [{ key: "part", label: "段", kind: ["text"], of: "clip" }],
    },
    {
      type: "write",
      label: "写作",
      category: "write",
      inputs: [{ key: "topic", label: "主题", accept: ["text"] }],
      outputs: [{ key: "text", label: "文本", kind: ["text"] }],
      params: [
        { key: "prompt", templated: true },
        { key: "mode", default: "a" },
        { key: "style", show_when: { param: "mode", in: ["b"] } },
        { key: "tone", show_when: { param: "mode", not: ["a"] } },
        { key: "crop", show_when: { input: "topic" } },
        { key: "bare", show_when: { input: "topic", connected: false } },
        { key: "typed", show_when: { input: "topic", kind: "number" } },
      ],
    },
    {
      type: "split",
      label: "拆分",
      category: "write",
      inputs: [{ key: "text", label: "文本", accept: ["text"] }],
      outputs: [
        { key: "lines", label: "各行", kind: ["text"], many: true },
        { key: "count", label: "行数", kind: ["number"] },
      ],
    },
    {
      type: "pick",
      label: "挑选",
      category: "edit",
      inputs: [{ key: "one", label: "素材", accept: ["image", "video"] }],
      outputs: [{ key: "best", label: "最佳", kind: ["image"] }],
    },
    {
      type: "box",
      label: "逐项框",
      category: "misc",
      container: true,
      inputs: [{ key: "items", label: "素材组", group: true }],
      outputs: [{ key: "result", label: "结果", group: true }],
      inner_inputs: [{ key: "collect", label: "收集" }],
      inner_outputs: [{ key: "item", label: "当前项", kind: ["image", "video", "text"] }],
    },
    { type: "secret", label: "隐藏", category: "misc", hidden: true },
  ],
};

export function node(id: string, type: string, extra: Partial<FlowNode> = {}): FlowNode {
  return { id, type, position: [0, 0], ...extra };
}

export function wire(from: string, to: string): Edge {
  const [a, b] = from.split(".");
  const [c, d] = to.split(".");
  return { from: [a, b], to: [c, d] };
}

export function doc(nodes: FlowNode[], edges: Edge[] = [], inputs: InputSpec[] = []): TemplateDocument {
  return { format: "kavro.template", version: 1, name: "测试", description: "", inputs, nodes, edges };
}
