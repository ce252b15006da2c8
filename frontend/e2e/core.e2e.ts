// The HTTP core in Chromium against the fake service: requests, event streams,
// uploads and toasts, in a browser and through the shell's HTTP module.
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import type { Page } from "playwright-core";
import { startFakeService } from "../../tests/fake-service/server.mjs";
import { type Browser, installFakeBridge, launchBrowser } from "./browser";

let service: Awaited<ReturnType<typeof startFakeService>>;
let browser: Browser;

beforeAll(async () => {
  service = await startFakeService({ port: 0, dist: inject("harness") });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await service?.close();
});

beforeEach(() => service.reset());

async function openHarness(desktop: boolean): Promise<Page> {
  const page = await browser.context.newPage();
  if (desktop) await installFakeBridge(page, { serviceUrl: service.url, brand: "wendrop" });
  await page.goto(`${service.url}/`);
  await page.waitForFunction(() => window.kavroCore !== undefined);
  return page;
}

/** A stream whose second read starts inside the character "界". */
function splitStream() {
  const bytes = Buffer.from('event: note\ndata: {"text":"世界"}\n\ndata: 完\n\n', "utf8");
  const cut = bytes.indexOf(Buffer.from("界", "utf8")) + 2;
  return {
    chunks: [
      { base64: bytes.subarray(0, cut).toString("base64") },
      { base64: bytes.subarray(cut).toString("base64"), delayMs: 50 },
    ],
  };
}

for (const desktop of [false, true]) {
  describe(desktop ? "inside the desktop shell" : "in a browser", () => {
    let page: Page;
    beforeAll(async () => {
      page = await openHarness(desktop);
    });
    afterAll(async () => {
      await page?.close();
    });

    it("signs in and makes an authorised request", async () => {
      const me = await page.evaluate(async () => {
        const core = window.kavroCore;
        const record = await core.apiRequest<{ access_token: string }>("POST", "/api/auth/login", {
          phone: "13800001234",
          code: "1234",
          invite_code: "",
        });
        core.holdSession(record);
        return core.apiRequest<{ user: { phone: string } }>("GET", "/api/auth/me");
      });
      expect(me.user.phone).toBe("13800001234");
      const [seen] = service.seen("/api/auth/me");
      expect(seen.headers.authorization).toMatch(/^Bearer at_/);
      expect(seen.headers["x-kavro-brand"]).toBe(desktop ? "wendrop" : undefined);
      if (desktop) {
        const viaShell = await page.evaluate(() => window.__bridgeLog.filter((e) => e.kind === "http").map((e) => e.name));
        expect(viaShell).toEqual(["http://127.0.0.1:18000/api/auth/login", "http://127.0.0.1:18000/api/auth/me"]);
      }
    });

    it("reads an event stream split inside a character", async () => {
      service.script("GET", "/api/events/stream", splitStream());
      const events = await page.evaluate(async () => {
        const out: unknown[] = [];
        await window.kavroCore.getEventStream("/api/events/stream", (e) => out.push(e));
        return out;
      });
      expect(events).toEqual([
        { event: "note", data: { text: "世界" } },
        { event: "message", data: "完" },
      ]);
    });

    it("shows a failure the user can act on as a warning and a network failure as an error", async () => {
      service.script("POST", "/api/projects", { status: 429, body: { error: "请求过于频繁，请稍后再试", code: "rate_limited" } });
      await page.evaluate(async () => {
        const core = window.kavroCore;
        await core.apiRequest("POST", "/api/projects", { name: "x" }).catch((e) => core.toast.fail(e));
        core.toast.fail(new TypeError("Failed to fetch"));
      });
      const warning = page.locator("[data-sonner-toast]", { hasText: "请求过于频繁，请稍后再试" });
      await warning.waitFor();
      expect(await warning.getAttribute("data-type")).toBe("warning");
      const error = page.locator("[data-sonner-toast]", { hasText: "网络连接失败，请检查网络" });
      await error.waitFor();
      expect(await error.getAttribute("data-type")).toBe("error");
    });
  });
}

describe("toasts and uploads in a browser", () => {
  let page: Page;
  beforeAll(async () => {
    page = await openHarness(false);
  });
  afterAll(async () => {
    await page?.close();
  });

  it("a toast's action button runs its action", async () => {
    await page.evaluate(() => {
      window.kavroCore.toast.info("已删除任务", {
        action: { label: "撤销", run: () => document.body.setAttribute("data-undone", "yes") },
      });
    });
    await page.getByRole("button", { name: "撤销" }).click();
    expect(await page.getAttribute("body", "data-undone")).toBe("yes");
  });

  it("uploads a file with progress ending at 1", async () => {
    service.script("PUT", "/api/auth/me/avatar", { body: { user: { id: "u1", avatar: "/files/a.png" } } });
    const result = await page.evaluate(async () => {
      const progress: number[] = [];
      const file = new Blob([new Uint8Array(3 << 20)], { type: "image/png" });
      const answer = await window.kavroCore.uploadToService("/api/auth/me/avatar", file, {
        onProgress: (f) => progress.push(f),
      });
      return { answer, progress };
    });
    expect(result.answer).toEqual({ user: { id: "u1", avatar: "/files/a.png" } });
    expect(result.progress.at(-1)).toBe(1);
    expect(result.progress.every((p, i) => p >= 0 && p <= 1 && (i === 0 || p >= result.progress[i - 1]))).toBe(true);
    const [seen] = service.seen("/api/auth/me/avatar", "PUT");
    expect({ bytes: seen.bytes, type: seen.headers["content-type"], brand: seen.headers["x-kavro-brand"] }).toEqual({
      bytes: 3 << 20,
      type: "image/png",
      brand: undefined,
    });
  });

  it("an upload the caller aborts fails with the cancelled text", async () => {
    service.script("PUT", "/api/auth/me/avatar", { delayMs: 10_000, body: {} });
    const error = await page.evaluate(async () => {
      const controller = new AbortController();
      const run = window.kavroCore.uploadToService("/api/auth/me/avatar", new Blob(["x"]), { signal: controller.signal });
      controller.abort();
      return run.then(
        () => null,
        (e: { status: number; message: string; code: string }) => ({ status: e.status, message: e.message, code: e.code }),
      );
    });
    expect(error).toEqual({ status: 0, message: "已取消", code: "aborted" });
  });
});
