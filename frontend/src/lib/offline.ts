// Process-wide offline state: consecutive network failures turn it on (five
// at once, or one that no success follows within 10 s); any answered request
// turns it off.
import { useSyncExternalStore } from "react";

const OFFLINE_AFTER_FAILURES = 5;
const OFFLINE_AFTER_MS = 10_000;

let unreachable = false;
let failures = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
const subscribers = new Set<() => void>();

function setUnreachable(value: boolean) {
  if (unreachable === value) return;
  unreachable = value;
  for (const fn of [...subscribers]) fn();
}

export function isUnreachable(): boolean {
  return unreachable;
}

export function subscribeUnreachable(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function noteNetworkFailure(): void {
  failures += 1;
  if (failures >= OFFLINE_AFTER_FAILURES) {
    setUnreachable(true);
    return;
  }
  if (timer === null) {
    timer = setTimeout(() => {
      timer = null;
      if (failures > 0) setUnreachable(true);
    }, OFFLINE_AFTER_MS);
  }
}

export function noteNetworkSuccess(): void {
  failures = 0;
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
  setUnreachable(false);
}

/** The offline state as a React value. */
export function useUnreachable(): boolean {
  return useSyncExternalStore(subscribeUnreachable, isUnreachable, () => false);
}
