// The service's event stream while signed in: it keeps the unread count, the
// notification list, the asset and flow lists, the task list's order and the
// render node's wake-ups current, and offers desktop notifications while the
// window is in the background.
import { useEffect } from "react";
import { create } from "zustand";
import { api } from "../api";
import { readPreferences, type Preferences } from "../app/preferences";
import { desktopBridge, isDesktop } from "./bridge";
import { isJsonObject } from "./errors";
import { pokeRender } from "./renderBridge";
import { type ServerEvent, keepStreamOpen } from "./sse";

export const ASSETS_CHANGED_EVENT = "kavro:assets-changed";
export const TEMPLATES_CHANGED_EVENT = "kavro:templates-changed";
export const PROJECT_ACTIVITY_EVENT = "kavro:project-activity";
export const STILL_POKE_EVENT = "kavro:still-poke";

export interface NotificationState {
  unread: number;
  version: number;
}

export const useNotificationStore = create<NotificationState>(() => ({ unread: 0, version: 0 }));

export function setUnread(n: number): void {
  useNotificationStore.setState({ unread: Math.max(0, Math.floor(Number.isFinite(n) ? n : 0)) });
}

export function bumpNotifications(): void {
  useNotificationStore.setState((s) => ({ version: s.version + 1 }));
}

/** Asks the still renderer for a pass. */
export function pokeStills(): void {
  window.dispatchEvent(new Event(STILL_POKE_EVENT));
}

type RunHandler = (data: Record<string, unknown>) => void;
const runHandlers = new Set<RunHandler>();

/**
 * Registers the handler of "template.run" events (the flow runs' store);
 * returns the function that removes it.
 */
export function onTemplateRun(handler: RunHandler): () => void {
  runHandlers.add(handler);
  return () => runHandlers.delete(handler);
}

export interface NotificationItem {
  id?: string;
  kind?: string;
  level?: string;
  title?: string;
  body?: string;
  created_at?: string;
  read_at?: string | null;
  link?: { type?: string; id?: string; path?: string } | null;
}

const KIND_SWITCH: Record<string, keyof Preferences> = {
  action: "notifyAction",
  task: "notifyTask",
  automation: "notifyAutomation",
  generation: "notifyGeneration",
};

/** Whether preferences let an item of this kind notify on the desktop. */
export function kindMayNotify(kind: unknown, prefs: Preferences): boolean {
  if (kind === "system" || !prefs.notifyDesktop) return false;
  const own = typeof kind === "string" ? KIND_SWITCH[kind] : undefined;
  return own === undefined || prefs[own] === true;
}

/** Whether the user is looking at the page: it is visible and its window has the focus. */
export function pageInView(doc: Pick<Document, "hasFocus" | "visibilityState"> = document): boolean {
  return doc.visibilityState === "visible" && doc.hasFocus();
}

let permission: Promise<boolean> | null = null;

function notificationPermission(): Promise<boolean> {
  if (!permission) {
    const bridge = desktopBridge();
    permission = (async () => {
      if (!bridge) return false;
      try {
        if (await bridge.notification.isPermissionGranted()) return true;
        return (await bridge.notification.requestPermission()) === "granted";
      } catch {
        return false;
      }
    })();
  }
  return permission;
}

/** Shows a desktop notification for an item when the page is in the background; failures are ignored. */
export async function offerDesktopNotification(item: NotificationItem): Promise<boolean> {
  const bridge = desktopBridge();
  if (!bridge || !kindMayNotify(item.kind, readPreferences()) || pageInView()) return false;
  // Something waits for the user: the window asks to be noticed first.
  if (item.kind === "action") {
    try {
      await bridge.window.requestUserAttention("critical");
    } catch {
      // The notification still goes out.
    }
  }
  if (!(await notificationPermission())) return false;
  try {
    const title = typeof item.title === "string" ? item.title : "";
    const body = typeof item.body === "string" && item.body !== "" ? item.body : undefined;
    bridge.notification.send(body === undefined ? { title } : { title, body });
    return true;
  } catch {
    return false;
  }
}

/** Dispatches one stream event; several rules may apply to one event. */
export function dispatchServerEvent(e: ServerEvent): void {
  const data = isJsonObject(e.data) ? e.data : {};
  if (data.assets_changed === true) window.dispatchEvent(new Event(ASSETS_CHANGED_EVENT));
  if (data.project_activity !== undefined) {
    window.dispatchEvent(new CustomEvent(PROJECT_ACTIVITY_EVENT, { detail: data.project_activity }));
  }
  if (e.event === "render.available" || data.type === "render.available") void pokeRender();
  if (data.type === "template.available") {
    void pokeRender();
    window.dispatchEvent(new Event(TEMPLATES_CHANGED_EVENT));
  }
  if (data.type === "template.run") {
    for (const fn of [...runHandlers]) {
      try {
        fn(data);
      } catch {
        // One handler's fault leaves the stream and the other handlers running.
      }
    }
  }
  if (data.type === "still.available") pokeStills();
  if (typeof data.unread === "number") setUnread(data.unread);
  if (e.event === "notification" && data.cleared) bumpNotifications();
  if (e.event === "notification" && isJsonObject(data.item)) {
    bumpNotifications();
    if (isDesktop()) void offerDesktopNotification(data.item as NotificationItem);
  }
}

/** Keeps the event stream open until the signal aborts or a 401 ends it. */
export function runEventStream(signal: AbortSignal): Promise<void> {
  return keepStreamOpen(
    (resetBackoff) =>
      api.notifications.stream((e) => {
        resetBackoff();
        dispatchServerEvent(e);
      }, signal),
    signal,
    async () => {
      const answer = await api.notifications.unreadCount();
      if (typeof answer.unread === "number") setUnread(answer.unread);
    },
  );
}

/** Mounted by the shell: the event stream for as long as the shell is mounted. */
export function useEventStream(): void {
  useEffect(() => {
    const controller = new AbortController();
    void runEventStream(controller.signal);
    return () => controller.abort();
  }, []);
}
