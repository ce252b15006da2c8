import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { App, preloadModules } from "./app/App";
import { AuthProvider } from "./app/auth";
import { installBrand, refreshBrand } from "./app/brand";
import { registerIcons } from "./app/icons";
import { installDropGuard, loadAnalytics } from "./app/entry";
import { applyFontScale } from "./app/preferences";
import { installTheme } from "./app/theme";
import { installUnloadGuard, isDesktop } from "./lib/bridge";
import { AppErrorBoundary } from "./ui/ErrorBoundary";
import "./app/app.css";
import "./ui/ui.css";

installTheme();
registerIcons();
applyFontScale();
window.addEventListener("unhandledrejection", (event) => {
  console.warn("[kavro] unhandled rejection", event.reason);
  event.preventDefault();
});
installUnloadGuard();
if (!isDesktop()) {
  document.body.setAttribute("data-window-maximized", "true");
  loadAnalytics();
}
installDropGuard();
installBrand();
void refreshBrand();
void preloadModules().then(() =>
  createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppErrorBoundary>
      <BrowserRouter>
        <AuthProvider>
          <App />
        </AuthProvider>
      </BrowserRouter>
    </AppErrorBoundary>
  </StrictMode>,
  ),
);
