// The knowledge report: overview tiles, dimension coverage (radar chart or
// tiles), the GEO section, card quality (score bands, the dimension × band
// heat map, scatter), growth, sources, and gaps with stale cards. It can be
// exported as a watermarked PNG.
import { type ReactNode, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { useBrand } from "../../app/brand";
import { BrandMark } from "../../ui/Brand";
import { Button } from "../../ui/Busy";
import { RawChart } from "../../ui/Chart";
import type { ChartOption } from "../../ui/chartOptions";
import { Chip, TagChip } from "../../ui/controls";
import { relativeTime } from "../../ui/formats";
import { useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { ACTION_KIND, ActionList, GapQuestionList, actionsOf, gapQuestions } from "./GeoActions";
import { Highlighted } from "./GeoAnswers";
import { BrandBoard, leaderboardOf, shareRing } from "./GeoCompetitors";
import { PlatformTableHead, RankBars, trendOption } from "./GeoOverview";
import { QuestionPlatformHead } from "./GeoQuestions";
import { type GeoState, answerFor, openGeoAnswer } from "./geoState";
import { exportPng, twoFrames } from "./exportImage";
import {
  actionGroups,
  citationMentions,
  citedSites,
  descriptionsByPlatform,
  gapSites,
  impressionCounts,
  mentionAndTop,
  platformComparison,
  pointBars,
  sourceOwnership,
  suggestedBrands,
  themeBars,
} from "./geoReport";
import { type MetricKind, type Obj, PLATFORM_COLUMNS, answerOutcome, arr, brandNames, metricText, metricValue, num, obj, percent, platformLabel, rankText, sortPlatforms } from "./geo";
import { type Card, type Detail, GEO_KEY, SOURCE_KIND_LABEL, SOURCE_STATUS, dimensionColor } from "./model";
import { ResearchButton } from "./panels";
import {
  type ReportStats,
  SCORE_BANDS,
  bandOf,
  cardsOutsideGeo,
  dailyValues,
  dimensionRows,
  durationText,
  exportErrorText,
  exportFileName,
  exportStamp,
  heatCells,
  mean,
  showRadar,
} from "./report";

export interface KnowledgeReportProps {
  detail: Detail;
  onSelect: (id: string | null) => void;
  onChanged: () => void;
  readOnly: boolean;
  geo: GeoState;
  onGeoView: (view: string) => void;
}

const rounded = (v: number | null) => (v === null ? "—" : String(Math.round(v)));

function Section({ title, children, extra }: { title: string; children: ReactNode; extra?: ReactNode }) {
  return (
    <section className="kr-section" aria-label={title}>
      <h3>
        {title} {extra}
      </h3>
      {children}
    </section>
  );
}

/** A chart under its heading; the heading also names the chart for screen readers. */
function ChartCell({ title, height = 220, option, children }: { title: string; height?: number; option: ChartOption; children?: ReactNode }) {
  return (
    <div>
      <h4>{title}</h4>
      <RawChart height={height} label={title} option={option} />
      {children}
    </div>
  );
}

function Tile({ label, value, below, tone, onClick }: { label: string; value: ReactNode; below?: ReactNode; tone?: "warning"; onClick?: () => void }) {
  const inner = (
    <>
      <span className="kr-tile-label">{label}</span>
      <strong className={tone === "warning" ? "kr-warning" : undefined}>{value}</strong>
      {below && <small>{below}</small>}
    </>
  );
  return onClick ? (
    <div className="kr-tile kr-click" role="button" tabIndex={0} onClick={onClick}>
      {inner}
    </div>
  ) : (
    <div className="kr-tile">{inner}</div>
  );
}

const last7 = (values: number[]) => values.slice(-7).reduce((a, b) => a + b, 0);
const mmdd = (day: string) => day.slice(5);

/** The day in UTC+8 of a moment, as YYYY-MM-DD. */
export const dayUtc8 = (t: number) => new Date(t + 8 * 3600_000).toISOString().slice(0, 10);

export function KnowledgeReport(props: KnowledgeReportProps) {
  const { detail, onSelect, readOnly, geo } = props;
  const base = detail.base;
  const brand = useBrand();
  const stats = useCachedQuery<ReportStats>(`knowledge:report:${base.id}`, async () => (await api.knowledge.report(base.id)) as ReportStats);
  const refreshStats = stats.refresh;
  const seenRev = useRef(base.rev);
  useEffect(() => {
    if (seenRev.current === base.rev) return;
    seenRev.current = base.rev;
    void refreshStats();
  }, [base.rev, refreshStats]);
  const [range, setRange] = useState<"30" | "all">("30");
  const [exporting, setExporting] = useState(false);
  const [stamp, setStamp] = useState<Date | null>(null);
  const box = useRef<HTMLDivElement>(null);

  const dims = base.dimensions ?? [];
  const cards = cardsOutsideGeo(detail.cards);
  const s = stats.data;
  const rows = dimensionRows(detail, geo.latestScore);
  const growth = s?.growth ?? [];
  const newCards = dailyValues(growth.map((g) => g.cards));
  const newSources = dailyValues(growth.map((g) => g.sources));
  const evidenceTotal = (s?.evidence_by_kind ?? []).reduce((a, e) => a + e.count, 0);
  const statusCount = (st: string) => (s?.sources_by_status ?? []).filter((x) => x.status === st).reduce((a, x) => a + x.count, 0);
  const newest = detail.activity[0]?.at ?? base.updated_at;
  const hasGeo = !!geo.latest?.result;

  const doExport = async () => {
    setExporting(true);
    const now = new Date();
    setStamp(now);
    try {
      await twoFrames();
      await exportPng(() => box.current!, exportFileName(base.name, now));
    } catch (e) {
      toast.error(exportErrorText(e));
    } finally {
      setExporting(false);
      setStamp(null);
    }
  };

  const radar = useMemo(() => {
    const withValue = rows.filter((r) => r.coverage !== null);
    return {
      legend: { top: 0 },
      tooltip: { trigger: "item" },
      radar: { indicator: withValue.map((r) => ({ name: r.label, max: 100 })), radius: "62%" },
      series: [
        {
          type: "radar",
          data: [
            { name: "覆盖率", value: withValue.map((r) => r.coverage ?? 0) },
            { name: "平均分", value: withValue.map((r) => r.score ?? 0), lineStyle: { type: "dashed" } },
          ],
        },
      ],
    };
  }, [rows]);

  const qualityDims = dims.filter((d) => d.key !== GEO_KEY);
  const heat = useMemo(() => {
    const cells = heatCells(detail);
    return {
      tooltip: { position: "top", trigger: "item" },
      grid: { left: 90, right: 20, top: 10, bottom: 60 },
      xAxis: { type: "category", data: SCORE_BANDS.map((b) => b[2]), splitArea: { show: true } },
      yAxis: { type: "category", data: qualityDims.map((d) => d.label), splitArea: { show: true } },
      visualMap: { min: 0, max: Math.max(1, ...cells.map((c) => c[2])), calculable: false, orient: "horizontal", left: "center", bottom: 0, inRange: { color: ["#eef1ff", "#6f5bff"] } },
      series: [{ type: "heatmap", data: cells, label: { show: true } }],
    };
  }, [detail, qualityDims]);

  const bandCounts = SCORE_BANDS.map((_, i) => cards.filter((c) => bandOf(c.score ?? 0) === i).length);
  const lowest = [...cards].sort((a, b) => (a.score ?? 0) - (b.score ?? 0)).slice(0, 10);
  const shownGrowth = range === "30" ? growth.slice(-30) : growth;
  const growthOffset = growth.length - shownGrowth.length;

  const gapRows: { key: string; item: string; dim: string; kind: "gap" | "stale"; card?: Card }[] = [
    ...detail.gaps.map((g) => ({ key: `g:${g.dimension}:${g.item}`, item: g.item, dim: g.dimension, kind: "gap" as const })),
    ...detail.stale
      .map((id) => detail.cards.find((c) => c.id === id))
      .filter((c): c is Card => !!c)
      .map((c) => ({ key: `s:${c.id}`, item: c.title, dim: c.dimension, kind: "stale" as const, card: c })),
  ];
  const dimLabel = (key: string) => dims.find((d) => d.key === key)?.label ?? key;
  const research = async (items?: string[]) => {
    await api.knowledge.research(base.id, items);
    props.onChanged();
  };

  return (
    <div className="kr-wrap">
      <div className="kr-toolbar">
        <Button size="sm" variant="outline" loading={exporting} onClick={() => void doExport()}>
          导出报表
        </Button>
      </div>
      <div ref={box} className="kr-report" data-exporting={exporting ? "" : undefined}>
        {stamp && (
          <header className="kr-export-head">
            <h2>{base.name}</h2>
          </header>
        )}
        <Section title="总览">
          <div className="kr-tiles">
            <Tile label="完整度" value={Math.round(base.completeness ?? 0)} />
            <Tile label="认知卡" value={cards.length} below={growth.length ? `近 7 日 +${last7(newCards)}` : undefined} />
            <Tile label="资料" value={base.sources ?? s?.sources_by_kind?.reduce((a, k) => a + k.count, 0) ?? 0} below={growth.length ? `近 7 日 +${last7(newSources)}` : undefined} />
            <Tile label="待补缺口" value={detail.gaps.length} tone={detail.gaps.length > 0 ? "warning" : undefined} />
            <Tile label="过期卡" value={detail.stale.length} tone={detail.stale.length > 0 ? "warning" : undefined} />
            {hasGeo && <Tile label="GEO 评分" value={rounded(num(geo.latest?.score))} below={changeText(num(geo.latest?.score), num(geo.previous?.score))} />}
            <Tile label="最近更新" value={relativeTime(newest) || "—"} />
            <Tile label="平均完整度" value={rounded(mean(cards.map((c) => c.completeness ?? 0)))} />
            <Tile label="平均可信度" value={rounded(mean(cards.map((c) => c.confidence ?? 0)))} />
            <Tile label="平均新鲜度" value={rounded(mean(cards.map((c) => c.freshness ?? 0)))} />
            <Tile label="平均分" value={rounded(mean(cards.map((c) => c.score ?? 0)))} />
            {s && (
              <>
                <Tile label="提炼中" value={statusCount("pending") + statusCount("refining")} />
                <Tile label="提炼失败" value={statusCount("failed")} />
                <Tile label="出处" value={evidenceTotal} />
              </>
            )}
          </div>
        </Section>
        <Section title="维度覆盖">
          {showRadar(rows) ? (
            <RawChart option={radar} height={320} label="各维度覆盖与分数" />
          ) : (
            <div className="kr-tiles">
              <Tile label="事项覆盖" value={`${rows.reduce((a, r) => a + r.covered, 0)}/${rows.reduce((a, r) => a + r.items, 0)}`} />
              <Tile label="完整度" value={Math.round(base.completeness ?? 0)} />
            </div>
          )}
          <table className="kg-table">
            <thead>
              <tr>
                <th>维度</th>
                <th>覆盖率</th>
                <th>认知卡</th>
                <th>平均分</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.key} className="kr-click" onClick={() => onSelect(r.key === GEO_KEY ? "geo:overview" : `dim:${r.key}`)}>
                  <td>
                    <span className="kg-dot" style={{ background: dimensionColor(dims, r.key) }} /> {r.label}
                  </td>
                  <td>
                    <span className="kg-bar">
                      <span style={{ width: `${r.coverage ?? 0}%`, background: dimensionColor(dims, r.key) }} />
                    </span>{" "}
                    {r.coverage === null ? "—" : `${r.coverage}${r.key === GEO_KEY ? "分" : "%"}`}
                  </td>
                  <td>{r.cards}</td>
                  <td>{rounded(r.score)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <ChecklistChips detail={detail} onSelect={onSelect} />
        </Section>
        {hasGeo && <GeoReportSection geo={geo} base={base} readOnly={readOnly} research={research} onGeoView={props.onGeoView} />}
        <Section title="认知质量">
          <div className="kr-grid">
            <ChartCell
              title="分数分布"
              option={{
                xAxis: { type: "category", data: SCORE_BANDS.map((b) => b[2]) },
                yAxis: { type: "value", minInterval: 1 },
                series: [{ type: "bar", data: bandCounts.map((v, i) => ({ value: v, itemStyle: { color: i >= 3 ? "#30a46c" : i >= 2 ? "#6f5bff" : "#f5a524" } })) }],
              }}
            />
            <ChartCell title="维度 × 分数段" height={Math.max(200, 60 + qualityDims.length * 36)} option={heat} />
            <ChartCell
              title="各维度三项分"
              option={{
                legend: { top: 0 },
                xAxis: { type: "category", data: qualityDims.map((d) => d.label) },
                yAxis: { type: "value", min: 0, max: 100 },
                series: (
                  [
                    ["完整度", "completeness"],
                    ["可信度", "confidence"],
                    ["新鲜度", "freshness"],
                  ] as const
                ).map(([name, key]) => ({
                  name,
                  type: "bar",
                  data: qualityDims.map((d) => Math.round(mean(cards.filter((c) => c.dimension === d.key).map((c) => c[key] ?? 0)) ?? 0)),
                })),
              }}
            />
            <ChartCell
              title="完整度 × 可信度"
              option={{
                tooltip: { trigger: "item" },
                xAxis: { type: "value", min: 0, max: 100, name: "完整度" },
                yAxis: { type: "value", min: 0, max: 100, name: "可信度" },
                series: qualityDims.map((d) => ({
                  name: d.label,
                  type: "scatter",
                  itemStyle: { color: dimensionColor(dims, d.key) },
                  data: cards.filter((c) => c.dimension === d.key).map((c) => ({ value: [c.completeness ?? 0, c.confidence ?? 0], name: c.title, symbolSize: 6 + ((c.score ?? 0) / 100) * 14 })),
                })),
              }}
            />
          </div>
          {lowest.length > 0 && (
            <>
              <h4>分数最低的认知卡</h4>
              <table className="kg-table">
                <thead>
                  <tr>
                    <th>认知卡</th>
                    <th>完整度</th>
                    <th>可信度</th>
                    <th>新鲜度</th>
                    <th>出处</th>
                    <th>总分</th>
                  </tr>
                </thead>
                <tbody>
                  {lowest.map((c) => (
                    <tr key={c.id} className="kr-click" onClick={() => onSelect(c.id)}>
                      <td>{c.title}</td>
                      <td>{rounded(num(c.completeness))}</td>
                      <td>{rounded(num(c.confidence))}</td>
                      <td className={(c.freshness ?? 100) < 40 ? "kr-warning" : undefined}>{rounded(num(c.freshness))}</td>
                      <td>{c.sources?.length ?? 0}</td>
                      <td>{rounded(num(c.score))}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </>
          )}
        </Section>
        {growth.length > 0 && (
          <Section
            title="增长趋势"
            extra={
              <span className="kg-chips" data-export-skip="">
                <Chip pressed={range === "30"} onClick={() => setRange("30")}>
                  近30日
                </Chip>
                <Chip pressed={range === "all"} onClick={() => setRange("all")}>
                  全部
                </Chip>
              </span>
            }
          >
            <RawChart
              height={260}
              label="增长趋势"
              option={{
                legend: { top: 0 },
                xAxis: { type: "category", data: shownGrowth.map((g) => mmdd(g.day)) },
                yAxis: [{ type: "value" }, { type: "value" }],
                series: [
                  { name: "认知卡（累计）", type: "line", data: shownGrowth.map((g) => g.cards) },
                  { name: "资料（累计）", type: "line", data: shownGrowth.map((g) => g.sources) },
                  { name: "新增卡", type: "bar", yAxisIndex: 1, data: newCards.slice(growthOffset) },
                  { name: "新增资料", type: "bar", yAxisIndex: 1, data: newSources.slice(growthOffset) },
                ],
              }}
            />
          </Section>
        )}
        {s && (s.sources_by_kind ?? []).length > 0 && <SourcesSection s={s} />}
        {gapRows.length > 0 && (
          <Section title="缺口与过期" extra={!readOnly && detail.gaps.length > 0 ? <ResearchButton label="全部补齐" run={() => research()} /> : undefined}>
            <RawChart
              label="各维度缺口与过期"
              option={{
                legend: { top: 0 },
                xAxis: { type: "category", data: qualityDims.map((d) => d.label) },
                yAxis: { type: "value", minInterval: 1 },
                series: [
                  { name: "缺口", type: "bar", stack: "x", data: qualityDims.map((d) => detail.gaps.filter((g) => g.dimension === d.key).length) },
                  { name: "过期", type: "bar", stack: "x", data: qualityDims.map((d) => gapRows.filter((r) => r.kind === "stale" && r.dim === d.key).length) },
                ],
              }}
            />
            <h4>清单</h4>
            <table className="kg-table">
              <thead>
                <tr>
                  <th>事项</th>
                  <th>类型</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {gapRows.map((r) => (
                  <tr key={r.key} className="kr-click" onClick={() => onSelect(r.card ? r.card.id : `dim:${r.dim}`)}>
                    <td>
                      {r.item} <span className="kg-muted">{dimLabel(r.dim)}</span>
                    </td>
                    <td>{r.kind === "gap" ? "缺口" : `过期 新鲜度 ${Math.round(r.card?.freshness ?? 0)}`}</td>
                    <td onClick={(e) => e.stopPropagation()}>{!readOnly && <ResearchButton run={() => research([r.item])} />}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Section>
        )}
        {stamp && (
          <footer className="kr-export-foot">
            <BrandMark size={20} />
            <span>{brand.name}</span>
            <span>{base.name}</span>
            {brand.website && <span>{brand.website}</span>}
            <span>{exportStamp(stamp)}</span>
          </footer>
        )}
      </div>
    </div>
  );
}

function PlatformRow({ label, now, before, strong }: { label: string; now: Obj; before: Obj; strong?: boolean }) {
  const cell = (key: string, kind: MetricKind) => {
    const v = kind === "pct" ? percent(now[key]) : num(now[key]);
    const b = kind === "pct" ? percent(before[key]) : num(before[key]);
    const text = metricText(metricValue(now, key, kind), kind);
    const change = changeText(v, b);
    return (
      <td key={key}>
        {text} {change && <small className="kg-muted">{change}</small>}
      </td>
    );
  };
  return (
    <tr className={strong ? "kr-strong" : undefined}>
      <td>{label}</td>
      {PLATFORM_COLUMNS.map((c) => cell(c.key, c.kind))}
    </tr>
  );
}

/** The columns of the per-tag table after the tag itself. */
const TAG_COLUMNS: { key: string; label: string; kind: MetricKind }[] = [
  { key: "score", label: "评分", kind: "raw" },
  { key: "mention_rate", label: "提及率", kind: "pct" },
  { key: "top_rate", label: "首推率", kind: "pct" },
  { key: "avg_rank", label: "排名", kind: "rank" },
  { key: "answered", label: "回答", kind: "raw" },
];

/** "按标签": bars of score, mention and top rate per tag, then the same tags as a table; tags by score, highest first. */
function TagSection({ byTag }: { byTag: Obj }) {
  const tags = Object.entries(byTag)
    .map(([tag, m]) => [tag, obj(m)] as const)
    .sort(([, a], [, b]) => (num(b.score) ?? 0) - (num(a.score) ?? 0));
  return (
    <>
      <h4>按标签</h4>
      <RawChart
        label="按标签"
        option={{
          legend: { top: 0 },
          xAxis: { type: "category", data: tags.map(([t]) => t) },
          yAxis: { type: "value", min: 0, max: 100 },
          series: [
            { name: "评分", type: "bar", data: tags.map(([, m]) => num(m.score) ?? 0) },
            { name: "提及率", type: "bar", data: tags.map(([, m]) => percent(m.mention_rate) ?? 0) },
            { name: "首推率", type: "bar", data: tags.map(([, m]) => percent(m.top_rate) ?? 0) },
          ],
        }}
      />
      <h4>按标签明细</h4>
      <table className="kg-table" aria-label="按标签明细">
        <thead>
          <tr>
            <th>标签</th>
            {TAG_COLUMNS.map((c) => (
              <th key={c.key}>{c.label}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {tags.map(([tag, m]) => (
            <tr key={tag}>
              <td>{tag}</td>
              {TAG_COLUMNS.map((c) => (
                <td key={c.key}>{metricText(metricValue(m, c.key, c.kind), c.kind)}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function changeText(now: number | null, before: number | null): string | undefined {
  if (now === null || before === null) return undefined;
  const d = Math.round(now - before);
  return d > 0 ? `+${d}` : d === 0 ? "持平" : String(d);
}

function ChecklistChips({ detail, onSelect }: { detail: Detail; onSelect: (id: string | null) => void }) {
  const dims = (detail.base.dimensions ?? []).filter((d) => (d.checklist ?? []).length > 0);
  if (!dims.length) return null;
  let covered = 0;
  let open = 0;
  const groups = dims.map((d) => ({
    d,
    items: d.checklist!.map((item) => {
      const gap = detail.gaps.some((g) => g.dimension === d.key && g.item === item);
      const card = detail.cards.find((c) => c.covers?.includes(item));
      if (gap) open++;
      else covered++;
      return { item, gap, card };
    }),
  }));
  return (
    <div className="kr-checklist">
      <h4>
        清单事项 <TagChip color="green">已覆盖 {covered}</TagChip> <TagChip color="orange">缺口 {open}</TagChip>
      </h4>
      {groups.map(({ d, items }) => (
        <div key={d.key} className="kg-chips">
          <strong>{d.label}</strong>
          {items.map(({ item, gap, card }) => (
            <span
              key={item}
              role="button"
              tabIndex={0}
              className={`kr-item ${gap ? "gap" : "covered"}`}
              title={card?.title}
              onClick={() => onSelect(gap || !card ? `dim:${d.key}` : card.id)}
            >
              {gap ? "!" : "✓"} {item}
            </span>
          ))}
        </div>
      ))}
    </div>
  );
}

function SourcesSection({ s }: { s: ReportStats }) {
  const kinds = s.sources_by_kind ?? [];
  const statuses = s.sources_by_status ?? [];
  const jobs = s.jobs ?? {};
  const now = Date.now();
  const days = Array.from({ length: 30 }, (_, i) => dayUtc8(now - (29 - i) * 86_400_000));
  const uploadKinds = [...new Set((s.uploads ?? []).map((u) => u.kind))];
  const kindLabel = (k: string) => SOURCE_KIND_LABEL[k] ?? "其它";
  return (
    <Section title="资料来源">
      <div className="kr-grid">
        <ChartCell title="类型占比" option={{ tooltip: { trigger: "item" }, series: [{ type: "pie", radius: ["45%", "70%"], data: kinds.map((k) => ({ name: kindLabel(k.kind), value: k.count })) }] }} />
        <ChartCell
          title="提炼状态"
          height={120}
          option={{
            legend: { top: 0 },
            xAxis: { type: "value" },
            yAxis: { type: "category", data: [""] },
            series: statuses.map((st) => ({ name: SOURCE_STATUS[st.status]?.label ?? st.status, type: "bar", stack: "s", data: [st.count] })),
          }}
        >
          <div className="kr-tiles">
            <Tile label="提炼完成" value={jobs.done ?? 0} below={typeof jobs.avg_secs === "number" ? `平均 ${durationText(jobs.avg_secs)}` : undefined} />
            <Tile label="提炼失败" value={jobs.failed ?? 0} below={(jobs.waiting ?? 0) > 0 ? `排队与进行中 ${jobs.waiting}` : undefined} />
          </div>
        </ChartCell>
        <ChartCell
          title="近 30 日新增资料"
          option={{
            legend: { top: 0 },
            xAxis: { type: "category", data: days.map(mmdd) },
            yAxis: { type: "value", minInterval: 1 },
            series: uploadKinds.map((k) => ({ name: kindLabel(k), type: "bar", stack: "u", data: days.map((d) => (s.uploads ?? []).filter((u) => u.kind === k && u.day === d).reduce((a, u) => a + u.count, 0)) })),
          }}
        />
        <ChartCell
          title="出处来自哪类资料"
          option={{ xAxis: { type: "value", minInterval: 1 }, yAxis: { type: "category", data: (s.evidence_by_kind ?? []).map((e) => kindLabel(e.kind)) }, series: [{ type: "bar", data: (s.evidence_by_kind ?? []).map((e) => e.count) }] }}
        />
      </div>
      {(s.top_sources ?? []).length > 0 && (
        <>
          <h4>贡献认知卡最多的资料</h4>
          <table className="kg-table">
            <thead>
              <tr>
                <th>资料</th>
                <th>类型</th>
                <th>提炼出</th>
              </tr>
            </thead>
            <tbody>
              {s.top_sources!.map((t) => (
                <tr key={t.id}>
                  <td>{t.name}</td>
                  <td>{kindLabel(t.kind)}</td>
                  <td>{t.cards}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </Section>
  );
}

const CELL: Record<string, [string, string]> = {
  top: ["第 1 / 首推", "#30a46c"],
  high: ["第 2–3", "#6fcf97"],
  mention: ["提到", "#a7e3bf"],
  rivals: ["只提到竞品", "#f5a524"],
  none: ["都没提到", "#d0d4dc"],
  refused: ["拒答", "#9aa0aa"],
  failed: ["失败", "#e5484d"],
};

const SENTIMENT_COLOR: Record<string, string> = { 正面: "#4FD1A5", 中性: "#9AA3AF", 负面: "#F26D7D" };

/** Horizontal bars per category, one stacked series per entry. */
function stackedBars(categories: string[], series: { name: string; data: number[]; color?: string }[]) {
  return {
    legend: { top: 0 },
    grid: { top: 32, left: 8, containLabel: true },
    xAxis: { type: "value", minInterval: 1 },
    yAxis: { type: "category", data: categories, inverse: true },
    series: series.map((x) => ({ name: x.name, type: "bar", stack: "s", data: x.data, ...(x.color ? { itemStyle: { color: x.color } } : {}) })),
  };
}
const barsHeight = (n: number) => Math.max(160, 40 + n * 28);

/** Horizontal stacked sentiment bars per topic. */
function themeOption(t: ReturnType<typeof themeBars>) {
  return stackedBars(t.topics, [
    { name: "正面", data: t.positive, color: SENTIMENT_COLOR.正面 },
    { name: "中性", data: t.neutral, color: SENTIMENT_COLOR.中性 },
    { name: "负面", data: t.negative, color: SENTIMENT_COLOR.负面 },
  ]);
}

/** A chart under a title that opens the matching GEO view. */
function GeoChart({ title, view, height, option, onGeoView, children }: { title: string; view: string; height: number; option: Parameters<typeof RawChart>[0]["option"]; onGeoView: (v: string) => void; children?: ReactNode }) {
  return (
    <>
      <h4 className="kr-click" onClick={() => onGeoView(view)}>
        {title}
      </h4>
      <RawChart height={height} label={title} option={option} />
      {children}
    </>
  );
}

function cellKind(a: { status?: string; mentioned?: boolean; rank?: number | null; recommended?: boolean }, outcome: string): string {
  if (outcome === "refused" || outcome === "failed" || outcome === "rivals" || outcome === "none") return outcome;
  if (a.rank === 1 || a.recommended) return "top";
  if (a.rank === 2 || a.rank === 3) return "high";
  return "mention";
}

function GeoReportSection({ geo, base, readOnly, research, onGeoView }: { geo: GeoState; base: Detail["base"]; readOnly: boolean; research: (items?: string[]) => Promise<void>; onGeoView: (v: string) => void }) {
  const result = obj(geo.latest?.result);
  const overall = obj(result.overall);
  const before = obj(obj(geo.previous?.result).overall);
  const layers = obj(result.layers);
  const names = brandNames(geo.settings, result as never, base.subject || base.name);
  const platforms = sortPlatforms(geo.answers.map((a) => a.platform ?? "").filter(Boolean));
  const outcomes = geo.answers.map((a) => answerOutcome(a, names.ours));
  const history = arr(geo.overview?.history).filter((h) => h.finished_at);
  const ring = (
    [
      ["us", "提到我们"],
      ["rivals", "只提到竞品"],
      ["none", "都没提到"],
      ["refused", "拒答"],
      ["failed", "失败"],
    ] as const
  ).map(([k, name]) => ({ name, value: outcomes.filter((o) => o === k).length }));
  const platformOption = useMemo(() => {
    const { labels, series } = platformComparison(result.platforms);
    return { legend: { top: 0 }, grid: { top: 32 }, xAxis: { type: "category", data: labels }, yAxis: { type: "value", min: 0, max: 100 }, series: series.map((x) => ({ ...x, type: "bar" })) };
  }, [result.platforms]);
  const mentionOption = useMemo(() => {
    const m = mentionAndTop(leaderboardOf(result, base.subject || base.name), 10);
    return {
      legend: { top: 0 },
      grid: { top: 32 },
      xAxis: { type: "category", data: m.names },
      yAxis: { type: "value", minInterval: 1 },
      series: [
        { name: "提及", type: "bar", data: m.mentions },
        { name: "首推", type: "bar", data: m.tops },
      ],
    };
  }, [result, base.subject, base.name]);
  const ownershipOption = useMemo(() => {
    const { kinds, series } = sourceOwnership(result.sources);
    return {
      legend: { top: 0 },
      grid: { top: 32 },
      xAxis: { type: "category", data: kinds },
      yAxis: { type: "value", minInterval: 1 },
      series: series.map((x) => ({ name: x.name, data: x.data, type: "bar", stack: "owner" })),
    };
  }, [result.sources]);
  const cites = citationMentions(result.sources);
  const citesOption = useMemo(
    () => ({
      tooltip: { trigger: "item" },
      series: [
        {
          type: "pie",
          radius: ["45%", "70%"],
          data: [
            { name: "我方", value: cites.us },
            { name: "竞品", value: cites.rivals },
            { name: "都没有", value: cites.neither },
          ],
        },
      ],
    }),
    [cites.us, cites.rivals, cites.neither],
  );
  const ourThemes = useMemo(() => themeBars(result.themes, true), [result.themes]);
  const ourThemesOption = useMemo(() => themeOption(ourThemes), [ourThemes]);
  const rivalThemes = useMemo(() => themeBars(result.themes, false), [result.themes]);
  const rivalThemesOption = useMemo(() => themeOption(rivalThemes), [rivalThemes]);
  const cited = useMemo(() => citedSites(result.sources, 10), [result.sources]);
  const citedOption = useMemo(
    () =>
      stackedBars(cited.sites, [
        { name: "我方", data: cited.us },
        { name: "竞品", data: cited.rivals },
        { name: "都没有", data: cited.neither },
      ]),
    [cited],
  );
  const gapBars = useMemo(() => gapSites(result.gaps, 10), [result.gaps]);
  const gapOption = useMemo(() => stackedBars(gapBars.sites, [{ name: "引竞品", data: gapBars.counts, color: "#f5a524" }]), [gapBars]);
  const impressions = useMemo(() => impressionCounts(result.impressions), [result.impressions]);
  const impressionOption = useMemo(
    () => ({ tooltip: { trigger: "item" }, legend: { bottom: 0 }, series: [{ type: "pie", radius: ["45%", "70%"], data: impressions.map((i) => ({ ...i, itemStyle: { color: SENTIMENT_COLOR[i.name] } })) }] }),
    [impressions],
  );
  const described = useMemo(() => descriptionsByPlatform(result.descriptions), [result.descriptions]);
  const describedOption = useMemo(() => stackedBars(described.labels, described.series.map((x) => ({ ...x, color: SENTIMENT_COLOR[x.name] }))), [described]);
  const points = useMemo(() => pointBars(result.points), [result.points]);
  const pointOption = useMemo(
    () =>
      stackedBars(points.claims, [
        { name: "采用", data: points.adopted, color: "#4FD1A5" },
        { name: "说反", data: points.contradicted, color: "#F26D7D" },
        { name: "未提", data: points.missing, color: "#9AA3AF" },
      ]),
    [points],
  );
  const board = leaderboardOf(result, base.subject || base.name);
  const suggested = useMemo(
    () =>
      suggestedBrands(
        result.suggested,
        (geo.settings?.competitors ?? []).map((c) => c.name),
        geo.settings?.ignored ?? [],
      ),
    [result.suggested, geo.settings],
  );
  const suggestedOption = useMemo(() => stackedBars(suggested.map((x) => x.name), [{ name: "提及", data: suggested.map((x) => x.mentions) }]), [suggested]);
  const actionList = useMemo(() => actionsOf(result), [result]);
  const actions = useMemo(() => actionGroups(actionList), [actionList]);
  const actionOption = useMemo(() => {
    const groups = actions;
    const kinds = [...new Set(actionList.map((a) => a.kind))];
    return stackedBars(
      groups.map((g) => g.name),
      kinds.map((k) => ({ name: ACTION_KIND[k]?.[0] ?? k, data: groups.map((g) => g.items.filter((a) => a.kind === k).length) })),
    );
  }, [actionList, actions]);
  const descriptions = arr(result.descriptions);
  const gapList = gapQuestions(result);
  const tile = (label: string, key: string, view: string, kind: "pct" | "rank" | "raw") => {
    const v = kind === "pct" ? percent(overall[key]) : num(overall[key]);
    const b = kind === "pct" ? percent(before[key]) : num(before[key]);
    return <Tile key={key} label={label} value={v === null ? "—" : kind === "pct" ? `${v}%` : kind === "rank" ? rankText(v) : Math.round(v)} below={changeText(v, b)} onClick={() => onGeoView(view)} />;
  };
  return (
    <Section title="GEO 表现">
      <div className="kr-tiles">
        <Tile label="综合评分" value={rounded(num(geo.latest?.score))} below={changeText(num(geo.latest?.score), num(geo.previous?.score))} onClick={() => onGeoView("overview")} />
        {(
          [
            ["brand", "brand_score", "点名"],
            ["source", "source_score", "信源"],
            ["claim", "claim_score", "说法"],
          ] as const
        )
          .filter(([flag, key]) => layers[flag] !== false && num(overall[key]) !== null)
          .map(([, key, label]) => (
            <Tile key={key} label={label} value={Math.round(overall[key] as number)} below={changeText(num(overall[key]), num(before[key]))} />
          ))}
        {tile("提及率", "mention_rate", "answers", "pct")}
        {tile("首推率", "top_rate", "answers", "pct")}
        {tile("平均排名", "avg_rank", "questions", "rank")}
        {tile("声量占比", "share", "competitors", "pct")}
        {tile("情感", "sentiment", "perception", "raw")}
        {tile("引用率", "citation_rate", "sources", "pct")}
      </div>
      {arr<string>(result.summary).length > 0 && (
        <>
          <h4 className="kr-click" onClick={() => onGeoView("overview")}>
            结论
          </h4>
          <ul>
            {arr<string>(result.summary).map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </>
      )}
      <div className="kr-grid">
        {history.length >= 1 && <ChartCell title="评分趋势" option={trendOption(history, "")} />}
        <div>
          <h4>名次分布</h4>
          <RankBars dist={obj(result.rank_dist)} />
        </div>
        {geo.answers.length > 0 && <ChartCell title="回答构成" option={{ tooltip: { trigger: "item" }, series: [{ type: "pie", radius: ["45%", "70%"], data: ring }] }} />}
      </div>
      {Object.keys(obj(result.platforms)).length > 0 && (
        <div>
          <h4 className="kr-click" onClick={() => onGeoView("overview")}>
            各平台对比
          </h4>
          <RawChart height={220} label="各平台对比" option={platformOption} />
        </div>
      )}
      <h4 className="kr-click" onClick={() => onGeoView("overview")}>
        各平台明细
      </h4>
      <table className="kg-table">
        <PlatformTableHead full />
        <tbody>
          <PlatformRow label="全部平台" strong now={overall} before={before} />
          {sortPlatforms(Object.keys(obj(result.platforms))).map((p) => (
            <PlatformRow key={p} label={platformLabel(p)} now={obj(obj(result.platforms)[p])} before={obj(obj(obj(geo.previous?.result).platforms)[p])} />
          ))}
        </tbody>
      </table>
      {Object.keys(obj(result.by_tag)).length > 0 && <TagSection byTag={obj(result.by_tag)} />}
      {leaderboardOf(result, base.subject || base.name).length > 1 && (
        <>
          <h4 className="kr-click" onClick={() => onGeoView("competitors")}>
            声量占比
          </h4>
          <RawChart height={220} label="竞品声量占比" option={shareRing(leaderboardOf(result, base.subject || base.name), 7)} />
          <h4 className="kr-click" onClick={() => onGeoView("competitors")}>
            提及与首推
          </h4>
          <RawChart height={220} label="提及与首推" option={mentionOption} />
          <h4 className="kr-click" onClick={() => onGeoView("competitors")}>
            品牌榜
          </h4>
          <BrandBoard board={board} />
        </>
      )}
      {suggested.length > 0 && (
        <GeoChart title="建议竞品" view="competitors" height={barsHeight(suggested.length)} option={suggestedOption} onGeoView={onGeoView} />
      )}
      {geo.answers.length > 0 && (
        <>
          <h4>问题 × 平台</h4>
          <table className="kg-table kr-matrix">
            <QuestionPlatformHead platforms={platforms} />
            <tbody>
              {geo.questions.map((q) => (
                <tr key={q.id ?? q.text}>
                  <td>{q.text}</td>
                  {platforms.map((p) => {
                    const a = answerFor(geo.answers, q, p);
                    if (!a) return <td key={p}>—</td>;
                    const [label, color] = CELL[cellKind(a, answerOutcome(a, names.ours))];
                    return (
                      <td key={p}>
                        <span role="button" tabIndex={0} className="kr-cell" style={{ background: color }} title={label} onClick={() => (openGeoAnswer(a.id), onGeoView("answers"))}>
                          {label}
                        </span>
                      </td>
                    );
                  })}
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
      {arr(result.sources).length > 0 && (
        <div className="kr-grid">
          <div>
            <h4 className="kr-click" onClick={() => onGeoView("sources")}>
              信源类型与归属
            </h4>
            <RawChart height={220} label="信源类型与归属" option={ownershipOption} />
          </div>
          <div>
            <h4 className="kr-click" onClick={() => onGeoView("sources")}>
              引用里提到谁
            </h4>
            <div className="kr-tiles">
              <Tile label="站点" value={cites.sites} onClick={() => onGeoView("sources")} />
              <Tile label="被引用的站点" value={cites.cited} onClick={() => onGeoView("sources")} />
              <Tile label="只引竞品的站点" value={cites.rivalsOnly} tone={cites.rivalsOnly > 0 ? "warning" : undefined} onClick={() => onGeoView("sources")} />
            </div>
            {cites.us + cites.rivals + cites.neither > 0 && <RawChart height={200} label="引用里提到谁" option={citesOption} />}
          </div>
        </div>
      )}
      {cited.sites.length > 0 && (
        <GeoChart title="被引用的站点" view="sources" height={barsHeight(cited.sites.length)} option={citedOption} onGeoView={onGeoView} />
      )}
      {gapBars.sites.length > 0 && (
        <GeoChart title="信源缺口" view="sources" height={barsHeight(gapBars.sites.length)} option={gapOption} onGeoView={onGeoView} />
      )}
      {impressions.some((i) => i.value > 0) && (
        <GeoChart title="AI 对我们的印象" view="perception" height={220} option={impressionOption} onGeoView={onGeoView} />
      )}
      {ourThemes.topics.length > 0 && (
        <GeoChart title="说我们什么" view="perception" height={barsHeight(ourThemes.topics.length)} option={ourThemesOption} onGeoView={onGeoView} />
      )}
      {rivalThemes.topics.length > 0 && (
        <GeoChart title="说竞品什么" view="perception" height={barsHeight(rivalThemes.topics.length)} option={rivalThemesOption} onGeoView={onGeoView} />
      )}
      {descriptions.length > 0 && (
        <GeoChart title="AI 怎么描述我们" view="perception" height={barsHeight(described.labels.length)} option={describedOption} onGeoView={onGeoView}>
          <ul>
            {descriptions.slice(0, 5).map((d, i) => (
              <li key={i}>
                <Highlighted text={String(d.text ?? "")} names={names} /> <span className="kg-muted">{platformLabel(String(d.platform ?? ""))}</span>
              </li>
            ))}
          </ul>
        </GeoChart>
      )}
      {points.claims.length > 0 && (
        <GeoChart title="核心说法" view="perception" height={barsHeight(points.claims.length)} option={pointOption} onGeoView={onGeoView} />
      )}
      {actions.length > 0 && (
        <>
          <h4 className="kr-click" onClick={() => onGeoView("actions")}>
            行动建议
          </h4>
          <RawChart height={barsHeight(actions.length)} label="行动建议" option={actionOption} />
          {actions.map((g) => (
            <div key={g.priority}>
              <strong>{g.name}</strong>
              <ActionList items={g.items} readOnly={readOnly} research={research} />
            </div>
          ))}
        </>
      )}
      {gapList.length > 0 && (
        <>
          <h4 className="kr-click" onClick={() => onGeoView("actions")}>
            没提到我们的问题
          </h4>
          <GapQuestionList gaps={gapList} readOnly={readOnly} research={research} />
        </>
      )}
    </Section>
  );
}
