// The GEO answers: the list by outcome and one answer's page (text with names
// highlighted, core claims, claims, search words, sources, screenshot).
import { Fragment, useState } from "react";
import { openExternal } from "../../lib/http";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Chip, TagChip } from "../../ui/controls";
import { ScreenshotCard } from "../chat/Cards";
import { answerOutcome, highlightPieces, outcomeShort, platformLabel, sortPlatforms } from "./geo";
import { type Answer, answerTags, type Filter, type GeoState } from "./geoState";
import { isWebUrl } from "./model";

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

export function AnswersView({ geo, filter, names, focus, onFocus }: { geo: GeoState; filter: Filter; names: { ours: string[]; rivals: string[] }; focus: string | null; onFocus: (id: string | null) => void }) {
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

export const SENTIMENT: Record<string, string> = { positive: "正面", neutral: "中性", negative: "负面" };
const POINT_STATUS: Record<string, string> = { adopted: "采用", contradicted: "说反", missing: "未提" };

export const openLink = (url: string | undefined) => {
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

export function ownerChip(owner: string | undefined) {
  if (!owner || owner === "other") return null;
  if (owner === "us") return <TagChip color="blue">我方</TagChip>;
  const name = owner.includes(":") ? owner.slice(owner.indexOf(":") + 1) : "";
  return <TagChip color="orange">{name || "竞品"}</TagChip>;
}
