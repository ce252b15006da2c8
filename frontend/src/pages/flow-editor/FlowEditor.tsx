// The flow editor: a full-window dialog with the canvas of a creative flow.
// Nodes are added from the catalog, wired port to port under the wire check,
// nested in containers, copied, pasted, undone; every change is saved.
import {
  Background,
  BackgroundVariant,
  Controls,
  getViewportForBounds,
  NodeToolbar,
  Position,
  ReactFlow,
  ReactFlowProvider,
  useInternalNode,
  useReactFlow,
  useViewport,
  type Connection,
  type Edge as RfEdge,
  type EdgeChangeset,
  type Node as RfNode,
  type NodeChangeset,
  type Viewport,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { api } from "../../api";
import type { ApiObject } from "../../api/types";
import { UNNAMED_FLOW } from "../assets/model";
import { Icon } from "../../app/icons";
import {
  ancestors,
  checkWire,
  effectivePorts,
  exportTemplateFile,
  nodeTitle,
  paletteGroups,
  portKinds,
  specOf,
  START_TYPE,
  type Catalog,
  type FlowNode,
  type TemplateDocument,
} from "../../flow";
import {
  absolutePosition,
  addNodeAt,
  copySnippet,
  dropTarget as findDropTarget,
  edgeId,
  END_TYPE,
  HEADER_HEIGHT,
  isContainer,
  moveToContainer,
  nodeSize,
  pasteSnippet,
  PASTE_STEP,
  removeSelection,
  updateNode,
  withDescendants,
  type Snippet,
} from "../../flow/editing";
import { autoLayout, hasParamRow, type Layout } from "../../flow/layout";
import type { NodeRunState } from "../../flow/overlay";
import type { DisplayItem } from "../../flow/results";
import { clearNodeCache } from "../../flow/runs";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ContextMenu, type ContextMenuItem } from "../../ui/ContextMenu";
import { ConfirmDialog } from "../../ui/Dialogs";
import { FailureView } from "../../ui/controls";
import { NodeCacheDialog } from "../assets/NodeCacheDialog";
import { RunDialog } from "../assets/RunDialog";
import { AssistantPanel, type AssistantBridge } from "./AssistantPanel";
import { EditorContext, type EditorContextValue } from "./context";
import { FailurePolicyDialog, flowIcon, InputsDialog, SettingsDialog } from "./Dialogs";
import { kindColor, nodeTypes, portOfHandle } from "./NodeViews";
import { closeEditor, switchEditor, type EditorRequest } from "./openEditor";
import { useFlowDocument } from "./useFlowDocument";
import { useRunOverlay } from "./runOverlay";
import "./editor.css";

/** The clipboard of every editor while the page lives. */
let clipboard: { snippet: Snippet; pasted: number } | null = null;

const EDGE_MARGIN = 8;
const ADD_MENU_WIDTH = 240;
const ADD_MENU_HEIGHT = 420;

/** A box on screen, in window coordinates. */
interface ScreenBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

type Menu =
  | { kind: "add"; at: { x: number; y: number }; within: ScreenBox; flow: { x: number; y: number }; inside: boolean }
  | { kind: "node"; id: string; at: { x: number; y: number } };

type Confirm = { title: string; message: string; confirmText: string; run: () => void | Promise<void> };

function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el) return false;
  return el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName);
}

/** The farthest the canvas zooms out. */
const MIN_ZOOM = 0.2;

function depthSorted(doc: TemplateDocument): FlowNode[] {
  return [...doc.nodes].sort((a, b) => ancestors(doc, a.id).length - ancestors(doc, b.id).length);
}

/** The canvas nodes of a document, keeping what the canvas measured and the positions of nodes being dragged. */
function toCanvasNodes(doc: TemplateDocument, catalog: Catalog, selected: Set<string>, prev: Map<string, RfNode>, readOnly: boolean): RfNode[] {
  const ids = new Set(doc.nodes.map((n) => n.id));
  return depthSorted(doc).map((n) => {
    const old = prev.get(n.id);
    const box = isContainer(catalog, n);
    const [w, h] = nodeSize(catalog, n);
    const out: RfNode = {
      id: n.id,
      type: n.type === START_TYPE ? "start" : box ? "box" : "step",
      position: old?.dragging ? old.position : { x: n.position?.[0] ?? 0, y: n.position?.[1] ?? 0 },
      data: { node: n },
      selected: selected.has(n.id),
      draggable: !readOnly,
      connectable: !readOnly,
      deletable: false,
    };
    if (n.parent && ids.has(n.parent)) out.parentId = n.parent;
    if (box) {
      out.style = { width: w, height: h };
      out.width = w;
      out.height = h;
      out.zIndex = n.parent ? 1 : 0;
    } else if (n.parent) out.zIndex = 2;
    if (old?.measured) out.measured = old.measured;
    if (old?.dragging) out.dragging = true;
    return out;
  });
}

function toCanvasEdges(doc: TemplateDocument, catalog: Catalog, selected: Set<string>): RfEdge[] {
  const counts = new Map<string, number>();
  const seen = new Map<string, number>();
  for (const e of doc.edges) counts.set(`${e.to[0]}:${e.to[1]}`, (counts.get(`${e.to[0]}:${e.to[1]}`) ?? 0) + 1);
  const inner = new Set(doc.nodes.filter((n) => n.parent).map((n) => n.id));
  return doc.edges.map((e) => {
    const src = doc.nodes.find((n) => n.id === e.from[0]);
    const dst = doc.nodes.find((n) => n.id === e.to[0]);
    const sp = src ? effectivePorts(doc, catalog, src) : null;
    const tp = dst ? effectivePorts(doc, catalog, dst) : null;
    const innerOut = sp?.innerOutputs.some((p) => p.key === e.from[1]) ?? false;
    const collect = tp?.innerInputs.some((p) => p.key === e.to[1]) ?? false;
    const port = [...(sp?.outputs ?? []), ...(sp?.innerOutputs ?? [])].find((p) => p.key === e.from[1]);
    const id = edgeId(e);
    const into = `${e.to[0]}:${e.to[1]}`;
    const n = (seen.get(into) ?? 0) + 1;
    seen.set(into, n);
    const isSelected = selected.has(id);
    return {
      id,
      source: e.from[0],
      sourceHandle: `${innerOut ? "co" : "o"}:${e.from[1]}`,
      target: e.to[0],
      targetHandle: `${collect ? "ci" : "i"}:${e.to[1]}`,
      selected: isSelected,
      label: (counts.get(into) ?? 0) > 1 ? String(n) : undefined,
      zIndex: inner.has(e.from[0]) || inner.has(e.to[0]) ? 1000 : 0,
      style: { stroke: isSelected ? "var(--color-accent)" : kindColor(port ? portKinds(port) : []), strokeWidth: isSelected ? 2.5 : 2 },
    };
  });
}

/**
 * Where a menu opened at a point goes: at the point, moved back so that all
 * of it stays `EDGE_MARGIN` inside `within`; its height is capped to fit.
 */
function menuPlace(at: { x: number; y: number }, size: { width: number; height: number }, within: ScreenBox) {
  const maxHeight = Math.max(0, Math.min(size.height, within.bottom - within.top - 2 * EDGE_MARGIN));
  const left = Math.max(within.left + EDGE_MARGIN, Math.min(at.x, within.right - size.width - EDGE_MARGIN));
  const top = Math.max(within.top + EDGE_MARGIN, Math.min(at.y, within.bottom - maxHeight - EDGE_MARGIN));
  return { left, top, maxHeight };
}

/**
 * The add-node menu: a search field and the palette, arrow keys and Enter.
 * It opens at the pointer and stays inside the editor (`within`): placed by
 * its height as first drawn, the whole palette, so that it does not move
 * while a search shortens it.
 */
function AddNodeMenu(props: {
  at: { x: number; y: number };
  within: ScreenBox;
  catalog: Catalog;
  doc: TemplateDocument;
  inside: boolean;
  onPick: (type: string) => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(ADD_MENU_HEIGHT);
  useLayoutEffect(() => {
    if (box.current) setHeight(Math.min(ADD_MENU_HEIGHT, box.current.offsetHeight));
  }, []);
  const hasStart = props.doc.nodes.some((n) => n.type === START_TYPE);
  const groups = paletteGroups(props.catalog)
    .map((g) => ({
      ...g,
      nodes: g.nodes.filter((s) => {
        if (props.inside && (s.container || s.type === END_TYPE)) return false;
        if (s.type === START_TYPE && hasStart) return false;
        const q = query.trim().toLowerCase();
        if (!q) return true;
        return [s.label ?? "", s.type, s.description ?? ""].some((t) => t.toLowerCase().includes(q));
      }),
    }))
    .filter((g) => g.nodes.length > 0);
  const flat = groups.flatMap((g) => g.nodes);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) props.onClose();
    };
    window.addEventListener("mousedown", down, true);
    return () => window.removeEventListener("mousedown", down, true);
  });
  const { left, top, maxHeight } = menuPlace(props.at, { width: ADD_MENU_WIDTH, height }, props.within);
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((a) => Math.min(flat.length - 1, a + 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((a) => Math.max(0, a - 1));
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (flat[active]) props.onPick(flat[active].type);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
    }
  };
  let index = -1;
  return createPortal(
    <div ref={box} className="fe-menu fe-add-menu" role="menu" aria-label="添加节点" style={{ left, top, width: ADD_MENU_WIDTH, maxHeight: Math.min(ADD_MENU_HEIGHT, maxHeight), boxSizing: "border-box" }} onKeyDown={onKey}>
      <input
        className="fe-field"
        autoFocus
        placeholder="搜索节点"
        aria-label="搜索节点"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setActive(0);
        }}
      />
      <div className="fe-menu-scroll">
        {flat.length === 0 && <div className="fe-muted">没有匹配的节点</div>}
        {groups.map((g) => (
          <div key={g.key} role="group" aria-label={g.label}>
            <div className="fe-menu-group">{g.label}</div>
            {g.nodes.map((s) => {
              index++;
              const i = index;
              return (
                <button
                  type="button"
                  role="menuitem"
                  key={s.type}
                  className={`fe-menu-item${i === active ? " fe-active" : ""}`}
                  title={s.description}
                  onMouseEnter={() => setActive(i)}
                  onClick={() => props.onPick(s.type)}
                >
                  {s.label ?? s.type}
                </button>
              );
            })}
          </div>
        ))}
      </div>
    </div>,
    document.body,
  );
}

function EditorBody({ request }: { request: EditorRequest }) {
  const templateId = request.templateId;
  const flow = useReactFlow();
  const viewport = useRef<Viewport | null>(null);
  const canvasRef = useRef<HTMLDivElement>(null);
  const [selection, setSelection] = useState<{ nodes: Set<string>; edges: Set<string> }>({ nodes: new Set(), edges: new Set() });
  const [menu, setMenu] = useState<Menu | null>(null);
  const [dialog, setDialog] = useState<null | "inputs" | "settings" | { policy: string }>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [askClose, setAskClose] = useState(false);
  const [drop, setDrop] = useState<string | null>(null);
  const dragCtrl = useRef(false);
  const [rfNodes, setRfNodes] = useState<RfNode[]>([]);
  const rfNodesRef = useRef<RfNode[]>([]);
  rfNodesRef.current = rfNodes;
  const [closing, setClosing] = useState(false);
  const [name, setName] = useState<string | null>(null);
  const [runOpen, setRunOpen] = useState(false);

  const fd = useFlowDocument(templateId, {
    onSaved: request.onSaved,
    onReset: () => {
      setSelection({ nodes: new Set(), edges: new Set() });
      setMenu(null);
      setName(null);
    },
    viewport: () => viewport.current,
  });
  const { doc, catalog, record, readOnly } = fd;
  const overlay = useRunOverlay(templateId, record, doc);
  const issuesRef = useRef(fd.issues);
  issuesRef.current = fd.issues;

  useEffect(() => {
    if (!doc || !catalog) return;
    setRfNodes((prev) => toCanvasNodes(doc, catalog, selection.nodes, new Map(prev.map((n) => [n.id, n])), readOnly));
  }, [doc, catalog, selection.nodes, readOnly]);
  const rfEdges = useMemo(() => (doc && catalog ? toCanvasEdges(doc, catalog, selection.edges) : []), [doc, catalog, selection.edges]);

  const issuesByNode = useMemo(() => {
    const m = new Map<string, string[]>();
    for (const i of fd.issues) if (i.node && doc?.nodes.some((n) => n.id === i.node)) m.set(i.node, [...(m.get(i.node) ?? []), i.message]);
    return m;
  }, [fd.issues, doc]);
  const orphanIssues = fd.issues.filter((i) => !i.node || !doc?.nodes.some((n) => n.id === i.node));

  const clearSelection = () => setSelection({ nodes: new Set(), edges: new Set() });

  const close = useCallback(async () => {
    if (closing) return;
    setClosing(true);
    const saved = await fd.settle();
    setClosing(false);
    if (saved) closeEditor();
    else setAskClose(true);
  }, [closing, fd]);

  const measured = (): Record<string, [number, number]> => {
    const out: Record<string, [number, number]> = {};
    for (const n of rfNodesRef.current) if (n.measured?.width && n.measured?.height) out[n.id] = [n.measured.width, n.measured.height];
    return out;
  };

  const copy = () => {
    if (!doc) return;
    const s = copySnippet(doc, selection.nodes);
    if (s) clipboard = { snippet: s, pasted: 0 };
  };
  const paste = (source = clipboard) => {
    if (!source || !catalog) return;
    source.pasted++;
    let ids: string[] = [];
    fd.update((d) => {
      const r = pasteSnippet(d, catalog, source.snippet, PASTE_STEP * source.pasted);
      ids = r.ids;
      return r.doc;
    });
    setSelection({ nodes: new Set(ids), edges: new Set() });
  };
  const duplicate = (ids: Iterable<string>) => {
    if (!doc) return;
    const s = copySnippet(doc, ids);
    if (s) paste({ snippet: s, pasted: 0 });
  };
  const removeSelected = () => {
    if (readOnly) return;
    fd.update((d) => removeSelection(d, selection.nodes, selection.edges));
    clearSelection();
  };

  const menuOpen = menu !== null || dialog !== null || confirm !== null || askClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (mod && key === "s") {
        e.preventDefault();
        void fd.save();
        return;
      }
      // A menu or field that took the key (a wire picker's Escape) keeps it.
      if (menuOpen || e.defaultPrevented) return;
      if (e.key === "Escape") {
        if (document.querySelector(".fe-assistant[data-open='true']")?.contains(e.target as Node)) return;
        e.preventDefault();
        if (selection.nodes.size > 0 || selection.edges.size > 0) clearSelection();
        else void close();
        return;
      }
      if (isTyping(e.target) || readOnly) return;
      if (mod && key === "z") {
        e.preventDefault();
        if (e.shiftKey ? fd.redo() : fd.undo()) clearSelection();
      } else if (mod && key === "y") {
        e.preventDefault();
        if (fd.redo()) clearSelection();
      } else if (e.key === "Delete" || e.key === "Backspace") {
        e.preventDefault();
        removeSelected();
      } else if (mod && key === "a") {
        e.preventDefault();
        if (doc) setSelection({ nodes: new Set(doc.nodes.map((n) => n.id)), edges: new Set(doc.edges.map(edgeId)) });
      } else if (mod && key === "c") {
        copy();
      } else if (mod && key === "x") {
        copy();
        removeSelected();
      } else if (mod && key === "v") {
        e.preventDefault();
        paste();
      } else if (mod && key === "d") {
        e.preventDefault();
        duplicate(selection.nodes);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const onNodesChange = useCallback((changes: NodeChangeset<RfNode>) => {
    const select = changes.getByType("select");
    if (select.length > 0) {
      setSelection((s) => {
        const nodes = new Set(s.nodes);
        for (const c of select) {
          if (c.selected) nodes.add(c.id);
          else nodes.delete(c.id);
        }
        return { ...s, nodes };
      });
    }
    setRfNodes((nodes) => changes.applyTo(nodes));
  }, []);
  const onEdgesChange = useCallback((changes: EdgeChangeset<RfEdge>) => {
    const select = changes.getByType("select");
    if (select.length === 0) return;
    setSelection((s) => {
      const edges = new Set(s.edges);
      for (const c of select) {
        if (c.selected) edges.add(c.id);
        else edges.delete(c.id);
      }
      return { ...s, edges };
    });
  }, []);

  const wireOf = (c: Connection | RfEdge): { from: [string, string]; to: [string, string] } => ({
    from: [c.source, portOfHandle(c.sourceHandle)],
    to: [c.target, portOfHandle(c.targetHandle)],
  });
  const isValidConnection = useCallback(
    (c: Connection | RfEdge) => {
      const d = fd.docRef.current;
      if (!d || readOnly) return false;
      const w = wireOf(c);
      return checkWire(d, catalog, w.from, w.to) === null;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [catalog, readOnly],
  );
  const onConnect = useCallback(
    (c: Connection) => {
      const w = wireOf(c);
      fd.update((d) => (checkWire(d, catalog, w.from, w.to) === null ? { ...d, edges: [...d.edges, w] } : d));
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [catalog],
  );

  const dragPoint = (node: RfNode): { x: number; y: number } | null => {
    const internal = flow.getInternalNode(node.id);
    if (!internal) return null;
    const abs = internal.internals.positionAbsolute;
    const w = internal.measured.width ?? 0;
    const h = internal.measured.height ?? 0;
    return { x: abs.x + w / 2, y: abs.y + Math.min(h / 2, 40) };
  };
  const targetFor = (node: RfNode): { free: boolean; target: FlowNode | null } => {
    const d = fd.docRef.current;
    const n = d?.nodes.find((x) => x.id === node.id);
    if (!d || !n || n.type === START_TYPE || n.type === END_TYPE) return { free: false, target: null };
    if (n.parent && !dragCtrl.current) return { free: false, target: null };
    const p = dragPoint(node);
    if (!p) return { free: false, target: null };
    const inside = withDescendants(d, [n.id]);
    const holds = d.nodes.some((x) => inside.has(x.id) && x.id !== n.id && isContainer(catalog, x));
    return { free: true, target: findDropTarget(d, catalog, n.type, p.x, p.y, { exclude: inside, holdsContainers: holds }) };
  };

  const onNodeDragStop = (_e: unknown, node: RfNode, nodes: RfNode[]) => {
    setDrop(null);
    const d = fd.docRef.current;
    if (!d || readOnly) return;
    const single = nodes.length <= 1 ? targetFor(node) : { free: false, target: null };
    const n = d.nodes.find((x) => x.id === node.id);
    if (single.free && n && (n.parent ?? null) !== (single.target?.id ?? null)) {
      const abs = flow.getInternalNode(node.id)?.internals.positionAbsolute ?? { x: 0, y: 0 };
      fd.update((doc2) => moveToContainer(doc2, node.id, single.target?.id ?? null, [abs.x, abs.y]));
      return;
    }
    const moved = new Map((nodes.length ? nodes : [node]).map((m) => [m.id, [Math.round(m.position.x), Math.round(m.position.y)] as [number, number]]));
    fd.update((doc2) => {
      let changed = false;
      let next = {
        ...doc2,
        nodes: doc2.nodes.map((x) => {
          const p = moved.get(x.id);
          if (!p || (x.position && x.position[0] === p[0] && x.position[1] === p[1])) return x;
          changed = true;
          return { ...x, position: p };
        }),
      };
      if (!changed) return doc2;
      next = encloseChildren(next, catalog);
      return next;
    });
  };

  const addAt = (type: string, flowPoint: { x: number; y: number }) => {
    setMenu(null);
    if (!catalog) return;
    let id = "";
    fd.update((d) => {
      const r = addNodeAt(d, catalog, type, flowPoint.x, flowPoint.y);
      if (!r) return d;
      id = r.id;
      return r.doc;
    });
    if (id) setSelection({ nodes: new Set([id]), edges: new Set() });
  };

  const openAddMenu = (e: { clientX: number; clientY: number; preventDefault: () => void }, inside: boolean) => {
    e.preventDefault();
    if (readOnly) return;
    // The editor's own box (its window is the whole window only when it fills it).
    const editor = canvasRef.current?.closest(".fe-window")?.getBoundingClientRect();
    const within = editor ? { left: editor.left, top: editor.top, right: editor.right, bottom: editor.bottom } : { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    setMenu({ kind: "add", at: { x: e.clientX, y: e.clientY }, within, flow: flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }), inside });
  };

  const clearCache = async (id: string) => {
    try {
      await clearNodeCache(templateId, id);
      toast.success("已清除缓存");
    } catch {
      toast.error("清除缓存失败");
    }
  };

  const nodeMenuItems = (id: string): ContextMenuItem[] => {
    const n = doc?.nodes.find((x) => x.id === id);
    if (!n || n.type === START_TYPE || !catalog) return [];
    const spec = specOf(catalog, n);
    const cacheable = !!record?.id && (spec?.place === "cloud" || spec?.place === "local");
    const cache: ContextMenuItem[] = cacheable
      ? [
          { id: "cache-view", label: "查看缓存" },
          { id: "cache-clear", label: "清除缓存" },
        ]
      : [];
    if (readOnly) return cache;
    const items: ContextMenuItem[] = [];
    if (spec?.place !== "builtin") items.push({ id: "policy", label: "出错时" });
    if (spec?.cache_toggle) items.push(n.fresh ? { id: "cache-on", label: "打开缓存" } : { id: "cache-off", label: "关闭缓存" });
    items.push(...cache, { id: "duplicate", label: "复制一份" }, { id: "delete", label: "删除  Del", danger: true });
    return items;
  };

  const onNodeAction = (id: string, action: string) => {
    setMenu(null);
    const n = doc?.nodes.find((x) => x.id === id);
    if (!n || !catalog) return;
    const title = nodeTitle(catalog, n);
    switch (action) {
      case "policy":
        setDialog({ policy: id });
        break;
      case "cache-on":
        fd.update((d) =>
          updateNode(d, id, (x) => {
            const { fresh: _f, ...rest } = x;
            return rest;
          }),
        );
        break;
      case "cache-off":
        setConfirm({
          title: "关闭缓存",
          message: `关闭后「${title}」每次运行都重新生成。`,
          confirmText: "关闭",
          run: () => fd.update((d) => updateNode(d, id, (x) => ({ ...x, fresh: true }))),
        });
        break;
      case "cache-view":
        setCacheView({ id, title });
        break;
      case "cache-clear":
        setConfirm({ title: "清除缓存", message: `清除「${title}」的缓存？下次运行要重新生成。`, confirmText: "清除", run: () => clearCache(id) });
        break;
      case "duplicate":
        duplicate([id]);
        break;
      case "delete":
        fd.update((d) => removeSelection(d, [id], []));
        clearSelection();
        break;
    }
  };

  const [cacheView, setCacheView] = useState<{ id: string; title: string } | null>(null);

  const duplicateBuiltin = async () => {
    try {
      const a = await api.templates.duplicate(templateId);
      toast.success("已复制");
      if (a.template) {
        request.onCreated?.(a.template);
        switchEditor(String(a.template.id));
      }
    } catch {
      toast.error("复制失败");
    }
  };

  /** The heights of the run areas the canvas shows now (unscaled), by node id. */
  const runAreas = (): Record<string, number> => {
    const out: Record<string, number> = {};
    for (const el of canvasRef.current?.querySelectorAll<HTMLElement>(".react-flow__node[data-id]") ?? []) {
      const run = el.querySelector<HTMLElement>(":scope > .fe-node > .fe-run");
      if (run) out[el.dataset.id!] = run.offsetHeight;
    }
    return out;
  };

  const layout = () => {
    if (!doc || !catalog || readOnly) return;
    const states = overlay.states;
    let bounds: Layout["bounds"] | null = null;
    const options = { measured: measured(), runAreas: runAreas(), paramRow: (n: FlowNode) => hasParamRow(catalog, n), runRow: (n: FlowNode) => !!states[n.id] };
    fd.update((d) => {
      const out = autoLayout(d, catalog, options);
      bounds = out.bounds;
      return out.doc;
    });
    // The view takes in the flow with the room left for each node's results,
    // so a run that fills them keeps every node in view.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const canvas = canvasRef.current;
        if (!bounds || !canvas || bounds.width <= 0 || bounds.height <= 0) return void flow.fitView({ padding: 0.2, maxZoom: 1, duration: 300 });
        // Saved with the flow from now on, even while the view still glides there.
        viewport.current = getViewportForBounds(bounds, canvas.clientWidth, canvas.clientHeight, MIN_ZOOM, 1, 0.2);
        void flow.setViewport(viewport.current, { duration: 300 });
      }),
    );
  };

  const bridge: AssistantBridge = {
    current: () => ({ definition: withViewport(fd.docRef.current!, viewport.current), issues: fd.issues }),
    catalog: () => catalog,
    measured,
    replace: (d) => {
      fd.replace(d);
      clearSelection();
    },
    save: () => fd.save(),
    issues: () => fd.issues,
    readOnly: () => readOnly,
    startRun: () => overlay.openRun(fd.settle, () => issuesRef.current, () => setRunOpen(true)),
    getRun: () => overlay.describe(doc, catalog),
  };

  if (fd.loadError) {
    return (
      <div className="fe-body fe-center">
        <FailureView error={fd.loadError} onRetry={fd.load} />
        <Button variant="outline" onClick={() => closeEditor()}>
          关闭
        </Button>
      </div>
    );
  }
  if (!doc || !catalog || !record) return <div className="fe-body fe-center fe-muted">加载中</div>;

  const context: EditorContextValue = {
    def: doc,
    catalog,
    update: fd.update,
    editStartParams: () => setDialog("inputs"),
    openNodeMenu: (id, at) => setMenu({ kind: "node", id, at }),
    readOnly,
    issues: issuesByNode,
    runStates: overlay.states,
    runOutputs: overlay.outputs,
    runItems: overlay.items,
    dropTarget: drop,
    selected: selection.nodes,
  };
  const single = selection.nodes.size === 1 ? [...selection.nodes][0] : null;
  const policyNode = dialog && typeof dialog === "object" ? doc.nodes.find((n) => n.id === dialog.policy) : undefined;

  return (
    <EditorContext.Provider value={context}>
      <header className="fe-header">
        <Icon icon={flowIcon(doc.icon)} width={20} height={20} />
        {readOnly ? (
          <span className="fe-name">
            {doc.name.trim() || UNNAMED_FLOW}
            <span className="fe-chip">内置</span>
          </span>
        ) : (
          <input
            className="fe-name-input"
            aria-label="创作流名称"
            maxLength={60}
            placeholder={UNNAMED_FLOW}
            value={name ?? doc.name}
            onChange={(e) => {
              setName(e.target.value);
              const t = e.target.value;
              if (t.trim()) fd.update((d) => ({ ...d, name: t }));
            }}
            onBlur={() => setName(null)}
          />
        )}
        {orphanIssues.length > 0 && (
          <span className="fe-issue-text" title={orphanIssues.map((i) => i.message).join("\n")}>
            {orphanIssues[0].message}
          </span>
        )}
        <span className="fe-spacer" />
        {(fd.dirty || fd.saving) && !fd.failed && <span className="fe-muted">保存中</span>}
        {fd.failed && (
          <Button variant="outline" size="sm" onClick={() => void fd.save()}>
            保存失败，重试
          </Button>
        )}
        {!readOnly && (
          <Button variant="ghost" size="sm" onClick={layout}>
            一键排版
          </Button>
        )}
        <Button variant="ghost" size="sm" onClick={() => setDialog("settings")}>
          设置
        </Button>
        <Button variant="ghost" size="sm" onClick={() => void exportTemplateFile(doc)}>
          导出
        </Button>
        {readOnly && (
          <Button size="sm" onClick={() => void duplicateBuiltin()}>
            复制后编辑
          </Button>
        )}
        <button type="button" className="fe-icon-button" aria-label="关闭" onClick={() => void close()}>
          <Icon icon="lucide:x" width={18} height={18} />
        </button>
      </header>
      <div className="fe-canvas" ref={canvasRef} onContextMenu={(e) => e.preventDefault()}>
        {!readOnly && doc.nodes.every((n) => n.type === START_TYPE || n.type === END_TYPE) && (
          <p className="fe-empty-hint" role="note">
            在画布空白处点右键添加节点，再从节点的端口拖线连起来
          </p>
        )}
        <ReactFlow
          nodes={rfNodes}
          edges={rfEdges}
          nodeTypes={nodeTypes}
          onNodesChange={onNodesChange}
          onEdgesChange={onEdgesChange}
          onConnect={onConnect}
          isValidConnection={isValidConnection}
          onNodeDragStart={(e) => {
            dragCtrl.current = e.ctrlKey || e.metaKey;
          }}
          onNodeDrag={(_e, node) => {
            const t = targetFor(node);
            setDrop(t.free ? (t.target?.id ?? null) : null);
          }}
          onNodeDragStop={onNodeDragStop}
          onPaneContextMenu={(e) => openAddMenu(e, false)}
          onNodeContextMenu={(e, node) => {
            e.preventDefault();
            const n = doc.nodes.find((x) => x.id === node.id);
            if (!n) return;
            if (isContainer(catalog, n)) {
              const p = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
              const [, ay] = absolutePosition(doc, n.id);
              if (p.y > ay + HEADER_HEIGHT) {
                openAddMenu(e, true);
                return;
              }
            }
            if (n.type !== START_TYPE) setMenu({ kind: "node", id: n.id, at: { x: e.clientX, y: e.clientY } });
          }}
          onMoveEnd={(_e, v) => {
            viewport.current = v;
          }}
          defaultViewport={doc.layout?.viewport}
          fitView={!doc.layout?.viewport}
          fitViewOptions={{ padding: 0.2, maxZoom: 1 }}
          minZoom={MIN_ZOOM}
          maxZoom={2}
          deleteKeyCode={null}
          selectionKeyCode="Shift"
          multiSelectionKeyCode={["Control", "Meta", "Shift"]}
          nodesDraggable={!readOnly}
          nodesConnectable={!readOnly}
          elevateEdgesOnSelect={false}
          proOptions={{ hideAttribution: true }}
        >
          <Background variant={BackgroundVariant.Dots} gap={20} />
          <Controls position="bottom-left" showInteractive={false} />
          {single && doc.nodes.find((n) => n.id === single)?.type !== START_TYPE && (
            <NodeToolbarFor id={single} items={nodeMenuItems(single)} onPick={(a) => onNodeAction(single, a)} />
          )}
        </ReactFlow>
        {!readOnly && <AssistantPanel templateId={templateId} bridge={bridge} />}
      </div>
      <footer className="fe-footer">
        {overlay.running ? (
          <Button variant="outline" onClick={() => void overlay.stop()}>
            停止
          </Button>
        ) : (
          <Button
            onClick={() => {
              setRunOpen(true);
              void fd.settle();
            }}
          >
            开始创作
          </Button>
        )}
      </footer>
      {menu?.kind === "add" && <AddNodeMenu at={menu.at} within={menu.within} catalog={catalog} doc={doc} inside={menu.inside} onPick={(t) => addAt(t, menu.flow)} onClose={() => setMenu(null)} />}
      {menu?.kind === "node" && nodeMenuItems(menu.id).length > 0 && (
        <ContextMenu at={menu.at} items={nodeMenuItems(menu.id)} onPick={(a) => onNodeAction(menu.id, a)} onClose={() => setMenu(null)} />
      )}
      {dialog === "inputs" && (
        <InputsDialog
          doc={doc}
          catalog={catalog}
          onClose={() => setDialog(null)}
          onSave={(d) => {
            fd.update(() => d);
            setDialog(null);
          }}
        />
      )}
      {dialog === "settings" && (
        <SettingsDialog
          templateId={templateId}
          record={record}
          doc={doc}
          readOnly={readOnly}
          saved={!!record.id}
          onChange={fd.update}
          onRecord={fd.setRecord}
          onClose={() => setDialog(null)}
        />
      )}
      {policyNode && (
        <FailurePolicyDialog
          title={nodeTitle(catalog, policyNode)}
          value={policyNode.on_error}
          onClose={() => setDialog(null)}
          onSave={(v) => {
            fd.update((d) =>
              updateNode(d, policyNode.id, (x) => {
                const { on_error: _o, ...rest } = x;
                return v ? { ...rest, on_error: v } : rest;
              }),
            );
            setDialog(null);
          }}
        />
      )}
      {runOpen && (
        <RunDialog
          templateId={templateId}
          doc={doc}
          blocked={fd.saving || fd.dirty ? "保存中" : (fd.issues[0]?.message ?? null)}
          onClose={() => setRunOpen(false)}
        />
      )}
      {cacheView && <NodeCacheDialog templateId={templateId} node={cacheView.id} title={cacheView.title} onClose={() => setCacheView(null)} />}
      <ConfirmDialog
        open={confirm !== null}
        title={confirm?.title ?? ""}
        message={confirm?.message}
        confirmText={confirm?.confirmText}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          const c = confirm;
          setConfirm(null);
          void c?.run();
        }}
      />
      <ConfirmDialog
        open={askClose}
        title="关闭创作流"
        message="最近的修改没有保存上，关闭后会丢失。"
        confirmText="不保存关闭"
        danger
        onCancel={() => setAskClose(false)}
        onConfirm={() => {
          setAskClose(false);
          closeEditor();
        }}
      />
    </EditorContext.Provider>
  );
}

/** The room between the node toolbar and its node. */
const TOOLBAR_OFFSET = 6;

/**
 * The small toolbar above a single selected node, centred on it and moved
 * sideways as far as it takes to stay `EDGE_MARGIN` inside the canvas (a
 * node near an edge, or partly past it), and put below the node when there
 * is no room above it but room below. It is placed again whenever the view
 * or the node moves or changes size.
 */
function NodeToolbarFor({ id, items, onPick }: { id: string; items: ContextMenuItem[]; onPick: (action: string) => void }) {
  const bar = useRef<HTMLDivElement>(null);
  const [shift, setShift] = useState(0);
  const [below, setBelow] = useState(false);
  // Each of these re-renders the toolbar, which is then placed again.
  useViewport();
  useInternalNode(id);
  useLayoutEffect(() => {
    const el = bar.current;
    const canvas = el?.closest<HTMLElement>(".react-flow");
    const node = canvas?.querySelector<HTMLElement>(`.react-flow__node[data-id="${CSS.escape(id)}"]`);
    if (!el || !canvas || !node) return;
    const c = canvas.getBoundingClientRect();
    const b = el.getBoundingClientRect();
    const n = node.getBoundingClientRect();
    const left = b.left - shift;
    // A node out of view keeps its toolbar beside it, out of view too.
    const inView = n.right > c.left && n.left < c.right && n.bottom > c.top && n.top < c.bottom;
    // Whole pixels, rounded inwards, so that the next look finds the same move.
    let next = 0;
    if (inView && left < c.left + EDGE_MARGIN) next = Math.ceil(c.left + EDGE_MARGIN - left);
    else if (inView && left + b.width > c.right - EDGE_MARGIN) next = Math.max(Math.ceil(c.left + EDGE_MARGIN - left), Math.floor(c.right - EDGE_MARGIN - b.width - left));
    if (next !== shift) setShift(next);
    const roomAbove = n.top - TOOLBAR_OFFSET - b.height >= c.top + EDGE_MARGIN;
    const roomBelow = n.bottom + TOOLBAR_OFFSET + b.height <= c.bottom - EDGE_MARGIN;
    const under = inView && !roomAbove && roomBelow;
    if (under !== below) setBelow(under);
  });
  if (items.length === 0) return null;
  return (
    <NodeToolbar nodeId={id} isVisible position={below ? Position.Bottom : Position.Top} offset={TOOLBAR_OFFSET}>
      <div ref={bar} className="fe-toolbar" role="toolbar" aria-label="节点操作" style={{ position: "relative", left: shift }}>
        {items.map((i) => (
          <button type="button" key={i.id} className="fe-toolbar-button" onClick={() => onPick(i.id)}>
            {i.label.replace(/\s+Del$/, "")}
          </button>
        ))}
      </div>
    </NodeToolbar>
  );
}

function withViewport(d: TemplateDocument, v: Viewport | null): TemplateDocument {
  return v ? { ...d, layout: { ...(d.layout ?? {}), viewport: { x: v.x, y: v.y, zoom: v.zoom } } } : d;
}

/** Grows containers so that they enclose their children with a margin. */
function encloseChildren(doc: TemplateDocument, catalog: Catalog | null): TemplateDocument {
  const MARGIN = 24;
  return {
    ...doc,
    nodes: doc.nodes.map((c) => {
      if (!isContainer(catalog, c)) return c;
      let [w, h] = nodeSize(catalog, c);
      for (const child of doc.nodes) {
        if (child.parent !== c.id) continue;
        const [cw, ch] = nodeSize(catalog, child);
        const [x, y] = child.position ?? [0, 0];
        w = Math.max(w, x + cw + MARGIN);
        h = Math.max(h, y + ch + MARGIN);
      }
      const [ow, oh] = nodeSize(catalog, c);
      return w === ow && h === oh ? c : { ...c, size: [Math.round(w), Math.round(h)] };
    }),
  };
}

export default function FlowEditor({ request }: { request: EditorRequest }) {
  return createPortal(
    <div className="fe-backdrop" onMouseDown={(e) => e.target === e.currentTarget && document.querySelector<HTMLButtonElement>(".fe-header [aria-label='关闭']")?.click()}>
      <div className="fe-window" role="dialog" aria-modal="true" aria-label="编辑创作流">
        <ReactFlowProvider>
          <EditorBody request={request} />
        </ReactFlowProvider>
      </div>
    </div>,
    document.body,
  );
}

export type { DisplayItem, NodeRunState, ApiObject };
