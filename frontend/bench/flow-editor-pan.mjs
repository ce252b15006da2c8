// Frame times of the flow editor while the canvas of a 300-node flow is
// panned: Chromium against the fake service, the built front end in dist/.
// Headless Chromium draws in software, so this prints numbers and asserts
// nothing. Run after `npm run build`:  node bench/flow-editor-pan.mjs
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startFakeService } from "../../tests/fake-service/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const NODES = 300;
const COLUMNS = 20;

const catalog = {
  version: 1,
  categories: [{ key: "write", label: "写作" }],
  nodes: [
    { type: "start", label: "开始", category: "io" },
    { type: "end", label: "存进素材库", category: "io", inputs: [{ key: "media", label: "素材", variadic: true }] },
    {
      type: "write",
      label: "写文案",
      category: "write",
      inputs: [{ key: "topic", label: "主题", accept: ["text"] }],
      outputs: [{ key: "text", label: "文案", kind: ["text"] }],
      params: [{ key: "prompt", label: "提示词", type: "textarea", templated: true }],
    },
  ],
  options: {},
};

function bigFlow() {
  const nodes = [{ id: "n1", type: "start", position: [-400, 0] }];
  const edges = [];
  for (let i = 0; i < NODES - 2; i++) {
    const id = `n${i + 3}`;
    nodes.push({ id, type: "write", position: [(i % COLUMNS) * 340, Math.floor(i / COLUMNS) * 260], params: { prompt: `第 ${i} 段 {{index}}` } });
    if (i % COLUMNS !== 0) edges.push({ from: [`n${i + 2}`, "text"], to: [id, "topic"] });
  }
  nodes.push({ id: "n2", type: "end", position: [COLUMNS * 340, 0] });
  return { format: "kavro.template", version: 1, name: "三百个节点", description: "", inputs: [], nodes, edges, layout: { viewport: { x: 0, y: 0, zoom: 0.6 } } };
}

const service = await startFakeService({ port: 0, dist: path.join(here, "..", "dist") });
const profile = mkdtempSync(path.join(tmpdir(), "kavro-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.KAVRO_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1600, height: 1000 },
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const record = service.state.signIn({ phone: "13800001234" });
  const flow = { id: "tpl_bench", name: "三百个节点", rev: 1, builtin: false, definition: bigFlow() };
  service.script("GET", "/api/template-catalog", () => catalog);
  service.script("GET", "/api/templates/tpl_bench", () => ({ template: flow, issues: [] }));
  const page = await context.newPage();
  page.on("crash", () => console.log("page crashed"));
  page.on("pageerror", (e) => console.log("page error", e.message));
  await page.addInitScript((r) => localStorage.setItem("kavro.web.auth", JSON.stringify(r)), record);
  const opened = Date.now();
  await page.goto(`${service.url}/assets/flows/tpl_bench`);
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length >= n, NODES, { timeout: 120_000 });
  console.log(`opened with ${NODES} nodes in ${Date.now() - opened} ms`);

  const pane = page.locator(".react-flow__pane");
  const box = await pane.boundingBox();
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (window.__frames.length < 100000) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  for (let round = 0; round < 4; round++) {
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x - 600, y - 300, { steps: 60 });
    await page.mouse.move(x, y, { steps: 60 });
    await page.mouse.up();
  }
  const frames = (await page.evaluate(() => window.__frames)).slice(1).sort((a, b) => a - b);
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
  const pick = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
  console.log(`panning: ${frames.length} frames, mean ${mean.toFixed(1)} ms, median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, max ${frames[frames.length - 1].toFixed(1)} ms`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  await service.close();
}
