// Journeys through the shell: start and reveal, sign-in (watched frame by frame
// for a newcomer and for a returning user, whose card is also judged by the
// window's own pixels) and the stored record,
// reload, the title bar's window buttons, sign-out and the close button.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import type { startFakeService } from "../fake-service/server.mjs";
import { startJourneyService, ARTIFACTS, fileMode, grabWindow, journey, luminance, type Program, type Rect, waitFor, withProgram } from "./program";

// The front end's built-in service address is the fake service's fixed port.
let service: Awaited<ReturnType<typeof startFakeService>>;

beforeAll(async () => {
  service = await startJourneyService();
}, 120_000);
afterAll(async () => {
  await service?.close();
});
beforeEach(() => {
  service.reset();
});

const PHONE = "13800001111";
const SHELL = 'nav[aria-label="主菜单"]';
const NEW_TASK = 'section[aria-label="新建任务"]';
const TASK = 'section.chat-page[aria-label="任务"]';

/** Waits for the shell with its side menu on the start page's target. */
async function shell(app: Program): Promise<void> {
  await app.element(SHELL, "the side menu");
  await app.element(NEW_TASK, "the new-task page");
}

/** The stored record of a signed-in user, as the service issued it. */
function signedIn() {
  return service.state.signIn({ phone: PHONE });
}

/**
 * Starts recording, in every frame the page draws, what the window shows:
 * "sign-in" (the sign-in page), "page" (the shell with something drawn in
 * its content card's page area: a page or its skeleton), "empty card" (the
 * shell's card with nothing drawn in its page area) or "nothing" (neither the
 * sign-in page nor the card). `frames` waits until `landing` is on screen and
 * answers the record, one entry a frame.
 */
async function watchCard(app: Program, landing: string) {
  await app.driver.executeScript(
    `const landing = arguments[0];
     const frames = [];
     window.__cardFrames = frames;
     const visible = (el) => {
       const r = el ? el.getBoundingClientRect() : null;
       return !!r && r.width > 0 && r.height > 0;
     };
     // A page counts only with something drawn in it: its own box alone is an empty card.
     const filled = (el) => visible(el) && [...el.querySelectorAll("*")].some(visible);
     const tick = () => {
       const card = document.querySelector("main.content-card");
       let shows = "nothing";
       if (visible(card)) {
         const area = card.querySelector(".page-area");
         // A kept page's wrapper is no page of its own: the page is the element inside it.
         const pages = area ? [...area.querySelectorAll(":scope > :not(.kept-page), :scope > .kept-page > *")] : [];
         shows = pages.some(filled) ? "page" : "empty card";
       } else if (visible(document.querySelector("section.login-page"))) {
         shows = "sign-in";
       }
       frames.push({ at: Math.round(performance.now()), shows, path: location.pathname });
       if (!visible(document.querySelector(landing))) requestAnimationFrame(tick);
     };
     requestAnimationFrame(tick);`,
    landing,
  );
  // The record has begun once the page has drawn a frame.
  await waitFor("the page's next frames", () => app.driver.executeScript("return window.__cardFrames.length >= 2;"));
  return {
    frames: async (): Promise<{ at: number; shows: string; path: string }[]> => {
      await app.element(landing, "the page signing in lands on");
      return waitFor("the record of every frame up to the landing page", () =>
        app.driver.executeScript(
          `const frames = window.__cardFrames;
           const last = frames[frames.length - 1];
           return last && last.shows === "page" && document.querySelector(arguments[0]) ? frames : null;`,
          landing,
        ),
      );
    },
  };
}

/** Where the shell lies on the page while it shows: its side menu and its content card, with the card's colour. */
interface ShellPlaces {
  menu: Rect;
  card: Rect;
  cardColour: [number, number, number];
}

async function shellPlaces(app: Program): Promise<ShellPlaces> {
  return app.driver.executeScript(
    `const box = (el) => {
       const r = el.getBoundingClientRect();
       return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
     };
     const card = document.querySelector("main.content-card");
     return {
       menu: box(document.querySelector(arguments[0])),
       card: box(card),
       cardColour: getComputedStyle(card).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number),
     };`,
    SHELL,
  );
}

/** A pixel stands out from the card when their contrast ratio reaches this: a user sees it drawn there. */
const STANDS_OUT = 1.1;
/** Pixels standing out that make a card drawn: a few lines of text, a skeleton's block (a stray border's pixels do not). */
const DRAWN_PIXELS = 200;
/** The skeleton's pulse, as the page styles it. */
const PULSE_MS = 1_400;

/**
 * Watches the window's own pixels in the shell's places (measured earlier in
 * the same window) while signing in: a picture shows the shell once its side
 * menu is drawn (the sign-in page and a window not yet painted leave that
 * place one colour), and its card counts as drawn when enough pixels inside
 * it, clear of its border and rounded corners, stand out from the card's
 * colour. The faint end of the skeleton's pulse counts too: a skeleton that
 * fades into the card there shows an empty card.
 */
async function watchCardPixels(app: Program, places: ShellPlaces) {
  const area = {
    x: places.menu.x,
    y: Math.min(places.menu.y, places.card.y),
    width: places.card.x + places.card.width - places.menu.x,
    height: Math.max(places.menu.y + places.menu.height, places.card.y + places.card.height) - Math.min(places.menu.y, places.card.y),
  };
  const inset = (r: Rect, by: number) => ({ x: r.x - area.x + by, y: r.y - area.y + by, width: r.width - 2 * by, height: r.height - 2 * by });
  const menu = inset(places.menu, 8);
  const card = inset(places.card, 12);
  const linear = Array.from({ length: 256 }, (_, v) => luminance(v, 0, 0) / 0.2126);
  const cardLum = luminance(...places.cardColour);
  const pictures: { at: number; shell: boolean; drawn: number }[] = [];
  let firstEmpty: Buffer | null = null;
  const grab = await grabWindow(app, area, ({ rgb, width, at }) => {
    const pixel = (x: number, y: number) => (y * width + x) * 3;
    const first = pixel(menu.x, menu.y);
    let shell = false;
    for (let y = menu.y; y < menu.y + menu.height && !shell; y += 2) {
      for (let x = menu.x; x < menu.x + menu.width; x += 2) {
        const i = pixel(x, y);
        if (Math.abs(rgb[i] - rgb[first]) + Math.abs(rgb[i + 1] - rgb[first + 1]) + Math.abs(rgb[i + 2] - rgb[first + 2]) > 48) {
          shell = true;
          break;
        }
      }
    }
    let drawn = 0;
    for (let y = card.y; y < card.y + card.height; y++) {
      for (let x = card.x, i = pixel(x, y); x < card.x + card.width; x++, i += 3) {
        const lum = 0.2126 * linear[rgb[i]] + 0.7152 * linear[rgb[i + 1]] + 0.0722 * linear[rgb[i + 2]];
        if ((Math.max(lum, cardLum) + 0.05) / (Math.min(lum, cardLum) + 0.05) >= STANDS_OUT) drawn++;
      }
    }
    if (shell && drawn < DRAWN_PIXELS && !firstEmpty) firstEmpty = Buffer.from(rgb);
    pictures.push({ at, shell, drawn });
  });
  const shellPictures = () => pictures.filter((p) => p.shell);
  return {
    /** Waits until the shell has shown in pictures spanning two of the skeleton's pulses. */
    shellForTwoPulses: () =>
      waitFor("the shell in the window's pictures for two pulses of the skeleton", () => {
        const shown = shellPictures();
        return shown.length >= 10 && shown[shown.length - 1].at - shown[0].at >= 2 * PULSE_MS;
      }),
    /** Waits for five more pictures of the shell, stops grabbing and answers every picture. */
    stop: async () => {
      const seen = shellPictures().length;
      await waitFor("five more pictures of the shell", () => shellPictures().length >= seen + 5);
      await grab.stop();
      if (firstEmpty) {
        mkdirSync(ARTIFACTS, { recursive: true });
        execFileSync("convert", ["-size", `${area.width}x${area.height}`, "-depth", "8", "rgb:-", path.join(ARTIFACTS, "empty-card.png")], { input: firstEmpty });
      }
      return pictures;
    },
  };
}

/**
 * Clicks 登录 on the filled sign-in page, recording every frame until
 * `landing` shows, and expects the sign-in page or a page in the card in each
 * one. `during` runs meanwhile, with a way to wait for the shell to have
 * shown for a few frames.
 */
async function signInWatched(app: Program, landing: string, during?: (shellShown: () => Promise<void>) => Promise<void>): Promise<void> {
  const watch = await watchCard(app, landing);
  await app.click("登录");
  await during?.(() =>
    waitFor("the shell on screen for ten frames", () =>
      app.driver.executeScript(`return window.__cardFrames.filter((f) => f.shows !== "sign-in").length >= 10;`),
    ),
  );
  const frames = await watch.frames();
  // The window goes from the sign-in page to the shell, with a page or its skeleton in the card in every frame.
  expect(frames[0].shows).toBe("sign-in");
  const without = frames.filter((f) => f.shows !== "sign-in" && f.shows !== "page");
  expect(without.map((f) => `${f.at - frames[0].at} ms: ${f.shows} at ${f.path}`)).toEqual([]);
}

/** The window's size as WebDriver reports it (the real GTK window's). */
async function windowSize(app: Program): Promise<{ width: number; height: number }> {
  const { width, height } = await app.driver.manage().window().getRect();
  return { width, height };
}

describe("start and sign-in", () => {
  journey("the window is revealed once, sign-in leads to the shell with a page in its card in every frame, and the record is kept in a private file", {}, async (app) => {
    await app.element('section[aria-label="登录"]', "the sign-in page");
    await waitFor("the window on the screen", () => app.windowViewable());
    expect(app.logLines("reveal main window")).toHaveLength(1);
    // No record yet: the shell answers null and writes nothing.
    expect(await app.invoke("get_auth")).toBeNull();
    expect(existsSync(app.authFile)).toBe(false);

    const phone = await app.element('input[aria-label="手机号"]');
    await phone.sendKeys(PHONE);
    await app.click("获取验证码");
    await waitFor("the code to be sent", () => service.seen("/api/auth/send-code", "POST").length === 1);
    await (await app.element('input[aria-label="验证码"]')).sendKeys("1234");
    await signInWatched(app, NEW_TASK);
    await shell(app);
    expect(await app.path()).toBe("/new");
    const places = await shellPlaces(app);

    const record = (await app.invoke("get_auth")) as { access_token: string; refresh_token: string; user: { id: string; phone: string } };
    expect(record.user.phone).toBe(PHONE);
    expect(service.state.userOfToken(record.access_token)?.phone).toBe(PHONE);
    expect(fileMode(app.authFile)).toBe(0o600);
    const onDisk = JSON.parse(readFileSync(app.authFile, "utf8"));
    expect(onDisk).toEqual({ auth: record });
    // Signing in changed the page, not the window: it was revealed once.
    expect(app.logLines("reveal main window")).toHaveLength(1);

    // The same user comes back to a record the service no longer knows (as
    // after a restart long after the last use): the page loads anew, the
    // sign-in page says the session has expired, and signing in again opens
    // the task they were on last.
    const userId = record.user.id;
    await app.driver.executeScript("localStorage.setItem(arguments[0], 'prj_demo'); window.__beforeReload = true;", `kavro:last-task:${userId}`);
    service.state.revokeAccess(record.access_token);
    service.state.revokeRefresh(record.refresh_token);
    await app.driver.navigate().refresh();
    await waitFor("the page to load anew", () => app.driver.executeScript("return window.__beforeReload !== true && document.readyState === 'complete';"));
    const notice = await app.element('section[aria-label="登录"] .form-error', "the sign-in page's expiry notice");
    expect(await notice.getText()).toBe("登录已过期，请重新登录");
    const again = await app.element('input[aria-label="手机号"]');
    await again.clear();
    await again.sendKeys(PHONE);
    await (await app.element('input[aria-label="验证码"]')).sendKeys("1234");
    // The task list, which tells the start page that the last task is still
    // there, answers only once the shell has shown for a while, as on a busy
    // computer.
    const list = await (await fetch(`${service.url}/api/projects`, { headers: { Authorization: `Bearer ${signedIn().access_token}` } })).json();
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    service.script("GET", "/api/projects", async () => {
      await held;
      return { body: list };
    });
    // The window's own pixels are watched too: a skeleton in the page that
    // the window does not draw, or draws in the card's own colour, is an
    // empty card to the user.
    const pixels = await watchCardPixels(app, places);
    try {
      await signInWatched(app, TASK, async (shellShown) => {
        await shellShown();
        await pixels.shellForTwoPulses();
        release();
      });
    } finally {
      release();
    }
    expect(await app.path()).toBe("/projects/prj_demo");
    const pictures = await pixels.stop();
    const start = pictures[0].at;
    const empty = pictures.filter((p) => p.shell && p.drawn < DRAWN_PIXELS);
    expect(
      empty.map((p) => `${p.at - start} ms: ${p.drawn} pixels stand out in the card`),
      `an empty card in the window (the first kept as ${path.join(ARTIFACTS, "empty-card.png")})`,
    ).toEqual([]);
  });

  journey("a stored record opens the shell, and a reload keeps the session", { auth: signedIn }, async (app) => {
    await shell(app);
    // The page reveals the window only once its layout has settled, which on
    // a busy machine comes seconds after the shell shows: a reload before that
    // would end the first page before it revealed anything.
    await waitFor("the first reveal", () => app.logLines("reveal main window").length === 1);
    const before = await app.invoke("get_auth");
    await app.driver.executeScript("window.__beforeReload = true;");
    await app.driver.navigate().refresh();
    await waitFor("the page to load anew", () => app.driver.executeScript("return window.__beforeReload !== true && document.readyState === 'complete';"));
    await shell(app);
    expect(await app.path()).not.toBe("/login");
    expect(await app.invoke("get_auth")).toEqual(before);
    // Each page load reveals the window once.
    await waitFor("the second reveal", () => app.logLines("reveal main window").length === 2);
  });
});

describe("window", () => {
  journey("the title bar's maximise and restore change the real window's size", { auth: signedIn }, async (app) => {
    await shell(app);
    await waitFor("the window on the screen", () => app.windowViewable());
    const normal = await windowSize(app);
    const screen = app.screenSize();
    expect(normal.width).toBeLessThan(screen.width);
    const innerSize = () => app.driver.executeScript("return { width: window.innerWidth, height: window.innerHeight };");

    await app.click("最大化");
    await waitFor("the page laid out over the whole screen", async () => {
      const inner = await innerSize();
      return inner.width === screen.width && inner.height === screen.height;
    });
    await app.button("还原");
    expect(await app.driver.executeScript("return document.body.getAttribute('data-window-maximized');")).toBe("true");
    // The X window covers the screen (its invisible resize margins may lie beyond it).
    const [frame] = app.viewableWindows();
    expect(frame.x).toBeLessThanOrEqual(0);
    expect(frame.y).toBeLessThanOrEqual(0);
    expect(frame.x + frame.width).toBeGreaterThanOrEqual(screen.width);
    expect(frame.y + frame.height).toBeGreaterThanOrEqual(screen.height);

    await app.click("还原");
    await waitFor("the window at its former size", async () => {
      const size = await windowSize(app);
      const inner = await innerSize();
      return size.width === normal.width && size.height === normal.height && inner.width === normal.width;
    });
    await app.button("最大化");
    expect(app.viewableWindows()[0].width).toBeLessThan(screen.width);
  });

  // The journeys' X screen has no tray (no status notifier host, no X system
  // tray): a window hidden there could never come back, so it is not hidden.
  journey("the close button under behaviour \"tray\" on a desktop without a tray asks instead of hiding", { auth: signedIn, closeBehavior: "tray" }, async (app) => {
    await shell(app);
    await waitFor("the window on the screen", () => app.windowViewable());
    expect(await app.invoke("window_close_behavior")).toEqual({ behavior: "tray", tray: false });
    await app.settled();
    await app.click("关闭");
    await app.element(".modal-title", "the close prompt");
    expect(app.windowViewable()).toBe(true);
    // Only quitting is offered, and chosen.
    const choices = await app.driver.executeScript(
      `return [...document.querySelectorAll(".dialog-choice")].map((l) => l.textContent.trim() + (l.querySelector("input").checked ? " (chosen)" : ""));`,
    );
    expect(choices).toEqual(["退出Wendrop (chosen)"]);
    await expect(app.invoke("hide_main_to_tray")).rejects.toThrow("系统托盘不可用");
    expect(app.logLines("no tray host shows the tray icon").length).toBeGreaterThan(0);
    await app.click("取消");
    expect(app.windowViewable()).toBe(true);
  });
});

describe("the close prompt", () => {
  const closeFile = (app: Program) => path.join(app.configDir, "window-close.json");

  // Under the close behaviour "ask" the close button asks the page, which
  // acknowledges and shows its dialog; the answer hides or quits.
  // (Hiding into the tray is not offered here: the journeys' desktop has no
  // tray.)
  const answers = [
    {
      name: "quitting",
      choice: "退出Wendrop",
      remember: false,
      quits: true,
      after: async (app: Program) => {
        await waitFor("the program to end", () => app.pid() === null);
        expect(existsSync(closeFile(app))).toBe(false);
      },
    },
  ];
  for (const answer of answers) {
    journey(`closing under behaviour "ask" shows the page's prompt; answering with ${answer.name}`, { auth: signedIn }, async (app) => {
      await shell(app);
      await waitFor("the window on the screen", () => app.windowViewable());
      // The shell quits when the page does not acknowledge its prompt within
      // 3 s, which a page still busy starting up may miss on a loaded machine
      // (the program gone, the driver's next command finds no session).
      await app.settled();
      await app.click("关闭");
      await app.element(".modal-title", "the close prompt");
      expect(await (await app.element(".modal-title")).getText()).toBe("关闭主窗口");
      // The window stays while the prompt is open.
      expect(app.windowViewable()).toBe(true);
      await app.clickLabel(answer.choice);
      if (answer.remember) await app.clickLabel("不再询问");
      // Quitting may end the program before the click is answered.
      await app.click("确定").catch((e) => {
        if (!answer.quits) throw e;
      });
      await answer.after(app);
      expect(app.logLines("did not acknowledge")).toEqual([]);
    });
  }
});

describe("sign-out", () => {
  journey("signing out clears the stored record", { auth: signedIn }, async (app) => {
    await shell(app);
    const record = (await app.invoke("get_auth")) as { refresh_token: string };
    await (await app.element('nav[aria-label="主菜单"] a[href="/settings"]', "the settings entry")).click();
    await app.click("账号");
    await app.click("退出登录");
    await app.element('section[aria-label="登录"]', "the sign-in page");
    expect(await app.invoke("get_auth")).toBeNull();
    expect(readFileSync(app.authFile, "utf8")).toBe("{}");
    await waitFor("the sign-out request", () => service.seen("/api/auth/logout", "POST").length === 1);
    expect(service.state.refresh(record.refresh_token)).toBeNull();
  });
});

describe("the journeys' own failure report", () => {
  test("a journey that looks for a missing element fails and keeps its screenshot and the program's log", async () => {
    const name = "deliberately failing journey";
    const base = path.join(ARTIFACTS, "deliberately-failing-journey");
    for (const ext of [".png", ".log", ".driver.log"]) rmSync(base + ext, { force: true });
    const failed = withProgram(name, {}, async (app) => {
      await app.element('section[aria-label="登录"]', "the sign-in page");
      await app.element("#no-such-element", "an element that is not there", 2_000);
    });
    await expect(failed).rejects.toThrow(/timed out waiting for an element that is not there/);
    // A PNG of the page, not an empty file.
    const png = readFileSync(`${base}.png`);
    expect(png.subarray(1, 4).toString("latin1")).toBe("PNG");
    expect(statSync(`${base}.png`).size).toBeGreaterThan(2_000);
    expect(readFileSync(`${base}.log`, "utf8")).toContain("reveal main window");
  }, 240_000);

  test("a program that cannot open its display is started once more, then fails the journey with its own words", async () => {
    const warned: string[] = [];
    const warn = console.warn;
    console.warn = (...args: unknown[]) => warned.push(args.join(" "));
    try {
      const failed = withProgram("program without a display", { env: { DISPLAY: ":987" }, sessionWaitMs: 5_000 }, async () => {
        throw new Error("the program ran");
      });
      await expect(failed).rejects.toThrow(/the program did not start: WebDriver's new session did not return within 5 s; it had ended; its last output:\n(.|\n)*cannot open the display/);
    } finally {
      console.warn = warn;
    }
    expect(warned.filter((w) => w.includes("starting the program once more"))).toHaveLength(1);
  }, 120_000);

  test("a journey whose check never returns fails at its wait's limit with the program's main threads in its message", async () => {
    const name = "deliberately hung journey";
    const base = path.join(ARTIFACTS, "deliberately-hung-journey");
    rmSync(`${base}.threads.txt`, { force: true });
    const failed = withProgram(name, {}, async (app) => {
      await app.element('section[aria-label="登录"]', "the sign-in page");
      await waitFor("a check that never returns", () => new Promise<boolean>(() => {}), 1_000);
    });
    const error = await failed.then(
      () => null,
      (e: Error) => e,
    );
    expect(error?.message).toMatch(/timed out waiting for a check that never returns: the check for a check that never returns did not return within \d+ s/);
    // The program's process and its main thread's frames, in the message and in the kept file.
    expect(error?.message).toMatch(/^== \d+ .*kavro-desktop/m);
    expect(error?.message).toMatch(/^Thread 1 .*\n#0 /m);
    expect(readFileSync(`${base}.threads.txt`, "utf8")).toContain("Thread 1 ");
  }, 400_000);
});
