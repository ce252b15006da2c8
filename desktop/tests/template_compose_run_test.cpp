// Compositions rendered for a template run with the real renderer and
// ffmpeg: a film with clips, narration, captions and composed music whose
// post text comes from a fake service on loopback; the cached film reused;
// the render lock, stops before and during a render, missing inputs and a
// film placed on another file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/captions.h"
#include "kavro_desktop/template/compose.h"
#include "kavro_desktop/template/http.h"
#include "kavro_test/fake_service.h"
#include "kavro_test/sample_pack.h"
#include "support.h"

namespace kavro_desktop::template_::compose {
namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace value = kavro_template::value;
using kavro_base::Error;
using kavro_base::Result;
using kavro_template::engine::Call;
using kavro_test::FakeService;
using test::TempDir;

// Renders short films through compose_node and render_to, then decodes them with ffmpeg to check
// size, length, pixels and loudness. Each test builds a Rig, which holds the source media, the
// render environment and the service callbacks, and most compose tests alter the call that
// composition() returns. The call's key decides where the film is cached, so repeating a call
// within one Rig finds the earlier film. The render lock is reached through a global function and
// not through the Rig, so a test that holds it affects any render started meanwhile. Stop tests
// raise the shared flag from a second thread, which must be joined before the test returns.
std::string quote(const std::string& s) {
  return test::quoted(s);
}
using test::make_media;
using test::probe_values;
using test::still_film;

// RGB bytes of the frame at `secs`.
std::string frame_at(const fs::path& film, double secs) {
  // Writes one frame to standard output as bare RGB without a header, so a 720×720 frame is
  // exactly 720 × 720 × 3 = 1,555,200 bytes.
  return test::command_output(test::quoted(test::ffmpeg()) + " -v error -nostdin -ss " + std::to_string(secs) + " -i " +
                              quote(film.string()) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
}

// Pixels of a frame that `match` accepts.
template <class F>
std::size_t count_pixels(const std::string& rgb, F match) {
  std::size_t n = 0;
  // Steps one pixel at a time. The i + 2 bound ignores an incomplete last pixel and gives a count
  // of 0 for empty output.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // Plain char may be signed, and a byte of 0xC0 would then read as -64 instead of 192.
    const int r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
              b = static_cast<unsigned char>(rgb[i + 2]);
    n += match(r, g, b) ? 1 : 0;
  }
  return n;
}

// Loudness of each half second of the film's sound, dB of full scale.
std::vector<double> loudness(const fs::path& film) {
  const std::string raw =
      test::command_output(test::quoted(test::ffmpeg()) + " -v error -nostdin -i " + quote(film.string()) +
                           " -map a:0 -ac 1 -ar 8000 -f s16le -");
  std::vector<double> out;
  // Bytes in half a second: 4000 samples at 8000 Hz, mono, two bytes each.
  const std::size_t window = 4000 * 2;
  // A tail shorter than one window is dropped, so 2.4 s of sound gives four values and leaves 0.4
  // s unmeasured.
  for (std::size_t at = 0; at + window <= raw.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; i += 2) {
      // Joins the low and high byte, then narrows to 16 bits to recover the sign: FF FF is 65535
      // and becomes -1.
      const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(raw[i]) |
                                               (static_cast<unsigned char>(raw[i + 1]) << 8));
      sum += static_cast<double>(v) * v;
    }
    // Mean square relative to full scale, in decibels. The 1e-20 keeps the logarithm finite, so
    // pure silence reads as -200 dB.
    out.push_back(10 * std::log10(sum / 4000 / (32768.0 * 32768.0) + 1e-20));
  }
  return out;
}

// Leaves length and picture size unset; a caller that needs them fills them in, as composition()
// does for the narration.
value::Item local_media(value::Kind kind, const fs::path& path, std::string key,
                        json::Value meta = {}) {
  value::Media m;
  m.kind = kind;
  m.loc = value::Local{path.string()};
  m.key = std::move(key);
  m.meta = std::move(meta);
  return value::Item::of_media(std::move(m));
}

// Media made by ffmpeg, the render folders (the system's CJK font in a test
// font folder, the test sample pack) and the run's services, whose post call
// goes to the fake service.
struct Rig {
  TempDir dir;
  FakeService fake;
  kavro_render::Env env;
  // Several callbacks capture this Rig's address, so it must outlive every run that uses them. The
  // atomic counter below also makes the Rig impossible to copy or move.
  Services services;
  fs::path blue, red, voice;
  std::atomic<int> post_calls{0};

  // `music`: lay out the test sample pack (only films with composed music
  // need it).
  explicit Rig(bool music = false) {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    const fs::path media = dir.path() / "media";
    fs::create_directories(media);
    blue = media / "blue.png";
    red = media / "red.mp4";
    voice = media / "voice.wav";
    make_media("-f lavfi -i color=c=0x2040c0:s=320x320 -frames:v 1 " + quote(blue.string()));
    // A 4:3 clip for a square film, in a colour that pixel counting can tell from the blue
    // picture.
    make_media("-f lavfi -i color=c=0xc02020:s=320x240:r=30:d=3 -c:v libx264 -pix_fmt yuv420p " +
               quote(red.string()));
    // The tone lasts 2.4 s, the same length composition() declares for the narration.
    make_media("-f lavfi -i sine=f=440:d=2.4 " + quote(voice.string()));

    // Fills in the environment first; the font and sound folders are then replaced by ones inside
    // the temporary folder.
    env = test::render_env(dir.path(), music);
    env.fonts = dir.path() / "fonts";
    fs::create_directories(env.fonts);
    const fs::path cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
    // Non-fatal because ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(fs::exists(cjk));
    fs::create_symlink(cjk, env.fonts / "SourceHanSansCN-Bold.ttc");
    env.sounds = dir.path() / "sounds";
    fs::create_directories(env.sounds);
    // Points the session at the fake service. The token comes back in the Authorization header
    // that the first compose test checks.
    service::set_session(fake.url(), "tok");

    services.flow = cache::flow_root(dir.path() / "templates", "tpl-1");
    // Atomic because tests set it from another thread while the run reads it.
    services.stop = std::make_shared<std::atomic<bool>>(false);
    // Reads env at the time of the call, so a test may still change rig.env after construction, as
    // the one with the ffmpeg wrapper does.
    services.env = [this]() -> Result<kavro_render::Env> { return env; };
    // Passes the inputs through unchanged, as the Rig's own media are already local files.
    services.on_disk_inputs = [](value::PortMap inputs) -> asio::awaitable<Result<value::PortMap>> {
      co_return inputs;
    };
    services.voice_src = [](value::Media m) -> asio::awaitable<Result<VoiceSrc>> {
      const auto* local = std::get_if<value::Local>(&m.loc);
      if (local == nullptr) co_return Error("素材不在本机");
      auto [text, words] = captions::narration_of(m.meta);
      co_return VoiceSrc{m.secs, local->path, m.key, text, words};
    };
    // Wraps a finished file as a one-port result. The port name is appended to the key, so port
    // "video" of "c0ffee-compose" gets "c0ffee-compose.video".
    services.single = [](std::string port, fs::path path, std::string key,
                         value::Kind kind) -> asio::awaitable<Result<value::PortMap>> {
      value::Media m;
      m.kind = kind;
      m.loc = value::Local{path.string()};
      m.key = key + "." + port;
      auto secs = probe_values(path, "format=duration", "v:0");
      // An empty probe result leaves the length unset; std::stod would throw on an empty string.
      if (!secs.empty()) m.secs = std::stod(secs);
      // Fixed to the size of a 1:1 film at 720p and not measured; the first compose test probes
      // the file itself for its real size.
      m.width = 720;
      m.height = 720;
      co_return value::PortMap{{port, value::Item::of_media(std::move(m))}};
    };
    services.cloud = [this](Call call) -> asio::awaitable<Result<value::PortMap>> {
      // Counted before the request goes out, so a call that ends in an error is included.
      ++post_calls;
      json::Value body = json::Value::object({{"type", call.kind}, {"key", call.key}});
      // The text input is optional: without it the request body has no "text" field at all.
      if (auto it = call.inputs.find("text"); it != call.inputs.end())
        body["text"] = *it->second.text();
      http::Body request{http::Body::Json{std::move(body)}};
      auto answer = co_await http::request(nullptr, "POST", "/api/flow/post", std::move(request));
      if (!answer) co_return answer.release_error();
      value::PortMap out;
      // Ports come from string fields of the answer. A missing field gives no port, which is how a
      // test can deliver a title without a text.
      for (const char* port : {"title", "text", "tags"})
        if (const auto* v = answer->body.find(port); v != nullptr && v->is_string())
          out[port] = value::Item::of_text(*v->as_string());
      co_return out;
    };
    fake.on("POST", "/api/flow/post",
            FakeService::Reply::json(R"({"title": "春天", "text": "花开了", "tags": "#春 #花"})"));
  }

  // Returns a fresh call each time with the same key, so a test may erase or replace inputs
  // without touching later calls, yet all calls from one Rig share one cached film.
  Call composition() const {
    Call call;
    call.node = "compose-1";
    call.kind = "compose";
    call.key = "c0ffee-compose";
    call.params = MUST(json::parse(
        R"({"ratio": "1:1", "resolution": "720p", "transition": "fade", "motion": "none"})"));
    value::Media spoken;
    call.inputs["clips"] = value::Item::of_group({local_media(value::Kind::image, blue, "blue"),
                                                  local_media(value::Kind::video, red, "red")});
    auto narration = local_media(value::Kind::audio, voice, "voice",
                                 MUST(json::parse(R"({"text": "春天来了花都开了"})")));
    // Set by hand because local_media does not measure files.
    narration.edit_media()->secs = 2.4;
    call.inputs["voice"] = narration;
    // A JSON description in place of an audio file asks for composed music, which is why the test
    // that keeps it and renders builds its Rig with the sample pack.
    call.inputs["bgm"] = value::Item::of_json(MUST(json::parse(R"({"genre": "pop"})")));
    return call;
  }
};

TEST(ComposeRun, FilmWithClipsNarrationCaptionsAndMusicThenReused) {
  Rig rig(true);
  const Call call = rig.composition();
  auto result = runtime::block_on(compose_node(rig.services, call));
  ASSERT_TRUE(result.ok()) << result.error().chain();
  // Computed from the key alone, so the film can be found even when the run returned an error.
  const fs::path film = cache::local_path(rig.services.flow, call.key, "mp4");
  ASSERT_TRUE(fs::is_regular_file(film));

  // The outputs: the film with its description, and the post.
  const auto& video = *result->at("video").media();
  EXPECT_EQ(std::get<value::Local>(video.loc).path, film.string());
  EXPECT_EQ(video.key, call.key + ".video");
  EXPECT_EQ(*result->at("title").text(), "春天");
  EXPECT_EQ(*result->at("text").text(), "花开了");
  EXPECT_EQ(*result->at("tags").text(), "#春 #花");
  EXPECT_EQ(video.meta["title"], json::Value("春天"));
  // The body and the tags are joined by a blank line.
  EXPECT_EQ(video.meta["text"], json::Value("花开了\n\n#春 #花"));
  const std::string content = *video.meta["content"].as_string();
  // The description gives whole seconds, so the 2.4 s film is "约 2 秒".
  EXPECT_TRUE(content.starts_with("## 概述\n合成的视频「春天」，约 2 秒，720×720。")) << content;
  EXPECT_NE(content.find("## 旁白\n春天来了花都开了"), std::string::npos) << content;
  EXPECT_NE(content.find("1. AI 生成的图片\n2. AI 生成的视频"), std::string::npos) << content;
  auto posts = rig.fake.seen("POST", "/api/flow/post");
  ASSERT_EQ(posts.size(), 1u);
  auto sent = MUST(json::parse(posts[0].body));
  // The post call receives the narration under a heading and not the bare words.
  EXPECT_EQ(sent["text"], json::Value("旁白：\n春天来了花都开了"));
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok");

  // What the viewer sees and hears: a 720 x 720 film of 2.4 s, the blue
  // picture first with white caption text on it, the red video last, and
  // sound all through.
  EXPECT_EQ(probe_values(film, "stream=width,height"), "720\n720\n");
  // The film takes its length from the 2.4 s narration, not from the 3 s red clip; the tolerance
  // covers frame and audio packet boundaries.
  EXPECT_NEAR(std::stod(probe_values(film, "format=duration")), 2.4, 0.25);
  EXPECT_EQ(probe_values(film, "stream=codec_name", "a:0"), "aac\n");
  const std::string first = frame_at(film, 0.5);
  // Fatal, because pixel counts from a missing or cut-off frame would mean nothing.
  ASSERT_EQ(first.size(), 720u * 720 * 3);
  // The source colour 0x2040c0 is r 32, g 64, b 192, well inside these bounds even after lossy
  // encoding.
  const auto bluish = count_pixels(first, [](int r, int, int b) { return b > 150 && r < 80; });
  const auto whitish =
      count_pixels(first, [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; });
  // More than half of the 518,400 pixels, which leaves room for the caption text and its
  // surroundings.
  EXPECT_GT(bluish, 720u * 720 / 2);
  EXPECT_GT(whitish, 500u) << "no caption text on the picture";
  // Close to the end of the 2.4 s, where the fade between the two clips should be over.
  const std::string last = frame_at(film, 2.2);
  EXPECT_GT(count_pixels(last, [](int r, int g, int b) { return r > 150 && g < 80 && b < 80; }),
            720u * 720 / 2);
  const auto levels = loudness(film);
  // The loop below reads four windows, the number that 2 s of sound fills.
  ASSERT_GE(levels.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GT(levels[i], -40) << "half second " << i;

  // A second invocation finds the film: it renders nothing and never asks for
  // the render lock (held here all along).
  const auto made = fs::last_write_time(film);
  // With the lock taken here, a second run that tried to render would wait for it and never
  // return.
  auto held = jobs::render_lock().try_acquire();
  ASSERT_TRUE(held);
  auto again = runtime::block_on(compose_node(rig.services, call));
  ASSERT_TRUE(again.ok()) << again.error().chain();
  // An unchanged write time shows that the cached file was not replaced.
  EXPECT_EQ(fs::last_write_time(film), made);
  EXPECT_EQ(*again->at("title").text(), "春天");
  // One call for each run: reusing the film does not skip the post.
  EXPECT_EQ(rig.post_calls.load(), 2);
  std::vector<jobs::ListedFile> leftovers;
  // The renderer must clean up its work folder; a job file left behind would show up in this list.
  jobs::walk_files(rig.env.work, leftovers);
  EXPECT_TRUE(leftovers.empty());
}

TEST(ComposeRun, FailingPostKeepsTheFilmForTheNextAttempt) {
  Rig rig;
  // Replies are used in order. The first has a title but no text and fails the run; the second has
  // no fields at all and is accepted as an empty post.
  rig.fake.on("POST", "/api/flow/post", FakeService::Reply::json(R"({"title": "只有标题"})"))
      .then(FakeService::Reply::json(R"({})"));
  Call call = rig.composition();
  call.inputs.erase("voice");
  call.inputs.erase("bgm");
  // Replaces all parameters. With no narration to set the length, clip_secs keeps the film short.
  call.params = MUST(json::parse(R"({"ratio": "1:1", "resolution": "720p", "clip_secs": 0.5})"));
  auto failed = runtime::block_on(compose_node(rig.services, call));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), "配发布文案失败：没有写出标题和正文");
  const fs::path film = cache::local_path(rig.services.flow, call.key, "mp4");
  // The film is placed in the cache before the post is requested, so the failure above does not
  // cost a second render.
  ASSERT_TRUE(fs::is_regular_file(film));
  const auto made = fs::last_write_time(film);

  auto held = jobs::render_lock().try_acquire();
  auto retried = runtime::block_on(compose_node(rig.services, call));
  ASSERT_TRUE(retried.ok()) << retried.error().chain();
  // The retry used the film of the failed run instead of writing it again.
  EXPECT_EQ(fs::last_write_time(film), made);
  EXPECT_EQ(*retried->at("title").text(), "");
  // An empty title is left out of the film's description rather than stored as an empty string,
  // while the content section is still written.
  EXPECT_EQ(retried->at("video").media()->meta.find("title"), nullptr);
  EXPECT_NE(retried->at("video").media()->meta.find("content"), nullptr);
  // Without a basis the clips themselves go to the post call.
  EXPECT_EQ(MUST(json::parse(rig.fake.seen("POST", "/api/flow/post")[0].body)).find("text"),
            nullptr);
}

TEST(ComposeRun, InputsThatCannotBeComposed) {
  Rig rig;
  struct Case {
    const char* name;
    std::function<void(Call&)> change;
    const char* error;
  } cases[] = {
      {"only sounds as clips",
       [&](Call& c) {
         c.inputs["clips"] =
             value::Item::of_group({local_media(value::Kind::audio, rig.voice, "v")});
       },
       "没接片段"},
      {"a clip left on the service",
       [](Call& c) {
         value::Media m;
         m.kind = value::Kind::image;
         m.loc = value::Remote{"", "https://example.invalid/a.png"};
         c.inputs["clips"] = value::Item::of_media(m);
       },
       "素材不在本机"},
      {"beat cuts without music",
       [](Call& c) {
         c.inputs.erase("bgm");
         // Text with surrounding spaces still counts as true; the later cases use a real boolean.
         c.params["beat_cut"] = " true ";
       },
       "卡点要接背景音乐"},
      {"a music file that does not decode",
       [&](Call& c) {
         test::write_file(rig.dir.path() / "bad.mp3", "not music");
         c.inputs["bgm"] = local_media(value::Kind::audio, rig.dir.path() / "bad.mp3", "bad");
         c.params["beat_cut"] = true;
       },
       "分析背景音乐节奏失败："},
      {"beats analysed with the run's ffmpeg, which is missing",
       [&](Call& c) {
         rig.services.ffmpeg = rig.dir.path() / "no-ffmpeg";
         // This sound file decodes normally, so the missing ffmpeg alone has to cause the failure.
         c.inputs["bgm"] = local_media(value::Kind::audio, rig.voice, "tone");
         c.params["beat_cut"] = true;
       },
       "分析背景音乐节奏失败："},
      {"a clip file that is gone",
       [&](Call& c) {
         c.inputs["clips"] = local_media(value::Kind::image, rig.dir.path() / "gone.png", "gone");
       },
       "输入文件不存在："},
  };
  for (const auto& c : cases) {
    // One case sets a missing ffmpeg on the shared Rig; clearing it here keeps that from deciding
    // the outcome of the next case.
    rig.services.ffmpeg.clear();
    Call call = rig.composition();
    c.change(call);
    auto r = runtime::block_on(compose_node(rig.services, call));
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares the start only, because some messages go on with a path or an underlying cause.
    EXPECT_TRUE(r.error().chain().starts_with(c.error)) << c.name << ": " << r.error().chain();
    EXPECT_FALSE(fs::exists(cache::local_path(rig.services.flow, call.key, "mp4"))) << c.name;
    // The result is a temporary, so the lock is free again before the next case runs.
    EXPECT_TRUE(jobs::render_lock().try_acquire()) << c.name << ": the lock stays free";
  }
  // Each of these inputs is rejected before the post is requested.
  EXPECT_EQ(rig.post_calls.load(), 0);
}

TEST(ComposeRun, MusicWithoutAClearBeatKeepsTheCuts) {
  Rig rig;
  const fs::path hum = rig.dir.path() / "hum.wav";
  // Five seconds of silence: a file that decodes without trouble but holds no beat to find.
  make_media("-f lavfi -i anullsrc=r=22050:cl=mono -t 5 " + quote(hum.string()));
  Call call = rig.composition();
  call.inputs.erase("voice");
  call.inputs["bgm"] = local_media(value::Kind::audio, hum, "hum");
  call.params["beat_cut"] = true;
  // Two clips of 0.6 s give the 1.2 s expected at the end, which shows that the cuts did not move.
  call.params["clip_secs"] = 0.6;
  testing::internal::CaptureStdout();
  auto r = runtime::block_on(compose_node(rig.services, call));
  // Ends the capture before any fatal check, since an early return would leave standard output
  // redirected for later tests.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_NE(log.find("[info] [template] beat cut: no clear beat in the background music, cuts "
                     "unchanged"),
            std::string::npos)
      << log;
  EXPECT_NEAR(std::stod(probe_values(cache::local_path(rig.services.flow, call.key, "mp4"),
                                     "format=duration")),
              1.2, 0.15);
}

// ---- rendering a job for a run ----

TEST(RenderTo, StopWhileWaitingForTheLock) {
  Rig rig;
  auto held = jobs::render_lock().try_acquire();
  ASSERT_TRUE(held);
  // Stopped once it waits for the lock.
  bool waited = false;
  std::thread stopper([&] {
    // Waits for the run to queue behind the lock held above. On a timeout the flag is raised all
    // the same, so the run can end and the result is reported through `waited`.
    waited = test::wait_for([] { return jobs::render_lock().waiting() == 1; });
    rig.services.stop->store(true);
  });
  auto r = runtime::block_on(
      render_to(rig.services, still_film(rig.blue, 1), rig.dir.path() / "out" / "a.mp4"));
  // Joined before `waited` is read, because it is a plain bool written by the other thread. It
  // also has to come before the fatal checks: destroying a joinable std::thread ends the program.
  stopper.join();
  EXPECT_TRUE(waited) << "it never waited for the lock";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "已停止");
  // The run gave up while queued, so nothing was rendered to the target.
  EXPECT_FALSE(fs::exists(rig.dir.path() / "out" / "a.mp4"));
}

TEST(RenderTo, StopDuringTheRender) {
  Rig rig;
  std::thread stopper([&] {
    // Once the renderer has started its job folder, the run is stopped.
    test::wait_for([&] { return !fs::is_empty(rig.env.work); });
    rig.services.stop->store(true);
  });
  const fs::path target = rig.dir.path() / "out" / "long.mp4";
  // A film of 120 s gives the stop time to arrive while rendering is still going on.
  auto r = runtime::block_on(render_to(rig.services, still_film(rig.blue, 120), target));
  stopper.join();
  ASSERT_FALSE(r.ok());
  // Matches the end of the chain, so outer messages may stand before the cancellation.
  EXPECT_TRUE(r.error().chain().ends_with("已取消")) << r.error().chain();
  EXPECT_FALSE(fs::exists(target));
  // A cancelled render has to give the lock back, or the next one would wait for it.
  EXPECT_TRUE(jobs::render_lock().try_acquire());
}

// The run stops in the instant after the renderer finished: ffmpeg's final
// encode has exited, but a child it left behind keeps its output pipes open
// (so the renderer is still reading them) until the test has raised the stop
// flag. The finished film is deleted and never reaches the cache.
TEST(RenderTo, StopAfterTheRenderFinishedPlacesNothing) {
  Rig rig;
  const fs::path marks = rig.dir.path() / "marks";
  fs::create_directories(marks);
  const fs::path wrapper = rig.dir.path() / "ffmpeg-wrapper";
  test::write_file(wrapper, "#!/bin/sh\n" + rig.env.ffmpeg.string() +
                                " \"$@\"\nrc=$?\nfor last; do :; done\ncase \"$last\" in\n"
                                "  */film-*.mp4) if [ $rc = 0 ]; then\n"
                                "    ( : > '" +
                                (marks / "rendered").string() + "'; while [ ! -e '" +
                                (marks / "go").string() +
                                "' ]; do sleep 0.05; done ) &\n"
                                "  fi ;;\nesac\nexit $rc\n");
  // The renderer starts the script as a program, so it needs execute permission.
  fs::permissions(wrapper, fs::perms::owner_all);
  rig.env.ffmpeg = wrapper;
  std::thread stopper([&] {
    test::wait_for([&] { return fs::exists(marks / "rendered"); });
    // The flag must go up before "go" is written. The other way round, the pipes could close and
    // the film be placed before the stop is seen.
    rig.services.stop->store(true);
    test::write_file(marks / "go", "");
  });
  const fs::path target = rig.dir.path() / "out" / "a.mp4";
  auto r = runtime::block_on(render_to(rig.services, still_film(rig.blue, 1), target));
  stopper.join();
  // Without this mark the stop did not come after a finished encode, and the checks below would
  // pass for another reason.
  ASSERT_TRUE(fs::exists(marks / "rendered")) << "the final encode never finished";
  ASSERT_FALSE(r.ok());
  // The renderer still drains the child's pipes when the flag rises; on a
  // loaded machine it may see the stop first and answer its own cancellation.
  // Either way nothing is placed and nothing stays behind.
  const std::string why = r.error().chain();
  EXPECT_TRUE(why == "已停止" || why == "已取消") << why;
  EXPECT_FALSE(fs::exists(target));
  std::vector<jobs::ListedFile> left;
  jobs::walk_files(rig.env.work, left);
  // The message is evaluated on failure, when the list is not empty, so front() has an element to
  // return.
  EXPECT_TRUE(left.empty()) << left.front().path;
  EXPECT_TRUE(jobs::render_lock().try_acquire());
}

TEST(RenderTo, FilmReachesAnotherFileSystemWhole) {
  Rig rig;
  struct stat work {
  }, shm{};
  // Different device numbers mean different file systems, between which a rename fails and the
  // data has to be copied. The stat calls come first so that st_dev is read after both succeeded.
  if (::stat(rig.env.work.c_str(), &work) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      work.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path target_dir =
      fs::path("/dev/shm") / ("kavro-compose-" + std::to_string(::getpid()));
  // Neither folder level exists yet, so render_to has to create both.
  const fs::path target = target_dir / "deep" / "film.mp4";
  auto r = runtime::block_on(render_to(rig.services, still_film(rig.blue, 1), target));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(fs::is_regular_file(target));
  // This film keeps the 320×320 of its source picture; the 720p size belongs to the composition's
  // parameters.
  EXPECT_EQ(probe_values(target, "stream=width,height"), "320\n320\n");
  std::vector<jobs::ListedFile> left;
  jobs::walk_files(rig.env.work, left);
  EXPECT_TRUE(left.empty());  // the film left the work folder
  // Counts the entries in the target's folder; the single one allowed is the film itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);  // and no temporary copy stayed beside it
  std::error_code ec;
  // The folder lies outside the Rig's temporary one and has to be removed by hand. The error-code
  // form keeps a failed removal from throwing.
  fs::remove_all(target_dir, ec);
}

}  // namespace
}  // namespace kavro_desktop::template_::compose
