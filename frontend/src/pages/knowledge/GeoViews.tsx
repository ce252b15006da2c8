// The GEO views of a base: how AI answer platforms speak of the brand. A
// header with the start button, view tabs, the running banner, the filter and
// the chosen view (overview, questions, answers, competitors, sources,
// perception, actions, settings). The overview is read again every 3 s while
// a check runs and every 30 s while the first check waits.
import { Fragment, type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import type { GeoSettings } from "../../api/types";
import { Icon } from "../../app/icons";
import { ScreenshotCard } from "../chat/Cards";
import { openExternal } from "../../lib/http";
import { cacheSet, useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Busy, Button } from "../../ui/Busy";
import { RawChart } from "../../ui/Chart";
import { Tooltip } from "../../ui/Tooltip";
import { Chip, EmptyState, FailureView, Skeleton, TagChip, TextInput } from "../../ui/controls";
import { clockTime } from "../../ui/formats";
import {
  type AnswerLike,
  type MetricKind,
  type Obj,
  PLATFORMS,
  PLATFORM_COLUMNS,
  addChips,
  arr,
  answerOutcome,
  brandNames,
  chosenPlatforms,
  cleanClaims,
  cooldownEnd,
  cooldownText,
  etaText,
  highlightPieces,
  isRunning,
  metricText,
  metricValue,
  normaliseDomain,
  num,
  obj,
  outcomeShort,
  percent,
  platformLabel,
  rankText,
  sortPlatforms,
  splitChips,
  splitTags,
  tagSuggestions,
  storedPlatforms,
} from "./geo";
import { actionGroups } from "./geoReport";
import { GEO_VIEWS } from "./graph";
import { type Base, FAST_POLL_MS, SLOW_POLL_MS, isWebUrl } from "./model";
import { ResearchButton } from "./panels";


export interface Check {
  id: string;
  status?: string;
  score?: number | null;
  platforms?: string[];
  eta?: string | null;
  error?: string | null;
  finished_at?: string | null;
  created_at?: string;
  result?: Obj | null;
}
export interface Answer extends AnswerLike {
  id: string;
  question_id?: string;
  question?: string;
  platform?: string;
  answer?: string;
  points?: { index?: number; claim?: string; status?: string; text?: string }[];
  claims?: { text?: string; about?: string; topic?: string; sentiment?: string; sources?: number[] }[];
  sentences?: { text?: string; sentiment?: string; sources?: number[] }[];
  queries?: string[];
  sources?: { index?: number; url?: string; title?: string; site?: string; domain?: string; kind?: string; owner?: string; cited?: number }[];
  citations?: { url?: string; site?: string; title?: string }[];
  evidence_key?: string;
}
export interface Question {
  id?: string;
  text: string;
  tags: string[];
  source?: string;
}

export interface GeoState {
  overview: Obj | null;
  settings: GeoSettings | null;
  questions: Question[];
  latest: Check | null;
  previous: Check | null;
  answers: Answer[];
  latestScore: number | null;
  running: boolean;
  error: unknown;
  reload: () => Promise<void>;
  reloadSettings: () => Promise<void>;
  setSettings: (s: GeoSettings) => void;
  setQuestions: (q: Question[]) => void;
  setRunning: (c: Check | null) => void;
}

/** The latest finished check of an overview and the one before it. */
export function finishedChecks(overview: Obj | null): { latest: Check | null; previous: Check | null } {
  if (!overview) return { latest: null, previous: null };
  const history = arr<Check>(overview.history).filter((h) => h.finished_at);
  const latest = obj(overview.latest) as unknown as Check;
  const latestDone = latest?.id && !isRunning(latest) && latest.finished_at ? latest : null;
  const sorted = [...history].sort((a, b) => String(a.finished_at).localeCompare(String(b.finished_at)));
  if (latestDone) {
    const prev = sorted.filter((h) => h.id !== latestDone.id && String(h.finished_at) <= String(latestDone.finished_at));
    return { latest: latestDone, previous: prev[prev.length - 1] ?? null };
  }
  return { latest: sorted[sorted.length - 1] ?? null, previous: sorted[sorted.length - 2] ?? null };
}

export function useGeoOverview(baseId: string | null, enabled: boolean, onCheckEnded: () => void): GeoState {
  const on = enabled && !!baseId;
  const overview = useCachedQuery<Obj>(on ? `knowledge:geo:${baseId}` : null, async () => (await api.geo.overview(baseId!)) as Obj, { enabled: on });
  const settings = useCachedQuery<GeoSettings>(on ? `knowledge:geo:settings:${baseId}` : null, () => api.geo.settings(baseId!), { enabled: on });
  const questions = useCachedQuery<Question[]>(on ? `knowledge:geo:questions:${baseId}` : null, async () => (await api.geo.questions(baseId!)) as unknown as Question[], { enabled: on });
  const { latest, previous } = useMemo(() => finishedChecks(overview.data ?? null), [overview.data]);
  const check = useCachedQuery<Obj>(on && latest?.id ? `knowledge:geo:check:${latest.id}` : null, async () => (await api.geo.check(latest!.id)) as Obj, { enabled: on && !!latest?.id });
  const runningCheck = overview.data ? (obj(overview.data.running) as unknown as Check) : null;
  const running = !!runningCheck?.id && isRunning(runningCheck);
  const firstPending = overview.data?.first_pending === true;
  const wasRunning = useRef(false);
  const endedRef = useRef(onCheckEnded);
  endedRef.current = onCheckEnded;
  const refreshOverview = overview.refresh;
  const refreshQuestions = questions.refresh;

  useEffect(() => {
    if (wasRunning.current && !running) {
      endedRef.current();
      void refreshQuestions();
    }
    wasRunning.current = running;
  }, [running, refreshQuestions]);
  useEffect(() => {
    if (!on || (!running && !firstPending)) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState === "visible") void refreshOverview();
    }, running ? FAST_POLL_MS : SLOW_POLL_MS);
    return () => window.clearInterval(timer);
  }, [on, running, firstPending, refreshOverview]);

  const fullLatest = useMemo(() => (check.data?.check ? ({ ...latest, ...obj(check.data.check) } as Check) : latest), [check.data, latest]);
  const answers = useMemo(() => arr<Answer>(check.data?.answers), [check.data]);
  const { mutate: mutateOverview } = overview;
  const setRunning = useCallback((c: Check | null) => mutateOverview((o) => ({ ...(o ?? {}), running: c })), [mutateOverview]);
  const score = num(fullLatest?.score);
  return useMemo(
    () => ({
      overview: overview.data ?? null,
      settings: settings.data ?? null,
      questions: questions.data ?? [],
      latest: fullLatest,
      previous,
      answers,
      latestScore: score === null ? null : Math.round(score),
      running,
      error: overview.error,
      reload: overview.refresh,
      reloadSettings: settings.refresh,
      setSettings: settings.mutate,
      setQuestions: questions.mutate,
      setRunning,
    }),
    [overview.data, overview.error, overview.refresh, settings.data, settings.refresh, settings.mutate, questions.data, questions.mutate, fullLatest, previous, answers, score, running, setRunning],
  );
}

const Change = ({ now, before, lowerBetter = false }: { now: number | null; before: number | null; lowerBetter?: boolean }) => {
  if (now === null || before === null) return null;
  const d = Math.round((now - before) * 10) / 10;
  if (d === 0) return <span className="kg-change">持平</span>;
  const good = lowerBetter ? d < 0 : d > 0;
  return <span className={`kg-change ${good ? "up" : "down"}`}>{d > 0 ? `+${d}` : d}</span>;
};

const METRIC_TILES: [string, string, MetricKind][] = [
  ["mention_rate", "提及率", "pct"],
  ["top_rate", "首推率", "pct"],
  ["avg_rank", "平均排名", "rank"],
  ["share", "声量占比", "pct"],
  ["sentiment", "情感", "raw"],
  ["citation_rate", "引用率", "pct"],
];

/** The heading row of a per-platform table: the short one, or with `full` the report's fuller one. */
export function PlatformTableHead({ full }: { full?: boolean }) {
  return (
    <thead>
      <tr>
        <th />
        {PLATFORM_COLUMNS.filter((c) => full || !c.full).map((c) => (
          <th key={c.key}>{c.label}</th>
        ))}
      </tr>
    </thead>
  );
}

export interface Filter {
  platform: string;
  tag: string;
}

/** The metrics of the check for the filter: a platform's, a tag's, else the overall ones. */
function filteredMetrics(result: Obj, filter: Filter): Obj {
  if (filter.platform) return obj(obj(result.platforms)[filter.platform]);
  if (filter.tag) return obj(obj(result.by_tag)[filter.tag]);
  return obj(result.overall);
}

/** The answer of a question on a platform. */
export const answerFor = (answers: Answer[], q: Question, platform: string) =>
  answers.find((x) => x.platform === platform && ((!!q.id && x.question_id === q.id) || x.question?.trim() === q.text.trim()));

/** The head row of a question × platform table. */
export function QuestionPlatformHead({ platforms }: { platforms: string[] }) {
  return (
    <thead>
      <tr>
        <th>问题</th>
        {platforms.map((p) => (
          <th key={p}>{platformLabel(p)}</th>
        ))}
      </tr>
    </thead>
  );
}

export function answerTags(a: Answer, questions: Question[]): string[] {
  const q = questions.find((x) => x.id && x.id === a.question_id) ?? questions.find((x) => x.text.trim() === (a.question ?? "").trim());
  return q?.tags ?? [];
}

export interface GeoPanelProps {
  base: Base;
  title: string;
  view: string;
  onView: (view: string) => void;
  readOnly: boolean;
  onChanged: () => void;
  geo: GeoState;
}

export function StartButton({ base, geo, readOnly }: { base: Base; geo: GeoState; readOnly: boolean }) {
  const [busy, setBusy] = useState(false);
  if (readOnly) return null;
  const chosen = chosenPlatforms(geo.settings?.platforms ?? []);
  const end = cooldownEnd(obj(geo.overview?.cooldown), chosen, new Date());
  const firstPending = geo.overview?.first_pending === true;
  const reason = geo.running ? "检测进行中" : firstPending ? "认知库建立完成后将自动开始检测" : end ? cooldownText(end) : "";
  const start = async () => {
    setBusy(true);
    try {
      const stored = geo.settings?.platforms ?? [];
      const check = await api.geo.start(base.id, stored.length ? stored : undefined);
      toast.success("已开始检测");
      geo.setRunning((check as unknown as Check) ?? { id: "pending", status: "queued" });
      void geo.reload();
    } catch {
      toast.error("检测失败");
    } finally {
      setBusy(false);
    }
  };
  const button = (
    <Button size="sm" loading={busy} disabled={!!reason} onClick={() => void start()}>
      立即检测
    </Button>
  );
  return reason ? (
    <Tooltip text={reason}>
      <span className="kg-tip-anchor" tabIndex={0} aria-label={`立即检测：${reason}`}>
        {button}
      </span>
    </Tooltip>
  ) : (
    button
  );
}

export function GeoPanel(props: GeoPanelProps) {
  const { base, title, view, onView, readOnly, geo } = props;
  const [filter, setFilter] = useState<Filter>({ platform: "", tag: "" });
  const [focusAnswer, setFocusAnswer] = useState<string | null>(null);
  useEffect(() => {
    const open = () => {
      const id = takeAnswerToOpen();
      if (id) {
        setFocusAnswer(id);
        onView("answers");
      }
    };
    open();
    window.addEventListener(OPEN_ANSWER_EVENT, open);
    return () => window.removeEventListener(OPEN_ANSWER_EVENT, open);
  }, [onView]);

  const running = obj(geo.overview?.running) as unknown as Check;
  const result = obj(geo.latest?.result);
  const names = brandNames(geo.settings, result as never, base.subject || base.name);
  const research = async (items: string[]) => {
    await api.knowledge.research(base.id, items);
    props.onChanged();
  };

  let body: ReactNode;
  if (geo.error && !geo.overview) body = <FailureView error={geo.error} onRetry={geo.reload} />;
  else if (!geo.overview) body = <Skeleton height={160} />;
  else if (view === "settings") body = <SettingsView base={base} geo={geo} readOnly={readOnly} />;
  else if (!geo.latest) body = <EmptyState compact title="还没有检测" />;
  else if (view === "overview") body = <OverviewView geo={geo} filter={filter} />;
  else if (view === "questions") body = <QuestionsView base={base} geo={geo} filter={filter} readOnly={readOnly} onOpen={(id) => (setFocusAnswer(id), onView("answers"))} />;
  else if (view === "answers") body = <AnswersView geo={geo} filter={filter} names={names} focus={focusAnswer} onFocus={setFocusAnswer} />;
  else if (view === "competitors") body = <CompetitorsView base={base} geo={geo} readOnly={readOnly} />;
  else if (view === "sources") body = <SitesView result={result} />;
  else if (view === "perception") body = <PerceptionView result={result} names={names} />;
  else body = <ActionsView result={result} readOnly={readOnly} research={research} />;

  const showFilter = !!geo.latest && (view === "overview" || view === "questions" || view === "answers");
  return (
    <article className="kg-panel kg-geo" aria-label={title}>
      <header className="kg-panel-head">
        <Icon icon="lucide:sparkles" width={18} height={18} />
        <div className="kg-panel-title">
          <h3>{title}</h3>
        </div>
        <div className="kg-panel-actions">
          <StartButton base={base} geo={geo} readOnly={readOnly} />
        </div>
      </header>
      <div className="kg-tabs kg-geo-tabs" role="tablist" aria-label="GEO 视图">
        {GEO_VIEWS.map(([key, label]) => (
          <button key={key} type="button" role="tab" aria-selected={view === key} onClick={() => onView(key)}>
            {label}
          </button>
        ))}
      </div>
      {geo.running && <RunningBanner check={running} geo={geo} />}
      {!geo.running && geo.overview?.first_pending === true && <div className="kg-banner">认知库建立完成后将自动开始检测</div>}
      {showFilter && <FilterBar geo={geo} filter={filter} onChange={setFilter} />}
      {body}
    </article>
  );
}

function RunningBanner({ check, geo }: { check: Check; geo: GeoState }) {
  const [busy, setBusy] = useState(false);
  const stop = async () => {
    setBusy(true);
    try {
      await api.geo.cancel(check.id);
      toast.success("已停止");
      geo.setRunning(null);
      void geo.reload();
    } catch {
      toast.error("停止失败");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="kg-banner" role="status">
      <Busy size="xs" /> 检测中 <span className="kg-muted">{etaText(check.eta, new Date())}</span>
      <Button size="sm" variant="outline" loading={busy} onClick={() => void stop()}>
        停止
      </Button>
    </div>
  );
}

function FilterBar({ geo, filter, onChange }: { geo: GeoState; filter: Filter; onChange: (f: Filter) => void }) {
  const platforms = sortPlatforms([...chosenPlatforms(geo.settings?.platforms ?? []), ...(geo.latest?.platforms ?? [])]);
  const tags = [...new Set([...geo.questions.flatMap((q) => q.tags), ...Object.keys(obj(obj(geo.latest?.result).by_tag))])];
  return (
    <div className="kg-chips" role="group" aria-label="筛选">
      <Chip pressed={!filter.platform} onClick={() => onChange({ ...filter, platform: "" })}>
        全部
      </Chip>
      {platforms.map((p) => (
        <Chip key={p} pressed={filter.platform === p} onClick={() => onChange({ ...filter, platform: p })}>
          {platformLabel(p)}
        </Chip>
      ))}
      <select aria-label="标签" value={filter.tag} onChange={(e) => onChange({ ...filter, tag: e.target.value })}>
        <option value="">全部标签</option>
        {tags.map((t) => (
          <option key={t} value={t}>
            {t}
          </option>
        ))}
      </select>
    </div>
  );
}

export function RankBars({ dist }: { dist: Obj }) {
  const rows: [string, string][] = [
    ["1", "第 1"],
    ["2", "第 2"],
    ["3", "第 3"],
    ["4", "第 4"],
    ["5+", "5 名后"],
    ["none", "未提及"],
  ];
  const total = Math.max(1, ...rows.map(([k]) => num(dist[k]) ?? 0));
  return (
    <ul className="kg-bars" aria-label="名次分布">
      {rows.map(([k, label]) => (
        <li key={k}>
          <span>{label}</span>
          <span className="kg-bar">
            <span style={{ width: `${((num(dist[k]) ?? 0) / total) * 100}%` }} />
          </span>
          <span className="kg-num">{num(dist[k]) ?? 0}</span>
        </li>
      ))}
    </ul>
  );
}

export function trendOption(history: Obj[], platform: string) {
  const done = history.filter((h) => h.finished_at).sort((a, b) => String(a.finished_at).localeCompare(String(b.finished_at)));
  const platforms = platform ? [platform] : sortPlatforms(done.flatMap((h) => Object.keys(obj(h.platforms_score))));
  return {
    legend: { top: 0 },
    xAxis: { type: "category", data: done.map((h) => clockTime(h.finished_at)) },
    yAxis: { type: "value", min: 0, max: 100 },
    series: [
      { name: "综合评分", type: "line", data: done.map((h) => num(h.score)) },
      ...platforms.map((p) => ({ name: platformLabel(p), type: "line", data: done.map((h) => num(obj(h.platforms_score)[p])) })),
    ],
  };
}

function OverviewView({ geo, filter }: { geo: GeoState; filter: Filter }) {
  const check = geo.latest!;
  const result = obj(check.result);
  const before = obj(geo.previous?.result);
  if (check.status === "failed") return <p className="kg-error">{check.error || "检测失败"}</p>;
  const m = filteredMetrics(result, filter);
  const pm = filteredMetrics(before, filter);
  const score = filter.platform || filter.tag ? num(m.score) : num(check.score);
  const prevScore = filter.platform || filter.tag ? num(pm.score) : num(geo.previous?.score);
  const layers = obj(result.layers);
  const history = arr(geo.overview?.history).filter((h) => h.finished_at);
  const platforms = sortPlatforms(Object.keys(obj(result.platforms)));
  return (
    <div className="kg-geo-overview">
      <section className="kg-scorecard" aria-label="综合评分">
        <span>综合评分</span>
        <strong>{score === null ? "—" : Math.round(score)}</strong>
        <Change now={score} before={prevScore} />
        <span className="kg-muted">{clockTime(check.finished_at)}</span>
        <div className="kg-layers">
          {(
            [
              ["brand", "brand_score", "点名"],
              ["source", "source_score", "信源"],
              ["claim", "claim_score", "说法"],
            ] as const
          )
            .filter(([flag]) => layers[flag] !== undefined && layers[flag] !== false)
            .map(([, key, label]) => (
              <span key={key}>
                {label} {num(m[key]) === null ? "—" : Math.round(m[key] as number)} <Change now={num(m[key])} before={num(pm[key])} />
              </span>
            ))}
        </div>
      </section>
      <div className="kg-tiles">
        {METRIC_TILES.map(([key, label, kind]) => {
          const v = metricValue(m, key, kind);
          return (
            <div key={key} className="kg-tile">
              <span>{label}</span>
              <strong>{metricText(v, kind)}</strong>
              <Change now={v} before={metricValue(pm, key, kind)} lowerBetter={kind === "rank"} />
            </div>
          );
        })}
      </div>
      {history.length >= 2 && (
        <section className="kg-section" aria-label="趋势">
          <h4>趋势</h4>
          <RawChart option={trendOption(history, filter.platform)} height={200} label="趋势" />
        </section>
      )}
      <section className="kg-section" aria-label="各平台">
        <h4>各平台</h4>
        <table className="kg-table">
          <PlatformTableHead />
          <tbody>
            {platforms.map((p) => {
              const pmx = obj(obj(result.platforms)[p]);
              return (
                <tr key={p}>
                  <td>{platformLabel(p)}</td>
                  {PLATFORM_COLUMNS.filter((c) => !c.full).map((c) => (
                    <td key={c.key}>{metricText(metricValue(pmx, c.key, c.kind), c.kind)}</td>
                  ))}
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>
      <section className="kg-section" aria-label="名次分布">
        <h4>名次分布</h4>
        <RankBars dist={obj(result.rank_dist)} />
      </section>
      {arr<string>(result.summary).length > 0 && (
        <section className="kg-section" aria-label="结论">
          <h4>结论</h4>
          <ul>
            {arr<string>(result.summary).map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

const MAX_QUESTIONS = 30;

function QuestionsView({ base, geo, filter, readOnly, onOpen }: { base: Base; geo: GeoState; filter: Filter; readOnly: boolean; onOpen: (id: string) => void }) {
  const [editing, setEditing] = useState<Question[] | null>(null);
  const [busy, setBusy] = useState(false);
  const platforms = sortPlatforms(geo.latest?.platforms?.length ? geo.latest.platforms : PLATFORMS.map(([k]) => k));
  const shown = filter.tag ? geo.questions.filter((q) => q.tags.includes(filter.tag)) : geo.questions;
  const groups = new Map<string, Question[]>();
  for (const q of shown) {
    const g = filter.tag || q.tags[0] || "未分组";
    groups.set(g, [...(groups.get(g) ?? []), q]);
  }
  const ordered = [...groups.entries()].sort(([a], [b]) => (a === "未分组" ? 1 : b === "未分组" ? -1 : 0));
  const save = async () => {
    if (!editing) return;
    setBusy(true);
    try {
      const body = editing
        .filter((q) => q.text.trim())
        .map((q) => (q.id ? { id: q.id, text: q.text.trim(), tags: q.tags } : { text: q.text.trim(), tags: q.tags, source: "user" }));
      const saved = await api.geo.saveQuestions(base.id, body);
      geo.setQuestions(saved as unknown as Question[]);
      toast.success("已保存");
      setEditing(null);
    } catch {
      toast.error("保存失败");
    } finally {
      setBusy(false);
    }
  };
  if (editing) {
    const knownTags = [...geo.questions, ...editing].flatMap((q) => q.tags);
    return (
      <section className="kg-section" aria-label="编辑问题">
        {editing.map((q, i) => (
          <div key={i} className="kg-question-edit">
            <TextInput aria-label={`问题 ${i + 1}`} value={q.text} onChange={(e) => setEditing(editing.map((x, j) => (j === i ? { ...x, text: e.target.value } : x)))} />
            <ChipField
              label={`问题 ${i + 1} 的标签`}
              values={q.tags}
              limit={5}
              split={splitTags}
              normalise={(t) => t.slice(0, 12)}
              suggest={knownTags}
              disabled={false}
              onChange={(tags) => setEditing((list) => list && list.map((x, j) => (j === i ? { ...x, tags } : x)))}
            />
            <Button size="icon-sm" variant="ghost" aria-label="删除" onClick={() => setEditing(editing.filter((_, j) => j !== i))}>
              <Icon icon="lucide:trash-2" width={14} height={14} />
            </Button>
          </div>
        ))}
        <div className="kg-row-end">
          <Tooltip text={editing.length >= MAX_QUESTIONS ? `最多 ${MAX_QUESTIONS} 个` : ""}>
            <span>
              <Button size="sm" variant="outline" disabled={editing.length >= MAX_QUESTIONS} onClick={() => setEditing([...editing, { text: "", tags: filter.tag ? [filter.tag] : [] }])}>
                添加
              </Button>
            </span>
          </Tooltip>
          <span className="kg-muted">
            {editing.length} / {MAX_QUESTIONS}
          </span>
          <Button size="sm" variant="outline" onClick={() => setEditing(null)}>
            取消
          </Button>
          <Button size="sm" loading={busy} onClick={() => void save()}>
            保存
          </Button>
        </div>
      </section>
    );
  }
  return (
    <>
      {geo.answers.length > 0 && (
        <section className="kg-section" aria-label="逐题结果">
          <h4>逐题结果</h4>
          <table className="kg-table">
            <QuestionPlatformHead platforms={platforms} />
            <tbody>
              {ordered.map(([group, qs]) => (
                <Fragment key={group}>
                  <tr>
                    <th colSpan={platforms.length + 1}>{group}</th>
                  </tr>
                  {qs.map((q) => (
                    <tr key={q.id ?? q.text}>
                      <td>{q.text}</td>
                      {platforms.map((p) => {
                        const a = answerFor(geo.answers, q, p);
                        return (
                          <td key={p}>
                            {a ? (
                              <button type="button" className="kg-link" onClick={() => onOpen(a.id)}>
                                {outcomeShort(a)}
                                {a.recommended ? " ★" : ""}
                              </button>
                            ) : (
                              "—"
                            )}
                          </td>
                        );
                      })}
                    </tr>
                  ))}
                </Fragment>
              ))}
            </tbody>
          </table>
        </section>
      )}
      <section className="kg-section" aria-label="问题集">
        <h4>
          问题集{" "}
          {!readOnly && (
            <Button size="sm" variant="ghost" onClick={() => setEditing(geo.questions.map((q) => ({ ...q, tags: [...q.tags] })))}>
              编辑
            </Button>
          )}
        </h4>
        {shown.length === 0 ? (
          <p className="kg-muted">还没有问题</p>
        ) : (
          <ol>
            {shown.map((q) => (
              <li key={q.id ?? q.text}>
                {q.text}{" "}
                {q.tags.map((t) => (
                  <TagChip key={t}>{t}</TagChip>
                ))}
              </li>
            ))}
          </ol>
        )}
      </section>
    </>
  );
}

/** A text with our names and rival names highlighted by elements. */
export function Highlighted({ text, names }: { text: string; names: { ours: string[]; rivals: string[] } }) {
  return (
    <>
      {highlightPieces(text, names.ours, names.rivals).map((p, i) =>
        p.who ? (
          <mark key={i} className={p.who === "us" ? "kg-us" : "kg-rival"}>
            {p.text}
          </mark>
        ) : (
          <Fragment key={i}>{p.text}</Fragment>
        ),
      )}
    </>
  );
}

const ANSWER_CHIPS: [string, string][] = [
  ["", "全部"],
  ["us", "提到我们"],
  ["rivals", "只提到竞品"],
  ["none", "都没提到"],
  ["failed", "失败"],
];

function AnswersView({ geo, filter, names, focus, onFocus }: { geo: GeoState; filter: Filter; names: { ours: string[]; rivals: string[] }; focus: string | null; onFocus: (id: string | null) => void }) {
  const [kind, setKind] = useState("");
  const qOrder = (a: Answer) => {
    const i = geo.questions.findIndex((q) => (q.id && q.id === a.question_id) || q.text.trim() === (a.question ?? "").trim());
    return i < 0 ? 1e9 : i;
  };
  const pOrder = (p?: string) => sortPlatforms(geo.answers.map((a) => a.platform ?? "")).indexOf(p ?? "");
  const list = geo.answers
    .filter((a) => !filter.platform || a.platform === filter.platform)
    .filter((a) => !filter.tag || answerTags(a, geo.questions).includes(filter.tag))
    .sort((a, b) => qOrder(a) - qOrder(b) || pOrder(a.platform) - pOrder(b.platform));
  const shown = kind ? list.filter((a) => (kind === "failed" ? ["failed", "refused"].includes(answerOutcome(a, names.ours)) : answerOutcome(a, names.ours) === kind)) : list;
  const open = focus ? geo.answers.find((a) => a.id === focus) : undefined;
  if (open) return <AnswerPage answer={open} names={names} tags={answerTags(open, geo.questions)} onBack={() => onFocus(null)} />;
  if (geo.answers.length === 0) return <p className="kg-muted">还没有回答</p>;
  return (
    <section className="kg-section" aria-label="回答">
      <div className="kg-chips">
        {ANSWER_CHIPS.map(([k, label]) => (
          <Chip key={k} pressed={kind === k} onClick={() => setKind(k)}>
            {label}
          </Chip>
        ))}
      </div>
      {shown.length === 0 ? (
        <p className="kg-muted">没有符合筛选的回答</p>
      ) : (
        <ul className="kg-list">
          {shown.map((a) => (
            <li key={a.id}>
              <button type="button" className="kg-row" onClick={() => onFocus(a.id)}>
                <span>{platformLabel(a.platform ?? "")}</span>
                <span className="kg-row-title">{a.question}</span>
                <span>{outcomeShort(a)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

const SENTIMENT: Record<string, string> = { positive: "正面", neutral: "中性", negative: "负面" };
const POINT_STATUS: Record<string, string> = { adopted: "采用", contradicted: "说反", missing: "未提" };

const openLink = (url: string | undefined) => {
  const u = url && !/^[a-z]+:\/\//i.test(url) ? `https://${url}` : url;
  if (!isWebUrl(u)) return toast.error("打开失败");
  openExternal(u).catch(() => toast.error("打开失败"));
};

/** An answer text with names highlighted and citation markers as superscript numbers. */
function AnswerText({ text, names }: { text: string; names: { ours: string[]; rivals: string[] } }) {
  const parts = text.split(/\[citation:(\d+)\]/);
  return (
    <div className="kg-answer-text">
      {parts.map((p, i) => (i % 2 === 1 ? <sup key={i}>{p}</sup> : <Highlighted key={i} text={p} names={names} />))}
    </div>
  );
}

function AnswerPage({ answer: a, names, tags, onBack }: { answer: Answer; names: { ours: string[]; rivals: string[] }; tags: string[]; onBack: () => void }) {
  return (
    <section className="kg-section" aria-label="回答详情">
      <Button size="sm" variant="ghost" onClick={onBack}>
        返回
      </Button>
      <h4>{a.question}</h4>
      <div className="kg-chips">
        <TagChip>{platformLabel(a.platform ?? "")}</TagChip>
        {tags.map((t) => (
          <TagChip key={t}>{t}</TagChip>
        ))}
      </div>
      {a.status === "refused" ? <p>拒答</p> : a.status && a.status !== "ok" ? <p className="kg-error">{a.status}</p> : <AnswerText text={a.answer ?? ""} names={names} />}
      {(a.points ?? []).length > 0 && (
        <div>
          <h5>核心说法</h5>
          <ul>
            {a.points!.map((p, i) => (
              <li key={i}>
                <TagChip color={p.status === "adopted" ? "green" : p.status === "contradicted" ? "red" : undefined}>{POINT_STATUS[p.status ?? ""] ?? p.status}</TagChip> {p.claim ?? p.text}
              </li>
            ))}
          </ul>
        </div>
      )}
      {(a.claims ?? []).length > 0 ? (
        <div>
          <h5>说法</h5>
          <ul>
            {a.claims!.map((c, i) => (
              <li key={i}>
                <Highlighted text={c.text ?? ""} names={names} /> {c.about && <TagChip color={c.about === "us" ? "blue" : "orange"}>{c.about === "us" ? "我方" : c.about}</TagChip>} {c.topic} {SENTIMENT[c.sentiment ?? ""]}{" "}
                <SourceLinks indices={c.sources} sources={a.sources} />
              </li>
            ))}
          </ul>
        </div>
      ) : (
        (a.sentences ?? []).length > 0 && (
          <div>
            <h5>品牌句子</h5>
            <ul>
              {a.sentences!.map((s, i) => (
                <li key={i}>
                  <Highlighted text={s.text ?? ""} names={names} /> {SENTIMENT[s.sentiment ?? ""]} <SourceLinks indices={s.sources} sources={a.sources} />
                </li>
              ))}
            </ul>
          </div>
        )
      )}
      {(a.queries ?? []).length > 0 && (
        <div>
          <h5>搜索词</h5>
          <div className="kg-chips">
            {a.queries!.map((q) => (
              <TagChip key={q}>{q}</TagChip>
            ))}
          </div>
        </div>
      )}
      {(a.sources ?? []).length > 0 ? (
        <div>
          <h5>检索到的网页</h5>
          <ul className="kg-list">
            {a.sources!.map((s, i) => (
              <li key={i}>
                <span>{s.index}</span>{" "}
                <button type="button" className="kg-link" onClick={() => openLink(s.url)}>
                  {s.title || s.url}
                </button>{" "}
                <span className="kg-muted">{s.site}</span> {ownerChip(s.owner)} {s.cited ? `引用 ${s.cited}` : ""}
              </li>
            ))}
          </ul>
        </div>
      ) : (
        (a.citations ?? []).length > 0 && (
          <div>
            <h5>引用</h5>
            <ul className="kg-list">
              {a.citations!.map((c, i) => (
                <li key={i}>
                  <button type="button" className="kg-link" onClick={() => openLink(c.url)}>
                    {c.title || c.site || c.url}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )
      )}
      {a.evidence_key && (
        <div>
          <h5>截图</h5>
          <ScreenshotCard shot={{ key: a.evidence_key, caption: "", employeeName: "", employeeId: "" }} remote={false} />
        </div>
      )}
    </section>
  );
}

/** Links to the answer's sources by their index; indices without a source show as plain numbers. */
function SourceLinks({ indices, sources }: { indices?: number[]; sources?: Answer["sources"] }) {
  if (!indices?.length) return null;
  return (
    <span className="kg-source-links">
      {indices.map((n) => {
        const src = sources?.find((x) => x.index === n);
        return src?.url ? (
          <button key={n} type="button" className="kg-link" title={src.title || src.url} onClick={() => openLink(src.url)}>
            [{n}]
          </button>
        ) : (
          <span key={n} className="kg-muted">
            [{n}]
          </span>
        );
      })}
    </span>
  );
}

function ownerChip(owner: string | undefined) {
  if (!owner || owner === "other") return null;
  if (owner === "us") return <TagChip color="blue">我方</TagChip>;
  const name = owner.includes(":") ? owner.slice(owner.indexOf(":") + 1) : "";
  return <TagChip color="orange">{name || "竞品"}</TagChip>;
}

const MAX_COMPETITORS = 20;

/** The leaderboard by mentions, then share; without one, our row from the overall figures and one per competitor by share. */
export function leaderboardOf(result: Obj, ourName: string): Obj[] {
  const board = arr(result.leaderboard);
  if (board.length) return [...board].sort((a, b) => (num(b.mentions) ?? 0) - (num(a.mentions) ?? 0) || (num(b.share) ?? 0) - (num(a.share) ?? 0));
  const overall = obj(result.overall);
  const rows = [{ name: ourName, is_us: true, mention_rate: overall.mention_rate, avg_rank: overall.avg_rank, share: overall.share, sentiment: overall.sentiment }, ...arr(result.competitors)];
  return rows.sort((a, b) => (percent(b.share) ?? 0) - (percent(a.share) ?? 0));
}

/** A ring of the top `top` brands by share and the rest as 其它. */
export function shareRing(board: Obj[], top: number) {
  const byShare = [...board].sort((a, b) => (percent(b.share) ?? 0) - (percent(a.share) ?? 0));
  const head = byShare.slice(0, top).map((r) => ({ name: String(r.name), value: percent(r.share) ?? 0 }));
  const rest = byShare.slice(top).reduce((n, r) => n + (percent(r.share) ?? 0), 0);
  return { tooltip: { trigger: "item" }, series: [{ type: "pie", radius: ["45%", "70%"], data: rest > 0 ? [...head, { name: "其它", value: rest }] : head }] };
}

/** Per ok answer naming a rival: its position and ours, in order of appearance. */
function HeadToHead({ answers, rivals }: { answers: Answer[]; rivals: string[] }) {
  const [rival, setRival] = useState(rivals[0]);
  const rows = answers
    .filter((a) => a.status === "ok" || !a.status)
    .map((a) => {
      const names = a.entities?.length ? a.entities : (a.brands ?? []).map((b) => b.name);
      const at = names.findIndex((n) => n.toLowerCase() === rival.toLowerCase());
      return { a, at: at < 0 ? null : at + 1 };
    })
    .filter((r) => r.at !== null);
  const both = rows.filter((r) => r.a.mentioned).length;
  const ahead = rows.filter((r) => r.a.mentioned && typeof r.a.rank === "number" && r.a.rank < r.at!).length;
  return (
    <section className="kg-section" aria-label="逐题对比">
      <h4>
        逐题对比{" "}
        <select aria-label="竞品" value={rival} onChange={(e) => setRival(e.target.value)}>
          {rivals.map((r) => (
            <option key={r}>{r}</option>
          ))}
        </select>
      </h4>
      {rows.length === 0 ? (
        <p className="kg-muted">逐条回答里没有找到它</p>
      ) : (
        <>
          <div className="kg-tiles">
            <div className="kg-tile">
              <span>同时出现</span>
              <strong>{both}</strong>
            </div>
            <div className="kg-tile">
              <span>只有它</span>
              <strong>{rows.length - both}</strong>
            </div>
            <div className="kg-tile">
              <span>我们更靠前</span>
              <strong>{ahead}</strong>
            </div>
          </div>
          <ul className="kg-list">
            {rows.map(({ a, at }) => (
              <li key={a.id}>
                <span className="kg-row">
                  <span>#{at}</span>
                  <span className="kg-row-title">{a.question}</span>
                  <span>{a.mentioned ? (typeof a.rank === "number" && a.rank > 0 ? `#${a.rank}` : "提及") : "未提及"}</span>
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

/** The leaderboard table: rank, brand (ours marked 我), mentions, rates, top picks, share and, when any row has it, sentiment. */
export function BrandBoard({ board }: { board: Obj[] }) {
  const withSentiment = board.some((r) => num(r.sentiment) !== null);
  return (
    <table className="kg-table">
      <thead>
        <tr>
          <th>#</th>
          <th>品牌</th>
          <th>提及</th>
          <th>提及率</th>
          <th>平均排名</th>
          <th>首推</th>
          <th>份额</th>
          {withSentiment && <th>情感</th>}
        </tr>
      </thead>
      <tbody>
        {board.map((r, i) => (
          <tr key={String(r.name)}>
            <td>{i + 1}</td>
            <td>
              {String(r.name)} {r.is_us ? <TagChip color="blue">我</TagChip> : null}
            </td>
            <td>{num(r.mentions) ?? "—"}</td>
            <td>{metricText(percent(r.mention_rate), "pct")}</td>
            <td>{rankText(r.avg_rank)}</td>
            <td>{num(r.top) ?? "—"}</td>
            <td>{metricText(percent(r.share), "pct")}</td>
            {withSentiment && <td>{num(r.sentiment) === null ? "—" : Math.round(r.sentiment as number)}</td>}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function CompetitorsView({ base, geo, readOnly }: { base: Base; geo: GeoState; readOnly: boolean }) {
  const result = obj(geo.latest?.result);
  const board = leaderboardOf(result, base.subject || base.name);
  const settings = geo.settings;
  const rivals = board.filter((r) => !r.is_us).map((r) => String(r.name));
  const tracked = new Set((settings?.competitors ?? []).map((c) => c.name.toLowerCase()));
  const ignored = new Set((settings?.ignored ?? []).map((n) => n.toLowerCase()));
  const suggested = arr(result.suggested).filter((s) => !tracked.has(String(s.name).toLowerCase()) && !ignored.has(String(s.name).toLowerCase()));
  const save = async (next: GeoSettings, failText: string) => {
    try {
      geo.setSettings(await api.geo.saveSettings(base.id, next));
    } catch {
      toast.error(failText);
    }
  };
  const full = (settings?.competitors.length ?? 0) >= MAX_COMPETITORS;
  return (
    <>
      <section className="kg-section" aria-label="品牌榜">
        <h4>品牌榜</h4>
        {board.length <= 1 && board.every((r) => r.is_us) ? (
          <p className="kg-muted">回答里还没有出现竞品</p>
        ) : (
          <BrandBoard board={board} />
        )}
      </section>
      {board.length > 1 && (
        <section className="kg-section" aria-label="声量占比">
          <h4>声量占比</h4>
          <RawChart height={220} label="声量占比" option={shareRing(board, 6)} />
        </section>
      )}
      {rivals.length > 0 && <HeadToHead answers={geo.answers} rivals={rivals} />}
      {suggested.length > 0 && settings && (
        <section className="kg-section" aria-label="建议竞品">
          <h4>建议竞品</h4>
          <ul className="kg-list">
            {suggested.map((s) => (
              <li key={String(s.name)} className="kg-gap">
                <span>{String(s.name)}</span>
                <span className="kg-muted">{num(s.mentions) ?? 0} 次</span>
                {!readOnly && (
                  <>
                    <Tooltip text={full ? `最多 ${MAX_COMPETITORS} 个` : ""}>
                      <span>
                        <Button size="sm" variant="outline" disabled={full} onClick={() => void save({ ...settings, competitors: [...settings.competitors, { name: String(s.name), aliases: [], domains: [], source: "user" }] }, "跟踪失败")}>
                          跟踪
                        </Button>
                      </span>
                    </Tooltip>
                    <Button size="sm" variant="ghost" onClick={() => void save({ ...settings, ignored: [...settings.ignored, String(s.name)].slice(-50) }, "忽略失败")}>
                      忽略
                    </Button>
                  </>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

function SitesView({ result }: { result: Obj }) {
  const sites = arr(result.sources).sort((a, b) => (num(b.cited) ?? 0) - (num(a.cited) ?? 0) || (num(b.retrieved) ?? 0) - (num(a.retrieved) ?? 0));
  const gaps = arr(obj(result.gaps).sources);
  if (!sites.length && !gaps.length) return <p className="kg-muted">没有检索到网页</p>;
  return (
    <>
      {gaps.length > 0 && (
        <section className="kg-section" aria-label="缺口">
          <h4>缺口</h4>
          <ul className="kg-list">
            {gaps.map((g, i) => (
              <li key={i}>
                {String(g.site ?? g.domain)} <span className="kg-muted">{String(g.kind ?? "")}</span> 引竞品 {num(g.cited_competitors) ?? 0}{" "}
                {arr<string>(g.competitors).map((c) => (
                  <TagChip key={c} color="orange">
                    {c}
                  </TagChip>
                ))}
              </li>
            ))}
          </ul>
        </section>
      )}
      <section className="kg-section" aria-label="站点">
        <h4>站点</h4>
        <table className="kg-table">
          <thead>
            <tr>
              <th>站点</th>
              <th>类型</th>
              <th>检索</th>
              <th>引用</th>
              <th>引我方</th>
              <th>引竞品</th>
              <th>平台</th>
            </tr>
          </thead>
          <tbody>
            {sites.map((s, i) => (
              <tr key={i}>
                <td>
                  <button type="button" className="kg-link" onClick={() => openLink(String(s.domain ?? ""))}>
                    {String(s.site ?? s.domain)}
                  </button>{" "}
                  {ownerChip(s.owner as string)}
                </td>
                <td>{String(s.kind ?? "")}</td>
                <td>{num(s.retrieved) ?? 0}</td>
                <td>{num(s.cited) ?? 0}</td>
                <td>{num(s.cited_us) ?? 0}</td>
                <td>{num(s.cited_competitors) ?? 0}</td>
                <td>{arr<string>(s.platforms).map(platformLabel).join("、")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
    </>
  );
}

function PerceptionView({ result, names }: { result: Obj; names: { ours: string[]; rivals: string[] } }) {
  const impressions = arr(result.impressions);
  const descriptions = arr(result.descriptions);
  const points = arr(result.points);
  if (!impressions.length && !descriptions.length && !arr(result.themes).length) return <p className="kg-muted">回答里还没有描述我们的句子</p>;
  return (
    <>
      {impressions.length > 0 && (
        <section className="kg-section" aria-label="印象">
          <h4>印象</h4>
          {(["positive", "negative", "neutral"] as const).map((s) => (
            <div key={s} className="kg-chips">
              <strong>{SENTIMENT[s]}</strong>
              {impressions
                .filter((i) => i.sentiment === s)
                .map((i, k) => (
                  <TagChip key={k} color={s === "positive" ? "green" : s === "negative" ? "red" : undefined}>
                    {String(i.text)}
                  </TagChip>
                ))}
            </div>
          ))}
        </section>
      )}
      {arr(result.themes).length > 0 && (
        <section className="kg-section" aria-label="说法主题">
          <h4>说法主题</h4>
          <ul className="kg-list">
            {arr(result.themes).map((t, i) => {
              const pos = num(t.positive) ?? 0;
              const neu = num(t.neutral) ?? 0;
              const neg = num(t.negative) ?? 0;
              const all = Math.max(1, pos + neu + neg);
              return (
                <li key={i} className="kg-theme">
                  <span>{t.about === "us" || !t.about ? "我们" : String(t.about)}</span>
                  <span className="kg-row-title">{String(t.topic ?? "")}</span>
                  <span className="kg-sentiment" aria-label={`正面 ${pos}，中性 ${neu}，负面 ${neg}`}>
                    <span className="pos" style={{ width: `${(pos / all) * 100}%` }} />
                    <span className="neu" style={{ width: `${(neu / all) * 100}%` }} />
                    <span className="neg" style={{ width: `${(neg / all) * 100}%` }} />
                  </span>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {points.length > 0 && (
        <section className="kg-section" aria-label="核心说法">
          <h4>核心说法</h4>
          <ul>
            {points.map((p, i) => (
              <li key={i}>
                {String(p.claim)} <span className="kg-muted">采用 {num(p.adopted) ?? 0} · 说反 {num(p.contradicted) ?? 0} · 未提 {num(p.missing) ?? 0}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {descriptions.length > 0 && arr(result.themes).length === 0 && (
        <section className="kg-section" aria-label="AI 怎么描述我们">
          <h4>AI 怎么描述我们</h4>
          <ul>
            {descriptions.map((d, i) => (
              <li key={i}>
                <Highlighted text={String(d.text ?? "")} names={names} /> <span className="kg-muted">{platformLabel(String(d.platform ?? ""))} · {SENTIMENT[String(d.sentiment)] ?? ""}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}


export const ACTION_KIND: Record<string, [string, string]> = {
  question: ["问题", "lucide:circle-help"],
  source: ["信源", "lucide:globe"],
  correction: ["纠错", "lucide:pencil"],
  content: ["内容", "lucide:file-text"],
};

/** The actions of a result; older results' suggestions read as medium content actions. */
export function actionsOf(result: Obj): { priority: string; kind: string; text: string; target?: string }[] {
  const list = arr(result.actions).map((a) => ({ priority: String(a.priority ?? "medium"), kind: String(a.kind ?? "content"), text: String(a.text ?? ""), target: a.target ? String(a.target) : undefined }));
  return [...list, ...arr<string>(result.suggestions).map((text) => ({ priority: "medium", kind: "content", text }))];
}

/** Gap questions; older results' `missing` read as questions without competitors. */
export function gapQuestions(result: Obj): { question: string; platforms: string[]; competitors: string[] }[] {
  const list = arr(obj(result.gaps).questions).map((q) => ({ question: String(q.question ?? ""), platforms: arr<string>(q.platforms), competitors: arr<string>(q.competitors) }));
  return [...list, ...arr<string>(result.missing).map((question) => ({ question, platforms: [], competitors: [] }))];
}

/** Actions with their kind icon, text and target, each with 让 AI 去补 unless read-only. */
export function ActionList({ items, readOnly, research }: { items: ReturnType<typeof actionsOf>; readOnly: boolean; research: (items: string[]) => Promise<void> }) {
  return (
    <ul className="kg-list">
      {items.map((a, i) => (
        <li key={i} className="kg-gap">
          <Icon icon={ACTION_KIND[a.kind]?.[1] ?? "lucide:file-text"} width={14} height={14} aria-label={ACTION_KIND[a.kind]?.[0]} />
          <span>
            {a.text} {a.target && <span className="kg-muted">{a.target}</span>}
          </span>
          {!readOnly && <ResearchButton run={() => research([a.text])} />}
        </li>
      ))}
    </ul>
  );
}

/** Questions whose answers left us out, with their platforms and the rivals named, each with 让 AI 去补 unless read-only. */
export function GapQuestionList({ gaps, readOnly, research }: { gaps: ReturnType<typeof gapQuestions>; readOnly: boolean; research: (items: string[]) => Promise<void> }) {
  return (
    <ul className="kg-list">
      {gaps.map((g, i) => (
        <li key={i} className="kg-gap">
          <span>{g.question}</span>
          {g.platforms.map((p) => (
            <TagChip key={p}>{platformLabel(p)}</TagChip>
          ))}
          {g.competitors.map((c) => (
            <TagChip key={c} color="orange">
              {c}
            </TagChip>
          ))}
          {!readOnly && <ResearchButton run={() => research([g.question])} />}
        </li>
      ))}
    </ul>
  );
}

function ActionsView({ result, readOnly, research }: { result: Obj; readOnly: boolean; research: (items: string[]) => Promise<void> }) {
  const actions = actionsOf(result);
  const gaps = gapQuestions(result);
  if (!actions.length && !gaps.length) return <p className="kg-muted">暂时没有要做的</p>;
  return (
    <>
      {actionGroups(actions).map(({ priority: p, name: label, items: list }) => {
        return (
          <section key={p} className="kg-section" aria-label={label}>
            <h4>{label}</h4>
            <ActionList items={list} readOnly={readOnly} research={research} />
          </section>
        );
      })}
      {gaps.length > 0 && (
        <section className="kg-section" aria-label="没提到我们的问题">
          <h4>没提到我们的问题</h4>
          <GapQuestionList gaps={gaps} readOnly={readOnly} research={research} />
        </section>
      )}
    </>
  );
}

function ChipField({
  label,
  values,
  limit,
  blanks,
  normalise,
  onChange,
  disabled,
  suggest,
  split,
}: {
  label: string;
  values: string[];
  limit: number;
  blanks?: boolean;
  normalise?: (s: string) => string;
  onChange: (v: string[]) => void;
  disabled: boolean;
  suggest?: string[];
  split?: (text: string) => string[];
}) {
  const [text, setText] = useState("");
  const [focused, setFocused] = useState(false);
  const hints = suggest && focused && values.length < limit ? tagSuggestions(suggest, values, text) : [];
  const commit = () => {
    const parts = (split ? split(text) : splitChips(text, blanks)).map((s) => (normalise ? normalise(s) : s)).filter(Boolean);
    if (parts.length) onChange(addChips(values, parts, limit));
    setText("");
  };
  return (
    <div className="kg-chipfield" role="group" aria-label={label}>
      {values.map((v) => (
        <span key={v} className="kg-chip">
          {v}
          {!disabled && (
            <button type="button" aria-label={`删除「${v}」`} onClick={() => onChange(values.filter((x) => x !== v))}>
              <Icon icon="lucide:x" width={12} height={12} />
            </button>
          )}
        </span>
      ))}
      {!disabled && values.length < limit && (
        <TextInput
          aria-label={label}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if ((e.key === "Enter" || e.key === "," || e.key === "、") && !e.nativeEvent.isComposing) {
              e.preventDefault();
              commit();
            }
          }}
          onFocus={() => setFocused(true)}
          onBlur={() => (setFocused(false), commit())}
        />
      )}
      {hints.length > 0 && (
        <div className="kg-chips" role="group" aria-label="建议标签">
          {hints.map((h) => (
            <button
              key={h}
              type="button"
              className="kg-chip"
              // Keeps the focus in the field so the typed text is not committed first.
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => (onChange(addChips(values, [h], limit)), setText(""))}
            >
              {h}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const MAX_CLAIMS = 10;

/** The settings as saved: brand trimmed, unnamed competitors dropped, claims cleaned. */
export function settingsToSave(s: GeoSettings): GeoSettings {
  return {
    ...s,
    brand: s.brand.trim(),
    competitors: s.competitors.filter((c) => c.name.trim()).map((c) => ({ ...c, name: c.name.trim() })),
    claims: cleanClaims(s.claims),
  };
}

function SettingsView({ base, geo, readOnly }: { base: Base; geo: GeoState; readOnly: boolean }) {
  const [draft, setDraft] = useState<GeoSettings | null>(null);
  const [busy, setBusy] = useState(false);
  const [suggesting, setSuggesting] = useState(false);
  const regions = useCachedQuery<Obj[]>("regions", async () => (await api.regions.list()).regions as Obj[]);
  const s = draft ?? geo.settings;
  const autoAsked = useRef(false);
  const suggest = useCallback(
    async (silent: boolean) => {
      setSuggesting(true);
      try {
        setDraft(await api.geo.suggestSettings(base.id));
      } catch {
        if (!silent) toast.error("推荐失败");
      } finally {
        setSuggesting(false);
      }
    },
    [base.id],
  );
  useEffect(() => {
    if (readOnly || autoAsked.current || !geo.settings) return;
    if (!geo.settings.brand.trim() && geo.settings.competitors.length === 0) {
      autoAsked.current = true;
      void suggest(true);
    }
  }, [geo.settings, readOnly, suggest]);
  if (!s) return <Skeleton height={160} />;
  const edit = (patch: Partial<GeoSettings>) => setDraft({ ...s, ...patch });
  const chosen = chosenPlatforms(s.platforms);
  const toggle = (p: string) => {
    if (chosen.includes(p)) {
      if (chosen.length === 1) return toast.warning("至少选一个");
      edit({ platforms: storedPlatforms(chosen.filter((x) => x !== p)) });
    } else edit({ platforms: storedPlatforms([...chosen, p]) });
  };
  const save = async () => {
    if (!draft) return;
    setBusy(true);
    try {
      const saved = await api.geo.saveSettings(base.id, settingsToSave(draft));
      geo.setSettings(saved);
      cacheSet(`knowledge:geo:${base.id}`, { ...(geo.overview ?? {}), schedule: saved.schedule });
      setDraft(null);
      toast.success("已保存");
    } catch {
      toast.error("保存失败");
    } finally {
      setBusy(false);
    }
  };
  const regionList = regions.data ?? [];
  const regionOptions = [...regionList.map((r) => ({ value: String(r.code ?? r.key ?? r.id ?? ""), label: String(r.name ?? r.label ?? r.code ?? "") }))];
  if (s.region && !regionOptions.some((o) => o.value === s.region)) regionOptions.push({ value: s.region, label: s.region });
  const full = s.competitors.length >= MAX_COMPETITORS;
  return (
    <section className="kg-section kg-form" aria-label="设置">
      <h4>
        我方{" "}
        {!readOnly && (
          <Button size="sm" variant="ghost" loading={suggesting} onClick={() => void suggest(false)}>
            AI 推荐
          </Button>
        )}
      </h4>
      <label>
        品牌
        <TextInput value={s.brand} disabled={readOnly} onChange={(e) => edit({ brand: e.target.value })} />
      </label>
      <div>
        别名
        <ChipField label="别名" values={s.aliases} limit={10} disabled={readOnly} onChange={(aliases) => edit({ aliases })} />
      </div>
      <div>
        官网域名
        <ChipField label="官网域名" values={s.domains} limit={10} blanks normalise={normaliseDomain} disabled={readOnly} onChange={(domains) => edit({ domains })} />
      </div>
      <h4>
        竞品 <span className="kg-muted">{s.competitors.length} / {MAX_COMPETITORS}</span>
      </h4>
      {s.competitors.map((c, i) => {
        const set = (patch: Partial<(typeof s.competitors)[number]>) => edit({ competitors: s.competitors.map((x, j) => (j === i ? { ...x, ...patch, source: "user" } : x)) });
        return (
          <div key={i} className="kg-competitor">
            <TextInput aria-label={`竞品 ${i + 1}`} value={c.name} disabled={readOnly} onChange={(e) => set({ name: e.target.value })} />
            <TagChip color={c.source === "ai" ? "blue" : undefined}>{c.source === "ai" ? "AI" : "手动"}</TagChip>
            <ChipField label="别名" values={c.aliases} limit={10} disabled={readOnly} onChange={(aliases) => set({ aliases })} />
            <ChipField label="域名" values={c.domains} limit={10} blanks normalise={normaliseDomain} disabled={readOnly} onChange={(domains) => set({ domains })} />
            {!readOnly && (
              <Button size="icon-sm" variant="ghost" aria-label="删除竞品" onClick={() => edit({ competitors: s.competitors.filter((_, j) => j !== i) })}>
                <Icon icon="lucide:trash-2" width={14} height={14} />
              </Button>
            )}
          </div>
        );
      })}
      {!readOnly && (
        <Tooltip text={full ? `最多 ${MAX_COMPETITORS} 个` : ""}>
          <span>
            <Button size="sm" variant="outline" disabled={full} onClick={() => edit({ competitors: [...s.competitors, { name: "", aliases: [], domains: [], source: "user" }] })}>
              添加竞品
            </Button>
          </span>
        </Tooltip>
      )}
      <h4>
        核心说法 <span className="kg-muted">{s.claims.length} / {MAX_CLAIMS}</span>
      </h4>
      <ol>
        {s.claims.map((c, i) => (
          <li key={i}>
            <TextInput aria-label={`核心说法 ${i + 1}`} maxLength={60} value={c} disabled={readOnly} onChange={(e) => edit({ claims: s.claims.map((x, j) => (j === i ? e.target.value : x)) })} />
          </li>
        ))}
      </ol>
      {!readOnly && (
        <Tooltip text={s.claims.length >= MAX_CLAIMS ? `最多 ${MAX_CLAIMS} 条` : ""}>
          <span>
            <Button size="sm" variant="outline" disabled={s.claims.length >= MAX_CLAIMS} onClick={() => edit({ claims: [...s.claims, ""] })}>
              添加核心说法
            </Button>
          </span>
        </Tooltip>
      )}
      <h4>平台</h4>
      <div className="kg-chips" role="group" aria-label="平台">
        {PLATFORMS.map(([p, label]) => (
          <button key={p} type="button" className="chip" aria-pressed={chosen.includes(p)} disabled={readOnly} onClick={() => toggle(p)}>
            {label}
          </button>
        ))}
      </div>
      <h4>定时检测</h4>
      <div className="kg-chips" role="group" aria-label="定时检测">
        {(
          [
            ["off", "关"],
            ["weekly", "每周"],
            ["daily", "每天"],
          ] as const
        ).map(([v, label]) => (
          <button key={v} type="button" className="chip" aria-pressed={s.schedule === v} disabled={readOnly} onClick={() => edit({ schedule: v })}>
            {label}
          </button>
        ))}
      </div>
      <label>
        地区
        <select value={s.region} disabled={readOnly} onChange={(e) => edit({ region: e.target.value })}>
          <option value="">不限</option>
          {regionOptions.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      {!readOnly && (
        <div className="kg-row-end">
          <Button variant="outline" disabled={!draft} onClick={() => setDraft(null)}>
            取消
          </Button>
          <Button loading={busy} disabled={!draft} onClick={() => void save()}>
            保存
          </Button>
        </div>
      )}
    </section>
  );
}

export const OPEN_ANSWER_EVENT = "kavro:geo-open-answer";
let answerToOpen: string | null = null;

/** Asks the GEO views to open one answer (handed over once). */
export function openGeoAnswer(id: string): void {
  answerToOpen = id;
  window.dispatchEvent(new Event(OPEN_ANSWER_EVENT));
}
function takeAnswerToOpen(): string | null {
  const id = answerToOpen;
  answerToOpen = null;
  return id;
}

