// The composer's small vocabularies: random stream, transitions, drums,
// step grids and melody references.
#include <gtest/gtest.h>

#include "kavro_music/compose.h"

namespace co = kavro_music::compose;
using Json = kavro_base::json::Value;

namespace {

// The draws share one generator, so each expected value depends on the calls before it: below(7)
// continues from the state that two next() calls leave. The fraction is compared exactly, without
// tolerance, because any drift here would change composed scores.
TEST(ComposeRng, SplitMixStreamFromTheSeed) {
  co::Rng r(0);
  EXPECT_EQ(r.next(), 0x7e564152471687a0ull);
  EXPECT_EQ(r.next(), 0x81fbca4f2b0af040ull);
  EXPECT_EQ(r.below(7), 6u);
  co::Rng u(12345);
  EXPECT_EQ(u.uniform(), 0.028297276389979364);
}

TEST(ComposeTransitions, ParseItems) {
  struct Case {
    const char* what;
    Json item;
    // The name and its length; nullopt means that the item is not a transition at all, which
    // differs from a known name with an unreadable length.
    std::optional<co::Tr> out;
  } cases[] = {
      {"name alone takes the default length", Json("鼓加花"), co::Tr{"鼓加花", 1}},
      {"ascii colon", Json("军鼓加速:4"), co::Tr{"军鼓加速", 4}},
      {"full-width colon", Json("军鼓加速：4"), co::Tr{"军鼓加速", 4}},
      {"spaces around name, colon and number", Json(" 升调 : 2 "), co::Tr{"升调", 2}},
      {"length clamped to 8", Json("留白:12"), co::Tr{"留白", 8}},
      {"negative length gives 0", Json("留白:-3"), co::Tr{"留白", 0}},
      {"unreadable length keeps the default", Json("抽鼓:abc"), co::Tr{"抽鼓", 4}},
      {"trailing colon keeps the default", Json("下落:"), co::Tr{"下落", 1}},
      {"fractional length", Json("刮奏:1.5"), co::Tr{"刮奏", 1.5}},
      {"NaN length gives 0", Json("刮奏:nan"), co::Tr{"刮奏", 0}},
      {"near variant of a name", Json("鼓加花花"), std::nullopt},
      {"one character changed", Json("鼓加华"), std::nullopt},
      {"number item", Json(3), std::nullopt},
      {"null item", Json(), std::nullopt},
  };
  // Lengths end up between 0 and 8: 12 becomes 8 and -3 becomes 0. Without a readable number the
  // name's own default applies, 1 for 鼓加花 and 4 for 抽鼓. The text "nan" does read as a number, so
  // it gives 0 and not the default.
  for (const auto& c : cases) EXPECT_EQ(co::parse_tr(c.item), c.out) << c.what;
}

TEST(ComposeTransitions, TableLookups) {
  EXPECT_EQ(co::tier("冲击"), 3u);
  EXPECT_EQ(co::tier("留白"), 2u);
  EXPECT_EQ(co::tier("鼓加花"), 1u);
  // An unknown name gives an empty optional, not a lowest tier.
  EXPECT_EQ(co::tier("drum fill"), std::nullopt);
  // Fatal on null, because the next line dereferences the result.
  ASSERT_NE(co::transition("军鼓加速"), nullptr);
  EXPECT_EQ(co::transition("军鼓加速")->unit, "bar");
  EXPECT_EQ(co::transition("升调")->unit, "semi");
  // The beginning of 鼓加花 must not match: names are compared whole.
  EXPECT_EQ(co::transition("鼓加"), nullptr);
}

TEST(ComposeDrums, DrumWords) {
  struct Case {
    const char* what;
    std::string word;
    co::DrumWord kind;
    // Filled for named drums; general and none leave it empty.
    std::string name;
  } cases[] = {
      {"hand drum", "手鼓", co::DrumWord::named, "frame"},
      {"triangle", "三角铁", co::DrumWord::named, "triangle"},
      {"general drum word", "鼓", co::DrumWord::general, ""},
      {"drum kit word", "架子鼓", co::DrumWord::general, ""},
      {"english names are not drum words", "shaker", co::DrumWord::none, ""},
      {"other text", "钢琴", co::DrumWord::none, ""},
  };
  for (const auto& c : cases) {
    auto d = co::drum_name(c.word);
    EXPECT_EQ(d.kind, c.kind) << c.what;
    EXPECT_EQ(d.name, c.name) << c.what;
  }
  // Bars are separated by |. The gong's pattern spans four bars and the cymbal's two, each with a
  // single hit on the first step, while the tambourine repeats a one-bar pattern.
  EXPECT_EQ(co::extra_drum("china_gong"),
            "x...............|................|................|................");
  EXPECT_EQ(co::extra_drum("cymbal"), "x...............|................");
  EXPECT_EQ(co::extra_drum("tambourine"), "....x.......x...");
  // The basic kit pieces have no extra pattern, so the result is an empty optional.
  EXPECT_FALSE(co::extra_drum("kick"));
  EXPECT_FALSE(co::extra_drum("hat"));
}

TEST(ComposeDrums, Grid16) {
  struct Case {
    const char* what;
    std::string bar;
    std::u32string out;
  } cases[] = {
      {"sixteen steps unchanged", "x.x.x.x.x.x.x.xx", U"x.x.x.x.x.x.x.xx"},
      {"twelve steps padded", "x..x..x..x..", U"x..x..x..x......"},
      {"four steps on the beats", "x.xo", U"x.......x...o..."},
      {"eight steps on eighths", "x..x..x.", U"x.....x.....x..."},
      {"empty bar", "", U"................"},
      {"twenty steps cut", "xxxxxxxxxxxxxxxx....", U"xxxxxxxxxxxxxxxx"},
      {"characters counted as scalar values", "x鼓x鼓", U"x...鼓...x...鼓..."},
  };
  // Four steps are spread four apart, so x.xo puts its hits on steps 0, 8 and 12; eight steps are
  // spread two apart. Twelve are not stretched but padded at the end, and more than sixteen are
  // cut. The last case has four characters but eight UTF-8 bytes, so counting bytes would wrongly
  // treat it as eight steps.
  for (const auto& c : cases) EXPECT_EQ(co::grid16(c.bar), c.out) << c.what;
}

TEST(ComposeMelody, ReferencesAndDepth) {
  // The label 副歌 stands twice on purpose: the first entry must win. Its 5 gives pitch 67 in key 0,
  // where the later entry's 1 would give another pitch.
  co::MelodySources sources = {
      {"主歌", Json::object({{"melody", "1 2 3 4 5 6 7 1'"}})},
      {"副歌", Json::object({{"melody", "5 - - - - - - -"}})},
      {"A", Json::object({{"melody", "同:B"}})},
      {"B", Json::object({{"melody", "同:A"}})},
      {"空", Json::object()},
      {"副歌", Json::object({{"melody", "1 - - - - - - -"}})},
  };
  co::Sc sc;
  sc.key = 0;
  using N = std::vector<kavro_music::theory::Note>;
  struct Case {
    const char* what;
    std::string text;
    N notes;
    std::vector<std::string> warnings;
  } cases[] = {
      {"full-width reference an octave up", "同：副歌 高八度", N{{0, 79, 4}}, {}},
      {"ascii reference an octave down", "同:副歌 低八度", N{{0, 55, 4}}, {}},
      {"plain reference", "  同:副歌  ", N{{0, 67, 4}}, {}},
      {"reference to a section without melody", "同:空", N{}, {"「空」引用的段没有旋律"}},
      {"reference to an unknown label", "同:尾声", N{}, {"「尾声」引用的段没有旋律"}},
      {"reference marker alone is jianpu", "同:", N{}, {}},
      {"reference marker and blanks is jianpu", "同:   ", N{}, {}},
  };
  for (const auto& c : cases) {
    // One Sc serves all cases and mel_of adds to its lists, so they are emptied before each call.
    sc.warnings.clear();
    sc.notes.clear();
    EXPECT_EQ(co::mel_of(c.text, 0, sources, sc), c.notes) << c.what;
    // A reference that finds no melody gives no notes and a warning naming the label. The two
    // cases with a bare marker give no warning: they are read as jianpu, and what the parser says
    // goes to sc.notes, which this loop does not compare.
    EXPECT_EQ(sc.warnings, c.warnings) << c.what;
  }
  // Two sections referencing each other stop after three levels: the
  // innermost reference text goes to the jianpu parser, whose messages are
  // dropped below depth 0.
  sc.warnings.clear();
  // The cases above leave parser messages here, which would hide whether the circular reference
  // adds its own.
  sc.notes.clear();
  EXPECT_TRUE(co::mel_of("同:A", 0, sources, sc).empty());
  EXPECT_TRUE(sc.warnings.empty());
  EXPECT_TRUE(sc.notes.empty());
  // At depth 0 the parser's messages reach the score's notes.
  EXPECT_TRUE(co::mel_of("同:", 0, sources, sc).empty());
  // The text is taken as one bar holding one cell, and that cell cannot be read, hence two
  // messages in this order.
  EXPECT_EQ(sc.notes, (std::vector<std::string>{"第 1 小节 1 格", "认不出「同:」"}));
}

// An existing name gets its new value in place, so hat stays second; a new name goes to the end.
// List order is therefore part of the result.
TEST(ComposeMisc, OsetAndSectionKinds) {
  std::vector<std::pair<std::string, std::string>> list = {{"kick", "a"}, {"hat", "b"}};
  co::oset(list, "hat", "c");
  co::oset(list, "snare", "d");
  EXPECT_EQ(list, (std::vector<std::pair<std::string, std::string>>{
                      {"kick", "a"}, {"hat", "c"}, {"snare", "d"}}));
  struct Case {
    std::string label, kind;
  } cases[] = {{"前奏", "intro"},   {"引子", "intro"},  {"预副歌", "build"}, {"导歌", "build"},
               {"副歌", "chorus"},  {"高潮", "chorus"}, {"桥段", "break"},   {"结尾", "outro"},
               {"chorus", "verse"}, {"主歌", "verse"}};
  // 预副歌 contains 副歌 but must come out as build, so a search for the chorus word may not decide
  // first. The English label chorus is not recognised and falls back to verse, as 主歌 does.
  for (const auto& c : cases)
    EXPECT_EQ(co::new_sec(c.label, Json::object(), 1, 3).kind, c.kind) << c.label;
}

}  // namespace
