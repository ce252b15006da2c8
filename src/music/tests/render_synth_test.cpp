/*
 * Checks the synthesiser's random generator, its signal building blocks, the name routers and the
 * voices, by rendering short notes and examining the samples. Tests start a generator from one
 * fixed state, so a render can be repeated exactly and compared with another render or with stored
 * numbers. Two results are tracked together: how many samples a voice returns and how far it moves
 * the generator it is given, because a different number of draws would change whatever is rendered
 * next. The later tests look at pitch, at fingerprints and, with one generator kept across many
 * calls, at finite values and level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "kavro_music/render/synth.h"

namespace {

using kavro_music::render::Samples;
namespace synth = kavro_music::render::synth;
using synth::VoiceRng;

// The state the renderer starts its voice generator with.
VoiceRng fresh() {
  // Two generators made here give the same numbers, so a test can render with one each and compare
  // the results for exact equality. No spare Gaussian is waiting, which is why the first gauss()
  // call takes two steps.
  return VoiceRng{.state = 5};
}

// SplitMix64 steps taken between two states: the state grows by the odd
// constant 0x9E3779B97F4A7C15 per step, so the difference times its inverse
// modulo 2^64 counts them.
std::uint64_t steps(const VoiceRng& before, const VoiceRng& after) {
  // The subtraction is unsigned and wraps, so the count stays right when the state passes 2^64
  // between the snapshots. Two draws leave twice the constant, which the inverse turns into 2.
  // Handing out a spare Gaussian does not move the state and counts as zero steps.
  return (after.state - before.state) * 17428512612931826493ull;
}

// Amplitude of the component at `hz` over samples [from, to).
double amplitude_at(const Samples& x, double hz, std::size_t from, std::size_t to) {
  // Correlating with a complex tone collects the component whatever its phase. A sine of amplitude
  // A adds A/2 per sample, hence the factor 2 in the result. The window is not checked: it must
  // hold at least one sample and end within x.
  std::complex<double> acc;
  for (std::size_t i = from; i < to; ++i)
    acc += x[i] * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / 44100.0);
  return 2.0 * std::abs(acc) / static_cast<double>(to - from);
}

TEST(VoiceRng, SplitMixAndGaussianPairs) {
  VoiceRng rng = fresh();
  EXPECT_EQ(rng.next_u64(), 0x63033b0ca389c35aull);
  EXPECT_EQ(rng.next_u64(), 0xc097314d939736f8ull);

  // gauss() makes values in pairs: the first call takes two steps and keeps the second value,
  // which the next call hands out. The third call finds nothing kept and takes two more, making 4.
  VoiceRng g = fresh();
  const VoiceRng start = g;
  EXPECT_DOUBLE_EQ(g.gauss(), 0.014334745996352224);
  EXPECT_EQ(steps(start, g), 2u);
  EXPECT_TRUE(g.has_spare);
  EXPECT_DOUBLE_EQ(g.gauss(), -0.9888470868675538);  // the spare, no draw
  EXPECT_EQ(steps(start, g), 2u);
  EXPECT_FALSE(g.has_spare);
  (void)g.gauss();
  EXPECT_EQ(steps(start, g), 4u);

  VoiceRng u = fresh();
  for (int i = 0; i < 1000; ++i) {
    const double x = u.uniform();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
}

TEST(Toolkit, EnvelopeShapes) {
  struct Case {
    const char* name;
    double a, d, s, h, r;
    std::size_t index;
    double expected;
  };
  // For the halfway decay, sample 2205 is 0.05 s, half of the 0.1 s fall from 1.0 to 0.5, so 0.75.
  // Where the release cuts the attack, note-off comes at 0.1 s and sample 6615 is 0.15 s: the
  // attack has gone on to 0.15 while the release is halfway down, and the two multiply to 0.075.
  // The last two cases bracket the end of a 0.02 s release, which is 882 samples.
  const Case cases[] = {
      {"no attack starts at full level", 0.0, 0.1, 0.5, 10.0, 1.0, 0, 1.0},
      {"attack ramps up", 0.01, 0.1, 0.5, 10.0, 1.0, 220, 220.0 / 44100.0 / 0.01},
      {"decay halfway", 0.0, 0.1, 0.5, 10.0, 1.0, 2205, 0.75},
      {"sustain level", 0.01, 0.1, 0.5, 10.0, 1.0, 22050, 0.5},
      {"release halfway from sustain", 0.0, 0.0, 0.8, 0.5, 1.0, 44100, 0.4},
      {"release cuts the attack", 1.0, 0.0, 1.0, 0.1, 0.1, 6615, 0.15 * 0.5},
      {"note-off at 0, one sample before the end", 0.0, 0.0, 1.0, 0.0, 0.02, 881,
       1.0 - (881.0 / 44100.0) / 0.02},
      {"note-off at 0, release over", 0.0, 0.0, 1.0, 0.0, 0.02, 882, 0.0},
  };
  for (const auto& c : cases) {
    const Samples env = synth::adsr(c.a, c.d, c.s, c.h, c.r, 0, c.index + 1);
    ASSERT_EQ(env.size(), c.index + 1) << c.name;
    EXPECT_NEAR(env[c.index], c.expected, 1e-12) << c.name;
  }
  // After the release the envelope must stay exactly zero; a ramp that simply went on would be
  // negative from sample 883.
  const Samples tail = synth::adsr(0.0, 0.0, 1.0, 0.0, 0.02, 0, 2000);
  for (std::size_t i = 882; i < tail.size(); ++i) ASSERT_EQ(tail[i], 0.0) << i;
  // The last two arguments pick samples [from, to) of the whole note. Entry 20 of a part that
  // starts at 100 is sample 120 of the note and must match exactly, so an envelope made in pieces
  // has no seam.
  const Samples part = synth::adsr(0.01, 0.1, 0.5, 10.0, 1.0, 100, 300);
  ASSERT_EQ(part.size(), 200u);
  EXPECT_EQ(part[20], synth::adsr(0.01, 0.1, 0.5, 10.0, 1.0, 0, 300)[120]);
  EXPECT_TRUE(synth::adsr(0.01, 0.1, 0.5, 10.0, 1.0, 5, 5).empty());
}

TEST(Toolkit, SawDrawsItsPhaseEvenWhenEmpty) {
  VoiceRng rng = fresh();
  const VoiceRng start = rng;
  // The start phase is drawn before the length matters, so even an empty tone moves the generator
  // by one step. The voices built from several saws are held to the same rule further down.
  EXPECT_TRUE(synth::saw(rng, 0, 440.0, 0.0).empty());
  EXPECT_EQ(steps(start, rng), 1u);

  // 100 Hz repeats every 441 samples and stays within [-1, 1).
  const Samples s = synth::saw(rng, 1000, 100.0, 0.0);
  for (std::size_t i = 0; i < s.size(); ++i) {
    ASSERT_GE(s[i], -1.0);
    ASSERT_LT(s[i], 1.0);
    if (i + 441 < s.size()) {
      ASSERT_NEAR(s[i], s[i + 441], 1e-9);
    }
  }
  // +1200 cents is the octave: period 220.5 samples.
  const Samples up = synth::saw(rng, 1000, 100.0, 1200.0);
  // A period of 220.5 samples has no partner at a whole index, so the comparison spans two
  // periods.
  EXPECT_NEAR(up[0], up[441], 1e-9);
}

TEST(Toolkit, KarplusStrongPeriodsAndLength) {
  struct Case {
    const char* name;
    double freq, dur;
    // Whole samples in one period, 44100 / freq without the fraction: 20000 Hz gives 2.205, so 2.
    // It is also the number of random draws, one for each sample of the plucked string.
    std::uint64_t period;
    std::size_t length;
  };
  // The string is filled whatever the duration, so the draws depend on the frequency alone: 441 at
  // 100 Hz for half a second, for zero and for a negative duration. Lengths are cut to whole
  // samples, 0.005 x 44100 = 220.5 giving 220, and a negative duration gives an empty list.
  const Case cases[] = {
      {"very high note uses a period of 2", 20000.0, 0.1, 2, 4410},
      {"100 Hz uses a period of 441", 100.0, 0.5, 441, 22050},
      {"period longer than the note", 100.0, 0.005, 441, 220},
      {"zero duration still plucks", 100.0, 0.0, 441, 0},
      {"negative duration", 100.0, -1.0, 441, 0},
  };
  for (const auto& c : cases) {
    VoiceRng rng = fresh();
    const VoiceRng start = rng;
    const Samples s = synth::ks(rng, c.freq, c.dur, 0.5, 0.99);
    EXPECT_EQ(steps(start, rng), c.period) << c.name;
    EXPECT_EQ(s.size(), c.length) << c.name;
  }
  // Each period is the previous one averaged with its neighbour and damped.
  VoiceRng rng = fresh();
  const Samples s = synth::ks(rng, 100.0, 0.1, 0.5, 0.99);
  for (std::size_t i = 441; i < s.size(); ++i) {
    const std::size_t prev = i - 441;
    // Each period is closed into a ring: the neighbour of its last sample is its own first one.
    // With prev = 440, prev + 1 is 441, so next goes back to 0 and not into the period being
    // computed.
    const std::size_t next = (prev + 1) % 441 == 0 ? prev + 1 - 441 : prev + 1;
    ASSERT_DOUBLE_EQ(s[i], 0.99 * 0.5 * (s[prev] + s[next])) << i;
  }
}

TEST(Toolkit, Sum3RunsOverTheShortestList) {
  // Samples are added position by position and divided by the last argument: (1 + 3 + 5) / 3 = 3
  // and (2 + 4 + 6) / 3 = 4. The two-entry list ends the sum, and the surplus of the longer ones
  // is dropped.
  EXPECT_EQ(synth::sum3({{1, 2, 3}, {3, 4}, {5, 6, 7, 8}}, 3.0), (Samples{3.0, 4.0}));
  EXPECT_TRUE(synth::sum3({}, 3.0).empty());
  VoiceRng rng = fresh();
  const VoiceRng start = rng;
  EXPECT_EQ(synth::noise(rng, 3).size(), 3u);
  EXPECT_EQ(steps(start, rng), 4u);  // the fourth Gaussian waits as the spare
  const Samples u = synth::uniform(rng, -1.0, 1.0, 100);
  for (double x : u) {
    ASSERT_GE(x, -1.0);
    ASSERT_LT(x, 1.0);
  }
}

TEST(Routers, NamesPickTheirVoices) {
  struct Case {
    const char* name;
    synth::Voice expected;
  };
  // Voices are compared as values, without rendering. Piano, grand_piano, square33 and the empty
  // name all come back as piano, so an odd name still yields a voice.
  const Case tonal[] = {
      {"piano", synth::piano},
      {"Piano", synth::piano},
      {"grand_piano", synth::piano},
      {"square33", synth::piano},
      {"", synth::piano},
      {"horn", synth::brass_stab},
      {"trombone", synth::brass_stab},
      {"harp", synth::guitar},
      {"eguitar", synth::guitar},
      {"zither", synth::guzheng},
      {"flute", synth::dizi},
      {"recorder", synth::xiao},
      {"oboe", synth::suona},
      {"bassoon", synth::cello},
      {"vibraphone", synth::bell},
      {"kalimba", synth::music_box},
      {"steel_drum", synth::marimba},
      {"celesta", synth::celesta},
      {"warm_pad", synth::warm_pad},
      {"square_lead", synth::square_lead},
      {"pluck", synth::pluck},
      {"erhu", synth::erhu},
  };
  for (const auto& c : tonal) EXPECT_EQ(synth::tonal(c.name), c.expected) << c.name;

  // The two routers may answer the same name differently: pluck is b_pluck here, and the empty
  // name gives b_sub where the tonal router gives piano. 8080 is not taken for 808, so beginning
  // with a known name is not enough.
  const Case bass[] = {
      {"", synth::b_sub},
      {"sub", synth::b_sub},
      {"8080", synth::b_sub},
      {"fm", synth::b_fm},
      {"saw", synth::b_saw},
      {"808", synth::b_808},
      {"pizz", synth::b_pluck},
      {"pluck", synth::b_pluck},
      {"cello", synth::cello},
      {"upright", synth::upright_bass},
      {"contrabass", synth::upright_bass},
      {"triangle", synth::triangle_bass},
  };
  for (const auto& c : bass) EXPECT_EQ(synth::bass(c.name), c.expected) << c.name;

  struct Pulse {
    const char* name;
    double duty;
  };
  // A square name stands for a duty cycle and not for a voice function of its own, so it is
  // rendered and must equal pulse() at that duty, sample for sample.
  for (const auto& p :
       {Pulse{"square12", 0.125}, Pulse{"square25", 0.25}, Pulse{"square50", 0.5}}) {
    VoiceRng a = fresh(), b = fresh();
    EXPECT_EQ(synth::tonal(p.name)(a, 64.0, 0.3, 0.8), synth::pulse(b, 64.0, 0.3, 0.8, p.duty))
        << p.name;
  }
}

// Output length and SplitMix64 steps of one call on a fresh generator.
struct Usage {
  const char* name;
  std::function<Samples(VoiceRng&)> render;
  std::size_t length;
  // Counted in 64-bit draws, not in values used. Gaussians come in pairs, so an odd number costs
  // one extra: 2205 noise samples take 2206 steps.
  std::uint64_t steps;
};

void expect_usage(const std::vector<Usage>& cases) {
  for (const auto& c : cases) {
    // A new generator for each row keeps its numbers independent of the rows before it. A shared
    // one could pass on a spare Gaussian and change the next count.
    VoiceRng rng = fresh();
    const VoiceRng start = rng;
    const Samples out = c.render(rng);
    EXPECT_EQ(out.size(), c.length) << c.name;
    EXPECT_EQ(steps(start, rng), c.steps) << c.name;
  }
}

// At pitch 69 (440 Hz) the string period is 100 samples, 50 an octave up.
TEST(PitchedVoices, LengthsAndRandomDraws) {
  using namespace synth;
  auto v = [](Voice voice, double dur) {
    return [voice, dur](VoiceRng& r) { return voice(r, 69.0, dur, 0.8); };
  };
  // Unless capped or fixed, a length is the duration plus the voice's tail, cut to whole samples:
  // piano adds 1.5 s, so 0 s gives 66150. The harpsichord's 150 draws are one string of 100 and
  // one of 50. The empty rows use -1.0 because at 0.0 the tail would still sound: choir adds 0.8
  // s, which from -1.0 ends at -0.2 s and leaves nothing.
  expect_usage({
      {"piano, tail only", v(piano, 0.0), 66150, 66150},
      {"piano", v(piano, 1.0), 110250, 110250},
      {"epiano", v(epiano, 1.0), 88200, 0},
      {"organ", v(organ, 1.0), 48510, 0},
      {"harpsichord: two strings", v(harpsichord, 1.0), 70560, 150},
      {"guitar", v(guitar, 1.0), 79380, 100},
      {"ukulele (1.4 s falls just short)", v(ukulele, 1.0), 61739, 100},
      {"pipa, short: one pluck", v(pipa, 0.59), 30869, 100},
      {"pipa, long: 11 strokes of a pluck and a gain", v(pipa, 0.6), 48510, 11 * 101},
      {"guzheng: 1.6 s plus the scoop's lag", v(guzheng, 0.1), 70604, 100},
      {"upright bass", v(upright_bass, 1.0), 57330, 100},
      {"pluck capped at 0.6 s", v(pluck, 1.0), 26460, 2},
      {"pluck, short", v(pluck, 0.1), 17640, 2},
      {"b_pluck capped at 0.5 s", v(b_pluck, 1.0), 22050, 1},
      {"dizi: breath noise", v(dizi, 1.0), 52920, 52920},
      {"xiao: breath noise, odd count", v(xiao, 1.0), 55125, 55126},
      {"suona", v(suona, 1.0), 50714, 0},
      {"erhu", v(erhu, 1.0), 55125, 0},
      {"strings", v(strings, 1.0), 70560, 0},
      {"cello", v(cello, 1.0), 70560, 0},
      {"choir: four saws", v(choir, 1.0), 79380, 4},
      {"brass stab: three saws", v(brass_stab, 1.0), 50714, 3},
      {"supersaw: seven saws", v(supersaw, 1.0), 50714, 7},
      {"lead saw: three saws", v(lead_saw, 1.0), 52920, 3},
      {"warm pad: two saws and a square", v(warm_pad, 1.0), 79380, 3},
      {"square lead", v(square_lead, 1.0), 50714, 0},
      {"bell", v(bell, 1.0), 123479, 0},
      {"celesta", v(celesta, 1.0), 88200, 0},
      {"music box", v(music_box, 1.0), 97020, 0},
      {"marimba ignores the duration", v(marimba, 3.0), 39690, 0},
      {"b_fm", v(b_fm, 1.0), 46305, 0},
      {"b_808", v(b_808, 1.0), 57330, 0},
      {"b_saw", v(b_saw, 1.0), 46305, 1},
      {"b_sub", v(b_sub, 1.0), 46305, 0},
      {"triangle bass", v(triangle_bass, 1.0), 44982, 0},
      {"pulse", [](VoiceRng& r) { return pulse(r, 69.0, 1.0, 0.8, 0.25); }, 44982, 0},
      {"empty brass stab still draws its saws", v(brass_stab, -1.0), 0, 3},
      {"empty supersaw still draws its saws", v(supersaw, -1.0), 0, 7},
      {"empty b_pluck still draws its saw", v(b_pluck, -1.0), 0, 1},
      {"empty choir still draws its saws", v(choir, -1.0), 0, 4},
      {"empty lead saw still draws its saws", v(lead_saw, -1.0), 0, 3},
      {"empty warm pad still draws its saws and square", v(warm_pad, -1.0), 0, 3},
      {"empty pluck still draws its saws", v(pluck, -1.0), 0, 2},
      {"empty b_saw still draws its saw", v(b_saw, -1.0), 0, 1},
  });
}

TEST(PitchedVoices, PianoLeavesOutPartialsAbove16k) {
  // Pitch 108 (4186 Hz): partials 1 to 3 (the third near 12.58 kHz), the
  // fourth (16.8 kHz) is left out. The window starts after the hammer.
  VoiceRng rng = fresh();
  const Samples x = synth::piano(rng, 108.0, 0.5, 1.0);
  const double f = 440.0 * std::pow(2.0, 39.0 / 12.0);
  // Partials are stretched above whole multiples of f. The third lies near 12581 Hz, not 12558,
  // and a 0.2 s window resolves about 5 Hz, so probing at 3f would miss it.
  auto partial = [f](int k) { return k * f * std::sqrt(1.0 + 0.0004 * k * k); };
  const double third = amplitude_at(x, partial(3), 4410, 13230);
  const double fourth = amplitude_at(x, partial(4), 4410, 13230);
  EXPECT_GT(third, 0.05);
  // The fourth is measured against the third and not against zero, since a finite window leaks a
  // little of the sounding partials into other frequencies.
  EXPECT_LT(fourth, third * 0.01);
}

TEST(PitchedVoices, SoundAtTheirPitch) {
  // At pitch 57 (220 Hz) every pitched voice has a clear component at 220 Hz
  // and much less a semitone above or below (window 0.2 to 0.5 s).
  const double f = 220.0;
  // A semitone is a factor of 1.0595, so the side probes sit near 207.7 and 233.1 Hz. That is some
  // 12 Hz from the tone, while a 0.3 s window resolves about 3 Hz, so a steady 220 Hz leaks little
  // into them.
  const double semitone = std::pow(2.0, 1.0 / 12.0);
  const std::pair<const char*, synth::Voice> voices[] = {
      {"piano", synth::piano},
      {"epiano", synth::epiano},
      {"organ", synth::organ},
      {"harpsichord", synth::harpsichord},
      {"guitar", synth::guitar},
      {"ukulele", synth::ukulele},
      {"pipa", synth::pipa},
      {"guzheng", synth::guzheng},
      {"upright_bass", synth::upright_bass},
      {"pluck", synth::pluck},
      {"b_pluck", synth::b_pluck},
      {"dizi", synth::dizi},
      {"xiao", synth::xiao},
      {"suona", synth::suona},
      {"erhu", synth::erhu},
      {"strings", synth::strings},
      {"cello", synth::cello},
      {"choir", synth::choir},
      {"brass_stab", synth::brass_stab},
      {"supersaw", synth::supersaw},
      {"lead_saw", synth::lead_saw},
      {"warm_pad", synth::warm_pad},
      {"square_lead", synth::square_lead},
      {"square50", synth::tonal("square50")},
      {"bell", synth::bell},
      {"celesta", synth::celesta},
      {"music_box", synth::music_box},
      {"marimba", synth::marimba},
      {"b_fm", synth::b_fm},
      {"b_808", synth::b_808},
      {"b_saw", synth::b_saw},
      {"b_sub", synth::b_sub},
      {"triangle_bass", synth::triangle_bass},
  };
  for (const auto& [name, voice] : voices) {
    VoiceRng rng = fresh();
    const Samples x = voice(rng, 57.0, 1.0, 1.0);
    // amplitude_at() reads up to sample 22050 unchecked, so a shorter note must stop the test
    // here. b_pluck, capped at 0.5 s, is only just long enough.
    ASSERT_GE(x.size(), 22050u) << name;
    const double at = amplitude_at(x, f, 8820, 22050);
    const double below = amplitude_at(x, f / semitone, 8820, 22050);
    const double above = amplitude_at(x, f * semitone, 8820, 22050);
    EXPECT_GT(at, 3.0 * std::max(below, above))
        << name << " " << below << " " << at << " " << above;
  }
}

TEST(DrumVoices, LengthsAndRandomDraws) {
  using namespace synth;
  // Noise costs one Gaussian per sample, rounded up to an even number: the tom's 19845 samples
  // take 19846 draws. The taiko kick draws two full lists, 2 x 22050. Unlike an empty saw voice, a
  // timpani of no duration leaves the generator where it was.
  expect_usage({
      {"kick", [](VoiceRng& r) { return d_kick(r, "house", 1.0); }, 22050, 22050},
      {"taiko kick: two noise lists", [](VoiceRng& r) { return d_kick(r, "taiko", 1.0); }, 22050,
       44100},
      {"lofi kick", [](VoiceRng& r) { return d_kick(r, "lofi", 1.0); }, 22050, 22050},
      {"snare", [](VoiceRng& r) { return d_snare(r, "tight", 1.0); }, 13230, 13230},
      {"rim shot", [](VoiceRng& r) { return d_snare(r, "rim", 1.0); }, 13230, 13230},
      {"closed hat", [](VoiceRng& r) { return d_hat(r, false, false, 1.0); }, 2205, 2206},
      {"open hat", [](VoiceRng& r) { return d_hat(r, true, false, 1.0); }, 11025, 11026},
      {"shaker", [](VoiceRng& r) { return d_hat(r, false, true, 1.0); }, 2205, 2206},
      {"clap", [](VoiceRng& r) { return d_clap(r, 1.0); }, 15434, 15434},
      {"ride", [](VoiceRng& r) { return ride(r, 1.0); }, 52920, 52920},
      {"crash", [](VoiceRng& r) { return d_crash(r, 1.0); }, 97020, 97020},
      {"china cymbal", [](VoiceRng& r) { return cymbal_cn(r, 1.0); }, 39690, 39690},
      {"tom", [](VoiceRng& r) { return tom(r, 50.0, 1.0); }, 19845, 19846},
      {"big gong", [](VoiceRng& r) { return gong(r, true, 1.0); }, 154350, 154350},
      {"small gong", [](VoiceRng& r) { return gong(r, false, 1.0); }, 44100, 44100},
      {"woodblock draws nothing", [](VoiceRng&) { return d_woodblock(1.0); }, 17640, 0},
      {"timpani", [](VoiceRng& r) { return timpani(r, 45.0, 1.0, 1.0); }, 44100, 44100},
      {"timpani of no duration", [](VoiceRng& r) { return timpani(r, 45.0, 1.0, 0.0); }, 0, 0},
  });
}

TEST(DrumVoices, UnknownKitsSoundLikeTheDefaults) {
  struct Case {
    const char* kit;
    const char* same_as;
    bool kick;
  };
  // Case counts in kit names: TAIKO sounds like house although taiko is a kit of its own. The
  // default is house for kicks and tight for snares.
  const Case cases[] = {
      {"bigdrum", "house", true}, {"", "house", true},     {"TAIKO", "house", true},
      {"jazz", "tight", false},   {"Rim", "tight", false},
  };
  for (const auto& c : cases) {
    VoiceRng a = fresh(), b = fresh();
    const Samples x = c.kick ? synth::d_kick(a, c.kit, 0.9) : synth::d_snare(a, c.kit, 0.9);
    const Samples y = c.kick ? synth::d_kick(b, c.same_as, 0.9) : synth::d_snare(b, c.same_as, 0.9);
    EXPECT_EQ(x, y) << c.kit;
  }
}

TEST(EffectVoices, LengthsAndRandomDraws) {
  using namespace synth;
  // reverse_cymbal() draws for a complete crash, 97020 steps, whether it returns 44100 samples or
  // 132300. The vinyl counts are noise plus clicks: 44100 samples take 44100 draws, and each click
  // three more, so 4 + 8 for four. One sample less leaves a single click, and its odd 44099 noise
  // values still cost 44100.
  expect_usage({
      {"riser", [](VoiceRng& r) { return fx_riser(r, 1.0); }, 44100, 44100},
      {"downlifter", [](VoiceRng& r) { return fx_downlifter(r, 1.0); }, 44100, 44100},
      {"pitch riser draws nothing", [](VoiceRng&) { return pitch_riser(1.0); }, 44100, 0},
      {"pitch riser of no duration", [](VoiceRng&) { return pitch_riser(0.0); }, 0, 0},
      {"reverse cymbal, shorter than the crash", [](VoiceRng& r) { return reverse_cymbal(r, 1.0); },
       44100, 97020},
      {"reverse cymbal, longer than the crash", [](VoiceRng& r) { return reverse_cymbal(r, 3.0); },
       132300, 97020},
      {"impact", [](VoiceRng& r) { return fx_impact(r); }, 88200, 88200},
      {"braam: nine saws", [](VoiceRng& r) { return braam(r, 33.0, 2.0); }, 88200, 9},
      {"vinyl, just under a second: one click", [](VoiceRng& r) { return tex_vinyl(r, 44099); },
       44099, 44100 + 1 + 2},
      {"vinyl, one second: four clicks", [](VoiceRng& r) { return tex_vinyl(r, 44100); }, 44100,
       44100 + 4 + 8},
      {"vinyl of nothing", [](VoiceRng& r) { return tex_vinyl(r, 0); }, 0, 0},
  });
}

TEST(EffectVoices, VinylMadeAStretchAtATimeIsTheSameTexture) {
  // Stretches of uneven sizes across the clicks of three seconds; the
  // generator is where the whole texture leaves it as soon as the stream is
  // made.
  const std::size_t count = 3 * 44100 + 17;
  VoiceRng whole_rng = fresh();
  // The name needs no synth:: here because argument-dependent lookup finds it through VoiceRng.
  const Samples whole = tex_vinyl(whole_rng, count);
  for (std::size_t stretch : {std::size_t{1000}, std::size_t{4096}, std::size_t{65536}}) {
    SCOPED_TRACE(stretch);
    VoiceRng rng = fresh();
    synth::Vinyl vinyl(rng, count);
    // The constructor must take all of the texture's draws. If next() took them from rng instead,
    // voices rendered between two stretches would change the texture and be changed by it. The
    // spare is compared too, since the next gauss() depends on it.
    EXPECT_EQ(rng.state, whole_rng.state);
    EXPECT_EQ(rng.has_spare, whole_rng.has_spare);
    Samples streamed;
    Samples part;
    for (std::size_t at = 0; at < count; at += stretch) {
      // The count, 132317, is a multiple of none of the stretches, so each run ends on a short
      // piece: 317 samples at 1000, 1245 at 4096 and at 65536.
      part.resize(std::min(stretch, count - at));
      // next() is given no position and goes on where the last call ended, so the stretches have
      // to be asked for in order.
      vinyl.next(part.data(), part.size());
      streamed.insert(streamed.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(streamed == whole);
  }
}

TEST(EffectVoices, EmptyBraamStillDrawsItsNineSaws) {
  VoiceRng rng = fresh();
  const VoiceRng start = rng;
  EXPECT_TRUE(synth::braam(rng, 40.0, 0.0).empty());
  EXPECT_EQ(steps(start, rng), 9u);
}

TEST(EffectVoices, ReverseCymbalEndsOnTheCrashAttack) {
  VoiceRng a = fresh(), b = fresh();
  const Samples crash = synth::d_crash(a, 1.0);
  const Samples short_rev = synth::reverse_cymbal(b, 1.0);
  // One second uses only the first 44100 samples of the crash, backwards, with a gain of 0.9:
  // sample 44099 comes first and the attack last.
  EXPECT_EQ(short_rev.back(), 0.9 * crash[0]);
  EXPECT_EQ(short_rev.front(), 0.9 * crash[44099]);

  VoiceRng c = fresh();
  const Samples long_rev = synth::reverse_cymbal(c, 3.0);
  // Three seconds are 132300 samples, 35280 more than the crash has. The surplus is silence in
  // front, so the attack still falls on the last sample.
  for (std::size_t i = 0; i < 35280; ++i) ASSERT_EQ(long_rev[i], 0.0) << i;
  EXPECT_EQ(long_rev[35280], 0.9 * crash.back());
  EXPECT_EQ(long_rev.back(), 0.9 * crash[0]);
}

TEST(EffectVoices, PitchRiserClimbsAnOctave) {
  const Samples x = synth::pitch_riser(1.0);
  // The strongest component between 80 and 300 Hz over a tenth of a second.
  auto dominant = [&x](std::size_t from) {
    double best = 0.0, best_hz = 0.0;
    // Tries each whole hertz and keeps the loudest. A tenth of a second resolves only about 10 Hz,
    // and the pitch climbs within the window, so the checks below accept 12 Hz either way.
    for (double hz = 80.0; hz <= 300.0; hz += 1.0) {
      const double a = amplitude_at(x, hz, from, from + 4410);
      if (a > best) best = a, best_hz = hz;
    }
    return best_hz;
  };
  // 110 x 2^(u) Hz in the middle of each window (u = 0.15 and u = 0.95).
  EXPECT_NEAR(dominant(4410), 220.0 * std::pow(2.0, 0.15 - 1.0), 12.0);
  // The expected pitch here is about 212.5 Hz, against 122 Hz in the early window.
  EXPECT_NEAR(dominant(39690), 220.0 * std::pow(2.0, 0.95 - 1.0), 12.0);
  // Full swell at the end.
  double peak = 0.0;
  for (std::size_t i = 39690; i < 44100; ++i) peak = std::max(peak, std::abs(x[i]));
  EXPECT_GT(peak, 0.3);
}

// Fingerprints of voices on a fresh generator, taken from a second, separate
// transcription of the voice formulas (written in another language, sharing no
// code with this one): length, sum, energy and a position-weighted sum
// (weights (i mod 97) - 48). A changed constant, formula, filter or order of
// random draws moves them far beyond rounding; the tolerances allow for the
// summation order and a last-bit difference in the maths library.
TEST(AllVoices, MatchAnIndependentTranscription) {
  using namespace synth;
  struct Case {
    const char* name;
    std::function<Samples(VoiceRng&)> render;
    std::size_t length;
    // Each number catches what the others miss. Reordering leaves sum and energy alone but moves
    // the weighted sum: {1, 2} gives 1 x -48 + 2 x -47 = -142, and {2, 1} gives -143. Energy
    // ignores a flipped sign, which the other two show.
    double sum, energy, weighted;
  };
  // The lengths follow floating-point rounding as well. For the harpsichord, 0.3 + 0.6 s falls
  // just below 0.9 in binary, so the count is 39689 and not 39690; regrouping such a sum can cost
  // or add a sample.
  const Case cases[] = {
      {"piano", [](VoiceRng& r) { return piano(r, 60.0, 0.4, 0.8); }, 83790, -0.5559349866638024,
       1792.4986372938365, 519.5426567253612},
      {"harpsichord", [](VoiceRng& r) { return harpsichord(r, 64.0, 0.3, 0.8); }, 39689,
       -0.2396676936259787, 93.46673671800708, -122.79338401055043},
      {"pipa tremolo", [](VoiceRng& r) { return pipa(r, 67.0, 0.7, 0.8); }, 52920,
       -140.34805416193905, 349.8431531145299, -93.69861377591977},
      {"guzheng", [](VoiceRng& r) { return guzheng(r, 62.0, 0.2, 0.8); }, 70604, 455.4920022440107,
       211.72323008004415, -62.302374172163255},
      {"upright bass", [](VoiceRng& r) { return upright_bass(r, 40.0, 0.4, 0.8); }, 30869,
       -242.46464423598323, 172.29305295920122, -1430.7761159826598},
      {"dizi", [](VoiceRng& r) { return dizi(r, 74.0, 0.5, 0.8); }, 30869, -0.007456702949812694,
       1610.2439120724437, 205.11960930458196},
      {"erhu", [](VoiceRng& r) { return erhu(r, 66.0, 0.5, 0.8); }, 33075, 1.1590829124423911,
       561.3581245309417, -92.87091607978266},
      {"cello", [](VoiceRng& r) { return cello(r, 50.0, 0.5, 0.8); }, 48510, -1.0063542819518025,
       1948.097454205927, 31.979378575406333},
      {"choir", [](VoiceRng& r) { return choir(r, 60.0, 0.4, 0.8); }, 52920, 0.0005410945998970975,
       65.31161815108298, 3.3289496946261887},
      {"lead saw", [](VoiceRng& r) { return lead_saw(r, 72.0, 0.3, 0.8); }, 22050,
       0.5568158744337323, 379.02689974106613, 91.50483979311167},
      {"warm pad", [](VoiceRng& r) { return warm_pad(r, 55.0, 0.4, 0.8); }, 52920,
       0.3734445266582847, 1224.2215593119884, 206.7963338246633},
      {"pluck", [](VoiceRng& r) { return pluck(r, 69.0, 0.2, 0.8); }, 22050, 4.4802228142942235,
       107.51717881303205, -383.79693815541515},
      {"epiano", [](VoiceRng& r) { return epiano(r, 63.0, 0.3, 0.8); }, 57330, -0.16177924745403968,
       1225.0276360777427, 214.35004332190732},
      {"b_808", [](VoiceRng& r) { return b_808(r, 36.0, 0.4, 0.8); }, 30869, 47.94547376068826,
       4873.19445732582, -215.08282005531996},
      {"taiko kick", [](VoiceRng& r) { return d_kick(r, "taiko", 0.9); }, 22050, 113.4805277744866,
       5225.51526848616, -1169.0099505744122},
      {"lofi snare", [](VoiceRng& r) { return d_snare(r, "lofi", 0.9); }, 13230, 14.203214896407639,
       111.56551641584652, -15.313180471084408},
      {"open hat", [](VoiceRng& r) { return d_hat(r, true, false, 0.8); }, 11025,
       -0.0007501036892095957, 51.31802866511644, -37.95329722304502},
      {"clap", [](VoiceRng& r) { return d_clap(r, 0.8); }, 15434, 1.053324302718883,
       104.82097627600977, -144.44600974215697},
      {"small gong", [](VoiceRng& r) { return gong(r, false, 0.8); }, 44100, 10.25980700854412,
       877.3353248045704, -25.359600260843468},
      {"timpani", [](VoiceRng& r) { return timpani(r, 43.0, 0.8, 0.7); }, 30869, 58.169200619378465,
       2086.7393919335095, 285.6657519246351},
      {"riser", [](VoiceRng& r) { return fx_riser(r, 0.9); }, 39690, 0.7891113102942476,
       704.23565880503, -34.694663722938685},
      {"pitch riser", [](VoiceRng&) { return pitch_riser(0.9); }, 39690, -2.9451574686792896,
       563.5699679733913, -792.2322871049968},
      {"reverse cymbal", [](VoiceRng& r) { return reverse_cymbal(r, 2.5); }, 110250,
       0.000689435446327418, 816.1233697998834, -429.00583050610413},
      {"braam", [](VoiceRng& r) { return braam(r, 38.0, 2.0); }, 88200, -30.174848919112907,
       2294.766046024363, -590.331240681562},
      {"vinyl", [](VoiceRng& r) { return tex_vinyl(r, 100000); }, 100000, 0.0034990762491120767,
       4.55314856236334, -53.43214741032925},
  };
  for (const auto& c : cases) {
    VoiceRng rng = fresh();
    const Samples x = c.render(rng);
    ASSERT_EQ(x.size(), c.length) << c.name;
    double sum = 0.0, energy = 0.0, weighted = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      sum += x[i];
      energy += x[i] * x[i];
      // The weights run from -48 to 48 and repeat every 97 samples, so they stay small in long
      // renders, and a constant offset cancels over each full cycle.
      weighted += x[i] * (static_cast<double>(i % 97) - 48.0);
    }
    EXPECT_NEAR(sum, c.sum, 1e-8) << c.name;
    // Energies range from 4.55 for vinyl to 5225 for the taiko kick, so their tolerance is
    // relative. Sums can nearly cancel, as the choir's 0.00054 does, so theirs is absolute.
    EXPECT_NEAR(energy, c.energy, 1e-9 * c.energy) << c.name;
    EXPECT_NEAR(weighted, c.weighted, 1e-7) << c.name;
  }
}

// --- every voice over a sweep of pitches, durations and velocities ---------

struct CatalogueEntry {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::function<Samples(VoiceRng&, double pitch, double dur, double vel)> render;
};

// Test listings show the voice's name, not the entry's bytes.
void PrintTo(const CatalogueEntry& entry, std::ostream* os) { *os << entry.name; }

// Wraps voices in lambdas that map the sweep's pitch, duration and velocity onto each voice's own
// arguments and ignore those it does not take. Nothing is rendered here; the lambdas run later,
// inside the tests.
std::vector<CatalogueEntry> catalogue() {
  using namespace synth;
  std::vector<CatalogueEntry> out;
  const std::pair<const char*, Voice> pitched[] = {
      {"piano", piano},
      {"epiano", epiano},
      {"organ", organ},
      {"harpsichord", harpsichord},
      {"guitar", guitar},
      {"ukulele", ukulele},
      {"pipa", pipa},
      {"guzheng", guzheng},
      {"upright_bass", upright_bass},
      {"pluck", pluck},
      {"b_pluck", b_pluck},
      {"dizi", dizi},
      {"xiao", xiao},
      {"suona", suona},
      {"erhu", erhu},
      {"strings", strings},
      {"cello", cello},
      {"choir", choir},
      {"brass_stab", brass_stab},
      {"supersaw", supersaw},
      {"lead_saw", lead_saw},
      {"warm_pad", warm_pad},
      {"square_lead", square_lead},
      {"bell", bell},
      {"celesta", celesta},
      {"music_box", music_box},
      {"marimba", marimba},
      {"b_fm", b_fm},
      {"b_808", b_808},
      {"b_saw", b_saw},
      {"b_sub", b_sub},
      {"triangle_bass", triangle_bass},
      {"square12", tonal("square12")},
      {"square25", tonal("square25")},
      {"square50", tonal("square50")},
  };
  for (const auto& [name, voice] : pitched)
    out.push_back(
        {name, [voice](VoiceRng& r, double p, double d, double v) { return voice(r, p, d, v); }});
  // The kits are string literals, so the captured pointers stay valid after the loop. The prefix
  // keeps names apart, as kicks and snares both have a rock and a lofi.
  for (const char* kit : {"house", "taiko", "lofi", "rock", "808"})
    out.push_back({std::string("kick_") + kit,
                   [kit](VoiceRng& r, double, double, double v) { return d_kick(r, kit, v); }});
  for (const char* kit : {"tight", "rock", "lofi", "rim"})
    out.push_back({std::string("snare_") + kit,
                   [kit](VoiceRng& r, double, double, double v) { return d_snare(r, kit, v); }});
  out.push_back(
      {"hat", [](VoiceRng& r, double, double, double v) { return d_hat(r, false, false, v); }});
  out.push_back(
      {"ohat", [](VoiceRng& r, double, double, double v) { return d_hat(r, true, false, v); }});
  out.push_back(
      {"shaker", [](VoiceRng& r, double, double, double v) { return d_hat(r, true, true, v); }});
  out.push_back({"clap", [](VoiceRng& r, double, double, double v) { return d_clap(r, v); }});
  out.push_back({"ride", [](VoiceRng& r, double, double, double v) { return ride(r, v); }});
  out.push_back({"crash", [](VoiceRng& r, double, double, double v) { return d_crash(r, v); }});
  out.push_back(
      {"cymbal_cn", [](VoiceRng& r, double, double, double v) { return cymbal_cn(r, v); }});
  out.push_back({"tom", [](VoiceRng& r, double p, double, double v) { return tom(r, p, v); }});
  out.push_back(
      {"gong_big", [](VoiceRng& r, double, double, double v) { return gong(r, true, v); }});
  out.push_back(
      {"gong_small", [](VoiceRng& r, double, double, double v) { return gong(r, false, v); }});
  out.push_back({"woodblock", [](VoiceRng&, double, double, double v) { return d_woodblock(v); }});
  // timpani() takes velocity before duration, the reverse of the pitched voices. The duration is
  // stretched by 1.2 s, so the sweep's 0.0 still sounds for 1.2 s.
  out.push_back({"timpani", [](VoiceRng& r, double p, double d, double v) {
                   return timpani(r, p, v, std::max(d + 1.2, 0.4));
                 }});
  out.push_back({"fx_riser", [](VoiceRng& r, double, double d, double) { return fx_riser(r, d); }});
  out.push_back(
      {"fx_downlifter", [](VoiceRng& r, double, double d, double) { return fx_downlifter(r, d); }});
  out.push_back(
      {"pitch_riser", [](VoiceRng&, double, double d, double) { return pitch_riser(d); }});
  out.push_back({"reverse_cymbal",
                 [](VoiceRng& r, double, double d, double) { return reverse_cymbal(r, d); }});
  out.push_back({"fx_impact", [](VoiceRng& r, double, double, double) { return fx_impact(r); }});
  // The sweep's four durations, 0.0 to 2.0, all become a braam of 2 s.
  out.push_back({"braam", [](VoiceRng& r, double p, double d, double) {
                   return braam(r, p, std::max(d, 2.0));
                 }});
  // The extra sample keeps the count above zero: a duration of 0.0 asks for one sample, 2.0 for
  // 88201.
  out.push_back({"tex_vinyl", [](VoiceRng& r, double, double d, double) {
                   return tex_vinyl(r, static_cast<std::size_t>(d * 44100.0) + 1);
                 }});
  return out;
}

class EveryVoice : public ::testing::TestWithParam<CatalogueEntry> {};

TEST_P(EveryVoice, RendersFiniteSamplesOfASaneLevel) {
  const auto& entry = GetParam();
  VoiceRng rng = fresh();  // one generator through all calls, as in a render
  bool any_sound = false;
  // The sweep makes 8 x 4 x 2 = 64 calls per voice. As the generator carries over, the draws of
  // one call depend on the calls before it, so a failing note has to be reproduced by running the
  // sweep from its start.
  for (double pitch : {24.0, 36.0, 48.0, 60.0, 72.0, 84.0, 96.0, 108.0})
    for (double dur : {0.0, 0.05, 0.6, 2.0})
      for (double vel : {0.2, 1.0}) {
        const Samples x = entry.render(rng, pitch, dur, vel);
        for (std::size_t i = 0; i < x.size(); ++i) {
          ASSERT_TRUE(std::isfinite(x[i]))
              << "pitch " << pitch << " dur " << dur << " vel " << vel << " sample " << i;
          ASSERT_LT(std::abs(x[i]), 4.0)
              << "pitch " << pitch << " dur " << dur << " vel " << vel << " sample " << i;
          if (x[i] != 0.0) any_sound = true;
        }
      }
  // Empty and silent renders pass the loop above, and some are expected, such as a pitch riser of
  // 0.0 s. Over the whole sweep a voice must still give at least one sample that is not zero.
  EXPECT_TRUE(any_sound);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryVoice, ::testing::ValuesIn(catalogue()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
