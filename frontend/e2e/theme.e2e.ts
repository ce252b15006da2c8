// The built front end's theme, accent and brand in Chromium against the fake
// service: the stored theme before the first paint, accents and the brand
// record fetched in desktop mode.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

/** A signed-in page whose local storage holds these items before any script of it runs. */
async function pageWithStorage(items: Record<string, string>): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  await signInBefore(page, ctx.service);
  await page.addInitScript((entries: Record<string, string>) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    // Theme and brand choices of earlier tests share this origin's storage.
    for (const k of Object.keys(localStorage)) if (k.startsWith("kavro:")) localStorage.removeItem(k);
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, items);
  return page;
}

const cssVar = (page: Page, name: string) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const appStarted = (page: Page) => page.waitForFunction(() => document.getElementById("root")!.childElementCount > 0);

describe("before the first paint", () => {
  // `settled`: the accent once the application runs, when it differs (a browser has no brand, so a stored brand colour is cleared).
  const cases: { name: string; storage: Record<string, string>; background: string; accent: string; kind: string; settled?: string }[] = [
    { name: "a stored dark theme", storage: { "kavro:desktop:color-theme-id": "kavro.dark" }, background: "rgb(11, 13, 16)", accent: "#9d6bff", kind: "dark" },
    { name: "an unknown theme id", storage: { "kavro:desktop:color-theme-id": "solarized" }, background: "rgb(244, 245, 248)", accent: "#5c2d91", kind: "light" },
    {
      name: "a stored blue accent on the dark theme",
      storage: { "kavro:desktop:color-theme-id": "kavro.dark", "kavro:desktop:accent": "blue" },
      background: "rgb(11, 13, 16)",
      accent: "#5ea2ff",
      kind: "dark",
    },
    { name: "a brand colour without a chosen accent", storage: { "kavro:desktop:brand-accent": "#4f6ef7" }, background: "rgb(244, 245, 248)", accent: "#4f6ef7", kind: "light", settled: "#5c2d91" },
  ];
  for (const c of cases) {
    it(`${c.name} applies while the application script is still held back`, async () => {
      const page = await pageWithStorage(c.storage);
      let release!: () => void;
      const held = new Promise<void>((r) => (release = r));
      await page.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
        await held;
        await route.continue();
      });
      try {
        await page.goto(`${ctx.service.url}/`, { waitUntil: "commit" });
        await page.waitForFunction(() => document.body !== null);
        const seen = await page.evaluate(() => ({
          background: getComputedStyle(document.body).backgroundColor,
          accent: getComputedStyle(document.documentElement).getPropertyValue("--color-accent").trim(),
          kind: document.documentElement.dataset.desktopThemeKind,
          empty: document.getElementById("root")!.childElementCount === 0,
        }));
        expect(seen).toEqual({ background: c.background, accent: c.accent, kind: c.kind, empty: true });
        release();
        await appStarted(page);
        // The full engine agrees with the start-up colours.
        expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(c.background);
        const settled = c.settled ?? c.accent;
        await page.waitForFunction((a) => getComputedStyle(document.documentElement).getPropertyValue("--color-accent").trim() === a, settled);
      } finally {
        release();
        await page.close();
      }
    });
  }
});

describe("theme tokens", () => {
  it("gives the title bar and text their theme colours and follows another window's choice", async () => {
    const page = await pageWithStorage({ "kavro:desktop:color-theme-id": "kavro.dark" });
    await page.goto(`${ctx.service.url}/`);
    await appStarted(page);
    expect(await page.locator("header.titlebar").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(15, 18, 23)");
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).color)).toBe("rgb(243, 244, 246)");
    expect(await page.evaluate(() => document.querySelector('meta[name="theme-color"]')!.getAttribute("content"))).toBe("#0f1217");
    // Another window of the same page switches to the light theme and a green accent.
    const other = await ctx.browser.context.newPage();
    await other.goto(`${ctx.service.url}/`);
    await other.evaluate(() => {
      localStorage.setItem("kavro:desktop:color-theme-id", "kavro.light");
      localStorage.setItem("kavro:desktop:accent", "green");
    });
    await page.waitForFunction(() => document.documentElement.dataset.desktopThemeKind === "light");
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--color-accent").trim() === "#15803d");
    expect(await page.evaluate(() => document.documentElement.style.colorScheme)).toBe("light");
    await other.close();
    await page.close();
  });
});

describe("brand", () => {
  it("asks for no brand in a browser", async () => {
    const page = await pageWithStorage({});
    await page.goto(`${ctx.service.url}/`);
    await appStarted(page);
    expect(await page.title()).toBe("Kavro");
    expect(ctx.service.requests.filter((r) => r.path.startsWith("/api/brand/"))).toEqual([]);
    await page.close();
  });

  it("takes name and colour from the service in the shell, and a 404 resets them but keeps the code", async () => {
    const page = await pageWithStorage({});
    await installFakeBridge(page, { serviceUrl: ctx.service.url, brand: "wendrop" });
    await page.goto(`${ctx.service.url}/`);
    await page.waitForFunction(() => document.title === "Wendrop");
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--color-accent").trim() === "#4f6ef7");
    expect(await cssVar(page, "--color-accent-rgb")).toBe("79, 110, 247");
    const asked = ctx.service.seen("/api/brand/wendrop");
    expect(asked.map((r) => r.headers["x-kavro-brand"])).toEqual(["wendrop"]);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("kavro:brand")))!)).toMatchObject({ code: "wendrop", name: "Wendrop", color: "#4f6ef7" });

    ctx.service.script("GET", "/api/brand/wendrop", { status: 404, body: { error: "品牌不存在", code: "not_found" } });
    await page.reload();
    await page.waitForFunction(() => document.title === "Kavro");
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--color-accent").trim() === "#5c2d91");
    expect(await page.evaluate(() => [localStorage.getItem("kavro:brand"), localStorage.getItem("kavro:desktop:brand-accent")])).toEqual([null, null]);
    await page.close();
  });
});
