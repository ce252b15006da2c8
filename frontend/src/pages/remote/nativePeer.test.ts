import { describe, expect, it } from "vitest";
import type { KavroBridge } from "@kavro-bridge";
import { type ConnectionState, DesktopConnection } from "./connection";
import { NativePeer, PEER_EVENT, avcCodec, readUnits } from "./nativePeer";

function units(list: { key: boolean; timestamp: number; data: number[] }[]): Uint8Array {
  const size = list.reduce((n, u) => n + 16 + u.data.length, 0);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  for (const u of list) {
    view.setUint32(at, u.data.length, true);
    view.setUint32(at + 4, u.key ? 1 : 0, true);
    view.setBigUint64(at + 8, BigInt(u.timestamp), true);
    out.set(u.data, at + 16);
    at += 16 + u.data.length;
  }
  return out;
}

describe("native peer's bytes", () => {
  it("splits a read into access units and ignores a cut-off tail", () => {
    const bytes = units([
      { key: true, timestamp: 33_333, data: [0, 0, 1, 0x67, 0x42, 0xe0, 0x1f] },
      { key: false, timestamp: 2 ** 40, data: [0, 0, 1, 0x41] },
    ]);
    expect(readUnits(bytes)).toEqual([
      { key: true, timestamp: 33_333, data: new Uint8Array([0, 0, 1, 0x67, 0x42, 0xe0, 0x1f]) },
      { key: false, timestamp: 2 ** 40, data: new Uint8Array([0, 0, 1, 0x41]) },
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
