// Labels at the shell's default 1328 × 768 window, in Chromium against the
// fake service: the brand section's 恢复默认 stays on one line, the switches of
// the flow inputs dialog show their names, and its 简介 box shows the whole of
// its sample text.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite } from "./browser";
import { editorPage, flowDoc } from "./flow-fixture";

const ctx = useResetSuite("dist");

/** How many lines an element's text takes (the lines of its text nodes), and whether it overflows its box. */
const textLines = (el: Locator) =>
  el.evaluate((node) => {
    const tops = new Set<number>();
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(text);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return { lines: tops.size, overflows: node.scrollHeight > node.clientHeight + 1 || node.scrollWidth > node.clientWidth + 1 };
  });

describe("at 1328 × 768", () => {
  it("the brand section's 恢复默认 keeps its label on one line inside the button", async () => {
    const page = await ctx.browser.context.newPage();
    await page.setViewportSize({ width: 1328, height: 768 });
    await installFakeBridge(page, { serviceUrl: ctx.service.url, answers: { window_close_behavior: { value: { tray: true, behavior: "ask" } } } });
    await signInBefore(page, ctx.service, { phone: "13800007777" });
    await page.goto(`${ctx.service.url}/settings`);
    await page.getByRole("navigation", { name: "设置分区" }).getByRole("button", { name: "OEM 品牌" }).click();
    const reset = page.getByRole("button", { name: "恢复默认" });
    await reset.waitFor();
    expect(await textLines(reset)).toEqual({ lines: 1, overflows: false });
    // The label's box is one line high and sits inside the button.
    const label = reset.locator(".btn-label");
    const box = await label.evaluate((el) => {
      const style = getComputedStyle(el);
      const line = parseFloat(style.lineHeight);
      return { height: el.getBoundingClientRect().height, line: Number.isFinite(line) ? line : 1.2 * parseFloat(style.fontSize) };
    });
    expect(box.height).toBeLessThan(1.5 * box.line);
    expect(await textLines(label)).toEqual({ lines: 1, overflows: false });
    await page.close();
  });

  it("the inputs dialog names its switches beside them, and its 简介 box shows the whole sample text", async () => {
    const def = flowDoc("选题", [], [], [{ key: "topic", label: "主题", type: "text" }]);
    const { page, editor } = await editorPage(ctx, [{ id: "tpl_l", name: "选题", definition: def }]);
    await page.setViewportSize({ width: 1328, height: 768 });
    await editor.getByRole("button", { name: "编辑参数" }).click();
    const dialog = page.getByRole("dialog", { name: "输入参数" });

    // Each switch's name is shown as text right beside it, and a click on the name flips it.
    const named = async (name: string) => {
      const label = dialog.getByText(name, { exact: true });
      const control = dialog.getByRole("switch", { name, exact: true });
      const [a, b] = [await label.boundingBox(), await control.boundingBox()];
      expect(await label.isVisible(), name).toBe(true);
      expect(a && a.width > 0 && a.height > 0, name).toBe(true);
      const beside = Math.abs(a!.y + a!.height / 2 - (b!.y + b!.height / 2)) < 12 && Math.min(Math.abs(b!.x - (a!.x + a!.width)), Math.abs(a!.x - (b!.x + b!.width))) < 48;
      expect(beside, `${name} beside its switch`).toBe(true);
      return { label, control };
    };
    for (const name of ["必填", "高级"]) {
      const { label, control } = await named(name);
      await label.click();
      expect(await control.getAttribute("aria-checked")).toBe("true");
    }
    // A switch input's default is a switch with its name too.
    await dialog.getByRole("combobox", { name: "类型" }).selectOption({ label: "开关" });
    await named("默认值");

    const about = dialog.getByRole("textbox", { name: "简介" });
    const sample = (await about.getAttribute("placeholder")) ?? "";
    expect(sample.length).toBeGreaterThan(10);
    // Several lines high, and nothing of the text hidden.
    const fits = () =>
      about.evaluate((el) => {
        const style = getComputedStyle(el);
        const line = Number.isFinite(parseFloat(style.lineHeight)) ? parseFloat(style.lineHeight) : 1.2 * parseFloat(style.fontSize);
        return { rows: el.clientHeight >= 2.5 * line, whole: el.scrollHeight <= el.clientHeight };
      });
    expect(await fits()).toEqual({ rows: true, whole: true });
    // The sample text typed in takes the room its placeholder does: it fits without scrolling.
    await about.fill(sample);
    expect(await fits()).toEqual({ rows: true, whole: true });
    await page.close();
  });
});
