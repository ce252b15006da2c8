// The "添加员工" menu: every employee not excluded, with its dot, under the
// button and kept inside the window; closes on an outside press, Escape or resize.
import { useCachedQuery } from "../../lib/queryCache";
import { AnchoredMenu, MenuLoad } from "../../ui/AnchoredMenu";
import { type Employee, type RawEmployee, barRank } from "./model";
import { EMPLOYEES_ALL_KEY, fetchEmployees, normalise } from "./store";
import "./employees.css";

export function EmployeeMenu(props: { anchor: HTMLElement; exclude: string[]; onPick: (e: Employee, raw: RawEmployee) => void; onClose: () => void }) {
  const all = useCachedQuery<RawEmployee[]>(EMPLOYEES_ALL_KEY, fetchEmployees);
  const rows = (all.data ?? []).filter((r) => !props.exclude.includes(String(r.id)));
  return (
    <AnchoredMenu anchor={props.anchor} label="添加员工" onClose={props.onClose}>
      {all.data === undefined ? (
        <MenuLoad error={all.error} retry={() => void all.refresh()} />
      ) : rows.length === 0 ? (
        <p className="anchored-menu-note">没有可添加的员工</p>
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
    </AnchoredMenu>
  );
}
