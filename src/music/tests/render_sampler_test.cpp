// Sample packs: manifest reading and its errors, layer and round-robin choice,
// decoding (including rate conversion and broken files), hits and notes with
// their lengths and releases, and the instrument name maps.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kavro_music/render/sampler.h"
#include "kavro_test/sample_pack.h"

namespace sampler = kavro_music::render::sampler;
using kavro_music::render::Samples;
using render_test::TempDir;
using sampler::Item;
using sampler::Pack;
namespace fs = std::filesystem;

namespace {

// Each test gets its own folder, while the generated audio is made once for the suite and copied
// in by open(). A test can therefore break or replace a sample file without touching what the next
// test sees.
class SamplerTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, so the samples are generated a
  // single time. The pointer is static because no fixture object exists yet at that point.
  static void SetUpTestSuite() {
    samples_ = new TempDir();
    render_test::make_samples(samples_->path());
  }
  static void TearDownTestSuite() {
    delete samples_;
    samples_ = nullptr;
  }

  // A pack folder holding the generated samples and this manifest.
  Pack open(const std::string& manifest) {
    // Overwriting keeps a second open() in the same test from failing on files that the first call
    // already copied.
    for (const auto& f : fs::directory_iterator(samples_->path()))
      fs::copy_file(f.path(), dir_.path() / f.path().filename(),
                    fs::copy_options::overwrite_existing);
    render_test::write_text(dir_.path() / "manifest.json", manifest);
    auto pack = Pack::open(dir_.path());
    // EXPECT is used because ASSERT macros return without a value and cannot compile in a function
    // that returns a Pack. The ternary reads the error only when there is one.
    EXPECT_TRUE(pack.ok()) << (pack.ok() ? "" : pack.error().message());
    return pack.release_value();
  }

  static TempDir* samples_;
  // A new fixture object is built for each test, so this folder starts out empty every time.
  TempDir dir_;
};
TempDir* SamplerTest::samples_ = nullptr;

// Searching backwards from position 0 lets rfind match only at the very start, without scanning
// the rest of the string.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Pack::open is called directly here because the fixture's open() expects success. Two kinds of
// failure are told apart by their prefix: the manifest could not be read, or it was read but is
// not one JSON object.
TEST_F(SamplerTest, ManifestErrorsNameTheirCause) {
  const fs::path manifest = dir_.path() / "manifest.json";
  struct Case {
    const char* name;
    const char* text;  // nullptr: no manifest at all
    std::string prefix;
  };
  const Case cases[] = {
      {"missing manifest", nullptr, "读采样包清单 " + manifest.string() + " 失败："},
      {"syntax error", "{\"piano\": ", "采样包清单格式不对："},
      {"top level is a list", "[1, 2]", "采样包清单格式不对："},
      {"top level is a text", "\"piano\"", "采样包清单格式不对："},
      {"trailing text", "{} x", "采样包清单格式不对："},
  };
  // A folder where the manifest should be cannot be read.
  fs::create_directory(manifest);
  auto folder = Pack::open(dir_.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(
      starts_with(folder.error().message(), "读采样包清单 " + manifest.string() + " 失败："))
      << folder.error().message();
  for (const auto& c : cases) {
    // The first pass has to delete the folder made above, later ones the previous case's file. The
    // missing manifest case depends on this, since it writes nothing afterwards.
    fs::remove_all(manifest);
    if (c.text != nullptr) render_test::write_text(manifest, c.text);
    auto pack = Pack::open(dir_.path());
    ASSERT_FALSE(pack.ok()) << c.name;
    EXPECT_TRUE(starts_with(pack.error().message(), c.prefix))
        << c.name << ": " << pack.error().message();
    // The prefix ends in a colon, so a longer message shows that a reason follows it.
    EXPECT_GT(pack.error().message().size(), c.prefix.size()) << c.name << ": detail expected";
  }
}

TEST_F(SamplerTest, MalformedEntriesAreDroppedAlone) {
  // The fixture's open() expects success, so one bad entry must not fail the whole manifest.
  // Entries may be objects or arrays: in "as_arrays" the first element is the kind, and an item of
  // two elements is accepted, while items of one or five are not. A repeated key drops the entry,
  // but an unknown key such as "extra" does not.
  Pack pack = open(R"({
    "empty": {},
    "no_file": {"notes": [{"vel": 0, "midi": 60}]},
    "neighbour": {"notes": [{"vel": 0, "file": "tone.ogg", "midi": 69}]},
    "twice": {"hits": [{"vel": 0, "vel": 1, "file": "hit.ogg"}]},
    "as_arrays": ["short", [], [[0, "hit.ogg"]]],
    "array_item_too_long": {"hits": [[0, "hit.ogg", 1, 60, 9]]},
    "array_item_too_short": {"hits": [[0]]},
    "wrong_type": {"notes": "tone.ogg"},
    "fractions": {"hits": [{"vel": 0.5, "file": "hit.ogg", "layers": 2.0, "extra": true}]},
    "not_an_entry": 5
  })");
  struct Case {
    const char* name;
    bool has;
  };
  const Case cases[] = {
      {"empty", false},
      {"no_file", false},
      {"neighbour", true},
      {"twice", false},
      {"as_arrays", true},
      {"array_item_too_long", false},
      {"array_item_too_short", false},
      {"wrong_type", false},
      {"fractions", true},
      {"not_an_entry", false},
      {"never_named", false},
  };
  // An entry with neither hits nor notes counts as absent, just like a name that was never in the
  // manifest.
  for (const auto& c : cases) EXPECT_EQ(pack.has(c.name), c.has) << c.name;
  EXPECT_EQ(pack.entries().at("as_arrays").kind, "short");
  EXPECT_FALSE(pack.entries().contains("no_file"));
}

TEST_F(SamplerTest, EmptyManifestHoldsNothing) {
  // Whitespace around the object is accepted, unlike the trailing text in the error cases above.
  Pack pack = open("  {}  ");
  for (const char* name : {"piano", "kick", ""}) EXPECT_FALSE(pack.has(name)) << name;
  auto hit = pack.hit("kick", 0.8, 0);
  ASSERT_FALSE(hit.ok());
  EXPECT_EQ(hit.error().message(), "采样包里没有 kick");
}

TEST_F(SamplerTest, PickChoosesTheNearestLayerThenTakesTurns) {
  Pack pack = open("{}");
  // The first field of an Item serves as its layer index here, and the file name records the
  // position in the list. With layers {2, 1, 0}, "f2" is therefore the item for layer 0.
  const auto items = [](std::vector<double> vels, double layers) {
    std::vector<Item> out;
    for (std::size_t i = 0; i < vels.size(); ++i)
      out.push_back({vels[i], "f" + std::to_string(i), layers, 0});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    double vel;
    std::string file;
  };
  // The wanted layer is velocity times the layer count, rounded down and capped at the last layer.
  // With three layers, 0.999 gives 2.997 and so layer 2, 0.5 gives 1.5 and so layer 1, and 1.0
  // gives 3, which is capped to 2.
  const Case cases[] = {
      {"three layers, vel 0.999 wants layer 2", items({0, 1, 2}, 3), 0.999, "f2"},
      {"three layers, vel exactly 1/3 wants layer 1", items({0, 1, 2}, 3), 1.0 / 3.0, "f1"},
      {"three layers, vel 1 still wants layer 2", items({0, 1, 2}, 3), 1.0, "f2"},
      {"three layers, soft vel wants layer 0", items({2, 1, 0}, 3), 0.2, "f2"},
      {"layers 0 and 2 tie for layer 1: the lower wins", items({2, 0}, 3), 0.5, "f1"},
      {"one layer ignores velocity", items({0}, 1), 1.0, "f0"},
  };
  int turn = 0;
  for (const auto& c : cases) {
    // A fresh key per case, so that one candidate is always that one.
    EXPECT_EQ(pack.pick(c.items, "k" + std::to_string(turn++), c.vel).file, c.file) << c.name;
  }

  // Two recordings of one layer alternate, the second one first.
  const std::vector<Item> two = {{0, "a", 1, 0}, {0, "b", 1, 0}};
  std::string seen;
  // The picks match a counter raised before use: 1, 2, 3, 4, 5 modulo 2 selects indices 1, 0, 1,
  // 0, 1.
  for (int i = 0; i < 5; ++i) seen += pack.pick(two, "rr", 0.5).file;
  EXPECT_EQ(seen, "babab");
  // Counters are per key.
  EXPECT_EQ(pack.pick(two, "other", 0.5).file, "b");
}

TEST_F(SamplerTest, ShiftInterpolatesCubically) {
  const Samples ramp = {0, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    Samples input;
    std::size_t count;
    double step;
    Samples expected;
  };
  // At position 0.5 the four neighbours of the ramp are 0, 0, 1, 2, the first repeated by
  // clamping, and (-0 + 9*0 + 9*1 - 2) / 16 = 0.4375. For {0, 1, 0} they are 0, 0, 1, 0, giving
  // 9/16 = 0.5625. Reading stops once the position reaches the last index, so a single sample
  // yields nothing, and count is only an upper limit.
  const Case cases[] = {
      {"a ramp read at half steps (the first span leans on a clamped end)",
       ramp,
       6,
       0.5,
       {0, 0.4375, 1, 1.5, 2, 2.5}},
      {"stops before the last input sample", ramp, 100, 2.0, {0, 2, 4}},
      {"unit step copies all but the last sample", ramp, 100, 1.0, {0, 1, 2, 3, 4}},
      {"empty input", {}, 10, 1.0, {}},
      {"a single sample gives nothing", {7}, 10, 1.0, {}},
      {"ends clamp their neighbours", {0, 1, 0}, 2, 0.5, {0, 0.5625}},
  };
  for (const auto& c : cases) {
    const Samples out = sampler::shift(c.input, c.count, c.step);
    // The sizes must agree before the loop below indexes both vectors.
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.expected[i]) << c.name;
  }
}

TEST_F(SamplerTest, LoadDecodesOnceAndConvertsTheRate) {
  Pack pack = open("{}");
  auto tone = pack.load("tone.ogg");
  ASSERT_TRUE(tone.ok()) << tone.error().message();
  EXPECT_EQ((*tone)->size(), 44100u);
  double peak = 0;
  for (double x : **tone) peak = std::max(peak, std::abs(x));
  // The lower bound rules out a silent result, the upper one samples left at integer scale. The
  // room above 1 allows for overshoot from lossy coding.
  EXPECT_GT(peak, 0.5);
  EXPECT_LT(peak, 1.1);
  // The same shared buffer comes back from the cache.
  EXPECT_EQ(pack.load("tone.ogg")->get(), tone->get());

  // 1 s at 48,000 Hz becomes about 1 s at 44,100 Hz.
  auto converted = pack.load("tone48.ogg");
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_NEAR(static_cast<double>((*converted)->size()), 44100.0, 2.0);
}

TEST_F(SamplerTest, UnreadableSamplesFailWithTheirPath) {
  Pack pack = open("{}");
  const fs::path missing = dir_.path() / "missing.ogg";
  // The error must carry the full path inside the pack folder, not just the name passed in.
  auto r = pack.load("missing.ogg");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error().message(), "打开 " + missing.string() + " 失败："))
      << r.error().message();

  // A broken file is not cached: once repaired, it loads.
  const fs::path broken = dir_.path() / "broken.ogg";
  // The file exists and can be opened, so the failure has to be reported as decoding rather than
  // opening.
  render_test::write_text(broken, "OggS but not really a vorbis stream at all");
  r = pack.load("broken.ogg");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error().message(), "解码 " + broken.string() + " 失败："))
      << r.error().message();
  fs::copy_file(dir_.path() / "tone.ogg", broken, fs::copy_options::overwrite_existing);
  r = pack.load("broken.ogg");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->size(), 44100u);
}

TEST_F(SamplerTest, HitsAreTransposedAndScaled) {
  Pack pack = open(R"({
    "one": {"hits": [{"vel": 0, "file": "tone.ogg"}]},
    "layered": {"hits": [{"vel": 0, "file": "tone.ogg", "layers": 2}, {"vel": 1, "file": "tone.ogg", "layers": 2}]},
    "notes_only": {"notes": [{"vel": 0, "file": "tone.ogg", "midi": 69}]}
  })");
  // The double dereference copies the samples, so the comparisons below do not depend on the
  // cached buffer staying unchanged.
  const Samples raw = **pack.load("tone.ogg");

  struct Case {
    const char* name;
    const char* hit;
    double vel;
    double semitones;
    double gain;
    std::size_t length;
  };
  // The first two gains come to 0.86 and 0.9; the transposed cases check length only, so their
  // gain is unused. An octave up reads at step 2, and 44099 / 2 rounds up to 22050 samples. An
  // octave down reads at step 0.5, and 44099 / 0.5 gives 88198.
  const Case cases[] = {
      {"as recorded, single layer", "one", 0.8, 0, 0.7 * 0.8 + 0.3, 44100},
      {"layered gain", "layered", 0.8, 0, 0.5 * 0.8 + 0.5, 44100},
      {"an octave up is half as long", "one", 0.8, 12, 0, 22050},
      {"an octave down stops at the recording's end", "one", 0.8, -12, 0, 88198},
  };
  for (const auto& c : cases) {
    auto hit = pack.hit(c.hit, c.vel, c.semitones);
    ASSERT_TRUE(hit.ok()) << c.name;
    EXPECT_NEAR(static_cast<double>(hit->size()), static_cast<double>(c.length), 2.0) << c.name;
    if (c.semitones == 0) {
      // Equal length shows that an untransposed hit is not passed through shift(), which would
      // drop the last sample even at unit step.
      ASSERT_EQ(hit->size(), raw.size()) << c.name;
      // The comparison is exact, so at this velocity nothing but the gain may touch the samples,
      // and the gain must be computed before it is multiplied in.
      for (std::size_t i = 0; i < raw.size(); ++i)
        ASSERT_EQ((*hit)[i], raw[i] * c.gain) << c.name << " at " << i;
    }
  }

  // A soft single-layer hit is darkened: not a plain scaled copy.
  auto soft = pack.hit("one", 0.3, 0);
  ASSERT_TRUE(soft.ok());
  bool differs = false;
  for (std::size_t i = 0; i < raw.size(); ++i) differs |= (*soft)[i] != raw[i] * (0.7 * 0.3 + 0.3);
  EXPECT_TRUE(differs);

  // The instrument exists but has no hits, and hit() reports it with the same message as an
  // unknown name.
  auto none = pack.hit("notes_only", 0.5, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "采样包里没有 notes_only");
}

TEST_F(SamplerTest, NotesRingForTheirDurationAndRelease) {
  Pack pack = open(R"({
    "pad": {"kind": "sus", "notes": [{"vel": 0, "file": "tone.ogg", "midi": 69}]},
    "bell": {"notes": [{"vel": 0, "file": "tone.ogg", "midi": 69}]},
    "short_one": {"kind": "short", "notes": [{"vel": 0, "file": "tone.ogg", "midi": 69}]},
    "marimba": {"notes": [{"vel": 0, "file": "tone.ogg", "midi": 69}]},
    "drum": {"hits": [{"vel": 0, "file": "hit.ogg"}]}
  })");

  // A sustained 1 s sample held for 3 s loops its middle: 3.3 s out, silent
  // from 3.25 s on, sounding right up to 3 s.
  auto held = pack.note("pad", 69, 3.0, 0.8);
  ASSERT_TRUE(held.ok()) << held.error().message();
  // 3.3 s at 44,100 Hz is 145,530 samples.
  ASSERT_EQ(held->size(), 145530u);
  for (std::size_t i = 132300 + 11025; i < held->size(); ++i) ASSERT_EQ((*held)[i], 0.0) << i;
  double late = 0;
  // This window covers about the last 52 ms before the note ends. The recording itself runs out at
  // sample 44,100, so sound here can only come from the loop.
  for (std::size_t i = 130000; i < 132300; ++i) late = std::max(late, std::abs((*held)[i]));
  EXPECT_GT(late, 0.3);

  struct Case {
    const char* name;
    const char* instrument;
    double pitch;
    double dur;
    std::size_t max_length;
    std::size_t length;  // 0: only the bound is checked
  };
  // Expected lengths are duration plus tail at 44,100 Hz: 0.1 + 0.8 s gives 39,690, 0.1 + 0.3 s
  // gives 17,640 and 0.1 + 0.6 s gives 30,870. The marimba entry has the same contents as the
  // bell, so its tail is chosen by name. An octave up reads twice as fast and runs out at 22,050
  // samples, well before the 2 s asked for.
  const Case cases[] = {
      {"an octave up lasts at most half the sample", "bell", 81, 2.0, 22050, 0},
      {"decaying: duration plus the default tail", "bell", 69, 0.1, 44100, 39690},
      {"short kind rings 0.3 s", "short_one", 69, 0.1, 44100, 17640},
      {"tail table: marimba rings 0.6 s", "marimba", 69, 0.1, 44100, 30870},
  };
  for (const auto& c : cases) {
    auto note = pack.note(c.instrument, c.pitch, c.dur, 0.9);
    ASSERT_TRUE(note.ok()) << c.name;
    EXPECT_LE(note->size(), c.max_length) << c.name;
    if (c.length == 0) continue;
    EXPECT_NEAR(static_cast<double>(note->size()), static_cast<double>(c.length), 1.0) << c.name;
    EXPECT_EQ(note->back(), 0.0) << c.name << ": the release ends in silence";
  }

  struct Err {
    const char* name;
    const char* instrument;
    std::string message;
  };
  // Unlike hit(), note() tells an instrument that has no notes apart from one that is not in the
  // pack.
  const Err errors[] = {
      {"unknown instrument", "harp", "采样包里没有 harp"},
      {"instrument without notes", "drum", "drum 没有音"},
  };
  for (const auto& e : errors) {
    auto r = pack.note(e.instrument, 60, 1, 0.5);
    ASSERT_FALSE(r.ok()) << e.name;
    EXPECT_EQ(r.error().message(), e.message) << e.name;
  }
}

TEST_F(SamplerTest, NotesTakeTheNearestRecordingInTurn) {
  Pack pack = open(R"({
    "keys": {"notes": [
      {"vel": 0, "file": "tone48.ogg", "midi": 60},
      {"vel": 0, "file": "hit.ogg", "midi": 69},
      {"vel": 0, "file": "tone.ogg", "midi": 69}
    ]}
  })");
  // Two recordings at 69 (0.3 s and 1 s): successive notes alternate, the
  // second one first; 63 is nearer to the recording at 60, read faster.
  struct Case {
    double pitch;
    double length;
  };
  // Row order matters, because the repeated 69s advance the same turn counter. Each note is asked
  // to last 2 s, longer than any of these recordings, so its length shows which file was read and
  // how fast. Pitch 63 is 3 semitones above 60, a step of 2^(3/12), about 37,084 samples. Pitch
  // 64.5 is 4.5 away from both, and reading from 60 gives about 34,006.
  const Case cases[] = {{69, 44099},
                        {69, 13229},
                        {69, 44099},
                        {63, 44100 / std::pow(2.0, 0.25)},
                        // Equally near to 60 and 69: the first listed wins.
                        {64.5, 44100 / std::pow(2.0, 4.5 / 12)}};
  for (const auto& c : cases) {
    auto note = pack.note("keys", c.pitch, 2.0, 0.9);
    ASSERT_TRUE(note.ok()) << c.pitch;
    EXPECT_NEAR(static_cast<double>(note->size()), c.length, 2.0) << c.pitch;
  }
}

// A plain TEST is enough, as these lookups need neither a pack nor sample files.
TEST(SamplerNames, RouteAndBassSample) {
  struct Case {
    const char* name;
    double pitch;
    double dur;
    std::optional<std::string> expected;
  };
  // Pairs of rows sit close to the limits: brass changes at exactly pitch 62, and strings at 0.3 s
  // already take the long variant. Names are case-sensitive, and a name with no route gives
  // nullopt.
  const Case routes[] = {
      {"strings", 57.9, 1.0, "cellos"},  {"strings", 60, 0.2, "violins_spic"},
      {"strings", 60, 0.3, "violins"},   {"Strings", 60, 1.0, std::nullopt},
      {"flute", 70, 0.29, "flute_stac"}, {"flute", 70, 1.0, "flute"},
      {"erhu", 70, 0.1, "erhu_stac"},    {"erhu", 70, 1.0, "erhu"},
      {"cello", 40, 1.0, "cello_solo"},  {"brass", 61.9, 1.0, "horn"},
      {"brass", 62, 1.0, "trumpet"},     {"bell", 80, 1.0, "glock"},
      {"piano", 60, 1.0, std::nullopt},
  };
  for (const auto& c : routes)
    EXPECT_EQ(sampler::route(c.name, c.pitch, c.dur), c.expected)
        << c.name << " " << c.pitch << " " << c.dur;

  // This map is separate from route(): "cello" gives "cellos" here but "cello_solo" there. A
  // result such as "cellos" is not itself accepted as an input name.
  const std::pair<const char*, std::optional<std::string>> basses[] = {
      {"bassoon", "bassoon"},
      {"pizz", "cellos_pizz"},
      {"upright", "upright_bass"},
      {"cello", "cellos"},
      {"contrabass", "contrabass_pizz"},
      {"Cello", std::nullopt},
      {"cellos", std::nullopt},
      {"808", std::nullopt},
  };
  for (const auto& [name, expected] : basses)
    EXPECT_EQ(sampler::bass_sample(name), expected) << name;
}

}  // namespace
