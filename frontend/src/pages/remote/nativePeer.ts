// The desktop shell's native WebRTC peer (`__KAVRO__.peer`) for web views
// without RTCPeerConnection: the shell receives the video and hands on its
// encoded pictures, which are decoded here with WebCodecs and drawn into a
// canvas in the <video> element's place.
import type { KavroBridge } from "@kavro-bridge";
import { desktopBridge } from "../../lib/bridge";
import { TEXT_CONNECT_FAILED } from "./connection";
import type { Peer, PeerState, PeerVideo } from "./peer";

export const PEER_EVENT = "peer://event";
const HEADER = 24;
/** Pictures waiting to be decoded beyond which the rest up to the next key frame is skipped. */
const MAX_DECODE_QUEUE = 30;
/** The least time between two key-frame requests of one session (the shell spaces them out too). */
export const KEY_REQUEST_MS = 500;

interface PeerEvent {
  id: string;
  kind: "state" | "channel" | "message";
  value: string;
}

/** The codecs of a unit's flags (bits 8 to 15), by number. */
const UNIT_CODECS = ["h264", "vp8", "vp9", "av1"] as const;
export type UnitCodec = (typeof UNIT_CODECS)[number];

export interface EncodedUnit {
  key: boolean;
  /** H.264 units are in Annex B form; null: a codec this page does not know. */
  codec: UnitCodec | null;
  /** Microseconds. */
  timestamp: number;
  /** When the shell took it off the network: microseconds since the epoch. */
  arrived: number;
  data: Uint8Array;
}

/** The access units of one read: each a 24-byte header (size, flags (bit 0 key, bits 8 to 15 codec), timestamp, arrival; little-endian) and its bytes. */
export function readUnits(bytes: Uint8Array): EncodedUnit[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out: EncodedUnit[] = [];
  for (let at = 0; at + HEADER <= bytes.byteLength; ) {
    const size = view.getUint32(at, true);
    const flags = view.getUint32(at + 4, true);
    const timestamp = Number(view.getBigUint64(at + 8, true));
    const arrived = Number(view.getBigUint64(at + 16, true));
    at += HEADER;
    if (at + size > bytes.byteLength) break;
    const codec = UNIT_CODECS[(flags >>> 8) & 0xff] ?? null;
    out.push({ key: (flags & 1) === 1, codec, timestamp, arrived, data: bytes.subarray(at, at + size) });
    at += size;
  }
  return out;
}

const hex = (n: number) => n.toString(16).toUpperCase().padStart(2, "0");

/** The codec string ("avc1.PPCCLL") of an H.264 access unit in Annex B form, from its SPS; null without one. */
export function avcCodec(unit: Uint8Array): string | null {
  for (let i = 0; i + 6 < unit.length; i++) {
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1 && (unit[i + 3] & 0x1f) === 7) {
      return `avc1.${hex(unit[i + 4])}${hex(unit[i + 5])}${hex(unit[i + 6])}`;
    }
  }
  return null;
}

/**
 * The WebCodecs codec string that decodes a key frame: H.264 from its SPS,
 * VP9 with the profile of its frame header, AV1 in main profile; null when
 * the unit does not say.
 */
export function unitCodec(unit: Pick<EncodedUnit, "codec" | "data">): string | null {
  switch (unit.codec) {
    case "h264":
      return avcCodec(unit.data);
    case "vp8":
      return "vp8";
    case "vp9": {
      // The frame marker (2 bits), then the profile's low and high bit.
      const b = unit.data[0];
      if (b === undefined || b >> 6 !== 2) return null;
      const profile = ((b >> 5) & 1) | (((b >> 4) & 1) << 1);
      return `vp09.0${profile}.10.${profile >= 2 ? "10" : "08"}`;
    }
    case "av1":
      return "av01.0.08M.08";
    default:
      return null;
  }
}

/** The codecs the shell's offer may carry, most wanted first, each with the WebCodecs configuration that decodes it. */
const OFFERED: [offer: string, codec: string][] = [
  ["h264/42e01f", "avc1.42E01F"],
  ["h264/42001f", "avc1.42001F"],
  ["h264/4d001f", "avc1.4D001F"],
  ["h264/64001f", "avc1.64001F"],
  ["vp8", "vp8"],
  ["vp9", "vp09.00.10.08"],
  ["av1", "av01.0.08M.08"],
];

let decodable: Promise<string[]> | null = null;

/** The codecs of the offer that this web view decodes with WebCodecs (asked once). */
export function decodableCodecs(): Promise<string[]> {
  decodable ??= (async () => {
    if (typeof VideoDecoder === "undefined" || !VideoDecoder.isConfigSupported) return [];
    const supported = await Promise.all(
      OFFERED.map(([, codec]) =>
        VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true }).then(
          (r) => r.supported === true,
          () => false,
        ),
      ),
    );
    return OFFERED.filter((_, i) => supported[i]).map(([offer]) => offer);
  })();
  return decodable;
}

/** Forgets the codecs asked before (tests). */
export function resetDecodableCodecs(): void {
  decodable = null;
}

/**
 * Decodes access units and draws the pictures into the attached canvas, sized
 * to the picture. A picture is drawn in a task of its own after the decoder's
 * output: pictures decoded meanwhile replace the one waiting, so that when
 * the page cannot draw (and show) every picture it draws the newest instead
 * of falling behind, and the decoder is never held up by drawing.
 */
export class CanvasVideo {
  private canvas: HTMLCanvasElement | null = null;
  private context: CanvasRenderingContext2D | null = null;
  private decoder: VideoDecoder | null = null;
  private codec = "";
  private needKey = true;
  private waiting: VideoFrame | null = null;
  private tick: MessageChannel | null = null;
  /** Called after each picture is drawn, with its timestamp (µs). */
  ondraw: ((timestamp: number) => void) | null = null;
  /**
   * Called whenever a picture is dropped (it cannot be decoded: a key frame
   * is missing, the decoder failed or fell too far behind): drawing goes on
   * from the next key frame, which the sender is to be asked for.
   */
  onkeyframe: (() => void) | null = null;

  attach(canvas: HTMLCanvasElement): void {
    this.canvas = canvas;
    // Opaque: the compositor copies the picture instead of blending it.
    // Kept in memory, off the GPU: WebKitGTK accelerates a 2D canvas unless
    // it is to be read back often, and with decoded pictures drawn into an
    // accelerated canvas the web process's compositor crashed now and then in
    // Mesa's software GL driver. The picture is copied once either way; the
    // compositor uploads the canvas's pixels itself.
    this.context = canvas.getContext("2d", { alpha: false, willReadFrequently: true });
  }

  private reset() {
    try {
      this.decoder?.close();
    } catch {
      // Closed already.
    }
    this.decoder = null;
    this.codec = "";
    this.needKey = true;
    this.waiting?.close();
    this.waiting = null;
  }

  private dropped() {
    this.needKey = true;
    this.onkeyframe?.();
  }

  push(unit: EncodedUnit): void {
    if (this.needKey && !unit.key) return this.dropped();
    if (unit.key) {
      const codec = unitCodec(unit);
      if (!codec) return this.dropped();
      if (!this.decoder || this.decoder.state === "closed" || codec !== this.codec) {
        this.reset();
        try {
          this.decoder = new VideoDecoder({ output: (frame) => this.decoded(frame), error: () => this.failed() });
          this.decoder.configure({ codec, optimizeForLatency: true });
          this.codec = codec;
        } catch {
          this.reset();
          return this.dropped();
        }
      }
    }
    const decoder = this.decoder;
    if (!decoder || decoder.state !== "configured") return this.dropped();
    if (!unit.key && decoder.decodeQueueSize > MAX_DECODE_QUEUE) return this.dropped();
    try {
      decoder.decode(new EncodedVideoChunk({ type: unit.key ? "key" : "delta", timestamp: unit.timestamp, data: unit.data }));
      this.needKey = false;
    } catch {
      this.reset();
      this.dropped();
    }
  }

  /** The decoder failed: it starts again at the next key frame. */
  private failed() {
    this.reset();
    this.dropped();
  }

  private decoded(frame: VideoFrame) {
    if (!this.canvas) {
      frame.close();
      return;
    }
    const drawing = this.waiting !== null;
    this.waiting?.close();
    this.waiting = frame;
    if (drawing) return;
    if (!this.tick) {
      this.tick = new MessageChannel();
      this.tick.port1.onmessage = () => this.draw();
    }
    this.tick.port2.postMessage(null);
  }

  private draw() {
    const frame = this.waiting;
    this.waiting = null;
    if (!frame) return;
    const c = this.canvas;
    const timestamp = frame.timestamp;
    try {
      if (c) {
        if (c.width !== frame.displayWidth) c.width = frame.displayWidth;
        if (c.height !== frame.displayHeight) c.height = frame.displayHeight;
        this.context?.drawImage(frame, 0, 0);
      }
    } finally {
      frame.close();
    }
    if (c) this.ondraw?.(timestamp);
  }

  close(): void {
    this.reset();
    this.canvas = null;
    this.context = null;
    this.tick?.port1.close();
    this.tick = null;
  }
}

const peers = new Map<string, NativePeer>();
const listening = new WeakMap<KavroBridge, Promise<unknown>>();

/** One subscription per bridge hands each event to its peer. */
function listenEvents(bridge: KavroBridge): Promise<unknown> {
  let l = listening.get(bridge);
  if (!l) {
    l = bridge.listen<PeerEvent>(PEER_EVENT, (e) => peers.get(e.payload.id)?.event(e.payload));
    listening.set(bridge, l);
  }
  return l;
}

/** Failures of the native side show the view's own text. */
const failed = () => new Error(TEXT_CONNECT_FAILED);

export class NativePeer implements Peer {
  onstate: ((state: PeerState) => void) | null = null;
  onmessage: ((text: string) => void) | null = null;
  onvideo: ((video: PeerVideo) => void) | null = null;
  channelOpen = false;
  readonly video = new CanvasVideo();
  private closed = false;
  private id: Promise<string>;

  private keyRequested = -Infinity;

  constructor(private bridge: KavroBridge) {
    this.id = listenEvents(bridge)
      .then(() => decodableCodecs())
      .then((codecs) => bridge.peer.create({ codecs }))
      .then(({ id }) => {
        peers.set(id, this);
        return id;
      });
    this.id.catch(() => undefined);
    this.video.onkeyframe = () => this.askKeyFrame();
  }

  /** Asks the sender for a key frame, at most every KEY_REQUEST_MS. */
  private askKeyFrame() {
    const now = performance.now();
    if (this.closed || now - this.keyRequested < KEY_REQUEST_MS) return;
    this.keyRequested = now;
    void this.id.then((id) => this.bridge.peer.keyframe({ id })).catch(() => undefined);
  }

  event(e: PeerEvent): void {
    if (this.closed) return;
    if (e.kind === "state") this.onstate?.(e.value as PeerState);
    else if (e.kind === "channel") this.channelOpen = e.value === "open";
    else if (e.kind === "message") this.onmessage?.(e.value);
  }

  async offer(waitMs: number): Promise<string> {
    try {
      const id = await this.id;
      return (await this.bridge.peer.offer({ id, wait_ms: waitMs })).sdp;
    } catch {
      throw failed();
    }
  }

  async answer(sdp: string): Promise<void> {
    let id: string;
    try {
      id = await this.id;
      await this.bridge.peer.answer({ id, sdp });
    } catch {
      throw failed();
    }
    this.onvideo?.({ kind: "canvas", attach: (canvas) => this.video.attach(canvas) });
    void this.pump(id);
  }

  /** Reads the encoded pictures as they come until the session ends. */
  private async pump(id: string): Promise<void> {
    while (!this.closed) {
      let bytes: Uint8Array | null;
      try {
        bytes = await this.bridge.peer.read({ id });
      } catch {
        return;
      }
      if (!bytes || this.closed) return;
      for (const unit of readUnits(bytes)) this.video.push(unit);
    }
  }

  send(text: string): void {
    void this.id.then((id) => this.bridge.peer.send({ id, text })).catch(() => undefined);
  }

  private end(id: string) {
    peers.delete(id);
    void this.bridge.peer.close({ id }).catch(() => undefined);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.channelOpen = false;
    this.onstate = this.onmessage = this.onvideo = null;
    this.video.close();
    void this.id.then((id) => this.end(id)).catch(() => undefined);
  }
}

/** Whether this page uses the shell's native peer: the web view has no RTCPeerConnection and the shell offers one. */
export const usesNativePeer = (): boolean => typeof window.RTCPeerConnection !== "function" && !!desktopBridge()?.peer;

/** The shell's native peer, or null without one. */
export function nativePeer(): Peer | null {
  const bridge = desktopBridge();
  return bridge?.peer ? new NativePeer(bridge) : null;
}
