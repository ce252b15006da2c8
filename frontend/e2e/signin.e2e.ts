// The desktop sign-in page in Chromium against the fake service: phone and
// code, sub-accounts, send-code limits, the theme button and the captcha.
import { describe, expect, it } from "vitest";
import { CAPTCHA_SDK_URL } from "./global-setup";
import { installFakeBridge, signInBefore } from "./browser";
import { PHONE, clearStorageOnce, errorLine, sendButton, shellRecord, useSignInSuite } from "./auth-pages";

const { ctx, desktopPage } = useSignInSuite();

describe("desktop sign-in page", () => {
  it("signs in with phone and code, stores the record in the shell and lands on the start page", async () => {
    const { page } = await desktopPage({ inviteCode: "INV123" });
    await page.getByRole("textbox", { name: "手机号" }).fill("138-0000-1111x");
    expect(await page.getByRole("textbox", { name: "手机号" }).inputValue()).toBe(PHONE);
    await sendButton(page).click();
    await page.waitForFunction(() => /^\d+s$/.test(document.querySelector(".login-send")!.textContent!));
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("验证码");
    await page.getByRole("textbox", { name: "验证码" }).fill("123");
    expect(await page.getByRole("button", { name: "登录", exact: true }).isDisabled()).toBe(true);
    await page.getByRole("textbox", { name: "验证码" }).fill("1234");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.getByRole("region", { name: "新建任务" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/new");
    expect(ctx.service.seen("/api/auth/login")[0].json).toEqual({ phone: PHONE, code: "1234", invite_code: "INV123" });
    expect((await shellRecord(page)).user.phone).toBe(PHONE);
    expect(await page.evaluate(() => localStorage.getItem("kavro.web.auth"))).toBeNull();
    await page.close();
  });

  it("signs a sub-account in with phone, name and password", async () => {
    const { page } = await desktopPage();
    await page.getByRole("button", { name: "子账号登录" }).click();
    await page.getByPlaceholder("主账号手机号").fill(PHONE);
    await page.getByRole("textbox", { name: "子账号名" }).fill("  editor  ");
    await page.getByRole("textbox", { name: "密码" }).fill("secret");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.getByRole("region", { name: "新建任务" }).waitFor();
    expect(ctx.service.seen("/api/auth/login-subaccount")[0].json).toEqual({ phone: PHONE, username: "editor", password: "secret" });
    expect((await shellRecord(page)).user.parent_user_id).toBeTruthy();
    await page.close();
  });

  it("keeps a failed sign-in on the page with the service's text and stores nothing", async () => {
    const { page } = await desktopPage();
    ctx.service.script("POST", "/api/auth/login", { status: 401, body: { error: "验证码错误", code: "invalid_code" } });
    await page.getByRole("textbox", { name: "手机号" }).fill(PHONE);
    await page.getByRole("textbox", { name: "验证码" }).fill("0000");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await errorLine(page).filter({ hasText: "验证码错误" }).waitFor();
    expect(await shellRecord(page)).toBeNull();
    await page.close();
  });

  it("keeps the card still when the sign-out text clears, so a click aimed at 验证码 lands there", async () => {
    const page = await ctx.browser.context.newPage();
    await clearStorageOnce(page);
    await installFakeBridge(page, { serviceUrl: ctx.service.url });
    const record = await signInBefore(page, ctx.service, { phone: PHONE });
    ctx.service.state.revokeAccess(record.access_token as string);
    ctx.service.state.revokeRefresh(record.refresh_token as string);
    await page.goto(`${ctx.service.url}/`);
    await errorLine(page).filter({ hasText: "登录已过期，请重新登录" }).waitFor();
    const code = page.getByRole("textbox", { name: "验证码" });
    const before = await code.boundingBox();
    await page.getByRole("textbox", { name: "手机号" }).fill(PHONE);
    // Sending a code clears the error line.
    await sendButton(page).click();
    await errorLine(page).waitFor({ state: "detached" });
    expect(await code.boundingBox()).toEqual(before);
    await page.mouse.click(before!.x + before!.width / 2, before!.y + before!.height / 2);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("验证码");
    await page.close();
  });

  it("counts down the rounded-up retry time of a 429", async () => {
    const { page } = await desktopPage();
    ctx.service.script("POST", "/api/auth/send-code", { status: 429, body: { error: "发送太频繁", retry_after: 37.2 } });
    await page.getByRole("textbox", { name: "手机号" }).fill(PHONE);
    await sendButton(page).click();
    await page.getByText("发送太频繁").waitFor();
    expect(await sendButton(page).textContent()).toMatch(/^3[78]s$/);
    expect(await sendButton(page).isDisabled()).toBe(true);
    await page.close();
  });

  it("sends a signed-in user who opens the sign-in page to the start page, whatever page it came from", async () => {
    const { page } = await desktopPage({ signedIn: true });
    await page.waitForURL(/\/new$/);
    await page.getByRole("navigation", { name: "主菜单" }).getByRole("link", { name: "系统设置" }).click();
    await page.waitForURL(/\/settings$/);
    // Opens /login as the router would with a `from`, and records where the app goes next.
    await page.evaluate(() => {
      const w = window as unknown as { __replaced: string[] };
      w.__replaced = [];
      const replace = history.replaceState.bind(history);
      history.replaceState = (data, unused, url) => {
        replace(data, unused, url);
        w.__replaced.push(location.pathname);
      };
      history.pushState({ usr: { from: "/settings" }, key: "login", idx: 9 }, "", "/login");
      window.dispatchEvent(new PopStateEvent("popstate", { state: history.state }));
    });
    await page.waitForURL(/\/new$/);
    expect(await page.evaluate(() => (window as unknown as { __replaced: string[] }).__replaced)).toEqual(["/", "/new"]);
    await page.close();
  });

  it("switches the theme from the title bar", async () => {
    const { page } = await desktopPage();
    await page.getByRole("button", { name: "切换到暗色" }).click();
    await page.getByRole("button", { name: "切换到亮色" }).waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.desktopThemeKind)).toBe("dark");
    expect(await page.locator(".login-page").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(11, 13, 16)");
    await page.close();
  });
});

describe("captcha", () => {
  /** A desktop sign-in page whose captcha is in force; its script address answers with `path` of the fake ctx.service. */
  async function captchaPage(stub: string, path = "/captcha/sdk.js", clock = false) {
    Object.assign(ctx.service.state.captcha, { enabled: true, scene_id: "scene_1", region: "cn", prefix: "px", stub });
    const page = await ctx.browser.context.newPage();
    if (clock) await page.clock.install();
    const sdk = { path };
    await page.route(CAPTCHA_SDK_URL, async (route) => {
      if (sdk.path === "hang") return; // never answered
      const response = await route.fetch({ url: `${ctx.service.url}${sdk.path}` });
      await route.fulfill({ response });
    });
    await installFakeBridge(page, { serviceUrl: ctx.service.url });
    await page.goto(`${ctx.service.url}/login`);
    await page.getByRole("textbox", { name: "手机号" }).fill(PHONE);
    return { page, sdk };
  }

  const cases: { stub: string; error: string | null; sent: boolean; label: string }[] = [
    { stub: "verify", error: null, sent: true, label: "s" },
    { stub: "fail", error: "人机验证未通过，请重试", sent: false, label: "获取验证码" },
    { stub: "error", error: "人机验证加载失败，请重试", sent: false, label: "重新加载" },
    { stub: "close", error: null, sent: false, label: "获取验证码" },
  ];
  for (const c of cases) {
    it(`a verification that ends with "${c.stub}"`, async () => {
      const { page } = await captchaPage(c.stub);
      await page.waitForFunction(() => document.querySelector(".login-send")?.textContent === "获取验证码");
      await sendButton(page).click();
      await page.waitForFunction(() => (window as unknown as { __captchaShown?: number }).__captchaShown === 1);
      if (c.error) await errorLine(page).filter({ hasText: c.error }).waitFor();
      await page.waitForFunction(
        (label) => {
          const b = document.querySelector<HTMLButtonElement>(".login-send")!;
          return label === "s" ? /^\d+s$/.test(b.textContent!) : b.textContent === label && !b.disabled;
        },
        c.label,
      );
      const sent = ctx.service.seen("/api/auth/send-code");
      expect(sent.map((r) => r.json.captcha_verify_param)).toEqual(c.sent ? ["captcha-pass"] : []);
      const options = await page.evaluate(() => {
        const o = (window as unknown as { __captchaOptions: Record<string, unknown> }).__captchaOptions;
        return { SceneId: o.SceneId, mode: o.mode, language: o.language, slideStyle: o.slideStyle };
      });
      expect(options).toEqual({ SceneId: "scene_1", mode: "popup", language: "cn", slideStyle: { width: 360, height: 40 } });
      await page.close();
    });
  }

  it("a script that fails to load shows the failure and 重新加载 loads it again", async () => {
    const { page, sdk } = await captchaPage("verify", "/captcha/missing.js");
    await errorLine(page).filter({ hasText: "人机验证加载失败，请检查网络后重试" }).waitFor();
    expect(await sendButton(page).textContent()).toBe("重新加载");
    sdk.path = "/captcha/sdk.js";
    // The configuration asked for again is held on its way to the service.
    // Meanwhile the button already reads 获取验证码, but stays disabled: the
    // reload is over only once the button is enabled again.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let arrived!: () => void;
    const asked = new Promise<void>((resolve) => (arrived = resolve));
    await page.route("**/api/auth/captcha-config", async (route) => {
      arrived();
      await held;
      await route.continue();
    });
    await sendButton(page).click();
    await asked;
    await page.waitForFunction(() => {
      const b = document.querySelector<HTMLButtonElement>(".login-send")!;
      return b.textContent === "获取验证码" && b.disabled;
    });
    expect(ctx.service.seen("/api/auth/captcha-config").length).toBe(1);
    release();
    await page.waitForFunction(() => {
      const b = document.querySelector<HTMLButtonElement>(".login-send")!;
      return b.textContent === "获取验证码" && !b.disabled;
    });
    expect(ctx.service.seen("/api/auth/captcha-config").length).toBe(2);
    // The script loaded again verifies, and the code is sent.
    await sendButton(page).click();
    await page.waitForFunction(() => /^\d+s$/.test(document.querySelector(".login-send")!.textContent!));
    await expect.poll(() => ctx.service.seen("/api/auth/send-code").map((r) => r.json.captcha_verify_param)).toEqual(["captcha-pass"]);
    await page.close();
  });

  it("a script still loading after 15 s counts as failed", async () => {
    const { page } = await captchaPage("verify", "hang", true);
    await page.waitForFunction(() => document.getElementById("kavro-captcha-sdk") !== null);
    expect(await errorLine(page).count()).toBe(0);
    await page.clock.runFor(15_000);
    await errorLine(page).filter({ hasText: "人机验证加载失败，请检查网络后重试" }).waitFor();
    expect(await sendButton(page).textContent()).toBe("重新加载");
    await page.close();
  });
});

