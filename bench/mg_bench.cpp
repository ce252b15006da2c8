// Motion-graphics capture speed: frames captured and encoded into a film per
// second for a 720x1280 and a 1080x1920 page, against a plain loop of seek
// and snapshot on the same page (no encoding), in interleaved rounds on a
// shared machine. Needs a display (xvfb-run).
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kavro_desktop/platform/offscreen.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_render/mg/mod.h"

namespace {

namespace fs = std::filesystem;
namespace mg = kavro_render::mg;
using Clock = std::chrono::steady_clock;

std::string ffmpeg() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path built = exe.parent_path().parent_path() / "resources" / "ffmpeg" / "ffmpeg";
  return !ec && fs::exists(built) ? built.string() : "ffmpeg";
}

// A page of text, shapes and gradients moving on an animation timeline.
std::string page(int w, int h) {
  std::string items;
  for (int i = 0; i < 24; ++i)
    items += fmt::format(
        "<div class=\"c\" style=\"left:{}px;top:{}px;background:hsl({},70%,55%)\">第 {} 项</div>",
        (i % 4) * w / 4, (i / 4) * h / 6, i * 15, i + 1);
  return fmt::format(R"(<!doctype html><html><head><script src="gsap.min.js"></script><style>
body{{margin:0;width:{0}px;height:{1}px;overflow:hidden;
background:linear-gradient(160deg,#123,#468 60%,#fc8)}}
.c{{position:absolute;width:{2}px;height:{3}px;border-radius:24px;color:#fff;
font:bold 40px sans-serif;display:flex;align-items:center;justify-content:center;
box-shadow:0 8px 24px rgba(0,0,0,.4)}}
h1{{position:absolute;left:0;right:0;top:45%;text-align:center;color:#fff;font:bold 96px sans-serif}}
</style></head><body><div id="stage">{4}<h1 id="t">标题动画</h1></div><script>
const tl = gsap.timeline({{paused: true}});
tl.from('.c', {{scale: 0.2, opacity: 0, rotation: 90, duration: 1.5, stagger: 0.05}})
  .to('#t', {{y: -200, scale: 1.4, duration: 1.5}}, 0.5);
window.__timeline = tl;
</script></body></html>)",
                     w, h, w / 4 - 20, h / 6 - 20, items);
}

struct Result {
  double capture_fps = 0;  // the film: seek, snapshot, raw frames into ffmpeg's encode
  double drop_fps = 0;     // the same capture with a sink that drops the frames
  double plain_fps = 0;    // seek and snapshot alone
  double open_secs = 0;    // opening and readying the page, part of all three
};

double fps_of(std::uint64_t frames, Clock::time_point t0) {
  return frames / std::chrono::duration<double>(Clock::now() - t0).count();
}

// One round: the three loops on the same page, each timed from opening the
// page to closing it, so that all three pay the same page start.
Result measure(const fs::path& dir, int w, int h, std::uint64_t frames) {
  const fs::path folder = dir / fmt::format("page{}x{}", w, h);
  if (!fs::exists(folder / "prepared")) {
    fs::create_directories(folder);
    std::ofstream(folder / "index.html") << page(w, h);
    // The page libraries as a render lays them out.
    kavro_render::spec::Clip clip;
    clip.url = (folder / "index.html").string();
    std::atomic<bool> cancel{false};
    auto prepared = mg::prepare_page(clip, dir / "no-fonts", folder / "prepared",
                                     {ffmpeg(), &cancel, frames, 30, static_cast<std::uint32_t>(w),
                                      static_cast<std::uint32_t>(h)});
    if (!prepared.ok()) std::fprintf(stderr, "%s\n", prepared.error().chain().c_str());
  }
  const fs::path prepared = folder / "prepared";
  const auto script = mg::ready_js({}, 30);
  auto& browser = kavro_desktop::offscreen::browser();
  std::atomic<bool> cancel{false};
  Result out;

  {
    const auto t0 = Clock::now();
    auto report = mg::open_page(browser, prepared, script, w, h, cancel);
    out.open_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (report.ok()) {
      for (std::uint64_t i = 0; i < frames; ++i) {
        auto seek = browser.eval(fmt::format("__kvSeek({:.6f}); ''", i / 30.0), 10, cancel);
        auto shot = browser.snapshot(w, h, cancel);
        if (!seek.ok() || !shot.ok()) break;
      }
    } else {
      std::fprintf(stderr, "%s\n", report.error().chain().c_str());
    }
    browser.close_page();
    out.plain_fps = fps_of(frames, t0);
  }
  {
    const auto t0 = Clock::now();
    mg::PictureSink drop = [](std::uint64_t, const mg::Snapshot&) -> kavro_base::Result<void> {
      return {};
    };
    auto r =
        mg::capture_pictures(browser, prepared, script, w, h, 30, frames, false, cancel, drop);
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    out.drop_fps = fps_of(frames, t0);
  }
  {
    const auto t0 = Clock::now();
    auto made = mg::capture_film(browser, prepared, script, w, h, 30, frames, false, ffmpeg(),
                                 dir / fmt::format("film{}x{}.mp4", w, h), cancel, {});
    if (!made.ok()) std::fprintf(stderr, "%s\n", made.error().chain().c_str());
    out.capture_fps = fps_of(frames, t0);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// Usage: kavro_mg_bench [rounds] [frames]  (defaults 5 and 120)
int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "mg_bench needs a display (run it under xvfb-run)\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::uint64_t frames = argc > 2 ? std::max(10, std::atoi(argv[2])) : 120;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavro-mg-bench-{}", ::getpid());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    for (auto [w, h] : {std::pair{720, 1280}, {1080, 1920}}) {
      std::vector<double> ratio, capture, drop, plain, open;
      for (int r = 0; r < rounds; ++r) {
        auto m = measure(dir, w, h, frames);
        ratio.push_back(m.capture_fps / m.plain_fps);
        capture.push_back(m.capture_fps);
        drop.push_back(m.drop_fps);
        plain.push_back(m.plain_fps);
        open.push_back(m.open_secs);
        std::printf("  %dx%d round %d: film %.1f, capture alone %.1f, seek and snapshot %.1f "
                    "frames/s; ratio %.2f\n",
                    w, h, r + 1, m.capture_fps, m.drop_fps, m.plain_fps, ratio.back());
        std::fflush(stdout);
      }
      std::printf(
          "%dx%d (%d rounds of %llu frames, medians): film %.1f frames/s, capture without the "
          "encode %.1f, seek and snapshot alone %.1f; page start %.2f s.\n"
          "  capture / bare snapshot loop: median %.2f, min %.2f, max %.2f (goal >= 0.90)\n",
          w, h, rounds, static_cast<unsigned long long>(frames), median(capture), median(drop),
          median(plain), median(open), median(ratio),
          *std::min_element(ratio.begin(), ratio.end()),
          *std::max_element(ratio.begin(), ratio.end()));
      std::fflush(stdout);
    }
    kavro_desktop::platform::post_to_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
