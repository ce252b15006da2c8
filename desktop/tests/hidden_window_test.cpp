// A window hidden after it was shown keeps its page running: frames and
// timers go on (the page is not throttled while hidden), and showing the
// window again brings the same page back.
#include <gtest/gtest.h>

#include "kavro_base/json.h"
#include "kavro_desktop/platform/platform.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
let frames = 0;
const tick = () => { frames++; requestAnimationFrame(tick); };
requestAnimationFrame(tick);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await K.invoke("show");
  await sleep(500);
  await K.invoke("hide");
  await sleep(300);
  const before = frames;
  for (let i = 0; i < 100 && frames - before < 3; i++) await sleep(100);
  const out = { hidden_frames: frames - before };
  out.visible_while_hidden = await K.invoke("visible");
  await K.invoke("show");
  await sleep(300);
  out.visible_after = await K.invoke("visible");
  out.same_page = typeof tick === "function";
  await K.invoke("report", out);
})();
</script></body></html>)";

TEST(HiddenWindow, PageKeepsRunningWhileHidden) {
  test::TempDir home;
  test::use_home(home.path());
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, kPage);

  std::string report;
  platform::Builder builder;
  test::serve_frontend(builder, data, "default-src 'self' 'unsafe-inline'");
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    if (call.command == "show") {
      platform::show_window(call.window);
    } else if (call.command == "hide") {
      platform::hide_window(call.window);
    } else if (call.command == "visible") {
      // Asked after the window requests before it have run.
      return platform::post_to_main([responder, label = call.window] {
        responder.resolve(platform::window_is_visible(label) ? "true" : "false");
      });
    } else if (call.command == "report") {
      report = call.args;
      platform::exit_now(0);
    }
    responder.resolve("null");
  };
  test::run_app(test::hidden_main_app(), std::move(builder), std::chrono::seconds(120),
                "the page did not report");

  auto r = MUST(json::parse(report));
  EXPECT_EQ(r["visible_while_hidden"].as_bool(), false) << report;
  EXPECT_EQ(r["visible_after"].as_bool(), true) << report;
  EXPECT_EQ(r["same_page"].as_bool(), true) << report;
  // Frames went on while hidden (a throttled page shows none).
  EXPECT_GE(r["hidden_frames"].as_u64().value_or(0), 3u) << report;
}

}  // namespace
}  // namespace kavro_desktop
