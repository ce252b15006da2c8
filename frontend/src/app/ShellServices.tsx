// The shell's background work while signed in: the service's event stream,
// the still renderer, and in desktop mode the render node's session and the
// local-file bridge. Renders nothing.
import { useEventStream } from "../lib/eventStream";
import { useLocalBridge } from "../lib/localBridge";
import { useRenderSessionHandover } from "../lib/renderBridge";
import { useStillRenderer } from "../lib/stills";

export function ShellServices() {
  useEventStream();
  useStillRenderer();
  useRenderSessionHandover();
  useLocalBridge();
  return null;
}
