// Server-sent events read from a fetch body, and the reconnect rule shared by
// the long-lived streams.
import { ApiError } from "./errors";

export interface ServerEvent {
  event: string;
  data: unknown;
}

function dispatchBlock(block: string, onEvent: (e: ServerEvent) => void) {
  let event = "message";
  const data: string[] = [];
  for (const line of block.split("\n")) {
    if (line.startsWith("event:")) event = line.slice(6).trim();
    else if (line.startsWith("data:")) data.push(line.slice(5).trimStart());
  }
  if (data.length === 0) return;
  const text = data.join("\n");
  let value: unknown = text;
  try {
    value = JSON.parse(text);
  } catch {
    // Not JSON: the event carries the text itself.
  }
  onEvent({ event, data: value });
}

/**
 * Reads an event stream to its end, calling `onEvent` for every complete
 * block. Bytes are decoded as a stream, so a character split between two
 * reads arrives whole; a partial block left at the end is dropped.
 */
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (e: ServerEvent) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let ended = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        ended = true;
        return;
      }
      buffer = (buffer + decoder.decode(value, { stream: true })).replace(/\r\n/g, "\n");
      let cut: number;
      while ((cut = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        dispatchBlock(block, onEvent);
      }
    }
  } finally {
    // Leaving early (a failed read or a callback that threw) cancels the body,
    // so the connection closes instead of staying open with nobody reading it.
    if (!ended) await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

export const RECONNECT_MAX_STEP = 6;

/** The wait before reconnect attempt `step`: min(30 s, 1 s × 2^step) plus up to 0.5 s. */
export function reconnectDelayMs(step: number, random: () => number = Math.random): number {
  return Math.min(30_000, 1000 * 2 ** step) + random() * 500;
}

/** Resolves after `ms`, or at once when `signal` aborts. */
export function abortableSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", done);
  });
}

/**
 * Keeps a stream open: `open` runs one connection and calls `resetBackoff`
 * whenever the connection proves alive. After it ends or fails the loop waits
 * by the reconnect rule and opens again, until the signal aborts or a 401
 * arrives. `beforeReopen` runs after each wait.
 */
export async function keepStreamOpen(
  open: (resetBackoff: () => void) => Promise<void>,
  signal: AbortSignal,
  beforeReopen?: () => Promise<void>,
): Promise<void> {
  let step = 0;
  while (!signal.aborted) {
    try {
      await open(() => {
        step = 0;
      });
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) return;
    }
    if (signal.aborted) return;
    await abortableSleep(reconnectDelayMs(step), signal);
    step = Math.min(step + 1, RECONNECT_MAX_STEP);
    if (signal.aborted) return;
    if (beforeReopen) await beforeReopen().catch(() => {});
  }
}
