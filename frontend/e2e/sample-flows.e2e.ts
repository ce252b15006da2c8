// The local service's sample flows open in the flow editor with no node
// covering another: each node's box, as drawn with its parameters, stays
// clear of every other node's box by a few pixels.
import { describe, expect, it } from "vitest";
import { sampleFlows } from "../../tests/fake-service/flow-routes.mjs";
import { signInBefore, useResetSuite } from "./browser";
import { openFlow } from "./flow-fixture";

const ctx = useResetSuite("dist");

interface Box {
  id: string;
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The least room between two nodes on screen: boxes that only touch read as one. */
const CLEAR = 8;
const overlaps = (a: Box, b: Box) => a.left < b.right + CLEAR && b.left < a.right + CLEAR && a.top < b.bottom + CLEAR && b.top < a.bottom + CLEAR;

describe("sample flows in the editor", () => {
  for (const flow of sampleFlows()) {
    it(`${flow.name}: no node covers another`, async () => {
      const page = await ctx.browser.context.newPage();
      await page.setViewportSize({ width: 1600, height: 1000 });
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
      const covered = drawn.flatMap((a, i) => drawn.slice(i + 1).filter((b) => overlaps(a, b)).map((b) => `${a.id} × ${b.id}`));
      expect(covered).toEqual([]);
      await page.close();
    });
  }
});
