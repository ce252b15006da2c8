import { afterEach, describe, expect, it, vi } from "vitest";
import type { KavroBridge } from "@kavro-bridge";
import { type ConnectionState, DesktopConnection } from "./connection";
import { CanvasVideo, type EncodedUnit, NativePeer, PEER_EVENT, avcCodec, readUnits, resetDecodableCodecs, unitCodec } from "./nativePeer";

function units(list: { key: boolean; codec?: number; timestamp: number; arrived: number; data: number[] }[]): Uint8Array {
  const size = list.reduce((n, u) => n + 24 + u.data.length, 0);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  for (const u of list) {
    view.setUint32(at, u.data.length, true);
    view.setUint32(at + 4, (u.key ? 1 : 0) | ((u.codec ?? 0) << 8), true);
    view.setBigUint64(at + 8, BigInt(u.timestamp), true);
    view.setBigUint64(at + 16, BigInt(u.arrived), true);
    out.set(u.data, at + 24);
    at += 24 + u.data.length;
  }
  return out;
}

describe("native peer's bytes", () => {
  it("splits a read into access units with their codecs and ignores a cut-off tail", () => {
    const bytes = units([
      { key: true, timestamp: 33_333, arrived: 1_765_000_000_000_001, data: [0, 0, 1, 0x67, 0x42, 0xe0, 0x1f] },
      { key: false, codec: 1, timestamp: 2 ** 40, arrived: 1_765_000_000_040_000, data: [0x31, 0x02] },
      { key: true, codec: 2, timestamp: 2 ** 40 + 1, arrived: 0, data: [0x82] },
      { key: true, codec: 3, timestamp: 2 ** 40 + 2, arrived: 0, data: [0x12] },
      { key: true, codec: 9, timestamp: 2 ** 40 + 3, arrived: 0, data: [] },
    ]);
    expect(readUnits(bytes)).toEqual([
      { key: true, codec: "h264", timestamp: 33_333, arrived: 1_765_000_000_000_001, data: new Uint8Array([0, 0, 1, 0x67, 0x42, 0xe0, 0x1f]) },
      { key: false, codec: "vp8", timestamp: 2 ** 40, arrived: 1_765_000_000_040_000, data: new Uint8Array([0x31, 0x02]) },
      { key: true, codec: "vp9", timestamp: 2 ** 40 + 1, arrived: 0, data: new Uint8Array([0x82]) },
      { key: true, codec: "av1", timestamp: 2 ** 40 + 2, arrived: 0, data: new Uint8Array([0x12]) },
      { key: true, codec: null, timestamp: 2 ** 40 + 3, arrived: 0, data: new Uint8Array([]) },
    ]);
    expect(readUnits(bytes.subarray(0, bytes.length - 1))).toHaveLength(4);
  });

  it.each([
    ["H.264 from its SPS", "h264", [0, 0, 1, 0x67, 0x64, 0x00, 0x28], "avc1.640028"],
    ["VP8", "vp8", [0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a], "vp8"],
    ["VP9 profile 0", "vp9", [0x82, 0x49], "vp09.00.10.08"],
    ["VP9 profile 1", "vp9", [0xa2, 0x49], "vp09.01.10.08"],
    ["VP9 profile 2", "vp9", [0x92, 0x49], "vp09.02.10.10"],
    ["VP9 without a frame marker", "vp9", [0x02], null],
    ["AV1", "av1", [0x12, 0x00], "av01.0.08M.08"],
    ["an unknown codec", null, [0, 0, 1, 0x67, 0x42, 0xe0, 0x1f], null],
  ])("configures the decoder for %s", (_name, codec, bytes, expected) => {
    expect(unitCodec({ codec: codec as EncodedUnit["codec"], data: new Uint8Array(bytes as number[]) })).toBe(expected);
  });

  it.each([
    ["constrained baseline after a delimiter", [0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0xaa], "avc1.42E01F"],
    ["high profile", [0, 0, 1, 0x27, 0x64, 0x00, 0x28, 0x00], "avc1.640028"],
    ["a picture without parameter sets", [0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00], null],
  ])("reads the codec of %s", (_name, bytes, codec) => {
    expect(avcCodec(new Uint8Array(bytes as number[]))).toBe(codec);
  });
});

/** A decoded picture as the decoder hands it out, noting whether it was closed. */
class FakeFrame {
  closed = false;
  displayWidth = 1280;
  displayHeight = 720;
  constructor(readonly timestamp: number) {}
  close() {
    this.closed = true;
  }
}

describe("canvas video", () => {
  afterEach(() => vi.unstubAllGlobals());

  /** A canvas video whose decoder is a stand-in that the test makes put out pictures, fail or fall behind. */
  function video() {
    let output: (frame: FakeFrame) => void = () => {};
    const decoder = {
      configured: [] as string[],
      decoded: [] as { type: string; timestamp: number }[],
      queue: 0,
      throws: false,
      error: () => {},
    };
    vi.stubGlobal(
      "VideoDecoder",
      class {
        state = "unconfigured";
        constructor(init: { output: (frame: FakeFrame) => void; error: () => void }) {
          output = init.output;
          decoder.error = () => {
            this.state = "closed";
            init.error();
          };
        }
        get decodeQueueSize() {
          return decoder.queue;
        }
        configure(config: { codec: string }) {
          decoder.configured.push(config.codec);
          this.state = "configured";
        }
        decode(chunk: { type: string; timestamp: number }) {
          if (decoder.throws) throw new DOMException("decode failed", "EncodingError");
          decoder.decoded.push({ type: chunk.type, timestamp: chunk.timestamp });
        }
        close() {
          this.state = "closed";
        }
      },
    );
    vi.stubGlobal(
      "EncodedVideoChunk",
      class {
        type: string;
        timestamp: number;
        constructor(init: { type: string; timestamp: number }) {
          this.type = init.type;
          this.timestamp = init.timestamp;
        }
      },
    );
    const drawn: number[] = [];
    const contexts: unknown[][] = [];
    const canvas = {
      width: 0,
      height: 0,
      getContext: (...args: unknown[]) => {
        contexts.push(args);
        return { drawImage: (frame: FakeFrame) => drawn.push(frame.timestamp) };
      },
    } as unknown as HTMLCanvasElement;
    const v = new CanvasVideo();
    let asked = 0;
    v.onkeyframe = () => asked++;
    v.attach(canvas);
    v.push({ key: true, codec: "h264", timestamp: 0, arrived: 0, data: new Uint8Array([0, 0, 1, 0x67, 0x42, 0xe0, 0x1f]) });
    return {
      v,
      canvas,
      contexts,
      drawn,
      decoder,
      asked: () => asked,
      output: (ts: number) => {
        const f = new FakeFrame(ts);
        output(f);
        return f;
      },
    };
  }
  const delta = (timestamp: number): EncodedUnit => ({ key: false, codec: "h264", timestamp, arrived: 0, data: new Uint8Array([0, 0, 1, 0x41]) });
  const key = (timestamp: number, codec: EncodedUnit["codec"] = "h264", data = [0, 0, 1, 0x67, 0x42, 0xe0, 0x1f]): EncodedUnit => ({
    key: true,
    codec,
    timestamp,
    arrived: 0,
    data: new Uint8Array(data),
  });

  // Each way a picture is lost: the pictures after it are dropped (each
  // asking for a key frame) until a key frame, from which decoding goes on.
  it.each([
    ["the decoder reports an error", (d: ReturnType<typeof video>["decoder"]) => d.error()],
    [
      "a decode throws",
      (d: ReturnType<typeof video>["decoder"], v: CanvasVideo) => {
        d.throws = true;
        v.push(delta(1));
        d.throws = false;
      },
    ],
    [
      "the decoder falls too far behind",
      (d: ReturnType<typeof video>["decoder"], v: CanvasVideo) => {
        d.queue = 31;
        v.push(delta(1));
        d.queue = 0;
      },
    ],
  ])("asks for a key frame and draws on from it when %s", (_name, lose) => {
    const { v, decoder, asked } = video();
    v.push(delta(0.5));
    expect(asked()).toBe(0);
    lose(decoder, v);
    expect(asked()).toBe(1);
    v.push(delta(2));
    v.push(delta(3));
    expect(asked()).toBe(3);
    v.push(key(4));
    v.push(delta(5));
    expect(asked()).toBe(3);
    expect(decoder.decoded.map((c) => `${c.type} ${c.timestamp}`)).toEqual(["key 0", "delta 0.5", "key 4", "delta 5"]);
  });

  it("configures the decoder for the codec the answer chose, anew when it changes", () => {
    const { v, decoder, asked } = video();
    v.push(key(1, "vp8", [0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a]));
    v.push(delta(2));
    v.push(key(3, "vp9", [0x82, 0x49]));
    expect(decoder.configured).toEqual(["avc1.42E01F", "vp8", "vp09.00.10.08"]);
    // A key frame that says nothing of its codec cannot start decoding.
    v.push(key(4, null));
    v.push(delta(5));
    expect(asked()).toBe(2);
    expect(decoder.decoded.map((c) => c.timestamp)).toEqual([0, 1, 2, 3]);
  });
  const nextTask = () => new Promise((r) => setTimeout(r, 20));

  it("draws only the newest of the pictures decoded before it could draw, closing every one", async () => {
    const { canvas, drawn, output } = video();
    const frames = [output(1), output(2), output(3)];
    expect(drawn).toEqual([]);
    await nextTask();
    expect(drawn).toEqual([3]);
    expect(frames.map((f) => f.closed)).toEqual([true, true, true]);
    expect([canvas.width, canvas.height]).toEqual([1280, 720]);
    // A picture decoded later is drawn in its own turn.
    const later = output(4);
    await nextTask();
    expect(drawn).toEqual([3, 4]);
    expect(later.closed).toBe(true);
  });

  it("draws into an opaque canvas kept in memory, off the web view's GPU path", () => {
    // WebKitGTK keeps a 2D canvas in memory only when it is to be read back
    // often; an accelerated one crashed the web process's compositor.
    expect(video().contexts).toEqual([["2d", { alpha: false, willReadFrequently: true }]]);
  });

  it("closes a picture still waiting to be drawn when the view closes", async () => {
    const { v, drawn, output } = video();
    const waiting = output(1);
    v.close();
    await nextTask();
    expect(drawn).toEqual([]);
    expect(waiting.closed).toBe(true);
    // Pictures after closing are let go at once.
    expect(output(2).closed).toBe(true);
  });
});

/** The shell's peer module as a table of calls, with events sent by the test. */
function shellPeer() {
  const calls: [string, Record<string, unknown>?][] = [];
  let listener: ((e: { event: string; payload: unknown }) => void) | null = null;
  let next = 1;
  const op =
    (name: string, answer: (a: Record<string, unknown>) => unknown = () => null) =>
    async (args?: Record<string, unknown>) => {
      calls.push(args === undefined ? [name] : [name, args]);
      return answer(args ?? {});
    };
  const bridge = {
    listen: async (event: string, fn: typeof listener) => {
      if (event === PEER_EVENT) listener = fn;
      return () => undefined;
    },
    peer: {
      create: op("create", () => ({ id: `peer-${next++}` })),
      offer: op("offer", () => ({ sdp: "native-offer" })),
      answer: op("answer"),
      send: op("send"),
      read: op("read"),
      keyframe: op("keyframe"),
      close: op("close"),
    },
  } as unknown as KavroBridge;
  const emit = (id: string, kind: string, value: string) => listener?.({ event: PEER_EVENT, payload: { id, kind, value } });
  return { bridge, calls, emit };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

/** A connection over the native peer of `shell` whose offers `offer` answers. */
function nativeConnection(shell: ReturnType<typeof shellPeer>, offer: () => Promise<{ sdp?: unknown }>) {
  const noop = () => {};
  return new DesktopConnection({
    createPeer: () => new NativePeer(shell.bridge),
    offer,
    close: async () => undefined,
    onState: noop,
    onVideo: noop,
    onMessage: noop,
    onReset: noop,
    onConnected: noop,
  });
}

describe("desktop connection over the native peer", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    resetDecodableCodecs();
  });

  it("offers, answers, reports states, sends only on an open channel and closes the native session", async () => {
    const shell = shellPeer();
    const states: ConnectionState[] = [];
    const messages: unknown[] = [];
    const offers: [string, string][] = [];
    const conn = new DesktopConnection({
      createPeer: () => new NativePeer(shell.bridge),
      offer: async (sdp, quality) => {
        offers.push([sdp, quality]);
        return { sdp: "service-answer" };
      },
      close: async () => undefined,
      onState: (s) => states.push(s),
      onVideo: () => {},
      onMessage: (m) => messages.push(m),
      onReset: () => {},
      onConnected: () => {},
    });
    await conn.connect("fast");
    await settle();
    expect(offers).toEqual([["native-offer", "fast"]]);
    expect(shell.calls.slice(0, 4)).toEqual([
      ["create", { codecs: [] }],
      ["offer", { id: "peer-1", wait_ms: 2000 }],
      ["answer", { id: "peer-1", sdp: "service-answer" }],
      ["read", { id: "peer-1" }],
    ]);

    shell.emit("peer-1", "state", "connected");
    expect(conn.current.status).toBe("connected");
    conn.send({ t: "mm", x: 1, y: 2 });
    shell.emit("peer-1", "channel", "open");
    conn.send({ t: "mb", b: 1, down: true });
    shell.emit("peer-1", "message", '{"t":"clip","s":"x"}');
    shell.emit("peer-1", "message", "not json");
    await settle();
    expect(shell.calls.filter((c) => c[0] === "send")).toEqual([["send", { id: "peer-1", text: '{"t":"mb","b":1,"down":true}' }]]);
    expect(messages).toEqual([{ t: "clip", s: "x" }]);

    // A loss closes the native session at once and starts a new one after the first delay.
    shell.emit("peer-1", "state", "failed");
    expect(conn.current.status).toBe("disconnected");
    await settle();
    expect(shell.calls.at(-1)).toEqual(["close", { id: "peer-1" }]);
    await new Promise((r) => setTimeout(r, 600));
    await settle();
    expect(shell.calls).toContainEqual(["offer", { id: "peer-2", wait_ms: 2000 }]);
    // The old session's events do nothing.
    shell.emit("peer-1", "state", "connected");
    expect(conn.current.status).toBe("connecting");

    conn.stop();
    await settle();
    expect(shell.calls.at(-1)).toEqual(["close", { id: "peer-2" }]);
  });

  it("offers the codecs this web view decodes, H.264 profiles first", async () => {
    const supported = new Set(["avc1.42E01F", "avc1.64001F", "vp8", "vp09.00.10.08"]);
    vi.stubGlobal("VideoDecoder", { isConfigSupported: async (c: { codec: string }) => ({ supported: supported.has(c.codec) }) });
    const shell = shellPeer();
    const peer = new NativePeer(shell.bridge);
    await peer.offer(2000);
    expect(shell.calls[0]).toEqual(["create", { codecs: ["h264/42e01f", "h264/64001f", "vp8", "vp9"] }]);
    peer.close();
  });

  it("closes the native session at once when the service refuses the offer", async () => {
    const shell = shellPeer();
    const conn = nativeConnection(shell, async () => {
      throw Object.assign(new Error("桌面服务不可用"), { code: "desktop_unavailable" });
    });
    await conn.connect();
    await settle();
    expect(conn.current.error?.code).toBe("desktop_unavailable");
    expect(shell.calls.map((c) => c[0])).toEqual(["create", "offer", "close"]);
  });

  it("asks the shell for key frames while pictures are dropped, at most every 500 ms", async () => {
    vi.useFakeTimers();
    try {
      const shell = shellPeer();
      const peer = new NativePeer(shell.bridge);
      await peer.offer(2000);
      const asks = () => shell.calls.filter((c) => c[0] === "keyframe").length;
      const delta = { key: false, codec: "h264" as const, timestamp: 1, arrived: 0, data: new Uint8Array([0, 0, 1, 0x41]) };
      // No key frame yet: every picture is dropped.
      for (let i = 0; i < 10; i++) peer.video.push(delta);
      await vi.advanceTimersByTimeAsync(0);
      expect(shell.calls.filter((c) => c[0] === "keyframe")).toEqual([["keyframe", { id: "peer-1" }]]);
      await vi.advanceTimersByTimeAsync(400);
      peer.video.push(delta);
      await vi.advanceTimersByTimeAsync(0);
      expect(asks()).toBe(1);
      await vi.advanceTimersByTimeAsync(100);
      peer.video.push(delta);
      await vi.advanceTimersByTimeAsync(0);
      expect(asks()).toBe(2);
      peer.close();
      peer.video.push(delta);
      await vi.advanceTimersByTimeAsync(1000);
      expect(asks()).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the view's own text when the shell cannot make a session", async () => {
    const shell = shellPeer();
    (shell.bridge.peer as { create: () => Promise<unknown> }).create = () => Promise.reject("GStreamer could not be initialised");
    const conn = nativeConnection(shell, async () => ({ sdp: "x" }));
    await conn.connect();
    expect(conn.current.error).toEqual({ text: "无法建立桌面连接", code: "" });
  });
});
