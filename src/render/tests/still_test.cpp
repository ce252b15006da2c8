#include "kavro_render/still.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/format.h>
#include <sched.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_render/compose.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace still = kavro_render::still;
namespace compose = kavro_render::compose;
using kavro_render::spec::Clip;
using kavro_render::spec::Motion;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;

Clip image(std::optional<std::string> motion, std::vector<double> punch = {}) {
  Clip c;
  c.type = "image";
  c.motion = std::move(motion);
  c.punch = std::move(punch);
  c.duration = 5;
  return c;
}

TEST(Still, Needs) {
  struct Case {
    const char* name;
    Clip clip;
    bool want;
  } cases[] = {
      {"no motion", image(std::nullopt), false},
      {"motion none", image("none"), false},
      {"push in", image("push_in"), true},
      {"one punch", image(std::nullopt, {1}), true},
      {"punch outside the clip", image(std::nullopt, {7}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(still::needs(c.clip), c.want);
  }
  Clip video = image("push_in");
  video.type = "video";
  EXPECT_FALSE(still::needs(video));
}

TEST(Still, SourceSize) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(still::source_size(image("push_in", {1}), 1080, 1920), (P{1306, 2322}));
  EXPECT_EQ(still::source_size(image("push_in"), 1080, 1920), (P{1208, 2150}));
  EXPECT_EQ(still::source_size(image(std::nullopt, {1}), 1080, 1920), (P{1166, 2072}));
  EXPECT_EQ(still::source_size(image(std::nullopt), 1, 1), (P{2, 2}));
}

TEST(Still, Views) {
  EXPECT_DOUBLE_EQ(still::view_at(Motion::PushIn, {}, 0, 1, 30).zoom, 1);  // p = 0
  EXPECT_DOUBLE_EQ(still::view_at(Motion::PushIn, {}, 1, 2, 30).zoom, 1.12);
  EXPECT_DOUBLE_EQ(still::view_at(Motion::PushIn, {}, 89, 90, 30).zoom, 1.12);
  EXPECT_DOUBLE_EQ(still::view_at(Motion::PullOut, {}, 0, 90, 30).zoom, 1.12);
  EXPECT_DOUBLE_EQ(still::view_at(Motion::PullOut, {}, 89, 90, 30).zoom, 1);
  auto left0 = still::view_at(Motion::PanLeft, {}, 0, 90, 30);
  auto left1 = still::view_at(Motion::PanLeft, {}, 89, 90, 30);
  EXPECT_NEAR(left0.ox, 1 - 1 / 1.12, 1e-12);
  EXPECT_NEAR(left1.ox, 0, 1e-12);
  EXPECT_NEAR(left0.oy, 0.5 * (1 - 1 / 1.12), 1e-12);
  // A punch-in at 1 s peaks 0.12 s later at +8 %.
  EXPECT_NEAR(still::view_at(Motion::None, {1}, 28, 300, 25).zoom, 1.08, 1e-9);
  EXPECT_NEAR(still::view_at(Motion::None, {1}, 40, 300, 25).zoom, 1, 1e-9);  // over by 1.37 s
  EXPECT_DOUBLE_EQ(still::view_at(Motion::None, {1}, 0, 300, 30).zoom, 1);
}

TEST(Still, RendersMovingPicture) {
  TempDir dir;
  auto pic = dir.path() / "p.png";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240", "-frames:v", "1", pic.string()}),
            0);
  std::atomic<bool> cancel{false};
  auto r = still::render_clip(image("push_in", {0.5}), pic, 2, 160, 120, 30, 45, ffmpeg_path(),
                              dir.path(), cancel);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r.value(), dir.path() / "still2.mp4");
  EXPECT_EQ(kavro_render::test::probe_frames(r->string()), 45);
}

TEST(Still, Failures) {
  TempDir dir;
  auto bad = dir.path() / "bad.png";
  std::ofstream(bad) << "not a picture";
  std::atomic<bool> cancel{false};
  auto zero = still::render_clip(image("push_in"), bad, 0, 64, 64, 30, 0, ffmpeg_path(), dir.path(),
                                 cancel);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().chain(), "图片段帧数为 0");
  auto corrupt = still::render_clip(image("push_in"), bad, 0, 64, 64, 30, 10, ffmpeg_path(),
                                    dir.path(), cancel);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_TRUE(corrupt.error().chain().starts_with("读图失败：")) << corrupt.error().chain();
  EXPECT_GT(corrupt.error().chain().size(), std::string("读图失败：").size());
  // An ffmpeg that cannot be started is named, with why, in the user's words.
  const auto missing = (dir.path() / "no-ffmpeg").string();
  auto unstarted =
      still::render_clip(image("push_in"), bad, 0, 64, 64, 30, 10, missing, dir.path(), cancel);
  ASSERT_FALSE(unstarted.ok());
  EXPECT_EQ(unstarted.error().chain(), "启动 ffmpeg 失败：" + missing + ": 找不到程序");

  auto pic = dir.path() / "p.png";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240", "-frames:v", "1", pic.string()}),
            0);
  // Cancelled once the clip's encode runs (the ffmpeg reading the frames
  // from its standard input), far from its 18,000th frame.
  auto encoding = [] {
    for (const pid_t pid : kavro_render::test::children(::getpid(), "ffmpeg")) {
      std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string args((std::istreambuf_iterator<char>(f)), {});
      if (args.find(std::string("\0-i\0-\0", 6)) != std::string::npos) return true;
    }
    return false;
  };
  std::atomic<bool> ended{false}, encoded{false};
  std::thread stopper([&] {
    while (!ended && !encoding()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    encoded = !ended;
    cancel = true;
  });
  auto cancelled = still::render_clip(image("pan_left"), pic, 0, 1280, 720, 30, 30 * 600,
                                      ffmpeg_path(), dir.path(), cancel);
  ended = true;
  stopper.join();
  ASSERT_TRUE(encoded);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().chain(), "第 1 段图片运镜失败: 已取消");
}

// An ffmpeg that starts but does not run is named, in its own words, when
// the picture is read: never the picture, as for one that cannot be read.
TEST(Still, FfmpegThatDoesNotRunIsNamed) {
  TempDir dir;
  const auto pic = dir.path() / "p.png";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1", pic.string()}),
            0);
  std::atomic<bool> cancel{false};
  for (const auto& c : kavro_render::test::broken_ffmpegs(dir.path())) {
    SCOPED_TRACE(c.name);
    auto r =
        still::render_clip(image("push_in"), pic, 0, 64, 64, 30, 10, c.program, dir.path(), cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.says);
  }
}

// The feed writes every frame in order, the one blank frame where nothing is
// drawn, and names the pool's threads.
TEST(FrameFeed, OrderBlanksAndThreadNames) {
  TempDir dir;
  auto out = dir.path() / "frames.raw";
  auto script = dir.path() / "sink.sh";
  std::ofstream(script) << "#!/bin/sh\ncat > " << kavro_render::test::quote(out.string()) << "\n";
  fs::permissions(script, fs::perms::owner_all);
  std::atomic<bool> cancel{false};
  const std::uint64_t total = 100;
  // A frame waits (a bounded while) until a pool thread has drawn one, so that
  // the workers get to join however busy the machine is.
  std::atomic<bool> pool_drew{false}, elsewhere{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto draw = [&](std::uint64_t k) -> std::optional<std::vector<std::uint8_t>> {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    if (std::string_view(name).starts_with("kv-render-"))
      pool_drew = true;
    else
      elsewhere = true;
    while (!pool_drew && compose::pool::thread_count() > 1 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (k % 3 == 0) return std::nullopt;
    return std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(k));
  };
  kavro_render::ffmpeg::Run run;
  run.program = script.string();
  auto r = std::move(run).exec(compose::feed_frames(draw, cancel, total, 8));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), total * 8);
  for (std::uint64_t k = 0; k < total; ++k)
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[k * 8]), k % 3 == 0 ? 0 : k) << k;

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("kv-render-")) names.insert(name);
  }
  // Only the pool draws (the producer waits), and its threads are numbered
  // from 0 up to one fewer than the processors. With one processor there is
  // no pool: the producer draws.
  if (kavro_base::runtime::processors_allowed() < 2) {
    EXPECT_FALSE(pool_drew);
    EXPECT_TRUE(names.empty());
    return;
  }
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(names.count("kv-render-0"));
  EXPECT_LE(names.size(), compose::pool::thread_count());
  for (const auto& n : names)
    EXPECT_LT(std::stoul(n.substr(std::string_view("kv-render-").size())),
              compose::pool::thread_count())
        << n;
}

// On one processor the task scheduler allows no worker thread: the feed and
// a whole film (pictures in motion and captions, both drawn frame by frame)
// are made there without asking it for one, so it prints no warning. The
// tests run again in a process of this program kept to one processor.
TEST(FrameFeed, OneProcessorDrawsWithoutWorkers) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = kavro_render::test::capture(
      fmt::format("taskset -c {} {} --gtest_filter='FrameFeed.OrderBlanksAndThreadNames:"
                  "ComposeRender.FullFilm' 2>&1; echo \"exit $?\"",
                  cpu, kavro_render::test::quote(self)));
  EXPECT_TRUE(out.find("[  PASSED  ] 2 tests.") != std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
  EXPECT_EQ(out.find("TBB Warning"), std::string::npos) << out;
}

TEST(FrameFeed, PoolSizesByProcessorCount) {
  using S = compose::pool::Sizes;
  struct Case {
    long processors;
    S want;
  } cases[] = {{0, {1, 4, 8}},  {-1, {1, 4, 8}},  {1, {1, 4, 8}},
               {2, {1, 4, 8}},  {3, {2, 4, 8}},   {8, {7, 14, 28}}, {16, {15, 30, 60}}};
  for (const auto& c : cases) EXPECT_EQ(compose::pool::sizes(c.processors), c.want) << c.processors;
}

TEST(FrameFeed, CancelledFeedIsCancelled) {
  TempDir dir;
  auto script = dir.path() / "slow.sh";
  std::ofstream(script) << "#!/bin/sh\nexec cat > /dev/null\n";
  fs::permissions(script, fs::perms::owner_all);
  std::atomic<bool> cancel{false};
  std::atomic<int> drawn{0};
  auto draw = [&](std::uint64_t) -> std::optional<std::vector<std::uint8_t>> {
    if (++drawn > 50) cancel = true;
    return std::vector<std::uint8_t>(1024, 1);
  };
  kavro_render::ffmpeg::Run run;
  run.program = script.string();
  run.cancel = &cancel;
  auto r = std::move(run).exec(compose::feed_frames(draw, cancel, 1'000'000, 1024));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "已取消");
}

}  // namespace
