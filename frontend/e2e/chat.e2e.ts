// The task page in a browser against the fake service's scripted agent:
// streamed answers, attachments, the queue, failures of a send or a stream,
// and questions.
import { describe, expect, it } from "vitest";
import { holdAnswers } from "./browser";
import { agentOf, composer, ctx, log, sendText, taskPage, turnBodies } from "./chat-pages";

describe("task page", () => {
  it("streams an answer that arrives in many small chunks", async () => {
    const long = "这是一段很长的回答，".repeat(12);
    const { page, pid } = await taskPage((a) => a.replies.push(long));
    const seen = page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const lengths = new Set<number>();
          const t = setInterval(() => {
            const live = document.querySelector('[data-live="true"]');
            if (live) lengths.add(live.textContent?.length ?? 0);
            if (!live && lengths.size > 0) {
              clearInterval(t);
              resolve(lengths.size);
            }
          }, 10);
        }),
    );
    await sendText(page, "写长一点");
    expect(await seen).toBeGreaterThan(2);
    await log(page).getByText(long.trim()).waitFor();
    expect(await log(page).locator(".chat-user-text").allTextContents()).toEqual(["写长一点"]);
    expect(turnBodies(pid)).toEqual(["写长一点"]);
    await page.close();
  });

  it("sends attachments into the folder 对话附件, created once", async () => {
    const { page, pid } = await taskPage();
    const pick = async (names: string[]) => {
      await page.getByLabel("选择附件").setInputFiles(names.map((name) => ({ name, mimeType: "text/plain", buffer: Buffer.from(`内容 ${name}`) })));
      await page.locator('.chat-composer [data-state="ready"]').nth(names.length - 1).waitFor();
    };
    await pick(["清单.txt", "说明.txt"]);
    await page.getByRole("button", { name: "发送", exact: true }).click();
    await log(page).locator(".chat-attachments li").nth(1).waitFor();
    expect(await log(page).locator(".chat-user .chat-attachments li").allTextContents()).toEqual(["📄 清单.txt", "📄 说明.txt"]);
    await page.getByRole("button", { name: "发送", exact: true }).and(page.locator(":disabled")).waitFor();
    await pick(["第二批.txt"]);
    await composer(page).fill("再看这个");
    await page.getByRole("button", { name: "发送", exact: true }).click();
    await log(page).getByText("收到：再看这个").waitFor();
    const folders = ctx.service.seen("/api/asset-folders", "POST");
    expect(folders.map((r) => JSON.parse(r.body ?? "{}"))).toEqual([{ name: "对话附件", parent_id: null }]);
    const uploads = ctx.service.seen("/api/assets/upload", "PUT");
    expect(uploads).toHaveLength(3);
    const bodies = turnBodies(pid);
    expect(bodies[0]).toMatch(/^附件：清单\.txt（asset:[^）]+）、说明\.txt（asset:[^）]+）$/);
    expect(bodies[1]).toMatch(/^再看这个\n\n附件：第二批\.txt（asset:[^）]+）$/);
    const folderId = new URLSearchParams(uploads[0].search).get("folder_id");
    expect(folderId).toBeTruthy();
    expect(uploads.map((u) => new URLSearchParams(u.search).get("folder_id"))).toEqual([folderId, folderId, folderId]);
    await page.close();
  });

  it("queues while another turn runs and steers the queued message in once", async () => {
    const { page, a } = await taskPage((a) => {
      a.busy = true;
    });
    await sendText(page, "顺便查一下库存");
    const queue = page.getByRole("list", { name: "排队中的消息" });
    await queue.getByText("顺便查一下库存").waitFor();
    await queue.getByRole("button", { name: "立即引导" }).click();
    await queue.waitFor({ state: "detached" });
    await log(page).locator(".chat-user").filter({ hasText: "顺便查一下库存" }).waitFor();
    a.busy = false;
    await page.getByRole("button", { name: "发送", exact: true }).waitFor();
    expect(await log(page).locator(".chat-user-text").allTextContents()).toEqual(["顺便查一下库存"]);
    expect(a.queue).toEqual([]);
    await page.close();
  });

  it("a 409 busy answer moves the message to the queue without a duplicate", async () => {
    const { page, pid, sid } = await taskPage();
    ctx.service.script("POST", `/api/agent/sessions/${sid}/messages`, { status: 409, body: { error: "上一回合在进行中", code: "busy" } }, { times: 1 });
    await sendText(page, "先排着");
    const queue = page.getByRole("list", { name: "排队中的消息" });
    await queue.getByText("先排着").waitFor();
    expect(await log(page).getByText("先排着").count()).toBe(0);
    expect(agentOf(ctx.service.state, pid).queue.map((q: { content: string }) => q.content)).toEqual(["先排着"]);
    await queue.getByRole("button", { name: "删除" }).click();
    await queue.waitFor({ state: "detached" });
    await page.close();
  });

  it("a queued message removed while a poll of the session is on its way does not come back with the poll's older answer", async () => {
    const queued = { id: "q1", content: "顺便查一下库存" };
    const { page, pid, sid } = await taskPage((a) => {
      a.busy = true;
      a.messages.push({ id: "m1", seq: 1, role: "user", content: "跑一个长任务", created_at: new Date().toISOString() });
      a.seq = 1;
      a.queue = [queued];
    });
    const queue = page.getByRole("list", { name: "排队中的消息" });
    await queue.getByText(queued.content).waitFor();
    // While a turn runs the page polls the session; the service holds the next poll's answer, which still lists the message.
    const path = `/api/projects/${pid}/session`;
    const stale = { session: { id: sid, project_id: pid, title: "" }, messages: [], busy: true, phase: { kind: "thinking" }, queue: [queued], last_seq: 1 };
    const held = holdAnswers(ctx.service, path, stale, { times: 1 });
    try {
      await expect.poll(() => ctx.service.seen(path, "GET").some((r) => r.route === "script"), { timeout: 20_000 }).toBe(true);
      // The removal is answered before the held poll.
      const deleted = page.waitForResponse((r) => r.url().endsWith(`/queue/${queued.id}`) && r.request().method() === "DELETE");
      await queue.getByRole("button", { name: "删除" }).click();
      await (await deleted).finished();
      await queue.waitFor({ state: "detached" });
      // Later polls (the one that follows the removal among them) wait too, so that only the held answer can change what the page shows.
      const later = holdAnswers(ctx.service, path, { ...stale, queue: [] });
      try {
        await held.released(page);
        expect(await queue.count()).toBe(0);
      } finally {
        later.release();
      }
    } finally {
      held.release();
    }
    await page.close();
  });

  it("a failed send comes back into the composer", async () => {
    const { page, sid } = await taskPage();
    ctx.service.script("POST", `/api/agent/sessions/${sid}/messages`, { status: 500, body: { error: "服务开小差了" } }, { times: 1 });
    await sendText(page, "这句话不能丢");
    await page.locator("[data-sonner-toast]").filter({ hasText: "服务开小差了" }).waitFor();
    await page.waitForFunction(() => (document.querySelector("textarea") as HTMLTextAreaElement).value === "这句话不能丢");
    expect(await log(page).getByText("这句话不能丢").count()).toBe(0);
    await page.close();
  });

  it("a stream broken mid-turn shows the reconnect text and polling completes the turn", async () => {
    const { page, a, sid } = await taskPage();
    ctx.service.script(
      "POST",
      `/api/agent/sessions/${sid}/messages`,
      () => {
        a.busy = true;
        a.messages.push({ id: "m1", seq: 1, role: "user", content: "跑一个长任务", created_at: new Date().toISOString() });
        a.seq = 1;
        return { events: [{ event: "assistant_delta", data: { content: "开始处理" } }], cut: true };
      },
      { times: 1 },
    );
    await sendText(page, "跑一个长任务");
    const line = log(page).getByText("连接已断开，正在重连");
    await line.waitFor();
    a.messages.push({ id: "m2", seq: 2, role: "assistant", content: "长任务做完了", created_at: new Date().toISOString() });
    a.seq = 2;
    a.busy = false;
    await log(page).getByText("长任务做完了").waitFor({ timeout: 20_000 });
    await line.waitFor({ state: "detached" });
    expect(await log(page).locator(".chat-user-text").allTextContents()).toEqual(["跑一个长任务"]);
    await page.close();
  });

  it("a one-question ask sends its option on one click; two questions need the answer button", async () => {
    const ask = (questions: unknown[]) => JSON.stringify({ questions });
    const one = ask([{ question: "发哪个平台？", options: [{ label: "小红书" }, { label: "抖音" }] }]);
    const two = ask([
      { question: "发哪个平台？", options: [{ label: "小红书" }, { label: "抖音" }] },
      { question: "几点发？", options: [{ label: "早上" }, { label: "晚上" }] },
    ]);
    for (const [args, clicks, expected] of [
      [one, ["2. 抖音"], "抖音"],
      [two, ["抖音", "晚上", "回答"], "发哪个平台？：抖音\n几点发？：晚上"],
    ] as const) {
      const { page, pid } = await taskPage((a) => {
        a.messages.push(
          { id: "m1", seq: 1, role: "user", content: "帮我发一条", created_at: new Date().toISOString() },
          { id: "m2", seq: 2, role: "assistant", content: "", created_at: new Date().toISOString(), tool_calls: [{ id: "c1", function: { name: "ask_user", arguments: args } }] },
        );
        a.seq = 2;
      });
      const form = log(page).getByRole("group", { name: "提问" });
      for (const name of clicks) {
        if (clicks.length > 1) expect(turnBodies(pid)).toEqual([]);
        await form.getByRole("button", { name, exact: true }).click();
      }
      await log(page).locator(".chat-user").nth(1).waitFor();
      // The answer shows in the conversation before its request reaches the service.
      await expect.poll(() => turnBodies(pid)).toEqual([expected]);
      await page.close();
    }
  });

  it("an ask answered after it expired shows the warning and the asks reload", async () => {
    const expires = new Date(Date.now() + 90_000).toISOString();
    const { page, sid } = await taskPage((_, sid) =>
      ctx.service.script("GET", `/api/agent/sessions/${sid}/asks`, {
        body: { asks: [{ id: "ask1", task_id: "tsk_1", pending: true, question: "验证码是多少？", employee_name: "小美", platform_name: "小红书", expires_at: expires }] },
      }),
    );
    ctx.service.script("POST", "/api/tasks/tsk_1/answer", { status: 409, body: { error: "已过期" } });
    const card = log(page).getByRole("group", { name: "待回答的提问" });
    await card.getByText("验证码是多少？").waitFor();
    const before = ctx.service.seen(`/api/agent/sessions/${sid}/asks`).length;
    await card.getByRole("textbox", { name: "回答" }).fill("123456");
    await card.getByRole("button", { name: "回答", exact: true }).click();
    await page.locator("[data-sonner-toast]").filter({ hasText: "这个提问已过期" }).waitFor();
    await expect.poll(() => ctx.service.seen(`/api/agent/sessions/${sid}/asks`).length).toBeGreaterThan(before);
    expect(ctx.service.seen("/api/tasks/tsk_1/answer").map((r) => JSON.parse(r.body ?? "{}"))).toEqual([{ answer: "123456" }]);
    await page.close();
  });

  it("a load of the sub-tasks of a task left, answered after the next task's own, does not show that task's work in the next", async () => {
    // The first task has a running sub-task, so its page reloads the sub-tasks every three seconds; once armed, the service holds that reload.
    const other = `p_chat_other_${Date.now()}`;
    const running = { tasks: [{ id: "tsk_a", status: "running" }] };
    let armed = false;
    let holding = false;
    const held = holdAnswers(ctx.service, "/api/tasks", running, {
      now: (query) => {
        if (query.get("session_id") === `ses_${other}`) return { body: { tasks: [] } };
        if (!armed) return { body: running };
        holding = true;
        return undefined;
      },
    });
    try {
      const { page } = await taskPage();
      await log(page).getByText("子任务运行中").waitFor();
      armed = true;
      await expect.poll(() => holding, { timeout: 20_000 }).toBe(true);
      // The next task's sub-tasks, generations and asks are all answered first.
      const answered = (part: string) => page.waitForResponse((r) => r.url().includes(part) && r.url().includes(`ses_${other}`));
      const next = Promise.all([answered("/api/tasks"), answered("/api/generations"), answered("/asks")]);
      await page.evaluate((to) => {
        history.pushState(null, "", to);
        dispatchEvent(new PopStateEvent("popstate"));
      }, `/projects/${other}`);
      await Promise.all((await next).map((r) => r.finished()));
      await held.released(page);
      expect(await log(page).getByText("子任务运行中").count()).toBe(0);
      await page.close();
    } finally {
      held.release();
    }
  });

  it("live sub-tasks show the waiting label and make the stop button available while the session is idle", async () => {
    const { page, sid } = await taskPage(() => {}, { tasks: [{ id: "tsk_a", status: "running" }, { id: "tsk_b", status: "queued" }], jobs: [{ id: "gen_a", status: "running" }] });
    await log(page).getByText("子任务运行中，子任务排队中，素材生成中").waitFor();
    await page.getByRole("button", { name: "停止", exact: true }).click();
    await expect.poll(() => ctx.service.seen(`/api/agent/sessions/${sid}/interrupt`, "POST").length).toBe(1);
    await composer(page).fill("还有一件事");
    await page.getByRole("button", { name: "发送", exact: true }).waitFor();
    await page.close();
  });
});
