// The dialogs of the shell's desktop protocols, mounted for the life of the
// app in desktop mode: the update dialog, and the two quit dialogs that answer
// the window's close button (each prompt is acknowledged before anything else,
// so that the shell never quits on its own while the page is slow).
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { invokeDesktop, isDesktop, listenDesktop } from "../lib/bridge";
import { errorText } from "../lib/errors";
import { openExternal } from "../lib/http";
import { useRenderStatus } from "../lib/renderBridge";
import { toast } from "../lib/toast";
import {
  APPLYING_LIMIT_MS,
  CHECK_EVERY_MS,
  INITIAL_UPDATE_STATE,
  UPDATE_FOUND_EVENT,
  type UpdateInfo,
  checkForUpdate,
  installUpdate,
  transferSize,
  updatePercent,
  updateReducer,
} from "../lib/updates";
import { Busy, Button } from "../ui/Busy";
import { ProgressBar } from "../ui/controls";
import { Modal } from "../ui/Modal";
import { useBrand } from "./brand";
import "./desktop.css";

const IS_MAC = typeof navigator !== "undefined" && /Mac/i.test(navigator.platform);
const TRAY_LABEL = IS_MAC ? "隐藏到菜单栏" : "最小化到系统托盘";

/** Listens to a native event while mounted (desktop mode). */
function useNativeEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!isDesktop()) return;
    let stop: (() => void) | null = null;
    let gone = false;
    listenDesktop<T>(event, ({ payload }) => latest.current(payload)).then(
      (fn) => (gone ? fn() : (stop = fn)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [event]);
}

const acknowledge = () => invokeDesktop("ack_quit_prompt").catch(() => {});

function Choices<T extends string>(props: { name: string; value: T; options: { value: T; label: string }[]; onChange: (v: T) => void }) {
  return (
    <div className="dialog-choices" role="radiogroup" aria-label={props.name}>
      {props.options.map((o) => (
        <label key={o.value} className="dialog-choice">
          <input type="radio" name={props.name} checked={props.value === o.value} onChange={() => props.onChange(o.value)} />
          <span>{o.label}</span>
        </label>
      ))}
    </div>
  );
}

/** "取消" and "确定" of a choice dialog; "确定" is a danger button for quitting. */
function ConfirmActions(props: { busy: boolean; danger: boolean; onCancel: () => void; onConfirm: () => void }) {
  return (
    <div className="modal-actions">
      <Button variant="outline" disabled={props.busy} onClick={props.onCancel}>
        取消
      </Button>
      <Button variant={props.danger ? "danger" : "default"} loading={props.busy} onClick={props.onConfirm}>
        确定
      </Button>
    </div>
  );
}

function QuitDialog() {
  const brand = useBrand();
  const [open, setOpen] = useState(false);
  const [tray, setTray] = useState(true);
  const [choice, setChoice] = useState<"tray" | "quit">("tray");
  const [never, setNever] = useState(false);
  const [busy, setBusy] = useState(false);

  useNativeEvent("app://quit-requested", () => {
    void acknowledge();
    invokeDesktop<{ tray?: unknown } | null>("window_close_behavior")
      .catch(() => null)
      .then((answer) => {
        const available = answer?.tray !== false;
        setTray(available);
        setChoice(available ? "tray" : "quit");
        setNever(false);
        setBusy(false);
        setOpen(true);
      });
  });

  if (!open) return null;
  const close = () => setOpen(false);
  const confirm = async () => {
    setBusy(true);
    if (never) await invokeDesktop("set_window_close_behavior", { behavior: choice }).catch(() => {});
    try {
      await invokeDesktop(choice === "tray" ? "hide_main_to_tray" : "confirm_quit");
      setOpen(false);
    } catch (err) {
      toast.fail(err, choice === "tray" ? "隐藏失败" : "退出失败");
    } finally {
      setBusy(false);
    }
  };
  const options = [
    ...(tray ? [{ value: "tray" as const, label: TRAY_LABEL }] : []),
    { value: "quit" as const, label: `退出${brand.name}` },
  ];
  return (
    <Modal title="关闭主窗口" busy={busy} onCancel={close} onEnter={confirm}>
      <h2 className="modal-title">关闭主窗口</h2>
      <Choices name="关闭方式" value={choice} options={options} onChange={setChoice} />
      <label className="dialog-check">
        <input type="checkbox" checked={never} onChange={(e) => setNever(e.target.checked)} />
        <span>不再询问</span>
      </label>
      <ConfirmActions busy={busy} danger={choice === "quit"} onCancel={close} onConfirm={confirm} />
    </Modal>
  );
}

interface RenderQuitPayload {
  title?: unknown;
  progress?: unknown;
  tray?: unknown;
}

type RenderChoice = "tray" | "after_render" | "quit";

/** The heading of the render-quit dialog; the live render status wins over the event's copy. */
export function renderQuitHeading(title: string, percent: number): string {
  const film = title ? `成片《${title}》正在合成` : "成片正在合成";
  return `${film}（${percent}%）`;
}

function RenderQuitDialog() {
  const status = useRenderStatus();
  const [event, setEvent] = useState<{ title: string; progress: number; tray: boolean } | null>(null);
  const [choice, setChoice] = useState<RenderChoice>("tray");
  const [busy, setBusy] = useState(false);

  useNativeEvent<RenderQuitPayload | null>("app://render-quit-requested", (payload) => {
    void acknowledge();
    setEvent({
      title: typeof payload?.title === "string" ? payload.title : "",
      progress: typeof payload?.progress === "number" ? Math.round(payload.progress) : 0,
      tray: payload?.tray !== false,
    });
    setChoice("tray");
    setBusy(false);
  });

  if (!event) return null;
  const title = status.active ? status.title : event.title;
  const percent = status.active ? Math.round(Math.max(0, Math.min(1, status.progress)) * 100) : event.progress;
  const close = () => setEvent(null);
  const confirm = async () => {
    setBusy(true);
    try {
      await invokeDesktop("render_quit_choice", { choice });
      setEvent(null);
    } catch (err) {
      toast.fail(err, "操作失败");
    } finally {
      setBusy(false);
    }
  };
  const heading = renderQuitHeading(title, percent);
  return (
    <Modal title={heading} busy={busy} onCancel={close} onEnter={confirm}>
      <h2 className="modal-title">{heading}</h2>
      <Choices
        name="合成中关闭"
        value={choice}
        onChange={setChoice}
        options={[
          { value: "tray", label: IS_MAC ? "隐藏到菜单栏" : event.tray ? TRAY_LABEL : "最小化" },
          { value: "after_render", label: "合成完自动退出" },
          { value: "quit", label: "仍然退出" },
        ]}
      />
      <ConfirmActions busy={busy} danger={choice === "quit"} onCancel={close} onConfirm={confirm} />
    </Modal>
  );
}

function UpdateDialog() {
  const brand = useBrand();
  const [state, dispatch] = useReducer(updateReducer, INITIAL_UPDATE_STATE);
  const live = useRef(state);
  live.current = state;

  const check = useCallback(() => {
    if (live.current.dismissed || live.current.installing) return;
    checkForUpdate().then(
      (info) => {
        if (info) dispatch({ type: "offer", info });
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    if (!isDesktop()) return;
    check();
    const timer = setInterval(check, CHECK_EVERY_MS);
    const onFound = (e: Event) => {
      const info = (e as CustomEvent<UpdateInfo>).detail;
      if (info) dispatch({ type: "offer", info, found: true });
    };
    window.addEventListener(UPDATE_FOUND_EVENT, onFound);
    return () => {
      clearInterval(timer);
      window.removeEventListener(UPDATE_FOUND_EVENT, onFound);
    };
  }, [check]);

  useNativeEvent<{ downloaded?: unknown; total?: unknown } | null>("update-progress", (p) => {
    const downloaded = typeof p?.downloaded === "number" ? p.downloaded : 0;
    const total = typeof p?.total === "number" && p.total > 0 ? p.total : null;
    dispatch({ type: "progress", downloaded, total });
  });
  useNativeEvent("update-applying", () => dispatch({ type: "applying" }));

  const phase = state.view?.phase;
  useEffect(() => {
    if (phase !== "applying") return;
    const timer = setTimeout(
      () => dispatch({ type: "applyingTooLong", message: `安装没有完成，请重启${brand.name}后再试` }),
      APPLYING_LIMIT_MS,
    );
    return () => clearTimeout(timer);
  }, [phase, brand.name]);

  const view = state.view;
  if (!view) return null;
  const info = view.info;

  const act = async () => {
    if (info.kind === "download") {
      try {
        await openExternal(info.url ?? "");
      } catch {
        toast.error("打开下载链接失败");
      }
      dispatch({ type: "later" });
      return;
    }
    dispatch({ type: "installStart" });
    try {
      await installUpdate(info.kind);
      dispatch({ type: "installDone" });
    } catch (err) {
      dispatch({ type: "installFailed", message: errorText(err, "更新失败，请稍后再试") });
    }
  };

  const title = view.phase === "applying" ? "正在安装" : view.phase === "error" ? "更新失败" : "发现新版本";
  const closable = view.phase === "available" || view.phase === "error";
  const cancel = () => {
    if (view.phase === "available") dispatch({ type: "later" });
    else if (view.phase === "error") dispatch({ type: "close" });
  };
  return (
    <Modal title={title} busy={!closable} onCancel={cancel} className="update-dialog">
      <h2 className="modal-title">{title}</h2>
      <p className="update-versions">
        <span>当前 v{info.current}</span>
        <span aria-hidden="true"> → </span>
        <span>新版本 v{info.version}</span>
      </p>
      {view.phase === "available" && info.notes && (
        <div className="update-notes">{info.notes}</div>
      )}
      {view.phase === "downloading" && (
        <div className="update-progress">
          {updatePercent(view.downloaded, view.total) === null ? (
            <Busy />
          ) : (
            <ProgressBar value={(updatePercent(view.downloaded, view.total) ?? 0) / 100} label="下载进度" />
          )}
          <span className="update-size">
            {view.total === null ? transferSize(view.downloaded) : `${transferSize(view.downloaded)} / ${transferSize(view.total)}`}
          </span>
        </div>
      )}
      {view.phase === "applying" && <Busy />}
      {view.phase === "error" && (
        <p className="form-error" role="alert">
          {view.message}
        </p>
      )}
      <div className="modal-actions">
        {view.phase === "available" && (
          <>
            <Button variant="outline" onClick={() => dispatch({ type: "later" })}>
              稍后
            </Button>
            <Button onClick={act}>{info.kind === "download" ? "下载新版" : "立即更新"}</Button>
          </>
        )}
        {view.phase === "error" && (
          <>
            <Button variant="outline" onClick={() => dispatch({ type: "close" })}>
              关闭
            </Button>
            <Button onClick={act}>重试</Button>
          </>
        )}
      </div>
    </Modal>
  );
}

/** The desktop dialogs; nothing in a plain browser. */
export function DesktopDialogs() {
  if (!isDesktop()) return null;
  return (
    <>
      <UpdateDialog />
      <QuitDialog />
      <RenderQuitDialog />
    </>
  );
}
