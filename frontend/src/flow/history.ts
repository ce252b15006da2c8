// The undo history of the flow editor: documents before each change, a burst
// of changes within 600 ms being one step, at most 100 steps kept.
import type { TemplateDocument } from "./types";

export const HISTORY_LIMIT = 100;
export const BURST_MS = 600;

export interface History {
  past: TemplateDocument[];
  future: TemplateDocument[];
  /** When the last change was recorded (ms), 0 for none. */
  at: number;
}

export const emptyHistory = (): History => ({ past: [], future: [], at: 0 });

/**
 * Records `previous` as the state before a change made at `now`. A change within
 * BURST_MS of the last one joins its step; `force` always makes a new step
 * (whole-document replacements).
 */
export function record(h: History, previous: TemplateDocument, now: number, force = false): History {
  const last = h.past[h.past.length - 1];
  const joins = !force && h.at > 0 && now - h.at < BURST_MS;
  if (last === previous || (joins && h.past.length > 0)) return { past: h.past, future: [], at: now };
  return { past: [...h.past, previous].slice(-HISTORY_LIMIT), future: [], at: now };
}

/** Steps back: the document to show and the new history, or null with nothing to undo. */
export function undo(h: History, current: TemplateDocument): { doc: TemplateDocument; history: History } | null {
  if (h.past.length === 0) return null;
  const doc = h.past[h.past.length - 1];
  return { doc, history: { past: h.past.slice(0, -1), future: [...h.future, current], at: 0 } };
}

export function redo(h: History, current: TemplateDocument): { doc: TemplateDocument; history: History } | null {
  if (h.future.length === 0) return null;
  const doc = h.future[h.future.length - 1];
  return { doc, history: { past: [...h.past, current].slice(-HISTORY_LIMIT), future: h.future.slice(0, -1), at: 0 } };
}
