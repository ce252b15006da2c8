#include "kavro_render/ffmpeg_versions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavro_render/ffmpeg.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace ff = kavro_render::ffmpeg;
namespace versions = kavro_render::ffmpeg::versions;
using kavro_render::test::capture;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::quote;
using kavro_render::test::TempDir;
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

TEST(FfmpegVersions, GraphFileOptionFollowsTheVersion) {
  const struct {
    Version v;
    const char* option;
  } cases[] = {
      {{5, 1, 8}, "-filter_complex_script"}, {{6, 1, 1}, "-filter_complex_script"},
      {{7, 0, 0}, "-/filter_complex"},       {{7, 1, 2}, "-/filter_complex"},
      {{9, 0, 2}, "-/filter_complex"},       {{10, 0, 0}, "-/filter_complex"},
      {{0, 0, 0, true}, "-/filter_complex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.text());
    EXPECT_EQ(versions::graph_file_option(c.v), c.option);
  }
}

// MPEG streams are seeked by the container's own time only where a plain
// seek counts from the wrong zero: 7.0 up to 7.1.5, not Debian 13's 7.1.6.
TEST(FfmpegVersions, SeekByContainerTimeOnlyWhereAPlainSeekIsWrong) {
  const struct {
    Version v;
    bool raw;
  } cases[] = {
      {{5, 1, 8}, false}, {{6, 1, 1}, false}, {{7, 0, 0}, true},         {{7, 1, 5}, true},
      {{7, 1, 6}, false}, {{7, 2, 0}, false}, {{9, 0, 2}, false},        {{0, 0, 0, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.text());
    EXPECT_EQ(versions::seeks_by_container_time(c.v), c.raw);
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

// A film whose graph is read from a file is made by the ffmpeg under test
// (5.1 reads it with one option, 7.0 and later with another, 9.0 with no
// other): its picture is what the graph draws.
TEST(FfmpegVersions, GraphReadFromAFileMakesTheFilm) {
  TempDir dir;
  const auto film = dir.path() / "film.mp4";
  ff::Run run;
  run.program = ffmpeg_path();
  run.args = {"-f",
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

}  // namespace
