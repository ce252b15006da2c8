// The side menu's count of live generation jobs: the generation list polled
// into the shared query cache, every 3 s while a job is live and every 20 s
// otherwise, one request at a time.
import { generations, isLiveGeneration } from "../api/workspace";
import type { GenerationJob } from "../api/types";
import { cacheGet, cacheMoment, cacheSet } from "../lib/queryCache";

/** The cache key the asset library's own generation list shares. */
export const GENERATIONS_CACHE_KEY = "assets:generations";
export const LIVE_POLL_MS = 3000;
export const IDLE_POLL_MS = 20_000;

/** The number of live jobs in a cached generation list. */
export const liveCount = (jobs: unknown): number => (Array.isArray(jobs) ? jobs.filter(isLiveGeneration).length : 0);

export interface GenerationPoll {
  /** Ends the polling; an answer still on its way is not written. */
  stop(): void;
  /** Waits anew with the pace the cached list now calls for (unless a request is under way). */
  rearm(): void;
}

/**
 * Loads the generation list now and again each pause after the last answer
 * (or failure): requests never overlap, and every answer, changed or not,
 * arms the next one.
 */
export function pollGenerations(load: () => Promise<GenerationJob[]> = () => generations.list(50)): GenerationPoll {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  let loading = false;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => void tick(), liveCount(cacheGet(GENERATIONS_CACHE_KEY)) > 0 ? LIVE_POLL_MS : IDLE_POLL_MS);
  };
  const tick = async () => {
    timer = undefined;
    loading = true;
    const sent = cacheMoment();
    try {
      const jobs = await load();
      if (!stopped) cacheSet(GENERATIONS_CACHE_KEY, jobs, sent);
    } catch {
      // The last list stays; the next poll asks again.
    } finally {
      loading = false;
    }
    if (!stopped) arm();
  };
  void tick();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
    },
    rearm() {
      if (!stopped && !loading) arm();
    },
  };
}
