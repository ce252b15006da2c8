// The sign-in record's storage and its renewal: where the record lives (the
// shell's settings in desktop mode, local storage in a browser), the token
// refresh that every 401 shares, and the tokens handed to native work.
import { invokeDesktop, isDesktop } from "./bridge";
import { ACTION_REQUEST_FAILED, ApiError, TEXT_UNAVAILABLE, errorFromStatus, parseObject } from "./errors";
import { apiBase, fetchService, responseText } from "./http";
import { BROWSER_AUTH_KEY, type HeldSession, type RefreshResult, heldSession, holdSession, isFresh, refreshSession, setRefresher } from "./session";
import { readItem, removeItem, writeItem } from "./storage";

export const REFRESH_LOCK = "kavro-auth-refresh";
const NATIVE_MARGIN_MS = 60_000;

export type StoredRecord = HeldSession & { refresh_token?: string; user?: { id?: unknown; [k: string]: unknown } };

function asRecord(value: unknown): StoredRecord | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  return typeof (value as StoredRecord).access_token === "string" ? (value as StoredRecord) : null;
}

/** Reads a browser record; a text that does not parse is removed and counts as none. */
function readBrowserRecord(): StoredRecord | null {
  const text = readItem(BROWSER_AUTH_KEY);
  if (text === null) return null;
  try {
    const record = asRecord(JSON.parse(text));
    if (record) return record;
  } catch {
    // falls through to removal
  }
  removeItem(BROWSER_AUTH_KEY);
  return null;
}

/** The stored sign-in record, or null. Rejects when the shell cannot read its settings. */
export async function readStoredRecord(): Promise<StoredRecord | null> {
  if (isDesktop()) return asRecord(await invokeDesktop<unknown>("get_auth"));
  return readBrowserRecord();
}

async function readStoredQuietly(): Promise<StoredRecord | null> {
  try {
    return await readStoredRecord();
  } catch {
    return null;
  }
}

/** Stores a sign-in record where the mode keeps it. */
export async function storeRecord(record: HeldSession): Promise<void> {
  if (isDesktop()) {
    await invokeDesktop("save_auth", { auth: record });
    return;
  }
  writeItem(BROWSER_AUTH_KEY, JSON.stringify(record));
}

const userId = (r: HeldSession | null) => (r?.user as { id?: unknown } | undefined)?.id;

/** Whether a stored record may replace the one whose refresh token is `spent`. */
export function isAdoptable(stored: StoredRecord | null, spent: string | undefined, held: HeldSession | null): boolean {
  if (!stored?.refresh_token || stored.refresh_token === spent) return false;
  if (held && userId(stored) !== userId(held)) return false;
  return isFresh(stored);
}

/** When this tab last took over a record another tab had just renewed. */
let adoptedAt = 0;

function adopt(record: StoredRecord): RefreshResult {
  adoptedAt = Date.now();
  holdSession(record);
  return { token: record.access_token };
}

let lastRefreshAt = 0;
const ADOPTED_RECENTLY_MS = 10_000;

async function renew(asked: HeldSession | null): Promise<RefreshResult> {
  const held = heldSession();
  // The session was renewed moments ago (here, or by another tab whose record
  // this one took over): a 401 now comes from a request that still carried the
  // old token, so it is repeated with the new one; spending the new refresh
  // token would only break the other tab's session. A new token that fails
  // again signs out through the 401 rule.
  const takenOver = held && asked && held !== asked && held.refresh_token !== asked.refresh_token;
  const renewedRecently = Date.now() - Math.max(adoptedAt, lastRefreshAt) < ADOPTED_RECENTLY_MS;
  if (held && (takenOver || renewedRecently) && isFresh(held)) {
    return { token: held.access_token };
  }
  const stored = await readStoredQuietly();
  if (held && isAdoptable(stored, held.refresh_token as string | undefined, held)) return adopt(stored!);
  const record = held ?? stored;
  const refreshToken = record?.refresh_token;
  if (!record || typeof refreshToken !== "string" || !refreshToken) return { drop: "expired" };

  // No bearer token: the refresh token is the credential.
  const response = await fetchService(`${apiBase()}/api/auth/refresh`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ refresh_token: refreshToken }),
  });
  const text = await responseText(response);
  if (response.status === 400 || response.status === 401) {
    const again = await readStoredQuietly();
    if (isAdoptable(again, refreshToken, heldSession())) return adopt(again!);
    return { drop: parseObject(text)?.code === "account_disabled" ? "account_disabled" : "expired" };
  }
  if (!response.ok) throw errorFromStatus(response.status, text, ACTION_REQUEST_FAILED);
  const answer = parseObject(text);
  if (typeof answer?.access_token !== "string") throw new ApiError(response.status, TEXT_UNAVAILABLE, "unavailable");
  const next: HeldSession = { ...record, access_token: answer.access_token };
  if (typeof answer.refresh_token === "string") next.refresh_token = answer.refresh_token;
  if (answer.expires_at !== undefined) next.expires_at = answer.expires_at as string;
  holdSession(next);
  lastRefreshAt = Date.now();
  try {
    await storeRecord(next);
  } catch {
    // The held record is used all the same.
  }
  return { token: next.access_token };
}

/** Renews the tokens; in a browser, tabs take turns under a web lock. */
export function refreshWithLock(): Promise<RefreshResult> {
  const asked = heldSession();
  const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
  if (isDesktop() || !locks) return renew(asked);
  return locks.request(REFRESH_LOCK, () => renew(asked));
}

/** Installs the refresher into the HTTP core's shared refresh. */
export function installRefresher(): void {
  setRefresher(refreshWithLock);
}

/** The access token for native commands, renewed first when it expires within 60 s. */
export async function tokenForNative(): Promise<string | null> {
  const held = heldSession();
  const expires = held?.expires_at ? Date.parse(held.expires_at) : NaN;
  if (held && !Number.isNaN(expires) && expires - Date.now() < NATIVE_MARGIN_MS) {
    try {
      await refreshSession();
    } catch {
      // The held token is handed over as it is.
    }
  }
  return heldSession()?.access_token || null;
}

/** The answer to the shell's request for a new token. */
export async function tokenOnNeed(): Promise<string | null> {
  const held = heldSession();
  if (Date.now() - lastRefreshAt < NATIVE_MARGIN_MS && isFresh(held)) return held!.access_token;
  try {
    const outcome = await refreshSession();
    return "token" in outcome ? outcome.token : null;
  } catch {
    return null;
  }
}

/**
 * Another tab stored a record: take it over when it is the same user's with a
 * different refresh token while a record is held.
 */
export function adoptFromOtherTab(newValue: string | null): boolean {
  const held = heldSession();
  if (!held || newValue === null) return false;
  let record: StoredRecord | null;
  try {
    record = asRecord(JSON.parse(newValue));
  } catch {
    return false;
  }
  if (!record?.refresh_token || record.refresh_token === held.refresh_token || userId(record) !== userId(held)) return false;
  adoptedAt = Date.now();
  holdSession(record);
  return true;
}
