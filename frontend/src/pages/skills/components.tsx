// The label editor and the skill picker (used by the employee and automation
// editors as well).
import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Icon } from "../../app/icons";
import { Button } from "../../ui/Busy";
import { Skeleton } from "../../ui/controls";
import { MAX_LABELS, type Skill, categoryIcon, commitLabel, skillMatches, splitTyped } from "./model";

export function LabelEditor({ labels, onChange }: { labels: string[]; onChange: (labels: string[]) => void }) {
  const [text, setText] = useState("");
  const add = (value: string, current = labels) => {
    const v = commitLabel(value, current);
    return v ? [...current, v] : current;
  };
  const type = (value: string) => {
    let rest = value;
    let next = labels;
    for (let split = splitTyped(rest); split; split = splitTyped(rest)) {
      next = add(split.before, next);
      rest = split.rest;
    }
    if (next !== labels) onChange(next);
    setText(rest);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Enter") {
      e.preventDefault();
      e.stopPropagation();
      onChange(add(text));
      setText("");
    } else if (e.key === "Backspace" && text === "" && labels.length) {
      onChange(labels.slice(0, -1));
    }
  };
  return (
    <div className="label-editor">
      {labels.map((l) => (
        <span key={l} className="tag-chip tag-neutral">
          {l}
          <button type="button" aria-label={`去掉 ${l}`} onClick={() => onChange(labels.filter((x) => x !== l))}>
            <Icon icon="lucide:x" width={12} height={12} />
          </button>
        </span>
      ))}
      <input
        className="label-editor-input"
        aria-label="标签"
        value={text}
        placeholder={labels.length ? "" : "品牌调性、小红书"}
        onChange={(e) => type(e.target.value)}
        onKeyDown={onKeyDown}
        onBlur={() => {
          if (text) onChange(add(text));
          setText("");
        }}
      />
      <span className="label-editor-count">{`${labels.length}/${MAX_LABELS}`}</span>
    </div>
  );
}

export interface SkillPickerProps {
  open: boolean;
  title?: string;
  skills: Skill[];
  selected: string[];
  loading?: boolean;
  onClose: () => void;
  onSave: (ids: string[]) => void;
}

/** A dialog of toggle rows; Escape closes it before any other handler sees the key. */
export function SkillPicker(props: SkillPickerProps) {
  if (!props.open) return null;
  return <SkillPickerBody {...props} />;
}

function SkillPickerBody({ title = "自定义技能", skills, selected, loading, onClose, onSave }: SkillPickerProps) {
  const [chosen, setChosen] = useState<string[]>(selected);
  const [q, setQ] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopImmediatePropagation();
      e.preventDefault();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey, { capture: true });
    box.current?.focus();
    return () => window.removeEventListener("keydown", onKey, { capture: true });
  }, []);
  const shown = useMemo(() => skills.filter((s) => skillMatches(s, q)), [skills, q]);
  const toggle = (id: string) => setChosen((c) => (c.includes(id) ? c.filter((x) => x !== id) : [...c, id]));
  return createPortal(
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} tabIndex={-1} className="modal skill-picker" role="dialog" aria-modal="true" aria-label={title}>
        <h2 className="modal-title">{title}</h2>
        {skills.length > 8 && <input className="text-input" aria-label="搜索" placeholder="搜索" value={q} onChange={(e) => setQ(e.target.value)} />}
        <div className="skill-picker-list">
          {loading && skills.length === 0 ? (
            [0, 1, 2, 3].map((i) => <Skeleton key={i} height={44} />)
          ) : shown.length === 0 ? (
            <p className="settings-muted">{skills.length === 0 ? "还没有技能" : "没有匹配的技能"}</p>
          ) : (
            shown.map((s) => (
              <button key={s.id} type="button" className="skill-picker-row" aria-pressed={chosen.includes(s.id)} onClick={() => toggle(s.id)}>
                <Icon icon={categoryIcon(s.category)} width={18} height={18} />
                <span className="skill-picker-text">
                  <strong>{s.name}</strong>
                  {s.description && <small>{s.description}</small>}
                </span>
                {chosen.includes(s.id) && <Icon icon="lucide:check" width={16} height={16} />}
              </button>
            ))
          )}
        </div>
        <div className="modal-actions">
          <Button variant="outline" onClick={onClose}>
            取消
          </Button>
          <Button
            onClick={() => {
              onSave(chosen);
              onClose();
            }}
          >
            保存
          </Button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
