// The flow editor's dialogs: the flow's input parameters, a node's failure
// policy, and the flow settings (icon, instructions, use by tasks).
import { useState } from "react";
import { api } from "../../api";
import type { ApiObject } from "../../api/types";
import { Icon } from "../../app/icons";
import { templateNative, type Catalog, type InputSpec, type TemplateDocument } from "../../flow";
import {
  changeType,
  failurePolicy,
  INPUT_TYPES,
  inputProblems,
  isMediaType,
  newInput,
  OPTION_LISTS,
  parseOptions,
  saveInputs,
  SOURCES,
} from "../../flow/settings";
import { ApiError } from "../../lib/errors";
import { fixedRunInputs, readRunInputs } from "../../flow/runInputs";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Modal } from "../../ui/Modal";
import { Switch } from "../../ui/controls";

export const FLOW_ICONS: { id: string; icon: string }[] = [
  { id: "routing", icon: "lucide:route" },
  { id: "gallery", icon: "lucide:images" },
  { id: "gallery-wide", icon: "lucide:gallery-horizontal" },
  { id: "video-camera", icon: "lucide:video" },
  { id: "clapperboard", icon: "lucide:clapperboard" },
  { id: "camera", icon: "lucide:camera" },
  { id: "document", icon: "lucide:file-text" },
  { id: "pen", icon: "lucide:pen" },
  { id: "book", icon: "lucide:book-marked" },
  { id: "chat", icon: "lucide:message-square" },
  { id: "speaking-user", icon: "lucide:speech" },
  { id: "microphone", icon: "lucide:mic" },
  { id: "music", icon: "lucide:music" },
  { id: "palette", icon: "lucide:palette" },
  { id: "shop", icon: "lucide:store" },
  { id: "bag", icon: "lucide:shopping-bag" },
  { id: "gift", icon: "lucide:gift" },
  { id: "hot-cup", icon: "lucide:coffee" },
  { id: "map-point", icon: "lucide:map-pin" },
  { id: "globe", icon: "lucide:globe" },
  { id: "light-bulb", icon: "lucide:lightbulb" },
  { id: "star", icon: "lucide:star" },
  { id: "heart", icon: "lucide:heart" },
  { id: "fire", icon: "lucide:flame" },
  { id: "rocket", icon: "lucide:rocket" },
];

export function flowIcon(id: string | undefined): string {
  return (FLOW_ICONS.find((i) => i.id === id) ?? FLOW_ICONS[0]).icon;
}

const counter = (text: string, max: number) => `${[...text].length} / ${max}`;

/** What the flow's description box shows while empty. */
const DESCRIPTION_SAMPLE = "这个创作流做什么、适合什么场景、运行前要准备哪些素材，会显示在创作流卡片上";

/** A switch with its name shown beside it; a click on the name flips it as well. */
function SwitchRow(props: Parameters<typeof Switch>[0]) {
  return (
    <label className="fe-switch-row">
      <span>{props.label}</span>
      <Switch {...props} />
    </label>
  );
}

export function InputsDialog(props: { doc: TemplateDocument; catalog: Catalog; onSave: (doc: TemplateDocument) => void; onClose: () => void }) {
  const [rows, setRows] = useState(() => props.doc.inputs.map((input) => ({ input: { ...input }, original: input.key as string | null })));
  const [description, setDescription] = useState(props.doc.description);
  const [selected, setSelected] = useState(0);
  const [optionsText, setOptionsText] = useState<Record<number, string>>({});
  const problems = inputProblems(rows.map((r) => r.input));
  const firstProblem = problems.find((p) => p !== null) ?? null;
  const current = rows[selected];
  const set = (patch: Partial<InputSpec> | ((i: InputSpec) => InputSpec)) =>
    setRows((rs) => rs.map((r, i) => (i === selected ? { ...r, input: typeof patch === "function" ? patch(r.input) : { ...r.input, ...patch } } : r)));
  const add = () => {
    setRows((rs) => [...rs, { input: newInput(rs.map((r) => r.input)), original: null }]);
    setSelected(rows.length);
  };
  const move = (d: number) => {
    const j = selected + d;
    if (j < 0 || j >= rows.length) return;
    setRows((rs) => {
      const next = [...rs];
      [next[selected], next[j]] = [next[j], next[selected]];
      return next;
    });
    setSelected(j);
  };
  const save = () => {
    if (firstProblem) return;
    props.onSave(saveInputs(props.doc, rows, description));
  };
  const input = current?.input;
  const optionLists = Object.keys(props.catalog.options ?? {});
  const lists = OPTION_LISTS.filter((l) => optionLists.length === 0 || optionLists.includes(l.value));
  return (
    <Modal title="输入参数" onCancel={props.onClose} className="fe-dialog fe-inputs-dialog">
      <h2 className="modal-title">输入参数</h2>
      <label className="fe-form-row">
        <span>简介</span>
        <textarea
          className="text-input text-area"
          aria-label="简介"
          rows={3}
          maxLength={300}
          placeholder={DESCRIPTION_SAMPLE}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
        <span className="fe-muted">{counter(description, 300)}</span>
      </label>
      <div className="fe-inputs">
        <div className="fe-input-list" role="list">
          {rows.length === 0 && (
            <Button variant="outline" onClick={add}>
              添加参数
            </Button>
          )}
          {rows.map((r, i) => (
            <div key={i} role="listitem" className={`fe-input-row${i === selected ? " fe-current" : ""}`}>
              <button type="button" className="fe-input-pick" onClick={() => setSelected(i)}>
                <span>{r.input.label || r.input.key}</span>
                <span className="fe-muted">{r.input.key}</span>
                {problems[i] && <Icon icon="lucide:triangle-alert" width={14} height={14} aria-label={problems[i]!} className="fe-danger" />}
              </button>
              <button
                type="button"
                className="fe-icon-button"
                aria-label={`删除「${r.input.label || r.input.key}」`}
                onClick={() => {
                  setRows((rs) => rs.filter((_, j) => j !== i));
                  setSelected((s) => Math.max(0, s > i ? s - 1 : Math.min(s, rows.length - 2)));
                }}
              >
                <Icon icon="lucide:trash-2" width={14} height={14} />
              </button>
            </div>
          ))}
          {rows.length > 0 && (
            <Button variant="outline" size="sm" onClick={add}>
              添加
            </Button>
          )}
        </div>
        {input && (
          <div className="fe-input-form">
            <label className="fe-form-row">
              <span>显示名</span>
              <input className="text-input" aria-label="显示名" maxLength={30} value={input.label ?? ""} onChange={(e) => set({ label: e.target.value })} />
            </label>
            <label className="fe-form-row">
              <span>键名</span>
              <input className="text-input" aria-label="键名" aria-invalid={!!problems[selected]} value={input.key} onChange={(e) => set({ key: e.target.value.trim() })} />
              {problems[selected] && <span className="form-error">{problems[selected]}</span>}
            </label>
            <label className="fe-form-row">
              <span>说明</span>
              <input className="text-input" aria-label="说明" maxLength={120} value={input.description ?? ""} onChange={(e) => set({ description: e.target.value })} />
            </label>
            <label className="fe-form-row">
              <span>类型</span>
              <select className="text-input" aria-label="类型" value={input.type} onChange={(e) => set((i) => changeType(i, e.target.value))}>
                {INPUT_TYPES.map((t) => (
                  <option key={t.value} value={t.value}>
                    {t.label}
                  </option>
                ))}
              </select>
            </label>
            <SwitchRow label="必填" checked={!!input.required} onChange={(v) => set({ required: v })} />
            <SwitchRow label="高级" checked={!!input.advanced} onChange={(v) => set({ advanced: v })} />
            {isMediaType(input.type) && (
              <label className="fe-form-row">
                <span>来源</span>
                <select className="text-input" aria-label="来源" value={input.source ?? "local_file"} onChange={(e) => set({ source: e.target.value as InputSpec["source"] })}>
                  {SOURCES.map((s) => (
                    <option key={s.value} value={s.value}>
                      {s.label}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {input.type === "group" && (
              <div className="fe-form-row" role="group" aria-label="能放的媒体">
                <span>能放的媒体</span>
                {(["image", "video", "audio"] as const).map((k) => {
                  const on = (input.accept ?? []).includes(k);
                  return (
                    <button
                      type="button"
                      key={k}
                      aria-pressed={on}
                      className="fe-chip"
                      onClick={() =>
                        set((i) => {
                          const acc = i.accept ?? [];
                          if (on && acc.length === 1) return i;
                          return { ...i, accept: on ? acc.filter((x) => x !== k) : [...acc, k] };
                        })
                      }
                    >
                      {{ image: "图片", video: "视频", audio: "音频" }[k]}
                    </button>
                  );
                })}
              </div>
            )}
            {input.type === "select" && (
              <>
                <label className="fe-form-row">
                  <span>选项来源</span>
                  <select
                    className="text-input"
                    aria-label="选项来源"
                    value={input.options_from ?? ""}
                    onChange={(e) =>
                      set((i) => {
                        const { options: _o, default: _d, ...rest } = i;
                        return e.target.value ? { ...rest, options_from: e.target.value } : { ...rest, options: [] };
                      })
                    }
                  >
                    <option value="">自己填</option>
                    {lists.map((l) => (
                      <option key={l.value} value={l.value}>
                        {l.label}
                      </option>
                    ))}
                  </select>
                </label>
                {!input.options_from && (
                  <label className="fe-form-row">
                    <span>选项</span>
                    <textarea
                      className="text-input text-area"
                      aria-label="选项"
                      rows={4}
                      value={optionsText[selected] ?? (input.options ?? []).join("\n")}
                      onChange={(e) => {
                        setOptionsText((t) => ({ ...t, [selected]: e.target.value }));
                        set({ options: parseOptions(e.target.value) });
                      }}
                    />
                  </label>
                )}
              </>
            )}
            {input.type === "number" && (
              <>
                <label className="fe-form-row">
                  <span>最小</span>
                  <input type="number" className="text-input" aria-label="最小" value={input.min ?? ""} onChange={(e) => set({ min: e.target.value === "" ? undefined : e.target.valueAsNumber })} />
                </label>
                <label className="fe-form-row">
                  <span>最大</span>
                  <input type="number" className="text-input" aria-label="最大" value={input.max ?? ""} onChange={(e) => set({ max: e.target.value === "" ? undefined : e.target.valueAsNumber })} />
                </label>
              </>
            )}
            {!isMediaType(input.type) && !input.options_from && <DefaultField input={input} onChange={(v) => set({ default: v })} />}
            <div className="fe-form-row">
              <Button variant="outline" size="sm" disabled={selected === 0} onClick={() => move(-1)}>
                上移
              </Button>
              <Button variant="outline" size="sm" disabled={selected === rows.length - 1} onClick={() => move(1)}>
                下移
              </Button>
            </div>
          </div>
        )}
      </div>
      <div className="modal-actions">
        <Button variant="outline" onClick={props.onClose}>
          取消
        </Button>
        <Button disabled={!!firstProblem} title={firstProblem ?? undefined} onClick={save}>
          保存
        </Button>
      </div>
    </Modal>
  );
}

function DefaultField({ input, onChange }: { input: InputSpec; onChange: (v: unknown) => void }) {
  if (input.type === "bool") return <SwitchRow label="默认值" checked={input.default === true} onChange={onChange} />;
  if (input.type === "select") {
    return (
      <label className="fe-form-row">
        <span>默认值</span>
        <select className="text-input" aria-label="默认值" value={String(input.default ?? "")} onChange={(e) => onChange(e.target.value || undefined)}>
          <option value="">第一项</option>
          {(input.options ?? []).map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      </label>
    );
  }
  return (
    <label className="fe-form-row">
      <span>默认值</span>
      <input
        className="text-input"
        aria-label="默认值"
        type={input.type === "number" ? "number" : "text"}
        value={input.default === undefined || input.default === null ? "" : String(input.default)}
        onChange={(e) => {
          if (e.target.value === "") onChange(undefined);
          else onChange(input.type === "number" ? e.target.valueAsNumber : e.target.value);
        }}
      />
    </label>
  );
}

export function FailurePolicyDialog(props: { title: string; value: { retry?: number; stop_run?: boolean } | undefined; onSave: (v: ReturnType<typeof failurePolicy>) => void; onClose: () => void }) {
  const [retry, setRetry] = useState(props.value?.retry ?? 0);
  const [stop, setStop] = useState(!!props.value?.stop_run);
  return (
    <Modal title="出错时" onCancel={props.onClose} className="fe-dialog">
      <h2 className="modal-title">出错时 · {props.title}</h2>
      <label className="fe-form-row">
        <span>重试</span>
        <select className="text-input" aria-label="重试" value={retry} onChange={(e) => setRetry(Number(e.target.value))}>
          <option value={0}>不重试</option>
          {[1, 2, 3].map((n) => (
            <option key={n} value={n}>{`${n} 次`}</option>
          ))}
        </select>
      </label>
      <label className="fe-form-row">
        <span>还是失败</span>
        <select className="text-input" aria-label="还是失败" value={stop ? "stop" : "skip"} onChange={(e) => setStop(e.target.value === "stop")}>
          <option value="skip">跳过这一项</option>
          <option value="stop">停止整次运行</option>
        </select>
      </label>
      <div className="modal-actions">
        <Button variant="outline" onClick={props.onClose}>
          取消
        </Button>
        <Button onClick={() => props.onSave(failurePolicy(retry, stop))}>保存</Button>
      </div>
    </Modal>
  );
}

export function SettingsDialog(props: {
  templateId: string;
  record: ApiObject;
  doc: TemplateDocument;
  readOnly: boolean;
  saved: boolean;
  onChange: (updater: (d: TemplateDocument) => TemplateDocument) => void;
  onRecord: (r: ApiObject) => void;
  onClose: () => void;
}) {
  const [sending, setSending] = useState(false);
  const callable = props.record.callable === true;
  const fixed = props.record.fixed_inputs === true;
  const send = async (nextCallable: boolean, nextFixed: boolean) => {
    setSending(true);
    try {
      const body: ApiObject = { callable: nextCallable, fixed_inputs: nextCallable && nextFixed };
      if (nextCallable && nextFixed) {
        body.saved = fixedRunInputs(readRunInputs(props.templateId), props.doc.inputs);
        let device = "";
        try {
          device = (await templateNative.deviceId()) ?? "";
        } catch {
          device = "";
        }
        body.device = device;
      }
      const answer = await api.templates.setCalling(props.templateId, body);
      if (answer.template) props.onRecord(answer.template);
    } catch (err) {
      toast.error(err instanceof ApiError && err.code === "no_inputs" ? "先运行一次，设好参数" : "保存失败");
    } finally {
      setSending(false);
    }
  };
  const description = props.doc.description;
  return (
    <Modal title="设置" onCancel={props.onClose} className="fe-dialog fe-settings-dialog">
      <h2 className="modal-title">设置</h2>
      <div className="fe-form-row" role="group" aria-label="图标">
        <span>图标</span>
        <div className="fe-icons">
          {FLOW_ICONS.map((i, n) => (
            <button
              type="button"
              key={i.id}
              aria-label={i.id}
              aria-pressed={(props.doc.icon ?? FLOW_ICONS[0].id) === i.id}
              disabled={props.readOnly}
              className="fe-icon-choice"
              onClick={() =>
                props.onChange((d) => {
                  const next = { ...d };
                  if (n === 0) delete next.icon;
                  else next.icon = i.id;
                  return next;
                })
              }
            >
              <Icon icon={i.icon} width={18} height={18} />
            </button>
          ))}
        </div>
      </div>
      <label className="fe-form-row">
        <span>使用说明</span>
        <textarea className="text-input text-area" aria-label="使用说明" rows={3} maxLength={300} disabled={props.readOnly} value={description} onChange={(e) => props.onChange((d) => ({ ...d, description: e.target.value }))} />
        <span className="fe-muted">{counter(description, 300)}</span>
      </label>
      <SwitchRow label="任务调用" checked={callable} disabled={!props.saved || sending} onChange={(v) => void send(v, v && fixed)} />
      {callable && <SwitchRow label="参数固定" checked={fixed} disabled={!props.saved || sending} onChange={(v) => void send(true, v)} />}
      <div className="modal-actions">
        <Button onClick={props.onClose}>完成</Button>
      </div>
    </Modal>
  );
}
