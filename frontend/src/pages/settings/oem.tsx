// The workspace brand: its settings, icon and logo, client builds (polled while
// one is queued or running) with their download dialog, and its users.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { ApiError } from "../../lib/errors";
import { openExternal, serviceUrl } from "../../lib/http";
import { cacheSet, useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { ProgressBar, Skeleton, Switch, TagChip } from "../../ui/controls";
import { Modal } from "../../ui/Modal";
import { formatSize, relativeTime } from "../../ui/formats";
import {
  BRAND_NAME_MAX,
  BUILD_PLATFORMS,
  BUILD_STATUS,
  type Build,
  ICON_WARNING,
  LOGO_WARNING,
  type Platform,
  type WorkspaceBrand,
  brandChanges,
  brandProblems,
  codePoints,
  fullTime,
  iconAcceptable,
  isBuilding,
  logoType,
} from "./model";
import { Card, Pager, Row, copyText } from "./sections";

export const OEM_KEY = "oem:overview";
export const POLL_MS = 5000;

export interface OemOverview {
  brand?: WorkspaceBrand;
  builds?: Partial<Record<Platform, Build>>;
  version?: string;
}

function imageSize(file: Blob): Promise<{ width: number; height: number } | null> {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      resolve({ width: img.naturalWidth, height: img.naturalHeight });
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      resolve(null);
    };
    img.src = url;
  });
}

function BrandCard({ brand, onBrand }: { brand: WorkspaceBrand; onBrand: (b: WorkspaceBrand) => void }) {
  const initial = { name: brand.name ?? "", color: brand.color ?? "", support: brand.support ?? "", website: brand.website ?? "" };
  const [form, setForm] = useState(initial);
  const [busy, setBusy] = useState(false);
  const base = useRef(brand);
  useEffect(() => {
    if (base.current !== brand) {
      base.current = brand;
      setForm({ name: brand.name ?? "", color: brand.color ?? "", support: brand.support ?? "", website: brand.website ?? "" });
    }
  }, [brand]);
  const problems = brandProblems(form);
  const changes = brandChanges(brand, form);
  const canSave = Object.keys(changes).length > 0 && Object.keys(problems).length === 0;
  const save = async () => {
    setBusy(true);
    try {
      const b = await api.workspaceBrand.update(changes);
      if (b) onBrand(b as WorkspaceBrand);
      toast.success("已保存");
    } catch {
      toast.error("保存失败");
    } finally {
      setBusy(false);
    }
  };
  const field = (key: keyof typeof form, label: string, extra: React.InputHTMLAttributes<HTMLInputElement> = {}) => (
    <label className="form-field">
      <span>{label}</span>
      <input className="text-input" aria-label={label} value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} {...extra} />
      {problems[key] && form[key] && <small className="form-error">{problems[key]}</small>}
    </label>
  );
  return (
    <Card
      title="品牌设置"
      action={
        <Button size="sm" disabled={!canSave} loading={busy} onClick={() => void save()}>
          保存
        </Button>
      }
    >
      <Row label="品牌码">{brand.code ?? "—"}</Row>
      <label className="form-field">
        <span>名称</span>
        <input
          className="text-input"
          aria-label="名称"
          value={form.name}
          onChange={(e) => setForm({ ...form, name: [...e.target.value].slice(0, BRAND_NAME_MAX).join("") })}
        />
        <small>{`${codePoints(form.name)}/${BRAND_NAME_MAX}`}</small>
      </label>
      <div className="form-field">
        <span>主题色</span>
        <span className="form-inline">
          <input
            type="color"
            aria-label="选择主题色"
            value={/^#[0-9a-f]{6}$/i.test(form.color) ? form.color : "#000000"}
            onChange={(e) => setForm({ ...form, color: e.target.value })}
          />
          <input
            className="text-input"
            aria-label="主题色"
            placeholder="默认"
            value={form.color}
            onChange={(e) => setForm({ ...form, color: e.target.value })}
          />
          <Button size="sm" variant="ghost" onClick={() => setForm({ ...form, color: "" })}>
            恢复默认
          </Button>
        </span>
        {problems.color && <small className="form-error">{problems.color}</small>}
      </div>
      {field("support", "客服")}
      {field("website", "官网", { placeholder: "https://" })}
    </Card>
  );
}

function ImagesCard({ brand, onBrand }: { brand: WorkspaceBrand; onBrand: (b: WorkspaceBrand) => void }) {
  const [busy, setBusy] = useState(false);
  const iconRef = useRef<HTMLInputElement>(null);
  const logoRef = useRef<HTMLInputElement>(null);
  const run = async (op: () => Promise<unknown>, done: string, failure = "上传失败") => {
    setBusy(true);
    try {
      const b = await op();
      if (b && typeof b === "object") onBrand(b as WorkspaceBrand);
      if (done) toast.success(done);
    } catch {
      toast.error(failure);
    } finally {
      setBusy(false);
    }
  };
  const pickIcon = async (file: File | undefined) => {
    if (!file) return;
    const size = file.type === "image/png" ? await imageSize(file) : null;
    if (!iconAcceptable(file, size)) return void toast.warning(ICON_WARNING);
    await run(() => api.workspaceBrand.uploadIcon(file), "图标已更新");
  };
  const pickLogo = async (file: File | undefined) => {
    if (!file) return;
    const type = logoType(file);
    if (!type) return void toast.warning(LOGO_WARNING);
    await run(() => api.workspaceBrand.uploadLogo(file, type), "客户端 Logo 已更新");
  };
  const input = (ref: React.RefObject<HTMLInputElement | null>, label: string, accept: string, on: (f: File | undefined) => void) => (
    <input
      ref={ref}
      type="file"
      hidden
      aria-label={label}
      accept={accept}
      onChange={(e) => {
        on(e.target.files?.[0]);
        e.target.value = "";
      }}
    />
  );
  return (
    <Card title="图标与客户端 Logo">
      <Row label="图标">
        {brand.icon_url && <img className="settings-brand-image" src={serviceUrl(brand.icon_url)} alt="图标" />}
        <Button size="sm" variant="outline" disabled={busy} onClick={() => iconRef.current?.click()}>
          {brand.icon_url ? "更换" : "上传"}
        </Button>
        {input(iconRef, "图标文件", "image/png", (f) => void pickIcon(f))}
      </Row>
      <Row label="客户端 Logo">
        {brand.logo_url && <img className="settings-brand-image" src={serviceUrl(brand.logo_url)} alt="客户端 Logo" />}
        <Button size="sm" variant="outline" disabled={busy} onClick={() => logoRef.current?.click()}>
          {brand.logo_url ? "更换" : "上传"}
        </Button>
        {input(logoRef, "客户端 Logo 文件", "image/png,image/svg+xml,.svg", (f) => void pickLogo(f))}
      </Row>
      <Row label="客户端 Logo 自带品牌名">
        <Switch
          label="客户端 Logo 自带品牌名"
          disabled={busy}
          checked={!!brand.logo_has_text}
          onChange={(v) => void run(() => api.workspaceBrand.update({ logo_has_text: v }), "", "保存失败")}
        />
      </Row>
    </Card>
  );
}

function DownloadDialog({ overview, onClose }: { overview: OemOverview; onClose: () => void }) {
  const lines = BUILD_PLATFORMS.map(({ id, label }) => ({ label, build: overview.builds?.[id] }));
  const all = lines
    .filter((l) => l.build?.status === "done" && l.build.artifact_url)
    .map((l) => `${l.label}：${l.build?.artifact_url}`)
    .join("\n");
  return (
    <Modal title="下载" onCancel={onClose}>
      <h2 className="modal-title">下载</h2>
      <p className="settings-muted">「{overview.brand?.name ?? ""}」</p>
      <ul className="settings-builds">
        {lines.map(({ label, build }) => (
          <li key={label}>
            <strong>{label}</strong> {build?.version ?? ""} {build?.artifact_size ? formatSize(build.artifact_size) : ""}
            <div>
              {build?.status === "done" && build.artifact_url ? (
                <>
                  <code>{build.artifact_url}</code>
                  <Button size="sm" variant="ghost" onClick={() => void copyText(build.artifact_url ?? "", `已复制 ${label} 下载链接`)}>
                    复制
                  </Button>
                </>
              ) : (
                <span className="settings-muted">{build ? (BUILD_STATUS[build.status ?? ""] ?? build.status) : "未打包"}</span>
              )}
            </div>
          </li>
        ))}
      </ul>
      <div className="modal-actions">
        <Button variant="outline" onClick={onClose}>
          关闭
        </Button>
        <Button disabled={!all} onClick={() => void copyText(all, "已复制全部下载链接")}>
          复制全部
        </Button>
      </div>
    </Modal>
  );
}

function BuildsCard({ overview, reload }: { overview: OemOverview; reload: () => void }) {
  const [busy, setBusy] = useState(false);
  const [download, setDownload] = useState(false);
  const builds = overview.builds ?? {};
  const allBusy = BUILD_PLATFORMS.every((p) => isBuilding(builds[p.id]));
  const downloadable = BUILD_PLATFORMS.some((p) => builds[p.id]?.status === "done" && builds[p.id]?.artifact_url);
  const start = async () => {
    setBusy(true);
    try {
      await api.workspaceBrand.build();
      toast.success("已开始打包");
      reload();
    } catch (err) {
      const code = err instanceof ApiError ? err.code : undefined;
      if (code === "brand_incomplete") toast.warning("先填好名称并上传图标");
      else if (code === "no_release") toast.warning("还没有可打包的版本");
      else toast.error("打包失败");
    } finally {
      setBusy(false);
    }
  };
  const open = (url: string) => openExternal(url).catch((err) => toast.fail(err, "打开失败"));
  return (
    <Card
      title="打包"
      action={
        <span className="settings-card-actions">
          <Button size="sm" variant="outline" disabled={!downloadable} onClick={() => setDownload(true)}>
            下载
          </Button>
          <Button size="sm" disabled={allBusy} loading={busy} onClick={() => void start()}>
            打包
          </Button>
        </span>
      }
    >
      <Row label="最新版本">{overview.version || "—"}</Row>
      {BUILD_PLATFORMS.map(({ id, label }) => {
        const b = builds[id];
        const status = b ? (BUILD_STATUS[b.status ?? ""] ?? b.status ?? "") : "未打包";
        return (
          <div key={id} className="settings-build" aria-label={label} role="group">
            <strong>{label}</strong>
            <TagChip color={b?.status === "done" ? "green" : b?.status === "failed" ? "red" : isBuilding(b) ? "blue" : undefined}>{status}</TagChip>
            {b?.version && <span>{b.version}</span>}
            {b?.status === "running" && (
              <>
                <ProgressBar value={b.progress ?? 0} label={`${label} 打包进度`} />
                {b.stage && <span>{b.stage}</span>}
              </>
            )}
            {b?.status === "done" && b.artifact_size ? <span>{formatSize(b.artifact_size)}</span> : null}
            {b && <span className="settings-muted">{fullTime(b.finished_at ?? b.created_at)}</span>}
            {b?.status === "failed" && b.error && <span className="form-error">{b.error}</span>}
            {b?.status === "done" && b.artifact_url && (
              <span className="settings-build-link">
                <code>{b.artifact_url}</code>
                <Button size="sm" variant="ghost" onClick={() => void copyText(b.artifact_url ?? "", "已复制下载链接")}>
                  复制下载链接
                </Button>
                <Button size="sm" variant="ghost" onClick={() => void open(b.artifact_url ?? "")}>
                  下载
                </Button>
              </span>
            )}
          </div>
        );
      })}
      {download && <DownloadDialog overview={overview} onClose={() => setDownload(false)} />}
    </Card>
  );
}

interface BrandUser {
  id?: string;
  phone?: string;
  name?: string;
  display_name?: string;
  created_at?: string;
  last_active_at?: string;
}

function UsersCard() {
  const [page, setPage] = useState(1);
  const q = useCachedQuery<{ users?: BrandUser[]; total?: number }>(`oem:users:${page}`, () => api.workspaceBrand.users(page, 20));
  const users = q.data?.users ?? [];
  const pages = Math.max(1, Math.ceil((q.data?.total ?? 0) / 20));
  return (
    <Card title="旗下用户" busy={q.loading && !q.data}>
      {users.length === 0 ? (
        q.loading && !q.data ? <Skeleton height={28} /> : <p className="settings-muted">还没有用户</p>
      ) : (
        <table className="settings-table">
          <thead>
            <tr>
              <th>手机号</th>
              <th>名称</th>
              <th>注册时间</th>
              <th>最近活跃</th>
            </tr>
          </thead>
          <tbody>
            {users.map((u, i) => (
              <tr key={u.id ?? i}>
                <td>{u.phone ?? "—"}</td>
                <td>{u.name ?? u.display_name ?? "—"}</td>
                <td>{fullTime(u.created_at)}</td>
                <td>{u.last_active_at ? relativeTime(u.last_active_at) : "—"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <Pager page={page} pages={pages} onPage={setPage} />
    </Card>
  );
}

export function OemSection({ overview, reload }: { overview: OemOverview; reload: () => void }) {
  const building = BUILD_PLATFORMS.some((p) => isBuilding(overview.builds?.[p.id]));
  useEffect(() => {
    if (!building) return;
    const t = window.setInterval(reload, POLL_MS);
    return () => window.clearInterval(t);
  }, [building, reload]);
  const onBrand = (brand: WorkspaceBrand) => cacheSet(OEM_KEY, { ...overview, brand });
  const brand = overview.brand ?? {};
  return (
    <>
      <BrandCard brand={brand} onBrand={onBrand} />
      <ImagesCard brand={brand} onBrand={onBrand} />
      <BuildsCard overview={overview} reload={reload} />
      <UsersCard />
    </>
  );
}
