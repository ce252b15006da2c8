import { describe, expect, it } from "vitest";
import {
  type DsColumn,
  type ViewSpec,
  abbreviate,
  barChart,
  defaultTimeField,
  filterChipText,
  flipSort,
  kanbanColumns,
  makeFilter,
  orderEntries,
  progressShare,
  rowsQuery,
  shownColumns,
  slices,
  trendChart,
  viewSort,
} from "./datasets";

const columns: DsColumn[] = [
  { key: "day", title: "日期", type: "date" },
  { key: "name", title: "名称" },
  { key: "views", title: "播放", type: "number" },
  { key: "rate", title: "转化率", type: "percent" },
];

describe("abbreviate", () => {
  it.each([
    [0, "0"],
    [9999.456, "9,999.46"],
    [10_000, "1万"],
    [12_345, "1.2万"],
    [99_999_999, "10000万"],
    [100_000_000, "1亿"],
    [150_000_000, "1.5亿"],
    [-25_000, "-2.5万"],
  ])("%d → %s", (n, text) => expect(abbreviate(n)).toBe(text));
});

describe("board order", () => {
  const entries = [{ key: "a", title: "甲" }, { key: "b", title: "乙" }, { key: "c", title: "丙" }, { key: "d", title: "丁" }];
  it.each([
    ["no panel keeps the service's order", {}, ["a", "b", "c", "d"]],
    ["hidden by key or title", { hide: ["b", "丁"] }, ["a", "c"]],
    ["listed first by key or title, the rest after in service order", { order: ["丙", "b"] }, ["c", "b", "a", "d"]],
    ["hidden wins over order", { order: ["d", "a"], hide: ["d"] }, ["a", "b", "c"]],
  ])("%s", (_, panel, keys) => expect(orderEntries(entries, panel).map((e) => e.key)).toEqual(keys));
});

describe("filters", () => {
  it.each([
    ["numeric columns send numbers", columns[2], "gt", " 60 ", { col: "views", op: "gt", value: 60 }],
    ["a non-numeric entry of a numeric column adds nothing", columns[2], "eq", "abc", null],
    ["text keeps the trimmed text", columns[1], "contains", " 春 ", { col: "name", op: "contains", value: "春" }],
    ["empty has no value even when typed", columns[1], "empty", "x", { col: "name", op: "empty" }],
    ["a value operator without a value adds nothing", columns[1], "eq", "  ", null],
  ])("%s", (_, column, op, raw, filter) => expect(makeFilter(column, op, raw)).toEqual(filter));

  it.each([
    [{ col: "views", op: "gte", value: 5 }, "播放 ≥ 5"],
    [{ col: "name", op: "empty" }, "名称 为空"],
    [{ col: "day", op: "not_empty" }, "日期 不为空"],
    [{ col: "name", op: "ne", value: "甲" }, "名称 不等于 甲"],
    [{ col: "gone", op: "eq", value: "x" }, "gone 等于 x"],
  ])("chip of %j is %s", (f, text) => expect(filterChipText(f, columns)).toBe(text));
});

describe("table columns and sorting", () => {
  it("shows the listed keys in their order and skips unknown ones", () => {
    expect(shownColumns(columns, ["views", "nope", "day"]).map((c) => c.key)).toEqual(["views", "day"]);
    expect(shownColumns(columns, undefined)).toBe(columns);
  });

  it.each([
    ["the given field when it is a column", columns, "views", "views"],
    ["else the first datetime column", [...columns, { key: "at", type: "datetime" }], "gone", "at"],
    ["else the first date column", columns, undefined, "day"],
    ["none without dates", [columns[1]], undefined, undefined],
  ])("default time field: %s", (_, cols, given, key) => expect(defaultTimeField(cols as DsColumn[], given)).toBe(key));

  it("a header click sorts a new column descending and flips the sorted one, never unsorting", () => {
    let s = flipSort(null, "views");
    expect(s).toEqual({ key: "views", desc: true });
    s = flipSort(s, "views");
    expect(s).toEqual({ key: "views", desc: false });
    expect(flipSort(s, "views")).toEqual({ key: "views", desc: true });
    expect(flipSort(s, "day")).toEqual({ key: "day", desc: true });
  });

  it("builds the query with only what is set", () => {
    expect(rowsQuery({ page: 2, size: 20, search: "  ", sort: { key: "day", desc: true }, filters: [], latest: false })).toEqual({
      page: 2,
      size: 20,
      q: undefined,
      sort: "day",
      order: "desc",
      filters: undefined,
      latest: undefined,
    });
  });

  it.each<[string, ViewSpec, string | undefined, object | null]>([
    ["rank is fixed by value descending", { type: "rank", value: "views" }, undefined, { key: "views", desc: true }],
    ["kline is fixed by x ascending", { type: "kline", x: "day" }, undefined, { key: "day", desc: false }],
    ["a timeline falls back to its time column", { type: "timeline", time: "at" }, undefined, { key: "at", desc: true }],
    ["others fall back to the time field", { type: "gallery" }, undefined, { key: "day", desc: true }],
  ])("view sort: %s", (_, view, chosen, sort) => expect(viewSort(view, chosen ? { key: chosen, desc: false } : null, "day")).toEqual(sort));
});

describe("view data", () => {
  it("a trend puts the newest-first rows back in time order, one line per y column", () => {
    const rows = [
      { day: "2026-03-03", views: 30, rate: 3 },
      { day: "2026-03-01", views: 10, rate: 1 },
      { day: "", views: 99 },
    ];
    const t = trendChart(rows, { type: "trend", x: "day", y: ["views", "rate"] }, columns, undefined);
    expect(t.data.x).toEqual(["03-01", "03-03"].map((d) => (new Date().getFullYear() === 2026 ? d : `2026-${d}`)));
    expect(t.data.series).toEqual([
      { name: "播放", data: [10, 30] },
      { name: "转化率", data: [1, 3] },
    ]);
  });

  it("a trend with a series column draws at most 12 lines of the chosen column, titled with it", () => {
    const rows = Array.from({ length: 20 }, (_, i) => ({ day: "2026-03-01", sid: `s${i}`, who: `账号${i}`, views: i, rate: i / 10 }));
    const t = trendChart(rows, { type: "trend", title: "走势", x: "day", y: ["views", "rate"], series: "who", series_id: "sid" }, columns, "rate");
    expect(t.data.series).toHaveLength(12);
    expect(t.data.series![0].name).toBe("账号19");
    expect(t.title).toBe("走势 · 转化率");
    expect(t.unit).toBe("%");
  });

  it("a bar view keeps the 12 largest rows, largest on top, at least 160 px high", () => {
    const rows = Array.from({ length: 15 }, (_, i) => ({ name: `n${i}`, views: i }));
    const b = barChart(rows, { type: "bar", label: "name", y: ["views"] }, columns);
    expect(b.data.x).toHaveLength(12);
    expect(b.data.x!.at(-1)).toBe("n14");
    expect(b.height).toBe(12 * 22);
    expect(barChart(rows.slice(0, 2), { type: "bar", label: "name", y: ["views"] }, columns).height).toBe(160);
  });

  it("pie slices sum per label; a funnel is sorted largest first", () => {
    const rows = [
      { stage: "线索", n: 3 },
      { stage: "成交", n: 9 },
      { stage: "线索", n: 4 },
    ];
    expect(slices(rows, { type: "pie", label: "stage", value: "n" })).toEqual([
      { name: "线索", value: 7 },
      { name: "成交", value: 9 },
    ]);
    expect(slices(rows, { type: "funnel", label: "stage", value: "n" }).map((s) => s.name)).toEqual(["成交", "线索"]);
  });

  it.each([
    [50, 100, 0.5],
    [150, 100, 1],
    [-5, 100, 0],
    [5, 0, 0],
    [5, -3, 0],
    [5, null, 0],
  ])("progress %s / %s is %s", (v, t, share) => expect(progressShare(v, t)).toBe(share));

  it("kanban groups by text with empty groups as —, at most 20 cards, counting all", () => {
    const rows = [...Array.from({ length: 25 }, (_, i) => ({ g: "甲", i })), { g: "", i: 99 }];
    const cols = kanbanColumns(rows, { type: "kanban", group: "g" });
    expect(cols.map((c) => [c.group, c.count, c.cards.length])).toEqual([
      ["甲", 25, 20],
      ["—", 1, 1],
    ]);
  });
});
