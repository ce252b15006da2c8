// Knowledge bases, their cards, sources and folders, the build log, report
// statistics and the GEO checks, as in-memory records in the service's form.
// The base detail honours `?rev=`: an unchanged base answers {unchanged, working}.
import { authed, notFound } from "./routes.mjs";

const now = () => new Date().toISOString();
let counter = 0;
const newId = (prefix) => `${prefix}_${(++counter).toString(36).padStart(4, "0")}`;
const noContent = () => ({ status: 204 });

const DIMENSIONS = [
  { key: "brand", label: "品牌定位", icon: "lucide:target", side: "self", half_life_days: 180, checklist: ["一句话定位", "目标人群"], fixed: true },
  { key: "product", label: "产品能力", icon: "lucide:package", side: "self", half_life_days: 90, checklist: ["核心功能"], fixed: false },
  { key: "market", label: "竞争格局", icon: "lucide:swords", side: "market", half_life_days: 60, checklist: [], fixed: false },
];

export function knowledgeRoutes() {
  const bases = new Map([
    [
      "kb_demo",
      { id: "kb_demo", name: "品牌认知库", subject: "Kavro 品牌", rev: 3, dimensions: DIMENSIONS, completeness: 64, sources: 1, updated_at: "2026-12-10T08:00:00Z" },
    ],
  ]);
  const cards = new Map([
    [
      "kc_demo",
      {
        id: "kc_demo",
        base_id: "kb_demo",
        title: "品牌定位",
        summary: "面向内容团队的 AI 员工平台",
        body: "Kavro 是**面向内容团队**的 AI 员工平台。",
        dimension: "brand",
        score: 78,
        completeness: 80,
        confidence: 75,
        freshness: 90,
        version: 2,
        updated_at: "2026-12-10T08:00:00Z",
        covers: ["一句话定位"],
        sources: [{ id: "ks_demo", kind: "file", name: "品牌手册.pdf" }],
        links: ["kc_product"],
      },
    ],
    [
      "kc_product",
      {
        id: "kc_product",
        base_id: "kb_demo",
        title: "多模态创作",
        summary: "视频、图文与音乐一条流程完成",
        body: "支持视频、图文与音乐。",
        dimension: "product",
        score: 55,
        completeness: 50,
        confidence: 60,
        freshness: 35,
        version: 1,
        updated_at: "2026-12-09T08:00:00Z",
        covers: ["核心功能"],
        sources: [{ id: "ks_demo", kind: "file", name: "品牌手册.pdf" }],
        links: [],
      },
    ],
  ]);
  const sources = new Map([
    [
      "ks_demo",
      { id: "ks_demo", base_id: "kb_demo", kind: "file", name: "品牌手册.pdf", url: null, status: "refined", error: null, size: 204800, cards: 2, folder_id: null, created_at: "2026-12-08T08:00:00Z" },
    ],
  ]);
  const folders = new Map([["kf_demo", { id: "kf_demo", base_id: "kb_demo", name: "资料", parent_id: null, created_at: "2026-12-08T08:00:00Z" }]]);
  let geoQuestions = [{ id: "gq_1", text: "有哪些好用的 AI 员工平台？", tags: ["品类"], source: "user" }];
  let geoSettings = {
    brand: "Kavro",
    aliases: ["卡沃"],
    domains: ["kavro.example"],
    competitors: [{ name: "同类平台", aliases: [], domains: [], source: "ai" }],
    platforms: [],
    schedule: "weekly",
    region: "cn",
    claims: [],
    ignored: [],
    suggested: false,
  };

  const bump = (baseId) => {
    const b = bases.get(baseId);
    if (b) {
      b.rev = (Number(b.rev) || 0) + 1;
      b.updated_at = now();
    }
  };
  const baseOfCard = (id) => cards.get(id)?.base_id;
  const gapsOf = (base) => {
    const out = [];
    for (const d of base.dimensions ?? []) {
      for (const item of d.checklist ?? []) {
        if (![...cards.values()].some((c) => c.base_id === base.id && c.dimension === d.key && (c.covers ?? []).includes(item))) out.push({ dimension: d.key, item });
      }
    }
    return out;
  };

  return [
    ["GET", "/api/knowledge-templates", () => ({
      templates: [
        { key: "brand", label: "品牌认知", description: "定位、产品、用户与竞争" },
        { key: "blank", label: "空白", description: "从零开始定义维度" },
      ],
    })],
    ["GET", "/api/knowledge-bases", () => ({ bases: [...bases.values()] })],
    [
      "POST",
      "/api/knowledge-bases",
      (ctx) => {
        const body = ctx.json ?? {};
        const base = { id: newId("kb"), name: body.name ?? "", subject: body.subject ?? "", rev: 1, dimensions: body.template === "brand" ? DIMENSIONS : [], completeness: 0, sources: 0, updated_at: now() };
        bases.set(base.id, base);
        return base;
      },
    ],
    [
      "GET",
      "/api/knowledge-bases/:id",
      (ctx) => {
        const base = bases.get(ctx.params.id);
        if (!base) return notFound();
        if (ctx.query.get("rev") === String(base.rev)) return { unchanged: true, working: false };
        const list = [...cards.values()].filter((c) => c.base_id === base.id);
        return {
          base,
          cards: list,
          gaps: gapsOf(base),
          stale: list.filter((c) => (c.freshness ?? 100) < 40).map((c) => c.id),
          activity: list.map((c) => ({ card_id: c.id, title: c.title, by: "pipeline", at: c.updated_at, version: c.version })),
          jobs: { queued: 0, running: 0 },
          working: false,
        };
      },
    ],
    [
      "PATCH",
      "/api/knowledge-bases/:id",
      (ctx) => {
        const base = bases.get(ctx.params.id);
        if (!base) return notFound();
        const body = ctx.json ?? {};
        if (body.dimensions) {
          const fixed = (base.dimensions ?? []).filter((d) => d.fixed);
          base.dimensions = [...fixed, ...body.dimensions.map((d) => ({ ...d, fixed: false }))];
          const keys = new Set(base.dimensions.map((d) => d.key));
          for (const [id, c] of cards) if (c.base_id === base.id && !keys.has(c.dimension)) cards.delete(id);
        }
        if (body.name !== undefined) base.name = body.name;
        if (body.subject !== undefined) base.subject = body.subject;
        bump(base.id);
        return base;
      },
    ],
    ["DELETE", "/api/knowledge-bases/:id", (ctx) => (bases.delete(ctx.params.id) ? noContent() : notFound())],
    [
      "GET",
      "/api/knowledge-cards/:id",
      (ctx) => {
        const c = cards.get(ctx.params.id);
        if (!c) return notFound();
        return {
          evidence: [{ id: "ev_1", point: "定位", quote: "面向内容团队", source: c.sources?.[0] ?? null, created_at: c.updated_at }],
          versions: [
            { version: c.version, by: "pipeline", source_name: c.sources?.[0]?.name ?? "", created_at: c.updated_at, title: c.title, summary: c.summary, body: c.body },
          ],
        };
      },
    ],
    [
      "PATCH",
      "/api/knowledge-cards/:id",
      (ctx) => {
        const c = cards.get(ctx.params.id);
        if (!c) return notFound();
        const { title, summary, body } = ctx.json ?? {};
        Object.assign(c, { title, summary, body, version: (c.version ?? 0) + 1, updated_at: now() });
        bump(c.base_id);
        return c;
      },
    ],
    ["POST", "/api/knowledge-cards/:id/restore", (ctx) => (cards.has(ctx.params.id) ? (bump(baseOfCard(ctx.params.id)), cards.get(ctx.params.id)) : notFound())],
    ["DELETE", "/api/knowledge-cards/:id", (ctx) => {
      const b = baseOfCard(ctx.params.id);
      if (!cards.delete(ctx.params.id)) return notFound();
      bump(b);
      return noContent();
    }],
    [
      "GET",
      "/api/knowledge-bases/:id/sources",
      (ctx) => ({
        sources: [...sources.values()].filter((s) => s.base_id === ctx.params.id),
        folders: [...folders.values()].filter((f) => f.base_id === ctx.params.id),
      }),
    ],
    [
      "PUT",
      "/api/knowledge-bases/:id/sources/upload",
      (ctx) => {
        const source = { id: newId("ks"), base_id: ctx.params.id, kind: "file", name: ctx.query.get("name"), url: null, folder_id: ctx.query.get("folder_id"), status: "pending", error: null, size: ctx.size, cards: 0, created_at: now() };
        sources.set(source.id, source);
        bump(ctx.params.id);
        return source;
      },
    ],
    [
      "POST",
      "/api/knowledge-bases/:id/sources",
      (ctx) => {
        const body = ctx.json ?? {};
        const source = { id: newId("ks"), base_id: ctx.params.id, kind: body.kind, name: body.name || body.url || "文本", url: body.url ?? null, folder_id: body.folder_id ?? null, status: "pending", error: null, size: (body.text ?? "").length, cards: 0, created_at: now() };
        sources.set(source.id, source);
        bump(ctx.params.id);
        return source;
      },
    ],
    ["PATCH", "/api/knowledge-sources/:id", (ctx) => (sources.has(ctx.params.id) ? Object.assign(sources.get(ctx.params.id), { name: ctx.json?.name }) : notFound())],
    ["POST", "/api/knowledge-sources/:id/retry", (ctx) => (sources.has(ctx.params.id) ? Object.assign(sources.get(ctx.params.id), { status: "pending", error: null }) : notFound())],
    ["DELETE", "/api/knowledge-sources/:id", (ctx) => (sources.delete(ctx.params.id) ? noContent() : notFound())],
    ["GET", "/api/knowledge-sources/:id/url", (ctx) => (sources.has(ctx.params.id) ? { url: `/files/sources/${ctx.params.id}` } : notFound())],
    [
      "POST",
      "/api/knowledge-bases/:id/folders",
      (ctx) => {
        const folder = { id: newId("kf"), base_id: ctx.params.id, name: ctx.json?.name, parent_id: ctx.json?.parent_id ?? null, created_at: now() };
        folders.set(folder.id, folder);
        return folder;
      },
    ],
    ["PATCH", "/api/knowledge-folders/:id", (ctx) => (folders.has(ctx.params.id) ? Object.assign(folders.get(ctx.params.id), { name: ctx.json?.name }) : notFound())],
    ["DELETE", "/api/knowledge-folders/:id", (ctx) => (folders.delete(ctx.params.id) ? noContent() : notFound())],
    ["POST", "/api/knowledge-bases/:id/research", (ctx) => ({ job: { id: newId("kr"), base_id: ctx.params.id, status: "queued" } })],
    [
      "GET",
      "/api/knowledge-bases/:id/report",
      () => ({
        growth: [
          { day: "2026-12-08", cards: 0, sources: 1 },
          { day: "2026-12-09", cards: 1, sources: 1 },
          { day: "2026-12-10", cards: 2, sources: 1 },
        ],
        sources_by_kind: [{ kind: "file", count: 1 }],
        sources_by_status: [{ status: "refined", count: 1 }],
        uploads: [{ day: "2026-12-08", kind: "file", count: 1 }],
        evidence_by_kind: [{ kind: "file", count: 2 }],
        top_sources: [{ id: "ks_demo", name: "品牌手册.pdf", kind: "file", cards: 2 }],
        jobs: { done: 1, failed: 0, waiting: 0, avg_secs: 42 },
      }),
    ],
    [
      "GET",
      "/api/knowledge-bases/:id/log",
      () => ({
        messages: [],
        busy: false,
        jobs: [{ id: "kj_1", status: "done", source: { kind: "file", name: "品牌手册.pdf", cards: 2 }, created_at: "2026-12-08T08:00:00Z", started_at: "2026-12-08T08:00:05Z", finished_at: "2026-12-08T08:00:47Z", credits: 3, error: null }],
      }),
    ],
    // GEO checks
    ["GET", "/api/knowledge-bases/:id/geo", () => ({ schedule: geoSettings.schedule, history: [], latest: null, running: null, first_pending: false, cooldown: {} })],
    ["POST", "/api/knowledge-bases/:id/geo-checks", (ctx) => ({ check: { id: newId("geo"), status: "queued", platforms: ctx.json?.platforms ?? [], eta: null, created_at: now() } })],
    ["GET", "/api/geo-checks/:id", (ctx) => ({ check: { id: ctx.params.id, status: "done", score: 62 }, answers: [] })],
    ["POST", "/api/geo-checks/:id/cancel", (ctx) => ({ id: ctx.params.id, status: "cancelled" })],
    ["GET", "/api/knowledge-bases/:id/geo-questions", () => ({ questions: geoQuestions })],
    [
      "PUT",
      "/api/knowledge-bases/:id/geo-questions",
      (ctx) => {
        const known = new Map(geoQuestions.map((q) => [q.id, q]));
        geoQuestions = (ctx.json?.questions ?? []).map((q) => ({ ...(known.get(q.id) ?? { id: newId("gq"), source: q.source ?? "user" }), text: q.text, tags: q.tags ?? [] }));
        return { questions: geoQuestions };
      },
    ],
    ["GET", "/api/knowledge-bases/:id/geo-settings", () => geoSettings],
    ["PUT", "/api/knowledge-bases/:id/geo-settings", (ctx) => ((geoSettings = { ...geoSettings, ...(ctx.json ?? {}), suggested: false }), geoSettings)],
    ["POST", "/api/knowledge-bases/:id/geo-settings/suggest", () => ({ ...geoSettings, suggested: true })],
  ].map(([method, pattern, handler]) => [method, pattern, authed(handler)]);
}
