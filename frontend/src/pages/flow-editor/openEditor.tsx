// Opening the flow editor from anywhere: `openEditor` shows it over the
// current page; the host is mounted once in the shell.
import { lazy, Suspense } from "react";
import { create } from "zustand";
import type { ApiObject } from "../../api/types";

export interface EditorRequest {
  templateId: string;
  onSaved?: (record: ApiObject) => void;
  onCreated?: (record: ApiObject) => void;
  onClose?: () => void;
  /** Changes on each open so that a new request remounts the editor. */
  key: number;
}

const useEditorRequest = create<{ request: EditorRequest | null }>(() => ({ request: null }));
let opened = 0;

/** Shows the editor of a flow; answers the request's key (for `dismissEditor`). */
export function openEditor(
  templateId: string,
  onSaved?: (record: ApiObject) => void,
  onCreated?: (record: ApiObject) => void,
  onClose?: () => void,
): number {
  const key = ++opened;
  useEditorRequest.setState({ request: { templateId, onSaved, onCreated, onClose, key } });
  return key;
}

/** Closes the editor (after its own checks) and tells the opener. */
export function closeEditor(): void {
  const r = useEditorRequest.getState().request;
  useEditorRequest.setState({ request: null });
  r?.onClose?.();
}

/** Takes the editor away without telling the opener (the opener itself went). */
export function dismissEditor(key: number): void {
  if (useEditorRequest.getState().request?.key === key) useEditorRequest.setState({ request: null });
}

/** The flow the open editor shows and its request's key, or null. */
export function editedFlow(): { templateId: string; key: number } | null {
  const r = useEditorRequest.getState().request;
  return r ? { templateId: r.templateId, key: r.key } : null;
}

/** Whether the editor is open. */
export const useEditorOpen = (): boolean => useEditorRequest((s) => s.request !== null);

/** Switches the open editor to another flow (a duplicate of a built-in one). */
export function switchEditor(templateId: string): void {
  const r = useEditorRequest.getState().request;
  if (r) useEditorRequest.setState({ request: { ...r, templateId, key: ++opened } });
}

const FlowEditor = lazy(() => import("./FlowEditor"));

export function FlowEditorHost() {
  const request = useEditorRequest((s) => s.request);
  if (!request) return null;
  return (
    <Suspense fallback={null}>
      <FlowEditor key={request.key} request={request} />
    </Suspense>
  );
}
