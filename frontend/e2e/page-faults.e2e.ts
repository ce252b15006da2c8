// Faults a newcomer meets on the library, settings and knowledge pages, in
// Chromium against the fake service: a film's tile, in the library and in its
// picker, shows its first picture (loaded only once the tile is on screen),
// the platform filter keeps its label on one line, the knowledge page's header
// is padded like the others, and the settings page shows at once, the first
// time too, and before its data has arrived.
import { beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { asset, assetsPage, flowDoc, halvesFilm, library } from "./assets-pages";
import { type ScriptedAnswer, holdAnswers, imagePixels, installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

/** A signed-in page of the front end in the stand-in shell at a 1328 × 768 window, the shell's default size. */
async function shellPage(path: string, answers: Record<string, ScriptedAnswer> = {}) {
  const page = await ctx.browser.context.newPage();
  await page.setViewportSize({ width: 1328, height: 768 });
  await installFakeBridge(page, { serviceUrl: ctx.service.url, answers: { window_close_behavior: { value: { tray: true, behavior: "ask" } }, ...answers } });
  await signInBefore(page, ctx.service, { phone: "13800005555" });
  await page.goto(`${ctx.service.url}${path}`);
  await page.getByRole("navigation", { name: "主菜单" }).waitFor();
  return page;
}

/** How many lines the text of each element takes. */
const lineCounts = (elements: Locator) =>
  elements.evaluateAll((els) =>
    els.map((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    }),
  );

/** The mean colour [r, g, b] of a box of a PNG screenshot, in fractions of its width and height. */
async function meanColour(page: Page, png: Buffer, box: { x: number; y: number; w: number; h: number }) {
  const { width, height, data } = await imagePixels(page, `data:image/png;base64,${png.toString("base64")}`);
  const sum = [0, 0, 0];
  let n = 0;
  for (let y = Math.floor(box.y * height); y < Math.floor((box.y + box.h) * height); y++) {
    for (let x = Math.floor(box.x * width); x < Math.floor((box.x + box.w) * width); x++) {
      for (let c = 0; c < 3; c++) sum[c] += data[(y * width + x) * 4 + c];
      n++;
    }
  }
  return sum.map((v) => Math.round(v / n));
}

describe("a film's tile shows its first picture", () => {
  let film: Buffer;
  beforeAll(() => {
    film = halvesFilm("320x480");
  });

  /** Serves the film at /files/{name} and answers a video asset record of it. */
  const videoAsset = (id: string, name: string, extra: Record<string, unknown> = {}) => {
    ctx.service.script("GET", `/files/${name}`, { headers: { "Content-Type": "video/mp4" }, body: film });
    return asset(id, { kind: "video", mime: "video/mp4", size: film.length, duration_ms: 2000, width: 640, height: 480, url: `${ctx.service.url}/files/${name}`, ...extra });
  };

  /** The tile's picture (`picture`, the preview itself unless told) once its video has painted: red on the left, blue on the right. */
  async function expectHalves(page: Page, preview: Locator, picture = preview) {
    await expect.poll(() => preview.locator("video.loaded").count()).toBe(1);
    await picture.scrollIntoViewIfNeeded();
    const png = await picture.screenshot();
    const left = await meanColour(page, png, { x: 0.1, y: 0.3, w: 0.25, h: 0.4 });
    const right = await meanColour(page, png, { x: 0.65, y: 0.3, w: 0.25, h: 0.4 });
    const near = (got: number[], want: number[]) => got.every((v, i) => Math.abs(v - want[i]) <= 40);
    expect({ left, right, red: near(left, [0xd0, 0x20, 0x20]), blue: near(right, [0x20, 0x40, 0xd0]) }).toMatchObject({ red: true, blue: true });
  }

  it("in the library grid and in a flow's works", async () => {
    const made = videoAsset("ast_work", "work.mp4", { title: "作品", generation: { template_id: "tpl_a" } });
    const mine = videoAsset("ast_mine", "mine.mp4", { title: "我的视频", created_at: "2026-12-11T08:00:00Z" });
    library(ctx, [mine, made]);
    ctx.service.script("GET", "/api/templates", { templates: [{ id: "tpl_a", name: "口播短视频", updated_at: "2026-12-01T00:00:00Z" }] });
    ctx.service.script("GET", "/api/templates/tpl_a", { template: { id: "tpl_a", name: "口播短视频", definition: flowDoc }, issues: [] });
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await expectHalves(page, page.locator('[data-work="ast_work"] .asset-preview'));
    await page.getByRole("tab", { name: "我上传的" }).click();
    await expectHalves(page, page.locator('[data-asset="ast_mine"] .asset-preview'));
    await page.close();
  });

  it("in the library picker of a flow's run dialog", async () => {
    library(ctx, [videoAsset("ast_clip", "clip.mp4", { title: "片段" })]);
    const doc = { ...flowDoc, inputs: [{ key: "clips", label: "素材", type: "group", source: "asset", accept: ["video"] }] };
    ctx.service.script("GET", "/api/templates", { templates: [{ id: "tpl_a", name: "口播短视频", updated_at: "2026-12-01T00:00:00Z" }] });
    ctx.service.script("GET", "/api/templates/tpl_a", { template: { id: "tpl_a", name: "口播短视频", definition: doc }, issues: [] });
    const page = await assetsPage(ctx, { desktop: true, answers: { template_allow_preview: { value: [] } } });
    await page.goto(`${ctx.service.url}/assets`);
    await page.locator('[data-flow="tpl_a"]').getByRole("button", { name: "开始创作" }).click();
    await page.getByRole("dialog", { name: "运行「口播短视频」" }).getByRole("button", { name: "素材库" }).click();
    const tile = page.getByRole("dialog", { name: "选择素材" }).getByRole("listitem", { name: "片段" });
    await expectHalves(page, tile, tile.locator(".asset-thumb"));
    await page.close();
  });

  it("a tile below the visible part of the grid loads nothing until it is scrolled to", async () => {
    const films = Array.from({ length: 40 }, (_, i) =>
      videoAsset(`ast_v${i}`, `v${i}.mp4`, { title: `视频 ${i}`, created_at: new Date(Date.UTC(2026, 11, 10) - i * 60_000).toISOString() }),
    );
    library(ctx, films);
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    await page.getByRole("tab", { name: "我上传的" }).click();
    const first = page.locator('[data-asset="ast_v0"] .asset-preview');
    await expect.poll(() => first.locator("video.loaded").count()).toBe(1);
    const last = page.locator('[data-asset="ast_v39"] .asset-preview');
    expect(await last.isVisible()).toBe(true);
    expect(ctx.service.seen("/files/v39.mp4")).toEqual([]);
    expect(await last.locator("video").getAttribute("src")).toBeNull();
    await last.scrollIntoViewIfNeeded();
    await expectHalves(page, last);
    expect(ctx.service.seen("/files/v39.mp4").length).toBeGreaterThan(0);
    await page.close();
  });
});

describe("the platform-account section at 1328 × 768", () => {
  it("keeps the platform filter's label on one line, and a row a little too wide grows a line instead of scrolling", async () => {
    // On one line this row is wider than the card; broken between its custom fields it fits.
    ctx.service.script("GET", "/api/accounts", {
      accounts: [
        {
          id: "acc_wide",
          platform_code: "xiaohongshu",
          platform_name: "小红书",
          domain: "www.xiaohongshu.com",
          login_name: "kavro_demo",
          password: "Qx7pLm2vRt9k!",
          phone: "13800001111",
          fields: { 店铺: "春季旗舰店", 等级: "3", 地区: "华东大区" },
        },
      ],
    });
    const page = await shellPage("/settings");
    await page.getByRole("navigation", { name: "设置分区" }).getByRole("button", { name: "平台账号" }).click();
    const filter = page.getByRole("combobox", { name: "平台" });
    await filter.waitFor();
    expect(await filter.innerText()).toBe("全部平台");
    expect(await lineCounts(filter.locator(".select-value"))).toEqual([1]);
    // As high as the search box beside it: nothing in it wrapped.
    const [select, search] = await Promise.all([filter.boundingBox(), page.getByRole("textbox", { name: "搜索" }).boundingBox()]);
    expect(select!.height).toBe(search!.height);

    const row = page.locator("table.settings-table tbody tr").first();
    await row.waitFor();
    const scroll = await page.locator(".settings-table-scroll").evaluate((el) => ({ scrollWidth: el.scrollWidth, clientWidth: el.clientWidth }));
    expect(scroll.scrollWidth).toBeLessThanOrEqual(scroll.clientWidth);
    const chips = row.locator(".settings-field-chip");
    expect(await chips.allTextContents()).toEqual(["店铺: 春季旗舰店", "等级: 3", "地区: 华东大区"]);
    expect(await lineCounts(chips)).toEqual([1, 1, 1]);
    const fieldsCell = row.locator("td").nth(6);
    expect((await lineCounts(fieldsCell))[0]).toBeGreaterThan(1);
    await page.close();
  });
});

describe("page headers", () => {
  /** How far the header's title and its last button stand from the content card's inner left and right edges. */
  async function margins(page: Page, title: Locator, button: Locator) {
    await Promise.all([title.waitFor(), button.waitFor()]);
    const card = await page.locator(".content-card").evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left + el.clientLeft, right: r.left + el.clientLeft + el.clientWidth };
    });
    const [t, b] = await Promise.all([title.boundingBox(), button.boundingBox()]);
    return { left: Math.round(t!.x - card.left), right: Math.round(card.right - (b!.x + b!.width)) };
  }

  it("the knowledge page's header keeps the side margins of the skills page's", async () => {
    const page = await shellPage("/skills");
    const skills = await margins(page, page.getByRole("heading", { name: "技能", level: 2 }), page.getByRole("button", { name: "新建技能" }));
    await page.goto(`${ctx.service.url}/knowledge`);
    const header = page.locator(".content-header");
    const knowledge = await margins(page, header.getByRole("heading", { name: "认知库" }), header.getByRole("button", { name: "资料库" }));
    expect(skills.left).toBeGreaterThanOrEqual(16);
    expect(knowledge).toEqual(skills);
    await page.close();
  });
});

describe("the settings page before its data", () => {
  it("opens the first time with no frame in which the card is empty", async () => {
    const page = await shellPage("/skills");
    await page.getByRole("heading", { name: "技能", level: 2 }).waitFor();
    // Each frame from the click on shows a page: the skills page, then the settings page.
    await page.evaluate(() => {
      const frames: boolean[] = [];
      (window as unknown as { __frames: boolean[] }).__frames = frames;
      const tick = () => {
        const area = document.querySelector(".page-area")!;
        frames.push([...area.children].some((el) => el.getBoundingClientRect().height > 0));
        if (!document.querySelector(".settings-page")) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await page.getByRole("navigation", { name: "主菜单" }).getByRole("link", { name: "系统设置" }).click();
    await page.locator(".settings-page").waitFor();
    const frames = await page.evaluate(() => (window as unknown as { __frames: boolean[] }).__frames);
    expect(frames.length).toBeGreaterThan(0);
    expect(frames.filter((shown) => !shown)).toEqual([]);
    await page.close();
  });

  it("shows its menu and sections at once, each section filling in when its own answer arrives", async () => {
    // The workspace brand, the platform accounts and the sub-accounts are held
    // at the service, this computer's folders and version in the shell.
    const brand = holdAnswers(ctx.service, "/api/oem", { brand: { id: "b1", code: "kavro", name: "Kavro" }, builds: {}, version: "1.0.0" });
    const accounts = holdAnswers(ctx.service, "/api/accounts", { accounts: [{ id: "acc_1", platform_code: "xiaohongshu", platform_name: "小红书", login_name: "kavro_demo" }] });
    const subaccounts = holdAnswers(ctx.service, "/api/subaccounts", { subaccounts: [{ id: "sub_1", username: "editor", status: "active", max_employees: 2, employees_used: 1 }] });
    const page = await shellPage("/settings", { local_roots_get: { hold: true }, app_version: { hold: true } });
    try {
      const menu = page.getByRole("navigation", { name: "设置分区" });
      const content = page.locator(".settings-content");
      await menu.waitFor();
      expect(await content.locator(".settings-title").textContent()).toBe("通用");
      await content.getByRole("region", { name: "常规" }).waitFor();
      expect(ctx.service.seen("/api/oem").length).toBe(1);

      // Each section shows its card at once, marked busy, then its data once answered.
      const cases: { section: string; card: string; release?: typeof accounts; filled?: string }[] = [
        { section: "平台账号", card: "平台账号", release: accounts, filled: "kavro_demo" },
        { section: "子账号管理", card: "子账号", release: subaccounts, filled: "editor" },
        { section: "AI 权限", card: "本地文件" },
      ];
      for (const c of cases) {
        await menu.getByRole("button", { name: c.section }).click();
        const card = content.getByRole("region", { name: c.card });
        await card.waitFor();
        expect(await card.getAttribute("aria-busy")).toBe("true");
        expect(await card.locator(".skeleton").count()).toBeGreaterThan(0);
        if (!c.release) continue;
        await c.release.released(page);
        await card.getByRole("cell", { name: c.filled }).first().waitFor();
        expect(await card.getAttribute("aria-busy")).toBeNull();
      }
      await menu.getByRole("button", { name: "关于" }).click();
      await content.getByRole("region").locator(".skeleton").waitFor();
      // The brand's section joins the menu once its record arrives.
      expect(await menu.getByRole("button", { name: "OEM 品牌" }).count()).toBe(0);
      await brand.released(page);
      await menu.getByRole("button", { name: "OEM 品牌" }).waitFor();
    } finally {
      for (const held of [brand, accounts, subaccounts]) held.release();
      await page.close();
    }
  });
});
