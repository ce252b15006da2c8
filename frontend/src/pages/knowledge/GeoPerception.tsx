// The GEO perception: impressions, claim themes, core claims and how the answers describe us.
import { TagChip } from "../../ui/controls";
import { arr, num, type Obj, platformLabel } from "./geo";
import { Highlighted, SENTIMENT } from "./GeoAnswers";

export function PerceptionView({ result, names }: { result: Obj; names: { ours: string[]; rivals: string[] } }) {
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
