// A load that runs again whenever its inputs change; answers of superseded
// loads are dropped, and a reload keeps the shown data until the new answer.
import { type DependencyList, useCallback, useEffect, useRef, useState } from "react";

export interface Load<T> {
  data: T | null;
  error: unknown;
  loading: boolean;
  reload: () => Promise<void>;
  /** Shows a value at once (an answer that carries the new data); a load in flight is dropped. */
  setData: (value: T) => void;
}

export function useLoad<T>(fetcher: (() => Promise<T>) | null, deps: DependencyList): Load<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(fetcher !== null);
  const ticket = useRef(0);
  const fetcherRef = useRef(fetcher);
  fetcherRef.current = fetcher;

  const reload = useCallback(async () => {
    const run = fetcherRef.current;
    if (!run) return;
    const mine = ++ticket.current;
    setLoading(true);
    try {
      const value = await run();
      if (mine !== ticket.current) return;
      setData(value);
      setError(null);
    } catch (err) {
      if (mine !== ticket.current) return;
      setError(err);
    } finally {
      if (mine === ticket.current) setLoading(false);
    }
  }, []);

  const put = useCallback((value: T) => {
    ticket.current++;
    setData(value);
    setError(null);
    setLoading(false);
  }, []);

  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => () => void ticket.current++, []);

  return { data, error, loading, reload, setData: put };
}
