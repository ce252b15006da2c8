// What the node components of the flow editor read and call.
import { createContext, useContext } from "react";
import type { Catalog, TemplateDocument } from "../../flow";
import type { NodeRunState } from "../../flow/overlay";
import type { DisplayItem } from "../../flow/results";
import type { ItemResult } from "../../flow/runs";

export interface EditorContextValue {
  def: TemplateDocument;
  catalog: Catalog;
  update: (updater: (doc: TemplateDocument) => TemplateDocument) => void;
  /** Starts editing the parameters of a node (the field gets the focus). */
  editStartParams: () => void;
  openNodeMenu: (id: string, at: { x: number; y: number }) => void;
  readOnly: boolean;
  /** Node ids the service's validation names, with their messages. */
  issues: Map<string, string[]>;
  runStates: Record<string, NodeRunState>;
  runOutputs: Record<string, DisplayItem[]>;
  runItems: Record<string, Record<number, ItemResult>>;
  dropTarget: string | null;
  selected: Set<string>;
}

export const EditorContext = createContext<EditorContextValue | null>(null);

export function useEditor(): EditorContextValue {
  const value = useContext(EditorContext);
  if (!value) throw new Error("EditorContext 缺失");
  return value;
}
