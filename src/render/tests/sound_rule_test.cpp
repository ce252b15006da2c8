// Every sound of a film, whatever it holds: a file without samples among
// good ones, clip sounds that are all empty, a sample that is no number.
// The film is made, drawn in one graph and in groups, its sound spans the
// film and each good sound is heard at its time. And the film's check
// hears the film: a film left silent, or with its sound cut short, by a
// fault in its sound's making is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

// A WAV file of mono 48 kHz sound: `data` holds the samples, of `bits`
// bits each, integers (format 1) or floats (format 3).
void write_wav(const fs::path& file, std::uint16_t format, std::uint16_t bits,
               const std::string& data) {
  std::ofstream f(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) f.put(static_cast<char>(v >> (8 * k) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    f.put(static_cast<char>(v & 0xff));
    f.put(static_cast<char>(v >> 8));
  };
  const auto size = static_cast<std::uint32_t>(data.size());
  f << "RIFF";
  u32(36 + size);
  f << "WAVEfmt ";
  u32(16);
  u16(format);
  u16(1);
  u32(48000);
  u32(48000u * bits / 8);
  u16(bits / 8);
  u16(bits);
  f << "data";
  u32(size);
  f << data;
}

// A WAV file of 16-bit sound whose data chunk is empty: what a
// text-to-speech or recording step leaves when it is stopped at once.
void write_empty_wav(const fs::path& file) { write_wav(file, 1, 16, ""); }

// A WAV file of 32-bit float samples: a `hz` tone of amplitude `amp` for
// `secs` seconds, with the one sample at `bad_at` seconds replaced by `bad`
// (a number or not).
void write_float_wav(const fs::path& file, double hz, double amp, double secs, double bad_at,
                     float bad) {
  const auto n = static_cast<std::size_t>(secs * 48000);
  std::string data(n * sizeof(float), '\0');
  for (std::size_t k = 0; k < n; ++k) {
    float v = static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(k) / 48000));
    if (k == static_cast<std::size_t>(bad_at * 48000)) v = bad;
    std::memcpy(data.data() + k * sizeof(float), &v, sizeof v);
  }
  write_wav(file, 3, 32, data);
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

// A film of 160×90 at 25 frames a second of a source's first `secs`
// seconds in two clips of half that each, with their own sound.
RenderSpec in_halves(const fs::path& source, double secs) {
  RenderSpec s;
  s.width = 160;
  s.height = 90;
  s.fps = 25;
  Clip a;
  a.url = source.string();
  a.duration = secs / 2;
  a.audio_mode = "keep";
  Clip b = a;
  b.in = secs / 2;
  s.clips = {a, b};
  return s;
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
    auto s = in_halves(clip, c.secs);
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

namespace {

// The weakest the `hz` tone is over any half second from one time to
// another (seconds).
double weakest(const std::vector<float>& x, double hz, double from, double to) {
  double least = 1e9;
  for (double t = from; t + 0.5 <= to + 1e-9; t += 0.5) least = std::min(least, tone(x, hz, t, t + 0.5));
  return least;
}

// A film of 8 s, two clips of one source with its own 330 Hz tone, a
// narration of floats (440 Hz, 2 s from 1 s) and a good narration (660 Hz,
// 1 s at 5 s), and a track of floats (220 Hz). One sample that is no number
// (NaN, +Inf, -Inf) at 1.5 s of the film, in the narration, the track or
// the clip's own sound (then stored as floats in Matroska): that sample is
// silence, and every sound is heard at its place, before it and after it.
// Also a narration of floats whose first sample is no number: measured as
// the rest of it (heard as loud as the good one, not left ungained).
TEST(SoundRule, SampleThatIsNoNumberIsSilenceWhereItIs) {
  SoundMedia m(1);
  ASSERT_TRUE(m.ok());
  const auto& dir = m.dir;
  const auto good = dir.path() / "good.wav";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=660:d=1", good.string()}), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  enum Where { Narration, Track, ClipSound };
  struct Case {
    const char* name;
    Where where;
    float bad;
    double bad_at;  // seconds into the file that holds it
  } cases[] = {
      {"NaN in the narration", Narration, nan, 0.5},
      {"+Inf in the narration", Narration, inf, 0.5},
      {"NaN first in the narration", Narration, nan, 0},
      {"NaN in the track", Track, nan, 1.5},
      {"+Inf in the track", Track, inf, 1.5},
      {"NaN in the clip's sound", ClipSound, nan, 1.5},
      {"+Inf in the clip's sound", ClipSound, inf, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = &c - cases;
    const auto voice = dir.path() / fmt::format("voice-{}.wav", k),
               track = dir.path() / fmt::format("track-{}.wav", k),
               tone330 = dir.path() / fmt::format("tone-{}.wav", k),
               clip = dir.path() / fmt::format("clip-{}.mkv", k);
    // The narration as quiet as the good one is loud after its gain: both
    // are gained to one level by their measurement.
    write_float_wav(voice, 440, 0.05, 2, c.where == Narration ? c.bad_at : -1, c.bad);
    write_float_wav(track, 220, 0.3, 8, c.where == Track ? c.bad_at : -1, c.bad);
    write_float_wav(tone330, 330, 0.3, 8, c.where == ClipSound ? c.bad_at : -1, c.bad);
    ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=25:d=8", "-i",
                          tone330.string(), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                          "yuv420p", "-c:a", "copy", clip.string()}),
              0);
    auto s = in_halves(clip, 8);
    VoiceSeg bad, spoken;
    bad.url = voice.string();
    bad.start = 1;
    spoken.url = good.string();
    spoken.start = 5;
    s.voice = {bad, spoken};
    kavro_render::spec::Bgm bgm;
    bgm.url = track.string();
    bgm.volume = 0.6;
    s.bgm = bgm;
    for (const auto& [how, made] : both_ways(s, m.env())) {
      SCOPED_TRACE(how);
      ASSERT_TRUE(made.ok()) << made.error().chain();
      const auto heard = sound_samples(made->path);
      EXPECT_NEAR(static_cast<double>(heard.size()) / 48000, 8, 0.05);
      // The clip's tone and the track before the bad sample and after it,
      // to the track's fade.
      EXPECT_GT(weakest(heard, 330, 0.2, 1.2), 0.01);
      EXPECT_GT(weakest(heard, 330, 1.8, 7.8), 0.01);
      EXPECT_GT(weakest(heard, 220, 0.2, 1.2), 0.01);
      EXPECT_GT(weakest(heard, 220, 1.8, 5.8), 0.01);
      // The narration of floats, before the bad sample and after it.
      if (c.bad_at > 0) {
        EXPECT_GT(tone(heard, 440, 1.1, 1.45), 0.01);
      }
      EXPECT_GT(tone(heard, 440, 1.6, 2.9), 0.01);
      EXPECT_LT(tone(heard, 440, 3.2, 7.8), tone(heard, 440, 1.6, 2.9) / 30);
      // The good narration, only at its place.
      EXPECT_GT(tone(heard, 660, 5.1, 5.9), 0.01);
      EXPECT_LT(tone(heard, 660, 0.2, 4.9), tone(heard, 660, 5.1, 5.9) / 30);
      // Both narrations gained to one level by their measurement.
      const double ratio = tone(heard, 440, 1.6, 2.9) / tone(heard, 660, 5.1, 5.9);
      EXPECT_GT(ratio, 0.5);
      EXPECT_LT(ratio, 2);
    }
  }
}

}  // namespace

namespace {

// An ffmpeg in front of the real one that edits the film's sound chain as
// a fault in its making would: `sed` is applied to every argument, and to a
// filter graph read from a file.
fs::path faulty_ffmpeg(const fs::path& dir, const std::string& sed) {
  const auto program = dir / "ffmpeg-faulty";
  std::ofstream f(program);
  f << "#!/bin/sh\n"
       "n=$#; prev=\n"
       "for a in \"$@\"; do\n"
       "  case \"$prev\" in -/filter_complex|-filter_complex_script) sed -i "
    << quote(sed) << " \"$a\";; esac\n"
    << "  prev=\"$a\"\n"
       "  case \"$a\" in *loudnorm*) a=$(printf '%s' \"$a\" | sed "
    << quote(sed) << ");; esac\n"
    << "  set -- \"$@\" \"$a\"\n"
       "done\n"
       "shift $n\n"
       "exec "
    << quote(kavro_render::test::ffmpeg_path()) << " \"$@\"\n";
  f.close();
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The film check hears the film. Its sound made silence before the
// loudness filter, or cut to 1 s after it, by an ffmpeg that edits the
// film's graph: a film where a measured narration or track should be heard
// is refused, saying so, in one graph and in groups; a film meant to be
// silent (a narration heard only after the film's end, no sound but a
// clip's silence) is made, with the real ffmpeg too (the loudness filter
// of ffmpeg 7 and later makes its silence samples that are no number).
TEST(SoundRule, FilmCheckHearsTheFilm) {
  SoundMedia m(1);
  ASSERT_TRUE(m.ok());
  const auto& dir = m.dir;
  const auto voice = dir.path() / "voice.wav", late = dir.path() / "late.wav",
             track = dir.path() / "track.mp3", mute = dir.path() / "mute.mp4",
             quiet = dir.path() / "quiet.mp4";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=660:d=2", voice.string()}), 0);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=660:d=2,adelay=3000", late.string()}), 0);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=220:d=6", track.string()}), 0);
  const std::vector<std::string> gray{"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=25:d=6"},
      x264{"-t", "6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  auto made_of = [](std::vector<std::string> a, const std::vector<std::string>& b,
                    const fs::path& out) {
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(out.string());
    return run_ffmpeg(a);
  };
  ASSERT_EQ(made_of(gray, x264, mute), 0);
  auto silence = gray;
  silence.insert(silence.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-c:a", "aac"});
  ASSERT_EQ(made_of(silence, x264, quiet), 0);
  const std::string silenced = "s|loudnorm=I=-14|volume=0,&|g",
                    cut = "s|loudnorm=I=-14:TP=-1.2:LRA=11|&,atrim=0:1|g";
  struct Case {
    const char* name;
    std::string sed;
    fs::path clip, voice;
    double voice_at;
    bool track;
    const char* said;  // the refusal's words, or none: the film is made
  } cases[] = {
      {"narration, silenced", silenced, mute, voice, 1, false, "第 1 段旁白应当听得到"},
      {"track, silenced", silenced, mute, {}, 0, true, "背景音乐应当听得到"},
      {"narration, cut short", cut, mute, voice, 1, false, "成片声音不全：声音只有 1"},
      {"narration heard after the film's end, silenced", silenced, mute, late, 4, false,
       nullptr},
      {"a clip of silence, silenced", silenced, quiet, {}, 0, false, nullptr},
      {"narration heard after the film's end", "", mute, late, 4, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = m.env();
    if (!c.sed.empty()) env.ffmpeg = faulty_ffmpeg(dir.path(), c.sed);
    auto s = in_halves(c.clip, 6);
    if (!c.voice.empty()) {
      VoiceSeg v;
      v.url = c.voice.string();
      v.start = c.voice_at;
      s.voice = {v};
    }
    if (c.track) {
      kavro_render::spec::Bgm bgm;
      bgm.url = track.string();
      bgm.volume = 0.6;
      s.bgm = bgm;
    }
    for (const auto& [how, made] : both_ways(s, env)) {
      SCOPED_TRACE(how);
      if (c.said) {
        EXPECT_FALSE(made.ok()) << "a film the check should refuse was made";
        if (!made.ok()) {
          EXPECT_NE(made.error().chain().find(c.said), std::string::npos) << made.error().chain();
        }
        continue;
      }
      ASSERT_TRUE(made.ok()) << made.error().chain();
      EXPECT_NEAR(sound_secs(made->path), 6, 0.05);
      EXPECT_LT(power(sound_samples(made->path), 0, 6), 1e-8);
    }
  }
}

}  // namespace
