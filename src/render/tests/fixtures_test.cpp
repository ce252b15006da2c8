// The tests' own media: files from generated sources alone are made once
// per ffmpeg and copied; every other run, and every failure, is as ffmpeg's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro_render::test;

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TestFixtures, GeneratedFilesAreMadeOnceAndCopied) {
  TempDir dir;
  // A tone of this process's own, so that no other test has kept it.
  const std::string tone = "sine=f=" + std::to_string(200 + ::getpid() % 2000) + ":d=0.3";
  const auto first = dir.path() / "first.wav", second = dir.path() / "second.wav";
  const std::vector<std::string> args = {"-f", "lavfi", "-i", tone, first.string()};
  const auto kept = kept_fixture(ffmpeg_path(), args);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.extension(), ".wav");
  fs::remove(kept);

  ASSERT_EQ(run_ffmpeg(args), 0);
  ASSERT_TRUE(fs::exists(kept));
  const auto made_at = fs::last_write_time(kept);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", tone, second.string()}), 0);
  // The second is a copy of the kept file, which was not made again.
  EXPECT_EQ(fs::last_write_time(kept), made_at);
  EXPECT_GT(fs::file_size(first), 1000u);
  EXPECT_EQ(bytes_of(first), bytes_of(kept));
  EXPECT_EQ(bytes_of(second), bytes_of(kept));
  // A copy changed by its test leaves the kept file as it was.
  std::ofstream(first, std::ios::trunc) << "damaged";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", tone, (dir.path() / "third.wav").string()}), 0);
  EXPECT_EQ(bytes_of(dir.path() / "third.wav"), bytes_of(second));
  fs::remove(kept);
}

TEST(TestFixtures, FailuresAndFilesReadKeepNothing) {
  TempDir dir;
  const auto tone = dir.path() / "tone.wav";
  // A fixture that cannot be made fails as ffmpeg does, and keeps nothing.
  const std::vector<std::string> broken = {"-f", "lavfi", "-i", "sine=f=440:d=0.3",
                                           "-c:a", "no-such-encoder", tone.string()};
  const auto kept = kept_fixture(ffmpeg_path(), broken);
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(run_ffmpeg(broken), 0);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(tone));
  for (const auto& entry : fs::directory_iterator(kept.parent_path()))
    EXPECT_EQ(entry.path().string().find(".part-" + std::to_string(::getpid())),
              std::string::npos)
        << entry.path();
  // Runs that read a file, or write no single file, are never kept.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"a file read", {"-i", tone.string(), "-c:a", "copy", (dir.path() / "b.wav").string()}},
      {"a lavfi graph and a file", {"-f", "lavfi", "-i", "sine", "-i", tone.string(), "x.mp4"}},
      {"to standard output", {"-f", "lavfi", "-i", "sine=d=1", "-f", "wav", "-"}},
      {"a pattern", {"-f", "lavfi", "-i", "testsrc=d=1", (dir.path() / "f%03d.png").string()}},
      {"a playlist", {"-f", "lavfi", "-i", "testsrc=d=1", "-f", "hls", "x.m3u8"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(kept_fixture(ffmpeg_path(), c.args).empty()) << c.name;
}

}  // namespace
