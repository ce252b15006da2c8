// Mixing and mastering (ducking, reverb presets, automation, the mastering
// limits), the wave file, and whole renders of composed scores.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "kavro_music/compose.h"
#include "kavro_music/render/mod.h"
#include "kavro_music/render_wav.h"
#include "kavro_test/sample_pack.h"

namespace render = kavro_music::render;
namespace synth = kavro_music::render::synth;
using kavro_music::render::Samples;
using kavro_music::score::Auto;
using kavro_music::score::Score;
using Json = kavro_base::json::Value;
using render_test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr double LIMIT = 0.9832643397544356;

Score plain_score(double beats = 8) {
  Score s;
  s.meta.genre = "8bit";
  s.meta.bpm = 120;
  s.meta.reverb = "none";
  s.meta.lowpass = 18000;
  s.total_beats = beats;
  return s;
}

std::size_t frames_of(const Score& s) {
  return render::frame_count(s);
}

// A bus holding a sine over [from, to) samples.
render::Bus sine_bus(std::size_t n, double freq, double amp, std::size_t from, std::size_t to) {
  Samples x(to - from);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(from + i) / 44100);
  render::Bus b;
  b.add(n, x, from);
  return b;
}

// A bus of white noise over the whole piece.
render::Bus noise_bus(std::size_t n, double amp) {
  synth::VoiceRng rng{.state = 99};
  Samples x(n);
  for (double& v : x) v = amp * rng.gauss();
  render::Bus b;
  b.add(n, x, 0);
  return b;
}

std::vector<unsigned char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double rms(const Samples& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Energy of the first difference: a measure of high-frequency content.
double edge_energy(const Samples& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from + 1; i < to; ++i) sum += (x[i] - x[i - 1]) * (x[i] - x[i - 1]);
  return sum;
}

std::pair<Samples, Samples> mix_one(const Score& s, const char* part, render::Bus bus,
                                    const std::vector<double>& kicks = {},
                                    synth::VoiceRng* rng_out = nullptr) {
  render::Buses buses;
  buses[*render::part_index(part)] = std::move(bus);
  synth::VoiceRng rng{.state = 5};
  auto out = render::mix(s, std::move(buses), kicks, frames_of(s), rng);
  if (rng_out != nullptr) *rng_out = rng;
  return out;
}

void expect_mastered(const std::pair<Samples, Samples>& out, const std::string& what) {
  for (const Samples* ch : {&out.first, &out.second}) {
    ASSERT_FALSE(ch->empty()) << what;
    EXPECT_EQ(ch->back(), 0.0) << what << ": the end fade ends at 0";
    for (double x : *ch) {
      ASSERT_TRUE(std::isfinite(x)) << what;
      ASSERT_LE(std::abs(x), LIMIT) << what;
    }
  }
}

// The test sample pack in dir/"pack".
fs::path test_pack(const fs::path& dir) {
  const fs::path pack = dir / "pack";
  fs::create_directories(pack);
  render_test::make_samples(pack);
  render_test::write_text(pack / "manifest.json", render_test::full_manifest());
  return pack;
}

// A composed score's events rendered with the pack, then mixed.
std::pair<Samples, Samples> mix_composed(const Score& score, const fs::path& pack,
                                         const render::MixOptions& options) {
  auto p = kavro_music::render::sampler::Pack::open(pack);
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return {};
  synth::VoiceRng rng{.state = 5};
  const std::size_t n = frames_of(score);
  auto pass = render::render_events(score, *p, n, rng);
  EXPECT_TRUE(pass.ok()) << pass.error().message();
  if (!pass.ok()) return {};
  return render::mix(score, std::move(pass->buses), pass->kicks, n, rng, options);
}

TEST(RenderMix, SilenceStaysSilent) {
  const Score s = plain_score(0);
  synth::VoiceRng rng{.state = 5};
  const std::size_t n = frames_of(s);
  EXPECT_EQ(n, 154350u);
  const auto [left, right] = render::mix(s, {}, {}, n, rng);
  ASSERT_EQ(left.size(), n);
  ASSERT_EQ(right.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(left[i] == 0 && right[i] == 0) << i;
}

TEST(RenderMix, MasteringBoundsEveryRender) {
  Score s = plain_score();
  const std::size_t n = frames_of(s);
  struct Case {
    const char* name;
    const char* part;
    render::Bus bus;
  };
  Case cases[] = {
      {"loud noise on the lead", "lead", noise_bus(n, 3.0)},
      {"quiet sine on the pad", "pad", sine_bus(n, 220, 0.01, 0, n / 2)},
      {"moving arp", "arp", sine_bus(n, 660, 0.8, 1000, n - 1000)},
  };
  for (auto& c : cases) {
    for (const char* reverb : {"none", "room", "huge"}) {
      s.meta.reverb = reverb;
      const auto out = mix_one(s, c.part, c.bus);
      expect_mastered(out, std::string(c.name) + " with reverb " + reverb);
      // Normalised toward 0.89 at the 99.5th-percentile block peak (the
      // compressor and soft clipping take a little off).
      double peak = 0;
      for (double x : out.first) peak = std::max(peak, std::abs(x));
      EXPECT_GT(peak, 0.5) << c.name << " " << reverb;
    }
  }
}

TEST(RenderMix, PumpDucksTheChordPartsOnly) {
  Score s = plain_score(16);
  s.meta.pump = 0.7;
  const std::size_t n = frames_of(s);
  std::vector<double> kicks;
  for (int beat = 2; beat < 14; ++beat) kicks.push_back(beat * 0.5);
  struct Case {
    const char* part;
    bool ducked;
  };
  const Case cases[] = {{"pad", true},     {"bass", true},  {"comp", true},   {"arp", true},
                        {"counter", true}, {"lead", false}, {"snare", false}, {"hat", false}};
  for (const auto& c : cases) {
    const auto out = mix_one(s, c.part, sine_bus(n, 440, 0.5, 0, n), kicks);
    // Just after each kick against the end of the half beat before it.
    double after = 0, before = 0;
    for (double k : kicks) {
      const auto p = static_cast<std::size_t>(k * 44100);
      after += rms(out.first, p + 300, p + 1300);
      before += rms(out.first, p - 2000, p - 1000);
    }
    if (c.ducked)
      EXPECT_LT(after / before, 0.7) << c.part;
    else
      EXPECT_GT(after / before, 0.9) << c.part;
  }
}

TEST(RenderMix, ReverbPresets) {
  Score s = plain_score();
  const std::size_t n = frames_of(s);
  const auto bus = [&] { return sine_bus(n, 330, 0.5, 0, 44100); };

  // Unknown presets sound like "plate".
  s.meta.reverb = "plate";
  const auto plate = mix_one(s, "pad", bus());
  s.meta.reverb = "spring";
  EXPECT_EQ(mix_one(s, "pad", bus()), plate);

  // "none" leaves the generator where the event pass left it; a reverb draws.
  synth::VoiceRng after;
  s.meta.reverb = "none";
  const auto dry = mix_one(s, "pad", bus(), {}, &after);
  EXPECT_EQ(after.state, 5u);
  s.meta.reverb = "hall";
  const auto wet = mix_one(s, "pad", bus(), {}, &after);
  EXPECT_NE(after.state, 5u);
  // The tail after the note: silent without reverb, ringing with it.
  EXPECT_LT(rms(dry.first, 44100 + 8000, 44100 + 20000), 1e-3);
  EXPECT_GT(rms(wet.first, 44100 + 8000, 44100 + 20000), 1e-2);

  // A vinyl texture also draws from the generator, after the reverb.
  s.meta.reverb = "none";
  s.analysis = Json::object({{"texture", "vinyl"}});
  mix_one(s, "pad", bus(), {}, &after);
  EXPECT_NE(after.state, 5u);
}

TEST(RenderMix, FilterAutomation) {
  Score s = plain_score(16);
  const std::size_t n = frames_of(s);
  const auto base = mix_one(s, "lead", noise_bus(n, 0.3));

  // A high-pass that never rises above 31 Hz is left out entirely.
  s.autos = {Auto{"hpf", Json::array({20, 31}), 0, 8}};
  EXPECT_EQ(mix_one(s, "lead", noise_bus(n, 0.3)), base);

  // A low-pass glide from 8000 to 500 Hz over two bars (beats 4..12, i.e.
  // 2 s to 6 s) darkens the end of the region against its start.
  s.autos = {Auto{"lpf", Json::array({8000, 500}), 4, 12}};
  const auto swept = mix_one(s, "lead", noise_bus(n, 0.3));
  const double start = edge_energy(swept.first, 88200, 88200 + 22050) /
                       edge_energy(base.first, 88200, 88200 + 22050);
  const double end = edge_energy(swept.first, 264600 - 22050, 264600) /
                     edge_energy(base.first, 264600 - 22050, 264600);
  EXPECT_GT(start, 0.1);
  EXPECT_LT(end, 0.2 * start);

  // A rising high-pass thins the low end.
  s.autos = {Auto{"hpf", Json::array({30, 1500}), 4, 12}};
  const auto thinned = mix_one(s, "lead", noise_bus(n, 0.3));
  EXPECT_NE(thinned, base);
  expect_mastered(thinned, "high-pass sweep");
}

TEST(RenderMix, FadeAndTapeStop) {
  Score s = plain_score(16);
  const std::size_t n = frames_of(s);
  const auto loud = [&] { return sine_bus(n, 440, 0.5, 0, n); };

  // A fade over beats 12..16 (6 s to 8 s) silences what follows, reverb
  // tails included (only the mastering filters' last ringing remains).
  s.meta.reverb = "hall";
  s.autos = {Auto{"fade", Json(), 12, 16}};
  const auto faded = mix_one(s, "pad", loud());
  const std::size_t e = 8 * 44100;
  EXPECT_GT(rms(faded.first, 5 * 44100, 6 * 44100), 0.1);
  EXPECT_LT(rms(faded.first, 7 * 44100 + 30000, e), rms(faded.first, 6 * 44100, 6 * 44100 + 10000));
  for (std::size_t i = e + 4410; i < n; ++i) ASSERT_LT(std::abs(faded.first[i]), 1e-3) << i;

  // A tape stop over beats 8..9 (4 s to 4.5 s): the level falls toward a
  // fifth, the region's end fades out, and the music comes back after it.
  s.meta.reverb = "none";
  s.autos = {Auto{"tapestop", Json(), 8, 9}};
  const auto stopped = mix_one(s, "pad", loud());
  const std::size_t s0 = 4 * 44100, s1 = s0 + 22050;
  const double before = rms(stopped.first, s0 - 8000, s0);
  EXPECT_LT(rms(stopped.first, s1 - 2000, s1 - 441), 0.5 * before);
  EXPECT_LT(std::abs(stopped.first[s1 - 1]), 0.05 * before);
  EXPECT_GT(rms(stopped.first, s1 + 2000, s1 + 8000), 0.7 * before);
  expect_mastered(stopped, "tape stop");
}

TEST(RenderMix, BlockWiseReverbMatchesTheWholePieceReverb) {
  // Composed pieces of genres with every reverb preset mixed twice: once
  // block by block, as every piece is, and once with the reverb convolved
  // over the whole piece in one transform. The two sums differ only in the
  // last bits, so the wave files hold the same 16-bit samples but for rare
  // ones a step apart.
  TempDir dir;
  const fs::path pack = test_pack(dir.path());
  struct Case {
    const char* style;
    std::uint64_t seed;
    double secs;
    const char* reverb;  // the genre's preset, or a longer one
  };
  const Case cases[] = {
      {"lo-fi", 7, 12, nullptr},     // room, vinyl texture
      {"电子流行", 3, 12, nullptr},  // plate, sidechain pump
      {"节日", 4, 12, nullptr},      // hall
      {"氛围冥想", 9, 12, nullptr},  // huge
      {"管弦史诗", 2, 40, "huge"},   // three reverb blocks of the longest response
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    Score score = kavro_music::compose::compose(Json::object({{"style", c.style}}), c.seed, c.secs);
    if (c.reverb != nullptr) score.meta.reverb = c.reverb;
    ASSERT_NE(score.meta.reverb, "none");
    const std::size_t n = frames_of(score);
    const std::pair<Samples, Samples> out[2] = {
        mix_composed(score, pack, {}), mix_composed(score, pack, {.whole_piece_reverb = true})};
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i)
      worst = std::max({worst, std::abs(out[0].first[i] - out[1].first[i]),
                        std::abs(out[0].second[i] - out[1].second[i])});
    EXPECT_GT(rms(out[0].first, 0, n), 0.05);
    // The mastering reads the mix as 32-bit floats: a difference in the last
    // bits may move a sample by one float step (6e-8 of its value), far below
    // a step of the 16-bit file (3e-5).
    EXPECT_LT(worst, 1e-7);
    const fs::path blocks = dir.path() / "blocks.wav", whole = dir.path() / "whole.wav";
    ASSERT_TRUE(render::write_wav(blocks, out[0].first, out[0].second).ok());
    ASSERT_TRUE(render::write_wav(whole, out[1].first, out[1].second).ok());
    // Same header; every 16-bit sample the same but where the two sums fall
    // either side of a rounding boundary (the pack's noise differs from build
    // to build): then one step apart, and rarely.
    const auto a = read_bytes(blocks), b = read_bytes(whole);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + 44, b.begin()));
    std::size_t differing = 0;
    int widest = 0;
    for (std::size_t at = 44; at + 1 < a.size(); at += 2) {
      std::int16_t x, y;
      std::memcpy(&x, a.data() + at, 2);
      std::memcpy(&y, b.data() + at, 2);
      if (x == y) continue;
      ++differing;
      widest = std::max(widest, std::abs(int(x) - int(y)));
    }
    EXPECT_LE(widest, 1);
    EXPECT_LE(differing, (a.size() - 44) / 2 / 1000) << "samples one step apart";
  }
}

TEST(RenderMix, LongPiecesMixedAgainForEveryPassSoundTheSame) {
  // A piece too long to keep is mixed again from its buses for each of the
  // mastering's passes; it comes out exactly as when it is kept. The pieces
  // carry tape stops and fades across the mix's stretches (one of them to
  // the very end), overlapping one another, a sidechain pump, the vinyl
  // layer and a filter glide.
  TempDir dir;
  const fs::path pack = test_pack(dir.path());
  for (const auto& [style, seed] : {std::pair{"电子流行", 3}, std::pair{"lo-fi", 7}}) {
    SCOPED_TRACE(style);
    Score score = kavro_music::compose::compose(Json::object({{"style", style}}), seed, 16);
    const double end = score.total_beats;
    for (const auto& [name, from, to] : {std::tuple{"tapestop", 2.5, 4.0},
                                         {"tapestop", 3.0, 3.2},
                                         {"fade", 3.5, 3.9},
                                         {"tapestop", 10.0, 12.5},
                                         {"tapestop", end - 1, end + 100}})
      score.autos.push_back(Auto{name, Json(), from, to});
    score.autos.push_back(Auto{"lpf", Json::array({8000, 500}), 4, 12});
    const std::size_t n = frames_of(score);
    const std::pair<Samples, Samples> out[2] = {mix_composed(score, pack, {}),
                                                mix_composed(score, pack, {.kept_frames = 0})};
    ASSERT_EQ(out[0].first.size(), n);
    EXPECT_GT(rms(out[0].first, 0, n), 0.05);
    EXPECT_TRUE(out[0] == out[1]);
    expect_mastered(out[1], style);
  }
}

TEST(RenderWav, PiecesLongerThanAWaveFileHoldsAreRefused) {
  // A 16-bit stereo wave file holds at most 1,073,741,814 frames (its sizes
  // are 32-bit numbers): 24347.88 s.
  TempDir dir;
  render_test::write_text(dir.path() / "manifest.json", "{}");
  const fs::path out = dir.path() / "music.wav";
  // 48700 beats at 120 bpm: 24350 s, plus 3.5 s of decays.
  auto r = kavro_music::render_wav(plain_score(48700), dir.path(), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "配乐太长：24353.5 秒，最长 24347.88 秒");
  EXPECT_FALSE(fs::exists(out));
}

TEST(RenderWav, SamplesAreTruncatedAndClamped) {
  TempDir dir;
  const fs::path out = dir.path() / "t.wav";
  const Samples left = {1.2, 0.5, 1.0, -1.0, -0.5, 0.0, std::nan(""), -1.00004};
  const Samples right = {-1.2, -0.99999, 0.00003, 0.00004, 2.0, -2.0, 0.25};
  ASSERT_TRUE(render::write_wav(out, left, right).ok());
  std::ifstream in(out, std::ios::binary);
  const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
  // Frames are the shorter channel: 7.
  ASSERT_EQ(bytes.size(), 44u + 28u);
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      bytes[at + 3] << 24);
  };
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
  };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 36u + 28u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 2u);
  EXPECT_EQ(u32(24), 44100u);
  EXPECT_EQ(u32(28), 176400u);
  EXPECT_EQ(u16(32), 4u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32(40), 28u);
  const std::int16_t expected[7][2] = {{32767, -32768}, {16383, -32766}, {32767, 0}, {-32767, 1},
                                       {-16383, 32767}, {0, -32768},     {0, 8191}};
  for (int f = 0; f < 7; ++f)
    for (int c = 0; c < 2; ++c)
      EXPECT_EQ(static_cast<std::int16_t>(u16(44 + 4 * f + 2 * c)), expected[f][c])
          << "frame " << f << " channel " << c;
}

TEST(RenderWav, LongFilesAreWrittenWhole) {
  // Frames across the writer's stretches land at their places.
  TempDir dir;
  const fs::path out = dir.path() / "long.wav";
  const std::size_t frames = 150000;
  Samples left(frames), right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = static_cast<double>(i % 30000) / 32767.0;
    right[i] = -static_cast<double>(i % 20000) / 32767.0;
  }
  ASSERT_TRUE(render::write_wav(out, left, right).ok());
  std::ifstream in(out, std::ios::binary);
  const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bytes.size(), 44 + 4 * frames);
  for (std::size_t i : {0, 65535, 65536, 131071, 131072, 149999}) {
    const auto at = [&](std::size_t k) {
      return static_cast<std::int16_t>(bytes[44 + 4 * i + k] | bytes[45 + 4 * i + k] << 8);
    };
    EXPECT_EQ(at(0), static_cast<std::int16_t>(i % 30000)) << i;
    EXPECT_EQ(at(2), -static_cast<std::int16_t>(i % 20000)) << i;
  }
}

TEST(RenderWav, FailuresWriteNothing) {
  TempDir dir;
  // An unwritable path.
  const fs::path bad = dir.path() / "no-such-folder" / "music.wav";
  auto w = render::write_wav(bad, {0.0}, {0.0});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("写 " + bad.string() + " 失败：", 0), 0u)
      << w.error().message();

  // A missing or malformed manifest: the pack's error and no file.
  const Score s = plain_score(4);
  const fs::path out = dir.path() / "music.wav";
  const fs::path pack = dir.path() / "pack";
  fs::create_directories(pack);
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: none
    std::string prefix;
  };
  const Case cases[] = {
      {"no manifest", nullptr, "读采样包清单 " + (pack / "manifest.json").string() + " 失败："},
      {"malformed manifest", "{\"kick\": [", "采样包清单格式不对："},
  };
  for (const auto& c : cases) {
    fs::remove(pack / "manifest.json");
    if (c.manifest != nullptr) render_test::write_text(pack / "manifest.json", c.manifest);
    auto r = kavro_music::render_wav(s, pack, out);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }

  // A render error (a hit the pack lacks) writes nothing either.
  render_test::write_text(pack / "manifest.json", "{}");
  Score needs_shaker = plain_score(4);
  kavro_music::score::Event e;
  e.part = "shaker";
  e.instrument = "x";
  e.velocity = 0.5;
  needs_shaker.events = {e};
  auto r = kavro_music::render_wav(needs_shaker, pack, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "采样包里没有 shaker");
  EXPECT_FALSE(fs::exists(out));

  // A render into an unwritable path fails with the write's text.
  auto unwritable = kavro_music::render_wav(s, pack, bad);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message().rfind("写 " + bad.string() + " 失败：", 0), 0u)
      << unwritable.error().message();
}

TEST(RenderWav, AFileThatStopsGrowingIsRemoved) {
  // The file system refuses the file past 64 KiB (a limit set in a child
  // process): the render fails with the write's text and leaves no part of
  // the file behind.
  TempDir dir;
  render_test::write_text(dir.path() / "manifest.json", "{}");
  const fs::path out = dir.path() / "music.wav";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = kavro_music::render_wav(plain_score(8), dir.path(), out);
    const bool refused =
        !r.ok() && r.error().message() == "写 " + out.string() + " 失败：" + std::strerror(EFBIG);
    ::_exit(refused && !fs::exists(out) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(out));
}

TEST(RenderWav, EmptyScoreIsThreeAndAHalfSeconds) {
  TempDir dir;
  render_test::write_text(dir.path() / "manifest.json", "{}");
  const fs::path out = dir.path() / "music.wav";
  auto secs = kavro_music::render_wav(plain_score(0), dir.path(), out);
  ASSERT_TRUE(secs.ok()) << secs.error().message();
  EXPECT_EQ(*secs, 3.5);
  EXPECT_EQ(fs::file_size(out), 617444u);
}

class ComposedRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_ = new TempDir();
    render_test::make_samples(pack_->path());
    render_test::write_text(pack_->path() / "manifest.json", render_test::full_manifest());
  }
  static void TearDownTestSuite() {
    delete pack_;
    pack_ = nullptr;
  }
  static TempDir* pack_;
};
TempDir* ComposedRender::pack_ = nullptr;

std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    pclose(f);
  }
  return out;
}

// Five composed genres render with the pack in `pack` to 16-bit stereo
// 44,100 Hz files of the score's length that are loud and within full scale.
void genres_render_to_sound_wave_files(const fs::path& pack) {
  TempDir out_dir;
  struct Case {
    const char* style;
    std::uint64_t seed;
    double secs;
  };
  const Case cases[] = {
      {"lo-fi", 7, 25},      // acoustic: drums from the pack, vinyl texture
      {"电子流行", 3, 20},   // electronic with sidechain pump
      {"国风流行", 11, 30},  // Chinese instruments and percussion
      {"8bit", 5, 22},       // straight, pulse voices
      {"管弦史诗", 2, 28},   // orchestral: strings, brass, timpani
  };
  for (const auto& c : cases) {
    const Score score =
        kavro_music::compose::compose(Json::object({{"style", c.style}}), c.seed, c.secs);
    const fs::path out = out_dir.path() / (std::to_string(c.seed) + ".wav");
    auto secs = kavro_music::render_wav(score, pack, out);
    ASSERT_TRUE(secs.ok()) << c.style << ": " << secs.error().message();
    const auto bytes = read_bytes(out);
    ASSERT_GT(bytes.size(), 44u) << c.style;
    const std::size_t frames = (bytes.size() - 44) / 4;
    EXPECT_EQ(static_cast<double>(frames) / 44100.0, *secs) << c.style;
    EXPECT_EQ(frames, render::frame_count(score)) << c.style;
    EXPECT_GT(*secs, c.secs * 0.8) << c.style;

    // Not silent, within full scale after mastering.
    int peak = 0;
    double sum = 0;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8);
      peak = std::max(peak, std::abs(static_cast<int>(v)));
      sum += static_cast<double>(v) * v;
    }
    EXPECT_GT(peak, 20000) << c.style;
    EXPECT_LE(peak, 32218) << c.style;  // 0.98326... * 32767
    EXPECT_GT(std::sqrt(sum / static_cast<double>(2 * frames)), 1000) << c.style;

    // ffprobe reads it as 16-bit stereo 44.1 kHz PCM of that length.
    const std::string probe = run_output(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
        "-of compact=p=0:nk=0 '" +
        out.string() + "'");
    EXPECT_EQ(probe, "codec_name=pcm_s16le|sample_rate=44100|channels=2|duration_ts=" +
                         std::to_string(frames) + "\n")
        << c.style;
  }
}

TEST_F(ComposedRender, GenresRenderToSoundWaveFiles) {
  genres_render_to_sound_wave_files(pack_->path());
}

// The same with the sample pack the build renders into its resource folder.
TEST(ShippedPackRender, GenresRenderToSoundWaveFiles) {
  const fs::path pack = fs::path(KAVRO_BINARY_DIR) / "resources" / "music";
  if (!fs::exists(pack / "manifest.json")) GTEST_SKIP() << "no sample pack in " << pack.string();
  genres_render_to_sound_wave_files(pack);
}

TEST_F(ComposedRender, TwentyFiveMinuteScore) {
  // A score of 25 minutes, longer than the synthesizer keeps in memory
  // between its passes: the wave file holds the whole length, with music
  // from its start to its end.
  TempDir out_dir;
  const Score score = kavro_music::compose::compose(Json::object({{"style", "8bit"}}), 5, 1500);
  const std::size_t n = render::frame_count(score);
  ASSERT_GT(n, render::KEPT_FRAMES);
  const fs::path out = out_dir.path() / "long.wav";
  auto secs = kavro_music::render_wav(score, pack_->path(), out);
  ASSERT_TRUE(secs.ok()) << secs.error().message();
  EXPECT_EQ(*secs, static_cast<double>(n) / 44100.0);
  EXPECT_GE(*secs, 1500.0);
  EXPECT_LT(*secs, 1510.0);
  const auto bytes = read_bytes(out);
  ASSERT_EQ(bytes.size(), 44 + 4 * n);
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  };
  EXPECT_EQ(u32(4), 36 + 4 * n);
  EXPECT_EQ(u32(40), 4 * n);
  const std::string probe = run_output(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
      "-of compact=p=0:nk=0 '" +
      out.string() + "'");
  EXPECT_EQ(probe, "codec_name=pcm_s16le|sample_rate=44100|channels=2|duration_ts=" +
                       std::to_string(n) + "\n");

  // Every minute sounds, at a steady level within full scale; the last
  // sample is silent (the end fade).
  const auto sample = [&](std::size_t frame, int channel) {
    const std::size_t at = 44 + 4 * frame + 2 * static_cast<std::size_t>(channel);
    return static_cast<double>(static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8));
  };
  int peak = 0;
  std::vector<double> levels;
  for (std::size_t minute = 0; minute < 25; ++minute) {
    double sum = 0;
    const std::size_t from = minute * 60 * 44100, to = from + 60 * 44100;
    for (std::size_t f = from; f < to; ++f) {
      sum += sample(f, 0) * sample(f, 0);
      peak = std::max(peak, static_cast<int>(std::abs(sample(f, 1))));
    }
    levels.push_back(std::sqrt(sum / (60 * 44100)));
    EXPECT_GT(levels.back(), 3000) << "minute " << minute;
  }
  const auto [quietest, loudest] = std::minmax_element(levels.begin(), levels.end());
  EXPECT_LT(*loudest, 1.5 * *quietest);
  EXPECT_GT(peak, 20000);
  EXPECT_LE(peak, 32218);
  EXPECT_EQ(sample(n - 1, 0), 0);
  EXPECT_EQ(sample(n - 1, 1), 0);
}

TEST_F(ComposedRender, TheSameScoreGivesTheSameBytes) {
  TempDir out_dir;
  const Score score =
      kavro_music::compose::compose(Json::object({{"style", "lo-fi"}, {"mood", "温暖"}}), 42, 20);
  ASSERT_TRUE(kavro_music::render_wav(score, pack_->path(), out_dir.path() / "a.wav").ok());
  ASSERT_TRUE(kavro_music::render_wav(score, pack_->path(), out_dir.path() / "b.wav").ok());
  const auto a = read_bytes(out_dir.path() / "a.wav");
  const auto b = read_bytes(out_dir.path() / "b.wav");
  ASSERT_GT(a.size(), 44u);
  EXPECT_TRUE(a == b);
}

}  // namespace
