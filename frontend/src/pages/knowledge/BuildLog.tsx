// The build log of a base: the steward's conversation (read-only) and the
// extraction jobs. Read again every 3 s while anything is at work, else 15 s.
import { useEffect, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { type StoredMessage, toChatItems } from "../../lib/agentSession";
import { Busy } from "../../ui/Busy";
import { Markdown } from "../../ui/Markdown";
import { Modal } from "../../ui/Modal";
import { EmptyState, FailureView, Skeleton, TagChip } from "../../ui/controls";
import { relativeTime } from "../../ui/formats";
import { type Base, FAST_POLL_MS, JOB_STATUS, SOURCE_KIND_ICON } from "./model";
import { useLoadRounds } from "./rounds";

export const LOG_SLOW_MS = 15_000;

export interface LogJob {
  id: string;
  status: string;
  source?: { kind?: string; name?: string; cards?: number } | null;
  created_at?: string;
  started_at?: string | null;
  finished_at?: string | null;
  credits?: number;
  error?: string | null;
}
interface Log {
  messages: StoredMessage[];
  busy: boolean;
  jobs: LogJob[];
}

/** The log's reload interval. */
export const logInterval = (building: boolean, log: Log | null) =>
  building || log?.busy || log?.jobs.some((j) => j.status === "queued" || j.status === "running") ? FAST_POLL_MS : LOG_SLOW_MS;

export function BuildLog({ base, building, onClose }: { base: Base; building: boolean; onClose: () => void }) {
  const [tab, setTab] = useState<"steward" | "jobs">("steward");
  const [log, setLog] = useState<Log | null>(null);
  const { error, tick, load } = useLoadRounds(base.id, async () => {
    const a = (await api.knowledge.log(base.id)) as Record<string, unknown>;
    setLog({ messages: Array.isArray(a.messages) ? (a.messages as StoredMessage[]) : [], busy: a.busy === true, jobs: Array.isArray(a.jobs) ? (a.jobs as LogJob[]) : [] });
  });
  useEffect(() => {
    const timer = window.setTimeout(() => void load(), logInterval(building, log));
    return () => window.clearTimeout(timer);
  }, [tick]); // eslint-disable-line react-hooks/exhaustive-deps

  const items = log ? toChatItems(log.messages) : [];
  return (
    <Modal title="构建日志" onCancel={onClose} className="kg-w680">
      <h2 className="modal-title">
        构建日志 <span className="kg-muted">{base.name}</span> {building && <Busy size="xs" />}
      </h2>
      <div className="kg-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "steward"} onClick={() => setTab("steward")}>
          管家
        </button>
        <button type="button" role="tab" aria-selected={tab === "jobs"} onClick={() => setTab("jobs")}>
          提炼
        </button>
      </div>
      <div className="kg-log-body">
        {error && !log ? (
          <FailureView error={error} onRetry={load} />
        ) : !log ? (
          <Skeleton height={120} />
        ) : tab === "steward" ? (
          items.length === 0 ? (
            <EmptyState compact title="管家还没有开始工作" />
          ) : (
            <ul className="kg-log-messages">
              {items.map((it) =>
                it.kind === "user" ? (
                  <li key={it.id} className="kg-log-user">
                    {it.content}
                  </li>
                ) : it.kind === "assistant" ? (
                  <li key={it.id} className="kg-log-assistant">
                    {it.steps.map((s) => (
                      <div key={s.callId} className="kg-muted">
                        {s.name}
                      </div>
                    ))}
                    {it.content && <Markdown text={it.content} />}
                  </li>
                ) : it.kind === "system" ? (
                  <li key={it.id} className="kg-muted">
                    {it.content}
                  </li>
                ) : null,
              )}
            </ul>
          )
        ) : log.jobs.length === 0 ? (
          <EmptyState compact title="还没有提炼记录" />
        ) : (
          <ul className="kg-list">
            {log.jobs.map((j) => {
              const status = JOB_STATUS[j.status] ?? { label: j.status };
              return (
                <li key={j.id} className="kg-job">
                  <Icon icon={SOURCE_KIND_ICON[j.source?.kind ?? ""] ?? "lucide:file-text"} width={14} height={14} />
                  <span className="kg-row-title">{j.source?.name || "未命名资料"}</span>
                  <span className="kg-muted">{relativeTime(j.finished_at ?? j.started_at ?? j.created_at)}</span>
                  {j.status === "done" && <span>{j.source?.cards ?? 0} 张卡</span>}
                  {(j.credits ?? 0) > 0 && <span>{j.credits} 积分</span>}
                  {j.error && <span className="kg-error">{j.error}</span>}
                  <TagChip color={status.color}>{status.label}</TagChip>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </Modal>
  );
}
