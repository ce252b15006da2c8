// The start page: opens the last task when it still exists, else a new task.
import { Navigate } from "react-router";
import { api } from "../api";
import type { Project } from "../api/types";
import { useAuth } from "../app/auth";
import { PROJECTS_KEY } from "../app/ProjectList";
import { useCachedQuery } from "../lib/queryCache";
import { readItem } from "../lib/storage";
import { lastTaskKey } from "./TaskPage";

export default function StartPage() {
  const { user } = useAuth();
  const last = user?.id ? readItem(lastTaskKey(user.id)) : null;
  const list = useCachedQuery<Project[]>(last ? PROJECTS_KEY : null, api.projects.list);
  if (!last) return <Navigate to="/new" replace />;
  if (list.error) return <Navigate to="/new" replace />;
  if (list.loading || list.revalidating || !list.data) return null;
  return <Navigate to={list.data.some((p) => p.id === last) ? `/projects/${last}` : "/new"} replace />;
}
