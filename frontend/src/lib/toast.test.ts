import { describe, expect, it } from "vitest";
import { ApiError } from "./errors";
import { failureTone } from "./toast";

describe("failureTone", () => {
  const cases: { name: string; error: unknown; tone: "warning" | "error" }[] = [
    { name: "402 payment needed is a warning", error: new ApiError(402, "积分不足"), tone: "warning" },
    { name: "403 forbidden is a warning", error: new ApiError(403, "无权操作"), tone: "warning" },
    { name: "409 conflict is a warning", error: new ApiError(409, "名称已存在"), tone: "warning" },
    { name: "413 too large is a warning", error: new ApiError(413, "文件过大"), tone: "warning" },
    { name: "429 too many is a warning", error: new ApiError(429, "请求过于频繁"), tone: "warning" },
    { name: "400 is an error", error: new ApiError(400, "参数错误"), tone: "error" },
    { name: "a network failure is an error", error: new ApiError(0, "网络连接失败，请检查网络", "network"), tone: "error" },
    { name: "500 is an error", error: new ApiError(500, "服务暂时不可用，请稍后再试"), tone: "error" },
    { name: "a native failure text is an error", error: "路径不存在", tone: "error" },
    { name: "an object with status 429 that is no ApiError is an error", error: { status: 429, message: "x" }, tone: "error" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(failureTone(c.error)).toBe(c.tone);
    });
  }
});
