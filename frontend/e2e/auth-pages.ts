// Shared pieces of the sign-in browser tests: a desktop page on the built
// front end (a deployment naming a captcha address) against the fake service.
import type { Page } from "playwright-core";
import { SHELL_AUTH_KEY, installFakeBridge, signInBefore, useResetSuite } from "./browser";

export const PHONE = "13800001111";

/** Empties the local storage the browser's other pages left, before the page's first load (and only then). */
export async function clearStorageOnce(page: Page): Promise<void> {
  await page.addInitScript(() => {
    if (window === window.top && !sessionStorage.getItem("__cleared")) {
      sessionStorage.setItem("__cleared", "1");
      localStorage.clear();
    }
  });
}

/** The fake service and browser of a test file, reset before each test. */
export function useSignInSuite() {
  const ctx = useResetSuite("captchaDist");
  /** A fresh desktop page on the start page, with empty storage (optionally signed in). */
  async function desktopPage(options: { signedIn?: boolean; inviteCode?: string } = {}): Promise<{ page: Page; record?: Record<string, unknown> }> {
    const page = await ctx.browser.context.newPage();
    await clearStorageOnce(page);
    await installFakeBridge(page, {
      serviceUrl: ctx.service.url,
      answers: options.inviteCode ? { read_invite_code: { value: options.inviteCode } } : {},
    });
    const record = options.signedIn ? await signInBefore(page, ctx.service, { phone: PHONE }) : undefined;
    await page.goto(`${ctx.service.url}/`);
    return { page, record };
  }
  return { ctx, desktopPage };
}

export const shellRecord = (page: Page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), SHELL_AUTH_KEY);
export const errorLine = (page: Page) => page.locator(".login-card [role=alert]");
export const sendButton = (page: Page) => page.locator(".login-send");
