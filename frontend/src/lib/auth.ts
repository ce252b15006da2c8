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
 * The channel on which browser tabs tell each other about their sign-in
 * records. A tab hands what its refresh turn did to the tabs queued behind it
 * on the refresh lock, and a tab about to offer a refresh token first asks the
 * others what they hold. Local storage alone is not enough: another tab's
 * write can reach this tab's copy of the storage late, and a tab that opened
 * after the last hand-over never saw it; either way it would offer a refresh
 * token another tab has just spent.
 */
export const HANDOVER_CHANNEL = "kavro-auth-handover";
/**
 * How long a tab waits for another tab's hand-over (the turn before its own,
 * or a renewal another tab said was under way) before it goes on by itself.
 * No wait for answers lasts longer either.
 */
export const HANDOVER_WAIT_MS = 1500;
/**
 * How long a tab waits, at least, for every other open tab to answer its ask.
 * A tab that has not answered by then (frozen in the background, or busy
 * loading its page) takes no part. Little is lost that way: a tab stores and
 * hands over each record it renews as it renews it, so what it would have
 * answered reaches this tab anyway. An idle tab answers within milliseconds;
 * the window leaves room for a tab in the middle of a long task.
 */
export const ANSWER_WAIT_MS = 300;
/**
 * On a busy machine every message is slow, answers included: the window for
 * answers is then this many times as long as the ask took to come back to the
 * asking tab through the channel (an answer travels the same way twice, with
 * the other tab's own wait for the processor between).
 */
export const ANSWER_ECHO_FACTOR = 4;
/**
 * Each open tab holds a web lock of this name followed by its own id for as
 * long as it lives, so that a tab can count the others before waiting for them.
 */
export const TAB_LOCK_PREFIX = "kavro-auth-tab:";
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
  from?: string;
}

/** Asks every other tab for the record it holds; a tab also asks once as it opens the channel, to make itself known. */
interface Ask {
  ask: string;
  from: string;
}

/**
 * A tab's answer to an ask: the record it holds, the refresh tokens it knows
 * to be spent, and whether its own refresh request is under way (its record
 * then follows in its hand-over).
 */
interface Answer {
  answer: string;
  from: string;
  record: StoredRecord | null;
  spent: string[];
  renewing: boolean;
}

/** A tab leaving (its page is hidden for good or unloads). */
interface Leave {
  leave: true;
  from: string;
}

const newId = () =>
  typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${String(Math.random()).slice(2)}`;

/** This tab's name on the channel. */
const tabId = newId();
let channel: BroadcastChannel | null | undefined;
/** Lets go of this tab's presence lock. */
let leavePresence: (() => void) | null = null;
/** Tabs heard on the channel and not known to have left; counted where the browser has no web locks. */
const peers = new Set<string>();
/** What each ask still waited for has heard: the tabs that answered, and those of them whose renewal is under way. */
const answersTo = new Map<string, { answered: Set<string>; renewing: Set<string> }>();
/** Whether this tab's refresh request is under way. */
let renewing = false;
/** Turns other tabs have handed over since this page started. */
let turnsSeen = 0;
/** The newest record another tab renewed (handed over, answered or seen in storage). */
let fromOtherTab: StoredRecord | null = null;
/** Refresh tokens known to be spent or replaced: a record carrying one is never taken over or offered. */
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
 * once `closed` settles, by default after `HANDOVER_WAIT_MS` (a tab closed in
 * the middle of its turn hands nothing over).
 */
function awaitArrival(done: () => boolean, closed?: Promise<void>): Promise<void> {
  if (done()) return Promise.resolve();
  return new Promise((resolve) => {
    let over = false;
    const finish = () => {
      if (over) return;
      over = true;
      clearTimeout(timer);
      arrivalListeners.delete(check);
      resolve();
    };
    const check = () => {
      if (done()) finish();
    };
    const timer = closed ? undefined : setTimeout(finish, HANDOVER_WAIT_MS);
    closed?.then(finish);
    arrivalListeners.add(check);
  });
}

const clock = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

/**
 * The window for the answers to `ask`, opened as the ask is posted. It closes
 * `ANSWER_WAIT_MS` later, or, when the ask took long to come back to this tab
 * through the channel, `ANSWER_ECHO_FACTOR` times that long after it; never
 * later than `HANDOVER_WAIT_MS`. The ask comes back to a second listener of
 * this tab, which the channel treats as another tab.
 */
function answerWindow(ask: string): { closed: Promise<void>; dispose: () => void } {
  const askedAt = clock();
  const elapsed = () => clock() - askedAt;
  let echo: number | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let close!: () => void;
  const closed = new Promise<void>((resolve) => (close = resolve));
  const closeAfter = (ms: number) => {
    clearTimeout(timer);
    timer = setTimeout(check, Math.max(0, ms - elapsed()));
  };
  // An ask that has not come back yet is most likely still on its way to the
  // other tabs too: the window stays open until it comes back.
  const check = () => (echo === null && elapsed() < HANDOVER_WAIT_MS ? closeAfter(HANDOVER_WAIT_MS) : close());
  let mirror: BroadcastChannel | null = null;
  try {
    mirror = new BroadcastChannel(HANDOVER_CHANNEL);
    mirror.onmessage = (e: MessageEvent) => {
      const data = e.data as Partial<Ask> | null;
      if (echo !== null || data?.ask !== ask || data.from !== tabId) return;
      echo = elapsed();
      closeAfter(Math.min(HANDOVER_WAIT_MS, Math.max(ANSWER_WAIT_MS, ANSWER_ECHO_FACTOR * echo)));
    };
    (mirror as { unref?: () => void }).unref?.();
  } catch {
    echo = 0;
  }
  closeAfter(ANSWER_WAIT_MS);
  return {
    closed,
    dispose: () => {
      clearTimeout(timer);
      mirror?.close();
      close();
    },
  };
}

function receiveHandover(message: Partial<Handover>): void {
  noteSpent(typeof message.spent === "string" ? message.spent : undefined);
  const renewed = asRecord(message.renewed);
  if (renewed) takeOver(renewed);
  turnsSeen += 1;
  if (typeof message.from === "string") for (const heard of answersTo.values()) heard.renewing.delete(message.from);
}

function answerAsk(ask: string): void {
  post({ answer: ask, from: tabId, record: asRecord(heldSession()), spent: [...spentTokens], renewing } satisfies Answer);
}

function receiveAnswer(message: Partial<Answer>): void {
  for (const token of Array.isArray(message.spent) ? message.spent : []) {
    if (typeof token === "string") noteSpent(token);
  }
  // Only a tab whose own refresh token is known to be spent takes over what
  // another tab holds: a tab that lags behind may answer with an older record.
  const record = asRecord(message.record);
  const held = heldSession();
  if (record && typeof held?.refresh_token === "string" && spentTokens.includes(held.refresh_token)) takeOver(record);
  const heard = typeof message.answer === "string" ? answersTo.get(message.answer) : undefined;
  if (heard && typeof message.from === "string") {
    heard.answered.add(message.from);
    if (message.renewing === true) heard.renewing.add(message.from);
  }
}

function receive(data: unknown): void {
  if (!data || typeof data !== "object") return;
  const message = data as Partial<Handover & Ask & Answer & Leave>;
  if (typeof message.from === "string") {
    if (message.leave === true) peers.delete(message.from);
    else peers.add(message.from);
  }
  if (typeof message.ask === "string") answerAsk(message.ask);
  else if (typeof message.answer === "string") receiveAnswer(message);
  else if (message.turn === true) receiveHandover(message);
  else return;
  announceArrival();
}

function webLocks(): LockManager | undefined {
  return typeof navigator !== "undefined" ? navigator.locks : undefined;
}

/** Opens the channel once, in a browser that has one, and makes this tab known to the others. */
function handoverChannel(): BroadcastChannel | null {
  if (channel !== undefined) return channel;
  channel = null;
  if (isDesktop() || typeof BroadcastChannel === "undefined") return channel;
  try {
    const opened = new BroadcastChannel(HANDOVER_CHANNEL);
    opened.onmessage = (e: MessageEvent) => receive(e.data);
    // Node's channel would keep a test process alive; browsers have no unref.
    (opened as { unref?: () => void }).unref?.();
    channel = opened;
  } catch {
    return channel;
  }
  // The presence lock is taken once the channel listens, so that a tab that
  // counts this one can always ask it.
  const locks = webLocks();
  if (locks) {
    const held = new Promise<void>((resolve) => (leavePresence = resolve));
    locks.request(`${TAB_LOCK_PREFIX}${tabId}`, () => held).catch(() => {});
  }
  post({ ask: newId(), from: tabId } satisfies Ask);
  if (typeof window !== "undefined") window.addEventListener("pagehide", leaveOtherTabs, { once: true });
  return channel;
}

function post(message: Handover | Ask | Answer | Leave): void {
  try {
    channel?.postMessage(message);
  } catch {
    // The other tabs fall back on local storage and the bounded wait.
  }
}

/** Tells the other tabs this one is gone and stops listening (the page is hidden for good or unloads). */
export function leaveOtherTabs(): void {
  if (!channel) return;
  post({ leave: true, from: tabId });
  channel.close();
  channel = undefined;
  leavePresence?.();
  leavePresence = null;
  peers.clear();
}

/** How many other tabs of this origin are open: their presence locks, or the tabs heard on the channel. */
async function otherTabs(): Promise<number> {
  const locks = webLocks();
  if (locks) {
    try {
      const { held = [] } = await locks.query();
      const own = `${TAB_LOCK_PREFIX}${tabId}`;
      return held.filter((l) => l.name?.startsWith(TAB_LOCK_PREFIX) && l.name !== own).length;
    } catch {
      // Counted by what the channel heard instead.
    }
  }
  return peers.size;
}

/**
 * Asks the other open tabs for the records they hold and the refresh tokens
 * they know to be spent, and waits until all of them answered or the window
 * for answers closed, then until none of those that answered is still
 * renewing; `done()` ends either wait. With no other tab open it returns at
 * once.
 */
async function askOtherTabs(done: () => boolean): Promise<void> {
  if (!handoverChannel() || done()) return;
  const expected = await otherTabs();
  if (expected === 0) return;
  const ask = newId();
  const heard = { answered: new Set<string>(), renewing: new Set<string>() };
  const { answered } = heard;
  answersTo.set(ask, heard);
  const answers = answerWindow(ask);
  try {
    post({ ask, from: tabId });
    await awaitArrival(() => answered.size >= expected || done(), answers.closed);
    // A tab that answered while its refresh request was under way hands its
    // outcome over next; the tabs that have not answered take no part.
    await awaitArrival(() => heard.renewing.size === 0 || done());
  } finally {
    answers.dispose();
    answersTo.delete(ask);
  }
  // A tab heard before that did not answer has gone without a word, or is
  // frozen or busy: it is counted again once it is heard again.
  if (answered.size < expected && !done()) for (const peer of [...peers]) if (!answered.has(peer)) peers.delete(peer);
}

function postHandover(turn: Turn): void {
  if (handoverChannel()) post({ turn: true, from: tabId, ...turn });
}

/** Holds a record renewed elsewhere; the refresh token held until now is never offered again. */
function holdRenewedElsewhere(record: StoredRecord): void {
  const before = heldSession()?.refresh_token;
  if (typeof before === "string" && before !== record.refresh_token) noteSpent(before);
  adoptedAt = Date.now();
  holdSession(record);
}

function adopt(record: StoredRecord): RefreshResult {
  holdRenewedElsewhere(record);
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

/**
 * Whether the held record already replaces the one the refresh was asked for:
 * the refused request carried another token than the one now held, or, for a
 * renewal asked without a refused token, the record was renewed since.
 */
function heldIsNewer(usedToken: string | null | undefined, asked: HeldSession | null): boolean {
  const held = heldSession();
  if (!held || !isFresh(held)) return false;
  // A request refused with the very token held is answered by renewing: the
  // service no longer takes it, however recently it was issued.
  if (usedToken) return held.access_token !== usedToken;
  const takenOver = !!asked && held !== asked && held.refresh_token !== asked.refresh_token;
  return takenOver || Date.now() - Math.max(adoptedAt, lastRefreshAt) < ADOPTED_RECENTLY_MS;
}

async function renew(usedToken: string | null | undefined, asked: HeldSession | null, turn: Turn): Promise<RefreshResult> {
  const held = heldSession();
  // The session was renewed since the refused request left (here, or by
  // another tab whose record this one took over): the request is repeated
  // with the new token; spending the new refresh token would only break the
  // other tab's session.
  if (held && heldIsNewer(usedToken, asked)) return { token: held.access_token };
  const stored = await readStoredQuietly();
  const ready = held ? adoptableRecord(stored, held.refresh_token as string | undefined, held) : null;
  if (ready) return adopt(ready);
  const record = held ?? stored;
  const refreshToken = record?.refresh_token;
  if (!record || typeof refreshToken !== "string" || !refreshToken) return { drop: "expired" };

  renewing = true;
  let response: Response;
  let text: string;
  try {
    // No bearer token: the refresh token is the credential.
    response = await fetchService(`${apiBase()}/api/auth/refresh`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refresh_token: refreshToken }),
    });
    text = await responseText(response);
  } finally {
    renewing = false;
  }
  if (response.status === 400 || response.status === 401) {
    noteSpent(refreshToken);
    let again = adoptableRecord(await readStoredQuietly(), refreshToken, heldSession());
    if (!again && !isDesktop()) {
      // Another tab may have renewed with this token a moment ago, and its
      // record may not have reached this one yet: where another tab is open,
      // ask it and wait for its record a little before signing out.
      await askOtherTabs(() => adoptableRecord(null, refreshToken, heldSession()) !== null);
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
 * One browser tab's turn (under the refresh lock where the browser has web
 * locks). `queuedAt` is the number of turns handed over when the tab found the
 * lock taken, or null when it was free. The turn's outcome is handed over
 * before the lock is let go.
 */
async function takeTurn(usedToken: string | null | undefined, asked: HeldSession | null, queuedAt: number | null): Promise<RefreshResult> {
  const turn: Turn = {};
  try {
    if (queuedAt !== null) {
      // The tab before this one handed its turn over before letting go of the
      // lock, but the message can arrive after the lock does.
      await awaitArrival(() => turnsSeen !== queuedAt || heldSession()?.refresh_token !== asked?.refresh_token);
    }
    // Neither local storage nor the hand-over is sure to be up to date here
    // (a write can arrive late; a tab that opened after the last hand-over
    // never saw it): the other tabs say what they hold before this one offers
    // a refresh token.
    await askOtherTabs(() => heldIsNewer(usedToken, asked));
    return await renew(usedToken, asked, turn);
  } finally {
    postHandover(turn);
  }
}

/**
 * Renews the tokens after a request carrying `usedToken` was refused (none
 * when the renewal is asked for another reason); in a browser, tabs take turns
 * under a web lock.
 */
export function refreshWithLock(usedToken?: string | null): Promise<RefreshResult> {
  const asked = heldSession();
  if (isDesktop()) return renew(usedToken, asked, {});
  const locks = webLocks();
  handoverChannel();
  if (!locks) return takeTurn(usedToken, asked, null);
  return locks.request(REFRESH_LOCK, { ifAvailable: true }, (lock) => {
    if (lock) return takeTurn(usedToken, asked, null);
    const queuedAt = turnsSeen;
    return locks.request(REFRESH_LOCK, () => takeTurn(usedToken, asked, queuedAt));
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
  holdRenewedElsewhere(record);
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
