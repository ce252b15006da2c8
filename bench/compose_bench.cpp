// Scores composed per second for a 60-second request.
#include <benchmark/benchmark.h>

#include "kavro_base/json.h"
#include "kavro_music/compose.h"

namespace {

// The body of both benchmarks. The request is parsed once before the loop, so the time is that of
// composing alone.
void compose_request(benchmark::State& state, const char* text) {
  auto request = kavro_base::json::parse(text);
  if (!request.ok()) {
    state.SkipWithError(request.error().chain().c_str());
    return;
  }
  // A new seed for each score, from 1 up, so that the loop does not measure one score over and
  // over.
  std::uint64_t seed = 1;
  std::size_t events = 0;
  for (auto _ : state) {
    auto score = kavro_music::compose::compose(request.value(), seed++, 60);
    events += score.events.size();
    benchmark::DoNotOptimize(score);
  }
  // kIsRate divides the count by the time measured.
  state.counters["scores_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The 1 avoids a division by zero if no iteration ran.
  state.counters["events_per_score"] =
      static_cast<double>(events) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void BM_ComposeDefault60s(benchmark::State& state) {
  compose_request(state, "{}");
}

void BM_ComposeSections60s(benchmark::State& state) {
  // Names its style, instruments and 24 bars of sections, all of which the empty request leaves to
  // the composer.
  compose_request(state,
                  R"({"style":"电子流行","mood":"热血","instruments":["钢琴","八音盒","三角铁"],
    "sections":[{"name":"前奏","bars":4,"energy":2},
      {"name":"主歌","bars":8,"energy":3,"melody":"1 2 3 5 - - 6 5 | 3 - - 2 1 - - -","into":["弱起"]},
      {"name":"副歌","bars":8,"energy":5,"counter":"auto","into":["军鼓加速","滤波扫频"]},
      {"name":"尾声","bars":4,"energy":2}]})");
}

}  // namespace

BENCHMARK(BM_ComposeDefault60s);
BENCHMARK(BM_ComposeSections60s);
