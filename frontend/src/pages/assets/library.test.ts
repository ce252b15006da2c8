import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { holdSession, setRefresher } from "../../lib/session";
import { useFakeService } from "../../test/fakeService";
import { NodeXhr } from "../../test/xhr";
import { countInSubtree, ensureTopFolder, folderChain, matchesSearch, quotaChecker, resolveAssetImages, toAsset, toFolder } from "./library";

describe("quotaChecker", () => {
  it("counts the sizes of a batch together and refuses the first that does not fit", () => {
    const check = quotaChecker({ used: 6e9, limit: 1e10 });
    expect([check(2e9), check(1.5e9), check(1e9), check(0.5e9)]).toEqual([
      null,
      null,
      "素材库空间不够（已用 6.0 GB / 10 GB），请先删除不再使用的素材",
      null,
    ]);
  });
  it("has no limit when the limit is 0", () => {
    expect(quotaChecker({ used: 5e12, limit: 0 })(1e12)).toBeNull();
  });
});

describe("ensureTopFolder", () => {
  const service = useFakeService();
  beforeAll(() => vi.stubGlobal("XMLHttpRequest", NodeXhr));
  beforeEach(() => {
    holdSession(service().state.signIn());
    setRefresher(async () => ({ drop: "expired" }));
  });

  it("creates a missing folder once for calls at the same time, then finds it", async () => {
    const ids = await Promise.all([ensureTopFolder("对话附件"), ensureTopFolder("对话附件")]);
    expect(ids[0]).toBe(ids[1]);
    expect(await ensureTopFolder("对话附件")).toBe(ids[0]);
    expect(service().seen("/api/asset-folders", "POST")).toHaveLength(1);
    expect(await ensureTopFolder("品牌素材")).toBe("fld_demo");
  });

  it("forgets a failure so that the next call tries again", async () => {
    service().script("GET", "/api/asset-folders", { status: 500, body: { error: "稍后再试" } }, { times: 1 });
    await expect(ensureTopFolder("临时")).rejects.toThrow("稍后再试");
    expect(await ensureTopFolder("临时")).toMatch(/^fol_/);
  });
});

describe("toAsset", () => {
  it("reads the service record", () => {
    const a = toAsset({
      id: "a1",
      kind: "sticker",
      size: 2048,
      duration_ms: 65_400,
      width: 1080,
      height: 1920,
      ready: true,
      published_to: [{ id: "p1", platform: "抖音", account: "店铺号", status: "已发布", published_at: "2026-12-01T08:00:00Z" }, { id: "p2", account: "无平台" }],
    });
    expect(a).toMatchObject({ kind: "file", bytes: 2048, duration: 65, dimensions: "1080×1920", ready: true, folderId: null });
    expect(a.publishedTo.map((p) => [p.platform, p.at])).toEqual([["抖音", "2026-12-01T08:00:00Z"]]);
    expect(toAsset({ id: "a2", kind: "image", width: 10 })).toMatchObject({ kind: "image", dimensions: "", duration: null, ready: false });
  });
});

describe("folders", () => {
  const folders = [
    { id: "a", name: "拍摄", parent_id: null },
    { id: "b", name: "十月", parent_id: "a" },
    { id: "c", name: "第一周", parent_id: "b" },
    { id: "x", name: "循环一", parent_id: "y" },
    { id: "y", name: "循环二", parent_id: "x" },
  ].map(toFolder);
  const assets = ["a", "c", "c", null, "x"].map((folder_id, i) => toAsset({ id: `s${i}`, folder_id }));

  it("chains a folder from the root and stops on a cycle", () => {
    expect(folderChain(folders, "c").map((f) => f.name)).toEqual(["拍摄", "十月", "第一周"]);
    expect(folderChain(folders, null)).toEqual([]);
    expect(folderChain(folders, "x").map((f) => f.id)).toEqual(["y", "x"]);
  });

  it("counts the assets of a whole subtree", () => {
    expect([countInSubtree(folders, assets, "a"), countInSubtree(folders, assets, "b"), countInSubtree(folders, assets, "x")]).toEqual([3, 2, 1]);
  });
});

describe("matchesSearch", () => {
  const asset = toAsset({ id: "a", title: "Opening Shot", text: "秋季新品", published_to: [{ platform: "小红书", account: "店铺号", status: "审核中" }] });
  it.each([
    ["", true],
    ["  opening ", true],
    ["新品", true],
    ["小红书", true],
    ["店铺", true],
    ["审核", true],
    ["抖音", false],
  ])("%j → %s", (q, hit) => expect(matchesSearch(asset, q)).toBe(hit));
});

it("resolves asset images in Markdown and removes unknown ones", () => {
  expect(resolveAssetImages("前![图一](asset:i1)中![图二](asset:i2)后", [{ id: "i1", url: "https://cdn.test/1.png" }])).toBe("前![图一](https://cdn.test/1.png)中后");
});
