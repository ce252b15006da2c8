// Render jobs end to end against a fake service on loopback with the real
// ffmpeg: claim, heartbeats, upload of the film, the reports, the jobs that
// are refused, cancellation by the service, and the films cache pruning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/template/mod.h"
#include "kavro_render/fetch.h"
#include "kavro_test/fake_service.h"
#include "kavro_test/sample_pack.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace rw = render_worker;
using kavro_test::FakeService;
using test::TempDir;
using namespace std::chrono_literals;

FakeService::Reply status_only(int status) {
  FakeService::Reply reply;
  reply.status = status;
  reply.body.clear();
  return reply;
}

// Two generated clips, a sample pack, and the render environment in a
// temporary folder; the fake serves the clips.
struct Rig {
  TempDir dir;
  FakeService fake;
  kavro_render::Env env;
  // `media_too`: make the clips and, with `music`, the sample pack (jobs
  // refused before any download need neither); the clips last `clip_secs`.
  explicit Rig(bool media_too = true, int clip_secs = 1, bool music = true) {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    const fs::path media = dir.path() / "media";
    fs::create_directories(media);
    for (const char* name : {"a", "b"}) {
      if (!media_too) break;
      const std::string colour = name[0] == 'a' ? "red" : "blue";
      test::make_media(media / (std::string(name) + ".mp4"),
                       "-f lavfi -i color=c=" + colour + ":s=160x120:r=30:d=" +
                           std::to_string(clip_secs) + " -c:v libx264 -pix_fmt yuv420p");
      FakeService::Reply clip;
      clip.body = test::read_file(media / (std::string(name) + ".mp4"));
      clip.content_type = "video/mp4";
      fake.on("GET", std::string("/media/") + name + ".mp4", clip);
    }
    env = test::render_env(dir.path(), media_too && music);
    env.fonts = (fs::path(KAVRO_BINARY_DIR) / "resources") / "fonts";
    env.sounds = (fs::path(KAVRO_BINARY_DIR) / "resources") / "sounds";
    service::set_session(fake.url(), "tok");
  }

  // Two clips of `secs` each, with music over both unless `music` is false.
  json::Value spec(double secs = 1.0, bool music = true) const {
    json::Value s = json::Value::object(
        {{"width", 160},
         {"height", 120},
         {"clips",
          json::Value::array(
              {json::Value::object({{"url", fake.url("/media/a.mp4")}, {"duration", secs}}),
               json::Value::object({{"url", fake.url("/media/b.mp4")}, {"duration", secs}})})},
         {"output", json::Value::object({{"put_url", fake.url("/upload/film.mp4")}})}});
    if (music)
      s["music"] = json::Value::object(
          {{"score", json::Value::object({{"genre", "pop"}})}, {"secs", 2 * secs}});
    return s;
  }

  void hand_out(const json::Value& spec, std::string id = "job 1") {
    json::Value claim =
        json::Value::object({{"id", id}, {"film_id", "film-9"}, {"title", "春日"}, {"spec", spec}});
    fake.on("POST", "/api/render/claim", FakeService::Reply::json(json::write(claim)))
        .then(status_only(204));
  }

  bool claim() {
    auto result = runtime::block_on(rw::claim_and_run(env));
    EXPECT_TRUE(result.ok()) << result.error().chain();
    return result.ok() && result.value();
  }
};

json::Value body_of(const FakeService::Seen& seen) {
  return MUST(json::parse(seen.body));
}

// The body of the last such request (null when none came).
json::Value last(const FakeService& fake, std::string_view method, std::string_view path) {
  auto all = fake.seen(method, path);
  if (all.empty()) return json::Value();
  return body_of(all.back());
}

TEST(RenderJob, ClaimHeartbeatUploadAndDone) {
  Rig rig;
  rw::heartbeat_interval = std::chrono::milliseconds(100);
  rig.hand_out(rig.spec());
  rig.fake.on("POST", "/api/render/job%201/heartbeat",
              FakeService::Reply::json(R"({"cancel":false})"));
  // The upload is answered once a heartbeat has come: the job runs until then.
  FakeService& fake = rig.fake;
  rig.fake.on("PUT", "/upload/film.mp4", [&](const FakeService::Seen&) {
    fake.wait_for("POST", "/api/render/job%201/heartbeat", 1);
    return status_only(200);
  });
  rig.fake.on("POST", "/api/render/job%201/done", FakeService::Reply::json("{}"));

  ASSERT_TRUE(rig.claim());
  EXPECT_FALSE(rig.claim());  // the next claim is answered 204

  auto claim = last(rig.fake, "POST", "/api/render/claim");
  EXPECT_FALSE(claim["device_id"].as_string()->empty());
  EXPECT_TRUE(claim["encoders"].is_array());
  EXPECT_EQ(*claim["client_version"].as_string(), "0.1.70");

  auto beats = rig.fake.seen("POST", "/api/render/job%201/heartbeat");
  ASSERT_FALSE(beats.empty());
  auto beat = body_of(beats.back());
  EXPECT_TRUE(beat["progress"].is_number());
  EXPECT_TRUE(beat["stage"].is_string());

  // The PUT carries a playable film of the job's size, with sound.
  auto puts = rig.fake.seen("PUT", "/upload/film.mp4");
  ASSERT_EQ(puts.size(), 1u);
  const auto& put = puts[0];
  EXPECT_EQ(put.header("Content-Type"), "video/mp4");
  EXPECT_FALSE(put.has_header("Authorization"));
  const fs::path film = rig.dir.path() / "uploaded.mp4";
  test::write_file(film, put.body);
  const std::string probe = test::command_output(
      "ffprobe -v error -show_entries stream=codec_type,width,height -of csv=p=0 '" +
      film.string() + "'");
  EXPECT_TRUE(test::contains(probe, "video,160,120")) << probe;
  EXPECT_TRUE(test::contains(probe, "audio")) << probe;

  auto done = last(rig.fake, "POST", "/api/render/job%201/done");
  EXPECT_EQ(done["size"].as_u64(), put.body.size());
  EXPECT_EQ(done["width"].as_u64(), 160u);
  EXPECT_EQ(done["height"].as_u64(), 120u);
  EXPECT_GE(*done["duration_ms"].as_u64(), 1900u);
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/job%201/fail").size(), 0u);

  // The film is gone from the work folder, the inputs stay in the films cache,
  // and the node is idle again.
  std::vector<jobs::ListedFile> cached;
  jobs::walk_files(rig.env.films, cached);
  EXPECT_EQ(cached.size(), 2u);
  EXPECT_FALSE(rw::is_rendering());
  EXPECT_EQ(json::to_text(rw::state()), json::to_text(rw::RenderState{}));
}

// What `fn` logged (the log's console lines).
std::string logged(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A sign-in the service has forgotten (kept by the front end across a
// restart): both claims, the render node's and the template runtime's, ask
// the front end for a new token once. Whether it hands the same token back
// or, failing to renew, signs out, the claim is no failure but a wait for the
// next sign-in, noted once at info level without any warning.
TEST(RenderJob, ClaimsWithAForgottenSignInWaitForTheNextOne) {
  struct Case {
    const char* name;
    const char* token;
    std::function<void(const std::string& url, const std::string& token)> answer;
    std::size_t claims;  // what each endpoint sees
  };
  const Case cases[] = {
      {"the same token handed back", "stale-1",
       [](const std::string& url, const std::string& token) { service::set_session(url, token); },
       2},
      // The second claim would go out with no session: nothing is sent.
      {"signed out instead", "stale-2",
       [](const std::string&, const std::string&) {
         service::set_session(std::nullopt, std::nullopt);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false);
    auto refused = FakeService::Reply::json(R"({"error":"未登录"})", 401);
    rig.fake.on("POST", "/api/render/claim", refused);
    rig.fake.on("POST", "/api/template-runs/claim", refused);
    service::set_session(rig.fake.url(), c.token);
    // The front end answers once both claims have asked for a token, and
    // again until they end: a claim waits only for an answer that comes
    // after it asked, which the refused request's arrival does not tell.
    std::atomic<int> ended{0};
    std::thread front_end([&] {
      if (!rig.fake.wait_for("POST", "/api/render/claim", 1) ||
          !rig.fake.wait_for("POST", "/api/template-runs/claim", 1))
        return;
      do c.answer(rig.fake.url(), c.token);
      while (!test::wait_for([&] { return ended.load() == 2; }, 1s));
    });
    kavro_base::Result<bool> template_claim = kavro_base::fail("not run");
    std::string log = logged([&] {
      std::thread templates([&] {
        template_claim = runtime::block_on(template_::claim_once());
        ++ended;
      });
      EXPECT_FALSE(rig.claim());
      ++ended;
      templates.join();
      front_end.join();
    });
    ASSERT_TRUE(template_claim.ok()) << template_claim.error().chain();
    EXPECT_FALSE(template_claim.value());
    EXPECT_EQ(rig.fake.seen("POST", "/api/render/claim").size(), c.claims);
    EXPECT_EQ(rig.fake.seen("POST", "/api/template-runs/claim").size(), c.claims);
    EXPECT_EQ(count_of(log, "[info] [session] the service no longer accepts this sign-in"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "[warn]"), 0u) << log;
    EXPECT_FALSE(service::accepted_session().has_value());
    // The same token handed over again is still refused; a new one is not.
    service::set_session(rig.fake.url(), c.token);
    EXPECT_FALSE(service::accepted_session().has_value());
    service::set_session(rig.fake.url(), "fresh");
    EXPECT_EQ(service::accepted_session(), (service::Session{rig.fake.url(), "fresh"}));
  }

  // Signed out (the front end gave up on the forgotten sign-in) before a
  // claim goes out: both claims find no session, which is no job and no
  // failure. Nothing is sent and nothing is logged.
  Rig rig(false);
  rig.fake.on("POST", "/api/render/claim", status_only(204));
  rig.fake.on("POST", "/api/template-runs/claim", status_only(204));
  service::set_session(std::nullopt, std::nullopt);
  kavro_base::Result<bool> template_claim = kavro_base::fail("not run");
  std::string log = logged([&] {
    EXPECT_FALSE(rig.claim());
    template_claim = runtime::block_on(template_::claim_once());
  });
  ASSERT_TRUE(template_claim.ok()) << template_claim.error().chain();
  EXPECT_FALSE(template_claim.value());
  EXPECT_TRUE(rig.fake.seen().empty());
  EXPECT_FALSE(test::contains(log, "[warn]")) << log;
  EXPECT_FALSE(test::contains(log, "未登录")) << log;
}

TEST(RenderJob, RefusedJobsReportTheirTextAndUploadNothing) {
  struct Case {
    const char* name;
    std::function<void(json::Value&, const Rig&)> change;
    std::string error_start;
  };
  const Case cases[] = {
      {"a local file",
       [](json::Value& s, const Rig&) {
         (*s.as_object())["clips"] = json::Value::array(
             {json::Value::object({{"url", "/etc/hostname"}, {"duration", 1.0}})});
       },
       "合成任务不能使用本机文件"},
      {"a file address",
       [](json::Value& s, const Rig&) {
         (*s.as_object())["clips"] = json::Value::array(
             {json::Value::object({{"url", "file:///etc/hostname"}, {"duration", 1.0}})});
       },
       "合成任务不能使用本机文件"},
      {"a link-local input",
       [](json::Value& s, const Rig&) {
         (*s.as_object())["clips"] = json::Value::array(
             {json::Value::object({{"url", "http://169.254.169.254/latest"}, {"duration", 1.0}})});
       },
       "合成任务不能使用链路本地地址"},
      {"an upload address that is not http",
       [](json::Value& s, const Rig&) {
         (*s.as_object())["output"] = json::Value::object({{"put_url", "ftp://127.0.0.1/x.mp4"}});
       },
       "成片上传地址必须是 http(s) 地址"},
      {"no upload address",
       [](json::Value& s, const Rig&) { (*s.as_object())["output"] = json::Value::object(); },
       "缺少成片上传地址"},
  };
  for (const auto& c : cases) {
    Rig rig(false);
    json::Value spec = rig.spec();
    c.change(spec, rig);
    rig.hand_out(spec, "j");
    rig.fake.on("POST", "/api/render/j/fail", FakeService::Reply::json("{}"));
    ASSERT_TRUE(rig.claim()) << c.name;
    auto failed = last(rig.fake, "POST", "/api/render/j/fail");
    EXPECT_TRUE(failed["error"].as_string()->starts_with(c.error_start))
        << c.name << ": " << *failed["error"].as_string();
    EXPECT_EQ(rig.fake.seen("PUT", "/upload/film.mp4").size(), 0u) << c.name;
    EXPECT_EQ(rig.fake.seen("GET", "/media/a.mp4").size(), 0u) << c.name;
    EXPECT_EQ(rig.fake.seen("POST", "/api/render/j/done").size(), 0u) << c.name;
  }
}

// The upload address is held to the input downloads' guard: a link-local or
// unspecified host in any spelling is refused before anything is fetched,
// and a redirect of the upload to one is refused before a connection opens.
TEST(RenderJob, UploadAddressesOfTheMachinesOwnNetworkAreRefused) {
  Rig rig(false);
  const std::string refused = "合成任务不能使用链路本地地址：";
  auto refusal_for = [&](const std::string& put_url) {
    json::Value s = rig.spec();
    (*s.as_object())["output"] = json::Value::object({{"put_url", put_url}});
    return rw::refusal(MUST(kavro_render::spec::RenderSpec::from_json(s)));
  };
  const std::string spellings[] = {
      "http://169.254.169.254/latest/meta-data",
      "http://2852039166/",
      "http://0xa9fea9fe/",
      "http://0251.0376.0251.0376/",
      "http://169.16689662/",
      "https://[::ffff:169.254.169.254]/x",
      "http://[fe80::1]:8080/",
      "http://[FE80::1%25eth0]/",
      "http://0/",
      "http://0.0.0.0:9/x",
      "http://[::]/",
      "HTTP://user:pw@169.254.1.1/film.mp4?sig=1",
  };
  for (const auto& url : spellings) EXPECT_EQ(refusal_for(url), refused + url) << url;
  EXPECT_EQ(refusal_for(rig.fake.url("/upload/film.mp4")), std::nullopt);
  EXPECT_EQ(refusal_for("http://169.255.0.1/"), std::nullopt);

  // Redirects of the PUT itself, hop by hop.
  test::write_file(rig.dir.path() / "film.mp4", "film");
  struct Case {
    const char* target;
    const char* address;  // as the refusal names it
  };
  const Case redirects[] = {
      {"http://169.254.169.254/latest", "169.254.169.254"},
      {"http://2852039166/", "169.254.169.254"},
      {"http://0xa9fea9fe/", "169.254.169.254"},
      {"http://[::ffff:169.254.169.254]/", "::ffff:169.254.169.254"},
      {"http://[fe80::1]/", "fe80::1"},
      {"http://0/", "0.0.0.0"},
  };
  for (std::size_t i = 0; i < std::size(redirects); ++i) {
    const std::string path = "/upload/hop" + std::to_string(i);
    FakeService::Reply hop = status_only(307);
    hop.headers = {{"Location", redirects[i].target}};
    rig.fake.on("PUT", path, hop);
    auto sent = runtime::block_on(
        rw::upload(rig.dir.path() / "film.mp4", rig.fake.url(path), "video/mp4"));
    ASSERT_FALSE(sent.ok()) << redirects[i].target;
    EXPECT_EQ(sent.error().chain(),
              "上传成片失败：" + refused + std::string(redirects[i].address))
        << redirects[i].target;
    EXPECT_EQ(rig.fake.seen("PUT", path).size(), 1u) << redirects[i].target;
  }
  // A redirect to loopback (the fake itself) still uploads.
  FakeService::Reply home = status_only(307);
  home.headers = {{"Location", rig.fake.url("/upload/film.mp4")}};
  rig.fake.on("PUT", "/upload/home", home);
  rig.fake.on("PUT", "/upload/film.mp4", status_only(200));
  auto sent = runtime::block_on(
      rw::upload(rig.dir.path() / "film.mp4", rig.fake.url("/upload/home"), "video/mp4"));
  EXPECT_TRUE(sent.ok()) << sent.error().chain();
  ASSERT_EQ(rig.fake.seen("PUT", "/upload/film.mp4").size(), 1u);
  EXPECT_EQ(rig.fake.seen("PUT", "/upload/film.mp4")[0].body, "film");
}

// The service cancels the job in every heartbeat answer. The job may end as
// soon as it has read the first one, so to see that a later one logs nothing
// more, the job is held while it shows its download progress (one clip
// fetched) until the third heartbeat went out, which the heartbeat loop sends
// only after it has read the second answer. The first answer goes out once
// the job is held there.
TEST(RenderJob, CancelledByTheServiceStopsUnreported) {
  // Declared before the rig, whose fake service answers on threads of its
  // own: a heartbeat's handler still waiting when the test ends waits on
  // these, which then outlive it.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, ended = false;
  Rig rig;
  rw::heartbeat_interval = std::chrono::milliseconds(20);
  rig.hand_out(rig.spec(), "c");
  const std::string beat = "/api/render/c/heartbeat";
  rig.fake.on("POST", beat, [&](const FakeService::Seen&) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return held || ended; });
    return FakeService::Reply::json(R"({"cancel":true})");
  });
  auto& display = rw::display();
  const auto shown_before = display.state;
  display.state = [&](const rw::RenderState& state) {
    if (state.stage != "下载素材" || state.progress <= 0) return;
    {
      std::lock_guard lock(mutex);
      if (std::exchange(held, true)) return;
    }
    changed.notify_all();
    rig.fake.wait_for("POST", beat, 3);
  };
  std::string log = logged([&] { ASSERT_TRUE(rig.claim()); });
  display.state = shown_before;
  {
    // A heartbeat of a job that was never held is answered now.
    std::lock_guard lock(mutex);
    ended = true;
  }
  changed.notify_all();
  ASSERT_TRUE(held) << "the job never showed its download progress\n" << log;
  EXPECT_EQ(rig.fake.seen("PUT", "/upload/film.mp4").size(), 0u);
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/c/done").size(), 0u);
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/c/fail").size(), 0u);
  EXPECT_FALSE(rw::is_rendering());
  // Cancelled once: later answers that cancel log nothing more.
  EXPECT_GE(rig.fake.seen("POST", beat).size(), 3u);
  EXPECT_EQ(count_of(log, "cancelled by server"), 1u) << log;
  EXPECT_TRUE(test::contains(log, "[info] [render] job c stopped: ")) << log;
}

// A hand-over or sign-out only stores the session and cancels the render
// job: the loops and the template runtime stay out of these tests.
void only_the_session() {
  rw::Steps& s = rw::steps();
  s.start_render_loop = [] {};
  s.poke_render_loop = [] {};
  s.poke_templates = [] {};
  s.start_presence = [] {};
  s.cancel_render = [](std::string_view reason) { rw::cancel_local(reason); };
  s.stop_templates = [](std::string_view) {};
}

// As `only_the_session`, but a hand-over starts the real render loop and its
// poke wakes it.
void with_the_render_loop() {
  only_the_session();
  rw::steps().start_render_loop = [] { runtime::spawn(rw::ensure_started()); };
  rw::steps().poke_render_loop = [] { rw::poke_notify().notify_one(); };
}

// The films left in a folder (the renderer's output files).
std::vector<fs::path> films_in(const fs::path& folder) {
  std::vector<jobs::ListedFile> files;
  jobs::walk_files(folder, files);
  std::vector<fs::path> out;
  for (const auto& f : files)
    if (f.path.extension() == ".mp4") out.push_back(f.path);
  return out;
}

TEST(RenderJob, QuitOrSignOutDuringTheRenderEndsItUnreported) {
  struct Case {
    const char* name;
    std::function<void()> cancel;
    const char* logged;
    bool session_after;
  };
  const Case cases[] = {
      {"quit", [] { rw::cancel_local("退出"); }, "[render] render cancelled locally: 退出\n", true},
      {"sign-out", [] { rw::render_session(std::nullopt, std::nullopt); },
       "[render] render cancelled locally: 退出登录\n", false},
  };
  for (const auto& c : cases) {
    Rig rig(true, 20, false);
    only_the_session();
    rw::heartbeat_interval = 100ms;
    rig.hand_out(rig.spec(20.0, false), "l");
    rig.fake.on("POST", "/api/render/l/heartbeat", FakeService::Reply::json("{}"));
    rig.fake.on("PUT", "/upload/film.mp4", status_only(200));
    rig.fake.on("POST", "/api/render/l/done", FakeService::Reply::json("{}"));
    rig.fake.on("POST", "/api/render/l/fail", FakeService::Reply::json("{}"));
    // The user quits or signs out once the renderer is at work.
    std::atomic<bool> in_render{false};
    std::thread user([&] {
      const auto end = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < end) {
        auto st = rw::state();
        if (st.active && st.stage != "准备" && st.stage != "下载素材" && st.progress >= 0.15f &&
            st.progress < 0.95f) {
          in_render = true;
          c.cancel();
          return;
        }
        if (rig.fake.seen("PUT", "/upload/film.mp4").size() > 0) return;
        std::this_thread::sleep_for(5ms);
      }
    });
    bool ran = false;
    std::string log = logged([&] { ran = rig.claim(); });
    user.join();
    ASSERT_TRUE(in_render) << c.name << ": the render was not seen under way\n" << log;
    EXPECT_TRUE(ran) << c.name;
    EXPECT_EQ(rig.fake.seen("PUT", "/upload/film.mp4").size(), 0u) << c.name;
    EXPECT_EQ(rig.fake.seen("POST", "/api/render/l/done").size(), 0u) << c.name;
    EXPECT_EQ(rig.fake.seen("POST", "/api/render/l/fail").size(), 0u) << c.name;
    EXPECT_EQ(count_of(log, "render cancelled locally"), 1u) << c.name << log;
    EXPECT_TRUE(test::contains(log, c.logged)) << c.name << log;
    EXPECT_TRUE(test::contains(log, "[info] [render] job l stopped: ")) << c.name << log;
    EXPECT_FALSE(rw::is_rendering()) << c.name;
    EXPECT_EQ(json::to_text(rw::state()), json::to_text(rw::RenderState{})) << c.name;
    EXPECT_EQ(service::session().has_value(), c.session_after) << c.name;
    EXPECT_TRUE(films_in(rig.env.work).empty()) << c.name;
    // After the job, a cancel has nothing to stop.
    std::string after = logged([] { rw::cancel_local("退出"); });
    EXPECT_EQ(after, "") << c.name;
  }
}

// Makes a file of `size` bytes without writing them (a hole).
void sparse_file(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(RenderJob, UploadOutcomeDecidesTheReportAndThePruning) {
  struct Case {
    const char* name;
    int put_status;
    std::string error;  // the fail report's text; empty: done
    bool cancel_in_upload = false;  // the service cancels while the upload waits for its answer
  };
  const Case cases[] = {
      {"uploaded", 200, ""},
      {"upload refused", 403, "上传成片失败（403）"},
      {"cancelled once the upload has begun", 200, "", true},
  };
  for (const auto& c : cases) {
    Rig rig(true, 1, false);
    rw::heartbeat_interval = 50ms;
    json::Value spec = rig.spec(1.0, false);
    spec["output"] =
        json::Value::object({{"put_url", rig.fake.url("/upload/film.mp4")}, {"content_type", ""}});
    rig.hand_out(spec, "u");
    // A heartbeat answer whose `cancel` is not the value true cancels nothing.
    FakeService& fake = rig.fake;
    rig.fake.on("POST", "/api/render/u/heartbeat", [&](const FakeService::Seen&) {
      bool uploaded = !fake.seen("PUT", "/upload/film.mp4").empty();
      return FakeService::Reply::json(c.cancel_in_upload && uploaded ? R"({"cancel":true})"
                                                                     : R"({"cancel":"true"})");
    });
    // The upload is answered once a heartbeat has come; when the service
    // cancels during the upload, once the heartbeat loop has read an answer
    // sent after the upload began (it sends the next heartbeat only then).
    rig.fake.on("PUT", "/upload/film.mp4", [&](const FakeService::Seen&) {
      const std::string beat = "/api/render/u/heartbeat";
      const std::size_t wanted = c.cancel_in_upload ? fake.seen("POST", beat).size() + 2 : 1;
      fake.wait_for("POST", beat, wanted);
      return status_only(c.put_status);
    });
    rig.fake.on("POST", "/api/render/u/done", FakeService::Reply::json("{}"));
    rig.fake.on("POST", "/api/render/u/fail", FakeService::Reply::json("{}"));

    // The films cache over its cap: the job's inputs, cached ten days ago; an
    // old file of another job; a large file dated tomorrow.
    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> inputs;
    for (const char* name : {"a", "b"}) {
      auto path = kavro_render::fetch::cache_path(
          rig.env.films, std::nullopt, rig.fake.url(std::string("/media/") + name + ".mp4"));
      fs::copy_file(rig.dir.path() / "media" / (std::string(name) + ".mp4"), path);
      fs::last_write_time(path, now - 240h);
      inputs.push_back(path);
    }
    const fs::path stale = rig.env.films / "old" / "other.mp4";
    test::write_file(stale, std::string(1000, 'x'));
    fs::last_write_time(stale, now - 480h);
    const fs::path large = rig.env.films / "large.bin";
    sparse_file(large, rw::kFilmsCap + 1);
    fs::last_write_time(large, now + 24h);

    std::string log = logged([&] { ASSERT_TRUE(rig.claim()) << c.name; });

    // The inputs came from the cache, not from the fake.
    EXPECT_EQ(rig.fake.seen("GET", "/media/a.mp4").size(), 0u) << c.name;
    EXPECT_FALSE(rig.fake.seen("POST", "/api/render/u/heartbeat").empty()) << c.name;
    auto puts = rig.fake.seen("PUT", "/upload/film.mp4");
    ASSERT_EQ(puts.size(), 1u) << c.name;
    EXPECT_EQ(puts[0].header("Content-Type"), "video/mp4") << c.name;
    EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(puts[0].body.size())) << c.name;
    EXPECT_TRUE(films_in(rig.env.work).empty()) << c.name;  // the film is deleted either way
    auto done = rig.fake.seen("POST", "/api/render/u/done");
    auto failed = rig.fake.seen("POST", "/api/render/u/fail");
    if (c.error.empty()) {
      EXPECT_EQ(done.size(), 1u) << c.name;
      EXPECT_TRUE(failed.empty()) << c.name;
      // Pruned oldest first down to the cap; the job's own inputs are
      // spared although they were the oldest but one.
      EXPECT_TRUE(fs::exists(inputs[0]) && fs::exists(inputs[1])) << c.name;
      EXPECT_FALSE(fs::exists(stale)) << c.name;
      EXPECT_FALSE(fs::exists(large)) << c.name;
      EXPECT_FALSE(fs::exists(stale.parent_path())) << c.name;
      EXPECT_TRUE(test::contains(log, "[info] [render] cache pruned 2048 MB\n")) << log;
      EXPECT_TRUE(test::contains(log, "[info] [render] job u done in ")) << log;
      EXPECT_EQ(test::contains(log, "[info] [render] job u cancelled by server\n"),
                c.cancel_in_upload)
          << log;
    } else {
      EXPECT_TRUE(done.empty()) << c.name;
      ASSERT_EQ(failed.size(), 1u) << c.name;
      EXPECT_EQ(*body_of(failed[0])["error"].as_string(), c.error) << c.name;
      // No pruning after a failed job.
      EXPECT_TRUE(fs::exists(stale) && fs::exists(large)) << c.name;
      EXPECT_TRUE(test::contains(log, "[warn] [render] job u failed: " + c.error + "\n")) << log;
    }
  }
}

TEST(RenderJob, ATokenThatExpiresDuringTheJobIsRenewedAndTheReportGoesOut) {
  Rig rig(true, 1, false);
  only_the_session();
  rw::heartbeat_interval = 10s;
  rig.hand_out(rig.spec(1.0, false), "t");
  rig.fake.on("PUT", "/upload/film.mp4", status_only(200));
  rig.fake.on("POST", "/api/render/t/done", FakeService::Reply::json(R"({"error":"expired"})", 401))
      .then(FakeService::Reply::json("{}"));
  // The front end answers the request for a token with a new session.
  std::thread front_end([&] {
    rig.fake.wait_for("POST", "/api/render/t/done", 1);
    std::this_thread::sleep_for(200ms);
    rw::render_session(rig.fake.url(), "fresh");
  });
  ASSERT_TRUE(rig.claim());
  front_end.join();
  auto done = rig.fake.seen("POST", "/api/render/t/done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(done[1].header("Authorization"), "Bearer fresh");
  EXPECT_EQ(done[1].body, done[0].body);
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/t/fail").size(), 0u);
}

TEST(RenderJob, AHeartbeatStillUnansweredIsDroppedWhenTheJobEnds) {
  Rig rig(true, 1, false);
  rw::heartbeat_interval = 20ms;
  rig.hand_out(rig.spec(1.0, false), "h");
  FakeService::Reply hang;
  hang.hang = FakeService::Hang::before_headers;
  rig.fake.on("POST", "/api/render/h/heartbeat", hang);
  // The job ends once the first heartbeat hangs.
  FakeService& fake = rig.fake;
  rig.fake.on("PUT", "/upload/film.mp4", [&](const FakeService::Seen&) {
    fake.wait_hanging(1);
    return status_only(200);
  });
  rig.fake.on("POST", "/api/render/h/done", FakeService::Reply::json("{}"));
  ASSERT_TRUE(rig.claim());
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/h/done").size(), 1u);
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/h/heartbeat").size(), 1u);
  // The request was cancelled with the job, long before its own 30 s limit.
  EXPECT_TRUE(test::wait_for([] { return service::client().active() == 0; }, 10s));
}

TEST(RenderLoop, ClaimsWhenPokedWarnsOnceAndIdlesWithoutASession) {
  TempDir dir;
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  platform::set_app_id("app.kavro.desktop");
  FakeService fake;
  fake.on("POST", "/api/render/claim", status_only(404))
      .then(status_only(404))
      .then(FakeService::Reply::json(R"({"id":"x","title":"no spec"})"))
      .then(status_only(204));
  with_the_render_loop();
  auto claims = [&] { return fake.seen("POST", "/api/render/claim").size(); };
  // Each wait is shorter than the loop's own 30 s: only a poke explains a claim.
  auto claimed = [&](std::size_t n) { return test::wait_for([&] { return claims() >= n; }, 20s); };

  std::size_t signed_out = 0;
  std::string log = logged([&] {
    // The first hand-over starts the loop, which claims at once and, woken by
    // the hand-over's poke, once more.
    rw::render_session(fake.url(), "t1");
    ASSERT_TRUE(test::wait_for([&] { return claims() >= 2; }));
    rw::poke_notify().notify_one();
    ASSERT_TRUE(claimed(3));  // a claim without `spec`
    rw::poke_notify().notify_one();
    ASSERT_TRUE(claimed(4));  // no job
    rw::render_session(std::nullopt, std::nullopt);
    rw::poke_notify().notify_one();
    // Back in its wait, the loop has looked for a session since the wake-up.
    ASSERT_TRUE(test::wait_for([] { return rw::poke_notify().waiting() == 1; }));
    signed_out = claims();
    rw::render_session(fake.url(), "t2");
    ASSERT_TRUE(claimed(5));
  });
  EXPECT_EQ(signed_out, 4u) << log;
  EXPECT_EQ(count_of(log, "[warn] [render] render claim endpoint unavailable (404)\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "[warn] [render] claim failed: "), 1u) << log;
  EXPECT_TRUE(test::contains(
      log, "[warn] [render] claim failed: 合成任务格式不对：missing field `spec`\n"))
      << log;
  auto seen = fake.seen("POST", "/api/render/claim");
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer t2");
  EXPECT_FALSE(rw::is_rendering());
  service::set_session(std::nullopt, std::nullopt);
}

// The front end may sign out while the loop works towards a claim (on a
// busy machine the encoder probe alone takes seconds), after the loop found
// a session or before it looked. Either way the loop sends nothing, warns
// of nothing, and claims with the next sign-in.
TEST(RenderLoop, ASignOutBeforeTheClaimIsWaitedOutQuietlyWhicheverComesFirst) {
  TempDir dir;
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  platform::set_app_id("app.kavro.desktop");
  FakeService fake;
  fake.on("POST", "/api/render/claim", status_only(204));
  with_the_render_loop();
  auto& lock = jobs::render_lock();
  // The loop waits for a wake-up: whatever it did before is over.
  auto idle = [] { return test::wait_for([] { return rw::poke_notify().waiting() == 1; }); };
  auto claims = [&] { return fake.seen("POST", "/api/render/claim").size(); };

  std::size_t while_signed_out = 0;
  bool steps_done = false;
  std::string log = logged([&] {
    // After it looked: the loop found a session and waits for the render
    // lock (a template step holds it here) when the front end signs out.
    auto held = lock.try_acquire();
    if (!held) return;
    rw::render_session(fake.url(), "t1");
    if (!test::wait_for([&] { return lock.waiting() == 1; })) return;
    rw::render_session(std::nullopt, std::nullopt);
    held->release();
    if (!idle()) return;
    while_signed_out = claims();
    rw::render_session(fake.url(), "t2");
    if (!fake.wait_for("POST", "/api/render/claim", 1) || !idle()) return;
    // Before it looks: woken while signed out (a wake-up takes it out of its
    // wait at once), it finds no session.
    rw::render_session(std::nullopt, std::nullopt);
    rw::poke_notify().notify_one();
    if (!idle()) return;
    while_signed_out += claims() - 1;
    rw::render_session(fake.url(), "t3");
    steps_done = fake.wait_for("POST", "/api/render/claim", 2);
  });
  ASSERT_TRUE(steps_done) << log;
  EXPECT_EQ(while_signed_out, 0u);
  std::vector<std::string> tokens;
  for (const auto& seen : fake.seen("POST", "/api/render/claim"))
    tokens.push_back(seen.header("Authorization"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer t2", "Bearer t3"}));
  EXPECT_FALSE(test::contains(log, "[warn]")) << log;
  EXPECT_FALSE(test::contains(log, "未登录")) << log;
  service::set_session(std::nullopt, std::nullopt);
}

TEST(RenderStatus, IdleBeforeAnyJob) {
  EXPECT_EQ(
      json::to_text(rw::state()),
      R"({"active":false,"job_id":null,"film_id":null,"title":"","progress":0.0,"stage":""})");
}

// ---- films cache --------------------------------------------------------------

TEST(FilmsCache, PruningDeletesTheOldestUnsparedFilesDownToTheCap) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    bool spare_oldest;
    std::vector<std::string> left;  // files left, sorted
    bool empty_dir_left;
  };
  // Files of 100 bytes: old (oldest), two of equal time inside sub/ (called
  // "first" and "second" in the order the file system lists them), newest,
  // plus an empty folder.
  const Case cases[] = {
      {"at the cap nothing goes", 400, false, {"first", "newest", "old", "second"}, true},
      {"one byte over deletes the oldest", 399, false, {"first", "newest", "second"}, false},
      {"equal times go in listing order", 399, true, {"newest", "old", "second"}, false},
      {"far over leaves the spared alone", 0, true, {"old"}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir.path();
    auto now = fs::file_time_type::clock::now();
    auto make = [&](const fs::path& path, int age) {
      test::write_file(path, std::string(100, 'x'));
      fs::last_write_time(path, now - std::chrono::hours(age));
    };
    make(root / "old", 30);
    make(root / "sub" / "mid", 20);
    make(root / "newest", 1);
    fs::create_directories(root / "empty" / "deeper");
    make(root / "sub" / "new", 20);
    std::vector<jobs::ListedFile> before;
    jobs::walk_files(root / "sub", before);
    ASSERT_EQ(before.size(), 2u);
    const std::string first = before[0].path.filename().string();
    std::set<fs::path> keep;
    if (c.spare_oldest) keep.insert(fs::canonical(root / "old"));
    auto spared = rw::canonical_set(root, keep);
    rw::prune_cache(root, c.cap, spared);
    std::vector<jobs::ListedFile> files;
    jobs::walk_files(root, files);
    std::vector<std::string> left;
    for (auto& f : files) {
      std::string name = f.path.filename().string();
      if (name == "mid" || name == "new") name = name == first ? "first" : "second";
      left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(fs::exists(root / "empty"), c.empty_dir_left) << c.name;
  }
}

TEST(FilmsCache, CachedFilesAreTheSpecStringsInsideTheFolder) {
  TempDir dir;
  const fs::path films = dir.path() / "films";
  test::write_file(films / "a.mp4", "a");
  test::write_file(films / "x" / "b.mp3", "b");
  test::write_file(dir.path() / "outside.mp4", "o");
  json::Value spec = json::Value::object(
      {{"clips",
        json::Value::array({(films / "a.mp4").string(),
                            json::Value::object({{"deep", (films / "x" / "b.mp3").string()}}),
                            (dir.path() / "outside.mp4").string(), "http://h/a.mp4",
                            (films / "missing").string()})},
       {"n", 5}});
  auto found = rw::cached_files(spec, films);
  std::set<fs::path> expected = {fs::canonical(films / "a.mp4"),
                                 fs::canonical(films / "x" / "b.mp3")};
  EXPECT_EQ(found, expected);

  // "file:///" and a name: the name is taken relative to the working folder;
  // a text beginning with "http" is never a path, even when such a file exists.
  test::write_file(films / "httpclip.mp4", "h");
  const fs::path was = fs::current_path();
  fs::current_path(films);
  json::Value relative = json::Value::array({"file:///a.mp4", "httpclip.mp4", "/"});
  EXPECT_EQ(rw::cached_files(relative, films), std::set<fs::path>{fs::canonical(films / "a.mp4")});
  fs::current_path(was);
}

TEST(FilmsCache, PruningLogsTheWholeMegabytesDeleted) {
  TempDir dir;
  const fs::path films = dir.path() / "films";
  test::write_file(films / "old.mp4", std::string(500'000, 'x'));
  fs::last_write_time(films / "old.mp4", fs::file_time_type::clock::now() - 48h);
  sparse_file(films / "large.bin", rw::kFilmsCap - 100);
  std::string log = logged([&] { runtime::block_on(rw::prune_now(films, {})); });
  EXPECT_FALSE(fs::exists(films / "old.mp4"));
  EXPECT_TRUE(fs::exists(films / "large.bin"));
  EXPECT_TRUE(test::contains(log, "[info] [render] cache pruned 0 MB\n")) << log;
  // Under the cap nothing is deleted and nothing logged.
  log = logged([&] { runtime::block_on(rw::prune_now(films, {})); });
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace kavro_desktop
