import { describe, expect, it } from "vitest";
import { acceptsFile, assetFileName, keysym, preferH264, reconnectDelay, typedPieces, videoPoint, wheelFrame, wheelUnits } from "./input";

describe("keysyms", () => {
  it.each([
    ["Enter", 65293],
    ["Escape", 65307],
    ["Delete", 65535],
    ["ArrowDown", 65364],
    ["Meta", 65515],
    ["ScrollLock", 65300],
    ["F1", 65470],
    ["F12", 65481],
    ["a", 97],
    ["A", 65],
    [" ", 32],
    ["é", 233],
    ["ÿ", 255],
    ["中", 0x1000000 + 0x4e2d],
    ["€", 0x1000000 + 0x20ac],
    ["😀", 0x1000000 + 0x1f600],
    ["Dead", null],
    ["Unidentified", null],
    ["F13", null],
    ["ab", null],
  ])("%s → %s", (key, want) => {
    expect(keysym(key)).toBe(want);
  });
});

describe("typed text", () => {
  it.each([
    ["capital with Shift held goes as a key", "A", true, [{ key: 65 }]],
    ["capital without Shift (an input method) goes as text", "A", false, [{ text: "A" }]],
    ["lower case without Shift", "ab", false, [{ key: 97 }, { key: 98 }]],
    ["shifted symbols follow the US layout", "!(:<>?@^_{}~", true, [..."!(:<>?@^_{}~"].map((c) => ({ key: c.codePointAt(0) }))],
    ["unshifted symbols with Shift held become text", "1;,", true, [{ text: "1;," }]],
    ["mixed runs keep their order", "a中文b", false, [{ key: 97 }, { text: "中文" }, { key: 98 }]],
    ["control characters are text", "a\tb", false, [{ key: 97 }, { text: "\t" }, { key: 98 }]],
  ])("%s", (_name, text, shift, want) => {
    expect(typedPieces(text, shift)).toEqual(want);
  });
});

describe("wheel", () => {
  it("a flick of 1,250 pixel units gives at most 5 notches a frame and keeps the remainder", () => {
    let acc = wheelUnits(1250, 0);
    const sent: number[] = [];
    for (let frame = 0; frame < 4; frame++) {
      const { notches, rest } = wheelFrame(acc);
      if (notches) sent.push(notches);
      acc = rest;
    }
    expect(sent).toEqual([5, 5, 2]);
    expect(acc).toBe(50);
  });

  it.each([
    ["lines", 3, 1, 99, { notches: 0, rest: 99 }],
    ["pages", -1, 2, -800, { notches: -5, rest: -300 }],
    ["negative pixels truncate toward zero", -250, 0, -250, { notches: -2, rest: -50 }],
    ["small pixels stay in the remainder", 40, 0, 40, { notches: 0, rest: 40 }],
  ])("%s", (_n, delta, mode, units, frame) => {
    expect(wheelUnits(delta, mode)).toBe(units);
    expect(wheelFrame(units)).toEqual(frame);
  });
});

describe("pointer mapping", () => {
  const box = { left: 100, top: 50, width: 960, height: 600 };
  it.each([
    ["scaled down and centred", { x: 100 + 480, y: 50 + 300 }, { width: 1920, height: 1080 }, { x: 960, y: 540 }],
    ["letterbox margin clamps to the edge", { x: 100, y: 50 }, { width: 1920, height: 1080 }, { x: 0, y: 0 }],
    ["never enlarged: small video centred 1:1", { x: 100 + 480 - 160 + 10, y: 50 + 300 - 120 + 20 }, { width: 320, height: 240 }, { x: 10, y: 20 }],
    ["far corner clamps to size − 1", { x: 5000, y: 5000 }, { width: 320, height: 240 }, { x: 319, y: 239 }],
  ])("%s", (_n, p, video, want) => {
    expect(videoPoint(p, box, video)).toEqual(want);
  });
  it("sends nothing before the video has a size", () => {
    expect(videoPoint({ x: 1, y: 1 }, box, { width: 0, height: 0 })).toBeNull();
  });
});

describe("file chooser", () => {
  it.each([
    ["", "a.bin", "application/octet-stream", true],
    [".PNG, .jpg", "photo.png", "image/png", true],
    ["image/*", "clip.mp4", "video/mp4", false],
    ["image/*", "x", "image/webp", true],
    ["video/mp4", "x.mov", "video/quicktime", false],
    ["VIDEO/MP4", "x", "video/mp4", true],
  ])("accept %j takes %s (%s): %s", (accept, name, type, want) => {
    expect(acceptsFile(accept, name, type)).toBe(want);
  });

  it.each([
    ["海报.png", "image/png", "海报.png"],
    ["海报", "image/jpeg", "海报.jpg"],
    ["片头", "video/quicktime", "片头.mov"],
    ["图标", "image/svg+xml", "图标.svg"],
    ["文案 v1.0 final", "text/plain; charset=utf-8", "文案 v1.0 final.plain"],
  ])("%s (%s) → %s", (title, type, want) => {
    expect(assetFileName(title, type)).toBe(want);
  });
});

describe("connection", () => {
  it("reconnects after 500 ms, then 3 s, and ends at the sixth loss", () => {
    expect([0, 1, 2, 3, 4, 5].map(reconnectDelay)).toEqual([500, 3000, 3000, 3000, 3000, null]);
  });
  it("puts H.264 first", () => {
    const codecs = [{ mimeType: "video/VP8" }, { mimeType: "video/H264", p: 1 }, { mimeType: "video/rtx" }, { mimeType: "video/h264", p: 2 }];
    expect(preferH264(codecs).map((c) => c.mimeType)).toEqual(["video/H264", "video/h264", "video/VP8", "video/rtx"]);
  });
});
