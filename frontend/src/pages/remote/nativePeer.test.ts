import { afterEach, describe, expect, it, vi } from "vitest";
import type { KavroBridge } from "@kavro-bridge";
import { type ConnectionState, DesktopConnection } from "./connection";
import { CanvasVideo, NativePeer, PEER_EVENT, avcCodec, readUnits } from "./nativePeer";

function units(list: { key: boolean; timestamp: number; arrived: number; data: number[] }[]): Uint8Array {
  const size = list.reduce((n, u) => n + 24 + u.data.length, 0);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  for (const u of list) {
    view.setUint32(at, u.data.length, true);
    view.setUint32(at + 4, u.key ? 1 : 0, true);
    view.setBigUint64(at + 8, BigInt(u.timestamp), true);
    view.setBigUint64(at + 16, BigInt(u.arrived), true);
    out.set(u.data, at + 24);
    at += 24 + u.data.length;
  }
  return out;
}

describe("native peer's bytes", () => {
  it("splits a read into access units and ignores a cut-off tail", () => {
    const bytes = units([
      { key: true, timestamp: 33_333, arrived: 1_765_000_000_000_001, data: [0, 0, 1, 0x67, 0x42, 0xe0, 0x1f] },
      { key: false, timestamp: 2 ** 40, arrived: 1_765_000_000_040_000, data: [0, 0, 1, 0x41] },
    ]);
    expect(readUnits(bytes)).toEqual([
      { key: true, timestamp: 33_333, arrived: 1_765_000_000_000_001, data: new Uint8Array([0, 0, 1, 0x67, 0x42, 0xe0, 0x1f]) },
      { key: false, timestamp: 2 ** 40, arrived: 1_765_000_000_040_000, data: new Uint8Array([0, 0, 1, 0x41]) },
    ]);
    expect(readUnits(bytes.subarray(0, bytes.length - 1))).toHaveLength(1);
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

  /** A canvas video whose decoder is a stand-in that the test makes put out pictures. */
  function video() {
    let output: (frame: FakeFrame) => void = () => {};
    vi.stubGlobal(
      "VideoDecoder",
      class {
        state = "unconfigured";
        decodeQueueSize = 0;
        constructor(init: { output: (frame: FakeFrame) => void }) {
          output = init.output;
        }
        configure() {
          this.state = "configured";
        }
        decode() {}
        close() {
          this.state = "closed";
        }
      },
    );
    vi.stubGlobal("EncodedVideoChunk", class {});
    const drawn: number[] = [];
    const canvas = {
      width: 0,
      height: 0,
      getContext: () => ({ drawImage: (frame: FakeFrame) => drawn.push(frame.timestamp) }),
    } as unknown as HTMLCanvasElement;
    const v = new CanvasVideo();
    v.attach(canvas);
    v.push({ key: true, timestamp: 0, arrived: 0, data: new Uint8Array([0, 0, 1, 0x67, 0x42, 0xe0, 0x1f]) });
    return { v, canvas, drawn, output: (ts: number) => {
      const f = new FakeFrame(ts);
      output(f);
      return f;
    } };
  }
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
      close: op("close"),
    },
  } as unknown as KavroBridge;
  const emit = (id: string, kind: string, value: string) => listener?.({ event: PEER_EVENT, payload: { id, kind, value } });
  return { bridge, calls, emit };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("desktop connection over the native peer", () => {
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
      ["create"],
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

    // A loss starts a new native session after the first delay; the old one is closed.
    shell.emit("peer-1", "state", "failed");
    expect(conn.current.status).toBe("disconnected");
    await new Promise((r) => setTimeout(r, 600));
    await settle();
    expect(shell.calls).toContainEqual(["close", { id: "peer-1" }]);
    expect(shell.calls).toContainEqual(["offer", { id: "peer-2", wait_ms: 2000 }]);
    // The old session's events do nothing.
    shell.emit("peer-1", "state", "connected");
    expect(conn.current.status).toBe("connecting");

    conn.stop();
    await settle();
    expect(shell.calls.at(-1)).toEqual(["close", { id: "peer-2" }]);
  });

  it("shows the view's own text when the shell cannot make a session", async () => {
    const shell = shellPeer();
    (shell.bridge.peer as { create: () => Promise<unknown> }).create = () => Promise.reject("GStreamer could not be initialised");
    const conn = new DesktopConnection({
      createPeer: () => new NativePeer(shell.bridge),
      offer: async () => ({ sdp: "x" }),
      close: async () => undefined,
      onState: () => {},
      onVideo: () => {},
      onMessage: () => {},
      onReset: () => {},
      onConnected: () => {},
    });
    await conn.connect();
    expect(conn.current.error).toEqual({ text: "无法建立桌面连接", code: "" });
  });
});
