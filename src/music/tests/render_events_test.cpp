// Event rendering: timing (swing, humanisation, straight scores), the sound
// cache, the choice between pack and voice per part, effects and their
// placement, and the pack errors that end a render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavro_music/render/mod.h"
#include "kavro_test/sample_pack.h"

namespace render = kavro_music::render;
namespace synth = kavro_music::render::synth;
using kavro_music::render::Samples;
using kavro_music::render::sampler::Pack;
using kavro_music::score::Event;
using kavro_music::score::Score;
using render_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Eight seconds of output at 44,100 samples a second, 352,800 in all. Sounds are cut at this
// length, whatever the score's own length.
constexpr std::size_t N = 8 * 44100;

// The fixed 120 bpm makes a beat half a second, and the sample positions in the tests rest on it:
// beat 2 is 1 s, sample 44,100. total_beats stays 8 even when a test places events later than
// that.
Score score_of(const std::string& genre, std::vector<Event> events, double swing = 0) {
  Score s;
  s.meta.genre = genre;
  s.meta.bpm = 120;
  s.meta.swing = swing;
  s.meta.reverb = "none";
  s.meta.lowpass = 18000;
  s.total_beats = 8;
  s.events = std::move(events);
  return s;
}

// Leaves the pitch unset, which is how the tests get the unpitched variant of a part such as
// timpani. Time and duration are in beats, so 0.25 lasts 0.125 s.
Event hit(const std::string& part, const std::string& instrument, double time, double vel = 0.8,
          std::optional<double> tune = std::nullopt) {
  Event e;
  e.part = part;
  e.instrument = instrument;
  e.time = time;
  e.duration = 0.25;
  e.velocity = vel;
  e.tune = tune;
  return e;
}

// The duration is in beats, while the pack and the voices take seconds: a note of 1 beat is
// compared with a sound of 0.5 s.
Event note(const std::string& part, const std::string& instrument, double time, double dur,
           double pitch, double vel = 0.8) {
  Event e = hit(part, instrument, time, vel);
  e.duration = dur;
  e.pitch = pitch;
  return e;
}

// The pack's files are made once for the suite and shared by its tests, so a test must not change
// them; one that needs another manifest builds its own folder.
class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_dir_ = new TempDir();
    render_test::make_samples(pack_dir_->path());
    // tom_lo and tom_hi on different files, so that the choice shows.
    std::string manifest = render_test::full_manifest();
    // The searched text must match the manifest character for character. If it is not found,
    // replace gets npos as its position and throws, so a changed manifest stops the suite instead
    // of leaving both toms on one file.
    manifest.replace(
        manifest.find("\"tom_hi\": {\"hits\": [{\"vel\": 0, \"file\": \"hit.ogg\"}]}"),
        std::string("\"tom_hi\": {\"hits\": [{\"vel\": 0, \"file\": \"hit.ogg\"}]}").size(),
        "\"tom_hi\": {\"hits\": [{\"vel\": 0, \"file\": \"tone.ogg\"}]}");
    render_test::write_text(pack_dir_->path() / "manifest.json", manifest);
  }
  static void TearDownTestSuite() {
    delete pack_dir_;
    pack_dir_ = nullptr;
  }

  static Pack pack() { return open_pack(pack_dir_->path()); }
  static Pack open_pack(const fs::path& dir) {
    auto p = Pack::open(dir);
    EXPECT_TRUE(p.ok());
    return p.release_value();
  }

  // The event pass over `s` with the render's own generator setup.
  static render::EventPass run(const Score& s, synth::VoiceRng* rng_out = nullptr) {
    Pack p = pack();
    // Tests that compare a synthesized sound start their own generator at state 5 too. The two
    // match only for the first sound a run draws, so such tests put a single voice in the score.
    synth::VoiceRng rng{.has_spare = false, .spare = 0.0, .state = 5};
    auto r = render::render_events(s, p, N, rng);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    // Hands back the generator as the pass left it; comparing its state between runs shows whether
    // they drew equally often.
    if (rng_out != nullptr) *rng_out = rng;
    return r.release_value();
  }

  // Gives null when nothing was placed on the part. The part must be a known one, as its index is
  // used unchecked, and the pointer leads into the pass, which has to outlive it.
  static const render::Bus* bus(const render::EventPass& pass, const char* part) {
    const auto& b = pass.buses[*render::part_index(part)];
    return b ? &*b : nullptr;
  }

  // True when the bus holds `sound` at `start` and nothing before it.
  static void expect_at(const render::Bus* b, const Samples& sound, std::size_t start,
                        const std::string& what) {
    // A fatal assertion leaves only this helper, not the test that called it, so a table test goes
    // on with its next case.
    ASSERT_NE(b, nullptr) << what;
    // Looks back at most 2000 samples, about 45 ms. The comparison comes before the subtraction
    // because the index is unsigned and would wrap for a start below 2000.
    for (std::size_t i = start > 2000 ? start - 2000 : 0; i < start; ++i)
      ASSERT_EQ(b->at(i), 0.0) << what << " before the onset at " << i;
    // Samples are compared for exact equality, so any gain, resampling or second sound on the bus
    // fails the check. What would lie past the end of the output is not compared.
    for (std::size_t i = 0; i < sound.size() && start + i < N; ++i)
      ASSERT_EQ(b->at(start + i), sound[i]) << what << " at " << i;
  }

  static TempDir* pack_dir_;
};
TempDir* EventsTest::pack_dir_ = nullptr;

TEST_F(EventsTest, StraightScoresPlaceEventsExactly) {
  // "8bit" is straight: no timing or level offsets; velocity still rounds.
  const Score s = score_of("8bit", {hit("snare", "tight", 2, 0.83)});
  const auto pass = run(s);
  synth::VoiceRng rng{.state = 5};
  expect_at(bus(pass, "snare"), synth::d_snare(rng, "tight", 0.8), 44100, "snare at 1 s");
}

TEST_F(EventsTest, RitardTimesMatchTheScoreClock) {
  // Onsets under a ritardando equal Score::time_of bit for bit, in any order.
  std::vector<Event> events;
  // The onsets are out of order and lie before, inside and after the ritardando of beats 4 to 7;
  // beat 12 is also past the score's 8 beats.
  for (double t : {0.3, 7.9, 2.0, 4.5, 6.25, 5.0, 1.0, 7.0, 3.33, 12.0})
    events.push_back(hit("kick", "808", t));
  Score s = score_of("8bit", events);
  kavro_music::score::Auto slow;
  slow.name = "ritard";
  slow.params = 0.6;
  slow.start = 4;
  slow.end = 7;
  s.autos = {slow};
  const auto pass = run(s);
  ASSERT_EQ(pass.kicks.size(), events.size());
  // Kick times are expected in the order of the events, not sorted by time, so the two lists can
  // be compared index by index.
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(pass.kicks[i], s.time_of(events[i].time)) << events[i].time;
  // The first two events are beats 0.3 and 7.9, 7.6 beats or 3.8 s apart at a steady tempo. A
  // longer gap proves the ritardando took effect, which the equality above would not show if both
  // clocks ignored it.
  EXPECT_GT(pass.kicks[1] - pass.kicks[0], 7.6 * 0.5);
}

TEST_F(EventsTest, EqualRoundedKeysShareOneRendering) {
  // 0.83 and 0.77 both round to 0.8: one rendering, one use of the generator.
  synth::VoiceRng after_two, after_one;
  const auto two =
      run(score_of("8bit", {hit("snare", "tight", 0, 0.83), hit("snare", "tight", 4, 0.77)}),
          &after_two);
  // Only the generator's final state is wanted here, so the pass itself is dropped.
  run(score_of("8bit", {hit("snare", "tight", 0, 0.83)}), &after_one);
  // Had the second snare been rendered anew, it would have drawn more numbers and left a different
  // state than the single snare does.
  EXPECT_EQ(after_two.state, after_one.state);
  synth::VoiceRng rng{.state = 5};
  const Samples sound = synth::d_snare(rng, "tight", 0.8);
  expect_at(bus(two, "snare"), sound, 2 * 44100, "second snare reuses the first sound");

  // A different rounded velocity renders again.
  synth::VoiceRng after_other;
  run(score_of("8bit", {hit("snare", "tight", 0, 0.83), hit("snare", "tight", 4, 0.5)}),
      &after_other);
  EXPECT_NE(after_other.state, after_one.state);
}

// Each swung score is compared with an unswung one whose event is written where the swing should
// put it. Swing is added in beats: 1.5 + 0.12 = 1.62.
TEST_F(EventsTest, SwingMovesOnlyOffBeatEighths) {
  struct Case {
    const char* name;
    double time;
    double swing;
    double same_as;  // the unswung time that sounds the same
  };
  const Case cases[] = {
      {"off-beat eighth is swung", 1.5, 0.12, 1.62},
      {"sixteenth is not swung", 1.25, 0.12, 1.25},
      {"downbeat is not swung", 2.0, 0.12, 2.0},
  };
  for (const auto& c : cases) {
    const Score swung = score_of("8bit", {hit("kick", "808", c.time)}, c.swing);
    const Score plain = score_of("8bit", {hit("kick", "808", c.same_as)});
    const auto a = run(swung);
    const auto b = run(plain);
    ASSERT_EQ(a.kicks.size(), 1u) << c.name;
    EXPECT_EQ(a.kicks, b.kicks) << c.name;
    EXPECT_EQ(a.kicks[0], plain.time_of(c.same_as)) << c.name;
    // Compares every 97th sample, 3638 of the 352,800, since the kick times are already known to
    // be equal.
    for (std::size_t i = 0; i < N; i += 97)
      ASSERT_EQ(bus(a, "kick")->at(i), bus(b, "kick")->at(i)) << c.name;
  }
}

TEST_F(EventsTest, HumanisationComesFromAFixedGenerator) {
  // Every humanised event draws a timing offset, then a level factor.
  const Score s = score_of("lo-fi", {hit("kick", "house", 2), hit("kick", "house", 4)});
  const auto pass = run(s);
  // Repeats the pass's own draws from the same seed, so the calls below must keep its order:
  // timing, level, timing.
  kavro_music::render::dsp::PyRandom r(4);
  const double d1 = r.uniform(-0.007, 0.007);
  // The level factor is not used, but it has to be drawn: skipping it would give the second kick's
  // timing the wrong number.
  r.uniform(0.92, 1.06);
  const double d2 = r.uniform(-0.007, 0.007);
  ASSERT_EQ(pass.kicks.size(), 2u);
  // Pins the generator's actual output. Without it, a change in the generator would move the
  // expected and the rendered times together and go unnoticed.
  EXPECT_EQ(d1, -0.003695326743675917);
  EXPECT_EQ(pass.kicks[0], 1.0 + d1);
  EXPECT_EQ(pass.kicks[1], 2.0 + d2);

  // An event of an unknown part is skipped without drawing.
  const auto skipped = run(
      score_of("lo-fi", {hit("kazoo", "x", 1), hit("kick", "house", 2), hit("kick", "house", 4)}));
  // The unknown part comes first in the score, so a draw made for it would shift both kicks.
  EXPECT_EQ(skipped.kicks, pass.kicks);
  // A bus that exists must be the kick's, told by its address; the unknown part may not have
  // created one elsewhere.
  for (const auto& b : skipped.buses)
    if (b) {
      EXPECT_TRUE(&b == &skipped.buses[*render::part_index("kick")]);
    }
}

TEST_F(EventsTest, EffectsBeforeTheStartAreLostDrumsAreNot) {
  // The first offset of the humanisation generator is about -3.7 ms.
  const auto fx = run(score_of("lo-fi", {hit("fx", "impact", 0)}));
  // The impact's onset is about 163 samples before the output begins. It is dropped whole, not
  // cut, so its bus is never created, while the clap with the same offset is moved to sample 0.
  EXPECT_EQ(bus(fx, "fx"), nullptr);
  const auto clap = run(score_of("lo-fi", {hit("clap", "x", 0)}));
  ASSERT_NE(bus(clap, "clap"), nullptr);
  Pack p = pack();
  // The first level factor (0.934...) takes 0.8 down to 0.7.
  const Samples sound = *p.hit("clap", 0.7, 0);
  expect_at(bus(clap, "clap"), sound, 0, "clap at sample 0");
}

TEST_F(EventsTest, PartsTakeTheirSoundsFromPackOrVoice) {
  Pack p = pack();
  // The instrument "x" stands where the part alone decides the sound.
  struct Case {
    const char* name;
    const char* genre;
    Event event;
    Samples expected;  // at 1 s
  };
  // Tom tuning works in semitones from a recorded pitch: 55 plays tom_hi unshifted and 52 plays it
  // 3 lower. The silent cases expect ten zeros and not a missing bus, because expect_at fails on
  // null.
  const Case cases[] = {
      {"tom without tune: tom_lo up 3", "8bit", hit("tom", "x", 2, 0.8), *p.hit("tom_lo", 0.8, 3)},
      {"tom tuned 55: tom_hi as recorded", "8bit", hit("tom", "x", 2, 0.8, 55.0),
       *p.hit("tom_hi", 0.8, 0)},
      {"tom tuned 52: tom_hi down 3", "8bit", hit("tom", "x", 2, 0.8, 52.0),
       *p.hit("tom_hi", 0.8, -3)},
      // Humanised: the first level factor (0.934...) takes 0.8 down to 0.7.
      {"acoustic rock kick from the pack", "摇滚", hit("kick", "rock", 2, 0.8),
       *p.hit("kick", 0.7, 0)},
      {"electronic rock kick from the voice", "8bit", hit("kick", "rock", 2, 0.8),
       [] {
         // Each voice case builds its sound from a generator of its own; a shared one would have
         // moved on by the second case.
         synth::VoiceRng r{.state = 5};
         return synth::d_kick(r, "rock", 0.8);
       }()},
      {"unknown kit plays the house kick", "8bit", hit("kick", "boom", 2, 0.8),
       [] {
         synth::VoiceRng r{.state = 5};
         return synth::d_kick(r, "house", 0.8);
       }()},
      {"electronic hats from the voice", "8bit", hit("hat", "x", 2, 0.8),
       [] {
         synth::VoiceRng r{.state = 5};
         return synth::d_hat(r, false, false, 0.8);
       }()},
      {"small gong a fifth up", "8bit", hit("china_smallgong", "x", 2, 0.8),
       *p.hit("gong_small", 0.8, 7)},
      {"castanet is silent", "8bit", hit("castanet", "x", 2, 0.8), Samples(10, 0.0)},
      {"unpitched timpani is silent", "8bit", hit("timpani", "x", 2, 0.8), Samples(10, 0.0)},
      {"bells from the tubular bells", "8bit", hit("bells", "x", 2, 0.8),
       *p.note("tubular_bells", 69, 2.0, 0.8)},
      {"sleigh from its hit", "8bit", hit("sleigh", "x", 2, 0.8), *p.hit("sleigh_bells", 0.8, 0)},
      {"bass with a sampled name", "8bit", note("bass", "pizz", 2, 1, 45, 0.8),
       *p.note("cellos_pizz", 45, 0.5, 0.8)},
      {"bass with a voice", "8bit", note("bass", "808", 2, 1, 45, 0.8),
       [] {
         synth::VoiceRng r{.state = 5};
         return synth::bass("808")(r, 45, 0.5, 0.8);
       }()},
      {"melody routed to a sampled name", "8bit", note("lead", "strings", 2, 1, 60, 0.8),
       *p.note("violins", 60, 0.5, 0.8)},
      {"melody with a voice", "8bit", note("lead", "epiano", 2, 1, 60, 0.8),
       [] {
         synth::VoiceRng r{.state = 5};
         return synth::tonal("epiano")(r, 60, 0.5, 0.8);
       }()},
      {"swell plays tremolo strings", "8bit", note("swell", "anything", 2, 1, 50, 0.8),
       *p.note("cellos_trem", 50, 0.5, 0.8)},
      {"pitched timpani from its hit", "8bit", note("timpani", "x", 2, 1, 43, 0.8),
       *p.hit("timpani", 0.8, -2)},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh run, so neither cached sounds nor generator draws carry over from
    // the case before.
    const auto pass = run(score_of(c.genre, {c.event}));
    // Acoustic scores are humanised: find the onset from the kick times or
    // by the first sample that sounds.
    std::size_t start = 44100;
    // A case in another genre must be a kick, since its onset is read from the kick times. Here
    // that is about 0.9963 s, truncated to sample 43,937.
    if (std::string(c.genre) != "8bit") {
      start = static_cast<std::size_t>(std::trunc(pass.kicks.at(0) * 44100));
    }
    expect_at(bus(pass, c.event.part.c_str()), c.expected, start, c.name);
  }
}

TEST_F(EventsTest, ReverseCymbalEndsAtTheEventsEnd) {
  // 4 beats at 120 bpm: 2 s, i.e. the last 88,200 samples of the 3 s swell.
  Pack p = pack();
  // The swell is fetched at 0.9 though the event's velocity is 0.5: the velocity acts as a plain
  // factor on the finished sound, applied to the expected samples below.
  const Samples swell = *p.hit("cymbal_swell", 0.9, 0);
  const auto pass = run(score_of("8bit", {[] {
                                   Event e = hit("fx", "reverse_cymbal", 2, 0.5);
                                   e.duration = 4;
                                   return e;
                                 }()}));
  // Keeping the tail rather than the beginning lets the swell's end fall on the event's end, at 3
  // s.
  Samples expected(swell.end() - 88200, swell.end());
  for (double& x : expected) x *= 0.5;
  expect_at(bus(pass, "fx"), expected, 44100, "last 2 s of the swell");

  // A 1 s swell is preceded by 1 s of silence.
  TempDir short_pack;
  for (const char* f : {"swell1.ogg"}) fs::copy_file(pack_dir_->path() / f, short_pack.path() / f);
  render_test::write_text(short_pack.path() / "manifest.json",
                          R"({"cymbal_swell": {"hits": [{"vel": 0, "file": "swell1.ogg"}]}})");
  Pack sp = open_pack(short_pack.path());
  const Samples one = *sp.hit("cymbal_swell", 0.9, 0);
  // The render gets a pack that has not yet served a sound, separate from the one that supplied
  // the expected swell.
  Pack sp2 = open_pack(short_pack.path());
  synth::VoiceRng rng{.state = 5};
  // Full velocity leaves the swell unscaled, so the padded copy can be compared directly.
  Event e = hit("fx", "reverse_cymbal", 2, 1.0);
  e.duration = 4;
  auto r = render::render_events(score_of("8bit", {e}), sp2, N, rng);
  ASSERT_TRUE(r.ok());
  // The swell must be shorter than 88,200 samples, as this unsigned subtraction would wrap
  // otherwise.
  Samples padded(88200 - one.size(), 0.0);
  padded.insert(padded.end(), one.begin(), one.end());
  expect_at(&*r->buses[*render::part_index("fx")], padded, 44100, "1 s of silence first");
}

TEST_F(EventsTest, EffectsOfEveryLengthRenderSoundly) {
  // Humanised onsets can fall after a very short effect's written end, which
  // gives a slightly negative duration; a zero duration means one second.
  struct Case {
    const char* instrument;
    double duration;  // beats
  };
  const Case cases[] = {
      {"impact", 0},          {"downlifter", 0.001}, {"downlifter", 4},
      {"pitch_riser", 0.001}, {"pitch_riser", 8},    {"riser", 0.001},
      {"riser", 0},           {"braam", 0.001},      {"reverse_cymbal", 0.001},
      {"reverse_cymbal", 0},  {"whoosh", 2},
  };
  for (const auto& c : cases) {
    std::vector<Event> events;
    // Beat 30 is 15 s, well past the 8 s of output, and beat 7.9 is close to the score's end. A
    // duration of 0.001 beats is 0.5 ms, less than the 7 ms an onset may shift.
    for (double t : {0.5, 1.0, 2.0, 7.9, 30.0}) {
      Event e = hit("fx", c.instrument, t, 0.9);
      e.duration = c.duration;
      events.push_back(e);
    }
    const auto pass = run(score_of("lo-fi", events));
    const render::Bus* b = bus(pass, "fx");
    ASSERT_NE(b, nullptr) << c.instrument;
    for (const auto& p : b->placements()) {
      // Placements must already be cut to the output length.
      EXPECT_LE(p.start + p.count, N) << c.instrument;
      for (std::size_t i = 0; i < p.count; ++i)
        ASSERT_TRUE(std::isfinite(p.samples.get()[i])) << c.instrument;
    }
  }
}

TEST_F(EventsTest, MissingPackSoundsEndTheRender) {
  TempDir dir;
  // An empty manifest still opens, so the errors below come from the render and not from opening
  // the pack.
  render_test::write_text(dir.path() / "manifest.json", "{}");
  struct Case {
    const char* name;
    Event event;
    std::string message;
  };
  const Case cases[] = {
      {"shaker needs its hit", hit("shaker", "x", 0), "采样包里没有 shaker"},
      {"perc needs the woodblock", hit("perc", "x", 0), "采样包里没有 woodblock"},
      {"acoustic snare needs its hit", hit("snare", "rock", 0), "采样包里没有 snare"},
      {"sampled bass name needs its notes", note("bass", "upright", 0, 1, 40),
       "采样包里没有 upright_bass"},
      {"routed strings need the pack's violins", note("lead", "strings", 0, 2, 72),
       "采样包里没有 violins"},
  };
  for (const auto& c : cases) {
    auto p = Pack::open(dir.path());
    ASSERT_TRUE(p.ok());
    synth::VoiceRng rng{.state = 5};
    auto r = render::render_events(score_of("lo-fi", {c.event}), *p, N, rng);
    ASSERT_FALSE(r.ok()) << c.name;
    // The message names the pack entry that was looked up, not the part: perc reports woodblock,
    // and strings at pitch 72 report violins.
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Electronic parts and unsampled instruments fall back to the voices.
  auto p = Pack::open(dir.path());
  synth::VoiceRng rng{.state = 5};
  // The rock snare that failed under lo-fi succeeds here, because the electronic genre takes it
  // from the voice.
  auto r = render::render_events(
      score_of("8bit", {hit("kick", "808", 0), hit("snare", "rock", 1), hit("hat", "x", 2),
                        hit("clap", "x", 3), note("lead", "epiano", 0, 2, 72),
                        note("bass", "808", 0, 2, 36), hit("triangle", "x", 1)}),
      *p, N, rng);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
}

TEST(RenderAdd, ClipsToTheOutputLength) {
  struct Case {
    // The start is in seconds and n is the output length in samples; first is the sample where the
    // sound should begin, read only when a bus is created.
    const char* name;
    double start;
    std::size_t n;
    bool created;
    std::size_t first;
  };
  const Case cases[] = {
      {"inside", 1.0, 100000, true, 44100},
      {"just before 0 truncates to 0", -0.5 / 44100, 100000, true, 0},
      {"a sample before 0 is dropped", -1.0 / 44100, 100000, false, 0},
      {"at the end is dropped", 100000.0 / 44100, 100000, false, 0},
      {"overrunning the end is cut", 99998.0 / 44100, 100000, true, 99998},
      {"not a number is dropped", std::nan(""), 100000, false, 0},
  };
  for (const auto& c : cases) {
    render::Buses buses;
    // Five ones make the result countable: the sum over the bus is the number of samples that were
    // kept.
    render::add(buses, 3, c.n, Samples(5, 1.0), c.start);
    EXPECT_EQ(buses[3].has_value(), c.created) << c.name;
    if (!buses[3]) continue;
    EXPECT_EQ(buses[3]->at(c.first), 1.0) << c.name;
    if (c.first > 0) {
      EXPECT_EQ(buses[3]->at(c.first - 1), 0.0) << c.name;
    }
    double total = 0;
    for (std::size_t i = 0; i < c.n; ++i) total += buses[3]->at(i);
    // A start at 99,998 in 100,000 samples leaves room for 2 of the 5, so the sum is 2.
    EXPECT_EQ(total, static_cast<double>(std::min<std::size_t>(5, c.n - c.first))) << c.name;
  }
  // Overlapping sounds sum, also across the mixer's 65,536-sample stretches.
  render::Buses buses;
  const std::size_t edge = 65536;
  // The ones cover samples edge - 5 to edge + 4 and the twos edge - 2 to edge + 7, so both sounds
  // and their overlap cross the boundary. The checks below read either side of each change in
  // level.
  render::add(buses, 0, 3 * edge, Samples(10, 1.0), static_cast<double>(edge - 5) / 44100);
  render::add(buses, 0, 3 * edge, Samples(10, 2.0), static_cast<double>(edge - 2) / 44100);
  EXPECT_EQ(buses[0]->at(edge - 6), 0.0);
  EXPECT_EQ(buses[0]->at(edge - 5), 1.0);
  EXPECT_EQ(buses[0]->at(edge - 2), 3.0);
  EXPECT_EQ(buses[0]->at(edge + 4), 3.0);
  EXPECT_EQ(buses[0]->at(edge + 5), 2.0);
  EXPECT_EQ(buses[0]->at(edge + 8), 0.0);
}

// Kept sounds are copied into shared blocks; each stays whole and in place
// after the store is gone, across block boundaries and for a sound larger than
// a block, and the next sound in a block never overwrites the one before.
TEST(SoundStore, KeptSoundsOutliveTheStoreUnchanged) {
  // Lengths such as 1, 7 and 5 do not fill a 64-byte step, which holds eight doubles, so the sound
  // after them tests the alignment.
  const std::size_t sizes[] = {0, 1, 7, 44100, 3000000, 9000000, 5, 3};
  std::vector<Samples> made;
  std::vector<std::shared_ptr<const double>> kept;
  {
    render::SoundStore store;
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
      Samples x(sizes[k]);
      // The whole part names the sound and the fraction the position: sample 5 of sound 3 is
      // 3.0000005. Even 9,000,000 samples add less than 1, so data from another sound or a shifted
      // copy shows up.
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(k) + 1e-7 * i;
      // The sound has to be kept before it is moved into the list of originals, which empties x.
      kept.push_back(store.keep(x));
      made.push_back(std::move(x));
    }
  }
  for (std::size_t k = 0; k < made.size(); ++k) {
    // Holds for the empty sound as well: it gets a real, aligned pointer, not null.
    ASSERT_NE(kept[k], nullptr) << k;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kept[k].get()) % 64, 0u) << k;
    EXPECT_TRUE(std::equal(made[k].begin(), made[k].end(), kept[k].get())) << k;
  }
}

}  // namespace
