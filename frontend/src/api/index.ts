// The service API: every operation the pages call, by group.
import {
  accounts,
  agent,
  auth,
  automations,
  datasets,
  employees,
  generations,
  invite,
  localTools,
  modelOptions,
  notifications,
  pipelines,
  platforms,
  projects,
  regions,
  skills,
  snapshots,
  stats,
  subaccounts,
  tasks,
  workspaceBrand,
} from "./workspace";
import { assetFolders, assets, brand, geo, knowledge, memory, stills, templates } from "./library";

export const api = {
  auth,
  invite,
  notifications,
  projects,
  stats,
  datasets,
  agent,
  tasks,
  generations,
  pipelines,
  employees,
  accounts,
  platforms,
  regions,
  snapshots,
  skills,
  modelOptions,
  subaccounts,
  workspaceBrand,
  automations,
  localTools,
  assets,
  assetFolders,
  knowledge,
  geo,
  memory,
  stills,
  templates,
  brand,
};

export type Api = typeof api;
export * from "./types";
export { buildQuery, isDefined, isPresent, isSet, listOf, seg } from "./query";
export { DEFAULT_AVATAR, avatarUrl, costRatio, employeeBase, formatRatio, isLiveGeneration, modelCost, MODEL_OPTIONS_KEY, projectBase } from "./workspace";
export { assetUploadPath, normaliseGeoSettings, uploadTitle } from "./library";
