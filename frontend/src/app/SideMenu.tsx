// The side menu: brand, the main entries, the task list, the invitation entry,
// the administration link of browser mode and the account footer.
import { useEffect, useRef } from "react";
import { NavLink, useLocation, useNavigate } from "react-router";
import { api } from "../api";
import { avatarUrl } from "../api/workspace";
import type { GenerationJob } from "../api/types";
import { isDesktop } from "../lib/bridge";
import { apiBase } from "../lib/http";
import { setUnread, useNotificationStore } from "../lib/eventStream";
import { useCacheEntry, useCachedQuery } from "../lib/queryCache";
import { BrandMark, Wordmark } from "../ui/Brand";
import { useAuth } from "./auth";
import { Icon } from "./icons";
import { GENERATIONS_CACHE_KEY, type GenerationPoll, liveCount, pollGenerations } from "./liveGenerations";
import { ProjectList } from "./ProjectList";

export const MENU_ENTRIES = [
  { label: "新建任务", path: "/new", icon: "lucide:square-pen" },
  { label: "认知库", path: "/knowledge", icon: "lucide:library" },
  { label: "素材库", path: "/assets", icon: "lucide:images" },
  { label: "技能", path: "/skills", icon: "lucide:sparkles" },
  { label: "AI 员工", path: "/employees", icon: "lucide:bot" },
  { label: "自动化", path: "/automation", icon: "lucide:workflow" },
  { label: "系统设置", path: "/settings", icon: "lucide:settings" },
];

export const isActivePath = (pathname: string, path: string) => pathname === path || pathname.startsWith(`${path}/`);
export const unreadBadge = (n: number) => (n > 99 ? "99+" : String(n));

/**
 * The number of live generation jobs, polled while `on` (signed in, and the
 * asset library, which polls the same list itself, not open).
 */
function useLiveGenerations(on: boolean): number {
  const live = liveCount(useCacheEntry<GenerationJob[]>(GENERATIONS_CACHE_KEY));
  const poll = useRef<GenerationPoll | null>(null);
  useEffect(() => {
    if (!on) return;
    const started = pollGenerations();
    poll.current = started;
    return () => {
      started.stop();
      poll.current = null;
    };
  }, [on]);
  // A job that starts or ends in the cache (the asset library, a new task)
  // sets the pace at once.
  const anyLive = live > 0;
  useEffect(() => {
    poll.current?.rearm();
  }, [anyLive]);
  return live;
}

export function SideMenu() {
  const { user } = useAuth();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const live = useLiveGenerations(Boolean(user) && !isActivePath(pathname, "/assets"));
  const fetchedUnread = useCachedQuery<{ unread?: number }>("notifications:unread", api.notifications.unreadCount).data?.unread;
  useEffect(() => {
    if (typeof fetchedUnread === "number") setUnread(fetchedUnread);
  }, [fetchedUnread]);
  const unread = useNotificationStore((s) => s.unread);
  const sub = Boolean(user?.parent_user_id);
  const name = sub ? user?.username : user?.display_name || user?.username || user?.phone || "用户";
  const second = user?.phone && user?.display_name ? user.phone : "";

  return (
    <nav className="side-menu" aria-label="主菜单" data-startup-layout-stable="">
      <div className="side-brand">
        <Wordmark
          size={28}
          maxWidth={200}
          fallback={(brandName) => (
            <span className="brand-fallback">
              <BrandMark size={28} />
              <span className="brand-name">{brandName}</span>
            </span>
          )}
        />
      </div>
      <ul className="side-entries">
        {MENU_ENTRIES.map((e) => (
          <li key={e.path}>
            <NavLink to={e.path} className={isActivePath(pathname, e.path) ? "side-entry active" : "side-entry"}>
              <Icon icon={e.icon} width={16} height={16} />
              <span>{e.label}</span>
              {e.path === "/assets" && live > 0 && <span className="side-badge">{`${live} 个生成中`}</span>}
            </NavLink>
          </li>
        ))}
      </ul>
      <ProjectList />
      {user && !sub && (
        <NavLink to="/invite" className="side-invite">
          <span>邀请好友得积分</span>
          <small>永久有效，奖励无上限</small>
        </NavLink>
      )}
      {!isDesktop() && user?.role === "admin" && (
        <a className="side-admin" href={`${apiBase()}/admin`}>
          管理后台
        </a>
      )}
      <footer className="side-footer">
        <button type="button" className="side-account" onClick={() => navigate("/settings", { state: { section: "account" } })}>
          <img src={avatarUrl(user)} alt="" width={28} height={28} />
          <span className="side-account-name">
            {name}
            {second && <small>{second}</small>}
          </span>
        </button>
        <button
          type="button"
          className="side-notify"
          aria-label={unread > 0 ? `通知，${unread} 条未读` : "通知"}
          onClick={() => navigate("/notifications")}
        >
          <Icon icon="lucide:bell" width={16} height={16} />
          {unread > 0 && <span className="side-unread">{unreadBadge(unread)}</span>}
        </button>
      </footer>
    </nav>
  );
}
