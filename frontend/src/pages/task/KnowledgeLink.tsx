// The task's knowledge-base link in the output pane: the linked base with
// "解除关联", and a menu of the other bases that links one instead.
import { useState } from "react";
import { api } from "../../api";
import type { Project } from "../../api/types";
import { Icon } from "../../app/icons";
import { PROJECTS_KEY } from "../../app/ProjectList";
import { cacheGet, cacheSet, useCacheEntry, useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { AnchoredMenu, MenuLoad } from "../../ui/AnchoredMenu";
import { Button } from "../../ui/Busy";
import { Tooltip } from "../../ui/Tooltip";

export const KNOWLEDGE_BASES_KEY = "knowledge:bases";

interface Base {
  id: string;
  name?: string;
  subject?: string;
}

/** Writes the task's link into the cached task and the cached task list. */
function storeLink(projectId: string, baseId: string | null) {
  const key = `project:${projectId}`;
  const project = cacheGet<Project>(key);
  if (project) cacheSet<Project>(key, { ...project, knowledge_base_id: baseId });
  const list = cacheGet<Project[]>(PROJECTS_KEY);
  if (list) cacheSet(PROJECTS_KEY, list.map((p) => (p.id === projectId ? { ...p, knowledge_base_id: baseId } : p)));
}

export function KnowledgeLink({ projectId }: { projectId: string }) {
  const project = useCacheEntry<Project>(`project:${projectId}`);
  const linkedId = typeof project?.knowledge_base_id === "string" && project.knowledge_base_id ? project.knowledge_base_id : null;
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [saving, setSaving] = useState(false);
  const bases = useCachedQuery<Base[]>(KNOWLEDGE_BASES_KEY, async () => (await api.knowledge.list()) as unknown as Base[], {
    enabled: !!linkedId || !!anchor,
  });
  const linked = linkedId ? bases.data?.find((b) => b.id === linkedId) : undefined;
  const choices = (bases.data ?? []).filter((b) => b.id !== linkedId);

  const link = async (baseId: string | null) => {
    setAnchor(null);
    setSaving(true);
    try {
      await api.projects.update(projectId, { knowledge_base_id: baseId });
      storeLink(projectId, baseId);
      toast.success(baseId ? "已关联认知库" : "已解除关联");
    } catch (error) {
      toast.fail(error, baseId ? "关联失败" : "解除失败");
    } finally {
      setSaving(false);
    }
  };

  const action = linkedId ? "更换认知库" : "关联认知库";
  return (
    <div className="task-kb" role="group" aria-label="认知库">
      {linkedId && (
        <span className="task-kb-linked">
          <Icon icon="lucide:library" width={14} height={14} />
          <Tooltip text={linked?.subject ?? ""}>
            <span className="task-kb-name">{linked?.name ?? (bases.data ? "认知库" : "…")}</span>
          </Tooltip>
          <Button variant="ghost" size="sm" disabled={saving} onClick={() => void link(null)}>
            解除关联
          </Button>
        </span>
      )}
      <Button variant="outline" size="sm" disabled={saving} aria-expanded={!!anchor} onClick={(ev) => setAnchor(anchor ? null : ev.currentTarget)}>
        {action}
      </Button>
      {anchor && (
        <AnchoredMenu anchor={anchor} label={action} onClose={() => setAnchor(null)}>
          {bases.data === undefined ? (
            <MenuLoad error={bases.error} retry={() => void bases.refresh()} />
          ) : choices.length === 0 ? (
            <p className="anchored-menu-note">没有可关联的认知库</p>
          ) : (
            choices.map((b) => (
              <button key={b.id} type="button" role="menuitem" onClick={() => void link(b.id)}>
                {b.name || b.id}
              </button>
            ))
          )}
        </AnchoredMenu>
      )}
    </div>
  );
}
