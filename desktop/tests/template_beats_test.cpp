// Beats of background music: decoding with the real ffmpeg, the beat grid of
// generated click tracks, and cuts snapped to beats.
#include "kavro_desktop/template/beats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "support.h"

namespace kavro_desktop::template_::beats {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

fs::path ffmpeg() { return test::ffmpeg(); }

// Writes `secs` of a lavfi audio expression to a file.
void make_audio(const fs::path& out, const std::string& expr, double secs, int rate = 22050) {
  test::make_media(out, "-f lavfi -i \"aevalsrc=" + expr + ":s=" + std::to_string(rate) +
                            ":d=" + std::to_string(secs) + "\"");
}

// Short decaying clicks every `period` seconds, starting at `offset`.
std::string clicks(double period, double offset = 0) {
  const std::string p = std::to_string(period), o = std::to_string(offset);
  return "'if(gte(t," + o + "),0.8*sin(2*PI*1000*t)*exp(-60*mod(t-" + o + "," + p + ")),0)'";
}

TEST(Beats, DecodeGivesMonoSamplesAt11025) {
  TempDir dir;
  const fs::path file = dir.path() / "tone.m4a";
  make_audio(file, "'0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)'", 3);
  auto samples = decode(ffmpeg(), file);
  ASSERT_TRUE(samples.ok()) << samples.error().chain();
  EXPECT_NEAR(static_cast<double>(samples->size()), 3 * 11025.0, 2048);
  int peak = 0;
  for (auto s : *samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_NEAR(peak, 0.5 * 32768, 0.05 * 32768);  // the samples are read in the right byte order
}

TEST(Beats, DecodeFailuresCarryTheReason) {
  TempDir dir;
  const fs::path text = dir.path() / "song.mp3";
  test::write_file(text, "not a song");
  auto bad = decode(ffmpeg(), text);
  ASSERT_FALSE(bad.ok());
  const auto& message = bad.error().chain();
  EXPECT_TRUE(message.starts_with("分析背景音乐节奏失败：")) << message;
  EXPECT_GT(message.size(), std::string("分析背景音乐节奏失败：").size()) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos);

  auto missing = decode(dir.path() / "no-ffmpeg", text);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().chain().starts_with("分析背景音乐节奏失败：")) << missing.error().chain();
}

TEST(Beats, ClickTracksGiveTheirPeriod) {
  struct Case {
    const char* name;
    double period, offset, secs;
  } cases[] = {
      {"120 per minute", 0.5, 0.2, 12},
      {"100 per minute", 0.6, 0.0, 12},
      {"66 per minute is kept", 0.9, 0.35, 15},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "clicks.wav";
    make_audio(file, clicks(c.period, c.offset), c.secs);
    auto samples = MUST(decode(ffmpeg(), file));
    auto beat_times = analyze(samples, kRate);
    ASSERT_GE(beat_times.size(), 4u) << c.name;
    const double span = beat_times.back() - beat_times.front();
    const double period = span / static_cast<double>(beat_times.size() - 1);
    EXPECT_NEAR(period, c.period, 0.02) << c.name;
    EXPECT_LT(beat_times.front(), period) << c.name;  // the first beat lies in the first period
    // The grid sits on the clicks (within a frame or two).
    const double phase = std::fmod(beat_times[2] - c.offset + c.period, c.period);
    EXPECT_LT(std::min(phase, c.period - phase), 0.06) << c.name << " beat " << beat_times[2];
    for (double t : beat_times) {
      EXPECT_EQ(t, std::round(t * 1000) / 1000);
      EXPECT_LT(t, c.secs);
    }
  }
}

// Eight seconds whose level steps up a little every 36 frames (0.836 s, 72
// per minute), optionally over a slow swell. Every frame holds one constant
// sample value.
std::vector<std::int16_t> steps(bool swell) {
  std::vector<std::int16_t> out;
  double level = -4.0;
  for (int k = 0; k < 344; ++k) {
    if (swell) level += 0.004 * (1 + std::sin(2 * M_PI * k / 800 + 3));
    const double l = level + (k % 36 == 0 ? 0.008 : 0.0);
    const long a = std::clamp(std::lround(32768 * (std::exp(l) - 0.0001)), 1L, 32767L);
    out.insert(out.end(), 256, static_cast<std::int16_t>(a));
  }
  return out;
}

// A period over 0.75 s is halved exactly when the onsets at half its lag are
// nearly as alike as at the lag (the swell makes them so) without forming a
// shorter peak of their own.
TEST(Beats, SlowTempoHalvedOnlyWhenHalfTheLagMatches) {
  struct Case {
    const char* name;
    bool swell;
    double period;
  } cases[] = {
      {"steps over a swell", true, 0.418},
      {"steps alone", false, 0.836},
  };
  for (const auto& c : cases) {
    auto beat_times = analyze(steps(c.swell), kRate);
    ASSERT_GE(beat_times.size(), 4u) << c.name;
    const double period =
        (beat_times.back() - beat_times.front()) / static_cast<double>(beat_times.size() - 1);
    EXPECT_NEAR(period, c.period, 0.01) << c.name;
    EXPECT_LT(beat_times.front(), period) << c.name;
  }
}

TEST(Beats, NoClearBeat) {
  std::vector<std::int16_t> silence(11025 * 5, 0);
  EXPECT_TRUE(analyze(silence, kRate).empty());

  TempDir dir;
  const fs::path file = dir.path() / "short.wav";
  make_audio(file, clicks(0.5), 1.9);
  EXPECT_TRUE(analyze(MUST(decode(ffmpeg(), file)), kRate).empty());
  EXPECT_TRUE(analyze({1, 2, 3}, 0).empty());
}

TEST(Beats, OnlyTheFirstTenMinutesCount) {
  TempDir dir;
  const fs::path file = dir.path() / "long.flac";
  make_audio(file, clicks(0.8), 20 * 60, 11025);
  auto samples = MUST(decode(ffmpeg(), file));
  EXPECT_EQ(samples.size(), 600u * 11025u);
  auto beat_times = analyze(samples, kRate);
  ASSERT_FALSE(beat_times.empty());
  EXPECT_LT(beat_times.back(), 600);
  EXPECT_GT(beat_times.back(), 598);
  EXPECT_LE(beat_times.size(), 800u);
}

TEST(Beats, SnapCuts) {
  struct Case {
    const char* name;
    std::vector<double> lengths, beats, result;
  } cases[] = {
      {"both inner cuts move", {2, 2, 2}, {1.9, 4.4}, {1.9, 2.5, 1.6}},
      {"a beat 1.2 s away does not move the cut", {2, 2}, {3.2}, {2, 2}},
      {"a beat too close to the start stays", {2, 2}, {0.4}, {2, 2}},
      {"a beat too close to the next cut stays", {2, 2}, {3.6}, {2, 2}},
      {"the nearest beat wins, the earlier on ties", {2, 2}, {1.75, 2.25, 2.6}, {1.75, 2.25}},
      {"a moved cut is the reference for the next", {1, 1.2, 1}, {1.6, 2.0}, {1.6, 0.6, 1}},
      {"one clip", {5}, {1, 2}, {5}},
      {"no beats", {2, 2}, {}, {2, 2}},
      {"rounded to milliseconds", {1, 1}, {1.23456}, {1.235, 0.765}},
  };
  for (const auto& c : cases) EXPECT_EQ(snap_cuts(c.lengths, c.beats), c.result) << c.name;
}

TEST(Beats, ComposedPieces) {
  const auto request = kavro_base::json::Value::object({{"genre", "pop"}});
  auto a = score_beats(request, 7, 12);
  ASSERT_GE(a.size(), 8u);
  EXPECT_EQ(a, score_beats(request, 7, 12));
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_GT(a[i], a[i - 1]);
}

}  // namespace
}  // namespace kavro_desktop::template_::beats
