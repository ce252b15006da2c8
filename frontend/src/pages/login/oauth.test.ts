// Authorisation addresses of the outside platforms.
import { describe, expect, it } from "vitest";
import { authorizeUrl, newState } from "./oauth";

describe("authorisation addresses", () => {
  it("asks douyin for a code with the client key and the encoded redirect", () => {
    const url = new URL(authorizeUrl("douyin", "dy_key", "s1", "http://127.0.0.1:18000"));
    expect(url.protocol).toBe("https:");
    expect(Object.fromEntries(url.searchParams)).toEqual({
      client_key: "dy_key",
      response_type: "code",
      scope: "user_info",
      redirect_uri: "http://127.0.0.1:18000/auth/dy-callback",
      state: "s1",
    });
  });

  it("asks wechat for a QR sign-in and ends with the wechat fragment", () => {
    const text = authorizeUrl("wechat", "wx_app", "s2", "https://svc.example");
    expect(text).toContain("redirect_uri=https%3A%2F%2Fsvc.example%2Fauth%2Fwx-callback");
    const url = new URL(text);
    expect(url.hash).toBe("#wechat_redirect");
    expect([url.searchParams.get("appid"), url.searchParams.get("scope"), url.searchParams.get("state")]).toEqual(["wx_app", "snsapi_login", "s2"]);
  });

  it("makes states of 32 hexadecimal digits", () => {
    expect(newState()).toMatch(/^[0-9a-f]{32}$/);
    expect(newState()).not.toBe(newState());
  });
});
