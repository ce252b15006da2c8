// The presence heartbeat against a fake service on loopback: its body, the
// retry after a refused token, and the loop that starts once, keeps its start
// time and pauses while the user is signed out.
#include "kavro_desktop/node/presence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace rw = render_worker;
using kavro_test::FakeService;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/desktop-clients/heartbeat";

// A hand-over starts the presence loop only; the render loop, the template
// runtime and the cancellations stay out of these tests.
void presence_only() {
  rw::Steps& s = rw::steps();
  s.start_render_loop = [] {};
  s.poke_render_loop = [] {};
  s.poke_templates = [] {};
  s.cancel_render = [](std::string_view) {};
  s.stop_templates = [](std::string_view) {};
}

json::Value body_of(const FakeService::Seen& seen) {
  return MUST(json::parse(seen.body));
}

TEST(Presence, OneHeartbeatAndItsRetryAfterARefusedToken) {
  presence_only();
  // Only the heartbeats sent here: a presence loop that a test before this
  // one started in the same process sends none while the program exits.
  struct Exiting {
    Exiting() { jobs::EXITING = true; }
    ~Exiting() { jobs::EXITING = false; }
  } exiting;
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the fake's answers in order
    bool new_token;             // the front end answers the request for a token
    std::vector<std::string> tokens;  // the bearer tokens that arrived
  };
  const Case cases[] = {
      {"accepted", {200}, false, {"old"}},
      {"any other status is not retried", {500}, false, {"old"}},
      {"refused, then sent with the new token", {401, 200}, true, {"old", "new"}},
      {"refused twice: no third request", {401, 401}, true, {"old", "new"}},
  };
  for (const auto& c : cases) {
    FakeService fake;
    auto route = fake.on("POST", kPath, FakeService::Reply::json("{}", c.statuses[0]));
    for (std::size_t i = 1; i < c.statuses.size(); ++i)
      route.then(FakeService::Reply::json("{}", c.statuses[i]));
    service::set_session(fake.url("/"), "old");
    std::thread front_end;
    if (c.new_token)
      front_end = std::thread([&] {
        fake.wait_for("POST", kPath, 1);
        std::this_thread::sleep_for(200ms);
        service::set_session(fake.url("/"), "new");
      });
    runtime::block_on(presence::beat());
    if (front_end.joinable()) front_end.join();
    auto seen = fake.seen("POST", kPath);
    std::vector<std::string> tokens;
    for (const auto& s : seen) tokens.push_back(s.header("Authorization").substr(7));
    EXPECT_EQ(tokens, c.tokens) << c.name;
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json") << c.name;
    // A retry sends the very same body.
    EXPECT_EQ(seen.back().body, seen[0].body) << c.name;
  }

  // The body.
  FakeService fake;
  fake.on("POST", kPath, FakeService::Reply::json("{}"));
  service::set_session(fake.url("//"), "t");
  jobs::set_templates({.poke = {}, .stop_all = {}, .running = [] { return std::size_t(2); }});
  runtime::block_on(presence::beat());
  jobs::set_templates({.poke = {}, .stop_all = {}, .running = [] { return std::size_t(0); }});
  auto seen = fake.seen("POST", kPath);
  ASSERT_EQ(seen.size(), 1u);
  // Written compact, with the platform names of this build (the machine's
  // own, as the tests run where they were built).
  const std::string arch = test::command_output("uname -m | tr -d '\\n'");
  EXPECT_EQ(seen[0].body, R"({"app_version":"0.1.70","arch":")" + arch + R"(","device_id":")" +
                              service::device_id() +
                              R"(","os":"linux","running_runs":2,"started_at_ms":)" +
                              std::to_string(presence::started_ms()) + "}");

  // Without a session nothing is sent.
  service::set_session(std::nullopt, std::nullopt);
  runtime::block_on(presence::beat());
  EXPECT_EQ(fake.seen("POST", kPath).size(), 1u);
}

TEST(Presence, StartsOnceKeepsItsStartTimeAndPausesWhileSignedOut) {
  presence_only();
  presence::interval = 200ms;
  FakeService fake;
  // Asked for, the front end signs out while a heartbeat waits for its
  // answer: no other heartbeat is under way then.
  std::atomic<bool> sign_out_in_a_heartbeat{false};
  fake.on("POST", kPath, [&](const FakeService::Seen&) {
    if (sign_out_in_a_heartbeat.exchange(false)) rw::render_session(std::nullopt, std::nullopt);
    return FakeService::Reply::json("{}");
  });
  auto count = [&] { return fake.seen("POST", kPath).size(); };

  const auto began = std::chrono::steady_clock::now();
  rw::render_session(fake.url(), "t1");
  // The first heartbeat goes out at once.
  ASSERT_TRUE(test::wait_for([&] { return count() >= 1; }));
  // Hand-overs every now and then neither start a second loop nor move the
  // start time.
  for (int i = 0; i < 5; ++i) {
    rw::render_poke(fake.url(), "t1");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(test::wait_for([&] { return count() >= 4; }));
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_LE(count(), static_cast<std::size_t>(elapsed / 200ms) + 2) << "a second loop beats too";

  // The number of runs is read at each heartbeat.
  jobs::set_templates({.poke = {}, .stop_all = {}, .running = [] { return std::size_t(1); }});
  auto runs_seen = [&] {
    auto all = fake.seen("POST", kPath);
    return body_of(all.back())["running_runs"].as_u64() == std::optional<std::uint64_t>(1);
  };
  EXPECT_TRUE(test::wait_for(runs_seen));

  // Signed out: no heartbeat.
  sign_out_in_a_heartbeat = true;
  ASSERT_TRUE(test::wait_for([&] { return !sign_out_in_a_heartbeat && !service::session(); }));
  const auto signed_out = count();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(), signed_out);

  // Signed in again: they resume with the new token and the same start time.
  rw::render_session(fake.url(), "t2");
  ASSERT_TRUE(test::wait_for([&] { return count() > signed_out; }));
  auto all = fake.seen("POST", kPath);
  EXPECT_EQ(all.back().header("Authorization"), "Bearer t2");
  for (const auto& s : all)
    EXPECT_EQ(body_of(s)["started_at_ms"].as_i64(), presence::started_ms());
  service::set_session(std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace kavro_desktop
