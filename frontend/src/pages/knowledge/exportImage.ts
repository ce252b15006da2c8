// Turns the report element into a watermarked PNG and saves it: in the shell
// through its save dialog; in a browser through the save-file picker when it
// exists (asked before drawing, while the click still counts), else as a
// download.
import { brandName } from "../../app/brand";
import { isDesktop } from "../../lib/bridge";
import { saveBlob } from "../../lib/downloads";
import { toast } from "../../lib/toast";
import { exportScale, watermarkPositions } from "./report";

export const TEXT_EXPORTED_REPORT = "已导出报表";
export const CHART_WAIT_MS = 6000;
const CHART_POLL_MS = 100;

interface PickerHandle {
  createWritable: () => Promise<{ write: (data: Blob) => Promise<void>; close: () => Promise<void> }>;
}
type PickerWindow = Window & {
  showSaveFilePicker?: (options: unknown) => Promise<PickerHandle>;
};

const frame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
export const twoFrames = async () => {
  await frame();
  await frame();
};

/** Waits until every chart inside reports ready, checking every 100 ms for at most 6 s. */
async function chartsReady(el: HTMLElement): Promise<void> {
  const start = Date.now();
  while (Date.now() - start < CHART_WAIT_MS) {
    const charts = [...el.querySelectorAll<HTMLElement>("[data-chart-ready]")];
    if (charts.every((c) => c.dataset.chartReady === "1")) return;
    await new Promise((r) => setTimeout(r, CHART_POLL_MS));
  }
}

const skipped = (node: HTMLElement) => node.tagName === "BUTTON" || (node.dataset && node.dataset.exportSkip !== undefined);

/** Draws the element into a PNG with the brand's name tiled over it. */
export async function renderPng(el: HTMLElement): Promise<Blob> {
  const { toCanvas } = await import("html-to-image");
  await document.fonts.ready;
  await chartsReady(el);
  const width = el.scrollWidth;
  const height = el.scrollHeight;
  const scale = exportScale(height, width);
  const background = getComputedStyle(el).getPropertyValue("--desktop-card-bg").trim() || "#ffffff";
  const canvas = await toCanvas(el, {
    pixelRatio: scale,
    width,
    height,
    backgroundColor: background,
    // the scale above already keeps the image within bounds
    skipAutoScale: true,
    // the page uses system fonts only: nothing to embed
    skipFonts: true,
    filter: (node) => !(node instanceof HTMLElement && skipped(node)),
  });
  const ctx = canvas.getContext("2d");
  if (ctx) {
    ctx.save();
    ctx.globalAlpha = 0.07;
    ctx.fillStyle = getComputedStyle(el).color || "#000";
    ctx.font = `600 ${22 * scale}px sans-serif`;
    ctx.textAlign = "center";
    ctx.translate(canvas.width / 2, canvas.height / 2);
    ctx.rotate((-28 * Math.PI) / 180);
    const name = brandName();
    for (const p of watermarkPositions(canvas.width, canvas.height, scale)) ctx.fillText(name, p.x, p.y);
    ctx.restore();
  }
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("图片生成失败");
  return blob;
}

/**
 * Exports the element under `filename`. Resolves to false when the user
 * cancelled the picker; errors reject with their own name for the caller's text.
 */
export async function exportPng(el: () => HTMLElement, filename: string): Promise<boolean> {
  if (isDesktop()) {
    const blob = await renderPng(el());
    return saveBlob(blob, filename, TEXT_EXPORTED_REPORT);
  }
  const picker = (window as PickerWindow).showSaveFilePicker;
  if (typeof picker === "function") {
    let handle: PickerHandle;
    try {
      handle = await picker.call(window, {
        suggestedName: filename,
        types: [{ description: "PNG 图片", accept: { "image/png": [".png"] } }],
      });
    } catch (e) {
      if ((e as { name?: string })?.name === "AbortError") return false;
      throw e;
    }
    const blob = await renderPng(el());
    const writable = await handle.createWritable();
    await writable.write(blob);
    await writable.close();
    toast.success(TEXT_EXPORTED_REPORT);
    return true;
  }
  const blob = await renderPng(el());
  return saveBlob(blob, filename, TEXT_EXPORTED_REPORT);
}
