// The flow editor's document: loading it with the catalog, changes through
// `update` with the undo history, and saving (automatically 800 ms after the
// last change, one save after another, a stale version reloaded).
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import type { ApiObject } from "../../api/types";
import { normalizeDocument, renumberVariadic, type Catalog, type TemplateDocument } from "../../flow";
import { emptyHistory, record as recordChange, redo as redoStep, undo as undoStep, type History } from "../../flow/history";
import { ApiError } from "../../lib/errors";
import { cacheGet, cacheSet } from "../../lib/queryCache";
import { toast } from "../../lib/toast";

export const CATALOG_KEY = "templates:catalog";
export const SAVE_DELAY_MS = 800;

export interface Issue {
  node?: string;
  port?: string;
  message: string;
}

async function loadCatalog(): Promise<Catalog> {
  const cached = cacheGet<Catalog>(CATALOG_KEY);
  if (cached) return cached;
  const c = (await api.templates.catalog()) as unknown as Catalog;
  return cacheSet(CATALOG_KEY, c);
}

function issuesOf(list: ApiObject[]): Issue[] {
  return list
    .filter((i) => typeof i.message === "string")
    .map((i) => ({ node: typeof i.node === "string" ? i.node : undefined, port: typeof i.port === "string" ? i.port : undefined, message: String(i.message) }));
}

export interface FlowDocumentOptions {
  onSaved?: (record: ApiObject) => void;
  /** The whole canvas was replaced from the service: selection and menus go. */
  onReset?: () => void;
  viewport: () => { x: number; y: number; zoom: number } | null;
}

export function useFlowDocument(templateId: string, options: FlowDocumentOptions) {
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [record, setRecord] = useState<ApiObject | null>(null);
  const [issues, setIssues] = useState<Issue[]>([]);
  const [doc, setDoc] = useState<TemplateDocument | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const [loadError, setLoadError] = useState<unknown>(null);
  const docRef = useRef<TemplateDocument | null>(null);
  const recordRef = useRef<ApiObject | null>(null);
  const catalogRef = useRef<Catalog | null>(null);
  const history = useRef<History>(emptyHistory());
  const failedDoc = useRef<TemplateDocument | null>(null);
  const chain = useRef<Promise<boolean>>(Promise.resolve(true));
  const running = useRef(0);
  const dirtyRef = useRef(false);
  const opts = useRef(options);
  opts.current = options;

  const readOnly = record?.builtin === true;
  const readOnlyRef = useRef(false);
  readOnlyRef.current = readOnly;

  const setDirtyBoth = (v: boolean) => {
    dirtyRef.current = v;
    setDirty(v);
  };

  const adopt = useCallback((rec: ApiObject, list: ApiObject[]) => {
    const def = normalizeDocument(((rec.definition as ApiObject | undefined) ?? {}) as ApiObject);
    // A document without a name of its own takes the record's.
    if (!def.name.trim() && typeof rec.name === "string") def.name = rec.name;
    recordRef.current = rec;
    setRecord(rec);
    setIssues(issuesOf(list));
    docRef.current = def;
    setDoc(def);
    history.current = emptyHistory();
    failedDoc.current = null;
    setFailed(false);
    setDirtyBoth(false);
  }, []);

  const load = useCallback(async () => {
    setLoadError(null);
    try {
      const [c, answer] = await Promise.all([loadCatalog(), api.templates.get(templateId)]);
      catalogRef.current = c;
      setCatalog(c);
      if (!answer.template) throw new Error("创作流不存在");
      adopt(answer.template, answer.issues);
    } catch (err) {
      setLoadError(err);
    }
  }, [templateId, adopt]);

  useEffect(() => {
    void load();
  }, [load]);

  const commit = useCallback((next: TemplateDocument, force: boolean) => {
    const current = docRef.current;
    if (!current || next === current || readOnlyRef.current) return;
    history.current = recordChange(history.current, current, Date.now(), force);
    docRef.current = next;
    setDoc(next);
    setDirtyBoth(true);
  }, []);

  /** Every edit: renumbered, recorded in the history, marked unsaved. */
  const update = useCallback(
    (updater: (d: TemplateDocument) => TemplateDocument) => {
      const current = docRef.current;
      if (!current) return;
      commit(renumberVariadic(updater(current), catalogRef.current), false);
    },
    [commit],
  );

  /** Replaces the whole document as one undo step. */
  const replace = useCallback(
    (next: TemplateDocument) => commit(renumberVariadic(next, catalogRef.current), true),
    [commit],
  );

  const step = useCallback((back: boolean) => {
    const current = docRef.current;
    if (!current || readOnlyRef.current) return false;
    const r = back ? undoStep(history.current, current) : redoStep(history.current, current);
    if (!r) return false;
    history.current = r.history;
    docRef.current = r.doc;
    setDoc(r.doc);
    setDirtyBoth(true);
    return true;
  }, []);

  const saveNow = useCallback(async (): Promise<boolean> => {
    const d = docRef.current;
    const rec = recordRef.current;
    if (!d || !rec || readOnlyRef.current) return true;
    if (!dirtyRef.current && failedDoc.current === null) return true;
    running.current++;
    setSaving(true);
    try {
      const viewport = opts.current.viewport() ?? d.layout?.viewport;
      const definition: TemplateDocument = viewport ? { ...d, layout: { ...(d.layout ?? {}), viewport } } : d;
      const answer = await api.templates.update(templateId, definition, (rec.rev as number | string | undefined) ?? null);
      const next = answer.template ?? rec;
      recordRef.current = next;
      setRecord(next);
      setIssues(issuesOf(answer.issues));
      opts.current.onSaved?.(next);
      failedDoc.current = null;
      setFailed(false);
      if (docRef.current === d) setDirtyBoth(false);
      return true;
    } catch (err) {
      if (err instanceof ApiError && err.status === 409 && err.code === "stale") {
        toast.warning("创作流在别处有更新", { description: "已重新载入" });
        let fresh = err.data.template as ApiObject | undefined;
        let list = Array.isArray(err.data.issues) ? (err.data.issues as ApiObject[]) : [];
        if (!fresh) {
          try {
            const a = await api.templates.get(templateId);
            fresh = a.template;
            list = a.issues;
          } catch {
            fresh = undefined;
          }
        }
        if (fresh) {
          adopt(fresh, list);
          opts.current.onReset?.();
          return true;
        }
      }
      toast.error("保存失败");
      failedDoc.current = d;
      setFailed(true);
      return false;
    } finally {
      running.current--;
      if (running.current === 0) setSaving(false);
    }
  }, [templateId, adopt]);

  /** Queues a save after the running one; answers whether the document is saved. */
  const save = useCallback((): Promise<boolean> => {
    const next = chain.current.then(saveNow, saveNow);
    chain.current = next;
    return next;
  }, [saveNow]);

  /** Waits for a running save; answers whether anything is still unsaved. */
  const settle = useCallback(async (): Promise<boolean> => {
    await chain.current.catch(() => false);
    if (!dirtyRef.current) return true;
    return save();
  }, [save]);

  useEffect(() => {
    if (!dirty || saving || !doc || doc === failedDoc.current || readOnly) return;
    const t = window.setTimeout(() => void save(), SAVE_DELAY_MS);
    return () => window.clearTimeout(t);
  }, [doc, dirty, saving, readOnly, save]);

  return {
    catalog,
    record,
    setRecord: (r: ApiObject) => {
      recordRef.current = r;
      setRecord(r);
    },
    issues,
    doc,
    docRef,
    dirty,
    saving,
    failed,
    loadError,
    readOnly,
    load,
    update,
    replace,
    undo: () => step(true),
    redo: () => step(false),
    save,
    settle,
  };
}

export type FlowDocument = ReturnType<typeof useFlowDocument>;
