// Watching what the content card shows, frame by frame, while a page is on
// its way: the browser tests of the ways onto a page hold the front end's
// modules (or a page's first data) and fail on any frame with an empty card.
import type { Page } from "playwright-core";

/** Waits until the page has drawn `n` more frames. */
export function drawnFrames(page: Page, n: number): Promise<void> {
  return page.evaluate(
    (n) =>
      new Promise<void>((resolve) => {
        let drawn = 0;
        const frame = () => (++drawn >= n ? resolve() : requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      }),
    n,
  );
}

/**
 * Holds every script and style sheet of the front end the page asks for from
 * now on, as a busy computer would, and records their addresses. Each is held
 * until `until` (when given) has settled and the page has then drawn five more
 * frames.
 */
export async function slowModules(page: Page, until?: Promise<unknown>) {
  const asked: string[] = [];
  await page.route(/\/assets\/[^/]+\.(js|css)$/, async (route) => {
    asked.push(new URL(route.request().url()).pathname);
    await until?.catch(() => {});
    await drawnFrames(page, 5).catch(() => {});
    await route.continue().catch(() => {});
  });
  return asked;
}

/**
 * Starts recording, for every frame from now until the element `shown` is on
 * screen, whether the window shows a page: the card's page area holds a page
 * with something drawn in it, or (when given) the element `leaving`, the page
 * being left, is still on screen. `frames` then waits for `shown` and answers
 * the record, one entry a frame.
 */
export async function watchFrames(page: Page, shown: string, leaving?: string) {
  await page.evaluate(
    ({ shown, leaving }) => {
      const frames: boolean[] = [];
      (window as unknown as { __frames: boolean[] }).__frames = frames;
      const visible = (el: Element | null) => {
        const r = el?.getBoundingClientRect();
        return !!r && r.width > 0 && r.height > 0;
      };
      // A page counts only with something drawn in it: its own box alone is an empty card.
      const filled = (el: Element) => visible(el) && [...el.querySelectorAll("*")].some(visible);
      const tick = () => {
        const area = document.querySelector(".page-area");
        // A kept page's wrapper is no page of its own: the page is the element inside it.
        const pages = area ? [...area.querySelectorAll(":scope > :not(.kept-page), :scope > .kept-page > *")] : [];
        frames.push(pages.some(filled) || (!!leaving && visible(document.querySelector(leaving))));
        if (!visible(document.querySelector(shown))) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
    { shown, leaving },
  );
  return {
    frames: async () => {
      await page.waitForFunction((selector) => {
        const r = document.querySelector(selector)?.getBoundingClientRect();
        return !!r && r.width > 0 && r.height > 0;
      }, shown, { timeout: 30_000 });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      return page.evaluate(() => (window as unknown as { __frames: boolean[] }).__frames);
    },
  };
}

/** How many of the recorded frames showed no page. */
export const emptyFrames = (frames: boolean[]) => frames.filter((shows) => !shows).length;

/** Holds the page's requests to these paths until the answered `release` is called, then lets them through to the service. */
export async function holdRequests(page: Page, paths: string[]): Promise<() => void> {
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(
    (url) => paths.includes(url.pathname),
    async (route) => {
      await held;
      await route.continue().catch(() => {});
    },
  );
  return release;
}
