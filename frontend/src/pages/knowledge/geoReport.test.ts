import { describe, expect, it } from "vitest";
import {
  actionGroups,
  citationMentions,
  citedSites,
  descriptionsByPlatform,
  gapSites,
  impressionCounts,
  mentionAndTop,
  ownerOf,
  platformComparison,
  pointBars,
  sourceOwnership,
  suggestedBrands,
  themeBars,
} from "./geoReport";

describe("GEO report shaping", () => {
  it.each([
    ["us", "us"],
    ["competitor:同类平台", "competitor"],
    ["competitor：同类平台", "competitor"],
    ["competitor", "competitor"],
    ["competitors-blog", "other"],
    ["other", "other"],
    [undefined, "other"],
  ])("owner %s reads as %s", (owner, want) => {
    expect(ownerOf(owner)).toBe(want);
  });

  it("stacks sites by kind and owner, kinds with most sites first, unnamed kinds as 其它", () => {
    const got = sourceOwnership([
      { kind: "媒体", owner: "other" },
      { kind: "百科", owner: "us" },
      { kind: "媒体", owner: "competitor:甲" },
      { kind: "媒体", owner: "us" },
      { owner: "other" },
    ]);
    expect(got.kinds).toEqual(["媒体", "百科", "其它"]);
    expect(got.series.map((s) => [s.name, s.data])).toEqual([
      ["我方站点", [1, 1, 0]],
      ["竞品站点", [1, 0, 0]],
      ["第三方", [1, 0, 1]],
    ]);
  });

  it.each([
    { name: "no sources", sources: undefined, want: { us: 0, rivals: 0, neither: 0, sites: 0, cited: 0, rivalsOnly: 0 } },
    {
      name: "citations split into us, rivals only and neither",
      sources: [
        { cited: 5, cited_us: 2, cited_competitors: 1 },
        { cited: 3, cited_us: 0, cited_competitors: 3 },
        { cited: 0, retrieved: 4 },
      ],
      want: { us: 2, rivals: 4, neither: 2, sites: 3, cited: 2, rivalsOnly: 1 },
    },
    {
      // Counts that overlap (a citation naming both) never make 都没有 negative.
      name: "overlapping counts are capped by the citations",
      sources: [{ cited: 2, cited_us: 2, cited_competitors: 2 }],
      want: { us: 2, rivals: 0, neither: 0, sites: 1, cited: 1, rivalsOnly: 0 },
    },
  ])("$name", ({ sources, want }) => {
    expect(citationMentions(sources)).toEqual(want);
  });

  it("splits themes into ours (no `about` counts as ours) and the rivals'", () => {
    const themes = [
      { about: "us", topic: "价格", positive: 2, neutral: 1, negative: 0 },
      { topic: "服务", positive: 0, negative: 3 },
      { about: "甲", topic: "价格", positive: 1, neutral: 0, negative: 1 },
    ];
    expect(themeBars(themes, true)).toEqual({ topics: ["价格", "服务"], positive: [2, 0], neutral: [1, 0], negative: [0, 3] });
    expect(themeBars(themes, false)).toEqual({ topics: ["甲：价格"], positive: [1], neutral: [0], negative: [1] });
  });

  it("compares platforms in platform order with rates in percent and missing values as 0", () => {
    const got = platformComparison({ kimi: { score: 40.4 }, yuanbao: { score: 58, mention_rate: 0, share: 0.25 }, doubao: { score: 70, mention_rate: 1, top_rate: 0.5, citation_rate: 0.1 } });
    expect(got.labels).toEqual(["豆包", "元宝", "kimi"]);
    expect(Object.fromEntries(got.series.map((s) => [s.name, s.data]))).toEqual({
      评分: [70, 58, 40],
      提及率: [100, 0, 0],
      首推率: [50, 0, 0],
      引用率: [10, 0, 0],
      声量: [0, 25, 0],
    });
  });

  it("keeps the top brands by mention rate with their mention and top-pick counts", () => {
    const board = Array.from({ length: 12 }, (_, i) => ({ name: `b${i}`, mention_rate: i / 20, mentions: i, top: i % 3 }));
    const got = mentionAndTop(board, 10);
    expect(got.names).toEqual(["b11", "b10", "b9", "b8", "b7", "b6", "b5", "b4", "b3", "b2"]);
    expect(got.mentions.slice(0, 3)).toEqual([11, 10, 9]);
    expect(got.tops.slice(0, 3)).toEqual([2, 1, 0]);
  });

  it("keeps cited sites only, most cited first (ties by retrievals), split by whom they name", () => {
    const got = citedSites(
      [
        { site: "甲站", cited: 2, retrieved: 1, cited_us: 1, cited_competitors: 1 },
        { domain: "b.example", cited: 2, retrieved: 5, cited_us: 0, cited_competitors: 0 },
        { site: "丙站", cited: 0, retrieved: 9 },
        { site: "丁站", cited: 3, cited_us: 3, cited_competitors: 3 },
      ],
      2,
    );
    expect(got).toEqual({ sites: ["丁站", "b.example"], us: [3, 0], rivals: [0, 0], neither: [0, 2] });
  });

  it.each([
    { name: "no gaps", gaps: undefined, want: { sites: [], counts: [] } },
    {
      name: "most rival citations first, unnamed sites dropped, capped",
      gaps: { sources: [{ site: "甲", cited_competitors: 1 }, { domain: "b.example", cited_competitors: 4 }, { cited_competitors: 9 }, { site: "丙", cited_competitors: 2 }] },
      want: { sites: ["b.example", "丙"], counts: [4, 2] },
    },
  ])("gap sites: $name", ({ gaps, want }) => {
    expect(gapSites(gaps, 2)).toEqual(want);
  });

  it("counts impressions and descriptions by sentiment, unknown sentiments as neutral", () => {
    expect(impressionCounts([{ sentiment: "positive" }, { sentiment: "negative" }, { sentiment: "odd" }, {}, { sentiment: "positive" }])).toEqual([
      { name: "正面", value: 2 },
      { name: "负面", value: 1 },
      { name: "中性", value: 2 },
    ]);
    const got = descriptionsByPlatform([
      { platform: "kimi", sentiment: "negative" },
      { platform: "doubao", sentiment: "positive" },
      { platform: "doubao", sentiment: "positive" },
      { platform: "doubao" },
    ]);
    expect(got.labels).toEqual(["豆包", "kimi"]);
    expect(Object.fromEntries(got.series.map((s) => [s.name, s.data]))).toEqual({ 正面: [2, 0], 负面: [0, 1], 中性: [1, 0] });
  });

  it("shapes core claims with their counts, dropping claims without text", () => {
    expect(pointBars([{ claim: "上手快", adopted: 2, contradicted: 1 }, { claim: "", adopted: 5 }, { claim: "价格低", missing: 3, adopted: -1 }])).toEqual({
      claims: ["上手快", "价格低"],
      adopted: [2, 0],
      contradicted: [1, 0],
      missing: [0, 3],
    });
  });

  it("suggests only brands neither tracked nor ignored, whatever their case, most mentioned first", () => {
    const got = suggestedBrands([{ name: "Alpha", mentions: 1 }, { name: "beta", mentions: 5 }, { name: " Gamma ", mentions: 3 }, { name: "" }, { name: "Delta", mentions: 9 }], ["ALPHA"], ["delta"]);
    expect(got).toEqual([
      { name: "beta", mentions: 5 },
      { name: "Gamma", mentions: 3 },
    ]);
  });

  it("groups actions high, medium, low with unknown priorities as medium and empty groups dropped", () => {
    const got = actionGroups([
      { priority: "low", text: "a" },
      { priority: "urgent", text: "b" },
      { priority: "medium", text: "c" },
    ]);
    expect(got.map((g) => [g.name, g.items.map((a) => a.text)])).toEqual([
      ["中优先级", ["b", "c"]],
      ["低优先级", ["a"]],
    ]);
  });
});
