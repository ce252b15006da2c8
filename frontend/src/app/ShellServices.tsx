// The shell's background work while signed in: the platform catalog of the
// employee views, the service's event stream, the still renderer, and in
// desktop mode the render node's session and the local-file bridge; flow runs
// reported by the service are followed from the start. Renders nothing.
import { useEffect } from "react";
import { followServerRuns } from "../flow/runs";
import { useEventStream } from "../lib/eventStream";
import { useLocalBridge } from "../lib/localBridge";
import { useRenderSessionHandover } from "../lib/renderBridge";
import { useStillRenderer } from "../lib/stills";
import { loadPlatforms } from "../pages/employees/platforms";

export function ShellServices() {
  useEffect(() => void loadPlatforms(), []);
  // Before the stream's own effect, so that no run report is missed.
  useEffect(followServerRuns, []);
  useEventStream();
  useStillRenderer();
  useRenderSessionHandover();
  useLocalBridge();
  return null;
}
