// The signed-in frame in Chromium against the fake service: side menu, task
// list and its menu, start page, output pane, drop guard and toasts.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite, waitFor } from "./browser";

const ctx = useResetSuite("dist");

/** A signed-in desktop page with these storage items, opened at `path`. */
async function shellPage(path: string, items: Record<string, string> = {}): Promise<{ page: Page; userId: string }> {
  const page = await ctx.browser.context.newPage();
  await page.addInitScript((entries: Record<string, string>) => {
    if (sessionStorage.getItem("__seeded")) return;
    sessionStorage.setItem("__seeded", "1");
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, items);
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  const record = await signInBefore(page, ctx.service, { phone: "13800002222" });
  await page.goto(`${ctx.service.url}${path}`);
  return { page, userId: (record.user as { id: string }).id };
}

const menu = (page: Page) => page.getByRole("navigation", { name: "主菜单" });
const pathOf = (page: Page) => new URL(page.url()).pathname;

describe("side menu", () => {
  it("holds the entries in order and marks the current one", async () => {
    const { page } = await shellPage("/skills/some/deeper");
    await menu(page).waitFor();
    const entries = await menu(page).locator(".side-entries a > span:not(.side-badge)").allTextContents();
    expect(entries).toEqual(["新建任务", "认知库", "素材库", "技能", "AI 员工", "自动化", "系统设置"]);
    // The service queues one sample film, and no computer renders it in the browser tests.
    await menu(page).getByText("1 个生成中").waitFor();
    await page.goto(`${ctx.service.url}/skills`);
    await page.getByRole("heading", { name: "技能" }).waitFor();
    expect(await menu(page).locator(".side-entry.active").textContent()).toBe("技能");
    await page.close();
  });

  it("clears the live-generation count by itself when the job ends", async () => {
    // The list answers with the job live until the test ends it; the side
    // menu's own polls are those asking for 50.
    const job = { id: "gen_side", status: "running" };
    let liveAnswers = 0;
    ctx.service.script("GET", "/api/generations", (request: { query: URLSearchParams }) => {
      if (request.query.get("limit") === "50" && job.status === "running") liveAnswers += 1;
      return { body: { jobs: [{ ...job }] } };
    });
    const { page } = await shellPage("/new");
    const badge = menu(page).getByText("1 个生成中");
    await badge.waitFor();
    // A poll whose answer did not change must still lead to the next one.
    await waitFor(() => liveAnswers >= 2, "a second answer with the job live");
    job.status = "done";
    await badge.waitFor({ state: "detached" });
    expect(await menu(page).locator(".side-badge").count()).toBe(0);
    expect(pathOf(page)).toBe("/new");
    await page.close();
  });

  it("shows the unread count, written 99+ above 99", async () => {
    ctx.service.script("GET", "/api/notifications/unread-count", { body: { unread: 120 } });
    const { page } = await shellPage("/new");
    const bell = page.getByRole("button", { name: "通知，120 条未读" });
    await bell.waitFor();
    expect(await bell.locator(".side-unread").textContent()).toBe("99+");
    await page.close();
  });

  it("loads the platform catalog when the shell mounts, before any employee view asks", async () => {
    const { page } = await shellPage("/notifications");
    await menu(page).waitFor();
    await expect.poll(() => ctx.service.seen("/api/platforms").length).toBe(1);
    expect(pathOf(page)).toBe("/notifications");
    await page.close();
  });

  it("says when there are no tasks", async () => {
    ctx.service.script("GET", "/api/projects", { body: { projects: [] } });
    const { page } = await shellPage("/new");
    await menu(page).getByText("还没有任务").waitFor();
    await page.close();
  });
});

describe("start page", () => {
  const cases: { name: string; last: string | null; lands: string }[] = [
    { name: "opens the last task", last: "prj_demo", lands: "/projects/prj_demo" },
    { name: "opens a new task when the last one was deleted", last: "prj_gone", lands: "/new" },
    { name: "opens a new task without a last one", last: null, lands: "/new" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await ctx.browser.context.newPage();
      await installFakeBridge(page, { serviceUrl: ctx.service.url });
      const record = await signInBefore(page, ctx.service, { phone: "13800003333" });
      const userId = (record.user as { id: string }).id;
      await page.addInitScript(
        ([key, last]) => {
          if (last) localStorage.setItem(key as string, last as string);
          else localStorage.removeItem(key as string);
        },
        [`kavro:last-task:${userId}`, c.last] as const,
      );
      await page.goto(`${ctx.service.url}/`);
      await page.waitForURL((u) => u.pathname === c.lands);
      await menu(page).waitFor();
      await page.close();
    });
  }

  it("a signed-out visit lands on sign-in, and signing in enters at the start page", async () => {
    const page = await ctx.browser.context.newPage();
    await page.addInitScript(() => {
      if (!sessionStorage.getItem("__c")) {
        sessionStorage.setItem("__c", "1");
        localStorage.clear();
      }
    });
    await installFakeBridge(page, { serviceUrl: ctx.service.url });
    await page.goto(`${ctx.service.url}/knowledge`);
    await page.getByRole("textbox", { name: "手机号" }).fill("13800004444");
    expect(pathOf(page)).toBe("/login");
    await page.getByRole("textbox", { name: "验证码" }).fill("1234");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    // No task remembered for this user: the start page goes on to a new task.
    await page.waitForURL(/\/new$/);
    await menu(page).waitFor();
    await page.close();
  });
});

describe("task menu", () => {
  it("clears a task's session after asking, tells the pages and toasts in the theme's kind", async () => {
    const { page } = await shellPage("/new", { "kavro:desktop:color-theme-id": "kavro.dark" });
    const row = menu(page).getByRole("link", { name: /小红书新品推广/ });
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "清空会话" }).click();
    const dialog = page.getByRole("dialog", { name: "清空会话" });
    await dialog.getByText("清空「小红书新品推广」的会话？").waitFor();
    expect(ctx.service.seen("/api/agent/sessions/ses_prj_demo/clear")).toEqual([]);
    await page.evaluate(() => {
      window.addEventListener("kavro:session-cleared", (e) => ((window as unknown as { cleared: unknown }).cleared = (e as CustomEvent).detail));
    });
    await dialog.getByRole("button", { name: "清空" }).click();
    await page.getByText("已清空").waitFor();
    expect(ctx.service.seen("/api/agent/sessions/ses_prj_demo/clear", "POST").length).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { cleared: unknown }).cleared)).toBe("prj_demo");
    expect(await page.locator("[data-sonner-toaster]").getAttribute("data-sonner-theme")).toBe("dark");
    await page.close();
  });

  it("deletes the open task after the warning and goes to a new task", async () => {
    const { page } = await shellPage("/projects/prj_demo");
    // The task's own title: shown only once the task has loaded.
    await page.getByRole("heading", { name: "小红书新品推广" }).waitFor();
    await menu(page).getByRole("button", { name: "更多" }).first().click();
    await page.getByRole("menuitem", { name: "删除任务" }).click();
    const dialog = page.getByRole("dialog", { name: "删除任务" });
    await dialog.getByText("对话和任务数据会永久删除，AI 员工与素材保留。").waitFor();
    await dialog.getByRole("button", { name: "删除" }).click();
    await page.waitForURL((u) => u.pathname === "/new");
    await menu(page).getByText("还没有任务").waitFor();
    await expect.poll(() => ctx.service.seen("/api/projects/prj_demo", "DELETE").length).toBe(1);
    await page.close();
  });
});

describe("output pane", () => {
  const width = (page: Page) => page.getByRole("complementary", { name: "产出" }).evaluate((el) => el.getBoundingClientRect().width);

  it("keeps its dragged width across reloads, within 320 to 720 px", async () => {
    const { page } = await shellPage("/projects/prj_demo");
    const handle = page.getByRole("separator", { name: "拖动调整宽度" });
    await handle.waitFor();
    expect(await width(page)).toBe(360);
    const box = (await handle.boundingBox())!;
    await page.mouse.move(box.x + 3, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(box.x - 197, box.y + 100, { steps: 5 });
    await page.mouse.up();
    expect(await width(page)).toBe(560);
    await page.reload();
    await handle.waitFor();
    expect(await width(page)).toBe(560);
    // Dragged far beyond the bound: capped.
    const again = (await handle.boundingBox())!;
    await page.mouse.move(again.x + 3, again.y + 100);
    await page.mouse.down();
    await page.mouse.move(again.x - 600, again.y + 100, { steps: 5 });
    await page.mouse.up();
    expect(await width(page)).toBe(720);
    expect(await page.evaluate(() => localStorage.getItem("kavro:desktop:output-pane-width"))).toBe("720");
    await page.close();
  });

  const stored: [string, number][] = [
    ["100", 360],
    ["5000", 720],
    ["abc", 360],
  ];
  for (const [value, shown] of stored) {
    it(`a stored width of ${value} shows ${shown} px`, async () => {
      const { page } = await shellPage("/projects/prj_demo", { "kavro:desktop:output-pane-width": value });
      await page.getByRole("separator", { name: "拖动调整宽度" }).waitFor();
      expect(await width(page)).toBe(shown);
      await page.close();
    });
  }
});

describe("page load", () => {
  it("cancels a file dropped outside a drop zone and loads no analytics", async () => {
    const { page } = await shellPage("/new");
    await menu(page).waitFor();
    const cancelled = await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["hello"], "a.txt", { type: "text/plain" }));
      const over = new DragEvent("dragover", { dataTransfer: data, cancelable: true, bubbles: true });
      const drop = new DragEvent("drop", { dataTransfer: data, cancelable: true, bubbles: true });
      document.body.dispatchEvent(over);
      document.body.dispatchEvent(drop);
      return [over.defaultPrevented, drop.defaultPrevented, drop.dataTransfer!.dropEffect];
    });
    expect(cancelled).toEqual([true, true, "none"]);
    const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.src).filter((src) => src && !src.startsWith(location.origin)));
    expect(scripts).toEqual([]);
    expect(pathOf(page)).toBe("/new");
    await page.close();
  });

  it("keeps a visited knowledge page mounted with its scroll position; a task page is mounted fresh", async () => {
    const { page } = await shellPage("/knowledge");
    const knowledge = page.getByRole("region", { name: "认知库" });
    await knowledge.waitFor();
    await knowledge.evaluate((el) => {
      el.style.height = "200px";
      el.style.overflow = "auto";
      el.insertAdjacentHTML("beforeend", '<div style="height:2000px">长内容</div>');
      el.scrollTop = 300;
    });
    await menu(page).getByRole("link", { name: "新建任务" }).click();
    await page.getByRole("heading", { name: "新建任务" }).waitFor();
    await menu(page).getByRole("link", { name: "认知库" }).click();
    await knowledge.waitFor();
    // The same element, still holding what was added, at the same offset.
    expect(await knowledge.evaluate((el) => [el.scrollTop, el.textContent?.includes("长内容")])).toEqual([300, true]);
    await page.close();
  });
});
