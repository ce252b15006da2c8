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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kavro_base/log.h"
#include "kavro_render/caption/mod.h"
#include "kavro_render/catalog.h"
#include "kavro_render/lib.h"
#include "kavro_render/proc.h"
#include "kavro_render/spec.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;

// The build lays ffmpeg out beside the bench folder of the build tree.
// The ffmpeg the benchmarks render with: KAVRO_TEST_FFMPEG when set (to
// measure another version), else the one the build links into its resources.
std::string ffmpeg() {
  if (const char* other = std::getenv("KAVRO_TEST_FFMPEG"); other && *other) return other;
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

  // KAVRO_BENCH_MEDIA names a folder whose media are kept for the next
  // process (made once; a film's first render in a fresh process measured
  // without making them again), else they are made in a folder of this
  // process, removed at its end.
  const char* kept = std::getenv("KAVRO_BENCH_MEDIA");
  Fixture() {
    dir = kept && *kept ? fs::path(kept)
                        : fs::temp_directory_path() /
                              ("kavro-render-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const char* sources[] = {"testsrc2", "smptehdbars", "mandelbrot",
                             "testsrc",  "rgbtestsrc",  "cellauto"};
    for (int i = 0; i < 6; ++i) {
      auto p = dir / ("clip" + std::to_string(i) + ".mp4");
      if (!fs::exists(p))
        sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i " + sources[i] +
           "=s=1080x1920:r=30 -t 6 -c:v libx264 -preset ultrafast -crf 18 " + p.string());
      clips.push_back(p);
    }
  }
  ~Fixture() {
    std::error_code ec;
    if (!(kept && *kept)) fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Folders of the fixture; the software encoder, as on any machine.
kavro_render::Env bench_env(const fs::path& dir) {
  kavro_render::Env env;
  env.ffmpeg = ffmpeg();
  env.fonts = dir / "fonts";
  env.sounds = dir / "sounds";
  env.music = dir / "music";
  env.films = dir / "films";
  env.work = dir / "work";
  ::setenv("KAVRO_RENDER_ENCODER", "libx264", 1);
  return env;
}
kavro_render::Env bench_env(const Fixture& f) {
  return bench_env(f.dir);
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

// The film of the caption figure: 30 s at 1080x1920 of six clips; with
// captions, a title over the opening and ten two-line subtitles.
kavro_render::spec::RenderSpec caption_film(bool captions) {
  kavro_render::spec::RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  s.fps = 30;
  for (int i = 0; i < 6; ++i) {
    kavro_render::spec::Clip c;
    c.url = fixture().clips[i].string();
    c.duration = 5;
    s.clips.push_back(c);
  }
  if (captions) {
    kavro_render::spec::CaptionItem title;
    title.text = "三十秒看懂今天的新品";
    title.role = "title";
    title.start = 0;
    title.end = 3;
    s.captions.push_back(title);
    for (int i = 0; i < 10; ++i) {
      kavro_render::spec::CaptionItem cap;
      cap.text = "这是一句足够长的字幕，它在竖屏画面里要折成两行才能放得下，第" +
                 std::to_string(i + 1) + "句";
      cap.start = 3.0 * i + 0.2;
      cap.end = 3.0 * (i + 1) - 0.2;
      s.captions.push_back(cap);
    }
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

// Runs of a figure measured on a shared machine: KAVRO_BENCH_RUNS (default 3).
int bench_runs() {
  const char* v = std::getenv("KAVRO_BENCH_RUNS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}

double min_of(std::vector<double> xs) {
  return xs.empty() ? 0 : *std::min_element(xs.begin(), xs.end());
}
double median_of(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const std::size_t m = xs.size() / 2;
  return xs.size() % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

// Captions against the same film without them, in interleaved pairs: the
// wall and CPU time (this process and its children) the captions add, min
// and median over the pairs (goal: at most 20 % each), and how many caption
// frames one thread draws per second.
void BM_CaptionCost(benchmark::State& state) {
  std::vector<double> wall_added, cpu_added;
  for (auto _ : state) {
    for (int i = 0; i < bench_runs(); ++i) {
      const Cost without = render_cost(false);
      const Cost with = render_cost(true);
      wall_added.push_back(with.wall / without.wall - 1);
      cpu_added.push_back(with.cpu / without.cpu - 1);
      std::printf("  pair %d: %.2f s wall / %.2f s CPU with captions, %.2f s / %.2f s without\n",
                  i + 1, with.wall, with.cpu, without.wall, without.cpu);
    }
  }
  auto fonts = kavro_render::caption::fonts::FontLib::open(built_fonts(),
                                                           kavro_render::catalog::fonts());
  auto spec = caption_film(true);
  auto look = kavro_render::caption::pack::Look::make(spec.pack, spec.accent, spec.motion, spec.font);
  auto captions = kavro_render::caption::CaptionRenderer::prepare(spec.captions, fonts, 1080, 1920,
                                                                  30, look);
  const auto area = captions.extent(900);
  std::vector<std::uint8_t> frame(std::size_t{area.width} * area.height * 4);
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < 300; ++k) {
    std::fill(frame.begin(), frame.end(), 0);
    captions.render_in(frame, area, k / 30.0);
  }
  const double draw = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The picture the stream of changes carries: the strips stacked.
  std::uint32_t stacked = 0;
  const auto strips = captions.strips(900);
  for (const auto& s : strips) stacked += s.height;
  state.counters["frames_per_s"] = 300 / draw;
  state.counters["wall_added_min"] = min_of(wall_added);
  state.counters["wall_added_median"] = median_of(wall_added);
  state.counters["cpu_added_min"] = min_of(cpu_added);
  state.counters["cpu_added_median"] = median_of(cpu_added);
  std::printf(
      "captions on a 30 s 1080x1920 film (10 subtitles + title), %zu pairs: wall %+.0f / %+.0f %%, "
      "CPU %+.0f / %+.0f %% (min / median; goal <= +20 %% wall and CPU); %.0f caption frames "
      "drawn per second on one thread (area %ux%u; the stream's pictures %ux%u in %zu strips)\n",
      wall_added.size(), min_of(wall_added) * 100, median_of(wall_added) * 100,
      min_of(cpu_added) * 100, median_of(cpu_added) * 100, 300 / draw, area.width, area.height,
      area.width, stacked, strips.size());
}
BENCHMARK(BM_CaptionCost)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ---- the checks before the encode ----

// The seconds from the call to the start of the film's encoding ffmpeg run,
// where the render is cancelled; the render's error when it ends before.
kavro_base::Result<double> until_encode(const kavro_render::spec::RenderSpec& s,
                                        const kavro_render::Env& env) {
  std::atomic<bool> cancel{false};
  std::atomic<double> at{0};
  const auto t0 = std::chrono::steady_clock::now();
  kavro_base::log::set_sink([&](const kavro_base::log::Record& rec) {
    if (rec.message.starts_with("ffmpeg 开始") && !cancel.load()) {
      at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cancel = true;
    }
  });
  auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  kavro_base::log::set_sink({});
  if (at.load() == 0) return kavro_base::Error(r.ok() ? "no encode seen" : r.error().chain());
  return at.load();
}

// Three narration segments of `secs` each, `apart` seconds apart, and a
// supplied music track of 180 s (ducked under the narration, as by
// default), files named after `name`.
void narrate(kavro_render::spec::RenderSpec& s, const std::string& name, double secs,
             double apart) {
  auto& f = fixture();
  for (int k = 0; k < 3; ++k) {
    auto p = f.dir / (name + "-voice" + std::to_string(k) + ".m4a");
    if (!fs::exists(p))
      sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i sine=f=" +
         std::to_string(500 + 50 * k) + ":d=" + std::to_string(secs) + " -c:a aac " + p.string());
    kavro_render::spec::VoiceSeg v;
    v.url = p.string();
    v.start = apart * k;
    s.voice.push_back(v);
  }
  const auto track = f.dir / (name + "-track.m4a");
  if (!fs::exists(track))
    sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i sine=f=220:d=180 -c:a aac " +
       track.string());
  kavro_render::spec::Bgm bgm;
  bgm.url = track.string();
  s.bgm = bgm;
}

// A film of five clips with their own sound and two pictures, three
// narration segments and a supplied music track: the time from the call to
// the start of the encoding ffmpeg run (the render is cancelled there), min
// and median over the runs (goal: at most 1 s on 8 processors).
void BM_FilmProbes(benchmark::State& state) {
  auto& f = fixture();
  const fs::path picture = f.dir / "probe-picture.png";
  sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i smptebars=s=1080x1920 -frames:v 1 " +
     picture.string());
  kavro_render::spec::RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  s.fps = 30;
  for (int i = 0; i < 7; ++i) {
    kavro_render::spec::Clip c;
    c.duration = 4;
    if (i == 2 || i == 5) {
      c.url = picture.string();
      c.type = "image";
    } else {
      auto p = f.dir / ("probe-clip" + std::to_string(i) + ".mp4");
      sh(ffmpeg() +
         " -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1080x1920:r=30 -f "
         "lavfi -i sine=f=" +
         std::to_string(300 + 100 * i) +
         " -t 5 -c:v libx264 -preset ultrafast -c:a aac -shortest " + p.string());
      c.url = p.string();
    }
    s.clips.push_back(c);
  }
  narrate(s, "probe", 20, 9);
  const auto env = bench_env(f);
  std::vector<double> secs;
  for (auto _ : state) {
    for (int i = 0; i < bench_runs(); ++i) {
      auto took = until_encode(s, env);
      if (!took.ok()) {
        state.SkipWithError(took.error().chain().c_str());
        return;
      }
      secs.push_back(*took);
    }
  }
  state.counters["min_s"] = min_of(secs);
  state.counters["median_s"] = median_of(secs);
  std::printf(
      "before the encode starts (7 clips of which 2 pictures, 3 narration segments, a music "
      "track), %zu runs on %ld processors: %.2f / %.2f s (min / median; goal <= 1 s on 8)\n",
      secs.size(), ::sysconf(_SC_NPROCESSORS_ONLN), min_of(secs), median_of(secs));
}
BENCHMARK(BM_FilmProbes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The times before the encodes of films `a` and `b` start, over runs of the
// two in turn, added to `at_a` and `at_b`; false, with the benchmark
// skipped, when a render ended before its encode.
bool encode_starts_in_turn(benchmark::State& state, const kavro_render::spec::RenderSpec& a,
                           const kavro_render::spec::RenderSpec& b, const kavro_render::Env& env,
                           std::vector<double>& at_a, std::vector<double>& at_b) {
  for (auto _ : state) {
    for (int i = 0; i < bench_runs(); ++i) {
      auto ta = until_encode(a, env);
      auto tb = until_encode(b, env);
      if (!ta.ok() || !tb.ok()) {
        state.SkipWithError((ta.ok() ? tb : ta).error().chain().c_str());
        return false;
      }
      at_a.push_back(*ta);
      at_b.push_back(*tb);
    }
  }
  return true;
}

// The time before the encode starts of a film whose clips each start 0.5 s
// into their source, against the same film without starts: min and median
// over interleaved runs, printed under `label`.
void starts_against_none(benchmark::State& state, const kavro_render::spec::RenderSpec& plain,
                         const std::string& label) {
  auto& f = fixture();
  auto starting = plain;
  for (auto& c : starting.clips) c.in = 0.5;
  const auto env = bench_env(f);
  std::vector<double> with, without;
  if (!encode_starts_in_turn(state, starting, plain, env, with, without)) return;
  state.counters["with_min_s"] = min_of(with);
  state.counters["with_median_s"] = median_of(with);
  state.counters["without_min_s"] = min_of(without);
  state.counters["without_median_s"] = median_of(without);
  std::printf(
      "before the encode starts (%s), %zu runs on %ld processors: each starting at 0.5 s %.2f / "
      "%.2f s, without starts %.2f / %.2f s (min / median; goal <= 1 s)\n",
      label.c_str(), with.size(), ::sysconf(_SC_NPROCESSORS_ONLN), min_of(with),
      median_of(with), min_of(without), median_of(without));
}

// Ten 3 s clips of a 1080x1920 source, with or without their own sound.
kavro_render::spec::RenderSpec ten_clips(bool sound) {
  auto& f = fixture();
  kavro_render::spec::RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  s.fps = 30;
  for (int i = 0; i < 10; ++i) {
    auto p = f.dir / ((sound ? "start-clip" : "start-silent") + std::to_string(i) + ".mp4");
    if (!fs::exists(p))
      sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1080x1920:r=30" +
         (sound ? " -f lavfi -i sine=f=" + std::to_string(300 + 50 * i) + " -c:a aac" : "") +
         " -t 4 -c:v libx264 -preset ultrafast " + p.string());
    kavro_render::spec::Clip c;
    c.url = p.string();
    c.duration = 3;
    if (sound) c.audio_mode = "keep";
    s.clips.push_back(c);
  }
  return s;
}

// A film of ten clips with their own sound that each start 0.5 s into their
// source, against the same film without starts (goal: at most 1 s with
// starts, on an idle machine).
void BM_ClipStarts(benchmark::State& state) {
  starts_against_none(state, ten_clips(true), "10 clips with sound");
}
BENCHMARK(BM_ClipStarts)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same starts in a fuller film: ten clips without sound, three
// narration segments and a supplied music track ducked under them, so the
// start checks share the processors with the loudness passes and the
// track's check.
void BM_ClipStartsWithNarration(benchmark::State& state) {
  auto s = ten_clips(false);
  narrate(s, "starts", 10, 10);
  starts_against_none(state, s, "10 clips without sound, narration, a ducked track");
}
BENCHMARK(BM_ClipStartsWithNarration)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The checks of a plain film before its encode: the six 6 s clips of the
// caption figure without starts, three narration segments and a supplied
// music track ducked under them, with and without captions, in interleaved
// runs (goal: at most 0.5 s, 0.8 s with captions, on an idle machine). The
// first plain film is also given alone: it is the one that asks the ffmpeg
// what it is, as the first film of every process does (what an earlier
// process learned is kept in the user's cache folder: XDG_CACHE_HOME set to
// an empty folder shows the first film ever).
void BM_NarratedFilmChecks(benchmark::State& state) {
  auto& f = fixture();
  auto env = bench_env(f);
  env.fonts = built_fonts();
  auto plain = caption_film(false);
  auto captioned = caption_film(true);
  narrate(plain, "narrated", 10, 10);
  narrate(captioned, "narrated", 10, 10);
  std::vector<double> without, with;
  if (!encode_starts_in_turn(state, plain, captioned, env, without, with)) return;
  state.counters["min_s"] = min_of(without);
  state.counters["median_s"] = median_of(without);
  state.counters["captions_min_s"] = min_of(with);
  state.counters["captions_median_s"] = median_of(with);
  state.counters["first_s"] = without.front();
  std::printf(
      "before the encode starts (6 clips, 3 narration segments, a ducked track), %zu runs on %ld "
      "processors: %.2f / %.2f s, with captions %.2f / %.2f s (min / median; goal <= 0.5 s, "
      "0.8 s with captions); the process's first film %.2f s\n",
      without.size(), ::sysconf(_SC_NPROCESSORS_ONLN), min_of(without), median_of(without),
      min_of(with), median_of(with), without.front());
}
BENCHMARK(BM_NarratedFilmChecks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ---- many short clips ----

// Wall seconds per film second of each clip count, for the comparison.
std::map<std::size_t, double>& per_film_second() {
  static std::map<std::size_t, double> m;
  return m;
}

// Renders the film while sampling its children; prints and records the
// figures under `label`.
void render_measured(benchmark::State& state, const kavro_render::spec::RenderSpec& s,
                     const kavro_render::Env& env, const std::string& label) {
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    kavro_render::test::ChildMemory memory(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    memory.stop();
    if (!r.ok()) {
      state.SkipWithError(r.error().chain().c_str());
      break;
    }
    const double film = static_cast<double>(r->duration_ms) / 1000;
    const double sum_mb = static_cast<double>(memory.largest_sum()) / (1 << 20);
    const double peak_mb = static_cast<double>(memory.largest_peak()) / (1 << 20);
    state.counters["children_MB"] = sum_mb;
    state.counters["peak_MB"] = peak_mb;
    state.counters["wall_s"] = wall;
    state.counters["s_per_film_s"] = wall / film;
    per_film_second()[s.clips.size()] = wall / film;
    std::printf(
        "%s: %zu clips, %.1f s film in %.1f s (%.2f s per film second); children at most %.0f MB "
        "together, largest single peak %.0f MB (budget %.0f MB)\n",
        label.c_str(), s.clips.size(), film, wall, wall / film, sum_mb, peak_mb,
        static_cast<double>(env.memory_budget) / (1 << 20));
    std::error_code ec;
    fs::remove(r->path, ec);
  }
}

// A 720x1280 film of N clips of 0.1 s (two sources in turn, a cross-fade at
// every third boundary): memory and time; at 1,000 clips also the time per
// film second against 50 clips (target: within 1.2 times).
void BM_ManyClips(benchmark::State& state) {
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
  render_measured(state, s, bench_env(f), "many clips");
  const auto& m = per_film_second();
  if (n == 1000 && m.count(50) && m.count(1000)) {
    const double ratio = m.at(1000) / m.at(50);
    state.counters["vs_50"] = ratio;
    std::printf("time per film second, 1,000 clips against 50: %.2f (target <= 1.2)\n", ratio);
  }
}
BENCHMARK(BM_ManyClips)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The renderer tests' many-clip film at full size and count: 600 clips of
// 0.2 s at 1080x1920, video and picture in turn, a wipe at every third
// boundary, subtitles every 3 s and narration.
void BM_SixHundredClips(benchmark::State& state) {
  auto& f = fixture();
  const fs::path picture = f.dir / "picture.png", voice = f.dir / "voice.wav";
  sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i smptebars=s=1080x1920 -frames:v 1 " +
     picture.string());
  sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=20 " + voice.string());
  kavro_render::spec::RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  s.fps = 30;
  for (std::size_t i = 0; i < 600; ++i) {
    kavro_render::spec::Clip c;
    c.url = i % 2 == 0 ? f.clips[(i / 2) % f.clips.size()].string() : picture.string();
    c.type = i % 2 == 0 ? "video" : "image";
    c.duration = 0.2;
    if (i % 3 == 2) c.transition_out = "wipeleft";
    s.clips.push_back(c);
  }
  kavro_render::spec::VoiceSeg v;
  v.url = voice.string();
  v.start = 1;
  s.voice = {v};
  for (double t = 0.5; t + 1.5 < 120; t += 3) {
    kavro_render::spec::CaptionItem cap;
    cap.text = "第几句字幕在这里";
    cap.start = t;
    cap.end = t + 1.5;
    s.captions.push_back(cap);
  }
  auto env = bench_env(f);
  env.fonts = built_fonts();
  render_measured(state, s, env, "600 clips at 1080x1920");
}
BENCHMARK(BM_SixHundredClips)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ---- a render on a busy machine ----

// Processes at normal priority that keep every processor busy while they
// live, as other programs on a user's computer may: `per_processor` busy
// loops for each processor (none, one or two, say).
class BusyProcessors {
 public:
  explicit BusyProcessors(long per_processor) {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN) * per_processor;
    for (long i = 0; i < n; ++i) {
      auto cmd = kavro_render::proc::command("sh");
      cmd.args = {"-c", "while :; do :; done"};
      cmd.in = cmd.out = cmd.err = kavro_render::proc::Stdio::Null;
      if (auto child = kavro_render::proc::spawn_normal(cmd); child.ok())
        children_.push_back(child.release_value());
    }
  }
  ~BusyProcessors() {
    for (auto& child : children_) kavro_render::proc::kill(child);
  }
  BusyProcessors(const BusyProcessors&) = delete;
  BusyProcessors& operator=(const BusyProcessors&) = delete;
  std::size_t count() const { return children_.size(); }

 private:
  std::vector<kavro_render::proc::Child> children_;
};

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A 720x1280 film of 50 clips of 0.5 s (five sources with sound in turn, a
// cross-fade at every third boundary) rendered while busy processes at
// normal priority (the argument: none, one or two per processor) compete
// with the render's children, which run at nice 10: the render's wall time.
void BM_FiftyClipsOnBusyProcessors(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("kavro-busy-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* sources[] = {"testsrc2", "smptehdbars", "mandelbrot", "rgbtestsrc", "cellauto"};
  std::vector<std::string> media;
  for (int i = 0; i < 5; ++i) {
    auto p = dir / ("source" + std::to_string(i) + ".mp4");
    sh(ffmpeg() + " -hide_banner -loglevel error -y -f lavfi -i " + sources[i] +
       "=s=720x1280:r=30 -f lavfi -i sine=f=" + std::to_string(300 + 100 * i) +
       " -t 3 -c:v libx264 -preset ultrafast -c:a aac -shortest " + p.string());
    media.push_back(p.string());
  }
  kavro_render::spec::RenderSpec s;
  s.width = 720;
  s.height = 1280;
  s.fps = 30;
  for (std::size_t i = 0; i < 50; ++i) {
    kavro_render::spec::Clip c;
    c.url = media[i % media.size()];
    c.duration = 0.5;
    if (i % 3 == 0) c.transition_out = "dissolve";
    s.clips.push_back(c);
  }
  const auto env = bench_env(dir);
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    const double load_before = load_average();
    BusyProcessors busy(state.range(0));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double load_after = load_average();
    if (!r.ok()) {
      std::printf("50 clips of 0.5 s at 720x1280, %zu busy processes: failed after %.1f s: %s\n",
                  busy.count(), wall, r.error().chain().c_str());
      state.SkipWithError(r.error().chain().c_str());
      break;
    }
    state.counters["wall_s"] = wall;
    std::printf(
        "50 clips of 0.5 s at 720x1280 (%.1f s film), %zu busy processes at nice 0 on %ld "
        "processors: rendered in %.1f s (load average %.1f before, %.1f at the end)\n",
        static_cast<double>(r->duration_ms) / 1000, busy.count(), ::sysconf(_SC_NPROCESSORS_ONLN),
        wall, load_before, load_after);
    std::error_code ec;
    fs::remove(r->path, ec);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_FiftyClipsOnBusyProcessors)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
