// The application frame: title bar, offline banner, routes and the toast area. In desktop mode
// the window is revealed once the first page has mounted and settled.
import { Suspense, lazy, useEffect } from "react";
import { Route, Routes, useLocation } from "react-router";
import { Toaster } from "sonner";
import { DesktopDialogs } from "./DesktopDialogs";
import { OfflineBanner } from "./OfflineBanner";
import { startRevealGate, useStartup } from "./startup";
import { PageErrorBoundary } from "../ui/ErrorBoundary";
import { RequireAuth } from "./auth";
import { useColorTheme } from "./theme";
import { isLightKind } from "./themeEngine";
import { TitleBar } from "./TitleBar";

const LoginPage = lazy(() => import("../pages/LoginPage"));
const Shell = lazy(() => import("./Shell"));

/** The modules of the sign-in page, the task page and the shell, loaded ahead; failures are ignored. */
export function preloadModules(): Promise<unknown> {
  return Promise.allSettled([import("../pages/LoginPage"), import("../pages/TaskPage"), import("./Shell")]);
}

/** The pages signing in lands on, loaded while the sign-in page shows; failures are ignored. */
function preloadLandingPages(): Promise<unknown> {
  return Promise.allSettled([import("../pages/StartPage"), import("../pages/NewTaskPage")]);
}

/** Mounts only once the lazily loaded page beside it has resolved. */
function PageMounted() {
  useEffect(() => {
    useStartup.setState({ mounted: true });
  }, []);
  return null;
}

export function App() {
  const mounted = useStartup((s) => s.mounted);
  const { pathname } = useLocation();
  const [theme] = useColorTheme();
  useEffect(() => {
    if (mounted) startRevealGate();
  }, [mounted]);
  const signingIn = pathname === "/login";
  useEffect(() => {
    if (signingIn) void preloadLandingPages();
  }, [signingIn]);

  return (
    <div className="app-shell" data-startup-layout-stable="">
      <TitleBar themeToggle={pathname === "/login"} />
      <OfflineBanner />
      <div className="app-content">
        <Suspense fallback={null}>
            <Routes>
              <Route
                path="/login"
                element={
                  <PageErrorBoundary resetKey={pathname}>
                    <LoginPage />
                  </PageErrorBoundary>
                }
              />
              <Route
                path="*"
                element={
                  <RequireAuth>
                    <Shell />
                  </RequireAuth>
                }
              />
            </Routes>
            <PageMounted />
        </Suspense>
      </div>
      <DesktopDialogs />
      <Toaster position="bottom-right" gap={8} offset={20} theme={isLightKind(theme.kind) ? "light" : "dark"} richColors />
    </div>
  );
}
