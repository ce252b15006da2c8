// The page inside the desktop shell: requests through the shell's HTTP module
// with the brand header, and native work cancelled while the page unloads.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeService } from "../test/fakeService";
import { installDesktopWindow, makeFakeBridge, removeDesktopWindow } from "../test/fakeBridge";

// vi.waitFor gives up after 1 s by default; a busy machine can take longer.
const WAIT = { timeout: 15_000 };

const service = useFakeService();

/** A fresh page life: module state (brand cache, unloading flag) starts clean. */
async function freshPage() {
  vi.resetModules();
  const http = await import("./http");
  const bridge = await import("./bridge");
  const offline = await import("./offline");
  return { ...http, ...bridge, ...offline };
}

afterEach(() => {
  removeDesktopWindow();
});

describe("brand header", () => {
  const cases: { name: string; brand: () => unknown; header: string | undefined }[] = [
    { name: "the trimmed brand code is sent", brand: () => "  wendrop \n", header: "wendrop" },
    { name: "an empty brand code sends none", brand: () => "  ", header: undefined },
    { name: "a brand code that is not a string sends none", brand: () => ({ code: "wendrop" }), header: undefined },
    {
      name: "a failing brand command sends none",
      brand: () => {
        throw "读取品牌失败";
      },
      header: undefined,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const fake = makeFakeBridge({ brand_code: c.brand });
      installDesktopWindow(fake.bridge);
      const page = await freshPage();
      service().script("GET", "/api/thing", { body: {} });
      await page.apiRequest("GET", "/api/thing");
      await page.apiRequest("GET", "/api/thing");
      expect(service().seen("/api/thing").map((r) => r.headers["x-kavro-brand"])).toEqual([c.header, c.header]);
      expect(fake.calls.filter((x) => x.command === "brand_code")).toHaveLength(1);
      expect(fake.fetches.map((f) => f.url)).toEqual([`${service().url}/api/thing`, `${service().url}/api/thing`]);
    });
  }

  it("desktop mode defaults to the local service address", async () => {
    vi.stubEnv("VITE_KAVRO_API_BASE", "");
    try {
      installDesktopWindow(makeFakeBridge().bridge);
      const page = await freshPage();
      expect(page.apiBase()).toBe("http://127.0.0.1:18000");
      removeDesktopWindow();
      expect(page.apiBase()).toBe("");
    } finally {
      vi.stubEnv("VITE_KAVRO_API_BASE", service().url);
    }
  });

  it("a trailing slash of the configured address is removed", async () => {
    vi.stubEnv("VITE_KAVRO_API_BASE", " https://svc.example/ ");
    try {
      const page = await freshPage();
      expect(page.apiBase()).toBe("https://svc.example");
    } finally {
      vi.stubEnv("VITE_KAVRO_API_BASE", service().url);
    }
  });

  it("a blob body reaches the shell's fetch as bytes", async () => {
    const fake = makeFakeBridge({ brand_code: () => "" });
    installDesktopWindow(fake.bridge);
    const page = await freshPage();
    service().script("PUT", "/api/workspace/brand/logo", { body: {} });
    await page.apiRaw("PUT", "/api/workspace/brand/logo", new Blob(["<svg/>"], { type: "image/svg+xml" }), "image/svg+xml");
    const [seen] = service().seen("/api/workspace/brand/logo");
    expect(seen.body).toBe("<svg/>");
    expect(seen.headers["content-type"]).toBe("image/svg+xml");
  });
});

describe("page unloading", () => {
  let win: EventTarget;
  let page: Awaited<ReturnType<typeof freshPage>>;
  let fake: ReturnType<typeof makeFakeBridge>;
  let rejectPending: ((reason: unknown) => void) | undefined;

  beforeEach(async () => {
    fake = makeFakeBridge({
      brand_code: () => "",
      slow_command: () =>
        new Promise((_, reject) => {
          rejectPending = reject;
        }),
      quick_command: () => 42,
    });
    win = installDesktopWindow(fake.bridge);
    page = await freshPage();
    page.installUnloadGuard(win as Window);
  });

  const unloadEvents = ["pagehide", "beforeunload"];
  for (const name of unloadEvents) {
    it(`after ${name} commands fail at once with the unloading exception`, async () => {
      expect(await page.invokeDesktop("quick_command")).toBe(42);
      win.dispatchEvent(new Event(name));
      await expect(page.invokeDesktop("quick_command")).rejects.toMatchObject({
        name: "AbortError",
        message: "页面正在卸载，已取消桌面异步操作",
      });
      expect(fake.calls.filter((c) => c.command === "quick_command")).toHaveLength(1);
    });
  }

  it("a failure that arrives after unloading began becomes the unloading exception", async () => {
    const run = page.invokeDesktop("slow_command");
    await vi.waitFor(() => expect(rejectPending).toBeDefined(), WAIT);
    win.dispatchEvent(new Event("pagehide"));
    rejectPending?.("下载失败");
    await expect(run).rejects.toMatchObject({ name: "AbortError", message: "页面正在卸载，已取消桌面异步操作" });
  });

  it("a pending desktop fetch is aborted and not counted as a network failure", async () => {
    service().script("GET", "/api/slow", { delayMs: 5000, body: {} });
    service().script("GET", "/api/thing", { destroy: true });
    for (let i = 0; i < 4; i++) await page.apiRequest("GET", "/api/thing").catch(() => {});
    const run = page.apiRequest("GET", "/api/slow");
    await vi.waitFor(() => expect(service().seen("/api/slow")).toHaveLength(1), WAIT);
    win.dispatchEvent(new Event("beforeunload"));
    await expect(run).rejects.toMatchObject({ name: "AbortError" });
    expect(page.isUnreachable()).toBe(false);
    await expect(page.apiRequest("GET", "/api/thing")).rejects.toMatchObject({ name: "AbortError" });
  });

  it("a desktop fetch the shell reports as aborted fails with the unloading exception", async () => {
    // The shell rejects an aborted fetch with its own AbortError, not with the signal's reason.
    let started = false;
    fake.bridge.http.fetch = (_url, init) =>
      new Promise((_, reject) => {
        started = true;
        init?.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
      });
    const run = page.apiRequest("GET", "/api/slow");
    await vi.waitFor(() => expect(started).toBe(true), WAIT);
    win.dispatchEvent(new Event("pagehide"));
    await expect(run).rejects.toMatchObject({ name: "AbortError", message: "页面正在卸载，已取消桌面异步操作" });
    expect(page.isUnreachable()).toBe(false);
  });
});

describe("opening links", () => {
  const cases: { url: string; desktop: boolean; opens: boolean }[] = [
    { url: "https://example.com/a?b=1", desktop: true, opens: true },
    { url: "http://127.0.0.1:18000/x", desktop: true, opens: true },
    { url: "file:///etc/passwd", desktop: true, opens: false },
    { url: "mailto:help@example.com", desktop: true, opens: false },
    { url: "javascript:alert(1)", desktop: true, opens: false },
    { url: "/relative/path", desktop: true, opens: false },
    { url: "mailto:help@example.com", desktop: false, opens: true },
    { url: "file:///etc/passwd", desktop: false, opens: false },
  ];
  for (const c of cases) {
    it(`${c.url} ${c.opens ? "opens" : "is refused"} ${c.desktop ? "in the shell" : "in a browser"}`, async () => {
      const opened: string[] = [];
      const fake = makeFakeBridge({ open_external: (a) => void opened.push((a as { url: string }).url) });
      const win = c.desktop ? installDesktopWindow(fake.bridge) : installDesktopWindow(undefined as never);
      if (!c.desktop) Object.assign(win, { __KAVRO__: undefined, open: (u: string) => void opened.push(u) });
      const page = await freshPage();
      const run = page.openExternal(c.url);
      if (c.opens) {
        await run;
        expect(opened).toEqual([c.url]);
      } else {
        await expect(run).rejects.toThrow("只能打开网页链接");
        expect(opened).toEqual([]);
        expect(fake.calls).toEqual([]);
      }
    });
  }
});
