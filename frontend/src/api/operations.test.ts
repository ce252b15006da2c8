// One table of every service operation: each has a client function, sends the
// listed method and path, and has a built-in answer in the fake service of the
// right shape (the client unwraps it without failing).
import { beforeAll, describe, expect, it, vi } from "vitest";
import { type FakeService, useFakeService } from "../test/fakeService";
import { NodeXhr } from "../test/xhr";
import { heldAccessToken, holdSession } from "../lib/session";
import { type Api, api } from "./index";

const service = useFakeService();

beforeAll(() => {
  vi.stubGlobal("XMLHttpRequest", NodeXhr);
});

const file = (name: string, type = "application/octet-stream") =>
  Object.assign(new Blob(["0123456789"], { type }), { name });

/** Opens a long-lived stream and closes it after its first event. */
async function firstEvent(open: (onEvent: () => void, signal: AbortSignal) => Promise<void>) {
  const controller = new AbortController();
  await open(() => controller.abort(), controller.signal).catch((e: unknown) => {
    if ((e as { name?: string }).name !== "AbortError") throw e;
  });
}

// A row may first make what its call needs (a run to cancel) and name it for
// the call and the request (`{run}`).
type Row = [
  operation: string,
  request: string,
  call: (a: Api, made: Record<string, string>) => Promise<unknown>,
  setup?: (service: FakeService) => Promise<Record<string, string>>,
];

/** Starts a run of a sample flow (one the rows above leave as it is) on the fake service. */
async function startRun(service: FakeService): Promise<Record<string, string>> {
  const res = await fetch(`${service.url}/api/templates/tpl_cut/runs`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${heldAccessToken()}` },
    body: JSON.stringify({ inputs: {}, device_id: "dev_test" }),
  });
  const body = (await res.json()) as { run: { id: string } };
  if (!body.run) throw new Error(`the run did not start: ${res.status} ${JSON.stringify(body)}`);
  return { run: body.run.id };
}

const P = "/api/projects/prj_demo";
const E = "/api/employees/emp_demo";
const KB = "/api/knowledge-bases/kb_demo";

const rows: Row[] = [
  // Sign-in and account
  ["auth.captchaConfig", "GET /api/auth/captcha-config", (a) => a.auth.captchaConfig()],
  ["auth.sendCode", "POST /api/auth/send-code", (a) => a.auth.sendCode("13800000000", "captcha-param")],
  ["auth.login", "POST /api/auth/login", (a) => a.auth.login("13800000000", "1234")],
  ["auth.loginSubaccount", "POST /api/auth/login-subaccount", (a) => a.auth.loginSubaccount("13800000000", "editor", "secret")],
  ["auth.me", "GET /api/auth/me", (a) => a.auth.me()],
  ["auth.oauthConfig", "GET /api/auth/oauth-config", (a) => a.auth.oauthConfig()],
  ["auth.oauthLogin", "POST /api/auth/oauth/douyin/login", (a) => a.auth.oauthLogin("douyin", "code-1")],
  ["auth.oauthBindPhone", "POST /api/auth/oauth/wechat/bind-phone", (a) => a.auth.oauthBindPhone("wechat", "bind-1", "13800000000", "1234")],
  ["auth.updateMe", "PATCH /api/auth/me", (a) => a.auth.updateMe("小柯")],
  ["auth.uploadAvatar", "PUT /api/auth/me/avatar", (a) => a.auth.uploadAvatar(file("me.png", "image/png"))],
  ["auth.logout", "POST /api/auth/logout", (a) => a.auth.logout("rt_unknown")],
  // Invitations
  ["invite.get", "GET /api/invite", (a) => a.invite.get()],
  ["invite.invitees", "GET /api/invite/invitees?page=2&page_size=20", (a) => a.invite.invitees(2, 20)],
  ["invite.rewards", "GET /api/invite/rewards?page=1&page_size=10", (a) => a.invite.rewards(1, 10)],
  ["invite.setCode", "PUT /api/invite/code", (a) => a.invite.setCode("KAVRO1")],
  // Notifications and the event stream
  ["notifications.list", "GET /api/notifications?unread=true&limit=20", (a) => a.notifications.list({ unread: true, limit: 20 })],
  ["notifications.unreadCount", "GET /api/notifications/unread-count", (a) => a.notifications.unreadCount()],
  ["notifications.read", "POST /api/notifications/ntf_1/read", (a) => a.notifications.read("ntf_1")],
  ["notifications.readAll", "POST /api/notifications/read-all", (a) => a.notifications.readAll()],
  ["notifications.clear", "DELETE /api/notifications", (a) => a.notifications.clear()],
  ["notifications.announcement", "GET /api/announcements/an%201", (a) => a.notifications.announcement("an 1")],
  ["notifications.stream", "GET /api/events/stream", (a) => firstEvent((on, s) => a.notifications.stream(on, s))],
  // Projects
  ["projects.list", "GET /api/projects", (a) => a.projects.list()],
  ["projects.get", `GET ${P}`, (a) => a.projects.get("prj_demo")],
  ["projects.create", "POST /api/projects", (a) => a.projects.create("新任务", "说明")],
  ["projects.session", `GET ${P}/session?before=m9&after_id=m2`, (a) => a.projects.session("prj_demo", { before: "m9", after: null, after_id: "m2" })],
  ["projects.update", `PATCH ${P}`, (a) => a.projects.update("prj_demo", { name: "改名" })],
  ["projects.patchDoc", `PATCH ${P}/doc`, (a) => a.projects.patchDoc("prj_demo", { title: "文档" }, 1)],
  ["projects.panel", `GET ${P}/panel?range=7d`, (a) => a.projects.panel("prj_demo", "7d")],
  ["projects.panelAccounts", `GET ${P}/panel/accounts?range=7d&limit=10&sort=views&desc=true`, (a) => a.projects.panelAccounts("prj_demo", { range: "7d", limit: 10, sort: "views" })],
  ["projects.panelTrend", `GET ${P}/panel/trend?metric=views&range=30d`, (a) => a.projects.panelTrend("prj_demo", "views", "30d")],
  ["projects.panelAttention", `GET ${P}/panel/attention?range=7d&offset=20&limit=20`, (a) => a.projects.panelAttention("prj_demo", { range: "7d", offset: 20, limit: 20 })],
  ["projects.records", `GET ${P}/records?kind=posts&offset=0`, (a) => a.projects.records("prj_demo", { kind: "posts", offset: 0, limit: 0 })],
  ["projects.setFocus", `PUT ${P}/focus`, (a) => a.projects.setFocus("prj_demo", "views", true)],
  ["projects.movePanelItem", `POST ${P}/panel/items/core/move`, (a) => a.projects.movePanelItem("prj_demo", "core", "up", ["attention", "core"])],
  ["projects.removePanelItem", `DELETE ${P}/panel/items/notes`, (a) => a.projects.removePanelItem("prj_demo", "notes")],
  ["projects.restorePanelItem", `POST ${P}/panel/items/notes/restore`, (a) => a.projects.restorePanelItem("prj_demo", "notes")],
  ["projects.handBackPanelItem", `POST ${P}/panel/items/pn_watch/handback`, (a) => a.projects.handBackPanelItem("prj_demo", "pn_watch")],
  ["projects.addPanel", `POST ${P}/panel/panels`, (a) => a.projects.addPanel("prj_demo", "新面板")],
  ["projects.remove", `DELETE ${P}`, (a) => a.projects.remove("prj_demo")],
  // Statistics and datasets, under both prefixes
  ["stats.run", `POST ${P}/stats`, (a) => a.stats.run(P, { metric: "views" })],
  ["datasets.list", `GET ${E}/datasets`, (a) => a.datasets.list(E)],
  ["datasets.rows", `GET ${P}/datasets/sales?page=1&size=50&q=%E5%BC%80%E7%AE%B1&latest=1`, (a) => a.datasets.rows(P, "sales", { page: 1, size: 50, q: " 开箱 ", latest: true })],
  ["datasets.deleteRows", `DELETE ${P}/datasets/sales/rows`, (a) => a.datasets.deleteRows(P, "sales", ["r1"])],
  ["datasets.export", `GET ${E}/datasets/sales/export?sort=units&format=csv`, (a) => a.datasets.export(E, "sales", { page: 3, size: 10, sort: "units" }, "csv")],
  // Agent sessions
  ["agent.session", "GET /api/agent/sessions/ses_1", (a) => a.agent.session("ses_1")],
  ["agent.message", "GET /api/agent/sessions/ses_1/messages/m1", (a) => a.agent.message("ses_1", "m1")],
  ["agent.send", "POST /api/agent/sessions/ses_1/messages", (a) => a.agent.send("ses_1", "你好", () => {})],
  ["agent.queuePush", "POST /api/agent/sessions/ses_1/queue", (a) => a.agent.queuePush("ses_1", "下一步")],
  ["agent.queueDelete", "DELETE /api/agent/sessions/ses_1/queue/q1", (a) => a.agent.queueDelete("ses_1", "q1")],
  ["agent.queueSteer", "POST /api/agent/sessions/ses_1/queue/q1/steer", (a) => a.agent.queueSteer("ses_1", "q1")],
  ["agent.interrupt", "POST /api/agent/sessions/ses_1/interrupt", (a) => a.agent.interrupt("ses_1")],
  ["agent.asks", "GET /api/agent/sessions/ses_1/asks", (a) => a.agent.asks("ses_1")],
  ["agent.evidenceUrl", "GET /api/agent/evidence?key=shots%2F1.png", (a) => a.agent.evidenceUrl("shots/1.png")],
  ["agent.taskIdeas", "GET /api/agent/task-ideas?refresh=1&project_id=prj_demo", (a) => a.agent.taskIdeas({ refresh: true, projectId: "prj_demo" })],
  ["agent.clear", "POST /api/agent/sessions/ses_1/clear", (a) => a.agent.clear("ses_1")],
  // Tasks, generations, pipelines
  ["tasks.get", "GET /api/tasks/tsk_cover", (a) => a.tasks.get("tsk_cover")],
  ["tasks.liveOfSession", "GET /api/tasks?session_id=ses_1&live=true", (a) => a.tasks.liveOfSession("ses_1")],
  ["tasks.answer", "POST /api/tasks/tsk_cover/answer", (a) => a.tasks.answer("tsk_cover", "好")],
  ["generations.list", "GET /api/generations?limit=50", (a) => a.generations.list()],
  ["generations.liveOfSession", "GET /api/generations?session_id=ses_1", (a) => a.generations.liveOfSession("ses_1")],
  ["pipelines.get", "GET /api/pipelines/pl_1", (a) => a.pipelines.get("pl_1")],
  ["pipelines.cancel", "POST /api/pipelines/pl_1/cancel", (a) => a.pipelines.cancel("pl_1")],
  // AI employees
  ["employees.list", "GET /api/employees?project_id=prj_demo", (a) => a.employees.list("prj_demo")],
  ["employees.panel", `GET ${E}/panel`, (a) => a.employees.panel("emp_demo")],
  ["employees.patchPanelDoc", `PATCH ${E}/panel/doc`, (a) => a.employees.patchPanelDoc("emp_demo", { a: 1 }, 1)],
  ["employees.get", `GET ${E}`, (a) => a.employees.get("emp_demo")],
  ["employees.quota", "GET /api/employees/quota", (a) => a.employees.quota()],
  ["employees.create", "POST /api/employees", (a) => a.employees.create({ name: "新员工" })],
  ["employees.update", `PATCH ${E}`, (a) => a.employees.update("emp_demo", { name: "小柯二号" })],
  ["employees.addCapability", `POST ${E}/capabilities`, (a) => a.employees.addCapability("emp_demo", { kind: "publish" })],
  ["employees.removeCapability", `DELETE ${E}/capabilities/publish`, (a) => a.employees.removeCapability("emp_demo", "publish")],
  ["employees.open", `POST ${E}/open`, (a) => a.employees.open("emp_demo")],
  ["employees.claim", `PUT ${E}/project`, (a) => a.employees.claim("emp_demo", "prj_demo", { current: true })],
  ["employees.release", `DELETE ${E}/project?project_id=prj_demo`, (a) => a.employees.release("emp_demo", "prj_demo")],
  ["employees.call", `POST ${E}/call`, (a) => a.employees.call("emp_demo", "browse", { url: "https://example.com" })],
  ["employees.setLogin", `POST ${E}/logins`, (a) => a.employees.setLogin("emp_demo", "xiaohongshu", "kavro")],
  ["employees.weixinLogin", `POST ${E}/weixin/login`, (a) => a.employees.weixinLogin("emp_demo")],
  ["employees.weixinLoginStatus", `GET ${E}/weixin/login/wxl_1`, (a) => a.employees.weixinLoginStatus("emp_demo", "wxl_1")],
  ["employees.weixinLoginCode", `POST ${E}/weixin/login/wxl_1/code`, (a) => a.employees.weixinLoginCode("emp_demo", "wxl_1", "123456")],
  ["employees.accountsCard", `GET ${E}/accounts-card?platform=xiaohongshu`, (a) => a.employees.accountsCard("emp_demo", "xiaohongshu")],
  ["employees.panelSummary", `GET ${E}/panel/summary?range=7d`, (a) => a.employees.panelSummary("emp_demo", "7d")],
  ["employees.panelAccounts", `GET ${E}/panel/accounts?sort=views&desc=false`, (a) => a.employees.panelAccounts("emp_demo", { sort: "views", desc: false })],
  ["employees.panelTrend", `GET ${E}/panel/trend?metric=likes&range=7d`, (a) => a.employees.panelTrend("emp_demo", "likes", "7d")],
  ["employees.records", `GET ${E}/records?platform=douyin&cursor=c1&limit=20`, (a) => a.employees.records("emp_demo", { platform: "douyin", cursor: "c1", limit: 20 })],
  ["employees.remove", `DELETE ${E}`, (a) => a.employees.remove("emp_demo")],
  // Platform accounts, platforms, regions, snapshots
  ["accounts.list", "GET /api/accounts?limit=200", (a) => a.accounts.list()],
  ["accounts.create", "POST /api/accounts", (a) => a.accounts.create({ platform_code: "douyin" })],
  ["accounts.update", "PATCH /api/accounts/acc_demo", (a) => a.accounts.update("acc_demo", { login_name: "x" })],
  ["accounts.remove", "DELETE /api/accounts/acc_demo", (a) => a.accounts.remove("acc_demo")],
  ["platforms.list", "GET /api/platforms", (a) => a.platforms.list()],
  ["regions.list", "GET /api/regions", (a) => a.regions.list()],
  ["snapshots.desktopOffer", "POST /api/snapshots/snap_1/desktop", (a) => a.snapshots.desktopOffer("snap_1", "v=0", "high")],
  ["snapshots.desktopClose", "DELETE /api/snapshots/snap_1/desktop", (a) => a.snapshots.desktopClose("snap_1")],
  ["snapshots.desktopUpload", "PUT /api/snapshots/snap_1/desktop/files/upload?filename=%E6%8A%A5%E5%91%8A%201.pdf", (a) => a.snapshots.desktopUpload("snap_1", file("报告 1.pdf", "application/pdf"))],
  ["snapshots.desktopFiles", "POST /api/snapshots/snap_1/desktop/files", (a) => a.snapshots.desktopFiles("snap_1", "ch_1", ["upl_1"])],
  // Skills, model options, sub-accounts
  ["skills.list", "GET /api/skills", (a) => a.skills.list()],
  ["skills.market", "GET /api/skills/market?q=%E6%A0%87%E9%A2%98", (a) => a.skills.market(" 标题 ")],
  ["skills.create", "POST /api/skills", (a) => a.skills.create({ name: "新技能" })],
  ["skills.update", "PATCH /api/skills/skl_demo", (a) => a.skills.update("skl_demo", { name: "改名" })],
  ["skills.subscribe", "POST /api/skills/skl_demo/subscribe", (a) => a.skills.subscribe("skl_demo", 20)],
  ["skills.unsubscribe", "DELETE /api/skills/skl_demo/subscribe", (a) => a.skills.unsubscribe("skl_demo")],
  ["skills.remove", "DELETE /api/skills/skl_demo", (a) => a.skills.remove("skl_demo")],
  ["modelOptions.get", "GET /api/model-options", (a) => a.modelOptions.get()],
  ["subaccounts.list", "GET /api/subaccounts", (a) => a.subaccounts.list()],
  ["subaccounts.create", "POST /api/subaccounts", (a) => a.subaccounts.create({ username: "writer" })],
  ["subaccounts.update", "PATCH /api/subaccounts/sub_demo", (a) => a.subaccounts.update("sub_demo", { disabled: true })],
  ["subaccounts.remove", "DELETE /api/subaccounts/sub_demo", (a) => a.subaccounts.remove("sub_demo")],
  // Workspace brand
  ["workspaceBrand.get", "GET /api/oem", (a) => a.workspaceBrand.get()],
  ["workspaceBrand.update", "PATCH /api/oem", (a) => a.workspaceBrand.update({ name: "Wendrop" })],
  ["workspaceBrand.uploadIcon", "PUT /api/oem/icon", (a) => a.workspaceBrand.uploadIcon(new Blob(["png"]))],
  ["workspaceBrand.uploadLogo", "PUT /api/oem/logo", (a) => a.workspaceBrand.uploadLogo(new Blob(["<svg/>"]), "image/svg+xml")],
  ["workspaceBrand.build", "POST /api/oem/builds", (a) => a.workspaceBrand.build(["mac"])],
  ["workspaceBrand.users", "GET /api/oem/users?page=1&size=20", (a) => a.workspaceBrand.users(1, 20)],
  // Automations
  ["automations.list", "GET /api/automations", (a) => a.automations.list()],
  ["automations.create", "POST /api/automations", (a) => a.automations.create({ name: "周报" })],
  ["automations.update", "PATCH /api/automations/aut_demo", (a) => a.automations.update("aut_demo", { enabled: false })],
  ["automations.run", "POST /api/automations/aut_demo/run", (a) => a.automations.run("aut_demo")],
  ["automations.remove", "DELETE /api/automations/aut_demo", (a) => a.automations.remove("aut_demo")],
  ["automations.eventCatalog", "GET /api/events/catalog", (a) => a.automations.eventCatalog()],
  // Local tools of the service's AI
  ["localTools.stream", "GET /api/agent/local/stream", (a) => firstEvent((on, s) => a.localTools.stream(on, s))],
  ["localTools.state", "POST /api/agent/local/state", (a) => a.localTools.state("conn_1", [{ path: "/home/u/文档" }])],
  ["localTools.result", "POST /api/agent/local/results", (a) => a.localTools.result("call_1", true, "完成")],
  // Assets
  ["assets.list", "GET /api/assets?folder_id=fld_demo&limit=0&starred=false", (a) => a.assets.list({ folder_id: "fld_demo", kind: "", q: null, limit: 0, starred: false })],
  ["assets.get", "GET /api/assets/ast_demo", (a) => a.assets.get("ast_demo")],
  ["assets.upload", "PUT /api/assets/upload?title=clip.final&filename=clip.final.mp4&folder_id=fld_demo&duration_ms=4001&width=1080", (a) => a.assets.upload(file("clip.final.mp4", "video/mp4"), { folder_id: "fld_demo", meta: { duration_ms: 4000.6, width: 1080, height: 0 } })],
  ["assets.update", "PATCH /api/assets/ast_demo", (a) => a.assets.update("ast_demo", { title: "新标题" })],
  ["assets.move", "POST /api/assets/move", (a) => a.assets.move(["ast_demo"], null)],
  ["assets.url", "GET /api/assets/ast_demo/url?download=1", (a) => a.assets.url("ast_demo", true)],
  ["assets.content", "POST /api/assets/ast_demo/content", (a) => a.assets.content("ast_demo")],
  ["assets.export", "GET /api/assets/ast_demo/export", (a) => a.assets.export("ast_demo")],
  ["assets.usage", "GET /api/assets/usage", (a) => a.assets.usage()],
  ["assets.addPublication", "POST /api/assets/ast_demo/publications", (a) => a.assets.addPublication("ast_demo", { platform: "douyin" })],
  ["assets.removePublication", "DELETE /api/asset-publications/pub_1", (a) => a.assets.removePublication("pub_1")],
  ["assets.remove", "POST /api/assets/delete", (a) => a.assets.remove(["ast_demo"])],
  // Asset folders
  ["assetFolders.list", "GET /api/asset-folders", (a) => a.assetFolders.list()],
  ["assetFolders.create", "POST /api/asset-folders", (a) => a.assetFolders.create("新建文件夹")],
  ["assetFolders.update", "PATCH /api/asset-folders/fld_demo", (a) => a.assetFolders.update("fld_demo", { name: "改名" })],
  ["assetFolders.remove", "DELETE /api/asset-folders/fld_demo", (a) => a.assetFolders.remove("fld_demo")],
  // Knowledge
  ["knowledge.templates", "GET /api/knowledge-templates", (a) => a.knowledge.templates()],
  ["knowledge.list", "GET /api/knowledge-bases", (a) => a.knowledge.list()],
  ["knowledge.create", "POST /api/knowledge-bases", (a) => a.knowledge.create({ name: "新认知库" })],
  ["knowledge.update", `PATCH ${KB}`, (a) => a.knowledge.update("kb_demo", { name: "改名" })],
  ["knowledge.detail", `GET ${KB}?rev=0`, (a) => a.knowledge.detail("kb_demo", 0)],
  ["knowledge.card", "GET /api/knowledge-cards/kc_demo", (a) => a.knowledge.card("kc_demo")],
  ["knowledge.updateCard", "PATCH /api/knowledge-cards/kc_demo", (a) => a.knowledge.updateCard("kc_demo", { title: "定位" })],
  ["knowledge.restoreCard", "POST /api/knowledge-cards/kc_demo/restore", (a) => a.knowledge.restoreCard("kc_demo", 1)],
  ["knowledge.sources", `GET ${KB}/sources`, (a) => a.knowledge.sources("kb_demo")],
  ["knowledge.upload", `PUT ${KB}/sources/upload?name=%E6%89%8B%E5%86%8C%20v2.pdf&folder_id=kf_demo`, (a) => a.knowledge.upload("kb_demo", file("手册 v2.pdf"), { folder_id: "kf_demo" })],
  ["knowledge.addSource", `POST ${KB}/sources`, (a) => a.knowledge.addSource("kb_demo", { url: "https://example.com" })],
  ["knowledge.updateSource", "PATCH /api/knowledge-sources/ks_demo", (a) => a.knowledge.updateSource("ks_demo", { name: "改名.pdf" })],
  ["knowledge.retrySource", "POST /api/knowledge-sources/ks_demo/retry", (a) => a.knowledge.retrySource("ks_demo")],
  ["knowledge.sourceUrl", "GET /api/knowledge-sources/ks_demo/url", (a) => a.knowledge.sourceUrl("ks_demo")],
  ["knowledge.removeSource", "DELETE /api/knowledge-sources/ks_demo", (a) => a.knowledge.removeSource("ks_demo")],
  ["knowledge.createFolder", `POST ${KB}/folders`, (a) => a.knowledge.createFolder("kb_demo", "资料二")],
  ["knowledge.updateFolder", "PATCH /api/knowledge-folders/kf_demo", (a) => a.knowledge.updateFolder("kf_demo", { name: "改名" })],
  ["knowledge.removeFolder", "DELETE /api/knowledge-folders/kf_demo", (a) => a.knowledge.removeFolder("kf_demo")],
  ["knowledge.research", `POST ${KB}/research`, (a) => a.knowledge.research("kb_demo")],
  ["knowledge.report", `GET ${KB}/report`, (a) => a.knowledge.report("kb_demo")],
  ["knowledge.log", `GET ${KB}/log`, (a) => a.knowledge.log("kb_demo")],
  ["knowledge.removeCard", "DELETE /api/knowledge-cards/kc_demo", (a) => a.knowledge.removeCard("kc_demo")],
  // GEO checks
  ["geo.overview", `GET ${KB}/geo`, (a) => a.geo.overview("kb_demo")],
  ["geo.start", `POST ${KB}/geo-checks`, (a) => a.geo.start("kb_demo", ["deepseek"])],
  ["geo.check", "GET /api/geo-checks/geo_1", (a) => a.geo.check("geo_1")],
  ["geo.cancel", "POST /api/geo-checks/geo_1/cancel", (a) => a.geo.cancel("geo_1")],
  ["geo.questions", `GET ${KB}/geo-questions`, (a) => a.geo.questions("kb_demo")],
  ["geo.saveQuestions", `PUT ${KB}/geo-questions`, (a) => a.geo.saveQuestions("kb_demo", [{ text: "问题" }])],
  ["geo.settings", `GET ${KB}/geo-settings`, (a) => a.geo.settings("kb_demo")],
  ["geo.saveSettings", `PUT ${KB}/geo-settings`, (a) => a.geo.saveSettings("kb_demo", { brand: "Kavro", suggested: true })],
  ["geo.suggestSettings", `POST ${KB}/geo-settings/suggest`, (a) => a.geo.suggestSettings("kb_demo")],
  ["knowledge.remove", `DELETE ${KB}`, (a) => a.knowledge.remove("kb_demo")],
  // Memory
  ["memory.overview", "GET /api/memory/overview", (a) => a.memory.overview()],
  ["memory.saveSettings", "PUT /api/memory/settings", (a) => a.memory.saveSettings({ enabled: true })],
  ["memory.scopes", "GET /api/memory/scopes", (a) => a.memory.scopes()],
  ["memory.units", "GET /api/memory/units?scope=user&offset=0", (a) => a.memory.units({ scope: "user", q: "", offset: 0, kind: undefined })],
  ["memory.unit", "GET /api/memory/units/mu_demo", (a) => a.memory.unit("mu_demo")],
  ["memory.createUnit", "POST /api/memory/units", (a) => a.memory.createUnit({ text: "新记忆" })],
  ["memory.updateUnit", "PATCH /api/memory/units/mu_demo", (a) => a.memory.updateUnit("mu_demo", { text: "改" })],
  ["memory.removeUnit", "DELETE /api/memory/units/mu_demo", (a) => a.memory.removeUnit("mu_demo")],
  ["memory.recall", "POST /api/memory/recall", (a) => a.memory.recall({ query: "文案风格" })],
  ["memory.reflect", "POST /api/memory/reflect", (a) => a.memory.reflect({ scope: "user" })],
  ["memory.models", "GET /api/memory/models", (a) => a.memory.models()],
  ["memory.createModel", "POST /api/memory/models", (a) => a.memory.createModel({ name: "新模型" })],
  ["memory.updateModel", "PATCH /api/memory/models/mm_demo", (a) => a.memory.updateModel("mm_demo", { name: "改" })],
  ["memory.refreshModel", "POST /api/memory/models/mm_demo/refresh", (a) => a.memory.refreshModel("mm_demo")],
  ["memory.modelHistory", "GET /api/memory/models/mm_demo/history", (a) => a.memory.modelHistory("mm_demo")],
  ["memory.removeModel", "DELETE /api/memory/models/mm_demo", (a) => a.memory.removeModel("mm_demo")],
  ["memory.entities", "GET /api/memory/entities?limit=50", (a) => a.memory.entities()],
  ["memory.entity", "GET /api/memory/entities/me_1", (a) => a.memory.entity("me_1")],
  ["memory.jobs", "GET /api/memory/jobs?limit=30", (a) => a.memory.jobs()],
  // Still images
  ["stills.pending", "GET /api/stills/pending", (a) => a.stills.pending()],
  ["stills.page", "GET /api/stills/job_1/cover/page", (a) => a.stills.page("job_1", "cover")],
  ["stills.asset", "GET /api/stills/job_1/asset/bg.svg", (a) => a.stills.asset("job_1", "bg.svg")],
  ["stills.deliver", "PUT /api/stills/job_1/cover", (a) => a.stills.deliver("job_1", "cover", new Uint8Array([137, 80, 78, 71]))],
  // Creative flows
  ["templates.catalog", "GET /api/template-catalog", (a) => a.templates.catalog()],
  ["templates.list", "GET /api/templates", (a) => a.templates.list()],
  ["templates.get", "GET /api/templates/tpl_compose", (a) => a.templates.get("tpl_compose")],
  ["templates.create", "POST /api/templates", (a) => a.templates.create({ format: "kavro.template" })],
  ["templates.update", "PATCH /api/templates/tpl_compose", (a) => a.templates.update("tpl_compose", { format: "kavro.template" }, 1)],
  ["templates.duplicate", "POST /api/templates/tpl_compose/duplicate", (a) => a.templates.duplicate("tpl_compose")],
  ["templates.estimate", "POST /api/templates/tpl_compose/estimate", (a) => a.templates.estimate("tpl_compose", {})],
  ["templates.runs", "GET /api/templates/tpl_compose/runs?limit=10", (a) => a.templates.runs("tpl_compose")],
  ["templates.cache", "GET /api/templates/tpl_compose/cache?node=n1", (a) => a.templates.cache("tpl_compose", "n1")],
  ["templates.clearCache", "DELETE /api/templates/tpl_compose/cache?node=n1&key=k1", (a) => a.templates.clearCache("tpl_compose", "n1", "k1")],
  ["templates.activeRuns", "GET /api/template-runs", (a) => a.templates.activeRuns()],
  ["templates.runHistory", "GET /api/template-runs/history?page=1&size=20", (a) => a.templates.runHistory(1, 20)],
  ["templates.cancelRun", "POST /api/template-runs/{run}/cancel", (a, made) => a.templates.cancelRun(made.run), startRun],
  ["templates.setCalling", "PUT /api/templates/tpl_compose/calling", (a) => a.templates.setCalling("tpl_compose", { enabled: true })],
  ["templates.assistant", "GET /api/templates/tpl_compose/assistant", (a) => a.templates.assistant("tpl_compose")],
  ["templates.assistantTurn", "POST /api/templates/tpl_compose/assistant/turn", (a) => a.templates.assistantTurn("tpl_compose", { content: "加配音" })],
  ["templates.clearAssistant", "DELETE /api/templates/tpl_compose/assistant", (a) => a.templates.clearAssistant("tpl_compose")],
  ["templates.remove", "DELETE /api/templates/tpl_compose", (a) => a.templates.remove("tpl_compose")],
  // Brand record
  ["brand.get", "GET /api/brand/wendrop", (a) => a.brand.get("wendrop")],
];

describe("service operations", () => {
  it("every client function has a row and every row a client function", () => {
    const functions = Object.entries(api).flatMap(([group, ops]) =>
      Object.entries(ops)
        .filter(([, fn]) => typeof fn === "function")
        .map(([name]) => `${group}.${name}`),
    );
    expect(rows.map(([op]) => op).sort()).toEqual(functions.sort());
  });

  for (const [operation, request, call, setup] of rows) {
    it(`${operation}: ${request}`, async () => {
      const svc = service();
      holdSession(svc.state.signIn({ phone: "13800000000" }));
      const made = setup ? await setup(svc) : {};
      svc.reset();
      await call(api, made);
      const seen = svc.requests.map((r) => `${r.method} ${r.path}${r.search}`);
      expect(seen).toEqual([request.replace(/\{(\w+)\}/g, (_, name: string) => made[name])]);
      const [handled] = svc.requests;
      expect(handled.route, "the fake service answers this operation itself").toMatch(/^[A-Z]+ \//);
    });
  }
});
