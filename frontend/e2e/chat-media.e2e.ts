// The task page's library picker and the cards of work the agent started, in
// a browser against the fake service.
import { describe, expect, it } from "vitest";
import { ctx, log, taskPage, turnBodies } from "./chat-pages";

const at = new Date().toISOString();
const askTurn = (args: unknown) => [
  { id: "m1", seq: 1, role: "user", content: "做个封面", created_at: at },
  { id: "m2", seq: 2, role: "assistant", content: "", created_at: at, tool_calls: [{ id: "c1", function: { name: "ask_user", arguments: JSON.stringify(args) } }] },
];

describe("library picker", () => {
  it("an ask for media picks ready pictures and films from the library into the next message", async () => {
    const { page, pid } = await taskPage((a) => {
      a.messages.push(...askTurn({ questions: [{ question: "用哪些素材？" }], media: true }));
      a.seq = 2;
    });
    ctx.service.script("GET", "/api/assets", {
      body: {
        assets: [
          { id: "a_img", title: "封面图", kind: "image", ready: true, folder_id: null, width: 100, height: 80 },
          { id: "a_vid", title: "口播片段", kind: "video", ready: true, folder_id: "fld_sub", duration_ms: 65_000 },
          { id: "a_raw", title: "还在处理", kind: "image", ready: false, folder_id: null },
          { id: "a_doc", title: "文案草稿", kind: "copy", ready: true, folder_id: null },
        ],
      },
    });
    ctx.service.script("GET", "/api/asset-folders", {
      body: { folders: [{ id: "fld_demo", name: "品牌素材", parent_id: null }, { id: "fld_top", name: "拍摄", parent_id: null }, { id: "fld_sub", name: "十月", parent_id: "fld_top" }] },
    });
    const form = log(page).getByRole("group", { name: "提问" });
    await form.getByRole("button", { name: "从素材库选择" }).click();
    const picker = page.getByRole("dialog", { name: "选择图片和视频" });
    const grid = picker.getByRole("list", { name: "素材" });
    // Only ready pictures and films; an empty folder is hidden, a folder counts its whole subtree.
    await grid.getByRole("listitem").first().waitFor();
    expect(await grid.getByRole("listitem").allInnerTexts()).toEqual([expect.stringMatching(/^拍摄\s*1 个素材$/), expect.stringMatching(/^封面图/)]);
    await grid.getByRole("listitem", { name: "封面图" }).click();
    await grid.getByRole("listitem").first().click();
    await grid.getByRole("listitem").first().click();
    await picker.getByRole("navigation").getByText("十月").waitFor();
    const film = grid.getByRole("listitem", { name: "口播片段" });
    expect(await film.innerText()).toContain("1:05");
    await film.click();
    expect(await film.innerText()).toMatch(/^2/);
    await picker.getByText("已选 2 / 20").waitFor();
    await picker.getByRole("button", { name: "完成" }).click();
    await page.locator('.chat-composer [data-state="ready"]').nth(1).waitFor();
    await page.getByRole("button", { name: "发送", exact: true }).click();
    await log(page).locator(".chat-user").nth(1).waitFor();
    expect(turnBodies(pid)).toEqual(["附件：封面图（asset:a_img）、口播片段（asset:a_vid）"]);
    await page.close();
  });
});
