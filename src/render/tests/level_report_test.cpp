// The loudness of many sounds measured in one check run: each file's level
// is its own, whatever order ffmpeg's threads report in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavro_render/ffmpeg.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace ff = kavro_render::ffmpeg;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::quote;
using kavro_render::test::TempDir;

// The report a measured sound's filters write, read back.
TEST(LevelReport, LevelAndGraphsSetUpAnew) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> lufs;
    bool changes_format;
  } cases[] = {
      {"one graph: its last level, to a tenth",
       "frame:0    pts:0       pts_time:0\nlavfi.r128.I=-70.000\n"
       "frame:1    pts:1152    pts_time:0.026\nlavfi.r128.I=-23.449\n"
       "frame:2    pts:2304    pts_time:0.052\nlavfi.r128.I=-23.461\n",
       -23.5, false},
      {"a graph set up anew part way: the last graph's level",
       "frame:0    pts:0       pts_time:0\nlavfi.r128.I=-20.000\n"
       "frame:1    pts:1152    pts_time:0.026\nlavfi.r128.I=-20.100\n"
       "frame:0    pts:44100   pts_time:1\nlavfi.r128.I=-31.040\n",
       -31.0, true},
      {"too short or quiet to measure", "frame:0    pts:0       pts_time:0\nlavfi.r128.I=-70.000\n",
       std::nullopt, false},
      {"nothing written (no sound reached it)", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ff::parse_level_report(c.text);
    EXPECT_EQ(got.lufs, c.lufs);
    EXPECT_EQ(got.changes_format, c.changes_format);
  }
}

// Forty narration files of forty levels and a clip's start, in one run: no
// file is measured again (ffmpeg 6 and later end each output's graph on a
// thread of its own, their summaries then come interleaved), and each level
// is the one the file measures alone.
TEST(LevelReport, ManySoundsInOneRunEachTheirOwnLevel) {
  TempDir dir;
  auto make = [&](const std::string& name, std::vector<std::string> args) {
    const auto out = (dir.path() / name).string();
    std::string cmd = quote(ffmpeg_path()) + " -v error -y";
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " " + quote(out);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  };
  const auto film = make("film.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=2", "-c:v",
                                      "libx264", "-preset", "ultrafast"});
  std::vector<std::string> voices;
  std::vector<std::optional<double>> alone;
  for (int k = 0; k < 40; ++k) {
    voices.push_back(make("voice" + std::to_string(k) + ".mp3",
                          {"-f", "lavfi", "-i", "sine=f=" + std::to_string(300 + 10 * k) + ":d=2",
                           "-af", "volume=-" + std::to_string(k) + "dB", "-c:a", "libmp3lame"}));
    auto l = ff::loudness(ffmpeg_path(), voices.back(), "");
    ASSERT_TRUE(l.ok()) << l.error().chain();
    ASSERT_TRUE(l->has_value());
    alone.push_back(*l);
  }
  // Every run of the ffmpeg is noted.
  const auto runs = dir.path() / "runs";
  const auto program = dir.path() / "ffmpeg-noting-runs";
  std::ofstream(program) << "#!/bin/sh\necho run >> " << quote(runs.string()) << "\nexec "
                         << quote(ffmpeg_path()) << " \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  std::vector<ff::SourceAsk> asks{{film, 0.5, 1}};
  for (const auto& v : voices) asks.push_back({v, std::nullopt, 1, true});
  auto got = ff::probe_sources(program.string(), asks);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  ASSERT_EQ(got->size(), asks.size());
  EXPECT_FALSE((*got)[0].frames.empty());
  for (std::size_t k = 0; k < voices.size(); ++k) {
    EXPECT_EQ((*got)[k + 1].lufs, alone[k]) << voices[k];
    EXPECT_FALSE((*got)[k + 1].changes_format) << voices[k];
  }
  int count = 0;
  std::ifstream f(runs);
  for (std::string line; std::getline(f, line);) ++count;
  EXPECT_EQ(count, 1);
}

}  // namespace
