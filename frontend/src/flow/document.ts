// Whole-document operations: new documents and node ids, variadic renumbering,
// normalising what the service or a file gives, export and import.
import { rewriteNodeParams } from "./graph";
import { copyKey, copyNumber, specOf } from "./ports";
import { TEMPLATE_FORMAT, type Catalog, type Edge, type NodeSpec, type TemplateDocument } from "./types";

export const DEFAULT_FLOW_NAME = "创作流";
export const EXPORT_SUFFIX = ".template.json";

/** "n" followed by the smallest positive integer no node uses. */
export function nextNodeId(doc: Pick<TemplateDocument, "nodes">): string {
  const used = new Set(doc.nodes.map((n) => n.id));
  let i = 1;
  while (used.has(`n${i}`)) i++;
  return `n${i}`;
}

/** Every parameter of a node type that has a default. */
export function defaultParams(spec: Pick<NodeSpec, "params"> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const p of spec?.params ?? []) if (p.default !== undefined) out[p.key] = p.default;
  return out;
}

export function newDocument(name: string): TemplateDocument {
  return {
    format: TEMPLATE_FORMAT,
    version: 1,
    name,
    description: "",
    inputs: [],
    nodes: [
      { id: "n1", type: "start", position: [80, 160] },
      { id: "n2", type: "end", position: [520, 160], params: { label: "成品", folder: "{{template}}" } },
    ],
    edges: [],
  };
}

/** Fills the members a stored document may lack; `icon` and `layout` stay only when present. */
export function normalizeDocument(doc: Partial<TemplateDocument> & Record<string, unknown>): TemplateDocument {
  const out: TemplateDocument = {
    ...doc,
    format: typeof doc.format === "string" ? doc.format : TEMPLATE_FORMAT,
    version: typeof doc.version === "number" ? doc.version : 1,
    name: typeof doc.name === "string" ? doc.name : "",
    description: typeof doc.description === "string" ? doc.description : "",
    inputs: Array.isArray(doc.inputs) ? doc.inputs : [],
    nodes: Array.isArray(doc.nodes) ? doc.nodes : [],
    edges: Array.isArray(doc.edges) ? doc.edges : [],
  };
  if (doc.icon === undefined) delete out.icon;
  if (doc.layout === undefined) delete out.layout;
  return out;
}

/**
 * Closes gaps in the copy numbers of every variadic input (1, 2, 5 become 1, 2, 3),
 * rewriting the wires into those copies, the wires out of the outputs repeated per
 * copy, and every reference to those outputs. Returns the document unchanged when
 * nothing needs renumbering.
 */
export function renumberVariadic(doc: TemplateDocument, catalog: Catalog | null | undefined): TemplateDocument {
  let edges = doc.edges;
  let nodes = doc.nodes;
  for (const node of doc.nodes) {
    const spec = specOf(catalog, node);
    if (!spec) continue;
    const outputs = [...(spec.outputs ?? []), ...(spec.inner_outputs ?? [])];
    for (const input of [...(spec.inputs ?? []), ...(spec.inner_inputs ?? [])]) {
      if (!input.variadic) continue;
      const used = [
        ...new Set(
          edges.filter((e) => e.to[0] === node.id).map((e) => copyNumber(e.to[1], input.key)).filter((n): n is number => n !== null),
        ),
      ].sort((a, b) => a - b);
      if (used.every((n, i) => n === i + 1)) continue;
      const renumber = new Map(used.map((n, i) => [n, i + 1]));
      const rename = (key: string, base: string): string | null => {
        const n = copyNumber(key, base);
        const m = n === null ? undefined : renumber.get(n);
        return m === undefined || m === n ? null : copyKey(base, m);
      };
      const repeated = outputs.filter((o) => o.of === input.key).map((o) => o.key);
      edges = edges.map((e): Edge => {
        if (e.to[0] === node.id) {
          const key = rename(e.to[1], input.key);
          if (key !== null) e = { ...e, to: [e.to[0], key] };
        }
        if (e.from[0] === node.id) {
          for (const base of repeated) {
            const key = rename(e.from[1], base);
            if (key !== null) e = { ...e, from: [e.from[0], key] };
          }
        }
        return e;
      });
      if (repeated.length === 0) continue;
      const renameReference = (name: string): string | null => {
        if (!name.startsWith(`${node.id}.`)) return null;
        const port = name.slice(node.id.length + 1);
        for (const base of repeated) {
          const key = rename(port, base);
          if (key !== null) return `${node.id}.${key}`;
        }
        return null;
      };
      nodes = nodes.map((n) => rewriteNodeParams(n, renameReference));
    }
  }
  return edges === doc.edges && nodes === doc.nodes ? doc : { ...doc, edges, nodes };
}

const REMOVED_ID_NAMES = ["asset", "asset_id", "asset_ids", "folder_id", "knowledge_base_id", "skill_id", "employee_id"];

/** Parameters naming things of this account (library assets, folders, knowledge bases…) mean nothing elsewhere. */
function isAccountBound(key: string): boolean {
  return REMOVED_ID_NAMES.some((name) => key === name || key.endsWith(`_${name}`));
}

/** The document as written to a file for another account. */
export function exportDocument(doc: TemplateDocument): TemplateDocument {
  const { knowledge: _knowledge, skills: _skills, ...rest } = doc;
  return {
    ...rest,
    format: TEMPLATE_FORMAT,
    version: typeof doc.version === "number" ? doc.version : 1,
    inputs: (doc.inputs ?? []).map((input) => {
      if (input.source !== "asset" && input.source !== "both") return input;
      const { default: _default, ...kept } = input;
      return kept;
    }),
    nodes: (doc.nodes ?? []).map((node) => {
      if (!node.params) return node;
      return { ...node, params: Object.fromEntries(Object.entries(node.params).filter(([k]) => !isAccountBound(k))) };
    }),
  };
}

export function exportJson(doc: TemplateDocument): string {
  return JSON.stringify(exportDocument(doc), null, 2);
}

/** The flow name made safe for a file name, with the ".template.json" ending. */
export function exportFileName(name: string): string {
  const safe = (name ?? "").replace(/[\\/:*?<>|"]+/g, " ").trim();
  return `${safe || DEFAULT_FLOW_NAME}${EXPORT_SUFFIX}`;
}

export type ImportResult = { ok: true; doc: TemplateDocument } | { ok: false; error: string };

/** Reads an exported file; `fileName` names the flow when the document's name is empty. */
export function parseImport(text: string, fileName?: string): ImportResult {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: "不是有效的创作流文件" };
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return { ok: false, error: "不是有效的创作流文件" };
  const raw = value as Record<string, unknown>;
  if (raw.format !== undefined && raw.format !== TEMPLATE_FORMAT) return { ok: false, error: "不是创作流文件" };
  const doc = normalizeDocument(raw);
  if (!doc.name.trim() && fileName) {
    const base = fileName.split(/[\\/]/).pop() ?? "";
    doc.name = base.endsWith(EXPORT_SUFFIX) ? base.slice(0, -EXPORT_SUFFIX.length) : base.replace(/\.json$/, "");
  }
  return { ok: true, doc };
}

const PALETTE_ORDER = ["io", "flow", "write", "generate", "mg", "understand", "edit", "organize"];

export interface PaletteGroup {
  key: string;
  label: string;
  nodes: NodeSpec[];
}

/** The node palette: categories in the house order, then the rest; no start node, hidden nodes or empty groups. */
export function paletteGroups(catalog: Catalog): PaletteGroup[] {
  const rank = (key: string) => {
    const i = PALETTE_ORDER.indexOf(key);
    return i < 0 ? PALETTE_ORDER.length : i;
  };
  const categories = catalog.categories.map((c, i) => ({ c, i })).sort((a, b) => rank(a.c.key) - rank(b.c.key) || a.i - b.i);
  return categories
    .map(({ c }) => ({
      key: c.key,
      label: c.label,
      nodes: catalog.nodes.filter((n) => n.category === c.key && n.type !== "start" && !n.hidden),
    }))
    .filter((g) => g.nodes.length > 0);
}
