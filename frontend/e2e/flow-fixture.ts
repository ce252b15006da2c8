// A node catalog and a stateful store of creative flows scripted into the fake
// service for the flow editor's browser tests: saves bump the version, a test
// may refuse the next saves, mark a flow built in, or queue assistant turns.
import type { Locator, Page } from "playwright-core";
import { signInBefore, type Browser, type FakeService } from "./browser";

export const catalog = {
  version: 1,
  categories: [
    { key: "io", label: "输入输出" },
    { key: "write", label: "写作" },
    { key: "generate", label: "生成" },
    { key: "flow", label: "流程" },
  ],
  nodes: [
    { type: "start", label: "开始", category: "io", place: "builtin", outputs: [] },
    { type: "end", label: "存进素材库", category: "io", place: "builtin", inputs: [{ key: "media", label: "素材", variadic: true }], params: [{ key: "label", type: "text" }, { key: "folder", type: "text", templated: true }] },
    {
      type: "write",
      label: "写文案",
      category: "write",
      place: "cloud",
      cache_toggle: true,
      inputs: [{ key: "topic", label: "主题", accept: ["text"] }],
      outputs: [{ key: "text", label: "文案", kind: ["text"] }],
      params: [{ key: "prompt", label: "提示词", type: "textarea", templated: true }],
    },
    {
      type: "image",
      label: "生成图片",
      category: "generate",
      place: "cloud",
      inputs: [{ key: "prompt", label: "描述", accept: ["text"] }],
      outputs: [{ key: "image", label: "图片", kind: ["image"] }],
      params: [{ key: "count", label: "张数", type: "number", templated: true, min: 1, max: 4 }],
    },
    {
      type: "each",
      label: "逐项处理",
      category: "flow",
      place: "builtin",
      container: true,
      inputs: [{ key: "items", label: "一组", group: true }],
      outputs: [{ key: "result", label: "结果", group: true }],
      inner_inputs: [{ key: "collect", label: "收集" }],
      inner_outputs: [{ key: "item", label: "当前项", kind: ["image", "text"] }],
    },
  ],
  options: {},
};

type Json = Record<string, unknown>;

export interface FlowStore {
  flows: Map<string, Json>;
  /** Answers the next `n` saves with this status and body instead of storing them. */
  failSaves(n: number, status: number, body: Json): void;
  /** Assistant answers, in order; each is an assistant message. */
  turns: Json[];
  /** The request bodies of the assistant turns. */
  turnBodies: Json[];
  /** Replaces a stored flow as if changed elsewhere (its version goes up). */
  changeElsewhere(id: string, change: (definition: Json) => Json): void;
}

/** A document with a start node, an end node and the given extra nodes and wires. */
export function flowDoc(name: string, nodes: Json[] = [], edges: Json[] = [], inputs: Json[] = []): Json {
  return {
    format: "kavro.template",
    version: 1,
    name,
    description: "",
    inputs,
    nodes: [
      { id: "n1", type: "start", position: [0, 120] },
      { id: "n2", type: "end", position: [900, 120], params: { label: "成品", folder: "{{template}}" } },
      ...nodes,
    ],
    edges,
    layout: { viewport: { x: 40, y: 40, zoom: 0.8 } },
  };
}

/** Scripts the catalog, the flows (GET, PATCH, duplicate) and the assistant into the service. */
export function scriptFlows(service: FakeService, seed: Json[]): FlowStore {
  const flows = new Map<string, Json>(seed.map((f) => [String(f.id), { rev: 1, builtin: false, ...f }]));
  let failing: { n: number; status: number; body: Json } | null = null;
  const store: FlowStore = {
    flows,
    failSaves(n, status, body) {
      failing = { n, status, body };
    },
    turns: [],
    turnBodies: [],
    changeElsewhere(id, change) {
      const f = flows.get(id)!;
      f.definition = change(f.definition as Json);
      f.rev = (f.rev as number) + 1;
    },
  };
  service.script("GET", "/api/template-catalog", () => catalog);
  for (const id of flows.keys()) {
    const path = `/api/templates/${id}`;
    service.script("GET", path, () => ({ template: flows.get(id), issues: [] }));
    service.script("PATCH", path, (ctx: { json: Json }) => {
      const f = flows.get(id)!;
      if (failing && failing.n > 0) {
        failing.n--;
        return { status: failing.status, body: failing.status === 409 ? { ...failing.body, template: f } : failing.body };
      }
      if (ctx.json.rev !== f.rev) return { status: 409, body: { error: "已更新", code: "stale", template: f } };
      f.definition = ctx.json.definition;
      f.rev = (f.rev as number) + 1;
      return { template: f, issues: [] };
    });
    service.script("POST", `${path}/duplicate`, () => {
      const f = flows.get(id)!;
      const copyId = `${id}_copy`;
      const copy = { ...f, id: copyId, name: `${f.name} 副本`, builtin: false, rev: 1 };
      flows.set(copyId, copy);
      service.script("GET", `/api/templates/${copyId}`, () => ({ template: flows.get(copyId), issues: [] }));
      return { template: copy, issues: [] };
    });
    service.script("GET", `${path}/assistant`, () => ({ messages: [] }));
    service.script("POST", `${path}/assistant/turn`, (ctx: { json: Json }) => {
      store.turnBodies.push(ctx.json);
      return { message: store.turns.shift() ?? { role: "assistant", content: "好的。" } };
    });
  }
  return store;
}

/** Opens the editor of a flow and waits for its canvas. */
export async function openFlow(page: Page, url: string, id: string) {
  await page.goto(`${url}/assets/flows/${id}`);
  const editor = page.getByRole("dialog", { name: "编辑创作流" });
  await editor.locator(".react-flow__node").first().waitFor();
  return editor;
}

/** Opens the editor of the first seeded flow in a signed-in page. */
export async function editorPage(ctx: { service: FakeService; browser: Browser }, seed: Json[]) {
  const store = scriptFlows(ctx.service, seed);
  const page = await ctx.browser.context.newPage();
  await signInBefore(page, ctx.service, { phone: "13800007777" });
  const editor = await openFlow(page, ctx.service.url, String(seed[0].id));
  return { page, store, editor };
}

/** The definitions of a flow saved so far, oldest first. */
export const savedDefinitions = (service: FakeService, id: string) =>
  service
    .seen(`/api/templates/${id}`)
    .filter((r) => r.method === "PATCH")
    .map((r) => (r.json as { definition: { nodes: Json[]; edges: Json[]; name: string } }).definition);

export { waitFor } from "./browser";

export async function center(l: Locator) {
  const b = (await l.boundingBox())!;
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

/** A node on the canvas by its title. */
export const nodeOf = (editor: Locator, title: string) => editor.getByRole("group", { name: title, exact: true });
