// The platform catalog (connector types): the service's list, cached in local
// storage and shared by every view for the whole run, with a built-in catalog
// used until the service's list is known.
import { useEffect, useSyncExternalStore } from "react";
import { api } from "../../api";
import iconNames from "../../app/icon-names.json";
import { readJson, writeItem } from "../../lib/storage";
import builtIn from "./platforms.json";

export const PLATFORM_CACHE_KEY = "kavro:desktop:platform-catalog";

export interface PlatformField {
  key: string;
  label: string;
  placeholder: string;
  secret: boolean;
  required: boolean;
  multiline: boolean;
}

export interface Platform {
  code: string;
  label: string;
  category: string;
  transport: string;
  icon: string;
  fields: PlatformField[];
  toolsCount: number;
  common: boolean;
  url: string;
}

const CATEGORY_IDS = new Set(["cloud_account", "office", "sales", "data", "ecommerce", "custom"]);
const TRANSPORT_IDS = new Set(["browser", "http", "mcp", "internal", "email", "database", "ssh", "inbound", "weixin"]);
const KNOWN_ICONS = new Set(Object.entries(iconNames as Record<string, string[]>).flatMap(([p, names]) => names.map((n) => `${p}:${n}`)));

type Raw = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

function toField(raw: Raw, forceRequired = false): PlatformField | null {
  const key = str(raw.key);
  const label = str(raw.label);
  if (!key || !label) return null;
  return {
    key,
    label,
    placeholder: str(raw.placeholder),
    secret: raw.secret === true,
    required: forceRequired || raw.required === true,
    multiline: raw.multiline === true,
  };
}

/** One service platform record, normalised. */
export function toPlatform(raw: Raw): Platform {
  const schema = Array.isArray(raw.credential_schema) ? (raw.credential_schema as Raw[]) : [];
  let fields = schema.map((f) => toField(f ?? {})).filter((f): f is PlatformField => !!f);
  if (fields.length === 0 && raw.field && typeof raw.field === "object") {
    const single = toField(raw.field as Raw, true);
    fields = single ? [single] : [];
  }
  const category = CATEGORY_IDS.has(str(raw.category)) ? str(raw.category) : "custom";
  return {
    code: str(raw.code),
    label: str(raw.name) || str(raw.label) || str(raw.code),
    category,
    transport: TRANSPORT_IDS.has(str(raw.transport)) ? str(raw.transport) : "browser",
    icon: KNOWN_ICONS.has(str(raw.icon)) ? str(raw.icon) : "",
    fields,
    toolsCount: Array.isArray(raw.tools) ? raw.tools.length : 0,
    common: raw.common === true,
    url: str(raw.start_url),
  };
}

const collator = new Intl.Collator("zh-CN");

/** The service's list: enabled platforms by `sort_order`, then by name. */
export function toCatalog(raw: unknown): Platform[] {
  const rows = (Array.isArray(raw) ? raw : []).filter((r): r is Raw => !!r && typeof r === "object" && (r as Raw).enabled !== false);
  const order = (r: Raw) => (typeof r.sort_order === "number" ? r.sort_order : 0);
  return rows
    .map((r) => ({ r, p: toPlatform(r) }))
    .filter(({ p }) => p.code)
    .sort((a, b) => order(a.r) - order(b.r) || collator.compare(a.p.label, b.p.label))
    .map(({ p }) => p);
}

export const BUILT_IN_PLATFORMS: Platform[] = (builtIn as Raw[]).map((r) => ({
  code: str(r.code),
  label: str(r.label),
  category: str(r.category),
  transport: str(r.transport),
  icon: str(r.icon),
  fields: ((r.fields as Raw[] | undefined) ?? []).map((f) => toField(f)!),
  toolsCount: 0,
  common: r.common === true,
  url: "",
}));

// Module state: the catalog of the whole run.
let catalog: Platform[] | null = null;
let cacheRead = false;
let loaded = false;
let running: Promise<void> | null = null;
let version = 0;
const listeners = new Set<() => void>();

function notify() {
  version++;
  for (const fn of [...listeners]) fn();
}

function readCache() {
  if (cacheRead) return;
  cacheRead = true;
  const stored = readJson(PLATFORM_CACHE_KEY);
  if (Array.isArray(stored)) catalog = toCatalog(stored);
}

/** Loads the service's list (once per run unless forced; one load at a time). */
export function loadPlatforms(force = false): Promise<void> {
  readCache();
  if (running) return running;
  if (loaded && !force) return Promise.resolve();
  running = (async () => {
    notify();
    try {
      const raw = await api.platforms.list();
      writeItem(PLATFORM_CACHE_KEY, JSON.stringify(raw));
      catalog = toCatalog(raw);
      loaded = true;
    } catch {
      // The cached or built-in catalog stays in use.
    } finally {
      running = null;
      notify();
    }
  })();
  return running;
}

/** The platforms in use: the loaded (or cached) list, else the built-in one. */
export function currentPlatforms(): Platform[] {
  readCache();
  return catalog ?? BUILT_IN_PLATFORMS;
}

export function platformOf(code: string): Platform | undefined {
  return currentPlatforms().find((p) => p.code === code) ?? BUILT_IN_PLATFORMS.find((p) => p.code === code);
}

export const platformLabel = (code: string): string => platformOf(code)?.label ?? code;

export function usePlatforms(): { platforms: Platform[]; loading: boolean; reload: () => Promise<void> } {
  useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => version,
  );
  useEffect(() => {
    if (!loaded) void loadPlatforms();
  }, []);
  return { platforms: currentPlatforms(), loading: !!running && catalog === null, reload: () => loadPlatforms(true) };
}

/** Forgets the run's catalog (tests). */
export function resetPlatforms(): void {
  catalog = null;
  cacheRead = false;
  loaded = false;
  running = null;
}
