// The card of an employee's account on one platform: avatar, name, home page
// link (web addresses only), status with its menu, the details with the phone
// masked, and the other numbers grouped by range.
import { useState } from "react";
import { api } from "../../api";
import { toast } from "../../lib/toast";
import { ContextMenu } from "../../ui/ContextMenu";
import { ExternalLink } from "../../ui/FieldView";
import { FailureView } from "../../ui/controls";
import { clockTime, relativeTime } from "../../ui/formats";
import { abbreviate } from "./datasets";
import { ACCOUNT_STATUSES, type AccountCardData, cardDetails, cardStatus, otherGroups, statusColour, webLink } from "./panel";
import { useLoad } from "./useLoad";

export interface AccountCardProps {
  employeeId: string;
  platform: string;
  /** The user may change the status. */
  canWrite?: boolean;
}

/** Loads the first card of an employee's accounts on a platform and shows it. */
export function AccountCard({ employeeId, platform, canWrite = false }: AccountCardProps) {
  const load = useLoad(async () => ((await api.employees.accountsCard(employeeId, platform))[0] ?? null) as AccountCardData | null, [employeeId, platform]);
  if (load.error) return <FailureView inline error={load.error} onRetry={load.reload} />;
  if (!load.data) return load.loading ? <p className="ds-muted">加载中</p> : <p className="ds-muted">—</p>;
  return <AccountCardView card={load.data} canWrite={canWrite} />;
}

export function AccountCardView({ card, canWrite = false }: { card: AccountCardData; canWrite?: boolean }) {
  const a = card.account ?? {};
  const [status, setStatus] = useState(cardStatus(a));
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const home = webLink(a.site_url);
  const change = async (next: string) => {
    if (!a.id) return;
    const before = status;
    setStatus(next);
    try {
      await api.accounts.update(a.id, { status: next });
    } catch (err) {
      setStatus(before);
      toast.fail(err, "修改状态失败");
    }
  };
  return (
    <article className="acct-card" aria-label="账号卡片">
      <header className="acct-card-head">
        {a.avatar_url ? <img className="acct-avatar" src={a.avatar_url} alt="" width={36} height={36} /> : <span className="acct-avatar" aria-hidden="true" />}
        <span className="acct-card-name" title={a.profile_at ? clockTime(a.profile_at) : undefined}>
          {a.nickname || a.login_name || "—"}
        </span>
        {home && (
          <ExternalLink href={home}>主页</ExternalLink>
        )}
        {a.data_at && <span className="ds-muted">{clockTime(a.data_at)}</span>}
      </header>
      <div className="acct-card-status">
        {status && (
          <button
            type="button"
            className={`tag-chip tag-${statusColour(status) ?? "neutral"}`}
            disabled={!canWrite || !a.id}
            aria-label={`状态：${status}`}
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              setMenu({ x: r.left, y: r.bottom + 4 });
            }}
          >
            {status}
          </button>
        )}
        {a.status_note && <span>{a.status_note}</span>}
        {a.status_at && <span className="ds-muted">{relativeTime(a.status_at)}</span>}
      </div>
      {menu && (
        <ContextMenu
          at={menu}
          items={ACCOUNT_STATUSES.map((s) => ({ id: s, label: s, checked: s === status }))}
          onPick={(s) => void change(s)}
          onClose={() => setMenu(null)}
        />
      )}
      <dl className="acct-card-details">
        {cardDetails(card).map((d) => (
          <div key={d.label} className={d.wide ? "wide" : undefined}>
            <dt>{d.label}</dt>
            <dd>{d.value}</dd>
          </div>
        ))}
      </dl>
      {otherGroups(card.other).map((g) => (
        <section key={g.title} className="acct-card-group" aria-label={g.title}>
          <h5>{g.title}</h5>
          <dl>
            {g.items.map((it, i) => (
              <div key={i}>
                <dt>{it.label}</dt>
                <dd className="numeric">{typeof it.value === "number" ? abbreviate(it.value) : String(it.value ?? "—")}</dd>
              </div>
            ))}
          </dl>
        </section>
      ))}
    </article>
  );
}
