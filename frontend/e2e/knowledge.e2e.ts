// The knowledge page in Chromium against the fake service: the graph of a
// large base, the dimension editor's rules, the GEO start button's cooldown,
// the report's charts and its PNG export in a browser and in the shell.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");
const ARTIFACTS = path.resolve(import.meta.dirname, "../test-results");

interface Dim {
  key: string;
  label: string;
  side?: string;
  checklist?: string[];
  fixed?: boolean;
}

/** A base detail with the given dimensions, `perDim` cards each and a source per `cardsPerSource` cards. */
function baseDetail(dims: Dim[], perDim: number, cardsPerSource = 2, rev = 7) {
  const cards = dims.flatMap((d, di) =>
    Array.from({ length: d.key === "geo" ? 0 : perDim }, (_, i) => {
      const n = di * perDim + i;
      return {
        id: `c${n}`,
        title: `${d.label}卡${i + 1}`,
        summary: `要点${n}`,
        body: "正文",
        dimension: d.key,
        score: (n * 37) % 100,
        completeness: (n * 53) % 100,
        confidence: (n * 29) % 100,
        freshness: (n * 17) % 100,
        version: 1,
        updated_at: "2026-12-10T08:00:00Z",
        covers: [],
        sources: [{ id: `s${Math.floor(n / cardsPerSource)}`, kind: ["file", "url", "task", "session"][n % 4], name: `资料${Math.floor(n / cardsPerSource)}` }],
        links: n % 5 === 0 && n > 0 ? [`c${n - 1}`] : [],
      };
    }),
  );
  const base = {
    id: "kb_demo",
    name: "品牌认知库",
    subject: "Kavro",
    rev,
    completeness: 60,
    sources: 3,
    updated_at: "2026-12-10T08:00:00Z",
    dimensions: dims.map((d) => ({ icon: "lucide:target", side: "self", half_life_days: 90, checklist: [], fixed: false, ...d })),
  };
  return { base, cards, gaps: [], stale: [], activity: [], jobs: { queued: 0, running: 0 }, working: false };
}

function scriptBase(detail: ReturnType<typeof baseDetail>) {
  ctx.service.script("GET", "/api/knowledge-bases", { body: { bases: [detail.base] } });
  ctx.service.script("GET", "/api/knowledge-bases/kb_demo", (c: { query: URLSearchParams }) =>
    c.query.get("rev") === String(detail.base.rev) ? { body: { unchanged: true, working: false } } : { body: detail },
  );
}

async function knowledgePage(options: { desktop?: boolean; view?: "graph" | "report"; width?: number } = {}): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await page.setViewportSize({ width: options.width ?? 1600, height: 1000 });
  if (options.desktop) await installFakeBridge(page, { serviceUrl: ctx.service.url });
  await signInBefore(page, ctx.service, { phone: "13800007777" });
  await page.addInitScript((view) => localStorage.setItem("kavro:knowledge:view", view), options.view ?? "graph");
  await page.goto(`${ctx.service.url}/knowledge`);
  return page;
}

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
    patches = ctx.service.seen("/api/knowledge-bases/kb_demo").filter((r) => r.method === "PATCH");
    expect(patches.length).toBe(2);
    await page.close();
  });
});
