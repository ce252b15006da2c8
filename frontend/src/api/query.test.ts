import { describe, expect, it } from "vitest";
import { type QueryValue, buildQuery, isDefined, isPresent, isSet } from "./query";

describe("buildQuery", () => {
  const cases: { name: string; entries: [string, QueryValue][]; keep?: (v: QueryValue) => boolean; query: string }[] = [
    { name: "nothing set gives no question mark", entries: [["a", undefined], ["b", ""]], query: "" },
    {
      name: "optional parameters: empty text, 0, false, null and undefined are left out",
      entries: [["s", ""], ["z", 0], ["f", false], ["n", null], ["u", undefined], ["keep", "x"]],
      query: "?keep=x",
    },
    {
      name: "set values: text, non-zero numbers (also negative and fractional) and true",
      entries: [["s", "a"], ["n", 12], ["neg", -1], ["frac", 0.5], ["t", true]],
      query: "?s=a&n=12&neg=-1&frac=0.5&t=true",
    },
    { name: "NaN counts as not set", entries: [["n", Number.NaN]], query: "" },
    { name: "a blank-only text is set (callers trim where the rule says so)", entries: [["q", " "]], query: "?q=%20" },
    {
      name: "values are URI-component encoded",
      entries: [["q", "a b&c=d/e?f#g+h%"]],
      query: "?q=a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25",
    },
    { name: "Chinese and emoji are UTF-8 percent-encoded", entries: [["q", "标题😀"]], query: "?q=%E6%A0%87%E9%A2%98%F0%9F%98%80" },
    { name: "keys are encoded too", entries: [["a b", "1"]], query: "?a%20b=1" },
    { name: "order of entries is kept", entries: [["z", "1"], ["a", "2"]], query: "?z=1&a=2" },
    {
      name: "present values: 0 and false are kept as text, null and empty text dropped",
      entries: [["limit", 0], ["starred", false], ["folder_id", null], ["kind", ""], ["q", "x"]],
      keep: isPresent,
      query: "?limit=0&starred=false&q=x",
    },
    {
      name: "present values: an array is written as its text",
      entries: [["ids", ["a", "b c"]]],
      keep: isPresent,
      query: "?ids=a%2Cb%20c",
    },
    {
      name: "defined values: only undefined and empty text are dropped",
      entries: [["a", undefined], ["b", ""], ["c", null], ["d", 0], ["e", false]],
      keep: isDefined,
      query: "?c=null&d=0&e=false",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(buildQuery(c.entries, c.keep ?? isSet)).toBe(c.query);
    });
  }

  it("takes an object's entries in their order", () => {
    expect(buildQuery({ page: 2, size: 0, q: "猫" })).toBe("?page=2&q=%E7%8C%AB");
  });
});
