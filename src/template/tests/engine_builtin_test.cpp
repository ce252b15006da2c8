// The built-in node types run through the engine, and the seeds of the
// random ones.
#include "kavro_template/engine.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "fixture.h"
#include "kavro_template/builtin.h"

namespace {

using namespace kavro_template;
using namespace kavro_template::engine_test;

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

}  // namespace
