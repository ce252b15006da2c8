/*
 * Checks how placeholders in parameter text are found, looked up and replaced, and how stored
 * parameters become typed JSON. The slot functions work on text alone, while render and lookup_one
 * take their values from Bindings, mostly the shared set built by sample_bindings. Resolve joins
 * the steps: it takes the stored value or the default, renders it where the parameter is
 * templated, and converts it by declared type.
 */
#include "kavro_template/params.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace kavro_template::params;
using kavro_template::catalog::Choice;
using kavro_template::catalog::NodeSpec;
using kavro_template::catalog::ParamSpec;
using kavro_template::value::Item;
using Json = kavro_base::json::Value;

using Strings = std::vector<std::string>;

Bindings sample_bindings() {
  Bindings b;
  b.template_ = "猫片";
  b.inputs = {{"title", Item::of_text(" Hi ")},
              {"blank", Item::of_text("  ")},
              {"two", Item::of_number(2.0)},
              {"half", Item::of_number(0.5)},
              {"grp", Item::of_group({Item::of_text("a")})}};
  b.own = {{"a", Item::of_text("")},        {"b", Item::of_text("x")},
           {"auto", Item::of_text("auto")}, {"zi", Item::of_text("自动")},
           {"num", Item::of_number(-3)},    {"grp", Item::of_group({Item::of_text("a")})}};
  // The placeholder name is split at its first dot, so n.deep.key arrives as node n and port
  // deep.key. The lambda captures nothing and therefore stays valid in copies of the bindings.
  b.ports = [](std::string_view node, std::string_view port) -> std::optional<Item> {
    if (node == "n" && port == "p") {
      // Rendered as a, 1 and b on three lines: the blank text and the JSON item are left out, the
      // number is written as text.
      return Item::of_group({Item::of_text("a"), Item::of_text(" "), Item::of_number(1),
                             Item::of_json(Json(1)), Item::of_text("b")});
    }
    if (node == "n" && port == "imgs") return Item::of_group({Item::of_json(Json("x"))});
    if (node == "n" && port == "t") return Item::of_text("tt");
    if (node == "n" && port == "deep.key") return Item::of_text("dotted");
    if (node == "n" && port == "j") return Item::of_json(Json("j"));
    return std::nullopt;
  };
  return b;
}

// A slot runs from the first opening braces to the next closing ones, so a nested opening becomes
// part of the name. Slots keep their trimmed content whole; placeholders splits it at bars and
// drops empty parts, giving a and b for a||b. A slot may span lines here, whereas render leaves
// such braces as they are.
TEST(Slots, ScanAndRemove) {
  struct Case {
    const char* name;
    const char* text;
    Strings slots;
    Strings names;
    const char* without;
  } cases[] = {
      {"mixed", "{{a}} {{ }} {{b|c}}", {"a", "", "b|c"}, {"a", "b", "c"}, "  "},
      {"unclosed_ends_scan", "x {{a}} {{b", {"a"}, {"a"}, "x  {{b"},
      {"nested_open", "{{ {{a}} }}", {"{{a"}, {"{{a"}, " }}"},
      {"empty_alternatives_dropped", "{{a||b}}{{ | }}", {"a||b", "|"}, {"a", "b"}, ""},
      {"spans_lines", "{{a\n}}", {"a"}, {"a"}, ""},
      {"no_slots", "plain", {}, {}, "plain"},
      {"duplicates_kept", "{{x}}{{x}}", {"x", "x"}, {"x", "x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slots(c.text), c.slots) << c.name;
    EXPECT_EQ(placeholders(c.text), c.names) << c.name;
    EXPECT_EQ(without_slots(c.text), c.without) << c.name;
  }
}

// Works line by line: a line that has slots is dropped with its other text when all of them come
// out blank, but one filled slot keeps it. Between several alternatives the texts auto and 自动 are
// passed over like blanks; a single name keeps them, and auto with a trailing bar still counts as
// single.
TEST(Render, Cases) {
  Bindings b = sample_bindings();
  Bindings in_loop = b;
  // The index is zero-based in the bindings and one-based in the text, so 2 renders as 3. Left
  // unset, it renders as 1.
  in_loop.index = 2;
  struct Case {
    const char* name;
    const char* text;
    const Bindings* bindings;
    const char* expected;
  } cases[] = {
      {"input_untrimmed", "[{{input.title}}]", &b, "[ Hi ]"},
      {"blank_slot_line_dropped", "标题：{{input.blank}}\nplain", &b, "plain"},
      {"one_filled_slot_keeps_line", "{{a}} {{b}}", &b, " x"},
      {"alternative_skips_auto", "{{auto|b}}", &b, "x"},
      {"alternative_skips_zidong_then_blank", "v={{zi|a}}", &b, ""},
      {"single_alternative_keeps_auto", "{{auto}}", &b, "auto"},
      {"trailing_bar_is_single", "{{auto|}}", &b, "auto"},
      {"index_outside_loop", "{{index}}", &b, "1"},
      {"index_in_third_item", "{{index}}", &in_loop, "3"},
      {"template_name", "《{{template}}》", &b, "《猫片》"},
      {"port_group_lines", "{{n.p}}", &b, "a\n1\nb"},
      {"port_group_without_text_drops_line", "x\n{{n.imgs}}\ny", &b, "x\ny"},
      {"port_text", "{{n.t}}", &b, "tt"},
      {"port_key_with_dot", "{{n.deep.key}}", &b, "dotted"},
      {"port_json_gives_nothing", "a{{n.j}}", &b, ""},
      {"input_group_gives_nothing", "a{{input.grp}}", &b, ""},
      {"own_group_gives_nothing", "a{{grp}}", &b, ""},
      {"number_input_integral", "{{input.two}}", &b, "2"},
      {"number_input_fraction", "{{input.half}}", &b, "0.5"},
      {"own_number", "{{num}}", &b, "-3"},
      {"unclosed_kept", "a {{b c", &b, "a {{b c"},
      {"extra_closing", "{{b}}}}", &b, "x}}"},
      {"trailing_line_break_kept", "{{b}}\n", &b, "x\n"},
      {"empty_text", "", &b, ""},
      {"braces_on_two_lines_left", "{{b\n}}", &b, "{{b\n}}"},
      {"cr_stays_with_line", "{{b}}\r\n{{a}}\r\nz", &b, "x\r\nz"},
      {"unknown_name_empty", "[{{nobody}}]", &b, ""},
      {"empty_slot", "k{{}}", &b, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, *c.bindings), c.expected) << c.name;
}

// The whole text must be one decimal number: hex, a bare exponent, separators and inner spaces
// give no value. Out-of-range magnitudes do not fail; 1e999 becomes infinity and 1e-999 becomes 0.
TEST(ParseNumber, Grammar) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"5", 5},
      {"-2.5", -2.5},
      {"+3", 3},
      {"1e3", 1000},
      {"1.5E-2", 0.015},
      {".5", 0.5},
      {"5.", 5},
      {"INF", INFINITY},
      {"-infinity", -INFINITY},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"1,000", std::nullopt},
      {"1 2", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
      {"1e999", INFINITY},
      {"1e-999", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.value) << c.text;
  // Kept out of the table because NaN never equals itself, so EXPECT_EQ would fail on a correct
  // result.
  auto nan = parse_number("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

ParamSpec param(const char* key, const char* type, std::optional<Json> def = std::nullopt,
                bool templated = false) {
  ParamSpec p;
  p.key = key;
  p.label = key;
  p.type = type;
  p.default_ = std::move(def);
  p.templated = templated;
  return p;
}

// Covers a stored value, a missing one and an unusable one for the declared types. Numbers are
// clamped (5 with maximum 3 gives 3.0), a select label turns into its option's value, and
// undeclared keys vanish. Infinity appears as null in the written JSON, which has no notation for
// it.
TEST(Resolve, ConvertsByDeclaredType) {
  NodeSpec spec;
  auto clamp = param("clamp", "number");
  clamp.min = 1;
  clamp.max = 3;
  // The stored abc is not a number, so the default is returned as it stands: 3 comes out below the
  // minimum of 10 and without the decimal form that as_number's default gets.
  auto fallback = param("fallback", "number", Json(3));
  fallback.min = 10;
  auto yes = param("yes", "bool", Json(true));
  auto no_default_bool = param("plain_bool", "bool");
  auto choice = param("choice", "select", std::nullopt, true);
  choice.options = {Choice{"0", "不配图"}, Choice{"auto", "自动"}};
  auto nan_num = param("nan_num", "number");
  nan_num.min = 2;
  spec.params = {clamp,
                 fallback,
                 param("as_number", "number", Json(3)),
                 yes,
                 no_default_bool,
                 param("shi", "bool"),
                 choice,
                 param("choice_value", "select", std::nullopt, true),
                 param("raw_select", "select"),
                 param("num_to_text", "select"),
                 param("text_rendered", "textarea", Json("{{template}}"), true),
                 param("text_raw", "text", Json("{{template}}")),
                 param("null_with_default", "text", Json("d")),
                 param("null_without_default", "text"),
                 param("bool_value", "number", Json(true)),
                 nan_num,
                 param("infinite", "number"),
                 param("other_type_number", "color")};
  // Index 7 is choice_value; a parameter inserted before it in the list would shift these options
  // onto another one.
  spec.params[7].options = {Choice{"0", "不配图"}};
  kavro_template::def::Params stored = {
      {"clamp", Json("5")},           {"fallback", Json("abc")},
      {"yes", Json("maybe")},         {"plain_bool", Json("maybe")},
      {"shi", Json(" 是 ")},          {"choice", Json("{{template}}")},
      {"choice_value", Json("0")},    {"raw_select", Json("不配图")},
      {"num_to_text", Json(3)},       {"null_with_default", Json()},
      {"nan_num", Json("nan")},       {"infinite", Json("inf")},
      {"other_type_number", Json(7)}, {"undeclared", Json("dropped")},
  };
  Bindings b;
  // Equals an option label on purpose: choice renders to this text first and is then matched to
  // the value 0, which shows that rendering precedes option matching.
  b.template_ = "不配图";
  Json out = resolve(spec, stored, b);
  EXPECT_EQ(
      kavro_base::json::write(out),
      R"({"as_number":3.0,"bool_value":true,"choice":"0","choice_value":"0","clamp":3.0,)"
      R"("fallback":3,"infinite":null,"nan_num":2.0,"null_with_default":"d",)"
      R"("null_without_default":null,"num_to_text":"3","other_type_number":7,"plain_bool":false,)"
      R"("raw_select":"不配图","shi":true,"text_raw":"{{template}}","text_rendered":"不配图","yes":true})");
}

// Returns the bound text untrimmed. No value means the name is unknown, and names are
// case-sensitive.
TEST(LookupOne, NameRules) {
  Bindings b = sample_bindings();
  EXPECT_EQ(lookup_one("template", b), "猫片");
  EXPECT_EQ(lookup_one("input.missing", b), std::nullopt);
  EXPECT_EQ(lookup_one("input.title", b), " Hi ");
  EXPECT_EQ(lookup_one("n.missing", b), std::nullopt);
  EXPECT_EQ(lookup_one("b", b), "x");
  EXPECT_EQ(lookup_one("Template", b), std::nullopt);
}

}  // namespace
