// Input encoding of the remote desktop: X11 keysyms of keys, wheel notches,
// pointer positions in the remote video's pixels, typed text as key strokes
// or text runs, and the file checks of a web page's file chooser.

const NAMED: Record<string, number> = {
  Enter: 65293,
  Tab: 65289,
  Escape: 65307,
  Backspace: 65288,
  Delete: 65535,
  Insert: 65379,
  Home: 65360,
  End: 65367,
  PageUp: 65365,
  PageDown: 65366,
  ArrowLeft: 65361,
  ArrowUp: 65362,
  ArrowRight: 65363,
  ArrowDown: 65364,
  Shift: 65505,
  Control: 65507,
  Alt: 65513,
  Meta: 65515,
  CapsLock: 65509,
  NumLock: 65407,
  ContextMenu: 65383,
  Pause: 65299,
  ScrollLock: 65300,
};
for (let i = 1; i <= 12; i++) NAMED[`F${i}`] = 65469 + i;

/** The keysym of a key, or null for keys that are not sent. */
export function keysym(key: string): number | null {
  if (key in NAMED) return NAMED[key];
  const points = [...key];
  if (points.length !== 1) return null;
  const cp = points[0].codePointAt(0)!;
  return cp < 256 ? cp : 0x1000000 + cp;
}

/** Whether a key produces one character. */
export const isCharacterKey = (key: string) => [...key].length === 1;

export const MODIFIERS = ["Alt", "Control", "Shift", "Meta"] as const;
export type Modifier = (typeof MODIFIERS)[number];

const SHIFTED = new Set<number>([33, 34, 35, 36, 37, 38, 40, 41, 42, 43, 58, 60, 62, 63, 64, 94, 95, 123, 124, 125, 126]);

/** Whether a printable character needs Shift on a US layout. */
export const needsShift = (cp: number) => (cp >= 65 && cp <= 90) || SHIFTED.has(cp);

export type TypedPiece = { key: number } | { text: string };

/**
 * Typed text as pieces: printable ASCII whose need for Shift matches the
 * recorded Shift goes as a key stroke, everything else as text runs, in order.
 */
export function typedPieces(text: string, shiftDown: boolean): TypedPiece[] {
  const out: TypedPiece[] = [];
  let run = "";
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    if (cp >= 32 && cp <= 126 && needsShift(cp) === shiftDown) {
      if (run) out.push({ text: run });
      run = "";
      out.push({ key: cp });
    } else {
      run += ch;
    }
  }
  if (run) out.push({ text: run });
  return out;
}

export const LINE_UNITS = 33;
export const PAGE_UNITS = 800;
export const NOTCH = 100;
export const MAX_NOTCHES = 5;

/** Accumulated wheel units in pixels (line and page deltas scaled). */
export function wheelUnits(delta: number, mode: number): number {
  return mode === 1 ? delta * LINE_UNITS : mode === 2 ? delta * PAGE_UNITS : delta;
}

/**
 * One frame of wheel output: whole notches (truncated toward zero) up to 5
 * either way; what was not sent stays accumulated for the next frames.
 */
export function wheelFrame(acc: number): { notches: number; rest: number } {
  const whole = Math.trunc(acc / NOTCH);
  const notches = Math.max(-MAX_NOTCHES, Math.min(MAX_NOTCHES, whole));
  return { notches, rest: acc - notches * NOTCH };
}

/** A point of the view element in the remote video's pixels (scaled down to fit, centred, never enlarged). */
export function videoPoint(
  p: { x: number; y: number },
  box: { left: number; top: number; width: number; height: number },
  video: { width: number; height: number },
): { x: number; y: number } | null {
  if (!video.width || !video.height) return null;
  const scale = Math.min(1, box.width / video.width, box.height / video.height);
  const left = box.left + (box.width - video.width * scale) / 2;
  const top = box.top + (box.height - video.height * scale) / 2;
  const clamp = (v: number, max: number) => Math.max(0, Math.min(max - 1, Math.round(v)));
  return { x: clamp((p.x - left) / scale, video.width), y: clamp((p.y - top) / scale, video.height) };
}

/** Whether a file chooser's `accept` filter takes a file (empty accepts everything). */
export function acceptsFile(accept: string, name: string, type: string): boolean {
  const entries = accept
    .split(",")
    .map((e) => e.trim().toLowerCase())
    .filter(Boolean);
  if (entries.length === 0) return true;
  const n = name.toLowerCase();
  const t = type.toLowerCase();
  return entries.some((e) => (e.startsWith(".") ? n.endsWith(e) : e.endsWith("/*") ? t.startsWith(e.slice(0, -1)) : t === e));
}

/** A library asset's file name: its title when it has an extension, else title + "." + subtype. */
export function assetFileName(title: string, mediaType: string): string {
  if (/\.[A-Za-z0-9]{1,8}$/.test(title)) return title;
  let sub = (mediaType.split("/")[1] ?? "").split(/[;+]/)[0].trim().toLowerCase();
  if (sub === "jpeg") sub = "jpg";
  else if (sub === "quicktime") sub = "mov";
  return sub ? `${title}.${sub}` : title;
}

export const MAX_CHOOSER_FILES = 20;
export const MAX_FILE_BYTES = 500 * 1024 * 1024;

/** Reconnect delay after a loss: 500 ms for the first reconnect, 3,000 ms later; null once 5 were made. */
export function reconnectDelay(reconnects: number): number | null {
  if (reconnects >= 5) return null;
  return reconnects === 0 ? 500 : 3000;
}

/** Orders codecs with H.264 first, the others after in their order. */
export function preferH264<T extends { mimeType: string }>(codecs: T[]): T[] {
  const h264 = codecs.filter((c) => c.mimeType.toLowerCase() === "video/h264");
  return [...h264, ...codecs.filter((c) => c.mimeType.toLowerCase() !== "video/h264")];
}
