// Reading service-described fields: panes, chart data and table columns.
import { describe, expect, it } from "vitest";
import { axisLabel, fieldPane, klineData, lineData, tableOf } from "./fields";

describe("field panes", () => {
  const cases: [object, string][] = [
    [{ key: "a", type: "metric" }, "status"],
    [{ key: "a", type: "text", readonly: true }, "status"],
    [{ key: "a", type: "text", output: true }, "report"],
    [{ key: "a", type: "text" }, "params"],
    [{ key: "a", type: "metric", pane: "report" }, "report"],
  ];
  for (const [f, pane] of cases) it(`${JSON.stringify(f)} → ${pane}`, () => expect(fieldPane(f as never)).toBe(pane));
});

describe("chart data of fields", () => {
  it("labels date-like x values by month and day, with the time when there is one", () => {
    expect(["2026-03-04", "2026-03-04T09:05:00Z", "2026-03-04 18:30", "第3周"].map(axisLabel)).toEqual([
      "03-04",
      "03-04 09:05",
      "03-04 18:30",
      "第3周",
    ]);
  });

  it("names unnamed series and lines their points up on one x axis", () => {
    expect(lineData([{ data: [["a", 1], ["b", 2]] }, { name: "访客", data: [["b", 5]] }])).toEqual({
      x: ["a", "b"],
      series: [
        { name: "系列1", data: [1, 2] },
        { name: "访客", data: [null, 5] },
      ],
    });
    expect(lineData([[1, 2]])?.series?.[0].name).toBe("系列1");
    expect(lineData("no points")).toBeNull();
  });

  it("takes candles from `candles` or the value and skips short entries", () => {
    expect(klineData({ key: "k", candles: [["2026-01-02", 1, 2, 0.5, 3], ["bad", 1]] })).toEqual({ x: ["01-02"], candles: [[1, 2, 0.5, 3]] });
    expect(klineData({ key: "k", value: [["d", 1, 2, 3, 4]] })?.candles).toEqual([[1, 2, 3, 4]]);
    expect(klineData({ key: "k", value: [[1, 2]] })).toBeNull();
  });

  it("reads table columns as given or from the first row", () => {
    expect(tableOf({ columns: [{ key: "n", title: "名称" }], rows: [{ n: 1 }] })?.columns).toEqual([{ key: "n", title: "名称" }]);
    expect(tableOf([{ a: 1, b: 2 }])?.columns.map((c) => c.key)).toEqual(["a", "b"]);
    expect(tableOf("x")).toBeNull();
  });
});
