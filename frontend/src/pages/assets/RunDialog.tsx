// The run dialog of a flow: one field per flow input (stored per flow and
// re-admitted when it opens), knowledge and skill choosers, the cost estimate,
// and starting or stopping the flow's run on this computer.
import { useEffect, useMemo, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { errorText } from "../../lib/errors";
import { useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { pickLocalFiles, previewUrl, templateNative } from "../../flow/native";
import {
  type InputValue,
  type MediaEntry,
  checkInputs,
  initialValue,
  isMediaInput,
  mediaKinds,
  readRunInputs,
  readmit,
  runInputs,
  selectOptions,
  storedPaths,
  writeRunInputs,
} from "../../flow/runInputs";
import { isLive, startRun, stopRun, useRunOf } from "../../flow/runs";
import { type InputSpec, MEDIA_EXTENSIONS, type TemplateDocument } from "../../flow/types";
import { Button } from "../../ui/Busy";
import { ContextMenu, type ContextMenuItem } from "../../ui/ContextMenu";
import { FailureView, Skeleton, Switch } from "../../ui/controls";
import { Modal } from "../../ui/Modal";
import { fetchAssets, useAssets, useFolders } from "./data";
import { LibraryPicker } from "./LibraryPicker";
import { type Asset, menuAt } from "./model";

export const ESTIMATE_DELAY_MS = 400;
export const GROUP_MAX = 100;

type Named = { id: string; name: string };

const fileName = (path: string) => path.split("/").pop() || path;
const extensionKind = (path: string) => {
  const ext = path.split(".").pop()?.toLowerCase() ?? "";
  return (Object.keys(MEDIA_EXTENSIONS) as ("image" | "video" | "audio")[]).find((k) => MEDIA_EXTENSIONS[k].includes(ext));
};

/** Whether a library asset fits a media input's kinds (audio: files whose type is audio). */
function assetFits(asset: Asset, kinds: string[]): boolean {
  if (!asset.ready) return false;
  if (asset.kind === "image" || asset.kind === "video") return kinds.includes(asset.kind);
  return kinds.includes("audio") && asset.kind === "file" && asset.mime.startsWith("audio/");
}

function MediaChips(props: { entries: MediaEntry[]; assets: Map<string, Asset>; disabled: boolean; onRemove: (i: number) => void }) {
  return (
    <div className="media-chips">
      {props.entries.map((e, i) => {
        const isPath = typeof e === "string";
        const name = isPath ? fileName(e) : (props.assets.get(e.asset)?.title ?? e.asset);
        const kind = isPath ? extensionKind(e) : props.assets.get(e.asset)?.kind;
        const thumb = isPath && (kind === "image" || kind === "video") ? previewUrl(e) : !isPath ? props.assets.get(e.asset)?.url : "";
        return (
          <span key={`${i}:${isPath ? e : e.asset}`} className="media-chip" title={isPath ? e : name}>
            {thumb && kind === "image" ? (
              <img src={thumb} alt="" />
            ) : thumb && kind === "video" ? (
              <video src={thumb} muted preload="metadata" />
            ) : (
              <Icon icon={kind === "audio" ? "lucide:music" : kind === "video" ? "lucide:film" : "lucide:image"} width={14} height={14} />
            )}
            <span className="media-chip-name">{name}</span>
            {!props.disabled && (
              <button type="button" aria-label={`移除「${name}」`} onClick={() => props.onRemove(i)}>
                <Icon icon="lucide:x" width={12} height={12} />
              </button>
            )}
          </span>
        );
      })}
    </div>
  );
}

function MediaField(props: {
  input: InputSpec;
  value: MediaEntry[];
  assets: Asset[];
  folders: ReturnType<typeof useFolders>["data"];
  disabled: boolean;
  onChange: (v: MediaEntry[]) => void;
}) {
  const { input, value } = props;
  const group = input.type === "group";
  const kinds = mediaKinds(input);
  const source = input.source ?? "local_file";
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const byId = useMemo(() => new Map(props.assets.map((a) => [a.id, a])), [props.assets]);
  const limit = group ? GROUP_MAX : 1;

  const addLocal = async () => {
    try {
      const paths = await pickLocalFiles(kinds, group);
      if (paths.length === 0) return;
      if (!group) props.onChange([paths[0]]);
      else props.onChange([...value, ...paths.filter((p) => !value.includes(p))].slice(0, GROUP_MAX));
    } catch {
      toast.error("选择文件失败");
    }
  };
  const [picking, setPicking] = useState(false);
  const chosenAssets = value.filter((e): e is { asset: string } => typeof e !== "string").map((e) => e.asset);
  const toggleAsset = (asset: Asset) => {
    const has = chosenAssets.includes(asset.id);
    if (!group) props.onChange(has ? [] : [{ asset: asset.id }]);
    else props.onChange(has ? value.filter((e) => typeof e === "string" || e.asset !== asset.id) : [...value, { asset: asset.id }].slice(0, limit));
  };
  const addAssets = () => setPicking(true);
  const add = (e: React.MouseEvent<HTMLButtonElement>) => {
    if (source === "local_file") void addLocal();
    else if (source === "asset") addAssets();
    else setMenu(menuAt(e.currentTarget.getBoundingClientRect(), 2, window.innerHeight));
  };
  const label = value.length > 0 ? "继续添加" : source === "asset" ? "素材库" : "选择文件";
  return (
    <div className="media-field">
      <MediaChips entries={value} assets={byId} disabled={props.disabled} onRemove={(i) => props.onChange(value.filter((_, k) => k !== i))} />
      {!props.disabled && (group || value.length === 0 || source !== "asset") && (
        <Button variant="outline" size="sm" onClick={add} disabled={value.length >= limit && group}>
          <Icon icon="lucide:plus" width={14} height={14} />
          {label}
        </Button>
      )}
      {picking && (
        <LibraryPicker
          title="选择素材"
          items={props.assets.filter((a) => assetFits(a, kinds))}
          folders={props.folders ?? []}
          selected={group ? chosenAssets : []}
          max={group ? Math.max(1, GROUP_MAX - (value.length - chosenAssets.length)) : 1}
          onToggle={toggleAsset}
          onClose={() => setPicking(false)}
        />
      )}
      {menu && (
        <ContextMenu
          at={menu}
          items={[
            { id: "local", label: "本地文件" },
            { id: "asset", label: "素材库" },
          ]}
          onClose={() => setMenu(null)}
          onPick={(id) => (id === "local" ? void addLocal() : addAssets())}
        />
      )}
    </div>
  );
}

function Chooser(props: { kind: "knowledge" | "skills"; all: Named[] | undefined; error: unknown; retry: () => Promise<void>; chosen: string[]; disabled: boolean; onChange: (ids: string[]) => void }) {
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const noun = props.kind === "knowledge" ? "认知库" : "技能";
  if (props.error && !props.all) return <FailureView inline error={props.error} onRetry={props.retry} />;
  if (!props.all) return <Skeleton height={28} width={180} />;
  const byId = new Map(props.all.map((x) => [x.id, x]));
  const left = props.all.filter((x) => !props.chosen.includes(x.id));
  const items: ContextMenuItem[] = left.length > 0 ? left.map((x) => ({ id: x.id, label: x.name })) : [{ id: "", label: `没有可添加的${noun}`, disabled: true }];
  return (
    <div className="chooser">
      {props.chosen.map((id) => {
        const name = byId.get(id)?.name ?? id;
        return (
          <span key={id} className="tag-chip">
            <Icon icon={props.kind === "knowledge" ? "lucide:brain" : "lucide:sparkles"} width={12} height={12} />
            {name}
            {!props.disabled && (
              <button type="button" aria-label={`移除「${name}」`} onClick={() => props.onChange(props.chosen.filter((x) => x !== id))}>
                <Icon icon="lucide:x" width={12} height={12} />
              </button>
            )}
          </span>
        );
      })}
      {!props.disabled && (
        <Button
          variant="ghost"
          size="sm"
          title={`添加${noun}`}
          onClick={(e) => setMenu(menuAt(e.currentTarget.getBoundingClientRect(), items.length, window.innerHeight))}
        >
          <Icon icon="lucide:plus" width={14} height={14} />
          添加{noun}
        </Button>
      )}
      {menu && <ContextMenu at={menu} items={items} onClose={() => setMenu(null)} onPick={(id) => id && props.onChange([...props.chosen, id])} />}
    </div>
  );
}

interface Estimate {
  total: number;
  approx: boolean;
  items: Record<string, unknown>[];
}

function EstimateBar({ estimate }: { estimate: Estimate | "failed" | null }) {
  const [open, setOpen] = useState(false);
  if (estimate === null) return <span className="estimate">预估消耗 …</span>;
  if (estimate === "failed") return <span className="estimate">预估消耗 —</span>;
  const tone = estimate.total >= 100 ? "danger" : estimate.total >= 10 ? "warning" : "success";
  return (
    <div className="estimate-wrap">
      <button type="button" className={`estimate estimate-${tone}`} aria-label="预估消耗积分" aria-expanded={open} onClick={() => setOpen(!open)}>
        预估消耗 {estimate.approx ? "≈ " : ""}
        {estimate.total} 积分/次
      </button>
      {open && (
        <ul className="estimate-list">
          {estimate.items.map((item, i) => (
            <li key={i}>
              <span>
                {String(item.label ?? item.node ?? "")} × {Number(item.count ?? 1)}
              </span>
              <span>{Number(item.credits ?? item.amount ?? 0)}</span>
            </li>
          ))}
          <li className="estimate-total">
            <span>合计</span>
            <span>{estimate.total}</span>
          </li>
        </ul>
      )}
    </div>
  );
}

function ValueField(props: { input: InputSpec; value: InputValue; catalog: Record<string, { value: unknown; label: string }[]> | undefined; disabled: boolean; onChange: (v: InputValue) => void }) {
  const { input, value, disabled } = props;
  const label = input.label || input.key;
  if (input.type === "bool") return <Switch checked={value === true} onChange={props.onChange} label={label} disabled={disabled} />;
  if (input.type === "select") {
    const fromCatalog = !!input.options_from;
    const options = fromCatalog ? (props.catalog?.[input.options_from!] ?? []).map((o) => ({ value: String(o.value), label: o.label })) : (selectOptions(input) ?? []).map((o) => ({ value: o, label: o }));
    return (
      <select className="text-input" aria-label={label} value={String(value)} disabled={disabled} onChange={(e) => props.onChange(e.target.value)}>
        {fromCatalog && <option value="">自动</option>}
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  }
  if (input.type === "number") {
    return <input className="text-input" inputMode="decimal" aria-label={label} value={String(value)} disabled={disabled} onChange={(e) => props.onChange(e.target.value)} />;
  }
  return <textarea className="text-input text-area" rows={3} aria-label={label} value={String(value)} disabled={disabled} onChange={(e) => props.onChange(e.target.value)} />;
}

export interface RunDialogProps {
  templateId: string;
  doc: TemplateDocument;
  /** Why the flow cannot start (the editor's "保存中" or its first issue). */
  blocked?: string | null;
  onClose: () => void;
}

export function RunDialog({ templateId, doc, blocked, onClose }: RunDialogProps) {
  const run = useRunOf(templateId);
  const live = isLive(run);
  const catalogQ = useCachedQuery("templates:catalog", () => api.templates.catalog());
  const knowledgeQ = useCachedQuery("knowledge:bases", () => api.knowledge.list());
  const skillsQ = useCachedQuery("skills:list", () => api.skills.list());
  const assetsQ = useAssets();
  const foldersQ = useFolders();
  const catalog = catalogQ.data?.options as Record<string, { value: unknown; label: string }[]> | undefined;
  const inputs = useMemo(() => [...doc.inputs.filter((i) => !i.advanced), ...doc.inputs.filter((i) => i.advanced)], [doc.inputs]);
  const stored = useMemo(() => readRunInputs(templateId), [templateId]);
  const [values, setValues] = useState<Record<string, InputValue>>(() =>
    Object.fromEntries(
      doc.inputs.map((i) => {
        const kept = stored?.values[i.key];
        // A choice from the catalog is checked once the catalog is known.
        if (i.type === "select" && i.options_from && !catalog) return [i.key, typeof kept === "string" ? kept : ""];
        return [i.key, initialValue(i, kept, catalog)];
      }),
    ),
  );
  const [knowledge, setKnowledge] = useState<string[]>(stored ? stored.knowledge : (doc.knowledge ?? []));
  const [skills, setSkills] = useState<string[]>(stored ? stored.skills : (doc.skills ?? []));
  const [resolving, setResolving] = useState(true);
  const [tried, setTried] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [estimate, setEstimate] = useState<Estimate | "failed" | null>(null);
  const [starting, setStarting] = useState(false);

  // Selects from the catalog: a stored choice no longer offered becomes automatic once the catalog is known.
  useEffect(() => {
    if (!catalog) return;
    setValues((v) => {
      const next = { ...v };
      for (const i of doc.inputs) if (i.type === "select" && i.options_from) next[i.key] = initialValue(i, v[i.key], catalog);
      return next;
    });
  }, [catalog, doc.inputs]);

  // Stored local paths are admitted again; stored assets must still be ready library assets.
  useEffect(() => {
    let stopped = false;
    void (async () => {
      const paths = storedPaths(values);
      let admitted = new Set<string>();
      if (paths.length > 0) {
        try {
          const answer = await templateNative.allowPreview(paths);
          admitted = new Set(Array.isArray(answer) ? answer : []);
        } catch {
          admitted = new Set();
        }
      }
      const wantsAssets = Object.values(values).some((v) => Array.isArray(v) && v.some((e) => typeof e !== "string"));
      let ready = new Set<string>();
      if (wantsAssets) {
        try {
          const list = await fetchAssets();
          ready = new Set(list.filter((a) => a.ready).map((a) => a.id));
        } catch {
          ready = new Set((assetsQ.data ?? []).filter((a) => a.ready).map((a) => a.id));
        }
      }
      if (stopped) return;
      setValues((v) => readmit(doc.inputs, v, admitted, ready));
      setResolving(false);
    })();
    return () => {
      stopped = true;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // The inputs are stored after every change, once the stored choices were resolved.
  useEffect(() => {
    if (resolving) return;
    writeRunInputs(templateId, { values, knowledge, skills });
  }, [resolving, templateId, values, knowledge, skills]);

  const sent = useMemo(() => runInputs(doc.inputs, values), [doc.inputs, values]);
  const sentKey = JSON.stringify(sent);
  useEffect(() => {
    if (resolving) return;
    const controller = new AbortController();
    const timer = window.setTimeout(async () => {
      try {
        const answer = await api.templates.estimate(templateId, sent, controller.signal);
        if (!controller.signal.aborted) setEstimate({ total: answer.total, approx: answer.approx, items: answer.items as Record<string, unknown>[] });
      } catch {
        if (!controller.signal.aborted) setEstimate("failed");
      }
    }, ESTIMATE_DELAY_MS);
    return () => {
      window.clearTimeout(timer);
      controller.abort();
    };
  }, [resolving, templateId, sentKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const failures = checkInputs(doc.inputs, values);
  const shownFailures = tried ? failures : {};
  const set = (key: string, v: InputValue) => setValues((old) => ({ ...old, [key]: v }));
  const knowledgeList = (knowledgeQ.data as Named[] | undefined)?.map((k) => ({ id: String(k.id), name: String(k.name ?? "") }));
  const skillList = (skillsQ.data as Named[] | undefined)?.map((k) => ({ id: String(k.id), name: String(k.name ?? "") }));

  const start = async () => {
    setTried(true);
    if (Object.keys(failures).length > 0) {
      if (inputs.some((i) => i.advanced && failures[i.key])) setAdvanced(true);
      return;
    }
    if (blocked || live || resolving || starting) return;
    const keepKnown = (ids: string[], list: Named[] | undefined) => (list ? ids.filter((id) => list.some((x) => x.id === id)) : ids);
    const k = keepKnown(knowledge, knowledgeList);
    const s = keepKnown(skills, skillList);
    const definition: TemplateDocument = { ...doc };
    delete definition.knowledge;
    delete definition.skills;
    if (k.length > 0) definition.knowledge = k;
    if (s.length > 0) definition.skills = s;
    setStarting(true);
    try {
      await startRun(templateId, definition, sent);
      onClose();
    } catch (err) {
      toast.error("运行失败", { description: errorText(err, "") || undefined });
      setStarting(false);
    }
  };

  const field = (input: InputSpec) => {
    const v = values[input.key];
    const failure = shownFailures[input.key];
    return (
      <div key={input.key} className={`run-field${failure ? " invalid" : ""}`} data-input={input.key}>
        <label className="run-field-label">
          {input.label || input.key}
          {input.required && <span className="required">*</span>}
        </label>
        {isMediaInput(input) ? (
          resolving ? (
            <Skeleton height={28} />
          ) : (
            <MediaField input={input} value={Array.isArray(v) ? v : []} assets={assetsQ.data ?? []} folders={foldersQ.data} disabled={live} onChange={(x) => set(input.key, x)} />
          )
        ) : (
          <ValueField input={input} value={v ?? ""} catalog={catalog} disabled={live} onChange={(x) => set(input.key, x)} />
        )}
        {input.description && <p className="run-field-description">{input.description}</p>}
        {failure && (
          <p className="form-error" role="alert">
            {failure}
          </p>
        )}
      </div>
    );
  };

  const basic = inputs.filter((i) => !i.advanced);
  const extra = inputs.filter((i) => i.advanced);
  return (
    <Modal title={`运行「${doc.name || "创作流"}」`} onCancel={onClose} className="run-dialog">
      <h2 className="modal-title">开始创作 · {doc.name || "创作流"}</h2>
      <div className="run-fields">
        {basic.map(field)}
        <div className="run-field">
          <label className="run-field-label">认知库</label>
          <Chooser kind="knowledge" all={knowledgeList} error={knowledgeQ.error} retry={knowledgeQ.refresh} chosen={knowledge} disabled={live} onChange={setKnowledge} />
        </div>
        <div className="run-field">
          <label className="run-field-label">技能</label>
          <Chooser kind="skills" all={skillList} error={skillsQ.error} retry={skillsQ.refresh} chosen={skills} disabled={live} onChange={setSkills} />
        </div>
        {extra.length > 0 && (
          <details open={advanced} onToggle={(e) => setAdvanced((e.currentTarget as HTMLDetailsElement).open)}>
            <summary>高级参数</summary>
            {extra.map(field)}
          </details>
        )}
      </div>
      <div className="modal-actions run-actions">
        <EstimateBar estimate={estimate} />
        {live ? (
          <>
            <Button variant="outline" onClick={onClose}>
              关闭
            </Button>
            <Button
              variant="danger"
              onClick={() => {
                if (run) stopRun(run.runId).catch(() => toast.error("停止失败"));
              }}
            >
              停止
            </Button>
          </>
        ) : (
          <>
            <Button variant="outline" onClick={onClose}>
              取消
            </Button>
            <span title={blocked ?? undefined}>
              <Button onClick={() => void start()} loading={starting} aria-disabled={!!blocked || resolving}>
                开始创作
              </Button>
            </span>
          </>
        )}
      </div>
    </Modal>
  );
}
