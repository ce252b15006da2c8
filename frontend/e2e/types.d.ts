// What the browser tests read from the pages.
export interface BridgeLogEntry {
  kind: "invoke" | "listen" | "http" | "window";
  name: string;
  args?: unknown;
}

declare global {
  interface Window {
    __bridgeLog: BridgeLogEntry[];
  }
}
