// The shell's output pane: the page's document or content at the right of the
// page area, with a stored width (320 to 720 px) and a collapsed state. On a
// task page without content of its own it shows the task (its employees under
// the caption "员工", then what the shell hands in to draw the task).
import { type ReactNode, createContext, useCallback, useContext, useMemo, useRef, useState } from "react";
import { readItem, writeItem } from "../lib/storage";
import { Button } from "../ui/Busy";

export const PANE_WIDTH_KEY = "kavro:desktop:output-pane-width";
export const PANE_COLLAPSED_KEY = "kavro:desktop:output-pane-collapsed";
export const PANE_MIN = 320;
export const PANE_MAX = 720;
export const PANE_DEFAULT = 360;

/** The stored width: valid from 320, capped at 720, else the default. */
export function storedPaneWidth(text: string | null = readItem(PANE_WIDTH_KEY)): number {
  const n = Number(text);
  if (text === null || !Number.isFinite(n) || n < PANE_MIN) return PANE_DEFAULT;
  return Math.min(PANE_MAX, Math.round(n));
}

export const clampPaneWidth = (w: number) => Math.max(PANE_MIN, Math.min(PANE_MAX, Math.round(w)));

export interface OutputPaneValue {
  doc: unknown;
  setDoc: (doc: unknown) => void;
  project: unknown;
  setProject: (project: unknown) => void;
  employees: unknown[];
  setEmployees: (list: unknown[]) => void;
  employeesChanged: () => void;
  dataTick: number;
  bumpData: () => void;
  content: ReactNode;
  contentKey: string;
  setContent: (content: ReactNode, key?: string) => void;
  collapsed: boolean;
  setCollapsed: (v: boolean) => void;
  pinned: boolean;
  setPinned: (v: boolean) => void;
  chat: { send: (text: string) => void; busy: boolean; disabled: boolean } | null;
  setChat: (chat: OutputPaneValue["chat"]) => void;
  headerSlot: ReactNode;
  fullHeader: boolean;
  setHeader: (slot: ReactNode, full?: boolean) => void;
}

const PaneContext = createContext<OutputPaneValue | null>(null);

export function useOutputPane(): OutputPaneValue {
  const v = useContext(PaneContext);
  if (!v) throw new Error("useOutputPane must be used within OutputPaneProvider");
  return v;
}

export function OutputPaneProvider({ children }: { children: ReactNode }) {
  const [doc, setDoc] = useState<unknown>(null);
  const [project, setProject] = useState<unknown>(null);
  const [employees, setEmployees] = useState<unknown[]>([]);
  const [dataTick, setDataTick] = useState(0);
  const [content, setContentState] = useState<{ node: ReactNode; key: string }>({ node: null, key: "" });
  const [collapsed, setCollapsedState] = useState(() => readItem(PANE_COLLAPSED_KEY) === "1");
  const [pinned, setPinned] = useState(false);
  const [chat, setChat] = useState<OutputPaneValue["chat"]>(null);
  const [header, setHeaderState] = useState<{ slot: ReactNode; full: boolean }>({ slot: null, full: false });
  const bumpData = useCallback(() => setDataTick((n) => n + 1), []);
  const setContent = useCallback((node: ReactNode, key = "") => setContentState({ node, key }), []);
  const setCollapsed = useCallback((v: boolean) => {
    writeItem(PANE_COLLAPSED_KEY, v ? "1" : "0");
    setCollapsedState(v);
  }, []);
  const setHeader = useCallback((slot: ReactNode, full = false) => setHeaderState({ slot, full }), []);
  const value = useMemo<OutputPaneValue>(
    () => ({
      doc,
      setDoc,
      project,
      setProject,
      employees,
      setEmployees,
      employeesChanged: bumpData,
      dataTick,
      bumpData,
      content: content.node,
      contentKey: content.key,
      setContent,
      collapsed,
      setCollapsed,
      pinned,
      setPinned,
      chat,
      setChat,
      headerSlot: header.slot,
      fullHeader: header.full,
      setHeader,
    }),
    [doc, project, employees, dataTick, bumpData, content, setContent, collapsed, setCollapsed, pinned, chat, header, setHeader],
  );
  return <PaneContext.Provider value={value}>{children}</PaneContext.Provider>;
}

/** The task whose context a task page put into the pane, if any. */
export function paneTaskId(project: unknown): string | null {
  const id = project && typeof project === "object" ? (project as { projectId?: unknown }).projectId : undefined;
  return typeof id === "string" && id ? id : null;
}

/**
 * The pane itself: shown when the page supplied a document or content, or a
 * task's context (drawn by `task`).
 */
export function OutputPane({ task }: { task?: (projectId: string) => ReactNode }) {
  const pane = useOutputPane();
  const [width, setWidth] = useState(storedPaneWidth);
  const drag = useRef<{ x: number; width: number } | null>(null);
  const taskId = pane.content ? null : paneTaskId(pane.project);
  if (pane.doc === null && !pane.content && !taskId) return null;

  if (pane.collapsed && !pane.pinned) {
    return (
      <aside className="output-pane collapsed" aria-label="产出">
        <Button variant="ghost" size="icon" aria-label="展开产出" onClick={() => pane.setCollapsed(false)}>
          ‹
        </Button>
      </aside>
    );
  }

  const onPointerDown = (e: React.PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { x: e.clientX, width };
  };
  const onPointerMove = (e: React.PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    setWidth(clampPaneWidth(drag.current.width + (drag.current.x - e.clientX)));
  };
  const onPointerUp = () => {
    if (!drag.current) return;
    drag.current = null;
    setWidth((w) => {
      writeItem(PANE_WIDTH_KEY, String(w));
      return w;
    });
  };

  return (
    <aside className="output-pane" aria-label="产出" style={{ width }} data-startup-layout-stable="">
      <div
        className="output-pane-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="拖动调整宽度"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
      />
      <header className="output-pane-header">
        {taskId && <span className="output-pane-caption">员工</span>}
        {!pane.pinned && (
          <Button variant="ghost" size="sm" onClick={() => pane.setCollapsed(true)}>
            收起产出
          </Button>
        )}
      </header>
      <div className="output-pane-body" key={taskId ? `task:${taskId}` : pane.contentKey}>
        {taskId ? task?.(taskId) : pane.content}
      </div>
    </aside>
  );
}
