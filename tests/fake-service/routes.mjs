// Built-in answers of the fake service: plausible records for the endpoints
// the front end calls. A route is [method, pattern, handler]; `:name` segments
// match one path segment and arrive in ctx.params. A handler returns a reply
// (see server.mjs) or a plain object, which becomes a 200 JSON answer.

const now = () => new Date().toISOString();

export function unauthorized() {
  return { status: 401, body: { error: "未登录", code: "unauthorized" } };
}

export function notFound(what = "资源") {
  return { status: 404, body: { error: `${what}不存在`, code: "not_found" } };
}

export function badRequest(message) {
  return { status: 400, body: { error: message, code: "bad_request" } };
}

/** Wraps a handler so that it runs only for a signed-in caller. */
export function authed(handler) {
  return (ctx) => (ctx.user ? handler(ctx) : unauthorized());
}

/** The stand-in for the service's own sign-in page of browser mode: it signs in and returns to "/". */
const SIGN_IN_PAGE = `<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8"><title>登录</title></head>
<body>
<form id="f">
  <input id="phone" aria-label="手机号" value="13800000000">
  <input id="code" aria-label="验证码" value="1234">
  <button type="submit">登录</button>
  <p id="error" role="alert"></p>
</form>
<script>
document.getElementById("f").addEventListener("submit", async (e) => {
  e.preventDefault();
  const body = JSON.stringify({ phone: document.getElementById("phone").value, code: document.getElementById("code").value, invite_code: "" });
  const r = await fetch("/api/auth/login", { method: "POST", headers: { "Content-Type": "application/json" }, body });
  const answer = await r.json();
  if (!r.ok) { document.getElementById("error").textContent = answer.error; return; }
  localStorage.setItem("kavro.web.auth", JSON.stringify(answer));
  location.replace("/");
});
</script>
</body></html>`;

/**
 * A stand-in for the captcha provider's web SDK. \`mode\` says how every
 * verification ends: "verify" passes with a parameter the fake send-code
 * accepts, "fail" rejects, "error" breaks, "close" closes the pop-up.
 */
export function captchaStub(mode) {
  return `(function () {
  var MODE = ${JSON.stringify(mode)};
  window.initAliyunCaptcha = function (options) {
    window.__captchaOptions = options;
    var instance = {
      show: function () {
        window.__captchaShown = (window.__captchaShown || 0) + 1;
        setTimeout(function () {
          if (MODE === "verify") {
            options.captchaVerifyCallback("${CAPTCHA_PASS}").then(function (r) { options.onBizResultCallback(r.bizResult); });
          } else if (MODE === "fail") options.onFail();
          else if (MODE === "error") options.onError({ code: "stub_error" });
          else options.onClose();
        }, 20);
      },
    };
    options.getInstance(instance);
  };
})();`;
}

export const CAPTCHA_PASS = "captcha-pass";

export function defaultRoutes(state) {
  const lastSent = new Map(); // phone → time of the last code sent
  return [
    // A page of the stand-in desktop shell (it sets the cookie) gets the front end's own sign-in page instead.
    [
      "GET",
      "/login",
      (ctx) =>
        /(^|;\s*)kavro_shell=1(;|$)/.test(String(ctx.req.headers.cookie ?? ""))
          ? null
          : { headers: { "Content-Type": "text/html; charset=utf-8" }, body: SIGN_IN_PAGE },
    ],
    [
      "GET",
      "/api/auth/captcha-config",
      () => {
        const { enabled, scene_id, region, prefix } = state.captcha;
        return { enabled, scene_id, region, prefix };
      },
    ],
    // The captcha SDK stand-in in its configured mode, a missing one and one that never finishes loading.
    ["GET", "/captcha/sdk.js", () => ({ headers: { "Content-Type": "text/javascript" }, body: captchaStub(state.captcha.stub) })],
    ["GET", "/captcha/hang.js", () => ({ headers: { "Content-Type": "text/javascript" }, chunks: [{ text: "// loading" }], hang: true })],
    ["GET", "/api/auth/oauth-config", () => ({ ...state.oauthClients })],
    [
      "POST",
      "/api/auth/send-code",
      (ctx) => {
        const phone = String(ctx.json?.phone ?? "");
        if (!/^1\d{10}$/.test(phone)) return badRequest("手机号格式不正确");
        if (state.captcha.enabled && ctx.json?.captcha_verify_param !== CAPTCHA_PASS) return badRequest("人机验证未通过，请重试");
        const since = (Date.now() - (lastSent.get(phone) ?? -Infinity)) / 1000;
        if (since < 60) {
          return { status: 429, body: { error: "发送太频繁，请稍后再试", code: "too_many_requests", retry_after: 60 - since } };
        }
        lastSent.set(phone, Date.now());
        return { cooldown_sec: 60 };
      },
    ],
    [
      "POST",
      "/api/auth/login",
      (ctx) => {
        const phone = String(ctx.json?.phone ?? "");
        const code = String(ctx.json?.code ?? "");
        if (!/^1\d{10}$/.test(phone)) return badRequest("手机号格式不正确");
        if (!/^\d{4,6}$/.test(code)) return { status: 401, body: { error: "验证码错误", code: "invalid_code" } };
        return state.signIn({ phone });
      },
    ],
    [
      "POST",
      "/api/auth/login-subaccount",
      (ctx) => {
        const phone = String(ctx.json?.phone ?? "");
        const username = String(ctx.json?.username ?? "");
        if (!username || !ctx.json?.password) return { status: 401, body: { error: "账号或密码错误", code: "invalid_credentials" } };
        return state.signIn({ phone, username, parent_user_id: state.userFor(phone).id });
      },
    ],
    [
      "POST",
      "/api/auth/refresh",
      (ctx) => {
        const renewed = state.refresh(String(ctx.json?.refresh_token ?? ""));
        return renewed ?? { status: 401, body: { error: "登录已过期，请重新登录", code: "invalid_refresh_token" } };
      },
    ],
    [
      "POST",
      "/api/auth/logout",
      (ctx) => {
        state.revokeRefresh(String(ctx.json?.refresh_token ?? ""));
        return { status: 204 };
      },
    ],
    ["GET", "/api/auth/me", authed((ctx) => ({ user: ctx.user }))],
    [
      "PUT",
      "/api/auth/me/avatar",
      authed((ctx) => {
        if (ctx.size === 0) return badRequest("图片为空");
        ctx.user.avatar = `/files/avatars/${ctx.user.id}.png`;
        return { user: ctx.user };
      }),
    ],
    [
      "POST",
      "/api/auth/oauth/:provider/login",
      (ctx) => {
        const code = String(ctx.json?.code ?? "");
        if (!code) return badRequest("授权码为空");
        // A code starting with "bind" stands for a platform account not yet bound to a phone.
        if (code.startsWith("bind")) {
          return { status: "need_bind", bind_token: `bind_${ctx.params.provider}_${code}`, nickname: "新朋友", avatar: "" };
        }
        return { status: "ok", ...state.signIn({ phone: "13900000000" }) };
      },
    ],
    [
      "POST",
      "/api/auth/oauth/:provider/bind-phone",
      (ctx) => {
        const phone = String(ctx.json?.phone ?? "");
        if (!ctx.json?.bind_token) return badRequest("绑定已失效，请重新授权");
        if (!/^1\d{10}$/.test(phone)) return badRequest("手机号格式不正确");
        return state.signIn({ phone });
      },
    ],
    [
      "PATCH",
      "/api/auth/me",
      authed((ctx) => {
        if (typeof ctx.json?.display_name === "string") ctx.user.display_name = ctx.json.display_name;
        return { user: ctx.user };
      }),
    ],
    [
      "GET",
      "/api/events/stream",
      authed(() => ({ events: [{ event: "hello", data: { at: now() } }], hang: true })),
    ],
  ];
}
