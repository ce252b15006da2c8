/*
 * Pins how text is cut into pieces, how Chinese numerals become digits and how numbers are
 * shortened. Input is often built by chars and compared through lengths, so sizes are counted in
 * characters, not bytes. The last test drives splitting through the builtin node entry point,
 * whose result holds either an error string or a map of outputs.
 */
#include "kavro_template/text.h"

#include <gtest/gtest.h>

#include "kavro_base/text.h"
#include "kavro_template/builtin.h"

namespace {

using namespace kavro_template;
using Strings = std::vector<std::string>;

// n counts repeats, not bytes: the default character takes three UTF-8 bytes, so a limit applied
// to bytes would show as wrong piece sizes.
std::string chars(std::size_t n, const char* c = "字") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += c;
  return s;
}

std::vector<std::size_t> lengths(const Strings& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(kavro_base::text::char_count(p));
  return out;
}

TEST(TextSplit, Chunks) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t maximum;
    Strings expected;
  } cases[] = {
      {"empty", "", 10, {}},
      {"blank", " \u3000 \n ", 10, {}},
      {"one_short_chunk", "没有句号的一段", 10, {"没有句号的一段"}},
      {"limit_raised_to_two", "a，b", 1, {"a，", "b"}},
      {"line_feed_dropped_period_kept",
       "第一句。\n第二句\n\n第三句",
       20,
       {"第一句。", "第二句", "第三句"}},
      {"clauses_packed", "一二三，四五六，七八九十。", 8, {"一二三，四五六，", "七八九十。"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::chunks(c.text, c.maximum), c.expected) << c.name;
  // 25 characters need three pieces at a maximum of 10, and the cut is even, 8 + 8 + 9, not 10 +
  // 10 + 5.
  EXPECT_EQ(lengths(text::chunks(chars(25), 10)), (std::vector<std::size_t>{8, 8, 9}));
}

TEST(TextSplit, Modes) {
  EXPECT_EQ(lengths(text::split(chars(30) + "。" + chars(4) + "。", "sentence_fill", 40)),
            std::vector<std::size_t>{36});
  // 30 + 8 with maximum 35: the short tail joins the entry before it.
  EXPECT_EQ(lengths(text::split(chars(29) + "。" + chars(7) + "。", "sentence_fill", 35)),
            std::vector<std::size_t>{38});
  // One character more than above and the 9-character tail stands alone, while the 8-character
  // tail was joined even though 38 exceeds 35.
  EXPECT_EQ(lengths(text::split(chars(29) + "。" + chars(8) + "。", "sentence_fill", 35)),
            (std::vector<std::size_t>{30, 9}));
  EXPECT_EQ(text::split("a\r\n\n  b  \nc", "line", 1), (Strings{"a", "b", "c"}));
  EXPECT_EQ(text::split("abcdefg", "chars", 3), (Strings{"abc", "def", "g"}));
  // The literal is broken because the hex escape would swallow the following c. The control
  // character is dropped, and maximum 0 yields single characters.
  EXPECT_EQ(text::split("ab\x01"
                        "c",
                        "chars", 0),
            (Strings{"a", "b", "c"}));
  EXPECT_EQ(text::split("一句。两句。", "Sentence", 10), (Strings{"一句。", "两句。"}));
}

TEST(TextDigits, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"第三十五天", "第35天"}, {"十天", "10天"},        {"十分", "十分"},
      {"百分之三十", "30%"},    {"百分之五", "5%"},      {"百分之百", "100%"},
      {"三千五百万", "3500万"}, {"两亿五千万", "2.5亿"}, {"一万二千三百", "12300"},
      {"一二三", "一二三"},     {"百万", "百万"},        {"零三十", "零30"},
      {"一万亿", "一万亿"},     {"三百五十人", "350人"}, {"三百零五", "305"},
      {"两千三", "2300"},       {"abc 12", "abc 12"},
  };
  // In 两千三 the bare last digit takes the place below the unit before it, giving 2300; 一二三 has no
  // unit and stays as written.
  for (const auto& c : cases) EXPECT_EQ(text::digits(c.in), c.out) << c.in;
}

TEST(TextTrimNum, Cases) {
  EXPECT_EQ(text::trim_num(3.5), "3.5");
  EXPECT_EQ(text::trim_num(12.0), "12");
  // Rounding to one decimal gives 0.0, whose zero fraction is then dropped.
  EXPECT_EQ(text::trim_num(0.04), "0");
  EXPECT_EQ(text::trim_num(10.0), "10");
}

TEST(TextSplitNode, Builtin) {
  using kavro_base::json::Value;
  value::PortMap blank = {{"text", value::Item::of_text("  ")}};
  auto none = builtin::run("text_split", Value::object(), blank, "k", 0);
  EXPECT_EQ(std::get<std::string>(none), "没有可拆的文字");
  value::PortMap two = {{"text", value::Item::of_text("ab")}};
  auto parts = builtin::run(
      "text_split", Value::object({{"by", Value("chars")}, {"max", Value(0)}}), two, "k", 0);
  auto& out = std::get<std::map<std::string, value::Val>>(parts);
  EXPECT_EQ(std::get<value::Item>(out.at("parts")),
            value::Item::of_group({value::Item::of_text("a"), value::Item::of_text("b")}));
}

}  // namespace
