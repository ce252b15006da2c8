// A film of 30 s with 1,000 narration segments of one file and 200 sound
// effects, rendered end to end: its time, the ffmpeg runs it made and the
// most inputs any one run opened.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "kavro_render/compose.h"
#include "sound_mix_util.h"

namespace {

void BM_ThousandNarrationSegments(benchmark::State& state) {
  kavro_render::test::SoundMedia media(30);
  if (!media.ok()) {
    state.SkipWithError("could not make the media");
    return;
  }
  const auto spec = media.film(30, 1000, 200, false, true);
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    media.ffmpeg.clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto film =
        kavro_render::compose::render(spec, media.env(), cancel, [](std::string_view, float) {});
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!film.ok()) {
      state.SkipWithError(film.error().chain().c_str());
      return;
    }
    const auto runs = media.ffmpeg.read();
    std::printf(
        "1,000 segments + 200 effects, 30 s film: %.1f s, %zu ffmpeg runs (%zu premixes), at "
        "most %zu inputs in one run (bound %zu), %zu loudness runs\n",
        secs, runs.runs, runs.premixes, runs.most_inputs, kavro_render::compose::MOST_SOUNDS,
        runs.loudness.size());
    state.counters["secs"] = secs;
    state.counters["most_inputs"] = static_cast<double>(runs.most_inputs);
    state.counters["runs"] = static_cast<double>(runs.runs);
  }
}

}  // namespace

BENCHMARK(BM_ThousandNarrationSegments)->Iterations(1)->Unit(benchmark::kSecond);
