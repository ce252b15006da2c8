import { describe, expect, it } from "vitest";
import { type InputValue, checkInputs, defaultValue, fixedRunInputs, initialValue, readmit, runInputs } from "./runInputs";
import type { InputSpec } from "./types";

const input = (type: string, extra: Partial<InputSpec> = {}): InputSpec => ({ key: "k", type, ...extra });

describe("initial values", () => {
  const catalog = { voices: [{ value: "female" }, { value: "male" }] };
  it.each<[string, InputSpec, unknown, InputValue]>([
    ["a number stored for a text input falls back to the default", input("text", { default: "你好" }), 42, "你好"],
    ["a stored text is kept", input("text", { default: "你好" }), "再见", "再见"],
    ["a text stored for a number falls back to the default", input("number", { default: 3 }), "三", 3],
    ["a number without default starts empty", input("number"), undefined, ""],
    ["a bool defaults to false unless its default is true", input("bool", { default: "yes" }), undefined, false],
    ["a stored bool is kept", input("bool", { default: true }), false, false],
    ["a select takes its default when offered", input("select", { options: ["a", "b"], default: "b" }), undefined, "b"],
    ["a select's default not offered gives the first option", input("select", { options: ["a", "b"], default: "z" }), undefined, "a"],
    ["a stored option no longer offered falls back", input("select", { options: ["a", "b"], default: "b" }), "c", "b"],
    ["a select from the catalog starts automatic", input("select", { options_from: "voices", default: "male" }), undefined, ""],
    ["a catalog option still offered is kept", input("select", { options_from: "voices" }), "male", "male"],
    ["a catalog option no longer offered becomes automatic", input("select", { options_from: "voices" }), "robot", ""],
    ["media start empty", input("video"), undefined, []],
    ["stored media keep paths and assets, bare ids as assets", input("group"), ["/a.mp4", { asset: "ast_1" }, "ast_2"], ["/a.mp4", { asset: "ast_1" }, { asset: "ast_2" }]],
    ["a media list with a wrong entry falls back", input("image"), ["/a.png", 7], []],
    ["a text stored for media falls back", input("image"), "/a.png", []],
  ])("%s", (_name, spec, stored, expected) => {
    expect(initialValue(spec, stored, catalog)).toEqual(expected);
  });

  it("defaults of a select without options are empty", () => {
    expect(defaultValue(input("select"))).toBe("");
  });
});

describe("checks", () => {
  it.each<[string, InputSpec, InputValue, string | undefined]>([
    ["a required empty list", input("group", { required: true }), [], "必填"],
    ["an optional empty list", input("group"), [], undefined],
    ["a required empty number", input("number", { required: true }), "", "必填"],
    ["an optional empty number", input("number"), "", undefined],
    ["not a number", input("number"), "12a", "要填数字"],
    ["below min", input("number", { min: 1 }), 0, "不能小于 1"],
    ["above max", input("number", { max: 10 }), "11", "不能大于 10"],
    ["within the bounds", input("number", { min: 1, max: 10 }), "10", undefined],
    ["a required blank text", input("text", { required: true }), "   ", "必填"],
    ["a required text", input("text", { required: true }), "标题", undefined],
  ])("%s", (_name, spec, value, expected) => {
    expect(checkInputs([spec], { k: value }).k).toBe(expected);
  });
});

describe("run inputs", () => {
  it("sends media, numbers, bools and texts, and leaves empty values out", () => {
    const inputs = [input("group", { key: "clips" }), input("number", { key: "n" }), input("number", { key: "m" }), input("bool", { key: "b" }), input("text", { key: "t" }), input("text", { key: "e" }), input("image", { key: "none" })];
    const values: Record<string, InputValue> = { clips: ["/a.mp4", { asset: "ast_1" }], n: "2.5", m: "", b: false, t: "标题", e: " ", none: [] };
    expect(runInputs(inputs, values)).toEqual({ clips: ["/a.mp4", { asset: "ast_1" }], n: 2.5, b: false, t: "标题" });
  });

  it("admitting again drops deleted files and assets that are gone or not ready", () => {
    const inputs = [input("group", { key: "g" }), input("text", { key: "t" })];
    const values: Record<string, InputValue> = { g: ["/kept.mp4", "/deleted.mp4", { asset: "ast_ready" }, { asset: "ast_busy" }], t: "/deleted.mp4" };
    expect(readmit(inputs, values, new Set(["/kept.mp4"]), new Set(["ast_ready"]))).toEqual({ g: ["/kept.mp4", { asset: "ast_ready" }], t: "/deleted.mp4" });
  });
});

describe("fixed inputs", () => {
  const inputs: InputSpec[] = [
    { key: "topic", type: "text", required: true },
    { key: "clips", type: "group", required: true },
    { key: "count", type: "number", min: 1 },
  ];
  const stored = (values: Record<string, InputValue>) => ({ values, knowledge: ["kb_1"], skills: [] });
  it.each<[string, ReturnType<typeof stored> | null, boolean]>([
    ["complete inputs are sent as stored", stored({ topic: "新品", clips: ["/a.mp4"], count: 2 }), true],
    ["an optional input may be empty", stored({ topic: "新品", clips: [{ asset: "ast_1" }], count: "" }), true],
    ["a required text left empty", stored({ topic: " ", clips: ["/a.mp4"] }), false],
    ["a required group left empty", stored({ topic: "新品", clips: [] }), false],
    ["a required input never entered", stored({ clips: ["/a.mp4"] }), false],
    ["a value of the wrong type counts as its default", stored({ topic: 7 as unknown as InputValue, clips: ["/a.mp4"] }), false],
    ["a number out of range", stored({ topic: "新品", clips: ["/a.mp4"], count: 0 }), false],
    ["nothing stored", null, false],
  ])("%s", (_name, s, complete) => {
    expect(fixedRunInputs(s, inputs)).toBe(complete ? s : null);
  });
});
