// Motion-graphics capture speed: frames captured and encoded into a film per
// second for a 720x1280 and a 1080x1920 page, against a plain loop of seek
// and snapshot on the same page (no encoding). Needs a display (xvfb-run).
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kavro_desktop/offscreen.h"
#include "kavro_desktop/platform.h"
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
  double capture_fps = 0;  // seek, snapshot, JPEG and encode
  double jpeg_fps = 0;     // seek, snapshot and JPEG, without the encode
  double plain_fps = 0;    // seek and snapshot alone
};

Result measure(const fs::path& dir, int w, int h, std::uint64_t frames) {
  const fs::path folder = dir / fmt::format("page{}x{}", w, h);
  fs::create_directories(folder);
  {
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

  auto report = mg::open_page(browser, prepared, script, w, h, cancel);
  if (report.ok()) {
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < frames; ++i) {
      auto seek = browser.eval(fmt::format("__kvSeek({:.6f}); ''", i / 30.0), 10, cancel);
      auto shot = browser.snapshot(w, h, cancel);
      if (!seek.ok() || !shot.ok()) break;
    }
    out.plain_fps = frames / std::chrono::duration<double>(Clock::now() - t0).count();
  } else {
    std::fprintf(stderr, "%s\n", report.error().chain().c_str());
  }
  browser.close_page();

  {
    const auto t0 = Clock::now();
    mg::FrameSink drop = [](std::uint64_t, std::string_view) -> kavro_base::Result<void> {
      return {};
    };
    auto r = mg::capture(browser, prepared, script, w, h, 30, frames, false, cancel, drop);
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    out.jpeg_fps = frames / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  const auto t0 = Clock::now();
  auto made = mg::capture_film(browser, prepared, script, w, h, 30, frames, false, ffmpeg(),
                               dir / fmt::format("film{}x{}.mp4", w, h), cancel, {});
  if (!made.ok()) std::fprintf(stderr, "%s\n", made.error().chain().c_str());
  out.capture_fps = frames / std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "mg_bench needs a display (run it under xvfb-run)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavro-mg-bench-{}", ::getpid());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    for (auto [w, h] : {std::pair{720, 1280}, {1080, 1920}}) {
      auto r = measure(dir, w, h, 150);
      std::printf(
          "%dx%d: capture and encode %.1f frames/s, seek and snapshot alone %.1f frames/s"
          " (%.0f %%); without the encode %.1f frames/s\n",
          w, h, r.capture_fps, r.plain_fps, 100 * r.capture_fps / r.plain_fps, r.jpeg_fps);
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
