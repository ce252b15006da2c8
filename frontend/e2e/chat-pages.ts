// Helpers of the chat page tests: a signed-in page of the built front end
// against the fake service's scripted agent.
import type { Page } from "playwright-core";
import { agentOf } from "../../tests/fake-service/agent-routes.mjs";
import { signInBefore, useResetSuite } from "./browser";

export { agentOf };
export const ctx = useResetSuite("dist");
let n = 0;

/** Opens a page; the session has no sub-tasks or generations unless a test scripts them. */
export async function open(path: string, activity: { tasks?: unknown[]; jobs?: unknown[] } = {}): Promise<Page> {
  ctx.service.script("GET", "/api/tasks", { body: { tasks: activity.tasks ?? [] } });
  ctx.service.script("GET", "/api/generations", { body: { jobs: activity.jobs ?? [] } });
  const page = await ctx.browser.context.newPage();
  // Links the page opens are recorded, not followed.
  await page.addInitScript(() => {
    const opened: string[] = [];
    (window as unknown as { __opened: string[] }).__opened = opened;
    window.open = (url?: string | URL) => {
      opened.push(String(url));
      return null;
    };
  });
  await signInBefore(page, ctx.service, { phone: `1390000${String(++n).padStart(4, "0")}` });
  await page.goto(`${ctx.service.url}${path}`);
  return page;
}

/** A task page whose conversation the test prepares first. */
export async function taskPage(prepare: (a: ReturnType<typeof agentOf>, sid: string) => void = () => {}, activity: Parameters<typeof open>[1] = {}) {
  const pid = `p_chat_${++n}`;
  const a = agentOf(ctx.service.state, pid);
  prepare(a, `ses_${pid}`);
  const page = await open(`/projects/${pid}`, activity);
  await page.getByRole("textbox", { name: "消息" }).and(page.locator(":enabled")).waitFor();
  return { page, pid, a, sid: `ses_${pid}` };
}

export const log = (page: Page) => page.getByRole("log");
export const composer = (page: Page) => page.getByRole("textbox", { name: "消息" });
export const sendText = async (page: Page, text: string) => {
  await composer(page).fill(text);
  await page.getByRole("button", { name: "发送", exact: true }).click();
};
export const turnBodies = (pid: string) => ctx.service.seen(`/api/agent/sessions/ses_${pid}/messages`, "POST").map((r) => JSON.parse(r.body ?? "{}").content as string);


/** The addresses the page asked to open in a new window. */
export const openedLinks = (page: Page) => page.evaluate(() => (window as unknown as { __opened: string[] }).__opened);

/** Records the details of a window event and claims it, as the part of the app that handles it would. */
export const recordEvents = (page: Page, name: string) =>
  page.evaluate((event) => {
    const w = window as unknown as { __events: Record<string, unknown[]> };
    w.__events ??= {};
    const seen: unknown[] = (w.__events[event] = []);
    window.addEventListener(event, (e) => {
      seen.push((e as CustomEvent).detail);
      e.preventDefault();
    });
  }, name);

export const recordedEvents = (page: Page, name: string) => page.evaluate((event) => (window as unknown as { __events: Record<string, unknown[]> }).__events[event], name);
