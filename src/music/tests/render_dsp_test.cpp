#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "kavro_music/render/dsp.h"
#include "kavro_music/render/mod.h"

namespace {

using kavro_music::render::Band;
using kavro_music::render::Samples;
namespace dsp = kavro_music::render::dsp;

// |H(e^jw)| of a cascade at a frequency in Hz.
double magnitude(const dsp::Sos& sos, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / 44100.0;
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  std::complex<double> h(1.0, 0.0);
  for (const auto& s : sos.sections)
    h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
  return std::abs(h);
}

// Roots of b0 + b1 z^-1 + b2 z^-2 normalised by b0, as the sum and product
// (-b1/b0 and b2/b0).
std::pair<double, double> zero_sum_product(const dsp::Section& s) {
  return {-s.b1 / s.b0, s.b2 / s.b0};
}

Samples test_signal(std::size_t n) {
  Samples x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = std::sin(0.37 * static_cast<double>(i)) +
           0.5 * std::cos(0.011 * static_cast<double>(i * i % 977));
  return x;
}

TEST(Butter, LowPass1000MatchesKnownCoefficientsAndGains) {
  const auto sos = dsp::Sos::butter(2, Band::low_pass(1000.0));
  ASSERT_EQ(sos.sections.size(), 1u);
  const auto& s = sos.sections[0];
  EXPECT_NEAR(s.b0, 0.004603998475, 1e-12);
  EXPECT_NEAR(s.b1, 0.009207996950, 1e-12);
  EXPECT_NEAR(s.b2, 0.004603998475, 1e-12);
  EXPECT_NEAR(s.a1, -1.799096409485, 1e-12);
  EXPECT_NEAR(s.a2, 0.817512403385, 1e-12);
  EXPECT_NEAR(magnitude(sos, 0.0), 1.0, 1e-12);
  EXPECT_NEAR(magnitude(sos, 1000.0), std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(magnitude(sos, 22050.0), 0.0, 1e-12);  // zeros at -1
}

TEST(Butter, HighPass40HasUnitGainAtNyquistAndZerosAtOne) {
  const auto sos = dsp::Sos::butter(2, Band::high_pass(40.0));
  ASSERT_EQ(sos.sections.size(), 1u);
  const auto [sum, product] = zero_sum_product(sos.sections[0]);
  EXPECT_NEAR(sum, 2.0, 1e-12);
  EXPECT_NEAR(product, 1.0, 1e-12);
  EXPECT_NEAR(magnitude(sos, 22050.0), 1.0, 1e-12);
  EXPECT_NEAR(magnitude(sos, 40.0), std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(magnitude(sos, 0.0), 0.0, 1e-12);
}

TEST(Butter, HigherOrdersAndBandPassGiveTheirSections) {
  const auto hp4 = dsp::Sos::butter(4, Band::high_pass(8000.0));
  ASSERT_EQ(hp4.sections.size(), 2u);
  EXPECT_NEAR(magnitude(hp4, 8000.0), std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(magnitude(hp4, 22050.0), 1.0, 1e-12);

  const auto bp = dsp::Sos::butter(2, Band::band_pass(500.0, 2000.0));
  ASSERT_EQ(bp.sections.size(), 2u);
  // First section: zeros (-1, -1) and the gain; second: zeros (1, 1), b0 = 1.
  const auto [s0, p0] = zero_sum_product(bp.sections[0]);
  EXPECT_NEAR(s0, -2.0, 1e-12);
  EXPECT_NEAR(p0, 1.0, 1e-12);
  EXPECT_LT(bp.sections[0].b0, 1.0);
  EXPECT_EQ(bp.sections[1].b0, 1.0);
  EXPECT_EQ(bp.sections[1].b1, -2.0);
  EXPECT_EQ(bp.sections[1].b2, 1.0);
  // Band edges at -3 dB, unit gain at the geometric centre of the warped edges.
  EXPECT_NEAR(magnitude(bp, 500.0), std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(magnitude(bp, 2000.0), std::sqrt(0.5), 1e-9);
  EXPECT_GT(magnitude(bp, 1000.0), 0.99);

  const auto lp3 = dsp::Sos::butter(3, Band::low_pass(2000.0));
  ASSERT_EQ(lp3.sections.size(), 2u);  // a conjugate pair, then a real pole with 0
  EXPECT_EQ(lp3.sections[1].a2, 0.0);
  EXPECT_NEAR(magnitude(lp3, 0.0), 1.0, 1e-12);
  EXPECT_NEAR(magnitude(lp3, 2000.0), std::sqrt(0.5), 1e-9);
}

TEST(Butter, ApplyStartsFromZeroStateEveryCall) {
  const auto sos = dsp::Sos::butter(2, Band::low_pass(3000.0));
  Samples a = test_signal(500);
  Samples b = a;
  sos.apply(a);
  sos.apply(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(dsp::filtered(test_signal(500), 2, Band::low_pass(3000.0)), a);
}

TEST(Sweep, ConstantCurveEqualsOneDesignOverTheWholeList) {
  struct Case {
    const char* name;
    double cutoff;  // before clamping
    int kind;
    double lo, hi;
    double designed;  // after clamping
    std::size_t block;
  };
  const Case cases[] = {
      {"low-pass inside the limits", 1200.0, 0, 80.0, 18000.0, 1200.0, 64},
      {"low-pass clamped to the top", 50000.0, 0, 80.0, 18000.0, 18000.0, 7},
      {"high-pass clamped to the bottom", 5.0, 1, 20.0, 2000.0, 20.0, 64},
      {"block longer than the list", 700.0, 1, 20.0, 2000.0, 700.0, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samples x = test_signal(3001);
    Samples expected = x;
    dsp::Sos::butter(2, Band{c.kind == 1 ? Band::HighPass : Band::LowPass, c.designed, 0.0})
        .apply(expected);
    const Samples curve(x.size(), c.cutoff);
    dsp::sweep(x, curve, curve.size(), c.block, c.kind, c.lo, c.hi);
    EXPECT_EQ(x, expected);
  }
}

TEST(Sweep, LowPassSweepUsesItsLimitsAndLastCurveValue) {
  // A one-value curve serves every block; 10 Hz clamps to 80 Hz.
  Samples expected = test_signal(1000);
  dsp::Sos::butter(2, Band::low_pass(80.0)).apply(expected);
  EXPECT_EQ(dsp::sweep_lp(test_signal(1000), Samples{10.0}, 128), expected);
  EXPECT_TRUE(dsp::sweep_lp({}, {}, 128).empty());
}

TEST(Sweep, TwoChannelsTogetherEqualTwoSweeps) {
  // A gliding cutoff over two different channels fed in uneven stretches
  // (whole numbers of blocks): each channel comes out as its own sweep.
  const std::size_t n = 5000;
  Samples left = test_signal(n), right(n), curve(n);
  for (std::size_t i = 0; i < n; ++i) {
    right[i] = 0.5 * left[n - 1 - i];
    curve[i] = 6000.0 * std::exp(-static_cast<double>(i) / 1500.0) + 300.0;
  }
  Samples want_left = left, want_right = right;
  dsp::sweep(want_left, curve, n, 64, 0, 80.0, 18000.0);
  dsp::sweep(want_right, curve, n, 64, 0, 80.0, 18000.0);
  dsp::Sweeper both(64, 0, 80.0, 18000.0);
  for (std::size_t at = 0, len = 640; at < n; at += len, len = 1984 - len)
    both.run(left.data() + at, right.data() + at, curve.data() + at, std::min(len, n - at));
  EXPECT_EQ(left, want_left);
  EXPECT_EQ(right, want_right);
}

TEST(Sweep, MovingCutoffKeepsTheSignalContinuous) {
  // A sine through a gliding cutoff, designed again at every block: with the
  // state carried over, no block starts with a jump back toward zero.
  const std::size_t n = 4096;
  Samples x(n), curve(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / 44100.0);
    curve[i] = 5000.0 * std::exp(-static_cast<double>(i) / 2000.0) + 1000.0;
  }
  dsp::sweep(x, curve, n, 64, 0, 80.0, 18000.0);
  for (std::size_t i = 64; i < n; ++i) ASSERT_LT(std::abs(x[i] - x[i - 1]), 0.05) << i;
}

TEST(FftConvolve, MatchesDirectConvolution) {
  Samples x = test_signal(1000);
  std::vector<Samples> kernels = {test_signal(300), {0.5, -0.25, 0.125}, {}};
  for (auto& v : kernels[0]) v *= 0.01;
  const auto out = dsp::fft_convolve(x, kernels, 1200);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    ASSERT_EQ(out[k].size(), 1200u);
    for (std::size_t i = 0; i < 1200; ++i) {
      double expected = 0.0;
      for (std::size_t j = 0; j < kernels[k].size() && j <= i; ++j)
        if (i - j < x.size()) expected += x[i - j] * kernels[k][j];
      ASSERT_NEAR(out[k][i], expected, 1e-12) << "kernel " << k << " sample " << i;
    }
  }
}

TEST(FftConvolve, ImpulseReturnsKernelAndSizesFollowTheTransform) {
  const Samples kernel = {0.1, 0.2, 0.3, 0.4, 0.5};
  struct Case {
    const char* name;
    std::size_t out_len;
    std::size_t expected_len;  // min(F, out_len) with F = 8
  };
  const Case cases[] = {{"padded", 8, 8}, {"cut", 3, 3}, {"beyond the transform", 100, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dsp::fft_convolve({1.0}, {kernel}, c.out_len);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), c.expected_len);
    for (std::size_t i = 0; i < c.expected_len; ++i)
      EXPECT_NEAR(out[0][i], i < kernel.size() ? kernel[i] : 0.0, 1e-15);
  }
  EXPECT_TRUE(dsp::fft_convolve({1.0, 2.0}, {}, 10).empty());
  // Tiny transforms (F of 1 and 2).
  EXPECT_EQ(dsp::fft_convolve({}, {{}}, 5), std::vector<Samples>{Samples{0.0}});
  EXPECT_EQ(dsp::fft_convolve({2.0}, {{3.0}}, 5), std::vector<Samples>({Samples{6.0, 0.0}}));
}

TEST(BlockConvolver, MatchesTheWholeTransformBlockByBlock) {
  // Kernels longer and shorter than a block, fed whole blocks, short blocks
  // and a ragged last one: every output equals the whole-length transform's
  // within rounding.
  const Samples x = test_signal(5000);
  std::vector<Samples> kernels = {test_signal(1500), {0.5, -0.25, 0.125}};
  for (auto& v : kernels[0]) v *= 0.01;
  const auto whole = dsp::fft_convolve(x, kernels, x.size());
  struct Case {
    std::size_t block;
    std::size_t feed;  // samples per call (at most the block)
  };
  const Case cases[] = {{1024, 1024}, {1024, 700}, {256, 256}, {8192, 8192}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block) + ", feed " + std::to_string(c.feed));
    dsp::BlockConvolver conv(kernels, c.block);
    std::vector<Samples> out;
    std::vector<Samples> got(kernels.size());
    for (std::size_t at = 0; at < x.size(); at += c.feed) {
      const std::size_t len = std::min(c.feed, x.size() - at);
      conv.feed(x.data() + at, len, out);
      ASSERT_EQ(out.size(), kernels.size());
      for (std::size_t k = 0; k < kernels.size(); ++k) {
        ASSERT_EQ(out[k].size(), len);
        got[k].insert(got[k].end(), out[k].begin(), out[k].end());
      }
    }
    for (std::size_t k = 0; k < kernels.size(); ++k)
      for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(got[k][i], whole[k][i], 1e-13) << "kernel " << k << " sample " << i;
  }
}

TEST(PyRound, RoundsTheExactBinaryValueHalfToEven) {
  struct Case {
    double x;
    unsigned digits;
    double expected;
  };
  const Case cases[] = {
      {0.25, 1, 0.2},     // exact tie goes to even
      {0.35, 1, 0.3},     // stored below 0.35
      {2.675, 2, 2.67},   // stored below 2.675
      {0.85, 1, 0.8},     // stored below 0.85
      {0.45, 1, 0.5},     // stored above 0.45
      {0.05, 1, 0.1},     // stored above 0.05
      {2.5, 0, 2.0},      // tie to even
      {3.5, 0, 4.0},      // tie to even
      {-0.25, 1, -0.2},   // sign kept
      {0.83, 1, 0.8},     // ordinary rounding down
      {0.77, 1, 0.8},     // ordinary rounding up
      {1e300, 2, 1e300},  // large values survive the fixed form
      {0.1, 400, 0.1},    // many digits give the value back
  };
  for (const auto& c : cases)
    EXPECT_EQ(dsp::pyround(c.x, c.digits), c.expected) << c.x << " to " << c.digits;
  EXPECT_TRUE(std::signbit(dsp::pyround(-0.04, 1)));
  EXPECT_TRUE(std::isnan(dsp::pyround(std::nan(""), 1)));
  EXPECT_EQ(dsp::pyround(INFINITY, 3), INFINITY);
  EXPECT_EQ(dsp::pyround(0.1234, 65535), 0.1234);
}

TEST(PyRandom, MatchesTheReferenceGenerator) {
  struct Case {
    std::uint64_t seed;
    double first;
  };
  const Case cases[] = {
      {4, 0.23604808973743452},
      {0, 0.8444218515250481},
      {1, 0.13436424411240122},
      {42, 0.6394267984578837},
      // Seeds above 32 bits make a key of two words, low word first.
      {4294967296, 0.11299430095636409},
      {4294967303, 0.22550888929893187},
      {123456789012, 0.37701448538609916},
      {9223372036854775813ull, 0.3442386103531446},
  };
  for (const auto& c : cases) {
    dsp::PyRandom rng(c.seed);
    EXPECT_EQ(rng.random(), c.first) << "seed " << c.seed;
  }
  dsp::PyRandom rng(4);
  EXPECT_EQ(rng.uniform(-0.007, 0.007), -0.003695326743675917);
  EXPECT_EQ(rng.uniform(0.92, 1.06), 0.9344432447923002);
}

TEST(PyRandom, KeepsGoingPastARegeneration) {
  // 624 words make 312 fractions; the 313th needs a second twist.
  dsp::PyRandom rng(4);
  double last = 0.0;
  for (int i = 0; i < 1000; ++i) {
    last = rng.random();
    ASSERT_GE(last, 0.0);
    ASSERT_LT(last, 1.0);
  }
  dsp::PyRandom again(4);
  for (int i = 0; i < 999; ++i) (void)again.random();
  EXPECT_EQ(again.random(), last);
}

TEST(Percentile, InterpolatesBetweenOrderStatistics) {
  using kavro_music::render::percentile;
  struct Case {
    const char* name;
    std::vector<double> values;
    double p;
    double expected;
  };
  const Case cases[] = {
      {"median of four", {1, 2, 3, 4}, 50, 2.5},
      {"unsorted input", {5, 1, 4, 2, 3}, 90, 4.6},
      {"lowest", {5, 1, 4, 2, 3}, 0, 1},
      {"highest", {5, 1, 4, 2, 3}, 100, 5},
      {"duplicates", {2, 2, 2, 9}, 50, 2},
      {"one value, p 0", {7}, 0, 7},
      {"one value, p 37", {7}, 37, 7},
      {"one value, p 100", {7}, 100, 7},
      {"empty", {}, 50, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(percentile(c.values, c.p), c.expected) << c.name;
}

}  // namespace
