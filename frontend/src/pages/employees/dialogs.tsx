// The employee dialogs: adding an employee or capabilities, the WeChat QR
// sign-in, the login names of the cloud browser, and the status and delete
// actions the page, the dialog and the task bar share.
import QRCode from "qrcode";
import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { ApiError, errorText } from "../../lib/errors";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Chip, Skeleton, TextArea, TextInput } from "../../ui/controls";
import { DeleteDialog } from "../../ui/Dialogs";
import { Modal } from "../../ui/Modal";
import { SkillPicker } from "../skills/components";
import { useMySkills } from "../SkillsPage";
import { CATEGORIES, type Employee, type RawEmployee, categoryOf, cleanParams, preselectRegion } from "./model";
import { type Platform, usePlatforms } from "./platforms";
import { forgetEmployee, normalise, storeEmployee, useRegions } from "./store";
import "./employees.css";

export function PlatformIcon({ icon, size = 16 }: { icon: string; size?: number }) {
  return <Icon icon={icon} width={size} height={size} />;
}

/** Region chips with the loading, error and empty states. */
export function RegionChips(props: { value: string; onChange: (name: string) => void; current?: string; disabled?: boolean }) {
  const { regions, error, refresh } = useRegions();
  if (!regions && error)
    return (
      <p className="form-error" role="alert">
        {errorText(error, "加载失败")}{" "}
        <Button variant="link" size="sm" onClick={() => void refresh()}>
          重试
        </Button>
      </p>
    );
  if (!regions)
    return (
      <div className="employee-chips">
        {[0, 1, 2, 3].map((i) => (
          <Skeleton key={i} width={64} height={28} />
        ))}
      </div>
    );
  const names = regions.map((r) => r.name);
  if (props.current && !names.includes(props.current)) names.unshift(props.current);
  if (names.length === 0) return <p className="settings-muted">暂无可用区域</p>;
  return (
    <div className="employee-chips" role="group" aria-label="地区">
      {names.map((n) => (
        <Chip key={n} pressed={props.value === n} onClick={() => !props.disabled && props.onChange(n)}>
          {n}
        </Chip>
      ))}
    </div>
  );
}

/** One labelled parameter field (a text area for multi-line ones). */
export function ParamField(props: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  rows?: number;
  secret?: boolean;
  invalid?: boolean;
  multiline?: boolean;
}) {
  const common = {
    "aria-label": props.label,
    "aria-invalid": props.invalid || undefined,
    value: props.value,
    placeholder: props.placeholder,
  };
  if (props.multiline || props.rows)
    return <TextArea {...common} rows={props.rows ?? 4} className={props.multiline ? "mono" : undefined} onChange={(e) => props.onChange(e.target.value)} />;
  return <TextInput {...common} type={props.secret ? "password" : "text"} autoComplete="off" onChange={(e) => props.onChange(e.target.value)} />;
}

/** The add dialog: a new employee ("create") or capabilities for one ("add"). */
export function AddDialog(props: { mode: "create" | "add"; employee?: Employee; onClose: () => void; onDone: (raw: RawEmployee) => void }) {
  const { mode, employee } = props;
  const { platforms, loading } = usePlatforms();
  const { skills, loading: skillsLoading } = useMySkills();
  const { regions, suggested } = useRegions(mode === "create");
  const [name, setName] = useState("");
  const [category, setCategory] = useState(employee?.category ?? "cloud_account");
  const [search, setSearch] = useState("");
  const [chosen, setChosen] = useState<string[]>([]);
  const [values, setValues] = useState<Record<string, Record<string, string>>>({});
  const [skillIds, setSkillIds] = useState<string[]>([]);
  const [picking, setPicking] = useState(false);
  const [region, setRegion] = useState("");
  const [busy, setBusy] = useState(false);
  const multi = categoryOf(category).multi;
  const owned = new Set(employee?.capabilities.map((c) => c.platformCode) ?? []);

  useEffect(() => {
    if (regions && !region) setRegion(preselectRegion(regions, suggested));
  }, [regions, suggested, region]);

  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    return platforms.filter((p) => p.category === category && (!q || p.label.toLowerCase().includes(q) || p.code.toLowerCase().includes(q)));
  }, [platforms, category, search]);
  const disabledPlatform = (p: Platform) => owned.has(p.code) || (!multi && owned.size > 0);
  const toggle = (p: Platform) => {
    if (disabledPlatform(p)) return;
    if (multi) setChosen((c) => (c.includes(p.code) ? c.filter((x) => x !== p.code) : [...c, p.code]));
    else setChosen((c) => (c.includes(p.code) ? [] : [p.code]));
  };
  const chosenPlatforms = chosen.map((c) => platforms.find((p) => p.code === c)).filter((p): p is Platform => !!p);
  const fieldsOf = (p: Platform) => (p.transport === "browser" || p.transport === "weixin" ? [] : p.fields);
  const requiredFilled = chosenPlatforms.every((p) => fieldsOf(p).every((f) => !f.required || (values[p.code]?.[f.key] ?? "").trim()));
  const needsRegion = mode === "create" && category === "cloud_account" && (regions?.length ?? 0) > 0;
  const validChoice = mode === "add" ? chosen.length > 0 : multi || chosen.length === 1;
  const canSubmit = requiredFilled && (!needsRegion || !!region) && validChoice && (mode === "add" || !!name.trim());

  const submit = async () => {
    if (!canSubmit || busy) return;
    setBusy(true);
    const caps = chosenPlatforms.map((p) => ({ platform_code: p.code, params: cleanParams(values[p.code] ?? {}) }));
    if (mode === "create") {
      const body: Record<string, unknown> = { name: name.trim(), category, capabilities: caps };
      if (category === "cloud_account") body.region = region;
      if (skillIds.length) body.skill_ids = skillIds;
      try {
        const raw = (await api.employees.create(body)) as unknown as RawEmployee;
        toast.success("已创建");
        props.onDone(raw);
        props.onClose();
      } catch (err) {
        toast.fail(err, "创建失败");
        setBusy(false);
      }
      return;
    }
    let last: RawEmployee | null = null;
    try {
      for (const c of caps) {
        if (owned.has(c.platform_code)) continue;
        last = (await api.employees.addCapability(employee!.id, c)) as unknown as RawEmployee;
      }
      toast.success("已添加");
      if (last) props.onDone(last);
      props.onClose();
    } catch (err) {
      try {
        last = (await api.employees.get(employee!.id)) as unknown as RawEmployee;
      } catch {
        // Keep the last answer.
      }
      if (last) props.onDone(last);
      toast.fail(err, "添加失败");
      setBusy(false);
    }
  };

  const title = mode === "create" ? "添加 AI 员工" : "添加平台能力";
  return (
    <Modal title={title} busy={busy} onCancel={props.onClose} className="employee-add-dialog">
      <h2 className="modal-title">{title}</h2>
      {mode === "add" && <p className="settings-muted">{employee?.name}</p>}
      {mode === "create" && (
        <label className="form-field">
          <span>名称</span>
          <TextInput aria-label="名称" placeholder="小Kavro" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
      )}
      <div className="form-field">
        <span>平台能力</span>
        <TextInput
          aria-label="搜索"
          placeholder="搜索"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && shown[0]) {
              e.preventDefault();
              e.stopPropagation();
              toggle(shown[0]);
            }
          }}
        />
        <div className="employee-chips" role="group" aria-label="分类">
          {CATEGORIES.map((c) => (
            <button
              key={c.id}
              type="button"
              className="chip"
              aria-pressed={category === c.id}
              disabled={mode === "add" && c.id !== employee?.category}
              onClick={() => {
                setCategory(c.id);
                setSearch("");
                setChosen([]);
              }}
            >
              {c.label}
            </button>
          ))}
        </div>
        <div className="platform-grid" role="group" aria-label="可选平台">
          {loading
            ? Array.from({ length: 12 }, (_, i) => <Skeleton key={i} height={36} />)
            : shown.length === 0
              ? <p className="settings-muted">没有匹配的平台能力</p>
              : shown.map((p) => (
                  <button key={p.code} type="button" className="platform-toggle" aria-pressed={chosen.includes(p.code)} disabled={disabledPlatform(p)} onClick={() => toggle(p)}>
                    <PlatformIcon icon={p.icon || categoryOf(p.category).icon} />
                    {p.label}
                  </button>
                ))}
        </div>
      </div>
      {mode === "create" && (
        <div className="form-field">
          <span>自定义技能</span>
          <div className="employee-chips">
            {skillIds.map((id) => {
              const s = skills.find((x) => x.id === id);
              return (
                <span key={id} className="tag-chip tag-neutral">
                  {s?.name ?? id}
                  <button type="button" aria-label={`移除 ${s?.name ?? id}`} onClick={() => setSkillIds((l) => l.filter((x) => x !== id))}>
                    <Icon icon="lucide:x" width={12} height={12} />
                  </button>
                </span>
              );
            })}
            <Button variant="outline" size="sm" onClick={() => setPicking(true)}>
              绑定技能
            </Button>
          </div>
        </div>
      )}
      {needsRegion || (mode === "create" && category === "cloud_account") ? (
        <div className="form-field">
          <span>网络区域</span>
          <RegionChips value={region} onChange={setRegion} />
        </div>
      ) : null}
      {chosenPlatforms.some((p) => fieldsOf(p).length > 0) && (
        <div className="form-field">
          <span>参数</span>
          {chosenPlatforms.flatMap((p) =>
            fieldsOf(p).map((f) => (
              <label key={`${p.code}.${f.key}`} className="form-field">
                <span>{f.required ? `${p.label} ${f.label}` : `${p.label} ${f.label}（选填）`}</span>
                <ParamField
                  label={f.label}
                  rows={3}
                  placeholder={f.placeholder}
                  value={values[p.code]?.[f.key] ?? ""}
                  onChange={(v) => setValues((all) => ({ ...all, [p.code]: { ...(all[p.code] ?? {}), [f.key]: v } }))}
                />
              </label>
            )),
          )}
        </div>
      )}
      <div className="modal-actions">
        <span className="settings-muted">{`已选 ${chosen.length} 项平台能力`}</span>
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          取消
        </Button>
        <Button disabled={!canSubmit} loading={busy} onClick={() => void submit()}>
          {mode === "create" ? "创建" : "保存"}
        </Button>
      </div>
      <SkillPicker open={picking} skills={skills} loading={skillsLoading} selected={skillIds} onClose={() => setPicking(false)} onSave={setSkillIds} />
    </Modal>
  );
}

type WeixinLogin = { id: string; status: string; qr: string; message: string };
const toLogin = (a: unknown): WeixinLogin => {
  const r = (a ?? {}) as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  return { id: s(r.id), status: s(r.status), qr: s(r.qr), message: s(r.message) };
};

/** A QR code drawn by the page (error correction M). */
function QrImage({ text, size }: { text: string; size: number }) {
  const [url, setUrl] = useState("");
  useEffect(() => {
    let live = true;
    QRCode.toDataURL(text, { errorCorrectionLevel: "M", width: size, margin: 1 })
      .then((u) => live && setUrl(u))
      .catch(() => live && setUrl(""));
    return () => {
      live = false;
    };
  }, [text, size]);
  return url ? <img src={url} width={size} height={size} alt="微信登录二维码" /> : <Skeleton width={size} height={size} />;
}

export function WeixinLoginDialog(props: { employeeId: string; onClose: () => void; onDone: (raw: RawEmployee) => void }) {
  const [login, setLogin] = useState<WeixinLogin | null>(null);
  const [starting, setStarting] = useState(true);
  const [startError, setStartError] = useState("");
  const [code, setCode] = useState("");
  const [sending, setSending] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const doneRef = useRef(props.onDone);
  doneRef.current = props.onDone;
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  const id = props.employeeId;

  useEffect(() => {
    let live = true;
    setStarting(true);
    setStartError("");
    setLogin(null);
    api.employees
      .weixinLogin(id)
      .then((a) => live && setLogin(toLogin(a)))
      .catch((err) => live && setStartError(errorText(err, "获取二维码失败")))
      .finally(() => live && setStarting(false));
    return () => {
      live = false;
    };
  }, [id, attempt]);

  const loginId = login?.id;
  const finished = login?.status === "done" || login?.status === "failed";
  useEffect(() => {
    if (!loginId || finished) return;
    let live = true;
    const timer = window.setInterval(async () => {
      try {
        const next = toLogin(await api.employees.weixinLoginStatus(id, loginId));
        if (live) setLogin((l) => (l && l.id === loginId ? { ...next, id: loginId, qr: next.qr || l.qr } : l));
      } catch (err) {
        if (live && err instanceof ApiError && err.status === 404)
          setLogin((l) => (l ? { ...l, status: "failed", message: errorText(err, "登录失败") } : l));
      }
    }, 1000);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [id, loginId, finished]);

  useEffect(() => {
    if (login?.status !== "done") return;
    let live = true;
    toast.success("微信已登录");
    void (async () => {
      try {
        const raw = (await api.employees.get(id)) as unknown as RawEmployee;
        if (live) doneRef.current(raw);
      } catch {
        // The list refreshes on its own.
      }
      if (live) closeRef.current();
    })();
    return () => {
      live = false;
    };
  }, [login?.status, id]);

  const submitCode = async () => {
    if (!login || !code || sending) return;
    setSending(true);
    try {
      setLogin({ ...toLogin(await api.employees.weixinLoginCode(id, login.id, code)), id: login.id });
    } catch (err) {
      toast.fail(err, "提交失败");
    } finally {
      setSending(false);
    }
  };

  const failed = !!startError || login?.status === "failed";
  let body;
  if (starting) body = <p className="settings-muted">获取二维码</p>;
  else if (failed)
    body = (
      <>
        <p className="form-error" role="alert">
          {startError || login?.message || "登录失败"}
        </p>
        <Button onClick={() => setAttempt((n) => n + 1)}>重新获取</Button>
      </>
    );
  else if (login?.status === "wait")
    body = (
      <>
        <QrImage text={login.qr} size={200} />
        <p>微信扫一扫</p>
      </>
    );
  else if (login?.status === "scanned") body = <p>已扫码，在手机上确认</p>;
  else if (login?.status === "need_code")
    body = (
      <>
        <p>输入手机上显示的数字</p>
        <TextInput aria-label="验证码" inputMode="numeric" value={code} aria-invalid={!!login.message || undefined} onChange={(e) => setCode(e.target.value.replace(/\D/g, ""))} />
        {login.message && <p className="form-error">{login.message}</p>}
        <Button disabled={!code} loading={sending} onClick={() => void submitCode()}>
          提交
        </Button>
      </>
    );
  else if (login?.status === "done") body = <p>已登录</p>;
  return (
    <Modal title="微信扫码登录" onCancel={props.onClose} className="weixin-login-dialog">
      <h2 className="modal-title">微信扫码登录</h2>
      <div className="weixin-login-body">{body}</div>
    </Modal>
  );
}

/** "登录的账号": the login name of each browser capability. */
export function LoginNamesDialog(props: { employee: Employee; onClose: () => void }) {
  const caps = props.employee.capabilities.filter((c) => c.transport === "browser");
  const [names, setNames] = useState<Record<string, string>>(() => Object.fromEntries(caps.map((c) => [c.platformCode, c.loginName])));
  const [busy, setBusy] = useState(false);
  const save = async () => {
    const changed = caps.filter((c) => (names[c.platformCode] ?? "").trim() && (names[c.platformCode] ?? "").trim() !== c.loginName);
    if (changed.length === 0) {
      props.onClose();
      return;
    }
    setBusy(true);
    try {
      let last: RawEmployee | null = null;
      for (const c of changed) last = (await api.employees.setLogin(props.employee.id, c.platformCode, names[c.platformCode].trim())) as unknown as RawEmployee;
      if (last?.id) storeEmployee(last);
      toast.success("已保存");
      props.onClose();
    } catch (err) {
      toast.fail(err, "保存失败");
      setBusy(false);
    }
  };
  return (
    <Modal title="登录的账号" busy={busy} onCancel={props.onClose} onEnter={() => void save()}>
      <h2 className="modal-title">登录的账号</h2>
      {caps.map((c) => (
        <label key={c.platformCode} className="form-field">
          <span>{c.platformLabel}</span>
          <TextInput aria-label={`${c.platformLabel} 账号名`} placeholder="账号名" value={names[c.platformCode] ?? ""} onChange={(e) => setNames((n) => ({ ...n, [c.platformCode]: e.target.value }))} />
        </label>
      ))}
      <div className="modal-actions">
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          稍后
        </Button>
        <Button loading={busy} onClick={() => void save()}>
          保存
        </Button>
      </div>
    </Modal>
  );
}

/** 停用/启用 and 删除 with its confirmation, shared by the page, the dialog and the task bar. */
export function useEmployeeActions(onRemoved?: (id: string) => void) {
  const [asking, setAsking] = useState<Employee | null>(null);
  const [busy, setBusy] = useState(false);
  const toggleStatus = async (e: Employee) => {
    const disable = e.status !== "disabled";
    try {
      const raw = (await api.employees.update(e.id, { status: disable ? "disabled" : "normal" })) as unknown as RawEmployee;
      storeEmployee(raw?.id ? raw : { id: e.id, status: disable ? "disabled" : "normal" });
      toast.success(disable ? "已停用" : "已启用");
    } catch (err) {
      toast.fail(err, disable ? "停用失败" : "启用失败");
    }
  };
  const remove = async () => {
    if (!asking) return;
    setBusy(true);
    try {
      await api.employees.remove(asking.id);
      forgetEmployee(asking.id);
      toast.success("已删除");
      onRemoved?.(asking.id);
      setAsking(null);
    } catch (err) {
      toast.fail(err, "删除失败");
    } finally {
      setBusy(false);
    }
  };
  const confirm = (
    <DeleteDialog
      open={!!asking}
      title="删除 AI 员工"
      name={asking?.name ?? ""}
      loading={busy}
      onCancel={() => setAsking(null)}
      onConfirm={() => void remove()}
    />
  );
  return { toggleStatus, askRemove: setAsking, confirm };
}

export { normalise };
