// The theme engine: reads an editor colour-theme record (workbench colour keys),
// applies an accent, keeps text legible by contrast rules and turns the result
// into the CSS variables every style uses. Pure functions; theme.ts applies them.
import accentTable from "./themes/accents.json";
import darkTheme from "./themes/kavro-dark.json";
import lightTheme from "./themes/kavro-light.json";

export type UiTheme = "vs" | "vs-dark" | "hc-light" | "hc-black";
export type ThemeKind = "light" | "dark" | "high-contrast-light" | "high-contrast-dark";

export interface ThemeRecord {
  id: string;
  label: string;
  uiTheme: UiTheme;
  source: { extensionId: string; extensionVersion: string; path: string };
  vscode: {
    name: string;
    type: string;
    semanticHighlighting: boolean;
    colors: Record<string, unknown>;
    tokenColors: unknown[];
  };
}

export interface Accent {
  id: string;
  label: string;
  dark: { accent: string; hover: string };
  light: { accent: string; hover: string };
  tile: string;
}

export interface ComputedTheme extends ThemeRecord {
  kind: ThemeKind;
  tokens: Record<string, string>;
}

export const THEMES: ThemeRecord[] = [lightTheme as ThemeRecord, darkTheme as ThemeRecord];
export const DEFAULT_THEME_ID = "kavro.light";
export const ACCENTS: Accent[] = accentTable;
export const VIOLET = ACCENTS[0];

/** The engine's mark for an unreadable colour; a theme never supplies it. */
const SENTINEL = "#010203";

type Rgb = [number, number, number];

function firstString(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) {
    const s = value.find((v) => typeof v === "string");
    return typeof s === "string" ? s : null;
  }
  return null;
}

const HEX = /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/;
const RGB_FN = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+%?)\s*)?\)$/;

const hex2 = (n: number) => Math.max(0, Math.min(255, Math.round(n))).toString(16).padStart(2, "0");
const toHex = ([r, g, b]: Rgb) => `#${hex2(r)}${hex2(g)}${hex2(b)}`;
const round3 = (n: number) => Math.round(n * 1000) / 1000;

interface Parsed {
  rgb: Rgb;
  alpha: number | null; // null: the text carried no alpha
}

function parse(value: unknown): Parsed | null {
  const text = firstString(value)?.trim().toLowerCase();
  if (!text) return null;
  const hex = HEX.exec(text);
  if (hex) {
    let digits = hex[1];
    if (digits.length <= 4) digits = [...digits].map((d) => d + d).join("");
    const byte = (i: number) => parseInt(digits.slice(i, i + 2), 16);
    return { rgb: [byte(0), byte(2), byte(4)], alpha: digits.length === 8 ? byte(6) / 255 : null };
  }
  const fn = RGB_FN.exec(text);
  if (fn) {
    const channel = (s: string) => Math.max(0, Math.min(255, Math.round(Number(s))));
    let alpha: number | null = null;
    if (fn[4] !== undefined) alpha = fn[4].endsWith("%") ? Number(fn[4].slice(0, -1)) / 100 : Number(fn[4]);
    if (alpha !== null && !Number.isFinite(alpha)) return null;
    return { rgb: [channel(fn[1]), channel(fn[2]), channel(fn[3])], alpha };
  }
  return null;
}

/** #rrggbb of a colour text (alpha dropped), or null when unreadable. */
export function readOpaque(value: unknown): string | null {
  const p = parse(value);
  if (!p) return null;
  const hex = toHex(p.rgb);
  return hex === SENTINEL ? null : hex;
}

/** The colour with its alpha kept as rgba(…), or #rrggbb when opaque; null when unreadable. */
export function readAlpha(value: unknown): string | null {
  const p = parse(value);
  if (!p || toHex(p.rgb) === SENTINEL) return null;
  if (p.alpha === null) return toHex(p.rgb);
  const a = round3(Math.max(0, Math.min(1, p.alpha)));
  return `rgba(${p.rgb[0]}, ${p.rgb[1]}, ${p.rgb[2]}, ${a})`;
}

function rgbOf(color: string): Rgb {
  return parse(color)?.rgb ?? [0, 0, 0];
}

/** rgba(r, g, b, α) of a colour, α clamped to 0..1 and rounded to 3 decimals. */
export function rgbaOf(color: string, alpha: number): string {
  const [r, g, b] = rgbOf(readOpaque(color) ?? "#000000");
  const a = round3(Math.max(0, Math.min(1, Number.isFinite(alpha) ? alpha : 1)));
  return `rgba(${r}, ${g}, ${b}, ${a})`;
}

/** The channel-wise blend a × (1 − t) + b × t, rounded, as #rrggbb. */
export function mix(a: string, b: string, t: number): string {
  const x = rgbOf(a);
  const y = rgbOf(b);
  return toHex([0, 1, 2].map((i) => x[i] * (1 - t) + y[i] * t) as Rgb);
}

function luminance(color: string): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  const [r, g, b] = rgbOf(color);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** The WCAG contrast ratio of two colours. */
export function contrast(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

const minContrast = (color: string, backgrounds: string[]) =>
  Math.min(...backgrounds.map((bg) => contrast(color, bg)));

/**
 * The colour (the fallback when the colour is unreadable) when it reaches the
 * ratio on every background; otherwise the first mix towards black or white, in
 * 0.05 steps, that does, or the best candidate met on the way.
 */
export function legible(colorText: string, backgrounds: string[], fallback: string, ratio: number): string {
  const color = readOpaque(colorText) ?? readOpaque(fallback) ?? "#000000";
  if (minContrast(color, backgrounds) >= ratio) return color;
  const ends = ["#000000", "#ffffff"].sort((a, b) => minContrast(b, backgrounds) - minContrast(a, backgrounds));
  let best = fallback;
  let bestScore = minContrast(fallback, backgrounds);
  for (const end of ends) {
    for (let step = 1; step <= 20; step++) {
      const candidate = mix(color, end, step / 20);
      const score = minContrast(candidate, backgrounds);
      if (score >= ratio) return candidate;
      if (score > bestScore) {
        best = candidate;
        bestScore = score;
      }
    }
  }
  return best;
}

const isHex6 = (s: string) => /^#[0-9a-f]{6}$/i.test(s);

/** The colour when it reaches the ratio on the background, else the fallback. */
export function readableOn(color: string, background: string, fallback: string, ratio: number): string {
  if (!isHex6(color) || !isHex6(background)) return fallback;
  return contrast(color, background) >= ratio ? color : fallback;
}

const BASE = {
  light: {
    page: "#ffffff",
    panel: "#f6f8fa",
    text: "#1f2328",
    muted: "#57606a",
    border: "#d0d7de",
    accent: "#0969da",
    success: "#116329",
    warning: "#633c01",
    danger: "#a40e26",
    info: "#0550ae",
  },
  dark: {
    page: "#0d1117",
    panel: "#161b22",
    text: "#e6edf3",
    muted: "#8b949e",
    border: "#30363d",
    accent: "#2f81f7",
    success: "#85e89d",
    warning: "#ffdf5d",
    danger: "#ff7b72",
    info: "#79c0ff",
  },
};

const KINDS: Record<UiTheme, ThemeKind> = {
  vs: "light",
  "vs-dark": "dark",
  "hc-light": "high-contrast-light",
  "hc-black": "high-contrast-dark",
};

export const isLightKind = (kind: ThemeKind) => kind === "light" || kind === "high-contrast-light";

/** The record's colours with the violet accent swapped for another one. */
function withAccent(colors: Record<string, unknown>, light: boolean, accent: Accent): Record<string, unknown> {
  if (accent.id === VIOLET.id) return colors;
  const from = light ? VIOLET.light : VIOLET.dark;
  const to = light ? accent.light : accent.dark;
  const swap = (v: unknown): unknown => {
    if (typeof v === "string") {
      const lower = v.trim().toLowerCase();
      if (lower === from.accent) return to.accent;
      if (lower === from.hover) return to.hover;
      return v;
    }
    return Array.isArray(v) ? v.map(swap) : v;
  };
  return Object.fromEntries(Object.entries(colors).map(([k, v]) => [k, swap(v)]));
}

/** Computes the tokens of a theme record under an accent. */
export function computeTheme(record: ThemeRecord, accent: Accent): ComputedTheme {
  const kind = KINDS[record.uiTheme] ?? "light";
  const light = isLightKind(kind);
  const hc = kind.startsWith("high-contrast");
  const pick = <T>(l: T, d: T) => (light ? l : d);
  const B = light ? BASE.light : BASE.dark;
  const colors = withAccent(record.vscode?.colors ?? {}, light, accent);

  const opaque = (keys: string[], fallback: string) => {
    for (const k of keys) {
      const v = readOpaque(colors[k]);
      if (v) return v;
    }
    return readOpaque(fallback) ?? "#000000";
  };
  const alpha = (keys: string[], fallback: string) => {
    for (const k of keys) {
      const v = readAlpha(colors[k]);
      if (v) return v;
    }
    return readAlpha(fallback) ?? "#000000";
  };

  const page = opaque(["editor.background", "panel.background", "sideBar.background"], B.page);
  const panel = opaque(["panel.background", "sideBar.background", "editorWidget.background"], B.panel);
  const text = legible(opaque(["foreground", "editor.foreground", "sideBar.foreground"], B.text), [page, panel], B.text, 4.5);
  const muted = legible(
    opaque(["descriptionForeground", "sideBarTitle.foreground", "activityBar.inactiveForeground"], B.muted),
    [page],
    B.muted,
    3,
  );
  const borderKeys = ["panel.border", "sideBar.border", "editorGroup.border"];
  const border = alpha(borderKeys, B.border);
  const borderOpaque = opaque(borderKeys, B.border);
  const accentColor = opaque(["focusBorder", "button.background", "textLink.foreground", "progressBar.background"], B.accent);
  const state = (keys: string[], preferred: string, fallback: string) =>
    legible(opaque(keys, preferred), [page, panel], fallback, 3);
  const success = state(["terminal.ansiGreen", "gitDecoration.addedResourceForeground"], "#2da44e", B.success);
  const warning = state(["terminal.ansiYellow", "notificationsWarningIcon.foreground"], "#9a6700", B.warning);
  const danger = state(["errorForeground", "terminal.ansiRed", "gitDecoration.deletedResourceForeground"], "#cf222e", B.danger);
  const info = state(["terminal.ansiBlue", "notificationsInfoIcon.foreground", "textLink.foreground"], accentColor, B.info);
  const input = alpha(["input.background", "quickInput.background", "editorWidget.background"], panel);
  const inputBorderKeys = ["input.border", "panelInput.border", "dropdown.border"];
  const inputBorder = alpha(inputBorderKeys, border);
  const inputBorderOpaque = opaque(inputBorderKeys, borderOpaque);
  const modal = alpha(["notifications.background", "editorWidget.background", "quickInput.background"], panel);
  const secondary = opaque(["button.secondaryBackground", "checkbox.background", "input.background"], panel);
  const hover = opaque(
    ["button.secondaryHoverBackground", "list.hoverBackground"],
    mix(secondary, accentColor, pick(0.08, 0.14)),
  );
  const selection = opaque(
    ["editor.selectionBackground", "list.activeSelectionBackground", "list.focusBackground"],
    accentColor,
  );
  const controlBorderOpaque = opaque(["checkbox.border", "input.border", "button.border"], inputBorderOpaque);
  const [ar, ag, ab] = rgbOf(accentColor);
  const hcOr = (h: number, l: number, d: number) => (hc ? h : pick(l, d));

  const tokens: Record<string, string> = {
    "--color-page-bg": page,
    "--desktop-window-bg": page,
    "--color-panel": panel,
    "--color-glass-bg": rgbaOf(panel, pick(0.78, 0.72)),
    "--color-glass-border": border,
    "--color-border-default": border,
    "--color-glass-border-light": rgbaOf(borderOpaque, pick(0.07, 0.06)),
    "--color-glass-surface": alpha(
      ["button.secondaryBackground", "editorWidget.background", "sideBarSectionHeader.background"],
      panel,
    ),
    "--color-glass-surface-hover": alpha(
      ["button.secondaryHoverBackground", "list.hoverBackground", "tab.hoverBackground"],
      panel,
    ),
    "--color-content-main": text,
    "--color-content-muted": muted,
    "--color-accent": accentColor,
    "--color-accent-rgb": `${ar}, ${ag}, ${ab}`,
    "--color-accent-hover": alpha(
      ["button.hoverBackground", "textLink.activeForeground", "progressBar.background"],
      mix(accentColor, page, pick(0.18, 0.24)),
    ),
    "--desktop-titlebar-bg": alpha(["titleBar.activeBackground", "titleBar.inactiveBackground"], page),
    "--desktop-titlebar-border": alpha(["titleBar.border", "editorGroupHeader.tabsBorder", "panel.border"], border),
    "--desktop-rail-bg": alpha(["activityBar.background", "sideBar.background", "panel.background"], panel),
    "--desktop-rail-border": alpha(["activityBar.border", "sideBar.border", "panel.border"], border),
    "--desktop-toolbar-bg": alpha(["editorGroupHeader.tabsBackground", "panel.background"], panel),
    "--desktop-card-bg": alpha(["editorWidget.background", "notifications.background"], panel),
    "--desktop-card-border": alpha(["notifications.border", "panel.border", "tab.border"], border),
    "--desktop-card-hover-bg": alpha(["button.secondaryHoverBackground", "list.hoverBackground"], hover),
    "--desktop-control-hover-bg": alpha(["button.secondaryHoverBackground", "list.hoverBackground"], hover),
    "--desktop-card-hover-border": rgbaOf(accentColor, hcOr(0.72, 0.38, 0.3)),
    "--desktop-card-shadow": pick(
      "0 1px 0 rgba(15, 23, 42, 0.04), 0 1px 3px rgba(15, 23, 42, 0.06)",
      "0 1px 2px rgba(0, 0, 0, 0.4)",
    ),
    "--desktop-control-bg": alpha(["button.secondaryBackground", "checkbox.background", "input.background"], input),
    "--desktop-control-border": alpha(["checkbox.border", "input.border", "button.border"], inputBorder),
    "--desktop-control-active-bg": rgbaOf(selection, hc ? 0.2 : 0.14),
    "--desktop-input-bg": input,
    "--desktop-input-border": inputBorder,
    "--desktop-input-placeholder": readableOn(alpha(["input.placeholderForeground"], muted), input, muted, 3),
    "--desktop-dropdown-bg": alpha(["dropdown.background", "quickInput.background", "editorWidget.background"], panel),
    "--desktop-modal-bg": modal,
    "--desktop-popover-bg": alpha(["quickInput.background", "dropdown.listBackground", "dropdown.background"], modal),
    "--desktop-selection-bg": rgbaOf(selection, hc ? 0.24 : 0.14),
    "--desktop-selection-border": rgbaOf(accentColor, hcOr(0.9, 0.72, 0.48)),
    "--desktop-icon-fg": readableOn(opaque(["icon.foreground", "activityBar.foreground"], muted), page, muted, 3),
    "--desktop-disabled-fg": rgbaOf(
      opaque(["disabledForeground", "activityBar.inactiveForeground"], muted),
      pick(0.7, 0.62),
    ),
    "--desktop-state-success": success,
    "--desktop-state-warning": warning,
    "--desktop-state-danger": danger,
    "--desktop-state-info": info,
    "--desktop-danger-bg": rgbaOf(danger, pick(0.09, 0.14)),
    "--desktop-danger-border": rgbaOf(danger, hcOr(0.82, 0.6, 0.42)),
    "--desktop-danger-text": legible(danger, [page], B.danger, 3),
    "--desktop-metric-chip-bg": alpha(["badge.background", "statusBarItem.prominentBackground"], panel),
    "--desktop-metric-chip-border": rgbaOf(borderOpaque, hcOr(0.66, 0.04, 0.05)),
    "--desktop-grid-dot": rgbaOf(text, 0.16),
    "--desktop-grid-line": rgbaOf(text, pick(0.045, 0.035)),
    "--desktop-edge-stroke": rgbaOf(text, pick(0.46, 0.34)),
    "--desktop-edge-stroke-selected": rgbaOf(accentColor, hc ? 0.9 : 0.82),
    "--desktop-flow-control-border": rgbaOf(controlBorderOpaque, hcOr(0.96, 0.72, 0.62)),
  };
  return { ...record, kind, tokens };
}

/** The variables derived from the tokens when a theme is applied to the page. */
export function derivedTokens(theme: ComputedTheme): Record<string, string> {
  const light = isLightKind(theme.kind);
  const t = theme.tokens;
  const A = t["--color-accent-rgb"];
  const pick = (l: string, d: string) => (light ? l : d);
  const glow = (state: string) =>
    pick("none", `0 0 8px color-mix(in srgb, var(--desktop-state-${state}) 36%, transparent)`);
  return {
    "--desktop-rail-shadow": pick("inset -1px 0 0 rgba(15, 23, 42, 0.06)", "inset -1px 0 0 rgba(255, 255, 255, 0.04)"),
    "--desktop-selection-shadow": pick(
      `0 0 0 1px rgba(${A}, 0.09), 0 10px 26px rgba(${A}, 0.09), inset 0 1px 0 rgba(255, 255, 255, 0.78)`,
      `0 0 18px rgba(${A}, 0.16), inset 0 1px 0 rgba(255, 255, 255, 0.07)`,
    ),
    "--desktop-control-shadow": pick(
      "inset 0 1px 0 rgba(255, 255, 255, 0.74), 0 1px 2px rgba(15, 23, 42, 0.04)",
      "inset 0 1px 0 rgba(255, 255, 255, 0.04)",
    ),
    "--desktop-control-hover-border": pick(t["--desktop-selection-border"], t["--desktop-control-border"]),
    "--desktop-control-hover-shadow": pick(
      "inset 0 1px 0 rgba(255, 255, 255, 0.86), 0 2px 8px rgba(15, 23, 42, 0.06)",
      "inset 0 1px 0 rgba(255, 255, 255, 0.04)",
    ),
    "--desktop-control-separator": pick("rgba(15, 23, 42, 0.07)", "rgba(255, 255, 255, 0.06)"),
    "--desktop-shell-divider": pick("rgba(15, 23, 42, 0.07)", "rgba(255, 255, 255, 0.06)"),
    "--desktop-danger-hover-bg": pick("rgba(239, 68, 68, 0.13)", "rgba(251, 113, 133, 0.2)"),
    "--desktop-titlebar-shadow": pick("inset 0 -1px 0 rgba(15, 23, 42, 0.07)", "inset 0 -1px 0 rgba(255, 255, 255, 0.06)"),
    "--desktop-window-radius": "6px",
    "--desktop-window-controls-bg": pick("rgba(15, 23, 42, 0.025)", "rgba(255, 255, 255, 0.025)"),
    "--desktop-shell-tint": "100%",
    "--desktop-card-tint": "100%",
    "--desktop-card-footer-bg": `color-mix(in srgb, var(--desktop-card-bg) ${pick("82%", "88%")}, transparent)`,
    "--desktop-device-shadow": pick("0 8px 18px rgba(15, 23, 42, 0.08)", "0 12px 24px rgba(0, 0, 0, 0.36)"),
    "--desktop-metric-chip-shadow": pick("inset 0 1px 0 rgba(255, 255, 255, 0.72)", "none"),
    "--desktop-content-shadow": pick("0 16px 30px -14px rgba(15, 23, 42, 0.1)", "0 24px 70px rgba(0, 0, 0, 0.22)"),
    "--desktop-flow-control-bg": t["--desktop-toolbar-bg"],
    "--desktop-node-handle-label-bg": t["--desktop-popover-bg"],
    "--desktop-node-handle-label-shadow-strength": pick("16%", "40%"),
    "--desktop-scrollbar-thumb": pick("rgba(15, 23, 42, 0.18)", "rgba(255, 255, 255, 0.14)"),
    "--desktop-scrollbar-thumb-hover": pick("rgba(15, 23, 42, 0.32)", "rgba(255, 255, 255, 0.26)"),
    "--desktop-chrome-bg": pick("rgba(15, 23, 42, 0.035)", "rgba(255, 255, 255, 0.03)"),
    "--desktop-rail-icon-fg": pick(
      "color-mix(in srgb, var(--color-content-main) 60%, transparent)",
      "color-mix(in srgb, var(--color-content-muted) 82%, transparent)",
    ),
    "--desktop-glow-accent": pick("none", `0 0 12px rgba(${A}, 0.15)`),
    "--desktop-glow-accent-strong": pick("none", `0 0 20px rgba(${A}, 0.3)`),
    "--desktop-glow-info": glow("info"),
    "--desktop-glow-warning": glow("warning"),
    "--desktop-glow-success": glow("success"),
    "--desktop-glow-danger": pick("none", "0 0 12px color-mix(in srgb, var(--desktop-state-danger) 25%, transparent)"),
  };
}

/** A brand colour as "#rrggbb" in lower case, or null when it is not one. */
export function brandColorOf(value: unknown): string | null {
  return typeof value === "string" && /^#[0-9a-f]{6}$/i.test(value) ? value.toLowerCase() : null;
}

/** The accent made from a brand colour. */
export function brandAccent(color: string): Accent {
  const c = color.toLowerCase();
  return {
    id: "brand",
    label: "品牌",
    dark: { accent: mix(c, "#ffffff", 0.4), hover: mix(c, "#ffffff", 0.55) },
    light: { accent: c, hover: mix(c, "#ffffff", 0.12) },
    tile: c.toUpperCase(),
  };
}

/** The accents on offer: the brand accent first when there is a brand colour. */
export function accentsFor(brandColor: string | null): Accent[] {
  return brandColor ? [brandAccent(brandColor), ...ACCENTS] : ACCENTS;
}

/** The accent of a stored id; an unknown id gives the default (brand, else violet). */
export function resolveAccent(id: string | null, brandColor: string | null): Accent {
  const list = accentsFor(brandColor);
  return list.find((a) => a.id === id) ?? list[0];
}

/** The theme of a stored id; an unknown id gives the default theme. */
export function resolveTheme(id: string | null): ThemeRecord {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}
