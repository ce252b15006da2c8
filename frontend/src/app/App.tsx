// The application frame: title bar, offline banner, routes and the toast area. In desktop mode
// the window is revealed once the first page has mounted and settled.
import { Suspense, lazy, useEffect } from "react";
import { Navigate, Route, Routes, useLocation } from "react-router";
import { Toaster } from "sonner";
import { OfflineBanner } from "./OfflineBanner";
import { startRevealGate, useStartup } from "./startup";
import { PageErrorBoundary } from "../ui/ErrorBoundary";
import { RequireAuth } from "./auth";
import { useColorTheme } from "./theme";
import { isLightKind } from "./themeEngine";
import { TitleBar } from "./TitleBar";

const HomePage = lazy(() => import("../pages/HomePage"));
const LoginPage = lazy(() => import("../pages/LoginPage"));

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

  return (
    <div className="app-shell" data-startup-layout-stable="">
      <TitleBar themeToggle={pathname === "/login"} />
      <OfflineBanner />
      <main className="app-content">
        <PageErrorBoundary resetKey={pathname}>
          <Suspense fallback={null}>
            <Routes>
              <Route path="/login" element={<LoginPage />} />
              <Route
                path="/"
                element={
                  <RequireAuth>
                    <HomePage />
                  </RequireAuth>
                }
              />
              <Route path="*" element={<Navigate to="/" replace />} />
            </Routes>
            <PageMounted />
          </Suspense>
        </PageErrorBoundary>
      </main>
      <Toaster position="bottom-right" gap={8} offset={20} theme={isLightKind(theme.kind) ? "light" : "dark"} richColors />
    </div>
  );
}
