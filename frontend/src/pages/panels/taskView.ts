// The panel view of a task: its document and revision from the cached task,
// saving through the task's document and merging the answer into the cache.
import { useMemo } from "react";
import { api, projectBase } from "../../api";
import type { ApiObject, Project } from "../../api/types";
import { useCachedQuery } from "../../lib/queryCache";
import type { PanelView } from "./PanelFields";

/** The task's answer merged into the cached task, keeping the cached run state. */
export function mergeDocAnswer(cached: Project | undefined, answer: ApiObject | undefined, id: string): Project {
  const base: Project = cached ?? { id };
  if (!answer || typeof answer !== "object") return base;
  const rev = answer.doc_rev ?? answer.rev ?? base.doc_rev;
  return { ...base, ...answer, id: base.id, run: base.run, doc: answer.doc ?? base.doc, doc_rev: rev };
}

export function useTaskPanelView(projectId: string): PanelView {
  const project = useCachedQuery<Project>(projectId ? `project:${projectId}` : null, () => api.projects.get(projectId));
  const { mutate, refresh } = project;
  const doc = project.data?.doc;
  const rev = (project.data?.doc_rev as number | string | undefined) ?? null;
  return useMemo(
    () => ({
      base: projectBase(projectId),
      doc,
      docRev: rev,
      save: async (set, baseRev) => {
        const answer = await api.projects.patchDoc(projectId, set as unknown as ApiObject, baseRev);
        mutate((cached) => mergeDocAnswer(cached, answer as ApiObject, projectId));
        return answer;
      },
      reload: refresh,
    }),
    [projectId, doc, rev, mutate, refresh],
  );
}
