// Captions of compositions: narration words and cue plans read from node
// values, the choice of caption lines and the speech span they are timed over.
#include "kavro_desktop/template/captions.h"

#include <gtest/gtest.h>

namespace kavro_desktop::template_::captions {
namespace {

namespace json = kavro_base::json;
namespace cues = kavro_template::cues;

// Hands JSON values to narration_of and cues_of, and hand-built Narration lists to captions, then
// compares what comes back field by field. This helper requires valid JSON through MUST, so the
// malformed inputs that go through it are wrong in shape, not in syntax. Text that is not JSON
// reaches cues_of as a string value instead. The tests share no state, so their order does not
// matter.
json::Value parse(std::string_view text) { return MUST(json::parse(text)); }

TEST(Captions, NarrationOfAVoiceItem) {
  struct Case {
    const char* name;
    const char* meta;
    std::string text;
    std::vector<std::tuple<std::string, double, double>> words;
  } cases[] = {
      {"words in order", R"({"text": "你好", "words": [
          {"text": "你", "start": 0.1, "end": 0.3}, {"text": "好", "start": 0.3, "end": 0.6}]})",
       "你好",
       {{"你", 0.1, 0.3}, {"好", 0.3, 0.6}}},
      {"a negative start is lifted; the end to the original start",
       R"({"words": [{"text": "a", "start": -0.2, "end": -0.5}]})",
       "",
       {{"a", 0, -0.2}}},
      {"malformed words are dropped", R"({"text": 5, "words": [
          {"text": "x", "start": "0", "end": 1}, {"text": "y", "start": 0}, {"start": 0, "end": 1},
          {"text": "z", "start": 1, "end": 2}, 7]})",
       "",
       {{"z", 1, 2}}},
      {"words that are not a list", R"({"text": "t", "words": {"text": "x"}})", "t", {}},
      {"not an object", "null", "", {}},
  };
  for (const auto& c : cases) {
    auto [text, words] = narration_of(parse(c.meta));
    EXPECT_EQ(text, c.text) << c.name;
    // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, std::get<0>(c.words[i])) << c.name;
      EXPECT_EQ(words[i].start, std::get<1>(c.words[i])) << c.name;
      // An end is limited by the start as given, not by the lifted one: start -0.2 and end -0.5
      // give 0 and -0.2.
      EXPECT_EQ(words[i].end, std::get<2>(c.words[i])) << c.name;
    }
  }
}

TEST(Captions, CuePlans) {
  const char* plan = R"({"lines": ["一", "二"], "cues": [{"lines": [1], "form": "quote"}]})";
  auto from_json = cues_of(parse(plan));
  // Wraps the plan's text as one JSON string, so cues_of has to parse it itself; the line above
  // passes the same plan as an object.
  auto from_text = cues_of(json::Value(plan));
  ASSERT_TRUE(from_json);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_json->lines, (std::vector<std::string>{"一", "二"}));
  ASSERT_EQ(from_text->cues.size(), 1u);
  EXPECT_EQ(from_text->cues[0].form, "quote");
  EXPECT_EQ(from_text->cues[0].lines, (std::vector<std::uint64_t>{1}));

  // Every entry is valid JSON without a usable plan, including an empty line list, a string that
  // is no plan and "lines" given as a string.
  for (const char* absent : {R"({"lines": [], "cues": []})", "null", "3", R"({"other": 1})",
                             R"("just text")", R"({"lines": "一"})"})
    EXPECT_FALSE(cues_of(parse(absent))) << absent;
  EXPECT_FALSE(cues_of(json::Value("{not json")));
}

TEST(Captions, ItemKeepsEveryField) {
  cues::Caption c;
  c.text = "三个要点";
  c.start = 1.25;
  c.end = 3.5;
  c.role = "list";
  c.emphasis = {{0, 2}};
  c.progress = "karaoke";
  c.times = {1.25, 1.5, 1.75, 2};
  c.items = {"甲", "乙"};
  c.item_times = {1.5, 2.5};
  c.note = "注";
  c.enter = "pop";
  c.idle = "float";
  c.exit = "fade";
  auto item = MUST(item_of(c));
  EXPECT_EQ(item.to_text(), c.to_text());
  EXPECT_EQ(item.items, c.items);
  EXPECT_EQ(item.emphasis, c.emphasis);
  EXPECT_EQ(item.exit, "fade");
}

// Ends each text with a bar, so order and count show in one comparison: items a and b give "a|b|".
// Titles are left out.
std::string texts(const std::vector<kavro_render::spec::CaptionItem>& items) {
  std::string out;
  for (const auto& i : items)
    if (i.role != "title") out += i.text + "|";
  return out;
}

TEST(Captions, LinesComeFromSubtitleThenPlanThenNarration) {
  cues::Narration spoken{4.0, "旁白的话", {}, 0};
  auto plan = cues_of(parse(R"({"lines": ["计划的行"], "cues": []})"));

  Options subtitle;
  subtitle.subtitle = " 字幕的话 ";
  subtitle.cues = plan;
  EXPECT_EQ(texts(MUST(captions({spoken}, subtitle, 6))), "字幕的话|");

  Options planned;
  // Blank text counts as no subtitle, so the choice falls through to the plan.
  planned.subtitle = "   ";
  planned.cues = plan;
  EXPECT_EQ(texts(MUST(captions({spoken}, planned, 6))), "计划的行|");

  // The second narration is a single space and must add no line of its own.
  EXPECT_EQ(texts(MUST(captions({spoken, {2.0, " ", {}, 4}}, Options{}, 6))), "旁白的话|");

  Options titled;
  titled.title = "开场";
  bool title = false;
  // Accumulates over all items, so the title may stand anywhere in the list.
  for (const auto& i : MUST(captions({spoken}, titled, 6))) title |= i.role == "title" && i.text == "开场";
  EXPECT_TRUE(title);
}

TEST(Captions, SpeechSpan) {
  // Two segments, the second of unknown length: the captions stay within the
  // first one's 4 s.
  std::vector<cues::Narration> parts = {{4.0, "第一段说的话", {}, 0}, {std::nullopt, "第二段", {}, 4}};
  auto timed = MUST(captions(parts, Options{}, 10));
  ASSERT_FALSE(timed.empty());
  // The 1e-9 leaves room for floating-point rounding at the 4 s limit.
  for (const auto& c : timed) EXPECT_LE(c.end, 4 + 1e-9) << c.text;

  // Without any length the captions spread over the whole film.
  std::vector<cues::Narration> untimed = {{std::nullopt, "没有时长的旁白", {}, 0}};
  auto spread = MUST(captions(untimed, Options{}, 10));
  ASSERT_FALSE(spread.empty());
  // The lower bound shows the captions really fill the 10 s film rather than bunching at its
  // start.
  EXPECT_GT(spread.back().end, 8);
  EXPECT_LE(spread.back().end, 10 + 1e-9);
}

}  // namespace
}  // namespace kavro_desktop::template_::captions
