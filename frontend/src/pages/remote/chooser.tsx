// Answers a web page's file chooser in the cloud browser: a small menu with
// local files or library assets, uploads with one progress for the batch,
// and the delivery of the chosen files; every other ending releases it.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import type { Asset } from "../../api/types";
import { Icon } from "../../app/icons";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ProgressBar, Skeleton } from "../../ui/controls";
import { Modal } from "../../ui/Modal";
import { MAX_CHOOSER_FILES, MAX_FILE_BYTES, acceptsFile, assetFileName } from "./input";

export interface ChooserRequest {
  id: string;
  multiple: boolean;
  accept: string;
}

const TEXT_UPLOAD_FAILED = "上传失败";

const mediaTypeOf = (a: Asset): string => String(a.mime_type ?? a.media_type ?? a.content_type ?? "");
const usable = (a: Asset) => (a.status === undefined || a.status === "ready") && !!mediaTypeOf(a) && a.kind !== "copy" && a.kind !== "text" && a.kind !== "gallery";

type Step = { kind: "menu" } | { kind: "library" } | { kind: "progress"; label: string; fraction: number | null };

export function ChooserFlow(props: {
  snapshotId: string;
  request: ChooserRequest;
  anchor: { x: number; y: number } | null;
  area: HTMLElement | null;
  release: (id: string) => void;
  onDone: () => void;
}) {
  const { request, snapshotId } = props;
  const [step, setStep] = useState<Step>({ kind: "menu" });
  const fileInput = useRef<HTMLInputElement>(null);
  const abort = useRef<AbortController | null>(null);
  const gen = useRef(0);
  useEffect(() => () => abort.current?.abort(), []);
  // Cancelling the file dialog releases the chooser.
  const finishRef = useRef<(released: boolean) => void>(() => {});
  useEffect(() => {
    const input = fileInput.current;
    if (!input) return;
    const onCancel = () => finishRef.current(true);
    input.addEventListener("cancel", onCancel);
    return () => input.removeEventListener("cancel", onCancel);
  }, [step.kind]);

  const finish = (released: boolean) => {
    if (released) props.release(request.id);
    props.onDone();
  };

  finishRef.current = finish;

  const deliver = async (files: unknown[], myGen: number) => {
    await api.snapshots.desktopFiles(snapshotId, request.id, files);
    if (myGen === gen.current) finish(false);
  };

  const uploadLocal = async (list: File[]) => {
    let files = request.multiple ? list.slice(0, MAX_CHOOSER_FILES) : list.slice(0, 1);
    if (files.length === 0) return finish(true);
    if (files.some((f) => f.size > MAX_FILE_BYTES)) {
      toast.warning("文件不能超过 500 MB");
      return finish(true);
    }
    const myGen = ++gen.current;
    const controller = new AbortController();
    abort.current = controller;
    const total = files.reduce((s, f) => s + f.size, 0) || 1;
    const label = files.length === 1 ? files[0].name : `${files[0].name} 等 ${files.length} 个文件`;
    let done = 0;
    setStep({ kind: "progress", label, fraction: 0 });
    try {
      const refs: { upload: string; name: string }[] = [];
      for (const f of files) {
        const answer = (await api.snapshots.desktopUpload(snapshotId, f, {
          signal: controller.signal,
          onProgress: (p) => myGen === gen.current && setStep({ kind: "progress", label, fraction: (done + p * f.size) / total }),
        })) as { ref?: string };
        done += f.size;
        refs.push({ upload: String(answer.ref ?? ""), name: f.name });
      }
      if (myGen !== gen.current) return;
      setStep({ kind: "progress", label, fraction: null });
      await deliver(refs, myGen);
    } catch {
      if (myGen !== gen.current) return;
      toast.error(TEXT_UPLOAD_FAILED);
      finish(true);
    }
    files = [];
  };

  const pickedAssets = async (assets: Asset[]) => {
    if (assets.length === 0) return finish(true);
    const myGen = ++gen.current;
    const label = assets.length === 1 ? String(assets[0].title ?? "") : `${assets[0].title ?? ""} 等 ${assets.length} 个文件`;
    setStep({ kind: "progress", label, fraction: null });
    try {
      await deliver(
        assets.map((a) => ({ asset_id: a.id })),
        myGen,
      );
    } catch {
      if (myGen !== gen.current) return;
      toast.error(TEXT_UPLOAD_FAILED);
      finish(true);
    }
  };

  const cancel = () => {
    gen.current++;
    abort.current?.abort();
    finish(true);
  };

  if (step.kind === "menu") {
    const box = props.area?.getBoundingClientRect();
    const at = props.anchor ?? (box ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : { x: window.innerWidth / 2, y: window.innerHeight / 2 });
    return (
      <>
        <div className="chooser-shade" onMouseDown={(e) => e.target === e.currentTarget && finish(true)} />
        <div className="chooser-menu" role="menu" aria-label="选择文件" style={{ left: Math.min(at.x, window.innerWidth - 168), top: Math.min(at.y, window.innerHeight - 96), position: "fixed" }}>
          <button type="button" role="menuitem" onClick={() => fileInput.current?.click()}>
            <Icon icon="lucide:upload" width={14} height={14} /> 本地文件
          </button>
          <button type="button" role="menuitem" onClick={() => setStep({ kind: "library" })}>
            <Icon icon="lucide:library" width={14} height={14} /> 素材库
          </button>
          <input
            ref={fileInput}
            type="file"
            hidden
            aria-label="本地文件"
            accept={request.accept || undefined}
            multiple={request.multiple}
            onChange={(e) => void uploadLocal([...(e.currentTarget.files ?? [])])}
          />
        </div>
      </>
    );
  }
  if (step.kind === "library") return <LibraryPicker request={request} onClose={(list) => void pickedAssets(list)} />;
  return (
    <div className="chooser-progress" role="status">
      <span className="chooser-name">{step.label}</span>
      {step.fraction === null ? <Icon icon="lucide:loader-circle" className="spin" width={16} height={16} /> : <span>{`${Math.round(step.fraction * 100)}%`}</span>}
      <ProgressBar value={step.fraction ?? 1} label="上传进度" />
      <Button variant="outline" size="sm" onClick={cancel}>
        取消
      </Button>
    </div>
  );
}

function LibraryPicker({ request, onClose }: { request: ChooserRequest; onClose: (assets: Asset[]) => void }) {
  const [assets, setAssets] = useState<Asset[] | null>(null);
  const [chosen, setChosen] = useState<Asset[]>([]);
  useEffect(() => {
    let live = true;
    api.assets
      .list({ limit: 1000 })
      .then((list) => live && setAssets(list.filter(usable)))
      .catch(() => live && setAssets([]));
    return () => {
      live = false;
    };
  }, []);
  const pick = (a: Asset) => {
    if (!acceptsFile(request.accept, assetFileName(String(a.title ?? ""), mediaTypeOf(a)), mediaTypeOf(a))) {
      toast.warning("网页不收这类文件");
      return;
    }
    setChosen((c) => {
      if (c.some((x) => x.id === a.id)) return c.filter((x) => x.id !== a.id);
      if (!request.multiple) return [a];
      return c.length >= MAX_CHOOSER_FILES ? c : [...c, a];
    });
  };
  return (
    <Modal title="从素材库选择" onCancel={() => onClose(chosen)} className="chooser-library">
      <h2 className="modal-title">从素材库选择</h2>
      <div className="chooser-assets">
        {assets === null
          ? [0, 1, 2].map((i) => <Skeleton key={i} height={36} />)
          : assets.map((a) => (
              <button key={a.id} type="button" className="skill-picker-row" aria-pressed={chosen.some((x) => x.id === a.id)} onClick={() => pick(a)}>
                <Icon icon="lucide:image" width={16} height={16} />
                {String(a.title ?? a.id)}
              </button>
            ))}
      </div>
      <div className="modal-actions">
        <Button onClick={() => onClose(chosen)}>关闭</Button>
      </div>
    </Modal>
  );
}
