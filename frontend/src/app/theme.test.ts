// The theme engine's colour rules and the brand record's refresh.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeService } from "../test/fakeService";
import { installDesktopWindow, makeFakeBridge, removeDesktopWindow } from "../test/fakeBridge";
import { installMemoryStorage, removeMemoryStorage } from "../test/memoryStorage";
import {
  ACCENTS,
  type ThemeRecord,
  THEMES,
  accentsFor,
  computeTheme,
  contrast,
  legible,
  mix,
  readAlpha,
  readOpaque,
  readableOn,
  resolveAccent,
  rgbaOf,
} from "./themeEngine";

const blue = ACCENTS.find((a) => a.id === "blue")!;
const violet = ACCENTS[0];

function theme(colors: Record<string, unknown>, uiTheme: ThemeRecord["uiTheme"] = "vs"): ThemeRecord {
  return { ...THEMES[0], uiTheme, vscode: { ...THEMES[0].vscode, colors } };
}

describe("colour reading", () => {
  const cases: { value: unknown; opaque: string | null; alpha: string | null }[] = [
    { value: "#ABC", opaque: "#aabbcc", alpha: "#aabbcc" },
    { value: "#aabbcc80", opaque: "#aabbcc", alpha: "rgba(170, 187, 204, 0.502)" },
    { value: "#abc8", opaque: "#aabbcc", alpha: "rgba(170, 187, 204, 0.533)" },
    { value: "rgba(15, 23, 42, 0.09)", opaque: "#0f172a", alpha: "rgba(15, 23, 42, 0.09)" },
    { value: ["#ff0000", "#00ff00"], opaque: "#ff0000", alpha: "#ff0000" },
    { value: [3, "#00ff00"], opaque: "#00ff00", alpha: "#00ff00" },
    { value: "#010203", opaque: null, alpha: null },
    { value: "red", opaque: null, alpha: null },
    { value: "#12345", opaque: null, alpha: null },
    { value: 42, opaque: null, alpha: null },
  ];
  for (const c of cases) {
    it(`${JSON.stringify(c.value)}`, () => {
      expect(readOpaque(c.value)).toBe(c.opaque);
      expect(readAlpha(c.value)).toBe(c.alpha);
    });
  }

  it("blends, converts and rates colours", () => {
    expect(mix("#000000", "#ffffff", 0.5)).toBe("#808080");
    expect(rgbaOf("#5c2d91", 1.7)).toBe("rgba(92, 45, 145, 1)");
    expect(rgbaOf("#5c2d91", 0.12345)).toBe("rgba(92, 45, 145, 0.123)");
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(readableOn("#777777", "#ffffff", "#111111", 3)).toBe("#777777");
    expect(readableOn("rgba(1, 2, 3, 0.5)", "#ffffff", "#111111", 3)).toBe("#111111");
  });
});

describe("legible text", () => {
  it("mixes #777777 on white towards black in 0.05 steps until it reaches 4.5", () => {
    const text = computeTheme(theme({ "editor.background": "#ffffff", "panel.background": "#ffffff", foreground: "#777777" }), violet)
      .tokens["--color-content-main"];
    expect(contrast("#777777", "#ffffff")).toBeLessThan(4.5);
    expect(text).toBe(mix("#777777", "#000000", 0.05));
    expect(contrast(text, "#ffffff")).toBeGreaterThanOrEqual(4.5);
  });

  it("starts from the fallback when the colour is unreadable", () => {
    expect(legible("not a colour", ["#ffffff"], "#1f2328", 4.5)).toBe("#1f2328");
  });

  it("returns the best candidate when no mix reaches the ratio", () => {
    // Mid grey on black and white backgrounds at once can never reach 10.
    const best = legible("#808080", ["#000000", "#ffffff"], "#808080", 10);
    expect(["#000000", "#ffffff"]).not.toContain(best);
  });
});

describe("accents", () => {
  it("replaces the violet accent in any letter case by the chosen accent", () => {
    const t = computeTheme(theme({ focusBorder: "#5C2D91", "button.hoverBackground": "#6E3BA8" }), blue).tokens;
    expect(t["--color-accent"]).toBe(blue.light.accent);
    expect(t["--color-accent-rgb"]).toBe("31, 95, 191");
    expect(t["--color-accent-hover"]).toBe(blue.light.hover);
  });

  it("gives the built-in themes their own page and accent", () => {
    const dark = computeTheme(THEMES[1], violet).tokens;
    expect([dark["--color-page-bg"], dark["--color-accent"], dark["--desktop-titlebar-bg"]]).toEqual(["#0b0d10", "#9d6bff", "#0f1217"]);
    const light = computeTheme(THEMES[0], violet).tokens;
    expect([light["--color-page-bg"], light["--color-content-main"], light["--color-border-default"]]).toEqual([
      "#f4f5f8",
      "#070c18",
      "rgba(15, 23, 42, 0.09)",
    ]);
  });

  const brandCases: { name: string; color: string | null; first: string }[] = [
    { name: "a brand colour puts the brand accent first", color: "#3366cc", first: "brand" },
    { name: "without a brand colour violet is the default", color: null, first: "violet" },
  ];
  for (const c of brandCases) {
    it(c.name, () => {
      expect(accentsFor(c.color)[0].id).toBe(c.first);
      expect(resolveAccent("no-such-accent", c.color).id).toBe(c.first);
    });
  }

  it("derives the brand accent's pairs from its colour", () => {
    const brand = resolveAccent("brand", "#3366cc");
    expect(brand).toMatchObject({ light: { accent: "#3366cc", hover: mix("#3366cc", "#ffffff", 0.12) }, tile: "#3366CC" });
    expect(brand.dark.accent).toBe(mix("#3366cc", "#ffffff", 0.4));
  });
});

describe("brand", () => {
  const service = useFakeService();
  let storage: Map<string, string>;

  beforeEach(() => {
    storage = installMemoryStorage();
    installDesktopWindow(makeFakeBridge({ brand_code: () => "wendrop" }).bridge);
    vi.resetModules();
  });
  afterEach(() => {
    removeDesktopWindow();
    removeMemoryStorage();
  });

  const load = async () => ({ ...(await import("./brand")), ...(await import("./theme")) });

  it("takes name and colour from the service and stores the record", async () => {
    service().script("GET", "/api/brand/wendrop", { body: { name: "  Wendrop ", color: "#4F6EF7", support: "", website: "https://w.example" } });
    const m = await load();
    await m.refreshBrand();
    expect(m.currentBrand()).toMatchObject({ code: "wendrop", name: "Wendrop", color: "#4f6ef7", support: null, mark: null });
    expect(m.brandColor()).toBe("#4f6ef7");
    expect(m.currentAccent().id).toBe("brand");
    expect(JSON.parse(storage.get("kavro:brand")!).name).toBe("Wendrop");
  });

  it("refuses a brand colour that is not six hexadecimal digits", async () => {
    service().script("GET", "/api/brand/wendrop", { body: { name: "Wendrop", color: "#ABC" } });
    const m = await load();
    await m.refreshBrand();
    expect(m.currentBrand().color).toBeNull();
    expect(storage.has("kavro:desktop:brand-accent")).toBe(false);
    expect(m.availableAccents().map((a) => a.id)).not.toContain("brand");
  });

  const keeps: { name: string; reply: object }[] = [
    { name: "a body that is not JSON keeps the brand", reply: { body: "<html>维护中</html>", headers: { "Content-Type": "text/html" } } },
    { name: "a 500 keeps the brand", reply: { status: 500, body: { error: "坏了" } } },
    { name: "a dropped connection keeps the brand", reply: { destroy: true } },
  ];
  for (const c of keeps) {
    it(c.name, async () => {
      storage.set("kavro:brand", JSON.stringify({ code: "wendrop", name: "Wendrop", color: "#4f6ef7" }));
      storage.set("kavro:desktop:brand-accent", "#4f6ef7");
      service().script("GET", "/api/brand/wendrop", c.reply);
      const m = await load();
      await m.refreshBrand();
      expect(m.currentBrand()).toMatchObject({ code: "wendrop", name: "Wendrop" });
      expect(m.brandColor()).toBe("#4f6ef7");
    });
  }

  it("a 404 resets name and colour to the defaults and keeps the code", async () => {
    storage.set("kavro:brand", JSON.stringify({ code: "wendrop", name: "Wendrop", color: "#4f6ef7" }));
    storage.set("kavro:desktop:brand-accent", "#4f6ef7");
    service().script("GET", "/api/brand/wendrop", { status: 404, body: { error: "品牌不存在", code: "not_found" } });
    const m = await load();
    await m.refreshBrand();
    expect(m.currentBrand()).toMatchObject({ code: "wendrop", name: "Kavro", color: null });
    expect(m.brandColor()).toBeNull();
    expect(storage.has("kavro:brand")).toBe(false);
    expect(service().seen("/api/brand/wendrop")[0].headers["x-kavro-brand"]).toBe("wendrop");
  });
});
