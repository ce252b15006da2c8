// The GEO sources: the source gaps and the sites the platforms retrieved and cited.
import { TagChip } from "../../ui/controls";
import { arr, num, type Obj, obj, platformLabel } from "./geo";
import { openLink, ownerChip } from "./GeoAnswers";

export function SitesView({ result }: { result: Obj }) {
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
