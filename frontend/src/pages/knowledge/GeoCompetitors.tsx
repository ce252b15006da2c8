// The GEO competitors: the brand leaderboard, the share ring, the head-to-head
// with one rival and the suggested competitors to track or ignore.
import { useState } from "react";
import { api } from "../../api";
import type { GeoSettings } from "../../api/types";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { RawChart } from "../../ui/Chart";
import { TagChip } from "../../ui/controls";
import { Tooltip } from "../../ui/Tooltip";
import { arr, metricText, num, type Obj, obj, percent, rankText } from "./geo";
import type { Answer, GeoState } from "./geoState";
import type { Base } from "./model";

export const MAX_COMPETITORS = 20;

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

export function CompetitorsView({ base, geo, readOnly }: { base: Base; geo: GeoState; readOnly: boolean }) {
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
