// Where the asset page shows a flow in the editor (/assets/flows/{id}): the
// editor opens over the library, which stays built under it, and closing it
// returns to the library.
import { useEffect } from "react";
import { useNavigate } from "react-router";
import type { ApiObject } from "../../api/types";
import { cacheGet, cacheSet } from "../../lib/queryCache";
import { dismissEditor, editedFlow, openEditor } from "../flow-editor/openEditor";
import { TEMPLATES_KEY } from "./data";
import { editorPath } from "./flows";

/** Puts a saved or new flow record into the flow list. */
function keepInList(record: ApiObject): void {
  const list = cacheGet<ApiObject[]>(TEMPLATES_KEY);
  if (!Array.isArray(list)) return;
  const i = list.findIndex((r) => r.id === record.id);
  cacheSet(TEMPLATES_KEY, i < 0 ? [record, ...list] : list.map((r, j) => (j === i ? { ...r, ...record } : r)));
}

export function FlowEditorHost({ id, onClose }: { id: string; onClose: () => void }) {
  const navigate = useNavigate();
  useEffect(() => {
    // A built-in flow's copy is shown by the editor itself; only the address follows it.
    const shown = editedFlow();
    if (shown?.templateId === id) return () => dismissEditor(shown.key);
    const key = openEditor(id, keepInList, (record) => {
      keepInList(record);
      navigate(editorPath(String(record.id)), { replace: true });
    }, onClose);
    return () => dismissEditor(key);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);
  return null;
}
