import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "./errors";
import { type ServerEvent, keepStreamOpen, readEventStream } from "./sse";

function streamOf(chunks: (string | number[])[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const c of chunks) controller.enqueue(typeof c === "string" ? enc.encode(c) : new Uint8Array(c));
      controller.close();
    },
  });
}

/** The UTF-8 bytes of `text` cut at byte offsets. */
function cutBytes(text: string, ...offsets: number[]): number[][] {
  const bytes = [...new TextEncoder().encode(text)];
  const out: number[][] = [];
  let from = 0;
  for (const o of [...offsets, bytes.length]) {
    out.push(bytes.slice(from, o));
    from = o;
  }
  return out;
}

describe("readEventStream", () => {
  const cases: { name: string; chunks: (string | number[])[]; events: ServerEvent[] }[] = [
    {
      name: "a JSON data line is parsed and the event name defaults to message",
      chunks: ['data: {"a":1}\n\n'],
      events: [{ event: "message", data: { a: 1 } }],
    },
    {
      name: "a data line that is not JSON arrives as text",
      chunks: ["event: log\ndata: 生成中…\n\n"],
      events: [{ event: "log", data: "生成中…" }],
    },
    {
      name: "a block with only an event line is skipped",
      chunks: ["event: ping\n\nevent: done\ndata: {}\n\n"],
      events: [{ event: "done", data: {} }],
    },
    {
      name: "several data lines are joined with line breaks",
      chunks: ["data: first\ndata:second\ndata:   third\n\n"],
      events: [{ event: "message", data: "first\nsecond\nthird" }],
    },
    {
      name: "data lines joined into one JSON value",
      chunks: ['data: {"a":\ndata: [1,2]}\n\n'],
      events: [{ event: "message", data: { a: [1, 2] } }],
    },
    {
      name: "comments, ids and unknown fields are ignored; the event name is trimmed",
      chunks: [": keep-alive\nid: 7\nretry: 100\nevent:  step \ndata: 3\n\n"],
      events: [{ event: "step", data: 3 }],
    },
    {
      name: "CR LF line ends, also split between reads",
      chunks: ["event: a\r\ndata: 1\r", "\n\r\n", "data: 2\r\n\r\n"],
      events: [
        { event: "a", data: 1 },
        { event: "message", data: 2 },
      ],
    },
    {
      name: "a character split between two reads",
      chunks: cutBytes('data: {"t":"你好"}\n\n', 14),
      events: [{ event: "message", data: { t: "你好" } }],
    },
    {
      name: "a four-byte character split into single bytes",
      chunks: cutBytes("data: 😀\n\n", 7, 8, 9),
      events: [{ event: "message", data: "😀" }],
    },
    {
      name: "the blank-line separator split between reads",
      chunks: ["data: 1\n", "\ndata: 2\n", "\n"],
      events: [
        { event: "message", data: 1 },
        { event: "message", data: 2 },
      ],
    },
    {
      name: "a partial block at the end is dropped",
      chunks: ["data: 1\n\ndata: 2\n"],
      events: [{ event: "message", data: 1 }],
    },
    {
      name: "a line break inside a JSON string stays escaped",
      chunks: ['data: {"s":"a\\nb"}\n\n'],
      events: [{ event: "message", data: { s: "a\nb" } }],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const events: ServerEvent[] = [];
      await readEventStream(streamOf(c.chunks), (e) => events.push(e));
      expect(events).toEqual(c.events);
    });
  }

  it("checks that the split case really cuts inside the character", () => {
    const [first] = cutBytes('data: {"t":"你好"}\n\n', 14);
    expect(() => new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(first))).toThrow();
  });
});

describe("keepStreamOpen", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("stops at a 401 without waiting", async () => {
    let opens = 0;
    await keepStreamOpen(async () => {
      opens += 1;
      throw new ApiError(401, "登录已过期，请重新登录", "session_expired");
    }, new AbortController().signal);
    expect(opens).toBe(1);
  });

  it("waits 1, 2, 4 … s between attempts, capped at 30 s, and starts over after an event", async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, "random").mockReturnValue(0);
    const controller = new AbortController();
    const openedAt: number[] = [];
    const start = Date.now();
    const loop = keepStreamOpen(async (alive) => {
      openedAt.push(Date.now() - start);
      if (openedAt.length === 8) alive(); // the eighth connection receives an event
      if (openedAt.length === 10) controller.abort();
      throw new Error("connection closed");
    }, controller.signal);
    for (let i = 0; i < 12; i++) await vi.advanceTimersByTimeAsync(64_000);
    await loop;
    const waits = openedAt.slice(1).map((t, i) => t - openedAt[i]);
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000, 2000]);
  });
});
