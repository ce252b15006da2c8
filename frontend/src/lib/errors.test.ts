import { describe, expect, it } from "vitest";
import { ApiError, errorFromStatus, errorText } from "./errors";

describe("errorFromStatus", () => {
  const cases: { name: string; status: number; body: string; message: string; code?: string; data: object }[] = [
    { name: "502 with empty body is unavailable", status: 502, body: "", message: "服务暂时不可用，请稍后再试", code: "unavailable", data: {} },
    { name: "status 0 without message is unavailable", status: 0, body: "", message: "服务暂时不可用，请稍后再试", code: "unavailable", data: {} },
    { name: "404 with empty body names the action and status", status: 404, body: "", message: "请求失败 (404)", code: undefined, data: {} },
    { name: "service message and code are kept", status: 409, body: '{"error":"名称已存在","code":"conflict"}', message: "名称已存在", code: "conflict", data: { error: "名称已存在", code: "conflict" } },
    { name: "a 500 with a message shows the message", status: 500, body: '{"error":"生成失败"}', message: "生成失败", code: undefined, data: { error: "生成失败" } },
    { name: "503 keeps the service code when there is no message", status: 503, body: '{"code":"maintenance"}', message: "服务暂时不可用，请稍后再试", code: "maintenance", data: { code: "maintenance" } },
    { name: "an array body counts as absent", status: 400, body: '["bad"]', message: "请求失败 (400)", code: undefined, data: {} },
    { name: "a text body counts as absent", status: 500, body: "Internal Server Error", message: "服务暂时不可用，请稍后再试", code: "unavailable", data: {} },
    { name: "an empty error string is no message", status: 403, body: '{"error":"","code":"forbidden"}', message: "请求失败 (403)", code: "forbidden", data: { error: "", code: "forbidden" } },
    { name: "a non-string code is dropped", status: 422, body: '{"error":"参数错误","code":42}', message: "参数错误", code: undefined, data: { error: "参数错误", code: 42 } },
    { name: "a JSON null body counts as absent", status: 418, body: "null", message: "请求失败 (418)", code: undefined, data: {} },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const e = errorFromStatus(c.status, c.body, "请求失败");
      expect(e).toBeInstanceOf(ApiError);
      expect({ status: e.status, message: e.message, code: e.code, data: e.data }).toEqual({
        status: c.status,
        message: c.message,
        code: c.code,
        data: c.data,
      });
    });
  }

  it("uses the given action word", () => {
    expect(errorFromStatus(413, "", "上传失败").message).toBe("上传失败 (413)");
  });
});

describe("errorText", () => {
  const cases: { name: string; error: unknown; fallback?: string; text: string }[] = [
    { name: "an ApiError shows its message", error: new ApiError(400, "验证码错误"), text: "验证码错误" },
    { name: "an ApiError without message shows the fallback", error: new ApiError(400, ""), fallback: "登录失败", text: "登录失败" },
    { name: "a browser fetch failure is a network failure", error: new TypeError("Failed to fetch"), text: "网络连接失败，请检查网络" },
    { name: "a Firefox network error", error: new TypeError("NetworkError when attempting to fetch resource."), text: "网络连接失败，请检查网络" },
    { name: "a WebKit load failure", error: new TypeError("Load failed"), text: "网络连接失败，请检查网络" },
    { name: "a native transport text", error: "error sending request for url (http://x/)", text: "网络连接失败，请检查网络" },
    { name: "connection refused", error: new Error("Connection Refused"), text: "网络连接失败，请检查网络" },
    { name: "connection reset", error: "connection reset by peer", text: "网络连接失败，请检查网络" },
    { name: "timed out", error: "operation timed out", text: "网络连接失败，请检查网络" },
    { name: "timeout", error: "request timeout", text: "网络连接失败，请检查网络" },
    { name: "time out", error: "time out", text: "网络连接失败，请检查网络" },
    { name: "dns failure", error: "DNS lookup failed", text: "网络连接失败，请检查网络" },
    { name: "os error", error: "os error 111", text: "网络连接失败，请检查网络" },
    { name: "an English type error is a network failure", error: new TypeError("x is not a function"), text: "网络连接失败，请检查网络" },
    { name: "a Chinese type error is shown", error: new TypeError("参数无效"), text: "参数无效" },
    { name: "a Chinese native failure is shown unchanged", error: "路径不在授权的文件夹内", text: "路径不在授权的文件夹内" },
    { name: "an unknown English text gives the fallback", error: new Error("unexpected token"), fallback: "保存失败", text: "保存失败" },
    { name: "an empty message gives the fallback", error: new Error(""), text: "请求失败" },
    { name: "a message object is read", error: { message: "文件过大" }, text: "文件过大" },
    { name: "anything else gives the fallback", error: 42, fallback: "操作失败", text: "操作失败" },
    { name: "connection alone is not a transport text", error: "connection pool", fallback: "操作失败", text: "操作失败" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(errorText(c.error, c.fallback)).toBe(c.text);
    });
  }
});
