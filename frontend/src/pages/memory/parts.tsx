// Parts of the memory page: the scope picker, the memory and entity panels of
// the output pane, the recall tester and the dialog that adds a memory.
import { type ReactNode, useEffect, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Chip, FailureView, TagChip } from "../../ui/controls";
import { ConfirmDialog, finishDialog } from "../../ui/Dialogs";
import { Markdown } from "../../ui/Markdown";
import { Modal } from "../../ui/Modal";
import { Select } from "../../ui/Select";
import {
  ACCOUNT_LABEL,
  ACCOUNT_SCOPE,
  ARMS,
  CATEGORIES,
  FACT_TYPES,
  LINK_TYPES,
  type MemoryUnit,
  type Scope,
  SOURCE_KINDS,
  WRITERS,
  fullTime,
  occurred,
  pickScope,
  scopeChoices,
  scopeLabels,
} from "./model";

export function ScopePicker({ listed, chosen, onChange }: { listed: Scope[]; chosen: string[]; onChange: (keys: string[]) => void }) {
  return (
    <div className="memory-chips" role="group" aria-label="范围">
      {scopeChoices(listed, chosen).map((s) => (
        <Chip key={s.key} pressed={s.key === ACCOUNT_SCOPE ? chosen.length === 0 : chosen.includes(s.key)} onClick={() => onChange(pickScope(chosen, s.key))}>
          {s.key === ACCOUNT_SCOPE ? ACCOUNT_LABEL : s.label}
        </Chip>
      ))}
    </div>
  );
}

export const scopeOptions = (scopes: Scope[]) => [
  { value: "__all", label: "全部范围" },
  ...scopes.map((s) => ({ value: s.key, label: s.label || s.key })),
];

export function UnitChips({ unit }: { unit: MemoryUnit }) {
  return (
    <span className="memory-chips">
      {unit.fact_type && <TagChip color={unit.fact_type === "observation" ? "blue" : undefined}>{FACT_TYPES[unit.fact_type] ?? unit.fact_type}</TagChip>}
      {unit.category && <TagChip>{CATEGORIES[unit.category] ?? unit.category}</TagChip>}
      {scopeLabels(unit.scopes).map((l) => (
        <TagChip key={l}>{l}</TagChip>
      ))}
    </span>
  );
}

function UnitLink({ unit, onOpen, extra }: { unit: MemoryUnit; onOpen: (id: string) => void; extra?: ReactNode }) {
  return (
    <li>
      <button type="button" className="memory-link" onClick={() => onOpen(unit.id)}>
        {extra}
        <span>{unit.text}</span>
      </button>
    </li>
  );
}

interface UnitDetail {
  unit?: MemoryUnit;
  entities?: { id: string; name?: string }[];
  document?: { title?: string; kind?: string; text?: string } | null;
  sources?: MemoryUnit[];
  history?: { text?: string; reason?: string; changed_at?: string }[];
  observations?: MemoryUnit[];
  related?: { link_type?: string; unit?: MemoryUnit }[];
}

export function MemoryPanel(props: {
  id: string;
  scopes: Scope[];
  writable: boolean;
  onOpen: (id: string) => void;
  onEntity: (id: string) => void;
  onClose: () => void;
  onChanged: () => void;
}) {
  const [detail, setDetail] = useState<UnitDetail | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [editing, setEditing] = useState<{ text: string; scopes: string[] } | null>(null);
  const [busy, setBusy] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [showDoc, setShowDoc] = useState(false);
  const load = async () => {
    try {
      setDetail((await api.memory.unit(props.id)) as UnitDetail);
      setError(null);
    } catch (err) {
      setError(err);
    }
  };
  useEffect(() => {
    setEditing(null);
    void load();
  }, [props.id]); // eslint-disable-line react-hooks/exhaustive-deps
  if (error) return <FailureView error={error} onRetry={load} />;
  const u = detail?.unit;
  if (!u) return null;
  const observation = u.fact_type === "observation";
  const save = async () => {
    if (!editing?.text.trim()) return;
    setBusy(true);
    try {
      await api.memory.updateUnit(u.id, { text: editing.text.trim(), scopes: editing.scopes });
      toast.success("已保存");
      setEditing(null);
      await load();
      props.onChanged();
    } catch {
      toast.error("保存失败");
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    await finishDialog(() => api.memory.removeUnit(u.id), { done: "已删除", failed: "删除失败" }, { setBusy, ...props });
  };
  const rows: [string, string][] = (
    [
      ["证据", observation ? `${u.proof_count ?? 0} 条` : ""],
      ["发生于", occurred(u)],
      ["提及于", fullTime(u.mentioned_at)],
      ["记下于", fullTime(u.created_at)],
      ["更新于", u.updated_at && u.updated_at !== u.created_at ? fullTime(u.updated_at) : ""],
    ] as [string, string][]
  ).filter(([, v]) => v);
  const section = (title: string, items: ReactNode) => (
    <section className="memory-panel-section" aria-label={title}>
      <h4>{title}</h4>
      {items}
    </section>
  );
  return (
    <article className="memory-panel" aria-label="记忆详情">
      <header className="memory-panel-head">
        <Icon icon={observation ? "lucide:lightbulb" : "lucide:brain"} className={observation ? "tone-info" : undefined} width={18} height={18} />
        <strong>{FACT_TYPES[u.fact_type ?? ""] ?? "记忆"}</strong>
        <span className="settings-muted">
          {[CATEGORIES[u.category ?? ""], WRITERS[u.written_by ?? ""]].filter(Boolean).join(" · ")}
        </span>
        <span className="memory-card-actions">
          {props.writable && !editing && (
            <>
              <Button size="sm" variant="ghost" onClick={() => setEditing({ text: u.text ?? "", scopes: (u.scopes ?? []).map((s) => s.key) })}>
                编辑
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setRemoving(true)}>
                删除
              </Button>
            </>
          )}
          <Button size="sm" variant="ghost" onClick={props.onClose}>
            关闭
          </Button>
        </span>
      </header>
      {editing ? (
        <div>
          <textarea className="text-input text-area" aria-label="内容" rows={5} value={editing.text} onChange={(e) => setEditing({ ...editing, text: e.target.value })} />
          <ScopePicker listed={props.scopes} chosen={editing.scopes} onChange={(scopes) => setEditing({ ...editing, scopes })} />
          <div className="modal-actions">
            <Button variant="outline" disabled={busy} onClick={() => setEditing(null)}>
              取消
            </Button>
            <Button disabled={!editing.text.trim()} loading={busy} onClick={() => void save()}>
              保存
            </Button>
          </div>
        </div>
      ) : (
        <>
          <p className="memory-text">{u.text}</p>
          {u.context && <p className="settings-muted">{u.context}</p>}
          <UnitChips unit={{ id: u.id, scopes: u.scopes }} />
        </>
      )}
      <dl className="memory-rows">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {!!detail.entities?.length &&
        section(
          "实体",
          <div className="memory-chips">
            {detail.entities.map((e) => (
              <Chip key={e.id} pressed={false} onClick={() => props.onEntity(e.id)}>
                {e.name}
              </Chip>
            ))}
          </div>,
        )}
      {(detail.document || u.source) &&
        section(
          "出处",
          <div>
            <span>{detail.document?.title ?? u.source?.title}</span>{" "}
            <span className="settings-muted">{SOURCE_KINDS[detail.document?.kind ?? u.source?.kind ?? ""] ?? ""}</span>
            {detail.document?.text && (
              <>
                <Button size="sm" variant="link" onClick={() => setShowDoc(!showDoc)}>
                  {showDoc ? "收起" : "展开"}
                </Button>
                {showDoc && <pre className="memory-document">{detail.document.text}</pre>}
              </>
            )}
          </div>,
        )}
      {!!detail.sources?.length &&
        section(
          "证据",
          <ul className="memory-links">
            {detail.sources.map((s) => (
              <UnitLink key={s.id} unit={s} onOpen={props.onOpen} extra={<small>{fullTime(s.created_at)}</small>} />
            ))}
          </ul>,
        )}
      {!!detail.history?.length &&
        section(
          "改动",
          <ul className="memory-links">
            {detail.history.map((h, i) => (
              <li key={i}>
                <span>{h.text}</span> <small className="settings-muted">{[h.reason, fullTime(h.changed_at)].filter(Boolean).join(" · ")}</small>
              </li>
            ))}
          </ul>,
        )}
      {!!detail.observations?.length &&
        section(
          "归纳进",
          <ul className="memory-links">
            {detail.observations.map((o) => (
              <UnitLink key={o.id} unit={o} onOpen={props.onOpen} />
            ))}
          </ul>,
        )}
      {!!detail.related?.length &&
        section(
          "关联",
          <ul className="memory-links">
            {detail.related.map((r, i) =>
              r.unit ? <UnitLink key={i} unit={r.unit} onOpen={props.onOpen} extra={<TagChip>{LINK_TYPES[r.link_type ?? ""] ?? r.link_type}</TagChip>} /> : null,
            )}
          </ul>,
        )}
      <ConfirmDialog
        open={removing}
        title="删除记忆"
        message={observation ? "删除这条归纳，不可恢复。" : "删除这条记忆，不可恢复；只靠它支撑的归纳会一起删除。"}
        confirmText="删除"
        danger
        loading={busy}
        onCancel={() => setRemoving(false)}
        onConfirm={() => void remove()}
      />
    </article>
  );
}

interface EntityDetail {
  entity?: { id: string; name?: string; mention_count?: number; first_seen?: string; last_seen?: string };
  units?: MemoryUnit[];
}

export function EntityPanel({ id, onOpen, onClose }: { id: string; onOpen: (id: string) => void; onClose: () => void }) {
  const [detail, setDetail] = useState<EntityDetail | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = async () => {
    try {
      setDetail((await api.memory.entity(id)) as unknown as EntityDetail);
      setError(null);
    } catch (err) {
      setError(err);
    }
  };
  useEffect(() => {
    void load();
  }, [id]); // eslint-disable-line react-hooks/exhaustive-deps
  if (error) return <FailureView error={error} onRetry={load} />;
  const e = detail?.entity;
  if (!e) return null;
  return (
    <article className="memory-panel" aria-label="实体详情">
      <header className="memory-panel-head">
        <strong>{e.name}</strong>
        <span className="memory-card-actions">
          <Button size="sm" variant="ghost" onClick={onClose}>
            关闭
          </Button>
        </span>
      </header>
      <dl className="memory-rows">
        <div>
          <dt>提及</dt>
          <dd>{`${e.mention_count ?? 0} 次`}</dd>
        </div>
        <div>
          <dt>最早</dt>
          <dd>{fullTime(e.first_seen)}</dd>
        </div>
        <div>
          <dt>最近</dt>
          <dd>{fullTime(e.last_seen)}</dd>
        </div>
      </dl>
      <section className="memory-panel-section" aria-label="相关记忆">
        <h4>相关记忆</h4>
        {detail.units?.length ? (
          <ul className="memory-links">
            {detail.units.map((u) => (
              <UnitLink key={u.id} unit={u} onOpen={onOpen} extra={<TagChip>{FACT_TYPES[u.fact_type ?? ""] ?? ""}</TagChip>} />
            ))}
          </ul>
        ) : (
          <p className="settings-muted">还没有相关记忆</p>
        )}
      </section>
    </article>
  );
}

type RecallResult =
  | { kind: "recall"; credits: number; results: { unit?: MemoryUnit; arms?: string[]; score?: number }[] }
  | { kind: "reflect"; credits: number; answer: string; basedOn: MemoryUnit[] };

export function RecallTester({ scopes, onOpen }: { scopes: Scope[]; onOpen: (id: string) => void }) {
  const [query, setQuery] = useState("");
  const [scope, setScope] = useState("__all");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<RecallResult | null>(null);
  const run = async (kind: "recall" | "reflect") => {
    const q = query.trim();
    if (!q || busy) return;
    setBusy(true);
    const body: Record<string, unknown> = { query: q };
    if (scope !== "__all") body.scope = scope;
    try {
      if (kind === "recall") {
        const a = (await api.memory.recall(body)) as { results?: []; credits?: number };
        setResult({ kind, credits: a.credits ?? 0, results: a.results ?? [] });
      } else {
        const a = (await api.memory.reflect(body)) as { answer?: string; based_on?: MemoryUnit[]; credits?: number };
        setResult({ kind, credits: a.credits ?? 0, answer: a.answer ?? "", basedOn: a.based_on ?? [] });
      }
    } catch {
      toast.error(kind === "recall" ? "回忆失败" : "反思失败");
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="memory-recall" aria-label="回忆测试">
      <h4>回忆测试</h4>
      <textarea
        className="text-input text-area"
        aria-label="问一句"
        placeholder="问一句"
        rows={3}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void run("recall");
          }
        }}
      />
      <div className="form-inline">
        <Select label="回忆范围" value={scope} options={scopeOptions(scopes)} onChange={setScope} />
        <Button size="sm" variant="outline" disabled={!query.trim() || busy} onClick={() => void run("reflect")}>
          反思
        </Button>
        <Button size="sm" disabled={!query.trim()} loading={busy} onClick={() => void run("recall")}>
          回忆
        </Button>
      </div>
      {result?.kind === "recall" && (
        <div className="memory-result" aria-label="回忆结果">
          <h5>
            回忆结果 <small className="settings-muted">{`${result.credits} 积分`}</small>
          </h5>
          {result.results.length === 0 ? (
            <p className="settings-muted">没有回忆到相关记忆</p>
          ) : (
            <ol className="memory-links">
              {result.results.map((r, i) => (
                <li key={r.unit?.id ?? i}>
                  <button type="button" className="memory-link" onClick={() => r.unit && onOpen(r.unit.id)}>
                    <span>{r.unit?.text}</span>
                  </button>
                  <span className="memory-chips">
                    {r.unit?.fact_type && <TagChip>{FACT_TYPES[r.unit.fact_type] ?? r.unit.fact_type}</TagChip>}
                    {(r.arms ?? []).map((a) => (
                      <TagChip key={a}>{ARMS[a] ?? a}</TagChip>
                    ))}
                    <span className="settings-muted">{(r.score ?? 0).toFixed(2)}</span>
                  </span>
                </li>
              ))}
            </ol>
          )}
        </div>
      )}
      {result?.kind === "reflect" && (
        <div className="memory-result" aria-label="回答">
          <h5>
            回答 <small className="settings-muted">{`${result.credits} 积分`}</small>
          </h5>
          <Markdown text={result.answer} />
          {result.basedOn.length > 0 && (
            <>
              <h5>依据</h5>
              <ul className="memory-links">
                {result.basedOn.map((u) => (
                  <UnitLink key={u.id} unit={u} onOpen={onOpen} />
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </section>
  );
}

export function AddMemoryDialog({ scopes, onClose, onAdded }: { scopes: Scope[]; onClose: () => void; onAdded: (u: MemoryUnit) => void }) {
  const [text, setText] = useState("");
  const [scope, setScope] = useState(ACCOUNT_SCOPE);
  const [category, setCategory] = useState("other");
  const [busy, setBusy] = useState(false);
  const add = async () => {
    if (!text.trim() || busy) return;
    setBusy(true);
    try {
      const u = (await api.memory.createUnit({ text: text.trim(), scope, category })) as unknown as MemoryUnit;
      toast.success("已添加");
      onAdded(u);
      onClose();
    } catch {
      toast.error("添加失败");
      setBusy(false);
    }
  };
  return (
    <Modal title="添加记忆" busy={busy} onCancel={onClose} className="memory-dialog">
      <h2 className="modal-title">添加记忆</h2>
      <label className="form-field">
        <span>内容</span>
        <textarea className="text-input text-area" aria-label="内容" rows={4} value={text} onChange={(e) => setText(e.target.value)} />
      </label>
      <div className="form-field">
        <span>范围</span>
        <Select
          label="范围"
          value={scope}
          options={[{ value: ACCOUNT_SCOPE, label: ACCOUNT_LABEL }, ...scopes.filter((s) => s.key !== ACCOUNT_SCOPE).map((s) => ({ value: s.key, label: s.label || s.key }))]}
          onChange={setScope}
        />
      </div>
      <div className="form-field">
        <span>分类</span>
        <Select label="分类" value={category} options={Object.entries(CATEGORIES).map(([value, label]) => ({ value, label }))} onChange={setCategory} />
      </div>
      <div className="modal-actions">
        <Button variant="outline" disabled={busy} onClick={onClose}>
          取消
        </Button>
        <Button disabled={!text.trim()} loading={busy} onClick={() => void add()}>
          添加
        </Button>
      </div>
    </Modal>
  );
}
