// Loading that repeats: the library and the build log fetch once on opening
// and then again on a timer each of them sets from the last round.
import { useCallback, useEffect, useRef, useState } from "react";

/**
 * Runs `fetch` on mounting (and again whenever `key` changes) and each time
 * `load` is called. `error` keeps the last round's failure until a round
 * succeeds; `tick` counts finished rounds, so an effect on it can time the
 * next one.
 */
export function useLoadRounds(key: string, fetch: () => Promise<void>) {
  const [error, setError] = useState<unknown>(null);
  const [tick, setTick] = useState(0);
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const load = useCallback(async () => {
    try {
      await fetchRef.current();
      setError(null);
    } catch (e) {
      setError(e);
    } finally {
      setTick((t) => t + 1);
    }
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    void load();
  }, [load]);
  return { error, tick, load };
}
