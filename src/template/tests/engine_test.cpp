// The engine's events, call keys, turns and invocation plans, and runs of
// single nodes: gates, retries, stops, missing inputs and branches.
#include "kavro_template/engine.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "fixture.h"
#include "kavro_template/flow.h"

namespace {

using namespace kavro_template;
using namespace kavro_template::engine_test;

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
