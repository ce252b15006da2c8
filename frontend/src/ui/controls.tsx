// Small shared controls: fields, a hidden files input, switch, chip, category
// chips, progress bar, skeleton, empty state, failure view, meta list and tag
// chip.
import { type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes, forwardRef, useState } from "react";
import { Icon } from "../app/icons";
import { errorText } from "../lib/errors";
import { Button } from "./Busy";

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={`text-input${className ? ` ${className}` : ""}`} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={`text-input text-area${className ? ` ${className}` : ""}`} {...rest} />;
});

/**
 * A hidden input for choosing several files, opened by clicking it through
 * its ref. It hands the files over as a list and clears itself, so that the
 * same file can be chosen again.
 */
export const FilesInput = forwardRef<HTMLInputElement, { label: string; onFiles: (files: File[]) => void }>(function FilesInput({ label, onFiles }, ref) {
  return (
    <input
      ref={ref}
      type="file"
      multiple
      hidden
      aria-label={label}
      onChange={(e) => {
        const files = [...(e.target.files ?? [])];
        e.target.value = "";
        onFiles(files);
      }}
    />
  );
});

export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      className="switch"
      onClick={() => props.onChange(!props.checked)}
    >
      <span className="switch-thumb" />
    </button>
  );
}

export function Chip(props: { pressed: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="chip" aria-pressed={props.pressed} onClick={props.onClick}>
      {props.children}
    </button>
  );
}

/** "全部" and a chip per category; the chosen category ("" for all) is the pressed one. */
export function CategoryChips(props: { categories: readonly { id: string; label: string }[]; value: string; onChange: (id: string) => void }) {
  return (
    <>
      <Chip pressed={!props.value} onClick={() => props.onChange("")}>
        全部
      </Chip>
      {props.categories.map((c) => (
        <Chip key={c.id} pressed={props.value === c.id} onClick={() => props.onChange(c.id)}>
          {c.label}
        </Chip>
      ))}
    </>
  );
}

export function ProgressBar({ value, label }: { value: number; label?: string }) {
  const v = Math.max(0, Math.min(1, Number.isFinite(value) ? value : 0));
  const percent = Math.round(v * 100);
  return (
    <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={label}>
      <div className="progress-fill" style={{ width: `${percent}%` }} />
      <span className="progress-text">{percent}%</span>
    </div>
  );
}

export function Skeleton({ width, height = 16 }: { width?: number | string; height?: number | string }) {
  return <div className="skeleton" style={{ width, height }} aria-hidden="true" />;
}

export function EmptyState(props: {
  icon?: string;
  title: string;
  description?: ReactNode;
  action?: ReactNode;
  compact?: boolean;
}) {
  return (
    <div className={`empty-state${props.compact ? " compact" : ""}`}>
      <Icon icon={props.icon ?? "lucide:inbox"} width={props.compact ? 20 : 32} height={props.compact ? 20 : 32} />
      <p className="empty-title">{props.title}</p>
      {props.description && <p className="empty-description">{props.description}</p>}
      {props.action}
    </div>
  );
}

export const TEXT_LOAD_FAILED = "加载失败";

/** "加载失败" with the error's text and "重试", busy while the retry runs. */
export function FailureView({ error, onRetry, inline }: { error: unknown; onRetry?: () => unknown; inline?: boolean }) {
  const [busy, setBusy] = useState(false);
  const text = errorText(error, "");
  const detail = text && text !== TEXT_LOAD_FAILED ? text : "";
  const retry = onRetry && (
    <Button
      variant={inline ? "link" : "outline"}
      size="sm"
      loading={busy}
      onClick={async () => {
        setBusy(true);
        try {
          await onRetry();
        } finally {
          setBusy(false);
        }
      }}
    >
      重试
    </Button>
  );
  if (inline) {
    return (
      <div className="failure-inline" role="alert">
        <Icon icon="lucide:circle-alert" width={14} height={14} />
        <span>{TEXT_LOAD_FAILED}</span>
        {detail && <span className="failure-detail">{detail}</span>}
        {retry}
      </div>
    );
  }
  return (
    <div role="alert">
      <EmptyState icon="lucide:circle-alert" title={TEXT_LOAD_FAILED} description={detail || undefined} action={retry} />
    </div>
  );
}

export interface MetaItem {
  icon?: string;
  label?: string;
  value?: ReactNode;
  title?: string;
  truncate?: boolean;
  numeric?: boolean;
  danger?: boolean;
}

export function MetaList({ items }: { items: MetaItem[] }) {
  const shown = items.filter((i) => i.label || (i.value !== undefined && i.value !== null && i.value !== ""));
  return (
    <ul className="meta-list">
      {shown.map((item, i) => (
        <li key={i} className={`meta-item${item.danger ? " danger" : ""}`} title={item.title}>
          {item.icon && <Icon icon={item.icon} width={14} height={14} />}
          {item.label && <span className="meta-label">{item.label}</span>}
          <span className={`meta-value${item.truncate ? " truncate" : ""}${item.numeric ? " numeric" : ""}`}>{item.value}</span>
        </li>
      ))}
    </ul>
  );
}

const TAG_COLOURS = new Set(["green", "red", "orange", "blue"]);

export function TagChip({ color, children }: { color?: string; children: ReactNode }) {
  return <span className={`tag-chip tag-${color && TAG_COLOURS.has(color) ? color : "neutral"}`}>{children}</span>;
}
