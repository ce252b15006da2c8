// The remote desktop's WebRTC session over a peer (the browser's or the
// desktop shell's): a receive-only video and the "ctrl" data channel, the
// offer posted to the service, reconnects after losses, and a generation
// counter so that callbacks of a superseded attempt do nothing.
// The keyboard encoder turns key, text and paste events into control messages.
import { errorText } from "../../lib/errors";
import { type Modifier, MODIFIERS, isCharacterKey, keysym, reconnectDelay, typedPieces } from "./input";
import type { Peer, PeerState, PeerVideo } from "./peer";

export const TEXT_CONNECT_FAILED = "无法建立桌面连接";
export const GATHER_MS = 2000;
export const SLOW_ANSWER_MS = 1500;

export type Status = "connecting" | "connected" | "disconnected";

export interface ConnectionState {
  status: Status;
  ended: boolean;
  error: { text: string; code: string } | null;
  slow: boolean;
}

export interface ConnectionDeps {
  /** A new peer, or null where the platform has none. */
  createPeer: () => Peer | null;
  offer: (sdp: string, quality: string) => Promise<{ sdp?: unknown }>;
  close: () => Promise<unknown>;
  onState: (s: ConnectionState) => void;
  onVideo: (video: PeerVideo) => void;
  onMessage: (msg: Record<string, unknown>) => void;
  /** The attempt started over: pressed keys are forgotten. */
  onReset: () => void;
  onConnected: () => void;
}

export class DesktopConnection {
  private gen = 0;
  private pc: Peer | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private reconnects = 0;
  private quality = "balanced";
  private state: ConnectionState = { status: "connecting", ended: false, error: null, slow: false };

  constructor(private deps: ConnectionDeps) {}

  private set(change: Partial<ConnectionState>) {
    this.state = { ...this.state, ...change };
    this.deps.onState(this.state);
  }

  /** Closes the current attempt: later callbacks of it become no-ops. */
  private drop() {
    this.gen++;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.deps.onReset();
    const pc = this.pc;
    this.pc = null;
    try {
      pc?.close();
    } catch {
      // Already closed.
    }
  }

  /**
   * Ends the current attempt's peer at once (a refused or failed attempt, a
   * loss): its session on the platform (the shell's native one included)
   * does not wait for the next attempt or for the view to close.
   */
  private release() {
    const pc = this.pc;
    this.pc = null;
    try {
      pc?.close();
    } catch {
      // Already closed.
    }
  }

  /** Starts an attempt (also every reconnect, quality change and retry). */
  async connect(quality = this.quality): Promise<void> {
    this.quality = quality;
    this.drop();
    const gen = this.gen;
    this.set({ status: "connecting", ended: false, error: null, slow: false });
    try {
      const pc = this.deps.createPeer();
      if (!pc) throw new Error("RTCPeerConnection is missing");
      this.pc = pc;
      pc.onmessage = (text) => {
        if (gen !== this.gen) return;
        try {
          const msg = JSON.parse(text) as unknown;
          if (msg && typeof msg === "object" && !Array.isArray(msg)) this.deps.onMessage(msg as Record<string, unknown>);
        } catch {
          // Unparsable messages are ignored.
        }
      };
      pc.onvideo = (video) => gen === this.gen && this.deps.onVideo(video);
      pc.onstate = (s) => this.changed(gen, s);
      const sdp = await pc.offer(GATHER_MS);
      if (gen !== this.gen) return;
      const slow = setTimeout(() => gen === this.gen && this.set({ slow: true }), SLOW_ANSWER_MS);
      let answer: { sdp?: unknown };
      try {
        answer = await this.deps.offer(sdp, quality);
      } finally {
        clearTimeout(slow);
      }
      if (gen !== this.gen) {
        void this.deps.close().catch(() => undefined);
        return;
      }
      this.set({ slow: false });
      await pc.answer(typeof answer.sdp === "string" ? answer.sdp : "");
    } catch (err) {
      if (gen !== this.gen) return;
      this.release();
      const code = (err as { code?: unknown })?.code;
      this.set({ slow: false, error: { text: errorText(err, TEXT_CONNECT_FAILED), code: typeof code === "string" ? code : "" } });
    }
  }

  private changed(gen: number, s: PeerState) {
    if (gen !== this.gen) return;
    if (s === "connected") {
      this.reconnects = 0;
      this.set({ status: "connected" });
      this.deps.onConnected();
    } else if (s === "failed" || s === "disconnected" || s === "closed") {
      this.release();
      this.set({ status: "disconnected" });
      const delay = reconnectDelay(this.reconnects);
      if (delay === null) {
        this.drop();
        this.set({ ended: true });
        return;
      }
      this.reconnects++;
      clearTimeout(this.timer);
      this.timer = setTimeout(() => void this.connect(), delay);
    }
  }

  /** A user's reconnect or retry starts counting losses anew. */
  retry(quality = this.quality): Promise<void> {
    this.reconnects = 0;
    return this.connect(quality);
  }

  get current(): ConnectionState {
    return this.state;
  }

  send(msg: Record<string, unknown>): void {
    if (this.pc?.channelOpen) this.pc.send(JSON.stringify(msg));
  }

  /** Leaves the session for good. */
  stop(): void {
    this.drop();
  }
}

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
}

const MOD_FLAG: Record<Modifier, keyof KeyLike> = { Alt: "altKey", Control: "ctrlKey", Shift: "shiftKey", Meta: "metaKey" };
const IGNORED = new Set(["Process", "Dead", "Unidentified"]);

/**
 * Keys pressed on the remote side by physical key code, and the swallowed
 * key-ups of the paste shortcut. `keyDown` answers whether the event was
 * taken (its default is then prevented).
 */
export class KeyboardEncoder {
  readonly pressed = new Map<string, number>();
  private swallowed = new Set<string>();

  constructor(private send: (msg: Record<string, unknown>) => void) {}

  private isDown(mod: Modifier): boolean {
    return [...this.pressed.values()].includes(keysym(mod)!);
  }

  /** Releases recorded modifiers whose flag the event no longer carries. */
  syncModifiers(e: Pick<KeyLike, "altKey" | "ctrlKey" | "shiftKey" | "metaKey">): void {
    for (const mod of MODIFIERS) {
      if (e[MOD_FLAG[mod] as "altKey"]) continue;
      const ks = keysym(mod)!;
      for (const [code, sym] of [...this.pressed]) {
        if (sym !== ks) continue;
        this.send({ t: "key", ks, down: false });
        this.pressed.delete(code);
      }
    }
  }

  keyDown(e: KeyLike): boolean {
    if (e.isComposing || IGNORED.has(e.key)) return false;
    this.syncModifiers(e);
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "v") {
      this.swallowed.add(e.code);
      return false;
    }
    if (isCharacterKey(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) return false;
    const ks = keysym(e.key);
    if (ks === null) return false;
    this.pressed.set(e.code, ks);
    this.send({ t: "key", ks, down: true });
    return true;
  }

  keyUp(e: KeyLike): void {
    if (this.swallowed.delete(e.code)) return;
    const ks = this.pressed.get(e.code);
    if (ks === undefined) return;
    this.send({ t: "key", ks, down: false });
    this.pressed.delete(e.code);
  }

  text(s: string): void {
    for (const piece of typedPieces(s, this.isDown("Shift"))) {
      if ("key" in piece) {
        this.send({ t: "key", ks: piece.key, down: true });
        this.send({ t: "key", ks: piece.key, down: false });
      } else {
        this.send({ t: "text", s: piece.text });
      }
    }
  }

  compositionEnd(s: string): void {
    if (s) this.send({ t: "text", s });
  }

  paste(s: string): void {
    const meta = keysym("Meta")!;
    for (const [code, sym] of [...this.pressed]) {
      if (sym !== meta) continue;
      this.send({ t: "key", ks: meta, down: false });
      this.pressed.delete(code);
    }
    this.send({ t: "paste", s, ctrl: this.isDown("Control") });
  }

  releaseAll(): void {
    for (const ks of this.pressed.values()) this.send({ t: "key", ks, down: false });
    this.pressed.clear();
  }

  /** Forgets every record without sending (a new connection). */
  clear(): void {
    this.pressed.clear();
    this.swallowed.clear();
  }
}
