// The local service's sample flows open in the flow editor of a newcomer's
// 1328×768 window with the whole flow in view at the zoom they open at: every
// node's box lies inside the canvas the editor shows, clear of the buttons
// that float over it, with no scrolling or panning. No node covers another:
// each node's box, as drawn with its parameters, stays clear of every other
// node's box by a few pixels; and no wire runs under a node other than the
// two it joins (a wire that did would read as coming out of a port of the
// node it passes under).
import { describe, expect, it } from "vitest";
import { sampleFlows } from "../../tests/fake-service/flow-routes.mjs";
import { signInBefore, useResetSuite } from "./browser";
import { openFlow } from "./flow-fixture";

const ctx = useResetSuite("dist");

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

describe("sample flows in the editor", () => {
  for (const flow of sampleFlows()) {
    it(`${flow.name}: all in view as it opens, no node covers another, and no wire runs under a node`, async () => {
      const page = await ctx.browser.context.newPage();
      await page.setViewportSize(WINDOW);
      await signInBefore(page, ctx.service, { phone: "13800007777" });
      const editor = await openFlow(page, ctx.service.url, flow.id);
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
            return drawn.length === flow.definition.nodes.length && drawn.every((b) => b.right > b.left && b.bottom > b.top) && JSON.stringify(drawn) === before;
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
      expect(hidden).toEqual([]);

      const covered = drawn.flatMap((a, i) => drawn.slice(i + 1).filter((b) => overlaps(a, b)).map((b) => `${a.id} × ${b.id}`));
      expect(covered).toEqual([]);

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
      expect(wires.map((w) => w.id).sort()).toEqual(flow.definition.edges.map((e: { from: string[]; to: string[] }) => `${e.from.join(":")}->${e.to.join(":")}`).sort());
      const crossings = wires.flatMap((w) => drawn.filter((b) => b.id !== w.from && b.id !== w.to && w.points.some((p) => under(p, b))).map((b) => `${w.id} under ${b.id}`));
      expect(crossings).toEqual([]);
      await page.close();
    });
  }
});
