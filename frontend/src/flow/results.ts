// What run results, caches and previews show: engine values turned into display items.
import { serviceUrl } from "../lib/http";

export interface DisplayItem {
  kind: string;
  path?: string;
  asset?: string;
  title?: string;
  url?: string;
  text?: string;
  json?: "score" | "data";
  /** The JSON value itself, for `json` items. */
  value?: unknown;
}

type Tagged = { type?: string; value?: unknown };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function mediaItem(media: Record<string, unknown>): DisplayItem | null {
  const kind = typeof media.kind === "string" ? media.kind : "image";
  const loc = isObject(media.loc) ? media.loc : {};
  if (loc.at === "local" && typeof loc.path === "string") return { kind, path: loc.path };
  if (loc.at === "asset" && loc.id !== undefined) return { kind, asset: String(loc.id) };
  if (loc.at === "remote" && typeof loc.url === "string") return { kind, url: serviceUrl(loc.url) };
  return null;
}

function itemsOf(port: string, item: unknown, out: DisplayItem[]): void {
  if (!isObject(item)) return;
  const { type, value } = item as Tagged;
  switch (type) {
    case "media": {
      const m = isObject(value) ? mediaItem(value) : null;
      if (m) out.push(m);
      return;
    }
    case "text":
      out.push({ kind: "text", text: String(value ?? "") });
      return;
    case "number":
      out.push({ kind: "number", text: String(value) });
      return;
    case "json":
      if (isObject(value) && value.asset !== undefined && value.asset !== null) {
        out.push({ kind: "json", asset: String(value.asset), title: typeof value.title === "string" ? value.title : undefined });
      } else {
        out.push({ kind: "json", json: port === "score" ? "score" : "data", value });
      }
      return;
    case "group":
      if (Array.isArray(value)) for (const v of value) itemsOf(port, v, out);
      return;
  }
}

/** The display items of a map of output port → engine value, groups flattened, in port order. */
export function displayItems(outputs: unknown): DisplayItem[] {
  const out: DisplayItem[] = [];
  if (!isObject(outputs)) return out;
  for (const [port, item] of Object.entries(outputs)) itemsOf(port, item, out);
  return out;
}

/** The distinct failure texts of a finished run's nodes. */
export function failureSummary(progress: unknown): string[] {
  const nodes = isObject(progress) && isObject(progress.nodes) ? progress.nodes : isObject(progress) ? progress : {};
  const texts: string[] = [];
  for (const state of Object.values(nodes)) {
    if (!isObject(state)) continue;
    const failed = state.state === "failed" || state.status === "failed" || (typeof state.failed === "number" && state.failed > 0);
    if (!failed) continue;
    const text = typeof state.error === "string" && state.error.trim() ? state.error.trim() : "有一项没有做成";
    if (!texts.includes(text)) texts.push(text);
  }
  return texts;
}
