#include "kavro_render/ffmpeg_versions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavro_render/ffmpeg.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace ff = kavro_render::ffmpeg;
namespace versions = kavro_render::ffmpeg::versions;
using kavro_render::test::capture;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::quote;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;
using kavro_render::test::write_program;
using versions::Version;

TEST(FfmpegVersions, FirstLinesOfVersionOutput) {
  const struct {
    const char* line;
    std::optional<Version> want;
  } cases[] = {
      {"ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers",
       Version{5, 1, 8}},
      {"ffmpeg version 7.1.2-1 Copyright (c) 2000-2025 the FFmpeg developers", Version{7, 1, 2}},
      {"ffmpeg version 6.1.1-3ubuntu5 Copyright (c) 2000-2023 the FFmpeg developers",
       Version{6, 1, 1}},
      {"ffmpeg version n9.0.2 Copyright (c) 2000-2026 the FFmpeg developers", Version{9, 0, 2}},
      {"ffmpeg version 9.0 Copyright (c) 2000-2026 the FFmpeg developers", Version{9, 0, 0}},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright", Version{4, 4, 2}},
      {"  ffmpeg version 7.0.2-static https://johnvansickle.com/ffmpeg/  Copyright",
       Version{7, 0, 2}},
      {"ffmpeg version N-12345-gabc Copyright (c) 2000-2026 the FFmpeg developers",
       Version{0, 0, 0, true}},
      {"ffmpeg version git-2024-05-01-1a2b3c4 Copyright", Version{0, 0, 0, true}},
      {"ffmpeg version stand-in", std::nullopt},
      {"ffmpeg version 7 Copyright", std::nullopt},
      {"ffprobe version 7.1.2 Copyright", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(versions::parse_version_line(c.line), c.want);
  }
}

// A program whose version line is `line`, written at `path` with the
// modification time `mtime`.
void write_program(const fs::path& path, const std::string& line, fs::file_time_type mtime) {
  if (fs::exists(path)) fs::permissions(path, fs::perms::owner_all);
  {
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\necho '" << line << "'\necho 'built with gcc 12'\n";
  }
  fs::permissions(path, fs::perms::owner_all);
  fs::last_write_time(path, mtime);
}

// The version is asked of a program once; the answer holds while the file
// keeps its path and modification time, and a file replaced (an upgrade) is
// asked again.
TEST(FfmpegVersions, LearnedOncePerFileUntilTheFileChanges) {
  TempDir dir;
  const auto a = dir.path() / "ffmpeg";
  const auto b = dir.path() / "other" / "ffmpeg";
  fs::create_directories(b.parent_path());
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24);
  write_program(a, "ffmpeg version 5.1.8-0+deb12u1 Copyright", then);
  write_program(b, "ffmpeg version n9.0.2 Copyright", then);

  const auto runs = versions::version_runs();
  EXPECT_EQ(versions::of(a.string()), (Version{5, 1, 8}));
  EXPECT_EQ(versions::of(b.string()), (Version{9, 0, 2}));
  EXPECT_EQ(versions::version_runs(), runs + 2);
  // Asked again: answered from what was learned, without a run (the file
  // could not even run now).
  fs::permissions(a, fs::perms::owner_read);
  EXPECT_EQ(versions::of(a.string()), (Version{5, 1, 8}));
  EXPECT_EQ(versions::of(b.string()), (Version{9, 0, 2}));
  EXPECT_EQ(versions::version_runs(), runs + 2);

  // The file replaced by another version: a new modification time.
  write_program(a, "ffmpeg version 7.1.2-1 Copyright", then + std::chrono::seconds(1));
  EXPECT_EQ(versions::of(a.string()), (Version{7, 1, 2}));
  EXPECT_EQ(versions::version_runs(), runs + 3);

  // A program that says no version it knows is taken as the newest.
  write_program(a, "ffmpeg version stand-in", then + std::chrono::seconds(2));
  EXPECT_EQ(versions::of(a.string()), std::nullopt);
  EXPECT_TRUE(versions::assumed(a.string()).development);
  // One that cannot run says nothing, and is asked again next time.
  const auto gone = dir.path() / "gone";
  EXPECT_EQ(versions::of(gone.string()), std::nullopt);
}

// A program that says a version line no parser knows and otherwise is the
// ffmpeg under test, as a distribution's or a vendor's build may say: in
// `dir`, its path. It runs as the ffmpeg does, whatever comes before
// "-version" included, and names its version so.
std::string odd_version_ffmpeg(const fs::path& dir) {
  const auto path = dir / "odd" / "ffmpeg";
  fs::create_directories(path.parent_path());
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n"
         "for a in \"$@\"; do\n"
         "  if [ \"$a\" = -version ]; then\n"
         "    said=$("
      << quote(ffmpeg_path())
      << " \"$@\") || exit $?\n"
         "    printf '%s\\n' \"$said\" | sed '1s/^ffmpeg version [^ ]*/ffmpeg version "
         "vendor-build-2026.3/'\n"
         "    exit 0\n"
         "  fi\n"
         "done\n"
         "exec "
      << quote(ffmpeg_path()) << " \"$@\"\n";
  }
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// A program at `path` that is the ffmpeg under test, under a name the
// renderer has not met: what it learns of it is learned anew.
std::string same_ffmpeg(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexec " << quote(ffmpeg_path()) << " \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// An environment variable set for as long as this lives, then put back.
class EnvSet {
 public:
  EnvSet(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvSet() {
    if (was_)
      ::setenv(name_, was_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// A film whose graph is read from a file is made by the ffmpeg under test
// (5.1 reads it with one option, 7.0 and later with another, 9.0 with no
// other), and by a build of it whose version line says nothing known (the
// option is asked of the program, not taken from its number): its picture
// is what the graph draws.
TEST(FfmpegVersions, GraphReadFromAFileMakesTheFilm) {
  TempDir dir;
  for (const auto& program : {ffmpeg_path(), odd_version_ffmpeg(dir.path())}) {
    SCOPED_TRACE(program);
    const auto film = dir.path() / "film.mp4";
    ff::Run run;
    run.program = program;
    run.args = {"-y",
                "-f",
                "lavfi",
                "-i",
                "testsrc=s=64x48:r=10:d=1",
                "-filter_complex",
                "[0:v]drawbox=c=red:t=fill[o]",
                "-map",
                "[o]",
                "-c:v",
                "libx264",
                "-pix_fmt",
                "yuv420p",
                film.string()};
    auto moved = ff::graph_to_script(run.args, dir.path() / "film.graph", run.program);
    ASSERT_TRUE(moved.ok()) << moved.error().chain();
    EXPECT_EQ(std::count(run.args.begin(), run.args.end(), "-filter_complex"), 0);
    auto r = std::move(run).exec();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto rgb = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                             " -frames:v 1 -vf scale=1:1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(rgb.size(), 3u);
    EXPECT_GT(static_cast<unsigned char>(rgb[0]), 200);
    EXPECT_LT(static_cast<unsigned char>(rgb[1]), 60);
    EXPECT_LT(static_cast<unsigned char>(rgb[2]), 60);
  }
}

// The brightness (0-255) of each frame of a film, scaled to one pixel.
std::vector<int> frame_levels(const fs::path& film) {
  const auto raw = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                           " -vf scale=1:1 -f rawvideo -pix_fmt gray -");
  std::vector<int> levels;
  for (const char c : raw) levels.push_back(static_cast<unsigned char>(c));
  return levels;
}

// A transport stream in `dir` that a data stream opens 0.5 s before its
// picture (a broadcast recording's teletext or data), whose picture turns
// from black to white 2 s into the container.
fs::path data_first_stream(const fs::path& dir) {
  const auto data = dir / "data.bin", ts = dir / "data-first.ts";
  std::ofstream(data, std::ios::binary) << std::string(64 * 1024, 'K');
  EXPECT_EQ(run_ffmpeg({"-f",
                        "data",
                        "-i",
                        data.string(),
                        "-itsoffset",
                        "0.5",
                        "-f",
                        "lavfi",
                        "-i",
                        "color=c=black:s=96x64:r=30:d=4,drawbox=c=white:t=fill:enable='gte(t,1.5)'",
                        "-map",
                        "0:d",
                        "-map",
                        "1:v",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-bf",
                        "0",
                        "-g",
                        "15",
                        "-c:d",
                        "copy",
                        "-bsf:d",
                        "setts=ts=N*0.1/TB",
                        ts.string()}),
            0);
  return ts;
}

// A 2 s film, by `program`, of the clip from 1 s into `ts` (made by
// `data_first_stream`), rendered in the folder `room`: its frames as they
// look, '.' black, 'W' white, '?' neither (it should turn white 1 s in).
kavro_base::Result<std::string> film_from_one_second(const std::string& program,
                                                     const fs::path& ts, const fs::path& room) {
  kavro_render::spec::RenderSpec s;
  s.width = 96;
  s.height = 64;
  s.fps = 30;
  kavro_render::spec::Clip c;
  c.url = ts.string();
  c.type = "video";
  c.in = 1.0;
  c.duration = 2;
  s.clips.push_back(c);
  kavro_render::Env env;
  env.ffmpeg = program;
  env.work = room / "work";
  env.films = room / "films";
  env.sounds = room / "sounds";
  env.music = room / "music";
  env.fonts = room / "fonts";
  fs::create_directories(env.fonts);
  std::atomic<bool> cancel{false};
  auto r = TRY(kavro_render::render(s, env, cancel, [](std::string_view, float) {}));
  std::string seen;
  for (const int l : frame_levels(r.path)) seen += l > 200 ? 'W' : l < 50 ? '.' : '?';
  return seen;
}

const std::string ON_TIME = std::string(30, '.') + std::string(30, 'W');

// A clip from 1 s into a transport stream that a data stream opens 0.5 s
// before its picture turns white 1 s in, with the ffmpeg under test and
// with a build of it whose version line says nothing known (7.1.5 takes a
// plain seek 0.5 s late, 9.0 a seek by the container's time past the end:
// the form is learned from what the program does). What is learned is kept
// while the file is unchanged, and learned again once it changes.
TEST(FfmpegVersions, SeekIntoAStreamOpenedByDataLandsWhereItShould) {
  TempDir dir;
  const auto ts = data_first_stream(dir.path());
  const auto odd = odd_version_ffmpeg(dir.path());
  for (const auto& program : {ffmpeg_path(), odd}) {
    SCOPED_TRACE(program);
    const auto seen =
        film_from_one_second(program, ts, dir.path() / (program == odd ? "odd-run" : "run"));
    ASSERT_TRUE(seen.ok()) << seen.error().chain();
    EXPECT_EQ(*seen, ON_TIME);
  }
  // Asked again: answered from what was learned, without a run.
  const auto runs = versions::probe_runs();
  const bool raw = versions::seeks_by_container_time(odd);
  const auto option = versions::graph_file_option(odd);
  EXPECT_EQ(versions::probe_runs(), runs);
  EXPECT_EQ(versions::seeks_by_container_time(ffmpeg_path()), raw);
  EXPECT_EQ(versions::graph_file_option(ffmpeg_path()), option);
  // The file changed (an upgrade in place): asked again, the same answers.
  fs::last_write_time(odd, fs::last_write_time(odd) + std::chrono::seconds(1));
  EXPECT_EQ(versions::seeks_by_container_time(odd), raw);
  EXPECT_EQ(versions::graph_file_option(odd), option);
  EXPECT_GT(versions::probe_runs(), runs);
}

// Where the program cannot be shown a stream (no temporary folder may be
// written: here the system's one names a folder nothing can be made in),
// what its version says decides: 5.1 reads the film's graph from a file by
// its own option, and 7.1.5 seeks into the data-first stream by the
// container's time. The film is made and turns white on time.
TEST(FfmpegVersions, WithoutATemporaryFolderTheVersionDecides) {
  TempDir dir;
  const auto ts = data_first_stream(dir.path());
  const auto program = same_ffmpeg(dir.path() / "fresh" / "ffmpeg");
  EnvSet cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  EnvSet no_temp("TMPDIR", "/proc");
  const auto seen = film_from_one_second(program, ts, dir.path() / "run");
  ASSERT_TRUE(seen.ok()) << seen.error().chain();
  EXPECT_EQ(*seen, ON_TIME);
}

// The asking of a program ends with the watch that it was given: a program
// that never answers (it waits until killed), cancelled while it runs,
// gives each call its answer by the version (none known: the newest form),
// and nothing of it is kept: asked again once it answers, it is the ffmpeg
// it stands for.
TEST(FfmpegVersions, AskingEndsWithTheCancel) {
  TempDir dir;
  const auto gate = dir.path() / "gate", started = dir.path() / "started";
  std::ofstream(gate) << "";
  const auto program = write_program(
      dir.path() / "ffmpeg",
      "#!/bin/sh\nif [ -e " + quote(gate.string()) + " ]; then\n  : > " +
          quote(started.string()) + "\n  exec tail -f /dev/null\nfi\nexec " +
          quote(ffmpeg_path()) + " \"$@\"\n");
  EnvSet cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  std::atomic<bool> cancel{false};
  const kavro_render::proc::Watch watch{&cancel};
  std::string option;
  std::optional<Version> version{Version{1, 0}};
  bool raw = true;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"version", [&] { version = versions::of(program, watch); }},
      {"graph option",
       [&] {
         std::vector<std::string> args = {"-filter_complex", "[0:v]null[o]"};
         auto moved = ff::graph_to_script(args, dir.path() / "film.graph", program, watch);
         ASSERT_TRUE(moved.ok()) << moved.error().chain();
         option = args[0];
       }},
      {"seek form", [&] { raw = versions::seeks_by_container_time(program, watch); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    cancel = false;
    fs::remove(started);
    std::thread asking(call);
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
    asking.join();
  }
  EXPECT_EQ(version, std::nullopt);
  EXPECT_EQ(option, "-/filter_complex");
  EXPECT_FALSE(raw);
  fs::remove(gate);
  EXPECT_EQ(versions::of(program), versions::of(ffmpeg_path()));
  EXPECT_EQ(versions::graph_file_option(program), versions::graph_file_option(ffmpeg_path()));
  EXPECT_EQ(versions::seeks_by_container_time(program),
            versions::seeks_by_container_time(ffmpeg_path()));
}

// What was learned of a program file is kept on disk for the next process,
// which asks the program once (its version, its graph option) and takes
// the rest; a kept line that does not read is asked anew, and a cache
// folder that cannot be written keeps nothing and costs nothing but runs.
TEST(FfmpegVersions, WhatWasLearnedIsKeptForTheNextProcess) {
  TempDir dir;
  const auto log = dir.path() / "runs.log";
  fs::create_directories(dir.path() / "logged");
  const auto program = write_program(dir.path() / "logged" / "ffmpeg",
                                     "#!/bin/sh\necho run >> " + quote(log.string()) + "\nexec " +
                                         quote(ffmpeg_path()) + " \"$@\"\n");
  const auto runs = [&] {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    fs::remove(log);
    return n;
  };
  const auto want_version = versions::of(ffmpeg_path());
  const auto want_option = versions::graph_file_option(ffmpeg_path());
  const bool want_raw = versions::seeks_by_container_time(ffmpeg_path());
  const auto answers_right = [&] {
    EXPECT_EQ(versions::of(program), want_version);
    EXPECT_EQ(versions::graph_file_option(program), want_option);
    EXPECT_EQ(versions::seeks_by_container_time(program), want_raw);
  };
  const auto cache = dir.path() / "cache";
  const auto kept = cache / "kavro-render" / "ffmpeg-programs.v1";
  const struct {
    const char* what;
    std::string cache_home;
    std::function<void()> before;
    bool asked_anew;
  } cases[] = {
      {"first process", cache.string(), [] {}, true},
      {"next process", cache.string(), [] {}, false},
      {"kept file mangled", cache.string(),
       [&] {
         std::ifstream in(kept);
         std::string line;
         std::getline(in, line);
         in.close();
         // The line cut short, garbage around it.
         std::ofstream(kept, std::ios::trunc)
             << "\x01\x02 not a line\n"
             << line.substr(0, line.size() / 2) << "\n\t\t\t\n";
       },
       true},
      {"after it was mended", cache.string(), [] {}, false},
      {"cache folder not writable", "/proc/kavro-none", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvSet home("XDG_CACHE_HOME", c.cache_home);
    c.before();
    versions::forget_learned();
    runs();
    answers_right();
    const auto made = runs();
    // One run at least asks the version; learning the seek form anew makes
    // a stream and reads it.
    if (c.asked_anew)
      EXPECT_GE(made, 3u);
    else
      EXPECT_LE(made, 2u);
  }
}

}  // namespace
