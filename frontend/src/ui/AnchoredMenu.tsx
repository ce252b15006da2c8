// A menu 240 px wide under the button that opened it, kept 8 px inside the
// window; it closes on a press outside it and its button, on Escape and when
// the window is resized.
import { type ReactNode, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { errorText } from "../lib/errors";
import { Button } from "./Busy";

export const MENU_WIDTH = 240;
const EDGE = 8;

export function AnchoredMenu(props: { anchor: HTMLElement; label: string; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  const [pos, setPos] = useState({ left: 0, top: 0 });
  // Measured after every render: the menu's height follows what it lists.
  useLayoutEffect(() => {
    const r = props.anchor.getBoundingClientRect();
    const height = box.current?.offsetHeight ?? 0;
    const left = Math.max(EDGE, Math.min(r.left, window.innerWidth - MENU_WIDTH - EDGE));
    const top = Math.max(EDGE, Math.min(r.bottom + 4, window.innerHeight - height - EDGE));
    setPos((p) => (p.left === left && p.top === top ? p : { left, top }));
  });
  useEffect(() => {
    const close = () => closeRef.current();
    const onPress = (e: Event) => {
      if (!box.current?.contains(e.target as Node) && !props.anchor.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      close();
    };
    window.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", close);
    return () => {
      window.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", close);
    };
  }, [props.anchor]);
  return createPortal(
    <div ref={box} className="anchored-menu" role="menu" aria-label={props.label} style={{ ...pos, width: MENU_WIDTH }}>
      {props.children}
    </div>,
    document.body,
  );
}

/** A menu's list while it loads: "加载中", or the failure with 重试. */
export function MenuLoad({ error, retry }: { error: unknown; retry: () => void }) {
  if (!error) return <p className="anchored-menu-note">加载中</p>;
  return (
    <p className="form-error">
      {errorText(error, "加载失败")}{" "}
      <Button variant="link" size="sm" onClick={retry}>
        重试
      </Button>
    </p>
  );
}
