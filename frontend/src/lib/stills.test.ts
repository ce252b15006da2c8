import { describe, expect, it } from "vitest";
import type { Still } from "../api/types";
import { createStillRunner, dataUrlBytes, frameDocument } from "./stills";

const still = (key: string): Still => ({ job: "job_1", key, width: 64, height: 36 });

describe("still passes", () => {
  it("a trigger during a pass makes exactly one more pass", async () => {
    let lists = 0;
    let release: () => void = () => {};
    const runner = createStillRunner({
      pending: async () => {
        lists += 1;
        if (lists === 1) await new Promise<void>((r) => (release = r));
        return [];
      },
      render: async () => {},
      warn: () => {},
    });
    const first = runner.trigger();
    runner.trigger();
    runner.trigger();
    await new Promise((r) => setTimeout(r, 0));
    release();
    await first;
    expect(lists).toBe(2);
  });

  it("a success goes round again; a still failing three times is skipped from then on", async () => {
    const warnings: string[] = [];
    let delivered = false;
    const rendered: string[] = [];
    const runner = createStillRunner({
      pending: async () => (delivered ? [still("bad")] : [still("good"), still("bad")]),
      render: async (s) => {
        rendered.push(s.key);
        if (s.key === "good") delivered = true;
        else throw new Error("页面没有 window.__timeline");
      },
      warn: (key, err) => warnings.push(`${key}: ${(err as Error).message}`),
    });
    await runner.trigger();
    expect(rendered).toEqual(["good", "bad", "bad"]);
    await runner.trigger();
    await runner.trigger();
    expect(runner.failuresOf("job_1", "bad")).toBe(3);
    expect(rendered.filter((k) => k === "bad")).toHaveLength(3);
    expect(warnings).toEqual(Array(3).fill("bad: 页面没有 window.__timeline"));
  });

  it("a failed list counts as an empty one", async () => {
    const runner = createStillRunner({ pending: () => Promise.reject(new Error("断网")), render: async () => {}, warn: () => {} });
    await expect(runner.trigger()).resolves.toBeUndefined();
  });
});

describe("frame document", () => {
  it("keeps the page first and cannot be closed early by a script text", () => {
    const doc = frameDocument("<!doctype html><html><body><div id=stage></div></body></html>");
    expect(doc.startsWith("<!doctype html>")).toBe(true);
    expect(doc.match(/<script>/g)).toHaveLength(2);
    expect(doc.match(/<\/script>/g)).toHaveLength(2);
  });

  it("decodes a PNG data URL", () => {
    expect([...dataUrlBytes("data:image/png;base64,iVBORw==")]).toEqual([0x89, 0x50, 0x4e, 0x47]);
  });
});
