// The arrangement: chord parts, drums, lead and counter lines, transitions,
// the ending and the final passes.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "kavro_music/compose.h"

namespace co = kavro_music::compose;
using Json = kavro_base::json::Value;
using kavro_music::score::Event;
using kavro_music::score::Score;

namespace {

// A request with fixed tempo and no ending tail, so that the length in
// seconds gives exactly round((secs − 3) / 2) bars at 120 bpm.
Score compose_fixed(std::string_view extra, std::uint32_t bars, std::uint64_t seed = 1) {
  // `extra` is pasted in as further members, so it needs neither braces nor a trailing comma. The
  // "硬收" ending places a kick exactly at total_beats, which is why several tests stop their window
  // there.
  auto text =
      std::string(R"({"bpm":120,"key":"C","groove":0,"ending":"硬收",)") + std::string(extra) + "}";
  auto v = kavro_base::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // Six bars ask for 3 + 2 * 6 = 15 seconds. The EXPECT above does not stop the function, so text
  // that fails to parse is replaced by a null value here.
  return co::compose(v.ok() ? v.value() : Json(), seed, 3 + 2.0 * bars);
}

// The window includes `from` and excludes `to`, so neighbouring bars never count an event twice.
// The pointers lead into s.events: the score has to stay alive and unchanged while they are in
// use.
std::vector<const Event*> events_of(const Score& s, std::string_view part, double from = -1e9,
                                    double to = 1e9) {
  std::vector<const Event*> out;
  for (const auto& e : s.events)
    if (e.part == part && e.time >= from && e.time < to) out.push_back(&e);
  return out;
}

std::set<std::string> parts_between(const Score& s, double from, double to) {
  std::set<std::string> out;
  for (const auto& e : s.events)
    if (e.time >= from && e.time < to) out.insert(e.part);
  return out;
}

// Returns the first match in list order, or nullptr, which tests use to show that an automation is
// absent.
const kavro_music::score::Auto* auto_named(const Score& s, std::string_view name) {
  for (const auto& a : s.autos)
    if (a.name == name) return &a;
  return nullptr;
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(ComposeChordParts, ThreeChordsInABarShareIt) {
  // "C-F-G" is one bar, so each chord gets 4/3 of a beat. The windows end slightly early because
  // the chord borders are not exact in binary, and an onset on a border must fall into the later
  // window.
  auto s =
      compose_fixed(R"("style":"流行抒情","sections":[{"bars":6,"energy":1,"chords":"C-F-G"}])", 6);
  // "broken" gives floor(2 × 4/3) = 2 eighths per chord.
  auto first = events_of(s, "comp", 0, 4.0 / 3 - 1e-9);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->time, 0);
  EXPECT_EQ(first[1]->time, 0.5);
  EXPECT_EQ(*first[0]->pitch, 48);
  auto second = events_of(s, "comp", 4.0 / 3 - 1e-9, 8.0 / 3 - 1e-9);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(*second[0]->pitch, 53);
  EXPECT_DOUBLE_EQ(first[0]->velocity, 1 * 0.08 + 0.5);
  // The second eighth of the pair is softer: 0.58 * 0.8 = 0.464.
  EXPECT_DOUBLE_EQ(first[1]->velocity, (1 * 0.08 + 0.5) * 0.8);
}

TEST(ComposeChordParts, LayersChooseTheParts) {
  auto s = compose_fixed(
      R"("style":"古典室内乐","sections":[{"bars":6,"energy":5,"layers":["pad","bass"]}])", 6);
  // The exact set shows that "layers" is exclusive: nothing else sounds, drums included. The
  // window ends before the final hit of the ending, which would add another part.
  EXPECT_EQ(parts_between(s, 0, s.total_beats), (std::set<std::string>{"pad", "bass"}));
  auto pad = events_of(s, "pad", 0, 4);
  ASSERT_FALSE(pad.empty());
  EXPECT_EQ(pad[0]->duration, 4);
  EXPECT_EQ(pad[0]->velocity, 0.42);
}

TEST(ComposeChordParts, BlockAndWalkingBass) {
  auto s = compose_fixed(
      R"("style":"爵士大乐队","sections":[{"bars":6,"energy":3,"chords":"I IV"}])", 6);
  // block on "x.....x.........": onsets 0 and 1.5, each note held 0.9 of the gap.
  auto comp = events_of(s, "comp", 0, 4);
  ASSERT_FALSE(comp.empty());
  for (const auto* e : comp) {
    if (e->time == 0)
      EXPECT_DOUBLE_EQ(e->duration, 0.9 * 1.5);
    else
      EXPECT_DOUBLE_EQ(e->duration, 0.9 * 2.5);
  }
  // walking: root, third, fifth, then the approach to the next bar's chord;
  // the last bar approaches the section's first bar.
  std::vector<double> pitches;
  for (const auto* e : events_of(s, "bass", 0, 8)) pitches.push_back(*e->pitch);
  // Bar one is C E G and then 30, a semitone above the coming F at 29. Bar two is F A C and then
  // 35, a semitone below the returning C at 36.
  EXPECT_EQ(pitches, (std::vector<double>{36, 40, 43, 30, 29, 33, 36, 35}));
  // Beat 23 is the last of the six bars. With "I IV" repeating, that bar is IV, and 35 leads back
  // to the C that opens the section.
  auto last = events_of(s, "bass", 23, 24);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(*last[0]->pitch, 35);
  EXPECT_EQ(last[0]->duration, 0.95);
}

TEST(ComposeChordParts, ArpeggioOnlyInArpeggioGenres) {
  // Asking for the "arp" layer is not enough: this style yields no arpeggio even at energy 5,
  // while the same request under "trap" does.
  auto plain = compose_fixed(
      R"("style":"流行抒情","sections":[{"bars":6,"energy":5,"layers":["arp","pad"]}])", 6);
  EXPECT_TRUE(events_of(plain, "arp").empty());
  auto trap =
      compose_fixed(R"("style":"trap","sections":[{"bars":6,"energy":5,"layers":["arp"]}])", 6);
  auto arp = events_of(trap, "arp");
  ASSERT_FALSE(arp.empty());
  // random8: one eighth per step, every step sounds.
  EXPECT_EQ(arp.size(), 6u * 8);
  EXPECT_EQ(arp[1]->time - arp[0]->time, 0.5);
  EXPECT_DOUBLE_EQ(arp[0]->duration, 0.95 * 0.5);
  EXPECT_DOUBLE_EQ(arp[0]->velocity, 5 * 0.08 + 0.4);
}

// Checks lines written by the user against those the composer would generate. Times, pitches,
// lengths and velocities are compared exactly.
TEST(ComposeLines, SectionBassAndWrittenCounter) {
  struct Line {
    double time, pitch, duration, velocity;
    bool operator==(const Line&) const = default;
  };
  using Lines = std::vector<Line>;
  auto lines = [](const Score& s, std::string_view part, double from, double to) {
    Lines out;
    // Dereferences the pitch, so the helper suits pitched parts only.
    for (const auto* e : events_of(s, part, from, to))
      out.push_back({e->time, *e->pitch, e->duration, e->velocity});
    return out;
  };
  // Expected pitches start from 60 for "1". "1'" is 72 and comes down two octaves to 48, while
  // "#5,,,," is 60 + 8 - 48 = 20 and goes up one to 32. The counter "5" is 67: an octave down
  // gives 55, but a melody shifted up an octave brings it back to 67.
  struct Case {
    const char* what;
    const char* sections;
    const char* part;
    // The comparison covers all three bars of the section, so these lists also show that a one-bar
    // bass or counter is played once and not repeated.
    Lines expect;  // events of the part in the first section (beats 0..12)
  } cases[] = {
      {"bass folded into 28..52 replaces the generated bass",
       R"([{"bars":3,"energy":5,"bass":"1' - - - #5,,,, - - -"},{"bars":3,"energy":5}])", "bass",
       Lines{{0, 48, 2, 0.85}, {2, 32, 2, 0.85}}},
      {"a bass line silences the generated bass even where bass does not play",
       R"([{"bars":3,"energy":5,"layers":["pad"],"bass":"1 - - - - - - -"},{"bars":3,"energy":5}])",
       "bass", Lines{}},
      {"a written counter plays below its own tier, an octave down without melodies",
       R"([{"bars":3,"energy":1,"counter":"5 - - - - - - -"},{"bars":3,"energy":1}])", "counter",
       Lines{{0, 55, 4, 0.55}}},
      {"a written counter follows the melody octave shift",
       R"([{"bars":3,"energy":1,"counter":"5 - - - - - - -"},
           {"bars":3,"energy":1,"melody":"1 - - - - - - -"}])",
       "counter", Lines{{0, 67, 4, 0.55}}},
  };
  for (const auto& c : cases) {
    auto s = compose_fixed(std::string(R"("style":"流行抒情","sections":)") + c.sections, 6);
    EXPECT_EQ(lines(s, c.part, 0, 12), c.expect) << c.what;
  }
}

// Three pieces cover three matters: which drum layers an energy admits, how "half_time" rewrites
// the pattern, and how grids written in the request are read.
TEST(ComposeDrums, LayersFeelAndOwnGrids) {
  // 电子流行 has layers of tiers 2, 3 and 5.
  auto layered = compose_fixed(
      R"("style":"电子流行","sections":[{"bars":3,"energy":4},{"bars":3,"energy":1}])", 6);
  auto drums_in = [&](double from, double to) {
    std::set<std::string> out;
    // Events without a pitch are taken as drums. Crashes and effects are left out because
    // transitions can add them whatever the layers are.
    for (const auto& e : layered.events)
      if (e.time >= from && e.time < to && !e.pitch && e.part != "cymbal_crash" && e.part != "fx")
        out.insert(e.part);
    return out;
  };
  // (The energy drop of 3 puts a fill in the last beat of the first section.)
  EXPECT_EQ(drums_in(0, 11), (std::set<std::string>{"kick", "clap", "ohat"}));
  EXPECT_TRUE(drums_in(12, 24).empty());
  auto kicks = events_of(layered, "kick", 0, 4);
  ASSERT_EQ(kicks.size(), 4u);
  EXPECT_EQ(kicks[0]->instrument, "house");

  auto half = compose_fixed(
      R"("style":"电子流行","sections":[{"bars":6,"energy":5,"feel":"half_time"}])", 6);
  // Half time moves the backbeat to a single snare on beat 2 of the bar and drops the clap, while
  // the hats go on in eighths.
  EXPECT_TRUE(events_of(half, "clap").empty());
  std::vector<double> kick_times, snare_times;
  for (const auto* e : events_of(half, "kick", 0, 4)) kick_times.push_back(e->time);
  for (const auto* e : events_of(half, "snare", 0, 4)) snare_times.push_back(e->time);
  EXPECT_EQ(kick_times, (std::vector<double>{0, 2.5}));
  EXPECT_EQ(snare_times, (std::vector<double>{2}));
  EXPECT_EQ(events_of(half, "hat", 0, 4).size(), 8u);

  auto own = compose_fixed(R"("style":"流行抒情","sections":[{"name":"A","bars":6,"energy":1,
      "drums":{"kick":"x...............|....x...........","gong":"x","hat":"o.x.","ride":"o...","kik":"x"}}])",
                           6);
  EXPECT_TRUE(has(own.warnings, "A：不认识的鼓「kik」"));
  std::vector<double> kick_bars;
  for (const auto* e : events_of(own, "kick", 0, 16)) kick_bars.push_back(e->time);
  // The kick grid spans two bars and repeats: step 0 of the first gives beat 0, step 4 of the
  // second gives 4 + 1 = 5, and the next round adds 8 to both.
  EXPECT_EQ(kick_bars, (std::vector<double>{0, 5, 8, 13}));
  auto gong = events_of(own, "china_gong", 0, 4);
  ASSERT_EQ(gong.size(), 1u);
  EXPECT_EQ(gong[0]->instrument, "china_gong");
  // An "o" in the hat grid becomes an event of the separate part "ohat" that still uses the hat
  // instrument, so "o.x." leaves one event in each part. In the ride grid, "o" stays in the ride
  // part.
  auto ohat = events_of(own, "ohat", 0, 4);
  ASSERT_EQ(ohat.size(), 1u);
  EXPECT_EQ(ohat[0]->instrument, "hat");
  EXPECT_EQ(ohat[0]->velocity, 0.9);
  EXPECT_EQ(events_of(own, "hat", 0, 4).size(), 1u);
  auto ride = events_of(own, "ride", 0, 4);
  ASSERT_EQ(ride.size(), 1u);
  EXPECT_EQ(ride[0]->velocity, 0.9);
  EXPECT_EQ(events_of(own, "kick", 0, 4)[0]->instrument, "lofi");
}

TEST(ComposeDrums, ExtraPercussion) {
  // Energy decides whether the added triangle plays: it sounds in the section with energy 2 and is
  // silent at energy 1, so 3 bars * 2 hits = 6.
  auto s = compose_fixed(R"("style":"古典室内乐","instruments":["三角铁","kick","鼓"],
      "sections":[{"bars":3,"energy":2},{"bars":3,"energy":1}])",
                         6);
  auto tri = events_of(s, "triangle");
  ASSERT_EQ(tri.size(), 6u);  // two hits a bar, first section only
  EXPECT_EQ(tri[1]->time, 2);
  // Listing "kick" or "鼓" as an instrument must not bring in a kick. The range stops at
  // total_beats because the ending's own kick falls there.
  EXPECT_TRUE(events_of(s, "kick", 0, s.total_beats).empty());
}

TEST(ComposeLead, GeneratedAndWrittenLines) {
  // The last section is named "尾声", which the composer treats as an outro; the name alone keeps
  // the generated lead out of it. The written case below uses the same name with a melody, and
  // there the lead does play.
  auto gen = compose_fixed(
      R"("style":"流行抒情","sections":[{"bars":5,"energy":3},{"name":"尾声","bars":1,"energy":3}])",
      6);
  auto lead = events_of(gen, "lead", 0, 20);
  ASSERT_FALSE(lead.empty());
  // The third phrase stops at bar 5: its notes all start in bar 5 (16..20).
  bool in_fifth = false;
  for (const auto* e : lead) in_fifth |= e->time >= 16;
  EXPECT_TRUE(in_fifth);
  for (const auto* e : lead) EXPECT_GE(*e->pitch, 62);
  EXPECT_TRUE(events_of(gen, "lead", 20, 24).empty()) << "an outro without melody has no lead";

  // Section A has five bars but only two bars of melody, so the text repeats as bars 1 2 1 2 1.
  // That gives five parsed notes, the last starting at beat 16.
  auto written = compose_fixed(R"("style":"流行抒情","sections":[
      {"name":"A","bars":5,"melody":"1 - - - - - - - | 5 - - - - - - -"},
      {"name":"尾声","bars":1,"melody":"3 - - - - - - -"}])",
                               6);
  std::vector<std::pair<double, double>> notes;
  for (const auto* e : events_of(written, "lead", 0, 24)) notes.emplace_back(e->time, *e->pitch);
  // Octave shift: mean 64 → round((73 − 64) / 12) = 1 octave up. The G held
  // over the fourth bar's IV chord moves to its nearest chord tone below.
  EXPECT_EQ(notes, (std::vector<std::pair<double, double>>{
                       {0, 72}, {4, 79}, {8, 72}, {12, 77}, {16, 72}, {20, 76}}));
  // The "5" occurs twice and is changed only over the IV chord, so the count covers played notes
  // and not cells of the written text.
  EXPECT_TRUE(has(written.notes, "A：改了 1 个音"));
  const auto& parsed = written.analysis["parsed"];
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["A"].size(), 5u);
  EXPECT_EQ(parsed["A"][4], Json::array({16.0, 72, 2.0 * 2}));
}

TEST(ComposeLead, ReferencesCorrectionsAndCounter) {
  // A points to B, which has no melody of its own. Section C starts at beat (2 + 2) * 4 = 16,
  // where the windows below begin.
  auto s = compose_fixed(R"("style":"流行抒情","sections":[
      {"name":"A","bars":2,"energy":5,"melody":"同:B"},
      {"name":"B","bars":2,"energy":5},
      {"name":"C","bars":2,"energy":5,"chords":"I","melody":"2 - - - - - - - | 4 - - 3 - - - -","counter":"auto"}])",
                         6);
  // Counts the warning instead of only looking for it, so a repeated message would fail as well.
  EXPECT_EQ(std::count(s.warnings.begin(), s.warnings.end(), "「B」引用的段没有旋律"), 1);
  EXPECT_TRUE(events_of(s, "lead", 0, 8).empty())
      << "a reference to a section without melody leaves no lead";
  // D (74 after the octave shift) held on beat 1 moves to C; F held on
  // beat 1 of the second bar moves to E; the off-beat E stays.
  EXPECT_TRUE(has(s.notes, "C：改了 2 个音"));
  std::vector<double> lead;
  for (const auto* e : events_of(s, "lead", 16, 24)) lead.push_back(*e->pitch);
  // For the held D, 72 and 76 are equally near, and the lower one wins.
  EXPECT_EQ(lead, (std::vector<double>{72, 76, 76}));
  // Automatic counter: two scale steps below in even bars of the section,
  // four in odd bars.
  std::vector<std::pair<double, double>> counter;
  for (const auto* e : events_of(s, "counter", 16, 24)) counter.emplace_back(e->time, *e->pitch);
  // All three come out as 69 by different routes: from C two scale steps down, B then A; from E
  // four steps down, D, C, B, A.
  EXPECT_EQ(counter, (std::vector<std::pair<double, double>>{{16, 69}, {20, 69}, {21.5, 69}}));
}

TEST(ComposeTransitions, LengthsFillsAndMutes) {
  // Sections start at beats 0, 4 and 20. The fill asks for 2 beats before beat 4, and its eight
  // toms fall from tune 57 to 45.
  auto s = compose_fixed(R"("style":"流行抒情","sections":[
      {"bars":1,"energy":5},{"bars":4,"energy":5,"into":["鼓加花:2"]},{"bars":1,"energy":5,"into":["军鼓加速:8"]}])",
                         6);
  auto toms = events_of(s, "tom");
  ASSERT_EQ(toms.size(), 8u);
  EXPECT_EQ(toms.front()->time, 2);
  // `keep` marks events that the mute leaves in place. Without it the fill would be removed
  // together with the drums it replaces.
  EXPECT_TRUE(toms.front()->keep);
  EXPECT_EQ(*toms.front()->tune, 57);
  EXPECT_EQ(*toms.back()->tune, 45);
  // The fill's mute removed the ordinary drums under it; its toms survive.
  for (const auto& e : s.events)
    if (e.time >= 2 && e.time < 4 && (e.part == "kick" || e.part == "hat" || e.part == "snare"))
      ADD_FAILURE() << e.part;
  auto crash = events_of(s, "cymbal_crash", 4, 4.5);
  ASSERT_EQ(crash.size(), 1u);
  // 军鼓加速:8 is 32 beats, cut to the 16 beats of the previous section.
  auto snares = events_of(s, "snare");
  std::vector<const Event*> kept;
  for (const auto* e : snares)
    if (e->keep) kept.push_back(e);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front()->time, 4);
  EXPECT_LT(kept.back()->time, 20 - 0.5);
  // The roll stops before 19.5 and everything is muted until 20, which leaves half a beat of
  // silence before the new section.
  bool mute_all = false;
  for (const auto& a : s.autos)
    if (a.name == "mute" && a.params == Json("all") && a.start == 19.5 && a.end == 20)
      mute_all = true;
  EXPECT_TRUE(mute_all);
}

TEST(ComposeTransitions, FilledInTransitions) {
  // Energies 3 → 5 → 4 → 5: intensity 3 twice; 流行抒情 has no tier-3 name,
  // so the first candidate of tier ≤ 3 not used yet is taken, plus "镲".
  auto s = compose_fixed(R"("style":"流行抒情","sections":[
      {"name":"A","bars":2,"energy":3},{"name":"B","bars":1,"energy":5},
      {"name":"C","bars":1,"energy":4},{"name":"D","bars":1,"energy":5},{"name":"E","bars":1,"energy":2}])",
                         6);
  EXPECT_TRUE(has(s.warnings, "B：没写过渡，补了 弱起、镲"));
  EXPECT_TRUE(has(s.warnings, "D：没写过渡，补了 鼓加花、镲"));
  EXPECT_EQ(s.sections[1].transitions, (std::vector<std::string>{"弱起", "镲"}));
  // C is one step quieter than B, and so small a drop gets no transition.
  EXPECT_TRUE(s.sections[2].transitions.empty());
  EXPECT_EQ(s.sections[4].transitions, (std::vector<std::string>{"鼓加花"}))
      << "a drop of 3 without 下落";
  // Here the two outputs differ on purpose: sections[1].transitions lists what is played,
  // filled-in entries included, while the analysis keeps only what the request wrote.
  EXPECT_EQ(s.analysis["secs"][1]["trs"], Json::array())
      << "filled-in transitions are not the section's own";
  // The same energy drop of 3 as above, in a style that does offer "下落": it is chosen here and
  // sounds as a downlifter of 4 beats from the section start.
  auto thriller = compose_fixed(
      R"("style":"悬疑","sections":[{"bars":3,"energy":5},{"bars":3,"energy":2}])", 6);
  EXPECT_EQ(thriller.sections[1].transitions, (std::vector<std::string>{"下落"}));
  auto fall = events_of(thriller, "fx", 12, 13);
  ASSERT_EQ(fall.size(), 1u);
  EXPECT_EQ(fall[0]->instrument, "downlifter");
  EXPECT_EQ(fall[0]->duration, 4);
}

TEST(ComposeTransitions, FilterSweepOnlyInElectronicGenres) {
  // Equal energies on both sides keep the request's own "滤波扫频" the only transition in question.
  const char* sections =
      R"("sections":[{"bars":3,"energy":3},{"name":"副歌","bars":3,"energy":3,"into":["滤波扫频"]}])";
  auto ballad = compose_fixed(std::string(R"("style":"流行抒情",)") + sections, 6);
  EXPECT_EQ(auto_named(ballad, "lpf"), nullptr);
  // The unsuitable transition is removed from the section's list too, and nothing takes its place.
  EXPECT_TRUE(ballad.sections[1].transitions.empty());
  auto edm = compose_fixed(std::string(R"("style":"电子流行",)") + sections, 6);
  const auto* lpf = auto_named(edm, "lpf");
  ASSERT_NE(lpf, nullptr);
  EXPECT_EQ(lpf->params, Json::array({350, 16000}));
  // The sweep covers the 8 beats that lead up to the section start at beat 12.
  EXPECT_EQ(lpf->start, 4);
  EXPECT_EQ(lpf->end, 12);
}

TEST(ComposeTransitions, PickupNeedsAnEarlyLeadNote) {
  // Three rest cells of half a beat put the first lead note 1.5 beats into the section, too late
  // for a pickup. Then neither the mute nor any kept lead note may appear.
  auto late = compose_fixed(R"("style":"流行抒情","sections":[{"bars":3,"energy":3},
      {"bars":3,"energy":3,"melody":"0 0 0 1 - - - -","into":["弱起"]}])",
                            6);
  for (const auto& a : late.autos) EXPECT_NE(a.name, "mute");
  for (const auto* e : events_of(late, "lead")) EXPECT_FALSE(e->keep);
  auto early =
      compose_fixed(R"("style":"流行抒情","sections":[{"bars":3,"energy":3,"key_change":-1},
      {"bars":3,"energy":3,"key_change":2,"melody":"5 - - - - - - -","into":["弱起"]}])",
                    6);
  // The melody note 67 keeps its octave (round(0.5) is 0); the scale below
  // it gives the pickup 64, 65, sounding in the previous section's key (−1).
  std::vector<std::pair<double, double>> pickup;
  for (const auto* e : events_of(early, "lead"))
    if (e->keep) pickup.emplace_back(e->time, *e->pitch);
  // The two notes are half a beat each and fill the last beat before beat 12. The -1 is written
  // out to show the transposition that belongs to the section they sound in, not to the one they
  // lead to.
  EXPECT_EQ(pickup, (std::vector<std::pair<double, double>>{{11, 64 - 1}, {11.5, 65 - 1}}));
  const auto* mute = auto_named(early, "mute");
  ASSERT_NE(mute, nullptr);
  EXPECT_EQ(mute->params, Json::array({"comp", "arp"}));
}

TEST(ComposeEnding, FiguresAndFinalChord) {
  // Finds the third of the closing chord from the comp notes at total_beats, after the last
  // section. Pitches are taken relative to the tonic, and the double remainder keeps the result in
  // 0..11 when a note lies below it.
  auto mode_third = [](std::string_view mode) {
    auto s = compose_fixed(std::string(R"("style":"流行抒情","mode":")") + std::string(mode) +
                               R"(","sections":[{"bars":6}])",
                           6);
    std::set<int> pcs;
    for (const auto* e : events_of(s, "comp", s.total_beats, s.total_beats + 1))
      pcs.insert(((static_cast<int>(*e->pitch) - s.meta.tonic) % 12 + 12) % 12);
    return pcs.count(3) ? "minor" : pcs.count(4) ? "major" : "none";
  };
  // The "徵" case needs more than a look at the scale: its five notes lie 0 2 5 7 9 above the
  // tonic, with no third among them, and the chord is still expected to be major.
  struct Case {
    const char* mode;
    std::string quality;
  } cases[] = {{"dorian", "minor"},
               {"羽", "minor"},
               {"徵", "major"},
               {"lydian", "major"},
               {"pentatonic", "major"}};
  for (const auto& c : cases) EXPECT_EQ(mode_third(c.mode), c.quality) << c.mode;

  auto rit = co::compose(
      MUST(kavro_base::json::parse(R"({"style":"流行抒情","bpm":100,"key":"C","ending":"渐慢"})")),
      4, 60);
  const auto* r = auto_named(rit, "ritard");
  ASSERT_NE(r, nullptr);
  // The slow-down begins 8 beats before the end and runs on through the 4 beats of the final
  // chord. Its 0.68 is the g that score::slow_down uses, so beats end up 1 / 0.68, about 1.47
  // times as long.
  EXPECT_EQ(r->start, rit.total_beats - 8);
  EXPECT_EQ(r->end, rit.total_beats + 4);
  EXPECT_EQ(r->params, Json(0.68));
  const auto* end = auto_named(rit, "ending");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->params, Json("渐慢"));
  EXPECT_EQ(end->end - end->start, 4);
  EXPECT_EQ(events_of(rit, "pad", rit.total_beats, rit.total_beats + 1).front()->duration, 4);

  struct Ending {
    const char* name;
    const char* part;
    const char* instrument;
  } endings[] = {
      {"冲击收尾", "fx", "impact"}, {"一锤锣", "china_gong", ""}, {"硬收", "kick", "lofi"}};
  for (const auto& e : endings) {
    auto s = co::compose(
        MUST(kavro_base::json::parse(std::string(R"({"key":"C","ending":")") + e.name + "\"}")), 4,
        30);
    // The narrow window accepts only a hit that starts right at total_beats, not drums from the
    // music before it or sounds that follow.
    auto hits = events_of(s, e.part, s.total_beats, s.total_beats + 0.01);
    ASSERT_FALSE(hits.empty()) << e.name;
    EXPECT_EQ(hits[0]->instrument, e.instrument) << e.name;
  }
  auto fade = co::compose(MUST(kavro_base::json::parse(R"({"key":"C","ending":"淡出"})")), 4, 30);
  ASSERT_NE(auto_named(fade, "fade"), nullptr);
  EXPECT_EQ(auto_named(fade, "fade")->end, fade.total_beats);
}

TEST(ComposeEnding, DoublingOfAssignedInstruments) {
  // 民谣原声 plays no arpeggio and its lead is not the piano.
  auto s = compose_fixed(
      R"("style":"民谣原声","instruments":["钢琴","吉他","电钢"],"sections":[{"bars":6,"energy":3}])",
      6);
  // The first two instruments take over the parts "comp" and "counter". The electric piano gets no
  // part of its own and doubles the piano instead.
  EXPECT_EQ(s.meta.parts.at("comp"), "piano");
  EXPECT_EQ(s.meta.parts.at("counter"), "guitar");
  std::size_t piano = 0, epiano = 0;
  for (const auto& e : s.events) {
    if (e.part != "comp") continue;
    piano += e.instrument == "piano";
    epiano += e.instrument == "epiano";
  }
  // Equal counts alone would also hold for two empty sets, so at least one piano note is required.
  EXPECT_GT(piano, 0u);
  EXPECT_EQ(piano, epiano);
  const Event* first_piano = nullptr;
  const Event* first_epiano = nullptr;
  for (const auto& e : s.events) {
    if (e.part == "comp" && e.instrument == "piano" && !first_piano) first_piano = &e;
    if (e.part == "comp" && e.instrument == "epiano" && !first_epiano) first_epiano = &e;
  }
  // The doubling copies the note at the same time with 0.8 of the velocity. The first event of
  // each instrument stands for the rest.
  EXPECT_DOUBLE_EQ(first_epiano->velocity, 0.8 * first_piano->velocity);
  EXPECT_EQ(first_epiano->time, first_piano->time);
}

}  // namespace

namespace {

// The first C major chord of a piece, voiced 53..70 and centred, is
// 55 60 64. Each accompaniment style plays it as below in the first bar.
TEST(ComposeChordParts, AccompanimentStyles) {
  // Velocity is stored as a factor so that the table does not depend on the energy; the loop
  // multiplies it by v, which is 5 * 0.08 + 0.5 = 0.9.
  struct Note {
    double time;
    double pitch;
    double duration;
    double velocity;  // relative to v = energy × 0.08 + 0.5
  };
  using Notes = std::vector<Note>;
  // Despite its name, the spacing is a parameter: the guzheng case uses it with 0.25. Velocities
  // repeat from their own shorter list, so {1.0, 0.75} accents every other note.
  auto eighths = [](std::vector<double> pitches, double dur, std::vector<double> vel, double step) {
    Notes out;
    for (std::size_t i = 0; i < pitches.size(); ++i)
      out.push_back({step * i, pitches[i], dur, vel[i % vel.size()]});
    return out;
  };
  struct Case {
    const char* what;
    const char* style;
    const char* extra;
    Notes notes;
  } cases[] = {
      {"alberti: low, high, middle, high", "古典室内乐", "",
       eighths({55, 64, 60, 64, 55, 64, 60, 64}, 0.45, {1.0, 0.75}, 0.5)},
      {"guzheng: pentatonic run from the root", "国风流行", "",
       eighths({60, 62, 64, 67, 69, 72, 74, 76, 74, 72, 69, 67, 64, 62, 60, 62}, 0.6,
               {1.0, 0.7, 0.7, 0.7}, 0.25)},
      {"sustain: the chord for the whole span", "trap", "",
       Notes{{0, 55, 4, 1}, {0, 60, 4, 1}, {0, 64, 4, 1}}},
      {"oompah: the chord on each grid onset", "儿童", "",
       Notes{{1, 55, 0.4, 1},
             {1, 60, 0.4, 1},
             {1, 64, 0.4, 1},
             {3, 55, 0.4, 1},
             {3, 60, 0.4, 1},
             {3, 64, 0.4, 1}}},
      {"guitar turns stab into strum, odd steps strum up", "电子流行", R"("instruments":["吉他"],)",
       Notes{{0, 55, 0.6, 1},
             {0.03, 60, 0.6, 1},
             {0.06, 64, 0.6, 1},
             {0.09, 67, 0.6, 1},
             {0.75, 64, 0.6, 0.7},
             {0.78, 60, 0.6, 0.7},
             {0.81, 55, 0.6, 0.7},
             {0.84, 76, 0.6, 0.7}}},
  };
  for (const auto& c : cases) {
    auto s =
        compose_fixed(std::string(R"("style":")") + c.style + "\"," + c.extra +
                          R"("sections":[{"bars":6,"energy":5,"chords":"C","layers":["comp"]}])",
                      6);
    const double v = 5 * 0.08 + 0.5;
    auto comp = events_of(s, "comp", 0, 4);
    // Stops the test when there are too few events, because the loop indexes comp by the table's
    // length.
    ASSERT_GE(comp.size(), c.notes.size()) << c.what;
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      // Only the time gets a tolerance, as strummed notes are offset by multiples of 0.03 that do
      // not add up exactly.
      EXPECT_NEAR(comp[i]->time, c.notes[i].time, 1e-12) << c.what << " #" << i;
      EXPECT_EQ(*comp[i]->pitch, c.notes[i].pitch) << c.what << " #" << i;
      EXPECT_EQ(comp[i]->duration, c.notes[i].duration) << c.what << " #" << i;
      EXPECT_DOUBLE_EQ(comp[i]->velocity, v * c.notes[i].velocity) << c.what << " #" << i;
    }
    // The guitar row lists only the first two strums of its bar, so more events may follow there.
    // Each other style has to match the table in number too.
    if (std::string(c.style) != "电子流行") {
      EXPECT_EQ(comp.size(), c.notes.size()) << c.what;
    }
  }
  // chip: the three lowest notes in 32nds.
  auto chip = compose_fixed(
      R"("style":"8bit","sections":[{"bars":6,"energy":5,"chords":"C","layers":["comp"]}])", 6);
  auto notes = events_of(chip, "comp", 0, 4);
  // 4 beats / 32 notes = 0.125 each. With three pitches in turn, note 3 is the lowest again, at 3
  // * 0.125 = 0.375.
  ASSERT_EQ(notes.size(), 32u);
  EXPECT_EQ(*notes[3]->pitch, 55);
  EXPECT_EQ(notes[3]->time, 0.375);
  EXPECT_EQ(notes[3]->duration, 0.12);
}

TEST(ComposeChordParts, OstinatoArpeggio) {
  auto s = compose_fixed(
      R"("style":"电影史诗","sections":[{"bars":6,"energy":5,"chords":"C","layers":["arp"]}])", 6);
  auto arp = events_of(s, "arp", 0, 4);
  ASSERT_EQ(arp.size(), 16u);
  // One of the five ostinato figures over the lowest chord note an octave
  // down (55 − 12), a sixteenth each.
  const std::vector<std::vector<int>> figures = {
      {0, 0, 7, 0}, {0, 7, 12, 7}, {0, 0, 12, 7}, {0, 12, 0, 7}, {0, 0, 5, 7}};
  // Only the first four sixteenths are turned into steps above 43. The choice of figure is left
  // open, so any of the five passes, but a mixture of two does not.
  std::vector<int> steps;
  for (std::size_t i = 0; i < 4; ++i) steps.push_back(static_cast<int>(*arp[i]->pitch) - 43);
  EXPECT_NE(std::find(figures.begin(), figures.end(), steps), figures.end());
  EXPECT_EQ(arp[1]->time, 0.25);
  EXPECT_EQ(arp[1]->duration, 0.2);
  EXPECT_DOUBLE_EQ(arp[1]->velocity, 5 * 0.08 + 0.5);
}

}  // namespace
