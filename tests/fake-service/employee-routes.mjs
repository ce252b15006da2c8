// Built-in answers for AI employees, their platforms and regions, the WeChat
// sign-in of an employee, the cloud browser's desktop session and the
// automations: employees carry capability objects whose secret parameters
// come back as "•••", the WeChat sign-in moves through its states, and
// automations carry their trigger text and stored view.
//
// Tests change behaviour through the service's `state`:
//   state.weixinLogins   Map loginId → { status, message } (a sign-in's next answers)
//   state.desktopAnswer  async (offerSdp, ctx) → answer SDP for POST …/desktop
//                        (without it the answer is a placeholder description)
import { notFound } from "./routes.mjs";

const now = () => new Date().toISOString();
const SECRET = "•••";

/** Platform records as the service sends them (a few of the catalog). */
export const PLATFORMS = [
  { code: "xiaohongshu", name: "小红书", category: "cloud_account", transport: "browser", sort_order: 1, start_url: "https://www.xiaohongshu.com" },
  { code: "douyin", name: "抖音", category: "cloud_account", transport: "browser", sort_order: 0, start_url: "https://www.douyin.com" },
  { code: "toutiao", name: "今日头条", category: "cloud_account", transport: "browser", sort_order: 2 },
  { code: "weixin_bot", name: "微信 ClawBot", category: "office", transport: "weixin", sort_order: 0 },
  {
    code: "feishu",
    name: "飞书",
    category: "office",
    transport: "http",
    icon: "kavro:feishu",
    sort_order: 1,
    credential_schema: [
      { key: "app_id", label: "App ID", required: true },
      { key: "app_secret", label: "App Secret", required: true, secret: true },
    ],
    tools: [{ name: "feishu_me" }],
  },
  {
    code: "database",
    name: "只读数据库",
    category: "custom",
    transport: "database",
    credential_schema: [{ key: "dsn", label: "连接串", placeholder: "postgres://…", secret: true, required: true }],
  },
  { code: "retired", name: "已下线", category: "custom", transport: "http", enabled: false },
];

const platformOf = (code) => PLATFORMS.find((p) => p.code === code);
const secretKeys = (code) => new Set((platformOf(code)?.credential_schema ?? []).filter((f) => f.secret).map((f) => f.key));

/** A capability as sent, from the stored parameters (secrets masked). */
function capabilityOf(code, params = {}, extra = {}) {
  const p = platformOf(code) ?? { code, name: code, category: "custom", transport: "http" };
  const secrets = secretKeys(code);
  const shown = Object.fromEntries(Object.entries(params).map(([k, v]) => [k, secrets.has(k) ? SECRET : v]));
  const missing = (p.credential_schema ?? []).filter((f) => f.required && !params[f.key]).map((f) => f.key);
  return {
    platform_id: `plt_${code}`,
    platform_code: code,
    platform_name: p.name,
    icon: p.icon ?? "",
    transport: p.transport,
    category: p.category,
    login_name: p.transport === "browser" ? "" : undefined,
    params: shown,
    logged_in: p.transport === "browser" || p.transport === "weixin" ? false : undefined,
    missing_params: missing,
    error: "",
    ...extra,
  };
}

export const EMPLOYEE_SEED = [
  {
    id: "emp_demo",
    name: "小柯",
    avatar: "",
    status: "normal",
    category: "cloud_account",
    region: "华东",
    capabilities: [capabilityOf("xiaohongshu", {}, { login_name: "kavro_demo", logged_in: true })],
    browser: { snapshot_id: "snap_demo", status: "ok", health_score: 92, last_active_at: "2026-12-12T09:00:00Z" },
    skill_ids: [],
    updated_at: "2026-12-12T09:00:00Z",
    projects: [{ id: "prj_demo", name: "小红书新品推广" }],
    project_id: "prj_demo",
    busy: false,
    tools: [],
  },
];

/** A new employee from a create body. */
export function makeEmployee(body) {
  const caps = Array.isArray(body.capabilities) ? body.capabilities : [];
  const hasBrowser = caps.some((c) => platformOf(c.platform_code)?.transport === "browser") || body.category === "cloud_account";
  return {
    name: body.name ?? "",
    avatar: "",
    status: "normal",
    category: body.category ?? "custom",
    region: body.region ?? "",
    capabilities: caps.map((c) => capabilityOf(c.platform_code, c.params ?? {})),
    stored: Object.fromEntries(caps.map((c) => [c.platform_code, c.params ?? {}])),
    browser: hasBrowser ? { snapshot_id: `snap_${Math.random().toString(36).slice(2, 8)}`, status: "ok", health_score: 100, last_active_at: null } : null,
    skill_ids: body.skill_ids ?? [],
    updated_at: now(),
    projects: [],
    project_id: null,
    busy: false,
    tools: [],
  };
}

/** The employee as sent: without the stored secrets. */
const sent = (e) => {
  if (!e) return e;
  const { stored: _stored, ...rest } = e;
  return rest;
};

export const AUTOMATION_SEED = [
  {
    id: "aut_demo",
    name: "每日早报",
    trigger: "schedule",
    trigger_text: "每天 09:00",
    skills: [],
    employees: [{ id: "emp_demo", name: "小柯" }],
    event_stale: false,
    deliver: null,
    step_titles: ["收集资讯", "写早报"],
    enabled: true,
    running: false,
    step: 0,
    last_run: { status: "ok", started_at: "2026-12-12T01:00:00Z", summary: "早报已发出" },
    next_run_at: "2026-12-14T01:00:00Z",
    week_runs: 3,
    day_runs: [0, 1, 1, 0, 0, 1, 0],
    runs: [{ id: "arun_1", started_at: "2026-12-12T01:00:00Z", finished_at: "2026-12-12T01:01:05Z", status: "ok", summary: "早报已发出" }],
    project_id: "prj_demo",
    project_name: "小红书新品推广",
    disabled_reason: "",
    view: {
      request: "每天早上汇总行业资讯",
      brief: "",
      schedule: { mode: "daily", time: "09:00" },
      event: null,
      step_titles: ["收集资讯", "写早报"],
      skill_ids: [],
      deliver: null,
      session_id: "ses_prj_demo",
    },
  },
];

const WEEKDAYS = ["周一", "周二", "周三", "周四", "周五", "周六", "周日"];

function scheduleText(s) {
  if (!s) return "";
  if (s.mode === "weekly") return `每${WEEKDAYS[s.weekday] ?? "周一"} ${s.time}`;
  if (s.mode === "interval") return `每 ${s.minutes} 分钟${s.window ? ` · ${s.window.start}–${s.window.end}` : ""}`;
  return `每天 ${s.time}`;
}

/** A new or changed automation from a save body. */
export function makeAutomation(body, old = {}) {
  const view = { ...(old.view ?? {}) };
  for (const k of ["schedule", "event", "skill_ids", "deliver", "request", "brief"]) if (k in body) view[k] = body[k];
  if ("steps" in body) view.step_titles = body.steps;
  const trigger = body.trigger ?? old.trigger ?? "schedule";
  return {
    skills: [],
    employees: [],
    event_stale: false,
    running: false,
    step: 0,
    last_run: null,
    next_run_at: null,
    week_runs: 0,
    day_runs: [0, 0, 0, 0, 0, 0, 0],
    runs: [],
    disabled_reason: "",
    ...old,
    ...("name" in body ? { name: body.name } : {}),
    ...("enabled" in body ? { enabled: body.enabled } : {}),
    ...("project_id" in body ? { project_id: body.project_id } : {}),
    trigger,
    trigger_text: trigger === "event" ? (view.event?.kind ?? "") : scheduleText(view.schedule),
    deliver: view.deliver ?? null,
    step_titles: view.step_titles ?? [],
    view,
  };
}

export const EVENT_CATALOG = {
  system: [{ kind: "task.finished", label: "任务完成", fields: [{ key: "status", label: "结果" }], open_fields: false }],
  employees: [],
};

/**
 * Routes placed before the collections' own: lists by task, creation and
 * changes that keep secrets out of answers, capabilities, task membership,
 * the WeChat sign-in and the desktop session.
 */
export function employeeRoutes(employees, automations) {
  const byId = (ctx) => employees.items.get(ctx.params.id);
  const logins = (ctx) => (ctx.state.weixinLogins ??= new Map());
  let loginCounter = 0;
  const withEmployee = (fn) => (ctx) => {
    const e = byId(ctx);
    return e ? fn(e, ctx) : notFound();
  };
  const touch = (e) => {
    e.updated_at = now();
    return sent(e);
  };
  return [
    [
      "GET",
      "/api/employees",
      (ctx) => {
        const project = ctx.query.get("project_id");
        const all = [...employees.items.values()];
        const shown = project ? all.filter((e) => (e.projects ?? []).some((p) => p.id === project) || e.project_id === project) : all;
        return { employees: shown.map(sent) };
      },
    ],
    ["GET", "/api/employees/quota", () => ({ used: employees.items.size, limit: 5 })],
    ["GET", "/api/employees/:id", withEmployee((e) => sent(e))],
    [
      "POST",
      "/api/employees",
      (ctx) => {
        const id = `emp_${(employees.items.size + 1).toString(36)}${Date.now().toString(36).slice(-4)}`;
        const e = { id, created_at: now(), ...makeEmployee(ctx.json ?? {}) };
        employees.items.set(id, e);
        return sent(e);
      },
    ],
    [
      "PATCH",
      "/api/employees/:id",
      withEmployee((e, ctx) => {
        const body = ctx.json ?? {};
        for (const k of ["name", "status", "region", "skill_ids"]) if (k in body) e[k] = body[k];
        if (body.params && typeof body.params === "object") {
          e.stored ??= {};
          for (const [code, values] of Object.entries(body.params)) {
            e.stored[code] = { ...(e.stored[code] ?? {}), ...values };
            e.capabilities = e.capabilities.map((c) => (c.platform_code === code ? { ...c, ...capabilityOf(code, e.stored[code], { login_name: c.login_name, logged_in: c.logged_in }) } : c));
          }
        }
        return touch(e);
      }),
    ],
    [
      "POST",
      "/api/employees/:id/capabilities",
      withEmployee((e, ctx) => {
        const code = ctx.json?.platform_code;
        e.stored = { ...(e.stored ?? {}), [code]: ctx.json?.params ?? {} };
        e.capabilities = [...e.capabilities, capabilityOf(code, ctx.json?.params ?? {})];
        return touch(e);
      }),
    ],
    [
      "DELETE",
      "/api/employees/:id/capabilities/:cap",
      withEmployee((e, ctx) => {
        e.capabilities = e.capabilities.filter((c) => c.platform_code !== ctx.params.cap);
        return touch(e);
      }),
    ],
    [
      "POST",
      "/api/employees/:id/logins",
      withEmployee((e, ctx) => {
        e.capabilities = e.capabilities.map((c) => (c.platform_code === ctx.json?.platform_code ? { ...c, login_name: ctx.json?.login_name } : c));
        return touch(e);
      }),
    ],
    [
      "PUT",
      "/api/employees/:id/project",
      withEmployee((e, ctx) => {
        const id = ctx.json?.project_id;
        if (!(e.projects ?? []).some((p) => p.id === id)) e.projects = [...(e.projects ?? []), { id, name: "" }];
        if (ctx.json?.current) {
          const wx = e.capabilities.find((c) => c.transport === "weixin");
          if (wx) wx.params = { ...wx.params, project_id: id };
        }
        return { employee_id: e.id, project_id: id };
      }),
    ],
    [
      "DELETE",
      "/api/employees/:id/project",
      withEmployee((e, ctx) => {
        const id = ctx.query.get("project_id");
        e.projects = (e.projects ?? []).filter((p) => p.id !== id);
        if (e.project_id === id) e.project_id = null;
        return { status: 204 };
      }),
    ],
    [
      "POST",
      "/api/employees/:id/weixin/login",
      (ctx) => {
        const id = `wxl_${++loginCounter}`;
        logins(ctx).set(id, { status: "wait", message: "" });
        return { id, status: "wait", qr: `https://weixin.example/qr/${id}`, message: "" };
      },
    ],
    [
      "GET",
      "/api/employees/:id/weixin/login/:login",
      (ctx) => {
        const l = logins(ctx).get(ctx.params.login) ?? { status: "wait", message: "" };
        return { id: ctx.params.login, status: l.status, qr: `https://weixin.example/qr/${ctx.params.login}`, message: l.message ?? "" };
      },
    ],
    [
      "POST",
      "/api/employees/:id/weixin/login/:login/code",
      (ctx) => {
        logins(ctx).set(ctx.params.login, { status: "done", message: "" });
        return { id: ctx.params.login, status: "done", qr: "", message: "" };
      },
    ],
    ["GET", "/api/platforms", () => ({ platforms: PLATFORMS })],
    [
      "GET",
      "/api/regions",
      () => ({
        regions: [
          { name: "华东", load: 0.6 },
          { name: "华南", load: 0.2 },
        ],
        suggested: "华东",
      }),
    ],
    [
      "POST",
      "/api/snapshots/:id/desktop",
      async (ctx) => ({ sdp: ctx.state.desktopAnswer ? await ctx.state.desktopAnswer(ctx.json?.sdp ?? "", ctx) : "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n" }),
    ],
    [
      "POST",
      "/api/automations",
      (ctx) => {
        const id = `aut_${Date.now().toString(36)}${(automations.items.size + 1).toString(36)}`;
        const a = { id, created_at: now(), ...makeAutomation(ctx.json ?? {}) };
        automations.items.set(id, a);
        return a;
      },
    ],
    [
      "PATCH",
      "/api/automations/:id",
      (ctx) => {
        const old = automations.items.get(ctx.params.id);
        if (!old) return notFound();
        const a = makeAutomation(ctx.json ?? {}, old);
        automations.items.set(old.id, a);
        return a;
      },
    ],
    [
      "GET",
      "/api/events/catalog",
      () => {
        const withEvents = [...employees.items.values()].filter((e) => e.capabilities.some((c) => c.transport === "weixin"));
        return {
          ...EVENT_CATALOG,
          employees: withEvents.map((e) => ({
            id: e.id,
            name: e.name,
            events: [{ kind: "weixin_bot.message", label: "收到微信消息", fields: [{ key: "text", label: "消息内容" }], open_fields: false }],
          })),
        };
      },
    ],
  ];
}
