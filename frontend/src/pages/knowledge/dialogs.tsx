// Dialogs of the knowledge page: a new base, renaming a base, and the
// dimension editor (fixed dimensions are not listed; removing dimensions
// that still have cards asks first).
import { useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ConfirmDialog } from "../../ui/Dialogs";
import { Modal } from "../../ui/Modal";
import { FailureView, Skeleton, TextArea, TextInput } from "../../ui/controls";
import {
  type Base,
  type Card,
  DIMENSION_ICONS,
  type Dimension,
  type Template,
  dimensionsBody,
  droppedWithCards,
  iconOf,
  itemProblem,
  nameProblems,
  newDimension,
  nextDimensionKey,
} from "./model";

/** Runs a base change with the busy flag and its success or failure toast. */
async function saveBase(setBusy: (v: boolean) => void, run: () => Promise<unknown>, done: string, failed: string, then: (base: Base) => void) {
  setBusy(true);
  try {
    const base = (await run()) as Base;
    toast.success(done);
    then(base);
  } catch {
    toast.error(failed);
  } finally {
    setBusy(false);
  }
}

function DialogActions(props: { busy: boolean; disabled: boolean; label: string; onCancel: () => void; onSubmit: () => void }) {
  return (
    <div className="modal-actions">
      <Button variant="outline" onClick={props.onCancel}>
        取消
      </Button>
      <Button loading={props.busy} disabled={props.disabled} onClick={props.onSubmit}>
        {props.label}
      </Button>
    </div>
  );
}

export function NewBaseDialog({ onCancel, onCreated }: { onCancel: () => void; onCreated: (base: Base) => void }) {
  const templates = useCachedQuery<Template[]>("knowledge:templates", async () => (await api.knowledge.templates()) as unknown as Template[]);
  const [name, setName] = useState("");
  const [subject, setSubject] = useState("");
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const list = templates.data ?? [];
  const template = chosen ?? list[0]?.key ?? null;
  const ready = !!name.trim() && list.length > 0 && template !== null;
  const create = async () => {
    if (!ready) return;
    const body: Record<string, unknown> = { name: name.trim(), template };
    if (subject.trim()) body.subject = subject.trim();
    await saveBase(setBusy, () => api.knowledge.create(body), "已创建", "创建失败", onCreated);
  };
  return (
    <Modal title="新建认知库" busy={busy} onCancel={onCancel} onEnter={() => void create()}>
      <h2 className="modal-title">新建认知库</h2>
      <div className="kg-form">
        <label>
          名称
          <TextInput value={name} onChange={(e) => setName(e.target.value)} required />
        </label>
        <label>
          描述对象
          <TextArea rows={2} value={subject} onChange={(e) => setSubject(e.target.value)} />
        </label>
        <fieldset className="kg-templates" aria-label="类型">
          <legend>类型</legend>
          {templates.error && !templates.data ? (
            <FailureView inline error={templates.error} onRetry={templates.refresh} />
          ) : !templates.data ? (
            Array.from({ length: 4 }, (_, i) => <Skeleton key={i} height={44} />)
          ) : (
            list.map((t) => (
              <label key={t.key} className="kg-template">
                <input type="radio" name="kg-template" checked={template === t.key} onChange={() => setChosen(t.key)} />
                <span>
                  <strong>{t.label}</strong>
                  {t.description && <small>{t.description}</small>}
                </span>
              </label>
            ))
          )}
        </fieldset>
      </div>
      <DialogActions busy={busy} disabled={!ready} label="创建" onCancel={onCancel} onSubmit={() => void create()} />
    </Modal>
  );
}

export function RenameBaseDialog({ base, onCancel, onSaved }: { base: Base; onCancel: () => void; onSaved: (base: Base) => void }) {
  const [name, setName] = useState(base.name);
  const [subject, setSubject] = useState(base.subject ?? "");
  const [busy, setBusy] = useState(false);
  const save = async () => {
    if (!name.trim()) return;
    await saveBase(setBusy, () => api.knowledge.update(base.id, { name: name.trim(), subject: subject.trim() }), "已保存", "保存失败", onSaved);
  };
  return (
    <Modal title="重命名" busy={busy} onCancel={onCancel} onEnter={() => void save()} className="kg-w440">
      <h2 className="modal-title">重命名</h2>
      <div className="kg-form">
        <label>
          名称
          <TextInput value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          描述对象
          <TextArea rows={2} value={subject} onChange={(e) => setSubject(e.target.value)} />
        </label>
      </div>
      <DialogActions busy={busy} disabled={!name.trim()} label="保存" onCancel={onCancel} onSubmit={() => void save()} />
    </Modal>
  );
}

function Checklist({ items, onChange }: { items: string[]; onChange: (items: string[]) => void }) {
  const [text, setText] = useState("");
  const problem = text.trim() ? itemProblem(items, text) : null;
  const add = () => {
    if (!text.trim() || problem) return;
    onChange([...items, text.trim()]);
    setText("");
  };
  return (
    <div className="kg-checklist">
      {items.map((item) => (
        <span key={item} className="kg-chip">
          {item}
          <button type="button" aria-label={`删除「${item}」`} onClick={() => onChange(items.filter((x) => x !== item))}>
            <Icon icon="lucide:x" width={12} height={12} />
          </button>
        </span>
      ))}
      <TextInput
        placeholder="添加要了解的一项"
        aria-label="添加要了解的一项"
        aria-invalid={problem ? true : undefined}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            e.preventDefault();
            e.stopPropagation();
            add();
          }
        }}
        onBlur={add}
      />
    </div>
  );
}

export function DimensionEditor({ base, cards, onCancel, onSaved }: { base: Base; cards: Card[]; onCancel: () => void; onSaved: (base: Base) => void }) {
  const all = base.dimensions ?? [];
  const fixed = all.filter((d) => d.fixed);
  const existing = new Set(all.map((d) => d.key));
  const [listed, setListed] = useState<Dimension[]>(() => all.filter((d) => !d.fixed).map((d) => ({ ...d, checklist: [...(d.checklist ?? [])] })));
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState<Dimension[] | null>(null);
  const problems = nameProblems(listed, fixed);
  const valid = listed.length > 0 && problems.every((p) => p === null);
  const change = (i: number, patch: Partial<Dimension>) => setListed((l) => l.map((d, j) => (j === i ? { ...d, ...patch } : d)));

  const save = async (confirmed: boolean) => {
    if (!valid) return;
    const dropped = droppedWithCards(all, listed, cards);
    if (dropped.length && !confirmed) {
      setAsking(dropped);
      return;
    }
    await saveBase(setBusy, () => api.knowledge.update(base.id, { dimensions: dimensionsBody(listed) }), "已保存", "保存失败", (next) => {
      setAsking(null);
      onSaved(next);
    });
  };

  return (
    <Modal title="编辑维度" busy={busy} onCancel={onCancel} className="kg-w680">
      <h2 className="modal-title">编辑维度</h2>
      <div className="kg-dim-editor">
        {listed.map((d, i) => {
          const isNew = !existing.has(d.key);
          return (
            <section key={d.key} className="kg-dim-edit" aria-label={d.label || "新维度"}>
              <div className="kg-dim-edit-head">
                {isNew ? (
                  <>
                    <div className="kg-icon-grid" role="radiogroup" aria-label="图标">
                      {DIMENSION_ICONS.map((icon) => (
                        <button key={icon} type="button" role="radio" aria-checked={d.icon === icon} aria-label={icon.split(":")[1]} onClick={() => change(i, { icon })}>
                          <Icon icon={icon} width={14} height={14} />
                        </button>
                      ))}
                    </div>
                    <TextInput placeholder="名称" aria-label="名称" aria-invalid={problems[i] === "taken" ? true : undefined} value={d.label} onChange={(e) => change(i, { label: e.target.value })} />
                    <div className="kg-seg" role="group" aria-label="方向">
                      <button type="button" aria-pressed={d.side !== "market"} onClick={() => change(i, { side: "self" })}>
                        自己
                      </button>
                      <button type="button" aria-pressed={d.side === "market"} onClick={() => change(i, { side: "market" })}>
                        外部
                      </button>
                    </div>
                  </>
                ) : (
                  <>
                    <Icon icon={iconOf(d.icon)} width={16} height={16} />
                    <strong>{d.label}</strong>
                    <span className="kg-muted">{d.side === "market" ? "外部" : "自己"}</span>
                  </>
                )}
                <Button size="sm" variant="ghost" onClick={() => setListed((l) => l.filter((_, j) => j !== i))}>
                  删除维度
                </Button>
              </div>
              {problems[i] === "taken" && <p className="kg-error">名称与其他维度重复</p>}
              <Checklist items={d.checklist ?? []} onChange={(checklist) => change(i, { checklist })} />
            </section>
          );
        })}
        <Button variant="outline" onClick={() => setListed((l) => [...l, newDimension(nextDimensionKey(l, all))])}>
          添加维度
        </Button>
      </div>
      <div className="modal-actions">
        <Button variant="outline" onClick={onCancel}>
          取消
        </Button>
        <Button loading={busy && !asking} disabled={!valid} onClick={() => void save(false)}>
          保存
        </Button>
      </div>
      <ConfirmDialog
        open={asking !== null}
        danger
        title="删除维度"
        message={`删除「${(asking ?? []).map((d) => d.label).join("、")}」会一起删掉下面的认知卡，不可恢复。`}
        confirmText="删除并保存"
        loading={busy}
        onConfirm={() => void save(true)}
        onCancel={() => setAsking(null)}
      />
    </Modal>
  );
}
