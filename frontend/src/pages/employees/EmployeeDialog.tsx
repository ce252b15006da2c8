// The employee dialog: name, state and actions in the header, the capability
// panel (parameters, WeChat sign-in, skills, region) on the left and the
// employee's data panel on the right.
import { useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { api, employeeBase } from "../../api";
import type { ApiObject } from "../../api/types";
import { useAuth } from "../../app/auth";
import { Icon } from "../../app/icons";
import { hasPermission } from "../../lib/permissions";
import { useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ContextMenu } from "../../ui/ContextMenu";
import { TagChip } from "../../ui/controls";
import { ConfirmDialog } from "../../ui/Dialogs";
import { Modal } from "../../ui/Modal";
import { HelpBubble } from "../../ui/Tooltip";
import { DataPanel, type PanelView } from "../panels";
import { RemoteDesktop } from "../remote/RemoteDesktop";
import { SkillPicker } from "../skills/components";
import { useMySkills } from "../SkillsPage";
import { AddDialog, ParamField, RegionChips, WeixinLoginDialog, useEmployeeActions } from "./dialogs";
import { type Capability, type Employee, type RawEmployee, STATE_LABELS, categoryOf, employeeState, testFailure, testTool } from "./model";
import { platformOf, usePlatforms } from "./platforms";
import { EMPLOYEES_LIST_KEY, employeeKey, fetchEmployees, normalise, storeEmployee } from "./store";

/** Saves a change of the employee and puts the answer into the caches. */
async function change(id: string, body: Record<string, unknown>, failure: string): Promise<boolean> {
  try {
    const raw = (await api.employees.update(id, body)) as unknown as RawEmployee;
    storeEmployee(raw?.id ? raw : { id, ...body });
    return true;
  } catch (err) {
    toast.fail(err, failure);
    return false;
  }
}

/** The parameters of one capability: never showing a stored secret. */
function ParamEditor({ employee, cap, tools, canWrite }: { employee: Employee; cap: Capability; tools: unknown; canWrite: boolean }) {
  const platform = platformOf(cap.platformCode);
  const fields = platform?.fields ?? [];
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const stored = (key: string) => {
    const v = cap.params[key];
    return v !== undefined && v !== null && v !== "";
  };
  const hidden = (key: string) => fields.find((f) => f.key === key)?.secret || cap.params[key] === "•••";
  const edited = Object.keys(edits).length > 0;
  const complete = fields.every((f) => !f.required || (edits[f.key] ?? "").trim() || stored(f.key));
  const save = async () => {
    setSaving(true);
    const values = Object.fromEntries(Object.entries(edits).map(([k, v]) => [k, v.trim()]));
    if (await change(employee.id, { params: { [cap.platformCode]: values } }, "保存失败")) {
      toast.success("已保存");
      setEdits({});
    }
    setSaving(false);
  };
  const tool = testTool(tools);
  const hasReadTools = Array.isArray(tools) && tools.some((t) => (t as { risk?: unknown })?.risk === "read");
  const test = async () => {
    if (!tool) {
      toast.warning("无可测试的只读工具");
      return;
    }
    setTesting(true);
    try {
      const failure = testFailure(await api.employees.call(employee.id, tool, {}));
      if (failure === null) toast.success("测试通过");
      else toast.error(failure);
    } catch {
      toast.error("测试失败");
    } finally {
      setTesting(false);
    }
  };
  return (
    <div className="employee-section" aria-label={`${cap.platformLabel} 参数`}>
      {(cap.missing.length > 0 || cap.error) && <TagChip color="orange">待补凭证</TagChip>}
      {cap.inboundUrl && (
        <div className="capability-row">
          <span>
            接收地址 <code>{cap.inboundUrl}</code>
          </span>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label="复制"
            onClick={() =>
              navigator.clipboard
                .writeText(cap.inboundUrl)
                .then(() => toast.success("已复制"))
                .catch(() => toast.error("复制失败"))
            }
          >
            <Icon icon="lucide:copy" width={14} height={14} />
          </Button>
        </div>
      )}
      <h3>参数</h3>
      {fields.length === 0 && !cap.inboundUrl && <p className="settings-muted">无需参数</p>}
      {fields.map((f) => {
        const label = f.required ? f.label : `${f.label}（选填）`;
        const secret = hidden(f.key);
        const value = edits[f.key] ?? (secret ? "" : String(cap.params[f.key] ?? ""));
        return (
          <label key={f.key} className="form-field">
            <span>
              {label}
              {f.placeholder && <HelpBubble text={f.placeholder} label={`${f.label}说明`} />}
            </span>
            <ParamField
              label={f.label}
              value={value}
              secret={f.secret}
              multiline={f.multiline}
              placeholder={secret && stored(f.key) ? "••••••" : f.placeholder}
              invalid={cap.missing.includes(f.key) && !value}
              onChange={(v) => canWrite && setEdits((e) => ({ ...e, [f.key]: v }))}
            />
          </label>
        );
      })}
      {cap.error && <p className="form-error">{cap.error}</p>}
      {canWrite && (
        <div className="capability-row">
          <span />
          {hasReadTools && (
            <Button variant="outline" size="sm" loading={testing} onClick={() => void test()}>
              测试
            </Button>
          )}
          {fields.length > 0 && (
            <Button size="sm" disabled={!edited || !complete} loading={saving} onClick={() => void save()}>
              保存
            </Button>
          )}
        </div>
      )}
    </div>
  );
}

function CapabilityPanel({ employee, raw, canWrite }: { employee: Employee; raw: RawEmployee; canWrite: boolean }) {
  const category = categoryOf(employee.category);
  const { skills, loading: skillsLoading } = useMySkills();
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<Capability | null>(null);
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState(false);
  const [weixin, setWeixin] = useState(false);
  const [region, setRegion] = useState<string | null>(null);
  const single = !category.multi && employee.capabilities.length > 0 ? employee.capabilities[0] : null;
  const loggedIn = employee.capabilities.filter((c) => c.loggedIn);

  const remove = async () => {
    if (!removing) return;
    setBusy(true);
    try {
      const answer = (await api.employees.removeCapability(employee.id, removing.platformCode)) as unknown as RawEmployee | undefined;
      storeEmployee(answer?.id ? answer : { id: employee.id, capabilities: ((raw.capabilities as Record<string, unknown>[]) ?? []).filter((c) => c.platform_code !== removing.platformCode) });
      setRemoving(null);
    } catch (err) {
      toast.fail(err, "移除失败");
    } finally {
      setBusy(false);
    }
  };
  const switchRegion = async (name: string) => {
    setBusy(true);
    await change(employee.id, { region: name }, "切换地区失败");
    setBusy(false);
    setRegion(null);
  };

  return (
    <div className="employee-section">
      {single ? (
        single.transport === "weixin" ? (
          <div className="capability-row">
            <span>
              {single.platformLabel}{" "}
              {single.params.status === "expired" ? (
                <TagChip color="orange">登录已失效</TagChip>
              ) : single.loggedIn ? (
                <TagChip color="green">已登录</TagChip>
              ) : (
                <TagChip>未登录</TagChip>
              )}
            </span>
            {canWrite && (
              <Button size="sm" onClick={() => setWeixin(true)}>
                {single.loggedIn || single.params.status === "expired" ? "重新扫码" : "扫码登录"}
              </Button>
            )}
          </div>
        ) : (
          <ParamEditor employee={employee} cap={single} tools={raw.tools} canWrite={canWrite} />
        )
      ) : (
        <>
          <h3>平台能力</h3>
          {employee.capabilities.length === 0 && <p className="settings-muted">还没有平台能力</p>}
          {employee.capabilities.map((c) => (
            <div key={c.platformCode} className="capability-row">
              <Icon icon={c.icon} width={16} height={16} />
              <span>
                {c.platformLabel}
                {c.loginName && <small className="settings-muted"> {c.loginName}</small>}
              </span>
              {canWrite && (
                <Button variant="ghost" size="icon-sm" aria-label={`移除 ${c.platformLabel}`} onClick={() => setRemoving(c)}>
                  <Icon icon="lucide:x" width={14} height={14} />
                </Button>
              )}
            </div>
          ))}
          {canWrite && (category.multi || employee.capabilities.length === 0) && (
            <Button variant="outline" size="sm" onClick={() => setAdding(true)}>
              <Icon icon="lucide:plus" width={14} height={14} /> 添加平台能力
            </Button>
          )}
        </>
      )}
      <h3>自定义技能</h3>
      <div className="employee-chips">
        {employee.skillIds.length === 0 && !canWrite && <span>—</span>}
        {employee.skillIds.map((id) => {
          const name = skills.find((s) => s.id === id)?.name ?? id;
          return (
            <span key={id} className="tag-chip tag-neutral">
              {name}
              {canWrite && (
                <button type="button" aria-label={`移除 ${name}`} onClick={() => void change(employee.id, { skill_ids: employee.skillIds.filter((x) => x !== id) }, "保存失败")}>
                  <Icon icon="lucide:x" width={12} height={12} />
                </button>
              )}
            </span>
          );
        })}
        {canWrite && (
          <Button variant="outline" size="sm" onClick={() => setPicking(true)}>
            绑定技能
          </Button>
        )}
      </div>
      {employee.category === "cloud_account" && (
        <>
          <h3>地区</h3>
          <RegionChips
            value={employee.region}
            current={employee.region}
            disabled={!canWrite || busy}
            onChange={(name) => {
              if (name === employee.region) return;
              if (loggedIn.length > 0) setRegion(name);
              else void switchRegion(name);
            }}
          />
        </>
      )}
      <SkillPicker
        open={picking}
        title="自定义技能"
        skills={skills}
        loading={skillsLoading}
        selected={employee.skillIds}
        onClose={() => setPicking(false)}
        onSave={(ids) => void change(employee.id, { skill_ids: ids }, "保存失败")}
      />
      {adding && <AddDialog mode="add" employee={employee} onClose={() => setAdding(false)} onDone={(r) => storeEmployee(r)} />}
      {weixin && <WeixinLoginDialog employeeId={employee.id} onClose={() => setWeixin(false)} onDone={(r) => storeEmployee(r)} />}
      <ConfirmDialog
        open={!!removing}
        title={`移除「${removing?.platformLabel ?? ""}」？`}
        message={removing?.transport === "browser" ? "登录信息会保留，重新添加后恢复。" : undefined}
        confirmText="移除"
        danger
        loading={busy}
        onCancel={() => setRemoving(null)}
        onConfirm={() => void remove()}
      />
      <ConfirmDialog
        open={region !== null}
        title={`切换到「${region ?? ""}」？`}
        message={`浏览器会重启，${loggedIn.map((c) => c.platformLabel).join("、")}可能要重新登录。`}
        confirmText="切换"
        loading={busy}
        onCancel={() => setRegion(null)}
        onConfirm={() => region && void switchRegion(region)}
      />
    </div>
  );
}

/** The employee's panel document, reloaded every 20 s while the window is visible. */
function useEmployeePanelView(id: string): PanelView {
  const q = useCachedQuery<ApiObject>(`employee-panel:${id}`, () => api.employees.panel(id));
  const { mutate, refresh } = q;
  useEffect(() => {
    const timer = window.setInterval(() => !document.hidden && void refresh(), 20_000);
    return () => window.clearInterval(timer);
  }, [refresh]);
  const doc = q.data?.doc;
  const rev = (q.data?.rev as number | string | undefined) ?? null;
  return useMemo(
    () => ({
      base: employeeBase(id),
      doc,
      docRev: rev,
      // As for a task's panel: the answer's revision at once, the whole
      // document read again (the answer's may hold only what changed).
      save: async (set, baseRev) => {
        const answer = (await api.employees.patchPanelDoc(id, set as unknown as ApiObject, baseRev)) as ApiObject | null;
        mutate((cached) => ({ ...(cached ?? {}), rev: answer?.rev ?? answer?.doc_rev ?? cached?.rev }));
        void refresh();
        return answer;
      },
      reload: refresh,
    }),
    [id, doc, rev, mutate, refresh],
  );
}

export function EmployeeDialog(props: { employeeId: string; platform?: string; onClose: () => void }) {
  const { user } = useAuth();
  const canWrite = hasPermission(user, "employee.write");
  const list = useCachedQuery<RawEmployee[]>(EMPLOYEES_LIST_KEY, fetchEmployees);
  const one = useCachedQuery<RawEmployee>(employeeKey(props.employeeId), () => api.employees.get(props.employeeId) as unknown as Promise<RawEmployee>);
  const raw = one.data ?? list.data?.find((e) => e.id === props.employeeId);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  const [desktop, setDesktop] = useState(false);
  const actions = useEmployeeActions(() => props.onClose());
  const panelView = useEmployeePanelView(props.employeeId);
  const navigate = useNavigate();
  // Parameter fields come from the catalog: load it (the built-in one stands in meanwhile).
  usePlatforms();
  useEffect(() => {
    if (one.error && !raw) toast.fail(one.error, "加载失败");
  }, [one.error, raw]);
  if (!raw) return null;
  const employee = normalise(raw);
  const state = employeeState(employee);
  const first = employee.capabilities[0];
  const rename = async () => {
    setNaming(false);
    const next = name.trim();
    if (!next || next === employee.name) return;
    setSaving(true);
    await change(employee.id, { name: next }, "改名失败");
    setSaving(false);
  };
  return (
    <>
    <Modal title={employee.name} onCancel={props.onClose} className="employee-dialog">
      <header className="employee-dialog-head">
        <Icon icon={first?.icon ?? categoryOf(employee.category).icon} width={20} height={20} />
        {naming ? (
          <input
            className="text-input"
            aria-label="名字"
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
            onBlur={() => void rename()}
            onKeyDown={(e) => {
              if (e.key === "Enter") void rename();
              if (e.key === "Escape") {
                e.stopPropagation();
                setNaming(false);
              }
            }}
          />
        ) : (
          <h2 className="modal-title">
            {canWrite ? (
              <button
                type="button"
                className="link-button"
                aria-label="名字"
                onClick={() => {
                  setName(employee.name);
                  setNaming(true);
                }}
              >
                {employee.name}
              </button>
            ) : (
              employee.name
            )}
          </h2>
        )}
        {state !== "normal" && <TagChip color={STATE_LABELS[state].color}>{STATE_LABELS[state].label}</TagChip>}
        {saving && <Icon icon="lucide:loader-circle" className="spin" width={14} height={14} />}
        <span className="settings-muted">{[categoryOf(employee.category).label, employee.region].filter(Boolean).join(" · ")}</span>
        <span className="remote-spacer" style={{ flex: 1 }} />
        {employee.browser?.snapshotId && canWrite && (
          <Button variant="outline" size="sm" onClick={() => setDesktop(true)}>
            <Icon icon="lucide:monitor" width={14} height={14} /> 打开浏览器
          </Button>
        )}
        {canWrite && (
          <Button variant="ghost" size="icon-sm" aria-label="更多" onClick={(e) => setMenu({ x: e.clientX, y: e.clientY })}>
            <Icon icon="lucide:ellipsis" width={16} height={16} />
          </Button>
        )}
        <Button variant="ghost" size="icon-sm" aria-label="关闭" onClick={props.onClose}>
          <Icon icon="lucide:x" width={16} height={16} />
        </Button>
      </header>
      <div className="employee-dialog-body">
        <CapabilityPanel employee={employee} raw={raw} canWrite={canWrite} />
        <section className="employee-section" aria-label="数据">
          <DataPanel
            kind="employee"
            id={employee.id}
            view={panelView}
            platform={props.platform}
            readOnly={!canWrite}
            empty={<p className="settings-muted">还没有数据</p>}
            onOpenTask={(taskId) => {
              props.onClose();
              navigate(`/projects/${taskId}`);
            }}
          />
        </section>
      </div>
      {menu && (
        <ContextMenu
          at={menu}
          items={[
            { id: "status", label: employee.status === "disabled" ? "启用" : "停用" },
            { id: "delete", label: "删除", danger: true },
          ]}
          onPick={(id) => {
            setMenu(null);
            if (id === "status") void actions.toggleStatus(employee);
            else actions.askRemove(employee);
          }}
          onClose={() => setMenu(null)}
        />
      )}
      {actions.confirm}
    </Modal>
    <RemoteDesktop open={desktop} snapshotId={employee.browser?.snapshotId ?? null} title={employee.name} onClose={() => setDesktop(false)} />
    </>
  );
}
