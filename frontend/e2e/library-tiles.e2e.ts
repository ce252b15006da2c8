// The films of the asset library's flow tiles against the fake service, in
// Chromium and in WebKitGTK (the desktop program's web engine, through its
// WebDriver): every film card on screen shows its film's picture, also after
// a run's end reorders the tiles, after the tiles scroll out of view and back,
// and after the user leaves the page and comes back.
import { type ChildProcess, type SpawnOptions, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { asset, assetsPage, flowDoc, halvesFilm, library } from "./assets-pages";
import { useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

let film: Buffer;
beforeAll(() => {
  film = halvesFilm("320x240");
});

/** The film, or the byte range asked for (WebKit's media player reads a film in ranges). */
function filmReply(range: string | undefined) {
  const headers = { "Content-Type": "video/mp4", "Accept-Ranges": "bytes" };
  const m = /^bytes=(\d+)-(\d*)$/.exec(range ?? "");
  if (!m) return { headers, body: film };
  const start = Number(m[1]);
  const end = m[2] ? Math.min(Number(m[2]), film.length - 1) : film.length - 1;
  if (start > end) return { status: 416, headers: { "Content-Range": `bytes */${film.length}` }, body: "" };
  return { status: 206, headers: { ...headers, "Content-Range": `bytes ${start}-${end}/${film.length}` }, body: film.subarray(start, end + 1) };
}

const COLOURS = { red: [0xd0, 0x20, 0x20], blue: [0x20, 0x40, 0xd0] };

/** A page of the front end as a test drives it, in either engine. */
interface Driven {
  /** Runs a function in the page with one JSON argument; its (awaited) JSON answer. */
  run<T, A>(fn: (arg: A) => T | Promise<T>, arg: A): Promise<T>;
  /** What the window shows now, as PNG. */
  screenshot(): Promise<Buffer>;
}

/** Where a card's picture is seen: a point of its film's left (red) or right (blue) half that no other card covers. */
interface Spot {
  id: string;
  x: number;
  y: number;
  colour: "red" | "blue";
  /** The card's brightness (each further card of a strip is shaded). */
  k: number;
}

/**
 * The spots of every film card on screen: the middle of its uncovered right
 * part, and for a card no other covers also of its left quarter. A point
 * counts only where the card itself is what the window shows there.
 */
function filmSpots(): Spot[] {
  const spots: Spot[] = [];
  for (const strip of document.querySelectorAll(".works-strip")) {
    let coveredTo = -Infinity;
    for (const card of strip.querySelectorAll<HTMLElement>(".strip-card")) {
      const r = card.getBoundingClientRect();
      const id = card.dataset.work;
      const k = Number(/brightness\(([\d.]+)\)/.exec(card.style.filter)?.[1] ?? 1);
      const y = Math.round(r.top + r.height / 2);
      const points: [number, "red" | "blue"][] = [[Math.round(r.right - 16), "blue"]];
      if (coveredTo <= r.left) points.push([Math.round(r.left + 16), "red"]);
      coveredTo = r.right;
      if (!id) continue;
      for (const [x, colour] of points) {
        if (document.elementFromPoint(x, y)?.closest(".strip-card") === card) spots.push({ id, x, y, colour, k });
      }
    }
  }
  return spots;
}

/** The mean colour of a 7 × 7 box around each spot of a PNG (decoded by the page). */
async function spotColours(arg: { png: string; spots: Spot[] }): Promise<number[][]> {
  const img = new Image();
  img.src = `data:image/png;base64,${arg.png}`;
  await img.decode();
  const canvas = document.createElement("canvas");
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const c = canvas.getContext("2d")!;
  c.drawImage(img, 0, 0);
  // The screenshot may have more pixels than the page has CSS pixels.
  const scale = img.naturalWidth / window.innerWidth;
  return arg.spots.map((s) => {
    const data = c.getImageData(Math.round(s.x * scale) - 3, Math.round(s.y * scale) - 3, 7, 7).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < data.length; i += 4) for (let j = 0; j < 3; j++) sum[j] += data[i + j];
    return sum.map((v) => Math.round(v / 49));
  });
}

/** The film cards on screen whose spots do not show their film's picture ("id colour: r,g,b"), and how many spots were looked at. */
async function blankCards(page: Driven): Promise<{ spots: number; wrong: string[] }> {
  const spots = await page.run(filmSpots, null);
  const png = (await page.screenshot()).toString("base64");
  // The screenshot must show the cards where they were: the spots are read again after it.
  const again = await page.run(filmSpots, null);
  if (JSON.stringify(again) !== JSON.stringify(spots)) return { spots: 0, wrong: ["the cards moved while the window was read"] };
  const colours = await page.run(spotColours, { png, spots });
  const wrong = spots.flatMap((s, i) => {
    const want = COLOURS[s.colour].map((v) => v * s.k);
    return colours[i].every((v, j) => Math.abs(v - want[j]) <= 40) ? [] : [`${s.id} ${s.colour}: ${colours[i].join(",")}`];
  });
  return { spots: spots.length, wrong };
}

/** Waits until every film card on screen shows its picture, and at least `least` spots were seen. */
async function expectPictures(page: Driven, least: number) {
  const faults = async () => {
    const { spots, wrong } = await blankCards(page);
    return spots >= least ? wrong : [`${spots} spots on screen`, ...wrong];
  };
  await expect.poll(faults, { timeout: 20_000 }).toEqual([]);
}

const FLOWS = 15;
const flowId = (i: number) => `tpl_${String.fromCharCode(97 + i)}`;

/**
 * Fifteen flows with two films each, the first flow's the newest, and an event
 * stream that, once `endRun` is called, reports that a run of the last flow
 * ended, after which the service lists a new film of it: the page then fetches
 * the flows and assets again and puts that flow first.
 */
function scriptLibrary() {
  const { service } = ctx;
  const video = (id: string, extra: Record<string, unknown>) => {
    service.script("GET", `/files/${id}.mp4`, (c: { req: { headers: Record<string, string | undefined> } }) => filmReply(c.req.headers.range));
    return asset(id, { kind: "video", mime: "video/mp4", size: film.length, duration_ms: 2000, width: 640, height: 480, url: `${service.url}/files/${id}.mp4`, ...extra });
  };
  const last = flowId(FLOWS - 1);
  const works = Array.from({ length: FLOWS }, (_, f) =>
    [0, 1].map((i) => video(`${flowId(f)}_w${i}`, { title: `作品 ${f}-${i}`, generation: { template_id: flowId(f) }, created_at: `2026-11-${String(28 - f).padStart(2, "0")}T0${8 - i}:00:00Z` })),
  ).flat();
  let assets = works;
  service.script("GET", "/api/assets", () => ({ assets }));
  library(ctx, []);
  const templates = Array.from({ length: FLOWS }, (_, f) => ({ id: flowId(f), name: `创作流 ${f}`, updated_at: "2026-11-01T00:00:00Z" }));
  service.script("GET", "/api/templates", { templates });
  for (const t of templates) service.script("GET", `/api/templates/${t.id}`, { template: { ...t, definition: flowDoc }, issues: [] });
  let endRun = () => {};
  const ended = new Promise<void>((resolve) => (endRun = resolve));
  service.script("GET", "/api/events/stream", async () => {
    await ended;
    assets = [video(`${last}_new`, { title: "新作品", generation: { template_id: last }, created_at: "2026-12-01T08:00:00Z" }), ...works];
    return { events: [{ event: "template", data: { type: "template.run", run_id: "run_1", template_id: last, state: "done" } }], hang: true };
  });
  return { endRun, last };
}

/** The steps of the test, in whichever engine: first pictures, a reorder, scrolling out and back, leaving and coming back (at once, and after the other page showed). */
async function filmsKeepTheirPicture(page: Driven, endRun: () => void, last: string) {
  const order = () => page.run(() => [...document.querySelectorAll("[data-flow]")].map((e) => e.getAttribute("data-flow")), null);
  await expect.poll(async () => (await order()).length, { timeout: 30_000 }).toBe(FLOWS);
  await expectPictures(page, 6);

  endRun();
  await expect.poll(async () => (await order())[0], { timeout: 30_000 }).toBe(last);
  await expectPictures(page, 6);

  // The first row goes out of view and comes back: the nearest box around the tiles that scrolls moves to its end and back.
  const scrollTo = (top: "end" | 0) =>
    page.run((to) => {
      let box = document.querySelector(".flow-grid")!.parentElement;
      while (box && !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY))) box = box.parentElement;
      if (!box) return 0;
      box.scrollTop = to === "end" ? box.scrollHeight : 0;
      return box.scrollTop;
    }, top);
  expect(await scrollTo("end")).toBeGreaterThan(0);
  await expect.poll(() => page.run(() => document.querySelector(".strip-card")!.getBoundingClientRect().bottom < 0, null)).toBe(true);
  await expectPictures(page, 2);
  await scrollTo(0);
  await expectPictures(page, 6);

  // Another page, then the library again (the library page is kept while hidden).
  const go = (label: string) =>
    page.run((name) => {
      const link = [...document.querySelectorAll<HTMLAnchorElement>('nav[aria-label="主菜单"] a')].find((a) => a.textContent?.includes(name));
      link!.click();
      return location.pathname;
    }, label);
  // Left and shown again before the web view draws a frame without it (a quick
  // user on a busy machine): the second click comes as soon as the library is hidden.
  const roundTrip = () =>
    page.run(
      () =>
        new Promise<string>((resolve) => {
          const click = (name: string) =>
            [...document.querySelectorAll<HTMLAnchorElement>('nav[aria-label="主菜单"] a')].find((a) => a.textContent?.includes(name))!.click();
          const kept = document.querySelector(".assets-body")!.closest<HTMLElement>(".kept-page")!;
          const watch = new MutationObserver(() => {
            if (!kept.hidden) return;
            watch.disconnect();
            click("素材库");
            resolve(location.pathname);
          });
          watch.observe(kept, { attributes: true, attributeFilter: ["hidden"] });
          click("技能");
        }),
      null,
    );
  await roundTrip();
  await expect.poll(() => page.run(() => document.querySelector(".assets-body")?.getClientRects().length ?? 0, null)).toBe(1);
  await expectPictures(page, 6);

  await go("技能");
  await expect.poll(() => page.run(() => location.pathname, null)).toBe("/skills");
  await expect.poll(() => page.run(() => document.querySelector(".assets-body")?.getClientRects().length ?? 0, null)).toBe(0);
  await go("素材库");
  await expect.poll(() => page.run(() => location.pathname, null)).toBe("/assets");
  await expectPictures(page, 6);
}

describe("films in the flow tiles", () => {
  it("in Chromium: keep their picture when a run's end reorders the tiles, when scrolled out and back, and after leaving the page", async () => {
    const { endRun, last } = scriptLibrary();
    const page = await assetsPage(ctx);
    await page.goto(`${ctx.service.url}/assets`);
    const driven: Driven = {
      // The arguments are plain JSON, which Playwright hands over unchanged.
      run: <T, A>(fn: (arg: A) => T | Promise<T>, arg: A) => page.evaluate(fn as (arg: unknown) => T | Promise<T>, arg as unknown),
      screenshot: () => page.screenshot(),
    };
    await filmsKeepTheirPicture(driven, endRun, last);
    await page.close();
  }, 120_000);

  it("in WebKitGTK: the same", async () => {
    const { endRun, last } = scriptLibrary();
    const webkit = await startWebKit();
    try {
      const d = webkit.driver;
      // Signed in through the local storage of the service's origin, as the page keeps it.
      const record = ctx.service.state.signIn({ phone: "13800007777" });
      await d.get(`${ctx.service.url}/login`);
      await d.executeScript("localStorage.setItem('kavro.web.auth', arguments[0])", JSON.stringify(record));
      await d.get(`${ctx.service.url}/assets`);
      const driven: Driven = {
        run: (fn, arg) =>
          d.executeAsyncScript(
            `const done = arguments[arguments.length - 1];
             Promise.resolve().then(() => (${fn.toString()})(arguments[0])).then(done, (e) => done({ __error: String(e) }));`,
            arg,
          ),
        screenshot: async () => Buffer.from(await d.takeScreenshot(), "base64"),
      };
      await filmsKeepTheirPicture(driven, endRun, last);
    } finally {
      await webkit.close();
    }
  }, 180_000);
});

// ---- WebKitGTK through WebKitWebDriver ----

const require = createRequire(import.meta.url);

/**
 * Ends the driver processes started here that are still running: also when a
 * test ran out of time before its own clean-up, and when the test process exits.
 */
const running = new Set<() => void>();
const stopAll = () => {
  for (const stop of [...running]) stop();
};
afterAll(stopAll);
process.on("exit", stopAll);
const DRIVER = process.env.KAVRO_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
const MINIBROWSER = process.env.KAVRO_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as net.AddressInfo).port;
      server.close(() => resolve(port));
    });
  });
}

/**
 * WebKitGTK's MiniBrowser driven by WebKitWebDriver, in a 1328 × 768 window:
 * under the X server of the test run when there is one, else under a private
 * one (with its own session bus) that ends with it.
 */
async function startWebKit(): Promise<{ driver: any; close(): Promise<void> }> {
  for (const file of [DRIVER, MINIBROWSER]) if (!existsSync(file)) throw new Error(`no ${file} (scripts/setup installs WebKitGTK and its WebDriver)`);
  const port = await freePort();
  const args = [`--host=127.0.0.1`, `--port=${port}`];
  const env = { ...process.env, NO_AT_BRIDGE: "1" };
  const own = !process.env.DISPLAY;
  let output = "";
  // In a process group of its own, which ends as a whole: the driver, its browser and any private X server and bus.
  const options: SpawnOptions = { env, detached: true, stdio: ["ignore", "pipe", "pipe"] };
  const child: ChildProcess = own
    ? spawn("xvfb-run", ["-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", "dbus-run-session", "--", DRIVER, ...args], options)
    : spawn(DRIVER, args, options);
  child.stdout?.on("data", (c: Buffer) => (output += c.toString()));
  child.stderr?.on("data", (c: Buffer) => (output += c.toString()));
  const stop = () => {
    running.delete(stop);
    if (child.exitCode !== null || !child.pid) return;
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // It ended meanwhile.
    }
  };
  running.add(stop);
  try {
    const url = `http://127.0.0.1:${port}`;
    const end = Date.now() + 40_000;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${output}`);
      const ok = await fetch(`${url}/status`).then((r) => r.ok, () => false);
      if (ok) break;
      if (Date.now() > end) throw new Error(`WebKitWebDriver did not answer: ${output}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    const webdriver = require("selenium-webdriver");
    const { Executor, HttpClient } = require("selenium-webdriver/http");
    const driver = await webdriver.WebDriver.createSession(new Executor(new HttpClient(url)), {
      browserName: "MiniBrowser",
      "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
    });
    await driver.manage().setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
    await driver.manage().window().setRect({ width: 1328, height: 768 });
    return {
      driver,
      async close() {
        await driver.quit().catch(() => undefined);
        stop();
      },
    };
  } catch (err) {
    stop();
    throw err;
  }
}
