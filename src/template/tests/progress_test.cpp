/*
 * Checks the progress record of a run and its final verdict. A Tally is built from a template,
 * then fed a node_started event with the item total followed by one item_done per item; settle
 * afterwards adds the failures reported for the whole run. The verdict is computed separately from
 * the run's outcome. Further tests cover what keeps the record small: limited logs, slimmed items
 * and clipped texts.
 */
#include "kavro_template/progress.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace kavro_template;
using engine::Event;
using progress::Tally;
using value::Item;
using Json = kavro_base::json::Value;

Event started(const char* node, std::uint64_t total) {
  Event e;
  e.kind = Event::Kind::node_started;
  e.node = node;
  e.total = total;
  return e;
}

Event item(const char* node, std::uint64_t index, bool ok, value::PortMap outputs = {},
           std::optional<std::string> error = std::nullopt) {
  Event e;
  e.kind = Event::Kind::item_done;
  e.node = node;
  e.index = index;
  e.ok = ok;
  e.outputs = std::move(outputs);
  e.error = std::move(error);
  return e;
}

// The start node s is done from the outset with 1 of 1, yet it does not count in the overall done
// and total, which begin at 0.
Tally fresh() {
  return Tally::from(fixture::tmpl(
      R"({"nodes": [{"id": "s", "type": "start"}, {"id": "n", "type": "rewrite"}]})"));
}

// A node runs until its last item is in. It then fails only if no item succeeded; one success
// among three makes it done.
TEST(ProgressTally, StartsAndStates) {
  Tally t = fresh();
  EXPECT_EQ(
      kavro_base::json::write(t.body()),
      R"({"done":0,"nodes":{"n":{"done":0,"failed":0,"state":"waiting","total":0},"s":{"done":1,"failed":0,"state":"done","total":1}},"total":0})");
  struct Case {
    const char* name;
    std::vector<bool> oks;
    const char* state;
  } cases[] = {{"all_failed", {false, false, false}, "failed"},
               {"one_ok", {true, false, false}, "done"}};
  for (const auto& c : cases) {
    Tally tally = fresh();
    tally.apply(started("n", c.oks.size()));
    EXPECT_EQ(tally.nodes["n"].state, "running") << c.name;
    for (std::size_t i = 0; i < c.oks.size(); ++i) {
      tally.apply(
          item("n", i, c.oks[i], {},
               c.oks[i] ? std::nullopt : std::optional<std::string>("错" + std::to_string(i))));
    }
    EXPECT_EQ(tally.nodes["n"].state, c.state) << c.name;
    // The overall count includes failed items, unlike a node's own done count, which holds
    // successes alone.
    EXPECT_EQ(tally.done, c.oks.size()) << c.name;
    EXPECT_EQ(tally.total, c.oks.size()) << c.name;
  }
  Tally failing = fresh();
  failing.apply(started("n", 3));
  for (int i = 0; i < 3; ++i) failing.apply(item("n", i, false, {}, "错" + std::to_string(i)));
  EXPECT_EQ(failing.nodes["n"].failed, 3u);
  // The first error stays; later ones do not replace it.
  EXPECT_EQ(failing.nodes["n"].error, "错0");
}

// Of 250 successes 200 keep a log, and the failure at index 250 is logged beyond that limit, which
// makes 201. Outputs are kept for just six logs, with index 199 among them and index 0 already
// emptied.
TEST(ProgressTally, BoundsLogs) {
  Tally t = fresh();
  t.apply(started("n", 251));
  for (int i = 0; i < 250; ++i)
    t.apply(item("n", i, true, {{"text", Item::of_text("t" + std::to_string(i))}}));
  t.apply(item("n", 250, false, {}, std::string(1500, 'x')));
  const auto& ns = t.nodes["n"];
  EXPECT_EQ(ns.done, 250u);
  EXPECT_EQ(ns.items.size(), 201u);
  EXPECT_TRUE(ns.items.count(250));
  // The item log clips the 1,500 characters to 1,000 plus an ellipsis, while the node's error
  // keeps the full text.
  EXPECT_EQ(ns.items.at(250).error, std::string(1000, 'x') + "…");
  EXPECT_EQ(ns.error, std::string(1500, 'x'));
  std::size_t with_outputs = 0;
  for (const auto& [i, log] : ns.items) with_outputs += !log.outputs.empty();
  EXPECT_EQ(with_outputs, 6u);
  EXPECT_TRUE(ns.items.at(0).outputs.empty());
  EXPECT_FALSE(ns.items.at(199).outputs.empty());
  // Item logs are written with their indexes as texts, in text order.
  auto body = kavro_base::json::write(t.body());
  EXPECT_LT(body.find("\"10\":"), body.find("\"2\":"));
}

// Slimming drops media meta and reduces JSON to its asset and title. Without a textual asset the
// value becomes null; a title that is not text becomes empty. Groups keep their first six items,
// so eight numbers shrink to six.
TEST(ProgressSlim, Cases) {
  value::Media m;
  m.kind = value::Kind::video;
  m.loc = value::Asset{"a"};
  m.key = "k";
  m.meta = Json::object({{"x", Json(1)}});
  struct Case {
    const char* name;
    Item in;
    std::string out;
  } cases[] = {
      {"media_without_meta", Item::of_media(m),
       R"({"type":"media","value":{"kind":"video","loc":{"at":"asset","id":"a"},"key":"k"}})"},
      {"json_asset_title",
       Item::of_json(
           Json::object({{"asset", Json("a1")}, {"title", Json("t")}, {"more", Json(1)}})),
       R"({"type":"json","value":{"asset":"a1","title":"t"}})"},
      {"json_without_asset", Item::of_json(Json::object({{"asset", Json(1)}})),
       R"({"type":"json","value":null})"},
      {"json_title_not_text",
       Item::of_json(Json::object({{"asset", Json("a")}, {"title", Json(2)}})),
       R"({"type":"json","value":{"asset":"a","title":""}})"},
      {"number", Item::of_number(2), R"({"type":"number","value":2.0})"},
      {"group_first_six", Item::of_group(std::vector<Item>(8, Item::of_number(1))),
       R"({"type":"group","value":[)" +
           [] {
             std::string s;
             for (int i = 0; i < 6; ++i)
               s += std::string(i ? "," : "") + R"({"type":"number","value":1.0})";
             return s;
           }() +
           "]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value::write_item(progress::slim(c.in)), c.out) << c.name;
  // The limit is inclusive: exactly 1,000 characters pass without an ellipsis.
  EXPECT_EQ(progress::clip(std::string(1000, 'a')), std::string(1000, 'a'));
  // Characters, not bytes: 1,000 Chinese characters stay whole, 1,001 are cut.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "字";
  EXPECT_EQ(progress::clip(thousand), thousand);
  EXPECT_EQ(progress::clip(thousand + "尾"), thousand + "…");
}

// Settle takes item index, node id and message. The failure with an empty node id changes neither
// node here. Node a never started and turns failed, whereas b had already finished: it stays done
// and just receives the late error.
TEST(ProgressSettleAndVerdict, Cases) {
  Tally t = Tally::from(
      fixture::tmpl(R"({"nodes": [{"id": "a", "type": "x"}, {"id": "b", "type": "x"}]})"));
  t.apply(started("b", 1));
  t.apply(item("b", 0, true));
  t.settle({{std::nullopt, "", "连线绕成了一个圈"},
            {std::nullopt, "a", "「原文」没接上"},
            {0, "b", "晚到的错"}});
  EXPECT_EQ(t.nodes["a"].state, "failed");
  EXPECT_EQ(t.nodes["a"].error, "「原文」没接上");
  EXPECT_EQ(t.nodes["b"].state, "done");
  EXPECT_EQ(t.nodes["b"].error, "晚到的错");

  engine::RunOutcome failed_media;
  failed_media.failures = {{std::nullopt, "a", "第一个错"}, {std::nullopt, "b", "第二个错"}};
  // A number is no usable result, so this outcome fails with the message of its first failure.
  // Adding one text output, as in with_text, is enough to make the run done with no error, and a
  // stop overrides both.
  failed_media.outputs["成品"] = {Item::of_number(1)};
  engine::RunOutcome with_text = failed_media;
  with_text.outputs["封面"] = {Item::of_text("asset-1"), Item::of_number(2)};
  engine::RunOutcome clean;
  struct Case {
    const char* name;
    const engine::RunOutcome* outcome;
    bool stopped;
    const char* status;
    std::optional<std::string> error;
  } cases[] = {
      {"stopped_wins", &failed_media, true, "cancelled", std::nullopt},
      {"failures_without_text", &failed_media, false, "failed", "第一个错"},
      {"failures_with_text", &with_text, false, "done", std::nullopt},
      {"clean", &clean, false, "done", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = progress::verdict(*c.outcome, c.stopped);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.error, c.error) << c.name;
  }
  // Only text items are passed on: the number beside asset-1 is dropped, and 成品, which holds no
  // text, is missing from the map altogether.
  EXPECT_EQ(progress::verdict(with_text, false).outputs,
            (std::map<std::string, std::vector<std::string>>{{"封面", {"asset-1"}}}));
}

}  // namespace
