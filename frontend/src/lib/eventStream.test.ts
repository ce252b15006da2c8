import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DEFAULT_PREFERENCES } from "../app/preferences";
import { installDesktopWindow, makeFakeBridge, removeDesktopWindow } from "../test/fakeBridge";
import { dispatchServerEvent, kindMayNotify, onTemplateRun, useNotificationStore } from "./eventStream";

let raised: string[] = [];
let sent: unknown[] = [];
let page = { focused: true, visibility: "visible" };

function installPage() {
  const fake = makeFakeBridge({ render_poke: () => null });
  fake.bridge.notification.isPermissionGranted = async () => true;
  fake.bridge.notification.send = (o) => void sent.push(o);
  const win = installDesktopWindow(fake.bridge);
  for (const name of ["kavro:assets-changed", "kavro:templates-changed", "kavro:project-activity", "kavro:still-poke"]) {
    win.addEventListener(name, (e) => raised.push((e as CustomEvent).detail === undefined ? name : `${name} ${JSON.stringify((e as CustomEvent).detail)}`));
  }
  (globalThis as { document?: unknown }).document = {
    hasFocus: () => page.focused,
    get visibilityState() {
      return page.visibility;
    },
  };
  return fake;
}

beforeEach(() => {
  raised = [];
  sent = [];
  page = { focused: true, visibility: "visible" };
  useNotificationStore.setState({ unread: 3, version: 0 });
});
afterEach(() => {
  removeDesktopWindow();
  delete (globalThis as { document?: unknown }).document;
});

describe("event dispatch", () => {
  it("one event can change lists and the unread count at once", () => {
    installPage();
    dispatchServerEvent({ event: "message", data: { assets_changed: true, unread: 7, project_activity: { id: "prj_1" } } });
    expect(raised).toEqual(["kavro:assets-changed", 'kavro:project-activity {"id":"prj_1"}']);
    expect(useNotificationStore.getState().unread).toBe(7);
    dispatchServerEvent({ event: "message", data: { unread: -4 } });
    expect(useNotificationStore.getState().unread).toBe(0);
  });

  it("a template.run event reaches the registered handlers until they leave", () => {
    installPage();
    const seen: unknown[] = [];
    const off = onTemplateRun((d) => seen.push(d.run));
    const broken = onTemplateRun(() => {
      throw new Error("handler fault");
    });
    dispatchServerEvent({ event: "message", data: { type: "template.run", run: { id: "run_1", status: "running" } } });
    off();
    broken();
    dispatchServerEvent({ event: "message", data: { type: "template.run", run: { id: "run_2" } } });
    expect(seen).toEqual([{ id: "run_1", status: "running" }]);
  });

  it("wakes the render node and the still renderer", async () => {
    const fake = installPage();
    const { holdSession } = await import("./session");
    holdSession({ access_token: "tok" });
    dispatchServerEvent({ event: "render.available", data: {} });
    dispatchServerEvent({ event: "message", data: { type: "template.available" } });
    dispatchServerEvent({ event: "message", data: { type: "still.available" } });
    await expect.poll(() => fake.calls.filter((c) => c.command === "render_poke").length).toBe(2);
    expect(raised).toEqual(["kavro:templates-changed", "kavro:still-poke"]);
    holdSession(null);
  });

  it("a new item bumps the list and notifies on the desktop only when the page is not in view", async () => {
    installPage();
    const item = { id: "n1", kind: "task", title: "任务完成", body: "报告已生成" };
    dispatchServerEvent({ event: "notification", data: { item } });
    expect(useNotificationStore.getState().version).toBe(1);
    page.focused = false;
    dispatchServerEvent({ event: "notification", data: { item: { ...item, body: "" } } });
    page = { focused: true, visibility: "hidden" };
    dispatchServerEvent({ event: "notification", data: { item: { ...item, kind: "system" } } });
    dispatchServerEvent({ event: "notification", data: { item } });
    dispatchServerEvent({ event: "notification", data: { cleared: true } });
    await expect.poll(() => sent.length).toBe(2);
    expect(sent).toEqual([{ title: "任务完成" }, { title: "任务完成", body: "报告已生成" }]);
    expect(useNotificationStore.getState().version).toBe(5);
  });

  it("asks for the user's attention before an action notification only, and notifies even when asking fails", async () => {
    const fake = installPage();
    const order: string[] = [];
    fake.bridge.window.requestUserAttention = async (level) => {
      order.push(`attention ${level}`);
      throw new Error("no window");
    };
    fake.bridge.notification.send = (o) => void order.push(`send ${o.title}`);
    page.focused = false;
    dispatchServerEvent({ event: "notification", data: { item: { id: "n2", kind: "action", title: "需要你确认" } } });
    await expect.poll(() => order.length).toBe(2);
    dispatchServerEvent({ event: "notification", data: { item: { id: "n3", kind: "task", title: "任务完成" } } });
    await expect.poll(() => order.length).toBe(3);
    expect(order).toEqual(["attention critical", "send 需要你确认", "send 任务完成"]);
  });

  it.each([
    ["task", {}, true],
    ["task", { notifyTask: false }, false],
    ["action", { notifyAction: false }, false],
    ["account", { notifyTask: false }, true],
    ["account", { notifyDesktop: false }, false],
    ["system", {}, false],
  ])("kind %s with %j may notify: %s", (kind, prefs, may) => {
    expect(kindMayNotify(kind, { ...DEFAULT_PREFERENCES, ...prefs })).toBe(may);
  });
});
