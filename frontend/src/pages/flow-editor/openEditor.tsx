// Opening the flow editor from anywhere: `openEditor` shows it over the
// current page; the host is mounted once in the shell. `/assets?edit={id}`
// opens it too (links from elsewhere).
import { lazy, Suspense, useEffect } from "react";
import { useLocation, useNavigate } from "react-router";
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

export function openEditor(
  templateId: string,
  onSaved?: (record: ApiObject) => void,
  onCreated?: (record: ApiObject) => void,
  onClose?: () => void,
): void {
  useEditorRequest.setState({ request: { templateId, onSaved, onCreated, onClose, key: ++opened } });
}

export function closeEditor(): void {
  const r = useEditorRequest.getState().request;
  useEditorRequest.setState({ request: null });
  r?.onClose?.();
}

/** Switches the open editor to another flow (a duplicate of a built-in one). */
export function switchEditor(templateId: string): void {
  const r = useEditorRequest.getState().request;
  if (r) useEditorRequest.setState({ request: { ...r, templateId, key: ++opened } });
}

const FlowEditor = lazy(() => import("./FlowEditor"));

export function FlowEditorHost() {
  const request = useEditorRequest((s) => s.request);
  const location = useLocation();
  const navigate = useNavigate();
  useEffect(() => {
    const id = new URLSearchParams(location.search).get("edit");
    if (!id || !location.pathname.startsWith("/assets")) return;
    openEditor(id);
    navigate(location.pathname, { replace: true });
  }, [location.search, location.pathname, navigate]);
  if (!request) return null;
  return (
    <Suspense fallback={null}>
      <FlowEditor key={request.key} request={request} />
    </Suspense>
  );
}
