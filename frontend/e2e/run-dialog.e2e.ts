// The run dialog of a flow in Chromium through the stand-in shell: its field
// checks and what it starts with, and the inputs stored from an earlier run.
import { describe, expect, it } from "vitest";
import { assetsPage, flows } from "./assets-pages";
import { useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

describe("run dialog", () => {
  it("the run dialog checks its fields and starts with the inputs, knowledge left out when none", async () => {
    flows(ctx);
    const page = await assetsPage(ctx, { desktop: true, answers: { template_run_start: { value: "run_9" }, template_allow_preview: { value: [] } } });
    await page.goto(`${ctx.service.url}/assets`);
    await page.locator('[data-flow="tpl_a"]').getByRole("button", { name: "开始创作" }).click();
    const dialog = page.getByRole("dialog", { name: "运行「口播短视频」" });
    await dialog.getByRole("textbox", { name: "主题" }).fill(" ");
    await dialog.getByRole("textbox", { name: "条数" }).fill("9");
    await dialog.getByRole("button", { name: "开始创作" }).click();
    const failures = () => dialog.locator(".run-field.invalid").evaluateAll((els) => els.map((e) => [e.getAttribute("data-input"), e.querySelector(".form-error")?.textContent]));
    // The advanced field that fails unfolds its section.
    await dialog.getByRole("textbox", { name: "种子" }).fill("x");
    expect(await failures()).toEqual([
      ["topic", "必填"],
      ["count", "不能大于 5"],
      ["seed", "要填数字"],
    ]);
    await dialog.getByRole("textbox", { name: "主题" }).fill("秋季上新");
    await dialog.getByRole("textbox", { name: "条数" }).fill("2");
    await dialog.getByRole("textbox", { name: "种子" }).fill("3");
    expect(await failures()).toEqual([]);
    await dialog.getByRole("button", { name: "开始创作" }).click();
    await dialog.waitFor({ state: "detached" });
    const call = await page.evaluate(() => window.__bridgeLog.find((e) => e.name === "template_run_start")?.args as Record<string, unknown>);
    expect(call.template_id).toBe("tpl_a");
    expect(call.inputs).toEqual({ topic: "秋季上新", count: 2, seed: 3 });
    expect((call.definition as Record<string, unknown>).knowledge).toBeUndefined();
    await page.close();
  });


  it("stored inputs: a number stored for a text falls back to the default and a deleted file is dropped", async () => {
    flows(ctx);
    const page = await assetsPage(ctx, {
      desktop: true,
      answers: { template_allow_preview: { value: ["/home/u/片段一.mp4"] } },
      storage: { "kavro:template-run:tpl_a": { values: { topic: 42, count: 3, clips: ["/home/u/片段一.mp4", "/home/u/已删除.mp4"] }, knowledge: [], skills: [] } },
    });
    await page.goto(`${ctx.service.url}/assets`);
    await page.locator('[data-flow="tpl_a"]').getByRole("button", { name: "开始创作" }).click();
    const dialog = page.getByRole("dialog", { name: "运行「口播短视频」" });
    await dialog.locator(".media-chip").first().waitFor();
    expect(await dialog.locator(".media-chip").allTextContents()).toEqual(["片段一.mp4"]);
    expect(await dialog.getByRole("textbox", { name: "主题" }).inputValue()).toBe("新品上市");
    expect(await dialog.getByRole("textbox", { name: "条数" }).inputValue()).toBe("3");
    const admitted = await page.evaluate(() => window.__bridgeLog.find((e) => e.name === "template_allow_preview")?.args);
    expect(admitted).toEqual({ paths: ["/home/u/片段一.mp4", "/home/u/已删除.mp4"] });
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("kavro:template-run:tpl_a") ?? "{}").values?.clips?.length === 1);
    await page.close();
  });
});
