// Asset-library helpers other pages share: the space check before uploads and
// the top-level folders that pages keep their uploads in.
import { api } from "../../api";
import { formatSize } from "../../ui/formats";

export interface Usage {
  used: number;
  limit: number;
}

/**
 * A checker for one batch of uploads: given file sizes one after another it
 * answers null while the library has room for them all, else the refusal.
 * A limit of 0 (or less) means no limit.
 */
export function quotaChecker(usage: Usage): (size: number) => string | null {
  let batch = 0;
  return (size) => {
    if (!(usage.limit > 0)) return null;
    if (usage.used + batch + size <= usage.limit) {
      batch += size;
      return null;
    }
    return `素材库空间不够（已用 ${formatSize(usage.used)} / ${formatSize(usage.limit)}），请先删除不再使用的素材`;
  };
}

const pending = new Map<string, Promise<string>>();

/**
 * The id of the top-level folder with this name, created when missing. One
 * request per name at a time; a failure is forgotten so that it can be retried.
 */
export function ensureTopFolder(name: string): Promise<string> {
  const running = pending.get(name);
  if (running) return running;
  const work = (async () => {
    const folders = (await api.assetFolders.list()) as { id: string; name?: string; parent_id?: string | null }[];
    const found = folders.find((f) => f.name === name && !f.parent_id);
    if (found) return found.id;
    const created = (await api.assetFolders.create(name, null)) as { id?: unknown };
    if (typeof created.id !== "string") throw new Error("文件夹创建失败");
    return created.id;
  })();
  pending.set(name, work);
  work.then(
    () => pending.delete(name),
    () => pending.delete(name),
  );
  return work;
}
