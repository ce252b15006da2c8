// The output pane's panels of the knowledge page: a card with its evidence,
// versions and relations; a dimension with its cards and gaps; a source; and
// the base overview. Research buttons go idle → busy → done.
import { type ReactNode, useEffect, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { openExternal, openRemoteFile } from "../../lib/http";
import { toast } from "../../lib/toast";
import { Busy, Button } from "../../ui/Busy";
import { DeleteDialog } from "../../ui/Dialogs";
import { Markdown } from "../../ui/Markdown";
import { FailureView, Skeleton, TagChip, TextArea, TextInput } from "../../ui/controls";
import { relativeTime } from "../../ui/formats";
import {
  AUTHOR_LABEL,
  type Card,
  type Detail,
  type Dimension,
  GEO_KEY,
  SOURCE_KIND_ICON,
  SOURCE_KIND_LABEL,
  type SourceRef,
  canOpenSource,
  cardsOf,
  coverage,
  dimensionColor,
  iconOf,
  isWebUrl,
  relatedCards,
  scoreTone,
} from "./model";

export type ResearchState = "idle" | "busy" | "done";

/** "让 AI 去补" / "全部补齐": idle, busy with a spinner, then a tick and no more clicks. */
export function ResearchButton({ label = "让 AI 去补", run }: { label?: string; run: () => Promise<unknown> }) {
  const [state, setState] = useState<ResearchState>("idle");
  if (state === "done") {
    return (
      <span className="kg-research-done" aria-label={`${label}：已提交`}>
        <Icon icon="lucide:check" width={14} height={14} />
      </span>
    );
  }
  return (
    <Button
      size="sm"
      variant="outline"
      loading={state === "busy"}
      onClick={async () => {
        setState("busy");
        try {
          await run();
          setState("done");
        } catch {
          toast.error("补齐失败");
          setState("idle");
        }
      }}
    >
      {label}
    </Button>
  );
}

export const Score = ({ value }: { value: number | null | undefined }) => (
  <span className={`kg-score kg-score-${scoreTone(value)}`}>{typeof value === "number" ? Math.round(value) : "—"}</span>
);

/** Opens a source: a web address outside, else the source's address as a web page or a remote file. */
export async function openSource(source: { id: string; kind?: string; name?: string; url?: string | null }): Promise<void> {
  try {
    if (source.kind === "url" && isWebUrl(source.url)) return await openExternal(source.url);
    if (!canOpenSource(source.kind)) throw new Error("not openable");
    const a = await api.knowledge.sourceUrl(source.id);
    const url = typeof a?.url === "string" ? new URL(a.url, window.location.href).href : "";
    if (!isWebUrl(url)) throw new Error("no address");
    if (source.kind === "url") await openExternal(url);
    else await openRemoteFile(url, source.name ?? "");
  } catch {
    toast.error("打开失败");
  }
}

export interface PanelContext {
  detail: Detail;
  readOnly: boolean;
  onSelect: (id: string | null) => void;
  onChanged: () => void;
  research: (items?: string[]) => Promise<unknown>;
  geoScore: number | null;
  geoRunning: boolean;
  onEditDimensions: () => void;
}

function PanelHead({ icon, color, title, sub, actions }: { icon?: string; color?: string; title: string; sub?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="kg-panel-head">
      {icon && <Icon icon={icon} width={18} height={18} color={color} />}
      <div className="kg-panel-title">
        <h3>{title}</h3>
        {sub && <div className="kg-panel-sub">{sub}</div>}
      </div>
      {actions && <div className="kg-panel-actions">{actions}</div>}
    </header>
  );
}

interface Evidence {
  id: string;
  point?: string;
  quote?: string;
  source?: SourceRef | null;
  created_at?: string;
}
interface Version {
  version: number;
  by?: string;
  source_name?: string;
  created_at?: string;
  title?: string;
  summary?: string;
  body?: string;
}

function SourceLink({ source, known }: { source: SourceRef | null | undefined; known: boolean }) {
  if (!source || !known) return <span className="kg-missing">已删除的资料</span>;
  const openable = canOpenSource(source.kind);
  return openable ? (
    <button type="button" className="kg-link" onClick={() => void openSource(source)}>
      {source.name}
    </button>
  ) : (
    <span>{source.name}</span>
  );
}

export function CardPanel({ card, ctx }: { card: Card; ctx: PanelContext }) {
  const { detail, readOnly } = ctx;
  const dims = detail.base.dimensions ?? [];
  const dim = dims.find((d) => d.key === card.dimension);
  const color = dimensionColor(dims, card.dimension);
  const [info, setInfo] = useState<{ evidence: Evidence[]; versions: Version[] } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState({ title: "", summary: "", body: "" });
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [open, setOpen] = useState<number | null>(null);
  const [tick, setTick] = useState(0);
  const writable = !readOnly && !dim?.fixed;

  useEffect(() => {
    let live = true;
    setError(null);
    api.knowledge
      .card(card.id)
      .then((a) => {
        if (!live) return;
        setInfo({ evidence: Array.isArray(a.evidence) ? (a.evidence as Evidence[]) : [], versions: Array.isArray(a.versions) ? (a.versions as Version[]) : [] });
      })
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [card.id, card.version, tick]);

  const knownSources = new Set(detail.cards.flatMap((c) => (c.sources ?? []).map((s) => s.id)));
  const save = async () => {
    setSaving(true);
    try {
      await api.knowledge.updateCard(card.id, { title: draft.title.trim(), summary: draft.summary.trim(), body: draft.body });
      toast.success("已保存");
      setEditing(false);
      ctx.onChanged();
    } catch {
      toast.error("保存失败");
    } finally {
      setSaving(false);
    }
  };
  const remove = async () => {
    setDeleting(true);
    try {
      await api.knowledge.removeCard(card.id);
      toast.success("已删除");
      setConfirming(false);
      ctx.onSelect(null);
      ctx.onChanged();
    } catch {
      toast.error("删除失败");
    } finally {
      setDeleting(false);
    }
  };
  const restore = async (version: number) => {
    try {
      await api.knowledge.restoreCard(card.id, version);
      toast.success("已恢复");
      ctx.onChanged();
      setTick((t) => t + 1);
    } catch {
      toast.error("恢复失败");
    }
  };

  return (
    <article className="kg-panel" aria-label={card.title}>
      <PanelHead
        icon={iconOf(dim?.icon)}
        color={color}
        title={card.title}
        sub={<span style={{ color }}>{dim?.label ?? card.dimension}</span>}
        actions={
          writable &&
          !editing && (
            <>
              <Button size="icon-sm" variant="ghost" aria-label="编辑" onClick={() => (setDraft({ title: card.title, summary: card.summary ?? "", body: card.body ?? "" }), setEditing(true))}>
                <Icon icon="lucide:pencil" width={14} height={14} />
              </Button>
              <Button size="icon-sm" variant="ghost" aria-label="删除" onClick={() => setConfirming(true)}>
                <Icon icon="lucide:trash-2" width={14} height={14} />
              </Button>
            </>
          )
        }
      />
      {editing ? (
        <div className="kg-form">
          <label>
            标题
            <TextInput value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
          </label>
          <label>
            要点
            <TextArea rows={3} value={draft.summary} onChange={(e) => setDraft({ ...draft, summary: e.target.value })} />
          </label>
          <label>
            正文
            <TextArea rows={10} value={draft.body} onChange={(e) => setDraft({ ...draft, body: e.target.value })} />
          </label>
          <div className="kg-row-end">
            <Button variant="outline" onClick={() => setEditing(false)}>
              取消
            </Button>
            <Button loading={saving} disabled={!draft.title.trim()} onClick={() => void save()}>
              保存
            </Button>
          </div>
        </div>
      ) : (
        <>
          <div className="kg-card-meta">
            <Score value={card.score} />
            <span>版本 {card.version ?? 1}</span>
            <span>{relativeTime(card.updated_at)}</span>
          </div>
          <dl className="kg-three">
            {(
              [
                ["完整度", card.completeness],
                ["可信度", card.confidence],
                ["新鲜度", card.freshness],
              ] as const
            ).map(([label, v]) => (
              <div key={label}>
                <dt>{label}</dt>
                <dd>
                  <Score value={v} />
                </dd>
              </div>
            ))}
          </dl>
          {card.summary && <p className="kg-summary">{card.summary}</p>}
          {(card.covers ?? []).length > 0 && (
            <div className="kg-chips">
              {card.covers!.map((c) => (
                <TagChip key={c} color="green">
                  {c}
                </TagChip>
              ))}
            </div>
          )}
          {card.body && <Markdown text={card.body} />}
        </>
      )}
      <section className="kg-section" aria-label="出处">
        <h4>出处</h4>
        {error ? (
          <FailureView inline error={error} onRetry={() => setTick((t) => t + 1)} />
        ) : !info ? (
          <Skeleton height={40} />
        ) : info.evidence.length ? (
          <ul className="kg-list">
            {info.evidence.map((e) => (
              <li key={e.id}>
                {e.point && <strong>{e.point}</strong>}
                {e.quote && <blockquote>{e.quote}</blockquote>}
                <span className="kg-muted">
                  <SourceLink source={e.source} known={!!e.source && knownSources.has(e.source.id)} /> · {relativeTime(e.created_at)}
                </span>
              </li>
            ))}
          </ul>
        ) : (
          <ul className="kg-list">
            {(card.sources ?? []).map((s) => (
              <li key={s.id}>
                <SourceLink source={s} known />
              </li>
            ))}
          </ul>
        )}
      </section>
      {info && info.versions.length > 0 && (
        <section className="kg-section" aria-label="版本">
          <h4>版本</h4>
          <ul className="kg-list">
            {info.versions.map((v) => (
              <li key={v.version}>
                <button type="button" className="kg-version" aria-expanded={open === v.version} onClick={() => setOpen(open === v.version ? null : v.version)}>
                  <span>v{v.version}</span>
                  <span>{AUTHOR_LABEL[v.by ?? ""] ?? v.by}</span>
                  {v.source_name && <span className="kg-muted">{v.source_name}</span>}
                  <span className="kg-muted">{relativeTime(v.created_at)}</span>
                </button>
                {open === v.version && (
                  <div className="kg-version-body">
                    <strong>{v.title}</strong>
                    {v.summary && <p>{v.summary}</p>}
                    {v.body && <Markdown text={v.body} />}
                    {v.version !== card.version && !readOnly && (
                      <Button size="sm" variant="outline" onClick={() => void restore(v.version)}>
                        恢复到这一版
                      </Button>
                    )}
                  </div>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}
      <Related card={card} ctx={ctx} />
      <DeleteDialog
        open={confirming}
        title="删除认知卡"
        name={card.title}
        loading={deleting}
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
    </article>
  );
}

function Related({ card, ctx }: { card: Card; ctx: PanelContext }) {
  const list = relatedCards(card, ctx.detail.cards);
  if (!list.length) return null;
  return (
    <section className="kg-section" aria-label="关联">
      <h4>关联</h4>
      <ul className="kg-list">
        {list.map((c) => (
          <li key={c.id}>
            <button type="button" className="kg-link" onClick={() => ctx.onSelect(c.id)}>
              {c.title}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function CardRows({ cards, dims, onSelect }: { cards: Card[]; dims: Dimension[]; onSelect: (id: string) => void }) {
  return (
    <ul className="kg-list">
      {cards.map((c) => (
        <li key={c.id}>
          <button type="button" className="kg-row" onClick={() => onSelect(c.id)}>
            <span className="kg-dot" style={{ background: dimensionColor(dims, c.dimension) }} />
            <span className="kg-row-title">{c.title}</span>
            <Score value={c.score} />
          </button>
        </li>
      ))}
    </ul>
  );
}

export function DimensionPanel({ dim, ctx }: { dim: Dimension; ctx: PanelContext }) {
  const { detail } = ctx;
  const dims = detail.base.dimensions ?? [];
  const color = dimensionColor(dims, dim.key);
  const cards = cardsOf(detail.cards, dim.key);
  const gaps = detail.gaps.filter((g) => g.dimension === dim.key);
  return (
    <article className="kg-panel" aria-label={dim.label}>
      <PanelHead icon={iconOf(dim.icon)} color={color} title={dim.label} sub={dim.side === "market" ? "外部" : "自己"} />
      {(dim.checklist ?? []).length > 0 && (
        <p className="kg-coverage">
          覆盖 <strong>{coverage(dim, detail.cards, detail.gaps)}%</strong>
        </p>
      )}
      <section className="kg-section" aria-label="认知卡">
        <h4>认知卡</h4>
        {cards.length ? <CardRows cards={cards} dims={dims} onSelect={ctx.onSelect} /> : <p className="kg-muted">还没有认知卡</p>}
      </section>
      {gaps.length > 0 && (
        <section className="kg-section" aria-label="缺口">
          <h4>缺口</h4>
          <ul className="kg-list">
            {gaps.map((g) => (
              <li key={g.item} className="kg-gap">
                <span>{g.item}</span>
                {!ctx.readOnly && <ResearchButton run={() => ctx.research([g.item])} />}
              </li>
            ))}
          </ul>
        </section>
      )}
    </article>
  );
}

export function SourcePanel({ source, ctx }: { source: { id: string; kind?: string; name?: string; feeds: string[] }; ctx: PanelContext }) {
  const cards = ctx.detail.cards.filter((c) => source.feeds.includes(c.id));
  return (
    <article className="kg-panel" aria-label={source.name ?? "资料"}>
      <PanelHead icon={SOURCE_KIND_ICON[source.kind ?? ""] ?? "lucide:file-text"} title={source.name ?? ""} sub={SOURCE_KIND_LABEL[source.kind ?? ""] ?? source.kind} />
      {canOpenSource(source.kind) && (
        <Button size="sm" variant="outline" onClick={() => void openSource(source)}>
          打开
        </Button>
      )}
      <section className="kg-section" aria-label="提炼出">
        <h4>提炼出</h4>
        <CardRows cards={cards} dims={ctx.detail.base.dimensions ?? []} onSelect={ctx.onSelect} />
      </section>
    </article>
  );
}

/** The value of a dimension's overview row: GEO's latest score, else the coverage. */
export function dimensionValue(dim: Dimension, detail: Detail, geoScore: number | null): number | null {
  if (dim.key === GEO_KEY) return geoScore;
  return coverage(dim, detail.cards, detail.gaps);
}

export function BaseOverview({ ctx }: { ctx: PanelContext }) {
  const { detail } = ctx;
  const base = detail.base;
  const dims = base.dimensions ?? [];
  const extracting = detail.jobs.queued > 0 || detail.jobs.running > 0;
  return (
    <article className="kg-panel" aria-label="认知库概览">
      <PanelHead icon="lucide:library" title={base.name} sub={base.subject} />
      <div className="kg-overview-score">
        <span>完整度</span>
        <strong>{Math.round(base.completeness ?? 0)}</strong>
        {extracting && (
          <span className="kg-working">
            <Busy size="xs" /> 提炼中
          </span>
        )}
        {!ctx.readOnly && (
          <Button size="sm" variant="outline" onClick={ctx.onEditDimensions}>
            编辑维度
          </Button>
        )}
      </div>
      <ul className="kg-list kg-dim-rows">
        {dims.map((d) => {
          const v = dimensionValue(d, detail, ctx.geoScore);
          const color = dimensionColor(dims, d.key);
          return (
            <li key={d.key}>
              <button type="button" className="kg-row" onClick={() => ctx.onSelect(`dim:${d.key}`)}>
                <span className="kg-dot" style={{ background: color }} />
                <span className="kg-row-title">{d.label}</span>
                <span className="kg-bar">
                  <span style={{ width: `${v ?? 0}%`, background: color }} />
                </span>
                <span className="kg-num">{d.key === GEO_KEY && ctx.geoRunning ? <Busy size="xs" /> : v === null ? "—" : v}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {detail.gaps.length > 0 && (
        <section className="kg-section" aria-label="缺口">
          <h4>
            缺口 {!ctx.readOnly && <ResearchButton label="全部补齐" run={() => ctx.research()} />}
          </h4>
          <ul className="kg-list">
            {detail.gaps.slice(0, 30).map((g) => (
              <li key={`${g.dimension}:${g.item}`} className="kg-gap">
                <span>{g.item}</span>
                {!ctx.readOnly && <ResearchButton run={() => ctx.research([g.item])} />}
              </li>
            ))}
          </ul>
        </section>
      )}
      {detail.activity.length > 0 && (
        <section className="kg-section" aria-label="最近更新">
          <h4>最近更新</h4>
          <ul className="kg-list">
            {detail.activity.slice(0, 12).map((a, i) => (
              <li key={`${a.card_id}:${i}`}>
                <button type="button" className="kg-row" onClick={() => ctx.onSelect(a.card_id)}>
                  <span className="kg-row-title">{a.title}</span>
                  <span className="kg-muted">{AUTHOR_LABEL[a.by ?? ""] ?? a.by}</span>
                  <span className="kg-muted">{relativeTime(a.at)}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </article>
  );
}

