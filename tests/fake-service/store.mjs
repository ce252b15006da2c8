// Where the local service keeps the bodies it stores (a run's results, a
// flow's files, render films, library uploads): each in a file of its own in
// a temporary folder, so that what it holds is bounded by the disk and not by
// its memory. The folder is made on first use and removed by `close()`.
//
// Request bodies come in through `receive`: a small one is held in memory, a
// larger one is written to a file of the store as it arrives, so that an
// upload of any size costs the service no more memory than a small one.
import { createHash } from "node:crypto";
import { createWriteStream, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { once } from "node:events";
import { tmpdir } from "node:os";
import path from "node:path";

/** Bodies up to this size are held in memory; a larger one is written to the store as it arrives. */
export const MEMORY_BODY_LIMIT = 1024 * 1024;

/** A store of bodies in a new folder under `parent` (the system's temporary folder by default). */
export function createStore(parent = tmpdir()) {
  let dir = null;
  let count = 0;
  const folder = () => (dir ??= mkdtempSync(path.join(parent, "kavro-fake-store-")));
  const newFile = () => path.join(folder(), `body-${++count}`);

  /** Writes the pieces to a new file of the store, in order, waiting while the disk is behind. */
  async function spill(held, rest) {
    const file = newFile();
    const out = createWriteStream(file);
    const failed = once(out, "error").then(([e]) => Promise.reject(e));
    failed.catch(() => {});
    const write = async (chunk) => {
      if (!out.write(chunk)) await Promise.race([once(out, "drain"), failed]);
    };
    try {
      for (const chunk of held) await write(chunk);
      for await (const chunk of rest) await write(chunk);
      out.end();
      await Promise.race([once(out, "finish"), failed]);
    } catch (e) {
      out.destroy();
      rmSync(file, { force: true });
      throw e;
    }
    return file;
  }

  const store = {
    /** Writes `bytes` to a new file and answers { file, size }. */
    put(bytes) {
      const file = newFile();
      writeFileSync(file, bytes);
      return { file, size: bytes.length };
    },
    /**
     * Reads a request body from `source` (an async iterable of byte chunks).
     * Answers a received body: its `size`, `sha256` (hex), `head` (its first
     * `headLimit` bytes, a copy), `raw` (its bytes; read from the file when it
     * was written to one), `keep()` (answers { file, size }: the body's file of
     * the store, made now when it was held in memory) and `discard()` (removes
     * its file unless it was kept). A body cut off while it arrives leaves
     * no file behind.
     */
    async receive(source, { headLimit }) {
      const hash = createHash("sha256");
      const held = [];
      const head = [];
      let headSize = 0;
      let size = 0;
      let file = null;
      const iterator = source[Symbol.asyncIterator]();
      const rest = { [Symbol.asyncIterator]: () => iterator };
      // Every chunk passes here: counted, hashed and its first bytes copied for the log.
      const seen = (chunk) => {
        size += chunk.length;
        hash.update(chunk);
        if (headSize < headLimit) {
          const part = Buffer.from(chunk.subarray(0, headLimit - headSize));
          head.push(part);
          headSize += part.length;
        }
        return chunk;
      };
      for (;;) {
        const next = await iterator.next();
        if (next.done) break;
        held.push(seen(next.value));
        if (size > MEMORY_BODY_LIMIT) {
          const counted = { async *[Symbol.asyncIterator]() { for await (const c of rest) yield seen(c); } };
          file = await spill(held, counted);
          held.length = 0;
          break;
        }
      }
      const bytes = file ? null : Buffer.concat(held);
      let kept = null;
      return {
        size,
        sha256: hash.digest("hex"),
        head: Buffer.concat(head),
        get raw() {
          return bytes ?? readFileSync(file);
        },
        keep() {
          kept ??= file ? { file, size } : store.put(bytes);
          return kept;
        },
        discard() {
          if (file && !kept) rmSync(file, { force: true });
        },
      };
    },
    /** Removes the folder and everything in it (synchronous: also used while the process exits). */
    close() {
      if (dir) rmSync(dir, { recursive: true, force: true });
      dir = null;
    },
  };
  return store;
}
