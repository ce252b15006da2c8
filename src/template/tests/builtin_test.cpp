/*
 * Checks the built-in node types through `builtin::run`, and the seeding, shuffling and random
 * picking directly. `describe` flattens any answer into one string, so a single table can hold
 * outputs, errors and the not-builtin case side by side. The seed and shuffle tests pin exact
 * numbers, because a changed result would make an existing seed draw different items.
 */
#include "kavro_template/builtin.h"

#include <gtest/gtest.h>

#include <set>

#include "fixture.h"

namespace {

using namespace kavro_template;
using builtin::Answer;
using value::Item;
using value::Val;
using Json = kavro_base::json::Value;
using Outputs = std::map<std::string, Val>;

Item text(std::string s) {
  return Item::of_text(std::move(s));
}

using fixture::video;

// The key and the last argument are the same for every run, so cases differ only in type,
// parameters and inputs.
Answer run(const char* type, Json params, value::PortMap inputs) {
  return builtin::run(type, params, inputs, "key0", 1);
}

// Ports come out in key order because `Outputs` is a `std::map`; that is why "@branch" stands
// before "yes" in the expected strings. A series is reduced to its item count.
std::string describe(const Answer& a) {
  if (auto* e = std::get_if<std::string>(&a)) return "error: " + *e;
  if (std::holds_alternative<builtin::NotBuiltin>(a)) return "not builtin";
  std::string out;
  for (const auto& [port, v] : std::get<Outputs>(a)) {
    out += port + "=";
    if (auto* item = std::get_if<Item>(&v)) {
      out += value::write_item(*item);
    } else {
      out += "series" + std::to_string(std::get<value::Series>(v).items.size());
    }
    out += ";";
  }
  return out;
}

// The `if` cases pass the value on through the port named by the branch, but a blank text gives
// only "@branch". An unknown condition acts as "filled", and "eq" matches the number 3.0 with " 3
// ". `merge` flattens the incoming group one level and ignores "items21". `filter` drops the 2 s
// video under `min_secs` 3 but keeps the one of unknown length.
TEST(Builtin, IfMergeFilterPickConcat) {
  Item a = text("a"), b = text("b"), c = text("c");
  auto obj = [](std::initializer_list<std::pair<std::string_view, Json>> m) {
    return Json::object(m);
  };
  // `pick_nth` counts from 1, takes -1 as the last item and cuts 2.9 down to 2. Positions 0 and 4
  // in a group of three are errors whose text names both the size and the position.
  struct Case {
    const char* name;
    const char* type;
    Json params;
    value::PortMap inputs;
    std::string expected;
  } cases[] = {
      {"if_filled_blank_text",
       "if",
       obj({}),
       {{"value", text("  ")}},
       R"(@branch={"type":"text","value":"no"};)"},
      {"if_empty_nothing",
       "if",
       obj({{"cond", Json("empty")}}),
       {},
       R"(@branch={"type":"text","value":"yes"};)"},
      {"if_eq_number",
       "if",
       obj({{"cond", Json("eq")}, {"to", Json(" 3 ")}}),
       {{"value", Item::of_number(3.0)}},
       R"(@branch={"type":"text","value":"yes"};yes={"type":"number","value":3.0};)"},
      {"if_contains_empty_to",
       "if",
       obj({{"cond", Json("contains")}}),
       {{"value", text("abc")}},
       R"(@branch={"type":"text","value":"no"};no={"type":"text","value":"abc"};)"},
      {"if_unknown_cond_is_filled",
       "if",
       obj({{"cond", Json("maybe")}}),
       {{"value", text("x")}},
       R"(@branch={"type":"text","value":"yes"};yes={"type":"text","value":"x"};)"},
      {"merge_group_and_copy",
       "merge",
       obj({}),
       {{"items", Item::of_group({a, b})}, {"items2", c}},
       R"(group={"type":"group","value":[{"type":"text","value":"a"},{"type":"text","value":"b"},{"type":"text","value":"c"}]};)"},
      {"merge_nothing", "merge", obj({}), {}, R"(group={"type":"group","value":[]};)"},
      {"merge_beyond_20",
       "merge",
       obj({}),
       {{"items21", a}},
       R"(group={"type":"group","value":[]};)"},
      {"filter_video_min_secs",
       "filter",
       obj({{"kind", Json("video")}, {"min_secs", Json(3)}}),
       {{"items", Item::of_group({video("v5", 5), video("v2", 2), video("vx", std::nullopt), a})}},
       R"(group={"type":"group","value":[)" + value::write_item(video("v5", 5)) + "," +
           value::write_item(video("vx", std::nullopt)) + "]};"},
      {"filter_all_keeps_group",
       "filter",
       obj({}),
       {{"items", Item::of_group({Item::of_group({a})})}},
       R"(group={"type":"group","value":[{"type":"group","value":[{"type":"text","value":"a"}]}]};)"},
      {"pick_first",
       "pick_nth",
       obj({{"n", Json(1)}}),
       {{"items", Item::of_group({a, b, c})}},
       R"(item={"type":"text","value":"a"};)"},
      {"pick_last",
       "pick_nth",
       obj({{"n", Json(-1)}}),
       {{"items", Item::of_group({a, b, c})}},
       R"(item={"type":"text","value":"c"};)"},
      {"pick_third",
       "pick_nth",
       obj({{"n", Json(3)}}),
       {{"items", Item::of_group({a, b, c})}},
       R"(item={"type":"text","value":"c"};)"},
      {"pick_truncates",
       "pick_nth",
       obj({{"n", Json(2.9)}}),
       {{"items", Item::of_group({a, b, c})}},
       R"(item={"type":"text","value":"b"};)"},
      {"pick_beyond",
       "pick_nth",
       obj({{"n", Json(4)}}),
       {{"items", Item::of_group({a, b, c})}},
       "error: 一组只有 3 个，取不到第 4 个"},
      {"pick_zero",
       "pick_nth",
       obj({{"n", Json(0)}}),
       {{"items", Item::of_group({a, b, c})}},
       "error: 一组只有 3 个，取不到第 0 个"},
      {"concat_missing_format", "text_concat", obj({}), {}, R"(text={"type":"text","value":""};)"},
      {"pick_empty", "random_pick", obj({}), {}, "error: 没有可抽的素材"},
      {"not_builtin", "rewrite", obj({}), {}, "not builtin"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(describe(run(k.type, k.params, k.inputs)), k.expected) << k.name;
}

TEST(Builtin, SeedsAndShuffle) {
  // The seed goes through a signed 64-bit integer, so -1 becomes all one bits.
  EXPECT_EQ(builtin::seed_of("x", 1, -1), ~std::uint64_t{0});
  EXPECT_EQ(builtin::seed_of("x", 1, 2.7), 2u);
  // Truncation saturates only at the limits of int64, not before them.
  EXPECT_EQ(builtin::seed_of("x", 1, 9.21e18), 9210000000000000000u);
  // The double holds this value exactly: doubles of this size are 1024 apart and it is a multiple
  // of that. The sign then wraps in two's complement.
  EXPECT_EQ(builtin::seed_of("x", 1, -9.21e18), static_cast<std::uint64_t>(-9210000000000000000));
  EXPECT_EQ(builtin::seed_of("x", 1, 1e19), 0x7fffffffffffffffu);
  EXPECT_EQ(builtin::seed_of("x", 1, -1e19), 0x8000000000000000u);
  // Seed 0 means the seed comes from the key and number instead: the first 16 hex digits, that is
  // 64 bits, of the digest of "k3:9".
  EXPECT_EQ(builtin::seed_of("k3", 9, 0),
            std::stoull(value::digest("k3:9").substr(0, 16), nullptr, 16));

  std::vector<char> list = {'a', 'b', 'c', 'd', 'e'};
  builtin::SplitMix64 rng(builtin::seed_of("", 0, 42));
  builtin::shuffle_with(list, rng);
  // This order depends on both the generator and the way the shuffle uses it, so a change to
  // either shows up here.
  EXPECT_EQ(std::string(list.begin(), list.end()), "edacb");

  std::vector<char> one = {'a'};
  builtin::shuffle_with(one, rng);
  EXPECT_EQ(one, std::vector<char>{'a'});
}

TEST(Builtin, RandomPick) {
  std::vector<Item> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(text(std::to_string(i)));
  // Three groups of three need nine of the ten items, so they can be drawn without sharing any.
  auto disjoint = builtin::random_pick(ten, 3, 3, false, 5, 0);
  ASSERT_EQ(disjoint.size(), 3u);
  std::set<std::string> seen;
  for (const auto& g : disjoint) {
    ASSERT_EQ(g.group()->size(), 3u);
    // `insert` reports false for a text already seen, in this group or an earlier one.
    for (const auto& i : *g.group()) EXPECT_TRUE(seen.insert(*i.text()).second);
  }
  auto kept = builtin::random_pick(ten, 4, 2, true, 5, 1);
  for (const auto& g : kept) {
    auto& m = *g.group();
    // Comparing as strings gives the original order only because the texts are single digits; "10"
    // would sort before "2".
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end(),
                               [](const Item& x, const Item& y) { return *x.text() < *y.text(); }));
  }
  // More asked than there is: every group holds every item.
  auto all = builtin::random_pick({text("a"), text("b")}, 5, 3, true, 1, 0.5);
  // Group equality also covers order, so each group must list a before b.
  for (const auto& g : all) EXPECT_EQ(g, Item::of_group({text("a"), text("b")}));
  // The same seed draws the same groups.
  EXPECT_EQ(builtin::random_pick(ten, 3, 2, false, 77, 0),
            builtin::random_pick(ten, 3, 2, false, 77, 0));
}

}  // namespace
