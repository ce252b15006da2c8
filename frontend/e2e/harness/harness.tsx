// A page built from the front end's own modules for the browser tests: it
// renders the toast area as the app does and hands the HTTP core to the test.
import { createRoot } from "react-dom/client";
import { Toaster } from "sonner";
import { installUnloadGuard } from "../../src/lib/bridge";
import { ApiError, errorText } from "../../src/lib/errors";
import { apiBase, apiRequest, getEventStream, postEventStream, uploadToService } from "../../src/lib/http";
import { api } from "../../src/api";
import { mediaFacts, probeMedia } from "../../src/lib/media";
import { isUnreachable } from "../../src/lib/offline";
import { heldAccessToken, holdSession } from "../../src/lib/session";
import { toast } from "../../src/lib/toast";
import { downloadAsset, downloadAssets, saveBlob } from "../../src/lib/downloads";
import { onTemplateRun, runEventStream } from "../../src/lib/eventStream";
import { kavroUi } from "./fixtures";
import { ensureRunListeners, useRunStore } from "../../src/flow/runs";

installUnloadGuard();

const core = {
  api,
  ApiError,
  apiBase,
  apiRequest,
  errorText,
  getEventStream,
  heldAccessToken,
  holdSession,
  isUnreachable,
  mediaFacts,
  postEventStream,
  probeMedia,
  toast,
  uploadToService,
  desktop: { downloadAsset, downloadAssets, saveBlob, onTemplateRun, runEventStream },
  runs: { ensureRunListeners, runs: () => useRunStore.getState().runs },
};

declare global {
  interface Window {
    kavroCore: typeof core;
    kavroUi: typeof kavroUi;
  }
}
window.kavroCore = core;
window.kavroUi = kavroUi;

createRoot(document.getElementById("root")!).render(
  <Toaster position="bottom-right" gap={8} offset={20} theme="light" richColors />,
);
