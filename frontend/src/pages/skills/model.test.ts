import { describe, expect, it } from "vitest";
import { categoryOf, commitLabel, composeTags, normaliseSkill, recommended, splitTyped } from "./model";

const platforms = new Map([
  ["xiaohongshu", "小红书"],
  ["douyin", "抖音"],
]);

describe("categoryOf", () => {
  it.each([
    { name: "a category tag wins over the words", args: ["发布助手", "", ["analysis"]], want: "analysis" },
    { name: "周报 in the name", args: ["周报生成", "", []], want: "office" },
    { name: "publishing words come before sales words", args: ["矩阵获客", "", []], want: "publish" },
    { name: "a word in the description", args: ["小助手", "回复评论", []], want: "service" },
    { name: "a word in a tag", args: ["小助手", "", ["线索"]], want: "sales" },
    { name: "nothing known", args: ["写作", "", []], want: "content" },
  ] as const)("$name", ({ args, want }) => {
    expect(categoryOf(args[0], args[1], [...args[2]])).toBe(want);
  });
});

describe("normaliseSkill", () => {
  it("splits the tags into category, platform labels and the user's labels", () => {
    const s = normaliseSkill(
      { id: "s", name: "种草", tags: ["content", "xiaohongshu", "for:employee", "品牌调性", "xiaohongshu"], owner_user_id: null, usable: true },
      "mine",
      platforms,
    );
    expect(s).toMatchObject({ category: "content", employees: ["小红书"], labels: ["品牌调性"], official: true, added: true, fromOwner: false });
  });
});

describe("composeTags", () => {
  it("keeps platform and for: tags, replaces the category and keeps only three labels", () => {
    expect(composeTags("sales", ["content", "douyin", "for:emp_1", "旧标签"], [" 一 ", "二", "二", "三", "四"], platforms)).toEqual([
      "sales",
      "douyin",
      "for:emp_1",
      "一",
      "二",
      "三",
    ]);
  });
});

describe("label typing", () => {
  it.each([
    { text: "#品牌调性", labels: [], want: "品牌调性" },
    { text: "一二三四五六七八九十一二三", labels: [], want: "一二三四五六七八九十一二" },
    { text: "  ", labels: [], want: null },
    { text: "重复", labels: ["重复"], want: null },
    { text: "第四个", labels: ["a", "b", "c"], want: null },
  ])("$text with $labels → $want", ({ text, labels, want }) => {
    expect(commitLabel(text, labels)).toBe(want);
  });

  it.each([
    ["品牌，小红书", { before: "品牌", rest: "小红书" }],
    ["品牌,小红书", { before: "品牌", rest: "小红书" }],
    ["品牌 小红书", { before: "品牌", rest: "小红书" }],
    ["品牌", null],
  ])("splits %s", (text, want) => {
    expect(splitTyped(text)).toEqual(want);
  });
});

describe("recommended", () => {
  it("drops skills usable but not subscribed and puts official ones first, each group in order", () => {
    const mk = (id: string, official: boolean, usable = false, subscribed = false) =>
      normaliseSkill({ id, owner_user_id: official ? null : "u", usable, subscribed }, "recommended", platforms);
    expect(recommended([mk("a", false), mk("b", true), mk("c", false, true), mk("d", false, true, true), mk("e", true)]).map((s) => s.id)).toEqual([
      "b",
      "e",
      "a",
      "d",
    ]);
  });
});
