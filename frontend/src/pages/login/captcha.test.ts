// Which captcha addresses a deployment may name.
import { describe, expect, it } from "vitest";
import { captchaSdkUrl } from "./captcha";

describe("captcha script address", () => {
  const cases: [unknown, string | null][] = [
    ["https://o.alicdn.com/captcha-frontend/aliyunCaptcha/AliyunCaptcha.js", "https://o.alicdn.com/captcha-frontend/aliyunCaptcha/AliyunCaptcha.js"],
    [" https://x.aliyuncs.com/sdk.js ", "https://x.aliyuncs.com/sdk.js"],
    ["http://o.alicdn.com/sdk.js", null],
    ["https://evil.example/alicdn.com.js", null],
    ["https://alicdn.com.evil.example/sdk.js", null],
    ["", null],
    [undefined, null],
  ];
  for (const [setting, url] of cases) it(`${JSON.stringify(setting)}`, () => expect(captchaSdkUrl(setting)).toBe(url));
});
