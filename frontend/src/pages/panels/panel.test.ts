import { describe, expect, it } from "vitest";
import {
  type AccountCardData,
  type PanelField,
  type PanelItem,
  cardDetails,
  cardStatus,
  coreLabel,
  cycleSort,
  deltaText,
  docFields,
  fieldPlace,
  groupFields,
  isBadRow,
  isStaleRow,
  itemDataset,
  listEntry,
  maskPhone,
  numberEntry,
  otherGroups,
  pagerPages,
  rowSubline,
  shownItems,
  statusAcross,
  webLink,
} from "./panel";

describe("field places", () => {
  it.each<[string, Partial<PanelField>, string]>([
    ["a report pane wins over the type", { pane: "report", type: "metric" }, "report"],
    ["shown types are status", { type: "kline" }, "status"],
    ["output fields are reports, even read-only", { output: true, readonly: true }, "report"],
    ["read-only fields are status", { readonly: true }, "status"],
    ["another pane falls back to the rules", { pane: "side", type: "text" }, "params"],
  ])("%s", (_, f, place) => expect(fieldPlace({ key: "k", ...f })).toBe(place));

  it("groups fields into notes, outputs, parameters and free-form panels, leaving out fixed ones", () => {
    const g = groupFields([
      { key: "a", type: "metric" },
      { key: "b", output: true },
      { key: "c", type: "text" },
      { key: "d", panel: "pn_1", type: "text" },
      { key: "e", pane: "fixed", type: "metric" },
    ]);
    expect([g.notes, g.outputs, g.params].map((l) => l.map((f) => f.key))).toEqual([["a"], ["b"], ["c"]]);
    expect(g.byPanel.get("pn_1")?.map((f) => f.key)).toEqual(["d"]);
  });

  it("reads a document given as a list or as an object of fields", () => {
    expect(docFields([{ key: "a" }, { nokey: 1 }, null]).map((f) => f.key)).toEqual(["a"]);
    expect(docFields({ a: { type: "text" }, b: 3 }).map((f) => f.key)).toEqual(["a"]);
  });

  it.each([
    ["", null],
    ["  ", null],
    ["abc", null],
    ["12.5", 12.5],
  ])("number entry %j is %j", (text, value) => expect(numberEntry(text)).toBe(value));

  it("a list entry is one value per non-empty line", () => expect(listEntry("甲\n\n 乙 \n")).toEqual(["甲", "乙"]));
});

describe("account rows", () => {
  const now = new Date("2026-12-13T12:00:00Z");
  it.each([
    [{ status: "正常" }, false],
    [{ status: "限流" }, true],
    [{ status: "待实名" }, true],
    [{ status: "掉登录", bad: false }, false],
    [{ status: "正常", bad: true }, true],
  ])("bad: %j → %s", (r, bad) => expect(isBadRow(r)).toBe(bad));

  it.each([
    [{ data_at: "2026-12-10T11:00:00Z" }, true],
    [{ data_at: "2026-12-10T13:00:00Z" }, false],
    [{ data_at: "2026-12-01T00:00:00Z", stale: false }, false],
    [{ stale: true }, true],
    [{}, false],
  ])("stale: %j → %s", (r, stale) => expect(isStaleRow(r, now)).toBe(stale));

  it("a stale row shows its data date instead of the employee's short name", () => {
    const row = { employee: { name: "运营-小柯" }, data_at: "2026-12-01T08:00:00Z" };
    expect(rowSubline(row, true, now)).toBe("12-01");
    expect(rowSubline({ ...row, data_at: "2026-12-13T08:00:00Z" }, true, now)).toBe("小柯");
    expect(rowSubline({ ...row, data_at: "2026-12-13T08:00:00Z" }, false, now)).toBe("");
  });

  it("a logged-out or banned row shows its status across the cells only when all are empty", () => {
    const cols = [{ key: "a" }, { key: "b" }];
    expect(statusAcross({ status: "封禁", cells: { a: { value: null } } }, cols)).toBe(true);
    expect(statusAcross({ status: "掉登录", cells: { a: { value: 0 } } }, cols)).toBe(false);
    expect(statusAcross({ status: "限流", cells: {} }, cols)).toBe(false);
  });

  it.each([
    [5, "+5"],
    [-3, "-3"],
    [0, "0"],
    [null, ""],
    [undefined, ""],
  ])("delta %j is %j", (d, text) => expect(deltaText(d)).toBe(text));

  it("a header cycles descending, ascending, unsorted; another header starts descending", () => {
    const first = cycleSort(null, "views");
    const second = cycleSort(first, "views");
    expect([first, second, cycleSort(second, "views")]).toEqual([{ key: "views", desc: true }, { key: "views", desc: false }, null]);
    expect(cycleSort(first, "likes")).toEqual({ key: "likes", desc: true });
  });
});

describe("account card", () => {
  it.each([
    ["13812345678", "138****5678"],
    ["1234567", "123****4567"],
    ["123456", "123456"],
    [undefined, ""],
  ])("masks %j as %j", (phone, masked) => expect(maskPhone(phone)).toBe(masked));

  const card = (code: string, account: AccountCardData["account"]): AccountCardData => ({ platform: { code }, account });
  it.each<[string, AccountCardData, [string, string][]]>([
    [
      "the platform id and bio show — where the platform has them; the login name only beside a nickname",
      card("douyin", { nickname: "柯", login_name: "kavro", phone: "13812345678" }),
      [["平台号", "—"], ["登录名", "kavro"], ["手机号", "138****5678"], ["简介", "—"]],
    ],
    ["other platforms leave empty details out", card("taobao", { login_name: "kavro", level: 3 }), [["等级", "3"]]],
    ["zhihu has a bio but no platform id", card("zhihu", { verified: true }), [["认证", "是"], ["简介", "—"]]],
  ])("%s", (_, c, details) => expect(cardDetails(c).map((d) => [d.label, d.value])).toEqual(details));

  it("an account without login name and status reads 待注册", () => {
    expect(cardStatus({})).toBe("待注册");
    expect(cardStatus({ login_name: "x" })).toBe("");
    expect(cardStatus({ status: "限流" })).toBe("限流");
  });

  it("groups other numbers by range, unknown ranges under 其它", () => {
    const groups = otherGroups([
      { label: "总播放", value: 9, range: "total" },
      { label: "播放", value: 1, range: "7d" },
      { label: "奇怪", value: 2, range: "q1" },
      { label: "昨天", value: 3, range: "yesterday" },
    ]);
    expect(groups.map((g) => [g.title, g.items.map((i) => i.label)])).toEqual([
      ["昨日", ["昨天"]],
      ["近7日", ["播放"]],
      ["总计", ["总播放"]],
      ["其它", ["奇怪"]],
    ]);
  });

  it.each([
    ["https://example.com/u/1", "https://example.com/u/1"],
    ["http://example.com", "http://example.com"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["not a url", null],
    [undefined, null],
  ])("links %j only as web addresses", (url, link) => expect(webLink(url)).toBe(link));
});

describe("pager", () => {
  it.each<[number, number, (number | string)[]]>([
    [1, 7, [1, 2, 3, 4, 5, 6, 7]],
    [1, 9, [1, 2, "…", 9]],
    [5, 9, [1, "…", 4, 5, 6, "…", 9]],
    [3, 9, [1, 2, 3, 4, "…", 9]],
    [9, 9, [1, "…", 8, 9]],
  ])("page %d of %d", (current, count, pages) => expect(pagerPages(current, count)).toEqual(pages));
});

describe("task panel items", () => {
  const items: PanelItem[] = [
    { id: "attention", kind: "system" },
    { id: "core", kind: "system", hidden: true },
    { id: "works", kind: "system", empty: true },
    { id: "notes", kind: "system" },
    { id: "outputs", kind: "system" },
    { id: "params", kind: "system", hidden: true },
    { id: "ds_sales", kind: "dataset" },
    { id: "ds_void", kind: "dataset" },
    { id: "pn_1", kind: "panel", empty: true },
    { id: "pn_2", kind: "panel" },
  ];
  const rows = (key: string) => (key === "sales" ? 3 : 0);

  it("skips hidden and empty items, field items without fields and datasets without rows", () => {
    const groups = groupFields([{ key: "n", type: "metric" }, { key: "p", type: "text" }]);
    expect(shownItems(items, groups, rows).map((i) => i.id)).toEqual(["attention", "notes", "ds_sales", "pn_2"]);
  });

  it("a hidden notes item stays hidden while notes exist; a notes item without notes is skipped", () => {
    const withNotes = groupFields([{ key: "n", type: "metric" }]);
    expect(shownItems([{ id: "notes", kind: "system", hidden: true }], withNotes, rows)).toEqual([]);
    expect(shownItems([{ id: "notes", kind: "system" }], groupFields([]), rows)).toEqual([]);
  });

  it("a dataset item's dataset is its own or its id without the first three characters", () => {
    expect(itemDataset({ id: "ds_sales" })).toBe("sales");
    expect(itemDataset({ id: "ds_x", dataset: "orders" })).toBe("orders");
  });

  it("core labels join the parts present", () => {
    expect(coreLabel({ title: "粉丝", platform: { name: "抖音" }, employee: { name: "小柯" } })).toBe("粉丝 · 抖音 · 小柯");
    expect(coreLabel({ title: "播放", employee: { name: "小柯" } })).toBe("播放 · 小柯");
  });
});
