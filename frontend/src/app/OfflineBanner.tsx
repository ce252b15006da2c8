// The strip under the title bar while the network is gone: the browser says it
// is offline, or the service has been unreachable.
import { useSyncExternalStore } from "react";
import { useUnreachable } from "../lib/offline";
import { Icon } from "./icons";

function subscribeOnline(notify: () => void) {
  window.addEventListener("online", notify);
  window.addEventListener("offline", notify);
  return () => {
    window.removeEventListener("online", notify);
    window.removeEventListener("offline", notify);
  };
}

function useBrowserOffline(): boolean {
  return useSyncExternalStore(
    subscribeOnline,
    () => !navigator.onLine,
    () => false,
  );
}

export function OfflineBanner() {
  const unreachable = useUnreachable();
  const offline = useBrowserOffline();
  if (!unreachable && !offline) return null;
  return (
    <div className="offline-banner" role="status">
      <Icon icon="lucide:wifi-off" width={14} height={14} />
      <span>网络已断开</span>
    </div>
  );
}
