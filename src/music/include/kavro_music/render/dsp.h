// Signal toolbox of the synthesizer: Butterworth filters run as cascaded
// second-order sections, time-varying filter sweeps, FFT convolution, decimal
// rounding and the Mersenne-Twister generator used for humanisation.
// Every signal is a mono list of 64-bit samples at 44,100 samples per second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro_music::render {

// The constant sample rate of every signal of the synthesizer.
inline constexpr double SAMPLE_RATE = 44100.0;

// A mono list of samples.
using Samples = std::vector<double>;

// The band argument of a Butterworth design: a low-pass or high-pass at f1, or
// a band-pass from f1 to f2 (all in Hz).
struct Band {
  enum Kind : std::uint8_t { LowPass = 0, HighPass = 1, BandPass = 2 };

  Kind kind = LowPass;
  double f1 = 0.0;
  double f2 = 0.0;

  static Band low_pass(double f) { return {LowPass, f, 0.0}; }
  static Band high_pass(double f) { return {HighPass, f, 0.0}; }
  static Band band_pass(double lo, double hi) { return {BandPass, lo, hi}; }
};

namespace dsp {

// One second-order section:
//   H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Section {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// An ordered cascade of second-order sections; the overall gain sits in the
// first section's numerator.
struct Sos {
  std::vector<Section> sections;

  // Digital Butterworth design of the given order at 44,100 Hz (bilinear
  // transform with pre-warping).
  static Sos butter(unsigned order, Band band);

  // Filters in place, every section over the whole list in turn, starting
  // from zero filter state (direct form II transposed).
  void apply(Samples& samples) const;
};

// Filters count samples of x in place through one section (direct form II
// transposed), carrying the state (s1, s2) in and out: a list filtered a
// stretch at a time gives the same samples as filtered at once.
void run_section(const Section& s, double* x, std::size_t count, double& s1, double& s2);

// Two lists through one section side by side, each with its own state: the
// same samples as two run_section calls, in little more time than one (the
// two recursions overlap in the processor).
void run_section2(const Section& s, double* x, double* y, std::size_t count, double& x1, double& x2,
                  double& y1, double& y2);

// Designs an order-`order` Butterworth filter for `band`, applies it and
// returns the filtered list.
Samples filtered(Samples samples, unsigned order, Band band);

// Second-order low-pass (kind 0) or high-pass (kind 1) whose cutoff follows
// `curve`, clamped to lo..hi and read at every block start (index
// min(i, n - 1)). The filter state carries over blocks and coefficient
// changes; coefficients are designed again only when the cutoff changes.
// Requires lo <= hi and a curve entry for every block start.
void sweep(Samples& x, const Samples& curve, std::size_t n, std::size_t block, int kind, double lo,
           double hi);

// The running state of a sweep fed a stretch at a time: the same samples as
// one `sweep` over the whole list when every stretch but the last is a whole
// number of blocks and starts at its index in the list.
class Sweeper {
 public:
  Sweeper(std::size_t block, int kind, double lo, double hi);
  // Filters x[0 .. len) in place; curve[j] is the cutoff wanted at x[j] (read
  // at block starts only).
  void run(double* x, const double* curve, std::size_t len);
  // The same for a second channel y along with x, with the same cutoffs and
  // a state of its own: as two sweeps, with one filter design for both.
  void run(double* x, double* y, const double* curve, std::size_t len);

 private:
  std::size_t block_;
  Band::Kind kind_;
  double lo_, hi_;
  double s1_ = 0.0, s2_ = 0.0;
  double t1_ = 0.0, t2_ = 0.0;  // the second channel's
  bool designed_ = false;
  double previous_ = 0.0;
  Section section_;
};

// A low-pass sweep with the limits 80..18000 Hz and curve index
// min(i, len(curve) - 1); returns the filtered list. The curve must not be
// empty when x is not.
Samples sweep_lp(Samples x, const Samples& curve, std::size_t block);

// x convolved with each kernel through one FFT of size F (the smallest power
// of two >= len(x) + the longest kernel's length); each result keeps its first
// min(F, out_len) samples. No kernels give an empty result.
std::vector<Samples> fft_convolve(const Samples& x, const std::vector<Samples>& kernels,
                                  std::size_t out_len);

// Convolution of a long input with a few kernels one block at a time
// (overlap-add through FFTs of a fixed size): the reverb's, faster and far
// smaller than one transform over the whole input. Its outputs equal
// fft_convolve's up to rounding in the last bits.
class BlockConvolver {
 public:
  // `block`: the most input samples one `feed` takes (at least 1).
  BlockConvolver(const std::vector<Samples>& kernels, std::size_t block);
  ~BlockConvolver();
  BlockConvolver(const BlockConvolver&) = delete;
  BlockConvolver& operator=(const BlockConvolver&) = delete;

  std::size_t block() const { return block_; }
  // Takes the next len (<= block) input samples; out[k][0 .. len) receive the
  // next len output samples of kernel k.
  void feed(const double* x, std::size_t len, std::vector<Samples>& out);

 private:
  struct Impl;
  std::size_t block_;
  Impl* impl_;
};

// x rounded to `digits` decimal places the way the decimal text form rounds
// it: the exact binary value, ties to even (2.675 -> 2.67, 0.25 -> 0.2).
double pyround(double x, unsigned digits);

// The MT19937 generator with the reference array seeding and 53-bit
// fractions, so that its outputs match the reference generator bit for bit.
class PyRandom {
 public:
  // Seeds with init_by_array over the seed's 32-bit words, least significant
  // first (the key [0] for seed 0).
  explicit PyRandom(std::uint64_t seed);

  // A fraction in [0, 1) from two outputs (53 random bits).
  double random();
  // a + (b - a) * random().
  double uniform(double a, double b);

 private:
  // genrand_int32: the next tempered output, regenerating all words first
  // when the index has reached 624.
  std::uint32_t next_u32();

  std::array<std::uint32_t, 624> mt_{};
  std::size_t index_ = 624;
};

}  // namespace dsp
}  // namespace kavro_music::render
