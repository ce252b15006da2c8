// A window whose page's web process dies loads its page again, and tells
// its owner why; when the page dies again soon after that reload, the
// window leaves it be instead of reloading without end.
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>

#include "kavro_desktop/platform/platform.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
window.__KAVRO__.invoke("loaded");
</script></body></html>)";

TEST(PageEnd, ReloadedOnceThenLeftWhenItDiesAgainSoon) {
  test::TempDir home;
  test::use_home(home.path());
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, kPage);

  int loads = 0;
  std::vector<std::pair<std::string, bool>> ends;
  platform::AppConfig app = test::hidden_main_app();
  app.windows.front().on_page_ended = [&](const std::string& why, bool reloaded) {
    ends.emplace_back(why, reloaded);
    if (!reloaded) platform::exit_now(0);
  };
  platform::Builder builder;
  test::serve_frontend(builder, data, "default-src 'self' 'unsafe-inline'");
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    responder.resolve("null");
    if (call.command != "loaded") return;
    ++loads;
    // Killed after the answer has gone, so that the page is idle.
    platform::post_to_main([] {
      const auto pids = test::web_processes();
      EXPECT_FALSE(pids.empty());
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    });
  };
  test::run_app(std::move(app), std::move(builder), std::chrono::seconds(120),
                "the page was not loaded again, or not left after its second end");

  // Loaded, died, loaded again, died again: left be. (A machine so slow
  // that a reload took ten seconds would see more rounds before one is
  // left; each end but the last is followed by a load.)
  ASSERT_GE(ends.size(), 2u);
  EXPECT_EQ(loads, static_cast<int>(ends.size()));
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(ends[i].first, "网页进程崩溃了");
    EXPECT_EQ(ends[i].second, i + 1 < ends.size()) << "end " << i;
  }
}

}  // namespace
}  // namespace kavro_desktop
