// Films with many narration segments and sound effects, an ffmpeg in front
// of the real one that notes what each of its runs opens, and sound files
// joined from parts of other formats: shared by the sound tests and the
// sound-mix benchmark.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "render_test_util.h"

namespace kavro_render::test {

// A program that notes each ffmpeg run in a log and then becomes the real
// ffmpeg: a loudness measurement as "loudness FILE" for each file it
// measures (in a run of several inputs, input k is measured by the filter
// "ebur128@l{k}", alone or first in its chain), a run writing 32-bit float sound (a premix) as
// "premix N" and any other as "run N", N being the inputs it opens.
class CountingFfmpeg {
 public:
  explicit CountingFfmpeg(const std::filesystem::path& dir)
      : program_(dir / "ffmpeg-counting"), log_(dir / "ffmpeg-runs.log") {
    std::ofstream f(program_);
    f << "#!/bin/sh\n"
         "n=0; loud=; named=; kind=run; prev=\n"
         "for a in \"$@\"; do\n"
         "  if [ \"$prev\" = -i ]; then n=$((n+1)); fi\n"
         "  case \"$a\" in ebur128@l*) loud=1; named=1;; *ebur128*) loud=1;; pcm_f32le) "
         "kind=premix;; esac\n"
         "  prev=\"$a\"\n"
         "done\n"
         "if [ -n \"$loud\" ]; then\n"
         "  prev=; k=0\n"
         "  for a in \"$@\"; do\n"
         "    if [ \"$prev\" = -i ]; then\n"
         "      case \"$named: $* \" in :*|*\" ebur128@l$k\"[\\ ,=]*) printf 'loudness %s\\n' \"$a\" >> "
      << quote(log_.string()) << ";; esac\n"
      << "      k=$((k+1))\n"
         "    fi\n"
         "    prev=\"$a\"\n"
         "  done\n"
         "else printf '%s %s\\n' \"$kind\" \"$n\" >> "
      << quote(log_.string()) << "; fi\n"
      << "exec " << quote(ffmpeg_path()) << " \"$@\"\n";
    f.close();
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& program() const { return program_; }

  struct Runs {
    std::size_t runs = 0, premixes = 0;
    std::size_t most_inputs = 0;          // of any run but a measurement
    std::size_t most_premix_inputs = 0;   // of any premix
    std::map<std::string, int> loudness;  // measurements per file
  };
  Runs read() const {
    Runs r;
    std::ifstream f(log_);
    std::string kind;
    while (f >> kind) {
      std::string rest;
      std::getline(f, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (kind == "loudness") {
        ++r.loudness[rest];
        continue;
      }
      const std::size_t n = std::stoul(rest);
      ++r.runs;
      r.most_inputs = std::max(r.most_inputs, n);
      if (kind == "premix") {
        ++r.premixes;
        r.most_premix_inputs = std::max(r.most_premix_inputs, n);
      }
    }
    return r;
  }
  void clear() const { std::filesystem::remove(log_); }

 private:
  std::filesystem::path program_, log_;
};

// MP3 files of other formats joined byte for byte, as a careless tool joins
// spoken parts: each part is made from a lavfi sound ("sine=f=440:d=1") at
// a rate of its own. The joined file and the parts; empty on failure.
struct JoinedMp3 {
  std::filesystem::path file;
  std::vector<std::filesystem::path> parts;
};
inline JoinedMp3 joined_mp3(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::pair<std::string, int>>& parts) {
  JoinedMp3 j{dir / (name + ".mp3"), {}};
  std::ofstream out(j.file, std::ios::binary);
  for (const auto& [source, rate] : parts) {
    const auto part = dir / fmt::format("{}-part{}-{}.mp3", name, j.parts.size(), rate);
    if (run_ffmpeg({"-f", "lavfi", "-i", source, "-ar", std::to_string(rate), "-c:a",
                    "libmp3lame", part.string()}) != 0)
      return {};
    out << std::ifstream(part, std::ios::binary).rdbuf();
    j.parts.push_back(part);
  }
  return out.good() ? j : JoinedMp3{};
}

// The parts of a joined file decoded each on its own into the film's sound
// format and put one after the other into `out` (32-bit float WAV): the
// whole sound, as it is to be measured and heard.
inline bool parts_in_turn(const JoinedMp3& j, const std::filesystem::path& out) {
  std::vector<std::string> args;
  std::string chains, labels;
  for (std::size_t k = 0; k < j.parts.size(); ++k) {
    args.insert(args.end(), {"-i", j.parts[k].string()});
    chains += fmt::format(
        "[{0}]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[p{0}];", k);
    labels += fmt::format("[p{}]", k);
  }
  args.insert(args.end(),
              {"-filter_complex", fmt::format("{}{}concat=n={}:v=0:a=1", chains, labels, j.parts.size()),
               "-c:a", "pcm_f32le", out.string()});
  return !j.parts.empty() && run_ffmpeg(args) == 0;
}

// The media of a film of one clip with its own tone, narration files, a
// track and two sound effects, all made by ffmpeg.
struct SoundMedia {
  TempDir dir;
  std::filesystem::path clip, voice_a, voice_b, track, sounds, work;
  CountingFfmpeg ffmpeg{dir.path()};

  explicit SoundMedia(double secs) {
    clip = dir.path() / "clip.mp4";
    voice_a = dir.path() / "voice-a.wav";
    voice_b = dir.path() / "voice-b.mp3";
    track = dir.path() / "track.mp3";
    sounds = dir.path() / "sounds";
    work = dir.path() / "work";
    std::filesystem::create_directories(sounds);
    const std::string d = std::to_string(secs);
    ok_ =
        run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=" + d, "-f", "lavfi", "-i",
                    "sine=f=330:d=" + d, "-shortest", "-c:v", "libx264", "-preset", "ultrafast",
                    "-c:a", "aac", clip.string()}) == 0 &&
        run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.3", voice_a.string()}) == 0 &&
        run_ffmpeg({"-f", "lavfi", "-i", "sine=f=660:d=0.25", "-ar", "44100", voice_b.string()}) ==
            0 &&
        run_ffmpeg({"-f", "lavfi", "-i", "sine=f=220:d=" + d, track.string()}) == 0 &&
        run_ffmpeg({"-f", "lavfi", "-i", "sine=f=880:d=0.2", (sounds / "叮.wav").string()}) == 0 &&
        run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=0.15:a=0.3", (sounds / "咚.wav").string()}) ==
            0;
  }
  bool ok() const { return ok_; }

  Env env() const {
    Env e;
    e.ffmpeg = ffmpeg.program();
    e.fonts = dir.path() / "fonts";
    e.sounds = sounds;
    e.music = dir.path() / "music";
    e.films = dir.path() / "films";
    e.work = work;
    return e;
  }

  // A film of `secs` seconds: `segments` narration segments (of voice A, or
  // of both files taking turns) spread over the film, and `effects` sound
  // effects of both kinds at varied volumes, a few set before the film's
  // start; with `track`, the track ducked under the narration.
  spec::RenderSpec film(double secs, std::size_t segments, std::size_t effects, bool both_voices,
                        bool with_track) const {
    spec::RenderSpec s;
    s.width = 160;
    s.height = 120;
    s.fps = 25;
    spec::Clip c;
    c.url = clip.string();
    c.duration = secs;
    c.audio_mode = "keep";
    s.clips = {c};
    for (std::size_t k = 0; k < segments; ++k) {
      spec::VoiceSeg v;
      v.url = (both_voices && k % 2 ? voice_b : voice_a).string();
      v.start = secs * static_cast<double>(k) / static_cast<double>(segments);
      s.voice.push_back(v);
    }
    for (std::size_t k = 0; k < effects; ++k) {
      const double at = secs * static_cast<double>(k) / static_cast<double>(effects) - 0.3;
      s.sfx.push_back({k % 2 ? "咚" : "叮", at, 0.2 + 0.1 * static_cast<double>(k % 7)});
    }
    if (with_track) {
      spec::Bgm bgm;
      bgm.url = track.string();
      bgm.volume = 0.6;
      bgm.duck = true;
      s.bgm = bgm;
    }
    return s;
  }

 private:
  bool ok_ = false;
};

}  // namespace kavro_render::test
