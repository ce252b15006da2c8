import { afterEach, describe, expect, it } from "vitest";
import { installDesktopWindow, makeFakeBridge, removeDesktopWindow } from "../test/fakeBridge";
import { pickLocalFiles, previewUrl } from "./native";

afterEach(() => removeDesktopWindow());

describe("preview addresses", () => {
  it.each([
    ["/tmp/a.png", "asset://localhost/tmp/a.png"],
    ["/home/用户/我的 视频/第 1 段.mp4", "asset://localhost/home/%E7%94%A8%E6%88%B7/%E6%88%91%E7%9A%84%20%E8%A7%86%E9%A2%91/%E7%AC%AC%201%20%E6%AE%B5.mp4"],
    ["/x/a#b?c%d.jpg", "asset://localhost/x/a%23b%3Fc%25d.jpg"],
    ["relative/a.png", ""],
    ["", ""],
    ["/bad/\ud800.png", ""],
  ])("%j", (path, url) => {
    expect(previewUrl(path)).toBe(url);
  });

  it("decodes back to the path, as the shell's asset handler does", () => {
    const path = "/home/用户/我的 视频/a+b.mov";
    expect(decodeURIComponent(new URL(previewUrl(path)).pathname)).toBe(path);
  });
});

describe("picking local files", () => {
  it("filters by kind, admits the chosen files to previews and returns them", async () => {
    const fake = makeFakeBridge({ template_allow_preview: (args) => (args as { paths: string[] }).paths });
    let asked: unknown;
    fake.bridge.dialog.open = async (options) => {
      asked = options;
      return ["/tmp/a.png", "/tmp/b.mp4"];
    };
    installDesktopWindow(fake.bridge);
    expect(await pickLocalFiles(["image", "video"], true)).toEqual(["/tmp/a.png", "/tmp/b.mp4"]);
    expect(asked).toEqual({
      multiple: true,
      directory: false,
      filters: [{ name: "图片、视频", extensions: ["jpg", "jpeg", "png", "webp", "bmp", "gif", "heic", "mp4", "mov", "m4v", "webm", "mkv", "avi"] }],
    });
    expect(fake.calls).toEqual([{ command: "template_allow_preview", args: { paths: ["/tmp/a.png", "/tmp/b.mp4"] } }]);
  });

  it("still returns the files when admitting them fails, and nothing on cancel", async () => {
    const fake = makeFakeBridge({
      template_allow_preview: () => {
        throw "不允许";
      },
    });
    const answers: (string | null)[] = ["/tmp/a.mp3", null];
    fake.bridge.dialog.open = async () => answers.shift() ?? null;
    installDesktopWindow(fake.bridge);
    expect(await pickLocalFiles(["audio"], false)).toEqual(["/tmp/a.mp3"]);
    expect(await pickLocalFiles(["audio"], false)).toEqual([]);
    expect(fake.calls).toHaveLength(1);
  });
});
