// The composition plan: reading the request, the tempo and length fit, the
// sections, parts and harmony.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavro_music/compose.h"

namespace co = kavro_music::compose;
using Json = kavro_base::json::Value;
using kavro_music::score::Score;

namespace {

Json req(std::string_view text) {
  auto v = kavro_base::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Json();
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::uint32_t> bars_of(const Score& s) {
  std::vector<std::uint32_t> out;
  for (const auto& sec : s.sections) out.push_back(sec.bars);
  return out;
}

TEST(ComposePlan, DefaultSectionsStretchToTheLength) {
  auto s = co::compose(req(R"({"style":"电子流行","bpm":120,"ending":"硬收","key":"C"})"), 1, 60);
  // round(120 × 57 / 240) = round(28.5) = 28 bars, half to even.
  std::uint32_t sum = 0;
  for (auto b : bars_of(s)) sum += b;
  EXPECT_EQ(sum, 28u);
  EXPECT_EQ(s.total_beats, 112);
  EXPECT_TRUE(has(s.warnings, "段落共 12 小节，按时长要 28 小节，已伸缩"));
  ASSERT_EQ(s.sections.size(), 4u);
  EXPECT_EQ(s.sections[0].name, "前奏");
  EXPECT_EQ(s.sections[2].energy, 5);
  EXPECT_EQ(s.sections[1].start, 4.0 * s.sections[0].bars);
  // A short piece still has six bars; the tempo moves by at most 6 %.
  auto short_piece = co::compose(req(R"({"style":"电子流行","bpm":120,"ending":"硬收"})"), 1, 2);
  EXPECT_EQ(short_piece.total_beats, 24);
  EXPECT_DOUBLE_EQ(short_piece.meta.bpm, 1.06 * 120);
}

TEST(ComposePlan, OverlongLengthsAreComposedAtTheLimit) {
  const std::string warning = "时长超过 3600 秒，按 3600 秒作曲";
  auto r = req(R"({"style":"电子流行","key":"C","groove":0})");
  auto at_limit = co::compose(r, 9, co::MAX_SECS);
  EXPECT_FALSE(has(at_limit.warnings, warning));
  // 124 bpm over 3597 s: round(124 × 3597 / 240) = 1858 bars.
  EXPECT_EQ(at_limit.total_beats, 4 * 1858);
  struct Case {
    const char* what;
    double secs;
  } cases[] = {
      {"a billion seconds", 1e9},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"just over the limit", co::MAX_SECS + 0.5},
  };
  for (const auto& c : cases) {
    auto s = co::compose(r, 9, c.secs);
    EXPECT_TRUE(has(s.warnings, warning)) << c.what;
    EXPECT_EQ(s.total_beats, at_limit.total_beats) << c.what;
    EXPECT_EQ(s.meta.bpm, at_limit.meta.bpm) << c.what;
    EXPECT_EQ(s.events.size(), at_limit.events.size()) << c.what;
  }
}

TEST(ComposePlan, StretchOrderByEnergy) {
  // With "硬收" (no tail) at 120 bpm the target is round((secs − 3) / 2) bars.
  struct Case {
    const char* what;
    double secs;
    const char* energies;
    std::vector<std::uint32_t> bars;
  } cases[] = {
      {"growth goes to the highest energy first", 17, "[5,3,3]", {3, 2, 2}},
      {"equal energies grow in section order", 17, "[3,3,5]", {2, 2, 3}},
      {"shrinking takes from the largest, energy 4+ counted 2 less", 19, "[5,3,3]", {3, 2, 3}},
      {"no change when the sum fits", 9, "[5,3,3]", {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto e = req(c.energies);
    Json sections = Json::array();
    for (std::size_t i = 0; i < 3; ++i)
      sections.push_back(Json::object({{"bars", 1}, {"energy", e[i]}}));
    Json r = Json::object({{"style", "电子流行"},
                           {"bpm", 120},
                           {"ending", "硬收"},
                           {"key", "C"},
                           {"sections", sections}});
    auto s = co::compose(r, 3, c.secs);
    if (std::string(c.what) == "no change when the sum fits") {
      // 6 bars minimum: three one-bar sections grow to 6 in energy order.
      EXPECT_EQ(bars_of(s), (std::vector<std::uint32_t>{2, 2, 2})) << c.what;
      continue;
    }
    EXPECT_EQ(bars_of(s), c.bars) << c.what;
    EXPECT_FALSE(has(s.warnings, "段落共 3 小节，按时长要 7 小节，已伸缩") && c.secs == 19)
        << c.what;
  }
}

TEST(ComposePlan, SectionFieldsAreReadAndClamped) {
  // 36 bars at 120 bpm without tail: secs = 3 + 36 × 2 = 75, no stretch.
  auto s = co::compose(req(R"({"style":"电子流行","bpm":120,"ending":"硬收","key":"C","sections":[
      {"type":"chorus","bars":0,"energy":2.5},
      {"name":"副歌","bars":40,"energy":3.5},
      {"type":"","name":"桥段","bars":3.9,"energy":"x"},
      7, "skipped"]})"),
                       1, 75);
  EXPECT_EQ(bars_of(s), (std::vector<std::uint32_t>{1, 32, 3}));
  ASSERT_EQ(s.sections.size(), 3u);
  EXPECT_EQ(s.sections[0].energy, 2);
  EXPECT_EQ(s.sections[1].energy, 4);
  EXPECT_EQ(s.sections[2].energy, 3);
  const auto& secs = s.analysis["secs"];
  EXPECT_EQ(secs[0]["kind"], Json("verse"));
  EXPECT_EQ(secs[0]["name"], Json("chorus"));
  EXPECT_EQ(secs[1]["kind"], Json("chorus"));
  EXPECT_EQ(secs[2]["kind"], Json("break"));
  EXPECT_EQ(secs[2]["name"], Json("桥段"));
}

TEST(ComposePlan, GrooveTempoAndKey) {
  auto first_below3 = [](std::uint64_t seed) { return co::Rng(seed).below(3); };
  struct GrooveCase {
    const char* what;
    const char* groove;
    std::optional<std::uint32_t> expect;  // none: drawn
  } grooves[] = {
      {"true is groove 1", "true", 1},
      {"false is groove 0", "false", 0},
      {"two", "2", 2},
      {"float equal to 1", "1.0", 1},
      {"2.5 is drawn", "2.5", std::nullopt},
      {"a text is drawn", "\"2\"", std::nullopt},
      {"3 is drawn", "3", std::nullopt},
  };
  for (const auto& g : grooves)
    for (std::uint64_t seed : {1ull, 2ull, 3ull, 99ull}) {
      auto s = co::compose(req(std::string(R"({"key":"C","groove":)") + g.groove + "}"), seed, 30);
      EXPECT_EQ(s.meta.groove, g.expect.value_or(static_cast<std::uint32_t>(first_below3(seed))))
          << g.what;
    }

  // Tempo: secs chosen so that the length fit keeps the requested tempo.
  struct BpmCase {
    const char* what;
    Json bpm;
    double secs;
    double expect;
  } bpms[] = {
      {"text with spaces", Json(" 96 "), 63, 96},
      {"not a number keeps the midpoint", Json("fast"), 63, 124},
      {"absent keeps the midpoint", Json(), 63, 124},
      {"300 is clamped to 190", Json(300), 27, 190},
      {"NaN gives 50", Json(std::numeric_limits<double>::quiet_NaN()), 51, 50},
      {"true is 1, clamped to 50", Json(true), 51, 50},
  };
  for (const auto& b : bpms) {
    Json r = Json::object({{"style", "电子流行"}, {"ending", "硬收"}, {"key", "C"}});
    if (!b.bpm.is_null()) r["bpm"] = b.bpm;
    EXPECT_DOUBLE_EQ(co::compose(r, 5, b.secs).meta.bpm, b.expect) << b.what;
  }

  // Key: the missing key is drawn and warned.
  auto drawn = co::compose(req(R"({"style":"lo-fi","groove":0})"), 7, 30);
  EXPECT_EQ(drawn.warnings.front(), "没写 key");
  auto blank = co::compose(req(R"({"style":"lo-fi","groove":0,"key":"  "})"), 7, 30);
  EXPECT_EQ(blank.warnings.front(), "没写 key");
  auto given = co::compose(req(R"({"style":"lo-fi","key":"1=D","mode":"dorian"})"), 7, 30);
  EXPECT_FALSE(has(given.warnings, "没写 key"));
  EXPECT_EQ(given.meta.key, 2);
  EXPECT_EQ(given.meta.tonic, 4);
  EXPECT_EQ(given.meta.mode, "dorian");
  auto am = co::compose(req(R"({"style":"trap","key":"Am"})"), 7, 30);
  EXPECT_EQ(am.meta.key, 0);
  EXPECT_EQ(am.meta.tonic, 9);
  EXPECT_EQ(am.meta.mode, "minor");
}

TEST(ComposePlan, MoodEndingAndGenreSettings) {
  struct Case {
    const char* what;
    const char* request;
    std::string mood, ending;
    double tail;
  } cases[] = {
      {"sad word inside a text", R"({"mood":"有点伤感的夜晚"})", "sad", "渐慢", 4},
      {"english word matches nothing", R"({"mood":"sad"})", "bright", "渐慢", 4},
      {"epic word", R"({"mood":"热血","ending":"淡出"})", "epic", "淡出", 0},
      {"earlier row wins", R"({"mood":"紧张又孤独"})", "sad", "渐慢", 4},
      {"unknown ending keeps the genre's first", R"({"ending":"突然停"})", "bright", "渐慢", 4},
      {"ending is a text only", R"({"ending":["硬收"]})", "bright", "渐慢", 4},
      {"gong ending", R"({"ending":"一锤锣"})", "bright", "一锤锣", 4},
  };
  for (const auto& c : cases) {
    auto s = co::compose(req(c.request), 11, 40);
    EXPECT_EQ(s.meta.mood, c.mood) << c.what;
    EXPECT_EQ(s.meta.ending, c.ending) << c.what;
    EXPECT_EQ(s.meta.tail, c.tail) << c.what;
    EXPECT_EQ(s.meta.genre, "流行抒情") << c.what;
  }
  auto lofi = co::compose(req(R"({"style":"lofi"})"), 1, 30);
  EXPECT_EQ(lofi.meta.reverb, "room");
  EXPECT_DOUBLE_EQ(lofi.meta.swing, 0.12);
  EXPECT_DOUBLE_EQ(lofi.meta.lowpass, 8000);
  EXPECT_EQ(lofi.analysis["texture"], Json("vinyl"));
  EXPECT_TRUE(co::compose(req("{}"), 1, 30).analysis["texture"].is_null());
}

TEST(ComposePlan, InstrumentAssignment) {
  struct Case {
    const char* what;
    const char* request;
    std::map<std::string, std::string> parts;  // the parts to check
    std::vector<std::string> warnings;         // warnings that must appear
  } cases[] = {
      {"a text is read character by character",
       R"({"instruments":"古筝"})",
       {{"comp", "piano"}},
       {"不认识的乐器：古", "不认识的乐器：筝"}},
      {"a list element is one name", R"({"instruments":["古筝"]})", {{"comp", "guzheng"}}, {}},
      {"lead alias", R"({"lead":"二胡"})", {{"lead", "erhu"}}, {}},
      {"unknown lead", R"({"lead":"口琴"})", {{"lead", "piano"}}, {"不认识的乐器：口琴"}},
      {"bass words", R"({"instruments":["合成贝斯"]})", {{"bass", "sub"}}, {}},
      {"upright bass word",
       R"({"style":"trap","instruments":["低音提琴"]})",
       {{"bass", "upright"}},
       {}},
      {"object keys in byte order",
       R"({"instruments":{"弦乐":1,"八音盒":0}})",
       {{"arp", "piano"}, {"counter", "music_box"}, {"pad", "strings"}},
       {}},
      {"arpeggio genres place on arp",
       R"({"style":"trap","instruments":["八音盒"]})",
       {{"arp", "music_box"}},
       {}},
      {"instrument equal to the lead is ignored",
       R"({"lead":"钢琴","instruments":["钢琴"]})",
       {{"comp", "piano"}, {"lead", "piano"}},
       {}},
      {"percussion words add nothing to parts",
       R"({"instruments":["鼓","手鼓","kick","gong"]})",
       {{"comp", "piano"}},
       {}},
  };
  for (const auto& c : cases) {
    auto s = co::compose(req(c.request), 2, 30);
    for (const auto& [part, inst] : c.parts)
      EXPECT_EQ(s.meta.parts[part], inst) << c.what << " " << part;
    for (const auto& w : c.warnings) EXPECT_TRUE(has(s.warnings, w)) << c.what << " " << w;
    EXPECT_EQ(s.meta.parts.size(), 6u);
  }
}

TEST(ComposePlan, ChordsIntoAndKeyChanges) {
  auto s =
      co::compose(req(R"({"style":"流行抒情","key":"C","bpm":120,"ending":"混响尾音","sections":[
      {"name":"A","bars":2,"chords":"C-G Am"},
      {"name":"B","bars":2,"chords":"xyz","into":["鼓加花:2","飞起来",3]},
      {"name":"C","bars":2,"key_change":2,"into":"镲"},
      {"name":"D","bars":2,"key_change":"x","into":["升调:1.7"]},
      {"name":"E","bars":2,"into":true}]})"),
                  1, 25);
  ASSERT_EQ(bars_of(s), (std::vector<std::uint32_t>{2, 2, 2, 2, 2}));
  EXPECT_TRUE(has(s.warnings, "B：和弦认不出「xyz」"));
  EXPECT_TRUE(has(s.warnings, "B：不认识的过渡「飞起来」"));
  EXPECT_TRUE(has(s.warnings, "B：不认识的过渡「3」"));
  const auto& chord_at = s.analysis["chord_at"];
  // Section A: C and G share bar 1; A minor fills bar 2.
  EXPECT_EQ(chord_at[0][1], Json(0.0));
  EXPECT_EQ(chord_at[0][2], Json(0));
  EXPECT_EQ(chord_at[1][1], Json(2.0));
  EXPECT_EQ(chord_at[1][2], Json(7));
  EXPECT_EQ(chord_at[2][2], Json(9));
  const auto& secs = s.analysis["secs"];
  EXPECT_EQ(secs[1]["trs"], Json::array({"鼓加花"}));
  EXPECT_EQ(secs[2]["trs"], Json::array({"镲"}));
  EXPECT_EQ(secs[3]["trs"], Json::array({"升调"}));
  EXPECT_EQ(secs[4]["trs"], Json::array());
  EXPECT_EQ(s.sections[3].transitions, (std::vector<std::string>{"升调"}));
  // The final lead note sits on the tonic, raised by the accumulated key
  // changes: +2 in C, +1 (升调:1.7 truncated) in D, kept in E.
  double final_lead = 0;
  for (const auto& e : s.events)
    if (e.part == "lead" && e.time == s.total_beats) final_lead = *e.pitch;
  EXPECT_EQ(final_lead, 72 + 3);
}

}  // namespace
