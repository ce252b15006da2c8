import { describe, expect, it } from "vitest";
import { changeType, failurePolicy, failurePolicyText, inputProblems, newInput, parseOptions, saveInputs, templatedNumber } from "./settings";
import { doc, node, wire } from "./fixture.test-data";

describe("number fields with references", () => {
  it.each([
    ["1", 1],
    ["1.", "1."],
    ["1.5", 1.5],
    ["-2", -2],
    ["{{input.n}}", "{{input.n}}"],
    ["", undefined],
    ["Infinity", "Infinity"],
  ])("%j is stored as %j", (text, value) => {
    expect(templatedNumber(text)).toEqual(value);
  });
});

describe("failure policy", () => {
  it.each([
    [0, false, undefined, null],
    [2, false, { retry: 2, stop_run: false }, "失败重试 2 次，还是失败就跳过这一项"],
    [0, true, { retry: 0, stop_run: true }, "还是失败就停止整次运行"],
  ])("retry %i, stop %s", (retry, stop, stored, text) => {
    expect(failurePolicy(retry, stop)).toEqual(stored);
    expect(failurePolicyText(stored)).toBe(text);
  });
});

describe("flow inputs", () => {
  it("checks keys, repeats, options and ranges", () => {
    expect(
      inputProblems([
        { key: "a-b", type: "text" },
        { key: "x", type: "text" },
        { key: "x", type: "text" },
        { key: "s", type: "select", options: [] },
        { key: "m", type: "select", options_from: "video_models" },
        { key: "n", type: "number", min: 5, max: 1 },
      ]),
    ).toEqual(["键名只能用字母、数字、下划线", "键名重复了", "键名重复了", "还没有选项", null, "最小比最大还大"]);
  });

  it("a new input takes the first free key from the count + 1", () => {
    expect(newInput([{ key: "input2", type: "text" }, { key: "a", type: "text" }])).toEqual({ key: "input3", label: "输入 3", type: "text" });
  });

  it("changing the type keeps only the common members", () => {
    expect(changeType({ key: "k", label: "图", type: "text", default: "x", required: true }, "group")).toEqual({
      key: "k",
      label: "图",
      type: "group",
      required: true,
      source: "both",
      accept: ["image"],
    });
  });

  it("options are trimmed, without empty lines or repeats", () => {
    expect(parseOptions(" 竖屏 \n\n横屏\n竖屏")).toEqual(["竖屏", "横屏"]);
  });

  it("saving a renamed key moves the start node's wires and every reference; wires of removed keys go", () => {
    const d = doc(
      [node("n1", "start"), node("n3", "write", { params: { prompt: "{{ input.topic }}/{{input.topic|index}}/{{input.other}}" } })],
      [wire("n1.topic", "n3.topic"), wire("n1.gone", "n3.when")],
      [
        { key: "topic", type: "text" },
        { key: "gone", type: "text" },
      ],
    );
    const out = saveInputs(d, [{ input: { key: "subject", type: "text", description: "" }, original: "topic" }], "简介");
    expect(out.inputs).toEqual([{ key: "subject", type: "text" }]);
    expect(out.edges).toEqual([wire("n1.subject", "n3.topic")]);
    expect(out.nodes[1].params!.prompt).toBe("{{ input.subject }}/{{input.subject|index}}/{{input.other}}");
    expect(out.description).toBe("简介");
  });
});
