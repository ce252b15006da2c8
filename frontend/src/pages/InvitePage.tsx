// The invite page: the link and code, statistics, rules and the invitees and
// rewards tables.
import { useEffect, useState } from "react";
import { api } from "../api";
import { Icon } from "../app/icons";
import { apiBase } from "../lib/http";
import { cacheSet, useCachedQuery } from "../lib/queryCache";
import { toast } from "../lib/toast";
import { Button } from "../ui/Busy";
import { FailureView, TagChip } from "../ui/controls";
import { NameDialog } from "../ui/Dialogs";
import { count, fullTime, inviteLink, percentOfBp } from "./settings/model";
import { Card, Pager, Row, copyText } from "./settings/sections";
import "./settings/settings.css";

export const INVITE_KEY = "invite:overview";
const PAGE = 20;

interface Overview {
  code?: string;
  stats?: { direct?: number; total?: number; credits?: number; signup_rewards_this_month?: number };
  settings?: { signup_credits?: number; inviter_signup_credits?: number; inviter_monthly_cap?: number; purchase_bp?: number[] };
}

const LEVELS: Record<number, [string, string]> = { 1: ["一级", "blue"], 2: ["二级", "green"], 3: ["三级", "orange"] };
const SOURCES: Record<string, string> = { signup: "注册", open: "开通授权", renew: "续费", recharge: "充值" };

export function inviteRules(s: Overview["settings"] = {}): string[] {
  const bp = s.purchase_bp ?? [];
  return [
    `好友通过你的邀请链接注册，好友得 ${s.signup_credits ?? 0} 积分，你得 ${s.inviter_signup_credits ?? 0} 积分；注册奖励每月最多 ${s.inviter_monthly_cap ?? 0} 人`,
    `好友开通版本、续费、充值积分，你得实付金额 ${percentOfBp(bp[0])} 的积分`,
    `好友邀请的人付费，你得 ${percentOfBp(bp[1])}；再下一级，你得 ${percentOfBp(bp[2])}`,
    "奖励积分永久有效，到账后可直接使用",
    "邀请关系在好友注册时绑定，之后不能更改",
    "修改邀请码后，旧的邀请链接失效",
  ];
}

interface PageOf<T> {
  items?: T[];
  total?: number;
}

function Paged<T>(props: {
  title: string;
  list: "invitees" | "rewards";
  version: number;
  empty: string;
  head: string[];
  row: (item: T) => React.ReactNode[];
}) {
  const [page, setPage] = useState(1);
  const fetcher = props.list === "invitees" ? api.invite.invitees : api.invite.rewards;
  const q = useCachedQuery<PageOf<T>>(`invite:${props.list}:${page}`, () => fetcher(page, PAGE) as Promise<PageOf<T>>);
  const { refresh } = q;
  useEffect(() => {
    if (props.version) void refresh();
  }, [props.version, refresh]);
  const items = q.data?.items ?? [];
  const pages = Math.max(1, Math.ceil((q.data?.total ?? 0) / PAGE));
  return (
    <Card title={props.title}>
      {q.error && !q.data ? (
        <FailureView error={q.error} onRetry={q.refresh} inline />
      ) : items.length === 0 ? (
        <p className="settings-muted">{q.loading ? "" : props.empty}</p>
      ) : (
        <table className="settings-table">
          <thead>
            <tr>
              {props.head.map((h) => (
                <th key={h}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {items.map((item, i) => (
              <tr key={i}>
                {props.row(item).map((c, j) => (
                  <td key={j}>{c}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <Pager page={page} pages={pages} onPage={setPage} />
    </Card>
  );
}

export default function InvitePage() {
  const q = useCachedQuery<Overview>(INVITE_KEY, () => api.invite.get() as Promise<Overview>);
  const [version, setVersion] = useState(0);
  const [renaming, setRenaming] = useState(false);
  const o = q.data;
  const code = o?.code ?? "";
  const link = inviteLink(apiBase(), window.location.origin, code);
  return (
    <div className="settings-page invite-page">
      <main className="settings-content">
        <header className="settings-page-head">
          <h2 className="settings-title">邀请好友</h2>
          <Button
            size="icon-sm"
            variant="ghost"
            aria-label="刷新"
            onClick={() => {
              void q.refresh();
              setVersion((v) => v + 1);
            }}
          >
            <Icon icon="lucide:refresh-cw" width={14} height={14} />
          </Button>
        </header>
        {q.error && !o ? (
          <FailureView error={q.error} onRetry={q.refresh} />
        ) : (
          o && (
            <>
              <Card title="邀请">
                <Row label="邀请链接">
                  <input className="text-input" readOnly aria-label="邀请链接" value={link} />
                  <Button size="sm" variant="outline" onClick={() => void copyText(link, "已复制邀请链接")}>
                    复制链接
                  </Button>
                </Row>
                <Row label="邀请码">
                  <code>{code}</code>
                  <Button size="sm" variant="outline" onClick={() => void copyText(code, "已复制邀请码")}>
                    复制
                  </Button>
                  <Button size="sm" variant="ghost" onClick={() => setRenaming(true)}>
                    修改
                  </Button>
                </Row>
              </Card>
              <Card title="统计">
                <dl className="settings-figures">
                  <div>
                    <dt>直接邀请</dt>
                    <dd>{count(o.stats?.direct)}</dd>
                  </div>
                  <div>
                    <dt>三级合计</dt>
                    <dd>{count(o.stats?.total)}</dd>
                  </div>
                  <div>
                    <dt>累计奖励积分</dt>
                    <dd>{(o.stats?.credits ?? 0).toFixed(2)}</dd>
                  </div>
                  <div>
                    <dt>本月注册奖励</dt>
                    <dd>{`${count(o.stats?.signup_rewards_this_month)} / ${count(o.settings?.inviter_monthly_cap)}`}</dd>
                  </div>
                </dl>
              </Card>
              <Card title="邀请规则">
                <ol className="invite-rules">
                  {inviteRules(o.settings).map((r) => (
                    <li key={r}>{r}</li>
                  ))}
                </ol>
              </Card>
            </>
          )
        )}
        <Paged<{ name?: string; level?: number; joined_at?: string }>
          title="邀请的人"
          list="invitees"
          version={version}
          empty="还没有邀请到好友"
          head={["好友", "级别", "注册时间"]}
          row={(i) => {
            const level = LEVELS[i.level ?? 0];
            return [i.name ?? "—", level ? <TagChip color={level[1]}>{level[0]}</TagChip> : <TagChip>{`${i.level ?? "?"} 级`}</TagChip>, fullTime(i.joined_at)];
          }}
        />
        <Paged<{ from?: string; at?: string; source?: string; amount?: number }>
          title="奖励明细"
          list="rewards"
          version={version}
          empty="还没有奖励"
          head={["好友", "时间", "来源", "积分"]}
          row={(r) => [r.from ?? "—", fullTime(r.at), SOURCES[r.source ?? ""] ?? r.source ?? "", `+${(r.amount ?? 0).toFixed(2)}`]}
        />
      </main>
      <NameDialog
        open={renaming}
        title="修改邀请码"
        initial={code}
        placeholder="4–16 位字母或数字"
        submitText="保存"
        onClose={() => setRenaming(false)}
        onSubmit={async (next) => {
          try {
            const a = (await api.invite.setCode(next)) as { code?: string };
            if (o) cacheSet(INVITE_KEY, { ...o, code: a.code ?? next });
            toast.success("邀请码已修改");
          } catch (err) {
            // The dialog stays open and says "保存失败".
            throw err;
          }
        }}
      />
    </div>
  );
}
