// The composer of the chat pane: a growing text area, attachments (chosen,
// pasted, dropped or picked from the library) uploaded into the library's
// folder 对话附件 after a space check, the page's selectors and the action
// button (send, stop, or the state of either).
import { type MutableRefObject, type ReactNode, useEffect, useLayoutEffect, useRef, useState } from "react";
import { api } from "../../api";
import type { Asset } from "../../api/types";
import { errorText } from "../../lib/errors";
import { cacheGet, cacheSet } from "../../lib/queryCache";
import { Button } from "../../ui/Busy";
import { FilesInput } from "../../ui/controls";
import { type LibAsset, ensureTopFolder, quotaChecker } from "../assets/library";
import { useDropZone } from "../assets/useDropZone";
import { ASSETS_KEY, type AttachmentHandle } from "./attachments";
import { ATTACHMENT_ICONS } from "./MessageList";
import { attachmentIcon, pastedName, withAttachments } from "./message";

export const ATTACHMENT_FOLDER = "对话附件";
const MAX_HEIGHT = 200;

const newAttachmentId = () => `att-${Date.now()}-${Math.random().toString(36).slice(2)}`;

interface Attachment {
  id: string;
  name: string;
  /** An object address of a local picture (freed with the chip), or the asset's address. */
  preview?: string;
  local?: boolean;
  progress: number;
  assetId?: string;
  error?: string;
  abort: AbortController;
}

const release = (a: Attachment) => {
  if (a.local && a.preview) URL.revokeObjectURL(a.preview);
};

export interface ComposerProps {
  choices?: ReactNode;
  handle: MutableRefObject<AttachmentHandle | null>;
  disabled: boolean;
  sending: boolean;
  stopping: boolean;
  busy: boolean;
  onSend: (text: string) => void;
  onStop?: () => void;
  draft?: { text: string; at: number } | null;
}

export function Composer(props: ComposerProps) {
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const fileRef = useRef<HTMLInputElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (!props.draft) return;
    setText(props.draft.text);
    requestAnimationFrame(() => {
      const el = area.current;
      if (el) el.setSelectionRange(el.value.length, el.value.length);
    });
  }, [props.draft]);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT)}px`;
  }, [text]);
  const kept = useRef(attachments);
  kept.current = attachments;
  useEffect(() => () => kept.current.forEach(release), []);

  const pickFiles = (accept = "") => {
    const input = fileRef.current;
    if (!input || props.disabled) return;
    input.accept = accept;
    input.click();
  };
  const addAssets = (assets: LibAsset[]) =>
    setAttachments((list) => [
      ...list,
      ...assets
        .filter((a) => !list.some((x) => x.assetId === a.id))
        .map((a) => ({ id: newAttachmentId(), name: a.title || a.id, preview: a.url || undefined, progress: 1, assetId: a.id, abort: new AbortController() })),
    ]);
  props.handle.current = { pickFiles, addAssets };

  const update = (id: string, change: Partial<Attachment>) => setAttachments((list) => list.map((a) => (a.id === id ? { ...a, ...change } : a)));

  const addFiles = async (files: File[]) => {
    if (!files.length || props.disabled) return;
    const added: Attachment[] = files.map((f) => ({
      id: newAttachmentId(),
      name: f.name,
      preview: f.type.startsWith("image/") ? URL.createObjectURL(f) : undefined,
      local: f.type.startsWith("image/"),
      progress: 0,
      abort: new AbortController(),
    }));
    setAttachments((list) => [...list, ...added]);
    let check: (size: number) => string | null = () => null;
    try {
      check = quotaChecker(await api.assets.usage());
    } catch {
      // Without the usage the service itself refuses what does not fit.
    }
    await Promise.all(
      files.map(async (file, i) => {
        const a = added[i];
        const refusal = check(file.size);
        if (refusal) {
          update(a.id, { error: refusal });
          return;
        }
        try {
          const folderId = await ensureTopFolder(ATTACHMENT_FOLDER);
          const asset = await api.assets.upload(file, { folder_id: folderId, signal: a.abort.signal, onProgress: (p) => update(a.id, { progress: p }) });
          update(a.id, { assetId: asset.id, progress: 1 });
          const cached = cacheGet<Asset[]>(ASSETS_KEY);
          if (cached) cacheSet<Asset[]>(ASSETS_KEY, [asset, ...cached]);
        } catch (error) {
          if (!a.abort.signal.aborted) update(a.id, { error: errorText(error, "上传失败") });
        }
      }),
    );
    api.assets.usage().then(
      (usage) => cacheSet("assets:usage", usage),
      () => {},
    );
  };
  const drop = useDropZone((files) => void addFiles(files), props.disabled);

  const uploading = attachments.some((a) => !a.assetId && !a.error);
  const ready = attachments.filter((a) => a.assetId);
  const canSend = !props.disabled && !props.sending && !uploading && (text.trim() !== "" || ready.length > 0);
  const send = () => {
    if (!canSend) return;
    props.onSend(withAttachments(text.trim(), ready.map((a) => ({ name: a.name, assetId: a.assetId! }))));
    setText("");
    attachments.forEach(release);
    setAttachments([]);
  };
  const remove = (a: Attachment) => {
    a.abort.abort();
    release(a);
    setAttachments((list) => list.filter((x) => x.id !== a.id));
  };
  let action: ReactNode;
  if (props.sending) action = <Button disabled>发送中</Button>;
  else if (props.stopping) action = <Button disabled>正在停止</Button>;
  else if (props.busy && !canSend)
    action = (
      <Button variant="outline" onClick={props.onStop}>
        停止
      </Button>
    );
  else
    action = (
      <Button disabled={!canSend} onClick={send}>
        发送
      </Button>
    );
  return (
    <div className="chat-composer" {...drop.handlers}>
      {drop.dragging && (
        <div className="chat-drop" role="status">
          松开添加附件
        </div>
      )}
      {attachments.length > 0 && (
        <ul className="chat-attachments" aria-label="待发送的附件">
          {attachments.map((a) => (
            <li key={a.id} title={a.error} data-state={a.error ? "error" : a.assetId ? "ready" : "uploading"}>
              {a.preview ? <img className="chat-attachment-preview" src={a.preview} alt="" /> : <span aria-hidden="true">{ATTACHMENT_ICONS[attachmentIcon(a.name)]}</span>}
              <span>{a.name}</span>
              {!a.assetId && !a.error && <span className="chat-muted"> {Math.round(a.progress * 100)}%</span>}
              {a.error && <span className="chat-warning"> {a.error}</span>}
              <button type="button" aria-label="移除" onClick={() => remove(a)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={area}
        aria-label="消息"
        placeholder="描述你想让 AI 员工做的事"
        value={text}
        disabled={props.disabled}
        onChange={(e) => setText(e.target.value)}
        onPaste={(e) => {
          const files = [...e.clipboardData.files];
          if (!files.length) return;
          e.preventDefault();
          const now = new Date();
          void addFiles(files.map((f, i) => {
            const name = pastedName(f.name, f.type, i, files.length, now);
            return name === f.name ? f : new File([f], name, { type: f.type, lastModified: f.lastModified });
          }));
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div className="chat-composer-bar">
        <Button variant="ghost" size="sm" disabled={props.disabled} onClick={() => pickFiles()}>
          附件
        </Button>
        <FilesInput ref={fileRef} label="选择附件" onFiles={(files) => void addFiles(files)} />
        <div className="chat-composer-actions">
          {props.choices}
          {action}
        </div>
      </div>
    </div>
  );
}
