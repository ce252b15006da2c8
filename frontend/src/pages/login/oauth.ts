// Sign-in through an outside platform: the authorisation address of each
// provider, opened by the shell in its own window.
import type { OAuthProvider } from "../../api/types";
import { apiBase } from "../../lib/http";

export const PROVIDERS: OAuthProvider[] = ["douyin", "wechat"];
export const PROVIDER_WORDS: Record<OAuthProvider, string> = { douyin: "抖音", wechat: "微信" };

// The providers' authorisation pages (deployment settings, with the public pages as defaults).
const PAGES: Record<OAuthProvider, string> = {
  douyin: import.meta.env.VITE_KAVRO_OAUTH_DOUYIN_PAGE || "https://open.douyin.com/platform/oauth/connect/",
  wechat: import.meta.env.VITE_KAVRO_OAUTH_WECHAT_PAGE || "https://open.weixin.qq.com/connect/qrconnect",
};

/** A fresh `state` value: a random UUID without dashes. */
export const newState = () => crypto.randomUUID().replace(/-/g, "");

export function redirectUri(provider: OAuthProvider, base = apiBase()): string {
  return `${base}/auth/${provider === "douyin" ? "dy" : "wx"}-callback`;
}

/** The authorisation address of a provider for a client id and state. */
export function authorizeUrl(provider: OAuthProvider, clientId: string, state: string, base = apiBase()): string {
  const redirect = encodeURIComponent(redirectUri(provider, base));
  const id = encodeURIComponent(clientId);
  if (provider === "douyin") {
    return `${PAGES.douyin}?client_key=${id}&response_type=code&scope=user_info&redirect_uri=${redirect}&state=${state}`;
  }
  return `${PAGES.wechat}?appid=${id}&redirect_uri=${redirect}&response_type=code&scope=snsapi_login&state=${state}#wechat_redirect`;
}
