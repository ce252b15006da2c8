// Render jobs end to end against a fake service on loopback with the real
// ffmpeg: claim, heartbeats, upload of the film, the reports, the jobs that
// are refused, cancellation by the service, and the films cache pruning.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/render_worker.h"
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
  // `media`: make the clips and the sample pack (jobs refused before any
  // download need neither).
  explicit Rig(bool media_too = true) {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    const fs::path media = dir.path() / "media";
    fs::create_directories(media);
    for (const char* name : {"a", "b"}) {
      if (!media_too) break;
      const std::string colour = name[0] == 'a' ? "red" : "blue";
      std::string cmd =
          "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=" + colour +
          ":s=160x120:r=30:d=1 -c:v libx264 -pix_fmt yuv420p '" +
          (media / (std::string(name) + ".mp4")).string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      FakeService::Reply clip;
      clip.body = test::read_file(media / (std::string(name) + ".mp4"));
      clip.content_type = "video/mp4";
      fake.on("GET", std::string("/media/") + name + ".mp4", clip);
    }
    env.ffmpeg = test::command_output("command -v ffmpeg | tr -d '\\n'");
    env.fonts = (fs::path(KAVRO_BINARY_DIR) / "resources") / "fonts";
    env.sounds = (fs::path(KAVRO_BINARY_DIR) / "resources") / "sounds";
    env.music = dir.path() / "music";
    fs::create_directories(env.music);
    if (media_too) {
      render_test::make_samples(env.music);
      render_test::write_text(env.music / "manifest.json", render_test::full_manifest());
    }
    env.films = dir.path() / "films";
    env.work = dir.path() / "work";
    fs::create_directories(env.films);
    fs::create_directories(env.work);
    rw::set_session(fake.url(), "tok");
  }

  json::Value spec() const {
    return json::Value::object(
        {{"width", 160},
         {"height", 120},
         {"clips",
          json::Value::array(
              {json::Value::object({{"url", fake.url("/media/a.mp4")}, {"duration", 1.0}}),
               json::Value::object({{"url", fake.url("/media/b.mp4")}, {"duration", 1.0}})})},
         {"music",
          json::Value::object({{"score", json::Value::object({{"genre", "pop"}})}, {"secs", 2.0}})},
         {"output", json::Value::object({{"put_url", fake.url("/upload/film.mp4")}})}});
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
  rig.fake.on("PUT", "/upload/film.mp4", status_only(200));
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
  std::vector<rw::ListedFile> cached;
  rw::walk_files(rig.env.films, cached);
  EXPECT_EQ(cached.size(), 2u);
  EXPECT_FALSE(rw::is_rendering());
  EXPECT_EQ(json::to_text(rw::state()), json::to_text(rw::RenderState{}));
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

TEST(RenderJob, CancelledByTheServiceStopsUnreported) {
  Rig rig;
  rw::heartbeat_interval = std::chrono::milliseconds(20);
  rig.hand_out(rig.spec(), "c");
  rig.fake.on("POST", "/api/render/c/heartbeat", FakeService::Reply::json(R"({"cancel":true})"));
  ASSERT_TRUE(rig.claim());
  EXPECT_EQ(rig.fake.seen("PUT", "/upload/film.mp4").size(), 0u);
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/c/done").size(), 0u);
  EXPECT_EQ(rig.fake.seen("POST", "/api/render/c/fail").size(), 0u);
  EXPECT_FALSE(rw::is_rendering());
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
    std::vector<rw::ListedFile> before;
    rw::walk_files(root / "sub", before);
    ASSERT_EQ(before.size(), 2u);
    const std::string first = before[0].path.filename().string();
    std::set<fs::path> keep;
    if (c.spare_oldest) keep.insert(fs::canonical(root / "old"));
    auto spared = rw::canonical_set(root, keep);
    rw::prune_cache(root, c.cap, spared);
    std::vector<rw::ListedFile> files;
    rw::walk_files(root, files);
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
}

}  // namespace
}  // namespace kavro_desktop
