// Query strings and path segments of service requests.

export type QueryValue = string | number | boolean | null | undefined | readonly unknown[] | object;
export type QueryEntries = readonly (readonly [string, QueryValue])[] | Record<string, QueryValue>;

/** Percent-encodes one path segment or query part (URI-component encoding). */
export const seg = (value: string | number): string => encodeURIComponent(String(value));

/** A value the optional-parameter rule keeps: a non-empty string, a non-zero number, or true. */
export function isSet(value: QueryValue): boolean {
  return (typeof value === "string" && value !== "") || (typeof value === "number" && value !== 0 && !Number.isNaN(value)) || value === true;
}

/** Keeps everything but null, undefined and the empty text (0 and false stay, as text). */
export function isPresent(value: QueryValue): boolean {
  return value !== null && value !== undefined && value !== "";
}

/** Keeps every value that was passed: a required parameter is always sent, 0, false and the empty text included. */
export function isGiven(value: QueryValue): boolean {
  return value !== null && value !== undefined;
}

/** Keeps everything but undefined and the empty text. */
export function isDefined(value: QueryValue): boolean {
  return value !== undefined && value !== "";
}

function text(value: QueryValue): string {
  return String(value);
}

/**
 * Builds "?k=v&…" from the entries that `keep` accepts, in their order; the
 * empty text when none is kept. Keys and values are URI-component encoded.
 */
export function buildQuery(entries: QueryEntries, keep: (value: QueryValue, key: string) => boolean = isSet): string {
  const list = Array.isArray(entries) ? (entries as readonly (readonly [string, QueryValue])[]) : Object.entries(entries);
  const parts: string[] = [];
  for (const [key, value] of list) {
    if (!keep(value, key)) continue;
    parts.push(`${seg(key)}=${seg(text(value))}`);
  }
  return parts.length ? `?${parts.join("&")}` : "";
}

/** The list under `key` of an answer, or an empty list when it is absent. */
export function listOf<T = Record<string, unknown>>(answer: unknown, key: string): T[] {
  const value = (answer as Record<string, unknown> | undefined)?.[key];
  return Array.isArray(value) ? (value as T[]) : [];
}

/** The member `key` of an answer (undefined when there is no answer). */
export function memberOf<T>(answer: unknown, key: string): T {
  return (answer as Record<string, unknown> | undefined)?.[key] as T;
}
