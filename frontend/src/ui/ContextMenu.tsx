// The context menu: placed at a point but kept 8 px inside the window, driven
// by the arrow keys, closed by Escape, a press outside, blur, resize or scroll.
import { type KeyboardEvent, useEffect, useLayoutEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { Icon } from "../app/icons";

export interface ContextMenuItem {
  id: string;
  label: string;
  icon?: string;
  danger?: boolean;
  disabled?: boolean;
  checked?: boolean;
}

export const MENU_WIDTH = 148;
const ITEM_HEIGHT = 32;
const MENU_PADDING = 8;
const EDGE = 8;

/** The menu's top-left corner for a point, kept inside the window. */
export function menuPosition(at: { x: number; y: number }, count: number, view: { width: number; height: number }) {
  const height = count * ITEM_HEIGHT + MENU_PADDING;
  return {
    left: Math.max(EDGE, Math.min(at.x, view.width - MENU_WIDTH - EDGE)),
    top: Math.max(EDGE, Math.min(at.y, view.height - height - EDGE)),
  };
}

export interface ContextMenuProps {
  at: { x: number; y: number };
  items: ContextMenuItem[];
  onPick: (id: string) => void;
  onClose: () => void;
}

export function ContextMenu({ at, items, onPick, onClose }: ContextMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const pos = menuPosition(at, items.length, { width: window.innerWidth, height: window.innerHeight });

  useLayoutEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    menu.current?.querySelector<HTMLElement>(".context-menu-item:not([disabled])")?.focus();
    return () => {
      if (previous && document.contains(previous)) previous.focus();
    };
  }, []);

  useEffect(() => {
    const close = () => closeRef.current();
    const onPress = (e: Event) => {
      if (!menu.current?.contains(e.target as Node)) close();
    };
    window.addEventListener("mousedown", onPress, true);
    window.addEventListener("blur", close);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("blur", close);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    const enabled = [...(menu.current?.querySelectorAll<HTMLElement>(".context-menu-item:not([disabled])") ?? [])];
    if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && enabled.length) {
      e.preventDefault();
      const i = enabled.indexOf(document.activeElement as HTMLElement);
      const step = e.key === "ArrowDown" ? 1 : -1;
      enabled[(i + step + enabled.length) % enabled.length].focus();
    }
  };

  const pick = (id: string) => {
    onClose();
    onPick(id);
  };

  return createPortal(
    <div
      ref={menu}
      className="context-menu"
      role="menu"
      style={{ left: pos.left, top: pos.top, width: MENU_WIDTH }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {items.map((item) => (
        <button
          key={item.id}
          type="button"
          role={item.checked === undefined ? "menuitem" : "menuitemcheckbox"}
          aria-checked={item.checked}
          className={`context-menu-item${item.danger ? " danger" : ""}`}
          disabled={item.disabled}
          onClick={() => pick(item.id)}
        >
          {item.icon && <Icon icon={item.icon} width={14} height={14} />}
          <span className="context-menu-label">{item.label}</span>
          {item.checked && <Icon icon="lucide:check" width={14} height={14} />}
        </button>
      ))}
    </div>,
    document.body,
  );
}
