// Behaviour of the client beyond its paths: query rules of particular
// operations, unwrapping of answers, uploads and exports.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeService } from "../test/fakeService";
import { NodeXhr } from "../test/xhr";
import { ApiError } from "../lib/errors";
import { holdSession, setRefresher } from "../lib/session";
import { type ModelOption, api, assetUploadPath, costRatio, formatRatio, isLiveGeneration, modelCost, normaliseGeoSettings, uploadTitle } from "./index";

const service = useFakeService();

beforeAll(() => {
  vi.stubGlobal("XMLHttpRequest", NodeXhr);
});

beforeEach(() => {
  holdSession(service().state.signIn());
  setRefresher(async () => ({ drop: "expired" }));
  service().reset();
});

const lastRequest = () => {
  const r = service().requests.at(-1)!;
  return `${r.path}${r.search}`;
};

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  const err = await promise.then(
    () => {
      throw new Error("expected a failure");
    },
    (e: unknown) => e,
  );
  expect(err).toBeInstanceOf(ApiError);
  return err as ApiError;
}

describe("query rules of single operations", () => {
  const P = "/api/projects/p1";
  const cases: { name: string; call: () => Promise<unknown>; request: string }[] = [
    { name: "panel accounts: a sort without desc sends desc=true", call: () => api.projects.panelAccounts("p1", { sort: "views" }), request: `${P}/panel/accounts?sort=views&desc=true` },
    { name: "panel accounts: desc false sends desc=false", call: () => api.projects.panelAccounts("p1", { sort: "views", desc: false }), request: `${P}/panel/accounts?sort=views&desc=false` },
    { name: "panel accounts: no sort sends neither", call: () => api.projects.panelAccounts("p1", { desc: true, limit: 5 }), request: `${P}/panel/accounts?limit=5` },
    { name: "records: offset 0 is sent, limit 0 is not", call: () => api.projects.records("p1", { kind: "posts", offset: 0, limit: 0 }), request: `${P}/records?kind=posts&offset=0` },
    { name: "records: kind is sent even when empty", call: () => api.projects.records("p1", { kind: "", tag: "" }), request: `${P}/records?kind=` },
    { name: "employee records: offset 0 is sent", call: () => api.employees.records("e1", { offset: 0 }), request: "/api/employees/e1/records?offset=0" },
    { name: "session: after 0 is sent, a null after is not", call: () => api.projects.session("p1", { before: "", after: 0 }), request: `${P}/session?after=0` },
    { name: "session: nothing set sends no query", call: () => api.projects.session("p1", { after: null }), request: `${P}/session` },
    { name: "clear cache of the whole flow", call: () => api.templates.clearCache("t1"), request: "/api/templates/t1/cache" },
    { name: "clear cache of one node", call: () => api.templates.clearCache("t1", "n 1"), request: "/api/templates/t1/cache?node=n%201" },
    { name: "clear cache with a key but no node clears the whole flow", call: () => api.templates.clearCache("t1", undefined, "k1"), request: "/api/templates/t1/cache" },
    { name: "notifications: unread false is left out", call: () => api.notifications.list({ unread: false, kind: "task", before: "2026-12-01T00:00:00Z" }), request: "/api/notifications?kind=task&before=2026-12-01T00%3A00%3A00Z" },
    { name: "skills market: a blank search sends no q", call: () => api.skills.market("   "), request: "/api/skills/market" },
    { name: "knowledge detail: rev 0 is sent, null is not", call: () => api.knowledge.detail("kb_demo", null), request: "/api/knowledge-bases/kb_demo" },
    { name: "task ideas without refresh", call: () => api.agent.taskIdeas({ projectId: "p/1" }), request: "/api/agent/task-ideas?project_id=p%2F1" },
    { name: "dataset rows: filters as JSON text, empty filters left out", call: () => api.datasets.rows(P, "sales", { filters: [{ col: "v", op: ">", value: 1 }], order: "desc" }), request: `${P}/datasets/sales?order=desc&filters=%5B%7B%22col%22%3A%22v%22%2C%22op%22%3A%22%3E%22%2C%22value%22%3A1%7D%5D` },
    { name: "dataset rows: an empty filter list is not sent", call: () => api.datasets.rows(P, "sales", { filters: [], q: "  " }), request: `${P}/datasets/sales` },
    { name: "path segments are encoded", call: () => api.projects.get("a/b c").catch(() => undefined), request: "/api/projects/a%2Fb%20c" },
    { name: "invitees: a required page 0 is sent", call: () => api.invite.invitees(0, 20), request: "/api/invite/invitees?page=0&page_size=20" },
    { name: "rewards: a required page 0 is sent", call: () => api.invite.rewards(0, 10), request: "/api/invite/rewards?page=0&page_size=10" },
    { name: "brand users: a required page 0 is sent", call: () => api.workspaceBrand.users(0, 20), request: "/api/oem/users?page=0&size=20" },
    { name: "run history: a required page 0 is sent", call: () => api.templates.runHistory(0, 20), request: "/api/template-runs/history?page=0&size=20" },
    { name: "flow runs: a required limit is always sent", call: () => api.templates.runs("t1", 0), request: "/api/templates/t1/runs?limit=0" },
    { name: "memory jobs: a required limit is always sent", call: () => api.memory.jobs(0), request: "/api/memory/jobs?limit=0" },
    { name: "generations: a required limit is always sent", call: () => api.generations.list(0), request: "/api/generations?limit=0" },
    { name: "memory entities: an empty q is left out, the limit is always sent", call: () => api.memory.entities("", 0), request: "/api/memory/entities?limit=0" },
    { name: "memory entities: a search is sent before the limit", call: () => api.memory.entities("品牌 A", 5), request: "/api/memory/entities?q=%E5%93%81%E7%89%8C%20A&limit=5" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await c.call();
      expect(lastRequest()).toBe(c.request);
    });
  }

  it("employee claim sends current only when asked", async () => {
    await api.employees.claim("emp_demo", "p1");
    await api.employees.claim("emp_demo", "p1", { current: true });
    expect(service().requests.map((r) => r.json)).toEqual([{ project_id: "p1" }, { project_id: "p1", current: true }]);
  });
});

describe("answers are unwrapped with defaults", () => {
  const cases: { name: string; script: [string, string, object]; call: () => Promise<unknown>; result: unknown }[] = [
    { name: "a project list without projects is empty", script: ["GET", "/api/projects", {}], call: () => api.projects.list(), result: [] },
    { name: "a project list that is not a list is empty", script: ["GET", "/api/projects", { projects: "x" }], call: () => api.projects.list(), result: [] },
    { name: "regions default", script: ["GET", "/api/regions", {}], call: () => api.regions.list(), result: { regions: [], suggested: null } },
    { name: "datasets default", script: ["GET", "/api/projects/p1/datasets", {}], call: () => api.datasets.list("/api/projects/p1"), result: { datasets: [], metrics: [], panel: {} } },
    { name: "model options default", script: ["GET", "/api/model-options", { chat: [{ id: "c" }] }], call: () => api.modelOptions.get(), result: { chat: [{ id: "c" }], create_text: [], image: [], video: [] } },
    { name: "asset usage default", script: ["GET", "/api/assets/usage", {}], call: () => api.assets.usage(), result: { used: 0, limit: 0, by_kind: {} } },
    { name: "template answer gets its issues list", script: ["GET", "/api/templates/t1", { template: { id: "t1" } }], call: () => api.templates.get("t1"), result: { template: { id: "t1" }, issues: [] } },
    { name: "catalog default", script: ["GET", "/api/template-catalog", {}], call: () => api.templates.catalog(), result: { version: 1, categories: [], nodes: [], options: {} } },
    { name: "estimate default", script: ["POST", "/api/templates/t1/estimate", {}], call: () => api.templates.estimate("t1", {}), result: { total: 0, approx: false, items: [] } },
    { name: "run history default", script: ["GET", "/api/template-runs/history", {}], call: () => api.templates.runHistory(1, 20), result: { runs: [], total: 0 } },
    { name: "memory units default", script: ["GET", "/api/memory/units", {}], call: () => api.memory.units(), result: { units: [], total: 0 } },
    { name: "geo overview default", script: ["GET", "/api/knowledge-bases/k/geo", {}], call: () => api.geo.overview("k"), result: { history: [], latest: null, running: null } },
    { name: "geo check default", script: ["GET", "/api/geo-checks/g", { check: { id: "g" } }], call: () => api.geo.check("g"), result: { check: { id: "g" }, answers: [] } },
    { name: "geo questions get tags", script: ["GET", "/api/knowledge-bases/k/geo-questions", { questions: [{ text: "q" }, { text: "r", tags: ["a"] }] }], call: () => api.geo.questions("k"), result: [{ text: "q", tags: [] }, { text: "r", tags: ["a"] }] },
    { name: "saved geo questions fall back to those sent", script: ["PUT", "/api/knowledge-bases/k/geo-questions", {}], call: () => api.geo.saveQuestions("k", [{ text: "q" }]), result: [{ text: "q", tags: [] }] },
    { name: "evidence gives the url", script: ["GET", "/api/agent/evidence", { url: "/e.png" }], call: () => api.agent.evidenceUrl("k"), result: "/e.png" },
    { name: "workspace brand update gives the brand", script: ["PATCH", "/api/oem", { brand: { name: "W" } }], call: () => api.workspaceBrand.update({}), result: { name: "W" } },
    { name: "a 204 delete gives nothing", script: ["DELETE", "/api/projects/p1", { status: 204 }], call: () => api.projects.remove("p1"), result: undefined },
    { name: "sign-out returns the answer although no page reads it", script: ["POST", "/api/auth/logout", { revoked: true }], call: () => api.auth.logout("rt_1"), result: { revoked: true } },
    { name: "a profile change gives the whole answer with its user", script: ["PATCH", "/api/auth/me", { user: { id: "u1", display_name: "小柯" }, notice: "已保存" }], call: () => api.auth.updateMe("小柯"), result: { user: { id: "u1", display_name: "小柯" }, notice: "已保存" } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const [method, path, reply] = c.script;
      service().script(method, path, reply);
      expect(await c.call()).toEqual(c.result);
    });
  }

  it("live tasks of a session keep only queued, running and paused ones", async () => {
    service().script("GET", "/api/tasks", {
      tasks: ["queued", "running", "paused", "done", "failed", undefined].map((status, i) => ({ id: `t${i}`, status })),
    });
    expect((await api.tasks.liveOfSession("s")).map((t) => t.status)).toEqual(["queued", "running", "paused"]);
  });

  it("a generation job is live while running, queued or rendering", () => {
    const live = ["running", "queued", "rendering", "done", "failed", "cancelled"].filter((status) => isLiveGeneration({ status }));
    expect(live).toEqual(["running", "queued", "rendering"]);
  });

  it("saving GEO settings never sends the suggested flag", async () => {
    await api.geo.saveSettings("kb_demo", { brand: "Kavro", suggested: true });
    expect(service().requests[0].json).toEqual({ brand: "Kavro" });
  });
});

describe("GEO settings", () => {
  const cases: { name: string; raw: unknown; expected: Partial<ReturnType<typeof normaliseGeoSettings>> }[] = [
    {
      name: "an empty answer gets every default",
      raw: {},
      expected: { brand: "", aliases: [], domains: [], competitors: [], platforms: [], schedule: "weekly", region: "", claims: [], ignored: [], suggested: false },
    },
    { name: "not an object at all", raw: null, expected: { brand: "", schedule: "weekly", competitors: [] } },
    {
      name: "competitors get defaults and only ai or user as source",
      raw: { competitors: [{ name: "A", source: "ai" }, { source: "crawler", aliases: ["b"] }, "junk"] },
      expected: {
        competitors: [
          { name: "A", aliases: [], domains: [], source: "ai" },
          { name: "", aliases: ["b"], domains: [], source: "user" },
          { name: "", aliases: [], domains: [], source: "user" },
        ],
      },
    },
    { name: "given values are kept", raw: { brand: "K", schedule: "daily", suggested: true, aliases: ["k", 1] }, expected: { brand: "K", schedule: "daily", suggested: true, aliases: ["k"] } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(normaliseGeoSettings(c.raw)).toMatchObject(c.expected);
    });
  }
});

describe("uploads", () => {
  const titles: { name: string; filename: string; title?: string; expected: string }[] = [
    { name: "the last extension is dropped", filename: "clip.final.mp4", expected: "clip.final" },
    { name: "a name that is only an extension is kept whole", filename: ".mp4", expected: ".mp4" },
    { name: "a name without extension is kept", filename: "报告", expected: "报告" },
    { name: "the stem is trimmed", filename: "  开场 .mov", expected: "开场" },
    { name: "a blank stem falls back to the whole name", filename: "   .png", expected: "   .png" },
    { name: "the caller's title wins, trimmed", filename: "a.mp4", title: "  片头  ", expected: "片头" },
    { name: "a blank caller title counts as none", filename: "a.mp4", title: "  ", expected: "a" },
  ];
  for (const c of titles) {
    it(`title: ${c.name}`, () => {
      expect(uploadTitle(c.filename, c.title)).toBe(c.expected);
    });
  }

  it("media facts above 0 are rounded, others left out", () => {
    expect(assetUploadPath("a.mp4", { kind: "video" }, { duration_ms: 1234.5, width: 0, height: -2 })).toBe(
      "/api/assets/upload?title=a&filename=a.mp4&kind=video&duration_ms=1235",
    );
  });

  const file = Object.assign(new Blob(["0123456789"], { type: "text/plain" }), { name: "notes.final.txt" });

  it("an already aborted upload fails with the cancelled text and sends nothing", async () => {
    const controller = new AbortController();
    controller.abort();
    const e = await failure(api.assets.upload(file, { signal: controller.signal }));
    expect({ status: e.status, message: e.message, code: e.code }).toEqual({ status: 0, message: "已取消", code: "aborted" });
    expect(service().requests).toEqual([]);
  });

  it("a 401 refreshes and repeats the upload once; progress ends at 1", async () => {
    const renewed = service().state.signIn();
    setRefresher(async () => {
      holdSession(renewed);
      return { token: renewed.access_token };
    });
    service().script("PUT", "/api/assets/upload", { status: 401, body: { error: "未登录" } }, { times: 1 });
    const progress: number[] = [];
    const asset = await api.assets.upload(file, { onProgress: (f) => progress.push(f) });
    expect(asset).toMatchObject({ title: "notes.final", filename: "notes.final.txt", size: 10, content_type: "text/plain" });
    const seen = service().seen("/api/assets/upload");
    expect(seen).toHaveLength(2);
    expect(seen[1].headers.authorization).toBe(`Bearer ${renewed.access_token}`);
    expect(progress.at(-1)).toBe(1);
  });

  it("an avatar upload gives the whole answer, whose user carries the new avatar", async () => {
    const png = Object.assign(new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" }), { name: "me.png" });
    const answer = await api.auth.uploadAvatar(png);
    expect(answer.user).toMatchObject({ avatar: expect.stringMatching(/^\/files\/avatars\//) });
    const [seen] = service().seen("/api/auth/me/avatar");
    expect({ type: seen.headers["content-type"], bytes: seen.bytes }).toEqual({ type: "image/png", bytes: 4 });
  });

  const statuses: { name: string; reply: object; message: string }[] = [
    { name: "a failed upload uses the upload action word", reply: { status: 413, body: "" }, message: "上传失败 (413)" },
    { name: "the service's message wins", reply: { status: 413, body: { error: "文件超过 2 GB" } }, message: "文件超过 2 GB" },
  ];
  for (const c of statuses) {
    it(c.name, async () => {
      service().script("PUT", "/api/knowledge-bases/kb_demo/sources/upload", c.reply);
      expect((await failure(api.knowledge.upload("kb_demo", file))).message).toBe(c.message);
    });
  }
});

describe("dataset export", () => {
  it("returns the file", async () => {
    service().script("GET", "/api/projects/prj_demo/datasets/posts/export", { headers: { "Content-Type": "text/csv; charset=utf-8" }, body: "title,views\n新品开箱,100\n" });
    const blob = await api.datasets.export("/api/projects/prj_demo", "posts", {}, "csv");
    expect(await blob.text()).toBe("title,views\n新品开箱,100\n");
  });

  it("a 401 is not refreshed and fails with the export action word", async () => {
    let refreshed = 0;
    setRefresher(async () => {
      refreshed += 1;
      return { token: "x" };
    });
    service().script("GET", "/api/projects/p/datasets/d/export", { status: 401, body: "" });
    const e = await failure(api.datasets.export("/api/projects/p", "d", {}, "xlsx"));
    expect({ status: e.status, message: e.message, refreshed }).toEqual({ status: 401, message: "导出失败 (401)", refreshed: 0 });
  });
});

describe("model cost ratio", () => {
  const standard = { credits_per_1m_prompt: 100, credits_per_1m_completion: 1000 };
  const cases: { name: string; a: ModelOption; b: ModelOption; text: string | null }[] = [
    { name: "equal models", a: standard, b: standard, text: "×1" },
    { name: "ten times or more is a whole number", a: { credits_per_1m_prompt: 1234, credits_per_1m_completion: 10000 }, b: standard, text: "×12" },
    { name: "from 1 up one decimal", a: { credits_per_1m_prompt: 250, credits_per_1m_completion: 2000 }, b: standard, text: "×2.5" },
    { name: "below 1 two significant digits", a: { credits_per_1m_prompt: 12, credits_per_1m_completion: 123 }, b: standard, text: "×0.12" },
    { name: "a cache discount lowers the prompt cost", a: { ...standard, cache_discount_percent: 0 }, b: standard, text: "×0.19" },
    { name: "a free reference model gives 1", a: standard, b: { credits_per_1m_prompt: 0, credits_per_1m_completion: 0 }, text: "×1" },
    { name: "a missing price is unknown", a: { credits_per_1m_prompt: 100 }, b: standard, text: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const r = costRatio(c.a, c.b);
      expect(r === null ? null : formatRatio(r)).toBe(c.text);
    });
  }

  it("costs prompt tokens with the cache discount and completion tokens at 0.0106", () => {
    expect(modelCost({ credits_per_1m_prompt: 100, credits_per_1m_completion: 1000, cache_discount_percent: 50 })).toBeCloseTo(55 + 10.6, 10);
  });
});

describe("request bodies", () => {
  const cases: { name: string; call: () => Promise<unknown>; request: string; body: unknown }[] = [
    { name: "send code", call: () => api.auth.sendCode("13800000000", "cv"), request: "POST /api/auth/send-code", body: { phone: "13800000000", captcha_verify_param: "cv" } },
    { name: "sign-in with an empty invite code by default", call: () => api.auth.login("13800000000", "1234"), request: "POST /api/auth/login", body: { phone: "13800000000", code: "1234", invite_code: "" } },
    { name: "sub-account sign-in", call: () => api.auth.loginSubaccount("13800000000", "editor", "pw"), request: "POST /api/auth/login-subaccount", body: { phone: "13800000000", username: "editor", password: "pw" } },
    { name: "outside-platform sign-in", call: () => api.auth.oauthLogin("wechat", "c1"), request: "POST /api/auth/oauth/wechat/login", body: { code: "c1" } },
    { name: "phone binding", call: () => api.auth.oauthBindPhone("douyin", "b1", "13800000000", "1234", "INV"), request: "POST /api/auth/oauth/douyin/bind-phone", body: { bind_token: "b1", phone: "13800000000", code: "1234", invite_code: "INV" } },
    { name: "display name", call: () => api.auth.updateMe("小柯"), request: "PATCH /api/auth/me", body: { display_name: "小柯" } },
    { name: "sign-out", call: () => api.auth.logout("rt_1"), request: "POST /api/auth/logout", body: { refresh_token: "rt_1" } },
    { name: "project output document", call: () => api.projects.patchDoc("p1", { a: 1 }, 7), request: "PATCH /api/projects/p1/doc", body: { set: { a: 1 }, remove: [], base_rev: 7 } },
    { name: "new panel with an empty description by default", call: () => api.projects.addPanel("p1", "面板"), request: "POST /api/projects/p1/panel/panels", body: { name: "面板", description: "" } },
    { name: "panel item move", call: () => api.projects.movePanelItem("p1", "attention", "down", ["attention", "core"]), request: "POST /api/projects/p1/panel/items/attention/move", body: { dir: "down", visible: ["attention", "core"] } },
    { name: "focus", call: () => api.projects.setFocus("p1", "views", false), request: "PUT /api/projects/p1/focus", body: { metric: "views", pinned: false } },
    { name: "dataset rows removed", call: () => api.datasets.deleteRows("/api/projects/p1", "sales", ["r1", "r2"]), request: "DELETE /api/projects/p1/datasets/sales/rows", body: { row_keys: ["r1", "r2"] } },
    { name: "employee panel document", call: () => api.employees.patchPanelDoc("e1", {}, null), request: "PATCH /api/employees/e1/panel/doc", body: { set: {}, remove: [], base_rev: null } },
    { name: "employee opened with an empty object", call: () => api.employees.open("e1"), request: "POST /api/employees/e1/open", body: {} },
    { name: "employee tool call", call: () => api.employees.call("e1", "browse", { url: "u" }), request: "POST /api/employees/e1/call", body: { tool: "browse", args: { url: "u" } } },
    { name: "platform login", call: () => api.employees.setLogin("emp_demo", "douyin", "kavro"), request: "POST /api/employees/emp_demo/logins", body: { platform_code: "douyin", login_name: "kavro" } },
    { name: "skill subscription", call: () => api.skills.subscribe("s1", 0), request: "POST /api/skills/s1/subscribe", body: { price_credits: 0 } },
    { name: "brand build without platforms", call: () => api.workspaceBrand.build(), request: "POST /api/oem/builds", body: {} },
    { name: "brand build with platforms", call: () => api.workspaceBrand.build(["mac", "win"]), request: "POST /api/oem/builds", body: { platforms: ["mac", "win"] } },
    { name: "local roots", call: () => api.localTools.state("c1", ["/home/u"]), request: "POST /api/agent/local/state", body: { conn_id: "c1", roots: ["/home/u"] } },
    { name: "local tool result", call: () => api.localTools.result("k1", false, "路径不存在"), request: "POST /api/agent/local/results", body: { call_id: "k1", ok: false, content: "路径不存在" } },
    { name: "assets moved to the top level", call: () => api.assets.move(["a1"], null), request: "POST /api/assets/move", body: { ids: ["a1"], folder_id: null } },
    { name: "asset folder without parent", call: () => api.assetFolders.create("素材"), request: "POST /api/asset-folders", body: { name: "素材", parent_id: null } },
    { name: "knowledge folder", call: () => api.knowledge.createFolder("kb_demo", "资料", "kf_1"), request: "POST /api/knowledge-bases/kb_demo/folders", body: { name: "资料", parent_id: "kf_1" } },
    { name: "card restored", call: () => api.knowledge.restoreCard("kc_demo", 3), request: "POST /api/knowledge-cards/kc_demo/restore", body: { version: 3 } },
    { name: "research without items", call: () => api.knowledge.research("kb_demo"), request: "POST /api/knowledge-bases/kb_demo/research", body: {} },
    { name: "research with items", call: () => api.knowledge.research("kb_demo", ["竞品"]), request: "POST /api/knowledge-bases/kb_demo/research", body: { items: ["竞品"] } },
    { name: "GEO check without platforms", call: () => api.geo.start("kb_demo"), request: "POST /api/knowledge-bases/kb_demo/geo-checks", body: {} },
    { name: "GEO settings suggested from an empty object", call: () => api.geo.suggestSettings("kb_demo"), request: "POST /api/knowledge-bases/kb_demo/geo-settings/suggest", body: {} },
    { name: "flow created", call: () => api.templates.create({ nodes: [] }), request: "POST /api/templates", body: { definition: { nodes: [] } } },
    { name: "flow saved with its revision", call: () => api.templates.update("tpl_demo", { nodes: [] }, 4).catch(() => undefined), request: "PATCH /api/templates/tpl_demo", body: { definition: { nodes: [] }, rev: 4 } },
    { name: "flow estimate", call: () => api.templates.estimate("tpl_demo", { n1: "x" }), request: "POST /api/templates/tpl_demo/estimate", body: { inputs: { n1: "x" } } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await c.call();
      const seen = service().requests.map((r) => `${r.method} ${r.path}`);
      expect(seen).toEqual([c.request]);
      expect(service().requests[0].json).toEqual(c.body);
    });
  }
});

describe("brand record", () => {
  const cases: { name: string; reply: object; result?: unknown; error?: { status: number; code?: string } }[] = [
    { name: "a record is returned", reply: { body: { code: "wendrop", name: "Wendrop" } }, result: { code: "wendrop", name: "Wendrop" } },
    { name: "a body that is not JSON gives null", reply: { body: "<html>维护中</html>", headers: { "Content-Type": "text/html" } }, result: null },
    { name: "a JSON array gives null", reply: { body: "[]" }, result: null },
    { name: "404 is a failure the caller can tell apart", reply: { status: 404, body: { error: "品牌不存在", code: "not_found" } }, error: { status: 404, code: "not_found" } },
    { name: "a dropped connection is a network failure", reply: { destroy: true }, error: { status: 0, code: "network" } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      service().script("GET", "/api/brand/wendrop", c.reply);
      const run = api.brand.get("wendrop");
      if (c.error) {
        const e = await failure(run);
        expect({ status: e.status, code: e.code }).toEqual(c.error);
      } else {
        expect(await run).toEqual(c.result);
      }
      expect(service().seen("/api/brand/wendrop")[0].headers["x-kavro-brand"]).toBe("wendrop");
    });
  }
});

describe("bodies cut off while being read", () => {
  const cut = { headers: { "Content-Type": "application/octet-stream" }, chunks: [{ text: "partial" }], cut: true };
  const cases: { name: string; path: string; call: () => Promise<unknown> }[] = [
    { name: "a still page", path: "/api/stills/j1/k1/page", call: () => api.stills.page("j1", "k1") },
    { name: "a still asset", path: "/api/stills/j1/asset/a.png", call: () => api.stills.asset("j1", "a.png") },
    { name: "a dataset export", path: "/api/projects/p1/datasets/posts/export", call: () => api.datasets.export("/api/projects/p1", "posts", {}, "csv") },
  ];
  for (const c of cases) {
    it(`${c.name} fails as a network failure`, async () => {
      service().script("GET", c.path, { ...cut, headers: { ...cut.headers, "Content-Length": "1000" } });
      const e = await failure(c.call());
      expect({ status: e.status, message: e.message, code: e.code }).toEqual({ status: 0, message: "网络连接失败，请检查网络", code: "network" });
    });
  }
});
