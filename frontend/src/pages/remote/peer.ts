// The peer of the remote desktop as the connection logic uses it: an offer
// for receive-only video with the "ctrl" data channel, the service's answer,
// state changes, data-channel texts and the video it shows. The browser's
// RTCPeerConnection implements it here; the desktop shell's native peer in
// nativePeer.ts.
import { preferH264 } from "./input";

export type PeerState = "new" | "connecting" | "connected" | "disconnected" | "failed" | "closed";

/** The video a peer shows: a stream for the <video> element, or pictures the peer draws into a canvas. */
export type PeerVideo = { kind: "stream"; stream: MediaStream } | { kind: "canvas"; attach: (canvas: HTMLCanvasElement) => void };

export interface Peer {
  /** The local offer's SDP once ICE gathering is complete or `waitMs` has passed. */
  offer(waitMs: number): Promise<string>;
  answer(sdp: string): Promise<void>;
  /** Whether the data channel can send. */
  readonly channelOpen: boolean;
  send(text: string): void;
  close(): void;
  onstate: ((state: PeerState) => void) | null;
  onmessage: ((text: string) => void) | null;
  onvideo: ((video: PeerVideo) => void) | null;
}

function waitGathering(pc: RTCPeerConnection, ms: number): Promise<void> {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      pc.removeEventListener("icegatheringstatechange", check);
      resolve();
    };
    const check = () => pc.iceGatheringState === "complete" && done();
    const timer = setTimeout(done, ms);
    pc.addEventListener("icegatheringstatechange", check);
  });
}

/** The browser's peer connection as a remote-desktop peer. */
export class BrowserPeer implements Peer {
  onstate: ((state: PeerState) => void) | null = null;
  onmessage: ((text: string) => void) | null = null;
  onvideo: ((video: PeerVideo) => void) | null = null;
  private dc: RTCDataChannel;

  constructor(private pc: RTCPeerConnection) {
    const transceiver = pc.addTransceiver("video", { direction: "recvonly" });
    const caps = typeof RTCRtpReceiver !== "undefined" && RTCRtpReceiver.getCapabilities ? RTCRtpReceiver.getCapabilities("video") : null;
    if (caps?.codecs?.length && transceiver.setCodecPreferences) {
      try {
        transceiver.setCodecPreferences(preferH264(caps.codecs));
      } catch {
        // Keep the platform's order.
      }
    }
    const receiver = transceiver.receiver as RTCRtpReceiver & { playoutDelayHint?: number; jitterBufferTarget?: number };
    if ("playoutDelayHint" in receiver) receiver.playoutDelayHint = 0;
    if ("jitterBufferTarget" in receiver) receiver.jitterBufferTarget = 0;
    this.dc = pc.createDataChannel("ctrl");
    this.dc.onmessage = (e) => {
      if (typeof e.data === "string") this.onmessage?.(e.data);
    };
    pc.ontrack = (e) => this.onvideo?.({ kind: "stream", stream: e.streams[0] ?? new MediaStream([e.track]) });
    pc.onconnectionstatechange = () => this.onstate?.(pc.connectionState);
  }

  async offer(waitMs: number): Promise<string> {
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    await waitGathering(this.pc, waitMs);
    return this.pc.localDescription?.sdp ?? offer.sdp ?? "";
  }

  answer(sdp: string): Promise<void> {
    return this.pc.setRemoteDescription({ type: "answer", sdp });
  }

  get channelOpen(): boolean {
    return this.dc.readyState === "open";
  }

  send(text: string): void {
    this.dc.send(text);
  }

  close(): void {
    this.onstate = this.onmessage = this.onvideo = null;
    this.pc.close();
  }
}

/** The browser's peer, or null where the platform has none. */
export const browserPeer = (): Peer | null =>
  typeof window.RTCPeerConnection === "function" ? new BrowserPeer(new window.RTCPeerConnection()) : null;
