// The modal frame of the dialogs: a backdrop, focus kept inside, the first
// field (else the first button) focused on open and the previous focus given
// back on close.
import { type KeyboardEvent, type ReactNode, useEffect, useRef } from "react";
import { createPortal } from "react-dom";

const FIELDS = "input:not([disabled]), textarea:not([disabled]), select:not([disabled])";
const FOCUSABLE = "button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex='-1'])";

export interface ModalProps {
  title: string;
  /** Escape or a press on the backdrop; not called while `busy`. */
  onCancel: () => void;
  /** Enter outside a text area; not called while `busy` or composing. */
  onEnter?: () => void;
  busy?: boolean;
  children: ReactNode;
  className?: string;
}

export function Modal({ title, onCancel, onEnter, busy = false, children, className }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const el = box.current;
    const first = el?.querySelector<HTMLElement>(FIELDS) ?? el?.querySelector<HTMLElement>("button:not([disabled])");
    first?.focus();
    return () => {
      if (previous && document.contains(previous)) previous.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (!busy) onCancel();
    } else if (e.key === "Enter" && onEnter && !(e.target instanceof HTMLTextAreaElement)) {
      e.preventDefault();
      if (!busy) onEnter();
    } else if (e.key === "Tab") {
      const items = [...(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
      if (items.length === 0) return;
      const i = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i === items.length - 1 ? 0 : i + 1;
      e.preventDefault();
      items[next].focus();
    }
  };

  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !busy) onCancel();
      }}
    >
      <div
        ref={box}
        className={`modal${className ? ` ${className}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
