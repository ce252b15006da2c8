// The page's colour theme and accent: stored choices, the computed theme applied
// to the document as CSS variables, and the hooks the pages read them with.
import { useSyncExternalStore } from "react";
import { readItem, removeItem, writeItem } from "../lib/storage";
import {
  type Accent,
  type ComputedTheme,
  accentsFor,
  brandColorOf,
  computeTheme,
  derivedTokens,
  isLightKind,
  resolveAccent,
  resolveTheme,
} from "./themeEngine";

export const THEME_KEY = "kavro:desktop:color-theme-id";
export const ACCENT_KEY = "kavro:desktop:accent";
export const BRAND_ACCENT_KEY = "kavro:desktop:brand-accent";
export const THEME_EVENT = "kavro:desktop-color-theme-change";
export const ACCENT_EVENT = "kavro:desktop-accent-change";

const computed = new Map<string, ComputedTheme>();
const accents = new Map<string, Accent>();

/** The stored brand colour, or null. */
export function brandColor(): string | null {
  return brandColorOf(readItem(BRAND_ACCENT_KEY));
}

/** The current accent; the same object while nothing changed. */
export function currentAccent(): Accent {
  const accent = resolveAccent(readItem(ACCENT_KEY), brandColor());
  const key = `${accent.id}|${accent.tile}`;
  if (!accents.has(key)) accents.set(key, accent);
  return accents.get(key)!;
}

/** The accents on offer now (the brand accent first when there is one). */
export function availableAccents(): Accent[] {
  return accentsFor(brandColor());
}

/** The computed theme of an id under an accent, memoised for the page's life. */
export function themeFor(id: string | null, accent: Accent): ComputedTheme {
  const record = resolveTheme(id);
  const key = `${record.id}|${accent.id}|${accent.tile}`;
  let theme = computed.get(key);
  if (!theme) {
    theme = computeTheme(record, accent);
    computed.set(key, theme);
  }
  return theme;
}

export function currentTheme(): ComputedTheme {
  return themeFor(readItem(THEME_KEY), currentAccent());
}

function setThemeColorMeta(tokens: Record<string, string>) {
  const titlebar = tokens["--desktop-titlebar-bg"] ?? "";
  const color = /^(#|rgb)/.test(titlebar) ? titlebar : tokens["--color-page-bg"];
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "theme-color";
    document.head.appendChild(meta);
  }
  meta.content = color;
}

/** Sets a computed theme's attributes, colour scheme and variables on the document. */
export function applyTheme(theme: ComputedTheme): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.dataset.desktopColorTheme = theme.id;
  root.dataset.desktopThemeKind = theme.kind;
  root.style.colorScheme = isLightKind(theme.kind) ? "light" : "dark";
  for (const [name, value] of Object.entries({ ...theme.tokens, ...derivedTokens(theme) })) {
    root.style.setProperty(name, value);
  }
  setThemeColorMeta(theme.tokens);
}

const dispatch = (name: string, detail: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

/** Stores a theme id, applies it and tells the page. */
export function setTheme(idOrUpdater: string | ((current: string) => string)): void {
  const id = typeof idOrUpdater === "function" ? idOrUpdater(currentTheme().id) : idOrUpdater;
  writeItem(THEME_KEY, resolveTheme(id).id);
  const theme = currentTheme();
  applyTheme(theme);
  dispatch(THEME_EVENT, theme);
}

/** Stores an accent id and tells the page; the theme follows. */
export function setAccent(id: string): void {
  writeItem(ACCENT_KEY, id);
  dispatch(ACCENT_EVENT, currentAccent());
}

/** Stores or removes the brand colour (anything but #rrggbb counts as none). */
export function setBrandColor(color: unknown): void {
  const valid = brandColorOf(color);
  if (valid === brandColor()) return;
  if (valid) writeItem(BRAND_ACCENT_KEY, valid);
  else removeItem(BRAND_ACCENT_KEY);
  dispatch(ACCENT_EVENT, currentAccent());
}

let installed = false;

/**
 * Applies the stored theme and keeps it applied: accent changes recompute it,
 * and choices made in other windows are taken over.
 */
export function installTheme(): void {
  applyTheme(currentTheme());
  if (installed) return;
  installed = true;
  window.addEventListener(ACCENT_EVENT, () => applyTheme(currentTheme()));
  window.addEventListener("storage", (e) => {
    const all = e.key === null;
    if (all || e.key === THEME_KEY) {
      const theme = currentTheme();
      applyTheme(theme);
      dispatch(THEME_EVENT, theme);
    }
    if (all || e.key === ACCENT_KEY || e.key === BRAND_ACCENT_KEY) dispatch(ACCENT_EVENT, currentAccent());
  });
}

function subscribe(notify: () => void) {
  window.addEventListener(THEME_EVENT, notify);
  window.addEventListener(ACCENT_EVENT, notify);
  return () => {
    window.removeEventListener(THEME_EVENT, notify);
    window.removeEventListener(ACCENT_EVENT, notify);
  };
}

export function useColorTheme(): [ComputedTheme, typeof setTheme] {
  return [useSyncExternalStore(subscribe, currentTheme, currentTheme), setTheme];
}

export function useAccent(): [Accent, typeof setAccent] {
  return [useSyncExternalStore(subscribe, currentAccent, currentAccent), setAccent];
}
