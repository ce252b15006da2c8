// The film's sound with many narration segments and sound effects: mixed in
// batches, each run opening a bounded number of inputs, and sounding as the
// film's single mix.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "kavro_render/compose.h"
#include "kavro_render/ffmpeg.h"
#include "sound_mix_util.h"

namespace {

namespace compose = kavro_render::compose;
namespace fs = std::filesystem;
using kavro_render::test::sound_samples;
using kavro_render::test::sound_snr;
using kavro_render::test::SoundMedia;

double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  double sum = 0;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

const auto quiet_progress = [](std::string_view, float) {};

// The amplitude of the `hz` tone in 48 kHz samples [from, to).
double tone_amplitude(const std::vector<float>& x, double hz, std::size_t from, std::size_t to) {
  double re = 0, im = 0;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) {
    const double t = 2 * M_PI * hz * static_cast<double>(i) / 48000;
    re += x[i] * std::cos(t);
    im += x[i] * std::sin(t);
  }
  return to > from ? 2 * std::hypot(re, im) / static_cast<double>(to - from) : 0;
}

// Each narration file is brought to the same level by its own loudness,
// measured with the others in one run: two tones 8 dB apart, heard at once,
// come out at one level in the film, beside a silent file or not.
TEST(SoundMix, EachNarrationFileIsLevelledByItsOwnLoudness) {
  SoundMedia m(3);
  ASSERT_TRUE(m.ok());
  const auto quiet = m.dir.path() / "quiet.wav", loud = m.dir.path() / "loud.m4a",
             silent = m.dir.path() / "silent.wav";
  ASSERT_EQ(kavro_render::test::run_ffmpeg(
                {"-f", "lavfi", "-i", "sine=f=400:d=2", "-af", "volume=0.4", quiet.string()}),
            0);
  ASSERT_EQ(kavro_render::test::run_ffmpeg({"-f", "lavfi", "-i", "sine=f=900:d=2", loud.string()}),
            0);
  ASSERT_EQ(kavro_render::test::run_ffmpeg(
                {"-f", "lavfi", "-i", "anullsrc=r=48000", "-t", "2", silent.string()}),
            0);
  // An ffmpeg that prints the loudness summaries of a run with several
  // interleaved, as ffmpeg 6 and later may when their filter graphs end at
  // once: every summary's first line, then every summary's levels.
  const auto interleaving = m.dir.path() / "ffmpeg-interleaving";
  {
    std::ofstream f(interleaving);
    f << "#!/bin/sh\n"
         "err=$(mktemp)\n"
      << kavro_render::test::quote(m.ffmpeg.program().string()) << " \"$@\" 2>\"$err\"\n"
      << "rc=$?\n"
         "awk '/^\\[ebur128@l[0-9]+ @ [^]]*\\] Summary:/ { n++; head[n] = $0; in_body = 1; "
         "next }\n"
         "  /^\\[/ { in_body = 0 }\n"
         "  in_body { body[n] = body[n] $0 \"\\n\"; next }\n"
         "  { if (n == 0) before = before $0 \"\\n\"; else after = after $0 \"\\n\" }\n"
         "  END { printf \"%s\", before; for (i = 1; i <= n; i++) print head[i];\n"
         "        for (i = 1; i <= n; i++) printf \"%s\", body[i]; printf \"%s\", after }' "
         "\"$err\" >&2\n"
         "rm -f \"$err\"\n"
         "exit $rc\n";
  }
  fs::permissions(interleaving, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    bool interleaved = false;
  } cases[] = {
      {"measured together", {quiet, loud}},
      {"with a silent file", {loud, silent, quiet}},
      {"summaries interleaved", {quiet, loud}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = m.env();
    if (c.interleaved) env.ffmpeg = interleaving;
    auto s = m.film(3, 0, 0, false, false);
    s.clips[0].audio_mode = "mute";
    for (const auto& f : c.files) {
      kavro_render::spec::VoiceSeg v;
      v.url = f.string();
      s.voice.push_back(v);
    }
    m.ffmpeg.clear();
    std::atomic<bool> cancel{false};
    auto film = compose::render(s, env, cancel, quiet_progress);
    ASSERT_TRUE(film.ok()) << film.error().chain();
    const auto runs = m.ffmpeg.read();
    for (const auto& f : c.files) EXPECT_GE(runs.loudness.count(f.string()), 1u) << f;
    const auto sound = sound_samples(film->path);
    ASSERT_GT(sound.size(), 48000u * 2);
    const double low = tone_amplitude(sound, 400, 24000, 72000),
                 high = tone_amplitude(sound, 900, 24000, 72000);
    ASSERT_GT(low, 0.01);
    // 10 dB apart in their files (-29.7 and -21.7 LUFS), each raised to
    // -18 LUFS: within the weighting's half a decibel of each other.
    EXPECT_NEAR(20 * std::log10(high / low), 0, 1);
  }
}

// Narration whose file changes format part way (two MP3s joined byte for
// byte, 440 Hz at 44.1 kHz then 880 Hz 10 dB lower at 22.05 kHz) beside a
// file of 1 s of 1 kHz then 1 s of it 26 dB lower, the clip's own 330 Hz
// and a 220 Hz track: each sound is heard in its place and at its level
// for the whole film, the joined file levelled by its whole loudness, with
// the narration in the film's own graph or premixed. Each tone's amplitude
// is taken against the track's in the same window of time: the film's
// loudness normalisation moves them alike.
TEST(SoundMix, NarrationThatChangesFormatPartWayIsHeardWhole) {
  SoundMedia m(4);
  ASSERT_TRUE(m.ok());
  const auto joined = kavro_render::test::joined_mp3(
      m.dir.path(), "joined", {{"sine=f=440:d=1", 44100}, {"sine=f=880:d=1,volume=-10dB", 22050}});
  ASSERT_FALSE(joined.file.empty());
  const auto tone_then_quiet = m.dir.path() / "tone-then-quiet.wav";
  ASSERT_EQ(kavro_render::test::run_ffmpeg(
                {"-f", "lavfi", "-i", "sine=f=1000:d=1", "-f", "lavfi", "-i", "sine=f=1000:d=1",
                 "-filter_complex", "[1]volume=-26dB[q];[0][q]concat=n=2:v=0:a=1",
                 tone_then_quiet.string()}),
            0);
  // The levels the two files are brought to -18 LUFS from: the first tone
  // of each has the same amplitude in its file.
  const auto whole = m.dir.path() / "whole.wav";
  ASSERT_TRUE(kavro_render::test::parts_in_turn(joined, whole));
  const auto joined_lufs = kavro_render::ffmpeg::loudness(kavro_render::test::ffmpeg_path(), whole.string(), "");
  const auto tone_lufs =
      kavro_render::ffmpeg::loudness(kavro_render::test::ffmpeg_path(), tone_then_quiet.string(), "");
  ASSERT_TRUE(joined_lufs.ok() && joined_lufs->has_value() && tone_lufs.ok() &&
              tone_lufs->has_value());

  auto s = m.film(4, 0, 0, false, true);
  s.bgm->duck = false;
  kavro_render::spec::VoiceSeg first, second;
  first.url = tone_then_quiet.string();
  second.url = joined.file.string();
  second.start = 0.5;
  s.voice = {first, second};
  struct Case {
    const char* name;
    std::size_t sounds;  // the most sounds one run mixes; 0 for the default
  } cases[] = {{"one graph", 0}, {"premixed", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    compose::Grouping grouping;
    grouping.sounds = c.sounds;
    std::atomic<bool> cancel{false};
    auto film = compose::render(s, m.env(), cancel, quiet_progress, grouping);
    ASSERT_TRUE(film.ok()) << film.error().chain();
    const auto sound = sound_samples(film->path);
    EXPECT_GE(sound.size(), 48000u * 39 / 10);
    auto at = [](double secs) { return static_cast<std::size_t>(secs * 48000); };
    // A tone's amplitude over [from, to) seconds, in dB against the track's.
    auto tone = [&](double hz, double from, double to) {
      const double track = tone_amplitude(sound, 220, at(from), at(to));
      return 20 * std::log10(std::max(tone_amplitude(sound, hz, at(from), at(to)), 1e-9) /
                             std::max(track, 1e-9));
    };
    std::printf("%s: 1 kHz %.1f then %.1f dB, 440 Hz %.1f dB, 880 Hz %.1f dB, 330 Hz %.1f then "
                "%.1f dB (against the track)\n",
                c.name, tone(1000, 0.1, 0.9), tone(1000, 1.1, 1.9), tone(440, 0.6, 1.4),
                tone(880, 1.75, 2.45), tone(330, 0.1, 0.9), tone(330, 2.6, 2.95));
    // The track goes on to the end (its fade-out starts at 3 s), and so
    // does the clip's own sound.
    const double track_early = tone_amplitude(sound, 220, at(0.1), at(0.9)),
                 track_late = tone_amplitude(sound, 220, at(2.6), at(2.95));
    ASSERT_GT(track_early, 0.01);
    EXPECT_GT(track_late, track_early / 2);
    EXPECT_NEAR(tone(330, 2.6, 2.95), tone(330, 0.1, 0.9), 1.5);
    // The first file's loud second, then its quiet one.
    EXPECT_NEAR(tone(1000, 0.1, 0.9) - tone(1000, 1.1, 1.9), 26, 2);
    // The joined file's first part in its place and not after; its second
    // part (after the first part's length and the second's encoder delay)
    // in its place, 10 dB lower, and not before.
    EXPECT_NEAR(tone(880, 1.75, 2.45) - tone(440, 0.6, 1.4), -10, 1.5);
    EXPECT_LT(tone(440, 1.75, 2.45), tone(440, 0.6, 1.4) - 30);
    EXPECT_LT(tone(880, 0.6, 1.4), tone(880, 1.75, 2.45) - 20);
    EXPECT_LT(tone(880, 2.7, 2.95), tone(880, 1.75, 2.45) - 20);
    // While both files sound, the joined file stands above the other by the
    // difference of their whole levels (measured on its second part alone,
    // it would stand some 5 dB higher).
    EXPECT_NEAR(tone(440, 0.55, 0.95) - tone(1000, 0.55, 0.95), **tone_lufs - **joined_lufs, 1);
  }
}

// A joined narration file whose conversion fails: the render fails before
// the encode, naming every segment that plays it, with ffmpeg's words.
TEST(SoundMix, NarrationThatCannotBeConvertedIsNamed) {
  SoundMedia m(2);
  ASSERT_TRUE(m.ok());
  const auto joined = kavro_render::test::joined_mp3(
      m.dir.path(), "joined", {{"sine=f=440:d=1", 44100}, {"sine=f=880:d=1", 22050}});
  ASSERT_FALSE(joined.file.empty());
  // An ffmpeg whose runs writing a converted narration file fail.
  const auto program = m.dir.path() / "ffmpeg-full-disk";
  std::ofstream(program) << "#!/bin/sh\ncase \"$*\" in *voice-whole-*) echo 'Error writing "
                            "trailer: No space left on device' >&2; exit 1;; esac\nexec "
                         << kavro_render::test::quote(kavro_render::test::ffmpeg_path())
                         << " \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  auto s = m.film(2, 0, 0, false, false);
  for (const auto& [url, start] : {std::pair{m.voice_a, 0.0}, {joined.file, 0.2}, {joined.file, 1.0}}) {
    kavro_render::spec::VoiceSeg v;
    v.url = url.string();
    v.start = start;
    s.voice.push_back(v);
  }
  auto env = m.env();
  env.ffmpeg = program;
  std::atomic<bool> cancel{false};
  auto film = compose::render(s, env, cancel, quiet_progress);
  ASSERT_FALSE(film.ok());
  const auto said = film.error().chain();
  std::printf("%s\n", said.c_str());
  EXPECT_NE(said.find("第 2、3 段旁白的声音格式中途改变，转换失败"), std::string::npos) << said;
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
}

// A short film mixed once as one graph (every segment and effect an input
// of the film's run) and once with at most three sounds per run: the same
// sound, level for level, with the track ducked under the narration and the
// clip's own tone in both.
TEST(SoundMix, BatchedMixSoundsAsTheSingleMix) {
  SoundMedia m(3);
  ASSERT_TRUE(m.ok());
  const auto s = m.film(3, 9, 7, true, true);
  std::atomic<bool> cancel{false};

  auto single = compose::render(s, m.env(), cancel, quiet_progress);
  ASSERT_TRUE(single.ok()) << single.error().chain();
  const auto one = m.ffmpeg.read();
  // The picture, the clip's sound, 9 segments, 7 effects and the track.
  EXPECT_EQ(one.most_inputs, 19u);
  EXPECT_EQ(one.premixes, 0u);

  m.ffmpeg.clear();
  compose::Grouping grouping;
  grouping.sounds = 3;
  auto batched = compose::render(s, m.env(), cancel, quiet_progress, grouping);
  ASSERT_TRUE(batched.ok()) << batched.error().chain();
  const auto runs = m.ffmpeg.read();
  // 9 segments: 3 runs, then 1; 7 effects: 3 runs, then 1.
  EXPECT_EQ(runs.premixes, 8u);
  EXPECT_LE(runs.most_premix_inputs, 3u);
  // The film's run: the picture, the clip's sound, one file of narration,
  // one of effects and the track.
  EXPECT_EQ(runs.most_inputs, 5u);
  std::printf("inputs per run: %zu in one graph, at most %zu batched\n", one.most_inputs,
              runs.most_inputs);
  // Each narration file is measured once.
  EXPECT_EQ(runs.loudness.at(m.voice_a.string()), 1);
  EXPECT_EQ(runs.loudness.at(m.voice_b.string()), 1);

  const auto a = sound_samples(single->path), b = sound_samples(batched->path);
  ASSERT_GT(a.size(), 48000u * 29 / 10);
  EXPECT_NEAR(static_cast<double>(b.size()), static_cast<double>(a.size()), 1024);
  const double level = 20 * std::log10(rms(b) / rms(a));
  const double apart = sound_snr(a, b);
  std::printf("batched against one graph: %.3f dB level, %.1f dB apart\n", level, apart);
  EXPECT_GT(rms(a), 0.05);
  EXPECT_NEAR(level, 0, 0.05);
  EXPECT_GE(apart, 40);
  // Second by second as well: the ducking follows the same narration.
  for (std::size_t k = 0; k < 3; ++k) {
    const double x = rms(a, k * 48000, (k + 1) * 48000), y = rms(b, k * 48000, (k + 1) * 48000);
    EXPECT_NEAR(20 * std::log10(y / x), 0, 0.1) << "second " << k;
  }

  // The picture drawn in groups, the sound mixed over the joined picture:
  // the same premixed files are read.
  m.ffmpeg.clear();
  grouping.always = true;
  auto grouped = compose::render(s, m.env(), cancel, quiet_progress, grouping);
  ASSERT_TRUE(grouped.ok()) << grouped.error().chain();
  EXPECT_LE(m.ffmpeg.read().most_inputs, 5u);
  const auto c = sound_samples(grouped->path);
  EXPECT_NEAR(20 * std::log10(rms(c) / rms(a)), 0, 0.05);
  EXPECT_GE(sound_snr(a, c), 40);
}

// Hundreds of segments of one file and dozens of effects: every run opens at
// most the bound of inputs, the narration file is measured once, and the
// narration, the effects and the clip's tone are all heard.
TEST(SoundMix, ManySoundsStayWithinTheBound) {
  SoundMedia m(4);
  ASSERT_TRUE(m.ok());
  const auto s = m.film(4, 300, 80, false, false);
  std::atomic<bool> cancel{false};
  auto film = compose::render(s, m.env(), cancel, quiet_progress);
  ASSERT_TRUE(film.ok()) << film.error().chain();
  const auto runs = m.ffmpeg.read();
  std::printf("%zu runs, %zu premixes, at most %zu inputs in one run\n", runs.runs, runs.premixes,
              runs.most_inputs);
  EXPECT_LE(runs.most_inputs, compose::MOST_SOUNDS);
  // 300 segments: 10 runs, then 1; 80 effects: 3 runs, then 1.
  EXPECT_EQ(runs.premixes, 15u);
  EXPECT_EQ(runs.loudness.size(), 1u);
  EXPECT_EQ(runs.loudness.at(m.voice_a.string()), 1);

  // Narration alone against narration with effects: the effects are heard.
  auto s2 = s;
  s2.sfx.clear();
  auto voice_only = compose::render(s2, m.env(), cancel, quiet_progress);
  ASSERT_TRUE(voice_only.ok()) << voice_only.error().chain();
  const auto with = sound_samples(film->path), without = sound_samples(voice_only->path);
  ASSERT_GT(with.size(), 48000u * 39 / 10);
  EXPECT_GT(rms(without), 0.05);
  EXPECT_LT(sound_snr(with, without), 20);
}

}  // namespace
