// The task page's watchers of steps, the attention line, and the message
// list's older history and scrolling, in a browser against the fake service.
import { describe, expect, it } from "vitest";
import { ctx, log, recordEvents, recordedEvents, sendText, taskPage } from "./chat-pages";

const at = new Date().toISOString();

describe("task page", () => {
  it("a step that saves the task reloads the task and the task list", async () => {
    const { page, pid, a } = await taskPage();
    a.replies.push({ text: "已保存", tools: [{ name: "save_project", args: { name: "新名字" }, result: { ok: true } }] });
    const before = { task: ctx.service.seen(`/api/projects/${pid}`, "GET").length, list: ctx.service.seen("/api/projects", "GET").length };
    await sendText(page, "保存一下");
    await log(page).getByText("已保存").waitFor();
    await expect.poll(() => ctx.service.seen("/api/projects", "GET").length).toBeGreaterThan(before.list);
    expect(ctx.service.seen(`/api/projects/${pid}`, "GET").length).toBeGreaterThan(before.task);
    await page.close();
  });

  it("a failed step that needs the employee raises a warning whose button asks for the employee", async () => {
    const { page } = await taskPage((a) => {
      a.messages.push(
        { id: "m1", seq: 1, role: "user", content: "发一条", created_at: at },
        { id: "m2", seq: 2, role: "assistant", content: "", created_at: at, tool_calls: [{ id: "c1", function: { name: "employee_call", arguments: '{"tool":"publish"}' } }] },
        { id: "m3", seq: 3, role: "tool", content: JSON.stringify({ ok: false, error: "小红书账号未登录", code: "missing_credentials", employee_id: "emp_a" }), tool_call_id: "c1", created_at: at },
        { id: "m4", seq: 4, role: "assistant", content: "需要先登录账号", created_at: at },
      );
      a.seq = 4;
    });
    await recordEvents(page, "kavro:open-employee");
    const warning = log(page).locator(".chat-attention");
    await warning.getByText("小红书账号未登录").waitFor();
    await warning.getByRole("button", { name: "打开员工" }).click();
    expect(await recordedEvents(page, "kavro:open-employee")).toEqual([{ employeeId: "emp_a" }]);
    expect(new URL(page.url()).pathname).toMatch(/^\/projects\//);
    await page.close();
  });

  it("loads older history near the top without moving the view, and 回到底部 returns to the end", async () => {
    const { page, pid } = await taskPage((a) => {
      for (let i = 1; i <= 44; i++) a.messages.push({ id: `m${i}`, seq: i, role: i % 2 ? "user" : "assistant", content: `消息 ${i}`, created_at: at });
      a.seq = 44;
    });
    const list = log(page);
    await list.getByText("消息 44", { exact: true }).waitFor();
    await expect.poll(() => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(2);
    await list.getByText("上滑加载更早的对话").waitFor();
    await list.hover();
    await page.mouse.wheel(0, -400);
    await page.getByRole("button", { name: "回到底部" }).waitFor();
    const first = list.getByText("消息 25", { exact: true });
    await list.evaluate((el) => (el.scrollTop = 0));
    await list.getByText("消息 5", { exact: true }).waitFor({ state: "attached" });
    expect(ctx.service.seen(`/api/projects/${pid}/session`).some((r) => r.query.before === "25")).toBe(true);
    // The message that was at the top is still where the user left it, not pushed out of view.
    const top = await list.evaluate((el) => el.getBoundingClientRect().top);
    const kept = await first.evaluate((el) => el.getBoundingClientRect().top);
    expect(kept).toBeGreaterThanOrEqual(top - 60);
    expect(kept).toBeLessThan(top + 200);
    await page.getByRole("button", { name: "回到底部" }).click();
    await expect.poll(() => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(2);
    await page.getByRole("button", { name: "回到底部" }).waitFor({ state: "detached" });
    await page.close();
  });
});
