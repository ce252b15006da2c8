// Staying signed in and signing out, outside-platform sign-in through the
// stand-in shell's events, and browser mode with the service's own sign-in page.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, installFakeBridge, scriptAnswer, signInBefore, waitFor } from "./browser";
import { PHONE, errorLine, shellRecord, useSignInSuite } from "./auth-pages";

const { ctx, desktopPage } = useSignInSuite();

describe("session", () => {
  it("renews an expired access token without a bearer token and keeps tokens out of addresses and logs", async () => {
    const lines: string[] = [];
    const { page, record } = await (async () => {
      const p = await ctx.browser.context.newPage();
      p.on("console", (m) => lines.push(m.text()));
      await installFakeBridge(p, { serviceUrl: ctx.service.url });
      const r = await signInBefore(p, ctx.service, { phone: PHONE });
      ctx.service.state.revokeAccess(r.access_token as string);
      await p.goto(`${ctx.service.url}/`);
      return { page: p, record: r };
    })();
    await page.getByRole("region", { name: "新建任务" }).waitFor();
    await page.waitForFunction((old) => JSON.parse(localStorage.getItem("__fake_shell_auth")!).access_token !== old, record!.access_token);
    const [refresh] = ctx.service.seen("/api/auth/refresh");
    expect(refresh.headers.authorization).toBeUndefined();
    expect(refresh.json).toEqual({ refresh_token: record!.refresh_token });
    const me = ctx.service.seen("/api/auth/me");
    expect(me.length).toBe(2);
    const stored = await shellRecord(page);
    expect(me[1].headers.authorization).toBe(`Bearer ${stored.access_token}`);
    const secrets = [record!.access_token, record!.refresh_token, stored.access_token, stored.refresh_token] as string[];
    for (const r of ctx.service.requests) for (const s of secrets) expect(r.path + r.search).not.toContain(s);
    for (const line of lines) for (const s of secrets) expect(line).not.toContain(s);
    await page.close();
  });

  const signOuts: { name: string; setup: (record: Record<string, unknown>) => void; text: string }[] = [
    {
      name: "an expired refresh token signs out cleanly",
      setup: (r) => {
        ctx.service.state.revokeAccess(r.access_token as string);
        ctx.service.state.revokeRefresh(r.refresh_token as string);
      },
      text: "登录已过期，请重新登录",
    },
    {
      name: "a disabled account is signed out with its text",
      setup: () => ctx.service.script("GET", "/api/auth/me", { status: 401, body: { error: "账号已停用", code: "account_disabled" } }),
      text: "账号已停用",
    },
  ];
  for (const c of signOuts) {
    it(c.name, async () => {
      const page = await ctx.browser.context.newPage();
      await installFakeBridge(page, { serviceUrl: ctx.service.url });
      const record = await signInBefore(page, ctx.service, { phone: PHONE });
      c.setup(record);
      await page.goto(`${ctx.service.url}/`);
      await errorLine(page).filter({ hasText: c.text }).waitFor();
      expect(new URL(page.url()).pathname).toBe("/login");
      expect(await shellRecord(page)).toBeNull();
      // The shell may hand the stored token to the render node before the
      // service refuses it; whatever was handed over, signing out ends it last.
      const handed = await page.evaluate(() => window.__bridgeLog.filter((e) => e.name === "render_session").map((e) => e.args));
      expect(handed.at(-1)).toEqual({ apiBase: null, token: null });
      expect(handed.filter((a) => (a as { token: unknown }).token === null)).toHaveLength(1);
      await page.close();
    });
  }

  it("signs out without waiting for the service", async () => {
    const { page, record } = await desktopPage({ signedIn: true });
    await page.getByRole("region", { name: "新建任务" }).waitFor();
    ctx.service.script("POST", "/api/auth/logout", { status: 204, delayMs: 20_000 });
    await page.locator(".side-account").click();
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.getByRole("textbox", { name: "手机号" }).waitFor();
    expect(await shellRecord(page)).toBeNull();
    // The page does not wait for its sign-out request: on a busy machine it
    // can reach the service after the sign-in page shows.
    await expect.poll(() => ctx.service.seen("/api/auth/logout").length).toBe(1);
    expect(ctx.service.seen("/api/auth/logout")[0].json).toEqual({ refresh_token: record!.refresh_token });
    await page.close();
  });

  it("a signed-out visit to a guarded page lands on the sign-in page", async () => {
    const page = await ctx.browser.context.newPage();
    await installFakeBridge(page, { serviceUrl: ctx.service.url });
    await page.goto(`${ctx.service.url}/`);
    await page.getByRole("textbox", { name: "手机号" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/login");
    await page.close();
  });
});

describe("outside-platform sign-in", () => {
  async function startDouyin(page: Page): Promise<string> {
    await page.getByRole("button", { name: "抖音登录" }).click();
    await page.getByText("等待抖音授权").waitFor();
    const [call] = await page.evaluate(() => window.__bridgeLog.filter((e) => e.name === "open_oauth").map((e) => e.args));
    const { url, provider } = call as { url: string; provider: string };
    expect(provider).toBe("douyin");
    const parsed = new URL(url);
    expect(parsed.searchParams.get("client_key")).toBe("dy_client_demo");
    return parsed.searchParams.get("state")!;
  }

  it("signs in when the callback carries the pending state, ignoring the close that follows", async () => {
    const { page } = await desktopPage();
    await page.getByRole("button", { name: "微信登录" }).waitFor();
    const state = await startDouyin(page);
    // The shell reports the window's close right after the callback, before
    // the page has answered it (the sign-in page may be gone a moment later).
    await page.waitForFunction(() => window.__bridgeControl.listening("oauth-cancelled"));
    await page.evaluate((s) => {
      window.__bridgeControl.emit("oauth-callback", { provider: "douyin", code: "c1", state: s, error: null });
      window.__bridgeControl.emit("oauth-cancelled", null);
    }, state);
    await page.getByRole("region", { name: "新建任务" }).waitFor();
    expect(ctx.service.seen("/api/auth/oauth/douyin/login")[0].json).toEqual({ code: "c1" });
    await page.close();
  });

  it("refuses a callback with another state and drops the panel on cancel", async () => {
    const { page } = await desktopPage();
    await startDouyin(page);
    await emit(page, "oauth-callback", { provider: "douyin", code: "c1", state: "forged", error: null });
    await errorLine(page).filter({ hasText: "授权已失效，请重新扫码" }).waitFor();
    expect(ctx.service.seen("/api/auth/oauth/douyin/login")).toEqual([]);
    await startDouyin(page);
    await emit(page, "oauth-cancelled", null);
    await page.getByText("等待抖音授权").waitFor({ state: "detached" });
    await page.close();
  });

  it("binds a phone for a platform account that has none", async () => {
    const { page } = await desktopPage();
    const state = await startDouyin(page);
    await emit(page, "oauth-callback", { provider: "douyin", code: "bind-1", state, error: null });
    await page.getByText("绑定手机号").waitFor();
    await page.getByText("新朋友").waitFor();
    await page.getByRole("textbox", { name: "手机号" }).fill(PHONE);
    await page.getByRole("textbox", { name: "验证码" }).fill("5678");
    await page.getByRole("button", { name: "绑定并登录" }).click();
    await page.getByRole("region", { name: "新建任务" }).waitFor();
    expect(ctx.service.seen("/api/auth/oauth/douyin/bind-phone")[0].json).toEqual({ bind_token: "bind_douyin_bind-1", phone: PHONE, code: "5678", invite_code: "" });
    await page.close();
  });

  it("a failing shell window drops the waiting panel", async () => {
    const { page } = await desktopPage();
    await scriptAnswer(page, "open_oauth", { error: "授权链接不对" });
    await page.getByRole("button", { name: "抖音登录" }).click();
    await page.getByText("授权链接不对").waitFor();
    expect(await page.getByText("等待抖音授权").count()).toBe(0);
    await page.close();
  });
});

describe("browser mode", () => {
  it("goes to the service's sign-in page and adopts the record it stored", async () => {
    const page = await ctx.browser.context.newPage();
    await page.addInitScript(() => {
      if (!sessionStorage.getItem("__cleared")) {
        sessionStorage.setItem("__cleared", "1");
        localStorage.clear();
      }
    });
    await page.goto(`${ctx.service.url}/`);
    await page.waitForURL(/\/login$/);
    await page.getByRole("button", { name: "登录" }).click();
    await page.getByRole("region", { name: "新建任务" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/new");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("kavro.web.auth")!));
    expect(ctx.service.seen("/api/auth/me").at(-1)!.headers.authorization).toBe(`Bearer ${stored.access_token}`);
    await page.close();
  });

  /**
   * Two browser tabs of one signed-in user (the record in local storage) whose
   * access token the service no longer takes; the refresh answers are counted.
   */
  async function twoTabs() {
    const record = ctx.service.state.signIn({ phone: PHONE });
    const [a, b] = [await ctx.browser.context.newPage(), await ctx.browser.context.newPage()];
    // The record is stored from a picture of the service's origin, where no
    // page runs: a page starting up there could read it and ask for the
    // account itself, which the tests count as one of the tabs' requests.
    await a.goto(`${ctx.service.url}/brand/avatar-default.svg`);
    await a.evaluate((r) => localStorage.setItem("kavro.web.auth", JSON.stringify(r)), record);
    const state = ctx.service.state;
    const tally = { renewals: 0, renewed: null as { access_token: string } | null };
    // A renewal is answered once `renewalHeld` settles (at once unless a test holds it).
    const gate = { renewalHeld: Promise.resolve() as Promise<unknown> };
    ctx.service.script("POST", "/api/auth/refresh", async (request: { json: { refresh_token: string } }) => {
      await gate.renewalHeld;
      const renewed = state.refresh(request.json.refresh_token);
      if (renewed) {
        tally.renewals += 1;
        tally.renewed = renewed;
      }
      // Slow renewals, so that the other tab asks while one is under way.
      return renewed ? { delayMs: 400, body: renewed } : { status: 401, body: { error: "登录已过期，请重新登录" } };
    });
    const offered = () => new Set(ctx.service.seen("/api/auth/refresh").map((r) => r.json.refresh_token));
    const shells = () => Promise.all([a, b].map((p) => p.getByRole("region", { name: "新建任务" }).waitFor()));
    return { record, a, b, tally, offered, shells, gate };
  }

  /**
   * Makes a tab's local storage lag behind the other tab's writes for good:
   * reads of the sign-in record return what the tab first read (or `view`),
   * and its storage events are not delivered. With `lateHandover`, messages on
   * the sign-in hand-over channel also reach the tab only 200 ms late, so the
   * lock is handed to it before the message is.
   */
  async function lagBehind(page: Page, lateHandover: boolean, view?: string) {
    await page.addInitScript(({ late, view }: { late: boolean; view?: string }) => {
      const key = "kavro.web.auth";
      const getItem = Storage.prototype.getItem;
      let first: string | null | undefined = view;
      Storage.prototype.getItem = function (k: string) {
        const value = getItem.call(this, k);
        if (k !== key || this !== window.localStorage) return value;
        if (first === undefined) first = value;
        return first;
      };
      window.addEventListener("storage", (e) => e.key === key && e.stopImmediatePropagation(), true);
      if (!late) return;
      const Native = window.BroadcastChannel;
      window.BroadcastChannel = class extends Native {
        set onmessage(fn: ((e: MessageEvent) => void) | null) {
          super.onmessage = fn && ((e: MessageEvent) => void setTimeout(() => fn.call(this, e), 200));
        }
        get onmessage() {
          return super.onmessage;
        }
      };
    }, { late: lateHandover, view });
  }

  /**
   * A page of the service's origin that does not navigate, from which the
   * origin's refresh lock is watched: `until(n)` resolves once the lock is held
   * and `n` more requests wait for it.
   */
  async function lockWatch() {
    const page = await ctx.browser.context.newPage();
    await page.goto(`${ctx.service.url}/brand/avatar-default.svg`);
    const state = (name: string) =>
      page.evaluate(async (n) => {
        const { held, pending } = await navigator.locks.query();
        const ours = (list?: LockInfo[]) => (list ?? []).filter((l) => l.name === n).length;
        return { held: ours(held), pending: ours(pending) };
      }, name);
    const until = (waiting: number) =>
      expect.poll(() => state("kavro-auth-refresh"), { timeout: 40_000, interval: 20 }).toEqual({ held: 1, pending: waiting });
    return { until, close: () => page.close() };
  }

  // Both tabs meet the 401 before either has renewed; the renewal is answered
  // only once the second tab waits for the lock the first one holds. Its local storage lags
  // behind, so the first tab's renewed record can reach it only as handed
  // over with the lock. It takes that record over, and its requests still under
  // way with the old token repeat with the new one: the replaced refresh token
  // is offered once, by the tab that renews, and the new one is never spent.
  const refusedAtOnce: { name: string; lateHandover: boolean }[] = [
    { name: "", lateHandover: false },
    { name: ", even when the hand-over reaches the second tab after the lock", lateHandover: true },
  ];
  for (const c of refusedAtOnce) {
    it(`two tabs refused at once renew once and never spend a replaced refresh token${c.name}`, async () => {
      const { record, a, b, tally, shells, gate } = await twoTabs();
      await lagBehind(b, c.lateHandover);
      ctx.service.state.revokeAccess(record.access_token);
      ctx.service.script("GET", "/api/auth/me", (request: { token: string | null }) =>
        request.token === record.access_token ? { status: 401, body: { error: "未登录", code: "unauthorized" } } : null,
      );
      // The first tab takes the lock, then the second waits for it; only then
      // is the renewal answered.
      const watch = await lockWatch();
      let queued!: () => void;
      gate.renewalHeld = new Promise<void>((r) => (queued = r));
      try {
        await a.goto(`${ctx.service.url}/`);
        await watch.until(0);
        await b.goto(`${ctx.service.url}/`);
        await watch.until(1);
      } finally {
        queued();
        await watch.close();
      }
      const refreshes = () => ctx.service.seen("/api/auth/refresh").map((r) => r.json.refresh_token);
      const withRenewed = () => ctx.service.seen("/api/auth/me").filter((r) => tally.renewed && r.headers.authorization === `Bearer ${tally.renewed.access_token}`);
      try {
        // Until both tabs repeated their account request with the renewed token,
        // or the second tab offered a refresh token too, or gave up.
        await waitFor(() => withRenewed().length >= 2 || refreshes().length > 1 || new URL(b.url()).pathname === "/login", "the second tab's turn");
        expect(refreshes()).toEqual([record.refresh_token]);
        expect(tally.renewals).toBe(1);
        await shells();
        expect([a.url(), b.url()].map((u) => new URL(u).pathname)).toEqual(["/new", "/new"]);
        expect(withRenewed()).toHaveLength(2);
      } finally {
        // Tabs left open would take part in the next test's turns.
        await a.close();
        await b.close();
      }
    });
  }

  // The first tab renews and lets go of the lock before the second tab opens:
  // the second finds the lock free, never gets the hand-over (it was posted
  // before the tab listened), and its storage still shows the replaced
  // record. It learns the renewed record from the first tab before offering
  // anything, and repeats its refused request with it.
  it("a tab that opens after another tab's renewal, with a stale storage view, never offers the replaced refresh token", async () => {
    const { record, a, b, tally, shells } = await twoTabs();
    await lagBehind(b, false, JSON.stringify(record));
    ctx.service.state.revokeAccess(record.access_token);
    try {
      await a.goto(`${ctx.service.url}/`);
      await a.getByRole("region", { name: "新建任务" }).waitFor();
      // The first tab's renewal is stored and its turn is over.
      const stored = await a.waitForFunction(async (rt) => {
        const text = localStorage.getItem("kavro.web.auth");
        const { held = [] } = await navigator.locks.query();
        const turnOver = !held.some((l) => l.name === "kavro-auth-refresh");
        return turnOver && text !== null && JSON.parse(text).refresh_token !== rt ? text : null;
      }, record.refresh_token);
      const renewed = JSON.parse((await stored.jsonValue()) as string);
      await b.goto(`${ctx.service.url}/`);
      const refreshes = () => ctx.service.seen("/api/auth/refresh").map((r) => r.json.refresh_token);
      const withRenewed = () => ctx.service.seen("/api/auth/me").filter((r) => r.headers.authorization === `Bearer ${renewed.access_token}`);
      // Until both tabs asked for the account with the renewed token, or the
      // second tab offered a refresh token too, or gave up.
      await waitFor(() => withRenewed().length >= 2 || refreshes().length > 1 || new URL(b.url()).pathname === "/login", "the second tab's repeated account request");
      expect(refreshes()).toEqual([record.refresh_token]);
      expect(tally.renewals).toBe(1);
      await shells();
      expect(new URL(b.url()).pathname).toBe("/new");
    } finally {
      await a.close();
      await b.close();
    }
  });

  it("a tab that took another tab's renewal over repeats its refused request with the new token", async () => {
    const { record, a, b, tally, offered, shells } = await twoTabs();
    // The second tab opens while its token is still good; its account request
    // is answered only after the first tab has renewed and the second holds
    // the renewed record: a 401 to the token it was sent with.
    let answer!: () => void;
    const renewedSeen = new Promise<void>((r) => (answer = r));
    ctx.service.script("GET", "/api/auth/me", async (request: { token: string | null }) => {
      if (request.token !== record.access_token) return null;
      await renewedSeen;
      return { status: 401, body: { error: "未登录", code: "unauthorized" } };
    });
    await b.goto(`${ctx.service.url}/`);
    await b.getByRole("region", { name: "新建任务" }).waitFor();
    // Counted by its token: a request of an earlier test's tab can still
    // reach the service after that test has ended.
    await waitFor(
      () => ctx.service.seen("/api/auth/me").some((r: { headers: { authorization?: string } }) => r.headers.authorization === `Bearer ${record.access_token}`),
      "the second tab's account request",
    );
    ctx.service.state.revokeAccess(record.access_token);
    await a.goto(`${ctx.service.url}/`);
    await a.getByRole("region", { name: "新建任务" }).waitFor();
    // The page can show before its renewal is stored: wait for the record.
    const stored = await a.waitForFunction(
      (rt) => {
        const text = localStorage.getItem("kavro.web.auth");
        return text !== null && JSON.parse(text).refresh_token !== rt ? text : null;
      },
      record.refresh_token,
    );
    const renewed = JSON.parse((await stored.jsonValue()) as string);
    expect(renewed.refresh_token).not.toBe(record.refresh_token);
    await b.waitForFunction((rt) => JSON.parse(localStorage.getItem("kavro.web.auth")!).refresh_token === rt, renewed.refresh_token);
    answer();
    // The refused request is repeated with the token the second tab took over.
    await waitFor(() => ctx.service.seen("/api/auth/me").some((r) => r.headers.authorization === `Bearer ${renewed.access_token}`), "the repeated account request");
    await shells();
    expect(tally.renewals).toBe(1);
    expect([...offered()]).toEqual([record.refresh_token]);
    expect(JSON.parse((await b.evaluate(() => localStorage.getItem("kavro.web.auth")))!).refresh_token).toBe(renewed.refresh_token);
    expect([a.url(), b.url()].map((u) => new URL(u).pathname)).toEqual(["/new", "/new"]);
    await a.close();
    await b.close();
  });
});
