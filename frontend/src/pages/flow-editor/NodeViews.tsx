// The nodes drawn on the flow editor's canvas: ordinary nodes, containers
// ("boxes") with their inner ports, and the start node with the flow's inputs.
import { Handle, NodeResizer, Position, useConnection, type NodeProps } from "@xyflow/react";
import { memo, useMemo, useState, type CSSProperties } from "react";
import { Icon } from "../../app/icons";
import {
  checkWire,
  effectivePorts,
  KIND_LABELS,
  kindsLabel,
  nodeTitle,
  previewUrl,
  portKinds,
  specOf,
  START_TYPE,
  wireCandidates,
  type FlowNode,
  type Port,
  type TemplateDocument,
} from "../../flow";
import { CONTAINER_MIN, END_TYPE, HEADER_HEIGHT, toggleEdge } from "../../flow/editing";
import { PARAM_ROW, RUN_AREA_MAX, RUN_ROW } from "../../flow/layout";
import { runStateText, type NodeRunState } from "../../flow/overlay";
import { failurePolicyText, INPUT_TYPES } from "../../flow/settings";
import type { DisplayItem } from "../../flow/results";
import type { ItemResult } from "../../flow/runs";
import { ContextMenu } from "../../ui/ContextMenu";
import { useEditor } from "./context";
import { ParamFields } from "./ParamFields";

/** Handle ids: "i:" inputs, "o:" outputs, "ci:" collect ports, "co:" inner outputs. */
export function portOfHandle(handle: string | null | undefined): string {
  const h = handle ?? "";
  const i = h.indexOf(":");
  return i < 0 ? h : h.slice(i + 1);
}

const KIND_COLORS: Record<string, string> = {
  image: "var(--desktop-state-info)",
  video: "var(--color-accent)",
  audio: "var(--desktop-state-warning)",
  text: "var(--desktop-state-success)",
  number: "var(--desktop-state-danger)",
  json: "var(--color-content-muted)",
};

export function kindColor(kinds: string[]): string {
  return kinds.length === 1 ? (KIND_COLORS[kinds[0]] ?? "var(--color-content-muted)") : "var(--color-content-muted)";
}

const CATEGORY_ICONS: Record<string, string> = {
  io: "lucide:box",
  flow: "lucide:workflow",
  write: "lucide:pen",
  generate: "lucide:sparkles",
  mg: "lucide:clapperboard",
  understand: "lucide:eye",
  edit: "lucide:video",
  organize: "lucide:layout-grid",
};
const CATEGORY_COLORS = ["#3b82f6", "#8b5cf6", "#10b981", "#f59e0b", "#ef4444", "#06b6d4", "#ec4899", "#6366f1"];

function categoryStyle(category: string | undefined): { icon: string; color: string } {
  const c = category ?? "";
  let h = 0;
  for (const ch of c) h = (h * 31 + ch.charCodeAt(0)) % CATEGORY_COLORS.length;
  return { icon: CATEGORY_ICONS[c] ?? "lucide:square", color: CATEGORY_COLORS[h] };
}

/** The dragged wire's starting port, as "node|handle|type", or "" when nothing is dragged. */
function useDragging(): { node: string; handle: string; type: "source" | "target" } | null {
  const key = useConnection((c) => (c.inProgress ? `${c.fromHandle.nodeId}|${c.fromHandle.id ?? ""}|${c.fromHandle.type}` : ""));
  return useMemo(() => {
    if (!key) return null;
    const [node, handle, type] = key.split("|");
    return { node, handle, type: type as "source" | "target" };
  }, [key]);
}

type Validity = "valid" | "invalid" | undefined;

function validity(
  doc: TemplateDocument,
  catalog: Parameters<typeof checkWire>[1],
  drag: ReturnType<typeof useDragging>,
  node: string,
  port: string,
  side: "source" | "target",
): Validity {
  if (!drag) return undefined;
  if (drag.node === node && portOfHandle(drag.handle) === port && drag.type === side) return undefined;
  if (drag.type === side) return "invalid";
  const ok =
    side === "target"
      ? checkWire(doc, catalog, [drag.node, portOfHandle(drag.handle)], [node, port]) === null
      : checkWire(doc, catalog, [node, port], [drag.node, portOfHandle(drag.handle)]) === null;
  return ok ? "valid" : "invalid";
}

function PortDot(props: {
  port: Port;
  id: string;
  type: "source" | "target";
  position: Position;
  connected: boolean;
  valid: Validity;
  shape?: "diamond" | "square";
  style?: CSSProperties;
}) {
  const { port, connected, valid } = props;
  const color = kindColor(portKinds(port));
  const shape = props.shape ?? (port.group ? "square" : undefined);
  return (
    <Handle
      id={props.id}
      type={props.type}
      position={props.position}
      className={`fe-port${shape ? ` fe-port-${shape}` : ""}${connected ? "" : " fe-port-open"}${valid ? ` fe-port-${valid}` : ""}`}
      style={{ ["--port-color" as string]: color, ...props.style }}
      title={kindsLabel(portKinds(port))}
      aria-label={port.label}
      data-valid={valid}
    />
  );
}

/** A port of a node with its wire state and, while a wire is dragged, whether it may take it. */
function NodePort(props: { nodeId: string; port: Port; side: "source" | "target"; prefix: string; shape?: "diamond"; style?: CSSProperties }) {
  const { def, catalog } = useEditor();
  const drag = useDragging();
  const { nodeId, port, side } = props;
  const end = side === "target" ? "to" : "from";
  return (
    <PortDot
      port={port}
      id={`${props.prefix}:${port.key}`}
      type={side}
      position={side === "target" ? Position.Left : Position.Right}
      connected={def.edges.some((e) => e[end][0] === nodeId && e[end][1] === port.key)}
      valid={validity(def, catalog, drag, nodeId, port.key, side)}
      shape={props.shape}
      style={props.style}
    />
  );
}

function WirePicker({ node, port }: { node: FlowNode; port: Port }) {
  const { def, catalog, update, readOnly } = useEditor();
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const into = def.edges.filter((e) => e.to[0] === node.id && e.to[1] === port.key);
  const label = (from: [string, string]) => {
    const src = def.nodes.find((n) => n.id === from[0]);
    if (!src) return from.join(".");
    const ports = effectivePorts(def, catalog, src);
    const p = [...ports.outputs, ...ports.innerOutputs].find((x) => x.key === from[1]);
    return `${nodeTitle(catalog, src)} · ${p?.label ?? from[1]}`;
  };
  const text = into.length === 0 ? "选择" : into.length === 1 ? label(into[0].from) : into.map((e, i) => `${i + 1}. ${label(e.from)}`).join(" / ");
  const items = useMemo(() => {
    if (!at) return [];
    const connected = into.map((e) => ({ id: `${e.from[0]}:${e.from[1]}`, label: label(e.from), checked: true }));
    const others = wireCandidates(def, catalog, [node.id, port.key])
      .filter((c) => !into.some((e) => e.from[0] === c.from[0] && e.from[1] === c.from[1]))
      .map((c) => ({ id: `${c.from[0]}:${c.from[1]}`, label: c.label }));
    const all = [...connected, ...others];
    if (into.length > 0) all.push({ id: "__none", label: "不接" });
    return all;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [at, def]);
  const perItem = into.some((e) => {
    if (port.group) return false;
    const src = def.nodes.find((n) => n.id === e.from[0]);
    if (!src) return false;
    const ports = effectivePorts(def, catalog, src);
    return !![...ports.outputs, ...ports.innerOutputs].find((x) => x.key === e.from[1])?.group;
  });
  return (
    <>
      <button
        type="button"
        className="fe-wire-picker nodrag"
        disabled={readOnly}
        aria-label={`${port.label}：${text}`}
        onClick={(e) => setAt({ x: e.clientX, y: e.clientY })}
      >
        {text}
      </button>
      {perItem && (
        <span className="fe-badge" title="每一项各做一次">
          逐项
        </span>
      )}
      {at && (
        <ContextMenu
          at={at}
          items={items}
          onClose={() => setAt(null)}
          onPick={(id) => {
            setAt(null);
            if (id === "__none") {
              update((d) => ({ ...d, edges: d.edges.filter((e) => !(e.to[0] === node.id && e.to[1] === port.key)) }));
              return;
            }
            const i = id.lastIndexOf(":");
            update((d) => toggleEdge(d, [id.slice(0, i), id.slice(i + 1)], [node.id, port.key]));
          }}
        />
      )}
    </>
  );
}

const MAX_CELLS = 48;

/** A node's outputs: media previews, texts on one line each, data chips. */
function Outputs({ items }: { items: DisplayItem[] }) {
  const media = items.filter((o) => ["image", "video", "audio"].includes(o.kind) && (o.path || o.url || o.asset)).slice(0, 6);
  const texts = items.filter((o) => o.text !== undefined);
  const data = items.filter((o) => o.kind === "json" && !o.asset).slice(0, 6);
  const cards = items.filter((o) => o.kind === "json" && o.asset).slice(0, 6);
  return (
    <div className="fe-outputs">
      {media.length > 0 && (
        <div className="fe-media">
          {media.map((o, i) => {
            const src = o.path ? previewUrl(o.path) : (o.url ?? "");
            return o.kind === "image" && src ? <img key={i} src={src} alt="" loading="lazy" /> : <span key={i} className="fe-chip">{KIND_LABELS[o.kind] ?? o.kind}</span>;
          })}
        </div>
      )}
      {cards.map((o, i) => (
        <span key={`c${i}`} className="fe-chip">
          {o.title ?? "素材"}
        </span>
      ))}
      {texts.slice(0, 4).map((o, i) => (
        <span key={`t${i}`} className="fe-run-line" title={o.text}>
          {o.text || "（空）"}
        </span>
      ))}
      {texts.length > 4 && <span className="fe-muted">{`共 ${texts.length} 条`}</span>}
      {data.map((o, i) => (
        <span key={`d${i}`} className="fe-chip">
          {o.json === "score" ? "乐谱" : "结构数据"}
        </span>
      ))}
    </div>
  );
}

function RunArea({ state, outputs, items }: { state: NodeRunState | undefined; outputs: DisplayItem[] | undefined; items: Record<number, ItemResult> | undefined }) {
  const [chosen, setChosen] = useState<number | null>(null);
  if (!state) return null;
  const indices = Object.keys(items ?? {}).map(Number).sort((a, b) => a - b);
  const total = Math.max(state.total, indices.length ? indices[indices.length - 1] + 1 : 0);
  const many = total > 1;
  const selected = chosen ?? (indices.length ? indices[indices.length - 1] : null);
  const result = selected !== null ? items?.[selected] : undefined;
  // Per-item results exist only for a run followed live from its events; a
  // run read back from the flow's record carries the node's counts alone.
  // Cells show per-item results when those account for every item counted,
  // else a bar shows the counts.
  const itemsDone = indices.filter((i) => items![i].ok).length;
  const perItem = indices.length >= state.done + state.failed;
  const done = perItem ? itemsDone : state.done;
  const failed = perItem ? indices.length - itemsDone : state.failed;
  // The results scroll inside a strip of bounded height (the wheel scrolls
  // them, not the canvas): a run never makes a node taller than its run area
  // allows, so a flow laid out with room for that area keeps its nodes apart.
  const body = many || (outputs?.length ?? 0) > 0;
  return (
    <div className={`fe-run fe-run-${state.state}`} style={{ maxHeight: RUN_AREA_MAX }}>
      <span className="fe-run-text" title={state.state === "failed" ? state.error : undefined}>
        {runStateText(state)}
      </span>
      {body && (
        <div className="fe-run-body nowheel">
          {many && perItem && total <= MAX_CELLS && (
            <div className="fe-cells" role="list" aria-label="每一项">
              {Array.from({ length: total }, (_, i) => {
                const r = items?.[i];
                return (
                  <button
                    type="button"
                    role="listitem"
                    key={i}
                    title={`第 ${i + 1} 次`}
                    className={`fe-cell nodrag ${r ? (r.ok ? "fe-cell-done" : "fe-cell-failed") : "fe-cell-pending"}${i === selected ? " fe-cell-selected" : ""}`}
                    onClick={() => setChosen(i)}
                  />
                );
              })}
            </div>
          )}
          {many && (!perItem || total > MAX_CELLS) && (
            <div className="fe-bar">
              <span className="fe-cell-done" style={{ width: `${(done / total) * 100}%` }} />
              <span className="fe-cell-failed" style={{ width: `${(failed / total) * 100}%` }} />
            </div>
          )}
          {many && <span className="fe-muted">{`完成 ${done} · 失败 ${failed} · 等待 ${Math.max(0, total - done - failed)}`}</span>}
          {many && selected !== null && (
            <>
              <span className="fe-muted">{`第 ${selected + 1} 次`}</span>
              {result && !result.ok ? <span className="fe-danger">{result.error || "失败"}</span> : result && <Outputs items={result.outputs} />}
            </>
          )}
          {!many && outputs && outputs.length > 0 && <Outputs items={outputs} />}
        </div>
      )}
    </div>
  );
}

function NodeHeader({ node, title, collapsible, when }: { node: FlowNode; title: string; collapsible: boolean; when?: Port }) {
  const { def, catalog, update, openNodeMenu, issues, readOnly } = useEditor();
  const spec = specOf(catalog, node);
  const style = node.type === END_TYPE ? { icon: "lucide:flag", color: "#10b981" } : categoryStyle(spec?.category);
  const policy = failurePolicyText(node.on_error);
  const mine = issues.get(node.id) ?? [];
  const collapsed = def.layout?.collapsed?.includes(node.id) ?? false;
  return (
    <div className="fe-node-header">
      <Icon icon={style.icon} width={16} height={16} style={{ color: style.color }} />
      <span className="fe-node-title">{title}</span>
      {policy && <Icon icon="lucide:rotate-ccw" width={14} height={14} className="fe-sign" aria-label={policy} />}
      {node.fresh && <Icon icon="lucide:refresh-cw" width={14} height={14} className="fe-sign" aria-label="每次运行都重新生成" />}
      {mine.length > 0 && <Icon icon="lucide:triangle-alert" width={14} height={14} className="fe-sign fe-danger" aria-label={mine.join("；")} />}
      {node.type !== START_TYPE && (
        <button
          type="button"
          className="fe-icon-button nodrag"
          aria-label="更多"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            openNodeMenu(node.id, { x: r.left, y: r.bottom + 4 });
          }}
        >
          <Icon icon="lucide:ellipsis" width={14} height={14} />
        </button>
      )}
      {collapsible && (
        <button
          type="button"
          className="fe-icon-button nodrag"
          aria-label={collapsed ? "展开" : "收起"}
          disabled={readOnly}
          onClick={() =>
            update((d) => {
              const list = d.layout?.collapsed ?? [];
              const next = collapsed ? list.filter((x) => x !== node.id) : [...list, node.id];
              return { ...d, layout: { ...(d.layout ?? {}), collapsed: next } };
            })
          }
        >
          <Icon icon={collapsed ? "lucide:chevron-right" : "lucide:chevron-down"} width={14} height={14} />
        </button>
      )}
      {when && <WhenPort node={node} port={when} />}
    </div>
  );
}

function WhenPort({ node, port }: { node: FlowNode; port: Port }) {
  return (
    <span className="fe-when" title="条件">
      <NodePort nodeId={node.id} port={port} side="target" prefix="i" shape="diamond" />
    </span>
  );
}

function borderClass(id: string, issues: Map<string, string[]>, run: NodeRunState | undefined, selected: boolean): string {
  if (selected) return " fe-selected";
  if (run?.state === "running") return " fe-running";
  if (issues.has(id)) return " fe-issue";
  return "";
}

/** What ordinary nodes and containers show: the node, its ports (a spare slot while a wire is dragged), title and run. */
function useNodeView(id: string) {
  const ctx = useEditor();
  const drag = useDragging();
  const node = ctx.def.nodes.find((n) => n.id === id);
  if (!node) return null;
  const spec = specOf(ctx.catalog, node);
  const ports = effectivePorts(ctx.def, ctx.catalog, node, !!drag);
  return {
    ctx,
    node,
    ports,
    title: nodeTitle(ctx.catalog, node),
    when: ports.inputs.find((p) => p.key === "when"),
    inputs: ports.inputs.filter((p) => p.key !== "when"),
    run: ctx.runStates[id],
    hasParams: (spec?.params?.length ?? 0) > 0,
    collapsed: ctx.def.layout?.collapsed?.includes(id) ?? false,
  };
}

export const StepNode = memo(function StepNode({ id, selected }: NodeProps) {
  const view = useNodeView(id);
  if (!view) return null;
  const { ctx, node, ports, title, when, inputs, run, hasParams, collapsed } = view;
  const { issues, runOutputs, runItems } = ctx;
  return (
    <div className={`fe-node${borderClass(id, issues, run, !!selected)}`} role="group" aria-label={title} data-node={id}>
      <NodeHeader node={node} title={title} collapsible={hasParams} when={when} />
      {inputs.map((p) => (
        <div className="fe-port-row" key={`i:${p.key}`}>
          <NodePort nodeId={id} port={p} side="target" prefix="i" />
          <span className="fe-port-label">
            {p.label}
            {p.required ? " *" : ""}
          </span>
          <WirePicker node={node} port={p} />
        </div>
      ))}
      {ports.outputs.map((p) => (
        <div className="fe-port-row fe-out" key={`o:${p.key}`} title={kindsLabel(portKinds(p))}>
          <span className="fe-port-label">{p.label}</span>
          <NodePort nodeId={id} port={p} side="source" prefix="o" />
        </div>
      ))}
      {!collapsed && hasParams && <ParamFields node={node} />}
      <RunArea state={run} outputs={runOutputs[id]} items={runItems[id]} />
    </div>
  );
});

/** The smallest size a container may have for its ports, parameter row and run row. */
export function containerMinimum(ports: { inputs: Port[]; outputs: Port[]; innerInputs: Port[]; innerOutputs: Port[] }, params: boolean, run: boolean): [number, number] {
  const outer = 26 + 24 * Math.max(ports.inputs.length, ports.outputs.length);
  const inner = 64 + 28 * Math.max(ports.innerInputs.length, ports.innerOutputs.length);
  const h = Math.max(outer, inner) + (params ? PARAM_ROW : 0) + (run ? RUN_ROW : 0) + 24;
  return [CONTAINER_MIN[0], Math.max(CONTAINER_MIN[1], h)];
}

export const BoxNode = memo(function BoxNode({ id, selected }: NodeProps) {
  const view = useNodeView(id);
  if (!view) return null;
  const { ctx, node, ports, title, when, inputs, run, hasParams, collapsed } = view;
  const { issues, update, readOnly, dropTarget } = ctx;
  const [minW, minH] = containerMinimum(ports, hasParams, !!run);
  const portTop = (i: number) => 26 + 24 * i;
  const innerTop = (i: number) => HEADER_HEIGHT + 12 + 28 * i;
  return (
    <div
      className={`fe-box${borderClass(id, issues, run, !!selected)}${dropTarget === id ? " fe-drop" : ""}${run?.state === "running" ? " fe-busy" : ""}`}
      role="group"
      aria-label={title}
      data-node={id}
    >
      <NodeResizer
        isVisible={!!selected && !readOnly}
        minWidth={minW}
        minHeight={minH}
        onResizeEnd={(_e, p) => {
          const [w, h] = node.size ?? [560, 320];
          if (Math.abs(p.width - w) < 2 && Math.abs(p.height - h) < 2) return;
          update((d) => ({
            ...d,
            nodes: d.nodes.map((n) =>
              n.id === id ? { ...n, size: [Math.round(p.width), Math.round(p.height)], position: [Math.round(p.x), Math.round(p.y)] } : n,
            ),
          }));
        }}
      />
      <NodeHeader node={node} title={title} collapsible={hasParams} when={when} />
      {inputs.map((p, i) => (
        <NodePort key={`i:${p.key}`} nodeId={id} port={p} side="target" prefix="i" style={{ top: portTop(i) }} />
      ))}
      {ports.outputs.map((p, i) => (
        <NodePort key={`o:${p.key}`} nodeId={id} port={p} side="source" prefix="o" style={{ top: portTop(i) }} />
      ))}
      {ports.innerOutputs.map((p, i) => (
        <div key={`co:${p.key}`} className="fe-inner fe-inner-left" style={{ top: innerTop(i) }}>
          <span className="fe-port-label">{p.label}</span>
          <NodePort nodeId={id} port={p} side="source" prefix="co" />
        </div>
      ))}
      {ports.innerInputs.map((p, i) => (
        <div key={`ci:${p.key}`} className="fe-inner fe-inner-right" style={{ top: innerTop(i) }}>
          <NodePort nodeId={id} port={p} side="target" prefix="ci" />
          <span className="fe-port-label">{p.label}</span>
        </div>
      ))}
      <div className="fe-box-bottom">
        {!collapsed && hasParams && <ParamFields node={node} row />}
        {run && <div className="fe-box-run">{runStateText(run)}</div>}
      </div>
    </div>
  );
});

export const StartNode = memo(function StartNode({ id, selected }: NodeProps) {
  const { def, catalog, editStartParams, readOnly } = useEditor();
  const node = def.nodes.find((n) => n.id === id);
  if (!node) return null;
  const ports = effectivePorts(def, catalog, node);
  return (
    <div className={`fe-node fe-start${selected ? " fe-selected" : ""}`} role="group" aria-label={nodeTitle(catalog, node)} data-node={id}>
      <div className="fe-node-header">
        <Icon icon="lucide:play" width={16} height={16} />
        <span className="fe-node-title">{nodeTitle(catalog, node)}</span>
      </div>
      {def.inputs.map((input, i) => (
        <div className="fe-port-row fe-out" key={input.key}>
          <span className="fe-port-label">
            {input.label || input.key}
            {input.required ? "*" : ""}
          </span>
          <span className="fe-muted">{INPUT_TYPES.find((t) => t.value === input.type)?.label ?? input.type}</span>
          <NodePort nodeId={id} port={ports.outputs[i]} side="source" prefix="o" />
        </div>
      ))}
      {!readOnly && (
        <button type="button" className="fe-link nodrag" onClick={editStartParams}>
          编辑参数
        </button>
      )}
    </div>
  );
});

export const nodeTypes = { step: StepNode, box: BoxNode, start: StartNode };
