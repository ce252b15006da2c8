// The React face of a task's session: one model per mounted page, polling
// while the project is open, and the conversation-cleared window event.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { SESSION_CLEARED_EVENT } from "../app/ProjectList";
import { AgentSessionModel, type SessionView } from "./agentSession";

export interface AgentSession extends SessionView {
  send: (text: string) => Promise<void>;
  interrupt: () => Promise<void>;
  steerQueued: (id: string) => Promise<void>;
  removeQueued: (id: string) => Promise<void>;
  loadOlder: () => Promise<void>;
  reload: () => Promise<void>;
  retry: () => Promise<void>;
}

export function useAgentSession(projectId: string): AgentSession {
  const [model] = useState(() => new AgentSessionModel());
  const view = useSyncExternalStore(
    (fn) => model.subscribe(fn),
    () => model.view,
  );

  useEffect(() => {
    if (!projectId) return;
    void model.open(projectId);
    const onCleared = (e: Event) => {
      if ((e as CustomEvent).detail === projectId) void model.cleared();
    };
    window.addEventListener(SESSION_CLEARED_EVENT, onCleared);
    return () => {
      window.removeEventListener(SESSION_CLEARED_EVENT, onCleared);
      model.close();
    };
  }, [model, projectId]);

  // The poll restarts when busy changes: faster while a turn runs.
  const snapshotBusy = view.session?.busy ?? false;
  useEffect(() => {
    if (!projectId) return;
    const timer = window.setInterval(
      () => {
        if (!model.streamOpen) void model.poll();
      },
      snapshotBusy ? 1500 : 5000,
    );
    return () => window.clearInterval(timer);
  }, [model, projectId, snapshotBusy]);

  const operations = useMemo(
    () => ({
      send: (text: string) => model.send(text),
      interrupt: () => model.interrupt(),
      steerQueued: (id: string) => model.steerQueued(id),
      removeQueued: (id: string) => model.removeQueued(id),
      loadOlder: () => model.loadOlder(),
      reload: () => model.reload(),
      retry: () => model.poll(),
    }),
    [model],
  );
  return useMemo(() => ({ ...view, ...operations }), [view, operations]);
}
