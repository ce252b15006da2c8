// The task page's side of the output pane: the task's context (its document
// and how to save it), its employees (reloaded every 15 s while the window is
// visible and on demand), and the reloads that the
// conversation's steps, notices and turns call for.
import { useCallback, useEffect, useRef } from "react";
import { api } from "../../api";
import type { Employee, Project } from "../../api/types";
import { PROJECTS_KEY } from "../../app/ProjectList";
import { useOutputPane } from "../../app/outputPane";
import type { ApiObject } from "../../api/types";
import { cacheGet, cacheSet, useCachedQuery } from "../../lib/queryCache";
import type { AgentSession } from "../../lib/useAgentSession";
import { newWatch, watchItems } from "./watchers";

const EMPLOYEES_EVERY_MS = 15_000;

export const projectEmployeesKey = (id: string) => `project-employees:${id}`;

export interface ProjectContext {
  base: string;
  projectId: string;
  doc: unknown;
  docRev: unknown;
  save: (set: ApiObject, baseRev: number | string | null) => Promise<unknown>;
  reload: () => Promise<void>;
  reloadEmployees: () => Promise<void>;
}

export function useTaskPane(id: string, project: { data?: Project; refresh: () => Promise<void> }, session: AgentSession) {
  const pane = useOutputPane();
  const { setProject, setEmployees, bumpData } = pane;
  const employees = useCachedQuery<Employee[]>(id ? projectEmployeesKey(id) : null, () => api.employees.list(id));
  const reloadProject = project.refresh;
  const reloadEmployees = employees.refresh;

  useEffect(() => {
    const t = window.setInterval(() => {
      if (document.visibilityState === "visible") void reloadEmployees();
    }, EMPLOYEES_EVERY_MS);
    return () => window.clearInterval(t);
  }, [reloadEmployees]);

  // A save's answer names the document's new revision (`doc_rev` or `rev`),
  // which the next save sends at once; its document may hold only what
  // changed, so the task is read again for the whole of it.
  const save = useCallback(
    async (set: ApiObject, baseRev: number | string | null) => {
      const answer = (await api.projects.patchDoc(id, set, baseRev)) as ApiObject | null;
      const rev = answer?.doc_rev ?? answer?.rev;
      const cached = cacheGet<Project>(`project:${id}`);
      if (cached && (typeof rev === "number" || typeof rev === "string")) cacheSet<Project>(`project:${id}`, { ...cached, doc_rev: rev });
      void reloadProject();
      return answer;
    },
    [id, reloadProject],
  );
  const doc = project.data?.doc;
  const docRev = project.data?.doc_rev;
  useEffect(() => {
    const context: ProjectContext = { base: `/api/projects/${id}`, projectId: id, doc, docRev, save, reload: reloadProject, reloadEmployees };
    setProject(context);
  }, [id, doc, docRev, save, reloadProject, reloadEmployees, setProject]);
  useEffect(() => () => setProject(null), [setProject]);
  useEffect(() => {
    setEmployees(employees.data ?? []);
  }, [employees.data, setEmployees]);
  useEffect(() => () => setEmployees([]), [setEmployees]);

  // Steps and notices: what exists when the conversation loads is recorded, what arrives later acts.
  const watch = useRef(newWatch());
  useEffect(() => {
    watch.current = newWatch();
  }, [id]);
  const loaded = session.session !== null && !session.loading && (session.session.session.project_id ?? id) === id;
  const liveSteps = session.live?.steps;
  useEffect(() => {
    if (!loaded) return;
    const found = watchItems(watch.current, session.items, liveSteps ?? []);
    if (found.reloadProject) void reloadProject();
    if (found.reloadProjects) void api.projects.list().then((list) => cacheSet(PROJECTS_KEY, list), () => {});
    if (found.bumpData || found.notices > 0) bumpData();
    if (found.reloadEmployees || found.notices > 0) void reloadEmployees();
  }, [loaded, session.items, liveSteps, reloadProject, reloadEmployees, bumpData]);

  // A turn that starts or ends reloads the task; one that ends also reloads the employees.
  const busyBefore = useRef<boolean | null>(null);
  useEffect(() => {
    const before = busyBefore.current;
    busyBefore.current = session.busy;
    if (before === null || before === session.busy) return;
    void reloadProject();
    if (!session.busy) void reloadEmployees();
  }, [session.busy, reloadProject, reloadEmployees]);

  return { employees: employees.data ?? [], reloadEmployees };
}
