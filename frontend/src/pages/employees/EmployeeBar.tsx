// The task's employee bar in the output pane: the task's employees by rank
// with their WeChat binding, adding and taking off employees. The employee
// dialog and the remote view, which the bar, the chat and the data panels ask
// for by window events, belong to the task page itself, so that they answer
// also while the pane is collapsed.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { useAuth } from "../../app/auth";
import { Icon } from "../../app/icons";
import { OPEN_EMPLOYEE_EVENT, OPEN_REMOTE_EVENT, type OpenRemoteRequest, requestOpenEmployee } from "../../lib/desktopSeams";
import { hasPermission } from "../../lib/permissions";
import { cacheDrop, useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ConfirmDialog } from "../../ui/Dialogs";
import { Tooltip } from "../../ui/Tooltip";
import { RemoteDesktop } from "../remote/RemoteDesktop";
import { WeixinLoginDialog } from "./dialogs";
import { EmployeeDialog } from "./EmployeeDialog";
import { EmployeeMenu } from "./EmployeeMenu";
import { type Employee, type RawEmployee, barRank, weixinProject, weixinState } from "./model";
import { EMPLOYEES_ALL_KEY, normalise, storeEmployee } from "./store";
import { projectEmployeesKey } from "../task/useTaskPane";
import "./employees.css";


/** The name of a task an employee works in, from its `projects`. */
function taskName(raw: RawEmployee, projectId: string): string {
  const list = Array.isArray(raw.projects) ? (raw.projects as { id?: unknown; name?: unknown }[]) : [];
  const name = list.find((p) => p.id === projectId)?.name;
  return typeof name === "string" && name ? name : "另一个任务";
}

interface RemoteState {
  snapshotId: string | null;
  title: string;
  pending: boolean;
}

export function EmployeeBar({ projectId }: { projectId: string }) {
  const { user } = useAuth();
  const canWrite = hasPermission(user, "employee.write");
  // The task page keeps this list and reloads it every 15 s while the window is visible.
  const task = useCachedQuery<RawEmployee[]>(projectEmployeesKey(projectId), () => api.employees.list(projectId) as unknown as Promise<RawEmployee[]>);
  const [menuAnchor, setMenuAnchor] = useState<HTMLElement | null>(null);
  const [asking, setAsking] = useState<{ e: Employee; task: string } | null>(null);
  const [weixin, setWeixin] = useState<string | null>(null);
  const refresh = task.refresh;

  const rows = (task.data ?? [])
    .map((raw) => ({ raw, e: normalise(raw), rank: barRank(normalise(raw), raw.busy === true) }))
    .sort((a, b) => a.rank.rank - b.rank.rank);

  const join = async (e: Employee, current: boolean) => {
    try {
      await api.employees.claim(e.id, projectId, current ? { current: true } : {});
      toast.success(`已添加「${e.name}」`);
      cacheDrop(EMPLOYEES_ALL_KEY);
      void refresh();
    } catch (err) {
      toast.fail(err, "添加失败");
    }
  };
  const leave = async (e: Employee) => {
    try {
      await api.employees.release(e.id, projectId);
      toast.success(`已移出「${e.name}」`);
      cacheDrop(EMPLOYEES_ALL_KEY);
      void refresh();
    } catch (err) {
      toast.fail(err, "移出失败");
    }
  };
  const moveWeixin = async (e: Employee) => {
    try {
      await api.employees.claim(e.id, projectId, { current: true });
      toast.success("微信已换到这个任务");
      void refresh();
    } catch (err) {
      toast.fail(err, "切换失败");
    }
  };

  return (
    <div className="employee-bar" role="toolbar" aria-label="任务的员工">
      {rows.map(({ raw, e, rank }) => {
        const wx = e.capabilities.some((c) => c.transport === "weixin");
        const wxState = weixinState(e);
        const here = wx && wxState !== "unbound" && weixinProject(e) === projectId;
        const wxTip = wxState === "unbound" ? "微信未登录" : here ? "微信在这个任务" : `微信在「${taskName(raw, weixinProject(e))}」，点击换到这里`;
        return (
          <span key={e.id} className="employee-bar-chip" data-rank={rank.rank}>
            {rank.dot && <span className={`bar-dot ${rank.dot}`} aria-hidden="true" />}
            <Tooltip text={`${e.name} · ${rank.label}`}>
              <button type="button" disabled={!canWrite} onClick={() => requestOpenEmployee(e.id)}>
                {e.name}
              </button>
            </Tooltip>
            {wx && canWrite && (
              <Tooltip text={wxTip}>
                <button
                  type="button"
                  aria-label={wxTip}
                  className={here ? "wx-here" : undefined}
                  onClick={() => (wxState === "unbound" ? setWeixin(e.id) : !here && void moveWeixin(e))}
                >
                  <Icon icon="lucide:message-circle" width={14} height={14} />
                </button>
              </Tooltip>
            )}
            {canWrite && (
              <Tooltip text="移出任务">
                <button type="button" aria-label={`把「${e.name}」移出任务`} onClick={() => void leave(e)}>
                  <Icon icon="lucide:x" width={12} height={12} />
                </button>
              </Tooltip>
            )}
          </span>
        );
      })}
      {canWrite && (
        <Button variant="outline" size="sm" onClick={(ev) => setMenuAnchor(menuAnchor ? null : ev.currentTarget)}>
          <Icon icon="lucide:user-plus" width={14} height={14} /> 添加员工
        </Button>
      )}
      {menuAnchor && (
        <EmployeeMenu
          anchor={menuAnchor}
          exclude={rows.map((r) => r.e.id)}
          onPick={(e, raw) => {
            setMenuAnchor(null);
            const bound = weixinProject(e);
            if (weixinState(e) === "bound" && bound && bound !== projectId) setAsking({ e, task: taskName(raw, bound) });
            else void join(e, false);
          }}
          onClose={() => setMenuAnchor(null)}
        />
      )}
      <ConfirmDialog
        open={!!asking}
        title="换到这个任务"
        message={asking ? `「${asking.e.name}」的微信现在在「${asking.task}」，添加后换到这里。` : ""}
        confirmText="添加"
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const a = asking;
          setAsking(null);
          if (a) void join(a.e, true);
        }}
      />
      {weixin && (
        <WeixinLoginDialog
          employeeId={weixin}
          onClose={() => setWeixin(null)}
          onDone={(r) => {
            storeEmployee(r);
            void refresh();
          }}
        />
      )}
    </div>
  );
}

/** The employee dialog and the remote view of the task page, opened by window events. */
export function TaskEmployeeWindows() {
  const [open, setOpen] = useState<{ id: string; platform?: string } | null>(null);
  const [remote, setRemote] = useState<RemoteState | null>(null);
  const remoteTicket = useRef(0);

  // Requests of the bar, the chat and the data panels: an employee's dialog, a remote view.
  useEffect(() => {
    const onEmployee = (ev: Event) => {
      const detail = (ev as CustomEvent<{ employeeId?: string; platform?: string }>).detail;
      if (!detail?.employeeId) return;
      ev.preventDefault();
      setOpen({ id: detail.employeeId, platform: detail.platform });
    };
    const onRemote = (ev: Event) => {
      const detail = (ev as CustomEvent<OpenRemoteRequest>).detail;
      if (!detail?.snapshotId && !detail?.employeeId) return;
      ev.preventDefault();
      const ticket = ++remoteTicket.current;
      if (detail.snapshotId) {
        setRemote({ snapshotId: detail.snapshotId, title: "远程桌面", pending: false });
        return;
      }
      setRemote({ snapshotId: null, title: "远程桌面", pending: true });
      api.employees
        .get(detail.employeeId!)
        .then((raw) => {
          if (ticket !== remoteTicket.current) return;
          const e = normalise(raw as unknown as RawEmployee);
          if (!e.browser?.snapshotId) {
            setRemote(null);
            toast.warning("这个员工没有浏览器");
          } else setRemote({ snapshotId: e.browser.snapshotId, title: e.name, pending: false });
        })
        .catch(() => {
          if (ticket !== remoteTicket.current) return;
          setRemote(null);
          toast.error("打开远程桌面失败");
        });
    };
    window.addEventListener(OPEN_EMPLOYEE_EVENT, onEmployee);
    window.addEventListener(OPEN_REMOTE_EVENT, onRemote);
    return () => {
      window.removeEventListener(OPEN_EMPLOYEE_EVENT, onEmployee);
      window.removeEventListener(OPEN_REMOTE_EVENT, onRemote);
    };
  }, []);

  return (
    <>
      {open && <EmployeeDialog employeeId={open.id} platform={open.platform} onClose={() => setOpen(null)} />}
      <RemoteDesktop
        open={!!remote}
        snapshotId={remote?.snapshotId ?? null}
        title={remote?.title ?? ""}
        pending={remote?.pending}
        onClose={() => {
          remoteTicket.current++;
          setRemote(null);
        }}
      />
    </>
  );
}
