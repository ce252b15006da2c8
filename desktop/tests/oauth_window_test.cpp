// The OAuth window in the program: opened through the test build's seam on a
// loopback "provider" whose page moves on and is then redirected to the
// callback address.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "kavro_base/json.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/oauth.h"
#include "support.h"

namespace kavro_desktop {
namespace {

using test::Program;
using test::ReportServer;
using test::wait_for;

// Runs the whole program as a child process. The provider's page and the main page both post to
// one local server, and the order of those posts, screenshots and window counts are all the test
// has to judge by.
TEST(OAuthWindow, CallbackIsDeliveredAndTheWindowCloses) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  // Atomic because the server's handlers run on its own threads while the test reads and sets
  // these. They are declared before the server, so they outlive the handlers that hold references
  // to them.
  std::atomic<int> callback_loads{0};
  std::atomic<bool> step_seen{false};
  std::atomic<bool> proceed{false};
  ReportServer server([&](httplib::Server& s) {
    // The provider's page: green, without the bridge; once the test has
    // seen it, it moves to the next step, which sends the browser to the
    // callback.
    s.Get("/authorize", [](const httplib::Request&, httplib::Response& res) {
      // The page reports the type of `window.__KAVRO__` so the test can tell that the bridge is
      // absent there. The background `#1aad19` is 26, 173, 25 in decimal, the colour looked for in
      // the screenshot.
      res.set_content(R"(<!doctype html><html><body style="margin:0;background:#1aad19"><script>
fetch("/report", { method: "POST", body: JSON.stringify({ what: "provider", bridge: typeof window.__KAVRO__ }) });
const poll = async () => {
  if ((await (await fetch("/proceed")).text()) === "yes") location.href = "/step";
  else setTimeout(poll, 200);
};
poll();
</script></body></html>)",
                      "text/html");
    });
    // Holds the provider's page in place until the test has photographed it; without this the
    // redirect could close the window before any screenshot was taken.
    s.Get("/proceed", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(proceed ? "yes" : "no", "text/plain");
    });
    // The callback is reached through a server redirect, as with a real provider, rather than by a
    // navigation the page starts itself.
    s.Get("/step", [&](const httplib::Request&, httplib::Response& res) {
      step_seen = true;
      res.set_redirect("/oauth/cb?code=c%2B1&state=xyz");
    });
    // Serves only to count requests that should not happen: the window has to stop the navigation
    // before it reaches the server.
    s.Get(R"(/oauth/cb.*)", [&](const httplib::Request&, httplib::Response& res) {
      ++callback_loads;
      res.set_content("callback page", "text/plain");
    });
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Program program(KAVRO_DESKTOP_TEST_EXE, {{"KAVRO_TEST_OAUTH_URL", base + "/authorize"},
                                           {"KAVRO_TEST_OAUTH_CALLBACK", base + "/oauth/cb"}});
  std::string page = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
const report = (what, payload) =>
  fetch("BASE/report", { method: "POST", body: JSON.stringify({ what, payload }) });
K.listen("oauth-callback", (e) => report("oauth-callback", e.payload));
K.listen("oauth-cancelled", (e) => report("oauth-cancelled", e.payload));
requestAnimationFrame(() => K.invoke("show_main_window"));
</script></body></html>)";
  // One replacement is enough because the page names the server only inside `report`. Another
  // `BASE` added to the page would stay unreplaced.
  page.replace(page.find("BASE"), 4, base);
  test::install_page(program.data_dir(), page);
  program.start();

  // The provider's page shows in a window of its own, 500 x 620, on this
  // test's own X server.
  std::string pixel;
  auto png = program.home() / "oauth.png";
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& id : test::windows_of(program.pid())) {
          if (!test::window_viewable(id) || test::screenshot_colours(id, png) == 0) continue;
          // The size tells the OAuth window from the program's other windows. The pixel read next
          // is the centre, 500/2 and 620/2, and stays in `pixel` for the failure message.
          if (test::image_size(png) != "500x620") continue;
          pixel = test::pixel_at(png, 250, 310);
          if (pixel == "srgb(26,173,25)") return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << "the OAuth window never showed the provider's page: " << pixel << program.log();
  proceed = true;

  ASSERT_TRUE(wait_for([&] { return server.reports().size() >= 3; }))
      << program.out() << program.err();
  auto reports = server.reports();
  // The wait ends at three or more reports; this check refuses extra ones and guards the indexing
  // below.
  ASSERT_EQ(reports.size(), 3u);
  // The provider's report comes first because both events depend on the redirect, which waits for
  // `proceed`.
  EXPECT_EQ(reports[0], R"({"what":"provider","bridge":"undefined"})");
  // The page reports both events with separate requests, which may reach the
  // server in either order.
  std::vector<std::string> events(reports.begin() + 1, reports.end());
  // Sorting gives a fixed order: the names first differ after `oauth-ca`, where `l` precedes `n`,
  // so the callback event comes first.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(
      events[0],
      R"({"what":"oauth-callback","payload":{"provider":"wechat","code":"c+1","state":"xyz","error":null}})");
  // A successful login is followed by `oauth-cancelled` too, so a listener cannot take that event
  // alone as a failed login.
  EXPECT_EQ(events[1], R"({"what":"oauth-cancelled","payload":null})");
  // Shows that the redirect was really served; otherwise zero callback loads would prove nothing.
  EXPECT_TRUE(step_seen);
  // The callback address itself is never loaded, and the window is gone
  // while the program goes on.
  EXPECT_EQ(callback_loads.load(), 0);
  // Polled because the window may still be closing when the events arrive. Each viewable window
  // adds one, and the one left is the main window.
  EXPECT_TRUE(wait_for([&] {
    int shown = 0;
    for (const auto& id : test::windows_of(program.pid())) shown += test::window_viewable(id);
    return shown == 1;
  }));
  EXPECT_FALSE(program.poll_exit().has_value());
}

// In this process: a window replaced by a second one, and a window closed by
// the user, each end with "oauth-cancelled" alone.
TEST(OAuthWindow, ReplacedOrClosedByHandOnlyCancels) {
  test::TempDir home;
  // Set before `platform::build`, since GLib remembers the user directories once it has looked
  // them up. `data` below must name the same folder for the page to be found.
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ReportServer server([](httplib::Server& s) {
    s.Get(R"(/provider/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<!doctype html><title>" + req.matches[1].str() + "</title>", "text/html");
    });
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::filesystem::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
K.listen("oauth-callback", (e) => K.invoke("event", { what: "oauth-callback" }));
K.listen("oauth-cancelled", (e) => K.invoke("event", { what: "oauth-cancelled", payload: e.payload }));
K.invoke("ready");
</script></body></html>)");

  std::vector<std::string> events;
  std::vector<std::string> steps;
  std::string first = base + "/provider/first";
  std::string second = base + "/provider/second";
  std::string callback = base + "/oauth/cb";
  auto opened = [&](const char* which) {
    // `which` is copied because the callback runs after `opened` has returned; `steps` lives until
    // the test ends.
    return [&steps, which](kavro_base::Result<void> built) {
      steps.push_back(std::string(which) + (built.ok() ? " opened" : " failed"));
    };
  };
  // Polls on the main loop until `ready`, then runs `next`.
  std::function<void(std::function<bool()>, std::function<void()>)> when =
      [&when](std::function<bool()> ready, std::function<void()> next) {
        // `when` has no time limit of its own: a condition that never holds is polled until the
        // 120 s timer below ends the run. The posted lambda refers to `when` itself, so `when`
        // must stay alive while the loop runs.
        if (ready()) return next();
        platform::post_to_main_after(std::chrono::milliseconds(100),
                                     [&when, ready, next] { when(ready, next); });
      };

  platform::Builder builder;
  test::serve_frontend(builder, data, "default-src 'self' 'unsafe-inline'; connect-src *");
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    responder.resolve("null");
    if (call.command == "event") return events.push_back(call.args);
    if (call.command != "ready") return;
    oauth::open_window(first, callback, "douyin", "抖音登录", opened("first"));
    // The steps below run after this handler has returned, so they may use the test's locals but
    // not `call` or `responder`. Both windows share one name, so only the current address tells
    // which is showing.
    when([&] { return platform::current_url(oauth::WINDOW) == first; },
         [&] {
           oauth::open_window(second, callback, "douyin", "抖音登录", opened("second"));
           when(
               [&] { return events.size() == 1 && platform::current_url(oauth::WINDOW) == second; },
               [&] {
                 steps.push_back("second shown");
                 // The user closes it.
                 platform::close_window(oauth::WINDOW);
                 // Waits for the second event as well as the window's disappearance, because
                 // leaving on either alone could miss the other.
                 when([&] { return events.size() == 2 && !platform::window_exists(oauth::WINDOW); },
                      [] { platform::exit_now(0); });
               });
         });
  };
  ASSERT_TRUE(platform::build(test::hidden_main_app(), std::move(builder)).ok());
  // Ends a stuck scenario; exit code 3 then also fails the check on `run()`.
  platform::post_to_main_after(std::chrono::seconds(120), [&] {
    ADD_FAILURE() << "the scenario did not end; steps: " << steps.size()
                  << ", events: " << events.size();
    platform::exit_now(3);
  });
  ASSERT_EQ(platform::run(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"first opened", "second opened", "second shown"}));
  // Exactly two entries, one for the replaced window and one for the closed one. A stray
  // `oauth-callback` or a doubled cancellation would change the list.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"what":"oauth-cancelled","payload":null})",
                                              R"({"what":"oauth-cancelled","payload":null})"}));
}

}  // namespace
}  // namespace kavro_desktop
