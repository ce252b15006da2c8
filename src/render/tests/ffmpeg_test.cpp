#include "kavro_render/ffmpeg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "render_test_util.h"
#include "sound_mix_util.h"

namespace {

namespace fs = std::filesystem;
namespace ff = kavro_render::ffmpeg;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::TempDir;

// A shell script standing in for a misbehaving ffmpeg.
std::string script(const TempDir& dir, const std::string& name, const std::string& body,
                   const std::string& shell = "/bin/sh") {
  auto p = dir.path() / name;
  std::ofstream(p) << "#!" << shell << "\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// A first line for a stand-in's body that answers "-hide_banner -version"
// as ffmpeg does: the stand-in is an ffmpeg that runs and fails the run it
// is given, not a program that does not run at all (`ff::cannot_run`).
const std::string RUNS_AS_FFMPEG =
    "[ \"$*\" = '-hide_banner -version' ] && { echo 'ffmpeg version stand-in'; exit 0; }\n";

// The process id a child script wrote into `file`, once it has.
pid_t written_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Waits until a child script has written its process id into `file` (0
// when it has not within a minute, or `stop` was set first).
pid_t wait_for_pid(const fs::path& file, const std::atomic<bool>& stop = false) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up && !stop) {
    if (auto pid = written_pid(file); pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// True when the process has been sent SIGKILL (pending, or dead and not
// reaped yet) or is gone.
bool killed(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return true;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      const auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      if (mask & (1ull << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

// True when no process of that id is left, not even one waiting to be
// reaped.
bool gone(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Bash lines opening a pipe nobody writes to as the shell's file 3 and
// defining `wait_a_tenth`, which waits 0.1 s inside the shell: a read with a
// time limit from that pipe. A stand-in that waits so needs next to no
// processor time, unlike one that starts `sleep`, and starts no process
// (one that it waits for would be no thread of the child's while it runs).
std::string wait_a_tenth_setup(const TempDir& dir) {
  const auto fifo = dir.path() / "quiet";
  if (!fs::exists(fifo)) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  return "exec 3<>" + kavro_render::test::quote(fifo.string()) +
         "\nwait_a_tenth() { read -r -t 0.1 -u 3 || :; }\n";
}

TEST(Runner, ProgressReachesOneOnEncode) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  std::mutex mu;
  std::vector<float> seen;
  ff::Run run;
  run.program = ffmpeg_path();
  run.cancel = &cancel;
  // The last frame of a 2 s film at 25 fps starts at 1.96 s.
  run.total_secs = 1.96;
  run.progress = [&](float f) {
    std::lock_guard lock(mu);
    seen.push_back(f);
  };
  run.args = {"-f",      "lavfi",   "-i",        "testsrc=size=160x120:rate=25:duration=2", "-c:v",
              "libx264", "-preset", "ultrafast", (dir.path() / "out.mp4").string()};
  auto r = std::move(run).exec();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_FALSE(seen.empty());
  EXPECT_FLOAT_EQ(seen.back(), 1.0f);
  for (float f : seen) {
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 1);
  }
  EXPECT_GT(fs::file_size(dir.path() / "out.mp4"), 0u);
}

TEST(Runner, FeederFramesAreEncoded) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  ff::Run run;
  run.program = ffmpeg_path();
  run.cancel = &cancel;
  run.total_secs = 1;
  auto out = (dir.path() / "fed.mp4").string();
  run.args = {"-f",      "rawvideo",  "-pix_fmt", "rgba",    "-s",   "64x48",
              "-r",      "10",        "-i",       "-",       "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", out};
  auto r = std::move(run).exec([](ff::Stdin in) -> kavro_base::Result<void> {
    std::vector<std::uint8_t> frame(64 * 48 * 4, 128);
    for (int i = 0; i < 10; ++i) TRY(ff::write_all(in, frame));
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().chain();
  auto probe = kavro_render::test::probe_frames(out);
  EXPECT_EQ(probe, 10);
}

// The input never ends, so only the cancel can end the run: cancelled at the
// child's first report, the run returns and the child is killed and reaped.
TEST(Runner, CancellationEndsChildQuickly) {
  std::atomic<bool> cancel{false};
  std::vector<pid_t> running;
  ff::Run run;
  run.program = ffmpeg_path();
  run.cancel = &cancel;
  run.total_secs = 1000;
  run.progress = [&](float) {
    if (cancel) return;
    running = kavro_render::test::children(::getpid(), "ffmpeg");
    cancel = true;
  };
  run.args = {"-re", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-f", "null", "-"};
  auto r = std::move(run).exec();
  ASSERT_TRUE(cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "已取消");
  ASSERT_FALSE(running.empty());
  for (const pid_t pid : running) EXPECT_TRUE(gone(pid)) << pid;
}

// Whether the thread `tid` of this process is asleep (state S in its stat).
bool asleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), {});
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(Runner, CancelledWhileFeederBlocksIsCancelled) {
  std::atomic<bool> cancel{false};
  ff::Run run;
  run.program = ffmpeg_path();
  run.cancel = &cancel;
  run.total_secs = 10;
  // The child reads slowly (-re) and a frame is more than the pipe holds, so
  // the feeder's writes block on a full pipe.
  run.args = {"-re", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",   "320x240",
              "-r",  "5",  "-i",       "-",        "-f",   "null", "-"};
  // Once it writes, the feeder does nothing else that can sleep: asleep, it
  // is blocked in a write. Only then is the run cancelled.
  std::atomic<pid_t> feeder{0};
  std::atomic<bool> ended{false}, blocked{false};
  std::thread stopper([&] {
    while (!ended && !(feeder != 0 && asleep(feeder)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    blocked = !ended;
    cancel = true;
  });
  auto r = std::move(run).exec([&](ff::Stdin in) -> kavro_base::Result<void> {
    std::vector<std::uint8_t> frame(320 * 240 * 4, 7);
    feeder = ::gettid();
    for (int i = 0; i < 1000; ++i) TRY(ff::write_all(in, frame));
    return {};
  });
  ended = true;
  stopper.join();
  ASSERT_TRUE(blocked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "已取消");
}

TEST(Runner, FailureShowsLastEightLines) {
  TempDir dir;
  auto prog =
      script(dir, "fail.sh",
             RUNS_AS_FFMPEG +
                 "i=1; while [ $i -le 40 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 3");
  ff::Run run;
  run.program = prog;
  auto r = std::move(run).exec();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            "ffmpeg 失败（exit status: 3）：line 33 | line 34 | line 35 | line 36 | line 37 | "
            "line 38 | line 39 | line 40");
}

TEST(Runner, FailureWithEmptyErrorOutput) {
  TempDir dir;
  ff::Run run;
  run.program = script(dir, "quiet.sh", RUNS_AS_FFMPEG + "exit 1");
  auto r = std::move(run).exec();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "ffmpeg 失败（exit status: 1）：");
}

// The exit status of an ffmpeg that could not open an input: 1 up to
// version 5, 254 from 6 on.
bool input_failure_status(const std::string& text) {
  return text.starts_with("ffmpeg 失败（exit status: 1）：") ||
         text.starts_with("ffmpeg 失败（exit status: 254）：");
}

TEST(Runner, RealFfmpegFailureCarriesItsMessage) {
  ff::Run run;
  run.program = ffmpeg_path();
  run.args = {"-i", "/nonexistent/input.mp4", "-f", "null", "-"};
  auto r = std::move(run).exec();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(input_failure_status(r.error().chain())) << r.error().chain();
  EXPECT_TRUE(r.error().chain().ends_with("：/nonexistent/input.mp4: No such file or directory"))
      << r.error().chain();
}

// ffmpeg from version 6 on ends a failure with lines of its parts winding
// down, notes an option it will drop, and says an input it cannot open in
// two lines and a summary: the failure's text holds the cause, in ffmpeg 5's
// words, as it does with ffmpeg 5.
TEST(Runner, FailureTextsOfLaterVersionsSayTheCause) {
  TempDir dir;
  const struct {
    const char* name;
    const char* said;
    int code;
    std::string text;
  } cases[] = {
      {"an input the system could not read",
       "[in#1 @ 0x55d0c3a0] Error opening input: Input/output error\n"
       "Error opening input file /m/clip 1.mp4.\n"
       "Error opening input files: Input/output error\n",
       254, "ffmpeg 失败（exit status: 254）：/m/clip 1.mp4: Input/output error"},
      {"a graph ffmpeg refused",
       "-filter_complex_script is deprecated, use -/filter_complex /w/film.graph instead\n"
       "[Parsed_xfade_56 @ 0x55ec5a] The inputs needs to be a constant frame rate\n"
       "[vost#0:0/libx264 @ 0x55ec5b] Task finished with error code: -22 (Invalid argument)\n"
       "[vost#0:0/libx264 @ 0x55ec5b] Terminating thread with return code -22 (Invalid "
       "argument)\n"
       "[aost#0:1/aac @ 0x55ec5c] Could not open encoder before EOF\n"
       "[out#0/mp4 @ 0x55ec5d] Nothing was written into output file, because at least one of "
       "its streams received no packets.\n"
       "Conversion failed!\n",
       234,
       "ffmpeg 失败（exit status: 234）：[Parsed_xfade_56 @ 0x55ec5a] The inputs needs to be a "
       "constant frame rate | Conversion failed!"},
      {"ffmpeg 5's own words, kept",
       "/m/gone.mp4: No such file or directory\nError opening input: kept as it stands\n", 1,
       "ffmpeg 失败（exit status: 1）：/m/gone.mp4: No such file or directory | Error opening "
       "input: kept as it stands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ff::Run run;
    run.program =
        script(dir, "later.sh",
               RUNS_AS_FFMPEG + "printf '%b' '" + c.said + "' >&2; exit " + std::to_string(c.code));
    auto r = std::move(run).exec();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.text);
  }
}

TEST(Runner, ChildrenStuckWithoutProcessorTimeAreEnded) {
  TempDir dir;
  // Nobody ever opens this pipe for writing, so an ffmpeg reading it waits
  // in its open for good.
  const auto fifo = dir.path() / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Ten times the limit holds the child's start at nice 10 on a busy
  // machine, so only the idle rule can end these: an ffmpeg's start took up
  // to 30 s beside twelve busy processes on its processor.
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    const char* says;
  } cases[] = {
      {"prints on standard error, then sleeps",
       script(dir, "stall.sh", "echo busy >&2; echo still busy >&2; exec sleep 600"),
       {},
       std::chrono::milliseconds(2000),
       "ffmpeg 2 秒没有进展，已终止"},
      {"ffmpeg waiting for its input",
       ffmpeg_path(),
       {"-i", fifo.string(), "-f", "null", "-"},
       std::chrono::milliseconds(6000),
       "ffmpeg 6 秒没有进展，已终止"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ff::Run run;
    run.program = c.program;
    run.args = c.args;
    run.stall_limit = c.limit;
    const auto start = std::chrono::steady_clock::now();
    auto r = std::move(run).exec();
    ASSERT_FALSE(r.ok());
    // The text names the idle rule's limit, not the (longer) time it took
    // the watch to see it.
    EXPECT_EQ(r.error().chain(), c.says);
    EXPECT_GT(std::chrono::steady_clock::now() - start, c.limit);
  }
}

TEST(Runner, BusyChildWithoutProgressIsEndedAtTenTimesTheLimit) {
  // A child spinning in a loop: it uses the processor all along, so it is
  // not ended at the limit, but it never reports progress.
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  ff::Run run;
  run.program = script(dir, "spin.sh",
                       "echo $$ > " + kavro_render::test::quote(pid_file.string()) +
                           "; echo spinning >&2; while :; do :; done");
  const auto limit = std::chrono::milliseconds(1000);
  run.stall_limit = limit;
  const auto start = std::chrono::steady_clock::now();
  auto r = std::move(run).exec();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The text names the busy rule's bound, ten times the limit.
  EXPECT_EQ(r.error().chain(), "ffmpeg 10 秒没有进展，已终止");
  EXPECT_GT(took, limit * 10);
  // Killed and reaped.
  EXPECT_TRUE(gone(written_pid(pid_file)));
}

// The stall text names the rule that ended the child, at the runner's own
// limit: 120 s for a child that stopped, ten times that for one that spins.
TEST(Runner, StallTextsOfBothRulesAtTheDefaultLimit) {
  const ff::Run defaults;
  EXPECT_EQ(kavro_render::proc::stall_text(defaults.stall_limit), "ffmpeg 120 秒没有进展，已终止");
  // A watch just started cannot see a child idle for the limit yet, so
  // only the busy rule can hold: the last progress lies 1,201 s back, past
  // its bound of ten times the limit.
  kavro_render::proc::StallWatch watch(::getpid(), defaults.stall_limit);
  const auto now = kavro_render::proc::StallWatch::Clock::now();
  EXPECT_FALSE(watch.stalled(now - std::chrono::seconds(1199)));
  auto bound = watch.stalled(now - std::chrono::seconds(1201));
  ASSERT_TRUE(bound);
  EXPECT_EQ(kavro_render::proc::stall_text(*bound), "ffmpeg 1200 秒没有进展，已终止");
}

TEST(Runner, WorkingChildWithoutProgressLinesIsNotEnded) {
  // A real ffmpeg that computes (a wide blur on every frame, paced to its
  // input's 9 s) and reports progress only at its start and its end: longer
  // than the limit without a line, but using the processor all along. It
  // must finish within ten times the limit, the bound for any child without
  // progress, also when it is starved on a busy machine (at nice 10 beside
  // twelve busy processes on its processor, an ffmpeg's start alone took up
  // to 30 s).
  std::atomic<bool> cancel{false};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> lines;
  ff::Run run;
  run.program = ffmpeg_path();
  run.cancel = &cancel;
  run.total_secs = 9;
  run.progress = [&](float) {
    std::lock_guard lock(mu);
    lines.push_back(std::chrono::steady_clock::now());
  };
  run.args = {
      "-stats_period",  "3600", "-re",  "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=9", "-vf",
      "gblur=sigma=20", "-f",   "null", "-"};
  const auto limit = std::chrono::milliseconds(8000);
  run.stall_limit = limit;
  const auto start = std::chrono::steady_clock::now();
  auto r = std::move(run).exec();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // The child did go longer than the limit between two progress lines.
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  auto longest = lines.front() - start;
  for (std::size_t i = 1; i < lines.size(); ++i)
    longest = std::max(longest, lines[i] - lines[i - 1]);
  EXPECT_GT(longest, limit);
}

TEST(Runner, SteadyProgressIsNeverAStall) {
  TempDir dir;
  // Runs 5 s, more than twice the limit, so only renewed progress keeps it
  // alive; lines come every 0.1 s, far inside the limit even on a busy machine
  // (waiting in the shell: a `sleep` it started would be a process that the
  // watch does not see, starved at nice 10 for seconds on a busy machine).
  auto prog = script(dir, "steady.sh",
                     wait_a_tenth_setup(dir) +
                         "i=0; while [ $i -lt 50 ]; do echo out_time_us=$((i*100000)); "
                         "echo progress=continue; wait_a_tenth; i=$((i+1)); done; exit 0",
                     "/bin/bash");
  ff::Run run;
  run.program = prog;
  const auto limit = std::chrono::milliseconds(2000);
  run.stall_limit = limit;
  const auto start = std::chrono::steady_clock::now();
  auto r = std::move(run).exec();
  EXPECT_TRUE(r.ok()) << r.error().chain();
  EXPECT_GT(std::chrono::steady_clock::now() - start, limit);
}

// Only a report that moves is progress. An ffmpeg whose filter graph waits
// for a frame that never comes goes on reporting the same frame every half
// second, sleeping in between; it is ended at the idle rule's limit. A
// report whose output time moves while the frame count stays is progress,
// and so is one whose frame count moves while there is no output time.
TEST(Runner, ReportsThatDoNotMoveAreNoProgress) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // Reports every 0.1 s, waiting in the shell itself (no `sleep` to start),
  // so that the stand-in needs next to no processor time at nice 10 on a
  // busy machine either. A moving one reports for 3 s, longer than the
  // limit; a stuck one until it is ended.
  auto stand_in = [&](const std::string& report, int reports, const std::string& between) {
    const auto p = dir.path() / "reports.sh";
    std::ofstream(p) << "#!/bin/bash\n"
                     << "echo $$ > " << kavro_render::test::quote(pid_file.string()) << "\n"
                     << wait_a_tenth_setup(dir) << "for ((n = 1; n <= " << reports
                     << "; n++)); do\n"
                     << "  printf \"" << report << "progress=continue\\n\"\n"
                     << "  " << between << "wait_a_tenth\n"
                     << "done\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  // About 2 ms of work between two reports: a trickle of processor time,
  // growing every few tenths of a second, far below a working share.
  const std::string trickle = "for ((k = 0; k < 400; k++)); do :; done; ";
  struct Case {
    const char* name;
    std::string report;   // printf text, $n counting the reports
    std::string between;  // what it does between reports, besides waiting
    bool stalls;
  } cases[] = {
      {"same frame, same time", "frame=30\\nout_time_us=0\\n", "", true},
      {"same frame, same time, a trickle of processor between", "frame=30\\nout_time_us=0\\n",
       trickle, true},
      {"same frame, time moving", "frame=30\\nout_time_us=$((n*100000))\\n", "", false},
      {"frame moving, no time", "frame=$n\\nout_time_us=N/A\\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    ff::Run run;
    run.program = stand_in(c.report, c.stalls ? 6000 : 30, c.between);
    // Gaps between reports on a busy machine stay far inside it.
    const auto limit = std::chrono::milliseconds(2000);
    run.stall_limit = limit;
    const auto start = std::chrono::steady_clock::now();
    auto r = std::move(run).exec();
    if (c.stalls) {
      ASSERT_FALSE(r.ok());
      // The idle rule's text: ended at the limit, not at ten times it.
      EXPECT_EQ(r.error().chain(), "ffmpeg 2 秒没有进展，已终止");
      EXPECT_TRUE(gone(written_pid(pid_file)));
    } else {
      EXPECT_TRUE(r.ok()) << r.error().chain();
      EXPECT_GT(std::chrono::steady_clock::now() - start, limit);
    }
  }
}

// Busy threads pinned to one processor this test may use, until it goes:
// `normal` of them at the tests' own priority (or at nice 19, the lowest
// normal priority, when `nicest`) and, when asked, one more at real-time
// priority. Normal-priority ones at nice 19 crowd a child that has lowered
// itself to nice 19 by the same measure whatever nice the tests run at:
// fifteen of them leave it a sixteenth of the processor. A real-time one
// leaves the normal and idle processes of its processor only the
// scheduler's reserve for them, a twentieth of each second, which the
// normal-priority ones then use up.
class BusyProcessor {
 public:
  BusyProcessor(int normal, bool real_time, bool nicest = false) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      cpu_ = CPU_SETSIZE - 1;
      while (cpu_ > 0 && !CPU_ISSET(cpu_, &allowed)) --cpu_;
    }
    const int threads = normal + (real_time ? 1 : 0);
    // What the threads share is this object's, which outlives them all: a
    // thread may be held off its processor for a long while between its
    // count and its signal, after the constructor has gone on.
    for (int k = 0; k < threads; ++k) {
      try {
        busy_.emplace_back([this, nicest, fifo = k == normal] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu_, &one);
          std::string why;
          if (const int e = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one))
            why =
                fmt::format("cannot pin a busy thread to processor {}: {}", cpu_, std::strerror(e));
          else if (nicest && !fifo &&
                   ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) != 0)
            why = fmt::format("cannot set a busy thread to nice 19: {}", std::strerror(errno));
          if (why.empty() && fifo) {
            const sched_param param{1};
            if (const int e = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param))
              why = fmt::format("no real-time priority for a busy thread: {}", std::strerror(e));
          }
          const bool ok = why.empty();
          signal([&] {
            if (why_.empty()) why_ = why;
            ++started_;
          });
          while (ok && !stop_.load(std::memory_order_relaxed)) {
          }
          signal([&] { ++ended_; });
        });
      } catch (const std::system_error& e) {
        std::lock_guard lock(mu_);
        why_ = fmt::format("cannot start busy thread {} of {}: {}", k + 1, threads, e.what());
        break;
      }
    }
    std::unique_lock lock(mu_);
    const auto running = static_cast<int>(busy_.size());
    if (!changed_.wait_for(lock, kBound, [&] { return started_ == running; }) && why_.empty())
      why_ = fmt::format("{} of {} busy threads did not start within {} s", running - started_,
                         threads, kBound.count());
  }
  // The threads are joined once each has said it ends. One that does not
  // within the bound (a crowded processor never lets it run again) ends
  // the test process with a message, rather than leaving it to hang until
  // the test driver's own limit.
  ~BusyProcessor() {
    stop_ = true;
    {
      std::unique_lock lock(mu_);
      const auto all = static_cast<int>(busy_.size());
      if (!changed_.wait_for(lock, kBound, [&] { return ended_ == all; })) {
        std::fprintf(stderr, "BusyProcessor: %d of %d busy threads did not end within %lld s\n",
                     all - ended_, all, static_cast<long long>(kBound.count()));
        std::abort();
      }
    }
    for (auto& t : busy_) t.join();
  }
  int cpu() const { return cpu_; }
  // Every thread runs pinned, with the priority asked for.
  bool ok() const {
    std::lock_guard lock(mu_);
    return why_.empty();
  }
  // Why not, when not.
  std::string why() const {
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  static constexpr std::chrono::seconds kBound{60};
  // Changes the shared counts under the lock and signals before letting
  // go of it.
  template <class F>
  void signal(F change) {
    std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }

  int cpu_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int ended_ = 0;
  std::string why_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> busy_;
};

// Bash lines that pin the stand-in to `cpu`, lower it to nice 19 when asked
// and note its process id in `pid_file`. Each step replaces the process (no
// child that it waits for), so that all along the watch sees one thread that
// wants the processor.
std::string starved_head(int cpu, const fs::path& pid_file, bool nicest = true) {
  return fmt::format(
      "#!/bin/bash\n[[ $PINNED ]] || PINNED=1 exec taskset -c {} {} \"$0\"\necho $$ > {}\n", cpu,
      nicest ? "nice -n 19" : "", kavro_render::test::quote(pid_file.string()));
}

// Bash lines defining `now` (the clock in microseconds, into `t`),
// `busy_for` (works by the clock for that many microseconds, reporting the
// same frame every 0.1 s) and `used` (writes the processor time the shell
// has used, in clock ticks, into `ticks_file`).
std::string busy_reporting(const fs::path& ticks_file = "/dev/null") {
  return "now() { t=${EPOCHREALTIME//[!0-9]/}; }\n"
         "busy_for() {\n"
         "  now; local end=$((t + $1)) next=0\n"
         "  while now; ((t < end)); do\n"
         "    if ((t >= next)); then printf 'frame=7\\nout_time_us=N/A\\nprogress=continue\\n'; "
         "next=$((t + 100000)); fi\n"
         "  done\n"
         "}\n"
         "used() { read -r -a f < /proc/$$/stat; echo $((f[13] + f[14])) > " +
         kavro_render::test::quote(ticks_file.string()) + "; }\n";
}

// An ffmpeg that must decode from a distant key frame repeats its report
// while it works. Starved of the processor it gets a few hundredths of one,
// yet it wants it all the time: it is working and is not ended. One that
// repeats its report and sleeps in between, starved the same way, is stuck
// and is ended at the limit. The stand-ins starve themselves: at nice 19
// beside fifteen busy threads at nice 19 on their processor they get a
// sixteenth of it, at whatever nice the tests run; other work that lands on
// that processor takes more, but leaves them a turn several times a second.
// (In the idle scheduling class a stand-in beside two busy processes of
// other work gets a turn about every two seconds, the limit: too starved to
// be seen wanting the processor at all.)
TEST(Runner, StarvedWorkIsNoStallButSleepIs) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto ticks_file = dir.path() / "ticks";
  const BusyProcessor busy(15, false, true);
  ASSERT_TRUE(busy.ok()) << busy.why();
  const auto limit = std::chrono::milliseconds(2000);
  const std::string report = "printf 'frame=7\\nout_time_us=N/A\\nprogress=continue\\n'\n";
  struct Case {
    const char* name;
    std::string body;
    bool stalls;
  } cases[] = {
      // Busy for 3 s by the clock, one and a half times the limit.
      {"works between its reports", busy_reporting(ticks_file) + "busy_for 3000000; used\n", false},
      {"sleeps between its reports",
       wait_a_tenth_setup(dir) + "while :; do " + report + "  wait_a_tenth\ndone\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    const auto p = dir.path() / "starved.sh";
    std::ofstream(p) << starved_head(busy.cpu(), pid_file) << c.body;
    fs::permissions(p, fs::perms::owner_all);
    ff::Run run;
    run.program = p.string();
    run.stall_limit = limit;
    const auto start = std::chrono::steady_clock::now();
    auto r = std::move(run).exec();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.stalls) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), "ffmpeg 2 秒没有进展，已终止");
      EXPECT_GT(took, limit);
      EXPECT_TRUE(gone(written_pid(pid_file)));
    } else {
      EXPECT_TRUE(r.ok()) << r.error().chain();
      EXPECT_GT(took, limit);
      // It was starved: its share of the processor was below what the
      // processor-time rule alone counts as work.
      std::uint64_t ticks = 0;
      ASSERT_TRUE(std::ifstream(ticks_file) >> ticks);
      const double share = static_cast<double>(ticks) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                           std::chrono::duration<double>(took).count();
      EXPECT_LT(share, kavro_render::proc::StallWatch::WORKING_SHARE);
    }
  }
}

// A stuck ffmpeg repeats its report and sleeps in between; on a crowded
// processor it is still ended at the limit after its last move, and a
// starved working child beside it is kept. A thread that sleeps between
// brief runs may spend most of the time queued for them, as long as a
// starved working thread does: a stuck ffmpeg's main thread wakes every
// 10 ms; one that gets the processor once a second and sleeps once then is
// queued through most of the gaps between the watch's readings at a short
// limit. It still left the processor of its own accord each time. A
// stand-in that sleeps by starting `sleep` reads nothing itself, though the
// programs it starts read their libraries, which the kernel adds to its
// count of bytes read once it has waited for them. The crowding is forced:
// three busy threads at the tests' own priority beside the stand-in at
// nice 10 leave it a thirtieth of the processor; a real-time busy thread
// and a normal-priority one leave it a share of a twentieth of each second.
TEST(Runner, StuckChildOnACrowdedProcessorIsEndedAtTheLimit) {
  const bool real_time_unbounded =
      std::ifstream("/proc/sys/kernel/sched_rt_runtime_us").get() == '-';
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int busy;        // busy threads at the tests' priority on its processor
    bool real_time;  // and one at real-time priority
    milliseconds limit;
    std::string body;
    bool queued;  // forced to be queued for the processor most of its time
    bool stalls;
  } cases[] = {
      {"beside three busy threads: repeats its report every 0.1 s, starting `sleep` in between", 3,
       false, milliseconds(1500),
       "while :; do printf 'frame=7\\nout_time_us=0\\nprogress=continue\\n'; sleep 0.1; done\n",
       false, true},
      // Works by the clock for twice the limit.
      {"beside three busy threads: starved work, repeating its report", 3, false,
       milliseconds(1500), busy_reporting() + "busy_for 3000000\n", true, false},
      {"real-time crowding: wakes every 10 ms, repeats its report", 1, true, milliseconds(6000),
       wait_a_tenth_setup(dir) +
           "next=0\nwhile :; do\n"
           "  t=${EPOCHREALTIME//[!0-9]/}\n"
           "  if ((t >= next)); then\n"
           "    printf 'frame=7\\nout_time_us=0\\nprogress=continue\\n'; next=$((t + 500000))\n"
           "  fi\n"
           "  read -r -t 0.01 -u 3 || :\n"
           "done\n",
       true, true},
      {"real-time crowding: starved work, repeating its report", 1, true, milliseconds(6000),
       busy_reporting() + "busy_for 8000000\n", true, false},
      // Gets the processor about once a second and sleeps once then; at
      // the watch's short gaps it is queued through several in a row.
      {"real-time crowding at a short limit: repeats its report every 0.1 s, waiting in between", 1,
       true, milliseconds(1500),
       wait_a_tenth_setup(dir) +
           "while :; do printf 'frame=7\\nout_time_us=0\\nprogress=continue\\n'; wait_a_tenth; "
           "done\n",
       true, true},
      {"real-time crowding at a short limit: starved work, repeating its report", 1, true,
       milliseconds(1500), busy_reporting() + "busy_for 3000000\n", true, false},
  };
  // Cases that cannot crowd the processor as they must here are left out
  // (the others still run), and the test is then marked skipped with why.
  std::vector<std::string> left_out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.real_time && real_time_unbounded) {
      left_out.push_back(fmt::format(
          "{}: real-time work may take the whole processor here (sched_rt_runtime_us is -1)",
          c.name));
      continue;
    }
    const BusyProcessor busy(c.busy, c.real_time);
    if (!busy.ok()) {
      left_out.push_back(fmt::format("{}: {}", c.name, busy.why()));
      continue;
    }
    fs::remove(pid_file);
    const auto p = dir.path() / "crowded.sh";
    std::ofstream(p) << starved_head(busy.cpu(), pid_file, false) << c.body;
    fs::permissions(p, fs::perms::owner_all);
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    // The reports seen: the first is its only move, the second repeats it.
    std::vector<Clock::time_point> reports;
    ff::Run run;
    run.program = p.string();
    run.stall_limit = c.limit;
    run.progress = [&](float) {
      std::lock_guard lock(mu);
      if (reports.size() < 2) reports.push_back(Clock::now());
    };
    // How often the stand-in's thread is found on the processor or queued
    // for it while it runs: from its start until it ends of itself or is
    // sent its kill. A look after that tells nothing of the crowding: the
    // ended stand-in waits to be reaped, and on a loaded machine the test
    // may get to reap it only some tenths of a second later. And when it
    // was first found killed (the watch's verdict, before the starved
    // stand-in gets to die).
    std::atomic<bool> ended{false};
    int looks = 0, queued = 0;
    std::optional<Clock::time_point> killed_at;
    // The longest this process's looking thread was held off past its wait:
    // on a loaded machine the watch's own thread may be held off as long,
    // and the kill is seen that much later.
    Clock::duration held_off{};
    std::thread watcher([&] {
      const pid_t pid = wait_for_pid(pid_file, ended);
      auto last = Clock::now();
      while (!ended) {
        auto threads = kavro_render::proc::thread_times(pid);
        if (threads.empty()) break;
        // Read after the thread's state, so that a state read while it was
        // ending is not counted.
        if (killed(pid)) {
          if (!killed_at) killed_at = Clock::now();
        } else {
          ++looks;
          queued += threads.begin()->second.runnable;
        }
        std::this_thread::sleep_for(milliseconds(20));
        const auto now = Clock::now();
        held_off = std::max(held_off, now - last - milliseconds(20));
        last = now;
      }
      if (!killed_at) killed_at = Clock::now();
    });
    const auto start = Clock::now();
    auto r = std::move(run).exec();
    const auto end = Clock::now();
    ended = true;
    watcher.join();
    // Where other work crowds that processor too, the stand-in may get no
    // processor time at all before the watch ends it (rightly, as silent):
    // the case could not be run as planned, and only that verdict is checked.
    if (looks == 0) {
      if (c.stalls) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), kavro_render::proc::stall_text(c.limit));
      }
      left_out.push_back(fmt::format(
          "{}: the stand-in got no processor time before the watch ended it (other work crowds "
          "processor {} too)",
          c.name, busy.cpu()));
      continue;
    }
    // Forced: it was queued for the processor most of its time.
    if (c.queued) {
      EXPECT_GE(queued * 4, looks * 3) << "queued at " << queued << " of " << looks << " looks";
    }
    if (c.stalls) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), kavro_render::proc::stall_text(c.limit));
      // Ended at the limit after its reports began to repeat (until then its
      // processor time counts as work), not kept on as working: the time
      // from the first repeated report to the kill, both seen from this
      // process, not from the crowded processor where the stand-in reports
      // late and dies late. One whose next report is held up for the limit
      // (a `sleep` it starts may take that long on the crowded processor) is
      // ended as silent: then from its only report, or its start.
      std::lock_guard lock(mu);
      ASSERT_TRUE(killed_at);
      const auto from = reports.empty() ? start : reports.back();
      EXPECT_LT(*killed_at - from, c.limit * 3 / 2 + held_off)
          << std::chrono::duration<double>(*killed_at - from).count() << " s after "
          << reports.size() << " reports; this process held off for up to "
          << std::chrono::duration<double>(held_off).count() << " s";
      EXPECT_TRUE(gone(written_pid(pid_file)));
    } else {
      EXPECT_TRUE(r.ok()) << r.error().chain();
      EXPECT_GT(end - start, c.limit);
    }
  }
  if (!left_out.empty()) {
    std::string why = fmt::format("{} of {} cases not run (the others ran and were checked)",
                                  left_out.size(), std::size(cases));
    for (const auto& l : left_out) why += "; " + l;
    GTEST_SKIP() << why;
  }
}

TEST(Runner, ProgressValues) {
  struct Case {
    const char* name;
    double total;
    std::string lines;
    std::vector<float> want;
  } cases[] = {
      {"zero total counts as 1 ms", 0, "out_time_us=1000", {1.0f}},
      {"negative total", -5, "out_time_us=2000", {1.0f}},
      {"nan total", NAN, "out_time_us=1000", {1.0f}},
      {"half", 2, "out_time_us=1000000", {0.5f}},
      {"unparsable values change nothing",
       2,
       "out_time_us=N/A\nout_time_us=-\nout_time_us=\nout_time_us=+\nout_time_us=1x",
       {}},
      {"negative reports zero", 2, "out_time_us=-5", {0.0f}},
      {"signed plus", 4, "out_time_us=+1000000", {0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto prog = script(dir, "p.sh", "printf '" + c.lines + "\\n'");
    std::vector<float> seen;
    ff::Run run;
    run.program = prog;
    run.total_secs = c.total;
    run.progress = [&](float f) { seen.push_back(f); };
    ASSERT_TRUE(std::move(run).exec().ok());
    EXPECT_EQ(seen, c.want);
  }
}

TEST(Runner, NullStdinWithoutFeeder) {
  TempDir dir;
  // `cat` would block on a terminal or pipe; on the null device it ends at once.
  auto prog = script(dir, "cat.sh", "cat > /dev/null; exit 0");
  ff::Run run;
  run.program = prog;
  EXPECT_TRUE(std::move(run).exec().ok());
}

// An ffmpeg that cannot be started: a run and a probe both say so, and why
// in a few words, never the system's English.
TEST(Runner, StartFailure) {
  TempDir dir;
  const auto folder = dir.path() / "ffmpeg-folder";
  fs::create_directories(folder);
  const auto not_runnable = script(dir, "ffmpeg-not-runnable", "exit 0");
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  const auto media = (dir.path() / "tone.wav").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=1", media}), 0);
  struct Case {
    std::string program;
    const char* why;
  } cases[] = {
      {"/nonexistent/ffmpeg", "找不到程序"},
      {folder.string(), "是文件夹"},
      {not_runnable, "没有执行权限"},
      {"kavro-ffmpeg-not-installed", "找不到程序"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto want = "启动 ffmpeg 失败：" + c.program + ": " + c.why;
    ff::Run run;
    run.program = c.program;
    auto r = std::move(run).exec([](ff::Stdin) -> kavro_base::Result<void> {
      ADD_FAILURE() << "feeder must not run";
      return {};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "启动 ffmpeg 失败：" + c.program);
    EXPECT_EQ(r.error().chain(), want);
    auto probed = ff::has_audio(c.program, media);
    ASSERT_FALSE(probed.ok());
    EXPECT_EQ(probed.error().chain(), want);
    auto described = ff::probe_sources(c.program, {{media, std::nullopt, 1, true}});
    ASSERT_FALSE(described.ok());
    EXPECT_EQ(described.error().chain(), want);
  }
}

// An ffmpeg that starts but does not run (its loader misses a library, it
// fails without a word, it crashes, the interpreter its script names is not
// there) is said to, in its own words or by its exit status, by a run (one
// with a feeder meets a pipe closed at once) and by every probe: never as
// an input that could not be read, nor as a file without sound, length or
// frames. A program that ends well without being ffmpeg answers no probe.
TEST(Runner, FfmpegThatDoesNotRun) {
  TempDir dir;
  const auto media = (dir.path() / "tone.wav").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=1", media}), 0);
  auto cases = kavro_render::test::broken_ffmpegs(dir.path());
  const auto crash = script(dir, "ffmpeg-crashing", "ulimit -c 0\nkill -SEGV $$");
  cases.push_back({"a program that crashes", crash,
                   "ffmpeg 无法运行：" + crash + ": 没有输出（signal: 11 (SIGSEGV)）"});
  const auto converted = dir.path() / "converted.wav";
  // What a run or a probe gave: its error text (a core that the system
  // dumps whatever the limit aside), or "answered".
  auto text = [](const auto& r) {
    if (r.ok()) return std::string("answered");
    auto t = r.error().chain();
    if (const auto at = t.find(" (core dumped)"); at != std::string::npos) t.erase(at, 14);
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ff::Run run;
    run.program = c.program;
    run.args = {"-i", media, "-f", "null", "-"};
    EXPECT_EQ(text(std::move(run).exec()), c.says);
    ff::Run fed;
    fed.program = c.program;
    fed.args = {"-f", "s16le", "-ar", "48000", "-ac", "1", "-i", "pipe:0", "-f", "null", "-"};
    EXPECT_EQ(text(std::move(fed).exec(
                  [](ff::Stdin in) { return ff::write_all(in, std::string(1 << 20, '\0')); })),
              c.says);
    EXPECT_EQ(text(ff::has_audio(c.program, media)), c.says);
    EXPECT_EQ(text(ff::duration(c.program, media)), c.says);
    EXPECT_EQ(text(ff::video_frames(c.program, media)), c.says);
    EXPECT_EQ(text(ff::probe_start(c.program, media, 0.5, 1)), c.says);
    EXPECT_EQ(text(ff::probe_start_frames(c.program, media, 0.5, 2)), c.says);
    EXPECT_EQ(text(ff::probe_sources(
                  c.program, {{media, std::nullopt, 1}, {media, 0.5, 1}, {media, {}, 1, true}})),
              c.says);
    EXPECT_EQ(text(ff::loudness(c.program, media, "")), c.says);
    EXPECT_EQ(text(ff::convert_sound(c.program, media, "anull", converted)), c.says);
    EXPECT_FALSE(ff::video_size(c.program, media));
    const auto why = ff::cannot_run(c.program);
    ASSERT_TRUE(why);
    EXPECT_EQ(text(kavro_base::Result<void>(*why)), c.says);
  }
  const std::string not_ffmpeg = "ffmpeg 无法运行：/bin/true: 不是 ffmpeg";
  EXPECT_EQ(text(ff::has_audio("/bin/true", media)), not_ffmpeg);
  EXPECT_EQ(text(ff::probe_sources("/bin/true", {{media, std::nullopt, 1}})), not_ffmpeg);
  EXPECT_FALSE(ff::cannot_run(ffmpeg_path()));
}

// Whether the program runs is asked only after a run that failed in a way
// that may be its own fault, and then once: never after the real ffmpeg's
// runs, whether they went well or failed as ffmpeg fails (an input that is
// not there, which a probe answers as not read).
TEST(Runner, WhetherFfmpegRunsIsAskedOnlyOfAFailure) {
  TempDir dir;
  const auto media = (dir.path() / "tone.wav").string();
  const auto missing = (dir.path() / "gone.wav").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=1", media}), 0);
  const auto asked = dir.path() / "asked";
  // Each stand-in notes the arguments of every run of it.
  auto noting = [&](const std::string& name, const std::string& then) {
    return script(dir, name,
                  "echo \"$*\" >> " + kavro_render::test::quote(asked.string()) + "\n" + then);
  };
  auto versions_asked = [&] {
    std::ifstream f(asked);
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line == "-hide_banner -version";
    return n;
  };
  const auto real =
      noting("ffmpeg-real", "exec " + kavro_render::test::quote(ffmpeg_path()) + " \"$@\"");
  EXPECT_TRUE(ff::has_audio(real, media).value_or(false));
  EXPECT_FALSE(ff::has_audio(real, missing).value_or(true));
  EXPECT_TRUE(ff::loudness(real, media, "").value_or(std::nullopt));
  auto described = ff::probe_sources(real, {{media, 0.5, 1}, {missing, std::nullopt, 1}});
  ASSERT_TRUE(described.ok()) << described.error().chain();
  EXPECT_EQ((*described)[1].unreadable, "文件不存在");
  ff::Run good;
  good.program = real;
  good.args = {"-i", media, "-f", "null", "-"};
  EXPECT_TRUE(std::move(good).exec().ok());
  ff::Run failed;
  failed.program = real;
  failed.args = {"-i", missing, "-f", "null", "-"};
  auto r = std::move(failed).exec();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(input_failure_status(r.error().chain())) << r.error().chain();
  EXPECT_TRUE(r.error().chain().ends_with("：" + missing + ": No such file or directory"))
      << r.error().chain();
  EXPECT_EQ(versions_asked(), 0);
  // A program that fails every run is asked once per failed run.
  const auto broken = noting("ffmpeg-broken", "exit 127");
  EXPECT_FALSE(ff::has_audio(broken, media).ok());
  EXPECT_EQ(versions_asked(), 1);
  EXPECT_FALSE(
      ff::probe_sources(broken, {{media, std::nullopt, 1}, {missing, std::nullopt, 1}}).ok());
  EXPECT_EQ(versions_asked(), 2);
}

TEST(Runner, FeederOutcomes) {
  TempDir dir;
  auto ok_prog = script(dir, "ok.sh", "cat > /dev/null; exit 0");
  auto bad_prog = script(dir, "bad.sh", RUNS_AS_FFMPEG + "cat > /dev/null; exit 2");
  struct Case {
    const char* name;
    std::string program;
    bool throws;
    std::string want;
  } cases[] = {
      {"child fine, feeder failed", ok_prog, false, "向 ffmpeg 写入失败: boom"},
      {"child failed, feeder failed", bad_prog, false, "boom"},
      {"feeder crashed", ok_prog, true, "向 ffmpeg 写入失败: 写入线程崩溃"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ff::Run run;
    run.program = c.program;
    bool throws = c.throws;
    auto r = std::move(run).exec([throws](ff::Stdin) -> kavro_base::Result<void> {
      if (throws) throw std::runtime_error("x");
      return kavro_base::Error("boom");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.want);
  }
}

TEST(Runner, WriteToGoneChildIsBrokenPipe) {
  TempDir dir;
  ff::Run run;
  run.program = script(dir, "gone.sh", "exit 0");
  std::string err;
  auto r = std::move(run).exec([&](ff::Stdin in) -> kavro_base::Result<void> {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string big(1 << 20, 'x');
    auto w = ff::write_all(in, big);
    if (!w.ok()) err = w.error().chain();
    return w;
  });
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(err.starts_with("管道写入：Broken pipe")) << err;
}

TEST(CodecArgs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* encoder;
    std::uint32_t q, w, h, fps;
    V want;
  } cases[] = {
      {"software", "libx264", 20, 1080, 1920, 30,
       V{"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-profile:v", "high", "-pix_fmt",
         "yuv420p", "-g", "60"}},
      {"unknown name is software", "libx265", 60, 64, 64, 1,
       V{"-c:v", "libx264", "-preset", "veryfast", "-crf", "51", "-profile:v", "high", "-pix_fmt",
         "yuv420p", "-g", "2"}},
      {"quality zero", "libx264", 0, 64, 64, 25,
       V{"-c:v", "libx264", "-preset", "veryfast", "-crf", "0", "-profile:v", "high", "-pix_fmt",
         "yuv420p", "-g", "50"}},
      {"nvenc", "h264_nvenc", 23, 256, 256, 30,
       V{"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0",
         "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "60"}},
      {"qsv", "h264_qsv", 23, 256, 256, 30,
       V{"-c:v", "h264_qsv", "-preset", "faster", "-global_quality", "23", "-profile:v", "high",
         "-pix_fmt", "yuv420p", "-g", "60"}},
      {"amf", "h264_amf", 18, 256, 256, 30,
       V{"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "18", "-qp_p", "18",
         "-qp_b", "18", "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "60"}},
      {"videotoolbox 1080p", "h264_videotoolbox", 20, 1920, 1080, 30,
       V{"-c:v", "h264_videotoolbox", "-b:v", "9331k", "-profile:v", "high", "-pix_fmt", "yuv420p",
         "-g", "60"}},
      {"videotoolbox 720p", "h264_videotoolbox", 20, 720, 1280, 30,
       V{"-c:v", "h264_videotoolbox", "-b:v", "4147k", "-profile:v", "high", "-pix_fmt", "yuv420p",
         "-g", "60"}},
      {"videotoolbox floor", "h264_videotoolbox", 20, 256, 256, 30,
       V{"-c:v", "h264_videotoolbox", "-b:v", "1500k", "-profile:v", "high", "-pix_fmt", "yuv420p",
         "-g", "60"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ff::video_codec_args(c.encoder, c.q, c.w, c.h, c.fps), c.want);
  }
}

TEST(Encoders, ListingAndProbe) {
  std::string listing =
      "Encoders:\n V..... = Video\n ------\n V....D libx264              libx264 H.264\n"
      " V....D h264_nvenc           NVIDIA NVENC\n A....D aac                  AAC\n V\n";
  EXPECT_EQ(ff::listed_encoders(listing), (std::vector<std::string>{"=", "libx264", "h264_nvenc"}));
  // Without hardware no candidate passes its test encode; libx264 is never listed.
  auto found = ff::probe_encoders(ffmpeg_path());
  EXPECT_EQ(std::count(found.begin(), found.end(), "libx264"), 0);
  for (const auto& f : found)
    EXPECT_NE(std::find(ff::candidate_encoders().begin(), ff::candidate_encoders().end(), f),
              ff::candidate_encoders().end());
  EXPECT_EQ(ff::probe_encoders(ffmpeg_path()), found);  // cached
  EXPECT_TRUE(ff::probe_encoders("/nonexistent/ffmpeg").empty());
}

// A file that ffmpeg makes in `dir` from `args` (a lavfi source and such).
std::string made(const TempDir& dir, const std::string& name, std::vector<std::string> args) {
  const auto path = (dir.path() / name).string();
  args.push_back(path);
  EXPECT_EQ(kavro_render::test::run_ffmpeg(args), 0) << name;
  return path;
}

TEST(Loudness, Parse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"summary", "Summary:\n\n  Integrated loudness:\n    I:         -23.5 LUFS\n", -23.5},
      {"silence", "Summary:\n    I:         -70.0 LUFS\n", std::nullopt},
      {"minus infinity", "Summary:\n    I:         -inf LUFS\n", std::nullopt},
      {"last summary wins", "Summary:\n    I: -10.0 LUFS\n more\nSummary:\n    I: -31.2 LUFS\n",
       -31.2},
      {"no I line", "Summary:\n    LRA: 1.0 LU\n", std::nullopt},
      {"no summary: whole text", "    I:  -18.0 LUFS\n", -18.0},
      {"no unit", "Summary:\n    I:  -18.0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ff::parse_loudness(c.text), c.want);
  }
}

TEST(Loudness, CalibratedTone) {
  TempDir dir;
  // The sine source has amplitude 1/8; scaled by 0.8 it peaks at 0.1 (-20 dBFS,
  // -23 dBFS RMS). In both channels a 1 kHz tone then measures about -20 LUFS.
  auto tone = (dir.path() / "tone.wav").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i",
                                            "sine=frequency=1000:sample_rate=48000:duration=5",
                                            "-af", "volume=0.8,pan=stereo|c0=c0|c1=c0", tone}),
            0);
  auto l = ff::loudness(ffmpeg_path(), tone, "");
  ASSERT_TRUE(l.ok() && l->has_value());
  EXPECT_NEAR(**l, -20.0, 1.0);
  auto silent = (dir.path() / "silent.wav").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg(
                {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "3", silent}),
            0);
  EXPECT_EQ(ff::loudness(ffmpeg_path(), silent, "").value_or(-1.0), std::nullopt);
  // An ffmpeg that cannot run measured nothing: that is a failure, not a
  // file without a level.
  EXPECT_FALSE(ff::loudness("/nonexistent/ffmpeg", tone, "").ok());
}

// Sounds measured in a run that reads clip sources too: each its own level
// (or none), as measured alone, whatever else the run holds; a file without
// sound or that cannot be opened gets no level and keeps no other answer
// from the run.
TEST(Loudness, MeasuredInTheRunThatReadsTheSources) {
  TempDir dir;
  auto make = [&](const std::string& name, const std::vector<std::string>& args) {
    return made(dir, name, args);
  };
  const auto loud = make("loud.wav", {"-f", "lavfi", "-i", "sine=f=900:d=2"});
  const auto quiet =
      make("quiet.m4a", {"-f", "lavfi", "-i", "sine=f=400:d=3", "-af", "volume=0.2"});
  const auto stereo = make("stereo.mp3", {"-f", "lavfi", "-i", "sine=f=600:d=2:sample_rate=48000",
                                          "-af", "pan=stereo|c0=c0|c1=0.5*c0"});
  const auto silent = make("silent.wav", {"-f", "lavfi", "-i", "anullsrc=r=48000", "-t", "2"});
  const auto blip = make("blip.wav", {"-f", "lavfi", "-i", "sine=d=0.3"});
  const auto film = make("film.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=3", "-c:v",
                                      "libx264", "-preset", "ultrafast"});
  // 1 s of a tone, then 1 s of it 26 dB lower: its level depends on all of
  // it being measured.
  const auto tone_then_quiet =
      make("tone-then-quiet.wav", {"-f", "lavfi", "-i", "sine=f=1000:d=1", "-f", "lavfi", "-i",
                                   "sine=f=1000:d=1", "-filter_complex",
                                   "[1]volume=-26dB[q];[0][q]concat=n=2:v=0:a=1"});
  // Two MP3s joined byte for byte, 44.1 kHz then 22.05 kHz: its decoded
  // sound changes rate part way, and ffmpeg sets up anew the filter graph
  // that it feeds.
  const auto joined = (dir.path() / "joined.mp3").string();
  {
    std::ofstream out(joined, std::ios::binary);
    for (const char* rate : {"44100", "22050"}) {
      const auto part = make(std::string("part-") + rate + ".mp3",
                             {"-f", "lavfi", "-i", std::string("sine=f=500:d=1:sample_rate=") + rate,
                              "-c:a", "libmp3lame"});
      out << std::ifstream(part, std::ios::binary).rdbuf();
    }
  }
  const auto missing = (dir.path() / "gone.wav").string();
  std::map<std::string, std::optional<double>> alone;
  for (const auto& f : {loud, quiet, stereo, silent, blip, tone_then_quiet, joined}) {
    auto l = ff::loudness(ffmpeg_path(), f, "");
    ASSERT_TRUE(l.ok()) << f;
    alone[f] = *l;
  }
  ASSERT_TRUE(alone[loud] && alone[quiet] && alone[stereo] && alone[tone_then_quiet] &&
              alone[joined]);
  // The tone's 1 s then nothing: about -22 LUFS.
  EXPECT_NEAR(*alone[tone_then_quiet], -22, 1.5);
  EXPECT_GT(*alone[loud] - *alone[quiet], 10);
  // Too short or silent: no level, alone or in the run.
  EXPECT_FALSE(alone[silent] || alone[blip]);
  auto frames_alone = ff::probe_start(ffmpeg_path(), film, 1.5, 1);
  ASSERT_TRUE(frames_alone.ok()) << frames_alone.error().chain();
  ASSERT_FALSE(frames_alone->frames.empty());
  struct Case {
    const char* name;
    std::vector<std::string> measured;
  } cases[] = {
      {"three files", {quiet, loud, stereo}},
      {"the same in another order", {stereo, quiet, loud}},
      {"one file", {quiet}},
      {"a silent file and one too short", {loud, silent, quiet, blip}},
      {"a file without sound", {loud, film, quiet}},
      {"a file that is not there", {missing, loud}},
      {"beside a file whose sound changes rate", {tone_then_quiet, joined}},
      {"the same in another order", {joined, tone_then_quiet}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clip with a start and a clip only described, then the sounds.
    std::vector<ff::SourceAsk> asks{{film, 1.5, 1}, {film, std::nullopt, 1}};
    for (const auto& f : c.measured) asks.push_back({f, std::nullopt, 1, true});
    auto got = ff::probe_sources(ffmpeg_path(), asks);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    ASSERT_EQ(got->size(), asks.size());
    EXPECT_EQ((*got)[0].frames, frames_alone->frames);
    EXPECT_TRUE((*got)[1].video);
    for (std::size_t k = 0; k < c.measured.size(); ++k) {
      const auto& f = c.measured[k];
      const auto& answer = (*got)[k + 2];
      EXPECT_EQ(answer.lufs, alone.count(f) ? alone[f] : std::nullopt) << f;
      EXPECT_EQ(answer.read, f != missing) << f;
    }
  }
  // The only start in a file without a picture: ffmpeg ends the run before
  // measuring anything, as its packet list holds no stream. The sounds are
  // measured all the same.
  auto beside = ff::probe_sources(ffmpeg_path(), {{quiet, 0.5, 1},
                                                  {loud, std::nullopt, 1, true},
                                                  {stereo, std::nullopt, 1, true}});
  ASSERT_TRUE(beside.ok()) << beside.error().chain();
  ASSERT_EQ(beside->size(), 3u);
  EXPECT_FALSE((*beside)[0].video);
  EXPECT_EQ((*beside)[1].lufs, alone[loud]);
  EXPECT_EQ((*beside)[2].lufs, alone[stereo]);
}

// A sound that changes format part way: told in the run that measures it,
// where its level covers the part after the change only; converted in a run
// of its own into one format, every part comes out, and that file measures
// as the whole sound does. No other file is taken for one.
TEST(Loudness, SoundThatChangesFormatPartWay) {
  TempDir dir;
  auto make = [&](const std::string& name, const std::vector<std::string>& args) {
    return made(dir, name, args);
  };
  using kavro_render::test::joined_mp3;
  // 1 s of 440 Hz at 44.1 kHz, then 1 s of 880 Hz 10 dB lower at 22.05 kHz:
  // the whole measures some 7 dB above its second part.
  const auto joined = joined_mp3(dir.path(), "joined",
                                 {{"sine=f=440:d=1", 44100}, {"sine=f=880:d=1,volume=-10dB", 22050}});
  // A fifth of a second of silence before the change: no level tells it.
  const auto silent_first =
      joined_mp3(dir.path(), "silent-first", {{"anullsrc=d=0.2", 44100}, {"sine=f=660:d=1", 22050}});
  // Mono then stereo at one rate.
  const auto channels = joined_mp3(
      dir.path(), "channels", {{"sine=f=440:d=1", 44100}, {"sine=f=660:d=1,pan=stereo|c0=c0|c1=c0", 44100}});
  ASSERT_FALSE(joined.file.empty() || silent_first.file.empty() || channels.file.empty());
  const std::string ordinary[] = {
      make("tone.wav", {"-f", "lavfi", "-i", "sine=f=900:d=2"}),
      make("quiet.m4a", {"-f", "lavfi", "-i", "sine=f=400:d=2", "-af", "volume=0.2"}),
      make("stereo.mp3", {"-f", "lavfi", "-i", "sine=f=600:d=2:sample_rate=22050", "-af",
                          "pan=stereo|c0=c0|c1=0.5*c0"}),
      // An MP3 of one part: its encoder delay and padding are no change.
      joined.parts[1].string(),
      make("film.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=2", "-f", "lavfi", "-i",
                        "sine=f=300:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-shortest"}),
  };
  const std::string changing[] = {joined.file.string(), silent_first.file.string(),
                                  channels.file.string()};
  // All in one run, a clip's frames read beside them.
  std::vector<ff::SourceAsk> asks{{ordinary[4], 0.5, 1}};
  for (const auto& f : ordinary) asks.push_back({f, std::nullopt, 1, true});
  for (const auto& f : changing) asks.push_back({f, std::nullopt, 1, true});
  auto got = ff::probe_sources(ffmpeg_path(), asks);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  ASSERT_EQ(got->size(), asks.size());
  EXPECT_FALSE((*got)[0].frames.empty());
  for (std::size_t k = 1; k < asks.size(); ++k) {
    const bool changes = k > std::size(ordinary);
    EXPECT_EQ((*got)[k].changes_format, changes) << asks[k].media;
    EXPECT_TRUE((*got)[k].audio) << asks[k].media;
  }
  // Each file alone flags the same.
  for (const auto& f : {ordinary[0], changing[0]}) {
    auto alone = ff::probe_sources(ffmpeg_path(), {{f, std::nullopt, 1, true}});
    ASSERT_TRUE(alone.ok()) << alone.error().chain();
    EXPECT_EQ(alone->front().changes_format, f == changing[0]) << f;
  }

  // The parts decoded each on their own and put one after the other: the
  // whole sound, as it should be measured.
  const auto reference = dir.path() / "reference.wav";
  ASSERT_TRUE(kavro_render::test::parts_in_turn(joined, reference));
  auto whole = ff::loudness(ffmpeg_path(), reference.string(), "");
  ASSERT_TRUE(whole.ok() && whole->has_value());

  constexpr std::string_view AF = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";
  const auto converted = dir.path() / "converted.wav";
  auto conv = ff::convert_sound(ffmpeg_path(), joined.file.string(), AF, converted);
  ASSERT_TRUE(conv.ok()) << conv.error().chain();
  const auto info = kavro_render::test::capture(
      kavro_render::test::quote(ffmpeg_path()) + " -hide_banner -i " +
      kavro_render::test::quote(converted.string()) + " 2>&1");
  EXPECT_NE(info.find("pcm_f32le"), std::string::npos) << info;
  EXPECT_NE(info.find("48000 Hz, stereo"), std::string::npos) << info;
  // Both parts, each in its place: 440 Hz for the first second, 880 Hz 10 dB
  // lower for the next (after the second part's encoder delay).
  const auto samples = kavro_render::test::sound_samples(converted);
  EXPECT_NEAR(static_cast<double>(samples.size()) / 48000, 2.05, 0.1);
  auto amplitude = [&](double hz, double from, double to) {
    double re = 0, im = 0;
    const auto a = static_cast<std::size_t>(from * 48000),
               b = std::min(samples.size(), static_cast<std::size_t>(to * 48000));
    for (std::size_t i = a; i < b; ++i) {
      const double t = 2 * M_PI * hz * static_cast<double>(i) / 48000;
      re += samples[i] * std::cos(t);
      im += samples[i] * std::sin(t);
    }
    return b > a ? 2 * std::hypot(re, im) / static_cast<double>(b - a) : 0;
  };
  const double first = amplitude(440, 0.1, 0.9), second = amplitude(880, 1.2, 1.9);
  EXPECT_NEAR(first, 0.125, 0.01);
  EXPECT_NEAR(20 * std::log10(second / first), -10, 0.5);
  EXPECT_LT(amplitude(880, 0.1, 0.9), first / 100);
  EXPECT_LT(amplitude(440, 1.2, 1.9), first / 100);

  auto level = ff::loudness(ffmpeg_path(), converted.string(), "");
  ASSERT_TRUE(level.ok() && level->has_value());
  std::printf("whole %.2f LUFS, converted %.2f LUFS, as measured in the run %.2f LUFS\n", **whole,
              **level, (*got)[std::size(ordinary) + 1].lufs.value_or(0));
  EXPECT_NEAR(**level, **whole, 0.3);
  // The run's own level is that of the second part alone.
  ASSERT_TRUE((*got)[std::size(ordinary) + 1].lufs);
  EXPECT_GT(**whole - *(*got)[std::size(ordinary) + 1].lufs, 5);
  // A file that cannot be converted says so in ffmpeg's words.
  auto bad = ff::convert_sound(ffmpeg_path(), (dir.path() / "gone.mp3").string(), AF,
                               dir.path() / "out.wav");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().chain().find("No such file"), std::string::npos) << bad.error().chain();
}

TEST(HasAudio, Streams) {
  TempDir dir;
  auto with = (dir.path() / "with.mp4").string();
  auto without = (dir.path() / "without.mp4").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:duration=1",
                                            "-f", "lavfi", "-i", "sine=duration=1", "-shortest",
                                            "-c:v", "libx264", "-preset", "ultrafast", with}),
            0);
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:duration=1",
                                            "-c:v", "libx264", "-preset", "ultrafast", without}),
            0);
  EXPECT_TRUE(ff::has_audio(ffmpeg_path(), with).value_or(false));
  EXPECT_FALSE(ff::has_audio(ffmpeg_path(), without).value_or(true));
  EXPECT_FALSE(ff::has_audio("/nonexistent/ffmpeg", with).ok());
}

}  // namespace

namespace {

// A file name that looks like an ffmpeg protocol is still read as a file.
TEST(HasAudio, ProtocolLookingNamesAreFiles) {
  kavro_render::test::TempDir dir;
  auto real = (dir.path() / "a.wav").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=1", real}), 0);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // "concat:a.wav|a.wav" as a protocol would read a.wav; as a file it does not exist.
  auto heard =
      kavro_render::ffmpeg::has_audio(kavro_render::test::ffmpeg_path(), "concat:a.wav|a.wav");
  // The loudness measurement reads its media the same way.
  auto level =
      kavro_render::ffmpeg::loudness(kavro_render::test::ffmpeg_path(), "concat:a.wav|a.wav", "");
  auto real_level = kavro_render::ffmpeg::loudness(kavro_render::test::ffmpeg_path(), "a.wav", "");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(heard.value_or(true));
  EXPECT_EQ(level.value_or(-1.0), std::nullopt);
  // a relative name of a real file still reads
  EXPECT_TRUE(real_level.ok() && real_level->has_value());
}

}  // namespace

namespace {

namespace proc = kavro_render::proc;

// A watched run ends a child that is cancelled or stalls, killing and
// reaping it at once; a line on either stream that the child has not printed
// before counts as progress.
TEST(WatchedOutput, CancelStallAndSteadyOutput) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const std::string note_pid = "echo $$ > " + kavro_render::test::quote(pid_file.string()) + "; ";
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string body;
    milliseconds limit;
    bool cancel;       // set once the child runs
    std::string want;  // "stall", "busy stall", "已取消" or "" (ran to its end)
  } cases[] = {
      {"silent and idle", note_pid + "exec sleep 600", milliseconds(1000), false, "stall"},
      {"cancelled while idle", note_pid + "exec sleep 600", milliseconds(120000), true, "已取消"},
      {"cancelled while busy", note_pid + "while :; do :; done", milliseconds(120000), true,
       "已取消"},
      {"closes its streams, then hangs", note_pid + "exec >/dev/null 2>&1; exec sleep 600",
       milliseconds(1000), false, "stall"},
      // Talks for more than twice the limit, a line every 0.1 s: far inside
      // the limit even on a busy machine.
      {"talks on standard error",
       note_pid + wait_a_tenth_setup(dir) +
           "i=1; while [ $i -le 50 ]; do echo line $i >&2; wait_a_tenth; i=$((i+1)); done",
       milliseconds(2000), false, ""},
      // Repeated lines are no progress: a child that repeats one warning
      // (or takes turns with two) and waits in between is ended at the
      // limit; one that works all the while at ten times it.
      {"repeats one warning, waiting in between",
       note_pid + wait_a_tenth_setup(dir) +
           "while :; do echo '[mp3 @ 0x5581] Header missing' >&2; wait_a_tenth; done",
       milliseconds(1000), false, "stall"},
      {"takes turns with two warnings on both streams",
       note_pid + wait_a_tenth_setup(dir) +
           "while :; do echo 'frame=0'; echo 'skipping' >&2; wait_a_tenth; done",
       milliseconds(1000), false, "stall"},
      {"repeats one warning, busy in between",
       note_pid +
           "while :; do for ((k = 0; k < 2000; k++)); do :; done; echo 'Header missing' >&2; done",
       milliseconds(1000), false, "busy stall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    std::atomic<bool> cancel{false};
    auto cmd = proc::command(script(dir, "child.sh", c.body, "/bin/bash"));
    cmd.in = proc::Stdio::Null;
    cmd.out = cmd.err = proc::Stdio::Pipe;
    const proc::Watch watch{&cancel, c.limit};
    std::optional<kavro_base::Result<proc::Output>> got;
    std::atomic<bool> ended{false};
    std::thread run([&] {
      got = proc::output(cmd, watch);
      ended = true;
    });
    const pid_t pid = wait_for_pid(pid_file);
    if (c.cancel) cancel = true;
    // A child that is never ended is cancelled after a minute and a half, far
    // past any bound here, so that the case fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!ended && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(20));
    cancel = true;
    run.join();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(got);
    EXPECT_TRUE(gone(pid));
    if (c.want.empty()) {
      ASSERT_TRUE(got->ok()) << got->error().chain();
      EXPECT_TRUE((*got)->status.success());
      EXPECT_NE((*got)->err.find("line 50\n"), std::string::npos);
    } else if (c.want == "stall") {
      ASSERT_FALSE(got->ok());
      // The child had used no processor time for the limit, or only the
      // trickle of one that repeats itself: ended by the idle rule, not at
      // ten times the limit.
      EXPECT_EQ(got->error().chain(), "ffmpeg 1 秒没有进展，已终止");
    } else if (c.want == "busy stall") {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error().chain(), "ffmpeg 10 秒没有进展，已终止");
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error().chain(), c.want);
    }
  }
}

// A file that stops answering part way, as one in a network or synced
// folder that hangs: a named pipe that the test gives pieces of a real file
// and holds open, so that the reader never sees its end.
class HangingFile {
 public:
  HangingFile(fs::path path, const std::string& from) : path_(std::move(path)) {
    std::ifstream in(from, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~HangingFile() { close(); }
  const fs::path& path() const { return path_; }
  std::size_t size() const { return bytes_.size(); }
  // Puts bytes `from` to `to` of the file in the pipe (at most what it
  // holds, 64 KB).
  void give(std::size_t from, std::size_t to) {
    to = std::min(to, bytes_.size());
    EXPECT_EQ(::write(fd_, bytes_.data() + from, to - from), static_cast<ssize_t>(to - from));
  }
  // The bytes given that the reader has not read yet.
  int unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  // The end of the file: the reader sees it once it has read the rest.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  std::string bytes_;
  int fd_ = -1;
};

// A narration file that gives its first 12 KB and then nothing, read by the
// real ffmpeg beside a clip's start, as the render's checks read them: its
// input thread waits in the read for good while its main thread wakes every
// 10 ms to find nothing to do. That trickle of processor time is no work:
// the run is ended by the idle rule, within one and a half times the limit
// of its last read (or of a film's last move), not at ten times the limit;
// and of the run's two asks
// only the narration is named (the clip, read again alone, is fine; the
// narration, read again alone, stalls again). So is a film's run reading it
// beside a clip. A read that goes on delivering, a piece at a time with
// gaps shorter than the limit, is work, also while ffmpeg says nothing and
// uses next to no processor time.
TEST(StallWatch, ReadThatStopsOnceOpenIsEndedAtTheLimit) {
  TempDir dir;
  const auto clip = made(dir, "clip.mp4",
                         {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=30:d=3", "-c:v", "libx264",
                          "-preset", "ultrafast"});
  // 20 s of narration, and 8 s (64 KB) for the trickle.
  const auto voice =
      made(dir, "voice.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=20", "-c:a", "libmp3lame"});
  const auto short_voice =
      made(dir, "short.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=8", "-c:a", "libmp3lame"});
  const auto fifo = dir.path() / "narration.mp3";
  // An ffmpeg that reads the file notes its process id.
  const auto pids = dir.path() / "pids";
  const auto program = script(
      dir, "ffmpeg-noting-its-pid",
      "case \"$*\" in *" + fifo.filename().string() + "*) echo $$ >> " +
          kavro_render::test::quote(pids.string()) + ";; esac\nexec " +
          kavro_render::test::quote(ffmpeg_path()) + " \"$@\"");
  const auto limit = std::chrono::milliseconds(4000);
  const auto stall = proc::stall_text(limit);
  using Clock = std::chrono::steady_clock;
  enum class How { Checks, Film, Trickle };
  struct Case {
    const char* name;
    How how;
    std::string source;
  } cases[] = {
      {"the render's checks: a clip's start and the narration's loudness", How::Checks, voice},
      {"a film's run reading it beside a clip", How::Film, voice},
      {"a read that goes on delivering, ffmpeg saying nothing", How::Trickle, short_voice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    fs::remove(fifo);
    HangingFile file(fifo, c.source);
    constexpr std::size_t FIRST = 12 * 1024;
    std::optional<kavro_base::Result<void>> got;
    std::vector<std::size_t> reading;
    std::atomic<bool> ended{false};
    // When a film's run last reported a later output time: it goes on with
    // what it was given after its last read, at nice 10 on a loaded machine
    // for seconds, and that is progress.
    std::mutex moved_mu;
    std::optional<Clock::time_point> moved;
    // When the run returned, its child killed and reaped.
    Clock::time_point returned{};
    const auto started = Clock::now();
    std::thread run([&] {
      const proc::Watch watch{nullptr, limit};
      if (c.how == How::Checks) {
        auto r = ff::probe_sources(program,
                                   {{clip, 0.5, 0.5, false}, {fifo.string(), std::nullopt, 1, true}},
                                   watch, &reading);
        got = r.ok() ? kavro_base::Result<void>() : kavro_base::Result<void>(r.release_error());
      } else if (c.how == How::Film) {
        ff::Run film;
        film.program = program;
        film.stall_limit = limit;
        film.total_secs = 20;
        film.progress = [&, done = -1.0f](float f) mutable {
          if (f == done) return;
          done = f;
          std::lock_guard lock(moved_mu);
          moved = Clock::now();
        };
        film.args = {"-i",   clip,  "-i",   fifo.string(), "-map", "0:v", "-map",
                     "1:a", "-af", "ebur128", "-f",        "null", "-"};
        got = std::move(film).exec();
      } else {
        auto cmd = proc::command(program);
        cmd.args = {"-v", "error", "-nostdin", "-i", fifo.string(), "-f", "null", "-"};
        cmd.in = proc::Stdio::Null;
        cmd.out = cmd.err = proc::Stdio::Pipe;
        auto r = proc::output(cmd, watch);
        got = !r.ok() ? kavro_base::Result<void>(r.release_error())
              : r->status.success()
                  ? kavro_base::Result<void>()
                  : kavro_base::Result<void>(kavro_base::Error(r->status.text()));
      }
      returned = Clock::now();
      ended = true;
    });
    // Each ffmpeg that opens the file is given its first part; the trickle
    // gives the rest 4 KB at a time once the last is read and an eighth of
    // the limit has passed, then its end. Noted: when the first ffmpeg
    // read the last it was given, and when it was first found killed.
    std::size_t seen = 0, given = 0;
    pid_t first = 0;
    std::optional<Clock::time_point> drained, killed_at;
    auto last_given = Clock::now();
    const auto give_up = Clock::now() + std::chrono::seconds(90);
    while (!ended && Clock::now() < give_up) {
      std::vector<pid_t> started;
      {
        std::ifstream f(pids);
        for (pid_t p; f >> p;) started.push_back(p);
      }
      for (; seen < started.size(); ++seen) {
        file.give(0, FIRST);
        given = FIRST;
        last_given = Clock::now();
      }
      if (!first && !started.empty()) first = started.front();
      if (first && given && !drained && file.unread() == 0) drained = Clock::now();
      if (first && !killed_at && killed(first)) killed_at = Clock::now();
      if (c.how == How::Trickle && given && file.unread() == 0 &&
          Clock::now() - last_given >= limit / 8) {
        if (given < file.size()) {
          file.give(given, given + 4 * 1024);
          given += 4 * 1024;
          last_given = Clock::now();
        } else {
          file.close();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    file.close();
    run.join();
    // A run returns as soon as its children are killed and reaped (the
    // checks' second reads end at the same limit): on a loaded machine this
    // thread may not look in between. The time the run returned is then the
    // latest the first ffmpeg can have been killed.
    if (first && !killed_at && c.how != How::Trickle && killed(first)) killed_at = returned;
    const auto took = Clock::now() - started;
    ASSERT_TRUE(got);
    ASSERT_GT(first, 0);
    if (c.how == How::Trickle) {
      EXPECT_TRUE(got->ok()) << got->error().chain();
      // It read all, for longer than the limit.
      EXPECT_GE(given, file.size());
      EXPECT_GT(took, limit);
      continue;
    }
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().chain(), stall);
    ASSERT_TRUE(drained);
    ASSERT_TRUE(killed_at);
    // Measured from its last read, or from its last move when that came
    // later.
    std::lock_guard lock(moved_mu);
    const auto from = std::max(*drained, moved.value_or(*drained));
    EXPECT_LT(*killed_at - from, limit * 3 / 2)
        << std::chrono::duration<double>(*killed_at - from).count() << " s, "
        << std::chrono::duration<double>(from - *drained).count() << " s after its last read";
    if (c.how == How::Checks) {
      EXPECT_EQ(reading, std::vector<std::size_t>{1});
    }
    for (std::ifstream f(pids); f >> first;) EXPECT_TRUE(gone(first)) << first;
  }
}

// Two files of one check run that both stop answering part way: a clip only
// described (its header comes whole, its first frame never does) and a
// narration whose loudness is asked, which holds ffmpeg's opening of its
// inputs. Once the run's reads wait on the narration, the clip is read
// beside it: both are named, within one limit of the first look at them
// rather than one limit after another.
TEST(StallWatch, TwoFilesThatStopAreNamedWithinOneLimit) {
  TempDir dir;
  const auto whole_clip = made(dir, "clip.mkv",
                               {"-f", "lavfi", "-i", "testsrc=s=640x480:r=25:d=3", "-c:v",
                                "libx264", "-preset", "ultrafast", "-qp", "0"});
  const auto whole_voice =
      made(dir, "voice.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=20", "-c:a", "libmp3lame"});
  HangingFile clip(dir.path() / "stops.mkv", whole_clip);
  HangingFile voice(dir.path() / "stops.mp3", whole_voice);
  clip.give(0, 16 * 1024);
  voice.give(0, 2 * 1024);
  const auto limit = std::chrono::milliseconds(4000);
  std::vector<std::size_t> reading;
  const auto started = std::chrono::steady_clock::now();
  auto got = ff::probe_sources(ffmpeg_path(),
                               {{clip.path().string(), std::nullopt, 1, false},
                                {voice.path().string(), std::nullopt, 1, true}},
                               {nullptr, limit}, &reading);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().chain(), proc::stall_text(limit));
  std::sort(reading.begin(), reading.end());
  EXPECT_EQ(reading, (std::vector<std::size_t>{0, 1}));
  EXPECT_LT(took, limit * 8 / 5) << std::chrono::duration<double>(took).count() << " s";
}

// The loudness, sound and picture probes run under the render's watch: one
// that never returns ends when the flag is set or once it stalls, and so
// does one killed from outside; each is then an error with its text, never
// an answer as for a file without the thing asked for. The picture size
// alone, an estimate, counts as unknown.
TEST(Probes, EndedProbesAreErrors) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto hang =
      script(dir, "ffmpeg-hangs.sh",
             "echo $$ > " + kavro_render::test::quote(pid_file.string()) + "; exec sleep 600");
  const auto media = (dir.path() / "tone.wav").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=1", media}), 0);
  // What a probe gave: its error text, or "answered".
  auto text = [](const auto& r) { return r.ok() ? std::string("answered") : r.error().chain(); };
  struct Probe {
    const char* name;
    std::function<std::string(const proc::Watch&)> run;
  } probes[] = {
      {"loudness", [&](const proc::Watch& w) { return text(ff::loudness(hang, media, "", w)); }},
      {"sound", [&](const proc::Watch& w) { return text(ff::has_audio(hang, media, w)); }},
      {"frame count", [&](const proc::Watch& w) { return text(ff::video_frames(hang, media, w)); }},
      {"length", [&](const proc::Watch& w) { return text(ff::duration(hang, media, w)); }},
      {"picture at a start",
       [&](const proc::Watch& w) { return text(ff::probe_start(hang, media, 0.5, 1, w)); }},
      {"picture size",
       [&](const proc::Watch& w) {
         return ff::video_size(hang, media, w) ? std::string("answered") : std::string("unknown");
       }},
  };
  enum class End { Cancel, Stall, Kill };
  struct Ending {
    const char* name;
    End how;
    std::string want;
  } endings[] = {
      {"cancelled", End::Cancel, "已取消"},
      {"stalled", End::Stall, "ffmpeg 1 秒没有进展，已终止"},
      // Killed from outside, it said nothing: no separator after the status.
      {"killed", End::Kill, "ffmpeg 失败（signal: 9 (SIGKILL)）"},
  };
  for (const auto& p : probes) {
    for (const auto& e : endings) {
      SCOPED_TRACE(std::string(p.name) + ", " + e.name);
      fs::remove(pid_file);
      std::atomic<bool> cancel{false};
      const proc::Watch watch{&cancel, e.how == End::Stall ? std::chrono::milliseconds(1000)
                                                           : std::chrono::milliseconds(120000)};
      std::optional<std::string> got;
      std::thread probe([&] { got = p.run(watch); });
      const pid_t pid = wait_for_pid(pid_file);
      // A stalled one may be ended before this looks (the machine decides).
      if (e.how != End::Stall) {
        EXPECT_FALSE(gone(pid));
      }
      if (e.how == End::Cancel) cancel = true;
      if (e.how == End::Kill) ::kill(pid, SIGKILL);
      probe.join();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::string(p.name) == "picture size" ? "unknown" : e.want);
      EXPECT_TRUE(gone(pid));
    }
  }
  // The same probes of the real ffmpeg under a watch answer.
  std::atomic<bool> idle{false};
  EXPECT_TRUE(ff::has_audio(ffmpeg_path(), media, {&idle}).value_or(false));
  EXPECT_TRUE(ff::loudness(ffmpeg_path(), media, "", {&idle}).value_or(std::nullopt));
}

// The frame count and length of real files: the count of a film's picture,
// 0 for a file with sound only.
TEST(Probes, FramesAndLength) {
  TempDir dir;
  const auto film = (dir.path() / "film.mp4").string();
  const auto sound = (dir.path() / "sound.m4a").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=3", "-f",
                                            "lavfi", "-i", "sine=d=3", "-shortest", "-c:v",
                                            "libx264", "-preset", "ultrafast", film}),
            0);
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=2", sound}), 0);
  EXPECT_EQ(ff::video_frames(ffmpeg_path(), film).value_or(0), 90u);
  EXPECT_EQ(ff::video_frames(ffmpeg_path(), sound).value_or(1), 0u);
  auto length = ff::duration(ffmpeg_path(), film);
  ASSERT_TRUE(length.ok() && length->has_value());
  EXPECT_NEAR(**length, 3.0, 0.05);
  EXPECT_FALSE(ff::video_frames("/nonexistent/ffmpeg", film).ok());
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"hours, minutes, seconds", "  Duration: 01:02:03.50, start: 0.000000, bitrate: 9 kb/s\n",
       3723.5},
      {"not stated", "  Duration: N/A, bitrate: N/A\n", std::nullopt},
      {"no line", "Input #0, wav\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ff::parse_duration(c.text), c.want);
  }
}

}  // namespace

namespace {

// The picture a seek to a start gives, read from real files without
// decoding: the frames around the start with their own times, none for a
// seek into a stream whose only key frame is its first, and the streams.
// Sources to probe: 3 s of picture at 30 fps with 3.6 s of sound, 2 s of
// picture in MPEG-TS whose only key frame is its first, and 2 s of sound.
struct StartSources {
  TempDir dir;
  std::string film = (dir.path() / "film.mp4").string();
  std::string one_key = (dir.path() / "one-key.ts").string();
  std::string sound = (dir.path() / "sound.m4a").string();
  StartSources() {
    EXPECT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=3",
                                              "-f", "lavfi", "-i", "sine=d=3.6", "-c:v",
                                              "libx264", "-preset", "ultrafast", film}),
              0);
    EXPECT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=2",
                                              "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                              "100000", "-f", "mpegts", one_key}),
              0);
    EXPECT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=2", sound}), 0);
  }
};

TEST(Probes, PictureAtAStart) {
  const StartSources sources;
  const auto& [dir, film, one_key, sound] = sources;
  struct Case {
    const char* name;
    std::string file;
    double at, window;
    bool audio, video;
    std::size_t least_frames;           // at least this many frames
    double last_start, last_end;        // of the last frame (when there are frames)
  } cases[] = {
      {"inside the last frame", film, 2.98, 1, true, true, 1, 89.0 / 30, 3},
      {"far past the end: the last key frame on", film, 90000, 1, true, true, 1, 89.0 / 30, 3},
      // The window ends before the frame that starts at its end.
      {"a start in the middle", film, 1.5, 1, true, true, 30, 2.5 - 1.0 / 30, 2.5},
      {"a seek into the one-key-frame stream", one_key, 0.5, 1, false, true, 0, 0, 0},
      {"the same stream from its beginning", one_key, 0, 1.5, false, true, 45, 1.5 - 1.0 / 30,
       1.5},
      {"sound only", sound, 0.5, 1, true, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ff::probe_start(ffmpeg_path(), c.file, c.at, c.window);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(got->audio, c.audio);
    EXPECT_EQ(got->video, c.video);
    if (c.least_frames == 0) {
      EXPECT_TRUE(got->frames.empty()) << got->frames.size();
      continue;
    }
    ASSERT_GE(got->frames.size(), c.least_frames);
    // Times count from the source's beginning, whatever its container's
    // own start (1.4 s and more in MPEG-TS).
    EXPECT_NEAR(got->frames.back().start, c.last_start, 1e-3);
    EXPECT_NEAR(got->frames.back().end, c.last_end, 1e-3);
  }
  // A frame without a stated length lasts until the next; a packet without
  // a presentation time is placed at its decoding time. The packet list's
  // times already count from the container's start (ffmpeg shifts them).
  const auto parsed = ff::parse_start_probe(
      "Input #0, mpegts, from 'x.ts':\n  Duration: 00:00:02.00, start: 1.000000, bitrate: 9 kb/s\n"
      "  Stream #0:0[0x100]: Video: h264, yuv420p, 64x64, 30 fps\n"
      "Output #0, framecrc, to 'pipe:':\n  Stream #0:0: Audio: pcm_s16le\n",
      "#tb 0: 1/1000\n"
      "0,        100,        100,        0,      143, 0xcc4d41d8, S=1,        1\n"
      "0,          0,          0,       50,      143, 0xcc4d41d8\n"
      "0,        150, -9223372036854775808, 50,  143, 0xcc4d41d8, F=0x0\n");
  EXPECT_TRUE(parsed.video);
  EXPECT_FALSE(parsed.audio);  // the output's streams are not the source's
  // A sound file's cover picture is no picture to judge a start against.
  const auto cover = ff::parse_start_probe(
      "Input #0, mp3, from 'x.mp3':\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 9 kb/s\n"
      "  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s\n"
      "  Stream #0:1: Video: mjpeg (Baseline), yuvj420p, 64x64, 90k tbn (attached pic)\n",
      "#tb 0: 1/90000\n0,          0,          0,        1,     1234, 0xcc4d41d8\n");
  EXPECT_TRUE(cover.audio);
  EXPECT_FALSE(cover.video);
  EXPECT_TRUE(cover.frames.empty());
  const std::vector<std::pair<double, double>> want{{0, 0.05}, {0.1, 0.15}, {0.15, 0.2}};
  ASSERT_EQ(parsed.frames.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_NEAR(parsed.frames[k].start, want[k].first, 1e-9) << k;
    EXPECT_NEAR(parsed.frames[k].end, want[k].second, 1e-9) << k;
  }
}

// An MPEG stream whose picture or sound starts late, read as the render
// reads it: each stream's first time, and the frames a start gives with
// their key frames, all on the container's clock (as ffprobe states the
// streams' times, less the container's start) with every ffmpeg, whichever
// streams are read.
TEST(Probes, MpegStreamsOnTheContainersClock) {
  TempDir dir;
  const std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=4"},
      sound{"-f", "lavfi", "-i", "sine=d=4"},
      h264{"-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-bf", "0", "-c:a", "aac"};
  auto late = [](std::string secs, const std::vector<std::string>& input) {
    std::vector<std::string> a{"-itsoffset", std::move(secs)};
    a.insert(a.end(), input.begin(), input.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::vector<std::string>> make;
  } cases[] = {
      {"TS, the picture 1 s late", "late-picture.ts", {late("1", picture), sound, h264}},
      {"TS, the sound 0.7 s late", "late-sound.ts", {picture, late("0.7", sound), h264}},
      {"MPEG-PS, the sound 0.5 s late",
       "late-sound.mpg",
       {picture, late("0.5", sound), {"-c:v", "mpeg2video", "-g", "15", "-c:a", "mp2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = (dir.path() / c.file).string();
    std::vector<std::string> a;
    for (const auto& part : c.make) a.insert(a.end(), part.begin(), part.end());
    a.push_back(file);
    ASSERT_EQ(kavro_render::test::run_ffmpeg(a), 0);
    // ffprobe: the container's start, then each stream's first time.
    std::istringstream said(kavro_render::test::capture(
        "ffprobe -v error -show_entries format=start_time:stream=codec_type,start_time -of "
        "csv=p=0 " +
        kavro_render::test::quote(file)));
    double start = 0, picture_first = -1, sound_first = -1;
    for (std::string line; std::getline(said, line);) {
      const auto comma = line.find(',');
      if (comma == std::string::npos)
        start = std::atof(line.c_str());
      else
        (line.starts_with("video") ? picture_first : sound_first) =
            std::atof(line.c_str() + comma + 1);
    }
    picture_first -= start;
    sound_first -= start;
    auto firsts = ff::stream_firsts(ffmpeg_path(), file);
    ASSERT_TRUE(firsts.ok()) << firsts.error().chain();
    ASSERT_TRUE(firsts->picture && firsts->sound);
    EXPECT_NEAR(*firsts->picture, picture_first, 1e-3);
    EXPECT_NEAR(*firsts->sound, sound_first, 1e-3);
    EXPECT_EQ(firsts->format, c.file.ends_with(".ts") ? "mpegts" : "mpeg");
    // Read from the beginning and from 1 s on for 2 s: the frames begin at
    // a key frame, the picture's first frame when read from the beginning;
    // the key frames come every half second of the picture (within a frame:
    // the MPEG-PS muxer sets the picture's first frame apart), and the last
    // at or before 2.2 s is among them.
    for (const double from : {0.0, 1.0}) {
      SCOPED_TRACE(from);
      auto got = ff::probe_start(ffmpeg_path(), file, from, 2, {}, true);
      ASSERT_TRUE(got.ok()) << got.error().chain();
      ASSERT_FALSE(got->key_frames.empty());
      ASSERT_FALSE(got->frames.empty());
      EXPECT_NEAR(got->frames.front().start, got->key_frames.front(), 1e-6);
      if (from == 0) {
        EXPECT_NEAR(got->key_frames.front(), picture_first, 2e-3);
      }
      for (const double key : got->key_frames) {
        const double halves = (key - picture_first) * 2;
        EXPECT_NEAR(halves, std::round(halves), 2.0 / 30 + 4e-3) << key;
      }
      if (from == 0) continue;
      const double before = picture_first + std::floor((2.2 - picture_first) * 2) / 2;
      EXPECT_TRUE(std::any_of(got->key_frames.begin(), got->key_frames.end(), [&](double k) {
        return std::abs(k - before) < 0.04;
      })) << before;
    }
  }
}

// Sources asked as the render's checks ask them, in one ffmpeg run: each
// described (streams, picture size) and, with a start, its picture's
// frames there. A sound file's cover picture is no picture; a single
// picture (a PNG stream, which states no start time) is one frame of
// 0.04 s from its beginning, whatever the start. A file ffmpeg cannot open
// is answered as not read, with why, and the sources after it (and the
// starts before it) are still read.
TEST(Probes, SourcesInOneRun) {
  const StartSources sources;
  const auto& [dir, film, one_key, sound] = sources;
  const auto cover = (dir.path() / "cover.mp3").string();
  const auto garbage = (dir.path() / "garbage.mp4").string();
  const auto cut = (dir.path() / "cut.mp4").string();
  const auto picture = (dir.path() / "picture.png").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg(
                {"-f", "lavfi", "-i", "testsrc=s=64x48", "-frames:v", "1", picture}),
            0);
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-i", picture,
                                            "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame",
                                            "-c:v", "png", "-disposition:v", "attached_pic",
                                            cover}),
            0);
  const auto flv = (dir.path() / "film.flv").string();
  const auto mov = (dir.path() / "mpeg4.mov").string();
  const auto mkv = (dir.path() / "film.mkv").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-i", film, "-c:v", "copy", "-c:a", "aac", flv}), 0);
  ASSERT_EQ(kavro_render::test::run_ffmpeg(
                {"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=1", "-c:v", "mpeg4", mov}),
            0);
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-i", film, "-c", "copy", mkv}), 0);
  std::ofstream(garbage) << "not a film";
  // A WebM written without a frame.
  const auto no_frames = (dir.path() / "noframes.webm").string();
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:d=1", "-t", "0",
                                            "-c:v", "libvpx", no_frames}),
            0);
  fs::copy_file(film, cut);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const Size square = std::pair{64u, 64u};
  struct Case {
    const char* name;
    ff::SourceAsk ask;
    bool read, audio, video;
    Size size;
    std::size_t frames;            // at least this many (0: none)
    double last_start, last_end;  // of the last frame (-1: as the source read alone)
    std::string unreadable;
  } cases[] = {
      {"inside the last frame", {film, 2.98, 1}, true, true, true, square, 1, 89.0 / 30, 3, ""},
      {"a start in the middle", {film, 1.5, 1}, true, true, true, square, 30, 2.5 - 1.0 / 30, 2.5,
       ""},
      {"a text file", {garbage, 0.5, 1}, false, false, false, std::nullopt, 0, 0, 0,
       "不是音视频文件"},
      {"described only", {film, std::nullopt, 1}, true, true, true, square, 0, 0, 0, ""},
      {"sound alone", {sound, std::nullopt, 1}, true, true, false, std::nullopt, 0, 0, 0, ""},
      {"a seek into the one-key-frame stream", {one_key, 0.5, 1}, true, false, true, square, 0, 0,
       0, ""},
      {"a cover picture with a start", {cover, 0.5, 1}, true, true, false, std::pair{64u, 48u}, 0,
       0, 0, ""},
      {"a cover picture", {cover, std::nullopt, 1}, true, true, false, std::pair{64u, 48u}, 0, 0,
       0, ""},
      {"a picture with a start", {picture, 0.5, 1}, true, false, true, std::pair{64u, 48u}, 1, 0,
       0.04, ""},
      {"a picture", {picture, std::nullopt, 1}, true, false, true, std::pair{64u, 48u}, 0, 0, 0,
       ""},
      {"an MP4 cut short", {cut, std::nullopt, 1}, false, false, false, std::nullopt, 0, 0, 0,
       "文件不完整（没有索引）"},
      {"no file", {(dir.path() / "gone.mp4").string(), std::nullopt, 1}, false, false, false,
       std::nullopt, 0, 0, 0, "文件不存在"},
      {"a WebM without frames", {no_frames, std::nullopt, 1}, false, false, false, std::nullopt, 0,
       0, 0, "文件不完整"},
      // Containers whose header does not say it all are read in full.
      {"an FLV (streams known from its packets)", {flv, std::nullopt, 1}, true, true, true, square,
       0, 0, 0, ""},
      {"an FLV with a start", {flv, 1.5, 1}, true, true, true, square, 30, -1, -1, ""},
      {"MPEG-4 video in QuickTime (its size known from the decoder)", {mov, std::nullopt, 1}, true,
       false, true, square, 0, 0, 0, ""},
      {"Matroska", {mkv, std::nullopt, 1}, true, true, true, square, 0, 0, 0, ""},
      {"Matroska with a start", {mkv, 1.5, 1}, true, true, true, square, 30, -1, -1, ""},
  };
  std::vector<ff::SourceAsk> asks;
  for (const auto& c : cases) asks.push_back(c.ask);
  auto all = ff::probe_sources(ffmpeg_path(), asks);
  ASSERT_TRUE(all.ok()) << all.error().chain();
  ASSERT_EQ(all->size(), asks.size());
  for (std::size_t k = 0; k < asks.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    const auto* got = &(*all)[k];
    EXPECT_EQ(got->read, c.read);
    EXPECT_EQ(got->audio, c.audio);
    EXPECT_EQ(got->video, c.video);
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->unreadable, c.unreadable);
    if (c.frames == 0) {
      EXPECT_TRUE(got->frames.empty()) << got->frames.size();
      continue;
    }
    ASSERT_GE(got->frames.size(), c.frames);
    if (c.last_start < 0) {
      // The frames the source gives when read alone.
      auto alone = ff::probe_start(ffmpeg_path(), c.ask.media, *c.ask.at, c.ask.window);
      ASSERT_TRUE(alone.ok()) << alone.error().chain();
      EXPECT_EQ(got->frames, alone->frames);
      continue;
    }
    EXPECT_NEAR(got->frames.back().start, c.last_start, 1e-3);
    EXPECT_NEAR(got->frames.back().end, c.last_end, 1e-3);
  }
  // Without any start.
  auto described = ff::probe_sources(ffmpeg_path(), {{sound, std::nullopt, 1}, {film, {}, 1}});
  ASSERT_TRUE(described.ok()) << described.error().chain();
  ASSERT_EQ(described->size(), 2u);
  EXPECT_FALSE((*described)[0].video);
  EXPECT_TRUE((*described)[1].video);
  // Beside a film only described, that film is not read on: ffmpeg, finding
  // no picture at the start, would copy the film's packets in its place.
  auto beside_film = ff::probe_sources(ffmpeg_path(), {{film, std::nullopt, 1}, {sound, 0.5, 1}});
  ASSERT_TRUE(beside_film.ok()) << beside_film.error().chain();
  ASSERT_EQ(beside_film->size(), 2u);
  EXPECT_TRUE((*beside_film)[0].video);
  EXPECT_LE((*beside_film)[0].frames.size(), 1u);
  EXPECT_TRUE((*beside_film)[1].frames.empty());
  // A start in a file without a picture, alone: its packet list holds no
  // stream, which ffmpeg takes for a failed run.
  auto no_picture = ff::probe_sources(ffmpeg_path(), {{sound, 0.5, 1}});
  ASSERT_TRUE(no_picture.ok()) << no_picture.error().chain();
  ASSERT_EQ(no_picture->size(), 1u);
  EXPECT_TRUE(no_picture->front().read);
  EXPECT_TRUE(no_picture->front().audio);
  EXPECT_FALSE(no_picture->front().video);
  EXPECT_TRUE(no_picture->front().frames.empty());
  // A file ffmpeg cannot open, alone.
  auto alone = ff::probe_sources(ffmpeg_path(), {{garbage, 1.5, 1}});
  ASSERT_TRUE(alone.ok()) << alone.error().chain();
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_FALSE(alone->front().read);
  // What ffmpeg says of an input it cannot open that has no words here of
  // its own: its last line, "{the input's path}: {why}", in a few words
  // without the path.
  struct Said {
    const char* err;
    const char* reason;
  } said[] = {
      {"[x @ 0x1] something odd\n/a/b.mp4: Unknown error occurred\n\n", "文件已损坏或格式不支持"},
      {"[matroska,webm @ 0x1] Element exceeds containing master element\n/a/b.webm: End of file\n",
       "文件不完整"},
      // Failures of the disk, the network or the system are no fault of
      // the file (ffmpeg 5 ends with the input's path, later ones with
      // "Error opening input files").
      {"/a/End of file: b.mkv: Input/output error\n", "读取出错（磁盘或网络连接断开？）"},
      {"Error opening input file /a/b.mkv.\nError opening input files: Input/output error\n",
       "读取出错（磁盘或网络连接断开？）"},
      {"/a/b.mp4: Too many open files\n", "打开的文件过多"},
      {"/a/b.mp4: Too many open files in system\n", "打开的文件过多"},
      {"/a/b.mp4: Cannot allocate memory\n", "内存不足"},
      {"/mnt/nfs/b.mp4: Stale file handle\n", "文件句柄已失效（网络文件夹断开？）"},
      {"/mnt/sshfs/b.mp4: Transport endpoint is not connected\n", "网络文件夹已断开"},
      {"", "ffmpeg 没有说明原因"},
  };
  for (const auto& s : said) EXPECT_EQ(ff::unreadable_reason(s.err), s.reason) << s.err;
  // Read on by frames: one more than a window held, past its end.
  auto window = ff::probe_start(ffmpeg_path(), film, 1.5, 0.5);
  ASSERT_TRUE(window.ok()) << window.error().chain();
  auto more = ff::probe_start_frames(ffmpeg_path(), film, 1.5, window->frames.size() + 1);
  ASSERT_TRUE(more.ok()) << more.error().chain();
  ASSERT_EQ(more->frames.size(), window->frames.size() + 1);
  EXPECT_GT(more->frames.back().start, window->frames.back().start);
}

}  // namespace
