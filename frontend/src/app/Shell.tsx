// The frame of every signed-in page: side menu, content card with the page
// area and the output pane; some pages stay mounted once visited.
import { type ComponentType, type ReactNode, Suspense, lazy, useDeferredValue, useEffect, useState } from "react";
import { Navigate, Route, Routes, useLocation } from "react-router";
import { PageErrorBoundary } from "../ui/ErrorBoundary";
import { OutputPane, OutputPaneProvider, useOutputPane } from "./outputPane";
import { SideMenu } from "./SideMenu";
import { ShellServices } from "./ShellServices";
import { FlowEditorHost } from "../pages/flow-editor/openEditor";
// The settings page is part of the shell's own module, not loaded on first
// use: it is mounted afresh each time it opens, and a page boundary that first
// shows while a module loads leaves the card empty until it has loaded.
import SettingsPage from "../pages/SettingsPage";

const StartPage = lazy(() => import("../pages/StartPage"));
const TaskPage = lazy(() => import("../pages/TaskPage"));
const NewTaskPage = lazy(() => import("../pages/NewTaskPage"));
const InvitePage = lazy(() => import("../pages/InvitePage"));
const NotificationsPage = lazy(() => import("../pages/NotificationsPage"));
const TaskPaneBody = lazy(() => import("../pages/task/TaskPaneBody"));

/** A task in the output pane: its employees, knowledge-base link and panel. */
const taskPane = (projectId: string) => (
  <Suspense fallback={null}>
    <TaskPaneBody projectId={projectId} />
  </Suspense>
);

/** Pages that stay mounted, hidden, once visited. */
const KEPT: Record<string, ComponentType> = {
  knowledge: lazy(() => import("../pages/KnowledgePage")),
  memory: lazy(() => import("../pages/MemoryPage")),
  assets: lazy(() => import("../pages/AssetsPage")),
  skills: lazy(() => import("../pages/SkillsPage")),
  employees: lazy(() => import("../pages/EmployeesPage")),
  automation: lazy(() => import("../pages/AutomationPage")),
};

/** The page key of a path: "project-session" under /projects/, else its first segment, else "root". */
export function pageKey(pathname: string): string {
  if (pathname.startsWith("/projects/")) return "project-session";
  return pathname.split("/").filter(Boolean)[0] ?? "root";
}

function Guarded({ resetKey, children }: { resetKey: string; children: ReactNode }) {
  return (
    <PageErrorBoundary resetKey={resetKey}>
      <Suspense fallback={null}>{children}</Suspense>
    </PageErrorBoundary>
  );
}

function Pages() {
  const location = useDeferredValue(useLocation());
  const key = pageKey(location.pathname);
  const [visited, setVisited] = useState<string[]>([]);
  useEffect(() => {
    if (KEPT[key] && !visited.includes(key)) setVisited((v) => [...v, key]);
  }, [key, visited]);
  const kept = KEPT[key] && !visited.includes(key) ? [...visited, key] : visited;

  return (
    <>
      {kept.map((k) => {
        const Page = KEPT[k];
        return (
          <div key={k} className="kept-page" hidden={k !== key}>
            <Guarded resetKey={k === key ? location.pathname : k}>
              <Page />
            </Guarded>
          </div>
        );
      })}
      {!KEPT[key] && (
        <Guarded resetKey={location.pathname}>
          <Routes location={location}>
            <Route path="/" element={<StartPage />} />
            <Route path="/new" element={<NewTaskPage />} />
            <Route path="/projects/:id" element={<TaskPage />} />
            <Route path="/invite" element={<InvitePage />} />
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="/notifications" element={<NotificationsPage />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </Guarded>
      )}
    </>
  );
}

function ContentCard() {
  const pane = useOutputPane();
  return (
    <main className="content-card" data-startup-layout-stable="">
      {pane.headerSlot && <div className={pane.fullHeader ? "content-header full" : "content-header"}>{pane.headerSlot}</div>}
      <div className="content-body">
        <div className="page-area">
          <Pages />
        </div>
        <OutputPane task={taskPane} />
      </div>
    </main>
  );
}

export default function Shell() {
  return (
    <OutputPaneProvider>
      <div className="shell" data-startup-layout-stable="">
        <ShellServices />
        <FlowEditorHost />
        <SideMenu />
        <ContentCard />
      </div>
    </OutputPaneProvider>
  );
}
