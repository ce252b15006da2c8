import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CardGrid } from "./CardGrid";

const refresh = async () => {};
const render = (query: { data: unknown; error: unknown }, opts: { nothing?: boolean; items?: string[] } = {}) =>
  renderToStaticMarkup(
    <CardGrid
      query={{ ...query, refresh }}
      className="grid"
      skeletonHeight={99}
      nothing={opts.nothing ? { icon: "lucide:bot", title: "空空如也" } : null}
      noMatch={{ title: "没有匹配", reset: "清除筛选", onReset: () => {} }}
      items={opts.items ?? []}
      card={(s) => (
        <p key={s} className="card">
          {s}
        </p>
      )}
    />,
  );

describe("CardGrid", () => {
  it("shows one state at a time, in the order a list goes through them", () => {
    const cases: { name: string; html: string; has: string[]; not: string[] }[] = [
      { name: "first load", html: render({ data: undefined, error: null }), has: ['class="grid"', "height:99px"], not: ["加载失败", "card"] },
      { name: "failed with nothing", html: render({ data: undefined, error: new Error("x") }, { items: ["a"] }), has: ['role="alert"', "加载失败"], not: ["card", "failure-inline"] },
      { name: "nothing at all", html: render({ data: [], error: null }, { nothing: true }), has: ["空空如也"], not: ["没有匹配", "skeleton"] },
      { name: "filters hide all", html: render({ data: ["a"], error: null }), has: ["没有匹配", "清除筛选"], not: ["空空如也", "card"] },
      {
        name: "cards after a failed refresh",
        html: render({ data: ["a"], error: new Error("x") }, { items: ["a", "b"] }),
        has: ["failure-inline", '<div class="grid"><p class="card">a</p><p class="card">b</p></div>'],
        not: ["没有匹配", "skeleton"],
      },
    ];
    for (const c of cases) {
      for (const s of c.has) expect(c.html, `${c.name}: ${s}`).toContain(s);
      for (const s of c.not) expect(c.html, `${c.name}: no ${s}`).not.toContain(s);
    }
    expect(render({ data: undefined, error: null }).match(/class="skeleton"/g)).toHaveLength(6);
  });
});
