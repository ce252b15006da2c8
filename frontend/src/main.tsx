import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { App } from "./app/App";
import { registerIcons } from "./app/icons";
import { installUnloadGuard, isDesktop } from "./lib/bridge";
import "./app/app.css";

registerIcons();
window.addEventListener("unhandledrejection", (event) => {
  console.warn("[kavro] unhandled rejection", event.reason);
  event.preventDefault();
});
installUnloadGuard();
if (!isDesktop()) document.body.setAttribute("data-window-maximized", "true");

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BrowserRouter>
      <App />
    </BrowserRouter>
  </StrictMode>,
);
