// Built-in answers for the workspace, agent, library, memory and flow
// endpoints (the knowledge ones are in knowledge-routes.mjs): small in-memory
// collections seeded with plausible records.
import { AUTOMATION_SEED, EMPLOYEE_SEED, employeeRoutes, makeEmployee } from "./employee-routes.mjs";
import { fileIdOf, flowRoutes } from "./flow-routes.mjs";
import { authed, notFound } from "./routes.mjs";

const now = () => new Date().toISOString();
let counter = 0;
const newId = (prefix) => `${prefix}_${(++counter).toString(36).padStart(4, "0")}`;

/** A named set of records with list, get, create, update and delete routes. */
function collection(prefix, listKey, seed, make = (body) => body) {
  const items = new Map(seed.map((r) => [r.id, r]));
  const itemPath = `${prefix}/:id`;
  const routes = [
    ["GET", prefix, () => ({ [listKey]: [...items.values()] })],
    [
      "POST",
      prefix,
      (ctx) => {
        const record = { id: newId(listKey.slice(0, 3)), created_at: now(), ...make(ctx.json ?? {}, ctx) };
        items.set(record.id, record);
        return record;
      },
    ],
    ["GET", itemPath, (ctx) => items.get(ctx.params.id) ?? notFound()],
    [
      "PATCH",
      itemPath,
      (ctx) => {
        const record = items.get(ctx.params.id);
        if (!record) return notFound();
        Object.assign(record, ctx.json ?? {}, { updated_at: now() });
        return record;
      },
    ],
    ["DELETE", itemPath, (ctx) => (items.delete(ctx.params.id) ? { status: 204 } : notFound())],
  ];
  return { items, routes };
}

const ok = () => ({ ok: true });
const noContent = () => ({ status: 204 });
const page = (items) => (ctx) => ({
  items,
  total: items.length,
  page: Number(ctx.query.get("page") ?? 1),
  page_size: Number(ctx.query.get("page_size") ?? ctx.query.get("size") ?? 20),
});

/**
 * The routes of this module and of flow-routes.mjs. `media` makes the
 * service's files (an upload is kept on disk through the request's
 * `keep()`), `files` holds what /files/ serves, `base()` is the service's
 * own address (asset addresses are answered absolute).
 * Answers { routes (for a signed-in caller, except the brand record), open
 * (for anyone), flows (the flow side's records) }.
 */
export function apiRoutes({ media, files, base }) {
  const projects = collection(
    "/api/projects",
    "projects",
    [
      {
        id: "prj_demo",
        name: "小红书新品推广",
        description: "为春季新品准备种草笔记和短视频",
        created_at: "2026-12-01T08:00:00Z",
        knowledge_base_id: null,
        run: { status: "waiting_user", last_activity: "2026-12-12T09:30:00Z" },
      },
    ],
    (body) => ({ name: body.name ?? "新任务", description: body.description ?? "", knowledge_base_id: null, run: null }),
  );
  const employees = collection(
    "/api/employees",
    "employees",
    EMPLOYEE_SEED,
    makeEmployee,
  );
  const accounts = collection("/api/accounts", "accounts", [
    {
      id: "acc_demo",
      platform_code: "xiaohongshu",
      platform_name: "小红书",
      domain: "www.xiaohongshu.com",
      login_name: "kavro_demo",
      password: "Qx7pLm2vRt9k!",
      phone: "13800001111",
      email: "",
      nickname: "柯柯",
      notes: "",
      employee_id: null,
      employee_name: "",
      fields: { 店铺: "春季旗舰店", 等级: 3 },
      status: "active",
    },
  ]);
  const skills = collection("/api/skills", "skills", [
    {
      id: "skl_demo",
      name: "爆款标题",
      description: "为笔记生成十个标题",
      tags: ["content", "xiaohongshu", "标题"],
      content: "# 爆款标题\n\n先读笔记，再写十个标题。",
      version: 1,
      author_name: "Kavro",
      owner_user_id: "u_owner",
      editable: true,
      usable: true,
      subscribed: false,
      from_owner: false,
      purchase_count: 0,
      price_credits: 0,
      updated_at: "2026-12-01T08:00:00Z",
    },
  ]);
  const subaccounts = collection("/api/subaccounts", "subaccounts", [
    {
      id: "sub_demo",
      username: "editor",
      status: "active",
      max_employees: 2,
      employees_used: 1,
      credits_used_30d: 12.5,
      last_login_at: "2026-12-12T09:00:00Z",
    },
  ], (body) => ({ username: body.username, status: "active", max_employees: body.max_employees ?? 0, employees_used: 0, credits_used_30d: 0, last_login_at: null }));
  const automations = collection("/api/automations", "automations", AUTOMATION_SEED);
  const assets = collection(
    "/api/assets",
    "assets",
    [
      { id: "ast_demo", title: "开场镜头", filename: "opening.mp4", kind: "video", mime: "video/mp4", folder_id: null, size: 1048576, duration_ms: 4000, width: 540, height: 960, ready: true, url: `/files/${fileIdOf("opening.mp4")}`, published_to: [], tags: [], created_at: "2026-12-10T08:00:00Z", updated_at: "2026-12-10T08:00:00Z" },
      { id: "ast_logo", title: "品牌标志", filename: "logo.png", kind: "image", mime: "image/png", folder_id: "fld_demo", size: 20480, width: 512, height: 512, ready: true, url: `/files/${fileIdOf("logo.png")}`, published_to: [], tags: [], created_at: "2026-12-09T08:00:00Z", updated_at: "2026-12-09T08:00:00Z" },
    ],
  );
  /** An asset record as answered: its file's address absolute (on this service). */
  const present = (a) => (a && typeof a.url === "string" && a.url.startsWith("/") ? { ...a, url: `${base()}${a.url}` } : a);
  const folders = collection("/api/asset-folders", "folders", [{ id: "fld_demo", name: "品牌素材", parent_id: null }], (body) => ({
    name: body.name ?? "新建文件夹",
    parent_id: body.parent_id ?? null,
  }));
  const flows = flowRoutes({ assets, folders, media, files, base });
  const units = collection("/api/memory/units", "units", [
    {
      id: "mu_demo",
      text: "用户偏好简洁的文案风格",
      context: "在春季新品任务里说的",
      fact_type: "world",
      category: "preference",
      written_by: "user",
      scopes: [],
      proof_count: 0,
      created_at: "2026-12-01T08:00:00Z",
      updated_at: "2026-12-01T08:00:00Z",
      source: { title: "春季新品", kind: "task" },
    },
  ], (body) => ({
    text: body.text ?? "",
    fact_type: "world",
    category: body.category ?? "other",
    written_by: "user",
    scopes: body.scope && body.scope !== "account" ? [{ key: body.scope, label: body.scope }] : [],
    updated_at: now(),
  }));
  const models = collection("/api/memory/models", "models", [
    {
      id: "mm_demo",
      name: "用户画像",
      kind: "account",
      scopes: [],
      source_query: "",
      content: "注重效率的内容运营",
      in_context: true,
      refreshing: false,
      stale: false,
      last_refreshed_at: "2026-12-08T00:00:00Z",
      refresh_error: "",
      version: 2,
    },
  ], (body) => ({ kind: "custom", content: "", refreshing: false, stale: false, version: 0, last_refreshed_at: null, in_context: true, scopes: [], ...body }));
  let inviteCode = "KV8K2Q";
  let marketSkill = {
    id: "skl_market",
    name: "选题助手",
    description: "按热点给出十个选题",
    tags: ["content"],
    content: "",
    version: 3,
    author_name: "Kavro",
    owner_user_id: null,
    editable: false,
    usable: false,
    subscribed: false,
    from_owner: false,
    purchase_count: 12,
    price_credits: 20,
    updated_at: "2026-12-05T08:00:00Z",
  };
  let memoryOverview = { pending_jobs: 0, embedding: true, auto_retain: true };
  const memoryEntity = { id: "me_1", name: "Kavro", mention_count: 3, first_seen: "2026-12-01T08:00:00Z", last_seen: "2026-12-12T08:00:00Z" };
  let projectDocRev = 1;
  let employeeDocRev = 1;
  let brandRecord = {
    code: "wendrop",
    name: "Wendrop",
    color: "#4f6ef7",
    icon_url: null,
    logo_url: null,
    logo_has_text: false,
    support: "客服电话 400-000-0000",
    website: "https://wendrop.example",
  };
  let brandBuilds = {
    windows: { status: "done", version: "1.4.0", progress: 1, artifact_url: "https://downloads.wendrop.example/wendrop-1.4.0.exe", artifact_size: 96_000_000, created_at: "2026-12-10T08:00:00Z", finished_at: "2026-12-10T08:20:00Z" },
  };

  // Notifications: the unread count is always that of the list's unread items.
  let notifications = [
    {
      id: "ntf_1",
      kind: "task",
      level: "info",
      title: "任务需要你的确认",
      body: "春季新品任务在等你确认发布时间",
      created_at: "2026-12-12T09:30:00Z",
      read_at: null,
      link: { type: "project", id: "prj_demo" },
    },
  ];
  const unreadCount = () => notifications.filter((n) => !n.read_at).length;
  const readNotifications = (which) => {
    const at = now();
    for (const n of notifications) if (!n.read_at && which(n)) n.read_at = at;
    return { unread: unreadCount() };
  };
  // The sub-tasks of the demo task's session, both finished: nothing here
  // runs sub-tasks, so none is ever live.
  const tasks = new Map(
    [
      { id: "tsk_cover", session_id: "ses_prj_demo", status: "succeeded", label: "生成封面", title: "生成封面", created_at: "2026-12-12T09:00:00Z" },
      { id: "tsk_title", session_id: "ses_prj_demo", status: "succeeded", label: "写标题", title: "写标题", created_at: "2026-12-12T09:10:00Z" },
    ].map((t) => [t.id, t]),
  );
  const LIVE_TASK = new Set(["queued", "running", "paused"]);
  const eventBody = (ctx) => ctx.json ?? {};

  const list = [
    // Invitations
    [
      "GET",
      "/api/invite",
      () => ({
        code: inviteCode,
        stats: { direct: 2, total: 3, credits: 200, signup_rewards_this_month: 2 },
        settings: { signup_credits: 50, inviter_signup_credits: 100, inviter_monthly_cap: 20, purchase_bp: [1000, 500, 250] },
      }),
    ],
    [
      "GET",
      "/api/invite/invitees",
      page([
        { name: "新用户", level: 1, joined_at: "2026-12-10T10:00:00Z" },
        { name: "好友的朋友", level: 2, joined_at: "2026-12-11T10:00:00Z" },
      ]),
    ],
    ["GET", "/api/invite/rewards", page([{ from: "新用户", at: "2026-12-10T10:00:00Z", source: "signup", amount: 100 }])],
    [
      "PUT",
      "/api/invite/code",
      (ctx) => {
        inviteCode = String(ctx.json?.code ?? inviteCode);
        return { code: inviteCode };
      },
    ],
    // Notifications
    [
      "GET",
      "/api/notifications",
      (ctx) => {
        let items = notifications;
        if (ctx.query.get("unread") === "true") items = items.filter((n) => !n.read_at);
        if (ctx.query.get("kind")) items = items.filter((n) => n.kind === ctx.query.get("kind"));
        if (ctx.query.get("before")) items = items.filter((n) => n.created_at < ctx.query.get("before"));
        const limit = Number(ctx.query.get("limit"));
        if (limit > 0) items = items.slice(0, limit);
        return { items, unread: unreadCount() };
      },
    ],
    ["GET", "/api/notifications/unread-count", () => ({ unread: unreadCount() })],
    ["POST", "/api/notifications/read-all", () => readNotifications(() => true)],
    ["POST", "/api/notifications/:id/read", (ctx) => readNotifications((n) => n.id === ctx.params.id)],
    ["DELETE", "/api/notifications", () => ((notifications = []), { unread: 0 })],
    ["GET", "/api/announcements/:id", (ctx) => ({ id: ctx.params.id, title: "新功能上线", published_at: "2026-12-01T00:00:00Z", content: "创意流程支持本地渲染。" })],
    // Projects
    ...projects.routes,
    ["GET", "/api/projects/:id/session", (ctx) => ({ session: { id: `ses_${ctx.params.id}`, project_id: ctx.params.id, status: "idle" }, messages: [], has_more: false })],
    ["PATCH", "/api/projects/:id/doc", (ctx) => ({ rev: ++projectDocRev, doc: ctx.json?.set ?? {} })],
    // Agent sessions
    ["GET", "/api/agent/sessions/:id", (ctx) => ({ session: { id: ctx.params.id, status: "idle" }, messages: [] })],
    ["GET", "/api/agent/sessions/:id/messages/:mid", (ctx) => ({ message: { id: ctx.params.mid, role: "assistant", content: "好的" } })],
    [
      "POST",
      "/api/agent/sessions/:id/messages",
      () => ({
        events: [
          { event: "turn", data: { id: newId("msg"), role: "assistant" } },
          { event: "delta", data: { text: "好的，" } },
          { event: "delta", data: { text: "马上处理。" } },
          { event: "done", data: {} },
        ],
      }),
    ],
    ["POST", "/api/agent/sessions/:id/queue", (ctx) => ({ queue: [{ id: newId("q"), content: ctx.json?.content }] })],
    ["DELETE", "/api/agent/sessions/:id/queue/:item", () => ({ queue: [] })],
    ["POST", "/api/agent/sessions/:id/queue/:item/steer", ok],
    ["POST", "/api/agent/sessions/:id/interrupt", ok],
    ["GET", "/api/agent/sessions/:id/asks", () => ({ asks: [] })],
    ["GET", "/api/agent/evidence", (ctx) => ({ url: `/files/evidence/${encodeURIComponent(ctx.query.get("key") ?? "")}.png` })],
    ["GET", "/api/agent/task-ideas", () => ({ ideas: [{ title: "整理本周热点", prompt: "帮我整理本周行业热点" }] })],
    ["POST", "/api/agent/sessions/:id/clear", ok],
    // Tasks, generations, pipelines
    [
      "GET",
      "/api/tasks",
      (ctx) => {
        const session = ctx.query.get("session_id");
        const live = ctx.query.get("live") === "true";
        return { tasks: [...tasks.values()].filter((t) => (!session || t.session_id === session) && (!live || LIVE_TASK.has(t.status))) };
      },
    ],
    ["GET", "/api/tasks/:id", (ctx) => tasks.get(ctx.params.id) ?? notFound("任务")],
    [
      "POST",
      "/api/tasks/:id/answer",
      (ctx) => {
        const task = tasks.get(ctx.params.id);
        if (!task) return notFound("任务");
        return { ...task, answer: ctx.json?.answer };
      },
    ],
    [
      "GET",
      "/api/generations",
      (ctx) => {
        // A session's jobs are those it started; nothing here starts them from a session.
        const session = ctx.query.get("session_id");
        const jobs = flows.generationJobs().filter((j) => !session || j.session_id === session);
        const limit = Number(ctx.query.get("limit"));
        return { jobs: ctx.query.has("limit") && limit >= 0 ? jobs.slice(0, limit) : jobs };
      },
    ],
    ["GET", "/api/pipelines/:id", (ctx) => ({ id: ctx.params.id, status: "running", steps: [] })],
    ["POST", "/api/pipelines/:id/cancel", (ctx) => ({ id: ctx.params.id, status: "cancelled" })],
    // AI employees (fixed paths before the collection's ":id")
    ...employeeRoutes(employees, automations),
    ...employees.routes,
    ["GET", "/api/employees/:id/panel", (ctx) => ({ employee_id: ctx.params.id, rev: employeeDocRev, doc: {} })],
    ["PATCH", "/api/employees/:id/panel/doc", (ctx) => ({ rev: ++employeeDocRev, doc: ctx.json?.set ?? {} })],
    ["POST", "/api/employees/:id/open", (ctx) => ({ snapshot_id: `snap_${ctx.params.id}`, status: "starting" })],
    ["POST", "/api/employees/:id/call", (ctx) => ({ tool: ctx.json?.tool, result: { ok: true } })],
    // Platform accounts, platforms, regions, snapshots
    ...accounts.routes,
    ["DELETE", "/api/snapshots/:id/desktop", noContent],
    ["PUT", "/api/snapshots/:id/desktop/files/upload", (ctx) => ({ ref: `upl_${ctx.query.get("filename")}` })],
    ["POST", "/api/snapshots/:id/desktop/files", ok],
    // Skills, model options, sub-accounts
    ["GET", "/api/skills/market", (ctx) => ({ skills: [{ ...marketSkill, q: ctx.query.get("q") ?? "" }] })],
    ...skills.routes,
    [
      "POST",
      "/api/skills/:id/subscribe",
      (ctx) => {
        if (ctx.params.id !== marketSkill.id) return { id: ctx.params.id, subscribed: true };
        marketSkill = { ...marketSkill, subscribed: true, usable: true, purchase_count: marketSkill.purchase_count + 1 };
        skills.items.set(marketSkill.id, marketSkill);
        return marketSkill;
      },
    ],
    ["DELETE", "/api/skills/:id/subscribe", noContent],
    [
      "GET",
      "/api/model-options",
      () => ({
        chat: [
          { id: "chat-standard", name: "标准", credits_per_1m_prompt: 100, credits_per_1m_completion: 400, cache_discount_percent: 50 },
          { id: "chat-pro", name: "专业", credits_per_1m_prompt: 400, credits_per_1m_completion: 1600 },
        ],
        create_text: [],
        image: [{ id: "image-standard", name: "标准绘图" }],
        video: [],
      }),
    ],
    [
      "GET",
      "/api/subaccounts",
      () => ({ subaccounts: [...subaccounts.items.values()], limit: 5, employees: { limit: 10, allocated: 2, owner_used: 3 } }),
    ],
    ...subaccounts.routes,
    // Workspace brand
    ["GET", "/api/oem", () => ({ brand: brandRecord, builds: brandBuilds, version: "1.5.0", editable: true })],
    ["PATCH", "/api/oem", (ctx) => ((brandRecord = { ...brandRecord, ...(ctx.json ?? {}) }), { brand: brandRecord })],
    ["PUT", "/api/oem/icon", () => ({ brand: brandRecord })],
    ["PUT", "/api/oem/logo", () => ({ brand: brandRecord })],
    [
      "POST",
      "/api/oem/builds",
      (ctx) => {
        const queued = { status: "queued", version: "1.5.0", progress: 0, created_at: now() };
        brandBuilds = { windows: queued, macos: queued, android: queued };
        return { build: { id: newId("bld"), status: "queued", platforms: ctx.json?.platforms ?? [] } };
      },
    ],
    ["GET", "/api/oem/users", (ctx) => ({ users: [], total: 0, page: Number(ctx.query.get("page") ?? 1) })],
    // Automations
    ...automations.routes,
    ["POST", "/api/automations/:id/run", (ctx) => ({ run: { id: newId("arun"), automation_id: ctx.params.id, status: "queued" } })],
    // Local tools of the service's AI
    ["GET", "/api/agent/local/stream", () => ({ events: [{ event: "hello", data: { conn_id: newId("conn") } }], hang: true })],
    ["POST", "/api/agent/local/state", ok],
    ["POST", "/api/agent/local/results", ok],
    // Assets (fixed paths before the collection's ":id")
    ["GET", "/api/assets/usage", () => ({ used: 1069056, limit: 10737418240, by_kind: { video: 1048576, image: 20480 } })],
    [
      "PUT",
      "/api/assets/upload",
      (ctx) => {
        const q = ctx.query;
        const id = newId("ast");
        const mime = String(ctx.req.headers["content-type"] ?? "application/octet-stream").split(";")[0].trim();
        // The file is kept on disk and served at /files/{id}, as the library's own files are.
        files.set(id, { file: ctx.keep().file, mime });
        const record = {
          id,
          title: q.get("title"),
          filename: q.get("filename"),
          folder_id: q.get("folder_id"),
          kind: q.get("kind") ?? "file",
          mime,
          url: `/files/${id}`,
          size: ctx.size,
          content_type: ctx.req.headers["content-type"],
          duration_ms: q.has("duration_ms") ? Number(q.get("duration_ms")) : undefined,
          width: q.has("width") ? Number(q.get("width")) : undefined,
          height: q.has("height") ? Number(q.get("height")) : undefined,
          ready: true,
          created_at: now(),
        };
        assets.items.set(record.id, record);
        return present(record);
      },
    ],
    [
      "POST",
      "/api/assets/move",
      (ctx) => {
        const ids = (ctx.json?.ids ?? []).filter((id) => assets.items.has(id));
        for (const id of ids) assets.items.get(id).folder_id = ctx.json?.folder_id ?? null;
        return { moved: ids.length };
      },
    ],
    [
      "POST",
      "/api/assets/delete",
      (ctx) => ({ deleted: (ctx.json?.ids ?? []).filter((id) => assets.items.delete(id)) }),
    ],
    [
      "GET",
      "/api/assets",
      (ctx) => {
        let list = [...assets.items.values()];
        const folder = ctx.query.get("folder_id");
        const kind = ctx.query.get("kind");
        if (folder) list = list.filter((a) => a.folder_id === folder);
        if (kind) list = list.filter((a) => a.kind === kind);
        return { assets: list.map(present) };
      },
    ],
    ["GET", "/api/assets/:id", (ctx) => present(assets.items.get(ctx.params.id)) ?? notFound("素材")],
    ...assets.routes.filter(([m, p]) => !(m === "GET" && (p === "/api/assets" || p === "/api/assets/:id"))),
    [
      "GET",
      "/api/assets/:id/url",
      (ctx) => {
        // An id the collection does not hold (a test's scripted list) still gets an address.
        const a = assets.items.get(ctx.params.id);
        return { url: present(a)?.url ?? `${base()}/files/${ctx.params.id}`, filename: a?.filename ?? `${ctx.params.id}.bin` };
      },
    ],
    ["POST", "/api/assets/:id/content", () => ({ status: "ready", content: "素材文字内容" })],
    ["GET", "/api/assets/:id/export", (ctx) => ({ html: `<h1>${assets.items.get(ctx.params.id)?.title ?? ""}</h1>`, markdown: `# ${assets.items.get(ctx.params.id)?.title ?? ""}` })],
    ["POST", "/api/assets/:id/publications", (ctx) => ({ publication: { id: newId("pub"), asset_id: ctx.params.id, ...(ctx.json ?? {}) } })],
    ["DELETE", "/api/asset-publications/:id", noContent],
    [
      "DELETE",
      "/api/asset-folders/:id",
      (ctx) => {
        if (!folders.items.has(ctx.params.id)) return notFound();
        const gone = new Set([ctx.params.id]);
        for (let grew = true; grew; ) {
          grew = false;
          for (const f of folders.items.values()) if (gone.has(f.parent_id) && !gone.has(f.id)) grew = gone.add(f.id) && true;
        }
        for (const id of gone) folders.items.delete(id);
        const deleted = [...assets.items.values()].filter((a) => gone.has(a.folder_id)).map((a) => a.id);
        for (const id of deleted) assets.items.delete(id);
        return { deleted };
      },
    ],
    ...folders.routes,
    // Memory
    ["GET", "/api/memory/overview", () => memoryOverview],
    ["PUT", "/api/memory/settings", (ctx) => ((memoryOverview = { ...memoryOverview, auto_retain: !!ctx.json?.auto_retain }), memoryOverview)],
    [
      "GET",
      "/api/memory/scopes",
      () => ({ scopes: [{ key: "account", label: "账号通用" }, { key: "prj_demo", label: "春季新品" }] }),
    ],
    [
      "GET",
      "/api/memory/units/:id",
      (ctx) => {
        const unit = units.items.get(ctx.params.id);
        if (!unit) return notFound();
        return { unit, entities: [{ id: "me_1", name: "Kavro" }], document: null, sources: [], history: [], observations: [], related: [] };
      },
    ],
    ["GET", "/api/memory/units", () => ({ units: [...units.items.values()], total: units.items.size })],
    ...units.routes.filter(([m, p]) => !(m === "GET" && p === "/api/memory/units")),
    [
      "POST",
      "/api/memory/recall",
      () => ({ results: [...units.items.values()].map((unit) => ({ unit, arms: ["semantic", "keyword"], score: 0.8125 })), credits: 1 }),
    ],
    ["POST", "/api/memory/reflect", () => ({ answer: "用户喜欢**简洁**的文案。", based_on: [...units.items.values()], credits: 2 })],
    ...models.routes,
    ["POST", "/api/memory/models/:id/refresh", (ctx) => models.items.get(ctx.params.id) ?? notFound()],
    [
      "GET",
      "/api/memory/models/:id/history",
      () => ({
        versions: [
          { version: 1, changed_at: "2026-12-01T00:00:00Z", content: "内容运营" },
          { version: 2, changed_at: "2026-12-08T00:00:00Z", content: "注重效率的内容运营" },
        ],
      }),
    ],
    ["GET", "/api/memory/entities", () => ({ entities: [memoryEntity] })],
    ["GET", "/api/memory/entities/:id", () => ({ entity: memoryEntity, units: [...units.items.values()] })],
    [
      "GET",
      "/api/memory/jobs",
      () => ({
        jobs: [
          { id: "mj_1", kind: "retain_session", title: "春季新品会话", status: "done", result: { facts: 2, observations_created: 1 }, credits: 1, created_at: "2026-12-12T08:00:00Z", finished_at: "2026-12-12T08:01:00Z", error: "" },
        ],
      }),
    ],
    // Still images rendered by the front end
    ["GET", "/api/stills/pending", () => ({ stills: [] })],
    [
      "GET",
      "/api/stills/:job/asset/:name",
      () => ({ headers: { "Content-Type": "image/svg+xml" }, body: '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>' }),
    ],
    [
      "GET",
      "/api/stills/:job/:key/page",
      () => ({ headers: { "Content-Type": "text/html; charset=utf-8" }, body: "<!doctype html><html><body><h1>封面</h1></body></html>" }),
    ],
    ["PUT", "/api/stills/:job/:key", noContent],
    // Creative flows, runs, generation calls, render jobs
    ...flows.authed,
    ["POST", "/api/templates/:id/estimate", () => ({ total: 120, approx: true, items: [{ node: "n1", credits: 120 }] })],
    ["GET", "/api/templates/:id/cache", (ctx) => ({ calls: [{ key: "k1", node: ctx.query.get("node"), created_at: now() }] })],
    ["DELETE", "/api/templates/:id/cache", noContent],
    ["PUT", "/api/templates/:id/calling", (ctx) => {
      const stored = flows.state.templates.get(ctx.params.id);
      return { template: { ...(stored ? flows.state.recordOf(stored) : { id: ctx.params.id }), calling: ctx.json }, issues: [] };
    }],
    ["GET", "/api/templates/:id/assistant", () => ({ messages: [{ role: "assistant", content: "需要我帮你搭建流程吗？" }] })],
    ["DELETE", "/api/templates/:id/assistant", noContent],
    ["POST", "/api/templates/:id/assistant/turn", (ctx) => ({ message: { role: "assistant", content: "已添加一个配音节点。", turn: eventBody(ctx) } })],
    // Brand record (read before sign-in)
    ["GET", "/api/brand/:code", (ctx) => (ctx.params.code === brandRecord.code ? brandRecord : notFound("品牌"))],
  ];
  // Every route needs a signed-in caller except the brand record.
  const routes = list.map(([method, pattern, handler]) => [method, pattern, pattern.startsWith("/api/brand/") ? handler : authed(handler)]);
  return { routes, open: flows.open, flows: flows.state };
}
