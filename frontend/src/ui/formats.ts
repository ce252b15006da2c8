// Text formats every page shares: sizes, clock and relative times, and the
// value formats of service-described tables and fields.
export const EMPTY_VALUE = "—";

const pad2 = (n: number) => String(n).padStart(2, "0");

function toDate(value: unknown): Date | null {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === "number") return Number.isFinite(value) ? new Date(value) : null;
  if (typeof value !== "string" || value.trim() === "") return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
const hhmm = (d: Date) => `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
const mmdd = (d: Date) => `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;

/** HH:MM for today, else MM-DD HH:MM; the empty text for an unreadable time. */
export function clockTime(value: unknown, now: Date = new Date()): string {
  const d = toDate(value);
  if (!d) return "";
  return sameDay(d, now) ? hhmm(d) : `${mmdd(d)} ${hhmm(d)}`;
}

/** "刚刚", "{n} 分钟前", "{n} 小时前", "{n} 天前", then the clock time. */
export function relativeTime(value: unknown, now: Date = new Date()): string {
  const d = toDate(value);
  if (!d) return "";
  const minutes = Math.round((now.getTime() - d.getTime()) / 60_000);
  if (minutes < 1) return "刚刚";
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  const days = Math.round(hours / 24);
  if (days < 30) return `${days} 天前`;
  return clockTime(d, now);
}

/** A byte count in decimal units: GB (one decimal below 10 GB), whole MB, whole KB, or B. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes)) return EMPTY_VALUE;
  if (bytes >= 1e9) {
    const gb = bytes / 1e9;
    return bytes >= 1e10 ? `${Math.round(gb)} GB` : `${gb.toFixed(1)} GB`;
  }
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} B`;
}

export type ValueFormat = "number" | "money" | "percent" | "date" | "datetime" | "bool" | "tag" | "url" | "image" | "text";

export const isEmptyValue = (v: unknown) =>
  v === null || v === undefined || (typeof v === "string" && v.trim() === "") || (Array.isArray(v) && v.length === 0);

function toNumber(v: unknown): number | null {
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** Numbers with the local digit grouping. */
export const groupDigits = (n: number, decimals?: number) =>
  n.toLocaleString("zh-CN", decimals === undefined ? { maximumFractionDigits: 20 } : { minimumFractionDigits: decimals, maximumFractionDigits: decimals });

/** MM-DD in the current year, else YYYY-MM-DD; with HH:MM for datetime. */
export function formatDate(value: unknown, withTime: boolean, now: Date = new Date()): string {
  const d = toDate(value);
  if (!d) return typeof value === "string" ? value : EMPTY_VALUE;
  const day = d.getFullYear() === now.getFullYear() ? mmdd(d) : `${d.getFullYear()}-${mmdd(d)}`;
  return withTime ? `${day} ${hhmm(d)}` : day;
}

/** An address without its scheme, cut to 40 characters. */
export function shortUrl(url: string): string {
  const bare = url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
  return bare.length > 40 ? `${bare.slice(0, 40)}…` : bare;
}

/** The text of a value in a format; "—" for empty values. */
export function formatValue(format: ValueFormat | string | undefined, value: unknown, now: Date = new Date()): string {
  if (isEmptyValue(value)) return EMPTY_VALUE;
  const n = toNumber(value);
  switch (format) {
    case "number":
      return n === null ? String(value) : groupDigits(n);
    case "money":
      return n === null ? String(value) : `¥${groupDigits(n, 2)}`;
    case "percent":
      return n === null ? String(value) : `${Math.round(n * 100) / 100}%`;
    case "date":
    case "datetime":
      return formatDate(value, format === "datetime", now);
    case "bool":
      return value === true || value === "true" || value === 1 ? "是" : "否";
    case "tag":
      return Array.isArray(value) ? value.map(String).join("、") : String(value);
    case "url":
      return shortUrl(String(value));
    default:
      return typeof value === "object" ? JSON.stringify(value) : String(value);
  }
}
