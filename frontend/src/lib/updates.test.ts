import { describe, expect, it } from "vitest";
import { INITIAL_UPDATE_STATE, type UpdateAction, type UpdateInfo, type UpdateState, updateErrorText, updatePercent, updateReducer } from "./updates";

const info: UpdateInfo = { kind: "installer", version: "0.1.71", current: "0.1.70", notes: "修复问题" };
const newer: UpdateInfo = { ...info, version: "0.1.72" };
const run = (actions: UpdateAction[], from: UpdateState = INITIAL_UPDATE_STATE) => actions.reduce(updateReducer, from);

describe("update dialog state", () => {
  it("an offer found by a periodic check leaves a running download alone", () => {
    const s = run([{ type: "offer", info }, { type: "installStart" }, { type: "progress", downloaded: 10, total: 100 }, { type: "offer", info: newer }]);
    expect(s.view).toEqual({ phase: "downloading", info, downloaded: 10, total: 100 });
    expect(s.installing).toBe(true);
  });

  it("an applying event after the dialog was closed does not reopen it", () => {
    const s = run([{ type: "offer", info }, { type: "later" }, { type: "progress", downloaded: 5, total: 9 }, { type: "applying" }]);
    expect(s.view).toBeNull();
    expect(s.dismissed).toBe(true);
  });

  it("a check answered after 稍后 (it was sent before) leaves the dialog closed", () => {
    const s = run([{ type: "offer", info }, { type: "later" }, { type: "offer", info: newer }]);
    expect(s).toEqual({ view: null, dismissed: true, installing: false });
  });

  it("a found update clears dismissal; progress never moves an offer", () => {
    const s = run([{ type: "offer", info }, { type: "later" }, { type: "offer", info: newer, found: true }, { type: "progress", downloaded: 1, total: 2 }]);
    expect(s).toEqual({ view: { phase: "available", info: newer }, dismissed: false, installing: false });
  });

  it("installs: downloading from zero, applying when the command resolves, an error that clears installing", () => {
    let s = run([{ type: "offer", info }, { type: "installStart" }]);
    expect(s.view).toEqual({ phase: "downloading", info, downloaded: 0, total: null });
    s = run([{ type: "installDone" }], s);
    expect(s.view?.phase).toBe("applying");
    s = run([{ type: "applyingTooLong", message: "安装没有完成，请重启Kavro后再试" }], s);
    expect(s).toEqual({ view: { phase: "error", info, message: "安装没有完成，请重启Kavro后再试" }, dismissed: false, installing: false });
    s = run([{ type: "installStart" }, { type: "installFailed", message: "更新包校验失败" }], s);
    expect(s).toEqual({ view: { phase: "error", info, message: "更新包校验失败" }, dismissed: false, installing: false });
  });

  it.each([
    [50, 100, 50],
    [1, 3, 33],
    [150, 100, 100],
    [10, null, null],
    [10, 0, null],
  ])("%d of %s is %s percent", (d, t, p) => {
    expect(updatePercent(d, t)).toBe(p);
  });
});

describe("update failure texts", () => {
  const cases: [string, boolean, string][] = [
    ["另一个下载任务正在进行中", true, "另一个下载任务正在进行中"],
    ["网络连接失败，请检查网络", true, "网络连接失败，请检查网络"],
    ["Permission denied (os error 13)", true, "没有写入权限，请以管理员身份运行或重新安装"],
    ["failed to rename: os error 5", true, "没有写入权限，请以管理员身份运行或重新安装"],
    ["os error 50", true, "更新失败，请稍后再试"],
    ["os error 10054 connection reset", false, "网络连接失败，请检查网络"],
    ["minisign: Signature verification failed", true, "更新包校验失败"],
    ["error sending request for url", true, "网络连接失败，更新没有下载完成"],
    ["Operation TIMED OUT", false, "网络连接失败，请检查网络"],
    ["unexpected EOF while reading body", true, "网络连接失败，更新没有下载完成"],
    ["zip archive is broken", true, "更新失败，请稍后再试"],
    ["zip archive is broken", false, "检查更新失败，请稍后再试"],
  ];
  it.each(cases)("%s (installing %s) → %s", (raw, installing, text) => {
    expect(updateErrorText(raw, installing)).toBe(text);
  });

  it("an abort passes through unchanged", () => {
    expect(updateErrorText(new DOMException("页面正在卸载，已取消桌面异步操作", "AbortError"), true)).toBe("页面正在卸载，已取消桌面异步操作");
  });
});
