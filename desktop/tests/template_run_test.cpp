// Template runs against a fake service on loopback with a scripted host:
// creating a run, the claim loop, the driver's progress, events and its one
// final report, stopping one run or all, and the preview admission of files.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/inputs.h"
#include "kavro_desktop/template/mod.h"
#include "kavro_desktop/template/process.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace tt = template_;
namespace fs = std::filesystem;
namespace engine = kavro_template::engine;
using kavro_template::value::Item;
using kavro_template::value::PortMap;
using kavro_test::FakeService;
using Reply = FakeService::Reply;

// A flow with one required text input wired into an end node "成片".
constexpr std::string_view kFlow = R"({"format": "kavro.template", "name": "短片",
  "inputs": [{"key": "t", "label": "图片", "type": "image", "required": true}],
  "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end", "params": {"label": "成片"}}],
  "edges": [[["s", "t"], ["e", "items"]]], "knowledge": ["k1"]})";

json::Value flow() {
  return MUST(json::parse(kFlow));
}

// What the outlets recorded; shared with drivers that may outlive a test.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> tray;
  std::atomic<int> host_calls{0};
};

// The host of the runs under test: answers every invocation through
// `answer`; with `hold` it first waits until the run is stopped.
struct ScriptedHost : engine::Host {
  tt::Ctl ctl;
  std::function<kavro_base::Result<PortMap>(const engine::Call&)> answer;
  bool hold = false;
  std::function<bool()> until;           // waited for before answering
  std::optional<std::string> open_call;  // a generation call it leaves open
  std::shared_ptr<Seen> seen;

  asio::awaitable<kavro_base::Result<PortMap>> invoke(const engine::Call& call) override {
    if (open_call) {
      std::lock_guard lock(ctl->calls_mutex);
      ctl->calls.insert(*open_call);
    }
    ++seen->host_calls;
    while (hold && !ctl->stopped()) co_await runtime::sleep(std::chrono::milliseconds(20));
    while (until && !until()) co_await runtime::sleep(std::chrono::milliseconds(20));
    co_return answer(call);
  }
  bool cancelled() override { return ctl->stopped(); }
};

// Process state of a test: the folders, the session on the fake
// service and the outlets that record what a user would see.
class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The claim loops (this suite's loop test starts the template runs' one,
    // the render node's tests theirs) live as long as the process and wake
    // every 30 s: on a busy machine that falls inside a later test, which
    // would then see a second claim of its run, or of a run it claims by
    // itself. The exiting flag holds them idle; the loop test lifts it.
    jobs::EXITING = true;
    ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    // A run starts only where the program's ffmpeg is; past that, these
    // runs start it only to read the facts of their inputs, which are no
    // media (and the scripted host answers every node). A stand-in that
    // cannot start leaves those facts as unknown as ffmpeg does, so the
    // suite runs no ffmpeg and is not run again for each version of it.
    test::write_file(home_.path() / "res" / "ffmpeg" / "ffmpeg", "not a program");
    ::setenv("KAVRO_RESOURCES", (home_.path() / "res").c_str(), 1);
    platform::set_app_id("app.kavro.desktop");
    test::write_file(home_.path() / "pic.png", "not really a picture");
    test::write_file(MUST(tt::cache::root()) / "in-cache.png", "cached picture");
    service::set_session(fake_.url("/"), "tok");
    tt::progress_check = std::chrono::milliseconds(100);
    tt::progress_resend = std::chrono::milliseconds(600);
    auto& o = tt::outlets();
    o.emit = [seen = seen_](std::string_view event, std::string payload) {
      std::lock_guard lock(seen->mutex);
      seen->events.push_back(std::string(event) + " " + payload);
    };
    o.tray = [seen = seen_](std::optional<std::string> text) {
      std::lock_guard lock(seen->mutex);
      seen->tray.push_back(text.value_or("(product name)"));
    };
    o.host = [this](tt::Ctl ctl, fs::path, fs::path) -> std::unique_ptr<engine::Host> {
      auto h = std::make_unique<ScriptedHost>();
      h->ctl = std::move(ctl);
      h->answer = answer_;
      h->hold = hold_;
      h->until = until_;
      h->open_call = open_call_;
      h->seen = seen_;
      return h;
    };
    fake_.on("POST", "/api/template-runs/r1/progress", Reply::json("{}"));
    fake_.on("POST", "/api/template-runs/r1/finish", Reply::json("{}"));
  }

  // A claim answer handing out run r1 of template t1 with these inputs.
  Reply claim_of(std::string inputs, bool with_definition = true) {
    std::string body = R"({"run": {"id": "r1", "template_id": "t1"}, "inputs": )" + inputs;
    if (with_definition) body += R"(, "definition": )" + std::string(kFlow);
    return Reply::json(body + "}");
  }

  // Run inputs naming a picture outside every authorised folder (what a
  // start on this computer may give), or one in the template cache.
  json::Value pic() { return json::Value::object({{"t", (home_.path() / "pic.png").string()}}); }
  json::Value cached_pic() {
    return json::Value::object({{"t", (MUST(tt::cache::root()) / "in-cache.png").string()}});
  }

  std::vector<std::string> events() {
    std::lock_guard lock(seen_->mutex);
    return seen_->events;
  }
  std::vector<std::string> events_named(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  std::vector<std::string> tray() {
    std::lock_guard lock(seen_->mutex);
    return seen_->tray;
  }
  json::Value finish_body(std::size_t i = 0) {
    auto seen = fake_.seen("POST", "/api/template-runs/r1/finish");
    return i < seen.size() ? MUST(json::parse(seen[i].body)) : json::Value();
  }
  // Waits until the run has left the registry after its final report and
  // its thread has ended.
  bool run_over() {
    return test::wait_for([] { return tt::running() == 0 && tt::run_threads() == 0; },
                          std::chrono::seconds(60));
  }
  void TearDown() override {
    EXPECT_TRUE(run_over());
    jobs::EXITING = false;
  }

  test::TempDir home_;
  FakeService fake_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::function<kavro_base::Result<PortMap>(const engine::Call&)> answer_ =
      [](const engine::Call&) {
        return PortMap{{"asset", Item::of_text("asset-9")}};
      };
  bool hold_ = false;
  std::function<bool()> until_;
  std::optional<std::string> open_call_;
};

TEST_F(Runs, StartFailsWithTheFirstFaultInOrder) {
  struct Case {
    const char* name;
    json::Value definition;
    json::Value inputs;
    std::optional<Reply> create;  // none: no session at all
    std::string error;
  } cases[] = {
      {"null definition", json::Value(), json::Value::object(), Reply::json("{}"),
       "创作流格式不对："},
      {"a number", json::Value(3), json::Value::object(), Reply::json("{}"), "创作流格式不对："},
      {"another format marker",
       MUST(json::parse(R"({"format": "other", "nodes": [{"id": "s", "type": "start"}]})")),
       json::Value::object(), Reply::json("{}"), "创作流有问题："},
      {"planning before the session", flow(), json::Value::object(), std::nullopt, "「图片」没填"},
      {"no session", flow(), pic(), std::nullopt, "未登录"},
      {"422 with an issue", flow(), pic(),
       Reply::json(R"({"issues": [{"message": "缺少节点"}]})", 422), "创作流有问题：缺少节点"},
      {"422 without an issue", flow(), pic(), Reply::json("{}", 422), "开始运行失败（422）"},
      {"refused with a text", flow(), pic(), Reply::json(R"({"error": "额度不够"})", 403),
       "额度不够"},
      {"empty run id", flow(), pic(), Reply::json(R"({"run": {"id": ""}})"),
       "开始运行失败：没有返回运行"},
      {"numeric run id", flow(), pic(), Reply::json(R"({"run": {"id": 5}})"),
       "开始运行失败：没有返回运行"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.create) {
      service::set_session(fake_.url("/"), "tok");
      fake_.on("POST", "/api/templates/t%201/runs", *c.create);
    } else {
      service::set_session(std::nullopt, std::nullopt);
    }
    auto before = fake_.seen().size();
    auto started = runtime::block_on(tt::run_start("t 1", c.definition, c.inputs));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().chain().rfind(c.error, 0), 0u) << started.error().chain();
    if (!c.create) {
      EXPECT_EQ(fake_.seen().size(), before) << "nothing is sent";
    }
  }
  EXPECT_TRUE(events().empty()) << "a failed start emits nothing";
}

// After a restart the front end hands over the sign-in it kept, which the
// service may have forgotten: the loop asks for a new token once, and when
// the same stale one comes back it waits, silently, for the next sign-in
// instead of claiming and warning on every wake-up.
TEST_F(Runs, ClaimLoopWaitsForANewSignInAfterTheServiceRefusesTheOldOne) {
  fake_.on("POST", "/api/template-runs/claim", Reply::json(R"({"error":"未登录"})", 401))
      .then(Reply::json(R"({"error":"未登录"})", 401))
      .then(Reply::json("", 204));
  service::set_session(fake_.url("/"), "stale");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The front end answers the request for a token with the one it has.
  std::thread front_end([&] {
    if (fake_.wait_for("POST", "/api/template-runs/claim", 1))
      service::set_session(fake_.url("/"), "stale");
  });
  // The loop waits for a wake-up: whatever it did before is over (a wake-up
  // given while it is busy would be kept for its next wait).
  auto idle = [] { return test::wait_for([] { return tt::claim_notify().waiting() == 1; }); };
  jobs::EXITING = false;
  tt::poke();
  bool refused = test::wait_for([] { return !service::accepted_session(); });
  front_end.join();
  // Wake-ups while the sign-in is refused claim nothing.
  bool woken = idle();
  for (int i = 0; i < 2 && woken; ++i) {
    tt::poke();
    woken = idle();
  }
  service::set_session(fake_.url("/"), "fresh");
  EXPECT_TRUE(service::accepted_session().has_value());
  tt::poke();
  bool claimed = fake_.wait_for("POST", "/api/template-runs/claim", 3, std::chrono::seconds(30)) &&
                 idle();
  std::string log = ::testing::internal::GetCapturedStdout();
  log += ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(woken);
  ASSERT_TRUE(claimed);
  std::vector<std::string> tokens;
  for (const auto& seen : fake_.seen("POST", "/api/template-runs/claim"))
    tokens.push_back(seen.header("Authorization"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer stale", "Bearer stale", "Bearer fresh"}));
  EXPECT_FALSE(test::contains(log, "claim failed")) << log;
  EXPECT_TRUE(test::contains(log, "the service no longer accepts this sign-in")) << log;
}

// The front end may sign out while the loop claims, after the loop found a
// session (a queue is drained without looking again between claims) or
// before it looked. Either way the loop sends nothing, warns of nothing,
// and claims with the next sign-in.
TEST_F(Runs, ClaimLoopWaitsQuietlyForTheNextSignInWhicheverComesFirst) {
  // The first claim hands out a run that cannot start; the front end signs
  // out while that run's failure is reported, so the loop's next claim,
  // right after, finds no session.
  fake_.on("POST", "/api/template-runs/claim", claim_of(json::write(pic()), false))
      .then(Reply::json("", 204));
  std::atomic<bool> signed_out{false};
  fake_.on("POST", "/api/template-runs/r1/finish", [&](const FakeService::Seen&) {
    service::set_session(std::nullopt, std::nullopt);
    signed_out = true;
    return Reply::json("{}");
  });
  // The loop waits for a wake-up: whatever it did before is over.
  auto idle = [] { return test::wait_for([] { return tt::claim_notify().waiting() == 1; }); };
  auto claims = [&] { return fake_.seen("POST", "/api/template-runs/claim").size(); };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::size_t while_signed_out = 0;
  bool steps_done = [&] {
    jobs::EXITING = false;
    tt::poke();
    if (!test::wait_for([&] { return signed_out.load(); }) || !idle()) return false;
    while_signed_out = claims() - 1;
    service::set_session(fake_.url("/"), "second");
    tt::poke();
    if (!fake_.wait_for("POST", "/api/template-runs/claim", 2) || !idle()) return false;
    // Before it looks: woken while signed out (a wake-up takes it out of its
    // wait at once), it finds no session.
    service::set_session(std::nullopt, std::nullopt);
    tt::poke();
    if (!idle()) return false;
    while_signed_out += claims() - 2;
    service::set_session(fake_.url("/"), "third");
    tt::poke();
    return fake_.wait_for("POST", "/api/template-runs/claim", 3);
  }();
  std::string log = ::testing::internal::GetCapturedStdout();
  log += ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(steps_done) << log;
  EXPECT_EQ(while_signed_out, 0u);
  std::vector<std::string> tokens;
  for (const auto& seen : fake_.seen("POST", "/api/template-runs/claim"))
    tokens.push_back(seen.header("Authorization"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer tok", "Bearer second", "Bearer third"}));
  EXPECT_EQ(finish_body()["status"], json::Value("failed"));
  EXPECT_FALSE(test::contains(log, "[warn]")) << log;
  EXPECT_FALSE(test::contains(log, "未登录")) << log;
}

// The whole road: create, claim (nothing, then the poke of the start), the
// driver with progress and events, one finish keyed by the end node's label.
TEST_F(Runs, StartClaimRunAndFinishOnce) {
  fake_.on("POST", "/api/templates/t1/runs", Reply::json(R"({"run": {"id": "r1"}})", 201));
  // The first poke starts the loop and wakes it: two empty claims.
  fake_.on("POST", "/api/template-runs/claim", Reply::json("", 204))
      .then(Reply::json("", 204))
      .then(claim_of(json::write(pic())))
      .then(Reply::json("", 204));
  answer_ = [this](const engine::Call& call) {
    EXPECT_EQ(call.kind, "end");
    // The node runs until a progress report has gone out meanwhile.
    const std::string progress = "/api/template-runs/r1/progress";
    EXPECT_TRUE(fake_.wait_for("POST", progress, fake_.seen("POST", progress).size() + 1));
    return PortMap{{"asset", Item::of_text("asset-9")}};
  };

  jobs::EXITING = false;
  tt::poke();
  ASSERT_TRUE(fake_.wait_for("POST", "/api/template-runs/claim", 2));
  auto started = runtime::block_on(tt::run_start("t1", flow(), pic()));
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_EQ(started.value(), "r1");
  // The start's poke ends the loop's 30 s wait: the run is claimed at once.
  ASSERT_TRUE(fake_.wait_for("POST", "/api/template-runs/claim", 3, std::chrono::seconds(10)));
  ASSERT_TRUE(fake_.wait_for("POST", "/api/template-runs/r1/finish", 1));
  ASSERT_TRUE(run_over());
  // After the run the loop claims again without its pause.
  EXPECT_TRUE(fake_.wait_for("POST", "/api/template-runs/claim", 4, std::chrono::seconds(10)));

  auto create = fake_.seen("POST", "/api/templates/t1/runs");
  ASSERT_EQ(create.size(), 1u);
  auto body = MUST(json::parse(create[0].body));
  EXPECT_EQ(body["inputs"], pic());
  EXPECT_EQ(json::write(body["knowledge"]), R"(["k1"])");
  EXPECT_TRUE(body["skills"].is_null());
  EXPECT_EQ(body["device_id"], json::Value(service::device_id()));
  EXPECT_EQ(MUST(json::parse(fake_.seen("POST", "/api/template-runs/claim")[0].body)),
            json::Value::object({{"device_id", service::device_id()}}));

  EXPECT_EQ(fake_.seen("POST", "/api/template-runs/r1/finish").size(), 1u);
  EXPECT_EQ(json::write(finish_body()),
            R"({"outputs":{"成片":[{"type":"text","value":"asset-9"}]},"status":"done"})");
  auto progress = fake_.seen("POST", "/api/template-runs/r1/progress");
  ASSERT_GE(progress.size(), 2u) << "one while running, the last one before the finish";
  auto last = MUST(json::parse(progress.back().body));
  EXPECT_EQ(last["done"], json::Value(1));
  EXPECT_EQ(last["total"], json::Value(1));

  auto states = events_named("template://state");
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(
      states.front(),
      R"(template://state {"run_id":"r1","template_id":"t1","state":"queued","done":0,"total":0})");
  EXPECT_EQ(
      states[1],
      R"(template://state {"run_id":"r1","template_id":"t1","state":"running","done":0,"total":0})");
  EXPECT_EQ(
      states.back(),
      R"(template://state {"run_id":"r1","template_id":"t1","state":"done","done":1,"total":1})");
  auto node_events = events_named("template://event");
  ASSERT_EQ(node_events.size(), 3u);
  EXPECT_EQ(
      node_events[0],
      R"(template://event {"run_id":"r1","event":{"event":"node_started","node":"e","total":1}})");
  auto shown = tray();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "创作流《短片》运行中 0/1"), shown.end());
  EXPECT_EQ(shown.back(), "(product name)") << "the tray forgets a finished run";
}

// A run whose id is empty or a dot segment cannot be addressed: neither its
// claim nor its start goes on, and no request names it.
TEST_F(Runs, RunIdsThatNameNoRunAreRefused) {
  for (std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    FakeService fake;
    std::string run = R"({"run": {"id": ")" + id + R"(", "template_id": "t1"}})";
    fake.on("POST", "/api/template-runs/claim",
            Reply::json(run.substr(0, run.size() - 1) + R"(, "inputs": {}, "definition": )" +
                        std::string(kFlow) + "}"));
    fake.on("POST", "/api/templates/t1/runs", Reply::json(run, 201));
    service::set_session(fake.url("/"), "tok");
    auto claimed = runtime::block_on(tt::claim_once());
    ASSERT_FALSE(claimed.ok());
    EXPECT_EQ(claimed.error().chain(), "领取运行失败：运行编号不对：" + id);
    auto started = runtime::block_on(tt::run_start("t1", flow(), pic()));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().chain(), "开始运行失败：运行编号不对：" + id);
    EXPECT_EQ(fake.seen().size(), 2u) << "only the claim and the creation";
    EXPECT_EQ(tt::running(), 0u);
  }
}

TEST_F(Runs, ClaimedRunsThatCannotStartAreReportedFailed) {
  struct Case {
    const char* name;
    Reply claim;
    std::string error;
    std::string title_part;
  } cases[] = {
      {"no definition", claim_of(json::write(pic()), false), "创作流格式不对：", ""},
      {"inputs that fail planning", claim_of("[]"), "「图片」没填", ""},
      {"a file this computer did not give for the run", claim_of(json::write(pic())),
       "这台电脑没有为这次运行选过这个文件，它也不在授权的文件夹里：pic.png", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.on("POST", "/api/template-runs/claim", c.claim);
    fake.on("POST", "/api/template-runs/r1/finish", Reply::json("{}"));
    service::set_session(fake.url("/"), "tok");
    auto claimed = runtime::block_on(tt::claim_once());
    ASSERT_TRUE(claimed.ok()) << claimed.error().chain();
    EXPECT_TRUE(claimed.value());
    EXPECT_EQ(tt::running(), 0u) << "never registered";
    auto finish = fake.seen("POST", "/api/template-runs/r1/finish");
    ASSERT_EQ(finish.size(), 1u);
    auto body = MUST(json::parse(finish[0].body));
    EXPECT_EQ(body["status"], json::Value("failed"));
    EXPECT_EQ(json::write(body["outputs"]), "{}");
    EXPECT_EQ(body["error"].as_string()->rfind(c.error, 0), 0u) << *body["error"].as_string();
  }
  EXPECT_EQ(seen_->host_calls.load(), 0);
}

TEST_F(Runs, WithoutFfmpegTheRunFailsBeforeAnyNode) {
  fs::remove(home_.path() / "res" / "ffmpeg" / "ffmpeg");
  fake_.on("POST", "/api/template-runs/claim", claim_of(json::write(cached_pic())));
  ASSERT_TRUE(runtime::block_on(tt::claim_once()).ok());
  ASSERT_TRUE(fake_.wait_for("POST", "/api/template-runs/r1/finish", 1));
  ASSERT_TRUE(run_over());
  auto body = finish_body();
  EXPECT_EQ(body["status"], json::Value("failed"));
  EXPECT_EQ(body["error"], json::Value("缺少合成组件（ffmpeg）"));
  EXPECT_EQ(seen_->host_calls.load(), 0);
  EXPECT_EQ(events_named("template://state").front().find("\"running\"") != std::string::npos,
            true);
}

// A 409 answering a progress report stops the run: its open generation call
// is cancelled before the run is reported cancelled.
TEST_F(Runs, ConflictOnProgressEndsTheRunCancelled) {
  // The service stops the run once its node is under way.
  fake_.on("POST", "/api/template-runs/r1/progress", [seen = seen_](const FakeService::Seen&) {
    return seen->host_calls.load() > 0 ? Reply::json(R"({"error":"gone"})", 409)
                                       : Reply::json("{}");
  });
  fake_.on("POST", "/api/template-calls/c%2F1/cancel", Reply::json("{}"));
  fake_.on("POST", "/api/template-runs/claim", claim_of(json::write(cached_pic())));
  hold_ = true;
  open_call_ = "c/1";
  answer_ = [](const engine::Call&) -> kavro_base::Result<PortMap> {
    return kavro_base::fail("已停止");
  };
  ASSERT_TRUE(runtime::block_on(tt::claim_once()).ok());
  ASSERT_TRUE(fake_.wait_for("POST", "/api/template-runs/r1/finish", 1));
  ASSERT_TRUE(run_over());
  EXPECT_EQ(finish_body()["status"], json::Value("cancelled"));
  EXPECT_FALSE(finish_body().find("error"));
  auto seen = fake_.seen();
  auto at = [&](std::string_view path) {
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i].path == path) return i;
    return seen.size();
  };
  std::string order;
  for (auto& r : seen) order += r.path + "\n";
  EXPECT_LT(at("/api/template-calls/c%2F1/cancel"), at("/api/template-runs/r1/finish")) << order;
  EXPECT_EQ(fake_.seen("POST", "/api/template-calls/c%2F1/cancel")[0].body, "{}");
  EXPECT_NE(events_named("template://state").back().find("\"cancelled\""), std::string::npos);
}

// When the engine is done the progress loop is aborted: a report it is
// sending then is abandoned, its request dropped, and the final report goes
// out while the service still holds that one.
TEST_F(Runs, TheEndOfARunAbandonsAProgressReportInFlight) {
  Reply held = Reply::json("{}");
  held.hang = FakeService::Hang::before_headers;
  fake_.on("POST", "/api/template-runs/r1/progress", held).then(Reply::json("{}"));
  fake_.on("POST", "/api/template-runs/claim", claim_of(json::write(cached_pic())));
  until_ = [fake = &fake_] { return fake->hanging() > 0; };
  ASSERT_TRUE(runtime::block_on(tt::claim_once()).ok());
  // A driver that waited for the held report would be kept until the
  // report's own 30 s limit; this one finishes at once.
  ASSERT_TRUE(
      fake_.wait_for("POST", "/api/template-runs/r1/finish", 1, std::chrono::seconds(20)));
  EXPECT_EQ(fake_.hanging(), 1u) << "the service still holds the first report";
  ASSERT_TRUE(run_over());
  EXPECT_TRUE(test::wait_for([] { return service::client().active() == 0; }, std::chrono::seconds(20)))
      << "the held report's request is dropped, not left to time out";
  EXPECT_EQ(finish_body()["status"], json::Value("done"));
  auto progress = fake_.seen("POST", "/api/template-runs/r1/progress");
  ASSERT_EQ(progress.size(), 2u) << "the held report and the finish's last one";
  EXPECT_EQ(MUST(json::parse(progress[1].body))["done"], json::Value(1));
  fake_.release();
}

TEST_F(Runs, StoppingARunExecutedHere) {
  fake_.on("POST", "/api/template-runs/claim", claim_of(json::write(cached_pic())));
  hold_ = true;
  ASSERT_TRUE(runtime::block_on(tt::claim_once()).ok());
  ASSERT_TRUE(test::wait_for([this] { return seen_->host_calls.load() > 0; }));
  auto stopped = runtime::block_on(tt::run_stop("r1"));
  ASSERT_TRUE(stopped.ok());
  ASSERT_TRUE(fake_.wait_for("POST", "/api/template-runs/r1/finish", 1));
  ASSERT_TRUE(run_over());
  EXPECT_TRUE(fake_.seen("POST", "/api/template-runs/r1/cancel").empty())
      << "the run itself is not cancelled on the service";
  EXPECT_EQ(finish_body()["status"], json::Value("cancelled"));
}

TEST_F(Runs, StoppingARunExecutedElsewhere) {
  struct Case {
    const char* name;
    Reply answer;
    std::optional<std::string> error;
  } cases[] = {
      {"accepted", Reply::json(R"({"run": {"template_id": "t9"}})"), std::nullopt},
      {"already over", Reply::json("{}", 409), "这次运行已经结束"},
      {"refused", Reply::json("{}", 500), "停止运行失败（500）"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("POST", "/api/template-runs/q%201/cancel", c.answer);
    auto stopped = runtime::block_on(tt::run_stop("q 1"));
    EXPECT_EQ(stopped.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(stopped.error().chain(), *c.error);
    }
  }
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"(template://state {"run_id":"q 1","template_id":"t9","state":"cancelled","done":0,"total":0})"}));
}

// Stop-all (the quit path) reports the run cancelled within the quit's 3 s,
// and the driver that ends later does not report it again.
TEST_F(Runs, StopAllReportsCancelledOnceAndInTime) {
  EXPECT_FALSE(tt::stop_all_in_background("退出")) << "no run: nothing to wait for";
  fake_.on("POST", "/api/template-runs/claim", claim_of(json::write(cached_pic())));
  hold_ = true;
  ASSERT_TRUE(runtime::block_on(tt::claim_once()).ok());
  ASSERT_TRUE(test::wait_for([this] { return seen_->host_calls.load() > 0; }));
  auto began = std::chrono::steady_clock::now();
  auto handle = tt::stop_all_in_background("退出");
  ASSERT_TRUE(handle);
  auto wait = handle->wait();
  auto in_time = runtime::block_on(runtime::timeout(std::move(wait), std::chrono::seconds(3)));
  EXPECT_TRUE(in_time) << "the quit path waits at most 3 s";
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  // The stop thread or the driver, whichever came first, has reported it.
  EXPECT_EQ(finish_body()["status"], json::Value("cancelled"));
  ASSERT_TRUE(run_over());
  EXPECT_EQ(fake_.seen("POST", "/api/template-runs/r1/finish").size(), 1u);
  auto finals = 0;
  for (auto& e : events_named("template://state"))
    if (e.find("\"cancelled\"") != std::string::npos) ++finals;
  EXPECT_EQ(finals, 1);
}

TEST(RunRegistry, ANewerClaimOfTheSameIdKeepsItsEntry) {
  auto older = std::make_shared<tt::RunCtl>();
  older->run_id = "r";
  auto newer = std::make_shared<tt::RunCtl>();
  newer->run_id = "r";
  tt::register_run(older);
  tt::register_run(newer);
  tt::unregister_run(older);
  EXPECT_EQ(tt::lookup("r"), newer);
  EXPECT_EQ(tt::running(), 1u);
  tt::unregister_run(newer);
  EXPECT_EQ(tt::running(), 0u);
}

TEST(RunTexts, TrayFinishAndStateForms) {
  EXPECT_EQ(tt::tray_text("短片", 1, 4), "创作流《短片》运行中 1/4");
  EXPECT_EQ(tt::tray_text("", 0, 2), "创作流运行中 0/2");
  std::string long_error(600, 'x');
  auto failed = tt::finish_body("failed", {}, long_error);
  EXPECT_EQ(*failed["error"].as_string(), std::string(500, 'x') + "…");
  EXPECT_EQ(json::write(failed["outputs"]), "{}");
  EXPECT_FALSE(tt::finish_body("done", {}, std::nullopt).find("error"));
  EXPECT_EQ(tt::state_payload("r", "t", "failed", 1, 2, std::string(long_error)),
            R"({"run_id":"r","template_id":"t","state":"failed","done":1,"total":2,"error":")" +
                long_error + "\"}");
}

TEST(Preview, AdmitsExistingMediaFilesOnly) {
  test::TempDir dir;
  auto d = dir.path();
  test::write_file(d / "clip.MOV", "m");
  test::write_file(d / "notes.txt", "t");
  test::write_file(d / "plain", "p");
  test::write_file(d / "secret.txt", "s");
  test::write_file(d / "real.webm", "w");
  fs::create_directories(d / "folder.mp4");
  fs::create_symlink(d / "secret.txt", d / "disguised.mp4");
  fs::create_symlink(d / "real.webm", d / "link.mp4");
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> admitted;
  } cases[] = {
      {"capitals kept", {(d / "clip.MOV").string()}, {(d / "clip.MOV").string()}},
      {"folder with a media name", {(d / "folder.mp4").string()}, {}},
      {"text and no extension", {(d / "notes.txt").string(), (d / "plain").string()}, {}},
      {"missing", {(d / "gone.mp4").string()}, {}},
      {"link to another kind of file", {(d / "disguised.mp4").string()}, {}},
      {"link to a media file", {(d / "link.mp4").string()}, {(d / "link.mp4").string()}},
      {"empty list", {}, {}},
      {"twice",
       {(d / "clip.MOV").string(), (d / "clip.MOV").string()},
       {(d / "clip.MOV").string(), (d / "clip.MOV").string()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = tt::allow_preview(c.given);
    ASSERT_TRUE(admitted.ok());
    EXPECT_EQ(admitted.value(), c.admitted);
  }
  EXPECT_TRUE(platform::asset_scope_allows(d / "clip.MOV"));
  EXPECT_TRUE(platform::asset_scope_allows(d / "real.webm"));
  EXPECT_FALSE(platform::asset_scope_allows(d / "secret.txt"));
  EXPECT_FALSE(platform::asset_scope_allows(d / "notes.txt"));
}

}  // namespace
}  // namespace kavro_desktop
