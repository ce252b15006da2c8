// The knowledge page: one base at a time as a graph or a report, the chosen
// node's panel in the output pane, the base's dialogs, the source library and
// the build log. The base detail is read again with its known revision: every
// 3 s while the base is building or after a change made here, else every 30 s.
import { type MouseEvent, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLocation } from "react-router";
import { api } from "../api";
import { useAuth } from "../app/auth";
import { Icon } from "../app/icons";
import { useOutputPane } from "../app/outputPane";
import { hasPermission } from "../lib/permissions";
import { cacheGet, cacheSet, useCacheEntry, useCachedQuery } from "../lib/queryCache";
import { readItem, writeItem } from "../lib/storage";
import { toast } from "../lib/toast";
import { Busy, Button } from "../ui/Busy";
import { ContextMenu } from "../ui/ContextMenu";
import { ConfirmDialog } from "../ui/Dialogs";
import { Select } from "../ui/Select";
import { EmptyState, FailureView, Skeleton, TextInput } from "../ui/controls";
import { BuildLog } from "./knowledge/BuildLog";
import { KnowledgeGraph } from "./knowledge/Graph";
import { GeoPanel } from "./knowledge/GeoViews";
import { useGeoOverview } from "./knowledge/geoState";
import { KnowledgeReport } from "./knowledge/Report";
import { SourceLibrary } from "./knowledge/SourceLibrary";
import { DimensionEditor, NewBaseDialog, RenameBaseDialog } from "./knowledge/dialogs";
import { buildGraph } from "./knowledge/graph";
import {
  AFTER_CHANGE_MS,
  type Base,
  CURRENT_KEY,
  type Detail,
  GEO_KEY,
  RECENT_MS,
  VIEW_KEY,
  WRITE_PERMISSION,
  chooseBase,
  detailInterval,
  isBuilding,
  normaliseDetail,
  readView,
} from "./knowledge/model";
import { BaseOverview, CardPanel, DimensionPanel, type PanelContext, SourcePanel } from "./knowledge/panels";
import { useScrollMemoryRef } from "./scroll";
import "./knowledge/knowledge.css";

const detailKey = (id: string) => `knowledge:detail:${id}`;

/** The base detail, read again with its revision while the page is visible. */
function useBaseDetail(id: string | null, onBase: (base: Base) => void) {
  const key = id ? detailKey(id) : null;
  const detail = useCacheEntry<Detail>(key);
  const [error, setError] = useState<unknown>(null);
  const lastChange = useRef(0);
  const ticket = useRef(0);
  const onBaseRef = useRef(onBase);
  onBaseRef.current = onBase;
  const [tick, setTick] = useState(0);

  const load = useCallback(async () => {
    if (!id) return;
    const mine = ++ticket.current;
    const known = cacheGet<Detail>(detailKey(id));
    try {
      const a = (await api.knowledge.detail(id, known?.base?.rev ?? null)) as Record<string, unknown>;
      if (mine !== ticket.current) return;
      if (a.unchanged === true && known) {
        cacheSet(detailKey(id), { ...known, working: a.working === true });
      } else {
        const next = normaliseDetail(a);
        cacheSet(detailKey(id), next);
        if (next.base) onBaseRef.current(next.base);
      }
      setError(null);
    } catch (err) {
      if (mine === ticket.current) setError(err);
    } finally {
      if (mine === ticket.current) setTick((t) => t + 1);
    }
  }, [id]);

  useEffect(() => {
    setError(null);
    void load();
  }, [load]);

  const building = isBuilding(detail);
  useEffect(() => {
    if (!id) return;
    const wait = detailInterval(building, lastChange.current, Date.now());
    const timer = window.setTimeout(() => {
      if (document.visibilityState === "visible") void load();
      else setTick((t) => t + 1);
    }, wait);
    return () => window.clearTimeout(timer);
  }, [id, building, tick, load]);

  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") void load();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, [load]);

  const changed = useCallback(() => {
    lastChange.current = Date.now();
    void load();
    window.setTimeout(() => void load(), AFTER_CHANGE_MS);
  }, [load]);

  return { detail, error, reload: load, changed, building };
}

type DialogName = "new" | "rename" | "dimensions" | "delete" | "library" | "log" | null;

export default function KnowledgePage() {
  const { user } = useAuth();
  const writable = hasPermission(user, WRITE_PERMISSION);
  const pane = useOutputPane();
  const location = useLocation();
  const active = location.pathname.startsWith("/knowledge");
  const scrollRef = useScrollMemoryRef("knowledge");
  const bases = useCachedQuery<Base[]>("knowledge:bases", async () => (await api.knowledge.list()) as unknown as Base[]);
  const [stored, setStored] = useState<string | null>(() => readItem(CURRENT_KEY));
  const [view, setViewState] = useState<"graph" | "report">(() => readView(readItem(VIEW_KEY)));
  const [selected, setSelected] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [dialog, setDialog] = useState<DialogName>(null);
  const [deleting, setDeleting] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number; fromButton?: boolean } | null>(null);
  const [geoView, setGeoView] = useState("overview");

  const list = useMemo(() => bases.data ?? [], [bases.data]);
  const currentId = chooseBase(list, stored);
  const current = list.find((b) => b.id === currentId) ?? null;

  const choose = useCallback((id: string) => {
    setStored(id);
    writeItem(CURRENT_KEY, id);
    setSelected(null);
  }, []);
  const navState = (location.state as { baseId?: string } | null)?.baseId;
  useEffect(() => {
    if (navState) choose(navState);
  }, [navState, choose]);

  const putBase = useCallback(
    (base: Base) => bases.mutate((l) => (l ?? []).map((b) => (b.id === base.id ? { ...b, ...base } : b))),
    [bases],
  );
  const { detail, error: detailError, reload, changed, building } = useBaseDetail(currentId, putBase);
  const geo = useGeoOverview(currentId, !!detail?.base?.dimensions?.some((d) => d.key === GEO_KEY), changed);

  const setView = (v: "graph" | "report") => {
    setViewState(v);
    writeItem(VIEW_KEY, v);
  };

  const graph = useMemo(
    () => (detail?.base ? buildGraph(detail.cards, detail.base.dimensions ?? [], detail.base.name) : { nodes: [], links: [] }),
    [detail],
  );
  const recent = useMemo(() => {
    const now = Date.now();
    return (detail?.activity ?? []).filter((a) => a.at && now - new Date(a.at).getTime() < RECENT_MS).map((a) => a.card_id);
  }, [detail]);

  const research = useCallback(
    async (items?: string[]) => {
      if (!currentId) return;
      await api.knowledge.research(currentId, items);
      changed();
    },
    [currentId, changed],
  );

  const select = useCallback(
    (id: string | null) => {
      const card = id ? detail?.cards.find((c) => c.id === id) : undefined;
      if (card?.dimension === GEO_KEY) {
        setGeoView("overview");
        setSelected("geo:overview");
        return;
      }
      if (id?.startsWith("geo:")) setGeoView(id.slice(4));
      if (id === `dim:${GEO_KEY}`) setGeoView("overview");
      setSelected(id);
    },
    [detail],
  );

  const ctx: PanelContext | null = useMemo(
    () =>
      detail?.base
        ? {
            detail,
            readOnly: !writable,
            onSelect: select,
            onChanged: changed,
            research,
            geoScore: geo.latestScore,
            geoRunning: geo.running,
            onEditDimensions: () => setDialog("dimensions"),
          }
        : null,
    [detail, writable, select, changed, research, geo.latestScore, geo.running],
  );

  // The output pane: the chosen node's panel, else the base overview.
  const { setContent, setPinned, setHeader } = pane;
  useEffect(() => {
    if (!active) return;
    setPinned(true);
    if (!ctx || !detail) {
      setContent(null, "knowledge");
      return;
    }
    const node = selected ? graph.nodes.find((n) => n.id === selected) : undefined;
    let content;
    const isGeo = selected === `dim:${GEO_KEY}` || selected?.startsWith("geo:");
    if (isGeo) {
      const label = detail.base.dimensions?.find((d) => d.key === GEO_KEY)?.label || "GEO 表现";
      content = <GeoPanel key={currentId} base={detail.base} title={label} view={geoView} onView={setGeoView} readOnly={!writable} onChanged={changed} geo={geo} />;
    } else if (node?.kind === "card" && node.card) content = <CardPanel key={node.id} card={node.card} ctx={ctx} />;
    else if (node?.kind === "dimension") {
      const dim = detail.base.dimensions?.find((d) => d.key === node.dimension);
      content = dim ? <DimensionPanel dim={dim} ctx={ctx} /> : <BaseOverview ctx={ctx} />;
    } else if (node?.kind === "source") content = <SourcePanel source={{ id: node.sourceId!, kind: node.sourceKind, name: node.name, feeds: node.feeds ?? [] }} ctx={ctx} />;
    else {
      const card = selected ? detail.cards.find((c) => c.id === selected) : undefined;
      content = card ? <CardPanel key={card.id} card={card} ctx={ctx} /> : <BaseOverview ctx={ctx} />;
    }
    setContent(<div className="kg-pane">{content}</div>, "knowledge");
  }, [active, ctx, detail, selected, graph, geoView, geo, writable, changed, currentId, setContent, setPinned]);
  useEffect(() => () => setContent(null, ""), [setContent]);
  const paneKey = pane.contentKey;
  useEffect(() => {
    if (!active && paneKey === "knowledge") setContent(null, "");
  }, [active, paneKey, setContent]);

  const removeBase = async () => {
    if (!current) return;
    setDeleting(true);
    try {
      await api.knowledge.remove(current.id);
      bases.mutate((l) => (l ?? []).filter((b) => b.id !== current.id));
      toast.success("已删除");
      setDialog(null);
    } catch {
      toast.error("删除失败");
    } finally {
      setDeleting(false);
    }
  };

  // The "更多" button's menu says 删除; the page's right-click menu 删除认知库.
  const menuItems = [
    { id: "rename", label: "重命名" },
    { id: "dimensions", label: "编辑维度" },
    { id: "delete", label: menu?.fromButton ? "删除" : "删除认知库", danger: true },
  ];
  const onMenuPick = (id: string) => {
    setMenu(null);
    setDialog(id as DialogName);
  };
  const onContextMenu = (e: MouseEvent) => {
    if (!writable || !current) return;
    const t = e.target as HTMLElement;
    if (t.closest("input, textarea, [contenteditable='true']")) return;
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY });
  };

  // The header in the shell's header slot while this page is shown.
  useEffect(() => {
    if (!active) return;
    setHeader(
      <div className="kg-header">
        <h2>认知库</h2>
        {list.length > 0 && currentId && (
          <Select label="认知库" value={currentId} options={list.map((b) => ({ value: b.id, label: b.name }))} onChange={choose} />
        )}
        {writable && current && (
          <Button size="sm" variant="ghost" aria-label="更多" onClick={(e) => setMenu({ x: e.currentTarget.getBoundingClientRect().left, y: e.currentTarget.getBoundingClientRect().bottom + 4, fromButton: true })}>
            <Icon icon="lucide:ellipsis" width={16} height={16} />
          </Button>
        )}
        <span className="kg-header-gap" />
        {view === "graph" && current && (
          <TextInput className="kg-search" placeholder="搜索" aria-label="搜索" value={query} onChange={(e) => setQuery(e.target.value)} />
        )}
        {writable && (
          <Button size="sm" variant="outline" onClick={() => setDialog("new")}>
            新建认知库
          </Button>
        )}
        {current && (
          <Button size="sm" variant="outline" onClick={() => setDialog("library")}>
            资料库
          </Button>
        )}
      </div>,
    );
    return () => setHeader(null);
  }, [active, list, currentId, current, writable, view, query, choose, setHeader]);

  let body;
  if (!bases.data) {
    body = bases.error ? <FailureView error={bases.error} onRetry={bases.refresh} /> : <Skeleton height={320} />;
  } else if (list.length === 0) {
    body = (
      <EmptyState
        icon="lucide:library"
        title="还没有认知库"
        action={
          writable && (
            <Button onClick={() => setDialog("new")}>新建认知库</Button>
          )
        }
      />
    );
  } else if (!detail?.base) {
    body = detailError ? <FailureView error={detailError} onRetry={reload} /> : <Skeleton height={320} />;
  } else {
    body = (
      <>
        <div className="kg-tabs" role="tablist" aria-label="视图">
          <button type="button" role="tab" aria-selected={view === "graph"} onClick={() => setView("graph")}>
            图谱
          </button>
          <button type="button" role="tab" aria-selected={view === "report"} onClick={() => setView("report")}>
            报表
          </button>
        </div>
        {view === "graph" ? (
          <div className="kg-graph-area">
            <div className="kg-graph-bar">
              <ul className="kg-legend" aria-label="图例">
                <li>
                  <span className="kg-legend-dot card" />
                  认知
                </li>
                <li>
                  <span className="kg-legend-dot library" />
                  资料
                </li>
                <li>
                  <span className="kg-legend-dot employee" />
                  任务
                </li>
                <li>
                  <span className="kg-legend-dot session" />
                  会话
                </li>
              </ul>
              {building && (
                <span className="kg-working">
                  <Busy size="xs" /> 构建中
                </span>
              )}
              <Button size="sm" variant="ghost" onClick={() => setDialog("log")}>
                构建日志
              </Button>
            </div>
            <KnowledgeGraph nodes={graph.nodes} links={graph.links} selected={selected} query={query} recent={recent} working={building} onSelect={select} />
          </div>
        ) : (
          <KnowledgeReport detail={detail} onSelect={select} onChanged={changed} readOnly={!writable} geo={geo} onGeoView={(v) => select(`geo:${v}`)} />
        )}
      </>
    );
  }

  return (
    <section className="page knowledge-page" aria-label="认知库" ref={scrollRef} onContextMenu={onContextMenu}>
      {body}
      {menu && <ContextMenu at={menu} items={menuItems} onPick={onMenuPick} onClose={() => setMenu(null)} />}
      {dialog === "new" && (
        <NewBaseDialog
          onCancel={() => setDialog(null)}
          onCreated={(base) => {
            bases.mutate((l) => [...(l ?? []), base]);
            choose(base.id);
            setDialog(null);
          }}
        />
      )}
      {dialog === "rename" && current && (
        <RenameBaseDialog
          base={current}
          onCancel={() => setDialog(null)}
          onSaved={(base) => {
            putBase(base);
            changed();
            setDialog(null);
          }}
        />
      )}
      {dialog === "dimensions" && current && detail?.base && (
        <DimensionEditor
          base={detail.base}
          cards={detail.cards}
          onCancel={() => setDialog(null)}
          onSaved={(base) => {
            putBase(base);
            changed();
            setDialog(null);
          }}
        />
      )}
      <ConfirmDialog
        open={dialog === "delete" && !!current}
        danger
        title="删除认知库"
        message={`删除「${current?.name ?? ""}」连同它的认知卡与资料，不可恢复。`}
        confirmText="删除"
        loading={deleting}
        onConfirm={() => void removeBase()}
        onCancel={() => setDialog(null)}
      />
      {dialog === "library" && current && (
        <SourceLibrary base={detail?.base ?? current} readOnly={!writable} onClose={() => setDialog(null)} onChanged={changed} />
      )}
      {dialog === "log" && current && <BuildLog base={current} building={building} onClose={() => setDialog(null)} />}
    </section>
  );
}

