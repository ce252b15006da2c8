// Records exchanged with the service. The service fixes their meaning; these
// types name the fields the client itself reads and let everything else pass.

export type ApiObject = Record<string, unknown>;

export interface User {
  id: string;
  phone?: string;
  username?: string;
  display_name?: string;
  avatar?: string;
  role?: string;
  parent_user_id?: string | null;
  last_login_at?: string;
  max_employees?: number;
  [key: string]: unknown;
}

/** An answer that carries the signed-in user (profile changes). */
export interface UserAnswer {
  user?: User;
  [key: string]: unknown;
}

export interface LoginRecord {
  access_token: string;
  refresh_token: string;
  expires_at?: string;
  user: User;
  [key: string]: unknown;
}

export interface CaptchaConfig {
  enabled?: boolean;
  scene_id?: string;
  region?: string;
  prefix?: string;
  [key: string]: unknown;
}

export type OAuthProvider = "douyin" | "wechat";

export type OAuthLoginAnswer =
  | ({ status: "ok" } & LoginRecord)
  | { status: string; bind_token?: string; nickname?: string; avatar?: string; [key: string]: unknown };

export interface NotificationList {
  items?: ApiObject[];
  unread?: number;
  [key: string]: unknown;
}

export interface Announcement {
  title?: string;
  published_at?: string;
  content?: string;
  [key: string]: unknown;
}

export interface ProjectRun {
  status?: string;
  last_activity?: string;
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name?: string;
  description?: string;
  created_at?: string;
  knowledge_base_id?: string | null;
  run?: ProjectRun | null;
  [key: string]: unknown;
}

export interface SessionQuery {
  before?: string | number | null;
  after?: string | number | null;
  after_id?: string | number | null;
}

export type SortQuery = { range?: string; offset?: number; limit?: number; sort?: string; desc?: boolean };

export interface ProjectRecordsQuery {
  kind: string;
  range?: string;
  platform?: string;
  employee?: string;
  tag?: string;
  sort?: string;
  cursor?: string;
  offset?: number;
  limit?: number;
}

export interface EmployeeRecordsQuery {
  platform?: string;
  sort?: string;
  cursor?: string;
  offset?: number;
  limit?: number;
}

export interface DatasetsAnswer {
  datasets: ApiObject[];
  metrics: ApiObject[];
  panel: ApiObject;
  [key: string]: unknown;
}

export interface DatasetQuery {
  page?: number;
  size?: number;
  q?: string;
  sort?: string;
  order?: string;
  filters?: unknown[] | null;
  latest?: boolean;
  format?: string;
}

export interface Task {
  id: string;
  status?: string;
  [key: string]: unknown;
}

export interface GenerationJob {
  id: string;
  status?: string;
  [key: string]: unknown;
}

export interface Employee {
  id: string;
  name?: string;
  [key: string]: unknown;
}

export interface RegionsAnswer {
  regions: ApiObject[];
  suggested: unknown;
  [key: string]: unknown;
}

export interface ModelOption {
  id?: string;
  credits_per_1m_prompt?: number | null;
  credits_per_1m_completion?: number | null;
  cache_discount_percent?: number | null;
  [key: string]: unknown;
}

export interface ModelOptions {
  chat: ModelOption[];
  create_text: ModelOption[];
  image: ModelOption[];
  video: ModelOption[];
  [key: string]: unknown;
}

export interface Asset {
  id: string;
  title?: string;
  kind?: string;
  folder_id?: string | null;
  [key: string]: unknown;
}

export interface AssetUsage {
  used: number;
  limit: number;
  by_kind: Record<string, unknown>;
  [key: string]: unknown;
}

export interface MediaMeta {
  duration_ms?: number;
  width?: number;
  height?: number;
}

export interface UploadOptions {
  onProgress?: (fraction: number) => void;
  signal?: AbortSignal;
}

export interface AssetUploadOptions extends UploadOptions {
  title?: string;
  folder_id?: string | null;
  kind?: string;
  meta?: MediaMeta;
}

export interface KnowledgeSourcesAnswer {
  sources: ApiObject[];
  folders: ApiObject[];
  [key: string]: unknown;
}

export interface GeoCompetitor {
  name: string;
  aliases: string[];
  domains: string[];
  source: "ai" | "user";
}

export interface GeoSettings {
  brand: string;
  aliases: string[];
  domains: string[];
  competitors: GeoCompetitor[];
  platforms: string[];
  schedule: string;
  region: string;
  claims: string[];
  ignored: string[];
  suggested: boolean;
}

export interface GeoOverview {
  history: ApiObject[];
  latest: ApiObject | null;
  running: ApiObject | null;
  [key: string]: unknown;
}

export interface GeoQuestion {
  tags: string[];
  [key: string]: unknown;
}

export interface MemoryUnitsAnswer {
  units: ApiObject[];
  total: number;
  [key: string]: unknown;
}

export interface MemoryEntityAnswer {
  entity: ApiObject | undefined;
  units: ApiObject[];
  [key: string]: unknown;
}

export interface Still {
  job: string;
  key: string;
  width: number;
  height: number;
}

export interface TemplateAnswer {
  template: ApiObject | undefined;
  issues: ApiObject[];
  [key: string]: unknown;
}

export interface TemplateCatalog {
  version: number;
  categories: ApiObject[];
  nodes: ApiObject[];
  options: ApiObject;
  [key: string]: unknown;
}

export interface Estimate {
  total: number;
  approx: boolean;
  items: ApiObject[];
  [key: string]: unknown;
}

export interface RunHistory {
  runs: ApiObject[];
  total: number;
  [key: string]: unknown;
}
