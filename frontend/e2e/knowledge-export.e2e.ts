// The knowledge report's PNG export in Chromium: through a stand-in for the
// browser's save-file picker (headless Chromium cannot show it), as a
// download without it, through the shell's save dialog, and its error text.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useResetSuite } from "./browser";
import { REPORT_DIMS, baseDetail, openKnowledge, scriptBaseOn } from "./knowledge-fixtures";

const ctx = useResetSuite("dist");
const scriptBase = (detail: ReturnType<typeof baseDetail>) => scriptBaseOn(ctx.service, detail);
// A narrow window keeps the images small and the tests quick.
const knowledgePage = (options: Parameters<typeof openKnowledge>[1] = {}) => openKnowledge(ctx, { width: 1000, ...options });


/** Width and height of a PNG from its header. */
function pngSize(bytes: Uint8Array): { width: number; height: number } {
  expect([...bytes.slice(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const view = new DataView(bytes.buffer, bytes.byteOffset);
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

/** A stand-in save-file picker that keeps what was written; `fail` names an error it throws instead. */
async function stubPicker(page: Page, fail?: string) {
  await page.addInitScript((failName) => {
    const w = window as unknown as Record<string, unknown>;
    w.__picked = [];
    w.showSaveFilePicker = async (options: unknown) => {
      (w.__picked as unknown[]).push(options);
      if (failName) throw new DOMException("refused", failName);
      return {
        createWritable: async () => ({
          write: async (blob: Blob) => {
            w.__written = Array.from(new Uint8Array(await blob.arrayBuffer()));
          },
          close: async () => {},
        }),
      };
    };
  }, fail ?? "");
}

const written = async (page: Page) => {
  await page.waitForFunction(() => (window as unknown as { __written?: number[] }).__written !== undefined, undefined, { timeout: 80_000 });
  return new Uint8Array(await page.evaluate(() => (window as unknown as { __written: number[] }).__written));
};

const today = () => {
  const d = new Date();
  return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, "0")}${String(d.getDate()).padStart(2, "0")}`;
};


// Drawing the image takes a while on a loaded two-core machine.
describe("report export", { timeout: 150_000 }, () => {
  it("exports through the save-file picker, a very tall report scaled so its longer side is 16000 px", async () => {
    scriptBase(baseDetail(REPORT_DIMS, 3));
    const page = await knowledgePage({ view: "report" });
    await stubPicker(page);
    await page.reload();
    const report = page.locator(".kr-report");
    await page.locator('[aria-label="各维度覆盖与分数"][data-chart-ready="1"]').waitFor();
    await report.evaluate((el) => el.insertAdjacentHTML("beforeend", '<div style="height:20000px"></div>'));
    const [height, width] = await report.evaluate((el) => [el.scrollHeight, el.scrollWidth]);
    const toast = page.getByText("已导出报表").first().waitFor({ timeout: 80_000 });
    await page.getByRole("button", { name: "导出报表" }).click();
    const png = pngSize(await written(page));
    await toast;
    // Drawn at 16000 ÷ the height: the longer side is 16000 px, the other follows.
    const scale = 16_000 / height;
    expect(scale).toBeGreaterThan(0.5);
    expect(Math.abs(png.height - 16_000)).toBeLessThanOrEqual(4);
    expect(Math.abs(png.width - width * scale)).toBeLessThanOrEqual(4);
    const picked = (await page.evaluate(() => (window as unknown as { __picked: unknown[] }).__picked)) as { suggestedName: string; types: unknown[] }[];
    expect(picked[0].suggestedName).toBe(`品牌认知库-认知报表-${today()}.png`);
    expect(picked[0].types).toEqual([{ description: "PNG 图片", accept: { "image/png": [".png"] } }]);
    
    await page.close();
  });

  it("downloads the image when the browser has no save-file picker", async () => {
    scriptBase(baseDetail(REPORT_DIMS, 2));
    const page = await knowledgePage({ view: "report" });
    await page.addInitScript(() => delete (window as unknown as { showSaveFilePicker?: unknown }).showSaveFilePicker);
    await page.reload();
    const download = page.waitForEvent("download", { timeout: 80_000 });
    await page.getByRole("button", { name: "导出报表" }).click();
    const file = await download;
    expect(file.suggestedFilename()).toBe(`品牌认知库-认知报表-${today()}.png`);
    await page.getByText("已导出报表").first().waitFor();
    await page.close();
  });

  it("saves through the shell's save dialog in desktop mode", async () => {
    scriptBase(baseDetail(REPORT_DIMS, 2));
    const page = await knowledgePage({ view: "report", desktop: true });
    await page.evaluate(() => window.__bridgeControl.answer("save_file_as", { value: "/home/u/报表.png" }));
    await page.getByRole("button", { name: "导出报表" }).click();
    await page.getByText("已导出报表").first().waitFor({ timeout: 80_000 });
    const call = await page.evaluate(() => {
      const entry = window.__bridgeLog.find((e) => e.name === "save_file_as")!;
      const { args, options } = entry.args as { args: Uint8Array; options: { headers: Record<string, string> } };
      return { head: Array.from(args.slice(0, 24)), name: decodeURIComponent(options.headers["x-filename"]) };
    });
    expect(call.name).toBe(`品牌认知库-认知报表-${today()}.png`);
    expect(pngSize(new Uint8Array(call.head)).width).toBeGreaterThan(0);
    await page.close();
  });

  it("says why an export could not be written", async () => {
    scriptBase(baseDetail(REPORT_DIMS, 2));
    const page = await knowledgePage({ view: "report" });
    await stubPicker(page, "NotAllowedError");
    await page.reload();
    await page.getByRole("button", { name: "导出报表" }).click();
    await page.getByText("导出失败：没有权限写入这个位置，换个文件夹再试").waitFor();
    await page.close();
  });
});

