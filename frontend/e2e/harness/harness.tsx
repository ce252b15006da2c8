// A page built from the front end's own modules for the browser tests: it
// renders the toast area as the app does and hands the HTTP core to the test.
import { createRoot } from "react-dom/client";
import { Toaster } from "sonner";
import { installUnloadGuard } from "../../src/lib/bridge";
import { ApiError, errorText } from "../../src/lib/errors";
import { apiBase, apiRequest, getEventStream, postEventStream, uploadToService } from "../../src/lib/http";
import { isUnreachable } from "../../src/lib/offline";
import { heldAccessToken, holdSession } from "../../src/lib/session";
import { toast } from "../../src/lib/toast";

installUnloadGuard();

const core = {
  ApiError,
  apiBase,
  apiRequest,
  errorText,
  getEventStream,
  heldAccessToken,
  holdSession,
  isUnreachable,
  postEventStream,
  toast,
  uploadToService,
};

declare global {
  interface Window {
    kavroCore: typeof core;
  }
}
window.kavroCore = core;

createRoot(document.getElementById("root")!).render(
  <Toaster position="bottom-right" gap={8} offset={20} theme="light" richColors />,
);
