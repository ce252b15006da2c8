// An in-memory local storage for unit tests that run without a browser.
export function installMemoryStorage(): Map<string, string> {
  const items = new Map<string, string>();
  const storage = {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, String(v)),
    removeItem: (k: string) => void items.delete(k),
    clear: () => items.clear(),
    key: (i: number) => [...items.keys()][i] ?? null,
    get length() {
      return items.size;
    },
  };
  (globalThis as { localStorage?: unknown }).localStorage = storage;
  return items;
}

export function removeMemoryStorage(): void {
  delete (globalThis as { localStorage?: unknown }).localStorage;
}
