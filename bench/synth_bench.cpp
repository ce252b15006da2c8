// Speed of the synthesized voices: seconds of audio made per second of CPU
// for a typical bar (2 s at 120 bpm) of each voice family, printed as the
// counter "audio_s_per_cpu_s"; the reverb-sized convolution, block by block
// as the mix runs it and over the whole piece at once; a 60 s score of every
// genre rendered with the shipped sample pack, printed as "music_s_per_cpu_s"
// beside its goal (at least 30 seconds of music per CPU second); and the peak
// memory of rendering 10- and 60-minute scores beside its goal (600 MB and
// 1 GB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kavro_music/compose.h"
#include "kavro_music/genres.h"
#include "kavro_music/render/dsp.h"
#include "kavro_music/render/mod.h"
#include "kavro_music/render/synth.h"
#include "kavro_music/render_wav.h"

namespace {

using kavro_music::render::Samples;
namespace synth = kavro_music::render::synth;
namespace dsp = kavro_music::render::dsp;
using synth::VoiceRng;

// Renders one bar per iteration and reports the audio made per CPU second.
void run_bar(benchmark::State& state, const std::function<std::size_t(VoiceRng&)>& bar) {
  VoiceRng rng{.state = 5};
  double samples = 0.0;
  for (auto _ : state) samples += static_cast<double>(bar(rng));
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}

// Four quarter notes of a chord-tone line (0.5 s each).
std::size_t quarter_notes(VoiceRng& rng, synth::Voice voice) {
  std::size_t n = 0;
  for (double pitch : {60.0, 64.0, 67.0, 72.0}) {
    const Samples x = voice(rng, pitch, 0.5, 0.8);
    benchmark::DoNotOptimize(x.data());
    n += x.size();
  }
  return n;
}

// One whole-bar pad chord of three voices.
std::size_t pad_chord(VoiceRng& rng, synth::Voice voice) {
  std::size_t n = 0;
  for (double pitch : {48.0, 55.0, 64.0}) {
    const Samples x = voice(rng, pitch, 2.0, 0.6);
    benchmark::DoNotOptimize(x.data());
    n += x.size();
  }
  return n;
}

void BM_PianoBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return quarter_notes(r, synth::piano); });
}
void BM_ElectricPianoBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return quarter_notes(r, synth::epiano); });
}
void BM_PluckedStringBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return quarter_notes(r, synth::guitar); });
}
void BM_PipaTremoloBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) {
    const Samples x = synth::pipa(r, 67.0, 2.0, 0.8);
    benchmark::DoNotOptimize(x.data());
    return x.size();
  });
}
void BM_WindBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return quarter_notes(r, synth::dizi); });
}
void BM_BowedBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return quarter_notes(r, synth::erhu); });
}
void BM_SawLeadBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return quarter_notes(r, synth::lead_saw); });
}
void BM_SupersawPadBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return pad_chord(r, synth::supersaw); });
}
void BM_StringsPadBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return pad_chord(r, synth::strings); });
}
void BM_ChoirPadBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return pad_chord(r, synth::choir); });
}
void BM_BellBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) { return quarter_notes(r, synth::bell); });
}
void BM_BassBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) {
    std::size_t n = 0;
    for (double pitch : {36.0, 36.0, 43.0, 41.0}) {
      const Samples x = synth::b_808(r, pitch, 0.45, 0.9);
      benchmark::DoNotOptimize(x.data());
      n += x.size();
    }
    return n;
  });
}
void BM_DrumBar(benchmark::State& s) {
  // Two kicks, two snares, eight closed hats and a clap.
  run_bar(s, [](VoiceRng& r) {
    std::size_t n = 0;
    auto keep = [&n](const Samples& x) {
      benchmark::DoNotOptimize(x.data());
      n += x.size();
    };
    for (int i = 0; i < 2; ++i) keep(synth::d_kick(r, "house", 0.9));
    for (int i = 0; i < 2; ++i) keep(synth::d_snare(r, "tight", 0.8));
    for (int i = 0; i < 8; ++i) keep(synth::d_hat(r, false, false, 0.6));
    keep(synth::d_clap(r, 0.7));
    return n;
  });
}
void BM_CymbalBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) {
    const Samples a = synth::ride(r, 0.7);
    const Samples b = synth::cymbal_cn(r, 0.7);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    return a.size() + b.size();
  });
}
void BM_EffectBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) {
    const Samples a = synth::fx_riser(r, 2.0);
    const Samples b = synth::braam(r, 33.0, 2.0);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    return a.size() + b.size();
  });
}
void BM_VinylBar(benchmark::State& s) {
  run_bar(s, [](VoiceRng& r) {
    const Samples x = synth::tex_vinyl(r, 88200);
    benchmark::DoNotOptimize(x.data());
    return x.size();
  });
}

// The reverb's convolution of a three-minute send bus with two 1.8 s
// responses (the "plate" preset): block by block as the mix runs it (blocks
// filling a transform of 2^18 points beside the response), and over the
// whole piece in one transform.
void reverb_convolution(benchmark::State& state, bool whole) {
  const std::size_t n = 180 * 44100;
  VoiceRng rng{.state = 5};
  const Samples send = synth::noise(rng, n);
  const std::vector<Samples> irs = {synth::noise(rng, 79380), synth::noise(rng, 79380)};
  double samples = 0.0;
  for (auto _ : state) {
    if (whole) {
      auto wet = dsp::fft_convolve(send, irs, n);
      benchmark::DoNotOptimize(wet.data());
    } else {
      constexpr std::size_t block = ((std::size_t{1} << 18) - 79380) / 64 * 64;
      dsp::BlockConvolver conv(irs, block);
      std::vector<Samples> wet;
      for (std::size_t at = 0; at < n; at += block) {
        conv.feed(send.data() + at, std::min(block, n - at), wet);
        benchmark::DoNotOptimize(wet.data());
      }
    }
    samples += static_cast<double>(n);
  }
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}
void BM_ReverbConvolution(benchmark::State& s) {
  reverb_convolution(s, false);
}
void BM_ReverbConvolutionWholePiece(benchmark::State& s) {
  reverb_convolution(s, true);
}

BENCHMARK(BM_PianoBar);
BENCHMARK(BM_ElectricPianoBar);
BENCHMARK(BM_PluckedStringBar);
BENCHMARK(BM_PipaTremoloBar);
BENCHMARK(BM_WindBar);
BENCHMARK(BM_BowedBar);
BENCHMARK(BM_SawLeadBar);
BENCHMARK(BM_SupersawPadBar);
BENCHMARK(BM_StringsPadBar);
BENCHMARK(BM_ChoirPadBar);
BENCHMARK(BM_BellBar);
BENCHMARK(BM_BassBar);
BENCHMARK(BM_DrumBar);
BENCHMARK(BM_CymbalBar);
BENCHMARK(BM_EffectBar);
BENCHMARK(BM_VinylBar);
BENCHMARK(BM_ReverbConvolution)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReverbConvolutionWholePiece)->Unit(benchmark::kMillisecond);

// The sample pack the build renders into its resource folder.
std::filesystem::path shipped_pack() {
  return std::filesystem::path(KAVRO_BINARY_DIR) / "resources" / "music";
}

// The resident memory of this process in MB.
double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// A whole 60 s score of one genre rendered to its wave file with the shipped
// pack (events, mix, reverb, mastering, writing); reports seconds of music
// per second of CPU, and the process's resident memory after the render
// returned.
void render_score(benchmark::State& state, const std::string& style) {
  const auto score =
      kavro_music::compose::compose(kavro_base::json::Value::object({{"style", style}}), 7, 60.0);
  const auto pack = shipped_pack();
  const auto out = std::filesystem::temp_directory_path() /
                   ("kavro-bench-" + std::to_string(::getpid()) + ".wav");
  double seconds = 0.0;
  for (auto _ : state) {
    auto secs = kavro_music::render_wav(score, pack, out);
    if (!secs.ok()) {
      state.SkipWithError(secs.error().message().c_str());
      break;
    }
    seconds += *secs;
  }
  std::error_code ec;
  std::filesystem::remove(out, ec);
  state.counters["music_s_per_cpu_s"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.counters["goal_music_s_per_cpu_s"] = 30;
  state.counters["rss_after_MB"] = resident_mb();
}

// Peak memory of rendering a long score: composed and rendered in a child
// process, whose peak resident size the kernel reports when it ends, beside
// its goal; also the music made per CPU second of the child.
void render_long(benchmark::State& state, double secs, double goal_mb) {
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      const auto score = kavro_music::compose::compose(
          kavro_base::json::Value::object({{"style", "lo-fi"}}), 7, secs);
      const auto out = std::filesystem::temp_directory_path() /
                       ("kavro-bench-long-" + std::to_string(::getpid()) + ".wav");
      auto made = kavro_music::render_wav(score, shipped_pack(), out);
      std::error_code ec;
      std::filesystem::remove(out, ec);
      if (!made.ok()) std::fprintf(stderr, "%s\n", made.error().message().c_str());
      ::_exit(made.ok() ? 0 : 3);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["goal_peak_MB"] = goal_mb;
    state.counters["music_s_per_cpu_s"] =
        secs / (seconds(usage.ru_utime) + seconds(usage.ru_stime));
    state.counters["rendered"] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  }
}

[[maybe_unused]] const int registered = [] {
  for (const auto& genre : kavro_music::genres::GENRES())
    benchmark::RegisterBenchmark(
        ("BM_RenderScore60s/" + genre.name).c_str(),
        [name = genre.name](benchmark::State& s) { render_score(s, name); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  for (const auto& [secs, goal_mb] : {std::pair{600.0, 600.0}, std::pair{3600.0, 1024.0}})
    benchmark::RegisterBenchmark(
        ("BM_RenderLongScorePeakMemory/" + std::to_string(static_cast<int>(secs)) + "s").c_str(),
        [secs, goal_mb](benchmark::State& s) { render_long(s, secs, goal_mb); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  return 0;
}();

}  // namespace
