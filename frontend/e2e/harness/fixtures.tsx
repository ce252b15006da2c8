// Shared components mounted one at a time for the browser tests: a test calls
// `kavroUi.show(name, props)` and reads what the page shows and logs.
import { type ReactNode, useState } from "react";
import { createRoot } from "react-dom/client";
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from "react-router";
import { installTheme } from "../../src/app/theme";
import { Chart, RawChart } from "../../src/ui/Chart";
import type { ChartData, ChartKind } from "../../src/ui/chartOptions";
import { ContextMenu, type ContextMenuItem } from "../../src/ui/ContextMenu";
import { ConfirmDialog } from "../../src/ui/Dialogs";
import { PageErrorBoundary } from "../../src/ui/ErrorBoundary";
import { FieldView } from "../../src/ui/FieldView";
import type { Field } from "../../src/ui/fields";
import { Markdown } from "../../src/ui/Markdown";
import { AccountCard } from "../../src/pages/panels/AccountCard";
import { EmployeePanel } from "../../src/pages/panels/EmployeePanel";
import "../../src/pages/panels/panels.css";
import "../../src/app/app.css";
import "../../src/ui/ui.css";

installTheme();

const log: string[] = [];
const note = (entry: string) => log.push(entry);

function Confirm({ loading }: { loading: boolean }) {
  return (
    <ConfirmDialog
      open
      title="删除任务"
      message="对话和任务数据会永久删除，AI 员工与素材保留。"
      confirmText="删除"
      danger
      loading={loading}
      onConfirm={() => note("confirm")}
      onCancel={() => note("cancel")}
    />
  );
}

const MENU: ContextMenuItem[] = [
  { id: "rename", label: "修改名称" },
  { id: "clear", label: "清空会话", disabled: true },
  { id: "delete", label: "删除任务", danger: true },
];

function Menu({ x, y }: { x: number; y: number }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button">之前的焦点</button>
      {open && <ContextMenu at={{ x, y }} items={MENU} onPick={(id) => note(`pick:${id}`)} onClose={() => setOpen(false)} />}
    </>
  );
}

function Boom(): ReactNode {
  throw new Error("页面里的故障");
}

function Pages() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  (window as unknown as { goTo: (p: string) => void }).goTo = (p) => navigate(p);
  return (
    <PageErrorBoundary resetKey={pathname}>
      <Routes>
        <Route path="/boom" element={<Boom />} />
        <Route path="*" element={<p>正常页面 {pathname}</p>} />
      </Routes>
    </PageErrorBoundary>
  );
}

const fixtures: Record<string, (p: Record<string, unknown>) => ReactNode> = {
  confirm: (p) => <Confirm loading={p.loading === true} />,
  menu: (p) => <Menu x={p.x as number} y={p.y as number} />,
  markdown: (p) => <Markdown text={p.text as string} />,
  chart: (p) => (
    <div style={{ width: 480 }}>
      <Chart kind={p.kind as ChartKind} data={p.data as ChartData} height={p.height as number} label="图表" />
    </div>
  ),
  rawChart: (p) => (
    <div style={{ width: 480 }}>
      <RawChart option={p.option as Record<string, unknown>} label="图表" />
    </div>
  ),
  field: (p) => <FieldView field={p.field as Field} />,
  employeePanel: (p) => (
    <div style={{ width: 520 }}>
      <EmployeePanel employeeId={p.employeeId as string} view={null} tick={0} platform={p.platform as string | undefined} canWrite onOpenTask={(id) => note(`task:${id}`)} />
    </div>
  ),
  accountCard: (p) => <AccountCard employeeId={p.employeeId as string} platform={p.platform as string} canWrite={p.canWrite === true} />,
  pages: (p) => (
    <MemoryRouter initialEntries={[p.path as string]}>
      <Pages />
    </MemoryRouter>
  ),
};

const root = createRoot(document.getElementById("fixture")!);

export const kavroUi = {
  log,
  show(name: string, props: Record<string, unknown> = {}) {
    log.length = 0;
    root.render(fixtures[name](props));
  },
};
