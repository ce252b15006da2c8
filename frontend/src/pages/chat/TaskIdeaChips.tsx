// The task ideas of an empty conversation as chips; an idea of another task
// opens that task with its prompt in the composer.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { handoff } from "../../lib/agentSession";
import { BrandMark } from "../../ui/Brand";
import { Dots } from "./MessageList";
import { NEW_TASK_KEY, type TaskIdea, watchIdeas } from "./ideas";

export function TaskIdeaChips({ projectId, onPick }: { projectId?: string; onPick: (prompt: string) => void }) {
  const [ideas, setIdeas] = useState<TaskIdea[] | null>(null);
  const navigate = useNavigate();
  useEffect(() => watchIdeas(projectId ?? NEW_TASK_KEY, setIdeas), [projectId]);
  return (
    <div className="chat-ideas" aria-label="任务建议">
      <BrandMark size={44} />
      {ideas ? <p>今天想做什么？</p> : <Dots label="正在生成" />}
      <div className="chat-idea-list">
        {(ideas ?? []).map((idea) => {
          const elsewhere = !!idea.project_id && idea.project_id !== projectId;
          return (
            <button
              key={idea.key}
              type="button"
              className="chat-idea"
              data-kind={idea.kind}
              title={idea.reason || undefined}
              onClick={() => {
                if (elsewhere) {
                  handoff.storeDraft(idea.project_id!, idea.prompt);
                  void navigate(`/projects/${idea.project_id}`);
                } else onPick(idea.prompt);
              }}
            >
              {idea.kind === "urgent" && <span aria-hidden="true">⚠ </span>}
              {idea.label}
              {elsewhere && <span aria-hidden="true"> →</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}
