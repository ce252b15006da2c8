// The AI employees page: the user's employees by category with search, the
// quota, creating an employee and what follows it (signing in its accounts
// in the cloud browser or its WeChat), and the employee dialog.
import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router";
import { api } from "../api";
import { useAuth } from "../app/auth";
import { Icon } from "../app/icons";
import { useOutputPane } from "../app/outputPane";
import { hasPermission } from "../lib/permissions";
import { useCachedQuery } from "../lib/queryCache";
import { Button } from "../ui/Busy";
import { CardGrid, CardMenuButton } from "../ui/CardGrid";
import { ContextMenu } from "../ui/ContextMenu";
import { CategoryChips, TagChip } from "../ui/controls";
import { ConfirmDialog } from "../ui/Dialogs";
import { relativeTime } from "../ui/formats";
import { Tooltip } from "../ui/Tooltip";
import { AddDialog, LoginNamesDialog, WeixinLoginDialog, useEmployeeActions } from "./employees/dialogs";
import { EmployeeDialog } from "./employees/EmployeeDialog";
import { CATEGORIES, type Employee, type RawEmployee, STATE_LABELS, categoryOf, employeeState, matchesEmployee, weixinCapability } from "./employees/model";
import { usePlatforms } from "./employees/platforms";
import { EMPLOYEES_LIST_KEY, fetchEmployees, normalise, storeEmployee, useQuota } from "./employees/store";
import "./employees/employees.css";
import { RemoteDesktop } from "./remote/RemoteDesktop";
import { useScrollMemoryRef } from "./scroll";

function EmployeeCard({ employee, canWrite, onOpen, onMenu }: { employee: Employee; canWrite: boolean; onOpen: () => void; onMenu: (at: { x: number; y: number }) => void }) {
  const state = employeeState(employee);
  const first = employee.capabilities[0];
  const more = employee.capabilities.length > 6 ? employee.capabilities.length - 6 : 0;
  const lastActive = employee.browser?.lastActiveAt || employee.updatedAt;
  return (
    <div
      className="employee-card"
      role="article"
      aria-label={employee.name}
      tabIndex={0}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        onOpen();
      }}
    >
      <div className="employee-card-head">
        <Icon icon={first?.icon ?? categoryOf(employee.category).icon} width={20} height={20} />
        <strong>{employee.name}</strong>
        {state !== "normal" && <TagChip color={STATE_LABELS[state].color}>{STATE_LABELS[state].label}</TagChip>}
        {canWrite && <CardMenuButton onMenu={onMenu} />}
      </div>
      <div className="employee-caps">
        {employee.capabilities.slice(0, 6).map((c) => (
          <span key={c.platformCode} className="employee-cap">
            <Icon icon={c.icon} width={12} height={12} />
            {c.platformLabel}
            {c.loginName && <span className="settings-muted">{c.loginName}</span>}
          </span>
        ))}
        {more > 0 && (
          <Tooltip text={employee.capabilities.map((c) => c.platformLabel).join("、")}>
            <span className="employee-cap">{`+${Math.min(99, more)}`}</span>
          </Tooltip>
        )}
      </div>
      <div className="employee-meta">
        <span>{[categoryOf(employee.category).label, employee.region].filter(Boolean).join(" · ")}</span>
        {employee.browser?.healthScore != null && (
          <span>
            <Icon icon="lucide:heart" width={12} height={12} /> {employee.browser.healthScore}
          </span>
        )}
        {lastActive && <span>{relativeTime(lastActive)}</span>}
      </div>
    </div>
  );
}

type AfterCreate = { kind: "ask-login" | "desktop" | "names" | "weixin"; employee: Employee } | null;

export default function EmployeesPage() {
  const { user } = useAuth();
  const canWrite = hasPermission(user, "employee.write");
  const { setDoc } = useOutputPane();
  useEffect(() => setDoc(null), [setDoc]);
  const scrollRef = useScrollMemoryRef("employees");
  usePlatforms();
  const list = useCachedQuery<RawEmployee[]>(EMPLOYEES_LIST_KEY, fetchEmployees);
  const quota = useQuota();
  const [params, setParams] = useSearchParams();
  const location = useLocation();
  const navigate = useNavigate();
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("");
  const [creating, setCreating] = useState(false);
  const [menu, setMenu] = useState<{ employee: Employee; at: { x: number; y: number } } | null>(null);
  const [after, setAfter] = useState<AfterCreate>(null);
  const openId = params.get("open");
  const refreshList = list.refresh;
  const refreshQuota = quota.refresh;
  const actions = useEmployeeActions((id) => {
    void refreshQuota();
    if (openId === id) closeDialog();
  });

  // A navigation with the state {open: id} becomes the query parameter.
  const stateOpen = (location.state as { open?: unknown } | null)?.open;
  useEffect(() => {
    if (typeof stateOpen !== "string" || !location.pathname.startsWith("/employees")) return;
    navigate(`/employees?open=${encodeURIComponent(stateOpen)}`, { replace: true, state: null });
    void refreshList();
  }, [stateOpen, location.pathname, navigate, refreshList]);

  const closeDialog = () => {
    const next = new URLSearchParams(params);
    next.delete("open");
    setParams(next, { replace: true });
  };

  const employees = useMemo(() => (list.data ?? []).map(normalise), [list.data]);
  const shown = employees.filter((e) => (!category || e.category === category) && matchesEmployee(e, search));
  const limit = quota.data;
  const atLimit = limit !== undefined && list.data !== undefined && employees.length >= limit;

  const created = (raw: RawEmployee) => {
    storeEmployee(raw, { addFirst: true });
    void refreshQuota();
    const e = normalise(raw);
    if (e.browser?.snapshotId && e.capabilities.length > 0) setAfter({ kind: "ask-login", employee: e });
    else if (weixinCapability(e)) setAfter({ kind: "weixin", employee: e });
  };

  const addButton = canWrite && !atLimit && (
    <Button onClick={() => setCreating(true)}>
      <Icon icon="lucide:user-plus" width={14} height={14} /> 添加 AI 员工
    </Button>
  );

  const body = (
    <CardGrid
      query={list}
      className="employee-grid"
      skeletonHeight={132}
      nothing={employees.length === 0 ? { icon: "lucide:bot", title: "还没有 AI 员工", action: addButton } : null}
      noMatch={{
        title: "没有匹配的员工",
        reset: "清除筛选",
        onReset: () => {
          setSearch("");
          setCategory("");
        },
      }}
      items={shown}
      card={(e) => (
        <EmployeeCard
          key={e.id}
          employee={e}
          canWrite={canWrite}
          onOpen={() => setParams({ open: e.id })}
          onMenu={(at) => setMenu({ employee: e, at })}
        />
      )}
    />
  );

  const afterEmployee = after?.employee;
  return (
    <section className="employees-page" aria-label="AI 员工" ref={scrollRef}>
      <header className="employees-head">
        <h2>AI 员工</h2>
        <input className="text-input" aria-label="搜索" placeholder="搜索" value={search} onChange={(e) => setSearch(e.target.value)} />
        {canWrite && limit !== undefined && list.data !== undefined && (
          <span className={`employees-quota${atLimit ? " full" : ""}`} aria-label="员工数量">{`${employees.length}/${limit}`}</span>
        )}
        {addButton}
      </header>
      <div className="employees-filters">
        <CategoryChips categories={CATEGORIES} value={category} onChange={setCategory} />
        <Button variant="ghost" size="icon-sm" aria-label="刷新" loading={list.revalidating} onClick={() => void list.refresh()}>
          <Icon icon="lucide:refresh-cw" width={14} height={14} />
        </Button>
      </div>
      {body}
      {menu && (
        <ContextMenu
          at={menu.at}
          items={[
            { id: "open", label: "设置" },
            { id: "status", label: menu.employee.status === "disabled" ? "启用" : "停用" },
            { id: "delete", label: "删除", danger: true },
          ]}
          onPick={(id) => {
            const e = menu.employee;
            setMenu(null);
            if (id === "open") setParams({ open: e.id });
            else if (id === "status") void actions.toggleStatus(e);
            else actions.askRemove(e);
          }}
          onClose={() => setMenu(null)}
        />
      )}
      {actions.confirm}
      {creating && <AddDialog mode="create" onClose={() => setCreating(false)} onDone={created} />}
      {openId && <EmployeeDialog employeeId={openId} onClose={closeDialog} />}
      <ConfirmDialog
        open={after?.kind === "ask-login"}
        title="现在登录账号？"
        message={afterEmployee?.capabilities.map((c) => c.platformLabel).join("、")}
        confirmText="现在登录"
        cancelText="稍后"
        onCancel={() => setAfter(null)}
        onConfirm={() => afterEmployee && setAfter({ kind: "desktop", employee: afterEmployee })}
      />
      <RemoteDesktop
        open={after?.kind === "desktop"}
        snapshotId={afterEmployee?.browser?.snapshotId ?? null}
        title={afterEmployee?.name ?? ""}
        prepare={afterEmployee ? () => api.employees.open(afterEmployee.id) : undefined}
        onClose={() => afterEmployee && setAfter({ kind: "names", employee: afterEmployee })}
      />
      {after?.kind === "names" && <LoginNamesDialog employee={after.employee} onClose={() => setAfter(null)} />}
      {after?.kind === "weixin" && <WeixinLoginDialog employeeId={after.employee.id} onClose={() => setAfter(null)} onDone={(r) => storeEmployee(r)} />}
    </section>
  );
}
