// Recordings joined byte for byte (a cut broadcast or camcorder recording
// rejoined, its clock jumping at the join) of a still picture: a start
// inside the second part shows the second part from that start.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavro_render/compose.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
using kavro_render::spec::Clip;
using kavro_render::spec::RenderSpec;
using kavro_render::test::capture;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::frame_levels;
using kavro_render::test::quote;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;

constexpr int FPS = 30;

// One part of `secs` s of a still picture (180x320, black) with white
// flashes of two frames, starting at the frames `first` and `second`; its
// sound (a steady tone) starts 0.1 s after its picture, its clock at
// `clock` s, encoded as `codecs` say into `out`.
int part(double secs, int first, int second, double clock, const std::vector<std::string>& codecs,
         const fs::path& out) {
  std::vector<std::string> a{
      "-f",
      "lavfi",
      "-i",
      fmt::format("color=c=black:s=180x320:r={0}:d={1},"
                  "geq=lum='if(between(N,{2},{2}+1)+between(N,{3},{3}+1),235,16)':cb=128:cr=128",
                  FPS, secs, first, second),
      "-itsoffset",
      "0.1",
      "-f",
      "lavfi",
      "-i",
      fmt::format("sine=f=440:r=48000:d={}", secs - 0.1),
      "-output_ts_offset",
      fmt::format("{}", clock)};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.push_back(out.string());
  return run_ffmpeg(a);
}

// Two parts (3 s and 5 s) joined byte for byte, the second's clock 5000 s
// after the first's (or before it): part 1 flashes at 1 s and 2 s, part 2
// at 1.5 s and 2.5 s into it (4.5 s and 5.5 s into the whole). As a
// transport stream (H.264 with key frames 0.5 s apart, AAC), as an HLS
// playlist of those two parts, and as a DVD's program stream (MPEG-2, MP2),
// a clip of 2 s from 4 s (inside part 2, whose picture does not change
// between its flashes) is made, and shows part 2's flashes 0.5 s and 1.5 s
// into it, not the first part's nor none.
TEST(JoinedStill, StartInsideTheSecondPartShowsIt) {
  TempDir dir;
  const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "veryfast",
                                      "-g",   "15",      "-c:a",    "aac"};
  const std::vector<std::string> mpeg2{"-c:v", "mpeg2video", "-q:v", "3",  "-g",
                                       "15",   "-c:a",       "mp2",  "-f", "vob"};
  struct Kind {
    const char* name;
    std::vector<std::string> codecs;
    const char* suffix;
    double jump = 5000;  // the second part's clock from the first's
  } kinds[] = {{"transport stream", h264, "ts"},
               {"program stream", mpeg2, "vob"},
               {"transport stream, the clock jumping back", h264, "back.ts", -5000}};
  struct Case {
    std::string name;
    fs::path file;
  };
  std::vector<Case> cases;
  for (const auto& k : kinds) {
    const auto one = dir.path() / fmt::format("part1.{}", k.suffix),
               two = dir.path() / fmt::format("part2.{}", k.suffix),
               joined = dir.path() / fmt::format("joined.{}", k.suffix);
    ASSERT_EQ(part(3, FPS, 2 * FPS, std::max(0.0, -k.jump), k.codecs, one), 0);
    ASSERT_EQ(part(5, FPS * 3 / 2, FPS * 5 / 2, std::max(0.0, k.jump), k.codecs, two), 0);
    {
      std::ofstream o(joined, std::ios::binary);
      o << std::ifstream(one, std::ios::binary).rdbuf()
        << std::ifstream(two, std::ios::binary).rdbuf();
    }
    cases.push_back({k.name, joined});
  }
  // The same transport-stream parts as the segments of an HLS recording.
  const auto playlist = dir.path() / "joined.m3u8";
  {
    std::ofstream o(playlist);
    o << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
         "#EXTINF:3.000,\npart1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:5.000,\npart2.ts\n"
         "#EXT-X-ENDLIST\n";
  }
  cases.push_back({"HLS", playlist});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSpec s;
    s.width = 90;
    s.height = 160;
    s.fps = FPS;
    Clip clip;
    clip.url = c.file.string();
    clip.in = 4;
    clip.duration = 2;
    clip.audio_mode = "keep";
    s.clips = {clip};
    kavro_render::Env e;
    e.ffmpeg = ffmpeg_path();
    e.fonts = dir.path() / "fonts";
    e.sounds = dir.path() / "sounds";
    e.music = dir.path() / "music";
    e.films = dir.path() / "films";
    e.work = dir.path() / "work";
    fs::create_directories(e.sounds);
    fs::create_directories(e.fonts);
    std::atomic<bool> cancel{false};
    auto r = kavro_render::compose::render(s, e, cancel, [](std::string_view, float) {});
    EXPECT_TRUE(r.ok()) << r.error().chain();
    if (!r.ok()) continue;
    // The film's frames that begin a flash: the first of two white ones.
    const auto levels = frame_levels(r->path);
    EXPECT_EQ(levels.size(), static_cast<std::size_t>(2 * FPS));
    std::vector<int> flashes;
    for (std::size_t j = 0; j < levels.size(); ++j)
      if (levels[j] > 128 && (j == 0 || levels[j - 1] <= 128))
        flashes.push_back(static_cast<int>(j));
    EXPECT_EQ(flashes.size(), 2u) << ::testing::PrintToString(flashes);
    if (flashes.size() != 2) continue;
    // Part 2's frames from 1 s into it; a frame's slack where the join
    // leaves part 2 a fraction of a frame off part 1's end.
    EXPECT_NEAR(flashes[0], FPS / 2, 1);
    EXPECT_NEAR(flashes[1], FPS * 3 / 2, 1);
  }
}

}  // namespace
