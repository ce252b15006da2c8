// Sub-accounts: the list with its cap, and the add and edit dialog.
import { useState } from "react";
import { api } from "../../api";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { FailureView, Switch, TagChip } from "../../ui/controls";
import { finishDialog } from "../../ui/Dialogs";
import { Modal } from "../../ui/Modal";
import { relativeTime } from "../../ui/formats";
import {
  type EmployeeLimits,
  PASSWORD_MIN,
  type Subaccount,
  credits,
  employeeCap,
  subaccountBody,
  subaccountProblem,
} from "./model";
import { Card, LoadingCard, useLoaded } from "./sections";

interface SubList {
  subaccounts?: Subaccount[];
  limit?: number;
  employees?: EmployeeLimits;
}

function SubaccountDialog(props: { editing: Subaccount | null; employees?: EmployeeLimits; onClose: () => void; onChanged: () => void }) {
  const { editing } = props;
  const [form, setForm] = useState({
    username: editing?.username ?? "",
    password: "",
    max: String(editing?.max_employees ?? 0),
    active: (editing?.status ?? "active") === "active",
  });
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const cap = employeeCap(props.employees, editing);
  const problem = subaccountProblem(form, editing, cap);
  const save = async () => {
    if (problem || busy) return;
    const body = subaccountBody(form, editing);
    if (editing && Object.keys(body).length === 0) {
      toast.success("已保存");
      return props.onClose();
    }
    await finishDialog(
      () => (editing ? api.subaccounts.update(editing.id, body) : api.subaccounts.create(body)),
      editing ? { done: "已保存", failed: "保存失败" } : { done: "已添加", failed: "添加失败" },
      { setBusy, ...props },
    );
  };
  const remove = async () => {
    if (!editing) return;
    if (!confirmDelete) return setConfirmDelete(true);
    await finishDialog(() => api.subaccounts.remove(editing.id), { done: "已删除", failed: "删除失败" }, { setBusy, ...props });
  };
  const title = editing ? "编辑子账号" : "添加子账号";
  return (
    <Modal title={title} busy={busy} onCancel={props.onClose} onEnter={save}>
      <h2 className="modal-title">{title}</h2>
      <label className="form-field">
        <span>子账号名</span>
        <input
          className="text-input"
          value={form.username}
          disabled={!!editing}
          onChange={(e) => setForm({ ...form, username: e.target.value })}
        />
      </label>
      <label className="form-field">
        <span>密码</span>
        <input
          className="text-input"
          type="password"
          autoComplete="new-password"
          placeholder={editing ? "留空不改" : `至少 ${PASSWORD_MIN} 位`}
          value={form.password}
          onChange={(e) => setForm({ ...form, password: e.target.value })}
        />
      </label>
      <label className="form-field">
        <span>
          可添加员工数{cap !== null && <small> ≤ {cap}</small>}
        </span>
        <input
          className="text-input"
          inputMode="numeric"
          value={form.max}
          onChange={(e) => setForm({ ...form, max: e.target.value.trim() })}
        />
      </label>
      {editing && (
        <div className="form-field form-inline">
          <span>启用</span>
          <Switch label="启用" checked={form.active} onChange={(v) => setForm({ ...form, active: v })} />
        </div>
      )}
      {problem && (form.username || form.password || editing) && <p className="form-hint">{problem}</p>}
      <div className="modal-actions">
        {editing && (
          <Button variant="danger" disabled={busy} onClick={() => void remove()}>
            {confirmDelete ? "确认删除" : "删除"}
          </Button>
        )}
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          取消
        </Button>
        <Button disabled={!!problem} loading={busy} onClick={() => void save()}>
          保存
        </Button>
      </div>
    </Modal>
  );
}

export function SubaccountsSection() {
  const { data: list, error, reload: load } = useLoaded(() => api.subaccounts.list() as Promise<SubList>);
  const [dialog, setDialog] = useState<{ editing: Subaccount | null } | null>(null);
  if (error && !list) return <FailureView error={error} onRetry={load} inline />;
  if (!list) return <LoadingCard title="子账号" />;
  const rows = list.subaccounts ?? [];
  const limit = typeof list.limit === "number" && list.limit > 0 ? list.limit : 0;
  const canAdd = !limit || rows.length < limit;
  return (
    <Card
      title="子账号"
      action={
        <span className="settings-card-actions">
          {limit > 0 && <span className="settings-muted">{`${rows.length} / ${limit}`}</span>}
          {canAdd && (
            <Button size="sm" onClick={() => setDialog({ editing: null })}>
              添加子账号
            </Button>
          )}
        </span>
      }
    >
      {rows.length === 0 ? (
        <p className="settings-muted">还没有子账号</p>
      ) : (
        <table className="settings-table">
          <thead>
            <tr>
              <th>子账号</th>
              <th>用户名</th>
              <th>员工</th>
              <th>近 30 天消耗</th>
              <th>最近登录</th>
              <th>状态</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((s) => (
              <tr key={s.id}>
                <td>{s.username || s.id.slice(0, 8)}</td>
                <td>{s.username}</td>
                <td>{`${s.employees_used ?? 0} / ${s.max_employees ?? 0}`}</td>
                <td>{credits(s.credits_used_30d)}</td>
                <td>{relativeTime(s.last_login_at)}</td>
                <td>{s.status === "active" ? <TagChip color="green">正常</TagChip> : <TagChip>停用</TagChip>}</td>
                <td>
                  <Button size="sm" variant="ghost" onClick={() => setDialog({ editing: s })}>
                    编辑
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {dialog && (
        <SubaccountDialog editing={dialog.editing} employees={list.employees} onClose={() => setDialog(null)} onChanged={() => void load()} />
      )}
    </Card>
  );
}
