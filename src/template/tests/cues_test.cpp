/*
 * Checks the helpers that work on narration text and the cues laid over it: extracting numbers,
 * counting letters, judging one cue against its narration lines, and reading modes and cues from
 * text. Most of it is tables whose rows are independent and labelled by name. The number and
 * letter helpers are tested first on their own; the cue rows then set limits and demand figures in
 * the same terms.
 */
#include "kavro_template/cues.h"

#include <gtest/gtest.h>

namespace {

using namespace kavro_template::cues;
using Strings = std::vector<std::string>;

// The defaults let a row give just the fields its form is judged on. Line numbers count from zero:
// {0} is valid for a narration of one line.
Cue cue(std::vector<std::uint64_t> lines, const char* form, const char* text = "",
        const char* note = "", Strings items = {}) {
  Cue c;
  c.lines = std::move(lines);
  c.form = form;
  c.text = text;
  c.note = note;
  c.items = std::move(items);
  return c;
}

TEST(Cues, Numbers) {
  // Chinese numerals come out as digits, so 百分之三十 gives "30". Dots between digits stay, even
  // several of them, while a dot at either edge is dropped: ".5" gives "5" and "7." gives "7".
  EXPECT_EQ(numbers("增长了百分之三十，达到3.5万"), (Strings{"30", "3.5"}));
  EXPECT_EQ(numbers("1.2.3"), (Strings{"1.2.3"}));
  EXPECT_EQ(numbers("2024年3月"), (Strings{"2024", "3"}));
  EXPECT_EQ(numbers("版本 .5 和 7."), (Strings{"5", "7"}));
}

// Letters or digits in the Unicode sense: alphabetic, or a number of any
// category; punctuation, symbols, spaces and marks that are not alphabetic
// do not count.
TEST(Cues, LettersOrDigits) {
  struct Case {
    const char* name;
    const char* text;
    // Counts characters, not bytes: the four ideographs in the second row take 13 bytes in UTF-8
    // but count as 4.
    std::size_t count;
  } cases[] = {
      {"ascii", "Ab9 _-.!", 3},
      {"cjk_ideographs", "汉字㐀𠀀", 4},  // BMP, extension A and extension B
      {"kana_and_hangul", "かなカナ한글", 6},
      {"latin_greek_cyrillic", "éßΩЖ", 4},
      {"decimal_digits", "０９٣", 3},       // full-width and Arabic-Indic (Nd)
      {"letter_numbers", "Ⅻⅷ〇", 3},       // Roman numerals and ideographic zero (Nl)
      {"circled_and_parenthesised", "①⑳⑴⒈㊀", 5},  // other numbers (No)
      {"fractions_and_superscripts", "½¾²³₁", 5},
      {"cjk_punctuation", "。，、；：？！「」《》（）【】…—·～", 0},
      {"symbols", "％＋＝￥$€→★😀", 0},
      {"spaces", " \t\u3000\u00a0", 0},
      {"combining_mark_alone", "\u0301", 0},
      {"alphabetic_mark", "\u093f", 1},  // a Devanagari vowel sign is alphabetic
  };
  for (const auto& c : cases) EXPECT_EQ(letters_or_digits(c.text), c.count) << c.name;
}

TEST(Cues, Check) {
  // Indices run from 0 to 4, so the row using {5} is one past the end.
  const Strings five = {"第一行。", "第二行。", "第三行。", "第四行。", "第五行。"};
  // 三十 is converted and backs a cue saying "30倍", but the lone numeral 三 in the next list is not,
  // so "3倍" finds no support there.
  const Strings thirty = {"效率提高了三十倍。"};
  const Strings three = {"效率提高了三倍。"};
  // 25 characters before the comma, one over the limit for a quote. The row using it has a
  // one-character text and still fails, so the length is measured on the narration and not on the
  // cue's text.
  const Strings long_line = {"一二三四五六七八九十一二三四五六七八九十一二三四五，"};
  const char* lines_msg = "lines 要是连续的几行";
  struct Case {
    const char* name;
    Cue cue;
    const Strings* lines;
    // std::nullopt means the cue is accepted. Figures are matched as written: "30.0" is not backed
    // by 三十, which reads as "30". A blank list item gets the 2–4 message although three entries
    // were given.
    std::optional<std::string> message;
  } cases[] = {
      {"consecutive", cue({2, 3, 4}, "subtitle"), &five, std::nullopt},
      {"descending", cue({3, 2}, "subtitle"), &five, lines_msg},
      {"gap", cue({1, 3}, "subtitle"), &five, lines_msg},
      {"empty", cue({}, "subtitle"), &five, lines_msg},
      {"beyond", cue({5}, "subtitle"), &five, lines_msg},
      {"list_blank_item_counts_first", cue({0}, "list", "", "", {"甲", "乙", "  "}), &five,
       "清单要 2–4 条"},
      {"list_item_too_long", cue({0}, "list", "", "", {"甲", "一二三四五六七八九十一"}), &five,
       "清单每条不超过 10 字"},
      {"list_unbacked_number", cue({0}, "list", "", "", {"甲", "5 个"}), &five,
       "清单里的数字旁白里没有"},
      {"list_ok", cue({0}, "list", "", "", {"甲", "乙"}), &five, std::nullopt},
      {"quote_25_letters", cue({0}, "quote", "短"), &long_line, "金句超过 24 字"},
      {"quote_ok", cue({0}, "quote"), &five, std::nullopt},
      {"number_converted", cue({0}, "number", "30倍"), &thirty, std::nullopt},
      {"number_other_form", cue({0}, "number", "30.0倍"), &thirty, "数字旁白里没有"},
      {"number_lone_digit_not_converted", cue({0}, "number", "3倍"), &three, "数字旁白里没有"},
      {"number_without_digits", cue({0}, "number", "很多"), &thirty, "数字要带数、不超过 8 字"},
      {"number_long_note", cue({0}, "number", "30倍", "一二三四五六七八九十一二三四五"), &thirty,
       "数字的说明超过 14 字"},
      {"headline_empty", cue({0}, "headline", ""), &five, "提炼要 1–12 字"},
      {"headline_unbacked", cue({0}, "headline", "涨了 9 倍"), &five, "提炼里的数字旁白里没有"},
      {"unknown_form", cue({0}, "chart"), &five, "不认识的呈现方式 chart"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.cue, *c.lines), c.message) << c.name;
}

TEST(Cues, ModesAndReading) {
  // Surrounding spaces are ignored but case is not: "Off" is not taken for Mode::Off and falls
  // back to the default.
  EXPECT_EQ(mode_from_name(" subtitles "), Mode::Subtitle);
  EXPECT_EQ(mode_from_name("none"), Mode::Off);
  EXPECT_EQ(mode_from_name("Off"), Mode::Default);
  EXPECT_EQ(mode_from_name("auto"), Mode::Default);

  // Either key may be left out, giving an empty list, and an unknown key such as "x" is skipped.
  auto only_lines = parse_cues(R"({"lines": ["a", "b"], "x": 1})");
  ASSERT_TRUE(only_lines.ok());
  EXPECT_EQ(only_lines->lines, (Strings{"a", "b"}));
  EXPECT_TRUE(only_lines->cues.empty());
  // A cue may be an object or an array; in the array the order is lines, form, text, note, items.
  auto only_cues = parse_cues(
      R"({"cues": [{"lines": [0], "form": "quote"}, [[1, 2], "list", "", "", ["a", "b"]]]})");
  ASSERT_TRUE(only_cues.ok()) << only_cues.error().message();
  EXPECT_TRUE(only_cues->lines.empty());
  ASSERT_EQ(only_cues->cues.size(), 2u);
  EXPECT_EQ(only_cues->cues[1].items, (Strings{"a", "b"}));
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"cues": [{"form": "quote"}]})", "missing field `lines`"},
      {R"({"cues": [{"lines": [0], "text": null}]})", "invalid type: null, expected a string"},
      {R"({"cues": [{"lines": [-1]}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"cues": [{"lines": [0], "form": "a", "form": "b"}]})", "duplicate field `form`"},
  };
  for (const auto& b : bad) {
    auto r = parse_cues(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    // Just the start is compared, which leaves open whatever detail follows the message.
    EXPECT_TRUE(r.error().message().starts_with(b.message)) << r.error().message();
  }
  // Each sentence keeps its closing mark.
  EXPECT_EQ(sentences("第一句。第二句！"), (Strings{"第一句。", "第二句！"}));
}

}  // namespace
