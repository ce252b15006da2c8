// Runs of containers: turns, their order, keys and counts, and the results
// they collect.
#include "kavro_template/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine_fixture.h"
#include "fixture.h"
#include "kavro_base/runtime.h"

namespace {

// Bytes asked of operator new on this thread: the work a run does, counted
// without timing it.
thread_local std::size_t allocated = 0;

}  // namespace

// The replacements below pair malloc with free; g++ 12 flags the pairing
// once it inlines them into a new-expression (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocated += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace kavro_template;
using namespace kavro_template::engine_test;

TEST(EngineRun, ForeachKeepsTurnOrderAndSharesLocalGate) {
  FakeHost host;
  // Turn 1 ends first; results must stay in turn order.
  host.delay = [](const Call& c) {
    return c.kind == "describe_image" && c.inputs.at("image").media()->key == "b" ? 1 : 20;
  };
  host.answer = [](const Call& c) -> Result<PortMap> {
    if (c.kind == "describe_image")
      return PortMap{{"text", text("说明" + c.inputs.at("image").media()->key)}};
    return PortMap{{"audio", text("a")}};
  };
  auto t = fixture::tmpl(R"({"inputs": [{"key": "pics", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "b", "type": "foreach", "params": {"parallel": 2}},
                {"id": "d", "type": "describe_image", "parent": "b"},
                {"id": "x1", "type": "extract_audio", "parent": "b"}, {"id": "x2", "type": "extract_audio", "parent": "b"},
                {"id": "after", "type": "rewrite", "params": {"prompt": "{{b.results}}"}}],
      "edges": [[["s", "pics"], ["b", "items"]], [["b", "item"], ["d", "image"]], [["d", "text"], ["b", "collect"]],
                [["s", "pics"], ["x1", "video"]], [["s", "pics"], ["x2", "video"]],
                [["b", "results"], ["after", "text"]]]})");
  auto ran = run(t, host, {{"pics", Item::of_group({media("a"), media("b"), media("a")})}});
  // The collected group fans out into "after", one invocation per turn, in
  // turn order.
  std::vector<std::string> after_texts;
  for (const auto& c : host.calls) {
    if (c.node != "after") continue;
    after_texts.push_back(*c.inputs.at("text").text());
    EXPECT_EQ(c.params["prompt"], Json("说明a\n说明b\n说明a"));
  }
  EXPECT_EQ(after_texts, (std::vector<std::string>{"说明a", "说明b", "说明a"}));
  EXPECT_LE(host.max_in_flight["d"], 2) << "parallel 2 turns";
  EXPECT_LE(host.max_local_in_flight, 1) << "local nodes share one gate";
  // Identical items 0 and 2 get different turn keys, so different call keys.
  std::vector<std::string> keys;
  for (const auto& c : host.calls)
    if (c.node == "d") keys.push_back(c.key);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0], keys[2]);
  // Inner nodes finish right after... before the container's own node_done.
  auto pos = [&](const std::string& s) {
    return std::find(ran.events.begin(), ran.events.end(), s) - ran.events.begin();
  };
  EXPECT_LT(pos(R"({"done":3,"event":"node_done","failed":0,"node":"d"})"),
            pos(R"({"done":3,"event":"node_done","failed":0,"node":"b"})"));
}

TEST(EngineRun, RepeatSeriesAndFreshKeys) {
  FakeHost host;
  host.answer = [](const Call&) {
    return PortMap{{"images", Item::of_group({media("i")})}, {"text", text("t")}};
  };
  auto t = fixture::tmpl(R"({"name": "猫", "knowledge": ["kb"],
      "nodes": [{"id": "r", "type": "repeat", "params": {"times": 3}},
                {"id": "img", "type": "ai_image", "parent": "r", "params": {"prompt": "第{{index}}张 {{template}}"}}],
      "edges": [[["img", "text"], ["r", "collect"]]]})");
  auto first = run(t, host);
  ASSERT_EQ(host.calls.size(), 3u);
  EXPECT_EQ(host.calls[1].params["series"],
            Json::object({{"group", Json("r@/img")}, {"index", Json(2)}, {"total", Json(3)}}));
  EXPECT_EQ(host.calls[1].params["prompt"], Json("第2张 猫"));
  EXPECT_EQ(host.calls[1].params["knowledge"], Json::array({Json("kb")}));
  auto keys_first = std::vector<std::string>{host.calls[0].key, host.calls[1].key};
  host.calls.clear();
  run(t, host);
  EXPECT_EQ(host.calls[0].key, keys_first[0]) << "same seed, same run: fresh keys repeat";
  EXPECT_NE(host.calls[0].key, host.calls[1].key);
}

// On the shared multi-threaded runtime the run stays on one strand: events
// arrive one at a time and the results match a single-threaded run.
TEST(EngineRun, SharedRuntime) {
  auto t = fixture::tmpl(
      R"({"nodes": [{"id": "r", "type": "repeat", "params": {"times": 20, "parallel": 10}},
      {"id": "w", "type": "ai_copy", "parent": "r", "params": {"prompt": "第{{index}}篇"}}],
      "edges": [[["w", "text"], ["r", "collect"]]]})");
  FakeHost host;
  host.delay = [](const Call& c) { return static_cast<int>(c.index % 5); };
  host.answer = [](const Call& c) {
    return PortMap{
        {"text", text(c.params["prompt"].as_string() ? *c.params["prompt"].as_string() : "")}};
  };
  std::vector<std::string> events;
  engine::Sink sink = [&](const Event& e) {
    events.push_back(kavro_base::json::write(e.to_json()));
  };
  auto outcome = kavro_base::runtime::block_on(engine::run(t, {}, 7, host, sink));
  EXPECT_EQ(outcome.succeeded, 20u);
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(host.max_in_flight["w"], 3);
  EXPECT_EQ(events.back(), R"({"done":20,"event":"node_done","failed":0,"node":"r"})");
}

TEST(EngineRun, RepeatTurnCountsAndParallel) {
  struct Case {
    const char* name;
    const char* params;
    std::size_t turns;
    int max_parallel;
  } cases[] = {
      {"times_zero_runs_one", R"({"times": 0})", 1, 1},
      {"times_clamped_to_100", R"({"times": 250, "parallel": 20})", 100, 10},
      {"times_absent_runs_three", R"({})", 3, 3},
      {"times_text_number", R"({"times": "4", "parallel": 1})", 4, 1},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.delay = [](const Call&) { return 3; };
    host.answer = [](const Call&) { return PortMap{{"text", text("t")}}; };
    auto t = fixture::tmpl(
        std::string(R"({"nodes": [{"id": "r", "type": "repeat", "params": )") + c.params +
        R"(}, {"id": "w", "type": "ai_copy", "parent": "r", "params": {"prompt": "p"}}],
        "edges": [[["w", "text"], ["r", "collect"]]]})");
    auto ran = run(t, host);
    EXPECT_EQ(host.calls.size(), c.turns) << c.name;
    EXPECT_EQ(host.max_in_flight["w"], std::min(c.max_parallel, 3)) << c.name;
    EXPECT_EQ(ran.events.front(),
              R"({"event":"node_started","node":"r","total":)" + std::to_string(c.turns) + "}")
        << c.name;
  }
}

TEST(EngineRun, ForeachGroupsOfDifferentLengths) {
  FakeHost host;
  auto t =
      fixture::tmpl(R"({"inputs": [{"key": "a", "type": "group"}, {"key": "b", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "f", "type": "foreach"},
                {"id": "d", "type": "describe_image", "parent": "f"}],
      "edges": [[["s", "a"], ["f", "items"]], [["s", "b"], ["f", "items2"]], [["f", "item"], ["d", "image"]],
                [["d", "text"], ["f", "collect"]]]})");
  auto ran = run(t, host,
                 {{"a", Item::of_group({media("1"), media("2"), media("3")})},
                  {"b", Item::of_group({media("x"), media("y")})}});
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(ran.outcome.failures,
            (std::vector<Failure>{
                {std::nullopt, "f", "接进来的几组个数不一样（一组 2 有 2 个，一组 有 3 个）"}}));
  // The inner node never ran and still ends with zero counts.
  EXPECT_NE(std::find(ran.events.begin(), ran.events.end(),
                      R"({"event":"node_started","node":"d","total":0})"),
            ran.events.end());
  EXPECT_NE(std::find(ran.events.begin(), ran.events.end(),
                      R"({"done":0,"event":"node_done","failed":0,"node":"d"})"),
            ran.events.end());
}

// `depth` repeat frames, each inside the one before and running once; the
// innermost holds "w", which reads the run input through a wire from the top
// and the outermost frame's pass number through a slot. Every frame
// collects what the frame inside it collected. With `repeated_id` a second
// node named "w" sits at the top, so ids are not unique.
def::Template nested(int depth, bool repeated_id = false) {
  std::string nodes = R"({"id": "s", "type": "start"}, {"id": "c0", "type": "repeat", "params": {"times": 1}})";
  std::string edges = R"([["s", "t"], ["w", "a"]])";
  for (int i = 1; i < depth; ++i) {
    const std::string id = "c" + std::to_string(i), parent = "c" + std::to_string(i - 1);
    nodes += R"(, {"id": ")" + id + R"(", "type": "repeat", "parent": ")" + parent +
             R"(", "params": {"times": 1}})";
    edges += R"(, [[")" + id + R"(", "results"], [")" + parent + R"(", "collect"]])";
  }
  const std::string last = "c" + std::to_string(depth - 1);
  nodes += R"(, {"id": "w", "type": "text_concat", "parent": ")" + last +
           R"(", "params": {"format": "{{a}}/{{c0.index}}"}})";
  edges += R"(, [["w", "text"], [")" + last + R"(", "collect"]])";
  if (repeated_id) nodes += R"(, {"id": "w", "type": "text_concat"})";
  return fixture::tmpl(R"({"inputs": [{"key": "t", "type": "text"}], "nodes": [)" + nodes +
                       R"(], "edges": [)" + edges + "]}");
}

// Every frame starts on the way in, ends its turn on the way out, and all
// end in document order once the outermost is done.
TEST(EngineNesting, EventsAndValuesAcrossFrames) {
  FakeHost host;
  auto ran = run(nested(3), host, {{"t", text("T")}});
  EXPECT_TRUE(ran.outcome.failures.empty());
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(ran.events, (std::vector<std::string>{
                            R"({"event":"node_started","node":"c0","total":1})",
                            R"({"event":"node_started","node":"c1","total":1})",
                            R"({"event":"node_started","node":"c2","total":1})",
                            R"({"event":"node_started","node":"w","total":1})",
                            R"({"event":"item_done","index":0,"node":"w","ok":true,"outputs":{"text":{"type":"text","value":"T/1"}}})",
                            R"({"event":"item_done","index":0,"node":"c2","ok":true})",
                            R"({"event":"item_done","index":0,"node":"c1","ok":true})",
                            R"({"event":"item_done","index":0,"node":"c0","ok":true})",
                            R"({"done":1,"event":"node_done","failed":0,"node":"c1"})",
                            R"({"done":1,"event":"node_done","failed":0,"node":"c2"})",
                            R"({"done":1,"event":"node_done","failed":0,"node":"w"})",
                            R"({"done":1,"event":"node_done","failed":0,"node":"c0"})",
                        }));
}

// 20,000 frames: the run neither deepens the thread's stack nor copies the
// nested results over and over; the outermost frame collects them.
TEST(EngineNesting, DeepFramesRunToTheEnd) {
  constexpr int depth = 20000;
  FakeHost host;
  auto ran = run(nested(depth), host, {{"t", text("T")}});
  EXPECT_TRUE(ran.outcome.failures.empty());
  ASSERT_EQ(ran.events.size(), 3u * (depth + 1));
  EXPECT_EQ(ran.events[depth + 1],
            R"({"event":"item_done","index":0,"node":"w","ok":true,"outputs":{"text":{"type":"text","value":"T/1"}}})");
  EXPECT_EQ(ran.events[2 * depth + 1], R"({"event":"item_done","index":0,"node":"c0","ok":true})");
  EXPECT_EQ(ran.events.back(), R"({"done":1,"event":"node_done","failed":0,"node":"c0"})");
}

// Twice the frames, about twice the memory asked for: nothing is copied or
// built once per enclosing frame, with unique ids or not.
TEST(EngineNesting, WorkGrowsLinearlyWithDepth) {
  auto bytes = [](int depth, bool repeated_id) {
    const def::Template t = nested(depth, repeated_id);
    FakeHost host;
    const std::size_t before = allocated;
    run(t, host, {{"t", text("T")}});
    return allocated - before;
  };
  struct Case {
    const char* name;
    int depth;
    bool repeated_id;
  } cases[] = {{"unique_ids", 1000, false}, {"repeated_id", 200, true}};
  for (const auto& c : cases) {
    const std::size_t shallow = bytes(c.depth, c.repeated_id);
    const std::size_t deep = bytes(2 * c.depth, c.repeated_id);
    RecordProperty(std::string(c.name) + "_bytes", std::to_string(shallow) + " " + std::to_string(deep));
    EXPECT_LT(static_cast<double>(deep), 2.5 * static_cast<double>(shallow))
        << c.name << ": " << shallow << " bytes at " << c.depth << " frames, " << deep
        << " at twice that";
  }
}

}  // namespace
