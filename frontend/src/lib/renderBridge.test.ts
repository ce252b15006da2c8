import { describe, expect, it } from "vitest";
import { DEFAULT_RENDER_STATE, mergeRenderState, waitsForComputer } from "./renderBridge";

describe("films waiting for a computer", () => {
  it.each([
    [{ kind: "film", status: "queued", stage: "等待电脑合成（排队第 2）" }, true],
    [{ kind: "film", status: "rendering", stage: "等待电脑合成" }, true],
    [{ kind: "film", status: "done", stage: "等待电脑合成" }, false],
    [{ kind: "film", status: "running", stage: "云端合成中" }, false],
    [{ kind: "video", status: "running", stage: "等待电脑合成" }, false],
    [{ kind: "film", status: "running" }, false],
  ])("%j waits: %s", (job, waits) => {
    expect(waitsForComputer(job)).toBe(waits);
  });
});

describe("render state", () => {
  it("is merged over the defaults, and anything but an object is the defaults", () => {
    expect(mergeRenderState({ active: true, progress: 0.5 })).toEqual({ ...DEFAULT_RENDER_STATE, active: true, progress: 0.5 });
    expect(mergeRenderState(null)).toEqual(DEFAULT_RENDER_STATE);
    expect(mergeRenderState([1])).toEqual(DEFAULT_RENDER_STATE);
  });
});
