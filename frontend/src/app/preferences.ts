// The user's preferences: font scale and the desktop-notification switches,
// stored as JSON over the defaults.
import { useSyncExternalStore } from "react";
import { readJson, writeItem } from "../lib/storage";

export const PREFS_KEY = "kavro:desktop:prefs";

export interface Preferences {
  fontScale: number;
  notifyDesktop: boolean;
  notifyAction: boolean;
  notifyTask: boolean;
  notifyAutomation: boolean;
  notifyGeneration: boolean;
}

export const DEFAULT_PREFERENCES: Preferences = {
  fontScale: 1,
  notifyDesktop: true,
  notifyAction: true,
  notifyTask: true,
  notifyAutomation: true,
  notifyGeneration: true,
};

const ZOOM = ["0.92", "1", "1.08"];

/** The document zoom of a font scale (0, 1 or 2; anything else is 1). */
export function zoomOf(fontScale: unknown): string {
  return typeof fontScale === "number" && Number.isInteger(fontScale) && ZOOM[fontScale] ? ZOOM[fontScale] : "1";
}

let cached: { text: string; prefs: Preferences } | null = null;

export function readPreferences(): Preferences {
  const stored = readJson(PREFS_KEY);
  const merged =
    stored && typeof stored === "object" && !Array.isArray(stored)
      ? { ...DEFAULT_PREFERENCES, ...(stored as Partial<Preferences>) }
      : { ...DEFAULT_PREFERENCES };
  // The same object while the stored text is the same, so that hooks stay still.
  const text = JSON.stringify(merged);
  if (cached?.text !== text) cached = { text, prefs: merged };
  return cached.prefs;
}

/** Sets the document zoom from the stored font scale. */
export function applyFontScale(prefs: Preferences = readPreferences()): void {
  if (typeof document === "undefined") return;
  document.documentElement.style.setProperty("zoom", zoomOf(prefs.fontScale));
}

const subscribers = new Set<() => void>();

export function updatePreferences(partial: Partial<Preferences>): Preferences {
  const next = { ...readPreferences(), ...partial };
  writeItem(PREFS_KEY, JSON.stringify(next));
  const prefs = readPreferences();
  applyFontScale(prefs);
  for (const fn of [...subscribers]) fn();
  return prefs;
}

function subscribe(fn: () => void) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function usePreferences(): [Preferences, typeof updatePreferences] {
  return [useSyncExternalStore(subscribe, readPreferences, readPreferences), updatePreferences];
}
