// JSON read + write throughput on a generated ~1 MB document, next to
// nlohmann/json's parse + dump of the same text. The "ratio" counter of
// BM_JsonReadWriteAgainstNlohmann is our time over nlohmann's (below 1:
// faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"

namespace json = kavro_base::json;

namespace {

// Records shaped like the ones the client exchanges: texts (some with
// escapes and Chinese), integers, floats, flags, nested objects and lists.
const std::string& document() {
  // Built on the first call and kept. The benchmarks call this before their loops, so the building
  // is not timed, and the fixed seed gives every run the same numbers.
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> real(-1000, 1000);
    json::Value items = json::Value::array();
    const char* words[] = {"片头",           "narration",   "caption \"quoted\"",
                           "path\\to\\file", "line\nbreak", "封面图片"};
    std::size_t i = 0;
    std::string probe;
    // Writing the whole array is the only measure of its size, so it is done once per 100 records.
    // The text ends at the first full hundred that reaches 1,000,000 bytes.
    while (probe.size() < 1'000'000) {
      for (int k = 0; k < 100; ++k, ++i) {
        json::Value node;
        node["id"] = "node-" + std::to_string(i);
        node["type"] = words[i % 6];
        node["index"] = static_cast<std::uint64_t>(i);
        // The cast comes before the minus: negating the generator's unsigned value would wrap
        // round. The range is -99999 to 0.
        node["offset"] = -static_cast<long long>(rng() % 100000);
        node["secs"] = real(rng);
        // Eighths are exact in binary and so have short texts, such as 3 / 8 = 0.375, next to the
        // long fractions of `secs`.
        node["ratio"] = static_cast<double>(rng() % 1000) / 8.0;
        node["fresh"] = (i % 3) == 0;
        node["parent"] = nullptr;
        // A braced list is evaluated from left to right, so the two draws keep their order and the
        // text stays the same.
        node["position"] = json::Value::array({real(rng), real(rng)});
        node["params"] = json::Value::object(
            {{"text", std::string(words[(i + 1) % 6]) + " 第" + std::to_string(i) + "段"},
             {"speed", 1.15},
             {"voices", json::Value::array({"a", "b", "c"})}});
        items.push_back(std::move(node));
      }
      probe = json::write(items);
    }
    return probe;
  }();
  return text;
}

// The parsed value dies at the end of each iteration, so freeing it is part of the time.
void BM_KavroParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  // Throughput is counted in bytes of the input text, here and in the benchmarks below, so their
  // rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KavroParse)->Unit(benchmark::kMillisecond);

void BM_KavroWrite(benchmark::State& state) {
  const std::string& text = document();
  // Parsed once outside the loop, so that only the writing is timed.
  json::Value v = MUST(json::parse(text));
  for (auto _ : state) {
    std::string out = json::write(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KavroWrite)->Unit(benchmark::kMillisecond);

void BM_KavroReadWrite(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    std::string out = json::write(MUST(json::parse(text)));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KavroReadWrite)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    std::string out = nlohmann::json::parse(text).dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);

// Both in the same loop, so that the ratio compares like with like.
void BM_JsonReadWriteAgainstNlohmann(benchmark::State& state) {
  const std::string& text = document();
  using clock = std::chrono::steady_clock;
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    // Three clock readings split each iteration in two. `a` and `b` are freed after t2, so that
    // work falls in neither sum; the benchmark's own time covers both libraries together.
    auto t0 = clock::now();
    std::string a = json::write(MUST(json::parse(text)));
    auto t1 = clock::now();
    std::string b = nlohmann::json::parse(text).dump();
    auto t2 = clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  // Total over total, not a mean of ratios: 2 s against 4 s gives 0.5. It stays 0 if nothing was
  // timed.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonReadWriteAgainstNlohmann)->Unit(benchmark::kMillisecond);

// Typed reading from text: positioned nodes, then records.
struct Node {
  // The document's records also carry `ratio`, which has no member here, so this benchmark relies
  // on the reader accepting such a key.
  std::string id;
  std::string type;
  std::uint64_t index = 0;
  std::int64_t offset = 0;
  double secs = 0;
  bool fresh = false;
  // The document writes null for every parent, so it is the empty case that gets measured.
  std::optional<std::string> parent;
  std::optional<std::array<double, 2>> position;
  // Kept as plain JSON, so this part of a record is not read into typed members.
  json::Object params;
};
// The names have to match the keys written by document(). A record without `id` or `type` is an
// error; the other members may be absent.
constexpr auto node_record = json::record<Node>(
    "struct Node", json::required("id", &Node::id), json::required("type", &Node::type),
    json::optional("index", &Node::index), json::optional("offset", &Node::offset),
    json::optional("secs", &Node::secs), json::optional("fresh", &Node::fresh),
    json::optional("parent", &Node::parent), json::optional("position", &Node::position),
    json::optional("params", &Node::params));
// The unnamed tag carries no data: its type alone tells this overload from the readers of other
// types.
kavro_base::Result<Node> json_read(json::Input in, json::Tag<Node>) {
  return node_record.read(in);
}

void BM_KavroRecordsFromText(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto nodes = json::from_text<std::vector<Node>>(text);
    if (!nodes.ok()) state.SkipWithError(nodes.error().message().c_str());
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KavroRecordsFromText)->Unit(benchmark::kMillisecond);

// One object of `state.range(0)` keys read keeping its order (every tenth
// name repeated at the end): the time grows with the number of keys, not
// with its square.
void BM_KavroParseInOrderWideObject(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  // The names count down while the values count up: 1,000 keys run from "k1000":0 to "k1":999.
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i)
    text += "\"k" + std::to_string(keys - i) + "\":" + std::to_string(i) + ",";
  // Repeats the names of positions 0, 10, 20 and so on: for 1,000 keys, "k1000" down to "k10", 100
  // more members with the value -1.
  for (std::size_t i = 0; i < keys; i += 10) text += "\"k" + std::to_string(keys - i) + "\":-1,";
  // Turns the last comma into the closing brace, which needs at least one key.
  text.back() = '}';
  for (auto _ : state) {
    auto v = json::parse_in_order(text);
    // A repeated name must not add an entry: the 1,100 members written for 1,000 keys have to give
    // 1,000.
    if (!v.ok() || v.value().as_object()->size() != keys) state.SkipWithError("wrong object");
    benchmark::DoNotOptimize(v);
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Each step has ten times the keys, so linear reading takes about 10 times as long, and quadratic
// reading about 100 times.
BENCHMARK(BM_KavroParseInOrderWideObject)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
