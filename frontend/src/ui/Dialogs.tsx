// The confirmation dialog, its form for deleting a named thing, the one-field
// name dialog, and the step that ends an edit dialog.
import { type ReactNode, useState } from "react";
import { Icon } from "../app/icons";
import { toast } from "../lib/toast";
import { Button } from "./Busy";
import { Modal } from "./Modal";

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message?: ReactNode;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
  loading?: boolean;
  children?: ReactNode;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const { open, title, message, confirmText = "确定", cancelText = "取消", danger = false, loading = false } = props;
  if (!open) return null;
  return (
    <Modal title={title} busy={loading} onCancel={props.onCancel} onEnter={props.onConfirm}>
      <div className="modal-head">
        {danger && <Icon icon="lucide:trash-2" className="modal-danger-icon" width={18} height={18} />}
        <h2 className="modal-title">{title}</h2>
      </div>
      {message !== undefined && <div className="modal-message">{message}</div>}
      {props.children}
      <div className="modal-actions">
        <Button variant="outline" disabled={loading} onClick={props.onCancel}>
          {cancelText}
        </Button>
        <Button variant={danger ? "danger" : "default"} loading={loading} onClick={props.onConfirm}>
          {confirmText}
        </Button>
      </div>
    </Modal>
  );
}

/** Asks before deleting the thing called `name` for good. */
export function DeleteDialog(props: { open: boolean; title: string; name: string; loading: boolean; onConfirm: () => void; onCancel: () => void }) {
  return <ConfirmDialog {...props} message={`删除「${props.name}」，不可恢复。`} confirmText="删除" danger />;
}

export interface NameDialogProps {
  open: boolean;
  title: string;
  initial?: string;
  placeholder?: string;
  submitText?: string;
  onSubmit: (text: string) => Promise<void> | void;
  onClose: () => void;
}

export function NameDialog(props: NameDialogProps) {
  if (!props.open) return null;
  return <NameDialogBody {...props} />;
}

function NameDialogBody({ title, initial = "", placeholder, submitText = "保存", onSubmit, onClose }: NameDialogProps) {
  const [text, setText] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const trimmed = text.trim();

  const submit = async () => {
    if (!trimmed || busy) return;
    if (trimmed === initial.trim()) {
      onClose();
      return;
    }
    setBusy(true);
    setError("");
    try {
      await onSubmit(trimmed);
      onClose();
    } catch {
      setError(`${submitText}失败`);
      setBusy(false);
    }
  };

  return (
    <Modal title={title} busy={busy} onCancel={onClose} onEnter={submit}>
      <h2 className="modal-title">{title}</h2>
      <input
        className="text-input"
        value={text}
        placeholder={placeholder}
        aria-label={title}
        onFocus={(e) => e.currentTarget.select()}
        onChange={(e) => setText(e.target.value)}
      />
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <Button variant="outline" disabled={busy} onClick={onClose}>
          取消
        </Button>
        <Button disabled={!trimmed} loading={busy} onClick={submit}>
          {submitText}
        </Button>
      </div>
    </Modal>
  );
}

/**
 * The step that ends an edit dialog: busy while it runs; on success `done` is
 * said, the owner told of the change and the dialog closed; on failure
 * `failed` is said and the dialog stays open, no longer busy, for another try.
 */
export async function finishDialog(
  step: () => Promise<unknown>,
  texts: { done: string; failed: string },
  dialog: { setBusy: (busy: boolean) => void; onChanged: () => void; onClose: () => void },
) {
  dialog.setBusy(true);
  try {
    await step();
    toast.success(texts.done);
    dialog.onChanged();
    dialog.onClose();
  } catch {
    toast.error(texts.failed);
    dialog.setBusy(false);
  }
}
