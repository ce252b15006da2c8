// Cards of the work the agent started in a turn: browser tasks and pipelines
// (reloaded while they run), galleries of shown assets and screenshots with a
// full-window viewer. Service-supplied links open through openExternal.
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { api } from "../../api";
import { isJsonObject } from "../../lib/errors";
import { openExternal, serviceUrl } from "../../lib/http";
import { requestRemoteDesktop } from "../../lib/desktopSeams";
import { toast } from "../../lib/toast";
import type { ShownScreenshot } from "../../lib/agentSteps";
import { errorText } from "../../lib/errors";
import { Button } from "../../ui/Busy";
import { AssetDetail } from "../assets/AssetDetail";
import { AssetThumb } from "../assets/LibraryPicker";
import { type LibAsset, toAsset } from "../assets/library";
import { LIVE_TASK, type Pipeline, type PipelineRun, galleryLayout, pipelineState, runStateText, taskStatusText } from "./cards";

type Rec = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v : "");
const HAS_CHINESE = /[\u4e00-\u9fff]/;

/** A link the service gave, opened in the system's browser. */
export function ServiceLink({ url }: { url: string }) {
  return (
    <a
      className="chat-link"
      href={url}
      onClick={(e) => {
        e.preventDefault();
        openExternal(url).catch((err) => toast.fail(err, "打开失败"));
      }}
    >
      <span aria-hidden="true">🔗</span> {url}
    </a>
  );
}

export function RemoteDesktopButton({ snapshotId, employeeId }: { snapshotId?: string; employeeId?: string }) {
  return (
    <Button size="sm" variant="outline" onClick={() => requestRemoteDesktop(snapshotId ? { snapshotId } : { employeeId })}>
      打开远程桌面
    </Button>
  );
}

/**
 * Loads a record and reloads it every `everyMs` while `live` says it still runs; only while mounted.
 * Only the newest answer counts: a load answered after a later load, or after the
 * caller set the record itself (the answer of a change such as a stop), is dropped,
 * so a slow reload cannot put back the state the change just ended.
 */
function usePolled<T>(load: () => Promise<T>, live: (value: T) => boolean, everyMs: number) {
  const [value, setStored] = useState<T | null>(null);
  const [error, setError] = useState("");
  const loadRef = useRef(load);
  loadRef.current = load;
  const newest = useRef(0);
  const reload = useCallback(async () => {
    const ticket = ++newest.current;
    try {
      const next = await loadRef.current();
      if (ticket !== newest.current) return;
      setStored(next);
      setError("");
    } catch (err) {
      if (ticket === newest.current) setError(errorText(err, "加载失败"));
    }
  }, []);
  const setValue = useCallback((next: T) => {
    newest.current++;
    setStored(next);
    setError("");
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  const running = value !== null && live(value);
  useEffect(() => {
    if (!running) return;
    const t = window.setInterval(() => void reload(), everyMs);
    return () => window.clearInterval(t);
  }, [running, reload, everyMs]);
  return { value, setValue, error, reload };
}

const Failure = ({ message }: { message: string }) => (
  <p className="chat-error" role="alert">
    <span aria-hidden="true">✕</span> {message}
  </p>
);

const STEPS_SHOWN = 6;

function TaskSteps({ steps }: { steps: Rec[] }) {
  const [all, setAll] = useState(false);
  const hidden = all ? 0 : Math.max(0, steps.length - STEPS_SHOWN);
  return (
    <div className={all ? "chat-task-steps chat-task-steps-all" : "chat-task-steps"}>
      {hidden > 0 && (
        <Button size="sm" variant="ghost" onClick={() => setAll(true)}>
          展开前 {hidden} 步
        </Button>
      )}
      <ol>
        {steps.slice(hidden).map((s, i) => (
          <li key={i} data-status={text(s.status)}>
            <span>{typeof s.n === "number" ? s.n : hidden + i + 1}.</span>{" "}
            <span className={s.status === "error" ? "chat-error-text" : undefined}>{text(s.action)}</span>{" "}
            <span className="chat-muted">{text(s.note).replace(/\s+/g, " ").trim()}</span>
            {s.status === "running" && <span className="chat-dots-inline" aria-label="运行中"> ···</span>}
          </li>
        ))}
      </ol>
      {all && (
        <Button size="sm" variant="ghost" onClick={() => setAll(false)}>
          收起
        </Button>
      )}
    </div>
  );
}

export function BrowserTaskCard({ taskId }: { taskId: string }) {
  const { value: task, error } = usePolled(async () => (await api.tasks.get(taskId)) as Rec, (t) => LIVE_TASK.has(text(t.status)), 3000);
  const [open, setOpen] = useState(false);
  if (!task) return error ? <Failure message={error} /> : <div className="chat-card chat-muted">加载中…</div>;
  const status = text(task.status);
  const detail = isJsonObject(task.detail) ? task.detail : {};
  const steps = (Array.isArray(detail.steps) ? detail.steps : []).filter(isJsonObject) as Rec[];
  const link = text(detail.current_url) || text(task.result_url);
  const failureText = text(task.error);
  const waiting = status === "paused" && !failureText.startsWith("步数用完");
  return (
    <div className="chat-card" role="group" aria-label={text(task.label) || "浏览器任务"}>
      <div className="chat-card-head">
        <span className="chat-dot" data-status={status} data-ripple={waiting || undefined} aria-hidden="true" />
        <strong>{text(task.label) || "浏览器任务"}</strong>
        <span className="chat-muted">{[text(task.snapshot_name), text(task.platform_name)].filter(Boolean).join(" · ")}</span>
        <span className="chat-card-state">{taskStatusText({ status, error: failureText, error_code: text(task.error_code) })}</span>
      </div>
      {steps.length > 0 && (
        <>
          <button type="button" className="chat-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            处理过程
          </button>
          {open && <TaskSteps steps={steps} />}
        </>
      )}
      {status === "succeeded" && text(detail.summary) && <p>{text(detail.summary)}</p>}
      {(status === "failed" || status === "needs_human") && HAS_CHINESE.test(failureText) && <p className="chat-error-text">{failureText}</p>}
      {link && <ServiceLink url={link} />}
      {status === "needs_human" && text(task.snapshot_id) && <RemoteDesktopButton snapshotId={text(task.snapshot_id)} />}
    </div>
  );
}

type PipelineRecord = Pipeline & { title?: string; runs?: (PipelineRun & Rec)[] };

export function PipelineCard({ pipelineId }: { pipelineId: string }) {
  const { value: pipeline, setValue, error, reload } = usePolled(async () => (await api.pipelines.get(pipelineId)) as PipelineRecord, (p) => p.status === "running", 5000);
  const [stopping, setStopping] = useState(false);
  if (!pipeline) return error ? <Failure message={error} /> : <div className="chat-card chat-muted">加载中…</div>;
  const state = pipelineState(pipeline);
  const stop = async () => {
    setStopping(true);
    try {
      setValue((await api.pipelines.cancel(pipelineId)) as PipelineRecord);
    } catch (err) {
      toast.fail(err, "停止失败");
      void reload();
    } finally {
      setStopping(false);
    }
  };
  return (
    <div className="chat-card" role="group" aria-label={pipeline.title || "流水线"}>
      <div className="chat-card-head">
        <strong>{pipeline.title || "流水线"}</strong>
        {state === "stop" ? (
          <Button size="sm" variant="outline" disabled={stopping} onClick={() => void stop()}>
            停止
          </Button>
        ) : (
          <span className="chat-card-state">{state}</span>
        )}
      </div>
      <ul className="chat-runs">
        {(pipeline.runs ?? []).filter(isJsonObject).map((run, i) => {
          const result = isJsonObject(run.result) ? run.result : {};
          return (
            <li key={text(run.id) || i}>
              <span className="chat-dot" data-status={text(run.status)} aria-hidden="true" />
              <span>{text(run.label)}</span> <span className="chat-card-state">{runStateText(run, pipeline)}</span>
              {(run.status === "failed" || run.status === "skipped") && text(run.error) && <p className="chat-error-text">{text(run.error)}</p>}
              {text(result.url) && <ServiceLink url={text(result.url)} />}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export function ShownAssetsCard({ ids, caption }: { ids: string[]; caption: string }) {
  const [assets, setAssets] = useState<LibAsset[]>([]);
  const [open, setOpen] = useState<LibAsset | null>(null);
  const key = ids.join(",");
  useEffect(() => {
    let live = true;
    void Promise.all(key.split(",").map((id) => api.assets.get(id).then(toAsset, () => null))).then((found) => {
      if (live) setAssets(found.filter((a): a is LibAsset => a !== null));
    });
    return () => {
      live = false;
    };
  }, [key]);
  if (!assets.length) return null;
  const { columns, width } = galleryLayout(assets.length);
  return (
    <div className="chat-gallery" role="group" aria-label="展示的素材" style={{ maxWidth: width }}>
      {caption && <p>{caption}</p>}
      <div className="chat-gallery-grid" data-columns={columns} style={{ gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
        {assets.map((a) => (
          <button key={a.id} type="button" className="chat-gallery-item" aria-label={a.title || a.id} onClick={() => setOpen(a)}>
            <AssetThumb asset={a} />
            <span className="chat-muted">{a.title}</span>
          </button>
        ))}
      </div>
      {open && <AssetDetail asset={open} onClose={() => setOpen(null)} />}
    </div>
  );
}

const ZOOM_STEP = 1.15;
const ZOOM_MAX = 8;
const DRAG_PX = 3;

/** A full-window picture: the wheel zooms around the pointer, dragging pans, a click resets or closes. */
export function ShotViewer({ url, label, onClose }: { url: string; label: string; onClose: () => void }) {
  const [view, setView] = useState({ scale: 1, x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; vx: number; vy: number; moved: boolean } | null>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return createPortal(
    <div
      className="chat-viewer"
      role="dialog"
      aria-label={label}
      data-scale={view.scale.toFixed(3)}
      onWheel={(e) => {
        const box = e.currentTarget.getBoundingClientRect();
        const px = e.clientX - box.left;
        const py = e.clientY - box.top;
        setView((v) => {
          const scale = Math.min(ZOOM_MAX, Math.max(1, v.scale * (e.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP)));
          if (scale === 1) return { scale: 1, x: 0, y: 0 };
          const k = scale / v.scale;
          return { scale, x: px - (px - v.x) * k, y: py - (py - v.y) * k };
        });
      }}
      onPointerDown={(e) => {
        drag.current = { x: e.clientX, y: e.clientY, vx: view.x, vy: view.y, moved: false };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        const dx = e.clientX - d.x;
        const dy = e.clientY - d.y;
        if (!d.moved && Math.hypot(dx, dy) <= DRAG_PX) return;
        d.moved = true;
        if (view.scale > 1) setView((v) => ({ ...v, x: d.vx + dx, y: d.vy + dy }));
      }}
      onPointerUp={() => {
        const d = drag.current;
        drag.current = null;
        if (d?.moved) return;
        if (view.scale > 1) setView({ scale: 1, x: 0, y: 0 });
        else onClose();
      }}
    >
      <img src={url} alt={label} draggable={false} style={{ transform: `translate(${view.x}px, ${view.y}px) scale(${view.scale})` }} />
    </div>,
    document.body,
  );
}

export function ScreenshotCard({ shot, remote }: { shot: ShownScreenshot; remote: boolean }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [viewing, setViewing] = useState(false);
  const refetched = useRef(false);
  const fetchUrl = useCallback(async () => {
    try {
      const address = await api.agent.evidenceUrl(shot.key);
      if (!address) throw new Error("no address");
      setUrl(serviceUrl(address));
    } catch {
      setFailed(true);
    }
  }, [shot.key]);
  useEffect(() => {
    refetched.current = false;
    setFailed(false);
    setUrl(null);
    void fetchUrl();
  }, [fetchUrl]);
  const label = [shot.employeeName, shot.caption].filter(Boolean).join(" ");
  return (
    <figure className="chat-shot" aria-label={label || "截图"}>
      {failed ? (
        <p className="chat-muted">图片加载失败</p>
      ) : url === null ? (
        <p className="chat-muted">加载截图</p>
      ) : (
        <button type="button" className="chat-shot-open" onClick={() => setViewing(true)}>
          <img
            src={url}
            alt={label || "截图"}
            onError={() => {
              if (refetched.current) setFailed(true);
              else {
                refetched.current = true;
                setUrl(null);
                void fetchUrl();
              }
            }}
          />
        </button>
      )}
      {label && <figcaption className="chat-muted">{label}</figcaption>}
      {remote && shot.employeeId && <RemoteDesktopButton employeeId={shot.employeeId} />}
      {viewing && url && <ShotViewer url={url} label={label || "截图"} onClose={() => setViewing(false)} />}
    </figure>
  );
}
