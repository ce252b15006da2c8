// Dependency order and validation of large generated templates.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>

#include "kavro_template/def.h"
#include "kavro_template/engine.h"
#include "kavro_template/validate.h"

namespace {

using namespace kavro_template;

// `nodes` nodes: a start node, chains of rewrite nodes at the top level and
// inside foreach frames (one frame per 50 nodes), each chain step wired and
// also referring to its predecessor in a parameter, all ending in end nodes.
def::Template generated(int nodes) {
  std::string text =
      R"({"name": "bench", "inputs": [{"key": "topic", "type": "text"}], "nodes": [)";
  std::string edges;
  auto node = [&](const std::string& id, const char* type, const std::string& extra) {
    text += R"({"id": ")" + id + R"(", "type": ")" + type + "\"" + extra + "},";
  };
  auto edge = [&](const std::string& from, const char* fp, const std::string& to, const char* tp) {
    edges += R"([[")" + from + R"(", ")" + fp + R"("], [")" + to + R"(", ")" + tp + R"("]],)";
  };
  node("s", "start", "");
  int made = 1;
  std::string prev = "s";
  const char* prev_port = "topic";
  int frame = 0;
  while (made < nodes - 1) {
    if (made % 50 == 1 && made + 4 < nodes) {
      std::string box = "box" + std::to_string(frame++);
      node(box, "repeat", "");
      ++made;
      std::string inner_prev = box;
      const char* inner_port = "index";
      for (int i = 0; i < 10 && made < nodes - 1; ++i, ++made) {
        std::string id = box + "_n" + std::to_string(i);
        node(id, "text_concat",
             R"(, "parent": ")" + box + R"(", "params": {"format": "{{a}} {{)" + inner_prev + "." +
                 inner_port + R"(}}"})");
        if (i > 0) edge(inner_prev, inner_port, id, "a");  // the pass number is a number
        inner_prev = id;
        inner_port = "text";
      }
      edge(inner_prev, inner_port, box, "collect");
      edge(prev, prev_port, box, "items");
      prev = box;
      prev_port = "results";
      continue;
    }
    std::string id = "n" + std::to_string(made);
    node(id, "text_concat",
         R"(, "params": {"format": "{{a}} {{)" + prev + "." + prev_port + R"(}}"})");
    edge(prev, prev_port, id, "a");
    prev = id;
    prev_port = "text";
    ++made;
  }
  node("pic", "ai_image", R"(, "params": {"prompt": "{{)" + prev + "." + prev_port + R"(}}"})");
  node("e", "end", "");
  edge(prev, prev_port, "e", "title");
  edge("pic", "images", "e", "items");
  text.pop_back();
  edges.pop_back();
  text += R"(], "edges": [)" + edges + "]}";
  auto t = def::parse_template(text);
  if (!t.ok()) std::abort();
  return t.release_value();
}

void BM_TopoOrder2000(benchmark::State& state) {
  auto t = generated(2000);
  for (auto _ : state) {
    auto order = validate::topo_order(t);
    if (!order || order->size() != t.nodes.size()) state.SkipWithError("no order");
    benchmark::DoNotOptimize(order);
  }
  state.counters["nodes"] = static_cast<double>(t.nodes.size());
}
BENCHMARK(BM_TopoOrder2000)->Unit(benchmark::kMillisecond);

void BM_Validate2000(benchmark::State& state) {
  auto t = generated(2000);
  std::size_t found = 0;
  for (auto _ : state) {
    auto issues = validate::validate(t);
    found = issues.size();
    benchmark::DoNotOptimize(issues);
  }
  state.counters["issues"] = static_cast<double>(found);
  if (found) {
    auto issues = validate::validate(t);
    state.SetLabel(issues.front().node.value_or("") + " " + issues.front().message);
  }
}
BENCHMARK(BM_Validate2000)->Unit(benchmark::kMillisecond);

// A host that answers every call at once with a text.
struct TrivialHost : engine::Host {
  asio::awaitable<kavro_base::Result<value::PortMap>> invoke(const engine::Call&) override {
    co_return value::PortMap{{"text", value::Item::of_text("x")}};
  }
  bool cancelled() override { return false; }
};

// `nodes` rewrite nodes: ten chains wired one after another, every node also
// referring to the run's topic.
def::Template engine_template(int nodes) {
  std::string text = R"({"name": "bench", "inputs": [{"key": "topic", "type": "text"}], "nodes": [)"
                     R"({"id": "s", "type": "start"})";
  std::string edges;
  for (int i = 0; i < nodes; ++i) {
    std::string id = "n" + std::to_string(i);
    text += R"(, {"id": ")" + id +
            R"(", "type": "rewrite", "params": {"prompt": "{{input.topic}} )" + std::to_string(i) +
            R"("}})";
    std::string from = i % 10 == 0 ? R"(["s", "topic"])"
                                   : R"([")" + ("n" + std::to_string(i - 1)) + R"(", "text"])";
    edges +=
        (edges.empty() ? "" : ", ") + std::string("[") + from + R"(, [")" + id + R"(", "text"]])";
  }
  text += R"(], "edges": [)" + edges + "]}";
  auto t = def::parse_template(text);
  if (!t.ok()) std::abort();
  return t.release_value();
}

void BM_EngineRun1000(benchmark::State& state) {
  auto t = engine_template(1000);
  TrivialHost host;
  std::size_t events = 0;
  for (auto _ : state) {
    asio::io_context io;
    engine::Sink sink = [&](const engine::Event&) { ++events; };
    auto task = engine::run(t, {{"topic", value::Item::of_text("猫")}}, 1, host, sink);
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    auto outcome = fut.get();
    if (outcome.succeeded != 1000) state.SkipWithError("not every node ran");
  }
  state.counters["nodes_per_second"] = benchmark::Counter(
      1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineRun1000)->Unit(benchmark::kMillisecond);

}  // namespace
