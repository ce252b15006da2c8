// The main window loading the front end: the rollback watchdog on a fake
// clock, and a front-end update installed into a running window.
#include <gtest/gtest.h>

#include <thread>

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_desktop/update/hot_update.h"
#include "kavro_desktop/update/updater.h"
#include "update_fixture.h"

namespace kavro_desktop {
namespace {

using test::Answer;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;

// A page that says which front end it is as soon as it runs, and reports the
// update events it receives.
std::string page(const std::string& name) {
  return R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
const events = [];
K.listen("update-progress", (e) => events.push(["update-progress", e.payload]));
K.listen("update-applying", (e) => { events.push(["update-applying", e.payload]);
  K.invoke("loaded", { page: ")" + name + R"(", events }); });
K.invoke("loaded", { page: ")" + name + R"(", events: [] });
</script></body></html>)";
}

const std::string kBuiltInPage = page("built-in");
const frontend::Asset kAssets[] = {{"/index.html", kBuiltInPage}};

// A fake clock for the watchdog: it only records what was set; the test
// moves time on by running the recorded work.
struct FakeClock {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  frontend::Timer timer() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers.emplace_back(delay, std::move(fn));
    };
  }
};

struct Window {
  TempDir home;
  fs::path data() const { return home.path() / "data" / "app.kavro.desktop"; }
  // Each "loaded" report: the page and the events it had seen.
  std::vector<std::pair<std::string, std::string>> loads;
  std::function<void(const std::string& page)> on_loaded;

  Window() { setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1); }

  void activate(const std::string& version) {
    write_file(data() / "frontend" / "versions" / version / "index.html", page(version));
    ASSERT_TRUE(frontend::switch_to(data(), version).ok());
  }

  // Runs the main window until a handler ends the loop; answers its code.
  int run(std::function<void()> setup) {
    platform::Builder builder;
    fs::path dir = data();
    builder.schemes.emplace_back("kavro-frontend", [dir](const platform::SchemeRequest& request) {
      frontend::ServeContext context{dir, "default-src 'self' 'unsafe-inline'", kAssets};
      return frontend::handle_frontend_protocol(request, context);
    });
    builder.command_handler = [this](platform::Invocation call, platform::Responder responder) {
      responder.resolve("null");
      if (call.command != "loaded") return;
      auto args = MUST(json::parse(call.args));
      std::string name(*args["page"].as_string());
      loads.emplace_back(name, json::write(args["events"]));
      if (on_loaded) on_loaded(name);
    };
    builder.setup = std::move(setup);
    platform::AppConfig app;
    app.app_id = "app.kavro.desktop";
    platform::WindowConfig window;
    window.label = "main";
    window.bridge = true;
    window.bridge_origin = "kavro-frontend://localhost";
    app.windows.push_back(window);
    EXPECT_TRUE(platform::build(std::move(app), std::move(builder)).ok());
    // Ends a hung test; a busy machine can be many times slower than usual.
    platform::post_to_main_after(std::chrono::seconds(300), [] { platform::exit_now(3); });
    return platform::run();
  }

  std::vector<std::string> pages() const {
    std::vector<std::string> out;
    for (const auto& [name, events] : loads) out.push_back(name);
    return out;
  }
};

TEST(FrontendWatchdog, AVersionThatNeverShowsItselfIsRolledBack) {
  Window w;
  w.activate("0.3.1");
  FakeClock clock;
  w.on_loaded = [&](const std::string& name) {
    if (name == "0.3.1") {
      // The page runs but never calls show_main_window; 20 s pass.
      ASSERT_EQ(clock.timers.size(), 1u);
      EXPECT_EQ(clock.timers[0].first, std::chrono::seconds(20));
      clock.timers[0].second();
    } else {
      platform::exit_now(0);
    }
  };
  frontend::REVEALED = true;
  EXPECT_EQ(w.run([&] { ASSERT_TRUE(frontend::load_and_watch("main", clock.timer()).ok()); }), 0);
  // The window went back to the built-in front end, for good.
  EXPECT_EQ(w.pages(), (std::vector<std::string>{"0.3.1", "built-in"}));
  EXPECT_EQ(test::read_file(w.data() / "frontend" / "rejected"), "0.3.1");
  EXPECT_FALSE(fs::exists(w.data() / "frontend" / "current.json"));
  EXPECT_EQ(frontend::current_version(w.data()), "0.1.70");
  hot_update::Manifest again{"https://h/p.zip", "0.3.1", "kavro-frontend-v1", std::string(64, 'a'),
                             {}, {}};
  EXPECT_FALSE(hot_update::installable(w.data(), again));
}

TEST(FrontendWatchdog, AVersionThatShowsItselfStays) {
  Window w;
  w.activate("0.3.1");
  FakeClock clock;
  w.on_loaded = [&](const std::string&) {
    // load_and_watch cleared the flag; the page now reveals the window.
    EXPECT_FALSE(frontend::REVEALED.load());
    frontend::REVEALED = true;
    ASSERT_EQ(clock.timers.size(), 1u);
    clock.timers[0].second();
    // A reload would show up as another load; give it a moment.
    platform::post_to_main_after(std::chrono::milliseconds(1500), [] { platform::exit_now(0); });
  };
  EXPECT_EQ(w.run([&] { ASSERT_TRUE(frontend::load_and_watch("main", clock.timer()).ok()); }), 0);
  EXPECT_EQ(w.pages(), std::vector<std::string>{"0.3.1"});
  EXPECT_FALSE(fs::exists(w.data() / "frontend" / "rejected"));
  EXPECT_EQ(frontend::current_version(w.data()), "0.3.1");
}

TEST(FrontendWatchdog, TheBuiltInFrontEndNeedsNone) {
  Window w;
  FakeClock clock;
  w.on_loaded = [](const std::string&) { platform::exit_now(0); };
  EXPECT_EQ(w.run([&] { ASSERT_TRUE(frontend::load_and_watch("main", clock.timer()).ok()); }), 0);
  EXPECT_EQ(w.pages(), std::vector<std::string>{"built-in"});
  EXPECT_TRUE(clock.timers.empty());
}

TEST(FrontendUpdate, AnInstalledVersionReplacesThePageInTheWindow) {
  test::UpdateHost host;
  host.use_as_channel();
  Window w;
  platform::set_app_id("app.kavro.desktop");
  std::string bytes =
      test::make_zip(w.home.path() / "p.zip", {{"index.html", page("0.2.0")}, {"assets/a.js", "1"}});
  host.set("/p.zip", Answer(200, bytes));
  host.set(std::string(hot_update::MANIFEST_PATH),
           Answer(200, R"({"format":"kavro-frontend-v1","version":"0.2.0","url":")" +
                           host.origin() + R"(/p.zip","sha256":")" +
                           kavro_base::crypto::sha256_hex(bytes) + "\"}"));
  std::thread installing;
  kavro_base::Result<void> result = kavro_base::fail("did not end");
  w.on_loaded = [&](const std::string& name) {
    if (name == "built-in" && !installing.joinable())
      installing = std::thread([&] {
        result = runtime::block_on(updater::install_update("frontend"));
      });
    if (name == "0.2.0") platform::exit_now(0);
  };
  EXPECT_EQ(w.run([] { ASSERT_TRUE(frontend::load_and_watch("main").ok()); }), 0);
  if (installing.joinable()) installing.join();
  EXPECT_TRUE(result.ok()) << result.error().chain();
  ASSERT_EQ(w.pages(), (std::vector<std::string>{"built-in", "built-in", "0.2.0"}));
  // The built-in page saw the progress up to the whole package, then the
  // version being applied.
  auto events = MUST(json::parse(w.loads[1].second));
  ASSERT_GE(events.as_array()->size(), 2u);
  auto last_progress = (*events.as_array())[events.as_array()->size() - 2];
  EXPECT_EQ(json::write(last_progress),
            R"(["update-progress",{"downloaded":)" + std::to_string(bytes.size()) +
                R"(,"total":)" + std::to_string(bytes.size()) + "}]");
  EXPECT_EQ(json::write(events.as_array()->back()), R"(["update-applying",{"version":"0.2.0"}])");
  EXPECT_EQ(frontend::current_version(w.data()), "0.2.0");
}

}  // namespace
}  // namespace kavro_desktop
