// The memory page: standing conclusions, memories, entities and the jobs that
// build them; the output pane holds the recall tester and the chosen memory
// or entity. While the service is busy the overview, conclusions and jobs are
// read again every 5 s.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLocation } from "react-router";
import { api } from "../api";
import { useAuth } from "../app/auth";
import { useOutputPane } from "../app/outputPane";
import { hasPermission } from "../lib/permissions";
import { cacheSet, useCachedQuery } from "../lib/queryCache";
import { toast } from "../lib/toast";
import { Busy, Button } from "../ui/Busy";
import { Chip, EmptyState, FailureView, Skeleton, Switch, TagChip } from "../ui/controls";
import { Select } from "../ui/Select";
import { relativeTime } from "../ui/formats";
import { ConclusionEditor, ConclusionsTab } from "./memory/conclusions";
import {
  CATEGORIES,
  JOB_KINDS,
  JOB_STATUS,
  type MemoryJob,
  type MemoryModel,
  type MemoryUnit,
  type Overview,
  PAGE,
  POLL_MS,
  type Scope,
  appendPage,
  fullTime,
  isBusy,
  reloadLimit,
  resultParts,
} from "./memory/model";
import { AddMemoryDialog, EntityPanel, MemoryPanel, RecallTester, UnitChips, scopeOptions } from "./memory/parts";
import { useScrollMemoryRef } from "./scroll";
import "./memory/memory.css";

type Tab = "models" | "units" | "entities" | "jobs";
const TABS: [Tab, string][] = [
  ["models", "常备结论"],
  ["units", "记忆"],
  ["entities", "实体"],
  ["jobs", "记录"],
];
const TYPE_CHIPS: [string, string][] = [
  ["", "全部"],
  ["world", "事实"],
  ["experience", "经历"],
  ["observation", "归纳"],
];

/** A value that follows `value` 300 ms after it last changed (at once when it becomes empty). */
function useDebounced(value: string): string {
  const [v, setV] = useState(value);
  useEffect(() => {
    if (!value) return setV("");
    const t = window.setTimeout(() => setV(value), 300);
    return () => window.clearTimeout(t);
  }, [value]);
  return v;
}

interface UnitFilters {
  type: string;
  scope: string;
  category: string;
  q: string;
}

function UnitsTab(props: { scopes: Scope[]; writable: boolean; version: number; onOpen: (id: string) => void; onAdd: () => void; added: MemoryUnit | null }) {
  const [filters, setFilters] = useState<UnitFilters>({ type: "", scope: "", category: "", q: "" });
  const [typed, setTyped] = useState("");
  const q = useDebounced(typed);
  const [units, setUnits] = useState<MemoryUnit[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<unknown>(null);
  const [more, setMore] = useState(false);
  const shown = useRef(0);
  shown.current = units?.length ?? 0;
  const ticket = useRef(0);
  const query = useCallback(
    (limit: number, offset: number) =>
      api.memory.units({
        type: filters.type || undefined,
        scope: filters.scope || undefined,
        category: filters.type === "world" && filters.category ? filters.category : undefined,
        q: q.trim() || undefined,
        limit,
        offset: offset || undefined,
      }),
    [filters, q],
  );
  const load = useCallback(
    async (keepCount: boolean) => {
      const mine = ++ticket.current;
      try {
        const a = await query(keepCount ? reloadLimit(shown.current) : PAGE, 0);
        if (mine !== ticket.current) return;
        setUnits(a.units as unknown as MemoryUnit[]);
        setTotal(a.total);
        setError(null);
      } catch (err) {
        if (mine === ticket.current) setError(err);
      }
    },
    [query],
  );
  useEffect(() => {
    void load(false);
  }, [load]);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void load(true);
  }, [props.version]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!props.added) return;
    setUnits((u) => [props.added as MemoryUnit, ...(u ?? []).filter((x) => x.id !== props.added?.id)]);
    setTotal((t) => t + 1);
  }, [props.added]);
  const loadMore = async () => {
    setMore(true);
    try {
      const a = await query(PAGE, shown.current);
      setUnits((u) => appendPage(u ?? [], a.units as unknown as MemoryUnit[]));
      setTotal(a.total);
    } catch {
      toast.error("加载失败");
    } finally {
      setMore(false);
    }
  };
  const filtered = !!(filters.type || filters.scope || filters.category || typed.trim());
  return (
    <div className="memory-units">
      <div className="memory-filters">
        {TYPE_CHIPS.map(([id, label]) => (
          <Chip key={id} pressed={filters.type === id} onClick={() => setFilters({ ...filters, type: id, category: "" })}>
            {label}
          </Chip>
        ))}
        <Select label="范围" value={filters.scope || "__all"} options={scopeOptions(props.scopes)} onChange={(v) => setFilters({ ...filters, scope: v === "__all" ? "" : v })} />
        {filters.type === "world" && (
          <Select
            label="分类"
            value={filters.category || "__all"}
            options={[{ value: "__all", label: "全部分类" }, ...Object.entries(CATEGORIES).map(([value, label]) => ({ value, label }))]}
            onChange={(v) => setFilters({ ...filters, category: v === "__all" ? "" : v })}
          />
        )}
        <input className="text-input" aria-label="搜索" placeholder="搜索" value={typed} onChange={(e) => setTyped(e.target.value)} />
      </div>
      {error && !units ? (
        <FailureView error={error} onRetry={() => load(false)} />
      ) : !units ? (
        [0, 1, 2, 3, 4, 5].map((i) => <Skeleton key={i} height={48} />)
      ) : units.length === 0 ? (
        filtered ? (
          <EmptyState
            title="没有符合条件的记忆"
            action={
              <Button size="sm" variant="outline" onClick={() => (setFilters({ type: "", scope: "", category: "", q: "" }), setTyped(""))}>
                清除筛选
              </Button>
            }
          />
        ) : (
          <EmptyState
            icon="lucide:brain"
            title="还没有记忆"
            action={
              props.writable && (
                <Button size="sm" onClick={props.onAdd}>
                  添加记忆
                </Button>
              )
            }
          />
        )
      ) : (
        <>
          {error && <FailureView error={error} onRetry={() => load(true)} inline />}
          <ul className="memory-list" aria-label="记忆列表">
            {units.map((u) => (
              <li key={u.id}>
                <button type="button" className="memory-row" onClick={() => props.onOpen(u.id)}>
                  <span className="memory-text">{u.text}</span>
                  <UnitChips unit={u} />
                  <span className="settings-muted">{relativeTime(u.updated_at ?? u.created_at)}</span>
                </button>
              </li>
            ))}
          </ul>
          {units.length < total && (
            <Button variant="outline" size="sm" loading={more} onClick={() => void loadMore()}>
              加载更多
            </Button>
          )}
        </>
      )}
    </div>
  );
}

interface Entity {
  id: string;
  name?: string;
  mention_count?: number;
  last_seen?: string;
}

function EntitiesTab({ version, onOpen }: { version: number; onOpen: (id: string) => void }) {
  const [typed, setTyped] = useState("");
  const q = useDebounced(typed);
  const [list, setList] = useState<Entity[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = useCallback(async () => {
    try {
      setList((await api.memory.entities(q.trim(), 200)) as unknown as Entity[]);
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [q]);
  useEffect(() => {
    void load();
  }, [load, version]);
  return (
    <div className="memory-entities">
      <input className="text-input" aria-label="搜索实体" placeholder="搜索实体" value={typed} onChange={(e) => setTyped(e.target.value)} />
      {error && !list ? (
        <FailureView error={error} onRetry={load} />
      ) : !list ? (
        Array.from({ length: 12 }, (_, i) => <Skeleton key={i} height={36} />)
      ) : list.length === 0 ? (
        typed.trim() ? (
          <EmptyState
            title="没有找到实体"
            action={
              <Button size="sm" variant="outline" onClick={() => setTyped("")}>
                看全部
              </Button>
            }
          />
        ) : (
          <EmptyState title="还没有实体" />
        )
      ) : (
        <ul className="memory-list">
          {list.map((e) => (
            <li key={e.id}>
              <button type="button" className="memory-row" onClick={() => onOpen(e.id)}>
                <strong>{e.name}</strong>
                <span className="settings-muted">{`提及 ${e.mention_count ?? 0} 次`}</span>
                <span className="settings-muted">{relativeTime(e.last_seen)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function JobsTab({ jobs, error, retry }: { jobs: MemoryJob[] | undefined; error: unknown; retry: () => Promise<void> }) {
  if (error && !jobs) return <FailureView error={error} onRetry={retry} />;
  if (!jobs) return <>{[0, 1, 2, 3, 4, 5].map((i) => <Skeleton key={i} height={48} />)}</>;
  if (jobs.length === 0) return <EmptyState title="还没有记录" />;
  return (
    <ul className="memory-list" aria-label="记录">
      {jobs.map((j) => {
        const [label, color] = JOB_STATUS[j.status ?? ""] ?? [j.status ?? "", undefined];
        const at = j.finished_at || j.created_at;
        return (
          <li key={j.id} className="memory-job">
            <strong>{JOB_KINDS[j.kind ?? ""] ?? j.kind}</strong>
            <span>{j.title}</span>
            {j.status === "running" ? (
              <span className="form-inline">
                <Busy size="xs" /> {label}
              </span>
            ) : (
              <TagChip color={color}>{label}</TagChip>
            )}
            {resultParts(j.result).map((p) => (
              <span key={p} className="settings-muted">
                {p}
              </span>
            ))}
            {(j.credits ?? 0) > 0 && <span className="settings-muted">{`${j.credits} 积分`}</span>}
            <span className="settings-muted" title={fullTime(at)}>
              {relativeTime(at)}
            </span>
            {j.error && <span className="form-error">{j.error}</span>}
          </li>
        );
      })}
    </ul>
  );
}

export default function MemoryPage() {
  const { user } = useAuth();
  const writable = hasPermission(user, "task.write");
  const pane = useOutputPane();
  // The page stays mounted, hidden, after a visit: it fills the pane only while shown.
  const active = useLocation().pathname.startsWith("/memory");
  const [tab, setTab] = useState<Tab>("models");
  const scrollRef = useScrollMemoryRef(`memory:${tab}`);
  const overview = useCachedQuery<Overview>("memory:overview", () => api.memory.overview() as Promise<Overview>);
  const scopesQ = useCachedQuery<Scope[]>("memory:scopes", () => api.memory.scopes() as unknown as Promise<Scope[]>);
  const models = useCachedQuery<MemoryModel[]>("memory:models", () => api.memory.models() as unknown as Promise<MemoryModel[]>);
  const jobs = useCachedQuery<MemoryJob[]>("memory:jobs", () => api.memory.jobs(30) as unknown as Promise<MemoryJob[]>);
  const scopes = useMemo(() => scopesQ.data ?? [], [scopesQ.data]);
  const [listVersion, setListVersion] = useState(0);
  const [added, setAdded] = useState<MemoryUnit | null>(null);
  const [adding, setAdding] = useState(false);
  const [creating, setCreating] = useState(false);
  const [selected, setSelected] = useState<{ kind: "unit" | "entity"; id: string } | null>(null);
  const busy = isBusy(overview.data, models.data, jobs.data);

  const refreshAll = useRef<() => void>(() => {});
  refreshAll.current = () => {
    void overview.refresh();
    void models.refresh();
    void jobs.refresh();
  };
  useEffect(() => {
    if (!busy) return;
    const t = window.setInterval(() => {
      if (document.visibilityState === "visible") refreshAll.current();
    }, POLL_MS);
    return () => window.clearInterval(t);
  }, [busy]);
  const wasBusy = useRef(busy);
  useEffect(() => {
    if (wasBusy.current && !busy) {
      setListVersion((v) => v + 1);
      void scopesQ.refresh();
    }
    wasBusy.current = busy;
  }, [busy]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (tab === "jobs") void jobs.refresh();
  }, [tab]); // eslint-disable-line react-hooks/exhaustive-deps

  const afterUnitChange = useCallback(() => {
    setListVersion((v) => v + 1);
    void overview.refresh();
    void scopesQ.refresh();
    void models.refresh();
  }, [overview.refresh, scopesQ.refresh, models.refresh]); // eslint-disable-line react-hooks/exhaustive-deps

  const modelChanged = (m: MemoryModel) => {
    models.mutate((cur) => ((cur ?? []).some((x) => x.id === m.id) ? (cur ?? []).map((x) => (x.id === m.id ? m : x)) : [...(cur ?? []), m]));
    void jobs.refresh();
    void overview.refresh();
  };

  const toggleAuto = async (v: boolean) => {
    const before = overview.data;
    cacheSet("memory:overview", { ...before, auto_retain: v });
    try {
      const next = (await api.memory.saveSettings({ auto_retain: v })) as Overview;
      cacheSet("memory:overview", { ...before, ...next });
    } catch {
      cacheSet("memory:overview", before);
      toast.error("设置失败");
    }
  };

  const { setContent, setPinned } = pane;
  const openUnit = useCallback((id: string) => setSelected({ kind: "unit", id }), []);
  const openEntity = useCallback((id: string) => setSelected({ kind: "entity", id }), []);
  useEffect(() => {
    if (!active) return;
    setPinned(true);
    setContent(
      <div className="memory-pane">
        <RecallTester scopes={scopes} onOpen={openUnit} />
        {selected?.kind === "unit" && (
          <MemoryPanel
            id={selected.id}
            scopes={scopes}
            writable={writable}
            onOpen={openUnit}
            onEntity={openEntity}
            onClose={() => setSelected(null)}
            onChanged={afterUnitChange}
          />
        )}
        {selected?.kind === "entity" && <EntityPanel id={selected.id} onOpen={openUnit} onClose={() => setSelected(null)} />}
      </div>,
      "memory",
    );
  }, [active, scopes, selected, writable, openUnit, openEntity, afterUnitChange, setContent, setPinned]);
  useEffect(() => () => setContent(null, ""), [setContent]);
  const paneKey = pane.contentKey;
  useEffect(() => {
    if (!active && paneKey === "memory") setContent(null, "");
  }, [active, paneKey, setContent]);

  return (
    <section className="memory-page" aria-label="记忆" ref={scrollRef}>
      <header className="memory-head">
        <h2>记忆</h2>
        {overview.data?.embedding === false && <TagChip color="orange">语义检索未启用</TagChip>}
        {busy && <Busy size="xs" />}
        <span className="memory-head-actions">
          {writable && overview.data && (
            <label className="form-inline">
              <Switch label="自动记忆" checked={!!overview.data.auto_retain} onChange={(v) => void toggleAuto(v)} />
              自动记忆
            </label>
          )}
          {writable && tab === "models" && <Button onClick={() => setCreating(true)}>新建结论</Button>}
          {writable && tab === "units" && <Button onClick={() => setAdding(true)}>添加记忆</Button>}
        </span>
      </header>
      <div className="skills-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "models" &&
        (models.error && !models.data ? (
          <FailureView error={models.error} onRetry={models.refresh} />
        ) : (
          <ConclusionsTab
            models={models.data}
            scopes={scopes}
            writable={writable}
            onChanged={modelChanged}
            onRemoved={(id) => models.mutate((cur) => (cur ?? []).filter((m) => m.id !== id))}
            onCreate={() => setCreating(true)}
          />
        ))}
      {tab === "units" && (
        <UnitsTab scopes={scopes} writable={writable} version={listVersion} onOpen={openUnit} onAdd={() => setAdding(true)} added={added} />
      )}
      {tab === "entities" && <EntitiesTab version={listVersion} onOpen={openEntity} />}
      {tab === "jobs" && <JobsTab jobs={jobs.data} error={jobs.error} retry={jobs.refresh} />}
      {adding && (
        <AddMemoryDialog
          scopes={scopes}
          onClose={() => setAdding(false)}
          onAdded={(u) => {
            setAdded(u);
            openUnit(u.id);
          }}
        />
      )}
      {creating && <ConclusionEditor model={null} scopes={scopes} onClose={() => setCreating(false)} onSaved={modelChanged} />}
    </section>
  );
}
