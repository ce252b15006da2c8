import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { type MetricKind, metricText, metricValue } from "./geo";
import { PlatformTableHead } from "./GeoOverview";

const headings = (html: string) => [...html.matchAll(/<th>([^<]*)<\/th>/g)].map((m) => m[1]);

describe("per-platform tables", () => {
  it("head the short table and the report's fuller one with their own columns", () => {
    expect(headings(renderToStaticMarkup(<PlatformTableHead />))).toEqual(["", "评分", "提及率", "首推率", "平均排名", "引用率", "回答"]);
    expect(headings(renderToStaticMarkup(<PlatformTableHead full />))).toEqual(["", "评分", "提及率", "首推率", "平均排名", "声量", "引用率", "情感", "回答"]);
  });

  it.each<[unknown, MetricKind, string]>([
    [71.6, "raw", "72"],
    [0.456, "pct", "46%"],
    [38, "pct", "38%"],
    [2.345, "rank", "2.3"],
    [3, "rank", "3"],
    [undefined, "pct", "—"],
    ["7", "raw", "—"],
    [Number.NaN, "rank", "—"],
  ])("shows %j as %s: %s", (value, kind, want) => {
    expect(metricText(metricValue({ v: value }, "v", kind), kind)).toBe(want);
  });
});
