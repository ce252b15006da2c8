// Helpers of the data panel tests: a task page whose output pane shows a
// fresh panel of the fake service, and lookups of its items.
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Locator } from "playwright-core";
import { installFakeBridge, pickFromMenu, signInBefore } from "./browser";
import { agentOf, ctx } from "./chat-pages";

export { ctx };

let n = 0;
export const ARTIFACTS = path.join(fileURLToPath(new URL("../..", import.meta.url)), "build", "test-artifacts", "panels");

/** The id the next panel page gets. */
export const nextPanelId = () => `p_panel_${n + 1}`;

/** A task page with a fresh panel; `desktop` runs it in the stand-in shell. */
export async function panelPage(options: { desktop?: boolean; answers?: Parameters<typeof installFakeBridge>[1]["answers"] } = {}) {
  const pid = `p_panel_${++n}`;
  agentOf(ctx.service.state, pid);
  ctx.service.script("GET", "/api/tasks", { body: { tasks: [] } });
  ctx.service.script("GET", "/api/generations", { body: { jobs: [] } });
  const page = await ctx.browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 1000 });
  if (options.desktop) await installFakeBridge(page, { serviceUrl: ctx.service.url, answers: options.answers });
  await signInBefore(page, ctx.service, { phone: `1371000${String(n).padStart(4, "0")}` });
  await page.goto(`${ctx.service.url}/projects/${pid}`);
  const pane = page.getByRole("complementary", { name: "产出" });
  await pane.getByRole("region", { name: "核心指标" }).waitFor();
  return { page, pid, pane };
}

export const item = (pane: Locator, name: string) => pane.getByRole("region", { name, exact: true });
export const platformsOf = (table: Locator) => table.locator("tbody .acct-platform").allTextContents();

export { waitFor } from "./browser";

export async function menu(pane: Locator, name: string, action: string) {
  await pickFromMenu(() => item(pane, name).getByRole("button", { name: "更多操作" }).click(), pane.page().getByRole("menuitem", { name: action }));
}

