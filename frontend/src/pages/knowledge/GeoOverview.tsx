// The GEO overview: the score with its layers, the metric tiles, the trend,
// the per-platform table and the rank distribution of the latest check.
import { RawChart } from "../../ui/Chart";
import { clockTime } from "../../ui/formats";
import { arr, type MetricKind, metricText, metricValue, num, type Obj, obj, PLATFORM_COLUMNS, platformLabel, sortPlatforms } from "./geo";
import type { Filter, GeoState } from "./geoState";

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

/** The metrics of the check for the filter: a platform's, a tag's, else the overall ones. */
function filteredMetrics(result: Obj, filter: Filter): Obj {
  if (filter.platform) return obj(obj(result.platforms)[filter.platform]);
  if (filter.tag) return obj(obj(result.by_tag)[filter.tag]);
  return obj(result.overall);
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

export function OverviewView({ geo, filter }: { geo: GeoState; filter: Filter }) {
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
