// A 30 s 1080x1920 film of six clips with transitions, rendered by
// kavro_render::render, against a plain ffmpeg encode of the same frames with
// the same encoder settings. The second benchmark reports the ratio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kavro_render/caption/mod.h"
#include "kavro_render/catalog.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"

namespace {

namespace fs = std::filesystem;

// The build lays ffmpeg out beside the bench folder of the build tree.
std::string ffmpeg() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path built = exe.parent_path().parent_path() / "resources" / "ffmpeg" / "ffmpeg";
  return !ec && fs::exists(built) ? built.string() : "ffmpeg";
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

struct Fixture {
  fs::path dir;
  std::vector<fs::path> clips;
  fs::path film;
  double render_secs = 0;

  Fixture() {
    dir = fs::temp_directory_path() / ("kavro-render-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const char* sources[] = {"testsrc2", "smptehdbars", "mandelbrot",
                             "testsrc",  "rgbtestsrc",  "cellauto"};
    for (int i = 0; i < 6; ++i) {
      auto p = dir / ("clip" + std::to_string(i) + ".mp4");
      sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i " + sources[i] +
         "=s=1080x1920:r=30 -t 6 -c:v libx264 -preset ultrafast -crf 18 " + p.string());
      clips.push_back(p);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Folders of the fixture; the software encoder, as on any machine.
kavro_render::Env bench_env(const Fixture& f) {
  kavro_render::Env env;
  env.ffmpeg = ffmpeg();
  env.fonts = f.dir / "fonts";
  env.sounds = f.dir / "sounds";
  env.music = f.dir / "music";
  env.films = f.dir / "films";
  env.work = f.dir / "work";
  ::setenv("KAVRO_RENDER_ENCODER", "libx264", 1);
  return env;
}

kavro_render::spec::RenderSpec film_spec() {
  kavro_render::spec::RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  s.fps = 30;
  const char* transitions[] = {"dissolve", "fade", "slideleft", "flash", "whip_right", "cut"};
  for (int i = 0; i < 6; ++i) {
    kavro_render::spec::Clip c;
    c.url = fixture().clips[i].string();
    c.duration = 5;
    c.transition_out = transitions[i];
    s.clips.push_back(c);
  }
  return s;
}

void BM_RenderFilm(benchmark::State& state) {
  auto& f = fixture();
  const auto env = bench_env(f);
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    auto t0 = std::chrono::steady_clock::now();
    auto r = kavro_render::render(film_spec(), env, cancel, [](std::string_view, float) {});
    f.render_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().chain().c_str());
      break;
    }
    f.film = r->path;
  }
}
BENCHMARK(BM_RenderFilm)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same 900 frames encoded once by a plain ffmpeg run with the encoder
// arguments the renderer uses.
void BM_PlainEncode(benchmark::State& state) {
  auto& f = fixture();
  if (f.film.empty()) {
    state.SkipWithError("no rendered film");
    return;
  }
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    sh(ffmpeg() + " -hide_banner -loglevel error -y -i " + f.film.string() +
       " -c:v libx264 -preset veryfast -crf 20 -profile:v high -pix_fmt yuv420p -g 60 -r 30 "
       "-c:a aac -b:a 160k -ar 48000 " +
       (f.dir / "plain.mp4").string());
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["render_s"] = f.render_secs;
  state.counters["plain_s"] = secs;
  state.counters["ratio"] = secs > 0 ? f.render_secs / secs : 0;
  std::printf("render %.2f s, plain encode %.2f s, ratio %.2f (target <= 1.3)\n", f.render_secs,
              secs, secs > 0 ? f.render_secs / secs : 0);
}
BENCHMARK(BM_PlainEncode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ---- the cost of captions ----

// The build's fonts, beside the bench folder of the build tree.
fs::path built_fonts() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "resources" / "fonts";
}

// Wall and CPU seconds (this process and its children) of one render.
struct Cost {
  double wall = 0, cpu = 0;
};

double cpu_now() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
             u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// A 10 s 1080x1920 film; with captions, a two-line subtitle on every frame.
kavro_render::spec::RenderSpec caption_film(bool captions) {
  kavro_render::spec::RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  s.fps = 30;
  kavro_render::spec::Clip c;
  c.url = fixture().clips[0].string();
  c.duration = 5;
  kavro_render::spec::Clip d = c;
  d.url = fixture().clips[1].string();
  s.clips = {c, d};
  if (captions)
    for (int i = 0; i < 5; ++i) {
      kavro_render::spec::CaptionItem cap;
      cap.text = "这是一句足够长的字幕，它在竖屏画面里要折成两行才能放得下，第" +
                 std::to_string(i + 1) + "句";
      cap.start = 2.0 * i;
      cap.end = 2.0 * (i + 1);
      s.captions.push_back(cap);
    }
  return s;
}

Cost render_cost(bool captions) {
  auto& f = fixture();
  auto env = bench_env(f);
  env.fonts = built_fonts();
  std::atomic<bool> cancel{false};
  const double cpu0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kavro_render::render(caption_film(captions), env, cancel, [](std::string_view, float) {});
  Cost c;
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.cpu = cpu_now() - cpu0;
  if (!r.ok()) std::fprintf(stderr, "render failed: %s\n", r.error().chain().c_str());
  std::error_code ec;
  if (r.ok()) fs::remove(r->path, ec);
  return c;
}

// Captions against the same film without them, in one run: the share of the
// render's wall and CPU time spent on captions (target: at most 20 % added),
// and how many caption frames one thread draws per second.
void BM_CaptionCost(benchmark::State& state) {
  Cost with, without;
  for (auto _ : state) {
    without = render_cost(false);
    with = render_cost(true);
  }
  auto fonts = kavro_render::caption::fonts::FontLib::open(built_fonts(),
                                                           kavro_render::catalog::fonts());
  auto spec = caption_film(true);
  auto look = kavro_render::caption::pack::Look::make(spec.pack, spec.accent, spec.motion, spec.font);
  auto captions = kavro_render::caption::CaptionRenderer::prepare(spec.captions, fonts, 1080, 1920,
                                                                  30, look);
  const auto area = captions.extent(300);
  std::vector<std::uint8_t> frame(std::size_t{area.width} * area.height * 4);
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < 300; ++k) {
    std::fill(frame.begin(), frame.end(), 0);
    captions.render_in(frame, area, k / 30.0);
  }
  const double draw = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double wall_share = with.wall > 0 ? (with.wall - without.wall) / with.wall : 0;
  state.counters["frames_per_s"] = 300 / draw;
  state.counters["wall_added"] = without.wall > 0 ? with.wall / without.wall - 1 : 0;
  state.counters["cpu_added"] = without.cpu > 0 ? with.cpu / without.cpu - 1 : 0;
  std::printf(
      "captions: %.0f frames drawn per second on one thread (area %ux%u of 1080x1920); render "
      "%.2f s wall / %.2f s CPU with captions, %.2f s / %.2f s without: captions take %.0f %% of "
      "the wall time, add %.0f %% wall and %.0f %% CPU (target <= 20 %%)\n",
      300 / draw, area.width, area.height, with.wall, with.cpu, without.wall, without.cpu,
      wall_share * 100, (with.wall / without.wall - 1) * 100, (with.cpu / without.cpu - 1) * 100);
}
BENCHMARK(BM_CaptionCost)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ---- many short clips ----

// The peak resident size (VmHWM) of a process in bytes, 0 when gone.
long long peak_bytes(const std::string& pid) {
  std::FILE* f = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// The largest peak of the ffmpeg children of this process seen so far.
long long ffmpeg_children_peak(long long seen) {
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[512] = {0};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string stat(buf, n);
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
    char state = 0;
    long long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %lld", &state, &ppid) == 2 &&
        std::to_string(ppid) == me)
      seen = std::max(seen, peak_bytes(pid));
  }
  return seen;
}

// A 720x1280 film of N clips of 0.1 s (two sources in turn, a cross-fade at
// every third boundary): the peak memory of the final encode's ffmpeg, or
// the refusal above the clip limit.
void BM_ManyClipsPeakMemory(benchmark::State& state) {
  auto& f = fixture();
  const auto n = static_cast<std::size_t>(state.range(0));
  kavro_render::spec::RenderSpec s;
  s.width = 720;
  s.height = 1280;
  s.fps = 30;
  for (std::size_t i = 0; i < n; ++i) {
    kavro_render::spec::Clip c;
    c.url = f.clips[i % 2].string();
    c.duration = 0.1;
    if (i % 3 == 0) c.transition_out = "dissolve";
    s.clips.push_back(c);
  }
  const auto env = bench_env(f);
  for (auto _ : state) {
    std::atomic<bool> cancel{false}, done{false};
    std::atomic<long long> peak{0};
    std::thread watch([&] {
      while (!done) {
        peak = ffmpeg_children_peak(peak);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    done = true;
    watch.join();
    if (!r.ok()) {
      std::printf("%zu clips: %s\n", n, r.error().chain().c_str());
      state.counters["peak_MB"] = 0;
      continue;
    }
    state.counters["peak_MB"] = static_cast<double>(peak.load()) / (1 << 20);
    std::printf("%zu clips: ffmpeg peak %.0f MB\n", n, static_cast<double>(peak.load()) / (1 << 20));
    std::error_code ec;
    fs::remove(r->path, ec);
  }
}
BENCHMARK(BM_ManyClipsPeakMemory)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
