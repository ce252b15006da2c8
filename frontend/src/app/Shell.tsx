// The frame of every signed-in page: side menu, content card with the page
// area and the output pane; some pages stay mounted once visited.
import { type ComponentType, Suspense, lazy, useDeferredValue, useEffect, useRef, useState } from "react";
import { Navigate, Route, Routes, useLocation } from "react-router";
import { PageErrorBoundary } from "../ui/ErrorBoundary";
import { OutputPane, OutputPaneProvider, useOutputPane } from "./outputPane";
import { SideMenu } from "./SideMenu";
import { ShellServices } from "./ShellServices";
import { FlowEditorHost } from "../pages/flow-editor/openEditor";
import { PageSkeleton } from "../ui/PageSkeleton";
import { announcePageShown } from "../ui/pageShown";

const StartPage = lazy(() => import("../pages/StartPage"));
const TaskPage = lazy(() => import("../pages/TaskPage"));
const NewTaskPage = lazy(() => import("../pages/NewTaskPage"));
const InvitePage = lazy(() => import("../pages/InvitePage"));
const SettingsPage = lazy(() => import("../pages/SettingsPage"));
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

function Pages() {
  // Pages render from a deferred copy of the location: a page whose module is
  // still loading suspends that low-priority render, and the page being left
  // stays on screen until the next one can show.
  const location = useDeferredValue(useLocation());
  const key = pageKey(location.pathname);
  const [visited, setVisited] = useState<string[]>([]);
  useEffect(() => {
    if (KEPT[key] && !visited.includes(key)) setVisited((v) => [...v, key]);
  }, [key, visited]);
  const kept = KEPT[key] && !visited.includes(key) ? [...visited, key] : visited;
  // The kept pages' elements; the one shown again tells its parts.
  const keptBoxes = useRef(new Map<string, HTMLDivElement>());
  useEffect(() => {
    const box = keptBoxes.current.get(key);
    if (box) announcePageShown(box);
  }, [key]);

  return (
    <>
      {kept.map((k) => {
        const Page = KEPT[k];
        return (
          <div
            key={k}
            ref={(box) => {
              if (box) keptBoxes.current.set(k, box);
              else keptBoxes.current.delete(k);
            }}
            className="kept-page"
            hidden={k !== key}
          >
            <PageErrorBoundary resetKey={k === key ? location.pathname : k}>
              <Page />
            </PageErrorBoundary>
          </div>
        );
      })}
      {!KEPT[key] && (
        <PageErrorBoundary resetKey={location.pathname}>
          <Routes location={location}>
            <Route path="/" element={<StartPage />} />
            <Route path="/new" element={<NewTaskPage />} />
            <Route path="/projects/:id" element={<TaskPage />} />
            <Route path="/invite" element={<InvitePage />} />
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="/notifications" element={<NotificationsPage />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </PageErrorBoundary>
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
          {/* The one boundary for every page's module, mounted with the card and
              never re-created between pages: a boundary already showing a page
              keeps it through a low-priority render that suspends, where a new
              one would show its fallback. Pages hold no boundary of their own
              for this reason. Its fallback shows only while the card's first
              page loads (right after sign-in): a page skeleton, not an empty
              card. */}
          <Suspense fallback={<PageSkeleton />}>
            <Pages />
          </Suspense>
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
