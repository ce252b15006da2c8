// The GEO views of a base: how AI answer platforms speak of the brand. A
// header with the start button, view tabs, the running banner, the filter and
// the chosen view (overview, questions, answers, competitors, sources,
// perception, actions, settings), each in a file of its own beside this one.
import { type ReactNode, useEffect, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { toast } from "../../lib/toast";
import { Busy, Button } from "../../ui/Busy";
import { Chip, EmptyState, FailureView, Skeleton } from "../../ui/controls";
import { Tooltip } from "../../ui/Tooltip";
import { brandNames, chosenPlatforms, cooldownEnd, cooldownText, etaText, obj, platformLabel, sortPlatforms } from "./geo";
import { ActionsView } from "./GeoActions";
import { AnswersView } from "./GeoAnswers";
import { CompetitorsView } from "./GeoCompetitors";
import { OverviewView } from "./GeoOverview";
import { PerceptionView } from "./GeoPerception";
import { QuestionsView } from "./GeoQuestions";
import { SettingsView } from "./GeoSettingsView";
import { SitesView } from "./GeoSources";
import { type Check, type Filter, type GeoState, OPEN_ANSWER_EVENT, takeAnswerToOpen } from "./geoState";
import { GEO_VIEWS } from "./graph";
import type { Base } from "./model";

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
