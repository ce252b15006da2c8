// Employee records in the query cache: the page's list, the task bar's full
// list, one employee with its tools, the quota and the regions.
import { api } from "../../api";
import { apiBase } from "../../lib/http";
import { cacheDrop, cacheGet, cacheSet, useCachedQuery } from "../../lib/queryCache";
import { type Employee, type RawEmployee, type Region, toEmployee, toRegions } from "./model";

export const EMPLOYEES_LIST_KEY = "employees:list";
export const EMPLOYEES_ALL_KEY = "employees:all";
export const QUOTA_KEY = "employees:quota";
export const employeeKey = (id: string) => `employee:${id}`;

export const fetchEmployees = () => api.employees.list() as unknown as Promise<RawEmployee[]>;

export const normalise = (raw: RawEmployee): Employee => toEmployee(raw, apiBase());

/** Puts a changed employee into every cached list that holds it (the list gets a new one first). */
export function storeEmployee(raw: RawEmployee, options: { addFirst?: boolean } = {}): void {
  const id = raw.id;
  for (const key of [EMPLOYEES_LIST_KEY, EMPLOYEES_ALL_KEY]) {
    const list = cacheGet<RawEmployee[]>(key);
    if (!list) continue;
    if (list.some((e) => e.id === id)) cacheSet(key, list.map((e) => (e.id === id ? { ...e, ...raw } : e)));
    else if (options.addFirst && key === EMPLOYEES_LIST_KEY) cacheSet(key, [raw, ...list]);
  }
  const one = cacheGet<RawEmployee>(employeeKey(String(id)));
  if (one) cacheSet(employeeKey(String(id)), { ...one, ...raw });
}

export function forgetEmployee(id: string): void {
  for (const key of [EMPLOYEES_LIST_KEY, EMPLOYEES_ALL_KEY]) {
    const list = cacheGet<RawEmployee[]>(key);
    if (list) cacheSet(key, list.filter((e) => e.id !== id));
  }
  cacheDrop(employeeKey(id));
}

export function useQuota() {
  return useCachedQuery<number>(QUOTA_KEY, async () => {
    const a = (await api.employees.quota()) as { limit?: unknown };
    return typeof a.limit === "number" ? Math.max(0, a.limit) : 0;
  });
}

export interface RegionsState {
  regions: Region[] | undefined;
  suggested: string | null;
  error: unknown;
  refresh: () => Promise<void>;
}

export function useRegions(enabled = true): RegionsState {
  const q = useCachedQuery<{ regions: Region[]; suggested: string | null }>(
    "regions",
    async () => {
      const a = await api.regions.list();
      return { regions: toRegions(a.regions), suggested: typeof a.suggested === "string" ? a.suggested : null };
    },
    { enabled },
  );
  return { regions: q.data?.regions, suggested: q.data?.suggested ?? null, error: q.data ? null : q.error, refresh: q.refresh };
}
