#include "kavro_template/engine.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <map>

#include "fixture.h"
#include "kavro_base/runtime.h"
#include "kavro_template/builtin.h"
#include "kavro_template/flow.h"

namespace {

using namespace kavro_template;
using engine::Call;
using engine::Event;
using engine::Failure;
using engine::RunOutcome;
using value::Item;
using value::PortMap;
using Json = kavro_base::json::Value;
using kavro_base::Error;
using kavro_base::Result;

// A scripted host: answers through `answer`, yields `delay(call)` times to the
// executor before answering, and records what it saw.
struct FakeHost : engine::Host {
  std::function<Result<PortMap>(const Call&)> answer = [](const Call&) { return PortMap{}; };
  std::function<int(const Call&)> delay = [](const Call&) { return 1; };
  std::function<std::size_t(const catalog::NodeSpec&)> par;
  bool stop = false;
  int stop_after_calls = -1;
  std::vector<Call> calls;
  std::map<std::string, int> in_flight, max_in_flight;
  int local_in_flight = 0, max_local_in_flight = 0;

  asio::awaitable<Result<PortMap>> invoke(const Call& call) override {
    calls.push_back(call);
    if (stop_after_calls >= 0 && static_cast<int>(calls.size()) >= stop_after_calls) stop = true;
    const auto* spec = catalog::catalog().node(call.kind);
    bool local = spec && spec->place == catalog::Place::local;
    int& n = in_flight[call.node];
    max_in_flight[call.node] = std::max(max_in_flight[call.node], ++n);
    if (local) max_local_in_flight = std::max(max_local_in_flight, ++local_in_flight);
    for (int i = delay(call); i > 0; --i) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    --in_flight[call.node];
    if (local) --local_in_flight;
    co_return answer(call);
  }
  std::size_t parallel(const catalog::NodeSpec& spec) override {
    return par ? par(spec) : engine::Host::parallel(spec);
  }
  bool cancelled() override { return stop; }
};

struct Ran {
  RunOutcome outcome;
  std::vector<std::string> events;  // compact JSON of each event
};

Ran run(const def::Template& t, FakeHost& host, std::map<std::string, Item> inputs = {},
        std::uint64_t seed = 7) {
  Ran ran;
  asio::io_context io;
  engine::Sink sink = [&](const Event& e) {
    ran.events.push_back(kavro_base::json::write(e.to_json()));
  };
  auto task = engine::run(t, std::move(inputs), seed, host, sink);
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  ran.outcome = fut.get();
  return ran;
}

Item text(std::string s) {
  return Item::of_text(std::move(s));
}

Item media(const char* key) {
  value::Media m;
  m.kind = value::Kind::image;
  m.loc = value::Asset{key};
  m.key = key;
  return Item::of_media(m);
}

TEST(EngineEvents, JsonForms) {
  Event started;
  started.kind = Event::Kind::node_started;
  started.node = "n1";
  started.total = 2;
  Event plain;
  plain.kind = Event::Kind::item_done;
  plain.node = "n1";
  Event failed = plain;
  failed.index = 3;
  failed.error = "坏了";
  Event outputs = plain;
  outputs.ok = true;
  outputs.outputs = {{"text", text("x")}};
  Event done;
  done.kind = Event::Kind::node_done;
  done.node = "n4";
  done.done = 3;
  struct Case {
    const char* name;
    Event event;
    const char* json;
  } cases[] = {
      {"node_started", started, R"({"event":"node_started","node":"n1","total":2})"},
      {"item_done_bare", plain, R"({"event":"item_done","index":0,"node":"n1","ok":false})"},
      {"item_done_error", failed,
       R"({"error":"坏了","event":"item_done","index":3,"node":"n1","ok":false})"},
      {"item_done_outputs", outputs,
       R"({"event":"item_done","index":0,"node":"n1","ok":true,"outputs":{"text":{"type":"text","value":"x"}}})"},
      {"node_done", done, R"({"done":3,"event":"node_done","failed":0,"node":"n4"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kavro_base::json::write(c.event.to_json()), c.json) << c.name;
}

TEST(EngineKeys, WorkedExamples) {
  Json params = Json::object({{"text", Json("abc")}, {"speed", Json(1.15)}});
  EXPECT_EQ(engine::call_key("voice", params, {}),
            value::digest(R"({"i":{},"k":"voice","p":{"speed":1.15,"text":"abc"}})"));
  Json numbers = Json::object({{"big", Json(1e16)}, {"small", Json(1e-6)}, {"d", Json(5.0)}});
  EXPECT_EQ(engine::call_key("x", numbers, {{"a", text("t")}}),
            value::digest(R"({"i":{"a":")" + text("t").key() +
                          R"("},"k":"x","p":{"big":1e16,"d":5.0,"small":1e-6}})"));
  EXPECT_EQ(engine::seed_of("abc"), 0xa67a9301cdfd34a7ull);
  // Call keys write exponents bare, unlike the item JSON form ("1e+16").
  Json exponents = Json::object({{"a", Json(1.5e-7)}, {"b", Json(2.5e20)}});
  EXPECT_EQ(engine::call_key("x", exponents, {}),
            value::digest(R"({"i":{},"k":"x","p":{"a":1.5e-7,"b":2.5e20}})"));
}

TEST(EngineTurn, EnterAndRepeat) {
  engine::Turn top;
  auto a = top.enter(2, "k2");
  EXPECT_EQ(a.positions, std::vector<std::uint64_t>{2});
  EXPECT_EQ(a.path, std::vector<std::string>{"k2"});
  EXPECT_FALSE(a.group.has_value());
  auto r = a.enter_repeat(1, "1", "rep", 3);
  EXPECT_EQ(r.group, "rep@k2");
  EXPECT_EQ(r.group_index, 1u);
  EXPECT_EQ(r.group_total, 3u);
  EXPECT_EQ(r.path, (std::vector<std::string>{"k2", "1"}));
  EXPECT_FALSE(r.enter(0, "x").group.has_value());
}

TEST(FlowInvocations, Plans) {
  auto port = [](const char* key, bool group, bool flatten = false) {
    catalog::PortSpec p;
    p.key = key;
    p.label = std::string("L") + key;
    p.group = group;
    p.flatten = flatten;
    return p;
  };
  using value::Series;
  using value::Val;
  Item a = text("a"), b = text("b");
  Item g1 = Item::of_group({a}), g2 = Item::of_group({b});
  auto series = [](std::vector<std::optional<Item>> items) {
    return Val(Series{std::move(items)});
  };
  struct Case {
    const char* name;
    std::vector<catalog::PortSpec> ports;
    std::map<std::string, Val> arrived;
    std::string error;                          // when it fails
    std::vector<std::optional<PortMap>> slots;  // inputs per slot
    bool per_item;
  } cases[] = {
      {"nothing_arrived", {port("x", false)}, {}, "", {PortMap{}}, false},
      {"group_fans_out",
       {port("x", false)},
       {{"x", Val(Item::of_group({a, b, a}))}},
       "",
       {PortMap{{"x", a}}, PortMap{{"x", b}}, PortMap{{"x", a}}},
       true},
      {"empty_group_no_slot", {port("x", false)}, {{"x", Val(Item::of_group({}))}}, "", {}, true},
      {"series_gap_single_port",
       {port("x", false)},
       {{"x", series({a, std::nullopt, b})}},
       "",
       {PortMap{{"x", a}}, std::nullopt, PortMap{{"x", b}}},
       true},
      {"series_into_group_port",
       {port("x", true)},
       {{"x", series({a, std::nullopt, b})}},
       "",
       {PortMap{{"x", Item::of_group({a, b})}}},
       false},
      {"single_into_group_port",
       {port("x", true)},
       {{"x", Val(a)}},
       "",
       {PortMap{{"x", Item::of_group({a})}}},
       false},
      {"series_of_groups",
       {port("x", true)},
       {{"x", series({g1, std::nullopt, g2})}},
       "",
       {PortMap{{"x", g1}}, std::nullopt, PortMap{{"x", g2}}},
       true},
      {"flatten",
       {port("x", true, true)},
       {{"x", series({g1, std::nullopt, g2, a})}},
       "",
       {PortMap{{"x", Item::of_group({a, b, a})}}},
       false},
      {"mixed_series",
       {port("x", true)},
       {{"x", series({g1, a})}},
       "「Lx」收到的一串里有素材组也有单个素材",
       {},
       false},
      {"group_in_single_series",
       {port("x", false)},
       {{"x", series({g1})}},
       "「Lx」要单个素材，收到的是一串素材组",
       {},
       false},
      {"lengths_differ",
       {port("x", false), port("y", false)},
       {{"x", series({a, a, a})}, {"y", series({b, b})}},
       "几个端口收到的一串长度不一样（Ly 是 2，Lx 是 3）",
       {},
       false},
      {"second_series_gap",
       {port("x", false), port("y", false)},
       {{"x", series({a, a})}, {"y", series({b, std::nullopt})}},
       "",
       {PortMap{{"x", a}, {"y", b}}, std::nullopt},
       true},
      {"fixed_with_series",
       {port("f", false), port("x", false)},
       {{"f", Val(b)}, {"x", series({a})}},
       "",
       {PortMap{{"f", b}, {"x", a}}},
       true},
  };
  for (const auto& c : cases) {
    auto plan = flow::invocations(c.ports, c.arrived);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.ok()) << c.name;
      EXPECT_EQ(plan.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().message();
    EXPECT_EQ(plan->per_item, c.per_item) << c.name;
    ASSERT_EQ(plan->slots.size(), c.slots.size()) << c.name;
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      ASSERT_EQ(plan->slots[i].has_value(), c.slots[i].has_value()) << c.name << " slot " << i;
      if (c.slots[i]) {
        EXPECT_EQ(plan->slots[i]->inputs, *c.slots[i]) << c.name << " slot " << i;
        EXPECT_EQ(plan->slots[i]->index, i) << c.name;
      }
    }
  }
}

TEST(EngineRun, CycleIsOneFailureWithoutEvents) {
  FakeHost host;
  auto ran = run(
      fixture::tmpl(R"({"nodes": [{"id": "a", "type": "rewrite"}, {"id": "b", "type": "rewrite"}],
      "edges": [[["a", "text"], ["b", "text"]], [["b", "text"], ["a", "text"]]]})"),
      host);
  EXPECT_EQ(ran.outcome.failures, (std::vector<Failure>{{std::nullopt, "", "连线绕成了一个圈"}}));
  EXPECT_TRUE(ran.events.empty());
  EXPECT_TRUE(host.calls.empty());
}

// start -> (input "v") -> end: the end node collects the host's "asset".
TEST(EngineRun, StartAndEnd) {
  FakeHost host;
  host.answer = [](const Call& c) { return PortMap{{"asset", c.inputs.at("items")}}; };
  auto t =
      fixture::tmpl(R"({"inputs": [{"key": "v", "type": "video"}, {"key": "t", "type": "text"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end", "params": {"label": "封面"}}],
      "edges": [[["s", "v"], ["e", "items"]]]})");
  auto ran = run(t, host, {{"v", media("m1")}, {"other", text("x")}});
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].inputs, (PortMap{{"items", media("m1")}}));
  EXPECT_EQ(host.calls[0].params["folder"], Json("")) << "{{template}} of an unnamed template";
  EXPECT_EQ(ran.outcome.outputs,
            (std::map<std::string, std::vector<Item>>{{"封面", {media("m1")}}}));
  EXPECT_EQ(ran.outcome.succeeded, 1u);
  ASSERT_EQ(ran.events.size(), 3u);
  EXPECT_EQ(ran.events[0], R"({"event":"node_started","node":"e","total":1})");
  EXPECT_EQ(ran.events[2], R"({"done":1,"event":"node_done","failed":0,"node":"e"})");
}

TEST(EngineRun, EndProductsInSlotOrder) {
  FakeHost host;
  host.par = [](const catalog::NodeSpec&) { return std::size_t{3}; };
  // Later slots finish first; products must still follow slot order.
  host.delay = [](const Call& c) { return 10 - static_cast<int>(c.index) * 3; };
  host.answer = [](const Call& c) -> Result<PortMap> {
    if (c.index == 1) return PortMap{{"other", text("no asset")}};
    return PortMap{{"asset", text("asset-" + c.inputs.at("items").media()->key)}};
  };
  auto t = fixture::tmpl(R"({"inputs": [{"key": "pics", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"}],
      "edges": [[["s", "pics"], ["e", "items"]]]})");
  auto ran =
      run(t, host, {{"pics", Item::of_group({media("a"), media("b"), media("c"), media("d")})}});
  EXPECT_EQ(host.max_in_flight["e"], 3);
  EXPECT_EQ(ran.outcome.outputs,
            (std::map<std::string, std::vector<Item>>{
                {"成品", {text("asset-a"), text("asset-c"), text("asset-d")}}}));
}

TEST(EngineRun, CloudGateRetriesAndSlotOrder) {
  FakeHost host;
  // Five invocations; later ones end first; the second fails every time.
  host.delay = [](const Call& c) { return 10 - static_cast<int>(c.index); };
  host.answer = [](const Call& c) -> Result<PortMap> {
    if (c.inputs.at("image").media()->key == "m2") return Error("识别失败");
    return PortMap{{"text", text("说明" + c.inputs.at("image").media()->key)}};
  };
  auto t = fixture::tmpl(R"({"inputs": [{"key": "pics", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "d", "type": "describe_image", "on_error": {"retry": 5}}],
      "edges": [[["s", "pics"], ["d", "image"]]]})");
  auto ran =
      run(t, host,
          {{"pics",
            Item::of_group({media("m1"), media("m2"), media("m3"), media("m4"), media("m5")})}});
  EXPECT_EQ(host.max_in_flight["d"], 3);
  EXPECT_EQ(host.calls.size(), 5u + 3u) << "the failing invocation is tried 1 + 3 times";
  EXPECT_EQ(ran.outcome.failures, (std::vector<Failure>{{1, "d", "识别失败"}}));
  EXPECT_EQ(ran.outcome.succeeded, 4u);
  ASSERT_EQ(ran.events.size(), 7u);
  EXPECT_EQ(ran.events[0], R"({"event":"node_started","node":"d","total":5})");
  EXPECT_EQ(ran.events[2],
            R"({"error":"识别失败","event":"item_done","index":1,"node":"d","ok":false})");
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(ran.events[1 + i].find("\"index\":" + std::to_string(i)), std::string::npos);
  EXPECT_EQ(ran.events[6], R"({"done":4,"event":"node_done","failed":1,"node":"d"})");
}

TEST(EngineRun, ParallelZeroStillRunsOneAtATime) {
  FakeHost host;
  host.par = [](const catalog::NodeSpec&) { return std::size_t{0}; };
  host.answer = [](const Call&) { return PortMap{{"text", text("x")}}; };
  auto t = fixture::tmpl(R"({"inputs": [{"key": "pics", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "d", "type": "describe_image"}],
      "edges": [[["s", "pics"], ["d", "image"]]]})");
  run(t, host, {{"pics", Item::of_group({media("a"), media("b"), media("c")})}});
  EXPECT_EQ(host.calls.size(), 3u);
  EXPECT_EQ(host.max_in_flight["d"], 1);
}

TEST(EngineRun, CancellationStopsInvocationsAndNodes) {
  FakeHost host;
  host.stop_after_calls = 1;  // the host reports a stop once the first call has begun
  host.answer = [](const Call&) { return PortMap{{"text", text("x")}}; };
  auto t = fixture::tmpl(R"({"inputs": [{"key": "pics", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "d", "type": "describe_image"},
                {"id": "r", "type": "rewrite", "params": {"prompt": "p"}}],
      "edges": [[["s", "pics"], ["d", "image"]], [["d", "text"], ["r", "text"]]]})");
  auto ran =
      run(t, host,
          {{"pics", Item::of_group({media("a"), media("b"), media("c"), media("d"), media("e")})}});
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_TRUE(ran.outcome.cancelled);
  std::size_t stopped = 0;
  for (const auto& f : ran.outcome.failures) stopped += f.message == "已停止";
  EXPECT_EQ(stopped, 4u);
  for (const auto& c : host.calls) EXPECT_EQ(c.node, "d");
}

TEST(EngineRun, StopRunHaltsLaterNodes) {
  FakeHost host;
  host.answer = [](const Call& c) -> Result<PortMap> {
    if (c.node == "a") return Error("写不出来");
    return PortMap{{"text", text("x")}};
  };
  auto t = fixture::tmpl(
      R"({"nodes": [{"id": "a", "type": "ai_copy", "params": {"prompt": "p"}, "on_error": {"stop_run": true}},
      {"id": "b", "type": "ai_copy", "params": {"prompt": "q"}}]})");
  auto ran = run(t, host);
  EXPECT_EQ(ran.outcome.halting, "a");
  EXPECT_FALSE(ran.outcome.cancelled);
  EXPECT_EQ(host.calls.size(), 1u);
  for (const auto& e : ran.events) EXPECT_EQ(e.find("\"node\":\"b\""), std::string::npos) << e;
}

TEST(EngineRun, MissingInputsAndSkips) {
  FakeHost host;
  host.answer = [](const Call& c) -> Result<PortMap> {
    if (c.node == "bad") return Error("失败");
    return PortMap{{"text", text("x")}};
  };
  auto t = fixture::tmpl(
      R"({"inputs": [{"key": "topic", "type": "text"}, {"key": "pic", "type": "image"}],
      "nodes": [{"id": "s", "type": "start"},
                {"id": "unwired", "type": "rewrite", "params": {"prompt": "p"}},
                {"id": "quiet", "type": "describe_image"},
                {"id": "bad", "type": "describe_image"},
                {"id": "after_bad", "type": "rewrite", "params": {"prompt": "p"}},
                {"id": "slots_only", "type": "ai_image", "params": {"prompt": "{{input.topic}}"}},
                {"id": "skipped_dep", "type": "rewrite", "params": {"prompt": "p"}}],
      "edges": [[["s", "pic"], ["quiet", "image"]], [["s", "pic"], ["bad", "image"]],
                [["bad", "text"], ["after_bad", "text"]], [["quiet", "text"], ["skipped_dep", "text"]]]})");
  auto ran = run(t, host, {{"pic", media("p")}, {"topic", text("  ")}});
  EXPECT_EQ(ran.outcome.failures,
            (std::vector<Failure>{{std::nullopt, "unwired", "「原文」没接上"},
                                  {std::nullopt, "bad", "失败"},
                                  {std::nullopt, "after_bad", "「原文」的上游没有产出"}}));
  // "quiet" got its image and ran; "slots_only" was skipped silently.
  std::vector<std::string> called;
  for (const auto& c : host.calls) called.push_back(c.node);
  EXPECT_EQ(called, (std::vector<std::string>{"quiet", "bad", "skipped_dep"}));
}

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

TEST(EngineRun, IfBranchGatesDownstream) {
  FakeHost host;
  host.answer = [](const Call&) { return PortMap{{"text", text("x")}}; };
  auto t = fixture::tmpl(R"({"inputs": [{"key": "t", "type": "text"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "c", "type": "if", "params": {"cond": "eq", "to": "go"}},
                {"id": "on_yes", "type": "rewrite", "params": {"prompt": "p"}},
                {"id": "on_no", "type": "rewrite", "params": {"prompt": "p"}},
                {"id": "after_no", "type": "rewrite", "params": {"prompt": "p"}},
                {"id": "joined", "type": "text_concat", "params": {"format": "{{a}}+{{c.yes}}"}}],
      "edges": [[["s", "t"], ["c", "value"]], [["c", "yes"], ["on_yes", "text"]], [["c", "no"], ["on_no", "text"]],
                [["c", "no"], ["on_no", "when"]], [["on_no", "text"], ["after_no", "text"]],
                [["on_yes", "text"], ["joined", "a"]]]})");
  auto ran = run(t, host, {{"t", text(" go ")}});
  std::vector<std::string> called;
  for (const auto& c : host.calls) called.push_back(c.node);
  EXPECT_EQ(called, std::vector<std::string>{"on_yes"});
  EXPECT_TRUE(ran.outcome.failures.empty());
  // The built-in text_concat ran with both slots filled.
  EXPECT_NE(
      std::find(
          ran.events.begin(), ran.events.end(),
          R"({"event":"item_done","index":0,"node":"joined","ok":true,"outputs":{"text":{"type":"text","value":"x+ go "}}})"),
      ran.events.end());
  EXPECT_EQ(ran.outcome.succeeded, 3u);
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

TEST(EngineRun, CallKeysFollowInputsParamsAndTurns) {
  auto keys_of = [](const char* params, Item input) {
    FakeHost host;
    auto t = fixture::tmpl(std::string(R"({"inputs": [{"key": "t", "type": "text"}],
        "nodes": [{"id": "s", "type": "start"}, {"id": "h", "type": "highlight", "params": )") +
                           params + R"(}],
        "edges": [[["s", "t"], ["h", "text"]], [["s", "t"], ["h", "when"]]]})");
    run(t, host, {{"t", std::move(input)}});
    return host.calls.empty() ? std::string() : host.calls[0].key;
  };
  std::string base = keys_of(R"({"text_model": "m1", "other": 1})", text("x"));
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(keys_of(R"({"other": 2, "text_model": "m1"})", text("x")), base)
      << "undeclared params and order";
  EXPECT_NE(keys_of(R"({"text_model": "m2"})", text("x")), base) << "a parameter value";
  EXPECT_NE(keys_of(R"({"text_model": "m1"})", text("y")), base) << "an input item";
  // The key covers the inputs without "when", the type and the resolved params.
  EXPECT_EQ(base, engine::call_key("highlight", Json::object({{"text_model", Json("m1")}}),
                                   {{"text", text("x")}}));
}

// The built-in node types run in place through the engine: their products
// reach the end node (the only host call) or their failure is recorded.
TEST(EngineRun, BuiltinNodesThroughTheEngine) {
  using fixture::video;
  const std::map<std::string, Item> inputs = {
      {"g", Item::of_group({text("a"), text("b"), text("c"), text("d"), text("e")})},
      {"g4", Item::of_group({text("a"), text("b"), text("c"), text("d")})},
      {"none", Item::of_group({})},
      {"m", Item::of_group({video("v5", 5), video("v2", 2), text("x")})},
      {"t", text("一。二。")},
      {"blank", text("  ")},
  };
  struct Case {
    const char* name;
    std::string nodes;  // the node "b" (and any helper), JSON
    std::string edges;  // JSON, without the outer brackets
    std::vector<std::string> products;
    std::vector<std::string> failures;  // messages of node "b"
  } cases[] = {
      {"if_taken",
       R"({"id": "b", "type": "if", "params": {"cond": "eq", "to": "一。二。"}})",
       R"([["s", "t"], ["b", "value"]], [["b", "yes"], ["e", "items"]])",
       {"一。二。"},
       {}},
      {"if_not_taken_skips_end",
       R"({"id": "b", "type": "if", "params": {"cond": "contains", "to": "三"}})",
       R"([["s", "t"], ["b", "value"]], [["b", "yes"], ["e", "items"]])",
       {},
       {}},
      {"text_concat",
       R"({"id": "b", "type": "text_concat", "params": {"format": "{{a}}|{{input.blank}}|{{index}}"}})",
       R"([["s", "t"], ["b", "a"]], [["b", "text"], ["e", "items"]])",
       {"一。二。|  |1"},
       {}},
      {"merge_port_copies",
       R"({"id": "b", "type": "merge"})",
       R"([["s", "g4"], ["b", "items"]], [["s", "t"], ["b", "items2"]], [["b", "group"], ["e", "items"]])",
       {"a", "b", "c", "d", "一。二。"},
       {}},
      {"filter_video_min_secs",
       R"({"id": "b", "type": "filter", "params": {"kind": "video", "min_secs": 3}})",
       R"([["s", "m"], ["b", "items"]], [["b", "group"], ["e", "items"]])",
       {"v5"},
       {}},
      {"pick_nth_last",
       R"({"id": "b", "type": "pick_nth", "params": {"n": -1}})",
       R"([["s", "g"], ["b", "items"]], [["b", "item"], ["e", "items"]])",
       {"e"},
       {}},
      {"pick_nth_beyond",
       R"({"id": "b", "type": "pick_nth", "params": {"n": 9}})",
       R"([["s", "g"], ["b", "items"]], [["b", "item"], ["e", "items"]])",
       {},
       {"一组只有 5 个，取不到第 9 个"}},
      {"text_split",
       R"({"id": "b", "type": "text_split"})",
       R"([["s", "t"], ["b", "text"]], [["b", "parts"], ["e", "items"]])",
       {"一。", "二。"},
       {}},
      {"text_split_blank",
       R"({"id": "b", "type": "text_split"})",
       R"([["s", "blank"], ["b", "text"]], [["b", "parts"], ["e", "items"]])",
       {},
       {"没有可拆的文字"}},
      {"shuffle_seed_42",
       R"({"id": "b", "type": "shuffle", "params": {"seed": 42}})",
       R"([["s", "g"], ["b", "items"]], [["b", "group"], ["e", "items"]])",
       {"e", "d", "a", "c", "b"},
       {}},
      // The first candidate of seed 42 is the shuffle above, cut to 3.
      {"random_pick_group",
       R"({"id": "b", "type": "random_pick", "params": {"seed": 42, "size": 3}})",
       R"([["s", "g"], ["b", "items"]], [["b", "group"], ["e", "items"]])",
       {"e", "d", "a"},
       {}},
      {"random_pick_keep_order",
       R"({"id": "b", "type": "random_pick", "params": {"seed": 42, "size": 3, "order": "keep"}})",
       R"([["s", "g"], ["b", "items"]], [["b", "group"], ["e", "items"]])",
       {"a", "d", "e"},
       {}},
      // Two disjoint groups, [b, c] and [d, a]; pick_nth runs once per group.
      {"random_pick_groups_fan_out",
       R"({"id": "b", "type": "random_pick", "params": {"seed": 42, "size": 2, "groups": 2, "overlap_max": 0}},
          {"id": "p", "type": "pick_nth"})",
       R"([["s", "g4"], ["b", "items"]], [["b", "groups"], ["p", "items"]], [["p", "item"], ["e", "items"]])",
       {"b", "d"},
       {}},
      {"random_pick_nothing",
       R"({"id": "b", "type": "random_pick"})",
       R"([["s", "none"], ["b", "items"]], [["b", "group"], ["e", "items"]])",
       {},
       {"没有可抽的素材"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.answer = [](const Call& call) { return PortMap{{"asset", call.inputs.at("items")}}; };
    auto t = fixture::tmpl(
        R"({"inputs": [{"key": "g", "type": "group"}, {"key": "g4", "type": "group"},
                       {"key": "none", "type": "group"}, {"key": "m", "type": "group"},
                       {"key": "t", "type": "text"}, {"key": "blank", "type": "text"}],
            "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"}, )" +
        c.nodes + R"(], "edges": [)" + c.edges + "]}");
    auto ran = run(t, host, inputs);
    std::vector<std::string> products;
    if (auto it = ran.outcome.outputs.find("成品"); it != ran.outcome.outputs.end())
      for (const auto& item : it->second) products.push_back(builtin::judged_text(item));
    EXPECT_EQ(products, c.products) << c.name;
    std::vector<std::string> failures;
    for (const auto& f : ran.outcome.failures)
      if (f.node == "b") failures.push_back(f.message);
    EXPECT_EQ(failures, c.failures) << c.name;
    for (const auto& call : host.calls) EXPECT_EQ(call.node, "e") << c.name;
  }
}

// The groups a shuffle node gave, one per item_done event, in event order.
std::vector<std::string> shuffled(const Ran& ran, const std::string& node) {
  std::vector<std::string> out;
  const std::string mark = R"("node":")" + node + R"(","ok":true,"outputs":)";
  for (const auto& e : ran.events)
    if (auto at = e.find(mark); at != std::string::npos) out.push_back(e.substr(at + mark.size()));
  return out;
}

// A seed parameter other than 0 draws alike in every run and every container
// turn; seed 0 draws from the run seed and the call (key and index), so turns
// differ, a second run with the same run seed repeats, another run seed not.
TEST(EngineRun, RandomNodesSeeds) {
  std::vector<Item> letters;
  for (const char* l : {"a", "b", "c", "d", "e", "f", "g", "h"}) letters.push_back(text(l));
  const std::map<std::string, Item> inputs = {{"g", Item::of_group(letters)}};
  auto boxed = [](const char* seed) {
    return fixture::tmpl(std::string(R"({"inputs": [{"key": "g", "type": "group"}],
        "nodes": [{"id": "s", "type": "start"}, {"id": "r", "type": "repeat", "params": {"times": 3}},
                  {"id": "sh", "type": "shuffle", "parent": "r", "params": {"seed": )") +
                         seed + R"(}}],
        "edges": [[["s", "g"], ["r", "items"]], [["r", "items"], ["sh", "items"]],
                  [["sh", "group"], ["r", "collect"]]]})");
  };
  FakeHost host;
  auto fixed = boxed("7");
  auto fixed_a = shuffled(run(fixed, host, inputs, 7), "sh");
  auto fixed_b = shuffled(run(fixed, host, inputs, 8), "sh");
  ASSERT_EQ(fixed_a.size(), 3u);
  EXPECT_EQ(fixed_a[0], fixed_a[1]);
  EXPECT_EQ(fixed_a[0], fixed_a[2]);
  EXPECT_EQ(fixed_a, fixed_b) << "another run seed draws alike";

  auto derived = boxed("0");
  auto first = shuffled(run(derived, host, inputs, 7), "sh");
  auto again = shuffled(run(derived, host, inputs, 7), "sh");
  auto other = shuffled(run(derived, host, inputs, 8), "sh");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
  EXPECT_EQ(first, again) << "the same invocations in a run with the same seed";
  EXPECT_NE(first, other);
  EXPECT_TRUE(host.calls.empty());

  // The seed name is the call key followed by the index.
  auto top = fixture::tmpl(R"({"inputs": [{"key": "g", "type": "group"}],
      "nodes": [{"id": "s", "type": "start"}, {"id": "sh", "type": "shuffle"}],
      "edges": [[["s", "g"], ["sh", "items"]]]})");
  auto got = shuffled(run(top, host, inputs, 7), "sh");
  std::string key =
      engine::call_key("shuffle", Json::object({{"seed", Json(0.0)}}), {{"items", inputs.at("g")}});
  builtin::SplitMix64 rng(builtin::seed_of(key + "0", 7, 0));
  auto expected = letters;
  builtin::shuffle_with(expected, rng);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"group":)" + value::write_item(Item::of_group(expected)) + "}}");
}

// The condition input: a series runs the node per item and skips the slots
// whose element is empty; a group is one condition, not one run per member.
TEST(EngineRun, WhenInput) {
  struct Case {
    const char* name;
    const char* edges;
    std::vector<std::uint64_t> indexes;  // of the host calls of "w"
  } cases[] = {
      {"group_is_one_condition", R"([["s", "g"], ["w", "when"]])", {0}},
      {"series_gates_per_item", R"([["s", "g"], ["c", "value"]], [["c", "yes"], ["w", "when"]])",
       {1}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.answer = [](const Call&) { return PortMap{{"text", text("x")}}; };
    auto t = fixture::tmpl(std::string(R"({"inputs": [{"key": "g", "type": "group"}, {"key": "t", "type": "text"}],
        "nodes": [{"id": "s", "type": "start"}, {"id": "c", "type": "if", "params": {"cond": "eq", "to": "b"}},
                  {"id": "w", "type": "rewrite", "params": {"prompt": "p"}}],
        "edges": [[["s", "t"], ["w", "text"]], )") +
                           c.edges + "]}");
    run(t, host, {{"g", Item::of_group({text("a"), text("b"), text("c")})}, {"t", text("原文")}});
    std::vector<std::uint64_t> indexes;
    for (const auto& call : host.calls) {
      indexes.push_back(call.index);
      EXPECT_EQ(call.inputs, (PortMap{{"text", text("原文")}})) << c.name;
    }
    EXPECT_EQ(indexes, c.indexes) << c.name;
  }
}

}  // namespace
