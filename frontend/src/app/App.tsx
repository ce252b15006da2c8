// The application frame: title bar, offline banner, routes and the toast area. In desktop mode
// the window is revealed once the first page has mounted and settled.
import { Suspense, lazy, useEffect } from "react";
import { Navigate, Route, Routes } from "react-router";
import { Toaster } from "sonner";
import { OfflineBanner } from "./OfflineBanner";
import { startRevealGate, useStartup } from "./startup";
import { TitleBar } from "./TitleBar";

const HomePage = lazy(() => import("../pages/HomePage"));

/** Mounts only once the lazily loaded page beside it has resolved. */
function PageMounted() {
  useEffect(() => {
    useStartup.setState({ mounted: true });
  }, []);
  return null;
}

export function App() {
  const mounted = useStartup((s) => s.mounted);
  useEffect(() => {
    if (mounted) startRevealGate();
  }, [mounted]);

  return (
    <div className="app-shell" data-startup-layout-stable="">
      <TitleBar />
      <OfflineBanner />
      <main className="app-content">
        <Suspense fallback={null}>
          <Routes>
            <Route path="/" element={<HomePage />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
          <PageMounted />
        </Suspense>
      </main>
      <Toaster position="bottom-right" gap={8} offset={20} theme="light" richColors />
    </div>
  );
}
