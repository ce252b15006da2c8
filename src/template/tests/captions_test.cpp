#include <gtest/gtest.h>

#include "kavro_template/cues.h"

namespace {

using namespace kavro_template::cues;
using Strings = std::vector<std::string>;

// Every letter or digit of the lines voiced in turn, 0.2 s each, from `from`.
std::vector<TimedChar> voiced(const Strings& lines, double from = 0) {
  std::string joined;
  for (const auto& l : lines) joined += l;
  return spread(joined, from, 0.2 * static_cast<double>(letters_or_digits(joined)));
}

std::vector<std::string> texts(const std::vector<Caption>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.role + ":" + c.text);
  return out;
}

Cue graphic(std::vector<std::uint64_t> lines, const char* form, const char* text = "") {
  Cue c;
  c.lines = std::move(lines);
  c.form = form;
  c.text = text;
  return c;
}

TEST(Captions, OneScreenPerLine) {
  Strings lines = {"今天天气很好。"};
  auto cs = build(voiced(lines), lines, {}, Options{}, 0, 0, 100);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(
      cs[0].to_text(),
      R"({"text":"今天天气很好","start":0.0,"end":1.2,"role":"subtitle","times":[0.0,0.2,0.4,0.6,0.8,1.0]})");
}

TEST(Captions, ScreensCutEvenlyAndPunctuation) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "字";
  Strings lines = {thirty, "真的吗？", "好，"};
  auto cs = build(voiced(lines), lines, {}, Options{}, 0, 0, 100);
  EXPECT_EQ(texts(cs),
            (Strings{"subtitle:字字字字字字字字字字", "subtitle:字字字字字字字字字字",
                     "subtitle:字字字字字字字字字字", "subtitle:真的吗？", "subtitle:好"}));
}

TEST(Captions, HeadlineWithLeadIn) {
  Strings lines = {"其实这个方法很简单"};
  Cue c = graphic({0}, "headline", "方法很简单");
  c.from = "这个方法";
  auto cs = build(voiced(lines), lines, {c}, Options{}, 0, 0, 100);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].text, "其实");
  EXPECT_DOUBLE_EQ(cs[0].end, 0.4);
  EXPECT_EQ(cs[1].role, "headline");
  EXPECT_DOUBLE_EQ(cs[1].start, 0.4);
  EXPECT_DOUBLE_EQ(cs[1].end, 1.8);
}

TEST(Captions, HeadlineTimesOverFirstHalf) {
  Strings lines = {"零一二三四五六七八九"};  // ten characters over 10.0 .. 12.0
  auto timed = spread(lines[0], 10.0, 2.0);
  auto cs = build(timed, lines, {graphic({0}, "headline", "六个字的标题")}, Options{}, 0, 0, 100);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].times, (std::vector<double>{10.0, 10.167, 10.333, 10.5, 10.667, 10.833}));
}

TEST(Captions, PlanningRules) {
  Strings lines = {"第一句话。", "第二句话。", "第三句话。", "第四句话。", "第五句话。"};
  // Overlapping cues: the second is dropped and line 4 is an ordinary subtitle.
  auto overlap = build(voiced(lines), lines,
                       {graphic({1, 2}, "headline", "第二"), graphic({2, 3}, "headline", "第三")},
                       Options{}, 0, 0, 100);
  EXPECT_EQ(texts(overlap), (Strings{"subtitle:第一句话", "headline:第二", "subtitle:第四句话",
                                     "subtitle:第五句话"}));

  Options sub;
  sub.mode = Mode::Subtitle;
  Cue emph = graphic({1}, "headline", "第二");
  emph.emphasis = {"句话"};
  auto as_subtitles = build(voiced(lines), lines, {emph}, sub, 0, 0, 100);
  ASSERT_EQ(as_subtitles.size(), 5u);
  EXPECT_EQ(as_subtitles[1].role, "subtitle");
  EXPECT_EQ(as_subtitles[1].emphasis,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 4}}));

  Options off;
  off.mode = Mode::Off;
  off.title = " 标题 ";
  auto only_title = build(voiced(lines), lines, {}, off, 0, 0, 3);
  ASSERT_EQ(only_title.size(), 1u);
  EXPECT_EQ(only_title[0].to_text(), R"({"text":"标题","start":0.0,"end":3.0,"role":"title"})");

  // The 30% budget: with a total of 5 s graphics may take 1.5 s; a 0.8 s
  // headline fits, the next one would cross it.
  auto budget =
      build(voiced(lines), lines, {graphic({0}, "headline", "一"), graphic({4}, "headline", "五")},
            Options{}, 0, 0, 5);
  EXPECT_EQ(budget[0].role, "headline");
  EXPECT_EQ(budget.back().role, "subtitle");
}

TEST(Captions, AdjacentGraphicsAndGaps) {
  // Lines 0 and 1 with a pause between: the second graphic starts 2.5 s or
  // 3.0 s after the first ends.
  for (double pause : {2.5, 3.0}) {
    Strings lines = {"第一句。", "第二句。"};
    auto first = spread("第一句", 0, 0.6);
    auto second = spread("第二句", 0.6 + pause, 0.6);
    first.insert(first.end(), second.begin(), second.end());
    auto cs = build(first, lines, {graphic({0}, "headline", "一"), graphic({1}, "headline", "二")},
                    Options{}, 0, 0, 100);
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[1].role, pause < 3.0 ? "subtitle" : "headline") << pause;
    EXPECT_DOUBLE_EQ(cs[0].end, cs[1].start) << "gaps close";
  }
}

TEST(Captions, AlignAndEmphasis) {
  std::vector<TimedChar> timed = {{0, 1, U'a'}, {1, 2, U'c'}};
  auto spans = align(U"abc", timed);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1], (Span{1, 1}));  // squeezed between its neighbours
  EXPECT_EQ(spans[2], (Span{1, 2}));
  EXPECT_TRUE(align(U"", timed).empty());
  EXPECT_EQ(emphasis_ranges("好好好好好", {"好"}),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5}}));
  EXPECT_EQ(emphasis_ranges("ab ab ab", {"ab"}),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {3, 5}}));
}

}  // namespace
