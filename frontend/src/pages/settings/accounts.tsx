// Saved outside-platform accounts: the filtered table with masked passwords,
// and the add and edit dialog with the password generator.
import { useMemo, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ContextMenu } from "../../ui/ContextMenu";
import { EmptyState, FailureView } from "../../ui/controls";
import { ConfirmDialog } from "../../ui/Dialogs";
import { Modal } from "../../ui/Modal";
import { Select } from "../../ui/Select";
import {
  type AccountForm,
  type PlatformAccount,
  accountBody,
  accountForm,
  accountLogin,
  accountMatches,
  fieldText,
  generatePassword,
  platformNames,
} from "./model";
import { Card, LoadingCard, copyText } from "./sections";

export const ACCOUNTS_KEY = "accounts:list";
const MASK = "••••••••";
const OTHER = "__other";

interface CatalogPlatform {
  code: string;
  name?: string;
  category?: string;
}
interface EmployeeEntry {
  id: string;
  name?: string;
  category?: string;
  capabilities?: unknown[];
}

const capabilityPlatform = (c: unknown) =>
  typeof c === "string" ? c : c && typeof c === "object" ? String((c as { platform_code?: unknown; platform?: unknown }).platform_code ?? (c as { platform?: unknown }).platform ?? "") : "";

/** The password cell: the clear text is put into the page only while shown. */
function PasswordCell({ password }: { password: string }) {
  const [shown, setShown] = useState(false);
  if (!password) return <span>—</span>;
  return (
    <span className="settings-password">
      <span>{shown ? password : MASK}</span>
      <Button size="icon-xs" variant="ghost" aria-label={shown ? "隐藏密码" : "显示密码"} onClick={(e) => (e.stopPropagation(), setShown(!shown))}>
        <Icon icon={shown ? "lucide:eye-off" : "lucide:eye"} width={14} height={14} />
      </Button>
      <Button size="icon-xs" variant="ghost" aria-label="复制密码" onClick={(e) => (e.stopPropagation(), void copyText(password, "已复制密码"))}>
        <Icon icon="lucide:copy" width={14} height={14} />
      </Button>
    </span>
  );
}

function AccountDialog(props: { editing: PlatformAccount | null; onClose: () => void; onSaved: (a: PlatformAccount) => void }) {
  const { editing } = props;
  const [form, setForm] = useState<AccountForm>(() => accountForm(editing));
  const [other, setOther] = useState(() => !!editing && !editing.platform_code);
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const platforms = useCachedQuery<CatalogPlatform[]>("platforms:list", () => api.platforms.list() as unknown as Promise<CatalogPlatform[]>);
  const employees = useCachedQuery<EmployeeEntry[]>("employees:all", () => api.employees.list() as Promise<EmployeeEntry[]>);
  const catalog = (platforms.data ?? []).filter((p) => !p.category || p.category === "cloud_account");
  const cloud = (employees.data ?? []).filter((e) => e.category === "cloud_account");
  const bindable = other ? cloud : cloud.filter((e) => (e.capabilities ?? []).some((c) => capabilityPlatform(c) === form.platform_code));
  const set = (patch: Partial<AccountForm>) => setForm((f) => ({ ...f, ...patch }));
  const valid = other ? !!form.platform_name.trim() : !!form.platform_code;
  const save = async () => {
    if (!valid || busy) return;
    const body = accountBody(editing, other ? { ...form, platform_code: "" } : form);
    if (!body) return props.onClose();
    setBusy(true);
    try {
      const answer = (editing ? await api.accounts.update(editing.id, body) : await api.accounts.create(body)) as PlatformAccount;
      props.onSaved(answer);
      props.onClose();
    } catch {
      toast.error(editing ? "保存失败" : "添加失败");
      setBusy(false);
    }
  };
  const text = (key: "login_name" | "phone" | "email" | "nickname" | "site_url", label: string) => (
    <label className="form-field">
      <span>{label}</span>
      <input className="text-input" aria-label={label} value={form[key]} onChange={(e) => set({ [key]: e.target.value })} />
    </label>
  );
  const title = editing ? "编辑账号" : "添加账号";
  return (
    <Modal title={title} busy={busy} onCancel={props.onClose} onEnter={save} className="settings-account-dialog">
      <h2 className="modal-title">{title}</h2>
      <div className="form-field">
        <span>平台</span>
        <Select
          label="平台"
          value={other ? OTHER : form.platform_code}
          placeholder="选择平台"
          options={[...catalog.map((p) => ({ value: p.code, label: p.name ?? p.code })), { value: OTHER, label: "其他平台" }]}
          onChange={(v) => {
            setOther(v === OTHER);
            set({ platform_code: v === OTHER ? "" : v, employee_id: "" });
          }}
        />
      </div>
      <div className="form-field">
        <span>绑定员工</span>
        <Select
          label="绑定员工"
          value={form.employee_id || "__none"}
          options={[{ value: "__none", label: "不绑定" }, ...bindable.map((e) => ({ value: e.id, label: e.name ?? e.id }))]}
          onChange={(v) => set({ employee_id: v === "__none" ? "" : v })}
        />
      </div>
      {other && (
        <>
          <label className="form-field">
            <span>平台名称</span>
            <input className="text-input" aria-label="平台名称" value={form.platform_name} onChange={(e) => set({ platform_name: e.target.value })} />
          </label>
          <label className="form-field">
            <span>域名</span>
            <input className="text-input" aria-label="域名" placeholder="https://www.example.com" value={form.domain} onChange={(e) => set({ domain: e.target.value })} />
          </label>
        </>
      )}
      {text("login_name", "登录名")}
      <div className="form-field">
        <span>密码</span>
        <span className="form-inline">
          <input
            className="text-input"
            aria-label="密码"
            type={showPassword ? "text" : "password"}
            autoComplete="new-password"
            value={form.password}
            onChange={(e) => set({ password: e.target.value })}
          />
          <Button size="icon-sm" variant="ghost" aria-label={showPassword ? "隐藏密码" : "显示密码"} onClick={() => setShowPassword(!showPassword)}>
            <Icon icon={showPassword ? "lucide:eye-off" : "lucide:eye"} width={14} height={14} />
          </Button>
          <Button
            size="sm"
            variant="outline"
            onClick={() => {
              set({ password: generatePassword() });
              setShowPassword(true);
            }}
          >
            生成密码
          </Button>
        </span>
      </div>
      {text("phone", "手机号")}
      {text("email", "邮箱")}
      {text("nickname", "昵称")}
      {text("site_url", "主页")}
      <div className="form-field">
        <span>自定义字段</span>
        {form.fields.map((row, i) => (
          <span key={i} className="form-inline">
            <input
              className="text-input"
              aria-label="字段名"
              value={row.name}
              onChange={(e) => set({ fields: form.fields.map((r, j) => (j === i ? { ...r, name: e.target.value } : r)) })}
            />
            <input
              className="text-input"
              aria-label="字段值"
              value={row.value}
              onChange={(e) => set({ fields: form.fields.map((r, j) => (j === i ? { ...r, value: e.target.value } : r)) })}
            />
            <Button size="sm" variant="ghost" onClick={() => set({ fields: form.fields.filter((_, j) => j !== i) })}>
              删除字段
            </Button>
          </span>
        ))}
        <Button size="sm" variant="outline" onClick={() => set({ fields: [...form.fields, { name: "", value: "" }] })}>
          添加字段
        </Button>
      </div>
      <label className="form-field">
        <span>备注</span>
        <textarea className="text-input text-area" aria-label="备注" value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
      </label>
      <div className="modal-actions">
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          取消
        </Button>
        <Button disabled={!valid} loading={busy} onClick={() => void save()}>
          保存
        </Button>
      </div>
    </Modal>
  );
}

export function PlatformAccountsSection() {
  const q = useCachedQuery<PlatformAccount[]>(ACCOUNTS_KEY, () => api.accounts.list() as Promise<PlatformAccount[]>);
  const [platform, setPlatform] = useState("");
  const [search, setSearch] = useState("");
  const [dialog, setDialog] = useState<{ editing: PlatformAccount | null } | null>(null);
  const [removing, setRemoving] = useState<PlatformAccount | null>(null);
  const [busy, setBusy] = useState(false);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; account: PlatformAccount } | null>(null);
  const list = useMemo(() => q.data ?? [], [q.data]);
  const names = useMemo(() => platformNames(list), [list]);
  const shown = list.filter((a) => accountMatches(a, platform, search));
  const replace = (a: PlatformAccount) =>
    q.mutate((cur) => ((cur ?? []).some((x) => x.id === a.id) ? (cur ?? []).map((x) => (x.id === a.id ? a : x)) : [a, ...(cur ?? [])]));
  const remove = async () => {
    if (!removing) return;
    setBusy(true);
    try {
      await api.accounts.remove(removing.id);
      q.mutate((cur) => (cur ?? []).filter((x) => x.id !== removing.id));
      setRemoving(null);
    } catch {
      toast.error("删除失败");
    } finally {
      setBusy(false);
    }
  };
  if (q.error && !q.data) return <FailureView error={q.error} onRetry={q.refresh} inline />;
  if (!q.data) return <LoadingCard title="平台账号" />;
  const add = (
    <Button size="sm" onClick={() => setDialog({ editing: null })}>
      添加账号
    </Button>
  );
  return (
    <Card title="平台账号" action={list.length > 0 ? add : undefined}>
      {list.length === 0 ? (
        <EmptyState icon="lucide:key-round" title="平台账号" action={add} />
      ) : (
        <>
          <div className="settings-filters">
            <Select
              label="平台"
              value={platform || "__all"}
              options={[{ value: "__all", label: "全部平台" }, ...names.map((n) => ({ value: n, label: n }))]}
              onChange={(v) => setPlatform(v === "__all" ? "" : v)}
            />
            <input className="text-input" aria-label="搜索" placeholder="搜索" value={search} onChange={(e) => setSearch(e.target.value)} />
          </div>
          {shown.length === 0 ? (
            <EmptyState
              icon="lucide:search-x"
              title="没有匹配的账号"
              compact
              action={
                <Button size="sm" variant="outline" onClick={() => (setPlatform(""), setSearch(""))}>
                  清除筛选
                </Button>
              }
            />
          ) : (
            <div className="settings-table-scroll">
              <table className="settings-table">
                <thead>
                  <tr>
                    <th>平台</th>
                    <th>登录名</th>
                    <th>手机号</th>
                    <th>邮箱</th>
                    <th>密码</th>
                    <th>员工</th>
                    <th>自定义字段</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {shown.map((a) => {
                    const fields = Object.entries(a.fields ?? {});
                    return (
                      <tr
                        key={a.id}
                        tabIndex={0}
                        className="settings-clickable"
                        onClick={() => setDialog({ editing: a })}
                        onKeyDown={(e) => e.key === "Enter" && e.target === e.currentTarget && setDialog({ editing: a })}
                        onContextMenu={(e) => {
                          e.preventDefault();
                          setMenu({ at: { x: e.clientX, y: e.clientY }, account: a });
                        }}
                      >
                        <td className="settings-parts">
                          <span>{a.platform_name || a.platform_code}</span>
                          {a.domain && (
                            <>
                              {" "}
                              <small>{a.domain}</small>
                            </>
                          )}
                        </td>
                        <td>{a.login_name || a.nickname || "—"}</td>
                        <td>{a.phone || "—"}</td>
                        <td>{a.email || "—"}</td>
                        <td>
                          <PasswordCell password={a.password ?? ""} />
                        </td>
                        <td>{a.employee_name || "—"}</td>
                        <td className="settings-parts">
                          {fields.slice(0, 3).map(([k, v]) => (
                            <span key={k} className="settings-field-chip">{`${k}: ${fieldText(v)}`}</span>
                          ))}
                          {fields.length > 3 && <span className="settings-field-chip">{`+${fields.length - 3}`}</span>}
                        </td>
                        <td>
                          <Button
                            size="icon-xs"
                            variant="ghost"
                            aria-label="更多"
                            onClick={(e) => {
                              e.stopPropagation();
                              const r = e.currentTarget.getBoundingClientRect();
                              setMenu({ at: { x: r.left, y: r.bottom }, account: a });
                            }}
                          >
                            <Icon icon="lucide:ellipsis" width={14} height={14} />
                          </Button>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
      {menu && (
        <ContextMenu
          at={menu.at}
          items={[
            { id: "edit", label: "编辑" },
            { id: "delete", label: "删除", danger: true },
          ]}
          onPick={(key) => {
            const a = menu.account;
            setMenu(null);
            if (key === "edit") setDialog({ editing: a });
            else setRemoving(a);
          }}
          onClose={() => setMenu(null)}
        />
      )}
      {dialog && <AccountDialog editing={dialog.editing} onClose={() => setDialog(null)} onSaved={replace} />}
      <ConfirmDialog
        open={!!removing}
        title="删除账号"
        message={removing ? `删除「${removing.platform_name ?? removing.platform_code ?? ""}」的账号 ${accountLogin(removing)}？` : ""}
        confirmText="删除"
        danger
        loading={busy}
        onCancel={() => setRemoving(null)}
        onConfirm={() => void remove()}
      />
    </Card>
  );
}
