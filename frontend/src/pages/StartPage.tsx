// The start page: opens the last task when it still exists, else a new task.
import { Navigate } from "react-router";
import { api } from "../api";
import type { Project } from "../api/types";
import { useAuth } from "../app/auth";
import { PROJECTS_KEY } from "../app/ProjectList";
import { useCachedQuery } from "../lib/queryCache";
import { readItem } from "../lib/storage";
import { PageSkeleton } from "../ui/PageSkeleton";
import { lastTaskKey } from "./TaskPage";

export default function StartPage() {
  const { user } = useAuth();
  const last = user?.id ? readItem(lastTaskKey(user.id)) : null;
  const list = useCachedQuery<Project[]>(last ? PROJECTS_KEY : null, api.projects.list);
  // The skeleton stays while the task list loads and while the page gone to
  // loads its module: the card shows a page in every frame.
  const to = !last || list.error ? "/new" : list.loading || list.revalidating || !list.data ? null : list.data.some((p) => p.id === last) ? `/projects/${last}` : "/new";
  return (
    <>
      <PageSkeleton />
      {to && <Navigate to={to} replace />}
    </>
  );
}
