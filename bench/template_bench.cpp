// Dependency order, validation and runs of large generated templates. Targets:
// validating the 2,000-node template within 50 ms; at least 100,000 trivial
// nodes per second at 1,000, 10,000 and 100,000 nodes, the per-node cost at
// 100,000 at most 1.2 times that at 1,000; the 100,000-node chain in seconds;
// validation of 20,000 nested frames in seconds and their run within 2 s.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <ctime>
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

engine::RunOutcome run_once(const def::Template& t, engine::Host& host) {
  asio::io_context io;
  std::size_t events = 0;
  engine::Sink sink = [&](const engine::Event&) { ++events; };
  auto task = engine::run(t, {{"topic", value::Item::of_text("猫")}}, 1, host, sink);
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

// Trivial host nodes per second at 1,000, 10,000 and 100,000 nodes, runs
// after the first in the process. Goal: at least 100,000 nodes per second at
// every size.
void BM_EngineRun(benchmark::State& state) {
  const auto nodes = static_cast<int>(state.range(0));
  auto t = engine_template(nodes);
  TrivialHost host;
  run_once(t, host);  // warm up: the catalog, the allocator's pools
  for (auto _ : state) {
    auto outcome = run_once(t, host);
    if (outcome.succeeded != static_cast<std::size_t>(nodes))
      state.SkipWithError("not every node ran");
  }
  state.counters["nodes_per_second"] = benchmark::Counter(
      nodes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("goal: >= 100000 nodes/s");
}
BENCHMARK(BM_EngineRun)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Per-node cost of a 100,000-node run against a 1,000-node run: each round
// times one 100,000-node run and a hundred 1,000-node runs (as many nodes),
// in alternation so that a busy machine affects both alike; the fastest
// round of each counts, by the wall clock and by the thread's processor time
// (which a machine busy with other work disturbs less: the run is not
// charged for the time it waits for a core). Goal: at most 1.2 times.
void BM_EngineScaling(benchmark::State& state) {
  auto small = engine_template(1000);
  auto large = engine_template(100000);
  TrivialHost host;
  run_once(small, host);
  run_once(large, host);
  struct Cost {
    double wall = 1e300, cpu = 1e300;
  } best_small, best_large;
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  // Keeps the cheapest per-node cost of `runs` runs of `t` in `best`.
  auto measure = [&](const def::Template& t, int runs, Cost& best) {
    const double cpu = thread_cpu();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      auto outcome = run_once(t, host);
      benchmark::DoNotOptimize(outcome);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    best.wall = std::min(best.wall, wall / 100000);
    best.cpu = std::min(best.cpu, (thread_cpu() - cpu) / 100000);
  };
  for (auto _ : state) {
    measure(small, 100, best_small);
    measure(large, 1, best_large);
  }
  state.counters["ns_per_node_1k"] = best_small.wall * 1e9;
  state.counters["ns_per_node_100k"] = best_large.wall * 1e9;
  state.counters["ratio"] = best_large.wall / best_small.wall;
  state.counters["ratio_cpu"] = best_large.cpu / best_small.cpu;
  state.SetLabel("goal: ratio <= 1.2");
}
BENCHMARK(BM_EngineScaling)->Unit(benchmark::kMillisecond)->Iterations(7);

// A chain of `nodes` built-in rewrite nodes between a start and an end node.
def::Template chain(int nodes) {
  std::string text = R"({"name": "chain", "inputs": [{"key": "topic", "type": "text"},
      {"key": "pic", "type": "image"}], "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"})";
  std::string edges = R"([["s", "pic"], ["e", "items"]])";
  std::string prev = R"(["s", "topic"])";
  for (int i = 0; i < nodes; ++i) {
    std::string id = "n" + std::to_string(i);
    text += R"(, {"id": ")" + id + R"(", "type": "text_concat"})";
    edges += ", [" + prev + R"(, [")" + id + R"(", "a"]])";
    prev = R"([")" + id + R"(", "text"])";
  }
  edges += ", [" + prev + R"(, ["e", "title"]])";
  auto t = def::parse_template(text + R"(], "edges": [)" + edges + "]}");
  if (!t.ok()) std::abort();
  return t.release_value();
}

// Validation and a run of a 100,000-node chain.
void BM_Chain100000(benchmark::State& state) {
  auto t = chain(100000);
  TrivialHost host;
  for (auto _ : state) {
    auto issues = validate::validate(t);
    if (!issues.empty()) state.SkipWithError(issues.front().message.c_str());
    auto outcome = run_once(t, host);
    if (outcome.succeeded < 100000) state.SkipWithError("not every node ran");
  }
}
BENCHMARK(BM_Chain100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// `count` repeat frames, each inside the one before, the innermost holding a
// rewrite node; every frame collects the results of the frame inside it.
// With `repeated_id` a second node named "w" sits at the top level.
def::Template nested(int count, bool repeated_id = false) {
  std::string text = R"({"name": "nested", "inputs": [{"key": "pic", "type": "image"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"}, {"id": "c0", "type": "repeat", "params": {"times": 1}})";
  std::string edges = R"([["s", "pic"], ["e", "items"]], [["c0", "results"], ["e", "title"]])";
  for (int i = 1; i < count; ++i) {
    std::string id = "c" + std::to_string(i), parent = "c" + std::to_string(i - 1);
    text += R"(, {"id": ")" + id + R"(", "type": "repeat", "parent": ")" + parent +
            R"(", "params": {"times": 1}})";
    edges += R"(, [[")" + id + R"(", "results"], [")" + parent + R"(", "collect"]])";
  }
  const std::string last = "c" + std::to_string(count - 1);
  text += R"(, {"id": "w", "type": "text_concat", "parent": ")" + last + R"("})";
  edges += R"(, [["w", "text"], [")" + last + R"(", "collect"]])";
  if (repeated_id) text += R"(, {"id": "w", "type": "text_concat"})";
  auto t = def::parse_template(text + R"(], "edges": [)" + edges + "]}");
  if (!t.ok()) std::abort();
  return t.release_value();
}

// Validation of 20,000 nested frames (all but two too deep) and their order.
void BM_Nested20000(benchmark::State& state) {
  auto t = nested(20000);
  for (auto _ : state) {
    auto issues = validate::validate(t);
    if (issues.size() != 19998) state.SkipWithError("expected one issue per frame too deep");
    auto order = validate::topo_order(t);
    if (!order || order->size() != t.nodes.size()) state.SkipWithError("no order");
  }
}
BENCHMARK(BM_Nested20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A run of `count` nested frames (unvalidated, as a claimed run is). Goal:
// 20,000 frames in 2 s or less, the cost growing linearly with the depth.
// The second argument 1 repeats an id (a document no validation passed).
void BM_NestedRun(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  auto t = nested(count, state.range(1) != 0);
  TrivialHost host;
  for (auto _ : state) {
    // The outermost frame's turn collects what came up through every frame.
    bool collected = false;
    asio::io_context io;
    engine::Sink sink = [&](const engine::Event& e) {
      if (e.kind == engine::Event::Kind::item_done && e.node == "c0") collected = e.ok;
    };
    auto task = engine::run(t, {}, 1, host, sink);
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    benchmark::DoNotOptimize(fut.get());
    if (!collected) state.SkipWithError("nothing came up to the outermost frame");
  }
  state.counters["frames"] = count;
  state.SetLabel("goal: 20000 frames <= 2000 ms");
}
BENCHMARK(BM_NestedRun)
    ->Args({2500, 0})
    ->Args({5000, 0})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 1,000 foreach frames one after another, each running a built-in node per
// item: validation and a run.
void BM_Frames1000(benchmark::State& state) {
  std::string text = R"({"name": "frames", "inputs": [{"key": "pics", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"})";
  std::string edges;
  std::string prev = R"(["s", "pics"])";
  for (int i = 0; i < 1000; ++i) {
    std::string box = "f" + std::to_string(i), inner = "d" + std::to_string(i);
    text += R"(, {"id": ")" + box + R"(", "type": "foreach"}, {"id": ")" + inner +
            R"(", "type": "pick_nth", "parent": ")" + box + R"("})";
    edges += (edges.empty() ? "[" : ", [") + prev + R"(, [")" + box + R"(", "items"]], [[")" +
             box + R"(", "item"], [")" + inner + R"(", "items"]], [[")" + inner + R"(", "item"], [")" +
             box + R"(", "collect"]])";
    prev = R"([")" + box + R"(", "results"])";
  }
  edges += ", [" + prev + R"(, ["e", "items"]])";
  auto parsed = def::parse_template(text + R"(], "edges": [)" + edges + "]}");
  if (!parsed.ok()) std::abort();
  const def::Template t = parsed.release_value();
  TrivialHost host;
  for (auto _ : state) {
    auto issues = validate::validate(t);
    if (!issues.empty()) state.SkipWithError(issues.front().message.c_str());
    asio::io_context io;
    auto pics = value::Item::of_group({value::Item::of_text("a"), value::Item::of_text("b")});
    auto task = engine::run(t, {{"pics", pics}}, 1, host, nullptr);
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    if (!fut.get().failures.empty()) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_Frames1000)->Unit(benchmark::kMillisecond);

}  // namespace
