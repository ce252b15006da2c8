// The side menu's live-generation count: polled against the fake service with
// fake timers, so the count is seen to clear, and the pace to change, without
// anyone opening a page.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeService } from "../test/fakeService";
import { NodeXhr } from "../test/xhr";
import { generations } from "../api/workspace";
import { cacheDrop, cacheGet, cacheSet } from "../lib/queryCache";
import { holdSession } from "../lib/session";
import { GENERATIONS_CACHE_KEY, IDLE_POLL_MS, LIVE_POLL_MS, liveCount, pollGenerations } from "./liveGenerations";

const service = useFakeService();

beforeAll(() => vi.stubGlobal("XMLHttpRequest", NodeXhr));
beforeEach(() => {
  holdSession(service().state.signIn());
  cacheDrop("", { prefix: true });
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(() => vi.useRealTimers());

/** Lets real I/O (the HTTP round trip) run until `check` holds; fake timers do not move meanwhile. */
async function until(check: () => boolean) {
  while (!check()) await new Promise((r) => setImmediate(r));
}

/**
 * The service lists one job whose status the test sets; `hold` keeps the next
 * answers back until released. Loads are counted as they end.
 */
function generationList(status: string) {
  const job = { id: "gen_1", status };
  const held: { gate: Promise<void> | null; release: () => void } = { gate: null, release: () => {} };
  service().script("GET", "/api/generations", async () => {
    if (held.gate) await held.gate;
    return { body: { jobs: [{ ...job }] } };
  });
  const ended = { count: 0 };
  const load = async () => {
    try {
      return await generations.list(50);
    } finally {
      ended.count += 1;
    }
  };
  const hold = () => {
    held.gate = new Promise((r) => (held.release = r));
  };
  const release = () => {
    held.gate = null;
    held.release();
  };
  const asked = () => service().seen("/api/generations").length;
  const count = () => liveCount(cacheGet(GENERATIONS_CACHE_KEY));
  return { job, load, ended, hold, release, asked, count };
}

describe("live generation count", () => {
  it("polls every 3 s while a job is live, clears the count when it ends, then polls every 20 s until stopped", async () => {
    const list = generationList("running");
    const poll = pollGenerations(list.load);
    await until(() => list.ended.count === 1);
    expect(list.count()).toBe(1);
    expect(service().seen("/api/generations")[0].search).toBe("?limit=50");
    // Two unchanged answers in a row: each still arms the next poll.
    for (const n of [2, 3]) {
      await vi.advanceTimersByTimeAsync(LIVE_POLL_MS - 1);
      expect(list.asked()).toBe(n - 1);
      await vi.advanceTimersByTimeAsync(1);
      await until(() => list.ended.count === n);
      expect(list.count()).toBe(1);
    }
    list.job.status = "done";
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS);
    await until(() => list.ended.count === 4);
    expect(list.count()).toBe(0);
    await vi.advanceTimersByTimeAsync(IDLE_POLL_MS - 1);
    expect(list.asked()).toBe(4);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => list.ended.count === 5);
    poll.stop();
    await vi.advanceTimersByTimeAsync(10 * IDLE_POLL_MS);
    expect(list.asked()).toBe(5);
  });

  it("never overlaps a slow answer, keeps polling after a failure, and writes nothing once stopped", async () => {
    const list = generationList("running");
    list.hold();
    const poll = pollGenerations(list.load);
    await until(() => list.asked() === 1);
    await vi.advanceTimersByTimeAsync(10 * IDLE_POLL_MS);
    expect(list.asked()).toBe(1);
    list.release();
    await until(() => list.ended.count === 1);
    expect(list.count()).toBe(1);

    service().script("GET", "/api/generations", { status: 503, body: { error: "维护中" } }, { times: 1 });
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS);
    await until(() => list.ended.count === 2);
    expect(list.count()).toBe(1);
    // The failed poll kept the live list, so the pace stays at 3 s.
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS);
    await until(() => list.ended.count === 3);
    expect(list.asked()).toBe(3);

    list.job.status = "done";
    list.hold();
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS);
    await until(() => list.asked() === 4);
    poll.stop();
    list.release();
    await until(() => list.ended.count === 4);
    // Stopped (signed out, or the menu gone): the late answer is dropped.
    expect(list.count()).toBe(1);
    await vi.advanceTimersByTimeAsync(10 * IDLE_POLL_MS);
    expect(list.asked()).toBe(4);
  });

  it("takes up the 3 s pace as soon as another page caches a live job", async () => {
    const list = generationList("done");
    const poll = pollGenerations(list.load);
    await until(() => list.ended.count === 1);
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS);
    expect(list.asked()).toBe(1);
    cacheSet(GENERATIONS_CACHE_KEY, [{ id: "gen_2", status: "queued" }]);
    poll.rearm();
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS);
    await until(() => list.ended.count === 2);
    poll.stop();
  });
});
