/*
 * Checks the music theory helpers against hand-worked tables: text goes in as mode names, keys,
 * chord symbols or number notation, and exact pitch classes, intervals, bars and notes must come
 * out. Later tests build on the earlier helpers, since chord qualities feed the voicing test and
 * parsed progressions supply the bars a melody is fitted to. Fallback results are checked as
 * closely as normal ones. The tests share no state, so they can run in any order.
 */
#include "kavro_music/theory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace th = kavro_music::theory;

namespace {

// Copies the intervals into a vector, so that they compare directly with the expected vector of a
// table row.
std::vector<std::int32_t> ivs(const th::Chord& c) {
  return {c.intervals.begin(), c.intervals.end()};
}

// Surrounding blanks are trimmed but case is significant, and text that matches no name falls back
// to "major" instead of failing.
TEST(Theory, ModeOfReadsAliasesAndCanonicalNamesExactly) {
  struct Case {
    const char* what;
    std::string text;
    std::string mode;
  } cases[] = {
      {"natural minor alias", "自然小调", "minor"},
      {"pentatonic is gong", "pentatonic", "宫"},
      {"capitalised name is unknown", "Dorian", "major"},
      {"empty text", "", "major"},
      {"trimmed canonical", "  dorian\t", "dorian"},
      {"chinese mode alias", "羽调", "羽"},
      {"upper-case minor", "MINOR", "major"},
  };
  for (const auto& c : cases) EXPECT_EQ(th::mode_of(c.text), c.mode) << c.what;
}

TEST(Theory, ModeInfoOfPentatonicAndUnknown) {
  auto yu = th::mode_info("羽");
  // The tonic counts from 0 while the degrees count from 1, so tonic 5 means degree 6, the note
  // this mode rests on.
  EXPECT_EQ(yu.tonic, 5u);
  EXPECT_EQ(std::vector<std::uint32_t>(yu.degrees.begin(), yu.degrees.end()),
            (std::vector<std::uint32_t>{1, 2, 3, 5, 6}));
  auto other = th::mode_info("nothing");
  EXPECT_EQ(other.tonic, 0u);
  EXPECT_EQ(other.degrees.size(), 7u);
}

// A key written "1=X" names do itself, so the mode has no effect. Any other key names the tonic,
// and do lies below it by the mode's distance: E under yu is 4 - 9 = -5, which wraps to 7. An
// unreadable tonic counts as C before that shift, so "c" under minor gives 0 - 9 = -9, wrapped to
// 3, whereas an unreadable "1=H" stays 0.
TEST(Theory, DoPitchClassOfKeys) {
  struct Case {
    const char* what;
    std::string key, mode;
    std::int32_t pc;
  } cases[] = {
      {"jianpu key ignores the mode", "1=Eb", "minor", 3},
      {"jianpu key under major", "1=Eb", "major", 3},
      {"jianpu key without a note", "1=", "major", 0},
      {"jianpu key with an unknown note", "1=H", "minor", 0},
      {"lower-case is no note name (major)", "c", "major", 0},
      {"lower-case is no note name (minor)", "c", "minor", 3},
      {"Am under minor", "Am", "minor", 0},
      {"G under zhi", "G", "徵", 0},
      {"Bb under mixolydian", "Bb", "mixolydian", 3},
      {"A under minor", "A", "minor", 0},
      {"D under dorian", "D", "dorian", 0},
      {"E under yu", "E", "羽", 7},
      {"C#m reads two characters", "C#m", "major", 1},
      {"F#7 reads F sharp", "F#7", "major", 6},
      {"Bb major", " Bb major ", "major", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(th::do_pc(c.key, c.mode), c.pc) << c.what;
}

TEST(Theory, NoteNamesAndHead) {
  EXPECT_EQ(th::note("Db"), 1);
  EXPECT_EQ(th::note("A#"), 10);
  // Spellings are matched literally: E# and Cb are refused although they name real pitches, and so
  // is the Unicode sharp sign.
  for (auto bad : {"E#", "Cb", "c", "C♯", "", "CC"}) EXPECT_FALSE(th::note(bad)) << bad;
  EXPECT_EQ(th::head("ab", 5), "ab");
  // The length counts characters, not bytes: each of these takes three bytes in UTF-8, so a byte
  // count of 2 would split the first one.
  EXPECT_EQ(th::head("古筝琵琶", 2), "古筝");
  EXPECT_EQ(th::head("", 2), "");
}

TEST(Theory, QualitiesAreExact) {
  ASSERT_TRUE(th::qual("maj7"));
  ASSERT_TRUE(th::qual("M7"));
  EXPECT_TRUE(std::equal(th::qual("maj7")->begin(), th::qual("maj7")->end(),
                         th::qual("M7")->begin(), th::qual("M7")->end()));
  // "m7b5" is no quality here, yet the progression parser accepts "iim7b5", so it must not rely on
  // this lookup alone for that suffix.
  for (auto bad : {"min7", "Maj7", "m7b5", "M"}) EXPECT_FALSE(th::qual(bad)) << bad;
  auto m9 = *th::qual("m9");
  // The ninth stays 14 and is not folded into the octave as 2.
  EXPECT_EQ(std::vector<std::int32_t>(m9.begin(), m9.end()),
            (std::vector<std::int32_t>{0, 3, 7, 10, 14}));
}

// The root is a pitch class from 0 to 11 with do already added for numerals: IV with do at 2 gives
// 5 + 2 = 7. Letter chords ignore do, so Am stays 9 even with do at 7.
struct ChordExpect {
  std::int32_t root;
  std::vector<std::int32_t> intervals;
};

TEST(Theory, ProgressionSymbols) {
  struct Case {
    const char* what;
    std::string symbol;
    std::int32_t do_;
    ChordExpect chord;
  } cases[] = {
      {"minor seventh on degree 6", "vi7", 0, {9, {0, 3, 7, 10}}},
      {"major seventh on degree 4", "IVmaj7", 2, {7, {0, 4, 7, 11}}},
      {"minor ninth", "ii9", 0, {2, {0, 3, 7, 10, 14}}},
      {"dominant seventh", "I7", 0, {0, {0, 4, 7, 10}}},
      {"flat seven", "bVII", 0, {10, {0, 4, 7}}},
      {"sharp four", "#iv", 0, {6, {0, 3, 7}}},
      {"minor iv", "iv", 0, {5, {0, 3, 7}}},
      {"major II", "II", 0, {2, {0, 4, 7}}},
      {"mixed case is major", "Vi", 0, {9, {0, 4, 7}}},
      {"minor numeral with maj7 reads m7", "vimaj7", 0, {9, {0, 3, 7, 10}}},
      {"no minor sus quality", "iisus4", 0, {2, {0, 3, 7}}},
      {"major sus4", "Isus4", 0, {0, {0, 5, 7}}},
      {"diminished by o", "viio", 0, {11, {0, 3, 6}}},
      {"diminished on a major numeral", "VIIdim", 0, {11, {0, 3, 6}}},
      {"half diminished", "viiø", 0, {11, {0, 3, 6, 10}}},
      {"half diminished spelt out", "iim7b5", 0, {2, {0, 3, 6, 10}}},
      {"slash is ignored", "V7/ii", 0, {7, {0, 4, 7, 10}}},
      {"letter slash chord", "C/E", 5, {0, {0, 4, 7}}},
      {"letter minor", "Am", 7, {9, {0, 3, 7}}},
      {"letter two-character root", "F#m7", 0, {6, {0, 3, 7, 10}}},
      {"letter maj suffix is major", "Cmaj", 0, {0, {0, 4, 7}}},
      {"letter min7 is minor triad", "Dmin7", 0, {2, {0, 3, 7}}},
      {"letter other suffix is major", "G13", 0, {7, {0, 4, 7}}},
  };
  for (const auto& c : cases) {
    auto bars = th::progression(c.symbol, c.do_, 1);
    ASSERT_TRUE(bars) << c.what;
    ASSERT_EQ(bars->size(), 1u);
    ASSERT_EQ((*bars)[0].size(), 1u) << c.what;
    EXPECT_EQ((*bars)[0][0].root, c.chord.root) << c.what;
    EXPECT_EQ(ivs((*bars)[0][0]), c.chord.intervals) << c.what;
  }
  // Text without a single readable chord gives no value, which differs from the empty list
  // returned for zero bars.
  for (auto bad : {"iiii", "vv", "x", "", "b", "-"})
    EXPECT_FALSE(th::progression(bad, 0, 2)) << bad;
}

TEST(Theory, ProgressionBars) {
  auto roots = [](const th::Bars& bars) {
    std::vector<std::vector<std::int32_t>> out;
    for (const auto& bar : bars) {
      out.emplace_back();
      for (const auto& c : bar) out.back().push_back(c.root);
    }
    return out;
  };
  using R = std::vector<std::vector<std::int32_t>>;
  // Four chords asked to fill eight bars start again from the first.
  EXPECT_EQ(roots(*th::progression("I V vi IV", 0, 8)),
            (R{{0}, {7}, {9}, {5}, {0}, {7}, {9}, {5}}));
  // A hyphen puts two chords into one bar, while a space starts the next bar.
  EXPECT_EQ(roots(*th::progression("C-G Am F", 4, 3)), (R{{0, 7}, {9}, {5}}));
  EXPECT_EQ(*th::progression("I | V", 0, 4), *th::progression("I V", 0, 4));
  EXPECT_EQ(roots(*th::progression("I xyz V", 0, 3)), (R{{0}, {7}, {0}}));
  EXPECT_EQ(roots(*th::progression("I-xyz", 0, 1)), (R{{0}}));
  auto none = th::progression("I V", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Without a previous voicing the chord nearest the middle of the range wins: 52, 55, 60 averages
// about 55.7 against a centre of 56, while 48, 52, 55 averages about 51.7.
TEST(Theory, Voicing) {
  auto maj = *th::qual("");
  auto c = th::voice(0, maj, nullptr, 48, 64);
  EXPECT_EQ(c, (std::vector<std::int32_t>{52, 55, 60}));
  // With a previous voicing, closeness to it decides: from 52, 55, 60 the voices move by 2, 0 and
  // 1 semitones, where 55, 59, 62 would need 3, 4 and 2.
  EXPECT_EQ(th::voice(7, maj, &c, 48, 64), (std::vector<std::int32_t>{50, 55, 59}));
  // Four voices come back for a ninth chord: B flat, C, E and G, with the ninth itself (D) left
  // out.
  EXPECT_EQ(th::voice(0, *th::qual("9"), nullptr, 53, 70),
            (std::vector<std::int32_t>{58, 60, 64, 67}));
  std::vector<std::int32_t> empty;
  EXPECT_EQ(th::voice(0, maj, &empty, 48, 64), c) << "an empty previous voicing centres the chord";
  EXPECT_TRUE(th::voice(3, th::Intervals{}, nullptr, 53, 70).empty());
  // A range too narrow for any candidate falls back to the root at 60 + root.
  EXPECT_EQ(th::voice(2, maj, nullptr, 60, 60), (std::vector<std::int32_t>{62, 66, 69}));
}

// A bar has eight cells of half a beat, and a note is its start, pitch and length in beats. A hold
// lengthens the sounding note, even across a bar line, but stays silent after a rest or an
// unreadable cell. Blank bars take no time and get no number. Short bars are padded with holds: in
// "x 1" the note starts at 0.5 and lasts 3.5 beats, up to the bar's end.
TEST(Theory, ParseGrid) {
  using N = std::vector<th::Note>;
  using M = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    N notes;
    M messages;
  } cases[] = {
      {"scale run", "1 2 3 4 5 6 7 1'",
       N{{0, 60, 0.5},
         {0.5, 62, 0.5},
         {1, 64, 0.5},
         {1.5, 65, 0.5},
         {2, 67, 0.5},
         {2.5, 69, 0.5},
         {3, 71, 0.5},
         {3.5, 72, 0.5}},
       M{}},
      {"holds and rests", "5 - - - 0 0 3 -", N{{0, 67, 2}, {3, 64, 1}}, M{}},
      {"hold at start and after rest", "- 1 0 - 2 - - -", N{{0.5, 60, 0.5}, {2, 62, 2}}, M{}},
      {"short bar padded with holds", "1 2 3 4 5 6",
       N{{0, 60, 0.5}, {0.5, 62, 0.5}, {1, 64, 0.5}, {1.5, 65, 0.5}, {2, 67, 0.5}, {2.5, 69, 1.5}},
       M{"第 1 小节 6 格"}},
      {"long bar cut", "1 1 1 1 1 1 1 1 5 5 | 2 - - - - - - -",
       N{{0, 60, 0.5},
         {0.5, 60, 0.5},
         {1, 60, 0.5},
         {1.5, 60, 0.5},
         {2, 60, 0.5},
         {2.5, 60, 0.5},
         {3, 60, 0.5},
         {3.5, 60, 0.5},
         {4, 62, 4}},
       M{"第 1 小节 10 格"}},
      {"blank bars are skipped", "1 - - - - - - - |   | 2 - - - - - - -", N{{0, 60, 4}, {4, 62, 4}},
       M{}},
      {"held across a bar line", "0 0 0 0 0 0 1 - | - - 0 0 0 0 0 0", N{{3, 60, 2}}, M{}},
      {"unreadable cells are rests", "8 x a # 1_ 1. 0 #0", N{},
       M{"认不出「8」", "认不出「x」", "认不出「a」", "认不出「#」", "认不出「1_」",
         "认不出「1.」"}},
      {"every cell-count message before any unreadable cell", "x 1 | 2 y - - - - - - - | 3",
       N{{0.5, 60, 3.5}, {4, 62, 0.5}, {8, 64, 4}},
       M{"第 1 小节 2 格", "第 2 小节 9 格", "第 3 小节 1 格", "认不出「x」", "认不出「y」"}},
      {"octave signs, accidentals and dots", "1' 1'' 1, b3 #4 5· 6’ 0'",
       N{{0, 72, 0.5},
         {0.5, 84, 0.5},
         {1, 48, 0.5},
         {1.5, 63, 0.5},
         {2, 66, 0.5},
         {2.5, 67, 0.5},
         {3, 81, 0.5}},
       M{}},
  };
  for (const auto& c : cases) {
    auto g = th::parse_grid(c.text, 0, 8);
    EXPECT_EQ(g.notes, c.notes) << c.what;
    // Order matters in this comparison: cell-count messages come first, then the unreadable cells.
    EXPECT_EQ(g.messages, c.messages) << c.what;
  }
  auto d = th::parse_grid("1 - - - - - - -", 2, 8);
  ASSERT_EQ(d.notes.size(), 1u);
  EXPECT_EQ(d.notes[0].pitch, 62) << "degree 1 sits on do";
}

// Notes outside the scale move to the nearest scale note, the lower one on a tie. Long notes on
// beats 1 and 3 must also be chord tones: D (62) is two semitones from both C and E, so it drops
// to 60. In the last case beat 6 lies past the single bar, which serves again; its second half is
// V, so 60 moves to B at 59.
TEST(Theory, FitMelody) {
  th::ScaleSet major{}, gong{};
  for (auto d : {0, 2, 4, 5, 7, 9, 11}) major[d] = true;
  for (auto d : {0, 2, 4, 7, 9}) gong[d] = true;
  auto c_major = *th::progression("I", 0, 1);
  auto two_chords = *th::progression("I-V", 0, 1);
  struct Case {
    const char* what;
    th::ScaleSet scale;
    // Points at the progressions built above, which must outlive the table.
    const th::Bars* bars;
    th::Note in;
    std::int32_t out;
  } cases[] = {
      {"scale note off the beat stays", major, &c_major, {0.5, 62, 2}, 62},
      {"F moves to E in the pentatonic scale", gong, &c_major, {0.5, 65, 0.5}, 64},
      {"C sharp moves down to C on a tie", major, &c_major, {0.5, 61, 0.5}, 60},
      {"long D on beat 1 moves to C", major, &c_major, {0, 62, 2}, 60},
      {"short D on beat 1 stays", major, &c_major, {0, 62, 0.5}, 62},
      {"long note on beat 2 stays", major, &c_major, {1, 62, 2}, 62},
      {"beat 3 takes the second chord's tones", major, &two_chords, {6, 60, 1}, 59},
  };
  for (const auto& c : cases) {
    auto f = th::fit_melody({c.in}, *c.bars, c.scale);
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_EQ(f.notes[0].pitch, c.out) << c.what;
    EXPECT_EQ(f.changed, c.out != c.in.pitch ? 1u : 0u) << c.what;
  }
}

}  // namespace
