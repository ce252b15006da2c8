// Every sound of a film, whatever it holds: a file without samples among
// good ones, clip sounds that are all empty. The film is made, drawn in one
// graph and in groups, its sound spans the film and each good sound is
// heard at its time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kavro_render/compose.h"
#include "sound_mix_util.h"

namespace {

namespace compose = kavro_render::compose;
namespace fs = std::filesystem;
using kavro_render::Env;
using kavro_render::spec::Clip;
using kavro_render::spec::RenderSpec;
using kavro_render::spec::VoiceSeg;
using kavro_render::test::capture;
using kavro_render::test::quote;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::sound_samples;
using kavro_render::test::SoundMedia;

// A WAV file of 16-bit mono 48 kHz sound whose data chunk is empty: what a
// text-to-speech or recording step leaves when it is stopped at once.
void write_empty_wav(const fs::path& file) {
  std::ofstream f(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) f.put(static_cast<char>(v >> (8 * k) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    f.put(static_cast<char>(v & 0xff));
    f.put(static_cast<char>(v >> 8));
  };
  f << "RIFF";
  u32(36);
  f << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  f << "data";
  u32(0);
}

// The amplitude of the `hz` tone in the 48 kHz samples from one time to
// another (seconds).
double tone(const std::vector<float>& x, double hz, double from, double to) {
  const auto i = static_cast<std::size_t>(from * 48000);
  const auto j = std::min(static_cast<std::size_t>(to * 48000), x.size());
  double re = 0, im = 0;
  for (std::size_t k = i; k < j; ++k) {
    const double t = 2 * M_PI * hz * static_cast<double>(k) / 48000;
    re += x[k] * std::cos(t);
    im += x[k] * std::sin(t);
  }
  return j > i ? 2 * std::hypot(re, im) / static_cast<double>(j - i) : 0;
}

// The mean power of the samples from one time to another (seconds).
double power(const std::vector<float>& x, double from, double to) {
  const auto i = static_cast<std::size_t>(from * 48000);
  const auto j = std::min(static_cast<std::size_t>(to * 48000), x.size());
  double sum = 0;
  for (std::size_t k = i; k < j; ++k) sum += static_cast<double>(x[k]) * x[k];
  return j > i ? sum / static_cast<double>(j - i) : 0;
}

// The length of a film's first sound stream (seconds), as ffprobe reads it
// from its packets.
double sound_secs(const fs::path& film) {
  return std::atof(capture("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of "
                           "default=nokey=1:noprint_wrappers=1 " +
                           quote(film.string()))
                       .c_str());
}

// The film drawn in one graph and in groups of one clip: each render's
// film, or its error.
std::vector<std::pair<const char*, kavro_base::Result<kavro_render::Outcome>>> both_ways(
    const RenderSpec& s, const Env& env) {
  std::vector<std::pair<const char*, kavro_base::Result<kavro_render::Outcome>>> films;
  for (const bool grouped : {false, true}) {
    compose::Grouping grouping;
    grouping.clips = grouped ? 1 : 0;
    grouping.always = grouped;
    std::atomic<bool> cancel{false};
    films.emplace_back(grouped ? "in groups" : "one graph",
                       compose::render(
                           s, env, cancel, [](std::string_view, float) {}, grouping));
  }
  return films;
}

// A narration file without samples at 0.5 s beside a good one (660 Hz, 1 s)
// at 5 s: with the clip's own 330 Hz tone throughout, with a clip whose
// sound is silence, and with a clip without sound. The film is made, the
// good narration sounds from 5 s to 6 s and not before, and the clip's tone
// where it has one goes on to the film's end.
TEST(SoundRule, NarrationWithoutSamplesBesideAGoodOne) {
  SoundMedia m(1);
  ASSERT_TRUE(m.ok());
  const auto& dir = m.dir;
  const auto empty = dir.path() / "empty.wav", good = dir.path() / "good.wav";
  write_empty_wav(empty);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=660:d=1", good.string()}), 0);
  struct Case {
    const char* name;
    const char* sound;  // the clip's sound source, or none
    double secs;
  } cases[] = {
      {"clip with a tone", "sine=f=330:d=12", 12},
      {"clip of silence", "anullsrc=r=48000:cl=stereo", 8},
      {"clip without sound", nullptr, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clip = dir.path() / fmt::format("clip-{}.mp4", &c - cases);
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  fmt::format("color=c=gray:s=160x90:r=25:d={}", c.secs)};
    if (c.sound) args.insert(args.end(), {"-f", "lavfi", "-i", c.sound, "-c:a", "aac"});
    args.insert(args.end(), {"-t", std::to_string(c.secs), "-c:v", "libx264", "-preset",
                             "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    ASSERT_EQ(run_ffmpeg(args), 0);
    RenderSpec s;
    s.width = 160;
    s.height = 90;
    s.fps = 25;
    Clip a;
    a.url = clip.string();
    a.duration = c.secs / 2;
    a.audio_mode = "keep";
    Clip b = a;
    b.in = c.secs / 2;
    s.clips = {a, b};
    VoiceSeg nothing, spoken;
    nothing.url = empty.string();
    nothing.start = 0.5;
    spoken.url = good.string();
    spoken.start = 5;
    s.voice = {nothing, spoken};
    for (const auto& [how, made] : both_ways(s, m.env())) {
      SCOPED_TRACE(how);
      ASSERT_TRUE(made.ok()) << made.error().chain();
      const auto& film = made->path;
      const auto heard = sound_samples(film);
      EXPECT_NEAR(sound_secs(film), c.secs, 0.05);
      EXPECT_GT(tone(heard, 660, 5.1, 5.9), 0.05);
      EXPECT_LT(tone(heard, 660, 0.2, 4.9), tone(heard, 660, 5.1, 5.9) / 100);
      EXPECT_LT(tone(heard, 660, 6.2, c.secs - 0.2), tone(heard, 660, 5.1, 5.9) / 100);
      if (c.sound && c.sound[0] == 's') {
        EXPECT_GT(tone(heard, 330, 1, 4.5), 0.01);
        EXPECT_GT(tone(heard, 330, c.secs - 2, c.secs - 0.3), 0.01);
      } else {
        EXPECT_LT(power(heard, 0.2, 4.9), 1e-8);
      }
    }
  }
}

// A film whose every kept clip sound is empty and that has no other sound:
// clips that start after their source's sound ends, or whose source's
// sound track holds no packet. Its sound track is silence from its first
// frame to its last, drawn in one graph and in groups, for a film shorter
// than the loudness filter's window too.
TEST(SoundRule, FilmWhoseClipSoundsAreAllEmptySpansTheFilm) {
  SoundMedia m(1);
  ASSERT_TRUE(m.ok());
  const auto& dir = m.dir;
  const auto early = dir.path() / "sound-ends-early.mp4", none = dir.path() / "no-samples.mkv",
             empty = dir.path() / "empty.wav";
  write_empty_wav(empty);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=160x90:r=25:d=12", "-f", "lavfi", "-i",
                        "sine=f=550:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", early.string()}),
            0);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=160x90:r=25:d=12", "-i", empty.string(),
                        "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", none.string()}),
            0);
  struct Case {
    const char* name;
    fs::path file;
    double in;
  } cases[] = {{"sound ends before the start", early, 1.5}, {"sound without packets", none, 0}};
  for (const auto& c : cases) {
    for (const double secs : {12.0, 2.0}) {
      SCOPED_TRACE(fmt::format("{}, {} s", c.name, secs));
      RenderSpec s;
      s.width = 160;
      s.height = 90;
      s.fps = 25;
      for (int i = 0; i < 4; ++i) {
        Clip clip;
        clip.url = c.file.string();
        if (c.in > 0) clip.in = c.in + i;
        clip.duration = secs / 4;
        clip.audio_mode = "keep";
        s.clips.push_back(clip);
      }
      for (const auto& [how, made] : both_ways(s, m.env())) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(made.ok()) << made.error().chain();
        const auto& film = made->path;
        EXPECT_NEAR(sound_secs(film), secs, 0.05);
        const auto heard = sound_samples(film);
        EXPECT_NEAR(static_cast<double>(heard.size()) / 48000, secs, 0.05);
        EXPECT_LT(power(heard, 0, secs), 1e-8);
      }
    }
  }
}

}  // namespace
