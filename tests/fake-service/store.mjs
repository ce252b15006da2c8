// Where the local service keeps the bodies it stores (a run's results, a
// flow's files, render films, library uploads): each in a file of its own in
// a temporary folder, so that what it holds is bounded by the disk and not by
// its memory. The folder is made on first use and removed by `close()`.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

/** A store of bodies in a new folder under `parent` (the system's temporary folder by default). */
export function createStore(parent = tmpdir()) {
  let dir = null;
  let count = 0;
  const folder = () => (dir ??= mkdtempSync(path.join(parent, "kavro-fake-store-")));
  return {
    /** Writes `bytes` to a new file and answers { file, size }. */
    put(bytes) {
      const file = path.join(folder(), `body-${++count}`);
      writeFileSync(file, bytes);
      return { file, size: bytes.length };
    },
    /** Removes the folder and everything in it (synchronous: also used while the process exits). */
    close() {
      if (dir) rmSync(dir, { recursive: true, force: true });
      dir = null;
    },
  };
}
