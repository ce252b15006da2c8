// The local service's sample flows open in the flow editor of a newcomer's
// 1328×768 window with the whole flow in view at the zoom they open at: every
// node's box lies inside the canvas the editor shows, clear of the buttons
// that float over it, with no scrolling or panning. No node covers another:
// each node's box, as drawn with its parameters, stays clear of every other
// node's box by a few pixels; and no wire runs under a node other than the
// two it joins (a wire that did would read as coming out of a port of the
// node it passes under). All of this holds again once the flow has run and
// every node shows its results. A flow run against the local service shows
// that run on its nodes when the front end is started again.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { loadCatalog, sampleFlows } from "../../tests/fake-service/flow-routes.mjs";
import { signInBefore, useResetSuite } from "./browser";
import { openFlow } from "./flow-fixture";

const ctx = useResetSuite("dist");
/** A folder to keep the pages after 一键排版 and a run in, to be looked at (none: not kept). */
const SHOTS = process.env.KAVRO_SHOTS;

interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
interface Box extends Rect {
  id: string;
}

/** The window of a newcomer's screen (1328×768, the main window fitted to it). */
const WINDOW = { width: 1328, height: 768 };

/** Whether two boxes come within `room` pixels of each other. */
const near = (a: Rect, b: Rect, room: number) => a.left < b.right + room && b.left < a.right + room && a.top < b.bottom + room && b.top < a.bottom + room;
/** The least room between two nodes on screen: boxes that only touch read as one. */
const CLEAR = 8;
const overlaps = (a: Box, b: Box) => near(a, b, CLEAR);
const inside = (a: Rect, b: Rect) => a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;

/** The least room between a wire and a node it passes, on screen. */
const WIRE_CLEAR = 6;
/** Points along each wire's drawn path, on screen (the wire's id is "from:port->to:port"). */
interface Wire {
  id: string;
  from: string;
  to: string;
  points: { x: number; y: number }[];
}
const under = (p: { x: number; y: number }, b: Box) =>
  p.x > b.left - WIRE_CLEAR && p.x < b.right + WIRE_CLEAR && p.y > b.top - WIRE_CLEAR && p.y < b.bottom + WIRE_CLEAR;

type Json = Record<string, any>;

/**
 * A finished run of a flow as the service's record reports it (`last_run`):
 * every node done, with what a run of its kind yields on each output port (a
 * picture node as many pictures as it makes, texts, a film, a score) and the
 * saved asset of each end node.
 */
function finishedRun(definition: Json): Json {
  const catalog = loadCatalog();
  const media = (kind: string, i: number) => ({
    type: "media",
    value: { kind, loc: { at: "remote", url: kind === "image" ? `/files/${i % 2 ? "f_picture-b_png" : "f_picture_png"}` : `/files/f_result_${i}` } },
  });
  const outputs: Json = {};
  const nodes: Json = {};
  for (const node of definition.nodes as Json[]) {
    nodes[node.id] = { state: "done", total: 1, done: 1, failed: 0 };
    const out: Json = {};
    if (node.type === "start") {
      for (const input of definition.inputs as Json[]) out[input.key] = { type: "text", value: String(input.default ?? "") };
    } else if (node.type === "end") {
      out.asset = { type: "json", value: { asset: `ast_${node.id}`, title: String(node.params?.label ?? "成品") } };
    } else {
      const spec = (catalog.nodes as Json[]).find((n) => n.type === node.type);
      for (const port of (spec?.outputs ?? []) as Json[]) {
        const kind = String(port.kind?.[0] ?? "json");
        if (["image", "video", "audio"].includes(kind)) {
          const count = port.group ? Number(node.params?.count ?? 1) : 1;
          const items = Array.from({ length: count }, (_, i) => media(kind, i));
          out[port.key] = port.group ? { type: "group", value: items } : items[0];
        } else if (kind === "text") {
          out[port.key] = { type: "text", value: `${port.label ?? port.key}：春天的花园里，阳光正好，出门走走，路边的花都开了` };
        } else {
          out[port.key] = { type: "json", value: { notes: [] } };
        }
      }
    }
    outputs[node.id] = out;
  }
  return { id: "run_sample", state: "done", progress: { nodes }, outputs, error: null, created_at: "2026-12-15T08:00:00Z" };
}

/** What covers what, or lies outside the canvas, in the editor as drawn now (after two frames and a settled view). */
async function layoutFaults(editor: Locator, definition: Json): Promise<string[]> {
  const nodes = editor.locator(".react-flow__node");
  // The boxes after the next two frames are drawn.
  const boxes = (): Promise<Box[]> =>
    nodes.evaluateAll(
      (list) =>
        new Promise((resolve) =>
          requestAnimationFrame(() =>
            requestAnimationFrame(() =>
              resolve(
                list.map((n) => {
                  const r = n.getBoundingClientRect();
                  return { id: n.getAttribute("data-id") ?? "", left: r.left, top: r.top, right: r.right, bottom: r.bottom };
                }),
              ),
            ),
          ),
        ),
    );
  // Every node drawn and measured, and the view settled: the same boxes on two looks in a row.
  let drawn: Box[] = [];
  await expect
    .poll(
      async () => {
        const before = JSON.stringify(drawn);
        drawn = await boxes();
        return drawn.length === definition.nodes.length && drawn.every((b) => b.right > b.left && b.bottom > b.top) && JSON.stringify(drawn) === before;
      },
      { timeout: 30_000 },
    )
    .toBe(true);

  // What of the canvas shows: its box within the window, less the zoom
  // buttons and the assistant's button (or panel) drawn over it.
  const view = await editor.evaluate((root) => {
    const rect = (e: Element) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const c = rect(root.querySelector(".fe-canvas")!);
    const canvas = { left: Math.max(c.left, 0), top: Math.max(c.top, 0), right: Math.min(c.right, innerWidth), bottom: Math.min(c.bottom, innerHeight) };
    const over = [...root.querySelectorAll(".react-flow__controls, .fa-fab, .fe-assistant")].map((e) => ({ id: e.className, ...rect(e) }));
    return { canvas, over };
  });
  expect(view.canvas.bottom - view.canvas.top).toBeGreaterThan(400);
  expect(view.over.some((o) => o.id.includes("react-flow__controls"))).toBe(true);
  const hidden = drawn.flatMap((b) => [
    ...(inside(b, view.canvas) ? [] : [`${b.id} outside the canvas (${Math.round(b.left)}, ${Math.round(b.top)}, ${Math.round(b.right)}, ${Math.round(b.bottom)})`]),
    ...view.over.filter((o) => near(b, o, 0)).map((o) => `${b.id} under ${o.id}`),
  ]);
  const covered = drawn.flatMap((a, i) => drawn.slice(i + 1).filter((b) => overlaps(a, b)).map((b) => `${a.id} × ${b.id}`));

  // Each wire as drawn, sampled every few pixels along its path.
  const wires: Wire[] = await editor.locator('[aria-roledescription="edge"]').evaluateAll((list) =>
    list.map((g) => {
      const id = g.getAttribute("data-id") ?? "";
      const [from, to] = id.split("->").map((end) => end.split(":")[0]);
      const path = g.querySelector<SVGPathElement>("path.react-flow__edge-path")!;
      const toScreen = path.getScreenCTM()!;
      const length = path.getTotalLength();
      const steps = Math.max(2, Math.ceil(length / 4));
      const points = Array.from({ length: steps + 1 }, (_, i) => {
        const p = path.getPointAtLength((length * i) / steps).matrixTransform(toScreen);
        return { x: p.x, y: p.y };
      });
      return { id, from, to, points };
    }),
  );
  expect(wires.map((w) => w.id).sort()).toEqual(definition.edges.map((e: { from: string[]; to: string[] }) => `${e.from.join(":")}->${e.to.join(":")}`).sort());
  const crossings = wires.flatMap((w) => drawn.filter((b) => b.id !== w.from && b.id !== w.to && w.points.some((p) => under(p, b))).map((b) => `${w.id} under ${b.id}`));
  return [...hidden, ...covered, ...crossings];
}

describe("sample flows in the editor", () => {
  for (const flow of sampleFlows()) {
    it(`${flow.name}: all in view as it opens and after a run, and after 一键排版 (the start node first in its column) and a run, no node covers another, and no wire runs under a node`, async () => {
      const path = `/api/templates/${flow.id}`;
      // The record the service answers with, carrying a run; none: the stored one.
      let shown: Json | null = null;
      ctx.service.script("GET", path, () => shown && { template: shown, issues: [] });
      const token = ctx.service.state.signIn({ phone: "13800007777" }).access_token;
      const stored = async () => ((await (await fetch(`${ctx.service.url}${path}`, { headers: { Authorization: `Bearer ${token}` } })).json()) as Json).template as Json;
      const run = finishedRun(flow.definition);
      // The pictures among the results (a group's items each).
      const pictures = JSON.stringify(run.outputs).split('"kind":"image"').length - 1;
      expect(pictures).toBeGreaterThan(0);
      // Every node but the start node (which shows the flow's inputs) shows its results, the pictures all loaded.
      const steps = (flow.definition.nodes as Json[]).filter((n) => n.type !== "start").length;
      const resultsShown = async (editor: Locator) => {
        await expect.poll(() => editor.locator(".fe-run").count(), { timeout: 30_000 }).toBe(steps);
        await expect.poll(() => editor.locator(".fe-media img").evaluateAll((list) => list.filter((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0).length), { timeout: 30_000 }).toBe(pictures);
      };
      const reopen = async () => {
        await page.reload();
        const editor = page.getByRole("dialog", { name: "编辑创作流" });
        await editor.locator(".react-flow__node").first().waitFor();
        return editor;
      };

      const page = await ctx.browser.context.newPage();
      await page.setViewportSize(WINDOW);
      await signInBefore(page, ctx.service, { phone: "13800007777" });
      let editor = await openFlow(page, ctx.service.url, flow.id);
      expect(await layoutFaults(editor, flow.definition)).toEqual([]);

      // The flow has run: its record carries the run, and the editor opened
      // again shows every node's results.
      shown = { ...(await stored()), last_run: run };
      editor = await reopen();
      await resultsShown(editor);
      expect(await layoutFaults(editor, flow.definition)).toEqual([]);

      // Without a run shown, 一键排版 lays the flow out and saves it.
      shown = null;
      editor = await reopen();
      expect(await editor.locator(".fe-run").count()).toBe(0);
      const saves = () => ctx.service.seen(path).filter((r) => r.method === "PATCH").length;
      expect(saves()).toBe(0);
      await editor.getByRole("button", { name: "一键排版" }).click();
      await expect.poll(saves, { timeout: 30_000 }).toBe(1);
      await expect.poll(() => editor.getByText("保存中").count(), { timeout: 30_000 }).toBe(0);
      const laidOut = await stored();
      expect(JSON.stringify(laidOut.definition.nodes.map((n: Json) => n.position))).not.toBe(JSON.stringify(flow.definition.nodes.map((n: Json) => n.position)));
      // The flow begins at the top of its first column: on screen, the start
      // node stands above every other node of that column.
      const start = (laidOut.definition.nodes as Json[]).find((n) => n.type === "start")!;
      const column = (laidOut.definition.nodes as Json[]).filter((n) => n.position[0] === start.position[0]).map((n) => n.id as string);
      expect(column.length).toBeGreaterThan(1);
      const tops = await Promise.all(column.map(async (id) => [id, (await editor.locator(`.react-flow__node[data-id="${id}"]`).boundingBox())!.y] as const));
      expect(tops.sort((a, b) => a[1] - b[1])[0][0], JSON.stringify(tops)).toBe(start.id);
      expect(await layoutFaults(editor, laidOut.definition)).toEqual([]);

      // Then it runs: every node's results fill the room the layout left.
      shown = { ...laidOut, last_run: run };
      editor = await reopen();
      await resultsShown(editor);
      if (SHOTS) await page.screenshot({ path: `${SHOTS}/${flow.id}-laid-out-run.png` });
      expect(await layoutFaults(editor, laidOut.definition)).toEqual([]);
      await page.close();
    });
  }
});

describe("a flow's last run at the local service", () => {
  it("a flow run on this computer shows its run on its nodes when opened again after a restart, while it runs and once it has finished", async () => {
    const phone = "13800007777";
    const token = ctx.service.state.signIn({ phone }).access_token;
    const call = async (method: string, path: string, body?: Json): Promise<Json> => {
      const answer = await fetch(`${ctx.service.url}${path}`, {
        method,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      expect(answer.status, `${method} ${path}`).toBeLessThan(300);
      return answer.status === 204 ? {} : ((await answer.json()) as Json);
    };
    // A flow of the user's own (a copy of a sample), so that its runs are this test's alone.
    const sample = sampleFlows().find((f) => f.id === "tpl_compose")!;
    const flow = (await call("POST", `/api/templates/${sample.id}/duplicate`)).template as Json;
    const results = finishedRun(sample.definition).outputs as Json;

    // The computer's side of a run, as its template runtime reports it: each
    // node's counts and the results of its items.
    const device = "dev_last_run";
    const run = ((await call("POST", `/api/templates/${flow.id}/runs`, { inputs: {}, device_id: device })).run as Json).id as string;
    expect(((await call("POST", "/api/template-runs/claim", { device_id: device })).run as Json).id).toBe(run);
    const done = (id: string) => ({ state: "done", total: 1, done: 1, failed: 0, ...(id === "start" ? {} : { items: { "0": { ok: true, outputs: results[id] } } }) });
    const report = (nodes: Json) => call("POST", `/api/template-runs/${run}/progress`, { done: Object.keys(nodes).length - 1, total: 4, nodes });
    await report({
      start: done("start"),
      pictures: done("pictures"),
      score: done("score"),
      film: { state: "running", total: 1, done: 0, failed: 0 },
      save: { state: "waiting", total: 0, done: 0, failed: 0 },
    });

    // The front end starts afresh (its run store empty) and opens the flow.
    let page = await ctx.browser.context.newPage();
    const restart = async () => {
      await page.close();
      page = await ctx.browser.context.newPage();
      await page.setViewportSize(WINDOW);
      await signInBefore(page, ctx.service, { phone });
      return openFlow(page, ctx.service.url, flow.id);
    };
    const runText = (editor: Locator, id: string) => editor.locator(`.react-flow__node[data-id="${id}"] .fe-run-text`);
    const pictures = (editor: Locator) =>
      expect
        .poll(() => editor.locator('.react-flow__node[data-id="pictures"] .fe-media img').evaluateAll((list) => list.filter((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0).length), { timeout: 30_000 })
        .toBe(2);

    let editor = await restart();
    for (const [id, text] of [
      ["pictures", "完成"],
      ["score", "完成"],
      ["film", "运行中 0/1"],
      ["save", "等待"],
    ]) await expect.poll(() => runText(editor, id).textContent(), { timeout: 30_000 }).toBe(text);
    await pictures(editor);

    // The run ends; started again, the front end shows every node done.
    await report({ start: done("start"), pictures: done("pictures"), score: done("score"), film: done("film"), save: done("save") });
    await call("POST", `/api/template-runs/${run}/finish`, { status: "done", outputs: {} });
    editor = await restart();
    for (const id of ["pictures", "score", "film", "save"]) await expect.poll(() => runText(editor, id).textContent(), { timeout: 30_000 }).toBe("完成");
    await pictures(editor);
    // The saved film's library card, as the record's results name it.
    await editor.locator('.react-flow__node[data-id="save"] .fe-run .fe-chip').filter({ hasText: /^成片$/ }).waitFor();
    await page.close();
  });
});
