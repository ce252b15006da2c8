// The page's side of service traffic in a real web view: a hundred fetches
// that stall leave commands and other fetches answering and end when the
// page aborts them; a refused token asks the page for a new one and the call
// goes on with it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/service/fetch.h"
#include "kavro_desktop/service/http.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/auth.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;
using kavro_test::FakeService;

// Extra test commands of a page; true when the command was answered here.
using Extra = std::function<bool(const platform::Invocation&, const platform::Responder&)>;

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values)
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  return text;
}

// Shows `page` in the main window with the bridge, the HTTP module and the
// dispatcher, and returns what the page passed to the command "report".
std::string run_page(const std::string& page, const Extra& extra) {
  test::TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, page);

  std::string report;
  platform::Builder builder;
  builder.modules.emplace_back("http",
                               fetch::module(MUST(config::build_app_context({})).http_allow));
  auth::install_commands();
  render_worker::install_commands();
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    if (call.command == "report") {
      report = call.args;
      responder.resolve("null");
      return platform::exit_now(0);
    }
    if (extra(call, responder)) return;
    dispatch::handle(std::move(call), std::move(responder));
  };
  EXPECT_EQ(test::run_bridge_page(data, std::move(builder)), 0) << "the page did not report";
  return report;
}

// Answers commands from threads of their own once a condition holds (or the
// limit passed), so that the main loop goes on meanwhile. The threads read
// state of the test (its fake services): they are stopped and joined when
// this goes out of scope, so declare it after what its conditions read.
class Answerers {
 public:
  Answerers() = default;
  Answerers(const Answerers&) = delete;
  Answerers& operator=(const Answerers&) = delete;
  ~Answerers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  void answer_when(const platform::Responder& responder, std::function<bool()> ready) {
    threads_.emplace_back([this, responder, ready = std::move(ready)] {
      bool held = test::wait_for([&] { return stop_ || ready(); }, std::chrono::seconds(60));
      // A test that ended first no longer reads the answer.
      if (!stop_) responder.resolve(held ? "true" : "false");
    });
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

constexpr const char* kStalledPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
const named = (p) => p.then(() => "resolved", (e) => (e && e.name) || String(e));
(async () => {
  const out = {};
  try {
    const controllers = [];
    const started = [];
    for (let i = 0; i < 100; i++) {
      const c = new AbortController();
      controllers.push(c);
      // Half send their headers and then wait; half never answer at all.
      started.push(K.http.fetch("SLOW" + (i % 2 ? "/silent" : "/stream"), { signal: c.signal }));
      // Ten at a time: the fake's listening socket queues only a few connections.
      if (i % 10 === 9) out.all_stalled = await K.invoke("wait_stalled", { n: i + 1 });
    }
    out.auth = await K.invoke("get_auth");
    const fast = await K.http.fetch("FAST/now");
    out.fast = fast.status + " " + (await fast.text());
    const streams = await Promise.all(started.filter((_, i) => i % 2 === 0));
    out.stream_status = streams.map((r) => r.status).join(",") === Array(50).fill(200).join(",");
    const ends = streams.map((r) => named(r.body.getReader().read()));
    for (let i = 1; i < 100; i += 2) ends.push(named(started[i]));
    for (const c of controllers) c.abort();
    const names = await Promise.all(ends);
    out.aborted = names.filter((n) => n === "AbortError").length;
    out.others = names.filter((n) => n !== "AbortError");
    out.idle = await K.invoke("wait_idle");
  } catch (e) {
    out.exception = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

TEST(ServicePage, HundredStalledFetchesLeaveCommandsAnsweringAndAbortsEndThem) {
  FakeService slow(120);
  FakeService::Reply stream;
  stream.hang = FakeService::Hang::after_headers;
  stream.content_type = "text/event-stream";
  FakeService::Reply silent;
  silent.hang = FakeService::Hang::before_headers;
  slow.on("GET", "/stream", stream);
  slow.on("GET", "/silent", silent);
  FakeService fast;
  fast.on("GET", "/now", FakeService::Reply::json(R"({"ok":true})"));

  std::string page = fill(kStalledPage, {{"SLOW", slow.url()}, {"FAST", fast.url()}});
  Answerers answerers;
  std::string report =
      run_page(page, [&](const platform::Invocation& call, const platform::Responder& responder) {
        if (call.command == "wait_stalled") {
          auto n = MUST(json::parse(call.args))["n"].as_u64().value_or(100);
          answerers.answer_when(responder, [&slow, n] { return slow.hanging() >= n; });
          return true;
        }
        if (call.command == "wait_idle") {
          answerers.answer_when(responder, [] { return http::shared().active() == 0; });
          return true;
        }
        return false;
      });
  slow.release();

  auto r = MUST(json::parse(report));
  EXPECT_TRUE(r["exception"].is_null()) << report;
  EXPECT_EQ(r["all_stalled"].as_bool(), true) << report;
  // Commands and a fetch elsewhere answer while the hundred wait.
  EXPECT_TRUE(r["auth"].is_null()) << report;
  EXPECT_EQ(*r["fast"].as_string(), R"(200 {"ok":true})") << report;
  EXPECT_EQ(r["stream_status"].as_bool(), true) << report;
  // Every one of them ended by its abort, before any body byte.
  EXPECT_EQ(r["aborted"].as_u64(), 100u) << report;
  EXPECT_EQ(r["idle"].as_bool(), true) << report;
}

// The render node's claim call, answered to the page with its status and
// body; `took` receives how long it took.
asio::awaitable<void> claim(platform::Responder responder,
                            std::chrono::steady_clock::duration* took) {
  auto began = std::chrono::steady_clock::now();
  auto answer = co_await service::api("/api/render/claim", json::Value::object());
  *took = std::chrono::steady_clock::now() - began;
  if (!answer.ok()) {
    responder.reject(answer.error().chain());
    co_return;
  }
  json::Value out = json::Value::object();
  out["status"] = answer.value().status;
  out["body"] = answer.value().body;
  responder.resolve(json::write(out));
}

constexpr const char* kTokenPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
let asked = 0;
K.listen("render://need-token", async () => {
  asked++;
  await K.invoke("render_session", { apiBase: "BASE", token: "fresh" });
});
(async () => {
  const out = {};
  try {
    await K.invoke("render_session", { apiBase: "BASE", token: "stale" });
    out.claim = await K.invoke("claim");
    out.asked = asked;
  } catch (e) {
    out.exception = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

TEST(ServicePage, RefusedTokenAsksThePageAndTheCallGoesOnWithTheNewOne) {
  // The node's own loops (claims, presence, templates) stay off: the claims
  // the fake counts are the page's call and its retry alone, however soon the
  // loop would have started.
  render_worker::Steps& steps = render_worker::steps();
  const render_worker::Steps kept = steps;
  steps.start_render_loop = steps.poke_render_loop = steps.poke_templates = steps.start_presence =
      [] {};
  struct Restore {
    render_worker::Steps& steps;
    const render_worker::Steps& kept;
    ~Restore() { steps = kept; }
  } restore{steps, kept};
  FakeService fake;
  fake.on("POST", "/api/render/claim", FakeService::Reply::json(R"({"error":"expired"})", 401))
      .then(FakeService::Reply::json(R"({"job":null})"));
  std::chrono::steady_clock::duration took{};
  std::string page = fill(kTokenPage, {{"BASE", fake.url("/")}});
  std::string report =
      run_page(page, [&](const platform::Invocation& call, const platform::Responder& responder) {
        if (call.command != "claim") return false;
        kavro_base::runtime::spawn(claim(responder, &took));
        return true;
      });

  auto r = MUST(json::parse(report));
  EXPECT_TRUE(r["exception"].is_null()) << report;
  EXPECT_EQ(r["asked"].as_u64(), 1u) << report;
  EXPECT_EQ(r["claim"]["status"].as_u64(), 200u) << report;
  EXPECT_EQ(json::write(r["claim"]["body"]), R"({"job":null})") << report;
  auto seen = fake.seen("POST", "/api/render/claim");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer stale");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer fresh");
  // The retry followed the hand-over, not the end of the 10 s wait.
  EXPECT_LT(took, std::chrono::seconds(9));
}

}  // namespace
}  // namespace kavro_desktop
