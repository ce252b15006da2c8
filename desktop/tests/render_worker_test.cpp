// The render node's session: hand-over and sign-out, the token signal, the
// device id across processes, and the authenticated JSON call against a fake
// service on loopback.
#include "kavro_desktop/node/render_worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"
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
using Opt = std::optional<std::string>;

// Records the hand-over and sign-out steps instead of calling the loops.
std::vector<std::string>& record_steps() {
  // The vector is static so that the captureless lambdas below can reach it and stay valid after
  // this function returns. Callers get a reference to the same vector, so clearing it clears what
  // the steps write to.
  static std::vector<std::string> seen;
  // The steps are shared state of the render worker, not a copy: the replacements stay in place
  // after the calling test ends.
  rw::Steps& s = rw::steps();
  s.start_render_loop = [] { seen.push_back("start render loop"); };
  s.poke_render_loop = [] { seen.push_back("poke render loop"); };
  s.poke_templates = [] { seen.push_back("poke templates"); };
  s.start_presence = [] { seen.push_back("start presence"); };
  s.cancel_render = [](std::string_view r) { seen.push_back("cancel render: " + std::string(r)); };
  s.stop_templates = [](std::string_view r) { seen.push_back("stop templates: " + std::string(r)); };
  return seen;
}

// The cases are one sequence, not independent rows. The session and the started flag carry over
// from one to the next: the "t2" hand-over expects no spawn because the "t1" case already made it,
// and the "t3" poke expects the "t2" session. Reordering the rows changes what is right.
TEST(RenderSession, HandOverStartsTheLoopsOnceAndSignOutStopsWork) {
  auto& seen = record_steps();
  const std::vector<std::string> wake = {"poke render loop", "poke templates", "start presence"};
  const std::vector<std::string> stop = {"cancel render: 退出登录", "stop templates: 退出登录"};
  std::vector<std::string> first = {"start render loop"};
  // The first usable hand-over is expected to spawn the loop before the usual wake-ups, so its
  // list is the spawn followed by the wake list. The comparison below is on order as well as
  // content.
  first.insert(first.end(), wake.begin(), wake.end());
  struct Case {
    const char* name;
    bool poke;  // render_poke, else render_session
    Opt base, token;
    std::optional<service::Session> after;
    std::vector<std::string> steps;
  };
  // The two trailing slashes are deliberate: the expected sessions hold this same text, so storing
  // a session must not tidy the address.
  const std::string base = "http://127.0.0.1:9//";
  const Case cases[] = {
      {"a blank token signs out", false, base, "  \t", std::nullopt, stop},
      {"a usable session starts the loops", false, base, "t1", service::Session{base, "t1"}, first},
      {"no arguments sign out", false, Opt(), Opt(), std::nullopt, stop},
      {"a new session wakes without a second spawn", false, base, "t2",
       service::Session{base, "t2"}, wake},
      {"a poke without address keeps the session and wakes", true, Opt(), "t3",
       service::Session{base, "t2"}, wake},
      {"a poke with a blank token clears without cancelling", true, base, " ", std::nullopt, {}},
      {"a poke without a session does nothing", true, Opt(), Opt(), std::nullopt, {}},
      {"a poke with both values stores and wakes", true, "http://b", "t4",
       service::Session{"http://b", "t4"}, wake},
  };
  for (const auto& c : cases) {
    seen.clear();
    if (c.poke)
      rw::render_poke(c.base, c.token);
    else
      rw::render_session(c.base, c.token);
    // Checked after each case because the next one builds on it. The "t3" poke shows that a token
    // without an address is ignored: the session stays at "t2".
    EXPECT_EQ(service::session(), c.after) << c.name;
    EXPECT_EQ(seen, c.steps) << c.name;
  }
  // Sign-outs came after the spawn, yet the flag is still set. That is what keeps a later
  // hand-over from spawning a second loop.
  EXPECT_TRUE(rw::STARTED.load());
}

TEST(RenderSession, RealHandOverWakesTheRenderLoopOnce) {
  // The loop itself would take the wake-ups: only the signal is watched.
  rw::steps().start_render_loop = [] {};
  // The hand-over and the poke after it each signal once, and nobody is waiting yet. The signal
  // therefore has to be stored, and stored as a single one.
  rw::render_session("http://127.0.0.1:9", "t");
  rw::render_poke(Opt(), Opt());
  // Two wake-ups while the loop was busy are remembered as one.
  bool first = runtime::block_on(rw::poke_notify().notified_for(std::chrono::seconds(5)));
  // A second stored signal would be returned at once, so a short limit is enough to show there is
  // none. The first wait has 5 seconds only to be tolerant of a slow machine.
  bool second = runtime::block_on(rw::poke_notify().notified_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

// A waiter counts new tokens from its construction, not from the call to wait. A caller can
// therefore create one, do work that may overlap with a new session, and then wait without missing
// it.
TEST(RenderSession, TokenSignalCountsWaitersFromTheirRegistration) {
  service::TokenWaiter early;
  service::set_session("http://a", "new");  // before `early` begins to wait
  // Registered after the session was set, so that token is already old for this waiter and its
  // wait has to run out.
  service::TokenWaiter late;
  EXPECT_TRUE(runtime::block_on(early.wait(std::chrono::seconds(5))));
  EXPECT_FALSE(runtime::block_on(late.wait(std::chrono::milliseconds(50))));
  // A cleared session wakes nobody.
  service::TokenWaiter after_clear;
  // A blank token counts as clearing the session even though an address is given.
  service::set_session("http://a", " ");
  EXPECT_FALSE(runtime::block_on(after_clear.wait(std::chrono::milliseconds(50))));
}

// The error text is the body's "error" member when that is a string, even an empty one. Any other
// body falls back to the action, the word for failure and the status: action "领取合成任务" with status
// 500 gives "领取合成任务失败（500）".
TEST(RenderWorkerTexts, ErrorTextAndTruncate) {
  struct ErrorCase {
    const char* name;
    std::uint16_t status;
    const char* body;
    std::string expected;
  };
  const ErrorCase errors[] = {
      {"error string", 500, R"({"error":"任务不存在"})", "任务不存在"},
      {"empty error string kept", 400, R"({"error":""})", ""},
      {"error a number", 500, R"({"error":5})", "领取合成任务失败（500）"},
      {"no error member", 401, R"({"message":"x"})", "领取合成任务失败（401）"},
      {"body null", 502, "null", "领取合成任务失败（502）"},
      {"body an array", 409, R"(["error"])", "领取合成任务失败（409）"},
  };
  for (const auto& c : errors)
    EXPECT_EQ(service::error_text(c.status, MUST(json::parse(c.body)), "领取合成任务"), c.expected)
        << c.name;

  // The character takes three bytes in UTF-8, so 500 of them are 1500 bytes. A limit counted in
  // bytes would cut the text of exactly 500 characters, which has to come back unchanged.
  std::string s500, s600;
  for (int i = 0; i < 500; ++i) s500 += "字";
  s600 = s500;
  for (int i = 0; i < 100; ++i) s600 += "字";
  struct CutCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The ellipsis is added on top of the limit: 600 characters cut at 500 give 501, and a limit of
  // zero still leaves the ellipsis alone.
  const CutCase cuts[] = {
      {"longer text cut by characters", s600, 500, s500 + "…"},
      {"text of exactly the limit unchanged", s500, 500, s500},
      {"short text unchanged", "abc", 5, "abc"},
      {"limit zero", "ab", 0, "…"},
  };
  for (const auto& c : cuts) EXPECT_EQ(service::truncate(c.text, c.limit), c.expected) << c.name;
}

// ---- device id across processes -----------------------------------------------

struct ChildRun {
  // Empty when the child printed no id line. It ends in " CHANGED" when two calls within the child
  // disagreed, which then fails the UUID check or the comparison with the expected id.
  std::string id;
  std::string output;  // what the child logged
};

// Runs `service::device_id` in a new process (a restart of the
// program) with its configuration folder below `config_home`; without one
// the folder cannot be resolved.
ChildRun device_id_in_child(const std::optional<std::filesystem::path>& config_home) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  // The child works on a copy of this process's memory and environment. Whatever it sets or keeps
  // in memory is gone when it exits, so two runs can share an id only through the file.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    // Changed in the child alone, so the test process keeps its own environment. Without a folder
    // the app id is left unset too.
    if (config_home) {
      ::setenv("XDG_CONFIG_HOME", config_home->c_str(), 1);
      platform::set_app_id("app.kavro.desktop");
    }
    std::string id = service::device_id();
    // Asked twice because the id has to hold for the life of a process, also when it could not be
    // saved.
    std::string again = service::device_id();
    // The id line goes out through write, past the stdio buffer, and _exit does not flush that
    // buffer. Without this flush, buffered log text would be lost.
    std::fflush(stdout);
    // The leading newline lets the marker be found even when the log text before it does not end
    // its line.
    std::string line = "\nID=" + id + (again == id ? "" : " CHANGED") + "\n";
    (void)!::write(1, line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // Reading ends only when every write end of the pipe is closed, which is why the parent has just
  // closed its own. Reading to the end before waiting for the child also keeps the child from
  // blocking on a full pipe.
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The wait reaps the child. Its exit status is not examined: a child that died early shows up as
  // an empty id instead.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun run;
  // The last marker is taken, so log text that happens to contain the same characters does not cut
  // the output short.
  auto at = all.rfind("\nID=");
  if (at != std::string::npos) {
    // Skips the four characters of the marker. Only newlines are stripped from the end, because
    // blanks can belong to a stored id.
    run.id = all.substr(at + 4);
    while (!run.id.empty() && run.id.back() == '\n') run.id.pop_back();
    run.output = all.substr(0, at);
  }
  return run;
}

bool is_uuid(const std::string& id) {
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, form);
}

TEST(DeviceId, MadeOnceKeptAcrossRestartsAndReplacedWhenUnusable) {
  test::TempDir home;
  auto file = home.path() / "app.kavro.desktop" / "device.json";

  auto first = device_id_in_child(home.path());
  ASSERT_TRUE(is_uuid(first.id)) << first.id;
  // The file is compared as exact text: compact JSON with the one member and no newline at the
  // end.
  EXPECT_EQ(test::read_file(file), R"({"device_id":")" + first.id + R"("})");
  auto second = device_id_in_child(home.path());
  EXPECT_EQ(second.id, first.id);

  struct Case {
    const char* name;
    std::string content;
    std::string id;  // empty: a new UUID written over the file
  };
  // A stored id is usable when it is a string that is not blank. It need not be a UUID: " word "
  // is returned with its blanks, while three blanks, a number or a body that is no object lead to
  // a new id.
  const Case cases[] = {
      {"blank id", R"({"device_id":"   "})", ""},
      {"id kept as stored, blanks included", R"({"device_id":" word ","other":1})", " word "},
      {"not JSON", "device", ""},
      {"not an object", R"(["x"])", ""},
      {"id a number", R"({"device_id":7})", ""},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.content);
    auto run = device_id_in_child(home.path());
    if (c.id.empty()) {
      EXPECT_TRUE(is_uuid(run.id)) << c.name << ": " << run.id;
      // The file has to hold the very id the child returned, otherwise the next start would report
      // a different device.
      EXPECT_EQ(test::read_file(file), R"({"device_id":")" + run.id + R"("})") << c.name;
    } else {
      EXPECT_EQ(run.id, c.id) << c.name;
      // A usable file is left untouched: the extra member "other" is still there afterwards.
      EXPECT_EQ(test::read_file(file), c.content) << c.name;
    }
  }
}

TEST(DeviceId, FailedSaveIsLoggedAndTheIdStillUsed) {
  test::TempDir home;
  // A folder where the file should be: it can be neither read nor written.
  std::filesystem::create_directories(home.path() / "app.kavro.desktop" / "device.json");
  // The child still gets a well-formed id, and the same one on both calls, although neither
  // reading nor saving can work.
  auto run = device_id_in_child(home.path());
  EXPECT_TRUE(is_uuid(run.id)) << run.id;
  EXPECT_NE(run.output.find("failed to save device id: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("render"), std::string::npos) << run.output;
  // Not kept: the next process makes another.
  EXPECT_NE(device_id_in_child(home.path()).id, run.id);

  // No configuration folder: an id for this process only, without warning.
  auto bare = device_id_in_child(std::nullopt);
  EXPECT_TRUE(is_uuid(bare.id)) << bare.id;
  EXPECT_EQ(bare.output.find("failed to save"), std::string::npos) << bare.output;
}

// ---- service calls ----------------------------------------------------------------

service::Answer must_answer(kavro_base::Result<service::Answer> result) {
  // A fatal assertion cannot be used in a function that returns a value. A failure is recorded
  // here and an empty answer returned, so the caller's own checks go on without touching a missing
  // value.
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().chain());
  return result.ok() ? std::move(result).value() : service::Answer{};
}

TEST(RenderApi, SendsOneAuthorisedJsonPostAndReadsTheAnswer) {
  FakeService fake;
  // The body is given as raw GBK bytes and the charset is named in the content type below. The
  // answer has to come out as the UTF-8 text "错误", so the client must convert by the declared
  // charset before it parses.
  FakeService::Reply gbk = FakeService::Reply::json("{\"error\":\"\xb4\xed\xce\xf3\"}", 500);
  gbk.content_type = "application/json; charset=GBK";
  FakeService::Reply html = FakeService::Reply::json("<html>oops</html>", 502);
  html.content_type = "text/html";
  fake.on("POST", "/api/empty", FakeService::Reply::json("", 200));
  fake.on("POST", "/api/fail", FakeService::Reply::json(R"({"error":"任务不存在"})", 500));
  fake.on("POST", "/api/number", FakeService::Reply::json(R"({"error":5})", 500));
  fake.on("POST", "/api/gbk", gbk);
  fake.on("POST", "/api/html", html);
  fake.on("POST", "/api/nothing", FakeService::Reply::json("", 204));
  service::set_session(fake.url("//"), "tok-1");

  struct Case {
    const char* name;
    const char* path;
    std::uint16_t status;
    std::string body;  // compact JSON of the answer's body
    std::string text;  // error_text with the action "领取合成任务"
  };
  // An HTTP error status is still an answer, not a failed call: the status and body reach the
  // caller. A body that is empty or not JSON is read as null, so the HTML page with status 502
  // gives "领取合成任务失败（502）".
  const Case cases[] = {
      {"empty body is null", "/api/empty", 200, "null", "领取合成任务失败（200）"},
      {"error string", "/api/fail", 500, R"({"error":"任务不存在"})", "任务不存在"},
      {"error a number", "/api/number", 500, R"({"error":5})", "领取合成任务失败（500）"},
      {"body in another charset", "/api/gbk", 500, R"({"error":"错误"})", "错误"},
      {"body not JSON", "/api/html", 502, "null", "领取合成任务失败（502）"},
      {"no content", "/api/nothing", 204, "null", "领取合成任务失败（204）"},
      {"no route", "/api/none", 404, R"({"error":"no route"})", "no route"},
  };
  for (const auto& c : cases) {
    auto body = json::Value::object({{"device_id", "d"}, {"encoders", json::Value::array({"x"})}});
    auto answer = must_answer(runtime::block_on(service::api(c.path, body)));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(json::write(answer.body), c.body) << c.name;
    EXPECT_EQ(service::error_text(answer.status, answer.body, "领取合成任务"), c.text) << c.name;
  }
  // One request is expected although the answer was a 500: a server error is not retried.
  auto seen = fake.seen("POST", "/api/fail");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"device_id":"d","encoders":["x"]})");
  // The address's trailing slashes are dropped: exactly one between it and "api".
  EXPECT_EQ(fake.seen().size(), std::size(cases));
}

TEST(RenderApi, FailureTexts) {
  FakeService fake;
  int closed_port = 0;
  {
    // This service exists only to obtain a port. It is destroyed at the end of the block, so a
    // connection to that port finds nobody listening.
    FakeService gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> session;
    std::string starts_with;
  };
  const Case cases[] = {
      {"no session", std::nullopt, "未登录"},
      {"nothing listens", std::pair{"http://127.0.0.1:" + std::to_string(closed_port), "t"},
       "网络请求失败："},
      {"token over plain http to another host",
       std::pair{std::string("http://192.0.2.7:8/"), std::string("t")},
       "网络请求失败：refusing to send credentials over plain http to 192.0.2.7"},
      {"not a web address", std::pair{std::string("file:///etc"), std::string("t")},
       "网络请求失败：refused address (only http and https): file:///etc/api/x"},
  };
  for (const auto& c : cases) {
    if (c.session)
      service::set_session(c.session->first, c.session->second);
    else
      service::set_session(std::nullopt, std::nullopt);
    auto result = runtime::block_on(service::api("/api/x", json::Value::object()));
    ASSERT_FALSE(result.ok()) << c.name;
    // A search from the end that may only match at position 0 is a test for a prefix. The rest of
    // the text, such as the system's reason for a failed connection, is not compared.
    EXPECT_EQ(result.error().chain().rfind(c.starts_with, 0), 0u)
        << c.name << ": " << result.error().chain();
  }
  EXPECT_TRUE(fake.seen().empty());
}

TEST(RenderApi, RefusedTokenIsRetriedWithTheNewOne) {
  FakeService fake;
  // The first request gets the 401 and the one after it the 200, so the call succeeds only if api
  // sends the request again by itself.
  fake.on("POST", "/api/render/claim", FakeService::Reply::json(R"({"error":"expired"})", 401))
      .then(FakeService::Reply::json(R"({"job":null})", 200));
  service::set_session(fake.url(), "old");
  // The recorders keep the hand-over below from starting the real loops, whose own requests would
  // mix with the two expected here.
  record_steps();
  // The new session has to come from a second thread, because this one is blocked inside the call
  // until the retry is answered.
  std::thread front_end([&] {
    // The front end answers the request for a token with a new session.
    fake.wait_for("POST", "/api/render/claim", 1);
    // The fake service has seen the request by now, but the client may not have handled the 401
    // yet. The pause makes it likely that the call is already waiting when the new token arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rw::render_session(fake.url(), "new");
  });
  auto answer =
      must_answer(runtime::block_on(service::api("/api/render/claim", json::Value::object())));
  // Joined before anything that could leave the test early: the thread uses the local fake
  // service, and destroying a thread that is still joinable ends the program.
  front_end.join();
  EXPECT_EQ(answer.status, 200);
  auto seen = fake.seen("POST", "/api/render/claim");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer new");
}

TEST(RenderApi, SecondRefusalReachesTheCallerAfterTheWait) {
  FakeService fake;
  // With a single reply set, the repeated request is refused as well. The call then gives up after
  // two requests instead of retrying on and on.
  fake.on("POST", "/api/render/claim", FakeService::Reply::json(R"({"error":"expired"})", 401));
  service::set_session(fake.url(), "old");
  auto began = std::chrono::steady_clock::now();
  auto answer =
      must_answer(runtime::block_on(service::api("/api/render/claim", json::Value::object())));
  // Measured with the steady clock, which does not jump when the system time is set. The bound
  // below is 9.9 s, leaving 0.1 s of slack under the 10 s wait. This test therefore takes about
  // ten seconds.
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(service::error_text(answer.status, answer.body, "领取合成任务"), "expired");
  auto seen = fake.seen("POST", "/api/render/claim");
  ASSERT_EQ(seen.size(), 2u);
  // The retry is sent even though no new token came, so it carries the old one again.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer old");
  // No token came: the retry waited for the whole 10 s.
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
}

// ---- claims and failure reports -------------------------------------------------------

TEST(RenderClaim, ReadingAClaimAndTheFailReportBody) {
  struct Case {
    const char* name;
    const char* body;
    std::string read;  // id|film_id or "null"|title|spec, or "error: " and the reading error
  };
  // An absent film_id and a null one read the same, and an absent title becomes empty. For spec
  // the difference matters: null is accepted as a value, but a missing member is an error.
  const Case cases[] = {
      {"only id and spec", R"({"id":"j","spec":{"w":1}})", R"(j|null||{"w":1})"},
      {"every member, others ignored",
       R"({"id":"j","film_id":"f","title":"春日","spec":[1],"extra":true})", "j|f|春日|[1]"},
      {"film_id null", R"({"id":"j","film_id":null,"spec":null})", "j|null||null"},
      {"no spec", R"({"id":"j","title":"t"})", "error: missing field `spec`"},
      {"no id", R"({"spec":{}})", "error: missing field `id`"},
      {"id a number", R"({"id":5,"spec":{}})", "error: `id` is not a string"},
      {"title a number", R"({"id":"j","title":5,"spec":{}})", "error: `title` is not a string"},
      {"not an object", R"(["j"])", "error: the claim is not an object"},
  };
  for (const auto& c : cases) {
    auto claim = rw::read_claim(MUST(json::parse(c.body)));
    std::string got = claim.ok() ? claim.value().id + "|" +
                                       claim.value().film_id.value_or("null") + "|" +
                                       claim.value().title + "|" + json::write(claim.value().spec)
                                 : "error: " + claim.error().chain();
    EXPECT_EQ(got, c.read) << c.name;
  }

  // Each of the 600 characters takes three bytes, so the first 500 are the first 1500 bytes. The
  // expected report text is those bytes plus the ellipsis.
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "错";
  auto body = rw::Failure{long_text}.body("dev-1");
  EXPECT_EQ(*body["device_id"].as_string(), "dev-1");
  EXPECT_EQ(*body["error"].as_string(), long_text.substr(0, 500 * 3) + "…");
  EXPECT_EQ(json::write(rw::Failure{"缺少成片上传地址"}.body("d")),
            R"({"device_id":"d","error":"缺少成片上传地址"})");
}

// ---- job progress ---------------------------------------------------------------

TEST(RenderProgress, OverallFractionStageAndThinnedPublications) {
  // Progress reports do not carry the job itself. This state supplies the job id, film and title
  // that each publication below is expected to repeat.
  rw::publish(rw::RenderState{true, "j-1", "film-1", "春日", 0, "准备"});
  std::vector<rw::RenderState> published;
  rw::Progress progress([&](rw::RenderState s) { published.push_back(std::move(s)); });
  using P = rw::Phase;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Step {
    const char* name;
    P phase;
    const char* stage;
    float fraction;
    // Each phase fills its own part of the whole: download 0 to 0.15, render 0.15 to 0.95, upload
    // 0.95 to 1. Half a download is 0.5 * 0.15 = 0.075, and a render at 0 is 0.15.
    float overall;
    const char* published;  // the stage published, nullptr when thinned out
  };
  // The steps run in order against one Progress, as thinning compares with what was published
  // before. A fall counts like a rise: going from 0.95 back to 0.15 is published. The stage is
  // compared after trimming, so " \t合成 \n" and "合成" are the same stage.
  const Step steps[] = {
      {"the first report publishes", P::download, "下载素材", 0, 0, "下载素材"},
      {"a step under 0.01 within a second is thinned", P::download, "下载素材", 0.05f, 0.0075f,
       nullptr},
      {"a step of 0.01 or more publishes", P::download, "下载素材", 0.5f, 0.075f, "下载素材"},
      {"a fraction over 1 counts as 1, the stage is trimmed", P::render, " \t合成 \n", 2.5f,
       0.95f, "合成"},
      {"not a number counts as 0", P::render, "合成", nan, 0.15f, "合成"},
      {"below 0 counts as 0 (unchanged: thinned)", P::render, "合成", -3, 0.15f, nullptr},
      {"infinity counts as 0 (unchanged: thinned)", P::render, "合成", inf, 0.15f, nullptr},
      {"a new stage publishes even without a step", P::render, "混音", 0, 0.15f, "混音"},
      {"the upload phase", P::upload, "上传成片", 0, 0.95f, "上传成片"},
      {"the upload's end", P::upload, "上传成片", 1, 1.0f, "上传成片"},
  };
  using Clock = std::chrono::steady_clock;
  std::size_t expected_count = 0;
  // Thinning holds for a second after a publication: a report that this test
  // (on a busy machine) makes later than that may publish in any case. Such
  // a late report is not held to the thinning.
  Clock::time_point published_at = Clock::now();
  auto report = [&](P phase, std::string_view stage, float fraction, bool publishes) {
    // Taken before the report, so the recorded time is never later than the publication itself.
    // The time elapsed is then overestimated at worst, and a publication that was rightly due
    // after a second is always recognised as late.
    const auto began = Clock::now();
    progress.report(phase, stage, fraction);
    const bool late = Clock::now() - published_at >= std::chrono::seconds(1);
    // An expected publication is counted without looking, and the size check after each step
    // catches it if it did not happen. An unexpected one is counted only if the report was late
    // and exactly one was added.
    if (publishes || (late && published.size() == expected_count + 1)) {
      ++expected_count;
      published_at = began;
    }
  };
  for (const auto& step : steps) {
    report(step.phase, step.stage, step.fraction, step.published);
    // The heartbeat reads the latest report, published or not.
    auto [overall, stage] = progress.latest();
    EXPECT_FLOAT_EQ(overall, step.overall) << step.name;
    EXPECT_EQ(stage, kavro_base::text::trim(step.stage)) << step.name;
    // Fatal on purpose: the code below takes the last element, which does not exist in an empty
    // vector.
    ASSERT_EQ(published.size(), expected_count) << step.name;
    if (!step.published) continue;
    const auto& last = published.back();
    EXPECT_FLOAT_EQ(last.progress, step.overall) << step.name;
    EXPECT_EQ(last.stage, step.published) << step.name;
    // Only the progress and the stage change; the job stays as claimed.
    EXPECT_TRUE(last.active && last.job_id == "j-1" && last.film_id == "film-1" &&
                last.title == "春日")
        << step.name;
  }
  // An unchanged report publishes again once a second has passed.
  report(P::upload, "上传成片", 1, false);
  EXPECT_EQ(published.size(), expected_count);
  // Slightly more than the one second of thinning, so the same report is due again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  progress.report(P::upload, "上传成片", 1);
  EXPECT_EQ(published.size(), expected_count + 1);
  // Puts the shared state back to its defaults, so that no active job is left behind for other
  // tests.
  rw::publish({});
}

// ---- render environment ---------------------------------------------------------

TEST(RenderEnv, FoldersAreCheckedInOrderAndTheCacheFoldersMade) {
  namespace fs = std::filesystem;
  // The app id names the folder below the cache home, which is where the films and work folders
  // are expected.
  platform::set_app_id("app.kavro.desktop");
  struct Case {
    const char* name;
    // Runs on a complete layout just before the folders are resolved, so each case breaks only
    // what it names.
    std::function<void(const fs::path& res, const fs::path& cache)> spoil;
    std::string error;  // "{res}" and "{cache}" stand for the folders; empty: resolved
  };
  const Case cases[] = {
      {"everything there", [](const fs::path&, const fs::path&) {}, ""},
      {"no ffmpeg", [](const fs::path& r, const fs::path&) { fs::remove(r / "ffmpeg" / "ffmpeg"); },
       "缺少合成组件（ffmpeg）：{res}/ffmpeg/ffmpeg"},
      {"no fonts", [](const fs::path& r, const fs::path&) { fs::remove_all(r / "fonts"); },
       "缺少合成组件（字体）：{res}/fonts"},
      {"no sounds", [](const fs::path& r, const fs::path&) { fs::remove_all(r / "sounds"); },
       "缺少合成组件（音效）：{res}/sounds"},
      {"no music", [](const fs::path& r, const fs::path&) { fs::remove_all(r / "music"); },
       "缺少合成组件（配乐采样）：{res}/music"},
      {"the first missing is named",
       [](const fs::path& r, const fs::path&) {
         fs::remove_all(r / "music");
         fs::remove_all(r / "sounds");
       },
       "缺少合成组件（音效）：{res}/sounds"},
      {"the films folder cannot be made",
       [](const fs::path&, const fs::path& c) { test::write_file(c / "films", "a file"); },
       "创建缓存目录失败："},
      {"the work folder cannot be made",
       [](const fs::path&, const fs::path& c) { test::write_file(c / "render-work", "a file"); },
       "创建工作目录失败："},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path res = dir.path() / "resources";
    const fs::path cache = dir.path() / "cache" / "app.kavro.desktop";
    // An empty file is enough here: the check is for presence, and ffmpeg is not run.
    test::write_file(res / "ffmpeg" / "ffmpeg", "");
    // The films and work folders are not made here, because resolving the environment has to
    // create them. The two cases that put a plain file in their place make that creation fail.
    for (const char* sub : {"fonts", "sounds", "music"}) fs::create_directories(res / sub);
    ::setenv("KAVRO_RESOURCES", res.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    c.spoil(res, cache);
    // Holds in the case without ffmpeg too: the path is worked out without looking whether the
    // file exists. The missing file is reported by resolve_env.
    EXPECT_EQ(MUST(jobs::ffmpeg_path()), res / "ffmpeg" / "ffmpeg") << c.name;
    auto env = jobs::resolve_env();
    if (c.error.empty()) {
      ASSERT_TRUE(env.ok()) << c.name << ": " << env.error().chain();
      EXPECT_EQ(env.value().ffmpeg, res / "ffmpeg" / "ffmpeg");
      EXPECT_EQ(env.value().fonts, res / "fonts");
      EXPECT_EQ(env.value().sounds, res / "sounds");
      EXPECT_EQ(env.value().music, res / "music");
      EXPECT_EQ(env.value().films, cache / "films");
      EXPECT_EQ(env.value().work, cache / "render-work");
      EXPECT_TRUE(fs::is_directory(cache / "films") && fs::is_directory(cache / "render-work"));
      continue;
    }
    ASSERT_FALSE(env.ok()) << c.name;
    std::string want = c.error;
    // Five is the length of the placeholder. The real folder is filled in here because each case
    // has its own temporary one.
    if (auto at = want.find("{res}"); at != std::string::npos) want.replace(at, 5, res.string());
    // Only the start is compared, since a failure to create a folder is followed by a reason that
    // the table does not spell out.
    EXPECT_TRUE(env.error().chain().starts_with(want)) << c.name << ": " << env.error().chain();
  }
  ::unsetenv("KAVRO_RESOURCES");
}


// Ids from the service name one segment of a request path: they go in
// percent-encoded, and one that is empty or a dot segment (which would name
// another resource once the path is normalised) is refused, for render
// jobs, runs and calls alike, before anything is sent.
TEST(RenderClaim, IdsInRequestPathsAreEncodedOrRefused) {
  struct Case {
    std::string id;
    std::string segment;  // as it goes into a path; empty: the claim is refused
  };
  // Only the exact segments "." and ".." are special, so "..." passes unchanged. An id that
  // already looks encoded has its percent sign encoded again: "%2e%2e" becomes "%252e%252e", which
  // decodes once to the original id and not to "..".
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"..", ""},
      {"...", "..."},
      {"job 1", "job%201"},
      {"a/../b", "a%2F..%2Fb"},
      {"%2e%2e", "%252e%252e"},
      {"..%2f", "..%252f"},
      {"春", "%E6%98%A5"},
  };
  for (const auto& c : cases) {
    auto claim = rw::read_claim(
        json::Value::object({{"id", c.id}, {"spec", json::Value::object()}}));
    if (c.segment.empty()) {
      ASSERT_FALSE(claim.ok()) << c.id;
      // The refused id is quoted in the error, so an empty one is visible as "".
      EXPECT_EQ(claim.error().chain(), "`id` is empty or a dot segment: \"" + c.id + "\"");
    } else {
      ASSERT_TRUE(claim.ok()) << c.id;
      EXPECT_EQ(service::encode_id(claim.value().id), c.segment);
    }
  }

  FakeService fake;
  // With a valid session and a running service these calls could be sent, so the empty request
  // list at the end shows that the path check stopped them.
  service::set_session(fake.url(), "tok");
  // Each path has an empty or dot segment: in the middle, at the end, before a query, or as the
  // empty one after a trailing slash. The check is on the finished path, so it also covers callers
  // that did not encode their ids.
  for (std::string path :
       {"/api/render/../heartbeat", "/api/render//done", "/api/render/./fail",
        "/api/template-runs/../progress", "/api/template-runs/../outputs?key=n",
        "/api/template-calls/..", "/api/template-calls/../cancel", "/api/render/claim/"}) {
    auto answer = runtime::block_on(service::api(path, json::Value::object()));
    ASSERT_FALSE(answer.ok()) << path;
    EXPECT_EQ(answer.error().chain(), "请求地址里的编号不对：" + path);
  }
  EXPECT_TRUE(fake.seen().empty());
  // "..." and an encoded slash are ordinary segments.
  fake.on("POST", "/api/render/.../heartbeat", FakeService::Reply::json("{}"));
  // The counterpart to the refusals: the path must reach the service unchanged, as the route is
  // registered under exactly this text.
  auto answer = runtime::block_on(service::api("/api/render/.../heartbeat", json::Value::object()));
  ASSERT_TRUE(answer.ok()) << answer.error().chain();
  EXPECT_EQ(answer.value().status, 200);
}

}  // namespace
}  // namespace kavro_desktop
