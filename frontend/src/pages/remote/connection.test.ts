import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type ConnectionState, DesktopConnection, KeyboardEncoder, type KeyLike } from "./connection";
import { BrowserPeer } from "./peer";

/** A peer connection stand-in whose connection state the test drives. */
class StubPeer extends EventTarget {
  connectionState: RTCPeerConnectionState = "new";
  iceGatheringState: RTCIceGatheringState = "complete";
  localDescription: { sdp: string } | null = null;
  remote: unknown = null;
  closed = false;
  onconnectionstatechange: (() => void) | null = null;
  ontrack: unknown = null;
  addTransceiver() {
    return { receiver: {}, setCodecPreferences: undefined };
  }
  createDataChannel() {
    return { readyState: "connecting", send() {}, onmessage: null };
  }
  async createOffer() {
    return { type: "offer", sdp: "offer-sdp" };
  }
  async setLocalDescription(d: { sdp: string }) {
    this.localDescription = d;
  }
  async setRemoteDescription(d: unknown) {
    this.remote = d;
  }
  close() {
    this.closed = true;
  }
  drive(s: RTCPeerConnectionState) {
    this.connectionState = s;
    this.onconnectionstatechange?.();
  }
}

function setup(offer: (sdp: string) => Promise<{ sdp?: unknown }> = async () => ({ sdp: "answer-sdp" })) {
  const peers: StubPeer[] = [];
  const states: ConnectionState[] = [];
  const closes: number[] = [];
  const conn = new DesktopConnection({
    createPeer: () => {
      const p = new StubPeer();
      peers.push(p);
      return new BrowserPeer(p as unknown as RTCPeerConnection);
    },
    offer: (sdp) => offer(sdp),
    close: async () => void closes.push(1),
    onState: (s) => states.push(s),
    onVideo: () => {},
    onMessage: () => {},
    onReset: () => {},
    onConnected: () => {},
  });
  return { conn, peers, states, closes };
}

describe("desktop connection", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it("reconnects five times after losses in a row and ends at the sixth", async () => {
    const { conn, peers } = setup();
    await conn.connect("hd");
    expect(peers[0].remote).toEqual({ type: "answer", sdp: "answer-sdp" });
    peers[0].drive("connected");
    const waits: number[] = [];
    for (let loss = 1; loss <= 5; loss++) {
      const before = peers.length;
      peers[peers.length - 1].drive("failed");
      // The lost peer is closed at once, not when the next attempt starts.
      expect(peers[peers.length - 1].closed).toBe(true);
      const start = Date.now();
      while (peers.length === before) await vi.advanceTimersByTimeAsync(100);
      waits.push(Math.round((Date.now() - start) / 100) * 100);
      expect(conn.current).toMatchObject({ status: "connecting", ended: false });
    }
    expect(waits).toEqual([500, 3000, 3000, 3000, 3000]);
    peers[peers.length - 1].drive("disconnected");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(peers).toHaveLength(6);
    expect(peers[5].closed).toBe(true);
    expect(conn.current).toMatchObject({ status: "disconnected", ended: true });
  });

  it("a connection between losses starts the count anew", async () => {
    const { conn, peers } = setup();
    await conn.connect();
    for (let i = 0; i < 8; i++) {
      peers[peers.length - 1].drive("connected");
      peers[peers.length - 1].drive("disconnected");
      await vi.advanceTimersByTimeAsync(600);
    }
    expect(peers).toHaveLength(9);
    expect(conn.current.ended).toBe(false);
  });

  it("an answer for a superseded attempt closes that session on the service", async () => {
    let release: (v: { sdp: string }) => void = () => {};
    const { conn, peers, closes } = setup(() => new Promise((r) => (release = r)));
    const first = conn.connect();
    await vi.advanceTimersByTimeAsync(0);
    conn.stop();
    release({ sdp: "late" });
    await first;
    expect(closes).toHaveLength(1);
    expect(peers[0].remote).toBeNull();
  });

  it("shows an offer failure with the default text and closes its peer, and a missing peer connection the same", async () => {
    const failing = setup(async () => {
      throw new Error("boom");
    });
    await failing.conn.connect();
    expect(failing.conn.current.error).toEqual({ text: "无法建立桌面连接", code: "" });
    // The refused attempt's peer is closed at once.
    expect(failing.peers[0].closed).toBe(true);
    const noop = () => {};
    const missing = new DesktopConnection({
      createPeer: () => null,
      offer: async () => ({}),
      close: async () => undefined,
      onState: noop,
      onVideo: noop,
      onMessage: noop,
      onReset: noop,
      onConnected: noop,
    });
    await missing.connect();
    expect(missing.current.error?.text).toBe("无法建立桌面连接");
  });
});

const key = (key: string, code: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

describe("keyboard encoder", () => {
  function run(steps: (k: KeyboardEncoder) => void) {
    const sent: Record<string, unknown>[] = [];
    const k = new KeyboardEncoder((m) => sent.push(m));
    steps(k);
    return sent;
  }

  it("Ctrl+V sends one paste and no key events for V, and no stray key-up", () => {
    const sent = run((k) => {
      k.keyDown(key("Control", "ControlLeft", { ctrlKey: true }));
      k.keyDown(key("v", "KeyV", { ctrlKey: true }));
      k.paste("剪贴板");
      k.keyUp(key("v", "KeyV", { ctrlKey: true }));
      k.keyUp(key("Control", "ControlLeft"));
    });
    expect(sent).toEqual([
      { t: "key", ks: 65507, down: true },
      { t: "paste", s: "剪贴板", ctrl: true },
      { t: "key", ks: 65507, down: false },
    ]);
  });

  it("typing A with Shift held sends keys, without a recorded Shift sends text", () => {
    const held = run((k) => {
      expect(k.keyDown(key("Shift", "ShiftLeft", { shiftKey: true }))).toBe(true);
      expect(k.keyDown(key("A", "KeyA", { shiftKey: true }))).toBe(false);
      k.text("A");
      k.keyUp(key("A", "KeyA", { shiftKey: true }));
      k.keyUp(key("Shift", "ShiftLeft"));
    });
    expect(held).toEqual([
      { t: "key", ks: 65505, down: true },
      { t: "key", ks: 65, down: true },
      { t: "key", ks: 65, down: false },
      { t: "key", ks: 65505, down: false },
    ]);
    expect(run((k) => k.text("A"))).toEqual([{ t: "text", s: "A" }]);
  });

  it("releases a stale modifier before the next key, and everything on blur", () => {
    const sent = run((k) => {
      k.keyDown(key("Alt", "AltLeft", { altKey: true }));
      k.keyDown(key("Meta", "MetaLeft", { metaKey: true }));
      k.keyDown(key("Enter", "Enter", { metaKey: true }));
      k.releaseAll();
    });
    expect(sent).toEqual([
      { t: "key", ks: 65513, down: true },
      { t: "key", ks: 65513, down: false },
      { t: "key", ks: 65515, down: true },
      { t: "key", ks: 65293, down: true },
      { t: "key", ks: 65515, down: false },
      { t: "key", ks: 65293, down: false },
    ]);
  });

  it("ignores composition, dead and unknown keys, and key-ups never pressed", () => {
    const sent = run((k) => {
      k.keyDown(key("a", "KeyA", { isComposing: true }));
      k.keyDown(key("Dead", "Quote"));
      k.keyDown(key("Process", "KeyB"));
      k.keyDown(key("MediaPlayPause", "MediaPlayPause"));
      k.keyUp(key("x", "KeyX"));
      k.compositionEnd("你好");
    });
    expect(sent).toEqual([{ t: "text", s: "你好" }]);
  });
});
