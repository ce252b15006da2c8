// The side menu's task list: newest activity first, with its context menu
// (rename, clear the session, delete).
import { type MouseEvent, useEffect, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { api } from "../api";
import type { Project } from "../api/types";
import { cacheDrop, cacheSet, useCachedQuery } from "../lib/queryCache";
import { toast } from "../lib/toast";
import { ContextMenu } from "../ui/ContextMenu";
import { ConfirmDialog, NameDialog } from "../ui/Dialogs";
import { relativeTime } from "../ui/formats";
import { Icon } from "./icons";
import { forgetIdeas, resetIdeas } from "../pages/chat/ideas";

export const PROJECTS_KEY = "projects:list";
export const SESSION_CLEARED_EVENT = "kavro:session-cleared";
export const PROJECT_ACTIVITY_EVENT = "kavro:project-activity";

const activity = (p: Project) => Date.parse(p.run?.last_activity ?? p.created_at ?? "") || 0;
export const byActivity = (list: Project[]) => [...list].sort((a, b) => activity(b) - activity(a));

const DOTS: Record<string, string> = { busy: "busy", waiting_user: "waiting", waiting_task: "info", attention: "danger" };

type Action = { kind: "rename" | "clear" | "delete"; project: Project } | null;

export function ProjectList() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const list = useCachedQuery<Project[]>(PROJECTS_KEY, api.projects.list);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; project: Project } | null>(null);
  const [action, setAction] = useState<Action>(null);
  const [busy, setBusy] = useState(false);

  // Activity of a task elsewhere: a later time re-sorts the list; a task without a run reloads it.
  useEffect(() => {
    const onActivity = (e: Event) => {
      const { id, at } = ((e as CustomEvent).detail ?? {}) as { id?: string; at?: string };
      const current = list.data;
      const project = current?.find((p) => p.id === id);
      if (!current || !project) return;
      if (!project.run) {
        void list.refresh();
        return;
      }
      if (!at || Date.parse(at) <= activity(project)) return;
      list.mutate(byActivity(current.map((p) => (p.id === id ? { ...p, run: { ...p.run, last_activity: at } } : p))));
    };
    window.addEventListener(PROJECT_ACTIVITY_EVENT, onActivity);
    return () => window.removeEventListener(PROJECT_ACTIVITY_EVENT, onActivity);
  }, [list]);

  const openMenu = (e: MouseEvent, project: Project) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ at: { x: e.clientX, y: e.clientY }, project });
  };

  const clearSession = async (project: Project) => {
    setBusy(true);
    try {
      const answer = (await api.projects.session(project.id)) as { session?: { id?: string } };
      const sessionId = answer?.session?.id;
      if (sessionId) await api.agent.clear(sessionId);
      resetIdeas(project.id);
      window.dispatchEvent(new CustomEvent(SESSION_CLEARED_EVENT, { detail: project.id }));
      cacheDrop(`session:${project.id}`, { prefix: true });
      void list.refresh();
      toast.success("已清空");
      setAction(null);
    } catch {
      toast.error("清空失败");
    } finally {
      setBusy(false);
    }
  };

  const remove = async (project: Project) => {
    setBusy(true);
    try {
      await api.projects.remove(project.id);
      list.mutate((current) => (current ?? []).filter((p) => p.id !== project.id));
      forgetIdeas(project.id);
      cacheDrop(`session:${project.id}`, { prefix: true });
      cacheDrop(`project:${project.id}`);
      if (pathname === `/projects/${project.id}`) navigate("/new", { replace: true });
      toast.success("已删除");
      setAction(null);
    } catch {
      toast.error("删除失败");
    } finally {
      setBusy(false);
    }
  };

  const projects = list.data ? byActivity(list.data) : [];
  return (
    <section className="side-section" aria-label="任务">
      <h2 className="side-section-title">任务</h2>
      {list.data && projects.length === 0 && <p className="side-empty">还没有任务</p>}
      <ul className="project-list">
        {projects.map((p) => (
          <li key={p.id}>
            <div
              role="link"
              tabIndex={0}
              className={`project-row${pathname === `/projects/${p.id}` ? " active" : ""}`}
              onClick={() => navigate(`/projects/${p.id}`)}
              onKeyDown={(e) => e.key === "Enter" && navigate(`/projects/${p.id}`)}
              onContextMenu={(e) => openMenu(e, p)}
            >
              <span className={`status-dot ${DOTS[String(p.run?.status)] ?? "idle"}`} aria-hidden="true" />
              <span className="project-name">{p.name}</span>
              <span className="project-time">{relativeTime(p.run?.last_activity ?? p.created_at)}</span>
              <button type="button" className="project-more" aria-label="更多" onClick={(e) => openMenu(e, p)}>
                <Icon icon="lucide:ellipsis" width={14} height={14} />
              </button>
            </div>
          </li>
        ))}
      </ul>
      {menu && (
        <ContextMenu
          at={menu.at}
          items={[
            { id: "rename", label: "修改名称", icon: "lucide:pencil" },
            { id: "clear", label: "清空会话", icon: "lucide:eraser" },
            { id: "delete", label: "删除任务", icon: "lucide:trash-2", danger: true },
          ]}
          onClose={() => setMenu(null)}
          onPick={(id) => setAction({ kind: id as "rename" | "clear" | "delete", project: menu.project })}
        />
      )}
      <NameDialog
        open={action?.kind === "rename"}
        title="修改名称"
        submitText="保存"
        initial={action?.project.name ?? ""}
        onClose={() => setAction(null)}
        onSubmit={async (name) => {
          const project = action!.project;
          await api.projects.update(project.id, { name });
          list.mutate((current) => (current ?? []).map((p) => (p.id === project.id ? { ...p, name } : p)));
          cacheSet(`project:${project.id}`, { ...project, name });
        }}
      />
      <ConfirmDialog
        open={action?.kind === "clear"}
        title="清空会话"
        message={`清空「${action?.project.name ?? ""}」的会话？`}
        confirmText="清空"
        loading={busy}
        onCancel={() => setAction(null)}
        onConfirm={() => void clearSession(action!.project)}
      />
      <ConfirmDialog
        open={action?.kind === "delete"}
        title="删除任务"
        message="对话和任务数据会永久删除，AI 员工与素材保留。"
        confirmText="删除"
        danger
        loading={busy}
        onCancel={() => setAction(null)}
        onConfirm={() => void remove(action!.project)}
      />
    </section>
  );
}
