import { describe, expect, it } from "vitest";
import {
  answerOutcome,
  brandNames,
  cleanClaims,
  cooldownEnd,
  cooldownText,
  etaText,
  highlightPieces,
  normaliseDomain,
  outcomeShort,
  percent,
  rankText,
  sortPlatforms,
  splitTags,
  storedPlatforms,
  tagSuggestions,
} from "./geo";
import { type Detail } from "./model";
import { bandOf, dailyValues, dimensionRows, durationText, exportErrorText, exportFileName, exportScale, heatCells, showRadar, watermarkPositions } from "./report";

const named = (name: string, message = "") => Object.assign(new Error(message), { name });

describe("report export", () => {
  it.each([
    { name: "a short report keeps the largest scale", height: 3000, width: 1000, want: 2 },
    { name: "a report of 16000 px at scale 1", height: 16_000, width: 900, want: 1 },
    { name: "a tall report is scaled so its longer side is 16000 px", height: 20_000, width: 900, want: 0.8 },
    { name: "a very tall report stops at 0.5", height: 50_000, width: 900, want: 0.5 },
    { name: "a wide report counts its width", height: 100, width: 32_000, want: 0.5 },
    { name: "an empty element", height: 0, width: 0, want: 2 },
  ])("$name", ({ height, width, want }) => {
    expect(exportScale(height, width)).toBeCloseTo(want);
  });

  it("names the file after the base and the day", () => {
    expect(exportFileName("品牌认知库", new Date(2026, 0, 5, 23, 59))).toBe("品牌认知库-认知报表-20260105.png");
  });

  it.each([
    { error: new DOMException("x", "NotAllowedError"), want: "导出失败：没有权限写入这个位置，换个文件夹再试" },
    { error: new DOMException("x", "SecurityError"), want: "导出失败：浏览器不允许弹出保存框，请重新点导出" },
    { error: new DOMException("x", "InvalidModificationError"), want: "导出失败：文件被占用或是只读的，关掉占用它的程序或换个文件名" },
    { error: new DOMException("x", "QuotaExceededError"), want: "导出失败：磁盘空间不足" },
    { error: new DOMException("x", "AbortError"), want: "导出失败：写入被中断了，请重试" },
    { error: new Error("图片生成失败"), want: "导出失败：图片生成失败" },
    { error: new TypeError("Failed to fetch"), want: "导出失败：报表里的图片或字体加载失败（Failed to fetch）" },
    { error: named("RangeError", "bad size"), want: "导出失败：RangeError：bad size" },
    { error: null, want: "导出失败：未知原因" },
  ])("error text of $error", ({ error, want }) => {
    expect(exportErrorText(error)).toBe(want);
  });

  it("tiles the watermark 220·s apart in rows 150·s apart, every other row shifted half a step", () => {
    const at = watermarkPositions(100, 100, 1);
    const rows = [...new Set(at.map((p) => p.y))];
    expect(rows[1] - rows[0]).toBe(150);
    const xs = (y: number) => at.filter((p) => p.y === y).map((p) => p.x);
    expect(xs(rows[0])[1] - xs(rows[0])[0]).toBe(220);
    expect(xs(rows[1])[0] - xs(rows[0])[0]).toBe(110);
    // The tiles reach past every corner of the image whatever the rotation.
    expect(Math.min(...at.map((p) => p.x))).toBeLessThanOrEqual(-Math.hypot(100, 100) + 110);
  });
});

describe("report figures", () => {
  it("turns running totals into daily values, the first day keeping its total", () => {
    expect(dailyValues([3, 5, 5, 9])).toEqual([3, 2, 0, 4]);
  });

  it.each([
    [0, 0],
    [19, 0],
    [20, 1],
    [59, 2],
    [80, 4],
    [100, 4],
  ])("score %i falls in band %i", (score, band) => {
    expect(bandOf(score)).toBe(band);
  });

  it.each([
    [42, "42 秒"],
    [90, "2 分钟"],
    [3600, "1 小时"],
    [5400, "1.5 小时"],
  ])("%i s reads %s", (secs, text) => {
    expect(durationText(secs)).toBe(text);
  });

  const detail = (n: number): Detail => ({
    base: { id: "b", name: "B", dimensions: Array.from({ length: n }, (_, i) => ({ key: `d${i}`, label: `D${i}`, checklist: i === 0 ? ["a", "b"] : [] })) },
    cards: [
      { id: "c1", title: "c1", dimension: "d0", score: 90 },
      { id: "c2", title: "c2", dimension: "d0", score: 30 },
    ],
    gaps: [{ dimension: "d0", item: "b" }],
    stale: [],
    activity: [],
    jobs: { queued: 0, running: 0 },
    working: false,
  });

  it("shows the radar from three dimensions and the tiles with two", () => {
    expect(showRadar(dimensionRows(detail(2), null))).toBe(false);
    expect(showRadar(dimensionRows(detail(3), null))).toBe(true);
  });

  it("computes per dimension the coverage, the mean score and the checklist counts; GEO takes the latest score", () => {
    const d = detail(2);
    d.base.dimensions!.push({ key: "geo", label: "GEO" });
    expect(dimensionRows(d, 71)).toEqual([
      { key: "d0", label: "D0", coverage: 50, score: 60, cards: 2, items: 2, covered: 1 },
      { key: "d1", label: "D1", coverage: 0, score: null, cards: 0, items: 0, covered: 0 },
      { key: "geo", label: "GEO", coverage: 71, score: 71, cards: 0, items: 0, covered: 0 },
    ]);
  });

  it("counts cards per dimension and score band for the heat map", () => {
    const cells = heatCells(detail(2));
    expect(cells.filter(([, y, n]) => y === 0 && n > 0)).toEqual([
      [1, 0, 1],
      [4, 0, 1],
    ]);
    expect(cells).toHaveLength(10);
  });
});

describe("GEO rules", () => {
  const now = new Date(2026, 11, 14, 10, 0);
  const later = (h: number) => new Date(now.getTime() + h * 3600_000).toISOString();

  it("blocks a check only when every chosen platform is in cooldown, naming the earliest end", () => {
    const both = { doubao: later(5), yuanbao: later(2) };
    const end = cooldownEnd(both, ["doubao", "yuanbao"], now)!;
    expect(end.toISOString()).toBe(later(2));
    expect(cooldownText(end)).toBe("12 月 14 日 12:00 后可再检测");
    expect(cooldownEnd({ doubao: later(5) }, ["doubao", "yuanbao"], now)).toBeNull();
    expect(cooldownEnd({ doubao: later(-1), yuanbao: later(2) }, ["doubao", "yuanbao"], now)).toBeNull();
    expect(cooldownEnd({ doubao: later(5) }, ["doubao"], now)).not.toBeNull();
  });

  it("stores both platforms chosen as the empty list and orders known platforms first", () => {
    expect(storedPlatforms(["yuanbao", "doubao"])).toEqual([]);
    expect(storedPlatforms(["yuanbao"])).toEqual(["yuanbao"]);
    expect(sortPlatforms(["kimi", "yuanbao", "deepseek", "doubao"])).toEqual(["doubao", "yuanbao", "deepseek", "kimi"]);
  });

  it.each([
    { name: "a refusal", a: { status: "refused", mentioned: true }, want: "refused", short: "拒答" },
    { name: "another failure", a: { status: "timeout" }, want: "failed", short: "失败" },
    { name: "mentioned with a rank", a: { status: "ok", mentioned: true, rank: 2 }, want: "us", short: "#2" },
    { name: "mentioned without a rank", a: { status: "ok", mentioned: true }, want: "us", short: "提及" },
    { name: "a rival named", a: { status: "ok", entities: ["同类平台"] }, want: "rivals", short: "未提及" },
    { name: "only our names but not flagged", a: { status: "ok", mentioned: false, entities: ["Kavro", "卡沃"] }, want: "none", short: "未提及" },
    { name: "brands used without entities", a: { status: "ok", brands: [{ name: "别家" }] }, want: "rivals", short: "未提及" },
  ])("answer outcome: $name", ({ a, want, short }) => {
    expect(answerOutcome(a, ["Kavro", "卡沃"])).toBe(want);
    expect(outcomeShort(a)).toBe(short);
  });

  it("drops one-letter Latin names but keeps a one-character Chinese brand", () => {
    const names = brandNames({ brand: "K", aliases: ["卡"], competitors: [{ name: "X", aliases: ["星"] }] }, null, "库");
    expect(names).toEqual({ ours: ["卡"], rivals: ["星"] });
    const pieces = highlightPieces("K 和卡以及 X 与星", names.ours, names.rivals);
    expect(pieces.filter((p) => p.who)).toEqual([
      { text: "卡", who: "us" },
      { text: "星", who: "rival" },
    ]);
  });

  it("highlights names as pieces of text, never as markup", () => {
    const pieces = highlightPieces("<b>Kavro</b> vs 对手", ["kavro"], ["对手"]);
    expect(pieces).toEqual([
      { text: "<b>", who: null },
      { text: "Kavro", who: "us" },
      { text: "</b> vs ", who: null },
      { text: "对手", who: "rival" },
    ]);
  });

  it.each([
    ["  HTTPS://www.Example.com/path?q", "example.com"],
    ["shop.example.cn:8080", "shop.example.cn"],
    ["wwwx.com", "wwwx.com"],
    ["example.com#top", "example.com"],
  ])("domain %s is stored as %s", (raw, want) => {
    expect(normaliseDomain(raw)).toBe(want);
  });

  it("reads fractions as percentages and ranks with one decimal", () => {
    expect([percent(0.456), percent(1), percent(45.6), percent("x")]).toEqual([46, 100, 46, null]);
    expect([rankText(2), rankText(2.34), rankText(null)]).toEqual(["2", "2.3", "—"]);
  });

  it("cleans claims: trimmed, empty and repeated ones dropped", () => {
    expect(cleanClaims([" 快 ", "", "快", "好用"])).toEqual(["快", "好用"]);
  });

  it("says when a running check should end", () => {
    expect(etaText(new Date(now.getTime() + 12 * 60_000).toISOString(), now)).toBe("预计 12 分钟后完成");
    expect(etaText(new Date(now.getTime() + 150 * 60_000).toISOString(), now)).toBe("预计 3 小时后完成");
    expect(etaText(null, now)).toBe("预计完成时间未知");
  });
});

describe("question tags", () => {
  it.each([
    { text: "品类、价格,对比，a;b；c#d e", want: ["品类", "价格", "对比", "a", "b", "c", "d", "e"] },
    { text: "#品类 ##价格", want: ["品类", "价格"] },
    { text: " 、 ", want: [] },
  ])("splits $text", ({ text, want }) => {
    expect(splitTags(text)).toEqual(want);
  });

  const known = ["品类", "价格", "Brand", "品类", "对比", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"];
  it.each([
    { name: "chosen tags are left out and repeats shown once", chosen: ["价格"], typed: "", want: ["品类", "Brand", "对比", "t1", "t2", "t3", "t4", "t5"] },
    { name: "typed text matches inside, ignoring case and a leading #", chosen: [], typed: "#bra", want: ["Brand"] },
    { name: "no match", chosen: [], typed: "无", want: [] },
  ])("$name", ({ chosen, typed, want }) => {
    expect(tagSuggestions(known, chosen, typed)).toEqual(want);
  });
});
