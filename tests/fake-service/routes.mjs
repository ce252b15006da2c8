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

export function defaultRoutes(state) {
  return [
    ["GET", "/api/auth/captcha-config", () => ({ enabled: false, scene_id: "", region: "cn", prefix: "" })],
    ["GET", "/api/auth/oauth-config", () => ({})],
    [
      "POST",
      "/api/auth/send-code",
      (ctx) => {
        const phone = String(ctx.json?.phone ?? "");
        if (!/^1\d{10}$/.test(phone)) return badRequest("手机号格式不正确");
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
        if (ctx.raw.length === 0) return badRequest("图片为空");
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
