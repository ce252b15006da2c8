// The asset library's shared lists: assets, folders, usage, generations, flows
// and active runs, each under its query-cache key, with the polling rules.
import { useEffect, useRef } from "react";
import { api, isLiveGeneration } from "../../api";
import { ASSETS_CHANGED_EVENT, TEMPLATES_CHANGED_EVENT } from "../../lib/eventStream";
import { cacheGet, cacheSet, useCachedQuery } from "../../lib/queryCache";
import { type Asset, type Folder, type TemplateRecord, toAsset, toFolder } from "./model";

export const ASSETS_KEY = "assets:list";
export const FOLDERS_KEY = "assets:folders";
export const USAGE_KEY = "assets:usage";
export const GENERATIONS_KEY = "assets:generations";
export const TEMPLATES_KEY = "templates:list";
export const ACTIVE_RUNS_KEY = "template-runs:active";
export const ASSET_LIMIT = 1000;

export interface UsageView {
  used: number;
  limit: number;
  byKind: Record<string, number>;
}

export interface ActiveRun {
  id: string;
  template_id?: string;
  template_name?: string;
  state?: string;
  progress?: { done?: number; total?: number; nodes?: unknown };
  ahead?: number;
  runtime?: string;
  task_name?: string;
  works?: number;
  credits?: number;
  created_at?: string;
  error?: string;
}

export const fetchAssets = async () => ((await api.assets.list({ limit: ASSET_LIMIT })) as Record<string, unknown>[]).map(toAsset);
export const fetchFolders = async () => ((await api.assetFolders.list()) as Record<string, unknown>[]).map(toFolder);
export async function fetchUsage(): Promise<UsageView> {
  const u = await api.assets.usage();
  const byKind: Record<string, number> = {};
  for (const [k, v] of Object.entries(u.by_kind ?? {})) if (typeof v === "number") byKind[k] = v;
  return { used: Number(u.used) || 0, limit: Number(u.limit) || 0, byKind };
}
const fetchTemplates = async () => (await api.templates.list()) as unknown as TemplateRecord[];
const fetchActiveRuns = async () => (await api.templates.activeRuns()) as unknown as ActiveRun[];
const fetchGenerations = async () => (await api.generations.list()) as unknown as { id: string; status?: string }[];

export const useAssets = () => useCachedQuery<Asset[]>(ASSETS_KEY, fetchAssets);
export const useFolders = () => useCachedQuery<Folder[]>(FOLDERS_KEY, fetchFolders);
export const useUsage = () => useCachedQuery<UsageView>(USAGE_KEY, fetchUsage);
export const useTemplates = () => useCachedQuery<TemplateRecord[]>(TEMPLATES_KEY, fetchTemplates);

/** Changes the cached asset list in place (after uploads, edits, moves and deletes). */
export function updateAssets(fn: (list: Asset[]) => Asset[]): void {
  cacheSet(ASSETS_KEY, fn(cacheGet<Asset[]>(ASSETS_KEY) ?? []));
}

export function updateFolders(fn: (list: Folder[]) => Folder[]): void {
  cacheSet(FOLDERS_KEY, fn(cacheGet<Folder[]>(FOLDERS_KEY) ?? []));
}

export const isLiveRun = (r: { state?: string }) => r.state === "queued" || r.state === "running";

/** Refreshes a query every `ms` while mounted (and `on`). */
export function useInterval(fn: () => void, ms: number, on = true): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!on) return;
    const t = window.setInterval(() => ref.current(), ms);
    return () => window.clearInterval(t);
  }, [ms, on]);
}

/** Active runs, every 3 s while one is active or `fast`, else every 15 s. */
export function useActiveRuns(fast: boolean) {
  const q = useCachedQuery<ActiveRun[]>(ACTIVE_RUNS_KEY, fetchActiveRuns);
  const anyActive = (q.data ?? []).some(isLiveRun);
  useInterval(() => void q.refresh(), fast || anyActive ? 3000 : 15000);
  return q;
}

/**
 * Generations, every 3 s while one is live; when one leaves a live state the
 * assets, folders and usage are refreshed.
 */
export function useGenerations(onSettled: () => void) {
  const q = useCachedQuery(GENERATIONS_KEY, fetchGenerations);
  const live = (q.data ?? []).filter(isLiveGeneration).map((g) => g.id);
  const previous = useRef<string[]>([]);
  const settled = useRef(onSettled);
  settled.current = onSettled;
  useEffect(() => {
    const stillLive = new Set(live);
    if (previous.current.some((id) => !stillLive.has(id))) settled.current();
    previous.current = live;
  }, [live.join(",")]); // eslint-disable-line react-hooks/exhaustive-deps
  useInterval(() => void q.refresh(), 3000, live.length > 0);
  return q;
}

/** `kavro:assets-changed` refreshes 1 s after the last event; `kavro:templates-changed` the flow list. */
export function useLibraryEvents(onAssetsChanged: () => void, onTemplatesChanged: () => void): void {
  const a = useRef(onAssetsChanged);
  a.current = onAssetsChanged;
  const t = useRef(onTemplatesChanged);
  t.current = onTemplatesChanged;
  useEffect(() => {
    let timer = 0;
    const assets = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => a.current(), 1000);
    };
    const templates = () => t.current();
    window.addEventListener(ASSETS_CHANGED_EVENT, assets);
    window.addEventListener(TEMPLATES_CHANGED_EVENT, templates);
    return () => {
      window.clearTimeout(timer);
      window.removeEventListener(ASSETS_CHANGED_EVENT, assets);
      window.removeEventListener(TEMPLATES_CHANGED_EVENT, templates);
    };
  }, []);
}
