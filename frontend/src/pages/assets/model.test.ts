import { describe, expect, it } from "vitest";
import {
  addTags,
  deleteAssetsText,
  flowTiles,
  groupRuns,
  menuAt,
  folderChoices,
  latestPublications,
  moreBadge,
  publicationColor,
  rangeBetween,
  stripFit,
  toAsset,
  toFolder,
  withoutImages,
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

describe("text previews", () => {
  it("drop images and Markdown marks", () => {
    expect(withoutImages("# 标题\n\n![图](asset:1)正文 **重点**\n- 一\n> 引用")).toBe("标题\n\n正文 重点\n一\n引用");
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

describe("delete confirmations", () => {
  const a = (title: string, kind: string, extra: Record<string, unknown> = {}) => toAsset({ id: title, title, kind, ...extra });
  it.each([
    ["an image other copies use", [a("封面", "image", { used_by: 2 })], "删除素材", "「封面」被 2 篇文案 / 图集用到，删除后它们里面的这张图会去掉。"],
    ["a video", [a("开箱", "video")], "删除素材", "「开箱」将从素材库里删除，文件一并删除。"],
    ["a copy without images", [a("标题党", "copy")], "删除素材", "「标题党」将从素材库里删除。"],
    ["a copy with images", [a("图文", "copy", { images: [{ id: "i", url: "https://x/1.png" }] })], "删除素材", "「图文」将从素材库里删除，文件一并删除。"],
    [
      "several, one image in use",
      [a("甲", "image", { used_by: 1 }), a("乙", "image"), a("丙", "copy")],
      "删除 3 个素材",
      "这 3 个素材将从素材库里删除，文件一并删除。其中 1 张图片被文案 / 图集用到，删除后它们里面的这些图会去掉。",
    ],
  ])("%s", (_name, assets, title, message) => {
    expect(deleteAssetsText(assets)).toEqual({ title, message });
  });
});

describe("generation tasks", () => {
  it("groups runs by flow in the order received, each by the runs queued ahead", () => {
    const runs = [
      { id: "r1", template_id: "b", ahead: 2 },
      { id: "r2", template_id: "a", ahead: 0 },
      { id: "r3", template_id: "b", ahead: 0 },
      { id: "r4", template_id: "b", ahead: 1 },
    ];
    expect(groupRuns(runs).map((g) => [g.templateId, g.runs.map((r) => r.id)])).toEqual([
      ["b", ["r3", "r4", "r1"]],
      ["a", ["r2"]],
    ]);
  });
});

describe("chooser menus", () => {
  it.each([
    ["below with room", { left: 10, top: 100, bottom: 130 }, 3, 800, { x: 10, y: 136 }],
    ["above with 240 px or less below", { left: 10, top: 500, bottom: 560 }, 3, 800, { x: 10, y: 390 }],
    ["never above the window's edge", { left: 10, top: 50, bottom: 80 }, 10, 300, { x: 10, y: 8 }],
  ])("%s", (_name, rect, count, height, at) => {
    expect(menuAt(rect, count, height)).toEqual(at);
  });
});
