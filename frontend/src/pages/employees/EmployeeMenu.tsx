// The "添加员工" menu: every employee not excluded, with its dot, under the
// button and kept inside the window; closes on an outside press, Escape or resize.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Button } from "../../ui/Busy";
import { useCachedQuery } from "../../lib/queryCache";
import { errorText } from "../../lib/errors";
import { type Employee, type RawEmployee, barRank } from "./model";
import { EMPLOYEES_ALL_KEY, fetchEmployees, normalise } from "./store";
import "./employees.css";

export const MENU_WIDTH = 240;

export function EmployeeMenu(props: { anchor: HTMLElement; exclude: string[]; onPick: (e: Employee, raw: RawEmployee) => void; onClose: () => void }) {
  const all = useCachedQuery<RawEmployee[]>(EMPLOYEES_ALL_KEY, fetchEmployees);
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  const [pos, setPos] = useState({ left: 0, top: 0 });
  useLayoutEffect(() => {
    const r = props.anchor.getBoundingClientRect();
    const height = box.current?.offsetHeight ?? 0;
    setPos({
      left: Math.max(8, Math.min(r.left, window.innerWidth - MENU_WIDTH - 8)),
      top: Math.max(8, Math.min(r.bottom + 4, window.innerHeight - height - 8)),
    });
  }, [props.anchor, all.data]);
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
  const rows = (all.data ?? []).filter((r) => !props.exclude.includes(String(r.id)));
  return createPortal(
    <div ref={box} className="employee-menu" role="menu" aria-label="添加员工" style={pos}>
      {all.data === undefined && all.error ? (
        <p className="form-error">
          {errorText(all.error, "加载失败")}{" "}
          <Button variant="link" size="sm" onClick={() => void all.refresh()}>
            重试
          </Button>
        </p>
      ) : all.data === undefined ? (
        <p className="settings-muted">加载中</p>
      ) : rows.length === 0 ? (
        <p className="settings-muted">没有可添加的员工</p>
      ) : (
        rows.map((raw) => {
          const e = normalise(raw);
          const dot = barRank(e, raw.busy === true).dot;
          return (
            <button key={e.id} type="button" role="menuitem" onClick={() => props.onPick(e, raw)}>
              {dot && <span className={`bar-dot ${dot}`} />}
              {e.name}
            </button>
          );
        })
      )}
    </div>,
    document.body,
  );
}
