// Shared text formats: sizes, times and value formats.
import { describe, expect, it } from "vitest";
import { clockTime, formatSize, formatValue, relativeTime } from "./formats";

const now = new Date(2026, 11, 13, 15, 30, 0);
const ago = (minutes: number) => new Date(now.getTime() - minutes * 60_000);

describe("sizes", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1_500_000, "2 MB"],
    [999_499_999, "999 MB"],
    [1_250_000_000, "1.3 GB"],
    [9_960_000_000, "10.0 GB"],
    [12_500_000_000, "13 GB"],
  ];
  for (const [bytes, text] of cases) it(`${bytes} bytes read ${text}`, () => expect(formatSize(bytes)).toBe(text));
});

describe("relative times", () => {
  const cases: [string, Date | string, string][] = [
    ["under half a minute", ago(0.4), "刚刚"],
    ["a time in the future", ago(-5), "刚刚"],
    ["minutes", ago(12), "12 分钟前"],
    ["59.6 minutes round to an hour", ago(59.6), "1 小时前"],
    ["hours", ago(5 * 60), "5 小时前"],
    ["23.6 hours round to a day", ago(23.6 * 60), "1 天前"],
    ["29 days", ago(29 * 24 * 60), "29 天前"],
    ["30 days show the clock time", new Date(2026, 10, 13, 9, 5), "11-13 09:05"],
    ["an unreadable time", "昨天", ""],
  ];
  for (const [name, at, text] of cases) it(name, () => expect(relativeTime(at, now)).toBe(text));

  it("clock time is HH:MM today and MM-DD HH:MM before", () => {
    expect(clockTime(new Date(2026, 11, 13, 8, 7), now)).toBe("08:07");
    expect(clockTime(new Date(2026, 11, 12, 23, 59), now)).toBe("12-12 23:59");
  });
});

describe("value formats", () => {
  const cases: [string, unknown, string][] = [
    ["number", 1234567.5, "1,234,567.5"],
    ["number", "42", "42"],
    ["money", 1234.5, "¥1,234.50"],
    ["percent", 12.3456, "12.35%"],
    ["date", new Date(2026, 2, 4, 10, 0), "03-04"],
    ["date", new Date(2025, 2, 4, 10, 0), "2025-03-04"],
    ["datetime", new Date(2026, 2, 4, 10, 5), "03-04 10:05"],
    ["bool", true, "是"],
    ["bool", false, "否"],
    ["tag", ["新品", "热卖"], "新品、热卖"],
    ["url", "https://example.com/a/very/long/path/that/goes/on/and/on/for/ever", "example.com/a/very/long/path/that/goes/o…"],
    ["text", { a: 1 }, '{"a":1}'],
    ["number", null, "—"],
    ["text", "  ", "—"],
    ["tag", [], "—"],
  ];
  for (const [format, value, text] of cases) {
    it(`${format} ${JSON.stringify(value)}`, () => expect(formatValue(format, value, now)).toBe(text));
  }
});
