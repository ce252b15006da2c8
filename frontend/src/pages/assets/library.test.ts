import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { holdSession, setRefresher } from "../../lib/session";
import { useFakeService } from "../../test/fakeService";
import { NodeXhr } from "../../test/xhr";
import { ensureTopFolder, quotaChecker } from "./library";

describe("quotaChecker", () => {
  it("counts the sizes of a batch together and refuses the first that does not fit", () => {
    const check = quotaChecker({ used: 6e9, limit: 1e10 });
    expect([check(2e9), check(1.5e9), check(1e9), check(0.5e9)]).toEqual([
      null,
      null,
      "素材库空间不够（已用 6.0 GB / 10 GB），请先删除不再使用的素材",
      null,
    ]);
  });
  it("has no limit when the limit is 0", () => {
    expect(quotaChecker({ used: 5e12, limit: 0 })(1e12)).toBeNull();
  });
});

describe("ensureTopFolder", () => {
  const service = useFakeService();
  beforeAll(() => vi.stubGlobal("XMLHttpRequest", NodeXhr));
  beforeEach(() => {
    holdSession(service().state.signIn());
    setRefresher(async () => ({ drop: "expired" }));
  });

  it("creates a missing folder once for calls at the same time, then finds it", async () => {
    const ids = await Promise.all([ensureTopFolder("对话附件"), ensureTopFolder("对话附件")]);
    expect(ids[0]).toBe(ids[1]);
    expect(await ensureTopFolder("对话附件")).toBe(ids[0]);
    expect(service().seen("/api/asset-folders", "POST")).toHaveLength(1);
    expect(await ensureTopFolder("品牌素材")).toBe("fld_demo");
  });

  it("forgets a failure so that the next call tries again", async () => {
    service().script("GET", "/api/asset-folders", { status: 500, body: { error: "稍后再试" } }, { times: 1 });
    await expect(ensureTopFolder("临时")).rejects.toThrow("稍后再试");
    expect(await ensureTopFolder("临时")).toMatch(/^fol_/);
  });
});
