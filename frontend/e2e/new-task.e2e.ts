// The new-task page in a browser against the fake service: the idea chips,
// the task created from the first message, and a failed creation.
import { describe, expect, it } from "vitest";
import { composer, ctx, log, open, sendText, turnBodies } from "./chat-pages";

describe("new task", () => {
  it("an empty idea list shows the fallback chips; a chip fills the composer; the first message creates the task and streams its answer", async () => {
    ctx.service.script("GET", "/api/agent/task-ideas", { body: { ideas: [] } });
    const page = await open("/new");
    const chips = page.getByRole("region", { name: "新建任务" }).locator(".chat-idea");
    await page.getByText("今天想做什么？").waitFor();
    expect(await chips.allTextContents()).toEqual(["检查所有云端账号的登录状态", "整理素材库里待发布的内容", "看看最近的任务有没有失败"]);
    await chips.nth(2).click();
    expect(await composer(page).inputValue()).toBe("看看最近 7 天的任务有没有失败的，告诉我原因和怎么处理");
    await composer(page).fill("给春季新品写三条小红书标题\n要活泼");
    await composer(page).press("Enter");
    await page.waitForURL(/\/projects\/[^/]+$/);
    const pid = new URL(page.url()).pathname.split("/").pop()!;
    await log(page).getByText("收到：给春季新品写三条小红书标题").waitFor();
    const created = ctx.service.seen("/api/projects", "POST");
    expect(created.map((r) => JSON.parse(r.body ?? "{}").name)).toEqual(["给春季新品写三条小红书标题"]);
    expect(turnBodies(pid)).toEqual(["给春季新品写三条小红书标题\n要活泼"]);
    await page.close();
  });

  it("a failed creation puts the text back; the retry creates one task", async () => {
    ctx.service.script("POST", "/api/projects", { status: 500, body: { error: "创建太频繁" } }, { times: 1 });
    const page = await open("/new");
    await sendText(page, "整理素材");
    await page.locator("[data-sonner-toast]").filter({ hasText: "创建太频繁" }).waitFor();
    await page.waitForFunction(() => (document.querySelector("textarea") as HTMLTextAreaElement).value === "整理素材");
    // The retry goes by Enter: the failure's toast slides in over the send button at the window's lower right.
    await composer(page).press("Enter");
    await page.waitForURL(/\/projects\//);
    await log(page).getByText("收到：整理素材").waitFor();
    expect(ctx.service.seen("/api/projects", "POST").filter((r) => r.route !== "script")).toHaveLength(1);
    await page.close();
  });
});

