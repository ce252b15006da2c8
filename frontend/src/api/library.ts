// Service operations of the asset library, knowledge, memory, still images,
// creative flows and the brand record.
import { BRAND_HEADER, apiBase, apiRaw, apiRequest, desktopFetch, responseBlob, responseText, uploadToService } from "../lib/http";
import { ACTION_REQUEST_FAILED, ApiError, TEXT_CANCELLED, errorFromStatus, mapNetworkError, parseObject } from "../lib/errors";
import { mediaFacts, probeMedia } from "../lib/media";
import { buildQuery, isDefined, isGiven, isPresent, isSet, listOf, memberOf, seg } from "./query";
import type {
  ApiObject,
  Asset,
  AssetUploadOptions,
  AssetUsage,
  Estimate,
  GeoCompetitor,
  GeoOverview,
  GeoQuestion,
  GeoSettings,
  KnowledgeSourcesAnswer,
  MediaMeta,
  MemoryEntityAnswer,
  MemoryUnitsAnswer,
  RunHistory,
  Still,
  TemplateAnswer,
  TemplateCatalog,
  UploadOptions,
} from "./types";

const get = <T = ApiObject>(path: string, signal?: AbortSignal) => apiRequest<T>("GET", path, undefined, false, signal);
const post = <T = ApiObject>(path: string, body?: unknown, signal?: AbortSignal) =>
  apiRequest<T>("POST", path, body, false, signal);
const put = <T = ApiObject>(path: string, body?: unknown) => apiRequest<T>("PUT", path, body);
const patch = <T = ApiObject>(path: string, body?: unknown) => apiRequest<T>("PATCH", path, body);
const del = async (path: string): Promise<void> => {
  await apiRequest("DELETE", path);
};

type NamedBlob = Blob & { name?: string };

/** The title of an upload: the caller's, else the file name without its last extension; never empty. */
export function uploadTitle(filename: string, title?: string): string {
  const given = title?.trim();
  if (given) return given;
  const dot = filename.lastIndexOf(".");
  const stem = (dot >= 0 ? filename.slice(0, dot) : filename).trim();
  return stem || filename;
}

/** The path and query of an asset upload. */
export function assetUploadPath(filename: string, options: Omit<AssetUploadOptions, "onProgress" | "signal">, meta: MediaMeta): string {
  const facts: [string, number | undefined][] = (["duration_ms", "width", "height"] as const).map((k) => {
    const v = meta[k];
    return [k, typeof v === "number" && v > 0 ? Math.round(v) : undefined];
  });
  return `/api/assets/upload${buildQuery(
    [
      ["title", uploadTitle(filename, options.title)],
      ["filename", filename],
      ["folder_id", options.folder_id ?? undefined],
      ["kind", options.kind],
      ...facts,
    ],
    (v, key) => key === "title" || key === "filename" || (v !== undefined && v !== null && v !== ""),
  )}`;
}

function alreadyCancelled(signal?: AbortSignal): ApiError | null {
  return signal?.aborted ? new ApiError(0, TEXT_CANCELLED, "aborted") : null;
}

const ASSETS = "/api/assets";

export const assets = {
  list: async (params: Record<string, unknown> = {}) =>
    listOf<Asset>(await get(`${ASSETS}${buildQuery(params as Record<string, string>, isPresent)}`), "assets"),
  get: (id: string) => get<Asset>(`${ASSETS}/${seg(id)}`),
  /** Uploads a file into the library; media facts come from the browser when not given. */
  upload: async (file: NamedBlob, options: AssetUploadOptions = {}): Promise<Asset> => {
    const cancelled = alreadyCancelled(options.signal);
    if (cancelled) throw cancelled;
    const filename = file.name ?? "";
    const meta = options.meta ?? mediaFacts(await probeMedia(file));
    const path = assetUploadPath(filename, options, meta);
    return (await uploadToService(path, file, { onProgress: options.onProgress, signal: options.signal })) as Asset;
  },
  update: (id: string, changes: ApiObject) => patch<Asset>(`${ASSETS}/${seg(id)}`, changes),
  move: (ids: string[], folderId: string | null) => post(`${ASSETS}/move`, { ids, folder_id: folderId }),
  remove: (ids: string[]) => post(`${ASSETS}/delete`, { ids }),
  url: (id: string, download = false) =>
    get<{ url?: string; filename?: string }>(`${ASSETS}/${seg(id)}/url${buildQuery([["download", download ? "1" : undefined]])}`),
  content: (id: string) => post(`${ASSETS}/${seg(id)}/content`),
  export: (id: string) => get(`${ASSETS}/${seg(id)}/export`),
  usage: async (): Promise<AssetUsage> => {
    const a = await get(`${ASSETS}/usage`);
    return {
      ...a,
      used: typeof a.used === "number" ? a.used : 0,
      limit: typeof a.limit === "number" ? a.limit : 0,
      by_kind: (a.by_kind as Record<string, unknown> | undefined) ?? {},
    };
  },
  addPublication: (id: string, body: ApiObject) => post(`${ASSETS}/${seg(id)}/publications`, body),
  removePublication: (publicationId: string) => del(`/api/asset-publications/${seg(publicationId)}`),
};

export const assetFolders = {
  list: async () => listOf(await get("/api/asset-folders"), "folders"),
  create: (name: string, parentId: string | null = null) => post("/api/asset-folders", { name, parent_id: parentId }),
  update: (id: string, changes: ApiObject) => patch(`/api/asset-folders/${seg(id)}`, changes),
  remove: (id: string) => del(`/api/asset-folders/${seg(id)}`),
};

const KB = "/api/knowledge-bases";
const kb = (id: string) => `${KB}/${seg(id)}`;

export const knowledge = {
  templates: async () => listOf(await get("/api/knowledge-templates"), "templates"),
  list: async () => listOf(await get(KB), "bases"),
  create: (body: ApiObject) => post(KB, body),
  update: (id: string, changes: ApiObject) => patch(kb(id), changes),
  remove: (id: string) => del(kb(id)),
  detail: (id: string, rev?: number | string | null) =>
    get(`${kb(id)}${buildQuery([["rev", rev]], (v) => v !== null && v !== undefined)}`),
  card: (id: string) => get(`/api/knowledge-cards/${seg(id)}`),
  updateCard: (id: string, changes: ApiObject) => patch(`/api/knowledge-cards/${seg(id)}`, changes),
  restoreCard: (id: string, version: number | string) => post(`/api/knowledge-cards/${seg(id)}/restore`, { version }),
  removeCard: (id: string) => del(`/api/knowledge-cards/${seg(id)}`),
  sources: async (id: string): Promise<KnowledgeSourcesAnswer> => {
    const a = await get(`${kb(id)}/sources`);
    return { ...a, sources: listOf(a, "sources"), folders: listOf(a, "folders") };
  },
  /** Uploads a source file (no media probe), as the asset upload does. */
  upload: async (id: string, file: NamedBlob, options: UploadOptions & { folder_id?: string | null } = {}) => {
    const cancelled = alreadyCancelled(options.signal);
    if (cancelled) throw cancelled;
    const path = `${kb(id)}/sources/upload${buildQuery(
      [
        ["name", file.name ?? ""],
        ["folder_id", options.folder_id ?? undefined],
      ],
      (v, key) => key === "name" || isPresent(v),
    )}`;
    return uploadToService(path, file, { onProgress: options.onProgress, signal: options.signal });
  },
  addSource: (id: string, body: ApiObject) => post(`${kb(id)}/sources`, body),
  updateSource: (id: string, changes: ApiObject) => patch(`/api/knowledge-sources/${seg(id)}`, changes),
  retrySource: (id: string) => post(`/api/knowledge-sources/${seg(id)}/retry`),
  removeSource: (id: string) => del(`/api/knowledge-sources/${seg(id)}`),
  sourceUrl: (id: string) => get(`/api/knowledge-sources/${seg(id)}/url`),
  createFolder: (id: string, name: string, parentId: string | null = null) =>
    post(`${kb(id)}/folders`, { name, parent_id: parentId }),
  updateFolder: (id: string, changes: ApiObject) => patch(`/api/knowledge-folders/${seg(id)}`, changes),
  removeFolder: (id: string) => del(`/api/knowledge-folders/${seg(id)}`),
  research: (id: string, items?: unknown[]) => post(`${kb(id)}/research`, items ? { items } : {}),
  report: (id: string) => get(`${kb(id)}/report`),
  log: (id: string) => get(`${kb(id)}/log`),
};

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

/** GEO settings with every field present. */
export function normaliseGeoSettings(raw: unknown): GeoSettings {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const competitors: GeoCompetitor[] = (Array.isArray(r.competitors) ? r.competitors : []).map((c) => {
    const o = (c && typeof c === "object" ? c : {}) as Record<string, unknown>;
    return { name: text(o.name), aliases: strings(o.aliases), domains: strings(o.domains), source: o.source === "ai" ? "ai" : "user" };
  });
  return {
    brand: text(r.brand),
    aliases: strings(r.aliases),
    domains: strings(r.domains),
    competitors,
    platforms: strings(r.platforms),
    schedule: typeof r.schedule === "string" && r.schedule ? r.schedule : "weekly",
    region: text(r.region),
    claims: strings(r.claims),
    ignored: strings(r.ignored),
    suggested: r.suggested === true,
  };
}

const withTags = (questions: unknown[]): GeoQuestion[] =>
  questions.map((q) => {
    const o = (q && typeof q === "object" ? q : {}) as Record<string, unknown>;
    return { ...o, tags: Array.isArray(o.tags) ? (o.tags as string[]) : [] };
  });

export const geo = {
  overview: async (id: string): Promise<GeoOverview> => {
    const a = await get(`${kb(id)}/geo`);
    return {
      ...a,
      history: listOf(a, "history"),
      latest: (a.latest as ApiObject | undefined) ?? null,
      running: (a.running as ApiObject | undefined) ?? null,
    };
  },
  start: async (id: string, platformList?: string[]) =>
    memberOf<ApiObject | undefined>(await post(`${kb(id)}/geo-checks`, platformList ? { platforms: platformList } : {}), "check"),
  check: async (checkId: string) => {
    const a = await get(`/api/geo-checks/${seg(checkId)}`);
    return { ...a, check: a.check as ApiObject | undefined, answers: listOf(a, "answers") };
  },
  cancel: (checkId: string) => post(`/api/geo-checks/${seg(checkId)}/cancel`),
  questions: async (id: string) => withTags(listOf(await get(`${kb(id)}/geo-questions`), "questions")),
  saveQuestions: async (id: string, questions: ApiObject[]) => {
    const a = await put(`${kb(id)}/geo-questions`, { questions });
    return withTags(Array.isArray(a?.questions) ? (a.questions as unknown[]) : questions);
  },
  settings: async (id: string) => normaliseGeoSettings(await get(`${kb(id)}/geo-settings`)),
  saveSettings: async (id: string, settings: Partial<GeoSettings>) => {
    const { suggested: _suggested, ...rest } = settings;
    return normaliseGeoSettings(await put(`${kb(id)}/geo-settings`, rest));
  },
  suggestSettings: async (id: string) => normaliseGeoSettings(await post(`${kb(id)}/geo-settings/suggest`, {})),
};

const MEM = "/api/memory";

export const memory = {
  overview: () => get(`${MEM}/overview`),
  saveSettings: (body: ApiObject) => put(`${MEM}/settings`, body),
  scopes: async () => listOf(await get(`${MEM}/scopes`), "scopes"),
  units: async (query: Record<string, string | number | boolean | undefined> = {}): Promise<MemoryUnitsAnswer> => {
    const a = await get(`${MEM}/units${buildQuery(query, isDefined)}`);
    return { ...a, units: listOf(a, "units"), total: typeof a.total === "number" ? a.total : 0 };
  },
  unit: (id: string) => get(`${MEM}/units/${seg(id)}`),
  createUnit: (body: ApiObject) => post(`${MEM}/units`, body),
  updateUnit: (id: string, changes: ApiObject) => patch(`${MEM}/units/${seg(id)}`, changes),
  removeUnit: (id: string) => del(`${MEM}/units/${seg(id)}`),
  recall: (body: ApiObject) => post(`${MEM}/recall`, body),
  reflect: (body: ApiObject) => post(`${MEM}/reflect`, body),
  models: async () => listOf(await get(`${MEM}/models`), "models"),
  createModel: (body: ApiObject) => post(`${MEM}/models`, body),
  updateModel: (id: string, changes: ApiObject) => patch(`${MEM}/models/${seg(id)}`, changes),
  removeModel: (id: string) => del(`${MEM}/models/${seg(id)}`),
  refreshModel: (id: string) => post(`${MEM}/models/${seg(id)}/refresh`),
  modelHistory: async (id: string) => listOf(await get(`${MEM}/models/${seg(id)}/history`), "versions"),
  entities: async (q = "", limit = 50) =>
    listOf(
      await get(`${MEM}/entities${buildQuery([["q", q], ["limit", limit]], (v, key) => (key === "q" ? isSet(v) : isGiven(v)))}`),
      "entities",
    ),
  entity: async (id: string): Promise<MemoryEntityAnswer> => {
    const a = await get(`${MEM}/entities/${seg(id)}`);
    return { ...a, entity: a.entity as ApiObject | undefined, units: listOf(a, "units") };
  },
  jobs: async (limit = 30) => listOf(await get(`${MEM}/jobs${buildQuery([["limit", limit]], isGiven)}`), "jobs"),
};

export const stills = {
  pending: async () => listOf<Still>(await get("/api/stills/pending"), "stills"),
  page: async (job: string, key: string) => responseText(await apiRaw("GET", `/api/stills/${seg(job)}/${seg(key)}/page`)),
  asset: async (job: string, name: string) => responseBlob(await apiRaw("GET", `/api/stills/${seg(job)}/asset/${seg(name)}`)),
  deliver: async (job: string, key: string, bytes: Blob | Uint8Array<ArrayBuffer>) => {
    await apiRaw("PUT", `/api/stills/${seg(job)}/${seg(key)}`, bytes, "image/png");
  },
};

/** A template answer with `issues` always a list. */
function templateAnswer(a: ApiObject | undefined): TemplateAnswer {
  return { ...(a ?? {}), template: a?.template as ApiObject | undefined, issues: listOf(a, "issues") };
}

const TPL = "/api/templates";
const tpl = (id: string) => `${TPL}/${seg(id)}`;

export const templates = {
  catalog: async (): Promise<TemplateCatalog> => {
    const a = await get("/api/template-catalog");
    return {
      ...a,
      version: typeof a.version === "number" ? a.version : 1,
      categories: listOf(a, "categories"),
      nodes: listOf(a, "nodes"),
      options: (a.options as ApiObject | undefined) ?? {},
    };
  },
  list: async () => listOf(await get(TPL), "templates"),
  get: async (id: string) => templateAnswer(await get(tpl(id))),
  create: async (definition: unknown) => templateAnswer(await post(TPL, { definition })),
  update: async (id: string, definition: unknown, rev: number | string | null) =>
    templateAnswer(await patch(tpl(id), { definition, rev })),
  remove: (id: string) => del(tpl(id)),
  duplicate: async (id: string) => templateAnswer(await post(`${tpl(id)}/duplicate`)),
  estimate: async (id: string, inputs: unknown, signal?: AbortSignal): Promise<Estimate> => {
    const a = await post(`${tpl(id)}/estimate`, { inputs }, signal);
    return {
      ...a,
      total: typeof a.total === "number" ? a.total : 0,
      approx: a.approx === true,
      items: listOf(a, "items"),
    };
  },
  runs: async (id: string, limit = 10) => listOf(await get(`${tpl(id)}/runs${buildQuery([["limit", limit]], isGiven)}`), "runs"),
  cache: async (id: string, node: string) =>
    listOf(await get(`${tpl(id)}/cache${buildQuery([["node", node]], isGiven)}`), "calls"),
  /** Clears a node's cached calls (one key of them when given), or the whole flow's cache without a node. */
  clearCache: (id: string, node?: string, key?: string) =>
    del(`${tpl(id)}/cache${node ? buildQuery([["node", node], ["key", key]]) : ""}`),
  activeRuns: async () => listOf(await get("/api/template-runs"), "runs"),
  runHistory: async (page: number, size: number): Promise<RunHistory> => {
    const a = await get(`/api/template-runs/history${buildQuery([["page", page], ["size", size]], isGiven)}`);
    return { ...a, runs: listOf(a, "runs"), total: typeof a.total === "number" ? a.total : 0 };
  },
  cancelRun: async (runId: string) =>
    memberOf<ApiObject | undefined>(await post(`/api/template-runs/${seg(runId)}/cancel`), "run"),
  setCalling: async (id: string, body: ApiObject) => templateAnswer(await put(`${tpl(id)}/calling`, body)),
  assistant: async (id: string) => listOf(await get(`${tpl(id)}/assistant`), "messages"),
  clearAssistant: (id: string) => del(`${tpl(id)}/assistant`),
  assistantTurn: async (id: string, body: ApiObject, signal?: AbortSignal) =>
    memberOf<ApiObject | undefined>(await post(`${tpl(id)}/assistant/turn`, body, signal), "message"),
};

export const brand = {
  /**
   * The brand record of a code, asked with the brand header set to that code;
   * null when the answer's body is not a JSON object, so that the caller keeps
   * the brand it has instead of taking an empty record for a new one.
   */
  get: async (code: string): Promise<ApiObject | null> => {
    let response: Response;
    let body: string;
    try {
      response = await desktopFetch(`${apiBase()}/api/brand/${seg(code)}`, {
        method: "GET",
        headers: { [BRAND_HEADER]: code },
      });
      body = await response.text();
    } catch (err) {
      // Read before sign-in and outside the service requests: not counted for the offline state.
      throw mapNetworkError(err, undefined, false);
    }
    if (!response.ok) throw errorFromStatus(response.status, body, ACTION_REQUEST_FAILED);
    return parseObject(body) ?? null;
  },
};
