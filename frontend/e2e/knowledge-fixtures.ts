// Records and page set-up shared by the knowledge page's browser tests.
import type { Page } from "playwright-core";
import { type Browser, type FakeService, installFakeBridge, signInBefore } from "./browser";

export interface Dim {
  key: string;
  label: string;
  side?: string;
  checklist?: string[];
  fixed?: boolean;
}

/** A base detail with the given dimensions, `perDim` cards each and a source per `cardsPerSource` cards. */
export function baseDetail(dims: Dim[], perDim: number, cardsPerSource = 2, rev = 7) {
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

/** Scripts the base list and the base detail (an unchanged answer for its own revision). */
export function scriptBaseOn(service: FakeService, detail: ReturnType<typeof baseDetail>) {
  service.script("GET", "/api/knowledge-bases", { body: { bases: [detail.base] } });
  service.script("GET", "/api/knowledge-bases/kb_demo", (c: { query: URLSearchParams }) =>
    c.query.get("rev") === String(detail.base.rev) ? { body: { unchanged: true, working: false } } : { body: detail },
  );
}

/** Opens the knowledge page signed in, in the given view, as the shell (desktop) or a browser. */
export async function openKnowledge(ctx: { service: FakeService; browser: Browser }, options: { desktop?: boolean; view?: "graph" | "report"; width?: number } = {}): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await page.setViewportSize({ width: options.width ?? 1600, height: 1000 });
  if (options.desktop) await installFakeBridge(page, { serviceUrl: ctx.service.url });
  await signInBefore(page, ctx.service, { phone: "13800007777" });
  await page.addInitScript((view) => localStorage.setItem("kavro:knowledge:view", view), options.view ?? "graph");
  await page.goto(`${ctx.service.url}/knowledge`);
  return page;
}

export const REPORT_DIMS: Dim[] = [
  { key: "brand", label: "品牌定位", checklist: ["定位", "人群"] },
  { key: "product", label: "产品能力" },
  { key: "market", label: "竞争格局", side: "market" },
];
