// The data panel of a task, an employee or another owner: the layout is
// chosen by the panel's kind; other owners get the generic board of metrics,
// datasets and document fields.
import { type ReactNode, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { useAuth } from "../../app/auth";
import { useOutputPane } from "../../app/outputPane";
import { hasPermission } from "../../lib/permissions";
import { DatasetViews, MetricStrip, useBoard } from "./DatasetViews";
import { boardIsEmpty, hasRows, orderEntries } from "./datasets";
import { EmployeePanel } from "./EmployeePanel";
import { EditableFields, type PanelView } from "./PanelFields";
import { ACCOUNT_METRICS, docFields, fieldPlace } from "./panel";
import { Fields, TaskPanel } from "./TaskPanel";
import type { ApiObject } from "../../api/types";
import type { ProjectContext } from "../task/useTaskPane";
import "./panels.css";

export interface DataPanelProps {
  doc?: unknown;
  view?: PanelView | null;
  empty?: ReactNode;
  readOnly?: boolean;
  kind?: "project" | "employee";
  id?: string;
  pollMs?: number;
  platform?: string;
  onOpenTask?: (id: string) => void;
}

export function DataPanel(props: DataPanelProps) {
  const { user } = useAuth();
  const pane = useOutputPane();
  const navigate = useNavigate();
  const readOnly = props.readOnly ?? !hasPermission(user, "task.write");
  const onOpenTask = props.onOpenTask ?? ((id: string) => navigate(`/projects/${id}`));
  if (props.kind === "employee" && props.id) {
    return (
      <EmployeePanel
        employeeId={props.id}
        view={props.view ?? null}
        tick={pane.dataTick}
        pollMs={props.pollMs}
        platform={props.platform}
        canWrite={!readOnly}
        empty={props.empty}
        onOpenTask={onOpenTask}
      />
    );
  }
  if (props.kind === "project" && props.id && props.view) {
    return <TaskPanel projectId={props.id} view={props.view} readOnly={readOnly} tick={pane.dataTick} pollMs={props.pollMs} chat={pane.chat} onOpenTask={onOpenTask} />;
  }
  return <GenericBoard doc={props.doc ?? props.view?.doc} view={props.view ?? null} readOnly={readOnly} tick={pane.dataTick} empty={props.empty} />;
}

function GenericBoard({ doc, view, readOnly, tick, empty }: { doc: unknown; view: PanelView | null; readOnly: boolean; tick: number; empty?: ReactNode }) {
  const { board, loaded } = useBoard(view?.base ?? null, tick);
  const [paramsOpen, setParamsOpen] = useState(false);
  const fields = useMemo(() => docFields(doc), [doc]);
  const status = fields.filter((f) => fieldPlace(f) === "status");
  const report = fields.filter((f) => fieldPlace(f) === "report");
  const params = fields.filter((f) => fieldPlace(f) === "params");
  const metrics = orderEntries(board.metrics.filter((m) => !ACCOUNT_METRICS.has(m.key)), board.panel);
  const datasets = orderEntries(board.datasets.filter(hasRows), board.panel);
  if (fields.length === 0 && (!view || (loaded && boardIsEmpty(board)))) return <>{empty ?? null}</>;
  return (
    <div className="generic-board">
      {view && metrics.length > 0 && <MetricStrip base={view.base} metrics={metrics} tick={tick} />}
      {status.length > 0 && <Fields fields={status} />}
      {view && datasets.map((d) => <DatasetViews key={d.key} base={view.base} dataset={d} readOnly={readOnly} tick={tick} />)}
      {report.length > 0 && (
        <section className="panel-item" aria-label="产物">
          <h3>产物</h3>
          <Fields fields={report} />
        </section>
      )}
      {params.length > 0 && view && (
        <section className="panel-item" aria-label="参数">
          <button type="button" className="panel-fold" aria-expanded={paramsOpen} onClick={() => setParamsOpen(!paramsOpen)}>
            <h3>参数</h3>
          </button>
          {paramsOpen && <EditableFields fields={params} view={view} readOnly={readOnly} />}
        </section>
      )}
    </div>
  );
}

/** How often a task's panel reloads while the window is visible. */
export const TASK_PANEL_POLL_MS = 30_000;

/** The task's panel in the output pane, on the task's context from the task page. */
export function TaskOutput({ projectId }: { projectId: string }) {
  const { project } = useOutputPane();
  const context = project as ProjectContext | null;
  const current = context && context.projectId === projectId ? context : null;
  const view = useMemo<PanelView | null>(
    () =>
      current && {
        base: current.base,
        doc: current.doc,
        docRev: typeof current.docRev === "number" || typeof current.docRev === "string" ? current.docRev : null,
        // The document's changes go as a list of {key, value}.
        save: (set, baseRev) => current.save(set as unknown as ApiObject, baseRev),
        reload: current.reload,
      },
    [current],
  );
  if (!view) return <p className="ds-muted">加载中</p>;
  return <DataPanel kind="project" id={projectId} view={view} pollMs={TASK_PANEL_POLL_MS} />;
}
