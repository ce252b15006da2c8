// Every genre with every groove composes soundly, the same request always
// gives the same score, and three fixed requests match their stored scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "kavro_music/compose.h"
#include "kavro_music/genres.h"

namespace co = kavro_music::compose;
using Json = kavro_base::json::Value;
using kavro_music::score::Score;

namespace {

// Gives the member names as a set, so a comparison ignores their order and still fails on an extra
// name as well as a missing one. A value that is not an object gives the empty set, which then
// fails against the expected names.
std::set<std::string> keys_of(const Json& v) {
  std::set<std::string> out;
  if (const auto* o = v.as_object())
    for (const auto& m : *o) out.insert(m.name);
  return out;
}

// A request whose sections name every transition and vary energy, feel and
// layers, so that every figure is played in every genre.
Json rich_request(const std::string& genre, std::uint32_t groove) {
  // The text holds seven sections, the number the sweep below expects back; adding or removing one
  // here means changing that check too.
  auto v = kavro_base::json::parse(R"({
    "mood": "温暖", "instruments": ["钢琴", "古筝", "八音盒", "三角铁", "手鼓", "gong", "合唱"],
    "sections": [
      {"name": "前奏", "bars": 2, "energy": 1},
      {"name": "主歌", "bars": 4, "energy": 3, "into": ["鼓加花", "弱起", "上行低音", "刮奏"], "melody": "1 2 3 5 - - 6 5 | 3 - - 2 1 - - -"},
      {"name": "预副歌", "bars": 2, "energy": 4, "into": ["军鼓加速", "白噪声上扬", "音高上扬", "去低频"], "feel": "double_time"},
      {"name": "副歌", "bars": 4, "energy": 5, "into": ["滤波扫频", "定音鼓滚奏", "弦乐渐强", "冲击", "铜管", "镲"], "counter": "auto"},
      {"name": "间奏", "bars": 2, "energy": 2, "into": ["留白", "抽鼓", "反向镲", "下落"], "feel": "half_time", "bass": "1, - 5, - 1 - 5, -"},
      {"name": "副歌", "bars": 4, "energy": 5, "into": ["锣鼓催场", "磁带停止", "升调:2"], "melody": "同:副歌 高八度", "counter": "5 - 3 - 1 - - -"},
      {"name": "尾声", "bars": 2, "energy": 2, "layers": ["pad", "lead"], "melody": "同:主歌"}
    ]})");
  // EXPECT, because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_TRUE(v.ok());
  Json r = v.value();
  // The text leaves out style and groove; filling them in here lets one text serve each genre and
  // groove.
  r["style"] = genre;
  r["groove"] = groove;
  return r;
}

// Checks one score; what names the request in the failure messages. It returns void because ASSERT
// needs that, and a fatal failure leaves just this function: the calling test goes on to its next
// check.
void check_score(const Score& s, const std::string& what) {
  EXPECT_EQ(keys_of(s.analysis), (std::set<std::string>{"chord_at", "parsed", "secs", "texture"}))
      << what;
  // Must be an array before the loop below takes its entries by index.
  ASSERT_TRUE(s.analysis["secs"].is_array()) << what;
  EXPECT_EQ(s.analysis["secs"].size(), s.sections.size()) << what;
  for (std::size_t i = 0; i < s.analysis["secs"].size(); ++i)
    EXPECT_EQ(keys_of(s.analysis["secs"][i]),
              (std::set<std::string>{"name", "kind", "b0", "energy", "trs"}))
        << what;
  EXPECT_TRUE(s.analysis["chord_at"].is_array()) << what;
  EXPECT_TRUE(s.analysis["parsed"].is_object()) << what;
  // An event may start in the tail after the last beat. The bound is on start times, so a note
  // that begins before the end may ring past it.
  const double end = s.total_beats + s.meta.tail;
  EXPECT_GT(s.total_beats, 0) << what;
  for (const auto& e : s.events) {
    ASSERT_TRUE(e.time >= 0 && e.time <= end) << what << ": " << e.part << " at " << e.time;
    // A NaN duration already fails the comparison with 0; isfinite is there to reject infinity.
    ASSERT_TRUE(e.duration > 0 && std::isfinite(e.duration)) << what << ": " << e.part;
    ASSERT_TRUE(e.velocity > 0 && e.velocity <= 1.0) << what << ": " << e.part << " " << e.velocity;
    // Events without a pitch skip this check; the others must fit the MIDI note range.
    if (e.pitch) {
      ASSERT_TRUE(*e.pitch >= 0 && *e.pitch <= 127) << what << ": " << e.part << " " << *e.pitch;
    }
  }
  for (const auto& a : s.autos) {
    // A start equal to the end passes, so an instant change is allowed.
    ASSERT_TRUE(a.start <= a.end && a.start >= 0) << what << ": " << a.name;
  }
  ASSERT_FALSE(s.events.empty()) << what;
}

TEST(ComposeSweep, EveryGenreGrooveAndSeed) {
  for (const auto& g : kavro_music::genres::GENRES())
    for (std::uint32_t groove = 0; groove < 3; ++groove)
      for (std::uint64_t seed : {1ull, 7ull, 42ull, 1234567ull, 0xFFFFFFFFFFFFFFFFull}) {
        // A failure message must say which genre, groove and seed to repeat, as all combinations
        // run inside one test.
        auto what = g.name + " groove " + std::to_string(groove) + " seed " + std::to_string(seed);
        Json plain = Json::object({{"style", g.name}, {"groove", groove}});
        auto a = co::compose(plain, seed, 60);
        // The style was the genre's exact name, so the lookup must lead back to that genre and not
        // to an alias match or the default.
        EXPECT_EQ(a.meta.genre, g.name) << what;
        EXPECT_EQ(a.meta.groove, groove) << what;
        check_score(a, what + " (plain)");
        auto b = co::compose(rich_request(g.name, groove), seed, 60);
        check_score(b, what + " (rich)");
        EXPECT_EQ(b.sections.size(), 7u) << what;
      }
}

// Requests and lengths of every odd kind compose a sound piece of at least
// six bars and at most the longest length.
TEST(ComposeSweep, OddRequestsAndLengths) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    const char* request;
    double secs;
  } cases[] = {
      {"a list as request", "[]", 30},
      {"a text as request", R"("lo-fi")", 30},
      {"null request", "null", 30},
      {"length not a number", "{}", nan},
      {"negative length", "{}", -50},
      {"infinite length", "{}", inf},
      {"largest length", "{}", 1e308},
      {"numbers out of every range",
       R"({"bpm":"inf","groove":1e300,"key":"1=","mode":[],"style":{"a":[1,{"b":null}]},
          "sections":[{"bars":1e308,"energy":-1e308,"key_change":1e308},
                      {"bars":"nan","energy":"-inf","key_change":"nan"}]})",
       60},
      {"melodies referring to themselves",
       R"({"sections":[{"name":"A","melody":"同:A"},{"name":"B","melody":"同：B 高八度"}]})", 60},
      {"empty and overlong grids, key changes as object keys",
       R"({"sections":[{"drums":{"kick":"","hat":"|||","snare":"xxxxxxxxxxxxxxxxxxxxxxxxxxx"},
                       "into":{"升调:-9":1,"升调:3":2}}]})",
       60},
  };
  for (const auto& c : cases) {
    auto request = kavro_base::json::parse(c.request);
    // The requests are odd in content but valid JSON, so a parse failure is a mistake in the table
    // and stops the test before value() is used.
    ASSERT_TRUE(request.ok()) << c.what;
    auto s = co::compose(request.value(), 1, c.secs);
    check_score(s, c.what);
    EXPECT_GE(s.total_beats, 24) << c.what;
    // Seconds times beats per minute over 240 gives bars of four beats: 60 seconds at 120 make 30
    // bars, or 120 beats. Here the tempo is 190 * 1.06 = 201.4, and ceil leaves room for rounding
    // up to a whole bar.
    EXPECT_LE(s.total_beats, 4 * std::ceil(co::MAX_SECS * 190 * 1.06 / 240)) << c.what;
  }
}

TEST(ComposeSweep, SameRequestSameScore) {
  auto r = rich_request("国风流行", 1);
  auto a = co::compose(r, 99, 45).to_json();
  auto b = co::compose(r, 99, 45).to_json();
  EXPECT_EQ(a, b);
  // A neighbouring seed must change the score; without this check, a composer that ignored its
  // seed would pass the comparison above.
  EXPECT_NE(a, co::compose(r, 100, 45).to_json());
}

// One stored score and the exact call that makes it. Changing the request, seed or length of a
// case means rewriting its file.
struct Golden {
  const char* file;
  const char* request;
  std::uint64_t seed;
  double secs;
};

// Set KAVRO_UPDATE_GOLDEN=1 to rewrite the stored scores after a deliberate
// change of the composer's output.
TEST(ComposeSweep, GoldenScores) {
  const Golden cases[] = {
      {"compose_default.json", R"({})", 20240601, 30},
      {"compose_lofi_written.json",
       R"({"style":"lo-fi 学习","key":"1=F","bpm":84,"mood":"温暖","ending":"淡出","sections":[
         {"name":"前奏","bars":2,"energy":2},
         {"name":"主歌","bars":4,"energy":3,"melody":"3 - 5 - 6 - 5 3 | 2 - - - 0 0 1 2","into":["弱起"]},
         {"name":"副歌","bars":4,"energy":4,"chords":"IVmaj7 iii7 | vi7 V","counter":"auto"},
         {"name":"尾声","bars":2,"energy":2,"melody":"同:主歌 低八度"}]})",
       7, 40},
      {"compose_guofeng_rich.json",
       R"({"style":"国风","groove":1,"key":"E","mode":"羽","instruments":["琵琶","笛子","锣"],"ending":"一锤锣","sections":[
         {"name":"引子","bars":2,"energy":1},
         {"name":"主歌","bars":4,"energy":3,"into":["刮奏"]},
         {"name":"副歌","bars":4,"energy":5,"into":["锣鼓催场:1"],"key_change":2},
         {"name":"结尾","bars":2,"energy":2}]})",
       0xDEADBEEFull, 50},
  };
  // Tests just whether the variable exists, so even the value 0 turns rewriting on.
  const bool update = std::getenv("KAVRO_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    auto request = kavro_base::json::parse(c.request);
    ASSERT_TRUE(request.ok()) << c.file;
    // The final newline is part of the text both when writing and when comparing, so the stored
    // file must end with it.
    auto text = co::compose(request.value(), c.seed, c.secs).to_json() + "\n";
    const std::string path = std::string(KAVRO_SOURCE_DIR) + "/src/music/tests/data/" + c.file;
    if (update) {
      // Binary mode on both sides keeps line ends from being translated, which would break the
      // byte comparison. The temporary stream closes at the end of the statement, and nothing is
      // compared in this mode.
      std::ofstream(path, std::ios::binary) << text;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    // Stops the whole test at the first missing file, so later cases are not reached.
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream stored;
    stored << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole scores, as EXPECT_EQ
    // would.
    EXPECT_TRUE(stored.str() == text) << c.file << " differs from the composed score";
  }
}

}  // namespace
