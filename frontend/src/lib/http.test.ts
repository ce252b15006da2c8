import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeService } from "../test/fakeService";
import { ApiError, mapNetworkError } from "./errors";
import { apiRaw, apiRequest, getEventStream, postEventStream } from "./http";
import { isUnreachable, noteNetworkSuccess } from "./offline";
import { type RefreshResult, heldAccessToken, holdSession, setRefresher, setSignOutHandler } from "./session";
import type { ServerEvent } from "./sse";

// vi.waitFor gives up after 1 s by default; a busy machine can take longer.
const WAIT = { timeout: 15_000 };

const service = useFakeService();

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  const err = await promise.then(
    () => {
      throw new Error("expected the request to fail");
    },
    (e: unknown) => e,
  );
  expect(err).toBeInstanceOf(ApiError);
  return err as ApiError;
}

beforeEach(() => {
  noteNetworkSuccess();
  holdSession(null);
  setRefresher(async () => ({ drop: "expired" }));
  setSignOutHandler(null);
});

describe("apiRequest answers", () => {
  const cases: {
    name: string;
    reply: object;
    result?: unknown;
    error?: { status: number; message: string; code?: string };
  }[] = [
    { name: "a JSON object is returned", reply: { body: { id: "p1", name: "任务" } }, result: { id: "p1", name: "任务" } },
    { name: "a JSON array becomes an empty object", reply: { body: "[1,2]" }, result: {} },
    { name: "a text body becomes an empty object", reply: { body: "ok" }, result: {} },
    { name: "204 returns nothing", reply: { status: 204 }, result: undefined },
    { name: "502 with an empty body is unavailable", reply: { status: 502 }, error: { status: 502, message: "服务暂时不可用，请稍后再试", code: "unavailable" } },
    { name: "404 with an empty body names the status", reply: { status: 404, body: "" }, error: { status: 404, message: "请求失败 (404)" } },
    { name: "the service message and code reach the caller", reply: { status: 429, body: { error: "请求过于频繁", code: "rate_limited", retry_after: 3 } }, error: { status: 429, message: "请求过于频繁", code: "rate_limited" } },
    { name: "an HTML error page counts as no body", reply: { status: 500, body: "<html>oops</html>", headers: { "Content-Type": "text/html" } }, error: { status: 500, message: "服务暂时不可用，请稍后再试", code: "unavailable" } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      service().script("GET", "/api/thing", c.reply);
      const run = apiRequest("GET", "/api/thing");
      if (c.error) {
        const e = await failure(run);
        expect({ status: e.status, message: e.message, code: e.code }).toEqual({ code: undefined, ...c.error });
      } else {
        expect(await run).toEqual(c.result);
      }
    });
  }

  it("sends the bearer token and a JSON body", async () => {
    holdSession({ access_token: "tok-1" });
    service().script("POST", "/api/projects", { body: { id: "p9" } });
    await apiRequest("POST", "/api/projects", { name: "新任务" });
    const [seen] = service().seen("/api/projects");
    expect(seen.headers.authorization).toBe("Bearer tok-1");
    expect(seen.headers["content-type"]).toBe("application/json");
    expect(seen.json).toEqual({ name: "新任务" });
    expect(seen.headers["x-kavro-brand"]).toBeUndefined();
  });

  it("sends no authorization or content type without a token or body", async () => {
    service().script("GET", "/api/thing", { body: {} });
    await apiRequest("GET", "/api/thing");
    const [seen] = service().seen("/api/thing");
    expect(seen.headers.authorization).toBeUndefined();
    expect(seen.headers["content-type"]).toBeUndefined();
  });
});

describe("401 rule", () => {
  let refreshes = 0;
  let signOuts: string[] = [];
  const useRefresh = (result: RefreshResult) =>
    setRefresher(async () => {
      refreshes += 1;
      if ("token" in result) holdSession({ access_token: result.token });
      return result;
    });

  beforeEach(() => {
    refreshes = 0;
    signOuts = [];
    holdSession({ access_token: "old" });
    setSignOutHandler((reason) => signOuts.push(reason));
  });

  const unauthorized = { status: 401, body: { error: "未登录", code: "unauthorized" } };

  const cases: {
    name: string;
    path: string;
    replies: object[];
    refresh: RefreshResult;
    refreshes: number;
    signOuts: string[];
    result?: unknown;
    error?: { message: string; code?: string };
    tokens: string[];
  }[] = [
    {
      name: "a 401 from the sign-in path is an ordinary failure",
      path: "/api/auth/login",
      replies: [{ status: 401, body: { error: "验证码错误", code: "invalid_code" } }],
      refresh: { token: "new" },
      refreshes: 0,
      signOuts: [],
      error: { message: "验证码错误", code: "invalid_code" },
      tokens: ["Bearer old"],
    },
    {
      name: "a 401 from an outside-platform sign-in path is an ordinary failure",
      path: "/api/auth/oauth/douyin/login",
      replies: [{ status: 401, body: "" }],
      refresh: { token: "new" },
      refreshes: 0,
      signOuts: [],
      error: { message: "请求失败 (401)" },
      tokens: ["Bearer old"],
    },
    {
      name: "a refreshed token repeats the request once",
      path: "/api/projects",
      replies: [unauthorized, { body: { items: [] } }],
      refresh: { token: "new" },
      refreshes: 1,
      signOuts: [],
      result: { items: [] },
      tokens: ["Bearer old", "Bearer new"],
    },
    {
      name: "a refresh without token signs out as expired",
      path: "/api/projects",
      replies: [unauthorized],
      refresh: { drop: "expired" },
      refreshes: 1,
      signOuts: ["expired"],
      error: { message: "登录已过期，请重新登录", code: "session_expired" },
      tokens: ["Bearer old"],
    },
    {
      name: "a refresh refused for a disabled account",
      path: "/api/projects",
      replies: [unauthorized],
      refresh: { drop: "account_disabled" },
      refreshes: 1,
      signOuts: ["account_disabled"],
      error: { message: "账号已停用", code: "account_disabled" },
      tokens: ["Bearer old"],
    },
    {
      name: "a disabled account signs out without refreshing",
      path: "/api/projects",
      replies: [{ status: 401, body: { error: "账号已停用", code: "account_disabled" } }],
      refresh: { token: "new" },
      refreshes: 0,
      signOuts: ["account_disabled"],
      error: { message: "账号已停用", code: "account_disabled" },
      tokens: ["Bearer old"],
    },
    {
      name: "a second 401 after the repeat signs out",
      path: "/api/projects",
      replies: [unauthorized, unauthorized],
      refresh: { token: "new" },
      refreshes: 1,
      signOuts: ["expired"],
      error: { message: "登录已过期，请重新登录", code: "session_expired" },
      tokens: ["Bearer old", "Bearer new"],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      useRefresh(c.refresh);
      for (const r of c.replies) service().script("POST", c.path, r, { times: 1 });
      const run = apiRequest("POST", c.path, {});
      if (c.error) {
        const e = await failure(run);
        expect({ status: e.status, message: e.message, code: e.code }).toEqual({ status: 401, code: undefined, ...c.error });
      } else {
        expect(await run).toEqual(c.result);
      }
      expect(refreshes).toBe(c.refreshes);
      expect(signOuts).toEqual(c.signOuts);
      expect(service().seen(c.path).map((r) => r.headers.authorization)).toEqual(c.tokens);
      if (c.signOuts.length) expect(heldAccessToken()).toBeNull();
    });
  }

  // A request sent with a token that was replaced while it was under way
  // (a new sign-in, a refresh or a record taken over from another tab).
  const raced: { name: string; newer: { access_token: string; expires_at?: string }; refreshes: number; tokens: string[] }[] = [
    {
      name: "repeats with the fresh token now held, without refreshing",
      newer: { access_token: "signed-in-again" },
      refreshes: 0,
      tokens: ["Bearer old", "Bearer signed-in-again"],
    },
    {
      name: "refreshes when the token now held is about to expire, and never signs the new session out",
      newer: { access_token: "signed-in-again", expires_at: new Date(Date.now() + 5_000).toISOString() },
      refreshes: 1,
      tokens: ["Bearer old"],
    },
  ];
  for (const c of raced) {
    it(`a request that raced a newer session ${c.name}`, async () => {
      useRefresh({ drop: "expired" });
      service().script("GET", "/api/projects", { ...unauthorized, delayMs: 20 }, { times: 1 });
      service().script("GET", "/api/projects", { body: { items: [] } });
      const run = apiRequest("GET", "/api/projects");
      holdSession(c.newer);
      if (c.refreshes) expect((await failure(run)).code).toBe("session_expired");
      else expect(await run).toEqual({ items: [] });
      expect(refreshes).toBe(c.refreshes);
      expect(signOuts).toEqual([]);
      expect(heldAccessToken()).toBe("signed-in-again");
      expect(service().seen("/api/projects").map((r) => r.headers.authorization)).toEqual(c.tokens);
    });
  }

  it("a 401 to requests made without a token signs nobody out again; the failed token's 401 signs out once", async () => {
    useRefresh({ drop: "expired" });
    service().script("GET", "/api/projects", unauthorized);
    await failure(apiRequest("GET", "/api/projects"));
    expect(signOuts).toEqual(["expired"]);
    expect(heldAccessToken()).toBeNull();
    // Requests made after the sign-out carry no token; their 401s end nothing.
    const later = await Promise.all([1, 2, 3].map(() => failure(apiRequest("GET", "/api/projects"))));
    expect(later.map((e) => e.status)).toEqual([401, 401, 401]);
    expect(signOuts).toEqual(["expired"]);
    expect(service().seen("/api/projects").map((r) => r.headers.authorization)).toEqual(["Bearer old", undefined, undefined, undefined]);
  });

  it("requests answered 401 together share one refresh and repeat once each", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    setRefresher(async () => {
      refreshes += 1;
      await gate;
      holdSession({ access_token: "new" });
      return { token: "new" };
    });
    service().script("GET", "/api/a", unauthorized, { times: 1 });
    service().script("GET", "/api/b", unauthorized, { times: 1 });
    service().script("GET", "/api/a", { body: { a: 1 } });
    service().script("GET", "/api/b", { body: { b: 2 } });
    const both = Promise.all([apiRequest("GET", "/api/a"), apiRequest("GET", "/api/b")]);
    while (service().requests.length < 2) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setTimeout(r, 20));
    release();
    expect(await both).toEqual([{ a: 1 }, { b: 2 }]);
    expect(refreshes).toBe(1);
    expect(service().requests.map((r) => `${r.path} ${r.headers.authorization}`).sort()).toEqual([
      "/api/a Bearer new",
      "/api/a Bearer old",
      "/api/b Bearer new",
      "/api/b Bearer old",
    ]);
  });

  it("an event stream answered 401 refreshes and reopens", async () => {
    useRefresh({ token: "new" });
    service().script("GET", "/api/events/stream", unauthorized, { times: 1 });
    service().script("GET", "/api/events/stream", { events: [{ event: "hello", data: { n: 1 } }] });
    const events: ServerEvent[] = [];
    await getEventStream("/api/events/stream", (e) => events.push(e));
    expect(events).toEqual([{ event: "hello", data: { n: 1 } }]);
    expect(refreshes).toBe(1);
  });

  it("apiRaw follows the same rule and returns the response", async () => {
    useRefresh({ token: "new" });
    service().script("PUT", "/api/auth/me/avatar", unauthorized, { times: 1 });
    service().script("PUT", "/api/auth/me/avatar", { body: { user: { id: "u1" } } });
    const res = await apiRaw("PUT", "/api/auth/me/avatar", new Uint8Array([1, 2, 3]), "image/png");
    expect(await res.json()).toEqual({ user: { id: "u1" } });
    const seen = service().seen("/api/auth/me/avatar");
    expect(seen.map((r) => r.headers.authorization)).toEqual(["Bearer old", "Bearer new"]);
    expect(seen[1].headers["content-type"]).toBe("image/png");
    expect(seen[1].bytes).toBe(3);
  });
});

describe("offline state", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const dropped = { destroy: true };

  it("five network failures in a row turn it on at once; one success turns it off", async () => {
    service().script("GET", "/api/thing", dropped, { times: 5 });
    service().script("GET", "/api/thing", { body: { ok: true } });
    const states: boolean[] = [];
    for (let i = 0; i < 5; i++) {
      const e = await failure(apiRequest("GET", "/api/thing"));
      expect({ status: e.status, message: e.message, code: e.code }).toEqual({ status: 0, message: "网络连接失败，请检查网络", code: "network" });
      states.push(isUnreachable());
    }
    expect(states).toEqual([false, false, false, false, true]);
    await apiRequest("GET", "/api/thing");
    expect(isUnreachable()).toBe(false);
  });

  it("an answered failure status counts as reachable", async () => {
    service().script("GET", "/api/thing", dropped, { times: 5 });
    service().script("GET", "/api/thing", { status: 500, body: "" });
    for (let i = 0; i < 5; i++) await failure(apiRequest("GET", "/api/thing"));
    expect(isUnreachable()).toBe(true);
    expect((await failure(apiRequest("GET", "/api/thing"))).status).toBe(500);
    expect(isUnreachable()).toBe(false);
  });

  it("aborted requests are not counted", async () => {
    service().script("GET", "/api/slow", { delayMs: 2000, body: {} });
    service().script("GET", "/api/thing", dropped);
    for (let i = 0; i < 4; i++) {
      const controller = new AbortController();
      const run = apiRequest("GET", "/api/slow", undefined, false, controller.signal);
      controller.abort();
      await expect(run).rejects.toMatchObject({ name: "AbortError" });
    }
    await failure(apiRequest("GET", "/api/thing"));
    expect(isUnreachable()).toBe(false);
  });

  const timerCases: { name: string; steps: ("fail" | "succeed" | "wait")[]; offline: boolean }[] = [
    { name: "one failure turns it on after 10 s", steps: ["fail", "wait"], offline: true },
    { name: "a success within 10 s keeps it off", steps: ["fail", "succeed", "wait"], offline: false },
    { name: "a failure after the success starts a new wait", steps: ["fail", "succeed", "fail", "wait"], offline: true },
  ];
  for (const c of timerCases) {
    it(c.name, () => {
      vi.useFakeTimers();
      for (const step of c.steps) {
        if (step === "fail") mapNetworkError(new TypeError("Failed to fetch"));
        else if (step === "succeed") noteNetworkSuccess();
        else {
          vi.advanceTimersByTime(9_999);
          expect(isUnreachable()).toBe(false);
          vi.advanceTimersByTime(1);
        }
      }
      expect(isUnreachable()).toBe(c.offline);
    });
  }
});

describe("event streams", () => {
  it("decodes a character split between two reads", async () => {
    const text = 'data: {"text":"你好"}\n\n';
    const bytes = Buffer.from(text, "utf8");
    const cut = bytes.indexOf(Buffer.from("你", "utf8")) + 1; // inside the first character
    service().script("GET", "/api/events/stream", {
      chunks: [
        { base64: bytes.subarray(0, cut).toString("base64") },
        { base64: bytes.subarray(cut).toString("base64"), delayMs: 30 },
      ],
    });
    const events: ServerEvent[] = [];
    await getEventStream("/api/events/stream", (e) => events.push(e));
    expect(events).toEqual([{ event: "message", data: { text: "你好" } }]);
  });

  it("POST sends the body, calls onOpen before the first event and resolves at the end", async () => {
    holdSession({ access_token: "tok" });
    service().script("POST", "/api/agent/sessions/s1/messages", {
      events: [
        { event: "delta", data: { text: "好" } },
        { event: "done", data: {} },
      ],
    });
    const log: string[] = [];
    await postEventStream(
      "/api/agent/sessions/s1/messages",
      { content: "你好" },
      (e) => log.push(e.event),
      undefined,
      false,
      () => log.push("open"),
    );
    expect(log).toEqual(["open", "delta", "done"]);
    const [seen] = service().seen("/api/agent/sessions/s1/messages");
    expect(seen.json).toEqual({ content: "你好" });
    expect(seen.headers.accept).toBe("text/event-stream");
    expect(seen.headers["content-type"]).toBe("application/json");
    expect(seen.headers.authorization).toBe("Bearer tok");
  });

  it("a failed status is an ApiError built from the body", async () => {
    service().script("GET", "/api/events/stream", { status: 403, body: { error: "无权访问", code: "forbidden" } });
    const e = await failure(getEventStream("/api/events/stream", () => {}));
    expect({ status: e.status, message: e.message, code: e.code }).toEqual({ status: 403, message: "无权访问", code: "forbidden" });
  });

  it("a stream cut by the server fails as a network failure that is not counted", async () => {
    service().script("GET", "/api/events/stream", { chunks: [{ text: "data: 1\n\n" }, { text: "data: 2", delayMs: 20 }], cut: true });
    const events: ServerEvent[] = [];
    const e = await failure(getEventStream("/api/events/stream", (ev) => events.push(ev)));
    expect({ status: e.status, code: e.code }).toEqual({ status: 0, code: "network" });
    expect(events).toEqual([{ event: "message", data: 1 }]);
    // Four request failures after it stay below the five that mean offline.
    service().script("GET", "/api/thing", { destroy: true });
    for (let i = 0; i < 4; i++) await failure(apiRequest("GET", "/api/thing"));
    expect(isUnreachable()).toBe(false);
  });

  it("a callback that throws reaches the caller unchanged and the connection closes", async () => {
    service().script("GET", "/api/events/stream", { events: [{ data: 1 }, { data: 2, delayMs: 50 }], hang: true });
    const thrown = new TypeError("cannot read the event");
    const err = await getEventStream("/api/events/stream", () => {
      throw thrown;
    }).catch((e: unknown) => e);
    expect(err).toBe(thrown);
    await vi.waitFor(() => expect(service().seen("/api/events/stream")[0].closed).toBe(true), WAIT);
  });

  it("aborting an open stream rejects with the abort", async () => {
    service().script("GET", "/api/events/stream", { events: [{ data: "x" }], hang: true });
    const controller = new AbortController();
    const run = getEventStream("/api/events/stream", () => controller.abort(), controller.signal);
    await expect(run).rejects.toMatchObject({ name: "AbortError" });
  });
});
