// The remote desktop dialog: an AI employee's cloud browser shown live, with
// mouse, wheel, keyboard, text and paste sent back, the browser's clipboard
// and file chooser answered, quality, reconnects and full screen.
import { type CSSProperties, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { errorText } from "../../lib/errors";
import { readItem, writeItem } from "../../lib/storage";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Modal } from "../../ui/Modal";
import { type ConnectionState, DesktopConnection, KeyboardEncoder } from "./connection";
import { nativePeer, usesNativePeer } from "./nativePeer";
import { browserPeer } from "./peer";
import { ChooserFlow, type ChooserRequest } from "./chooser";
import { videoPoint, wheelFrame, wheelUnits } from "./input";
import "./remote.css";

export const QUALITY_KEY = "kavro:desktop:remote-quality";
export const QUALITIES = [
  { id: "fast", label: "流畅" },
  { id: "balanced", label: "均衡" },
  { id: "hd", label: "高清" },
] as const;

export function storedQuality(): string {
  const v = readItem(QUALITY_KEY);
  return QUALITIES.some((q) => q.id === v) ? (v as string) : "balanced";
}

const TITLE_BAR = navigator.userAgent.includes("Mac") ? 48 : 32;

export interface RemoteDesktopProps {
  open: boolean;
  snapshotId: string | null;
  title: string;
  /** The snapshot id is still being looked up. */
  pending?: boolean;
  /** Run once before connecting (for example, starting the browser). */
  prepare?: () => Promise<unknown>;
  onClose: () => void;
}

export function RemoteDesktop(props: RemoteDesktopProps) {
  if (!props.open) return null;
  if (!props.snapshotId) {
    if (!props.pending) return null;
    return (
      <Modal title={props.title} onCancel={props.onClose} className="remote-dialog pending">
        <header className="remote-head">
          <Icon icon="lucide:monitor" width={16} height={16} />
          <strong>{props.title}</strong>
          <Button variant="ghost" size="icon-sm" aria-label="关闭" onClick={props.onClose}>
            <Icon icon="lucide:x" width={16} height={16} />
          </Button>
        </header>
        <div className="remote-overlay">
          <Icon icon="lucide:loader-circle" className="spin" width={24} height={24} />
        </div>
      </Modal>
    );
  }
  return <DesktopView key={props.snapshotId} {...props} snapshotId={props.snapshotId} />;
}

function statusLabel(s: ConnectionState): { text: string; tone: string } {
  if (s.error) return { text: "未连接", tone: "red" };
  if (s.ended) return { text: "会话已结束", tone: "neutral" };
  if (s.status === "connected") return { text: "已连接", tone: "green" };
  if (s.status === "disconnected") return { text: "重连中", tone: "orange" };
  return { text: "连接中", tone: "blue" };
}

function useWindowSize() {
  const [size, setSize] = useState({ w: window.innerWidth, h: window.innerHeight });
  useEffect(() => {
    const on = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return size;
}

function DesktopView(props: RemoteDesktopProps & { snapshotId: string }) {
  const { snapshotId, title } = props;
  const [state, setState] = useState<ConnectionState>({ status: "connecting", ended: false, error: null, slow: false });
  const [quality, setQuality] = useState(storedQuality);
  const [preparing, setPreparing] = useState(!!props.prepare);
  const [notice, setNotice] = useState("");
  const [full, setFull] = useState(false);
  const [chooser, setChooser] = useState<ChooserRequest | null>(null);
  const video = useRef<HTMLVideoElement>(null);
  // Without RTCPeerConnection in the web view, the shell's peer draws into a canvas in the video's place.
  const [native] = useState(usesNativePeer);
  const canvas = useRef<HTMLCanvasElement>(null);
  const area = useRef<HTMLDivElement>(null);
  const keyboardField = useRef<HTMLTextAreaElement>(null);
  const anchor = useRef<{ x: number; y: number; at: number } | null>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  const prepareRef = useRef(props.prepare);
  const chooserOpen = useRef(false);
  chooserOpen.current = chooser !== null;
  const busyToast = useRef<string | number | null>(null);

  const conn = useMemo(() => {
    const keys = new KeyboardEncoder((m) => c.send(m));
    const c = new DesktopConnection({
      createPeer: native ? nativePeer : browserPeer,
      offer: (sdp, q) => api.snapshots.desktopOffer(snapshotId, sdp, q),
      close: () => api.snapshots.desktopClose(snapshotId),
      onState: setState,
      onVideo: (shown) => {
        if (shown.kind === "canvas") {
          if (canvas.current) shown.attach(canvas.current);
          return;
        }
        const v = video.current;
        if (!v) return;
        v.srcObject = shown.stream;
        v.muted = true;
        void v.play().catch(() => undefined);
      },
      onMessage: (msg) => {
        if (msg.t === "clip" && typeof msg.s === "string") {
          void navigator.clipboard?.writeText(msg.s).catch(() => undefined);
        } else if (msg.t === "chooser" && typeof msg.id === "string") {
          if (msg.busy === true) {
            if (busyToast.current === null) {
              busyToast.current = toast.info("任务正在使用中，请待任务结束后再试", { id: "remote-chooser-busy" });
              setTimeout(() => (busyToast.current = null), 4000);
            }
            return;
          }
          setChooser({ id: msg.id, multiple: msg.multiple === true, accept: typeof msg.accept === "string" ? msg.accept : "" });
        }
      },
      onReset: () => keys.clear(),
      onConnected: () => keyboardField.current?.focus(),
    });
    return { c, keys };
  }, [snapshotId, native]);
  const { c: connection, keys } = conn;

  // Opening: the preparation step once, then the first connection; leaving closes it.
  useEffect(() => {
    let live = true;
    void (async () => {
      const prepare = prepareRef.current;
      if (prepare) {
        try {
          await prepare();
        } catch (err) {
          if (live) {
            setNotice(errorText(err, "浏览器准备失败"));
            setTimeout(() => live && setNotice(""), 2500);
          }
        }
        if (!live) return;
        setPreparing(false);
      }
      void connection.connect(storedQuality());
    })();
    return () => {
      live = false;
      connection.stop();
    };
  }, [connection]);

  const connected = state.status === "connected" && !state.error && !state.ended;

  const close = useCallback(() => {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
    keys.releaseAll();
    connection.stop();
    void api.snapshots.desktopClose(snapshotId).catch(() => undefined);
    closeRef.current();
  }, [connection, keys, snapshotId]);

  // Escape outside the keyboard field closes while no chooser is open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.target === keyboardField.current || chooserOpen.current) return;
      e.preventDefault();
      close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [close]);

  // Keys are released when the field or the window loses focus or the page is hidden.
  useEffect(() => {
    const release = () => keys.releaseAll();
    const onVisibility = () => document.hidden && release();
    window.addEventListener("blur", release);
    document.addEventListener("visibilitychange", onVisibility);
    const onFull = () => setFull(document.fullscreenElement === area.current && !!area.current);
    document.addEventListener("fullscreenchange", onFull);
    return () => {
      window.removeEventListener("blur", release);
      document.removeEventListener("visibilitychange", onVisibility);
      document.removeEventListener("fullscreenchange", onFull);
    };
  }, [keys]);

  // Pointer moves coalesced to one per frame; wheel notches once per frame.
  const pointer = useRef({ move: null as { x: number; y: number } | null, frame: 0, wheel: { x: 0, y: 0 } });
  const toVideo = (clientX: number, clientY: number) => {
    const c = canvas.current;
    const v = video.current;
    const shown = native ? c : v;
    if (!shown) return null;
    const r = shown.getBoundingClientRect();
    const size = c && native ? { width: c.width, height: c.height } : { width: v?.videoWidth ?? 0, height: v?.videoHeight ?? 0 };
    return videoPoint({ x: clientX, y: clientY }, r, size);
  };
  const flush = () => {
    const p = pointer.current;
    p.frame = 0;
    if (p.move) connection.send({ t: "mm", ...p.move });
    p.move = null;
    const fx = wheelFrame(p.wheel.x);
    const fy = wheelFrame(p.wheel.y);
    p.wheel = { x: fx.rest, y: fy.rest };
    if (fx.notches || fy.notches) connection.send({ t: "wh", dx: fx.notches, dy: fy.notches });
    if (fx.notches || fy.notches) schedule();
  };
  const schedule = () => {
    if (!pointer.current.frame) pointer.current.frame = requestAnimationFrame(flush);
  };
  useEffect(() => () => cancelAnimationFrame(pointer.current.frame), []);

  const onButton = (e: React.MouseEvent, down: boolean) => {
    if (!connected) return;
    const at = toVideo(e.clientX, e.clientY);
    if (!at) return;
    keys.syncModifiers(e);
    pointer.current.move = null;
    connection.send({ t: "mm", ...at });
    connection.send({ t: "mb", b: e.button + 1, down });
    if (down) {
      anchor.current = { x: e.clientX, y: e.clientY, at: Date.now() };
      e.preventDefault();
      keyboardField.current?.focus();
    }
  };

  const size = useWindowSize();
  const areaHeight = size.h - 88 - TITLE_BAR;
  const dialogStyle: CSSProperties = { width: Math.min(size.w * 0.96, (areaHeight * 16) / 9) };
  const label = statusLabel(state);
  let overlay: React.ReactNode = null;
  if (state.error)
    overlay = (
      <div className="remote-overlay" role="alert">
        <p>{state.error.text}</p>
        {state.error.code && <p className="settings-muted">{state.error.code}</p>}
        <Button onClick={() => void connection.retry(quality)}>重试</Button>
      </div>
    );
  else if (state.ended)
    overlay = (
      <div className="remote-overlay">
        <p>会话已结束</p>
        <Button onClick={() => void connection.retry(quality)}>重新连接</Button>
      </div>
    );
  else if (!connected)
    overlay = (
      <div className="remote-overlay">
        <Icon icon="lucide:loader-circle" className="spin" width={24} height={24} />
        <p>{preparing ? "浏览器准备中" : state.slow ? "正在启动浏览器" : state.status === "disconnected" ? "连接断开，正在重连" : "正在连接"}</p>
      </div>
    );

  return createPortal(
    <div className="modal-backdrop remote-backdrop">
      <div className="modal remote-dialog" role="dialog" aria-modal="true" aria-label={title} style={dialogStyle}>
        <header className="remote-head">
          <Icon icon="lucide:monitor" width={16} height={16} />
          <strong className="remote-title">{title}</strong>
          <span className={`remote-status tone-${label.tone}`} role="status">
            <span className="remote-dot" />
            {label.text}
          </span>
          {notice && <span className="remote-notice">{notice}</span>}
          <span className="remote-spacer" />
          <div className="remote-quality" role="group" aria-label="画质">
            {QUALITIES.map((q) => (
              <button
                key={q.id}
                type="button"
                className="chip"
                aria-pressed={quality === q.id}
                disabled={!connected}
                onClick={() => {
                  if (q.id === quality) return;
                  setQuality(q.id);
                  writeItem(QUALITY_KEY, q.id);
                  if (!state.ended && !state.error) void connection.connect(q.id);
                }}
              >
                {q.label}
              </button>
            ))}
          </div>
          <Button variant="outline" size="sm" disabled={!connected} onClick={() => void area.current?.requestFullscreen().catch(() => undefined)}>
            <Icon icon="lucide:maximize" width={14} height={14} /> 全屏
          </Button>
          <Button variant="outline" size="sm" loading={state.status === "connecting" && !state.error && !state.ended} onClick={() => void connection.retry(quality)}>
            重新连接
          </Button>
          <Button variant="outline" size="sm" onClick={close}>
            关闭
          </Button>
        </header>
        <div
          ref={area}
          className={`remote-area${full ? " full" : ""}`}
          style={{ height: areaHeight }}
          onContextMenu={(e) => e.preventDefault()}
          onMouseMove={(e) => {
            if (!connected) return;
            const at = toVideo(e.clientX, e.clientY);
            if (!at) return;
            pointer.current.move = at;
            schedule();
          }}
          onMouseDown={(e) => onButton(e, true)}
          onMouseUp={(e) => onButton(e, false)}
          onWheel={(e) => {
            if (!connected) return;
            pointer.current.wheel.x += wheelUnits(e.deltaX, e.deltaMode);
            pointer.current.wheel.y += wheelUnits(e.deltaY, e.deltaMode);
            schedule();
          }}
        >
          {native ? (
            // No size until the first picture is drawn: nothing is sent before the video has one.
            <canvas ref={canvas} className="remote-video" width={0} height={0} aria-label="远程桌面画面" />
          ) : (
            <video ref={video} className="remote-video" muted playsInline autoPlay aria-label="远程桌面画面" />
          )}
          <textarea
            ref={keyboardField}
            className="remote-keyboard"
            aria-label="远程键盘"
            autoComplete="off"
            spellCheck={false}
            onKeyDown={(e) => {
              if (!connected) return;
              if (keys.keyDown(e.nativeEvent)) e.preventDefault();
            }}
            onKeyUp={(e) => keys.keyUp(e.nativeEvent)}
            onInput={(e) => {
              const el = e.currentTarget;
              if ((e.nativeEvent as InputEvent).isComposing) return;
              const text = el.value;
              el.value = "";
              if (text && connected) keys.text(text);
            }}
            onCompositionEnd={(e) => {
              keys.compositionEnd(e.data);
              e.currentTarget.value = "";
            }}
            onPaste={(e) => {
              e.preventDefault();
              keys.paste(e.clipboardData.getData("text/plain"));
            }}
            onBlur={() => keys.releaseAll()}
          />
          {overlay}
          {full && (
            <Button className="remote-exit-full" size="sm" onClick={() => void document.exitFullscreen().catch(() => undefined)}>
              退出全屏
            </Button>
          )}
          {chooser && (
            <ChooserFlow
              snapshotId={snapshotId}
              request={chooser}
              anchor={anchor.current && Date.now() - anchor.current.at < 5000 ? anchor.current : null}
              area={area.current}
              release={(id) => connection.send({ t: "chooser_release", id })}
              onDone={() => {
                setChooser(null);
                keyboardField.current?.focus();
              }}
            />
          )}
        </div>
      </div>
    </div>,
    document.body,
  );
}

