// A node's parameter fields: switches, selects, numbers and texts, with the
// flow's inputs offered as values and references inserted from a menu.
import { useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { createPortal } from "react-dom";
import { isVisibleParam, referencesIn, specOf, type FlowNode, type ParamSpec } from "../../flow";
import { inputChoices, isKnownReference, referenceGroups, templatedNumber, unlistedSelectLabel } from "../../flow/settings";
import { useEditor } from "./context";

const EDGE = 8;

function setParam(node: FlowNode, key: string, value: unknown): FlowNode {
  const params = { ...(node.params ?? {}) };
  if (value === undefined || value === "") delete params[key];
  else params[key] = value;
  return { ...node, params };
}

/** The "插入引用" menu at a point, kept inside the window. */
function ReferenceMenu(props: { at: { x: number; y: number }; nodeId: string; onPick: (ref: string) => void; onClose: () => void }) {
  const { def, catalog } = useEditor();
  const groups = referenceGroups(def, catalog, props.nodeId);
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState(props.at);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({
      x: Math.max(EDGE, Math.min(props.at.x, window.innerWidth - r.width - EDGE)),
      y: Math.max(EDGE, Math.min(props.at.y, window.innerHeight - r.height - EDGE)),
    });
  }, [props.at]);
  useLayoutEffect(() => {
    const down = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) props.onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        props.onClose();
      }
    };
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
    };
  });
  return createPortal(
    <div ref={box} className="fe-menu fe-ref-menu" role="menu" aria-label="插入引用" style={{ left: pos.x, top: pos.y }}>
      <div className="fe-menu-title">插入引用</div>
      {groups.length === 0 && <div className="fe-muted">没有可用的引用</div>}
      {groups.map((g) => (
        <div key={g.label} role="group" aria-label={g.label}>
          <div className="fe-menu-group">{g.label}</div>
          {g.items.map((i) => (
            <button
              type="button"
              role="menuitem"
              key={i.value}
              className="fe-menu-item"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => props.onPick(i.value)}
            >
              <span>{i.label}</span>
              <span className="fe-muted">{i.shown}</span>
            </button>
          ))}
        </div>
      ))}
    </div>,
    document.body,
  );
}

/** A text field that highlights references and inserts them from the menu on a right click. */
function TemplatedField(props: { node: FlowNode; param: ParamSpec; value: string; multiline: boolean; onChange: (text: string) => void; invalid?: boolean }) {
  const { def, catalog, readOnly } = useEditor();
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const refs = referencesIn(props.value);
  const openMenu = (e: ReactMouseEvent) => {
    if (readOnly) return;
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY });
  };
  const insert = (ref: string) => {
    const el = field.current;
    const start = el?.selectionStart ?? props.value.length;
    const end = el?.selectionEnd ?? start;
    const next = props.value.slice(0, start) + ref + props.value.slice(end);
    props.onChange(next);
    setMenu(null);
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(start + ref.length, start + ref.length);
    });
  };
  const common = {
    ref: field,
    className: `fe-field nodrag nowheel${props.invalid ? " fe-invalid" : ""}`,
    value: props.value,
    disabled: readOnly,
    "aria-label": props.param.label ?? props.param.key,
    onContextMenu: openMenu,
    onChange: (e: { target: { value: string } }) => props.onChange(e.target.value),
  };
  return (
    <>
      {props.multiline ? (
        <textarea {...common} rows={Math.min(8, Math.max(2, props.value.split("\n").length))} />
      ) : (
        <input {...common} />
      )}
      {refs.length > 0 && (
        <div className="fe-refs">
          {refs.map((r, i) => (
            <span key={i} className={isKnownReference(def, catalog, props.node.id, r) ? "fe-ref-known" : "fe-ref-unknown"}>
              {`{{${r}}}`}
            </span>
          ))}
        </div>
      )}
      {menu && <ReferenceMenu at={menu} nodeId={props.node.id} onPick={insert} onClose={() => setMenu(null)} />}
    </>
  );
}

function Field({ node, param }: { node: FlowNode; param: ParamSpec }) {
  const { def, catalog, update, readOnly } = useEditor();
  const raw = node.params?.[param.key];
  const value = raw !== undefined ? raw : param.default;
  const set = (v: unknown) => update((d) => ({ ...d, nodes: d.nodes.map((n) => (n.id === node.id ? setParam(n, param.key, v) : n)) }));
  const label = `${param.label ?? param.key}${param.required ? " *" : ""}`;
  const choices = inputChoices(def, param);
  let control;
  if (param.type === "bool") {
    if (choices.length > 0) {
      const options = [{ value: "true", label: "开" }, { value: "false", label: "关" }, ...choices];
      const current = typeof value === "boolean" ? String(value) : String(value ?? "false");
      if (!options.some((o) => o.value === current)) options.push({ value: current, label: current });
      control = (
        <select className="fe-field nodrag" aria-label={param.label ?? param.key} disabled={readOnly} value={current} onChange={(e) => set(e.target.value === "true" ? true : e.target.value === "false" ? false : e.target.value)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      );
    } else {
      control = <input type="checkbox" role="switch" className="nodrag" aria-label={param.label ?? param.key} disabled={readOnly} checked={value === true} onChange={(e) => set(e.target.checked)} />;
    }
  } else if (param.type === "select") {
    const auto = !!param.options_from;
    const list = auto ? (catalog.options?.[param.options_from!] ?? []) : (param.options ?? []);
    const options = [...(auto ? [{ value: "", label: "自动" }] : []), ...list.map((o) => ({ value: String(o.value), label: o.label })), ...choices];
    const current = value === undefined || value === null ? (auto ? "" : (options[0]?.value ?? "")) : String(value);
    if (!options.some((o) => o.value === current)) options.push({ value: current, label: unlistedSelectLabel(def, catalog, node.id, current) });
    control = (
      <select
        className="fe-field nodrag"
        aria-label={param.label ?? param.key}
        disabled={readOnly}
        value={current}
        onChange={(e) => {
          const v = e.target.value;
          const original = list.find((o) => String(o.value) === v);
          set(v === "" ? undefined : original ? original.value : v);
        }}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  } else if (param.type === "number") {
    const n = typeof value === "number" ? value : null;
    const invalid = n !== null && ((param.min !== undefined && n < param.min) || (param.max !== undefined && n > param.max));
    if (param.templated) {
      control = <TemplatedField node={node} param={param} multiline={false} invalid={invalid} value={value === undefined || value === null ? "" : String(value)} onChange={(t) => set(templatedNumber(t))} />;
    } else {
      control = (
        <input
          type="number"
          className={`fe-field nodrag${invalid ? " fe-invalid" : ""}`}
          aria-label={param.label ?? param.key}
          aria-invalid={invalid}
          disabled={readOnly}
          min={param.min}
          max={param.max}
          value={n === null ? "" : n}
          onChange={(e) => {
            if (e.target.value === "") set(undefined);
            else if (Number.isFinite(e.target.valueAsNumber)) set(e.target.valueAsNumber);
          }}
        />
      );
    }
  } else {
    const text = value === undefined || value === null ? "" : String(value);
    if (param.templated) {
      control = <TemplatedField node={node} param={param} multiline={param.type === "textarea"} value={text} onChange={(t) => set(t)} />;
    } else if (param.type === "textarea") {
      control = <textarea className="fe-field nodrag nowheel" aria-label={param.label ?? param.key} disabled={readOnly} rows={Math.min(8, Math.max(2, text.split("\n").length))} value={text} onChange={(e) => set(e.target.value)} />;
    } else {
      control = <input className="fe-field nodrag" aria-label={param.label ?? param.key} disabled={readOnly} value={text} onChange={(e) => set(e.target.value)} />;
    }
  }
  return (
    <label className="fe-param">
      <span className="fe-param-label">{label}</span>
      {control}
    </label>
  );
}

export function ParamFields({ node, row = false }: { node: FlowNode; row?: boolean }) {
  const { def, catalog } = useEditor();
  const spec = specOf(catalog, node);
  const params = (spec?.params ?? []).filter((p) => isVisibleParam(def, node, spec, p, catalog));
  if (params.length === 0) return null;
  return (
    <div className={row ? "fe-params fe-params-row" : "fe-params"}>
      {params.map((p) => (
        <Field key={p.key} node={node} param={p} />
      ))}
    </div>
  );
}
