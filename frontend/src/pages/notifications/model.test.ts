import { describe, expect, it } from "vitest";
import { appendNew, categoryOf, dayGroupOf, groupByDay, targetOf } from "./model";

describe("notification targets", () => {
  it.each([
    [{ type: "project", id: "prj 1" }, { path: "/projects/prj%201" }],
    [{ type: "automation", id: "au_1" }, { path: "/automation", state: { open: "au_1" } }],
    [{ type: "asset", id: "ast_1" }, { path: "/assets", state: { open: "ast_1" } }],
    [{ type: "page", path: "/knowledge?base=kb_1" }, { path: "/knowledge", state: { baseId: "kb_1" } }],
    [{ type: "page", path: "/settings?tab=local" }, { path: "/settings?tab=local" }],
    [{ type: "page", path: "//evil.example/x" }, null],
    [{ type: "page", path: "https://evil.example/" }, null],
    [{ type: "announcement", id: "ann_1" }, { announcement: "ann_1" }],
    [{ type: "mystery", id: "x" }, null],
    [null, null],
  ])("%j leads to %j", (link, target) => {
    expect(targetOf(link)).toEqual(target);
  });

  it("an unknown kind is a system notice", () => {
    expect(categoryOf("weird").label).toBe("系统公告");
    expect(categoryOf("generation").label).toBe("AI 创作");
  });
});

describe("day groups", () => {
  const now = new Date(2026, 11, 13, 9, 0);
  const at = (d: number, h: number) => new Date(2026, 11, d, h, 30).toISOString();
  it("groups by local midnight and the day before it, in list order", () => {
    const items = [
      { id: "a", created_at: at(13, 8) },
      { id: "b", created_at: at(13, 0) },
      { id: "c", created_at: at(12, 23) },
      { id: "d", created_at: at(12, 0) },
      { id: "e", created_at: at(11, 23) },
      { id: "f", created_at: "不是时间" },
    ];
    expect(groupByDay(items, now).map((g) => [g.day, g.items.map((i) => i.id).join("")])).toEqual([
      ["今天", "ab"],
      ["昨天", "cd"],
      ["更早", "ef"],
    ]);
    expect(dayGroupOf(new Date(2026, 11, 13).toISOString(), now)).toBe("今天");
  });

  it("appends only items not listed yet", () => {
    expect(appendNew([{ id: "1" }, { id: "2" }], [{ id: "2" }, { id: "3" }]).map((i) => i.id)).toEqual(["1", "2", "3"]);
  });
});
