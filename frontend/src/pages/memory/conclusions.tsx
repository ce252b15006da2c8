// Standing conclusions: the cards, the editor and the version history.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { api } from "../../api";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { EmptyState, Skeleton, Switch, TagChip } from "../../ui/controls";
import { DeleteDialog } from "../../ui/Dialogs";
import { Markdown } from "../../ui/Markdown";
import { Modal } from "../../ui/Modal";
import { relativeTime } from "../../ui/formats";
import { type ConclusionForm, MODEL_KINDS, type MemoryModel, type Scope, conclusionChanges, fullTime, scopeLabels } from "./model";
import { ScopePicker } from "./parts";

interface Version {
  version?: number;
  changed_at?: string;
  content?: string;
}

export function ConclusionEditor(props: { model: MemoryModel | null; scopes: Scope[]; onClose: () => void; onSaved: (m: MemoryModel) => void }) {
  const { model } = props;
  const custom = !model || model.kind === "custom";
  const [form, setForm] = useState<ConclusionForm>({
    name: model?.name ?? "",
    question: model?.source_query ?? "",
    scopes: (model?.scopes ?? []).map((s) => s.key),
    content: model?.content ?? "",
    inContext: true,
  });
  const [busy, setBusy] = useState(false);
  const ready = !custom || (!!form.name.trim() && !!form.question.trim());
  const save = async () => {
    if (!ready || busy) return;
    if (model) {
      const changes = conclusionChanges(model, form);
      if (Object.keys(changes).length === 0) {
        toast.success("已保存");
        return props.onClose();
      }
      setBusy(true);
      try {
        props.onSaved((await api.memory.updateModel(model.id, changes)) as unknown as MemoryModel);
        toast.success("已保存");
        props.onClose();
      } catch {
        toast.error("保存失败");
        setBusy(false);
      }
      return;
    }
    setBusy(true);
    try {
      const created = await api.memory.createModel({ name: form.name.trim(), source_query: form.question.trim(), scopes: form.scopes, in_context: form.inContext });
      props.onSaved(created as unknown as MemoryModel);
      toast.success("已创建");
      props.onClose();
    } catch {
      toast.error("创建失败");
      setBusy(false);
    }
  };
  const title = model ? "编辑结论" : "新建结论";
  return (
    <Modal title={title} busy={busy} onCancel={props.onClose} className={model ? "memory-dialog-wide" : "memory-dialog"}>
      <h2 className="modal-title">{title}</h2>
      {custom && (
        <>
          <label className="form-field">
            <span>名称</span>
            <input className="text-input" aria-label="名称" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </label>
          <label className="form-field">
            <span>问题</span>
            <textarea
              className="text-input text-area"
              aria-label="问题"
              rows={2}
              placeholder="例如：客户最在意什么"
              value={form.question}
              onChange={(e) => setForm({ ...form, question: e.target.value })}
            />
          </label>
          <div className="form-field">
            <span>范围</span>
            <ScopePicker listed={props.scopes} chosen={form.scopes} onChange={(scopes) => setForm({ ...form, scopes })} />
          </div>
        </>
      )}
      {!model && (
        <div className="form-field form-inline">
          <span>进背景</span>
          <Switch label="进背景" checked={form.inContext} onChange={(v) => setForm({ ...form, inContext: v })} />
        </div>
      )}
      {model && (
        <label className="form-field">
          <span>内容</span>
          <textarea className="text-input text-area" aria-label="内容" rows={14} value={form.content} onChange={(e) => setForm({ ...form, content: e.target.value })} />
        </label>
      )}
      <div className="modal-actions">
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          取消
        </Button>
        <Button disabled={!ready} loading={busy} onClick={() => void save()}>
          {model ? "保存" : "创建"}
        </Button>
      </div>
    </Modal>
  );
}

function HistoryDialog({ model, writable, onClose, onSaved }: { model: MemoryModel; writable: boolean; onClose: () => void; onSaved: (m: MemoryModel) => void }) {
  const [versions, setVersions] = useState<Version[] | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api.memory.modelHistory(model.id).then(
      (v) => setVersions(v as Version[]),
      () => setVersions([]),
    );
  }, [model.id]);
  const restore = async (v: Version) => {
    setBusy(true);
    try {
      onSaved((await api.memory.updateModel(model.id, { content: v.content ?? "" })) as unknown as MemoryModel);
      toast.success("已恢复");
      onClose();
    } catch {
      toast.error("恢复失败");
      setBusy(false);
    }
  };
  return (
    <Modal title="历史版本" busy={busy} onCancel={onClose} className="memory-history">
      <h2 className="modal-title">历史版本</h2>
      <p className="settings-muted">{model.name}</p>
      {versions && versions.length === 0 && <p className="settings-muted">还没有历史版本</p>}
      <ul className="memory-versions">
        {(versions ?? []).map((v, i) => {
          const current = v.version === model.version;
          return (
            <li key={v.version ?? i}>
              <button type="button" className="memory-version-head" aria-expanded={open === i} onClick={() => setOpen(open === i ? null : i)}>
                <strong>{`v${v.version ?? "?"}`}</strong>
                {current && <TagChip color="green">当前</TagChip>}
                <span className="settings-muted">{fullTime(v.changed_at)}</span>
              </button>
              {open === i && (
                <div className="memory-version-body">
                  <Markdown text={v.content ?? ""} />
                  {writable && !current && (
                    <Button size="sm" variant="outline" loading={busy} onClick={() => void restore(v)}>
                      恢复到这一版
                    </Button>
                  )}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <div className="modal-actions">
        <Button variant="outline" onClick={onClose}>
          关闭
        </Button>
      </div>
    </Modal>
  );
}

function FoldedContent({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [tall, setTall] = useState(false);
  const [open, setOpen] = useState(false);
  useLayoutEffect(() => {
    setTall((box.current?.scrollHeight ?? 0) > 244);
  }, [text]);
  return (
    <div>
      <div ref={box} className="memory-content" style={tall && !open ? { maxHeight: 220, overflow: "hidden" } : undefined}>
        <Markdown text={text} />
      </div>
      {tall && (
        <Button size="sm" variant="link" onClick={() => setOpen(!open)}>
          {open ? "收起" : "展开"}
        </Button>
      )}
    </div>
  );
}

export function ConclusionsTab(props: {
  models: MemoryModel[] | undefined;
  scopes: Scope[];
  writable: boolean;
  onChanged: (m: MemoryModel) => void;
  onRemoved: (id: string) => void;
  onCreate: () => void;
}) {
  const { models, writable } = props;
  const [editing, setEditing] = useState<MemoryModel | null>(null);
  const [history, setHistory] = useState<MemoryModel | null>(null);
  const [removing, setRemoving] = useState<MemoryModel | null>(null);
  const [busy, setBusy] = useState(false);
  const act = async (op: () => Promise<unknown>, failure: string) => {
    try {
      props.onChanged((await op()) as MemoryModel);
    } catch {
      toast.error(failure);
    }
  };
  const remove = async () => {
    if (!removing) return;
    setBusy(true);
    try {
      await api.memory.removeModel(removing.id);
      props.onRemoved(removing.id);
      toast.success("已删除");
      setRemoving(null);
    } catch {
      toast.error("删除失败");
    } finally {
      setBusy(false);
    }
  };
  if (!models) return <>{[0, 1, 2].map((i) => <Skeleton key={i} height={120} />)}</>;
  if (models.length === 0) {
    return (
      <EmptyState
        icon="lucide:lightbulb"
        title="还没有常备结论"
        action={
          writable && (
            <Button size="sm" onClick={props.onCreate}>
              新建结论
            </Button>
          )
        }
      />
    );
  }
  return (
    <div className="memory-cards">
      {models.map((m) => (
        <article key={m.id} className="memory-card" aria-label={m.name}>
          <header className="memory-card-head">
            <strong>{m.name}</strong>
            {writable ? (
              <label className="form-inline">
                <Switch
                  label="进背景"
                  checked={!!m.in_context}
                  onChange={(v) => void act(() => api.memory.updateModel(m.id, { in_context: v }), "设置失败")}
                />
                进背景
              </label>
            ) : (
              m.in_context && <TagChip color="blue">进背景</TagChip>
            )}
            <span className="memory-card-actions">
              {writable && (
                <Button size="sm" variant="ghost" disabled={m.refreshing} onClick={() => void act(() => api.memory.refreshModel(m.id), "刷新失败")}>
                  刷新
                </Button>
              )}
              {writable && (
                <Button size="sm" variant="ghost" onClick={() => setEditing(m)}>
                  编辑
                </Button>
              )}
              <Button size="sm" variant="ghost" onClick={() => setHistory(m)}>
                历史版本
              </Button>
              {writable && m.kind === "custom" && (
                <Button size="sm" variant="ghost" onClick={() => setRemoving(m)}>
                  删除
                </Button>
              )}
            </span>
          </header>
          <div className="memory-chips">
            {m.kind && m.kind !== "custom" && <TagChip>{MODEL_KINDS[m.kind] ?? m.kind}</TagChip>}
            {scopeLabels(m.scopes).map((l) => (
              <TagChip key={l}>{l}</TagChip>
            ))}
            {m.refreshing ? (
              <span className="settings-muted">刷新中</span>
            ) : (
              <>
                {m.stale && <TagChip color="orange">有新记忆</TagChip>}
                <span className="settings-muted">{m.last_refreshed_at ? `${relativeTime(m.last_refreshed_at)}刷新` : "未刷新"}</span>
              </>
            )}
          </div>
          {m.kind === "custom" && m.source_query && <p className="memory-question">{m.source_query}</p>}
          {m.refresh_error && <p className="form-error">{m.refresh_error}</p>}
          {m.content ? <FoldedContent text={m.content} /> : <p className="settings-muted">还没有内容</p>}
        </article>
      ))}
      {editing && <ConclusionEditor model={editing} scopes={props.scopes} onClose={() => setEditing(null)} onSaved={props.onChanged} />}
      {history && <HistoryDialog model={history} writable={writable} onClose={() => setHistory(null)} onSaved={props.onChanged} />}
      <DeleteDialog
        open={!!removing}
        title="删除结论"
        name={removing?.name ?? ""}
        loading={busy}
        onCancel={() => setRemoving(null)}
        onConfirm={() => void remove()}
      />
    </div>
  );
}
