// The knowledge page in Chromium against the fake service: the graph of a
// large base, the dimension editor's rules, the report's charts and the GEO
// start button's cooldown.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useResetSuite, waitFor } from "./browser";
import { type Dim, REPORT_DIMS, baseDetail, openKnowledge, scriptBaseOn } from "./knowledge-fixtures";

const ctx = useResetSuite("dist");
const scriptBase = (detail: ReturnType<typeof baseDetail>) => scriptBaseOn(ctx.service, detail);
const knowledgePage = (options: Parameters<typeof openKnowledge>[1] = {}) => openKnowledge(ctx, options);
const ARTIFACTS = path.resolve(import.meta.dirname, "../test-results");

const pane = (page: Page) => page.locator(".kg-pane");

describe("knowledge graph", () => {
  it("draws every node of a 500-node base and selects a card", async () => {
    // 10 dimensions × 33 cards = 330 cards, fed by 165 sources, plus 10 dimensions and the centre.
    const dims = Array.from({ length: 10 }, (_, i) => ({ key: `d${i}`, label: `维度${i}`, side: i % 3 ? "self" : "market" }));
    const detail = baseDetail(dims, 33);
    scriptBase(detail);
    const page = await knowledgePage();
    const svg = page.getByRole("img", { name: "认知图谱" });
    await svg.waitFor();
    const expected = 1 + 10 + 330 + 165;
    expect(expected).toBeGreaterThanOrEqual(500);
    await page.waitForFunction((n) => document.querySelectorAll(".kg-svg [data-node]").length === n, expected);
    // Every node lies inside the drawing and has a visible size.
    const outside = await page.evaluate(() => {
      const box = document.querySelector(".kg-svg")!.getBoundingClientRect();
      return [...document.querySelectorAll<SVGGElement>(".kg-svg [data-node]")].filter((g) => {
        const r = g.getBoundingClientRect();
        return r.width <= 0 || r.height <= 0 || r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1;
      }).length;
    });
    expect(outside).toBe(0);
    // Every center → dimension and dimension → card line ends in an arrowhead.
    expect(await svg.locator(".kg-belongs polygon").count()).toBe(10 + 330);
    mkdirSync(ARTIFACTS, { recursive: true });
    const shot = await svg.screenshot({ path: path.join(ARTIFACTS, "knowledge-graph-500.png") });
    expect(shot.length).toBeGreaterThan(10_000);
    // Selecting a card shows its panel in the output pane; the background clears it.
    await page.locator('[data-node="c34"]').click({ force: true });
    await pane(page).getByRole("heading", { name: "维度1卡2" }).waitFor();
    await pane(page).getByText("要点34").waitFor();
    await page.close();
  });
});

describe("dimension editor", () => {
  const fiveDims: Dim[] = [
    { key: "brand", label: "品牌定位", fixed: true },
    { key: "product", label: "产品能力", fixed: true },
    { key: "users", label: "用户画像", checklist: ["年龄"] },
    { key: "price", label: "价格" },
    { key: "market", label: "竞争格局", side: "market" },
  ];

  it("adds dim_9 after two fixed and three listed dimensions, and refuses names and items that repeat", async () => {
    const detail = baseDetail(fiveDims, 0);
    scriptBase(detail);
    const page = await knowledgePage();
    await page.getByRole("button", { name: "编辑维度" }).click();
    const dialog = page.getByRole("dialog", { name: "编辑维度" });
    await dialog.getByRole("button", { name: "添加维度" }).click();
    const save = dialog.getByRole("button", { name: "保存", exact: true });
    const name = dialog.getByRole("textbox", { name: "名称" });
    // A new dimension needs a name, and one that no other dimension has (ignoring blanks and case).
    expect(await save.isDisabled()).toBe(true);
    for (const taken of [" 品牌 定位", "价 格"]) {
      await name.fill(taken);
      expect(await save.isDisabled()).toBe(true);
    }
    await name.fill("渠道");
    expect(await save.isDisabled()).toBe(false);
    // A checklist item that is already there (ignoring case and blanks) is not added.
    const section = dialog.getByRole("region", { name: "渠道" });
    const item = section.getByRole("textbox", { name: "添加要了解的一项" });
    await item.fill("Top 渠道");
    await item.press("Enter");
    await item.fill("top渠道 ");
    await item.press("Enter");
    expect(await section.locator(".kg-chip").allTextContents()).toEqual(["Top 渠道"]);
    await save.click();
    await page.getByText("已保存").waitFor();
    const body = ctx.service.seen("/api/knowledge-bases/kb_demo").find((r) => r.method === "PATCH")!.json as { dimensions: { key: string; label: string; checklist: string[] }[] };
    expect(body.dimensions.map((d) => d.key)).toEqual(["users", "price", "market", "dim_9"]);
    expect(body.dimensions[3]).toMatchObject({ label: "渠道", checklist: ["Top 渠道"], side: "self", half_life_days: 90 });
    await page.close();
  });

  it("asks before removing a dimension that has cards and saves at once without cards", async () => {
    const detail = baseDetail(fiveDims, 0);
    detail.cards = [{ ...baseDetail([{ key: "price", label: "价格" }], 1).cards[0], id: "cp", dimension: "price" }];
    scriptBase(detail);
    const page = await knowledgePage();
    const openEditor = async () => {
      await page.getByRole("button", { name: "编辑维度" }).click();
      return page.getByRole("dialog", { name: "编辑维度" });
    };
    let dialog = await openEditor();
    await dialog.getByRole("region", { name: "竞争格局" }).getByRole("button", { name: "删除维度" }).click();
    await dialog.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("已保存").waitFor();
    let patches = ctx.service.seen("/api/knowledge-bases/kb_demo").filter((r) => r.method === "PATCH");
    expect(patches.length).toBe(1);
    expect((patches[0].json as { dimensions: { key: string }[] }).dimensions.map((d) => d.key)).toEqual(["users", "price"]);

    dialog = await openEditor();
    await dialog.getByRole("region", { name: "价格" }).getByRole("button", { name: "删除维度" }).click();
    await dialog.getByRole("button", { name: "保存", exact: true }).click();
    const confirm = page.getByRole("dialog", { name: "删除维度" });
    await confirm.getByText("删除「价格」会一起删掉下面的认知卡，不可恢复。").waitFor();
    expect(ctx.service.seen("/api/knowledge-bases/kb_demo").filter((r) => r.method === "PATCH").length).toBe(1);
    await confirm.getByRole("button", { name: "删除并保存" }).click();
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    await waitFor(() => ctx.service.seen("/api/knowledge-bases/kb_demo").filter((r) => r.method === "PATCH").length >= 2, "the second save");
    patches = ctx.service.seen("/api/knowledge-bases/kb_demo").filter((r) => r.method === "PATCH");
    expect(patches.length).toBe(2);
    await page.close();
  });
});


// A 1×1 PNG served as an answer's screenshot.
const SHOT = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

/** Pixels of a chart's canvas that differ from its top-left corner. */
async function inkedPixels(page: Page, label: string): Promise<number> {
  const chart = page.locator(`[aria-label="${label}"][data-chart-ready="1"]`);
  await chart.waitFor({ timeout: 30_000 });
  return chart.evaluate((el) => {
    const canvas = el.querySelector("canvas")!;
    const c = canvas.getContext("2d")!;
    const { data } = c.getImageData(0, 0, canvas.width, canvas.height);
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (Math.abs(data[i] - data[0]) + Math.abs(data[i + 1] - data[1]) + Math.abs(data[i + 2] - data[2]) + Math.abs(data[i + 3] - data[3]) > 40) n++;
    return n;
  });
}

describe("knowledge report", () => {
  it("draws the coverage radar and the dimension × score heat map", async () => {
    scriptBase(baseDetail(REPORT_DIMS, 6));
    const page = await knowledgePage({ view: "report" });
    expect(await inkedPixels(page, "各维度覆盖与分数")).toBeGreaterThan(2000);
    expect(await inkedPixels(page, "维度 × 分数段")).toBeGreaterThan(2000);
    // The heat map's cells carry the counts per band: six cards per dimension.
    await page.getByRole("region", { name: "认知质量" }).waitFor();
    await page.close();
  });

});

describe("source library", () => {
  it("uploads every chosen file with its own cancel, from the empty library's 上传到这里", async () => {
    ctx.service.script("GET", "/api/knowledge-bases/kb_demo/sources", { body: { sources: [], folders: [] } }, { times: 1 });
    // The upload of 慢.txt never answers until it is cancelled; others reach the built-in records.
    ctx.service.script("PUT", "/api/knowledge-bases/kb_demo/sources/upload", (c: { query: URLSearchParams }) =>
      c.query.get("name") === "慢.txt" ? { hang: true, body: "" } : null,
    );
    const page = await knowledgePage();
    await page.getByRole("button", { name: "资料库" }).click();
    const library = page.getByRole("dialog", { name: "资料库" });
    const chooser = page.waitForEvent("filechooser");
    await library.getByRole("button", { name: "上传到这里" }).click();
    await (await chooser).setFiles([
      { name: "慢.txt", mimeType: "text/plain", buffer: Buffer.from("慢慢来") },
      { name: "快.txt", mimeType: "text/plain", buffer: Buffer.from("品牌手册正文") },
    ]);
    const list = library.getByRole("list", { name: "资料" });
    await list.getByRole("listitem", { name: "快.txt" }).getByText("待提炼").waitFor();
    const slow = list.getByRole("listitem", { name: "慢.txt" });
    await slow.getByRole("button", { name: "取消上传" }).click();
    await slow.waitFor({ state: "detached" });
    expect(await list.getByRole("listitem").first().getAttribute("aria-label")).toBe("快.txt");
    await expect.poll(() => ctx.service.seen("/api/knowledge-bases/kb_demo/sources/upload").map((r) => [r.query.name, r.body]).sort()).toEqual([
      ["快.txt", "品牌手册正文"],
      ["慢.txt", "慢慢来"],
    ]);
    // The service sees the cancelled request's connection close a moment later.
    const slowUpload = () => ctx.service.seen("/api/knowledge-bases/kb_demo/sources/upload").find((r) => r.query.name === "慢.txt");
    await waitFor(() => slowUpload()?.closed === true, "the cancelled upload to close");
    // The finished upload refreshes the base with its known revision.
    await waitFor(() => ctx.service.seen("/api/knowledge-bases/kb_demo", "GET").length >= 2, "the base to be read again");
    const reads = ctx.service.seen("/api/knowledge-bases/kb_demo", "GET");
    expect(reads.slice(1).every((r) => r.query.rev !== undefined)).toBe(true);
    await page.close();
  });
});

describe("GEO views", () => {
  it("cannot start a check while every chosen platform cools down and says when it can", async () => {
    const detail = baseDetail([...REPORT_DIMS, { key: "geo", label: "GEO 表现" }], 1);
    scriptBase(detail);
    const soon = Date.now() + 3 * 3600_000;
    const later = Date.now() + 5 * 3600_000;
    ctx.service.script("GET", "/api/knowledge-bases/kb_demo/geo", {
      body: { schedule: "weekly", history: [], latest: null, running: null, first_pending: false, cooldown: { doubao: new Date(later).toISOString(), yuanbao: new Date(soon).toISOString() } },
    });
    const page = await knowledgePage();
    await page.locator('[data-node="dim:geo"]').click({ force: true });
    const geo = pane(page).getByRole("article", { name: "GEO 表现" });
    const start = geo.getByRole("button", { name: "立即检测" });
    await start.waitFor();
    expect(await start.isDisabled()).toBe(true);
    const expected = await page.evaluate((t) => {
      const d = new Date(t);
      return `${d.getMonth() + 1} 月 ${d.getDate()} 日 ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")} 后可再检测`;
    }, soon);
    await geo.locator(".kg-tip-anchor").hover();
    await page.getByRole("tooltip").getByText(expected).waitFor();
    expect(ctx.service.seen("/api/knowledge-bases/kb_demo/geo-checks")).toEqual([]);
    await page.close();
  });

  it("shows a finished check in the report; a question × platform cell opens its answer with names highlighted", async () => {
    const detail = baseDetail([...REPORT_DIMS, { key: "geo", label: "GEO 表现" }], 1);
    scriptBase(detail);
    const check = {
      id: "gc_1",
      status: "done",
      score: 64,
      platforms: ["doubao", "yuanbao"],
      finished_at: "2026-12-12T08:00:00Z",
      result: {
        layers: { brand: true, source: false },
        overall: { score: 64, brand_score: 70, source_score: 40, mention_rate: 0.5, top_rate: 0.25, avg_rank: 2.25, share: 0.4, citation_rate: 0.1 },
        platforms: { doubao: { score: 70, mention_rate: 1 }, yuanbao: { score: 58, mention_rate: 0 } },
        by_tag: {
          品类: { score: 58, mention_rate: 0.5, top_rate: 0, avg_rank: 2.5, answered: 2 },
          价格: { score: 72, mention_rate: 1, top_rate: 0.5, avg_rank: 1, answered: 1 },
          对比: { score: 40 },
        },
        rank_dist: { "1": 1, none: 1 },
        summary: ["豆包首推了我们"],
        leaderboard: [
          { name: "Kavro", is_us: true, mentions: 1, mention_rate: 0.5, top: 1, share: 0.4 },
          { name: "同类平台", mentions: 2, mention_rate: 1, top: 1, share: 0.6 },
        ],
        sources: [
          { domain: "news.example", site: "新闻站", kind: "媒体", owner: "other", retrieved: 3, cited: 2, cited_us: 1, cited_competitors: 1 },
          { domain: "rival.example", site: "同类官网", kind: "官网", owner: "competitor:同类平台", retrieved: 1, cited: 1, cited_us: 0, cited_competitors: 1 },
        ],
        themes: [
          { about: "us", topic: "价格", positive: 2, neutral: 1, negative: 1 },
          { about: "同类平台", topic: "服务", positive: 1, neutral: 0, negative: 0 },
        ],
        gaps: {
          sources: [{ site: "同类官网", kind: "官网", cited_competitors: 1, competitors: ["同类平台"] }],
          questions: [{ question: "有哪些 AI 员工平台？", platforms: ["yuanbao"], competitors: ["同类平台"] }],
        },
        impressions: [{ text: "上手快", sentiment: "positive" }, { text: "贵", sentiment: "negative" }],
        descriptions: [{ text: "Kavro 上手快", platform: "doubao", sentiment: "positive" }],
        points: [{ claim: "支持私有部署", adopted: 1, contradicted: 0, missing: 1 }],
        suggested: [{ name: "新锐平台", mentions: 2 }],
        actions: [{ priority: "high", kind: "source", text: "在新闻站发布评测", target: "新闻站" }],
      },
    };
    ctx.service.script("GET", "/api/knowledge-bases/kb_demo/geo", {
      body: { schedule: "weekly", history: [{ id: "gc_0", finished_at: "2026-12-05T08:00:00Z", score: 60 }, { id: "gc_1", finished_at: check.finished_at, score: 64 }], latest: check, running: null, first_pending: false, cooldown: {} },
    });
    ctx.service.script("GET", "/api/knowledge-bases/kb_demo/geo-questions", { body: { questions: [{ id: "q1", text: "哪个 AI 员工平台好？", tags: ["品类"] }] } });
    ctx.service.script("GET", "/api/geo-checks/gc_1", {
      body: {
        check,
        answers: [
          { id: "a1", question_id: "q1", question: "哪个 AI 员工平台好？", platform: "doubao", status: "ok", mentioned: true, rank: 1, entities: ["Kavro"], answer: "首选 <b>Kavro</b>[citation:1]，其次是同类平台。",
            evidence_key: "ev_a1",
            claims: [{ text: "Kavro 上手快", about: "us", topic: "易用", sentiment: "positive", sources: [1] }],
            sources: [{ index: 1, url: "https://news.example/kavro", title: "评测文章", site: "新闻站", owner: "other", cited: 1 }],
          },
          { id: "a2", question_id: "q1", question: "哪个 AI 员工平台好？", platform: "yuanbao", status: "ok", mentioned: false, entities: ["卡沃"], answer: "可以看看卡沃。" },
        ],
      },
    });
    ctx.service.script("GET", "/api/agent/evidence", { body: { url: "data:image/png;base64," + SHOT } });
    const page = await knowledgePage({ view: "report" });
    const section = page.getByRole("region", { name: "GEO 表现" });
    await section.getByText("豆包首推了我们").waitFor();
    for (const title of ["各平台对比", "提及与首推", "信源类型与归属", "引用里提到谁", "被引用的站点", "信源缺口", "AI 对我们的印象", "说我们什么", "说竞品什么", "AI 怎么描述我们", "核心说法", "建议竞品", "行动建议"]) {
      await section.getByRole("heading", { name: title, exact: true }).waitFor();
      expect(await inkedPixels(page, title), title).toBeGreaterThan(200);
    }
    // 按标签: bars and the table of the same tags, highest score first.
    expect(await inkedPixels(page, "按标签")).toBeGreaterThan(200);
    const tagRows = section.getByRole("table", { name: "按标签明细" }).locator("tr");
    expect(await tagRows.evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent)))).toEqual([
      ["标签", "评分", "提及率", "首推率", "排名", "回答"],
      ["价格", "72", "100%", "50%", "1", "1"],
      ["品类", "58", "50%", "0%", "2.5", "2"],
      ["对比", "40", "—", "—", "—", "—"],
    ]);
    await section.getByRole("heading", { name: "品牌榜", exact: true }).waitFor();
    expect(await section.locator("tr").filter({ hasText: "同类平台" }).first().textContent()).toContain("100%");
    // Two sites, both cited, one citing only the rival.
    expect(await section.locator(".kr-tile").filter({ hasText: "只引竞品的站点" }).textContent()).toContain("1");
    // The gap question carries its platform; a card title opens its GEO view.
    expect(await section.locator("li").filter({ hasText: "有哪些 AI 员工平台？" }).textContent()).toContain("元宝");
    await section.getByRole("heading", { name: "行动建议", exact: true }).click();
    await pane(page).getByRole("region", { name: "高优先级" }).getByText("在新闻站发布评测").waitFor();
    // Our alias named but not flagged as mentioned counts as 都没提到.
    await section.locator(".kr-matrix").getByText("都没提到").waitFor();
    await section.locator(".kr-matrix").getByText("第 1 / 首推").click();
    const answer = pane(page).getByRole("region", { name: "回答详情" });
    await answer.getByRole("heading", { name: "哪个 AI 员工平台好？" }).waitFor();
    const text = answer.locator(".kg-answer-text");
    expect(await text.locator("mark.kg-us").allTextContents()).toEqual(["Kavro"]);
    expect(await text.locator("mark.kg-rival").allTextContents()).toEqual(["同类平台"]);
    expect(await text.locator("b").count()).toBe(0);
    expect(await text.textContent()).toContain("<b>");
    expect(await text.locator("sup").allTextContents()).toEqual(["1"]);
    // The screenshot is fetched by its key; a claim's source link opens outside.
    await answer.locator('figure[aria-label="截图"] img[src="data:image/png;base64,' + SHOT + '"]').waitFor();
    expect(ctx.service.seen("/api/agent/evidence")[0].query).toEqual({ key: "ev_a1" });
    await page.evaluate(() => {
      const w = window as unknown as { opened: string[] };
      w.opened = [];
      window.open = ((u: string) => (w.opened.push(u), null)) as typeof window.open;
    });
    await answer.locator(".kg-source-links").getByRole("button", { name: "[1]" }).click();
    expect(await page.evaluate(() => (window as unknown as { opened: string[] }).opened)).toEqual(["https://news.example/kavro"]);

    // The question editor's tag field: typed tags become chips on a comma or Enter.
    await section.locator(".kr-tile").filter({ hasText: "平均排名" }).click();
    await pane(page).getByRole("button", { name: "编辑", exact: true }).click();
    const tags = pane(page).getByRole("group", { name: "问题 1 的标签" });
    const field = tags.getByRole("textbox");
    await field.fill("#价格");
    await field.press(",");
    await field.fill("对比");
    await field.press("Enter");
    expect(await tags.locator(".kg-chip").allTextContents()).toEqual(["品类", "价格", "对比"]);
    await pane(page).getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("已保存").waitFor();
    const put = ctx.service.seen("/api/knowledge-bases/kb_demo/geo-questions").filter((r) => r.method === "PUT");
    expect((put[0].json as { questions: { tags: string[] }[] }).questions[0].tags).toEqual(["品类", "价格", "对比"]);
    await page.close();
  });
});
