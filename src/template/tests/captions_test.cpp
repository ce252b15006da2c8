#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "kavro_base/text.h"
#include "kavro_template/builtin.h"
#include "kavro_template/cues.h"
#include "kavro_template/text.h"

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

// Without word timings the text is spread evenly: the joined script over
// [t0, t1] when nothing is timed; a segment with a duration over its own time.
TEST(Captions, TimingWithoutWords) {
  Strings lines = {"一二", "三四"};
  auto even = build({}, lines, {}, Options{}, 1.0, 3.0, 100);
  ASSERT_EQ(even.size(), 2u);
  EXPECT_EQ(even[0].to_text(),
            R"({"text":"一二","start":1.0,"end":2.0,"role":"subtitle","times":[1.0,1.5]})");
  EXPECT_EQ(even[1].to_text(),
            R"({"text":"三四","start":2.0,"end":3.0,"role":"subtitle","times":[2.0,2.5]})");

  Narration with_duration{2.0, "一，二", {}, 5.0};
  Narration nothing_known{std::nullopt, "不计", {}, 0.0};
  Narration zero_duration{0.0, "也不计", {}, 0.0};
  Narration with_words{9.0, "忽略", {{"A1", 0.5, 1.5}, {"。", 2.0, 2.5}}, 10.0};
  auto timed = timeline({with_duration, nothing_known, zero_duration, with_words});
  std::vector<std::tuple<double, double, char32_t>> got;
  for (const auto& c : timed) got.emplace_back(c.start, c.end, c.c);
  EXPECT_EQ(got, (std::vector<std::tuple<double, double, char32_t>>{
                     {5.0, 6.0, U'一'}, {6.0, 7.0, U'二'}, {10.5, 11.0, U'a'}, {11.0, 11.5, U'1'}}));
}

// A script character with no match among the next 12 timed characters stays
// unmatched and the timed position stays: the next character still matches
// right after the last match.
TEST(Captions, AlignWindow) {
  std::vector<TimedChar> timed = {{0, 1, U'a'}};
  for (int i = 1; i <= 12; ++i) timed.push_back({double(i), double(i + 1), U'z'});
  timed.push_back({13, 14, U'x'});
  EXPECT_EQ(align(U"axz", timed), (std::vector<Span>{{0, 1}, {1, 1}, {1, 2}}));
  // Nothing matches at all: the script is spread over the timed stretch.
  EXPECT_EQ(align(U"qq", {{2, 3, U'a'}, {3, 6, U'b'}}), (std::vector<Span>{{2, 4}, {4, 6}}));
}

// An opening title of 4 s turns a graphic cue that starts before 4 s into
// subtitles.
TEST(Captions, TitleKeepsGraphicsOut) {
  for (double at : {3.9, 4.0}) {
    Strings lines = {"开场白。", "第二句。"};
    auto timed = spread("开场白", 0, at);
    auto second = spread("第二句", at, 0.6);
    timed.insert(timed.end(), second.begin(), second.end());
    Options options;
    options.title = "片名";
    auto cs = build(timed, lines, {graphic({1}, "headline", "二")}, options, 0, 0, 20);
    ASSERT_EQ(cs.size(), 3u) << at;
    EXPECT_EQ(cs[0].to_text(), R"({"text":"片名","start":0.0,"end":4.0,"role":"title"})");
    EXPECT_EQ(cs[2].role, at < 4.0 ? "subtitle" : "headline") << at;
  }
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

namespace long_narration {

// A narration generated from a seed: sentences of short clauses in Chinese
// with Latin words, Chinese and Arabic numerals, each voiced as one segment
// (by word timings or by its duration), with pauses and a few cues.
struct Narrated {
  Strings lines;
  std::vector<Narration> segments;
  std::vector<Cue> cues;
  double total = 0;
};

Narrated generate(std::uint64_t seed) {
  kavro_template::builtin::SplitMix64 rng(seed);
  auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(*(list.begin() + rng.next() % list.size()));
  };
  Narrated n;
  double at = 0;
  const std::size_t count = 30 + rng.next() % 20;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    std::vector<Word> words;
    double offset = 0;
    const std::size_t clauses = 1 + rng.next() % 4;
    for (std::size_t k = 0; k < clauses; ++k) {
      std::string clause = pick({"我们", "今天", "用", "Python", "AI", "做了", "一个", "视频"}) +
                           pick({"三十五", "百分之二十", "2024", "两千三", "十天", "第三", "", ""}) +
                           pick({"的方法", "很简单", "SQL 查询", "增长", "万人", "好"});
      line += clause;
      const double secs = 0.25 * static_cast<double>(letters_or_digits(clause));
      words.push_back({clause, offset, offset + secs});
      offset += secs;
      if (k + 1 < clauses) line += pick({"，", "、", "，"});
    }
    line += pick({"。", "！", "？", "。"});
    const bool by_words = rng.next() % 2 == 0;
    n.segments.push_back({offset, line, by_words ? words : std::vector<Word>{}, at});
    n.lines.push_back(line);
    at += offset + 0.5 * static_cast<double>(rng.next() % 8);
  }
  n.total = at + 1;
  for (std::size_t i = 0; i + 2 < count; i += 3 + rng.next() % 4) {
    Cue c;
    c.lines = {i};
    if (rng.next() % 2) c.lines.push_back(i + 1);
    c.form = pick({"headline", "quote", "list", "subtitle", "number"});
    c.text = c.form == "number" ? "2024" : "要点";
    if (c.form == "list") c.items = {"甲", "乙"};
    c.emphasis = {"视频"};
    n.cues.push_back(c);
  }
  return n;
}

// The text as a viewer reads it: numerals as digits, without white space and
// the punctuation that screens drop.
std::string normalized(std::string_view text) {
  std::string out;
  for (char32_t c : kavro_base::text::decode(kavro_template::text::digits(text))) {
    if (kavro_base::text::is_space(c) || std::u32string_view(U"。，,；;、").find(c) != std::u32string_view::npos)
      continue;
    kavro_base::text::append_utf8(out, c);
  }
  return out;
}

TEST(Captions, LongNarration) {
  for (std::uint64_t seed : {1u, 2u, 3u, 42u, 2024u}) {
    const Narrated n = generate(seed);
    Options options;
    if (seed % 2) options.title = "片名";
    auto cs = build(timeline(n.segments), n.lines, n.cues, options, 0, n.total, n.total);
    ASSERT_FALSE(cs.empty()) << seed;

    // Sorted, inside the film, subtitle screens one after another.
    const Caption* previous_subtitle = nullptr;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      EXPECT_GE(cs[i].start, 0) << seed << " caption " << i;
      EXPECT_LE(cs[i].start, cs[i].end) << seed << " caption " << i;
      EXPECT_LE(cs[i].end, n.total) << seed << " caption " << i;
      if (i > 0) {
        EXPECT_LE(cs[i - 1].start, cs[i].start) << seed << " caption " << i;
      }
      if (cs[i].role != "subtitle") continue;
      if (previous_subtitle) {
        EXPECT_LE(previous_subtitle->end, cs[i].start) << seed << " caption " << i;
      }
      previous_subtitle = &cs[i];
    }

    // Lines under a graphic that stayed a graphic (other than a quote) are
    // not subtitled; the caption starts with the first span of its first line.
    std::vector<bool> under_graphic(n.lines.size(), false);
    for (const auto& c : cs) {
      if (c.role == "subtitle" || c.role == "quote" || c.role == "title") continue;
      bool found = false;
      for (const auto& cue : n.cues) {
        const double first = std::round(n.segments[cue.lines.front()].start * 1000) / 1000;
        if (cue.form != c.role || first != c.start) continue;
        for (auto l : cue.lines) under_graphic[l] = true;
        found = true;
      }
      EXPECT_TRUE(found) << seed << " " << c.role << " at " << c.start;
    }
    std::string expected;
    for (std::size_t l = 0; l < n.lines.size(); ++l) {
      if (under_graphic[l]) continue;
      for (const auto& chunk : kavro_template::text::chunks(n.lines[l], 14))
        if (letters_or_digits(chunk) > 0) expected += normalized(chunk);
    }
    std::string shown;
    for (const auto& c : cs)
      if (c.role == "subtitle" || c.role == "quote") shown += normalized(c.text);
    EXPECT_EQ(shown, expected) << seed;
  }
}

}  // namespace long_narration
