// The knowledge graph drawing: an SVG in a ±470 unit square with guide
// circles, links and nodes; the wheel zooms around the pointer, a drag pans,
// a click selects; text keeps a constant on-screen size.
import { type PointerEvent as ReactPointerEvent, type WheelEvent as ReactWheelEvent, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Icon } from "../../app/icons";
import {
  EXTENT,
  type GraphLink,
  type GraphNode,
  CARD_RADIUS,
  DIM_RADIUS,
  SOURCE_RADIUS,
  belongsArrow,
  centerRadius,
  cutText,
  focusSet,
  matchesQuery,
  nodeRadius,
  pillSize,
  sourceGroup,
  textUnits,
  wheelZoom,
  wrapCenter,
} from "./graph";

export interface KnowledgeGraphProps {
  nodes: GraphNode[];
  links: GraphLink[];
  selected: string | null;
  query: string;
  recent: string[];
  working: boolean;
  onSelect: (id: string | null) => void;
}

interface Spark {
  angle: number;
  r: number;
  size: number;
  start: number;
  life: number;
}

const newSpark = (now: number, within: number): Spark => ({
  angle: Math.random() * Math.PI * 2,
  r: SOURCE_RADIUS + (Math.random() * 2 - 1) * 18,
  size: 1.8 + Math.random() * 2.6,
  start: now + Math.random() * within,
  life: 1400 + Math.random() * 2000,
});

/** 14 sparks twinkling on the outer ring while the base is being built. */
function useSparks(working: boolean): Spark[] {
  const [sparks, setSparks] = useState<Spark[]>([]);
  useEffect(() => {
    if (!working) {
      setSparks([]);
      return;
    }
    const t0 = performance.now();
    setSparks(Array.from({ length: 14 }, () => newSpark(t0, 2400)));
    const timer = window.setInterval(() => {
      const now = performance.now();
      setSparks((list) => list.map((s) => (now > s.start + s.life ? newSpark(now, 900) : s)));
    }, 250);
    return () => window.clearInterval(timer);
  }, [working]);
  return sparks;
}

export function KnowledgeGraph(props: KnowledgeGraphProps) {
  const { nodes, links, selected, query, recent, working, onSelect } = props;
  const svg = useRef<SVGSVGElement>(null);
  const [hover, setHover] = useState<string | null>(null);
  const [view, setView] = useState({ zoom: 1, x: 0, y: 0 });
  const [px, setPx] = useState(940);
  const drag = useRef<{ x: number; y: number; vx: number; vy: number; moved: boolean } | null>(null);
  const dragged = useRef(false);
  const sparks = useSparks(working);

  useEffect(() => {
    const el = svg.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      const r = el.getBoundingClientRect();
      setPx(Math.max(1, Math.min(r.width, r.height)));
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const byId = useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const focus = useMemo(() => focusSet(nodes, links, selected ?? hover), [nodes, links, selected, hover]);
  const recentSet = useMemo(() => new Set(recent), [recent]);
  const k = 940 / px / view.zoom; // constant on-screen size
  const isFocused = (id: string) => !focus || focus.has(id);
  const geoFocused = nodes.some((n) => n.kind === "dimension" && n.dimension === "geo" && isFocused(n.id) && focus !== null);

  const toUnits = (clientX: number, clientY: number) => {
    const r = svg.current!.getBoundingClientRect();
    const side = Math.min(r.width, r.height);
    const ux = ((clientX - r.left - (r.width - side) / 2) / side) * 2 * EXTENT - EXTENT;
    const uy = ((clientY - r.top - (r.height - side) / 2) / side) * 2 * EXTENT - EXTENT;
    return { ux, uy };
  };

  const onWheel = (e: ReactWheelEvent<SVGSVGElement>) => {
    const { ux, uy } = toUnits(e.clientX, e.clientY);
    setView((v) => {
      const zoom = wheelZoom(v.zoom, e.deltaY, e.deltaMode === 1);
      // keep the point under the pointer in place
      const wx = (ux - v.x) / v.zoom;
      const wy = (uy - v.y) / v.zoom;
      return zoom === 1 ? { zoom, x: 0, y: 0 } : { zoom, x: ux - wx * zoom, y: uy - wy * zoom };
    });
  };
  const onPointerDown = (e: ReactPointerEvent<SVGSVGElement>) => {
    if (e.button !== 0) return;
    drag.current = { x: e.clientX, y: e.clientY, vx: view.x, vy: view.y, moved: false };
    dragged.current = false;
  };
  const onPointerMove = (e: ReactPointerEvent<SVGSVGElement>) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) < 4) return;
    d.moved = true;
    dragged.current = true;
    const r = svg.current!.getBoundingClientRect();
    const perPx = (2 * EXTENT) / Math.max(1, Math.min(r.width, r.height));
    setView((v) => ({ ...v, x: d.vx + dx * perPx, y: d.vy + dy * perPx }));
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const clickNode = (id: string) => {
    if (dragged.current) return;
    onSelect(id);
  };

  const strength = (n: GraphNode) => (isFocused(n.id) && matchesQuery(n, query) ? 1 : n.kind === "source" ? 0.3 : 0.35);
  const linkOpacity = (l: GraphLink) => {
    const both = isFocused(l.source) && isFocused(l.target);
    if (!both) return 0.15;
    return l.kind === "belongs" ? 0.45 : l.kind === "feeds" ? 0.35 : 0.6;
  };
  const selectedNode = selected ? byId.get(selected) : undefined;

  return (
    <svg
      ref={svg}
      className="kg-svg"
      viewBox={`${-EXTENT} ${-EXTENT} ${2 * EXTENT} ${2 * EXTENT}`}
      preserveAspectRatio="xMidYMid meet"
      role="img"
      aria-label="认知图谱"
      data-nodes={nodes.length}
      onWheel={onWheel}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerLeave={onPointerUp}
      onClick={(e) => {
        if (e.target === e.currentTarget && !dragged.current) onSelect(null);
      }}
      onDoubleClick={(e) => {
        if (e.target === e.currentTarget) setView({ zoom: 1, x: 0, y: 0 });
      }}
    >
      <defs>
        <radialGradient id="kg-glow">
          <stop offset="0%" stopColor="var(--accent, #6f5bff)" stopOpacity="0.45" />
          <stop offset="100%" stopColor="var(--accent, #6f5bff)" stopOpacity="0" />
        </radialGradient>
      </defs>
      <g transform={`translate(${view.x} ${view.y}) scale(${view.zoom})`}>
        {[DIM_RADIUS, CARD_RADIUS, SOURCE_RADIUS].map((r) => (
          <circle key={r} r={r} className="kg-guide" strokeDasharray={r === SOURCE_RADIUS ? "4 6" : undefined} pointerEvents="none" />
        ))}
        {sparks.map((s, i) => (
          <circle key={i} className="kg-spark" cx={Math.cos(s.angle) * s.r} cy={Math.sin(s.angle) * s.r} r={s.size} style={{ animationDuration: `${s.life}ms`, animationDelay: `${Math.max(0, s.start - performance.now())}ms` }} />
        ))}
        <g className="kg-links" pointerEvents="none">
          {links.map((l) => {
            const a = byId.get(l.source);
            const b = byId.get(l.target);
            if (!a || !b) return null;
            const op = linkOpacity(l);
            if (l.kind === "relates") {
              const mx = (a.x + b.x) / 2;
              const my = (a.y + b.y) / 2;
              const dx = b.x - a.x;
              const dy = b.y - a.y;
              const len = Math.hypot(dx, dy) || 1;
              const cx = mx - (dy / len) * (len / 4);
              const cy = my + (dx / len) * (len / 4);
              return <path key={`${l.source}-${l.target}-r`} d={`M${a.x},${a.y} Q${cx},${cy} ${b.x},${b.y}`} className="kg-relates" fill="none" strokeOpacity={op} strokeWidth={1.2 * k} />;
            }
            if (l.kind === "feeds") {
              return <line key={`${l.source}-${l.target}`} x1={a.x} y1={a.y} x2={b.x} y2={b.y} className="kg-feeds" strokeOpacity={op} strokeWidth={0.8 * k} strokeDasharray={`${3 * k} ${3 * k}`} />;
            }
            // A child belongs to its parent: the line runs from the child to an arrowhead at the parent's pill or circle.
            const grow = a.id === selected ? 1.3 : 1;
            const edge = a.kind === "center" ? { r: centerRadius(a.name, k) * grow } : a.kind === "dimension" ? { w: pillSize(a.name, k).w * grow, h: pillSize(a.name, k).h * grow } : { r: nodeRadius(a) * grow };
            const arrow = belongsArrow(b, a, edge, k);
            const color = b.color || "currentColor";
            return (
              <g key={`${l.source}-${l.target}`} className="kg-belongs" opacity={op}>
                <line x1={arrow.x1} y1={arrow.y1} x2={arrow.x2} y2={arrow.y2} stroke={color} strokeWidth={1.2 * k} />
                <polygon points={arrow.head} fill={color} />
              </g>
            );
          })}
        </g>
        {nodes.map((n) => (
          <NodeShape
            key={n.id}
            node={n}
            k={k}
            selected={n.id === selected}
            hovered={n.id === hover}
            recent={recentSet.has(n.id)}
            opacity={strength(n)}
            showGeoLabel={n.kind === "geo-view" && geoFocused && isFocused(n.id)}
            onEnter={() => setHover(n.id)}
            onLeave={() => setHover((h) => (h === n.id ? null : h))}
            onClick={() => clickNode(n.id)}
          />
        ))}
        {selectedNode?.kind === "dimension" &&
          nodes
            .filter((n) => n.kind === "card" && n.dimension === selectedNode.dimension)
            .map((n) => {
              const angle = Math.atan2(n.y, n.x);
              const left = Math.cos(angle) < 0;
              const deg = (angle * 180) / Math.PI + (left ? 180 : 0);
              const r = nodeRadius(n) + 4;
              return (
                <text
                  key={`label-${n.id}`}
                  className="kg-card-label"
                  x={n.x + Math.cos(angle) * r}
                  y={n.y + Math.sin(angle) * r}
                  fontSize={11 * k}
                  textAnchor={left ? "end" : "start"}
                  dominantBaseline="middle"
                  transform={`rotate(${deg} ${n.x + Math.cos(angle) * r} ${n.y + Math.sin(angle) * r})`}
                  pointerEvents="none"
                >
                  {cutText(n.name, 120 / 11)}
                </text>
              );
            })}
        {hover && hover !== selected && byId.get(hover)?.kind !== "center" && byId.get(hover)?.kind !== "dimension" && <HoverLabel node={byId.get(hover)!} k={k} />}
      </g>
    </svg>
  );
}

function HoverLabel({ node, k }: { node: GraphNode; k: number }) {
  const text = useRef<SVGTextElement>(null);
  // The box follows the drawn text's width; the estimate only covers the first frame.
  const [measured, setMeasured] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = text.current;
    setMeasured(el && typeof el.getComputedTextLength === "function" ? el.getComputedTextLength() : null);
  }, [node.name, k]);
  const w = (measured ?? textUnits(node.name) * 12 * k) + 12 * k;
  const x = node.x + (nodeRadius(node) + 6) * k;
  return (
    <g pointerEvents="none" className="kg-hover">
      <rect x={x} y={node.y - 11 * k} width={w} height={22 * k} rx={5 * k} className="kg-hover-box" />
      <text ref={text} x={x + 6 * k} y={node.y} fontSize={12 * k} dominantBaseline="middle">
        {node.name}
      </text>
    </g>
  );
}

interface ShapeProps {
  node: GraphNode;
  k: number;
  selected: boolean;
  hovered: boolean;
  recent: boolean;
  opacity: number;
  showGeoLabel: boolean;
  onEnter: () => void;
  onLeave: () => void;
  onClick: () => void;
}

function NodeShape({ node: n, k, selected, hovered, recent, opacity, showGeoLabel, onEnter, onLeave, onClick }: ShapeProps) {
  const grow = selected ? 1.3 : 1;
  const common = {
    "data-node": n.id,
    "data-kind": n.kind,
    opacity,
    onPointerEnter: onEnter,
    onPointerLeave: onLeave,
    onClick: (e: { stopPropagation: () => void }) => {
      e.stopPropagation();
      onClick();
    },
    className: `kg-node kg-${n.kind}${selected ? " selected" : ""}`,
  };
  if (n.kind === "center") {
    const lines = wrapCenter(n.name);
    const fs = 13 * k;
    const r = centerRadius(n.name, k) * grow;
    return (
      <g {...common}>
        <circle r={r * 2.4} fill="url(#kg-glow)" pointerEvents="none" />
        <circle r={r} className="kg-center-dot" />
        <text fill="#fff" fontSize={fs} textAnchor="middle" pointerEvents="none">
          {lines.map((line, i) => (
            <tspan key={i} x={0} y={(i - (lines.length - 1) / 2) * fs * 1.2} dominantBaseline="middle">
              {line}
            </tspan>
          ))}
        </text>
      </g>
    );
  }
  if (n.kind === "dimension") {
    const pill = pillSize(n.name, k);
    const w = pill.w * grow;
    const h = pill.h * grow;
    const glow = selected || hovered;
    return (
      <g {...common} transform={`translate(${n.x} ${n.y})`}>
        {glow && <rect x={-w / 2 - 4 * k} y={-h / 2 - 4 * k} width={w + 8 * k} height={h + 8 * k} rx={(h + 8 * k) / 2} fill={n.color} opacity={0.25} />}
        <rect x={-w / 2} y={-h / 2} width={w} height={h} rx={h / 2} className="kg-pill" stroke={n.color} fill={selected ? n.color : undefined} fillOpacity={selected ? 0.18 : undefined} />
        <Icon icon={n.icon || "lucide:layers"} x={-w / 2 + 8 * k} y={-6 * k} width={12 * k} height={12 * k} color={n.color} />
        <text x={-w / 2 + 24 * k} y={0} fontSize={11 * k} fill={n.color} dominantBaseline="middle" pointerEvents="none">
          {n.name}
        </text>
      </g>
    );
  }
  if (n.kind === "card") {
    const r = nodeRadius(n) * grow;
    const glow = selected || hovered;
    return (
      <g {...common}>
        {(glow || recent) && <circle cx={n.x} cy={n.y} r={r * 2} fill={n.color} className={!glow && recent ? "kg-pulse" : undefined} opacity={glow ? 0.35 : undefined} />}
        <circle cx={n.x} cy={n.y} r={r} fill={n.color} />
      </g>
    );
  }
  if (n.kind === "geo-view") {
    const s = nodeRadius(n) * 2 * grow;
    const angle = Math.atan2(n.y, n.x);
    return (
      <g {...common}>
        <rect x={n.x - s / 2} y={n.y - s / 2} width={s} height={s} rx={2} fill={n.color} />
        {showGeoLabel && (
          <text x={n.x + Math.cos(angle) * (s + 2 * k)} y={n.y + Math.sin(angle) * (s + 2 * k)} fontSize={10 * k} textAnchor={Math.cos(angle) < 0 ? "end" : "start"} dominantBaseline="middle" fill={n.color} pointerEvents="none">
            {n.name}
          </text>
        )}
      </g>
    );
  }
  const group = sourceGroup(n.sourceKind);
  const r = 3 * grow * Math.max(1, k * 0.8);
  const cls = group === "employee" ? "kg-src-employee" : "kg-src-other";
  if (group === "employee") {
    return (
      <g {...common}>
        <path d={`M${n.x},${n.y - r * 1.4} L${n.x + r * 1.4},${n.y} L${n.x},${n.y + r * 1.4} L${n.x - r * 1.4},${n.y} Z`} className={cls} />
      </g>
    );
  }
  if (group === "session") {
    return (
      <g {...common}>
        <rect x={n.x - r} y={n.y - r} width={r * 2} height={r * 2} className={cls} />
      </g>
    );
  }
  return (
    <g {...common}>
      <circle cx={n.x} cy={n.y} r={r} className={cls} />
    </g>
  );
}
