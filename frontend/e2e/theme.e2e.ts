// The built front end's theme, accent and brand in Chromium against the fake
// service: the stored theme before the first paint, accents and the brand
// record fetched in desktop mode.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { imagePixels, installFakeBridge, signInBefore, useResetSuite } from "./browser";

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

/** WCAG contrast ratio of two sRGB colours given as [r, g, b] in 0–255. */
function contrast(a: number[], b: number[]): number {
  const lum = (c: number[]) => {
    const [r, g, bl] = c.map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("page skeleton", () => {
  // While a page's module loads (right after sign-in, on a busy machine for
  // seconds) the content card shows the page skeleton: it must stand out from
  // the card at the faintest point of its pulse, or the user sees an empty card.

  /** A page that shows the page skeleton until `release` (the start page's module is held back). */
  async function skeletonPage(theme: string) {
    const page = await pageWithStorage({ "kavro:desktop:color-theme-id": theme });
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route(/\/assets\/StartPage-[^/]*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    const skeleton = page.locator(".content-card .page-skeleton");
    try {
      await page.goto(`${ctx.service.url}/`, { waitUntil: "commit" });
      await skeleton.waitFor();
    } catch (err) {
      release();
      await page.close();
      throw err;
    }
    return { page, skeleton, release };
  }

  it("pulses its blocks' colour, and nothing that gives a block a compositing layer of its own", async () => {
    // A window on a busy machine drew the page without such layers for
    // seconds: a block pulsing its opacity (or moved, filtered or marked to
    // change) stood missing from the card. Its colour is painted with the page.
    const { page, skeleton, release } = await skeletonPage("kavro.light");
    try {
      const found = await skeleton.evaluate((root) => {
        // Properties whose animation, or whose value, gives an element a layer of its own.
        const layered = ["opacity", "transform", "translate", "rotate", "scale", "filter", "backdropFilter", "willChange", "perspective", "offsetPath", "clipPath", "mask"];
        const animated = (el: Element) =>
          el
            .getAnimations()
            .filter((a) => a.playState === "running" || a.playState === "paused")
            .flatMap((a) => (a.effect as KeyframeEffect).getKeyframes().flatMap((k) => Object.keys(k).filter((p) => !["offset", "computedOffset", "easing", "composite"].includes(p))));
        const card = root.closest(".content-card")!;
        const blocks = [...root.querySelectorAll(".skeleton")];
        // The blocks and everything between them and the card.
        const chain = new Set<Element>();
        for (const b of blocks) for (let el: Element | null = b; el && el !== card; el = el.parentElement) chain.add(el);
        const faults: string[] = [];
        for (const el of chain) {
          const name = el.className || el.tagName;
          for (const p of animated(el)) if (layered.includes(p)) faults.push(`${name} animates ${p}`);
          const cs = getComputedStyle(el);
          if (cs.opacity !== "1") faults.push(`${name} opacity ${cs.opacity}`);
          for (const [p, none] of [["transform", "none"], ["translate", "none"], ["rotate", "none"], ["scale", "none"], ["filter", "none"], ["backdropFilter", "none"], ["willChange", "auto"], ["perspective", "none"]] as const) {
            const v = cs[p as keyof CSSStyleDeclaration] as string;
            if (v && v !== none) faults.push(`${name} ${p} ${v}`);
          }
        }
        return { blocks: blocks.length, pulsing: blocks.map((b) => animated(b).includes("backgroundColor")), faults };
      });
      expect(found.blocks).toBeGreaterThan(1);
      expect(found.faults).toEqual([]);
      // Every block pulses, by its colour.
      expect(found.pulsing).toEqual(Array(found.blocks).fill(true));
    } finally {
      release();
      await page.close();
    }
  });

  for (const theme of ["kavro.light", "kavro.dark"]) {
    it(`stands out from the content card in ${theme}, also at the faintest point of its pulse`, async () => {
      const { page, skeleton, release } = await skeletonPage(theme);
      try {
        // The pulse is at its faintest halfway through (its colour at half
        // strength): every animation is held there for the picture.
        await page.evaluate(() => {
          for (const a of document.getAnimations()) {
            a.pause();
            a.currentTime = 700;
          }
        });
        // A few pixels from the middle of one of the skeleton's blocks, as shown.
        const box = (await skeleton.locator(".skeleton").nth(1).boundingBox())!;
        const shot = await page.screenshot({ clip: { x: box.x + box.width / 2, y: box.y + box.height / 2, width: 2, height: 2 } });
        const { data } = await imagePixels(page, `data:image/png;base64,${shot.toString("base64")}`);
        const block = data.slice(0, 3);
        const cardColour = await page
          .locator(".content-card")
          .evaluate((el) => getComputedStyle(el).backgroundColor.match(/\d+/g)!.slice(0, 3).map(Number));
        expect(contrast(block, cardColour), `block ${block} on card ${cardColour}`).toBeGreaterThanOrEqual(1.1);
      } finally {
        release();
        await page.close();
      }
    });
  }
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
