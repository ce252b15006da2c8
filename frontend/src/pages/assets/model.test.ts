import { describe, expect, it } from "vitest";
import {
  addTags,
  flowTiles,
  folderChoices,
  latestPublications,
  moreBadge,
  publicationColor,
  rangeBetween,
  stripFit,
  toAsset,
  toFolder,
} from "./model";

const folders = [
  { id: "a", name: "品牌", parent_id: null },
  { id: "b", name: "十月", parent_id: "a" },
  { id: "c", name: "抖音", parent_id: "b" },
  { id: "d", name: "其他", parent_id: null },
].map(toFolder);

describe("folders", () => {
  it("offers the root then every folder depth-first with its path", () => {
    expect(folderChoices(folders).map((c) => [c.label, c.depth])).toEqual([
      ["素材库", 0],
      ["品牌", 1],
      ["品牌 / 十月", 2],
      ["品牌 / 十月 / 抖音", 3],
      ["其他", 1],
    ]);
  });
});

describe("publications", () => {
  it.each([
    ["发布失败", "red"],
    ["已下架", "red"],
    ["审核中", "orange"],
    ["定时发布", "orange"],
    ["已发布", "green"],
  ])("%s is %s", (status, color) => {
    expect(publicationColor(status)).toBe(color);
  });

  const asset = toAsset({
    id: "s",
    title: "Spring Sale",
    text: "新品上市",
    published_to: [
      { platform: "抖音", account: "官方号", status: "审核中", published_at: "2026-12-01T00:00:00Z" },
      { platform: "抖音", account: "官方号", status: "已发布", published_at: "2026-12-03T00:00:00Z" },
      { platform: "小红书", account: "Shop", status: "Pending", published_at: "2026-12-02T00:00:00Z" },
    ],
  });

  it("keeps the newest record per platform, newest first", () => {
    expect(latestPublications(asset).map((p) => `${p.platform}:${p.status}`)).toEqual(["抖音:已发布", "小红书:Pending"]);
  });
});

describe("tags", () => {
  it("splits typed tags on every separator and skips those present", () => {
    expect(addTags(["春季"], "新品、春季,爆款，秋冬;夏 #种草 ")).toEqual(["春季", "新品", "爆款", "秋冬", "夏", "种草"]);
  });
});

describe("flow tiles", () => {
  it.each([
    [400, 10, { shown: 4, more: 6 }],
    [400, 5, { shown: 5, more: 0 }],
    [400, 6, { shown: 4, more: 2 }],
    [136, 3, { shown: 0, more: 3 }],
    [1000, 0, { shown: 0, more: 0 }],
  ])("a strip %d px wide with %d works", (width, count, fit) => {
    expect(stripFit(width, count)).toEqual(fit);
  });

  it("badges above 99 read 99+", () => {
    expect([moreBadge(6), moreBadge(99), moreBadge(100)]).toEqual(["+6", "+99", "99+"]);
  });

  it("orders flows by their latest work, run or update, with failures and queued runs", () => {
    const work = (id: string, tpl: string, at: string, origin: string | null = null) =>
      toAsset({ id, generation: { template_id: tpl }, created_at: at, origin_asset_id: origin });
    const assets = [work("w1", "t1", "2026-12-05T00:00:00Z"), work("w2", "t1", "2026-12-06T00:00:00Z", "w1"), work("w3", "t2", "2026-12-01T00:00:00Z")];
    const tiles = flowTiles(
      [
        { id: "t1", name: "口播", updated_at: "2026-11-01T00:00:00Z" },
        { id: "t2", name: " ", builtin: true, updated_at: "2026-12-09T00:00:00Z", last_run: { state: "failed", created_at: "2026-12-02T00:00:00Z" } },
        { id: "t3", name: "新流程", updated_at: "2026-12-07T00:00:00Z", last_run: { id: "run9", state: "queued" } },
      ],
      assets,
    );
    expect(tiles.map((t) => [t.id, t.name, t.works.map((w) => w.id), t.failed, t.queued])).toEqual([
      ["t3", "新流程", [], null, "run9"],
      ["t1", "口播", ["w1"], null, null],
      ["t2", "未命名创作流", ["w3"], "运行失败", null],
    ]);
  });
});

describe("selection ranges", () => {
  const ids = ["a1", "a2", "a3", "a4", "a5", "a6"];
  it("shift-clicking the fifth after the second selects the second to fifth", () => {
    expect(rangeBetween(ids, "a2", "a5")).toEqual(["a2", "a3", "a4", "a5"]);
    expect(rangeBetween(ids, "a5", "a2")).toEqual(["a2", "a3", "a4", "a5"]);
    expect(rangeBetween(ids, null, "a3")).toEqual(["a3"]);
  });
});
