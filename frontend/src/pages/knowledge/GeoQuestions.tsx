// The GEO questions: the question × platform results of the latest check and
// the question set with its editor.
import { Fragment, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { TagChip, TextInput } from "../../ui/controls";
import { Tooltip } from "../../ui/Tooltip";
import { outcomeShort, platformLabel, PLATFORMS, sortPlatforms, splitTags } from "./geo";
import { ChipField } from "./GeoSettingsView";
import { answerFor, type Filter, type GeoState, type Question } from "./geoState";
import type { Base } from "./model";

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

const MAX_QUESTIONS = 30;

export function QuestionsView({ base, geo, filter, readOnly, onOpen }: { base: Base; geo: GeoState; filter: Filter; readOnly: boolean; onOpen: (id: string) => void }) {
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
