// Motion-graphics capture speed: frames captured and encoded into a film per
// second for a 720x1280 and a 1080x1920 page, against a plain loop of seek
// and snapshot on the same page (no encoding), in interleaved rounds on a
// shared machine, with the time of each stage of a frame beside it. Needs a
// display (xvfb-run).
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

// The loops of a round, run in an order that turns from round to round so
// that none always runs first on a fresh page cache or last on a warm one.
enum Loop { Bare, Capture, Film, LOOPS };
constexpr const char* LOOP_NAMES[LOOPS] = {"bare", "capture", "film"};

// The processes whose page faults and processor time a loop counts: this
// one (the capture and the main thread that runs the web view), the page's
// web process, and the encoder.
enum Proc { Self, Web, Encoder, PROCS };
constexpr const char* PROC_NAMES[PROCS] = {"this process", "web process", "ffmpeg"};

// One process's counters, read from /proc/PID/stat.
struct Counters {
  double minflt = 0;   // minor page faults
  double cpu_ms = 0;   // user + system processor time
};

std::optional<std::pair<std::string, Counters>> read_stat(int pid, int* ppid = nullptr) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name is in parentheses and may hold spaces; the fields follow it.
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::string name = text.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;  // fields[0] is field 3 (the state)
  std::string field;
  for (char c : text.substr(close + 2))
    if (c == ' ') fields.push_back(std::move(field)), field.clear();
    else field += c;
  if (fields.size() < 13) return std::nullopt;
  if (ppid) *ppid = std::atoi(fields[1].c_str());
  static const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  Counters c;
  c.minflt = std::atof(fields[7].c_str());
  c.cpu_ms = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * tick_ms;
  return std::pair{std::move(name), c};
}

// Counts each process's page faults and processor time per captured frame:
// samples this process and its descendants every few milliseconds while a
// loop runs, over the frames alone (from the first seek's end to the last
// one's), so the page start is left out.
class FrameCounters {
 public:
  explicit FrameCounters(const mg::StageTimes& times)
      : times_(times), thread_([this] { run(); }) {}
  ~FrameCounters() { stop(); }

  // Per frame, for each process kind.
  std::array<Counters, PROCS> stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    std::array<Counters, PROCS> out{};
    const double frames = last_frames_ - first_frames_;
    if (frames <= 0) return out;
    for (const auto& [pid, seen] : seen_)
      if (seen.kind < PROCS) {
        out[seen.kind].minflt += (seen.last.minflt - seen.first.minflt) / frames;
        out[seen.kind].cpu_ms += (seen.last.cpu_ms - seen.first.cpu_ms) / frames;
      }
    return out;
  }

 private:
  struct Seen {
    Proc kind = PROCS;
    Counters first, last;
    bool started = false;
  };

  static Proc kind_of(const std::string& name) {
    if (name.rfind("WebKitWebProces", 0) == 0) return Web;
    if (name == "ffmpeg") return Encoder;
    return PROCS;
  }

  // This process's descendants, found by walking /proc.
  std::vector<int> descendants() {
    std::map<int, int> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      int ppid = 0;
      if (read_stat(std::atoi(name.c_str()), &ppid)) parent[std::atoi(name.c_str())] = ppid;
    }
    std::vector<int> out;
    const int self = ::getpid();
    for (const auto& [pid, ppid] : parent)
      for (int up = ppid, hops = 0; up > 1 && hops < 8; up = parent.count(up) ? parent[up] : 0, ++hops)
        if (up == self) {
          out.push_back(pid);
          break;
        }
    return out;
  }

  void sample(const std::vector<int>& pids, double frames) {
    auto note = [&](int pid, Proc kind, const Counters& c) {
      auto& seen = seen_[pid];
      seen.kind = kind;
      if (!seen.started) seen.first = c, seen.started = true;
      seen.last = c;
    };
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    note(::getpid(), Self,
         {static_cast<double>(self.ru_minflt), ms(self.ru_utime) + ms(self.ru_stime)});
    for (int pid : pids)
      if (auto stat = read_stat(pid)) note(pid, kind_of(stat->first), stat->second);
    last_frames_ = frames;
  }

  void run() {
    std::vector<int> pids;
    auto found = Clock::now() - std::chrono::seconds(1);
    bool counting = false;
    while (!stop_) {
      const double frames = static_cast<double>(
          times_.counts[static_cast<std::size_t>(mg::Stage::Seek)].load());
      if (Clock::now() - found > std::chrono::milliseconds(200)) {
        pids = descendants();
        found = Clock::now();
      }
      if (frames > 0) {
        if (!counting) {
          // The frames begin: every counter starts from here.
          seen_.clear();
          first_frames_ = frames;
          counting = true;
        }
        // Once the last frame is in, the counters stay where they were.
        if (frames > last_frames_ || last_frames_ == 0) sample(pids, frames);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const mg::StageTimes& times_;
  std::map<int, Seen> seen_;
  double first_frames_ = 0, last_frames_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One loop's figures.
struct Timed {
  double fps = 0;         // frames over the whole loop, page start included
  double frame_fps = 0;   // frames over the loop without the page start
  double open_secs = 0;   // opening and readying the page
  // Mean milliseconds per frame of each stage (seconds for the page start
  // and the encoder's finish, which happen once).
  std::array<double, mg::STAGES> stage{};
  // Page faults and processor milliseconds per frame, each process.
  std::array<Counters, PROCS> per_frame{};
};

double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

Timed timed(mg::StageTimes& times, std::uint64_t frames, Clock::time_point t0) {
  Timed out;
  const double total = secs_since(t0);
  for (std::size_t k = 0; k < mg::STAGES; ++k) {
    const double nanos = static_cast<double>(times.nanos[k].load());
    const auto count = times.counts[k].load();
    const bool once = k == static_cast<std::size_t>(mg::Stage::Open) ||
                      k == static_cast<std::size_t>(mg::Stage::Finish);
    out.stage[k] = once ? nanos / 1e9 : count ? nanos / 1e6 / count : 0;
  }
  out.open_secs = out.stage[static_cast<std::size_t>(mg::Stage::Open)];
  out.fps = frames / total;
  out.frame_fps = frames / std::max(total - out.open_secs, 1e-9);
  return out;
}

// The page of a size, laid out as a render lays out a clip's page.
fs::path prepared_page(const fs::path& dir, int w, int h, std::uint64_t frames) {
  const fs::path folder = dir / fmt::format("page{}x{}", w, h);
  if (!fs::exists(folder / "prepared")) {
    fs::create_directories(folder);
    std::ofstream(folder / "index.html") << page(w, h);
    kavro_render::spec::Clip clip;
    clip.url = (folder / "index.html").string();
    std::atomic<bool> cancel{false};
    auto prepared = mg::prepare_page(clip, dir / "no-fonts", folder / "prepared",
                                     {ffmpeg(), &cancel, frames, 30, static_cast<std::uint32_t>(w),
                                      static_cast<std::uint32_t>(h)});
    if (!prepared.ok()) std::fprintf(stderr, "%s\n", prepared.error().chain().c_str());
  }
  return folder / "prepared";
}

// One loop on the page, timed from opening the page to closing it (and, for
// the film, to the encoder's exit), so that every loop pays the same page
// start: `Bare` seeks and photographs alone, `Capture` runs the capture with
// a sink that drops the pictures, `Film` captures into ffmpeg's encode.
Timed run_loop(Loop loop, const fs::path& dir, const fs::path& prepared, int w, int h,
               std::uint64_t frames) {
  const auto script = mg::ready_js({}, 30);
  auto& browser = kavro_desktop::offscreen::browser();
  std::atomic<bool> cancel{false};
  // One for the whole run: a late answer on the main thread never finds it gone.
  static mg::StageTimes times;
  times.clear();
  mg::time_stages(&times);
  FrameCounters counters(times);
  const auto t0 = Clock::now();
  if (loop == Bare) {
    auto report = mg::open_page(browser, prepared, script, w, h, cancel);
    if (report.ok()) {
      // The capture stretches the page's timeline over the frames; the bare
      // loop photographs the same moments, so that both paint the same
      // pictures (past the timeline's end a page stops changing, and an
      // unchanged page photographs faster).
      const double k = (*report)["duration"].as_f64().value_or(0) / (frames / 30.0);
      if (k > 0) (void)browser.eval(fmt::format("window.__kvK = {:.9f}; ''", k), 10, cancel);
      for (std::uint64_t i = 0; i < frames; ++i) {
        kavro_base::Result<std::string> seek = std::string();
        {
          mg::StageTimer timer(mg::Stage::Seek);
          seek = browser.eval(fmt::format("__kvSeek({:.6f}); ''", i / 30.0), 10, cancel);
        }
        std::optional<mg::StageTimer> timer(std::in_place, mg::Stage::Snapshot);
        auto shot = browser.snapshot(w, h, cancel);
        timer.reset();
        if (!seek.ok() || !shot.ok()) break;
      }
    } else {
      std::fprintf(stderr, "%s\n", report.error().chain().c_str());
    }
    browser.close_page();
  } else if (loop == Capture) {
    mg::PictureSink drop = [](std::uint64_t, const mg::Snapshot&) -> kavro_base::Result<void> {
      return {};
    };
    auto r =
        mg::capture_pictures(browser, prepared, script, w, h, 30, frames, false, cancel, drop);
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().chain().c_str());
  } else {
    auto made = mg::capture_film(browser, prepared, script, w, h, 30, frames, false, ffmpeg(),
                                 dir / fmt::format("film{}x{}.mp4", w, h), cancel, {});
    if (!made.ok()) std::fprintf(stderr, "%s\n", made.error().chain().c_str());
  }
  auto out = timed(times, frames, t0);
  out.per_frame = counters.stop();
  mg::time_stages(nullptr);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return in ? fmt::format("{:.1f}", one) : std::string("?");
}

// The rounds of one size and their report.
void measure(const fs::path& dir, int w, int h, int rounds, std::uint64_t frames) {
  const fs::path prepared = prepared_page(dir, w, h, frames);
  const std::string load_before = load_average();
  std::vector<std::array<Timed, LOOPS>> all;
  std::vector<double> ratio, frame_ratio;
  for (int r = 0; r < rounds; ++r) {
    std::array<Timed, LOOPS> round;
    for (int k = 0; k < LOOPS; ++k) {
      const auto loop = static_cast<Loop>((k + r) % LOOPS);
      round[loop] = run_loop(loop, dir, prepared, w, h, frames);
    }
    ratio.push_back(round[Film].fps / round[Bare].fps);
    frame_ratio.push_back(round[Film].frame_fps / round[Bare].frame_fps);
    std::printf("  %dx%d round %d (load %s): film %.1f, capture alone %.1f, seek and snapshot "
                "%.1f frames/s; ratio %.2f, without the page start %.2f\n",
                w, h, r + 1, load_average().c_str(), round[Film].fps, round[Capture].fps,
                round[Bare].fps, ratio.back(), frame_ratio.back());
    std::fflush(stdout);
    all.push_back(round);
  }
  auto med = [&](Loop loop, auto field) {
    std::vector<double> v;
    for (const auto& round : all) v.push_back(field(round[loop]));
    return median(v);
  };
  auto fps = [](const Timed& t) { return t.fps; };
  auto frame_fps = [](const Timed& t) { return t.frame_fps; };
  std::printf(
      "%dx%d (%d rounds of %llu frames, medians; load %s before, %s after): film %.1f frames/s, "
      "capture without the encode %.1f, seek and snapshot alone %.1f; page start %.2f s.\n"
      "  capture / bare snapshot loop: median %.2f, min %.2f, max %.2f (goal >= 0.90)\n"
      "  without the page start: film %.1f, bare %.1f frames/s; ratio median %.2f, min %.2f, "
      "max %.2f\n",
      w, h, rounds, static_cast<unsigned long long>(frames), load_before.c_str(),
      load_average().c_str(), med(Film, fps), med(Capture, fps), med(Bare, fps),
      med(Bare, [](const Timed& t) { return t.open_secs; }), median(ratio),
      *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
      med(Film, frame_fps), med(Bare, frame_fps), median(frame_ratio),
      *std::min_element(frame_ratio.begin(), frame_ratio.end()),
      *std::max_element(frame_ratio.begin(), frame_ratio.end()));
  static constexpr const char* STAGE_NAMES[mg::STAGES] = {
      "page start (s)",
      "seek",
      "snapshot (request -> picture on the capture thread)",
      "  main thread takes it up -> picture there",
      "  pixel copy on the main thread",
      "wait for a slot in the queue to the sink thread",
      "yuv420p conversion on the sink thread",
      "pipe write (the encoder reading)",
      "encoder finish after the last frame (s)",
  };
  std::printf("  where the time goes, ms per frame (medians of the rounds):\n    %-54s",
              "stage");
  for (const char* name : LOOP_NAMES) std::printf("%9s", name);
  std::printf("\n");
  for (std::size_t k = 0; k < mg::STAGES; ++k) {
    std::printf("    %-54s", STAGE_NAMES[k]);
    for (int loop = 0; loop < LOOPS; ++loop)
      std::printf("%9.2f", med(static_cast<Loop>(loop), [k](const Timed& t) { return t.stage[k]; }));
    std::printf("\n");
  }
  std::printf("    %-54s", "whole frame (1000 / frames per second without the page start)");
  for (int loop = 0; loop < LOOPS; ++loop)
    std::printf("%9.2f", 1000 / med(static_cast<Loop>(loop), frame_fps));
  std::printf("\n");
  for (int proc = 0; proc < PROCS; ++proc)
    for (const bool faults : {true, false}) {
      std::printf("    %-54s",
                  fmt::format("{} {} per frame", PROC_NAMES[proc],
                              faults ? "minor page faults" : "processor ms").c_str());
      for (int loop = 0; loop < LOOPS; ++loop)
        std::printf(faults ? "%9.0f" : "%9.2f",
                    med(static_cast<Loop>(loop), [&](const Timed& t) {
                      return faults ? t.per_frame[proc].minflt : t.per_frame[proc].cpu_ms;
                    }));
      std::printf("\n");
    }
  std::fflush(stdout);
}

}  // namespace

// Usage: kavro_mg_bench [rounds] [frames] [width]  (defaults 5, 120 and both
// sizes; a width of 720 or 1080 measures that size alone)
int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "mg_bench needs a display (run it under xvfb-run)\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::uint64_t frames = argc > 2 ? std::max(10, std::atoi(argv[2])) : 120;
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavro-mg-bench-{}", ::getpid());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    for (auto [w, h] : {std::pair{720, 1280}, {1080, 1920}})
      if (only == 0 || only == w) measure(dir, w, h, rounds, frames);
    kavro_desktop::platform::post_to_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
