// What the browser tests read from the pages.
export interface BridgeLogEntry {
  kind: "invoke" | "listen" | "http" | "window" | "emit" | "dialog" | "notification";
  name: string;
  args?: unknown;
}

declare global {
  interface Window {
    __bridgeLog: BridgeLogEntry[];
    __bridgeControl: {
      answer(command: string, answer: { value: unknown } | { error: string } | { hold: true }): void;
      emit(event: string, payload: unknown): void;
      listening(event: string): boolean;
    };
  }
}
