// The GEO actions: the actions by priority and the questions whose answers left us out.
import { Icon } from "../../app/icons";
import { TagChip } from "../../ui/controls";
import { arr, type Obj, obj, platformLabel } from "./geo";
import { actionGroups } from "./geoReport";
import { ResearchButton } from "./panels";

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

export function ActionsView({ result, readOnly, research }: { result: Obj; readOnly: boolean; research: (items: string[]) => Promise<void> }) {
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
