// What the output pane shows for a task: its employees, its knowledge-base
// link, and its panel under them.
import { EmployeeBar } from "../employees/EmployeeBar";
import { TaskOutput } from "../panels";
import { KnowledgeLink } from "./KnowledgeLink";
import "./task.css";

export default function TaskPaneBody({ projectId }: { projectId: string }) {
  return (
    <div className="task-pane">
      <EmployeeBar projectId={projectId} />
      <KnowledgeLink projectId={projectId} />
      <TaskOutput projectId={projectId} />
    </div>
  );
}
