/*
 * Checks how a score turns beats into seconds and how it writes itself as JSON. One group of tests
 * places a slowdown over part of a score and compares time_of() with the tempo curve worked out by
 * hand; beats() must then agree with time_of() at each whole beat. The other group compares the
 * JSON text character by character, so member order, number format and null handling are all
 * fixed.
 */
#include "kavro_music/score.h"

#include <gtest/gtest.h>

#include <cmath>

using kavro_music::score::Auto;
using kavro_music::score::Score;
using Json = kavro_base::json::Value;

namespace {

// The score has 40 beats and a tail of 4, with the slowdown over beats 24 to 36. The mute entry
// comes first, so the slowdown has to be found by name and not by position.
Score with_ritard(Json params, double bpm = 120) {
  Score s;
  s.meta.bpm = bpm;
  s.total_beats = 40;
  s.meta.tail = 4;
  s.autos.push_back({"mute", Json("all"), 0, 4});
  s.autos.push_back({"ritard", std::move(params), 24, 36});
  return s;
}

TEST(Score, TimeOfWithoutRitardando) {
  Score s;
  s.meta.bpm = 120;
  EXPECT_EQ(s.time_of(0), 0);
  // Beats before the start are held at zero and give no negative time.
  EXPECT_EQ(s.time_of(-3), 0);
  EXPECT_EQ(s.time_of(8), 4.0);
  EXPECT_EQ(s.time_of(1.5), 0.75);
}

TEST(Score, RitardandoStretchesBeats) {
  auto s = with_ritard(Json(0.68));
  EXPECT_DOUBLE_EQ(s.time_of(24), 12.0);
  EXPECT_NEAR(s.time_of(10) - s.time_of(9), 0.5, 1e-12);
  // After beat 36 the tempo does not recover: a beat keeps its stretched length, 0.5 / 0.68 =
  // 0.735 s.
  EXPECT_NEAR(s.time_of(40) - s.time_of(39), 0.5 / 0.68, 1e-12);
  // Inside the segment the factor follows the 1.3 power curve, 1/64 beat at a time.
  double expected = 12.0;
  for (int i = 0; i < 6 * 64; ++i) {
    double b = 24 + i / 64.0;
    expected += 60.0 / 120 * ((1 / 0.68 - 1) * std::pow((b - 24) / 12, 1.3) + 1) / 64;
  }
  EXPECT_NEAR(s.time_of(30), expected, 1e-9);
  EXPECT_GT(s.time_of(30) - s.time_of(29), 0.5);
  EXPECT_LT(s.time_of(30) - s.time_of(29), 0.5 / 0.68);
  // Between steps the remainder is taken at the factor of its step.
  EXPECT_NEAR(s.time_of(30.01) - s.time_of(30),
              0.01 * 0.5 * ((1 / 0.68 - 1) * std::pow(6.0 / 12, 1.3) + 1), 1e-12);
}

TEST(Score, IgnoredRitardandoParams) {
  // A numeric string, zero, a negative number, null and an array all leave the tempo alone, so 40
  // beats at 120 bpm stay at 20 s. Zero could not be used in any case, as the curve needs 1 / p.
  for (const auto& p : {Json("0.68"), Json(0), Json(-0.5), Json(), Json::array({0.68})}) {
    auto s = with_ritard(p);
    EXPECT_EQ(s.time_of(40), 20.0) << kavro_base::json::write(p);
  }
}

TEST(Score, BeatsCoverTheTail) {
  auto s = with_ritard(Json(0.68));
  auto beats = s.beats();
  ASSERT_EQ(beats.size(), 45u);
  for (std::size_t i = 0; i < beats.size(); ++i)
    EXPECT_EQ(beats[i], s.time_of(static_cast<double>(i))) << i;
  s.meta.tail = 0;
  EXPECT_EQ(s.beats().size(), 41u);
  Score plain;
  plain.meta.bpm = 90;
  // A fraction is cut off: 7.5 beats give entries for beats 0 to 7, eight in all. The 40 beats
  // above, with no tail, give 0 to 40.
  plain.total_beats = 7.5;
  auto b = plain.beats();
  ASSERT_EQ(b.size(), 8u);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], plain.time_of(static_cast<double>(i)));
  // A negative or NaN length still gives one entry, beat 0, so the list is not empty.
  plain.total_beats = -3;
  EXPECT_EQ(plain.beats(), std::vector<double>{0.0});
  plain.total_beats = std::nan("");
  EXPECT_EQ(plain.beats(), std::vector<double>{0.0});
}

TEST(Score, JsonTextKeepsFieldOrder) {
  Score s;
  s.events.push_back({60.0, std::nullopt, "lead", "piano", 0, 1, 0.8, false});
  s.autos.push_back({"ending", Json("硬收"), 4, 4});
  s.sections.push_back({"主歌", {"镲"}, 0, 1, 3});
  s.meta.bpm = 120;
  // Given with pad first, but the text lists lead first: parts are written in key order.
  s.meta.parts = {{"pad", "strings"}, {"lead", "piano"}};
  s.total_beats = 4;
  s.analysis = Json::object({{"texture", Json()}});
  EXPECT_EQ(
      s.to_json(),
      R"({"events":[{"pitch":60.0,"tune":null,"part":"lead","instrument":"piano","time":0.0,"duration":1.0,"velocity":0.8,"keep":false}],)"
      R"("autos":[{"name":"ending","params":"硬收","start":4.0,"end":4.0}],)"
      R"("sections":[{"name":"主歌","transitions":["镲"],"start":0.0,"bars":1,"energy":3}],)"
      R"("meta":{"genre":"","mode":"","reverb":"","mood":"","ending":"","bpm":120.0,"swing":0.0,"pump":0.0,"lowpass":0.0,"tail":0.0,)"
      R"("parts":{"lead":"piano","pad":"strings"},"groove":0,"key":0,"tonic":0},)"
      R"("notes":[],"warnings":[],"analysis":{"texture":null},"total_beats":4.0})");
}

}  // namespace

namespace {

// The analysis value keeps its objects in byte order in memory; its text
// lists the members in the composer's order.
TEST(Score, JsonTextWritesAnalysisMembersInTheirOrder) {
  struct Case {
    const char* what;
    Json analysis;
    std::string text;
  } cases[] = {
      {"analysis and section members",
       Json::object({{"texture", Json()},
                     {"parsed", Json::object({{"A", Json::array()}})},
                     {"secs", Json::array({Json::object({{"trs", Json::array({"镲"})},
                                                         {"energy", 3},
                                                         {"b0", 0.0},
                                                         {"kind", "verse"},
                                                         {"name", "A"}})})},
                     {"chord_at", Json::array()}}),
       R"({"chord_at":[],"secs":[{"name":"A","kind":"verse","b0":0.0,"energy":3,"trs":["镲"]}],)"
       R"("parsed":{"A":[]},"texture":null})"},
      {"other members follow in byte order",
       Json::object({{"z", 1}, {"texture", "vinyl"}, {"a", 2}}),
       R"({"texture":"vinyl","a":2,"z":1})"},
      {"null analysis", Json(), "null"},
  };
  for (const auto& c : cases) {
    Score s;
    s.analysis = c.analysis;
    auto text = s.to_json();
    // Cuts the analysis out of the full text. The score is otherwise empty, so the first match is
    // the real key, and the search from the end finds the total_beats that follows it.
    auto at = text.find(R"("analysis":)");
    ASSERT_NE(at, std::string::npos) << c.what;
    auto from = at + std::string_view(R"("analysis":)").size();
    auto to = text.rfind(R"(,"total_beats")");
    EXPECT_EQ(text.substr(from, to - from), c.text) << c.what;
  }
}

}  // namespace
