// A 30 s 1080x1920 film of six clips with transitions, rendered by
// kavro_render::render, against a plain ffmpeg encode of the same frames with
// the same encoder settings. The second benchmark reports the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
  kavro_render::Env env;
  env.ffmpeg = ffmpeg();
  env.fonts = f.dir / "fonts";
  env.sounds = f.dir / "sounds";
  env.music = f.dir / "music";
  env.films = f.dir / "films";
  env.work = f.dir / "work";
  ::setenv("KAVRO_RENDER_ENCODER", "libx264", 1);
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

}  // namespace
