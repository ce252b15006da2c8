// Faults a newcomer meets on the library, settings and knowledge pages, in
// Chromium against the fake service: a film's tile, in the library and in its
// picker, shows its first picture (loaded only once the tile is on screen),
// the platform filter keeps its label on one line, the knowledge page's header
// is padded like the others, the card shows a page in every frame while the
// next page's module loads, the settings page shows at once, the first time
// too, and before its data has arrived, and a settings section that fits in the
// card does not scroll.
import { beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { asset, assetsPage, flowDoc, halvesFilm, library } from "./assets-pages";
import { type ScriptedAnswer, SHELL_AUTH_KEY, holdAnswers, imagePixels, installFakeBridge, signInBefore, useResetSuite } from "./browser";
import { emptyFrames, slowModules, watchFrames } from "./page-frames";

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

describe("the settings page at 1328 × 768", () => {
  it("a section that fits in the card neither scrolls nor moves its heading under the wheel", async () => {
    const page = await shellPage("/settings");
    const menu = page.getByRole("navigation", { name: "设置分区" });
    const title = page.locator(".settings-content .settings-title");
    // Every scroll anywhere in the page, and every wheel turn, is recorded.
    await page.evaluate(() => {
      const w = window as unknown as { __scrolled: string[]; __wheels: number };
      document.addEventListener("scroll", (e) => w.__scrolled.push(e.target instanceof Element ? e.target.className : "document"), { capture: true });
      document.addEventListener("wheel", () => w.__wheels++, { capture: true, passive: true });
    });
    for (const section of ["通用", "通知", "缓存", "关于"]) {
      await menu.getByRole("button", { name: section, exact: true }).click();
      await expect.poll(() => title.textContent()).toBe(section);
      await page.locator(".settings-content .settings-card").first().waitFor();
      const top = (await title.boundingBox())!.y;
      await page.evaluate(() => {
        const w = window as unknown as { __scrolled: string[]; __wheels: number };
        w.__scrolled = [];
        w.__wheels = 0;
      });
      const box = (await page.locator(".settings-content").boundingBox())!;
      await page.mouse.move(box.x + box.width / 2, box.y + 200);
      await page.mouse.wheel(0, 400);
      await expect.poll(() => page.evaluate(() => (window as unknown as { __wheels: number }).__wheels)).toBeGreaterThan(0);
      // A scroll the wheel set off starts within a few frames.
      await page.evaluate(() => new Promise<void>((resolve) => {
        let n = 0;
        const frame = () => (++n >= 20 ? resolve() : requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      }));
      expect({ section, scrolled: await page.evaluate(() => (window as unknown as { __scrolled: string[] }).__scrolled), top: (await title.boundingBox())!.y }).toEqual({ section, scrolled: [], top });
      // Nothing from the card's page area down to the section is taller than its box.
      const overflowing = await title.evaluate((el) => {
        const over: string[] = [];
        for (let node = el.parentElement; node && !node.classList.contains("content-body"); node = node.parentElement) {
          if (node.scrollHeight > node.clientHeight) over.push(`${node.className} ${node.scrollHeight} > ${node.clientHeight}`);
        }
        return over;
      });
      expect({ section, overflowing }).toEqual({ section, overflowing: [] });
    }
    // A longer section scrolls inside the settings page; the page area holds it exactly.
    await menu.getByRole("button", { name: "OEM 品牌", exact: true }).click();
    await page.getByRole("region", { name: "品牌设置" }).waitFor();
    const heights = (selector: string) => page.locator(selector).evaluate((el) => el.scrollHeight - el.clientHeight);
    expect(await heights(".page-area")).toBeLessThanOrEqual(0);
    expect(await heights(".settings-page")).toBeGreaterThan(0);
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

describe("moving between pages while their modules load slowly", () => {
  /** Where each page of the side menu, and the task page, has shown. */
  const SHOWN: Record<string, string> = {
    新建任务: 'section.chat-page[aria-label="新建任务"]',
    认知库: ".knowledge-page",
    素材库: ".assets-page",
    技能: ".skills-page",
    "AI 员工": ".employees-page",
    自动化: ".automation-page",
    系统设置: ".settings-page",
    task: 'section.chat-page[aria-label="任务"]',
  };

  /** Clicks `target` and records, for every frame from the click until the element `shown` is on screen, whether the card shows a page. */
  async function framesUntilShown(page: Page, target: Locator, shown: string) {
    const watch = await watchFrames(page, shown);
    await target.click();
    return watch.frames();
  }

  /** A side menu entry; the library's carries a count of live generations after its name. */
  const sideEntry = (page: Page, name: string) =>
    page.getByRole("navigation", { name: "主菜单" }).locator(".side-entries").getByRole("link", { name: new RegExp(`^${name}`) });

  it("from a task's page to each page of the side menu and back, the card never stands empty, and the settings page loads its own module", async () => {
    const page = await shellPage("/projects/prj_demo");
    await page.locator(SHOWN.task).waitFor();
    const asked = await slowModules(page);
    const menu = page.getByRole("navigation", { name: "主菜单" });
    const task = menu.getByRole("region", { name: "任务" }).getByRole("link", { name: /小红书新品推广/ });
    const empty: Record<string, number> = {};
    for (const entry of ["新建任务", "认知库", "素材库", "技能", "AI 员工", "自动化", "系统设置"]) {
      const before = asked.length;
      const there = await framesUntilShown(page, sideEntry(page, entry), SHOWN[entry]);
      const back = await framesUntilShown(page, task, SHOWN.task);
      expect(there.length).toBeGreaterThan(0);
      empty[entry] = emptyFrames(there);
      empty[`${entry} → task`] = emptyFrames(back);
      if (entry === "系统设置") expect(asked.slice(before).filter((p) => /\/SettingsPage-[\w-]+\.js$/.test(p))).toHaveLength(1);
    }
    expect(Object.entries(empty).filter(([, n]) => n > 0)).toEqual([]);
    await page.close();
  }, 180_000);

  it("from one page to the next down the side menu, then to the notifications and the invitations, the card never stands empty", async () => {
    const page = await shellPage("/projects/prj_demo");
    await page.locator(SHOWN.task).waitFor();
    await slowModules(page);
    const menu = page.getByRole("navigation", { name: "主菜单" });
    const steps: [string, Locator, string][] = [
      ...["新建任务", "认知库", "素材库", "技能", "AI 员工", "自动化", "系统设置"].map((entry): [string, Locator, string] => [entry, sideEntry(page, entry), SHOWN[entry]]),
      ["通知", menu.getByRole("button", { name: /^通知/ }), ".notifications-page"],
      ["认知库 again", sideEntry(page, "认知库"), SHOWN.认知库],
      ["邀请", menu.getByRole("link", { name: /^邀请好友得积分/ }), ".invite-page"],
      ["新建任务 again", sideEntry(page, "新建任务"), SHOWN.新建任务],
    ];
    const empty: Record<string, number> = {};
    for (const [name, target, shown] of steps) {
      const frames = await framesUntilShown(page, target, shown);
      empty[name] = emptyFrames(frames);
    }
    expect(Object.entries(empty).filter(([, n]) => n > 0)).toEqual([]);
    await page.close();
  }, 180_000);
});

describe("the settings page before its data", () => {
  it("opens the first time with no frame in which the card is empty", async () => {
    const page = await shellPage("/skills");
    await page.getByRole("heading", { name: "技能", level: 2 }).waitFor();
    // Each frame from the click on shows a page: the skills page, then the settings page.
    const watch = await watchFrames(page, ".settings-page");
    await page.getByRole("navigation", { name: "主菜单" }).getByRole("link", { name: "系统设置" }).click();
    const frames = await watch.frames();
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
      // This page's requests, by its token: the page of the test before may
      // still reach the service with its own request once that test has ended.
      const token = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)!).access_token as string, SHELL_AUTH_KEY);
      await expect.poll(() => ctx.service.seen("/api/oem").filter((r) => r.headers.authorization === `Bearer ${token}`).length).toBe(1);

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
