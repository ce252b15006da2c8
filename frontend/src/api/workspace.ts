// Service operations of the account, workspace and agent groups.
import {
  apiBase,
  apiRaw,
  apiRequest,
  fetchService,
  getEventStream,
  postEventStream,
  responseBlob,
  responseText,
  serviceUrl,
  uploadToService,
} from "../lib/http";
import { errorFromStatus, parseObject } from "../lib/errors";
import { heldAccessToken } from "../lib/session";
import type { ServerEvent } from "../lib/sse";
import { buildQuery, isGiven, isSet, listOf, memberOf, seg } from "./query";
import type {
  Announcement,
  ApiObject,
  CaptchaConfig,
  DatasetQuery,
  DatasetsAnswer,
  Employee,
  EmployeeRecordsQuery,
  GenerationJob,
  LoginRecord,
  ModelOption,
  ModelOptions,
  NotificationList,
  OAuthLoginAnswer,
  OAuthProvider,
  Project,
  ProjectRecordsQuery,
  RegionsAnswer,
  SessionQuery,
  SortQuery,
  Task,
  UploadOptions,
  User,
  UserAnswer,
} from "./types";

type OnEvent = (e: ServerEvent) => void;

const get = <T = ApiObject>(path: string, signal?: AbortSignal) => apiRequest<T>("GET", path, undefined, false, signal);
const post = <T = ApiObject>(path: string, body?: unknown, signal?: AbortSignal) =>
  apiRequest<T>("POST", path, body, false, signal);
const put = <T = ApiObject>(path: string, body?: unknown) => apiRequest<T>("PUT", path, body);
const patch = <T = ApiObject>(path: string, body?: unknown) => apiRequest<T>("PATCH", path, body);
const del = async (path: string, body?: unknown): Promise<void> => {
  await apiRequest("DELETE", path, body);
};

const PROJECTS = "/api/projects";
const EMPLOYEES = "/api/employees";
export const projectBase = (id: string) => `${PROJECTS}/${seg(id)}`;
export const employeeBase = (id: string) => `${EMPLOYEES}/${seg(id)}`;

/** `desc` goes with a sort only: "false" when it is false, else "true". */
function sortQuery(q: SortQuery): string {
  return buildQuery([
    ["range", q.range],
    ["offset", q.offset],
    ["limit", q.limit],
    ["sort", q.sort],
    ["desc", q.sort ? (q.desc === false ? "false" : "true") : undefined],
  ]);
}

export const auth = {
  captchaConfig: () => get<CaptchaConfig>("/api/auth/captcha-config"),
  sendCode: (phone: string, captchaVerifyParam?: string) =>
    post<{ cooldown_sec?: number }>("/api/auth/send-code", { phone, captcha_verify_param: captchaVerifyParam }),
  login: (phone: string, code: string, inviteCode = "") =>
    post<LoginRecord>("/api/auth/login", { phone, code, invite_code: inviteCode }),
  loginSubaccount: (phone: string, username: string, password: string) =>
    post<LoginRecord>("/api/auth/login-subaccount", { phone, username, password }),
  me: () => get<{ user: User }>("/api/auth/me"),
  oauthConfig: () => get<Partial<Record<OAuthProvider, string>>>("/api/auth/oauth-config"),
  oauthLogin: (provider: OAuthProvider, code: string) =>
    post<OAuthLoginAnswer>(`/api/auth/oauth/${seg(provider)}/login`, { code }),
  oauthBindPhone: (provider: OAuthProvider, bindToken: string, phone: string, code: string, inviteCode = "") =>
    post<LoginRecord>(`/api/auth/oauth/${seg(provider)}/bind-phone`, {
      bind_token: bindToken,
      phone,
      code,
      invite_code: inviteCode,
    }),
  /** The answer, whose `user` is the updated user. */
  updateMe: (displayName: string) => patch<UserAnswer>("/api/auth/me", { display_name: displayName }),
  /** The answer, whose `user` carries the new avatar. */
  uploadAvatar: async (file: Blob, options: UploadOptions = {}) =>
    (await uploadToService("/api/auth/me/avatar", file, options)) as UserAnswer,
  /** Ends the session on the service; callers need not read the answer. */
  logout: (refreshToken: string) => post<ApiObject | undefined>("/api/auth/logout", { refresh_token: refreshToken }),
};

export const DEFAULT_AVATAR = "/brand/avatar-default.svg";

/** Where a user's avatar is loaded from: the service's path under the API base, or the built-in picture. */
export function avatarUrl(user: { avatar?: string | null } | null | undefined): string {
  return user?.avatar ? serviceUrl(user.avatar) : DEFAULT_AVATAR;
}

export const invite = {
  get: () => get("/api/invite"),
  invitees: (page: number, pageSize: number) =>
    get(`/api/invite/invitees${buildQuery([["page", page], ["page_size", pageSize]], isGiven)}`),
  rewards: (page: number, pageSize: number) =>
    get(`/api/invite/rewards${buildQuery([["page", page], ["page_size", pageSize]], isGiven)}`),
  setCode: (code: string) => put("/api/invite/code", { code }),
};

export const notifications = {
  list: (q: { unread?: boolean; kind?: string; before?: string; limit?: number } = {}) =>
    get<NotificationList>(
      `/api/notifications${buildQuery([
        ["unread", q.unread ? "true" : undefined],
        ["kind", q.kind],
        ["before", q.before],
        ["limit", q.limit],
      ])}`,
    ),
  unreadCount: () => get<{ unread?: number }>("/api/notifications/unread-count"),
  read: (id: string) => post<{ unread?: number }>(`/api/notifications/${seg(id)}/read`),
  readAll: () => post<{ unread?: number }>("/api/notifications/read-all"),
  clear: () => apiRequest<{ unread?: number }>("DELETE", "/api/notifications"),
  announcement: (id: string) => get<Announcement>(`/api/announcements/${seg(id)}`),
  stream: (onEvent: OnEvent, signal?: AbortSignal) => getEventStream("/api/events/stream", onEvent, signal),
};

export const projects = {
  list: async () => listOf<Project>(await get(PROJECTS), "projects"),
  get: (id: string) => get<Project>(projectBase(id)),
  create: (name: string, description: string) => post<Project>(PROJECTS, { name, description }),
  session: (id: string, q: SessionQuery = {}) =>
    get(
      `${projectBase(id)}/session${buildQuery(
        [
          ["before", q.before],
          ["after", q.after],
          ["after_id", q.after_id],
        ],
        (v, key) => (key === "after" ? v !== null && v !== undefined : isSet(v)),
      )}`,
    ),
  update: (id: string, changes: ApiObject) => patch<Project>(projectBase(id), changes),
  remove: (id: string) => del(projectBase(id)),
  patchDoc: (id: string, set: ApiObject, baseRev: number | string | null) =>
    patch(`${projectBase(id)}/doc`, { set, remove: [], base_rev: baseRev }),
  panel: (id: string, range: string) => get(`${projectBase(id)}/panel${buildQuery([["range", range]], isGiven)}`),
  panelAccounts: (id: string, q: SortQuery = {}) => get(`${projectBase(id)}/panel/accounts${sortQuery(q)}`),
  panelTrend: (id: string, metric: string, range: string) =>
    get(`${projectBase(id)}/panel/trend${buildQuery([["metric", metric], ["range", range]], isGiven)}`),
  panelAttention: (id: string, q: { range?: string; offset?: number; limit?: number } = {}) =>
    get(`${projectBase(id)}/panel/attention${buildQuery([["range", q.range], ["offset", q.offset], ["limit", q.limit]])}`),
  records: (id: string, q: ProjectRecordsQuery) =>
    get(
      `${projectBase(id)}/records${recordsWithKind(q.kind, [
        ["range", q.range],
        ["platform", q.platform],
        ["employee", q.employee],
        ["tag", q.tag],
        ["sort", q.sort],
        ["cursor", q.cursor],
        ["offset", q.offset],
        ["limit", q.limit],
      ])}`,
    ),
  setFocus: (id: string, metric: string, pinned: boolean) => put(`${projectBase(id)}/focus`, { metric, pinned }),
  /** Moves an item past its shown neighbour; `visible` is the ids of the shown items in order. */
  movePanelItem: (id: string, item: string, dir: "up" | "down", visible: string[]) =>
    post(`${projectBase(id)}/panel/items/${seg(item)}/move`, { dir, visible }),
  /** Answers with the new layout (an empty object for 204). */
  removePanelItem: async (id: string, item: string) =>
    (await apiRequest<ApiObject | undefined>("DELETE", `${projectBase(id)}/panel/items/${seg(item)}`)) ?? {},
  restorePanelItem: (id: string, item: string) => post(`${projectBase(id)}/panel/items/${seg(item)}/restore`),
  handBackPanelItem: (id: string, item: string) => post(`${projectBase(id)}/panel/items/${seg(item)}/handback`),
  addPanel: (id: string, name: string, description = "") =>
    post(`${projectBase(id)}/panel/panels`, { name, description }),
};

/** The records query: `kind` always (when the operation has one), `offset` also when 0, the rest when set. */
function recordsWithKind(kind: string | undefined, rest: [string, string | number | undefined][]): string {
  const entries: [string, string | number | undefined][] = kind === undefined ? rest : [["kind", kind], ...rest];
  return buildQuery(entries, (v, key) => {
    if (key === "kind") return true;
    if (key === "offset") return typeof v === "number" && !Number.isNaN(v);
    return isSet(v);
  });
}

/** Dataset query entries: each only when set; `q` trimmed, `filters` as JSON text, `latest` "1". */
function datasetEntries(q: DatasetQuery, paging: boolean): [string, string | number | undefined][] {
  const entries: [string, string | number | undefined][] = [];
  if (paging) entries.push(["page", q.page], ["size", q.size]);
  entries.push(
    ["q", q.q?.trim()],
    ["sort", q.sort],
    ["order", q.order],
    ["filters", q.filters && q.filters.length ? JSON.stringify(q.filters) : undefined],
    ["latest", q.latest ? "1" : undefined],
    ["format", q.format],
  );
  return entries;
}

export const stats = {
  run: (base: string, query: ApiObject) => post(`${base}/stats`, query),
};

export const datasets = {
  list: async (base: string): Promise<DatasetsAnswer> => {
    const a = await get(`${base}/datasets`);
    return {
      ...a,
      datasets: listOf(a, "datasets"),
      metrics: listOf(a, "metrics"),
      panel: (a.panel as ApiObject | undefined) ?? {},
    };
  },
  rows: (base: string, name: string, query: DatasetQuery = {}) =>
    get(`${base}/datasets/${seg(name)}${buildQuery(datasetEntries(query, true))}`),
  deleteRows: (base: string, name: string, rowKeys: string[]) =>
    apiRequest("DELETE", `${base}/datasets/${seg(name)}/rows`, { row_keys: rowKeys }),
  /** The exported file; no refresh on 401, failures say "导出失败". */
  export: async (base: string, name: string, query: DatasetQuery, format: string): Promise<Blob> => {
    const entries = datasetEntries({ ...query, format: undefined }, false);
    entries.push(["format", format]);
    const headers = new Headers();
    const token = heldAccessToken();
    if (token) headers.set("Authorization", `Bearer ${token}`);
    const response = await fetchService(`${apiBase()}${base}/datasets/${seg(name)}/export${buildQuery(entries)}`, {
      method: "GET",
      headers,
    });
    if (!response.ok) throw errorFromStatus(response.status, await responseText(response), "导出失败");
    return responseBlob(response);
  },
};

export const agent = {
  session: (id: string) => get(`/api/agent/sessions/${seg(id)}`),
  message: (id: string, messageId: string) => get(`/api/agent/sessions/${seg(id)}/messages/${seg(messageId)}`),
  send: (id: string, content: unknown, onEvent: OnEvent, signal?: AbortSignal, onOpen?: () => void) =>
    postEventStream(`/api/agent/sessions/${seg(id)}/messages`, { content }, onEvent, signal, false, onOpen),
  queuePush: async (id: string, content: unknown) =>
    listOf(await post(`/api/agent/sessions/${seg(id)}/queue`, { content }), "queue"),
  queueDelete: async (id: string, item: string) =>
    listOf(await apiRequest("DELETE", `/api/agent/sessions/${seg(id)}/queue/${seg(item)}`), "queue"),
  queueSteer: (id: string, item: string) => post(`/api/agent/sessions/${seg(id)}/queue/${seg(item)}/steer`),
  interrupt: (id: string) => post(`/api/agent/sessions/${seg(id)}/interrupt`),
  asks: async (id: string) => listOf(await get(`/api/agent/sessions/${seg(id)}/asks`), "asks"),
  evidenceUrl: async (key: string) =>
    memberOf<string | undefined>(await get(`/api/agent/evidence${buildQuery([["key", key]], isGiven)}`), "url"),
  taskIdeas: async (q: { refresh?: boolean; projectId?: string } = {}) =>
    listOf(
      await get(`/api/agent/task-ideas${buildQuery([["refresh", q.refresh ? "1" : undefined], ["project_id", q.projectId]])}`),
      "ideas",
    ),
  clear: (id: string) => post(`/api/agent/sessions/${seg(id)}/clear`),
};

const LIVE_TASK = new Set(["queued", "running", "paused"]);
const LIVE_GENERATION = new Set(["running", "queued", "rendering"]);

/** A generation job is live while it runs, waits or renders. */
export const isLiveGeneration = (job: { status?: unknown }) => LIVE_GENERATION.has(String(job.status));

export const tasks = {
  get: (id: string) => get<Task>(`/api/tasks/${seg(id)}`),
  liveOfSession: async (sessionId: string) =>
    listOf<Task>(await get(`/api/tasks${buildQuery([["session_id", sessionId], ["live", "true"]], isGiven)}`), "tasks").filter((t) =>
      LIVE_TASK.has(String(t.status)),
    ),
  answer: (id: string, answer: unknown) => post(`/api/tasks/${seg(id)}/answer`, { answer }),
};

export const generations = {
  list: async (limit = 50) => listOf<GenerationJob>(await get(`/api/generations${buildQuery([["limit", limit]], isGiven)}`), "jobs"),
  liveOfSession: async (sessionId: string) =>
    listOf<GenerationJob>(await get(`/api/generations${buildQuery([["session_id", sessionId]], isGiven)}`), "jobs"),
};

export const pipelines = {
  get: (id: string) => get(`/api/pipelines/${seg(id)}`),
  cancel: (id: string) => post(`/api/pipelines/${seg(id)}/cancel`),
};

export const employees = {
  list: async (projectId?: string) =>
    listOf<Employee>(await get(`${EMPLOYEES}${buildQuery([["project_id", projectId]])}`), "employees"),
  panel: (id: string) => get(`${employeeBase(id)}/panel`),
  patchPanelDoc: (id: string, set: ApiObject, baseRev: number | string | null) =>
    patch(`${employeeBase(id)}/panel/doc`, { set, remove: [], base_rev: baseRev }),
  get: (id: string) => get<Employee>(employeeBase(id)),
  quota: () => get(`${EMPLOYEES}/quota`),
  create: (body: ApiObject) => post<Employee>(EMPLOYEES, body),
  update: (id: string, changes: ApiObject) => patch<Employee>(employeeBase(id), changes),
  remove: (id: string) => del(employeeBase(id)),
  addCapability: (id: string, body: ApiObject) => post(`${employeeBase(id)}/capabilities`, body),
  removeCapability: (id: string, capability: string) => del(`${employeeBase(id)}/capabilities/${seg(capability)}`),
  open: (id: string) => post(`${employeeBase(id)}/open`, {}),
  claim: (id: string, projectId: string, options: { current?: boolean } = {}) =>
    put(`${employeeBase(id)}/project`, options.current ? { project_id: projectId, current: true } : { project_id: projectId }),
  release: (id: string, projectId: string) =>
    del(`${employeeBase(id)}/project${buildQuery([["project_id", projectId]], isGiven)}`),
  call: (id: string, tool: string, args: unknown) => post(`${employeeBase(id)}/call`, { tool, args }),
  setLogin: (id: string, platformCode: string, loginName: string) =>
    post(`${employeeBase(id)}/logins`, { platform_code: platformCode, login_name: loginName }),
  weixinLogin: (id: string) => post(`${employeeBase(id)}/weixin/login`),
  weixinLoginStatus: (id: string, login: string) => get(`${employeeBase(id)}/weixin/login/${seg(login)}`),
  weixinLoginCode: (id: string, login: string, code: string) =>
    post(`${employeeBase(id)}/weixin/login/${seg(login)}/code`, { code }),
  accountsCard: async (id: string, platform?: string) =>
    listOf(await get(`${employeeBase(id)}/accounts-card${buildQuery([["platform", platform]])}`), "cards"),
  panelSummary: (id: string, range: string) =>
    get(`${employeeBase(id)}/panel/summary${buildQuery([["range", range]], isGiven)}`),
  panelAccounts: (id: string, q: SortQuery = {}) => get(`${employeeBase(id)}/panel/accounts${sortQuery(q)}`),
  panelTrend: (id: string, metric: string, range: string) =>
    get(`${employeeBase(id)}/panel/trend${buildQuery([["metric", metric], ["range", range]], isGiven)}`),
  records: (id: string, q: EmployeeRecordsQuery = {}) =>
    get(
      `${employeeBase(id)}/records${recordsWithKind(undefined, [
        ["platform", q.platform],
        ["sort", q.sort],
        ["cursor", q.cursor],
        ["offset", q.offset],
        ["limit", q.limit],
      ])}`,
    ),
};

export const accounts = {
  list: async () => listOf(await get(`/api/accounts${buildQuery([["limit", "200"]])}`), "accounts"),
  create: (body: ApiObject) => post("/api/accounts", body),
  update: (id: string, changes: ApiObject) => patch(`/api/accounts/${seg(id)}`, changes),
  remove: (id: string) => del(`/api/accounts/${seg(id)}`),
};

export const platforms = {
  list: async () => listOf(await get("/api/platforms"), "platforms"),
};

export const regions = {
  list: async (): Promise<RegionsAnswer> => {
    const a = await get("/api/regions");
    return { ...a, regions: listOf(a, "regions"), suggested: a.suggested ?? null };
  },
};

export const snapshots = {
  desktopOffer: (id: string, sdp: string, quality: string) =>
    post(`/api/snapshots/${seg(id)}/desktop`, { sdp, quality }),
  desktopClose: (id: string) => del(`/api/snapshots/${seg(id)}/desktop`),
  desktopUpload: (id: string, file: File | (Blob & { name?: string }), options: UploadOptions = {}) =>
    uploadToService(
      `/api/snapshots/${seg(id)}/desktop/files/upload${buildQuery([["filename", file.name ?? ""]])}`,
      file,
      options,
    ),
  desktopFiles: (id: string, chooserId: string, files: unknown[]) =>
    post(`/api/snapshots/${seg(id)}/desktop/files`, { chooser_id: chooserId, files }),
};

export const skills = {
  list: async () => listOf(await get("/api/skills"), "skills"),
  market: async (q = "") => listOf(await get(`/api/skills/market${buildQuery([["q", q.trim()]])}`), "skills"),
  create: (body: ApiObject) => post("/api/skills", body),
  update: (id: string, changes: ApiObject) => patch(`/api/skills/${seg(id)}`, changes),
  remove: (id: string) => del(`/api/skills/${seg(id)}`),
  subscribe: (id: string, priceCredits: number) => post(`/api/skills/${seg(id)}/subscribe`, { price_credits: priceCredits }),
  unsubscribe: (id: string) => del(`/api/skills/${seg(id)}/subscribe`),
};

/** Cache key of the model options in the query cache. */
export const MODEL_OPTIONS_KEY = "model-options";

export const modelOptions = {
  get: async (): Promise<ModelOptions> => {
    const a = await get("/api/model-options");
    return {
      ...a,
      chat: listOf<ModelOption>(a, "chat"),
      create_text: listOf<ModelOption>(a, "create_text"),
      image: listOf<ModelOption>(a, "image"),
      video: listOf<ModelOption>(a, "video"),
    };
  },
};

export const subaccounts = {
  list: () => get("/api/subaccounts"),
  create: (body: ApiObject) => post("/api/subaccounts", body),
  update: (id: string, changes: ApiObject) => patch(`/api/subaccounts/${seg(id)}`, changes),
  remove: (id: string) => del(`/api/subaccounts/${seg(id)}`),
};

async function rawBrand(path: string, blob: Blob, type: string): Promise<ApiObject | undefined> {
  const response = await apiRaw("PUT", path, blob, type);
  return memberOf<ApiObject | undefined>(parseObject(await responseText(response)), "brand");
}

export const workspaceBrand = {
  get: () => get("/api/oem"),
  update: async (changes: ApiObject) => memberOf<ApiObject | undefined>(await patch("/api/oem", changes), "brand"),
  uploadIcon: (blob: Blob) => rawBrand("/api/oem/icon", blob, "image/png"),
  uploadLogo: (blob: Blob, type: string) => rawBrand("/api/oem/logo", blob, type),
  build: (platformList?: string[]) => post("/api/oem/builds", platformList ? { platforms: platformList } : {}),
  users: (page: number, size: number) => get(`/api/oem/users${buildQuery([["page", page], ["size", size]], isGiven)}`),
};

export const automations = {
  list: async () => listOf(await get("/api/automations"), "automations"),
  create: (body: ApiObject) => post("/api/automations", body),
  update: (id: string, changes: ApiObject) => patch(`/api/automations/${seg(id)}`, changes),
  remove: (id: string) => del(`/api/automations/${seg(id)}`),
  run: (id: string) => post(`/api/automations/${seg(id)}/run`),
  eventCatalog: () => get("/api/events/catalog"),
};

export const localTools = {
  stream: (onEvent: OnEvent, signal?: AbortSignal) => getEventStream("/api/agent/local/stream", onEvent, signal),
  state: (connId: string, roots: unknown[]) => post("/api/agent/local/state", { conn_id: connId, roots }),
  result: (callId: string, ok: boolean, content: unknown) =>
    post("/api/agent/local/results", { call_id: callId, ok, content }),
};

/** The cost of a model per million tokens, or null when a price is missing. */
export function modelCost(model: ModelOption): number | null {
  const prompt = model.credits_per_1m_prompt;
  const completion = model.credits_per_1m_completion;
  if (typeof prompt !== "number" || typeof completion !== "number") return null;
  const discount = typeof model.cache_discount_percent === "number" ? model.cache_discount_percent : 100;
  return prompt * (0.1 + (0.9 * discount) / 100) + completion * 0.0106;
}

/** The cost of `a` relative to `b`: 1 when `b` costs nothing, null when either is unknown. */
export function costRatio(a: ModelOption, b: ModelOption): number | null {
  const ca = modelCost(a);
  const cb = modelCost(b);
  if (ca === null || cb === null) return null;
  return cb === 0 ? 1 : ca / cb;
}

/** "×" and the ratio: whole from 10 up, one decimal from 1 up, two significant digits below. */
export function formatRatio(ratio: number): string {
  let shown: number;
  if (ratio >= 10) shown = Math.round(ratio);
  else if (ratio >= 1) shown = Math.round(ratio * 10) / 10;
  else shown = Number(ratio.toPrecision(2));
  return `×${shown}`;
}
