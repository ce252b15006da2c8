import { describe, expect, it } from "vitest";
import { askOf, canAnswer, composeAnswer, pastedName, splitAttachments, turnCredits, withAttachments } from "./message";

describe("attachment lists in message texts", () => {
  const a = [
    { name: "清单.txt", assetId: "ast_1" },
    { name: "封面.png", assetId: "ast_2" },
  ];
  const cases: { name: string; text: string; list: typeof a; content: string }[] = [
    { name: "text and list", text: "看看这些", list: a, content: "看看这些\n\n附件：清单.txt（asset:ast_1）、封面.png（asset:ast_2）" },
    { name: "the list alone", text: "", list: a.slice(0, 1), content: "附件：清单.txt（asset:ast_1）" },
    { name: "no attachments", text: "只有字", list: [], content: "只有字" },
  ];
  for (const c of cases) {
    it(`${c.name} round-trips`, () => {
      expect(withAttachments(c.text, c.list)).toBe(c.content);
      expect(splitAttachments(c.content)).toEqual({ text: c.text, attachments: c.list });
    });
  }
  it("a last line that only starts like a list stays text", () => {
    expect(splitAttachments("说明\n附件：稍后发你")).toEqual({ text: "说明\n附件：稍后发你", attachments: [] });
  });
});

describe("ask forms", () => {
  it("drops questions without text and options without a label; nothing left gives null", () => {
    expect(askOf({ questions: [{ question: 1 }, { options: [] }] })).toBeNull();
    expect(askOf({ questions: [{ question: "哪个？", options: [{ label: "甲", description: "第一个" }, { label: 2 }, "乙"] }], media: true, employee_id: "e1" })).toEqual({
      questions: [{ question: "哪个？", multi: false, options: [{ label: "甲", description: "第一个" }] }],
      employee_id: "e1",
      media: true,
    });
  });

  const two = askOf({
    questions: [
      { question: "平台？", multi: true, options: [{ label: "小红书" }, { label: "抖音" }] },
      { question: "时间？", options: [{ label: "早上" }] },
    ],
  })!;
  const one = askOf({ questions: [{ question: "平台？", options: [{ label: "小红书" }] }] })!;
  const cases: { name: string; form: typeof two; selected: string[][]; free: string; can: boolean; answer: string }[] = [
    { name: "every question answered", form: two, selected: [["小红书", "抖音"], ["早上"]], free: "", can: true, answer: "平台？：小红书、抖音\n时间？：早上" },
    { name: "a question left open", form: two, selected: [["小红书"], []], free: "", can: false, answer: "平台？：小红书" },
    { name: "selections and free text", form: two, selected: [["抖音"], ["早上"]], free: " 尽快 ", can: true, answer: "平台？：抖音\n时间？：早上\n尽快" },
    { name: "free text alone is sent as it is", form: two, selected: [[], []], free: "都行", can: true, answer: "都行" },
    { name: "the one-click form needs free text for the button", form: one, selected: [["小红书"]], free: "", can: false, answer: "平台？：小红书" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(canAnswer(c.form, c.selected, c.free)).toBe(c.can);
      expect(composeAnswer(c.form, c.selected, c.free)).toBe(c.answer);
    });
  }
});

describe("turnCredits", () => {
  const cases: { values: (number | undefined)[]; total: number | undefined }[] = [
    { values: [], total: undefined },
    { values: [undefined], total: undefined },
    { values: [0.5, 1.2, 2], total: 2 },
    { values: [0.5, 1.2, 0.3, 0.9], total: 2.1 },
    { values: [1, undefined, 1, 0.2], total: 1.2 },
  ];
  for (const c of cases) {
    it(`${JSON.stringify(c.values)} costs ${c.total}`, () => {
      const got = turnCredits(c.values);
      if (c.total === undefined) expect(got).toBeUndefined();
      else expect(got).toBeCloseTo(c.total, 10);
    });
  }
});

describe("pastedName", () => {
  const at = new Date(2026, 11, 13, 9, 5, 7);
  it.each([
    ["", "image/png", 0, 1, "粘贴图片-090507.png"],
    ["image.PNG", "image/png", 0, 1, "粘贴图片-090507.png"],
    ["image.jpeg", "image/jpeg", 1, 2, "粘贴图片-090507-2.jpg"],
    ["image.webp", "image/webp", 0, 3, "粘贴图片-090507-1.webp"],
    ["截图 2026.png", "image/png", 0, 1, "截图 2026.png"],
    ["image.bmp", "image/bmp", 0, 1, "image.bmp"],
    ["", "text/plain", 0, 1, ""],
  ])("%j (%s, %i of %i) → %j", (name, type, i, n, expected) => expect(pastedName(name, type, i, n, at)).toBe(expected));
});
