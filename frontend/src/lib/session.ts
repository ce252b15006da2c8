// The held sign-in session as the HTTP core sees it: the access token of every
// request, the shared token refresh and the forced sign-out. The sign-in pages
// install the refresh and the sign-out handler.
import { desktopBridge } from "./bridge";

export const BROWSER_AUTH_KEY = "kavro.web.auth";

export interface HeldSession {
  access_token: string;
  refresh_token?: string;
  expires_at?: string;
  user?: Record<string, unknown>;
  [key: string]: unknown;
}

export type SignOutReason = "expired" | "account_disabled";
export type RefreshResult = { token: string } | { drop: SignOutReason };

let held: HeldSession | null = null;
let refresher: (usedToken?: string | null) => Promise<RefreshResult> = async () => ({ drop: "expired" });
let inFlight: Promise<RefreshResult> | null = null;
let signOutHandler: ((reason: SignOutReason) => void) | null = null;
const heldListeners = new Set<(record: HeldSession | null) => void>();

export function heldSession(): HeldSession | null {
  return held;
}

export function heldAccessToken(): string | null {
  return held?.access_token || null;
}

export function holdSession(record: HeldSession | null): void {
  held = record;
  for (const fn of [...heldListeners]) fn(record);
}

/** Tells a listener whenever the held record changes (sign-in, refresh, adoption, sign-out). */
export function subscribeHeld(fn: (record: HeldSession | null) => void): () => void {
  heldListeners.add(fn);
  return () => heldListeners.delete(fn);
}

/**
 * Installs the function that renews the tokens of the held session; it is
 * given the token of the refused request that asked for the renewal.
 */
export function setRefresher(fn: (usedToken?: string | null) => Promise<RefreshResult>): void {
  refresher = fn;
}

const FRESH_MARGIN_MS = 30_000;

/** A record with an access token that does not expire within 30 s (or has no readable expiry). */
export function isFresh(record: HeldSession | null, now = Date.now()): boolean {
  if (!record?.access_token) return false;
  const expires = record.expires_at ? Date.parse(record.expires_at) : NaN;
  return Number.isNaN(expires) || expires - now > FRESH_MARGIN_MS;
}

/**
 * Renews the session; every caller that asks while one refresh runs shares it.
 * `usedToken` is the access token of the request that was refused: when the
 * held record has a fresh token other than that one (renewed by an earlier
 * refresh here, or taken over from another tab meanwhile), that token is the
 * answer and nothing is refreshed. Refreshing again would spend the refresh
 * token of the held record, which another tab may hold too, and sign that
 * tab out on its next refresh.
 */
export function refreshSession(usedToken?: string | null): Promise<RefreshResult> {
  if (!inFlight && usedToken && held && held.access_token !== usedToken && isFresh(held)) {
    return Promise.resolve({ token: held.access_token });
  }
  if (!inFlight) {
    inFlight = (async () => {
      try {
        return await refresher(usedToken);
      } finally {
        inFlight = null;
      }
    })();
  }
  return inFlight;
}

export function setSignOutHandler(handler: ((reason: SignOutReason) => void) | null): void {
  signOutHandler = handler;
}

/** Removes the stored sign-in record (the shell's copy, or local storage in a browser); never waits. */
export function clearStoredRecord(): void {
  const bridge = desktopBridge();
  if (bridge) {
    bridge.invoke("clear_auth").catch(() => {});
    return;
  }
  try {
    globalThis.localStorage?.removeItem(BROWSER_AUTH_KEY);
  } catch {
    // Storage may be unavailable (private mode); nothing to clear then.
  }
}

/**
 * Signs the user out after a final 401, but only while the held token is still
 * the one the failed request used: a request that raced a newer sign-in never
 * ends the new session, and a request that carried no token (made after a
 * sign-out) has no failed token, so it signs nobody out again.
 */
export function forceSignOut(reason: SignOutReason, usedToken: string | null): void {
  if (usedToken === null || heldAccessToken() !== usedToken) return;
  holdSession(null);
  clearStoredRecord();
  signOutHandler?.(reason);
}
