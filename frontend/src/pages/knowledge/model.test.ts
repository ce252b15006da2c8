import { describe, expect, it } from "vitest";
import { logInterval } from "./BuildLog";
import { belongsArrow, buildGraph, focusSet, wrapCenter } from "./graph";
import { type Card, type Dimension, chooseBase, coverage, detailInterval, droppedWithCards, filesUnder, folderPath, isBuilding, itemProblem, nameProblems, nextDimensionKey, readView, scoreTone, validWebAddress } from "./model";

const dim = (key: string, extra: Partial<Dimension> = {}): Dimension => ({ key, label: key, ...extra });
const card = (id: string, dimension: string, extra: Partial<Card> = {}): Card => ({ id, title: id, dimension, ...extra });

describe("base choice and state", () => {
  it.each([
    { name: "the stored base when listed", stored: "b", want: "b" },
    { name: "the first base when the stored one is gone", stored: "x", want: "a" },
    { name: "the first base without a stored one", stored: null, want: "a" },
  ])("$name", ({ stored, want }) => {
    expect(chooseBase([{ id: "a", name: "A" }, { id: "b", name: "B" }], stored)).toBe(want);
  });

  it("reads any stored view but report as the graph", () => {
    expect(["report", "graph", "table", null].map(readView)).toEqual(["report", "graph", "graph", "graph"]);
  });

  it.each([
    { name: "working", working: true, jobs: { queued: 0, running: 0 }, dims: 0, want: true },
    { name: "a running job", working: false, jobs: { queued: 0, running: 1 }, dims: 0, want: true },
    { name: "queued jobs with dimensions", working: false, jobs: { queued: 2, running: 0 }, dims: 1, want: true },
    { name: "queued jobs without dimensions", working: false, jobs: { queued: 2, running: 0 }, dims: 0, want: false },
    { name: "idle", working: false, jobs: { queued: 0, running: 0 }, dims: 3, want: false },
  ])("building: $name", ({ working, jobs, dims, want }) => {
    const base = { id: "b", name: "B", dimensions: Array.from({ length: dims }, (_, i) => dim(`d${i}`)) };
    expect(isBuilding({ working, jobs, base })).toBe(want);
  });

  it("reads the detail every 3 s while building or within a minute of a change, else every 30 s", () => {
    const now = 1_000_000;
    expect(detailInterval(true, 0, now)).toBe(3000);
    expect(detailInterval(false, now - 59_000, now)).toBe(3000);
    expect(detailInterval(false, now - 61_000, now)).toBe(30_000);
  });

  it.each([
    [85, "good"],
    [84, "normal"],
    [60, "normal"],
    [59, "warning"],
    [undefined, "warning"],
  ] as const)("score %s reads as %s", (score, tone) => {
    expect(scoreTone(score)).toBe(tone);
  });
});

describe("build log", () => {
  const log = (busy: boolean, statuses: string[]) => ({ messages: [], busy, jobs: statuses.map((status, i) => ({ id: `j${i}`, status })) });
  it.each([
    { name: "while the base builds", building: true, log: log(false, ["done"]), want: 3000 },
    { name: "while the steward is busy", building: false, log: log(true, []), want: 3000 },
    { name: "while a job is queued", building: false, log: log(false, ["done", "queued"]), want: 3000 },
    { name: "while a job runs", building: false, log: log(false, ["running"]), want: 3000 },
    { name: "when all is done", building: false, log: log(false, ["done", "failed"]), want: 15_000 },
    { name: "before the first answer", building: false, log: null, want: 15_000 },
  ])("reads again $name every $want ms", ({ building, log, want }) => {
    expect(logInterval(building, log)).toBe(want);
  });
});

describe("coverage", () => {
  it.each([
    { name: "empty checklist with cards", checklist: [], cards: [card("c", "d")], gaps: [], want: 100 },
    { name: "empty checklist without cards", checklist: [], cards: [card("c", "other")], gaps: [], want: 0 },
    { name: "one of three items open", checklist: ["a", "b", "c"], cards: [], gaps: [{ dimension: "d", item: "b" }], want: 67 },
    { name: "gaps of other dimensions do not count", checklist: ["a"], cards: [], gaps: [{ dimension: "x", item: "a" }], want: 100 },
  ])("$name", ({ checklist, cards, gaps, want }) => {
    expect(coverage(dim("d", { checklist }), cards, gaps)).toBe(want);
  });
});

describe("dimension editor rules", () => {
  const fixed = [dim("brand", { label: "品牌 定位", fixed: true }), dim("product", { label: "Product", fixed: true })];
  const listed = [dim("a", { label: "用户" }), dim("b", { label: "价格" }), dim("c", { label: "渠道" })];

  it("numbers a new key from the listed and all dimensions, skipping taken keys", () => {
    const all = [...fixed, ...listed];
    expect(nextDimensionKey(listed, all)).toBe("dim_9");
    expect(nextDimensionKey([...listed, dim("dim_9")], [...all])).toBe("dim_10");
    expect(nextDimensionKey([dim("dim_2")], [dim("dim_2")])).toBe("dim_3");
  });

  it.each([
    { name: "a fixed dimension's name, ignoring blanks and case", label: "品牌定位", want: "taken" },
    { name: "a fixed Latin name in other case", label: " product ", want: "taken" },
    { name: "another listed name", label: "价 格", want: "taken" },
    { name: "a blank name", label: "  ", want: "empty" },
    { name: "a new name", label: "口碑", want: null },
  ])("a name equal to $name", ({ label, want }) => {
    const list = [...listed, dim("new", { label })];
    expect(nameProblems(list, fixed)[3]).toBe(want);
  });

  it("refuses a checklist item equal to one there, ignoring blanks and case", () => {
    expect(itemProblem(["Top 渠道"], "top渠道")).toBe("taken");
    expect(itemProblem(["Top 渠道"], " ")).toBe("empty");
    expect(itemProblem(["Top 渠道"], "次要渠道")).toBeNull();
  });

  it("asks only about removed dimensions that still have cards", () => {
    const before = [...fixed, ...listed];
    const cards = [card("x", "b"), card("y", "brand")];
    expect(droppedWithCards(before, [listed[0]], cards).map((d) => d.key)).toEqual(["b"]);
    expect(droppedWithCards(before, [listed[1]], cards)).toEqual([]);
  });
});

describe("source library helpers", () => {
  const folders = [
    { id: "f1", name: "一", parent_id: null },
    { id: "f2", name: "二", parent_id: "f1" },
    { id: "f3", name: "三", parent_id: "f2" },
  ];
  it("counts files of a folder and all its sub-folders, and walks a folder's path", () => {
    const sources = ["f1", "f3", "f3", null].map((folder_id, i) => ({ id: `s${i}`, kind: "file", name: "x", folder_id }));
    expect(filesUnder("f1", folders, sources)).toBe(3);
    expect(filesUnder("f2", folders, sources)).toBe(2);
    expect(folderPath("f3", folders).map((f) => f.name)).toEqual(["一", "二", "三"]);
  });

  it.each([
    ["https://example.com/a", true],
    ["http://x", true],
    ["ftp://x", false],
    ["https://a b", false],
    ["example.com", false],
  ] as const)("web address %s valid: %s", (url, ok) => {
    expect(validWebAddress(url)).toBe(ok);
  });
});

describe("graph layout", () => {
  const close = (a: number, b: number) => Math.abs(a - b) < 1e-6;

  it("puts a single dimension straight above the centre and its single card on the same ray", () => {
    const { nodes } = buildGraph([card("c", "d")], [dim("d")], "库");
    const d = nodes.find((n) => n.id === "dim:d")!;
    const c = nodes.find((n) => n.id === "c")!;
    expect(close(d.x, 0) && close(d.y, -150)).toBe(true);
    expect(close(c.x, 0) && close(c.y, -288)).toBe(true);
  });

  it("places self dimensions before market ones", () => {
    const { nodes } = buildGraph([], [dim("m", { side: "market" }), dim("s1"), dim("s2")], "库");
    expect(nodes.filter((n) => n.kind === "dimension").map((n) => n.id)).toEqual(["dim:s1", "dim:s2", "dim:m"]);
  });

  it("draws one relation line for two cards that link each other", () => {
    const { links } = buildGraph([card("a", "d", { links: ["b"] }), card("b", "d", { links: ["a", "a", "gone"] })], [dim("d")], "库");
    expect(links.filter((l) => l.kind === "relates")).toEqual([{ source: "a", target: "b", kind: "relates" }]);
  });

  it("sets a source feeding cards at 0° and 90° at 45° (within the nudge) on the outer ring", () => {
    // Four dimensions: the second sits at 0°, the third at 90°.
    const src = { id: "s", kind: "file", name: "手册" };
    const { nodes, links } = buildGraph(
      [card("a", "d1", { sources: [src] }), card("b", "d2", { sources: [src] })],
      [dim("d0"), dim("d1"), dim("d2"), dim("d3")],
      "库",
    );
    const s = nodes.find((n) => n.id === "src:s")!;
    const angle = (Math.atan2(s.y, s.x) * 180) / Math.PI;
    expect(Math.abs(angle - 45)).toBeLessThanOrEqual((0.05 * 180) / Math.PI + 1e-9);
    expect(Math.round(Math.hypot(s.x, s.y))).toBe(445);
    expect(s.feeds).toEqual(["a", "b"]);
    expect(links.filter((l) => l.kind === "feeds")).toHaveLength(2);
  });

  it("gives the GEO dimension its eight views instead of cards", () => {
    const { nodes } = buildGraph([card("g", "geo")], [dim("geo")], "库");
    expect(nodes.filter((n) => n.kind === "geo-view")).toHaveLength(8);
    expect(nodes.some((n) => n.id === "g")).toBe(false);
  });

  it("focuses a dimension's neighbours and the sources feeding them", () => {
    const src = { id: "s", kind: "task", name: "任务" };
    const g = buildGraph([card("a", "d", { sources: [src] }), card("b", "e")], [dim("d"), dim("e")], "库");
    const f = focusSet(g.nodes, g.links, "dim:d")!;
    expect([...f].sort()).toEqual(["a", "center", "dim:d", "src:s"]);
    expect(focusSet(g.nodes, g.links, null)).toBeNull();
  });

  it.each([
    { name: "a short name", text: "品牌库", want: ["品牌库"] },
    { name: "seven wide characters per line", text: "一二三四五六七八九", want: ["一二三四五六七", "八九"] },
    { name: "the third line cut", text: "一二三四五六七一二三四五六七一二三四五六七多", want: ["一二三四五六七", "一二三四五六七", "一二三四五六…"] },
    { name: "narrow characters at 0.6", text: "abcdefghijkl", want: ["abcdefghijk", "l"] },
  ])("centre text: $name", ({ text, want }) => {
    expect(wrapCenter(text)).toEqual(want);
  });
});

describe("belongs arrows", () => {
  it.each([
    // A dimension straight above the center: the tip on the circle's top, the line stopping 6 units short.
    { name: "into the center circle", child: { x: 0, y: -150 }, parent: { x: 0, y: 0 }, edge: { r: 30 }, k: 1, tip: [0, -30], end: [0, -36] },
    { name: "sizes scale with k", child: { x: 150, y: 0 }, parent: { x: 0, y: 0 }, edge: { r: 30 }, k: 2, tip: [30, 0], end: [42, 0] },
    { name: "into a pill from below, at its bottom edge", child: { x: 0, y: -300 }, parent: { x: 0, y: -150 }, edge: { w: 100, h: 21 }, k: 1, tip: [0, -160.5], end: [0, -166.5] },
    { name: "into a pill from the side, at its short end", child: { x: 300, y: -150 }, parent: { x: 0, y: -150 }, edge: { w: 100, h: 21 }, k: 1, tip: [50, -150], end: [56, -150] },
    { name: "into a pill at a slant, through its long side", child: { x: 100, y: -50 }, parent: { x: 0, y: 0 }, edge: { w: 100, h: 20 }, k: 1, tip: [20, -10], end: [25.37, -12.68] },
  ])("$name", ({ child, parent, edge, k, tip, end }) => {
    const got = belongsArrow(child, parent, edge, k);
    expect([got.x1, got.y1]).toEqual([child.x, child.y]);
    expect([got.x2, got.y2]).toEqual(end);
    expect(got.head.split(" ")[0]).toBe(tip.join(","));
  });
});
