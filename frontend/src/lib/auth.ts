// The sign-in record's storage and its renewal: where the record lives (the
// shell's settings in desktop mode, local storage in a browser), the token
// refresh that every 401 shares, and the tokens handed to native work.
import { invokeDesktop, isDesktop } from "./bridge";
import { ACTION_REQUEST_FAILED, ApiError, TEXT_UNAVAILABLE, errorFromStatus, parseObject } from "./errors";
import { apiBase, fetchService, responseText } from "./http";
import { BROWSER_AUTH_KEY, type HeldSession, type RefreshResult, heldSession, holdSession, isFresh, refreshSession, setRefresher } from "./session";
import { readItem, removeItem, writeItem } from "./storage";

export const REFRESH_LOCK = "kavro-auth-refresh";
/**
 * The channel on which a browser tab hands what its refresh turn did to the
 * tabs queued behind it on the refresh lock. Local storage alone is not
 * enough: the next tab may be granted the lock before the first tab's write
 * reaches its copy of the storage, and would then offer the refresh token the
 * first tab has just spent.
 */
export const HANDOVER_CHANNEL = "kavro-auth-handover";
/** How long a tab waits for another tab's turn to be handed over before it renews, or signs out, by itself. */
export const HANDOVER_WAIT_MS = 1500;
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

/** What one refresh turn did: the record it renewed and the refresh token that renewal spent. */
interface Turn {
  renewed?: StoredRecord;
  spent?: string;
}

/** The message a tab posts at the end of each of its refresh turns, before it lets go of the lock. */
interface Handover extends Turn {
  turn: true;
}

let channel: BroadcastChannel | null | undefined;
/** Turns other tabs have handed over since this page started. */
let turnsSeen = 0;
/** The newest record another tab renewed (handed over or seen in storage). */
let fromOtherTab: StoredRecord | null = null;
/** Refresh tokens known to be spent: a record carrying one is never taken over. */
const spentTokens: string[] = [];
const SPENT_KEPT = 32;
const arrivalListeners = new Set<() => void>();

function noteSpent(token: string | undefined): void {
  if (!token || spentTokens.includes(token)) return;
  spentTokens.push(token);
  if (spentTokens.length > SPENT_KEPT) spentTokens.shift();
}

function announceArrival(): void {
  for (const fn of [...arrivalListeners]) fn();
}

/**
 * Resolves once `done()` holds after something arrived from another tab, or
 * after `HANDOVER_WAIT_MS` (a tab closed in the middle of its turn hands
 * nothing over).
 */
function awaitArrival(done: () => boolean): Promise<void> {
  if (done()) return Promise.resolve();
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      arrivalListeners.delete(check);
      resolve();
    };
    const check = () => {
      if (done()) finish();
    };
    const timer = setTimeout(finish, HANDOVER_WAIT_MS);
    arrivalListeners.add(check);
  });
}

function receiveHandover(data: unknown): void {
  if (!data || typeof data !== "object") return;
  const message = data as Partial<Handover>;
  if (message.turn !== true) return;
  noteSpent(typeof message.spent === "string" ? message.spent : undefined);
  const renewed = asRecord(message.renewed);
  if (renewed) takeOver(renewed);
  turnsSeen += 1;
  announceArrival();
}

/** Opens the hand-over channel once, in a browser that has one. */
function handoverChannel(): BroadcastChannel | null {
  if (channel !== undefined) return channel;
  channel = null;
  if (isDesktop() || typeof BroadcastChannel === "undefined") return channel;
  try {
    const opened = new BroadcastChannel(HANDOVER_CHANNEL);
    opened.onmessage = (e: MessageEvent) => receiveHandover(e.data);
    // Node's channel would keep a test process alive; browsers have no unref.
    (opened as { unref?: () => void }).unref?.();
    channel = opened;
  } catch {
    channel = null;
  }
  return channel;
}

function postHandover(turn: Turn): void {
  try {
    handoverChannel()?.postMessage({ turn: true, ...turn } satisfies Handover);
  } catch {
    // The other tabs fall back on local storage and the bounded wait.
  }
}

function adopt(record: StoredRecord): RefreshResult {
  adoptedAt = Date.now();
  holdSession(record);
  return { token: record.access_token };
}

let lastRefreshAt = 0;
const ADOPTED_RECENTLY_MS = 10_000;

/**
 * The newest record, handed over by another tab or found in storage, that may
 * replace the held one whose refresh token is `spent`.
 */
function adoptableRecord(stored: StoredRecord | null, spent: string | undefined, held: HeldSession | null): StoredRecord | null {
  for (const candidate of [fromOtherTab, stored]) {
    if (candidate?.refresh_token && spentTokens.includes(candidate.refresh_token)) continue;
    if (isAdoptable(candidate, spent, held)) return candidate;
  }
  return null;
}

async function renew(asked: HeldSession | null, turn: Turn): Promise<RefreshResult> {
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
  const ready = held ? adoptableRecord(stored, held.refresh_token as string | undefined, held) : null;
  if (ready) return adopt(ready);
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
    noteSpent(refreshToken);
    let again = adoptableRecord(await readStoredQuietly(), refreshToken, heldSession());
    if (!again && !isDesktop()) {
      // Another tab may have renewed with this token a moment ago, and its
      // record may not have reached this one yet: wait for it a little before
      // signing out.
      await awaitArrival(() => adoptableRecord(null, refreshToken, heldSession()) !== null);
      again = adoptableRecord(await readStoredQuietly(), refreshToken, heldSession());
    }
    if (again) return adopt(again);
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
  if (next.refresh_token !== refreshToken) {
    noteSpent(refreshToken);
    turn.spent = refreshToken;
  }
  turn.renewed = next;
  try {
    await storeRecord(next);
  } catch {
    // The held record is used all the same.
  }
  return { token: next.access_token };
}

/**
 * One tab's turn under the refresh lock. `queuedAt` is the number of turns
 * handed over when the tab found the lock taken, or null when it was free.
 * The turn's outcome is handed over before the lock is let go.
 */
async function takeTurn(asked: HeldSession | null, queuedAt: number | null): Promise<RefreshResult> {
  const turn: Turn = {};
  try {
    if (queuedAt !== null) {
      // The tab before this one handed its turn over before letting go of the
      // lock, but the message can arrive after the lock does.
      await awaitArrival(() => turnsSeen !== queuedAt || heldSession()?.refresh_token !== asked?.refresh_token);
    }
    return await renew(asked, turn);
  } finally {
    postHandover(turn);
  }
}

/** Renews the tokens; in a browser, tabs take turns under a web lock. */
export function refreshWithLock(): Promise<RefreshResult> {
  const asked = heldSession();
  const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
  if (isDesktop() || !locks) return renew(asked, {});
  handoverChannel();
  return locks.request(REFRESH_LOCK, { ifAvailable: true }, (lock) => {
    if (lock) return takeTurn(asked, null);
    const queuedAt = turnsSeen;
    return locks.request(REFRESH_LOCK, () => takeTurn(asked, queuedAt));
  });
}

/** Installs the refresher into the HTTP core's shared refresh. */
export function installRefresher(): void {
  handoverChannel();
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

/** Takes over another tab's record when it is the same user's with a refresh token neither held nor spent. */
function takeOver(record: StoredRecord): boolean {
  // A late copy of a record renewed since (its token known spent) is ignored.
  if (!record.refresh_token || spentTokens.includes(record.refresh_token)) return false;
  fromOtherTab = record;
  const held = heldSession();
  if (!held || record.refresh_token === held.refresh_token || userId(record) !== userId(held)) return false;
  adoptedAt = Date.now();
  holdSession(record);
  return true;
}

/**
 * Another tab stored a record: take it over when it is the same user's with a
 * different refresh token while a record is held.
 */
export function adoptFromOtherTab(newValue: string | null): boolean {
  if (newValue === null) {
    // Signed out there: what that tab handed over earlier is no longer offered.
    fromOtherTab = null;
    return false;
  }
  let record: StoredRecord | null;
  try {
    record = asRecord(JSON.parse(newValue));
  } catch {
    return false;
  }
  if (!record) return false;
  const taken = takeOver(record);
  announceArrival();
  return taken;
}
