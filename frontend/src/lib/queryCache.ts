// The shared query cache: service data by key, shared between pages, with
// structural sharing (unchanged parts keep their objects), at most 96 entries,
// hooks that show cached data at once and revalidate, and scroll memory.
import { type RefObject, useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";

export const CACHE_LIMIT = 96;

interface Entry {
  data: unknown;
  ts: number;
  /** The moment (on `clock`) its data was known: the start of the load that answered it, or the write. */
  asOf: number;
}

const entries = new Map<string, Entry>();
const listeners = new Map<string, Set<() => void>>();
const scrolls = new Map<string, number>();
let clock = 0;

/**
 * A moment on the cache's clock, taken when a load is sent and handed to
 * `cacheSet` with its answer: the answer is then dropped if the key was written
 * after that moment (by a change's answer or by a load sent later), so a slow
 * load cannot put back what a change or a newer load replaced.
 */
export function cacheMoment(): number {
  return ++clock;
}

const isPlain = (v: unknown): v is Record<string, unknown> => {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
};

/** The new value with every part equal to the old one replaced by the old object. */
export function shareStructure<T>(prev: unknown, next: T): T {
  if (Object.is(prev, next)) return prev as T;
  if (Array.isArray(prev) && Array.isArray(next)) {
    const out = next.map((v, i) => shareStructure(prev[i], v));
    return (out.length === prev.length && out.every((v, i) => Object.is(v, prev[i])) ? prev : out) as T;
  }
  if (isPlain(prev) && isPlain(next)) {
    const out: Record<string, unknown> = {};
    let same = Object.keys(prev).length === Object.keys(next).length;
    for (const [k, v] of Object.entries(next)) {
      out[k] = shareStructure(prev[k], v);
      if (!(k in prev) || !Object.is(out[k], prev[k])) same = false;
    }
    return (same ? prev : out) as T;
  }
  return next;
}

function notify(key: string) {
  for (const fn of [...(listeners.get(key) ?? [])]) fn();
}

export function cacheGet<T = unknown>(key: string): T | undefined {
  return entries.get(key)?.data as T | undefined;
}

/**
 * Writes an entry; equal data leaves the entry, its time and its subscribers untouched.
 * `asOf` is the moment the data was asked for (see `cacheMoment`; the write's own
 * moment when left out): data older than the entry's is not written and the entry's is returned.
 */
export function cacheSet<T>(key: string, data: T, asOf = cacheMoment()): T {
  const old = entries.get(key);
  if (old && asOf < old.asOf) return old.data as T;
  const shared = old ? shareStructure(old.data, data) : data;
  if (old && Object.is(shared, old.data)) {
    old.asOf = asOf;
    return shared;
  }
  entries.delete(key);
  entries.set(key, { data: shared, ts: Date.now(), asOf });
  while (entries.size > CACHE_LIMIT) {
    const oldest = entries.keys().next().value as string;
    entries.delete(oldest);
    notify(oldest);
  }
  notify(key);
  return shared;
}

/** Drops one key, or with `prefix` every key starting with it (the empty prefix empties the cache). */
export function cacheDrop(key: string, options: { prefix?: boolean } = {}): void {
  const dropped = options.prefix ? [...entries.keys()].filter((k) => k.startsWith(key)) : entries.has(key) ? [key] : [];
  for (const k of dropped) entries.delete(k);
  if (options.prefix && key === "") scrolls.clear();
  for (const k of dropped) notify(k);
}

/** The time of an entry's last write in ms, or undefined. */
export function cacheTime(key: string): number | undefined {
  return entries.get(key)?.ts;
}

function subscribeKey(key: string, fn: () => void): () => void {
  let set = listeners.get(key);
  if (!set) listeners.set(key, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
    if (set!.size === 0) listeners.delete(key);
  };
}

export function useCacheEntry<T = unknown>(key: string | null): T | undefined {
  const subscribe = useCallback((fn: () => void) => (key ? subscribeKey(key, fn) : () => {}), [key]);
  const read = () => (key ? cacheGet<T>(key) : undefined);
  return useSyncExternalStore(subscribe, read, read);
}

export interface CachedQuery<T> {
  data: T | undefined;
  loading: boolean;
  revalidating: boolean;
  error: unknown;
  refresh: () => Promise<void>;
  mutate: (valueOrUpdater: T | ((current: T | undefined) => T)) => void;
}

/**
 * Shows the cached data of a key at once and fetches it again; only the latest
 * fetch of the hook may change its state, and its answer is not written over
 * what was written to the key after it was sent. Follows other writers of the key.
 */
export function useCachedQuery<T>(
  key: string | null,
  fetcher: () => Promise<T>,
  options: { enabled?: boolean; onError?: (error: unknown) => void } = {},
): CachedQuery<T> {
  const enabled = options.enabled ?? true;
  const data = useCacheEntry<T>(key);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const latest = useRef(0);
  const fetcherRef = useRef(fetcher);
  fetcherRef.current = fetcher;
  const onErrorRef = useRef(options.onError);
  onErrorRef.current = options.onError;

  const run = useCallback(async () => {
    if (!key || !enabled) return;
    const ticket = ++latest.current;
    const sent = cacheMoment();
    setBusy(true);
    try {
      const value = await fetcherRef.current();
      if (ticket !== latest.current) return;
      cacheSet(key, value, sent);
      setError(null);
    } catch (err) {
      if (ticket !== latest.current) return;
      setError(err);
      onErrorRef.current?.(err);
    } finally {
      if (ticket === latest.current) setBusy(false);
    }
  }, [key, enabled]);

  useEffect(() => {
    void run();
    return () => {
      latest.current++;
    };
  }, [run]);

  const mutate = useCallback(
    (valueOrUpdater: T | ((current: T | undefined) => T)) => {
      if (!key) return;
      const next =
        typeof valueOrUpdater === "function"
          ? (valueOrUpdater as (current: T | undefined) => T)(cacheGet<T>(key))
          : valueOrUpdater;
      cacheSet(key, next);
    },
    [key],
  );

  const cached = data !== undefined;
  return {
    data,
    loading: busy && !cached,
    revalidating: busy && cached,
    error,
    refresh: run,
    mutate,
  };
}

/** Keeps a scroll container's offset under a key across visits (nothing for the empty key). */
export function useScrollMemory(ref: RefObject<HTMLElement | null>, key: string): void {
  useEffect(() => {
    const el = ref.current;
    if (!el || !key) return;
    const stored = scrolls.get(key) ?? 0;
    if (stored > 0) el.scrollTop = stored;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        scrolls.set(key, el.scrollTop);
      });
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      el.removeEventListener("scroll", onScroll);
      scrolls.set(key, el.scrollTop);
    };
  }, [ref, key]);
}
