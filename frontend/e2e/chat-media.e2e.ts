// The task page's library picker and the cards of work the agent started, in
// a browser against the fake service.
import { describe, expect, it } from "vitest";
import { holdAnswers } from "./browser";
import { ctx, log, openedLinks, recordEvents, recordedEvents, taskPage, turnBodies } from "./chat-pages";

const at = new Date().toISOString();
const askTurn = (args: unknown) => [
  { id: "m1", seq: 1, role: "user", content: "做个封面", created_at: at },
  { id: "m2", seq: 2, role: "assistant", content: "", created_at: at, tool_calls: [{ id: "c1", function: { name: "ask_user", arguments: JSON.stringify(args) } }] },
];

describe("library picker", () => {
  it("an ask for media picks ready pictures and films from the library into the next message", async () => {
    const { page, pid } = await taskPage((a) => {
      a.messages.push(...askTurn({ questions: [{ question: "用哪些素材？" }], media: true }));
      a.seq = 2;
    });
    ctx.service.script("GET", "/api/assets", {
      body: {
        assets: [
          { id: "a_img", title: "封面图", kind: "image", ready: true, folder_id: null, width: 100, height: 80 },
          { id: "a_vid", title: "口播片段", kind: "video", ready: true, folder_id: "fld_sub", duration_ms: 65_000 },
          { id: "a_raw", title: "还在处理", kind: "image", ready: false, folder_id: null },
          { id: "a_doc", title: "文案草稿", kind: "copy", ready: true, folder_id: null },
        ],
      },
    });
    ctx.service.script("GET", "/api/asset-folders", {
      body: { folders: [{ id: "fld_demo", name: "品牌素材", parent_id: null }, { id: "fld_top", name: "拍摄", parent_id: null }, { id: "fld_sub", name: "十月", parent_id: "fld_top" }] },
    });
    const form = log(page).getByRole("group", { name: "提问" });
    await form.getByRole("button", { name: "从素材库选择" }).click();
    const picker = page.getByRole("dialog", { name: "选择图片和视频" });
    const grid = picker.getByRole("list", { name: "素材" });
    // Only ready pictures and films; an empty folder is hidden, a folder counts its whole subtree.
    await grid.getByRole("listitem").first().waitFor();
    expect(await grid.getByRole("listitem").allInnerTexts()).toEqual([expect.stringMatching(/^拍摄\s*1 个素材$/), expect.stringMatching(/^封面图/)]);
    await grid.getByRole("listitem", { name: "封面图" }).click();
    await grid.getByRole("listitem").first().click();
    await grid.getByRole("listitem").first().click();
    await picker.getByRole("navigation").getByText("十月").waitFor();
    const film = grid.getByRole("listitem", { name: "口播片段" });
    expect(await film.innerText()).toContain("1:05");
    await film.click();
    expect(await film.innerText()).toMatch(/^2/);
    await picker.getByText("已选 2 / 20").waitFor();
    await picker.getByRole("button", { name: "完成" }).click();
    await page.locator('.chat-composer [data-state="ready"]').nth(1).waitFor();
    await page.getByRole("button", { name: "发送", exact: true }).click();
    await expect.poll(() => turnBodies(pid)).toEqual(["附件：封面图（asset:a_img）、口播片段（asset:a_vid）"]);
    await page.close();
  });
});

const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
const call = (id: string, name: string, args: unknown) => ({ id, function: { name, arguments: JSON.stringify(args) } });
const result = (seq: number, callId: string, value: unknown) => ({ id: `t${seq}`, seq, role: "tool", content: JSON.stringify(value), tool_call_id: callId, created_at: at });

describe("cards of started work", () => {
  it("shows browser tasks, pipelines, shown assets and screenshots with their links and remote buttons", async () => {
    const steps = Array.from({ length: 8 }, (_, i) => ({ n: i + 1, action: `动作${i + 1}`, note: `说明\n  ${i + 1}`, status: i === 7 ? "running" : "done" }));
    ctx.service.script("GET", "/api/tasks/tsk_b1", {
      body: { id: "tsk_b1", status: "paused", label: "上架新品", snapshot_name: "店铺浏览器", platform_name: "小红书", error: "步数用完，等待续步", detail: { steps, current_url: "https://shop.example.com/item/1" } },
    });
    const run = (id: string, label: string, status: string, extra = {}) => ({ id, label, status, step: 0, ...extra });
    ctx.service.script("GET", "/api/pipelines/pl_1", {
      body: { id: "pl_1", title: "十月发布", status: "running", steps: ["generate", "publish"], runs: [run("r1", "第一条", "succeeded", { result: { url: "https://video.example.com/v/1" } }), run("r2", "第二条", "generating")] },
    });
    ctx.service.script("POST", "/api/pipelines/pl_1/cancel", {
      body: { id: "pl_1", title: "十月发布", status: "cancelled", steps: ["generate", "publish"], runs: [run("r1", "第一条", "succeeded"), run("r2", "第二条", "cancelled")] },
    });
    for (const [i, id] of ["g1", "g2", "g3", "g4"].entries())
      ctx.service.script("GET", `/api/assets/${id}`, { body: { id, title: `备选${i + 1}`, kind: "image", ready: true, url: PIXEL } });
    ctx.service.script("GET", "/api/assets/gone", { status: 404, body: { error: "不存在" } });
    ctx.service.script("GET", "/api/agent/evidence", { body: { url: "/files/missing-shot.png" } }, { times: 1 });
    ctx.service.script("GET", "/api/agent/evidence", { body: { url: PIXEL } });
    const { page } = await taskPage((a) => {
      a.messages.push(
        { id: "m1", seq: 1, role: "user", content: "把新品上架并发布", created_at: at },
        {
          id: "m2",
          seq: 2,
          role: "assistant",
          content: "都安排好了",
          created_at: at,
          tool_calls: [
            call("c1", "employee_call", { tool: "run", platform_code: "xhs", args: { task: "上架新品" } }),
            call("c2", "run_pipeline", { pipeline: "十月" }),
            call("c3", "show_assets", { asset_ids: ["g1"] }),
            call("c4", "show_screenshot", {}),
          ],
        },
        result(3, "c1", { ok: true, task_id: "tsk_b1" }),
        result(4, "c2", { ok: true, id: "pl_1" }),
        result(5, "c3", { ok: true, shown_assets: { asset_ids: ["g1", "g2", "gone", "g3", "g4"], caption: "四张备选图" } }),
        result(6, "c4", { ok: true, shown: { evidence_key: "ev_1", caption: "商品页", employee_name: "小美", employee_id: "emp_b" } }),
      );
      a.seq = 6;
    });
    await recordEvents(page, "kavro:open-remote");

    // The browser task used up its steps: it waits to go on, not for an answer.
    const task = log(page).getByRole("group", { name: "上架新品" });
    await task.getByText("等待续步").waitFor();
    await task.getByRole("button", { name: "处理过程" }).click();
    expect(await task.locator("li").count()).toBe(6);
    await task.getByRole("button", { name: "展开前 2 步" }).click();
    expect(await task.locator("li").first().innerText()).toMatch(/^1\.\s*动作1\s*说明 1$/);
    await task.getByRole("link", { name: /shop\.example\.com/ }).click();

    // The pipeline stops while a run still works; its answer replaces the card.
    const pipeline = log(page).getByRole("group", { name: "十月发布" });
    await pipeline.getByText("已发布").waitFor();
    await pipeline.getByRole("link", { name: /video\.example\.com/ }).click();
    await pipeline.getByRole("button", { name: "停止" }).click();
    await pipeline.getByText("已停止", { exact: true }).first().waitFor();
    expect(await pipeline.getByRole("button", { name: "停止" }).count()).toBe(0);
    expect(await openedLinks(page)).toEqual(["https://shop.example.com/item/1", "https://video.example.com/v/1"]);

    // Four assets that load (one is gone) lay out in two columns; a click opens the read-only preview.
    const gallery = log(page).getByRole("group", { name: "展示的素材" });
    await gallery.getByText("四张备选图").waitFor();
    await gallery.getByRole("button", { name: "备选4" }).waitFor();
    expect(await gallery.locator("[data-columns]").getAttribute("data-columns")).toBe("2");
    expect(await gallery.getByRole("button").count()).toBe(4);
    await gallery.getByRole("button", { name: "备选2" }).click();
    const preview = page.getByRole("dialog", { name: "素材预览" });
    await preview.getByRole("heading", { name: "备选2" }).waitFor();
    await preview.getByRole("button", { name: "下载" }).click();
    await expect.poll(() => openedLinks(page)).toContain(`${ctx.service.url}/files/g2`);
    await page.keyboard.press("Escape");
    await preview.waitFor({ state: "detached" });

    // The screenshot's first address fails: it is fetched once more and shows.
    const shot = log(page).getByRole("figure", { name: "小美 商品页" });
    const img = shot.getByRole("img", { name: "小美 商品页" });
    await expect.poll(() => img.evaluate((el) => (el as HTMLImageElement).naturalWidth)).toBe(1);
    expect(ctx.service.seen("/api/agent/evidence")).toHaveLength(2);
    await shot.getByRole("button", { name: "打开远程桌面" }).click();
    expect(await recordedEvents(page, "kavro:open-remote")).toEqual([{ employeeId: "emp_b" }]);

    // The viewer zooms with the wheel, a click resets the zoom, the next one closes it.
    await img.click();
    const viewer = page.getByRole("dialog", { name: "小美 商品页" });
    await viewer.waitFor();
    await page.mouse.move(400, 300);
    await page.mouse.wheel(0, -100);
    await expect.poll(() => viewer.getAttribute("data-scale")).toBe("1.150");
    await page.mouse.click(400, 300);
    await expect.poll(() => viewer.getAttribute("data-scale")).toBe("1.000");
    await page.mouse.click(400, 300);
    await viewer.waitFor({ state: "detached" });
    await page.close();
  });

  it("a stop answered while a reload of the pipeline is on its way is not undone by the reload's older answer", async () => {
    const running = { id: "pl_2", title: "十一月发布", status: "running", steps: ["generate"], runs: [{ id: "r1", label: "第一条", status: "generating", step: 0 }] };
    ctx.service.script("GET", "/api/pipelines/pl_2", { body: running }, { times: 1 });
    const held = holdAnswers(ctx.service, "/api/pipelines/pl_2", running);
    ctx.service.script("POST", "/api/pipelines/pl_2/cancel", { body: { ...running, status: "cancelled", runs: [{ ...running.runs[0], status: "cancelled" }] } });
    const { page } = await taskPage((a) => {
      a.messages.push(
        { id: "m1", seq: 1, role: "user", content: "发吧", created_at: at },
        { id: "m2", seq: 2, role: "assistant", content: "开始了", created_at: at, tool_calls: [call("c1", "run_pipeline", { pipeline: "十一月" })] },
        result(3, "c1", { ok: true, id: "pl_2" }),
      );
      a.seq = 3;
    });
    try {
      const card = log(page).getByRole("group", { name: "十一月发布" });
      await card.getByRole("button", { name: "停止" }).waitFor();
      // The card reloads a running pipeline every five seconds; the service holds that reload's answer.
      await expect.poll(() => ctx.service.seen("/api/pipelines/pl_2", "GET").length, { timeout: 20_000 }).toBe(2);
      await card.getByRole("button", { name: "停止" }).click();
      await card.getByText("已停止", { exact: true }).first().waitFor();
      await held.released(page);
      expect(await card.getByRole("button", { name: "停止" }).count()).toBe(0);
      expect(await card.locator(".chat-card-head").innerText()).toContain("已停止");
    } finally {
      held.release();
    }
    await page.close();
  });
});
