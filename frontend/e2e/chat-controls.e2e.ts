// The composer's selectors and attachments, and the new-task page's settings
// and permission, in a browser against the fake service.
import { describe, expect, it } from "vitest";
import { signInBefore } from "./browser";
import { composer, ctx, open, sendText, taskPage } from "./chat-pages";

const at = new Date().toISOString();
const bodies = (path: string, method: string) => ctx.service.seen(path, method).map((r) => JSON.parse(r.body ?? "{}"));
const toast = (page: import("playwright-core").Page, text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text }).waitFor();

describe("composer", () => {
  it("offers the models with cost notes and the ask modes, and saves a change on the task", async () => {
    const { page, pid } = await taskPage((a) => {
      a.messages.push(
        { id: "m1", seq: 1, role: "user", content: "你好", created_at: at },
        { id: "m2", seq: 2, role: "assistant", content: "你好！", created_at: at, usage: { credits: 0.5, auto: true, model_id: "chat-pro" } },
      );
      a.seq = 2;
    });
    ctx.service.script("PATCH", `/api/projects/${pid}`, { body: { id: pid, name: "任务", platform_model_id: "chat-pro" } }, { times: 1 });
    ctx.service.script("PATCH", `/api/projects/${pid}`, { status: 500, body: { error: "稍后再试" } }, { times: 1 });
    await page.getByRole("combobox", { name: "模型" }).click();
    // 标准 costs 100 × 0.55 + 400 × 0.0106; 专业 400 + 1600 × 0.0106, about 7 times as much.
    const options = page.getByRole("option");
    expect((await options.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim())).toEqual(["自动 专业", "标准 ×1", "专业 ×7"]);
    await options.nth(2).click();
    await expect.poll(() => bodies(`/api/projects/${pid}`, "PATCH")).toEqual([{ platform_model_id: "chat-pro" }]);
    await page.getByRole("combobox", { name: "询问方式" }).click();
    await page.getByRole("option", { name: "逐步确认" }).click();
    await toast(page, "稍后再试");
    expect(bodies(`/api/projects/${pid}`, "PATCH")[1]).toEqual({ ask_mode: "step" });
    await page.close();
  });

  it("names pasted pictures and shows the drop overlay while files are dragged over", async () => {
    const { page } = await taskPage();
    await composer(page).focus();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array([137, 80, 78, 71])], "image.png", { type: "image/png" }));
      data.items.add(new File([new Uint8Array([255, 216, 255])], "", { type: "image/jpeg" }));
      document.querySelector("textarea")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    const chips = page.locator(".chat-composer .chat-attachments li");
    await chips.nth(1).waitFor();
    const names = await chips.allInnerTexts();
    expect(names[0]).toMatch(/粘贴图片-\d{6}-1\.png/);
    expect(names[1]).toMatch(/粘贴图片-\d{6}-2\.jpg/);
    await expect
      .poll(() => ctx.service.seen("/api/assets/upload", "PUT").filter((r) => /^粘贴图片-\d{6}-[12]\.(png|jpg)$/.test(r.query.filename ?? "")).length)
      .toBe(2);

    const files = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(["清单"], "清单.txt", { type: "text/plain" }));
      return data;
    });
    const box = page.locator(".chat-composer");
    await box.dispatchEvent("dragenter", { dataTransfer: files });
    await box.locator("textarea").dispatchEvent("dragenter", { dataTransfer: files });
    await box.dispatchEvent("dragleave", { dataTransfer: files });
    await page.getByText("松开添加附件").waitFor();
    await box.dispatchEvent("drop", { dataTransfer: files });
    await page.getByText("松开添加附件").waitFor({ state: "detached" });
    await chips.filter({ hasText: "清单.txt" }).waitFor();
    await page.close();
  });
});

describe("new task", () => {
  it("sets the chosen model and ask mode on the new task in one change", async () => {
    const page = await open("/new");
    await page.getByRole("combobox", { name: "模型" }).click();
    await page.getByRole("option").nth(2).click();
    await page.getByRole("combobox", { name: "询问方式" }).click();
    await page.getByRole("option", { name: "自主执行" }).click();
    await sendText(page, "做一份周报");
    await page.waitForURL(/\/projects\//);
    const pid = new URL(page.url()).pathname.split("/").pop()!;
    await expect.poll(() => bodies(`/api/projects/${pid}`, "PATCH")).toEqual([{ platform_model_id: "chat-pro", ask_mode: "auto" }]);
    await page.close();
  });

  it("shows write actions to a user whose record lists other permissions", async () => {
    const page = await ctx.browser.context.newPage();
    const phone = "13911112222";
    (ctx.service.state.userFor(phone) as { permissions?: string[] }).permissions = ["knowledge.read"];
    await signInBefore(page, ctx.service, { phone });
    await page.goto(`${ctx.service.url}/new`);
    await composer(page).waitFor();
    expect(new URL(page.url()).pathname).toBe("/new");
    await page.getByRole("navigation", { name: "主菜单" }).getByRole("link", { name: "AI 员工" }).click();
    await page.getByRole("region", { name: "AI 员工" }).getByRole("button", { name: "添加 AI 员工" }).waitFor();
    await page.close();
  });
});
