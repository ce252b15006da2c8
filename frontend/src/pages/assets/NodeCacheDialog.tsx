// The cached results of one node: this computer's and the service's entries,
// each deletable, and clearing the node's whole cache.
import { useEffect, useState } from "react";
import { toast } from "../../lib/toast";
import { type CacheEntryView, clearNodeCache, nodeCache } from "../../flow/runs";
import type { DisplayItem } from "../../flow/results";
import { previewUrl } from "../../flow/native";
import { Button } from "../../ui/Busy";
import { ConfirmDialog } from "../../ui/Dialogs";
import { EmptyState, Skeleton } from "../../ui/controls";
import { formatDate } from "../../ui/formats";
import { Modal } from "../../ui/Modal";

function Output({ item }: { item: DisplayItem }) {
  const src = item.path ? previewUrl(item.path) : item.url;
  if (src && item.kind === "image") return <img className="cache-output" src={src} alt="" />;
  if (src && item.kind === "video") return <video className="cache-output" src={src} muted preload="metadata" />;
  if (item.text !== undefined) return <span className="cache-output-text">{item.text}</span>;
  return <span className="cache-output-text">{item.title ?? item.asset ?? item.kind}</span>;
}

export function NodeCacheDialog(props: { templateId: string; node: string; title: string; onClose: () => void }) {
  const { templateId, node, title } = props;
  const [entries, setEntries] = useState<CacheEntryView[] | null>(null);
  const [asking, setAsking] = useState<{ key: string | null } | null>(null);
  const [busy, setBusy] = useState(false);
  const load = async () => {
    try {
      setEntries(await nodeCache(templateId, node));
    } catch {
      toast.error("读取缓存失败");
      setEntries([]);
    }
  };
  useEffect(() => {
    void load();
  }, [templateId, node]); // eslint-disable-line react-hooks/exhaustive-deps
  const clear = async () => {
    if (!asking) return;
    setBusy(true);
    try {
      await clearNodeCache(templateId, node, asking.key);
      toast.success("已清除缓存");
      setEntries((list) => (asking.key === null ? [] : (list ?? []).filter((e) => e.key !== asking.key)));
    } catch {
      toast.error("清除缓存失败");
    }
    setBusy(false);
    setAsking(null);
  };
  return (
    <Modal title={`缓存 ${title}`} onCancel={props.onClose} className="cache-dialog">
      <h2 className="modal-title">缓存 · {title}</h2>
      {entries === null ? (
        <Skeleton height={64} />
      ) : entries.length === 0 ? (
        <EmptyState compact title="没有缓存" />
      ) : (
        <ul className="cache-list">
          {entries.map((e) => (
            <li key={`${e.place}:${e.key}`} className="cache-entry" data-cache={e.key}>
              <span className="cache-time">{e.at > 0 ? formatDate(new Date(e.at).toISOString(), true) : "—"}</span>
              <span className="cache-place">{e.place === "local" ? "本机" : "云端"}</span>
              <span className="cache-outputs">
                {e.outputs.map((o, i) => (
                  <Output key={i} item={o} />
                ))}
              </span>
              <Button variant="ghost" size="sm" aria-label="删除缓存" onClick={() => setAsking({ key: e.key })}>
                删除
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="modal-actions">
        <Button variant="outline" disabled={!entries || entries.length === 0} onClick={() => setAsking({ key: null })}>
          清除缓存
        </Button>
        <Button onClick={props.onClose}>关闭</Button>
      </div>
      {asking && (
        <ConfirmDialog
          open
          danger
          loading={busy}
          title={asking.key === null ? "清除缓存" : "删除缓存"}
          message={asking.key === null ? `清除「${title}」的缓存？下次运行要重新生成。` : "删除这条缓存？下次遇到同样的输入要重新生成。"}
          confirmText={asking.key === null ? "清除" : "删除"}
          onCancel={() => setAsking(null)}
          onConfirm={() => void clear()}
        />
      )}
    </Modal>
  );
}
