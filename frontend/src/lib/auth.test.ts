// Renewing the sign-in: the refresh request, adopting a record another tab or
// an earlier refresh stored, and the tokens handed to native work.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type FakeService, useFakeService } from "../test/fakeService";
import { installDesktopWindow, makeFakeBridge, removeDesktopWindow } from "../test/fakeBridge";
import { installMemoryStorage, removeMemoryStorage } from "../test/memoryStorage";

const service = useFakeService();

const soon = (ms: number) => new Date(Date.now() + ms).toISOString();
const record = (user: string, refresh: string, access = `at_${refresh}`, expiresIn = 3600_000) => ({
  access_token: access,
  refresh_token: refresh,
  expires_at: soon(expiresIn),
  user: { id: user },
});

/** A fresh page life in desktop mode whose shell stores `stored`. */
async function desktopPage(stored: unknown) {
  let saved: unknown = stored;
  const fake = makeFakeBridge({
    get_auth: () => saved,
    save_auth: (a) => void (saved = (a as { auth: unknown }).auth),
  });
  installDesktopWindow(fake.bridge);
  vi.resetModules();
  const auth = await import("./auth");
  const session = await import("./session");
  auth.installRefresher();
  return { auth, session, fake, saved: () => saved, store: (v: unknown) => void (saved = v) };
}

afterEach(() => {
  removeDesktopWindow();
});

describe("refresh", () => {
  it("posts the refresh token without a bearer token and keeps the renewed record", async () => {
    const issued = service().state.signIn({ phone: "13800000001" });
    const page = await desktopPage(issued);
    page.session.holdSession(issued);
    const outcome = await page.session.refreshSession();
    const [request] = service().seen("/api/auth/refresh");
    expect(request.headers.authorization).toBeUndefined();
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.json).toEqual({ refresh_token: issued.refresh_token });
    expect(outcome).toEqual({ token: page.session.heldAccessToken() });
    const held = page.session.heldSession()!;
    expect(held.refresh_token).not.toBe(issued.refresh_token);
    expect(held.user).toEqual(issued.user);
    expect(page.saved()).toEqual(held);
  });

  const cases: {
    name: string;
    held: object | null;
    stored: object | null;
    /** What the shell stores while the refresh request is on its way. */
    storedMeanwhile?: object;
    reply?: object;
    outcome: object;
    requests: number;
  }[] = [
    { name: "nothing held or stored", held: null, stored: null, outcome: { drop: "expired" }, requests: 0 },
    {
      name: "a newer stored record of the same user is adopted without a request",
      held: record("u1", "rt_old"),
      stored: record("u1", "rt_new", "at_new"),
      outcome: { token: "at_new" },
      requests: 0,
    },
    {
      name: "a stored record of another user is never adopted",
      held: record("u1", "rt_old"),
      stored: record("u2", "rt_other", "at_other"),
      reply: { status: 401, body: { error: "过期", code: "invalid_refresh_token" } },
      outcome: { drop: "expired" },
      requests: 1,
    },
    {
      name: "a stale stored record is not adopted",
      held: record("u1", "rt_old"),
      stored: record("u1", "rt_new", "at_new", 10_000),
      reply: { status: 401, body: { error: "过期" } },
      outcome: { drop: "expired" },
      requests: 1,
    },
    {
      name: "a 401 adopts the record another tab stored meanwhile",
      held: record("u1", "rt_old"),
      stored: record("u1", "rt_old"),
      storedMeanwhile: record("u1", "rt_fresh", "at_fresh"),
      reply: { status: 401, body: { error: "过期" } },
      outcome: { token: "at_fresh" },
      requests: 1,
    },
    {
      name: "a disabled account",
      held: record("u1", "rt_old"),
      stored: null,
      reply: { status: 400, body: { error: "账号已停用", code: "account_disabled" } },
      outcome: { drop: "account_disabled" },
      requests: 1,
    },
    {
      name: "a stored record alone is renewed",
      held: null,
      stored: record("u1", "rt_s"),
      reply: { body: { access_token: "at_2" } },
      outcome: { token: "at_2" },
      requests: 1,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await desktopPage(c.stored);
      if (c.held) page.session.holdSession(c.held as never);
      if (c.reply) {
        service().script("POST", "/api/auth/refresh", () => {
          if (c.storedMeanwhile) page.store(c.storedMeanwhile);
          return c.reply;
        });
      }
      expect(await page.session.refreshSession()).toEqual(c.outcome);
      expect(service().seen("/api/auth/refresh").length).toBe(c.requests);
    });
  }

  const failures: { name: string; reply: object; message: string; code?: string }[] = [
    { name: "another failed status fails the refresh", reply: { status: 503, body: { error: "维护中" } }, message: "维护中" },
    { name: "an answer without an access token", reply: { body: { ok: true } }, message: "服务暂时不可用，请稍后再试", code: "unavailable" },
  ];
  for (const c of failures) {
    it(c.name, async () => {
      const page = await desktopPage(null);
      page.session.holdSession(record("u1", "rt_1") as never);
      service().script("POST", "/api/auth/refresh", c.reply, { times: 1 });
      await expect(page.session.refreshSession()).rejects.toMatchObject({ message: c.message, ...(c.code ? { code: c.code } : {}) });
      // The flight is over: the next call asks again.
      service().script("POST", "/api/auth/refresh", { body: { access_token: "at_ok" } });
      expect(await page.session.refreshSession()).toEqual({ token: "at_ok" });
    });
  }
});

describe("requests refused with a replaced token", () => {
  // Another tab renewed the session and stored the record; this page still
  // holds the replaced one and has two requests under way with its token. The
  // first refusal takes the stored record over; the second, answered later
  // (here a minute later: how late it comes must not matter), repeats with the
  // taken-over token and never spends that record's refresh token, which the
  // other tab holds.
  it("takes the stored record over once and never refreshes with it", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const replaced = record("u1", "rt_old", "at_old");
      const renewed = record("u1", "rt_other_tab", "at_other_tab");
      const page = await desktopPage(renewed);
      page.session.holdSession(replaced);
      const { apiRequest } = await import("./http");
      let release!: () => void;
      const later = new Promise<void>((r) => (release = r));
      const refusal = { status: 401, body: { error: "未登录", code: "unauthorized" } };
      service().script("GET", "/api/a", refusal, { times: 1 });
      service().script("GET", "/api/b", async () => (await later, refusal), { times: 1 });
      service().script("GET", "/api/a", { body: { a: 1 } });
      service().script("GET", "/api/b", { body: { b: 2 } });
      const a = apiRequest("GET", "/api/a");
      const b = apiRequest("GET", "/api/b");
      expect(await a).toEqual({ a: 1 });
      vi.setSystemTime(Date.now() + 60_000);
      release();
      expect(await b).toEqual({ b: 2 });
      expect(service().seen("/api/auth/refresh")).toEqual([]);
      expect(service().seen("/api/b").map((r) => r.headers.authorization)).toEqual(["Bearer at_old", "Bearer at_other_tab"]);
      expect(page.session.heldAccessToken()).toBe("at_other_tab");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a refusal of the token just renewed", () => {
  // The service takes back an access token it has just issued. The next
  // request with it is refused moments after the renewal; the tab renews again
  // with the refresh token it holds instead of repeating the refused token
  // and signing out.
  const renewals: { name: string; stored: (issued: ReturnType<FakeService["state"]["signIn"]>) => object | null }[] = [
    { name: "renewed by this tab", stored: () => null },
    {
      name: "taken over from the stored record",
      stored: (issued) => ({ ...issued, ...service().state.refresh(issued.refresh_token)! }),
    },
  ];
  for (const c of renewals) {
    it(`renews with the refresh token when the token ${c.name} is refused`, async () => {
      const issued = service().state.signIn({ phone: "13800000004" });
      const stored = c.stored(issued);
      const page = await desktopPage(stored);
      page.session.holdSession(issued);
      const signOuts: string[] = [];
      page.session.setSignOutHandler((reason) => signOuts.push(reason));
      const { apiRequest } = await import("./http");
      service().state.revokeAccess(issued.access_token);
      expect(await apiRequest("GET", "/api/auth/me")).toMatchObject({ user: { phone: "13800000004" } });
      const renewed = page.session.heldSession()!;
      expect(renewed.access_token).not.toBe(issued.access_token);

      service().state.revokeAccess(renewed.access_token);
      expect(await apiRequest("GET", "/api/auth/me")).toMatchObject({ user: { phone: "13800000004" } });
      expect(signOuts).toEqual([]);
      const offered = service().seen("/api/auth/refresh").map((r) => r.json.refresh_token);
      expect(offered.at(-1)).toBe(renewed.refresh_token);
      expect(page.session.heldAccessToken()).not.toBe(renewed.access_token);
      expect(service().seen("/api/auth/me").map((r) => r.headers.authorization).slice(-2)).toEqual([
        `Bearer ${renewed.access_token}`,
        `Bearer ${page.session.heldAccessToken()}`,
      ]);
    });
  }
});

describe("tokens for native work", () => {
  it("renews a token that expires within a minute before handing it over", async () => {
    const issued = service().state.signIn({ phone: "13800000002" });
    const page = await desktopPage(null);
    page.session.holdSession({ ...issued, expires_at: soon(45_000) });
    const token = await page.auth.tokenForNative();
    expect(token).not.toBe(issued.access_token);
    expect(service().seen("/api/auth/refresh").length).toBe(1);
    // Just renewed and fresh: the shell's request for a token needs no further refresh.
    expect(await page.auth.tokenOnNeed()).toBe(token);
    expect(service().seen("/api/auth/refresh").length).toBe(1);
  });

  it("hands over the held token while it lasts, and renews on the shell's request when none was renewed lately", async () => {
    const issued = service().state.signIn({ phone: "13800000003" });
    const page = await desktopPage(null);
    page.session.holdSession(issued);
    expect(await page.auth.tokenForNative()).toBe(issued.access_token);
    const renewed = await page.auth.tokenOnNeed();
    expect(renewed).not.toBe(issued.access_token);
    expect(service().seen("/api/auth/refresh").length).toBe(1);
  });

  it("answers null when the refresh gives no token", async () => {
    const page = await desktopPage(null);
    page.session.holdSession(record("u1", "rt_gone") as never);
    expect(await page.auth.tokenOnNeed()).toBeNull();
  });
});

describe("browser storage", () => {
  let storage: Map<string, string>;
  beforeEach(() => {
    storage = installMemoryStorage();
  });
  afterEach(() => removeMemoryStorage());

  const load = async () => {
    vi.resetModules();
    return { auth: await import("./auth"), session: await import("./session") };
  };

  it("removes a stored text that does not parse", async () => {
    storage.set("kavro.web.auth", "{not json");
    const { auth } = await load();
    expect(await auth.readStoredRecord()).toBeNull();
    expect(storage.has("kavro.web.auth")).toBe(false);
  });

  it("takes over another tab's record only for the same user with a new refresh token", async () => {
    const { auth, session } = await load();
    session.holdSession(record("u1", "rt_a") as never);
    const cases: [object | string, boolean][] = [
      [record("u2", "rt_b"), false],
      [record("u1", "rt_a"), false],
      ["garbage", false],
      [record("u1", "rt_b", "at_b"), true],
    ];
    for (const [value, adopted] of cases) {
      expect(auth.adoptFromOtherTab(typeof value === "string" ? value : JSON.stringify(value))).toBe(adopted);
    }
    expect(session.heldAccessToken()).toBe("at_b");
  });
});

/** Whether this runtime has web locks (browsers and Node 24 do, Node 20 does not). */
const webLocksHere = typeof navigator !== "undefined" && !!navigator.locks;

/** Presence locks the other tabs of a test hold; let go of after each test. */
const presences: (() => void)[] = [];
afterEach(() => {
  for (const leavePresence of presences.splice(0)) leavePresence();
});

/**
 * Makes another tab countable as an open tab does: where there are web locks,
 * it holds its presence lock until the test ends (being heard on the channel
 * is not enough there); without them, being heard is what counts.
 */
async function holdPresence(auth: typeof import("./auth"), id: string): Promise<void> {
  const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
  if (!locks) return;
  const held = new Promise<void>((resolve) => presences.push(resolve));
  await new Promise<void>((granted) => void locks.request(`${auth.TAB_LOCK_PREFIX}${id}`, () => (granted(), held)));
}

// A page counts the other open tabs by their presence locks where the browser
// has web locks, and by the tabs heard on the channel where it has none (here
// a runtime without `navigator`, or one whose `navigator` is hidden).
const countings = [
  { name: "tabs counted by their presence locks", locks: true },
  { name: "tabs counted on the channel", locks: false },
];
for (const counting of countings) describe.skipIf(counting.locks && !webLocksHere)(counting.name, () => {
  beforeEach(() => {
    if (!counting.locks && webLocksHere) vi.stubGlobal("navigator", undefined);
  });
  afterEach(() => vi.unstubAllGlobals());

  describe("hand-over between browser tabs", () => {
    beforeEach(() => void installMemoryStorage());
    afterEach(() => removeMemoryStorage());

    const replaced = record("u1", "rt_old", "at_old");
    const renewed = record("u1", "rt_new", "at_new");

    let leave: (() => void) | undefined;
    afterEach(() => leave?.());

    /**
     * A fresh browser page life holding `held`, and another tab's end of the
     * channel: like an opening tab it makes itself known, and it answers each
     * ask with `holds` (by default the record the page holds), `spent` and
     * whether a refresh request of its own is under way.
     */
    async function pageWithOtherTab(held: object, other: { holds?: object; spent?: string[]; renewing?: boolean } = {}) {
      vi.resetModules();
      const auth = await import("./auth");
      const session = await import("./session");
      leave = auth.leaveOtherTabs;
      auth.installRefresher();
      session.holdSession(held as never);
      const tab = new BroadcastChannel(auth.HANDOVER_CHANNEL);
      const known = new Promise<void>((resolve) => {
        tab.onmessage = (e: MessageEvent) => {
          const { ask, answer } = e.data ?? {};
          if (answer === "hello") resolve();
          if (typeof ask !== "string") return;
          try {
            tab.postMessage({ answer: ask, from: "other-tab", record: other.holds ?? held, spent: other.spent ?? [], renewing: other.renewing ?? false });
          } catch {
            // The test is over and closed its end.
          }
        };
      });
      tab.postMessage({ ask: "hello", from: "other-tab" });
      await known;
      await holdPresence(auth, "other-tab");
      return { auth, session, tab };
    }
    // What "another tab" does once this page's refresh with the replaced token is
    // refused: with `renewing`, its own refresh with that token is under way (it
    // says so when asked) and ends a moment later with `other`.
    const cases: {
      name: string;
      renewing: boolean;
      other: (tab: BroadcastChannel, auth: typeof import("./auth")) => void;
      outcome: object;
    }[] = [
      {
        name: "takes over the record another tab hands over a moment after the refusal",
        renewing: true,
        other: (tab) => tab.postMessage({ turn: true, renewed, spent: "rt_old", from: "other-tab" }),
        outcome: { token: "at_new" },
      },
      {
        name: "takes over the record another tab's storage write brings a moment after the refusal",
        renewing: true,
        other: (_tab, auth) => auth.adoptFromOtherTab(JSON.stringify(renewed)),
        outcome: { token: "at_new" },
      },
      { name: "signs out when no other tab renewed", renewing: false, other: () => {}, outcome: { drop: "expired" } },
    ];
    for (const c of cases) {
      it(`a refused refresh ${c.name}`, async () => {
        localStorage.setItem("kavro.web.auth", JSON.stringify(replaced));
        const otherTab = { renewing: false };
        const { auth, session, tab } = await pageWithOtherTab(replaced, otherTab);
        let moment: ReturnType<typeof setTimeout> | undefined;
        try {
          service().script("POST", "/api/auth/refresh", () => {
            otherTab.renewing = c.renewing;
            moment = setTimeout(() => {
              otherTab.renewing = false;
              c.other(tab, auth);
            }, 100);
            return { status: 401, body: { error: "登录已过期，请重新登录" } };
          });
          expect(await session.refreshSession()).toEqual(c.outcome);
          expect(service().seen("/api/auth/refresh")).toHaveLength(1);
        } finally {
          // A page that settled early must fail on its own outcome, not on a
          // message posted later to the closed end.
          clearTimeout(moment);
          tab.close();
        }
      });
    }

    it("a tab that missed the hand-over asks the other tabs before offering a refresh token, and never offers a spent one", async () => {
      // This tab's storage and held record still carry the replaced token; the
      // other tab renewed before this one listened, so only its answer tells.
      localStorage.setItem("kavro.web.auth", JSON.stringify(replaced));
      const { session, tab } = await pageWithOtherTab(replaced, { holds: renewed, spent: ["rt_old"] });
      try {
        expect(await session.refreshSession("at_old")).toEqual({ token: "at_new" });
        expect(service().seen("/api/auth/refresh")).toEqual([]);
      } finally {
        tab.close();
      }
    });

    it("a lone tab signs out as soon as its refresh is refused, without waiting for a hand-over", async () => {
      // Only timeouts are faked and never advanced: a wait for other tabs would
      // hold the sign-out back for good.
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      try {
        vi.resetModules();
        const auth = await import("./auth");
        const session = await import("./session");
        const { apiRequest } = await import("./http");
        leave = auth.leaveOtherTabs;
        auth.installRefresher();
        const issued = service().state.signIn({ phone: "13800000005" });
        localStorage.setItem("kavro.web.auth", JSON.stringify(issued));
        session.holdSession(issued);
        service().state.revokeAccess(issued.access_token);
        service().state.revokeRefresh(issued.refresh_token);
        const signOuts: string[] = [];
        session.setSignOutHandler((reason) => signOuts.push(reason));
        await expect(apiRequest("GET", "/api/auth/me")).rejects.toMatchObject({ code: "session_expired" });
        expect(signOuts).toEqual(["expired"]);
        expect(service().seen("/api/auth/refresh")).toHaveLength(1);
      } finally {
        vi.useRealTimers();
      }
    });

    it("never takes over a late copy of a record whose refresh token was handed over as spent", async () => {
      const { auth, session, tab } = await pageWithOtherTab(replaced);
      try {
        const newer = record("u1", "rt_newer", "at_newer");
        tab.postMessage({ turn: true, renewed, spent: "rt_old" });
        tab.postMessage({ turn: true, renewed: newer, spent: "rt_new" });
        await vi.waitFor(() => expect(session.heldAccessToken()).toBe("at_newer"));
        // The storage event of the first renewal arrives last.
        expect(auth.adoptFromOtherTab(JSON.stringify(renewed))).toBe(false);
        expect(session.heldAccessToken()).toBe("at_newer");
      } finally {
        tab.close();
      }
    });
  });

  describe("tabs that do not answer", () => {
    beforeEach(() => void installMemoryStorage());
    const Native = globalThis.BroadcastChannel;
    let leave: (() => void) | undefined;
    afterEach(() => {
      leave?.();
      globalThis.BroadcastChannel = Native;
      vi.useRealTimers();
      removeMemoryStorage();
    });

    /** Lets queued channel messages through (they are not timers, so fake time does not move them). */
    const flush = async () => {
      for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
    };

    // Another tab is open while this page renews: it answers the page's ask
    // with the renewed record (the page's refresh token spent) after
    // `answerAfter` ms of fake time, or never. With `slowMs`, every message
    // reaches this page that much later, its own ask coming back included (a
    // busy machine).
    const cases: { name: string; slowMs: number; answerAfter: number | null; renewsAt?: number }[] = [
      { name: "a tab that never answers holds the renewal back only for the answer window", slowMs: 0, answerAfter: null, renewsAt: 300 },
      { name: "a tab that answers just inside the answer window takes part", slowMs: 0, answerAfter: 299 },
      {
        name: "on a busy machine the window stretches with the ask's own way back: a tab busy longer than the plain window takes part",
        slowMs: 150,
        answerAfter: 400,
      },
      { name: "on a busy machine a tab that never answers holds the renewal back for the stretched window", slowMs: 150, answerAfter: null, renewsAt: 600 },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
        if (c.slowMs) {
          const slow = c.slowMs;
          globalThis.BroadcastChannel = class extends Native {
            set onmessage(fn: ((e: MessageEvent) => void) | null) {
              super.onmessage = fn && ((e: MessageEvent) => void setTimeout(() => fn.call(this, e), slow));
            }
            get onmessage() {
              return super.onmessage;
            }
          };
        }
        vi.resetModules();
        const auth = await import("./auth");
        const session = await import("./session");
        leave = auth.leaveOtherTabs;
        auth.installRefresher();
        expect([auth.ANSWER_WAIT_MS, auth.ANSWER_ECHO_FACTOR]).toEqual([300, 4]);
        const issued = service().state.signIn({ phone: "13800000006" });
        const renewed = record(issued.user.id as string, "rt_elsewhere", "at_elsewhere");
        localStorage.setItem("kavro.web.auth", JSON.stringify(issued));
        session.holdSession(issued);

        const tab = new Native(auth.HANDOVER_CHANNEL);
        let known!: () => void;
        const heard = new Promise<void>((r) => (known = r));
        let asked!: () => void;
        const askSeen = new Promise<void>((r) => (asked = r));
        tab.onmessage = (e: MessageEvent) => {
          const { ask, answer } = e.data ?? {};
          if (answer === "hello") known();
          if (typeof ask !== "string") return;
          asked();
          if (c.answerAfter === null) return;
          setTimeout(() => {
            try {
              tab.postMessage({ answer: ask, from: "other-tab", record: renewed, spent: [issued.refresh_token], renewing: false });
            } catch {
              // The test is over and closed its end.
            }
          }, c.answerAfter);
        };
        try {
          // The other tab makes itself known.
          tab.postMessage({ ask: "hello", from: "other-tab" });
          await flush();
          await vi.advanceTimersByTimeAsync(c.slowMs);
          await heard;
          await holdPresence(auth, "other-tab");

          let settled = false;
          const outcome = session.refreshSession(issued.access_token);
          void outcome.then(() => (settled = true));
          await askSeen;
          await flush();
          if (c.renewsAt !== undefined) {
            await vi.advanceTimersByTimeAsync(c.renewsAt - 1);
            await flush();
            expect(settled).toBe(false);
            await vi.advanceTimersByTimeAsync(1);
            const result = await outcome;
            const [request] = service().seen("/api/auth/refresh");
            expect(request.json).toEqual({ refresh_token: issued.refresh_token });
            expect(result).toEqual({ token: session.heldAccessToken() });
            expect(session.heldSession()!.refresh_token).not.toBe(issued.refresh_token);
          } else {
            // The answer leaves the other tab, then reaches this page `slowMs` later.
            await vi.advanceTimersByTimeAsync(c.answerAfter!);
            await flush();
            await vi.advanceTimersByTimeAsync(c.slowMs);
            expect(await outcome).toEqual({ token: "at_elsewhere" });
            expect(service().seen("/api/auth/refresh")).toEqual([]);
          }
        } finally {
          tab.close();
        }
      });
    }
  });
});
