// The template document as the editor reads and writes it, and the node catalog it is built from.

export const TEMPLATE_FORMAT = "kavro.template";

export type Kind = "image" | "video" | "audio" | "text" | "number" | "json";

export interface PortSpec {
  key: string;
  label?: string;
  accept?: string[];
  kind?: string[];
  group?: boolean;
  required?: boolean;
  variadic?: boolean;
  /** An output repeated once per copy of the variadic input named here. */
  of?: string;
  many?: boolean;
  flatten?: boolean;
}

/** A port as a node shows it; `copy` is set on copies of variadic ports and on `of` outputs. */
export interface Port extends PortSpec {
  label: string;
  base?: string;
  copy?: number;
}

export interface ShowWhen {
  param?: string;
  in?: unknown[];
  not?: unknown[];
  input?: string | string[];
  kind?: string | string[];
  connected?: boolean;
}

export interface ParamSpec {
  key: string;
  label?: string;
  type?: "text" | "textarea" | "number" | "select" | "bool";
  default?: unknown;
  templated?: boolean;
  min?: number;
  max?: number;
  options?: { value: unknown; label: string }[];
  options_from?: string;
  required?: boolean;
  show_when?: ShowWhen | ShowWhen[];
}

export interface NodeSpec {
  type: string;
  label?: string;
  category?: string;
  place?: "builtin" | "io" | "cloud" | "local";
  description?: string;
  container?: boolean;
  hidden?: boolean;
  cache_toggle?: boolean;
  inputs?: PortSpec[];
  outputs?: PortSpec[];
  inner_inputs?: PortSpec[];
  inner_outputs?: PortSpec[];
  params?: ParamSpec[];
}

export interface Catalog {
  version?: unknown;
  categories: { key: string; label: string }[];
  nodes: NodeSpec[];
  options?: Record<string, { value: unknown; label: string }[]>;
}

export interface FlowNode {
  id: string;
  type: string;
  label?: string;
  params?: Record<string, unknown>;
  position?: [number, number];
  size?: [number, number];
  parent?: string | null;
  on_error?: { retry?: number; stop_run?: boolean };
  fresh?: boolean;
}

export interface Edge {
  from: [string, string];
  to: [string, string];
}

export interface InputSpec {
  key: string;
  label?: string;
  description?: string;
  type: "group" | "image" | "video" | "audio" | "text" | "number" | "select" | "bool" | string;
  required?: boolean;
  advanced?: boolean;
  source?: "local_file" | "asset" | "both";
  accept?: string[];
  default?: unknown;
  min?: number;
  max?: number;
  options?: string[];
  options_from?: string;
}

export interface TemplateDocument {
  format: string;
  version: number;
  name: string;
  description: string;
  icon?: string;
  inputs: InputSpec[];
  nodes: FlowNode[];
  edges: Edge[];
  layout?: { collapsed?: string[]; viewport?: { x: number; y: number; zoom: number } };
  knowledge?: string[];
  skills?: string[];
  [member: string]: unknown;
}

export const KIND_LABELS: Record<string, string> = {
  image: "图片",
  video: "视频",
  audio: "音频",
  text: "文本",
  number: "数字",
  json: "结构数据",
};

/** The label of a list of kinds: "任意" when empty, else the labels joined by "、". */
export function kindsLabel(kinds: string[]): string {
  return kinds.length === 0 ? "任意" : kinds.map((k) => KIND_LABELS[k] ?? k).join("、");
}

export const MEDIA_EXTENSIONS: Record<"image" | "video" | "audio", string[]> = {
  image: ["jpg", "jpeg", "png", "webp", "bmp", "gif", "heic"],
  video: ["mp4", "mov", "m4v", "webm", "mkv", "avi"],
  audio: ["mp3", "wav", "m4a", "aac", "flac", "ogg"],
};
