// The composition and page nodes run through the local host, as a template
// run performs them: the host's render environment (resource folder with the
// system's CJK font), its voice sources probed with the real ffmpeg, its
// generation calls against a fake service on loopback and its call cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/host.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace tt = template_;
namespace th = template_::host;
namespace value = kavro_template::value;
namespace engine = kavro_template::engine;
using kavro_template::value::Item;
using kavro_template::value::Kind;
using kavro_template::value::PortMap;
using kavro_test::FakeService;
using Reply = FakeService::Reply;

using test::make_media;
using test::probe_values;
using test::quoted;

// Pixels of the frame at `secs` that `match` accepts, and the frame's size.
template <class F>
std::pair<std::size_t, std::size_t> pixels_at(const fs::path& film, double secs, F match) {
  const std::string rgb = test::command_output(
      test::quoted(test::ffmpeg()) + " -v error -nostdin -ss " + std::to_string(secs) + " -i " + quoted(film) +
      " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    n += match(static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
               static_cast<unsigned char>(rgb[i + 2]))
             ? 1
             : 0;
  return {n, rgb.size() / 3};
}

Item local_item(Kind kind, const fs::path& path, std::string key, json::Value meta = {}) {
  value::Media m;
  m.kind = kind;
  m.loc = value::Local{path.string()};
  m.key = std::move(key);
  m.meta = std::move(meta);
  return Item::of_media(std::move(m));
}

// The program's folders in a temporary home: the resources (ffmpeg, the
// system's CJK font as the caption font, empty sound and music folders), the
// cache where renders work, and the session on the fake service.
class HostNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path res = dir_.path() / "res";
    fs::create_directories(res / "ffmpeg");
    fs::create_symlink(test::ffmpeg(), res / "ffmpeg" / "ffmpeg");
    fs::create_directories(res / "fonts");
    const fs::path cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
    ASSERT_TRUE(fs::exists(cjk));
    fs::create_symlink(cjk, res / "fonts" / "SourceHanSansCN-Bold.ttc");
    fs::create_directories(res / "sounds");
    fs::create_directories(res / "music");
    ::setenv("KAVRO_RESOURCES", res.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    platform::set_app_id("app.kavro.desktop");
    service::set_session(fake_.url("/"), "tok");
    th::poll_pause = std::chrono::milliseconds(20);
  }

  std::unique_ptr<th::LocalHost> make_host(std::string run_id) {
    ctl_ = std::make_shared<tt::RunCtl>();
    ctl_->run_id = std::move(run_id);
    ctl_->template_id = "t1";
    return std::make_unique<th::LocalHost>(ctl_, dir_.path() / "templates", test::ffmpeg());
  }

  kavro_base::Result<PortMap> invoke(th::LocalHost& host, const engine::Call& call) {
    return runtime::block_on(host.invoke(call));
  }

  test::TempDir dir_;
  FakeService fake_;
  tt::Ctl ctl_;  // of the host made last
};

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A composition of a blue picture and a red video with a narration whose
// length the host probes (the item carries none): the film lasts as long as
// the narration, shows the caption on the picture, and its post comes from
// the service. A second run finds the film and the cached post: no request,
// no render, the render lock never taken.
TEST_F(HostNodes, CompositionRenderedThenReusedByTheNextRun) {
  const fs::path media = dir_.path() / "media";
  fs::create_directories(media);
  make_media("-f lavfi -i color=c=0x2040c0:s=320x320 -frames:v 1 " + quoted(media / "blue.png"));
  make_media("-f lavfi -i color=c=0xc02020:s=320x240:r=30:d=3 -c:v libx264 -pix_fmt yuv420p " +
         quoted(media / "red.mp4"));
  make_media("-f lavfi -i sine=f=440:d=2.4 " + quoted(media / "voice.wav"));
  fake_.on("POST", "/api/template-calls", Reply::json(R"({"call": {"id": "p1", "status": "done",
      "outputs": {"title": {"kind": "text", "text": "春天"},
                  "text": {"kind": "text", "text": "花开了"},
                  "tags": {"kind": "text", "text": "#春"}}}})"));

  engine::Call call;
  call.node = "compose-1";
  call.kind = "compose";
  call.key = "k-compose";
  call.params = MUST(json::parse(
      R"({"ratio": "1:1", "resolution": "720p", "transition": "fade", "motion": "none"})"));
  call.inputs["clips"] = Item::of_group({local_item(Kind::image, media / "blue.png", "blue"),
                                         local_item(Kind::video, media / "red.mp4", "red")});
  call.inputs["voice"] = local_item(Kind::audio, media / "voice.wav", "voice",
                                    MUST(json::parse(R"({"text": "春天来了花都开了"})")));

  auto host = make_host("r1");
  auto out = invoke(*host, call);
  ASSERT_TRUE(out.ok()) << out.error().chain();
  const fs::path film = tt::cache::local_path(host->flow(), call.key, "mp4");
  const auto& video = *out.value().at("video").media();
  EXPECT_EQ(std::get<value::Local>(video.loc).path, film.string());
  EXPECT_EQ(video.key, "k-compose.video");
  ASSERT_TRUE(video.secs);
  EXPECT_NEAR(*video.secs, 2.4, 0.25);  // the narration's probed length, not 2 × 2.5 s
  EXPECT_EQ(video.width, 720u);
  EXPECT_EQ(video.meta["title"], json::Value("春天"));
  EXPECT_TRUE(video.meta["content"].as_string()->starts_with("## 概述\n合成的视频「春天」"));
  EXPECT_EQ(*out.value().at("text").text(), "花开了");
  auto posts = fake_.seen("POST", "/api/template-calls");
  ASSERT_EQ(posts.size(), 1u);
  auto sent = MUST(json::parse(posts[0].body));
  EXPECT_EQ(sent["kind"], json::Value("post"));
  EXPECT_EQ(sent["run_id"], json::Value("r1"));
  EXPECT_EQ(sent["inputs"]["text"]["text"], json::Value("旁白：\n春天来了花都开了"));

  // What a viewer sees: the blue picture with white caption text, then red.
  auto [blue, size] = pixels_at(film, 0.5, [](int r, int, int b) { return b > 150 && r < 80; });
  auto [white, ignored] =
      pixels_at(film, 0.5, [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; });
  EXPECT_EQ(size, 720u * 720);
  EXPECT_GT(blue, size / 2);
  EXPECT_GT(white, 500u) << "no caption text on the picture";
  EXPECT_GT(pixels_at(film, 2.2, [](int r, int g, int b) { return r > 150 && g < 80 && b < 80; })
                .first,
            size / 2);
  EXPECT_EQ(probe_values(film, "stream=codec_name", "a:0"), "aac\n");

  // The next run holds no render lock: the test keeps it. Should the node
  // wait for it all the same, the run is stopped after a minute.
  const ino_t made = inode_of(film);
  auto held = jobs::render_lock().try_acquire();
  ASSERT_TRUE(held);
  auto next_run = make_host("r2");
  std::atomic<bool> returned{false};
  std::thread watchdog([&, ctl = ctl_] {
    test::wait_for([&] { return returned.load(); }, std::chrono::seconds(60));
    ctl->stop->store(true);
  });
  auto again = invoke(*next_run, call);
  returned = true;
  watchdog.join();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(inode_of(film), made);  // a new render would have placed a new file
  EXPECT_EQ(fake_.seen().size(), 1u);
  EXPECT_EQ(*again.value().at("title").text(), "春天");
  EXPECT_EQ(again.value().at("video").media()->meta, video.meta);
}

// The page node answers its existing video through the host (probed) without
// a generation call; a voice that is not on this computer stops a
// composition before anything is rendered.
TEST_F(HostNodes, PageVideoReusedAndRemoteVoiceRefused) {
  auto host = make_host("r1");
  engine::Call page;
  page.node = "mg-1";
  page.kind = "mg_page";
  page.key = "k-page";
  page.inputs["text"] = Item::of_text("标题");
  const fs::path made = tt::cache::local_path(host->flow(), page.key, "mp4");
  fs::create_directories(made.parent_path());
  make_media("-f lavfi -i color=c=green:s=160x120:r=30:d=1 -c:v libx264 -pix_fmt yuv420p " +
         quoted(made));
  auto reused = invoke(*host, page);
  ASSERT_TRUE(reused.ok()) << reused.error().chain();
  const auto& video = *reused.value().at("video").media();
  EXPECT_EQ(std::get<value::Local>(video.loc).path, made.string());
  EXPECT_EQ(video.key, "k-page.video");
  ASSERT_TRUE(video.secs);
  EXPECT_NEAR(*video.secs, 1.0, 0.1);
  EXPECT_EQ(video.width, 160u);

  engine::Call compose;
  compose.node = "compose-1";
  compose.kind = "compose";
  compose.key = "k-remote-voice";
  make_media("-f lavfi -i color=c=blue:s=64x64 -frames:v 1 " + quoted(dir_.path() / "b.png"));
  compose.inputs["clips"] = local_item(Kind::image, dir_.path() / "b.png", "b");
  value::Media voice;
  voice.kind = Kind::audio;
  voice.loc = value::Remote{"", "https://example.invalid/v.mp3"};
  compose.inputs["voice"] = Item::of_media(voice);
  auto refused = invoke(*host, compose);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), "素材不在本机");
  EXPECT_FALSE(fs::exists(tt::cache::local_path(host->flow(), compose.key, "mp4")));
  EXPECT_TRUE(fake_.seen().empty());
}

}  // namespace
}  // namespace kavro_desktop
