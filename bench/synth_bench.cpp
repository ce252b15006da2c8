// Speed of the synthesized voices: seconds of audio made per second of CPU
// for a typical bar (2 s at 120 bpm) of each voice family, printed as the
// counter "audio_s_per_cpu_s"; the reverb-sized FFT convolution; and whole
// 60 s scores rendered, printed as "music_s_per_cpu_s".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kavro_music/compose.h"
#include "kavro_music/render/dsp.h"
#include "kavro_music/render/mod.h"
#include "kavro_music/render/synth.h"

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
// responses (the "plate" preset).
void BM_ReverbConvolution(benchmark::State& state) {
  const std::size_t n = 180 * 44100;
  VoiceRng rng{.state = 5};
  const Samples send = synth::noise(rng, n);
  const std::vector<Samples> irs = {synth::noise(rng, 79380), synth::noise(rng, 79380)};
  double samples = 0.0;
  for (auto _ : state) {
    auto wet = dsp::fft_convolve(send, irs, n);
    benchmark::DoNotOptimize(wet.data());
    samples += static_cast<double>(n);
  }
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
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

// A sample pack made once with ffmpeg: one noise burst for every hit, one
// sine recording for every sampled instrument.
std::filesystem::path bench_pack() {
  namespace fs = std::filesystem;
  // Removed when the program ends.
  struct Folder {
    fs::path path;
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Folder folder{[] {
    const fs::path d =
        fs::temp_directory_path() / ("kavro-bench-pack-" + std::to_string(::getpid()));
    fs::create_directories(d);
    const auto encode = [&](const std::string& source, const char* name) {
      const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i '" +
                              source + "' -c:a libvorbis -ac 1 '" + (d / name).string() + "'";
      return std::system(cmd.c_str()) == 0;
    };
    encode("anoisesrc=d=0.3:c=pink:r=44100:a=0.6,afade=t=out:st=0:d=0.3", "hit.ogg");
    encode("sine=frequency=440:sample_rate=44100:duration=2,volume=6", "tone.ogg");
    std::string m = "{";
    for (const char* hit :
         {"kick",       "snare",       "snare_rim", "clap",    "hat",        "hat_open",
          "ride",       "woodblock",   "tom_hi",    "tom_lo",  "shaker",     "crash",
          "gong",       "gong_small",  "bigdrum",   "timpani", "triangle",   "sleigh_bells",
          "claves",     "conga",       "bongo",     "cowbell", "frame_drum", "wind_chimes",
          "tambourine", "cymbal_swell"})
      m += "\"" + std::string(hit) + "\": {\"hits\": [{\"vel\": 0, \"file\": \"hit.ogg\"}]},";
    bool first = true;
    for (const char* note :
         {"piano", "tubular_bells", "glock", "cellos_pizz", "upright_bass", "contrabass_pizz",
          "cellos", "violins", "violins_spic", "cellos_trem", "violins_trem", "flute", "flute_stac",
          "erhu", "erhu_stac", "cello_solo", "horn", "trumpet", "bassoon"}) {
      if (!first) m += ",";
      first = false;
      m += "\"" + std::string(note) +
           "\": {\"kind\": \"sus\", \"notes\": [{\"vel\": 0, \"file\": \"tone.ogg\", \"midi\": "
           "69}]}";
    }
    std::ofstream(d / "manifest.json") << m << "}";
    return d;
  }()};
  return folder.path;
}

// A whole 60 s score rendered to its stereo pair (events, mix, reverb,
// mastering); reports seconds of music per second of CPU.
void render_score(benchmark::State& state, const char* style) {
  const auto score =
      kavro_music::compose::compose(kavro_base::json::Value::object({{"style", style}}), 7, 60.0);
  const auto pack = bench_pack();
  double seconds = 0.0;
  for (auto _ : state) {
    auto out = kavro_music::render::render(score, pack);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    seconds += static_cast<double>(out->first.size()) / 44100.0;
    benchmark::DoNotOptimize(out->first.data());
  }
  state.counters["music_s_per_cpu_s"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
void BM_RenderScore60sElectronic(benchmark::State& state) {
  render_score(state, "电子流行");
}
void BM_RenderScore60sLofi(benchmark::State& state) {
  render_score(state, "lo-fi");
}
void BM_RenderScore60sOrchestral(benchmark::State& state) {
  render_score(state, "管弦史诗");
}
BENCHMARK(BM_RenderScore60sElectronic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderScore60sLofi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderScore60sOrchestral)->Unit(benchmark::kMillisecond);

}  // namespace
