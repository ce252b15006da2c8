// The notifications page: filters, the list grouped by day, marking read,
// clearing, and announcements opened in the output pane.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api";
import { Icon } from "../app/icons";
import { useOutputPane } from "../app/outputPane";
import { errorText } from "../lib/errors";
import { type NotificationItem, setUnread, useNotificationStore } from "../lib/eventStream";
import { toast } from "../lib/toast";
import { Button } from "../ui/Busy";
import { Chip, EmptyState, FailureView } from "../ui/controls";
import { ConfirmDialog } from "../ui/Dialogs";
import { Markdown } from "../ui/Markdown";
import { relativeTime } from "../ui/formats";
import { FILTERS, appendNew, categoryOf, groupByDay, targetOf } from "./notifications/model";
import { useScrollMemoryRef } from "./scroll";
import "../app/desktop.css";

export const PAGE_SIZE = 50;
const ANNOUNCEMENT_KEY = "announcement";

type Item = NotificationItem & { id: string };

const fullTime = (value: unknown) => {
  const t = typeof value === "string" ? new Date(value) : null;
  return t && !Number.isNaN(t.getTime()) ? t.toLocaleString("zh-CN", { hour12: false }) : "";
};

function asItems(value: unknown): Item[] {
  return Array.isArray(value) ? value.filter((v): v is Item => !!v && typeof v === "object" && typeof v.id === "string") : [];
}

function AnnouncementView({ id }: { id: string }) {
  const [state, setState] = useState<{ title: string; at: string; content: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    api.notifications.announcement(id).then(
      (a) => live && setState({ title: a.title ?? "", at: fullTime(a.published_at), content: a.content ?? "" }),
      (err) => live && setState({ error: errorText(err, "公告已撤回") }),
    );
    return () => {
      live = false;
    };
  }, [id]);
  if (!state) return null;
  if ("error" in state) return <EmptyState icon="lucide:megaphone" title={state.error} compact />;
  return (
    <article className="announcement" aria-label="公告">
      <h2>{state.title}</h2>
      {state.at && <p className="announcement-time">{state.at}</p>}
      <Markdown text={state.content} />
    </article>
  );
}

function NotificationRow({ item, onOpen }: { item: Item; onOpen: (item: Item) => void }) {
  const category = categoryOf(item.kind);
  const unread = !item.read_at;
  const tone = item.level === "error" ? "danger" : category.tone;
  return (
    <li>
      <button type="button" className={`notification-row${unread ? " unread" : ""}`} onClick={() => onOpen(item)}>
        <span className={`notification-icon tone-${tone}`} aria-label={category.label}>
          <Icon icon={category.icon} width={18} height={18} />
        </span>
        <span className="notification-main">
          <span className="notification-title">
            {unread && <span className="notification-dot" aria-label="未读" />}
            {unread ? <strong>{item.title}</strong> : item.title}
          </span>
          {item.body && <span className="notification-body">{item.body}</span>}
        </span>
        <time className="notification-time" title={fullTime(item.created_at)}>
          {relativeTime(item.created_at)}
        </time>
      </button>
    </li>
  );
}

export default function NotificationsPage() {
  const navigate = useNavigate();
  const pane = useOutputPane();
  const scrollRef = useScrollMemoryRef("notifications");
  const unread = useNotificationStore((s) => s.unread);
  const version = useNotificationStore((s) => s.version);
  const [filter, setFilter] = useState("all");
  const [items, setItems] = useState<Item[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [full, setFull] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [moreBusy, setMoreBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  const request = useRef(0);
  const query = FILTERS.find((f) => f.key === filter)?.query ?? {};

  const load = useCallback(async () => {
    const mine = ++request.current;
    const q = FILTERS.find((f) => f.key === filter)?.query ?? {};
    try {
      const answer = await api.notifications.list({ ...q, limit: PAGE_SIZE });
      if (mine !== request.current) return;
      const list = asItems(answer.items);
      setItems(list);
      setFull(list.length >= PAGE_SIZE);
      setError(null);
      if (typeof answer.unread === "number") setUnread(answer.unread);
    } catch (err) {
      if (mine === request.current) setError(err);
    } finally {
      if (mine === request.current) setLoaded(true);
    }
  }, [filter]);

  useEffect(() => {
    void load();
  }, [load, version]);

  const loadMore = async () => {
    const last = items.at(-1);
    if (!last) return;
    const mine = request.current;
    setMoreBusy(true);
    try {
      const answer = await api.notifications.list({ ...query, limit: PAGE_SIZE, before: last.created_at });
      if (mine !== request.current) return;
      const more = asItems(answer.items);
      setItems((list) => appendNew(list, more));
      setFull(more.length >= PAGE_SIZE);
    } catch (err) {
      toast.fail(err, "加载失败");
    } finally {
      setMoreBusy(false);
    }
  };

  const open = (item: Item) => {
    if (!item.read_at) {
      const at = new Date().toISOString();
      setItems((list) => list.map((i) => (i.id === item.id ? { ...i, read_at: at } : i)));
      api.notifications.read(item.id).then(
        (a) => typeof a.unread === "number" && setUnread(a.unread),
        () => {},
      );
    }
    const target = targetOf(item.link);
    if (!target) return;
    if ("announcement" in target) {
      pane.setContent(<AnnouncementView key={target.announcement} id={target.announcement} />, ANNOUNCEMENT_KEY);
      pane.setCollapsed(false);
      return;
    }
    navigate(target.path, target.state ? { state: target.state } : undefined);
  };

  const readAll = async () => {
    const at = new Date().toISOString();
    setItems((list) => list.map((i) => (i.read_at ? i : { ...i, read_at: at })));
    setUnread(0);
    try {
      const a = await api.notifications.readAll();
      if (typeof a.unread === "number") setUnread(a.unread);
    } catch {
      toast.error("标记已读失败");
      void load();
    }
  };

  const clearAll = async () => {
    setClearing(true);
    try {
      const a = await api.notifications.clear();
      request.current += 1;
      setItems([]);
      setFull(false);
      if (pane.contentKey === ANNOUNCEMENT_KEY) pane.setContent(null);
      setUnread(typeof a?.unread === "number" ? a.unread : 0);
      toast.success("已清空通知");
      setConfirming(false);
    } catch {
      toast.error("清空失败");
    } finally {
      setClearing(false);
    }
  };

  const groups = groupByDay(items);
  const emptyAll = filter === "all" && loaded && items.length === 0;
  return (
    <section className="page notifications-page" aria-label="通知" ref={scrollRef}>
      <header className="page-head">
        <h1>通知</h1>
        <div className="page-actions">
          <Button variant="outline" size="sm" disabled={unread === 0} onClick={readAll}>
            全部已读
          </Button>
          <Button variant="outline" size="sm" disabled={emptyAll} onClick={() => setConfirming(true)}>
            清空通知
          </Button>
        </div>
      </header>
      <div className="chip-row" role="group" aria-label="筛选">
        {FILTERS.map((f) => (
          <Chip key={f.key} pressed={filter === f.key} onClick={() => setFilter(f.key)}>
            {f.label}
          </Chip>
        ))}
      </div>
      {error !== null && items.length > 0 && <FailureView error={error} onRetry={load} inline />}
      {error !== null && items.length === 0 ? (
        <FailureView error={error} onRetry={load} />
      ) : loaded && items.length === 0 ? (
        filter === "all" ? (
          <EmptyState icon="lucide:bell" title="没有通知" />
        ) : (
          <EmptyState
            icon="lucide:bell"
            title="这一类还没有通知"
            action={
              <Button variant="outline" size="sm" onClick={() => setFilter("all")}>
                看全部
              </Button>
            }
          />
        )
      ) : (
        groups.map((g) => (
          <section key={g.day} className="notification-group" aria-label={g.day}>
            <h2 className="notification-day">{g.day}</h2>
            <ul className="notification-list">
              {g.items.map((item) => (
                <NotificationRow key={item.id} item={item} onOpen={open} />
              ))}
            </ul>
          </section>
        ))
      )}
      {full && items.length > 0 && (
        <div className="load-more">
          <Button variant="outline" size="sm" loading={moreBusy} onClick={loadMore}>
            加载更多
          </Button>
        </div>
      )}
      <ConfirmDialog
        open={confirming}
        title="清空通知"
        message="全部通知将被删除，无法恢复。"
        confirmText="清空"
        danger
        loading={clearing}
        onConfirm={clearAll}
        onCancel={() => setConfirming(false)}
      />
    </section>
  );
}
