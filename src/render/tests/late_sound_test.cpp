// MPEG recordings whose sound starts after their picture: the clip's sound
// stays on its picture's clock across a join of two recordings, a start
// shows the source's frames from it, and the sound is read from near the
// clip's start rather than from the file's beginning.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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

// A test's folder, and the renders of one clip of a source into it.
struct Films {
  TempDir dir;
  // The ffmpeg the renders run (a logging stand-in may take its place).
  std::string ffmpeg = ffmpeg_path();

  // A film at 30 fps, 96x64, of one clip of `file` (`secs` long from `in`),
  // its own sound kept; with `grouped`, drawn as a film of many clips is, in
  // groups (the clip's sound premixed in a run of its own).
  kavro_base::Result<kavro_render::Outcome> render(const fs::path& file, std::optional<double> in,
                                                   double secs, bool grouped = false) const {
    RenderSpec s;
    s.width = 96;
    s.height = 64;
    s.fps = 30;
    Clip c;
    c.url = file.string();
    c.in = in;
    c.duration = secs;
    c.audio_mode = "keep";
    s.clips = {c};
    kavro_render::Env e;
    e.ffmpeg = ffmpeg;
    e.fonts = dir.path() / "fonts";
    e.sounds = dir.path() / "sounds";
    e.music = dir.path() / "music";
    e.films = dir.path() / "films";
    e.work = dir.path() / "work";
    fs::remove_all(e.work);
    fs::create_directories(e.sounds);
    fs::create_directories(e.fonts);
    e.stall_limit = std::chrono::seconds(20);
    std::atomic<bool> cancel{false};
    kavro_render::compose::Grouping groups;
    groups.always = grouped;
    return kavro_render::compose::render(
        s, e, cancel, [](std::string_view, float) {}, groups);
  }
};

// The loudness of each 10 ms of a film's sound, in dB of full scale.
std::vector<double> loudness_per_10ms(const fs::path& film) {
  const auto raw = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                           " -map a:0 -ac 1 -ar 8000 -f s16le -");
  std::vector<double> out;
  for (std::size_t at = 0; at + 160 <= raw.size(); at += 160) {
    double sum = 0;
    for (std::size_t k = 0; k < 160; k += 2) {
      std::int16_t v = 0;
      std::memcpy(&v, raw.data() + at + k, 2);
      sum += static_cast<double>(v) * v;
    }
    out.push_back(10 * std::log10(sum / 80 / (32768.0 * 32768.0) + 1e-20));
  }
  return out;
}

// The times (s) at which a flash begins in a film (a frame brighter than
// `level` after one that is not), and at which a tone begins (10 ms louder
// than -30 dB after 100 ms quieter than -45 dB).
std::vector<double> flashes(const std::vector<double>& levels, double level = 128) {
  std::vector<double> at;
  for (std::size_t j = 1; j < levels.size(); ++j)
    if (levels[j] > level && levels[j - 1] <= level) at.push_back(static_cast<double>(j) / 30);
  return at;
}
std::vector<double> tones(const std::vector<double>& loud) {
  std::vector<double> at;
  for (std::size_t k = 10; k < loud.size(); ++k) {
    if (loud[k] <= -30) continue;
    bool quiet = true;
    for (std::size_t b = k - 10; b < k; ++b) quiet = quiet && loud[b] < -45;
    if (quiet) at.push_back(static_cast<double>(k) / 100);
  }
  return at;
}

// One recording of 6 s on an MPEG clock from `clock` s (the muxer's own
// 1.4 s ahead): grey, flashing white from 3 s to 3.5 s with a tone as long,
// its sound starting `late` s after its picture. A transport stream (H.264
// and AAC), or, into a .vob, a DVD's program stream (MPEG-2 with B-frames,
// MP2).
int recording(double late, double clock, const fs::path& out) {
  const bool dvd = out.extension() == ".vob";
  std::vector<std::string> a{
      "-f",
      "lavfi",
      "-i",
      "color=c=black:s=96x64:r=30:d=6,geq=lum='if(between(N,90,104),220,40)':cb=128:cr=128",
      "-itsoffset",
      fmt::format("{}", late),
      "-f",
      "lavfi",
      "-i",
      fmt::format("aevalsrc='0.5*between(t+{0},3,3.5)*sin(2*PI*1000*t)':s=48000:d={1}", late,
                  6 - late)};
  const std::vector<std::string> codecs =
      dvd ? std::vector<std::string>{"-c:v", "mpeg2video", "-g",  "15", "-bf",
                                     "2",    "-c:a",       "mp2", "-f", "vob"}
          : std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-qp",  "1",
                                     "-bf",  "0",       "-g",      "12",       "-c:a", "aac"};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.insert(a.end(), {"-output_ts_offset", fmt::format("{}", clock), out.string()});
  return run_ffmpeg(a);
}

// `parts` recordings joined byte for byte, as a cut broadcast recording is
// rejoined: each one's clock jumps `jump` s from the one before. A
// transport stream, or with `ext` ".vob" a program stream.
fs::path joined(const fs::path& dir, double late, double jump, int parts = 2,
                const std::string& ext = ".ts") {
  const auto out = dir / fmt::format("joined-{}-{}-{}{}", late, jump, parts, ext);
  std::ofstream o(out, std::ios::binary);
  for (int k = 0; k < parts; ++k) {
    const auto part = dir / fmt::format("part{}{}", k, ext);
    EXPECT_EQ(recording(late, jump < 0 ? -jump * (parts - 1 - k) : jump * k, part), 0);
    o << std::ifstream(part, std::ios::binary).rdbuf();
  }
  return out;
}

// A joined recording whose sound starts after its picture keeps that
// sound on its picture in every part: each flash of the film sounds its
// tone within a frame (and the 10 ms the sound is measured by), the clip
// whole and from a start inside the second part, in one graph and in
// groups; two parts and three, of a transport stream and of a DVD's
// program stream.
TEST(LateSound, JoinedRecordingsKeepTheirSoundOnThePicture) {
  Films f;
  struct Case {
    double late, jump;
    std::optional<double> in;
    double secs;
    std::size_t flashes;
    bool grouped = false;
    int parts = 2;
    const char* ext = ".ts";
  } cases[] = {
      {0.1, 5000, std::nullopt, 11, 2},
      {0.1, -5000, std::nullopt, 11, 2},
      {0.5, 5000, std::nullopt, 11, 2},
      {0.1, 5000, 7.5, 3, 1},
      {0.5, 5000, 7.5, 3, 1},
      {0.1, 5000, std::nullopt, 11, 2, true},
      {0.5, -5000, 7.5, 3, 1, true},
      {0.1, 5000, std::nullopt, 11, 2, false, 2, ".vob"},
      {0.5, 5000, std::nullopt, 11, 2, false, 2, ".vob"},
      {0.5, -5000, std::nullopt, 11, 2, false, 2, ".vob"},
      {0.5, 5000, std::nullopt, 17, 3, false, 3, ".vob"},
      {0.1, 5000, std::nullopt, 17, 3, true, 3, ".vob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} parts of {}, {} s late, the clock jumping {} s, from {}{}",
                             c.parts, c.ext, c.late, c.jump,
                             c.in ? fmt::format("{} s", *c.in) : "the beginning",
                             c.grouped ? ", in groups" : ""));
    const auto file = joined(f.dir.path(), c.late, c.jump, c.parts, c.ext);
    auto r = f.render(file, c.in, c.secs, c.grouped);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto seen = flashes(frame_levels(r->path));
    const auto heard = tones(loudness_per_10ms(r->path));
    ASSERT_EQ(seen.size(), c.flashes) << ::testing::PrintToString(seen);
    ASSERT_EQ(heard.size(), c.flashes) << ::testing::PrintToString(heard);
    for (std::size_t k = 0; k < seen.size(); ++k)
      EXPECT_NEAR(heard[k], seen[k], 1.0 / 30 + 0.01) << "flash " << k + 1;
  }
}

// A recording of 8 s at 384x256 whose frames each show their number in
// their top left corner (a grey of 20 and 5 more for each frame, 40 frames
// over) beside a moving test picture, its sound starting 0.5 s after its
// picture, encoded as `codecs` say into `out`.
int numbered_frames(const std::vector<std::string>& codecs, const fs::path& out) {
  std::vector<std::string> a{
      "-f",
      "lavfi",
      "-i",
      "testsrc2=s=384x256:r=30:d=8,geq=lum='if(lt(X,96)*lt(Y,64),20+5*mod(N,40),lum(X,Y))':"
      "cb='cb(X,Y)':cr='cr(X,Y)'",
      "-itsoffset",
      "0.5",
      "-f",
      "lavfi",
      "-i",
      "sine=f=440:r=48000:d=7.5"};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.push_back(out.string());
  return run_ffmpeg(a);
}

// A clip with a start in an MPEG recording whose sound starts late shows
// the source's frames from the start, one film frame each: a DVD's program
// stream (MPEG-2 with B-frames and MP2), whose packets state their times
// only now and then, and a transport stream (H.264 with B-frames and AAC).
TEST(LateSound, StartsShowTheSourcesFramesFromTheStart) {
  Films f;
  const auto vob = f.dir.path() / "numbered.vob", ts = f.dir.path() / "numbered.ts";
  ASSERT_EQ(numbered_frames({"-c:v", "mpeg2video", "-q:v", "3", "-g", "15", "-bf", "2", "-c:a",
                             "mp2", "-f", "vob"},
                            vob),
            0);
  ASSERT_EQ(
      numbered_frames(
          {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "15", "-c:a", "aac"}, ts),
      0);
  struct Case {
    const char* name;
    fs::path file;
    double in;
  } cases[] = {
      {"DVD from 0.2 s", vob, 0.2}, {"DVD from 1 s", vob, 1}, {"DVD from 2.3 s", vob, 2.3},
      {"DVD from 5 s", vob, 5},     {"TS from 1 s", ts, 1},   {"TS from 5 s", ts, 5},
  };
  // The film's top left corner (the source's, scaled).
  const std::string corner = "crop=24:16:0:0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = frame_levels(c.file, "crop=96:64:0:0");
    auto r = f.render(c.file, c.in, 2);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto levels = frame_levels(r->path, corner);
    ASSERT_EQ(levels.size(), 60u);
    // Each of the film's first frames, as the number of the source's frame
    // it shows counted from the one on screen at the start: the nearest in
    // grey among the source's frames around it.
    const auto first = static_cast<long>(std::lround(c.in * 30));
    std::string want, got;
    for (long j = 0; j < 10; ++j) {
      std::optional<long> best;
      for (long m = std::max(0L, first + j - 4);
           m <= first + j + 4 && m < static_cast<long>(source.size()); ++m) {
        const auto off = [&](long n) {
          return std::abs(source[static_cast<std::size_t>(n)] -
                          levels[static_cast<std::size_t>(j)]);
        };
        if (!best || off(m) < off(first + *best)) best = m - first;
      }
      got += fmt::format("{} ", best.value_or(-99));
      want += fmt::format("{} ", j);
    }
    EXPECT_EQ(got, want);
  }
}

// Makes the renders of `f` run ffmpeg through a script that logs each run
// into `log`: its arguments one a line, the filter graph it reads from a
// file on one line, and an empty line.
void log_runs(Films& f, const fs::path& log) {
  f.ffmpeg = kavro_render::test::write_program(
      f.dir.path() / "ffmpeg-logged",
      fmt::format("#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" >> {0}\n"
                  "prev=\n"
                  "for a in \"$@\"; do\n"
                  "  case \"$prev\" in -filter_complex_script|-/filter_complex)\n"
                  "    tr '\\n' ' ' < \"$a\" >> {0}; echo >> {0};; esac\n"
                  "  prev=$a\n"
                  "done\n"
                  "echo >> {0}\n"
                  "exec {1} \"$@\"\n",
                  quote(log.string()), quote(ffmpeg_path())));
}

// The input options of each logged read of `source` that takes its sound
// into the film (its sound's chain does more than drop it).
std::vector<std::vector<std::string>> sound_reads(const fs::path& log, const fs::path& source) {
  std::ifstream runs(log);
  std::vector<std::vector<std::string>> reads;
  std::vector<std::string> run;
  for (std::string line; std::getline(runs, line);) {
    if (!line.empty()) {
      run.push_back(line);
      continue;
    }
    std::string graph;
    for (std::size_t k = 0; k + 1 < run.size(); ++k)
      if (run[k] == "-filter_complex") graph = run[k + 1];
    for (const auto& l : run)
      if (l.find(":a:0]") != std::string::npos && l.find("[0:") != std::string::npos) graph += l;
    std::size_t n = 0, after = 0;
    for (std::size_t k = 0; k + 1 < run.size(); ++k) {
      if (run[k] != "-i") continue;
      const auto taken = graph.find(fmt::format("[{}:a:0]", n));
      if (run[k + 1] == source.string() && taken != std::string::npos &&
          graph.compare(taken + fmt::format("[{}:a:0]", n).size(), 9, "anullsink") != 0) {
        std::vector<std::string> opts;
        for (std::size_t o = after; o < k; ++o) {
          if (run[o] == "-progress")
            ++o;
          else if (run[o] != "-hide_banner" && run[o] != "-nostats" && run[o] != "-y")
            opts.push_back(run[o]);
        }
        reads.push_back(opts);
      }
      ++n;
      after = k + 2;
    }
    run.clear();
  }
  return reads;
}

// The sound packets that a read of `source` with these input options
// takes from it (demuxes) before `before` seconds of its container's
// clock, as ffmpeg itself reports the packets it demuxes (-debug_ts: each
// with its time as the source states it).
long sound_packets_before(const fs::path& source, const std::vector<std::string>& opts,
                          double before) {
  const double start = std::atof(capture("ffprobe -v error -show_entries format=start_time "
                                         "-of csv=p=0 " +
                                         quote(source.string()))
                                     .c_str());
  std::string cmd = quote(ffmpeg_path()) + " -hide_banner -nostdin -nostats -debug_ts";
  for (const auto& o : opts) cmd += " " + quote(o);
  cmd += " -i " + quote(source.string()) + " -map 0:a:0 -f null - 2>&1";
  std::istringstream said(capture(cmd));
  long count = 0;
  for (std::string line; std::getline(said, line);) {
    const auto at = line.find("demuxer -> ");
    if (at == std::string::npos || line.find("type:audio", at) == std::string::npos) continue;
    const auto t = line.find(" pkt_pts_time:", at);
    if (t == std::string::npos) continue;
    if (std::atof(line.c_str() + t + 14) - start < before) ++count;
  }
  return count;
}

// A clip of an MPEG recording whose sound starts after its picture (a
// camcorder's M2TS with AC-3 a few milliseconds late, a transport stream
// with AAC 0.7 s late, a DVD's program stream with MP2 0.5 s late), started
// well inside it, has its sound read from
// near its start as its picture is: the read takes no more than a second
// and a half of the sound's packets before the start (the key frame before
// it lies within a second), not all of them from the file's beginning;
// and the clip sounds its tone throughout. A start in the first second, before the
// sound's first time, is read from the file's start.
TEST(LateSound, ReadFromNearTheClipsStart) {
  Films f;
  const auto ts = f.dir.path() / "late.ts", m2ts = f.dir.path() / "late.m2ts",
             vob = f.dir.path() / "late.vob";
  auto make = [](double late, std::vector<std::string> codecs, const fs::path& out) {
    std::vector<std::string> a{"-f",
                               "lavfi",
                               "-i",
                               "testsrc=s=96x64:r=25:d=60",
                               "-itsoffset",
                               fmt::format("{}", late),
                               "-f",
                               "lavfi",
                               "-i",
                               fmt::format("sine=f=440:r=48000:d={}", 60 - late),
                               "-g",
                               "25",
                               "-sc_threshold",
                               "0"};
    a.insert(a.end(), codecs.begin(), codecs.end());
    a.push_back(out.string());
    return run_ffmpeg(a);
  };
  ASSERT_EQ(make(0.7, {"-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-c:a", "aac"}, ts),
            0);
  ASSERT_EQ(
      make(0.022, {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-c:a", "ac3"}, m2ts), 0);
  ASSERT_EQ(make(0.5, {"-c:v", "mpeg2video", "-bf", "2", "-c:a", "mp2", "-f", "vob"}, vob), 0);
  const fs::path log = f.dir.path() / "runs.txt";
  log_runs(f, log);
  struct Case {
    const char* name;
    fs::path file;
    double in;
    long most;              // sound packets read before the start
    double heard_from = 0;  // seconds into the clip that its sound begins
  } cases[] = {
      {"TS from 40 s", ts, 40, 70},       {"TS from 40.5 s", ts, 40.5, 70},
      {"M2TS from 40 s", m2ts, 40, 50},   {"DVD from 40 s", vob, 40, 90},
      {"TS from 0.4 s", ts, 0.4, 0, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    auto r = f.render(c.file, c.in, 2);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto reads = sound_reads(log, c.file);
    ASSERT_EQ(reads.size(), 1u);
    const long before = sound_packets_before(c.file, reads.front(), c.in);
    EXPECT_LE(before, c.most) << ::testing::PrintToString(reads.front());
    const auto loud = loudness_per_10ms(r->path);
    ASSERT_GE(loud.size(), 195u);
    for (auto k = static_cast<std::size_t>(std::lround(c.heard_from * 100)) + 5; k < 195; ++k)
      EXPECT_GT(loud[k], -30) << "no tone at " << static_cast<double>(k) / 100 << " s";
  }
}

}  // namespace
