// The composer's attachment handle, shared with the message list so that an
// ask form can add local files or library assets to the next message.
import { createContext, useContext, useState } from "react";
import { api } from "../../api";
import type { Asset } from "../../api/types";
import { cacheSet } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { LibraryPicker } from "../assets/LibraryPicker";
import { type Folder, type LibAsset, toAsset, toFolder } from "../assets/library";

export interface AttachmentHandle {
  /** Opens the file chooser; `accept` limits the kinds of file. */
  pickFiles: (accept?: string) => void;
  /** Adds assets already in the library. */
  addAssets: (assets: LibAsset[]) => void;
}

export const AttachmentContext = createContext<AttachmentHandle | null>(null);

export const ASSETS_KEY = "assets:list";
const MEDIA_ACCEPT = "image/*,video/*";
const MEDIA_MAX = 20;

/** The first 1,000 library assets (kept in the cache the asset pages share) and the folders. */
async function loadLibrary(): Promise<{ assets: LibAsset[]; folders: Folder[] }> {
  const [records, folders] = await Promise.all([api.assets.list({ limit: 1000 }), api.assetFolders.list()]);
  const first = records.slice(0, 1000);
  cacheSet<Asset[]>(ASSETS_KEY, first);
  cacheSet("assets:folders", folders);
  return { assets: first.map(toAsset), folders: folders.map(toFolder) };
}

/** The buttons of an ask form that wants pictures or films: "本地上传" and "从素材库选择". */
export function AskMediaButtons() {
  const handle = useContext(AttachmentContext);
  const [library, setLibrary] = useState<{ assets: LibAsset[]; folders: Folder[] } | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  if (!handle) return null;
  const openPicker = async () => {
    setLoading(true);
    try {
      const loaded = await loadLibrary();
      setSelected([]);
      setLibrary({ assets: loaded.assets.filter((a) => a.ready && (a.kind === "image" || a.kind === "video")), folders: loaded.folders });
    } catch (error) {
      toast.fail(error, "加载失败");
    } finally {
      setLoading(false);
    }
  };
  const close = () => {
    if (library) handle.addAssets(selected.flatMap((id) => library.assets.filter((a) => a.id === id)));
    setLibrary(null);
  };
  return (
    <div className="chat-ask-media">
      <Button size="sm" variant="outline" onClick={() => handle.pickFiles(MEDIA_ACCEPT)}>
        本地上传
      </Button>
      <Button size="sm" variant="outline" disabled={loading} onClick={() => void openPicker()}>
        从素材库选择
      </Button>
      {library && (
        <LibraryPicker
          title="选择图片和视频"
          items={library.assets}
          folders={library.folders}
          selected={selected}
          max={MEDIA_MAX}
          onToggle={(a) => setSelected((s) => (s.includes(a.id) ? s.filter((x) => x !== a.id) : [...s, a.id]))}
          onClose={close}
        />
      )}
    </div>
  );
}
