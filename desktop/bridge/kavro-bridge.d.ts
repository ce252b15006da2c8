// The script-side API that the desktop shell installs into its main window
// before any page script runs. The front end imports these declarations; in a
// plain browser `window.__KAVRO__` is absent.

export interface KavroInvokeOptions {
  /** Request headers for the raw-body form (e.g. `x-filename` for save_file_as). */
  headers?: Record<string, string>;
}

/** A progress channel: pass it inside a command's arguments; native code sends
 *  messages on it while the command runs. It serialises (toJSON) to the text
 *  "__kavro_channel__:" followed by its id. */
export interface KavroChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

export interface KavroEvent<T = unknown> {
  event: string;
  payload: T;
}

export type KavroUnlisten = () => void;

export interface KavroHttpInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string | Uint8Array | ArrayBuffer | null;
  signal?: AbortSignal;
  /** Seconds before the request fails. */
  timeout?: number;
}

export interface KavroDialogFilter {
  name: string;
  extensions: string[];
}

export interface KavroBridge {
  /**
   * Calls a named native command. `args` is one JSON object, or the raw body
   * (bytes) of a command that takes one. Resolves to the command's JSON value;
   * rejects with the command's error text (a string).
   */
  invoke<T = unknown>(
    command: string,
    args?: Record<string, unknown> | Uint8Array | ArrayBuffer,
    options?: KavroInvokeOptions,
  ): Promise<T>;

  /** Subscribes to a native event; resolves to the function that unsubscribes. */
  listen<T = unknown>(event: string, handler: (event: KavroEvent<T>) => void): Promise<KavroUnlisten>;

  /** Makes a progress channel. */
  channel<T = unknown>(onmessage: (message: T) => void): KavroChannel<T>;

  /** Built-in modules that the page calls directly. */
  http: {
    /** Fetch limited to the shell's URL allow-list (https to any host, plain
     *  http to 127.0.0.1 and localhost on any port; every redirect is checked
     *  too); the body is streamed. A refused address rejects with
     *  "url not allowed: <url>". */
    fetch(url: string, init?: KavroHttpInit): Promise<Response>;
  };
  dialog: {
    open(options?: {
      title?: string;
      multiple?: boolean;
      directory?: boolean;
      defaultPath?: string;
      filters?: KavroDialogFilter[];
    }): Promise<string | string[] | null>;
    save(options?: { title?: string; defaultPath?: string; filters?: KavroDialogFilter[] }): Promise<string | null>;
    message(text: string, options?: { title?: string; kind?: "info" | "warning" | "error" }): Promise<void>;
    confirm(text: string, options?: { title?: string; okLabel?: string; cancelLabel?: string }): Promise<boolean>;
  };
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<"granted" | "denied">;
    send(options: { title: string; body?: string }): void;
  };
  /** The native WebRTC peer of the remote desktop, for a web view without
   *  RTCPeerConnection: one session receiving one video and carrying the
   *  "ctrl" data channel; it belongs to the page that created it and closes
   *  when that page goes away. States and messages arrive as the event
   *  "peer://event" ({id, kind: "state" | "channel" | "message", value}). */
  peer: {
    /** `codecs`: the video codecs the page decodes, most wanted first:
     *  "h264/<profile-level-id>" (such as "h264/42e01f"), "vp8", "vp9", "av1". */
    create(args?: { codecs?: string[] }): Promise<{ id: string }>;
    /** The local offer once ICE gathering is complete or `wait_ms` passed. */
    offer(args: { id: string; wait_ms: number }): Promise<{ sdp: string }>;
    answer(args: { id: string; sdp: string }): Promise<null>;
    send(args: { id: string; text: string }): Promise<null>;
    /** The next access units (each: u32 size, u32 flags (bit 0: key; bits 8
     *  to 15: codec, 0 H.264, 1 VP8, 2 VP9, 3 AV1), u64 timestamp in µs, u64
     *  arrival in µs since the epoch, little-endian, then the bytes), waiting
     *  until there are some; null once the session is closed. */
    read(args: { id: string }): Promise<Uint8Array | null>;
    /** The page dropped pictures: asks the sender for a key frame. */
    keyframe(args: { id: string }): Promise<null>;
    close(args: { id: string }): Promise<null>;
  };
  window: {
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    isMaximized(): Promise<boolean>;
    close(): Promise<void>;
    startDragging(): Promise<void>;
    /** Asks the desktop to draw the user to the window (the taskbar entry is
     *  marked) until the window gains the focus; nothing while it has it. */
    requestUserAttention(level: "critical" | "informational"): Promise<void>;
  };
}

declare global {
  interface Window {
    __KAVRO__?: KavroBridge;
  }
}
