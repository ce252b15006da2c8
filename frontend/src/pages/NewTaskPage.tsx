// The new-task page: the first message creates the task (once: a retry after
// a failure reuses it), is handed to the task page and the page moves there.
import { useEffect, useRef, useState } from "react";
import { Navigate, useNavigate } from "react-router";
import { MODEL_OPTIONS_KEY, api } from "../api";
import type { ModelOptions, Project } from "../api/types";
import { useAuth } from "../app/auth";
import { useOutputPane } from "../app/outputPane";
import { hasPermission } from "../lib/permissions";
import { useCachedQuery } from "../lib/queryCache";
import { DEFAULT_ASK_MODE } from "./chat/message";
import { PROJECTS_KEY } from "../app/ProjectList";
import { handoff } from "../lib/agentSession";
import { cacheGet, cacheSet } from "../lib/queryCache";
import { toast } from "../lib/toast";
import { ChatPane } from "./chat/ChatPane";
import { TaskIdeaChips } from "./chat/TaskIdeaChips";

export const TEXT_CREATE_FAILED = "新建任务失败";

/** The name of a task made from its first message: the first line, at most 30 characters. */
export const taskName = (text: string) => Array.from(text.split("\n")[0].trim()).slice(0, 30).join("");

export default function NewTaskPage() {
  const { user } = useAuth();
  if (!hasPermission(user, "task.write")) return <Navigate to="/knowledge" replace />;
  return <NewTask />;
}

function NewTask() {
  const navigate = useNavigate();
  const { setDoc } = useOutputPane();
  const [sending, setSending] = useState(false);
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [modelId, setModelId] = useState<string | null>(null);
  const [askMode, setAskMode] = useState(DEFAULT_ASK_MODE);
  const models = useCachedQuery<ModelOptions>(MODEL_OPTIONS_KEY, api.modelOptions.get);
  const created = useRef<Project | null>(null);
  useEffect(() => setDoc(null), [setDoc]);

  const send = async (raw: string) => {
    const text = raw.trim();
    if (!text || sending) return;
    setSending(true);
    try {
      created.current ??= await api.projects.create(taskName(text), "");
      const project = created.current;
      if (modelId || askMode !== DEFAULT_ASK_MODE)
        await api.projects.update(project.id, { ...(modelId ? { platform_model_id: modelId } : {}), ...(askMode !== DEFAULT_ASK_MODE ? { ask_mode: askMode } : {}) });
      cacheSet<Project[]>(PROJECTS_KEY, [project, ...(cacheGet<Project[]>(PROJECTS_KEY) ?? []).filter((p) => p.id !== project.id)]);
      handoff.storeFirstMessage(project.id, text);
      created.current = null;
      void navigate(`/projects/${project.id}`, { replace: true });
    } catch (error) {
      toast.fail(error, TEXT_CREATE_FAILED);
      setDraft({ text, at: Date.now() });
      setSending(false);
    }
  };

  return (
    <section className="page chat-page" aria-label="新建任务">
      <ChatPane
        title="新建任务"
        items={[]}
        live={null}
        busy={false}
        sending={sending}
        stopping={false}
        onSend={(text) => void send(text)}
        draft={draft}
        models={models.data?.chat}
        modelId={modelId}
        onModelChange={setModelId}
        askMode={askMode}
        onAskModeChange={setAskMode}
        empty={<TaskIdeaChips onPick={(prompt) => setDraft({ text: prompt, at: Date.now() })} />}
      />
    </section>
  );
}
