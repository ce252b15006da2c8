// The settings sections of preferences and this computer: general, account,
// notifications, local files, cache and about.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { useAuth } from "../../app/auth";
import { useBrand } from "../../app/brand";
import { usePreferences } from "../../app/preferences";
import { availableAccents, setTheme, useAccent, useColorTheme } from "../../app/theme";
import { Icon } from "../../app/icons";
import { isDesktop, invokeDesktop } from "../../lib/bridge";
import { type LocalFilesConfig, loadLocalConfig, pickLocalFolder, saveLocalConfig } from "../../lib/localBridge";
import { errorText } from "../../lib/errors";
import { serviceUrl } from "../../lib/http";
import { toast } from "../../lib/toast";
import { announceUpdate, appVersion, checkForUpdate } from "../../lib/updates";
import { templateNative, type CacheInfo } from "../../flow/native";
import { Button } from "../../ui/Busy";
import { FailureView, Skeleton, Switch } from "../../ui/controls";
import { ConfirmDialog } from "../../ui/Dialogs";
import { Select } from "../../ui/Select";
import { formatSize, relativeTime } from "../../ui/formats";

export function Card({ title, children, action, busy }: { title: string; children: React.ReactNode; action?: React.ReactNode; busy?: boolean }) {
  return (
    <section className="settings-card" aria-label={title} aria-busy={busy || undefined}>
      <header className="settings-card-head">
        <h3>{title}</h3>
        {action}
      </header>
      {children}
    </section>
  );
}

/** A section's card while its data loads: the title and placeholder rows, so the page never stands empty. */
export function LoadingCard({ title, rows = 3 }: { title: string; rows?: number }) {
  return (
    <Card title={title} busy>
      {Array.from({ length: rows }, (_, i) => (
        <Skeleton key={i} height={28} />
      ))}
    </Card>
  );
}

export function Row({ label, hint, children }: { label: string; hint?: string; children?: React.ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-label">
        <span>{label}</span>
        {hint && <small>{hint}</small>}
      </div>
      <div className="settings-row-value">{children}</div>
    </div>
  );
}

export async function copyText(text: string, done: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(done);
  } catch {
    toast.error("复制失败");
  }
}

/** Loads once on mount; `reload` loads again (the retry of a failure). */
export function useLoaded<T>(load: () => Promise<T>): { data: T | null; error: unknown; reload: () => Promise<void>; set: (v: T) => void } {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const loadRef = useRef(load);
  loadRef.current = load;
  const reload = useCallback(async () => {
    try {
      setData(await loadRef.current());
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, error, reload, set: setData };
}

/** "上一页", the page and the page count, "下一页". */
export function Pager({ page, pages, onPage }: { page: number; pages: number; onPage: (p: number) => void }) {
  return (
    <div className="settings-pager">
      <Button size="sm" variant="ghost" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        上一页
      </Button>
      <span>{`${page} / ${pages}`}</span>
      <Button size="sm" variant="ghost" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        下一页
      </Button>
    </div>
  );
}

const FONT_STEPS = ["小", "默认", "大"];

export function GeneralSection() {
  const [prefs, update] = usePreferences();
  const [theme] = useColorTheme();
  const [accent, chooseAccent] = useAccent();
  const brand = useBrand();
  const dark = theme.id === "kavro.dark";
  const [close, setClose] = useState<{ tray: boolean; behavior: string } | null>(null);
  useEffect(() => {
    if (!isDesktop()) return;
    invokeDesktop<{ tray?: unknown; behavior?: unknown } | null>("window_close_behavior").then(
      (r) => r?.tray && setClose({ tray: true, behavior: String(r.behavior ?? "ask") }),
      () => {},
    );
  }, []);
  const changeClose = async (behavior: string) => {
    if (!close) return;
    const before = close.behavior;
    setClose({ ...close, behavior });
    try {
      await invokeDesktop("set_window_close_behavior", { behavior });
    } catch {
      setClose((c) => (c ? { ...c, behavior: before } : c));
      toast.error("保存失败");
    }
  };
  return (
    <Card title="常规">
      <Row label="字体大小">
        <input
          type="range"
          min={0}
          max={2}
          step={1}
          aria-label="字体大小"
          aria-valuetext={FONT_STEPS[prefs.fontScale] ?? "默认"}
          value={prefs.fontScale}
          onChange={(e) => update({ fontScale: Number(e.target.value) })}
        />
        <span className="settings-steps">{FONT_STEPS.map((s) => <span key={s}>{s}</span>)}</span>
      </Row>
      <Row label="外观">
        <Select
          label="外观"
          value={dark ? "kavro.dark" : "kavro.light"}
          options={[
            { value: "kavro.dark", label: "暗色" },
            { value: "kavro.light", label: "亮色" },
          ]}
          onChange={(v) => setTheme(v)}
        />
      </Row>
      <Row label="主题色" hint="按钮、选中态、标志底色一起换。">
        <div className="settings-swatches" role="radiogroup" aria-label="主题色">
          {availableAccents().map((a) => (
            <button
              key={a.id}
              type="button"
              role="radio"
              aria-checked={a.id === accent.id}
              aria-label={a.label}
              className="settings-swatch"
              style={{ background: (dark ? a.dark : a.light).accent }}
              onClick={() => chooseAccent(a.id)}
            >
              {a.id === accent.id && <Icon icon="lucide:check" width={14} height={14} />}
            </button>
          ))}
        </div>
      </Row>
      {close && (
        <Row label="点击关闭按钮时">
          <Select
            label="点击关闭按钮时"
            value={close.behavior}
            options={[
              { value: "ask", label: "每次询问" },
              { value: "tray", label: "最小化到系统托盘" },
              { value: "quit", label: `退出${brand.name}` },
            ]}
            onChange={changeClose}
          />
        </Row>
      )}
    </Card>
  );
}

const AVATAR_TYPES = ["image/jpeg", "image/png", "image/webp", "image/gif"];
export const AVATAR_MAX = 5 * 1024 * 1024;

export function AccountSection() {
  const { user, updateUser, logout } = useAuth();
  const sub = Boolean(user?.parent_user_id);
  const fileRef = useRef<HTMLInputElement>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [quota, setQuota] = useState<string>("—");
  const saving = useRef(false);
  useEffect(() => {
    if (!sub) return;
    api.employees.quota().then(
      (q: { used?: number; limit?: number | null }) =>
        setQuota(typeof q.limit === "number" ? `${q.used ?? 0} / ${Math.max(q.limit, 0)}` : String(q.used ?? 0)),
      () => {},
    );
  }, [sub]);
  const pick = async (file: File | undefined) => {
    if (!file) return;
    if (!AVATAR_TYPES.includes(file.type)) return void toast.warning("只支持 JPG、PNG、WebP、GIF 图片");
    if (file.size > AVATAR_MAX) return void toast.warning("图片不能超过 5 MB");
    try {
      const answer = await api.auth.uploadAvatar(file);
      if (answer?.user) updateUser(answer.user);
    } catch {
      toast.error("上传失败");
    }
  };
  const shownName = user?.display_name || user?.username || "—";
  const saveName = async () => {
    if (editing === null || saving.current) return;
    const name = editing.trim();
    if (!name || name === (user?.display_name ?? "")) return setEditing(null);
    saving.current = true;
    try {
      const answer = await api.auth.updateMe(name);
      if (answer?.user) updateUser(answer.user);
      setEditing(null);
    } catch {
      toast.error("保存失败");
    } finally {
      saving.current = false;
    }
  };
  return (
    <>
      <Card title="资料">
        <Row label="头像">
          <button type="button" className="settings-avatar" aria-label="更换头像" onClick={() => fileRef.current?.click()}>
            {user?.avatar ? <img src={serviceUrl(String(user.avatar))} alt="" /> : <Icon icon="lucide:user" width={24} height={24} />}
          </button>
          <input
            ref={fileRef}
            type="file"
            hidden
            accept="image/jpeg,image/png,image/webp,image/gif"
            aria-label="头像文件"
            onChange={(e) => {
              void pick(e.target.files?.[0]);
              e.target.value = "";
            }}
          />
        </Row>
        {!sub && (
          <Row label="名称">
            {editing === null ? (
              <button type="button" className="settings-inline" onClick={() => setEditing(user?.display_name ?? "")}>
                {shownName}
              </button>
            ) : (
              <input
                className="text-input"
                autoFocus
                aria-label="名称"
                maxLength={20}
                value={editing}
                onChange={(e) => setEditing(e.target.value)}
                onBlur={() => void saveName()}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void saveName();
                  else if (e.key === "Escape") setEditing(null);
                }}
              />
            )}
          </Row>
        )}
        {sub ? (
          <>
            <Row label="子账号名">{user?.username ?? "—"}</Row>
            <Row label="AI 员工">{quota}</Row>
          </>
        ) : (
          <Row label="手机号">{user?.phone ?? "—"}</Row>
        )}
        <Row label="上次登录">{relativeTime(user?.last_login_at)}</Row>
      </Card>
      <Card title="退出登录">
        <Row label="退出登录" hint="清除本机登录状态，下次打开需要重新验证。">
          <Button variant="danger" aria-label="退出登录" onClick={logout}>
            退出
          </Button>
        </Row>
      </Card>
    </>
  );
}

export function NotificationsSection() {
  const [prefs, update] = usePreferences();
  const kinds = [
    ["需要处理", "notifyAction"],
    ["任务结果", "notifyTask"],
    ["自动化", "notifyAutomation"],
    ["AI 创作", "notifyGeneration"],
  ] as const;
  return (
    <Card title="通知">
      <Row label="窗口最小化时弹出系统通知">
        <Switch label="窗口最小化时弹出系统通知" checked={prefs.notifyDesktop} onChange={(v) => update({ notifyDesktop: v })} />
      </Row>
      {prefs.notifyDesktop && (
        <Row label="弹出哪些">
          <div className="settings-checks">
            {kinds.map(([label, key]) => (
              <label key={key}>
                <input type="checkbox" checked={prefs[key]} onChange={(e) => update({ [key]: e.target.checked })} /> {label}
              </label>
            ))}
          </div>
        </Row>
      )}
    </Card>
  );
}

export function LocalSection() {
  const brand = useBrand();
  const { data: config, error, reload: load, set: setConfig } = useLoaded(loadLocalConfig);
  const [saving, setSaving] = useState(false);
  const [askAll, setAskAll] = useState(false);
  const save = async (next: LocalFilesConfig, failure = "保存失败") => {
    setSaving(true);
    try {
      setConfig(await saveLocalConfig(next));
    } catch {
      toast.error(failure);
    } finally {
      setSaving(false);
    }
  };
  const add = async () => {
    if (!config) return;
    let path: string | null;
    try {
      path = await pickLocalFolder();
    } catch {
      return void toast.error("添加失败");
    }
    if (path) await save({ ...config, roots: [...config.roots, { name: "", path }] }, "添加失败");
  };
  if (error) return <FailureView error={error} onRetry={load} inline />;
  if (!config) return <LoadingCard title="本地文件" rows={2} />;
  return (
    <Card title="本地文件">
      <Row label="允许 AI 操作本地文件">
        <Switch label="允许 AI 操作本地文件" disabled={saving} checked={config.enabled} onChange={(v) => void save({ ...config, enabled: v })} />
      </Row>
      {config.enabled && (
        <Row label="本机所有文件和目录">
          <Switch
            label="本机所有文件和目录"
            disabled={saving}
            checked={config.all}
            onChange={(v) => (v ? setAskAll(true) : void save({ ...config, all: false }))}
          />
        </Row>
      )}
      {config.enabled && !config.all && (
        <Row label="授权文件夹">
          <ul className="settings-roots">
            {config.roots.length === 0 && <li className="settings-muted">还没有授权文件夹</li>}
            {config.roots.map((r, i) => (
              <li key={`${r.path}:${i}`}>
                <span>
                  <strong>{r.name || r.path}</strong>
                  <small>{r.path}</small>
                </span>
                <Button
                  size="sm"
                  variant="ghost"
                  disabled={saving}
                  onClick={() => void save({ ...config, roots: config.roots.filter((_, j) => j !== i) })}
                >
                  移除
                </Button>
              </li>
            ))}
          </ul>
          <Button size="sm" variant="outline" disabled={saving} onClick={() => void add()}>
            添加文件夹
          </Button>
        </Row>
      )}
      <ConfirmDialog
        open={askAll}
        title="允许 AI 访问本机所有文件"
        message={`AI 将可以读取、修改和删除这台电脑上的文件（删除会进回收站），系统目录和${brand.name}自己的数据除外。`}
        confirmText="允许"
        onCancel={() => setAskAll(false)}
        onConfirm={() => {
          setAskAll(false);
          void save({ ...config, all: true });
        }}
      />
    </Card>
  );
}

const PRUNE_CHOICES = [
  { value: "7", label: "7 天前" },
  { value: "30", label: "30 天前" },
  { value: "90", label: "90 天前" },
];

export function CacheSection() {
  const [info, setInfo] = useState<CacheInfo | null>(null);
  const [failed, setFailed] = useState(false);
  const [days, setDays] = useState("30");
  const [asking, setAsking] = useState<"prune" | "clear" | null>(null);
  const [busy, setBusy] = useState(false);
  const read = useCallback(async () => {
    try {
      setInfo(await templateNative.cacheInfo());
      setFailed(false);
    } catch {
      setFailed(true);
    }
  }, []);
  useEffect(() => {
    void read();
  }, [read]);
  const empty = !info || info.bytes <= 0;
  const label = PRUNE_CHOICES.find((c) => c.value === days)?.label ?? "";
  const run = async () => {
    const what = asking;
    setBusy(true);
    try {
      if (what === "prune") {
        const freed = await templateNative.cachePrune(Number(days));
        toast.success(freed > 0 ? `已清除 ${formatSize(freed)}` : "没有可清除的缓存");
      } else {
        await templateNative.cacheClear();
        toast.success("已清除全部缓存");
      }
    } catch {
      toast.error("清除缓存失败");
    } finally {
      setBusy(false);
      setAsking(null);
      await read();
    }
  };
  return (
    <Card title="创作流缓存">
      {failed ? (
        <p className="form-error">读取缓存失败</p>
      ) : (
        <dl className="settings-figures">
          {(
            [
              ["共占用", info?.bytes],
              ["生成结果", info?.calls],
              ["本机处理", info?.local],
              ["素材库下载", info?.assets],
            ] as const
          ).map(([l, v]) => (
            <div key={l}>
              <dt>{l}</dt>
              <dd>{info ? formatSize(v ?? 0) : "—"}</dd>
            </div>
          ))}
        </dl>
      )}
      <Row label="清除较早的缓存">
        <Select label="清除较早的缓存" value={days} options={PRUNE_CHOICES} onChange={setDays} />
        <Button size="sm" variant="outline" disabled={empty} onClick={() => setAsking("prune")}>
          清除
        </Button>
      </Row>
      <Row label="清除全部缓存">
        <Button size="sm" variant="danger" disabled={empty} onClick={() => setAsking("clear")}>
          全部清除
        </Button>
      </Row>
      <ConfirmDialog
        open={asking === "prune"}
        title="清除较早的缓存"
        message={`清除${label}就没再用过的缓存？`}
        confirmText="清除"
        loading={busy}
        onCancel={() => setAsking(null)}
        onConfirm={() => void run()}
      />
      <ConfirmDialog
        open={asking === "clear"}
        title="清除全部缓存"
        message="清除这台电脑上所有创作流的缓存？之后运行要重新生成。"
        confirmText="清除"
        danger
        loading={busy}
        onCancel={() => setAsking(null)}
        onConfirm={() => void run()}
      />
    </Card>
  );
}

export function AboutSection() {
  const brand = useBrand();
  const desktop = isDesktop();
  const [version, setVersion] = useState(desktop ? "" : "网页版");
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    if (desktop) appVersion().then(setVersion, () => setVersion("—"));
  }, [desktop]);
  const check = async () => {
    setChecking(true);
    try {
      const info = await checkForUpdate();
      if (info) announceUpdate(info);
      else toast.success("已是最新版本");
    } catch (err) {
      // The failure's own sentence (e.g. the network is down) says why.
      const cause = errorText(err, "");
      toast.error("检查失败", cause && cause !== "检查失败" ? { description: cause } : undefined);
    } finally {
      setChecking(false);
    }
  };
  return (
    <Card title={brand.name}>
      <Row label="版本">{version || <Skeleton width={80} />}</Row>
      {desktop && (
        <>
          <Row label="检查更新">
            <Button size="sm" variant="outline" loading={checking} onClick={() => void check()}>
              检查
            </Button>
          </Row>
          <Row label="开发者工具">
            <Button size="sm" variant="outline" onClick={() => void invokeDesktop("open_developer_tools").catch(() => {})}>
              打开
            </Button>
          </Row>
        </>
      )}
    </Card>
  );
}
