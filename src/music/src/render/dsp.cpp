/*
 * Filters, convolves and rounds audio samples in double precision and draws repeatable random
 * numbers. Sos::butter designs second-order sections, which run_section and run_section2 run in
 * place with state held by the caller; Sweeper keeps that state while its cutoff moves.
 * fft_convolve handles a whole signal at once, whereas BlockConvolver takes it in consecutive
 * blocks and carries each block's tail into the next, so both Sweeper and BlockConvolver need
 * their input in order. Both convolutions share RealFft, whose inverse leaves the division by the
 * size to them.
 */
#include "kavro_music/render/dsp.h"

#include <sys/mman.h>
#include <kissfft/kissfft.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <new>
#include <numbers>
#include <string>

namespace kavro_music::render::dsp {
namespace {

using Complex = std::complex<double>;

// Poles of a conjugate pair differ from real poles by more than this.
constexpr double REAL_POLE_TOLERANCE = 1e-14;

// Pre-warped analogue edge of a frequency for the bilinear transform with
// constant 4 (twice the normalised sampling rate 2).
double warp(double f) {
  // A quarter of the sampling rate gives 4 * tan(pi / 4) = 4, which the map (4 + s) / (4 - s) in
  // butter takes back to exactly that frequency. The tangent has its pole at half the rate, so f
  // must stay below it.
  return 4.0 * std::tan(std::numbers::pi * f / SAMPLE_RATE);
}

// A zeroed list of T for the transforms' large work lists, mapped from the
// system directly: fresh pages are zero already, and the mapping asks for
// huge pages, so a transform of millions of points does not spend its time
// faulting in and clearing small pages (nor keeps the memory after it).
template <class T>
class Scratch {
 public:
  // Asks for at least one byte because mmap refuses an empty mapping. No constructor or destructor
  // of T ever runs, so T must be a type for which zero bytes are a valid value.
  explicit Scratch(std::size_t n) : size_(n), bytes_(std::max<std::size_t>(n * sizeof(T), 1)) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only a hint, so its result is ignored; a list under 2 MiB cannot fill a huge page.
    if (bytes_ >= (std::size_t{2} << 20)) ::madvise(p, bytes_, MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
  }
  ~Scratch() { ::munmap(data_, bytes_); }
  // A copy would unmap the same pages a second time.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t size_;
  std::size_t bytes_;
  T* data_ = nullptr;
};

// A real FFT of even size F = 2N done as a complex FFT of size N. It runs in
// double precision like the samples themselves; a single-precision transform
// would round every wet sample of the reverb to about seven digits.
class RealFft {
 public:
  // size must be even and at least 4. The twiddles are computed once here, and the scratch lists
  // are reused by each call, so one object cannot run two transforms at the same time.
  explicit RealFft(std::size_t size)
      : half_(size / 2), fft_(half_, false), scratch_(half_), twiddle_(half_), time_(half_) {
    for (std::size_t k = 0; k < half_; ++k) {
      const double angle = std::numbers::pi * static_cast<double>(k) / static_cast<double>(half_);
      twiddle_[k] = Complex(std::cos(angle), std::sin(angle));
    }
  }

  // in: 2 * half_ reals; out: half_ + 1 bins (0 .. Nyquist).
  void forward(const double* in, Complex* out) {
    // The first and last bins of a real signal are both real, so kissfft packs them into the two
    // halves of bin 0; they are unpacked here into out[0] and out[half_].
    fft_.transform_real(in, scratch_.data());
    out[0] = Complex(scratch_[0].real(), 0.0);
    out[half_] = Complex(scratch_[0].imag(), 0.0);
    for (std::size_t k = 1; k < half_; ++k) out[k] = scratch_[k];
  }

  // in: half_ + 1 bins of a real signal's spectrum; out: 2 * half_ reals,
  // not normalised (2 * half_ times the signal).
  void inverse(const Complex* in, double* out) {
    // Rebuilds the half-size spectrum whose inverse holds the even samples in its real part and
    // the odd ones in its imaginary part. At k = 0 the mirror is in[half_], so the extra bin is
    // needed.
    for (std::size_t k = 0; k < half_; ++k) {
      const Complex mirror = std::conj(in[half_ - k]);
      const Complex even = in[k] + mirror;
      const Complex odd = (in[k] - mirror) * twiddle_[k];
      // Inverse by conjugation: ifft(z) = conj(fft(conj(z))).
      scratch_[k] = std::conj(even + Complex(-odd.imag(), odd.real()));
    }
    // fft_ only runs forward, hence the conjugates before it and the minus sign on the imaginary
    // part after it.
    fft_.transform(scratch_.data(), time_.data());
    for (std::size_t n = 0; n < half_; ++n) {
      out[2 * n] = time_[n].real();
      out[2 * n + 1] = -time_[n].imag();
    }
  }

 private:
  // Must stay declared first: the members below are sized from it during construction.
  std::size_t half_;
  kissfft<double> fft_;
  Scratch<Complex> scratch_;
  Scratch<Complex> twiddle_;  // e^(+i pi k / N)
  Scratch<Complex> time_;
};

// Plain linear convolution for the tiny sizes that the half-size transform
// cannot take (F < 4).
Samples convolve_direct(const Samples& x, const Samples& k, std::size_t size) {
  Samples out(size, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t j = 0; j < k.size(); ++j)
      if (i + j < size) out[i + j] += x[i] * k[j];
  return out;
}

}  // namespace

// s1 and s2 carry the filter's memory from sample to sample and back to the caller, so a signal
// cut into blocks gives the same output as in one run. s1 must be updated before s2, as it needs
// the old s2.
void run_section(const Section& s, double* x, std::size_t count, double& s1, double& s2) {
  for (std::size_t i = 0; i < count; ++i) {
    const double in = x[i];
    const double y = s.b0 * in + s1;
    s1 = s.b1 * in - s.a1 * y + s2;
    s2 = s.b2 * in - s.a2 * y;
    x[i] = y;
  }
}

// Gives the same samples as run_section on each channel; x1 and x2 are the state of x, y1 and y2
// that of y, and the channels never mix.
void run_section2(const Section& s, double* x, double* y, std::size_t count, double& x1, double& x2,
                  double& y1, double& y2) {
  for (std::size_t i = 0; i < count; ++i) {
    const double a = x[i], b = y[i];
    const double ya = s.b0 * a + x1;
    const double yb = s.b0 * b + y1;
    x1 = s.b1 * a - s.a1 * ya + x2;
    y1 = s.b1 * b - s.a1 * yb + y2;
    x2 = s.b2 * a - s.a2 * ya;
    y2 = s.b2 * b - s.a2 * yb;
    x[i] = ya;
    y[i] = yb;
  }
}

// Moves the prototype's poles to the wanted band, maps them to the digital plane and groups them
// into sections. Band edges must lie between 0 and half the sampling rate. Order 0 yields no
// sections, so apply then leaves the samples as they are.
Sos Sos::butter(unsigned order, Band band) {
  const unsigned n = order;
  const double pi = std::numbers::pi;

  // Analogue prototype poles on the unit circle, left half plane.
  std::vector<Complex> proto;
  proto.reserve(n);
  for (unsigned k = 0; k < n; ++k) {
    // Order 2 gives angles -pi/4 and pi/4, hence the poles -0.707 + 0.707i and -0.707 - 0.707i.
    const double theta = pi * (2.0 * k - n + 1.0) / (2.0 * n);
    proto.emplace_back(-std::cos(theta), -std::sin(theta));
  }

  std::vector<Complex> zeros;
  std::vector<Complex> poles;
  double gain = 1.0;
  switch (band.kind) {
    case Band::LowPass: {
      const double w = warp(band.f1);
      for (const auto& p : proto) poles.push_back(w * p);
      // Cancels the product of the scaled poles, so a constant signal passes at gain 1.
      gain = std::pow(w, static_cast<double>(n));
      break;
    }
    case Band::HighPass: {
      const double w = warp(band.f1);
      Complex prod(1.0, 0.0);
      for (const auto& p : proto) {
        poles.push_back(w / p);
        prod *= -p;
      }
      // Zeros at s = 0 become z = 1 and block a constant signal.
      zeros.assign(n, Complex(0.0, 0.0));
      gain = (1.0 / prod).real();
      break;
    }
    case Band::BandPass: {
      const double wl = warp(band.f1);
      const double wh = warp(band.f2);
      const double w0 = std::sqrt(wl * wh);
      const double bw = wh - wl;
      std::vector<Complex> q;
      for (const auto& p : proto) q.push_back(p * bw / 2.0);
      // Each prototype pole splits into two around the centre w0, so order n ends up with 2n poles
      // and n sections.
      for (const auto& qk : q) poles.push_back(qk + std::sqrt(qk * qk - w0 * w0));
      for (const auto& qk : q) poles.push_back(qk - std::sqrt(qk * qk - w0 * w0));
      zeros.assign(n, Complex(0.0, 0.0));
      gain = std::pow(bw, static_cast<double>(n));
      break;
    }
  }

  // Bilinear transform.
  Complex num(1.0, 0.0);
  Complex den(1.0, 0.0);
  // Digital zeros and poles. Where there are fewer zeros than poles, the missing ones lie at
  // infinity and are filled in as -1, which is half the sampling rate.
  std::vector<Complex> dz;
  std::vector<Complex> dp;
  for (const auto& z : zeros) {
    dz.push_back((4.0 + z) / (4.0 - z));
    num *= 4.0 - z;
  }
  for (const auto& p : poles) {
    dp.push_back((4.0 + p) / (4.0 - p));
    den *= 4.0 - p;
  }
  while (dz.size() < dp.size()) dz.emplace_back(-1.0, 0.0);
  // The factors 4 - z and 4 - p left over from the mapping go into the gain. The poles come in
  // conjugate pairs or are real, so the imaginary part is only rounding.
  const double k = gain * (num / den).real();

  // Pair the poles: conjugate pairs in order of appearance, then the real
  // poles two at a time (a last single one with 0).
  Sos sos;
  std::vector<Complex> real_poles;
  // Expands (z - p)(z - q) for a conjugate pair or two real poles. With p = 0.5 + 0.5i and its
  // conjugate, a1 = -1 and a2 = 0.25 + 0.25 = 0.5.
  auto add_section = [&](Complex p, Complex q) {
    Section s;
    s.a1 = -(p.real() + q.real());
    s.a2 = p.real() * q.real() - p.imag() * q.imag();
    sos.sections.push_back(s);
  };
  // A pole below the real axis is skipped because its partner above already added both.
  for (const auto& p : dp) {
    if (p.imag() > REAL_POLE_TOLERANCE)
      add_section(p, std::conj(p));
    else if (p.imag() >= -REAL_POLE_TOLERANCE)
      real_poles.push_back(p);
  }
  for (std::size_t i = 0; i < real_poles.size(); i += 2)
    add_section(real_poles[i], i + 1 < real_poles.size() ? real_poles[i + 1] : Complex(0.0, 0.0));

  std::vector<double> zr;
  for (const auto& z : dz) zr.push_back(z.real());
  // Sorting puts the -1 zeros first. A band-pass of order 2 has -1, -1, 1, 1, so its first section
  // gets the numerator 1, 2, 1 and its second 1, -2, 1.
  std::sort(zr.begin(), zr.end());
  for (std::size_t i = 0; i < sos.sections.size(); ++i) {
    const double z1 = 2 * i < zr.size() ? zr[2 * i] : 0.0;
    const double z2 = 2 * i + 1 < zr.size() ? zr[2 * i + 1] : 0.0;
    Section& s = sos.sections[i];
    s.b0 = 1.0;
    s.b1 = -(z1 + z2);
    s.b2 = z1 * z2;
  }
  // The sections run one after another, so the gain must enter only once.
  if (!sos.sections.empty()) {
    Section& s = sos.sections.front();
    s.b0 *= k;
    s.b1 *= k;
    s.b2 *= k;
  }
  return sos;
}

void Sos::apply(Samples& samples) const {
  for (const auto& s : sections) {
    // Each section starts from silence, so two calls on halves of a signal differ from one call on
    // the whole.
    double s1 = 0.0, s2 = 0.0;
    run_section(s, samples.data(), samples.size(), s1, s2);
  }
}

Samples filtered(Samples samples, unsigned order, Band band) {
  Sos::butter(order, band).apply(samples);
  return samples;
}

void sweep(Samples& x, const Samples& curve, std::size_t n, std::size_t block, int kind, double lo,
           double hi) {
  if (x.empty() || n == 0 || curve.empty()) return;
  // A step of 0 would never leave the first block.
  if (block == 0) block = 1;
  const std::size_t last = std::min(n, curve.size()) - 1;
  Sweeper sweeper(block, kind, lo, hi);
  // Block starts read curve[min(i, last)]; a block holds one cutoff.
  double cutoff = 0.0;
  for (std::size_t i = 0; i < x.size(); i += block) {
    // With a curve of 100 values and blocks of 64, the blocks at 0 and 64 read values 0 and 64,
    // and those from 128 on hold value 99.
    cutoff = curve[std::min(i, last)];
    sweeper.run(x.data() + i, &cutoff, std::min(block, x.size() - i));
  }
}

Sweeper::Sweeper(std::size_t block, int kind, double lo, double hi)
    : block_(block == 0 ? 1 : block),
      kind_(kind == 1 ? Band::HighPass : Band::LowPass),
      lo_(lo),
      hi_(hi) {}

void Sweeper::run(double* x, const double* curve, std::size_t len) {
  run(x, nullptr, curve, len);
}

// Only the curve values at block starts are read. Blocks are counted from the start of each call,
// so every call but the last should pass a whole number of blocks to keep them aligned.
void Sweeper::run(double* x, double* y, const double* curve, std::size_t len) {
  for (std::size_t i = 0; i < len; i += block_) {
    const double cutoff = std::clamp(curve[i], lo_, hi_);
    // Designing is costly, so a steady cutoff keeps its section. The filter state is left alone on
    // a redesign, which lets the signal run on without a restart.
    if (!designed_ || cutoff != previous_) {
      section_ = Sos::butter(2, Band{kind_, cutoff, 0.0}).sections.front();
      previous_ = cutoff;
      designed_ = true;
    }
    const std::size_t count = std::min(block_, len - i);
    if (y == nullptr)
      run_section(section_, x + i, count, s1_, s2_);
    else
      run_section2(section_, x + i, y + i, count, s1_, s2_, t1_, t2_);
  }
}

Samples sweep_lp(Samples x, const Samples& curve, std::size_t block) {
  sweep(x, curve, curve.size(), block, 0, 80.0, 18000.0);
  return x;
}

// Transforms x once and multiplies it with each kernel's spectrum, returning one result per kernel
// in their order.
std::vector<Samples> fft_convolve(const Samples& x, const std::vector<Samples>& kernels,
                                  std::size_t out_len) {
  std::vector<Samples> out;
  if (kernels.empty()) return out;
  std::size_t longest = 0;
  for (const auto& k : kernels) longest = std::max(longest, k.size());
  // The transform wraps around at its size, so the size must hold the whole convolution: 5 samples
  // and a kernel of 4 need 8 values and get 16.
  std::size_t size = 1;
  while (size < x.size() + longest) size *= 2;
  // Results are never padded beyond the transform, so they can be shorter than out_len.
  const std::size_t keep = std::min(size, out_len);

  if (size < 4) {
    for (const auto& k : kernels) {
      Samples y = convolve_direct(x, k, size);
      y.resize(keep);
      out.push_back(std::move(y));
    }
    return out;
  }

  RealFft fft(size);
  const std::size_t bins = size / 2 + 1;
  Scratch<double> padded(size);
  std::copy(x.begin(), x.end(), padded.begin());
  Scratch<Complex> spectrum(bins);
  fft.forward(padded.data(), spectrum.data());

  Scratch<Complex> product(bins);
  const double scale = static_cast<double>(size);
  for (const auto& k : kernels) {
    // The list still holds the previous result, which would otherwise leak in behind a shorter
    // kernel.
    std::fill(padded.begin(), padded.end(), 0.0);
    std::copy(k.begin(), k.end(), padded.begin());
    fft.forward(padded.data(), product.data());
    for (std::size_t b = 0; b < bins; ++b) product[b] = spectrum[b] * product[b];
    fft.inverse(product.data(), padded.data());
    Samples y(keep);
    for (std::size_t i = 0; i < keep; ++i) y[i] = padded[i] / scale;
    out.push_back(std::move(y));
  }
  return out;
}

struct BlockConvolver::Impl {
  std::size_t size;     // FFT size: at least block + the longest kernel - 1
  std::size_t longest;  // the longest kernel's length
  RealFft fft;
  std::vector<std::vector<Complex>> kernels;  // spectra
  std::vector<Samples> carry;                 // tails not yet output
  Scratch<double> padded;
  Scratch<Complex> spectrum, product;

  // Leaves longest unset; the BlockConvolver constructor fills it in straight afterwards.
  explicit Impl(std::size_t f)
      : size(f), fft(f), padded(f), spectrum(f / 2 + 1), product(f / 2 + 1) {}
};

BlockConvolver::BlockConvolver(const std::vector<Samples>& kernels, std::size_t block)
    : block_(std::max<std::size_t>(block, 1)) {
  std::size_t longest = 0;
  for (const auto& k : kernels) longest = std::max(longest, k.size());
  // Starts at 4, the smallest size used with RealFft. A block of 100 and a longest kernel of 50
  // give 256.
  std::size_t size = 4;
  while (size < block_ + longest) size *= 2;
  impl_ = new Impl(size);
  impl_->longest = longest;
  for (const auto& k : kernels) {
    std::fill(impl_->padded.begin(), impl_->padded.end(), 0.0);
    std::copy(k.begin(), k.end(), impl_->padded.begin());
    std::vector<Complex> spectrum(size / 2 + 1);
    impl_->fft.forward(impl_->padded.data(), spectrum.data());
    impl_->kernels.push_back(std::move(spectrum));
    impl_->carry.emplace_back(size, 0.0);
  }
}

BlockConvolver::~BlockConvolver() {
  delete impl_;
}

// Takes the next block and sets out[k] to as many finished samples for kernel k. Anything past
// block_ samples is dropped, so longer input must be split by the caller.
void BlockConvolver::feed(const double* x, std::size_t len, std::vector<Samples>& out) {
  Impl& m = *impl_;
  len = std::min(len, block_);
  out.resize(m.kernels.size());
  std::fill(m.padded.begin(), m.padded.end(), 0.0);
  std::copy(x, x + len, m.padded.begin());
  m.fft.forward(m.padded.data(), m.spectrum.data());
  const std::size_t bins = m.size / 2 + 1;
  const double scale = static_cast<double>(m.size);
  for (std::size_t k = 0; k < m.kernels.size(); ++k) {
    for (std::size_t b = 0; b < bins; ++b) m.product[b] = m.spectrum[b] * m.kernels[k][b];
    m.fft.inverse(m.product.data(), m.padded.data());
    // This block's convolution reaches at most size samples ahead: the first
    // len complete the output, the rest wait in the carry.
    Samples& carry = m.carry[k];
    out[k].resize(len);
    // For the block 1, 2 and the kernel 1, 1, 1 the convolution is 1, 3, 3, 2: 1 and 3 go out now,
    // and 3 and 2 are added to what follows. The carry must be read here before it is shifted.
    for (std::size_t i = 0; i < len; ++i) out[k][i] = carry[i] + m.padded[i] / scale;
    std::copy(carry.begin() + static_cast<std::ptrdiff_t>(len), carry.end(), carry.begin());
    std::fill(carry.end() - static_cast<std::ptrdiff_t>(len), carry.end(), 0.0);
    // Beyond this point the block's convolution has ended and only rounding noise remains.
    const std::size_t reach = std::min(m.size, len + m.longest);
    for (std::size_t i = len; i < reach; ++i) carry[i - len] += m.padded[i] / scale;
  }
}

// Rounds through decimal text, which sees the exact stored value: 2.675 lies slightly below its
// name and becomes 2.67. If printing or reading fails, x comes back unchanged.
double pyround(double x, unsigned digits) {
  if (!std::isfinite(x)) return x;
  // Fixed notation of the largest double has 309 integer digits.
  std::string text(static_cast<std::size_t>(digits) + 330, '\0');
  const auto printed = std::to_chars(text.data(), text.data() + text.size(), x,
                                     std::chars_format::fixed, static_cast<int>(digits));
  if (printed.ec != std::errc()) return x;
  double back = 0.0;
  const auto parsed = std::from_chars(text.data(), printed.ptr, back);
  if (parsed.ec != std::errc() || parsed.ptr != printed.ptr) return x;
  return back;
}

PyRandom::PyRandom(std::uint64_t seed) {
  constexpr std::size_t N = 624;
  auto& mt = mt_;
  // The seed is split into 32-bit words, low word first, and a zero high word is left out: 5 gives
  // one word, 2^32 + 7 gives 7 and 1.
  std::vector<std::uint32_t> key{static_cast<std::uint32_t>(seed)};
  if (seed >> 32) key.push_back(static_cast<std::uint32_t>(seed >> 32));

  // init_genrand(19650218)
  mt[0] = 19650218u;
  for (std::uint32_t i = 1; i < N; ++i) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;

  // init_by_array(key)
  std::size_t i = 1, j = 0;
  for (std::size_t k = std::max(N, key.size()); k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] +
            static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= N) {
      // Word 0 takes the last word's value so that the next step, at i = 1, mixes with it through
      // mt[i - 1].
      mt[0] = mt[N - 1];
      i = 1;
    }
    if (j >= key.size()) j = 0;
  }
  // Continues at the i where the key pass stopped, so i must not be reset between the loops.
  for (std::size_t k = N - 1; k > 0; --k) {
    mt[i] =
        (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000u;
  // Marks the table as used up, so the first draw generates a fresh one.
  index_ = N;
}

std::uint32_t PyRandom::next_u32() {
  constexpr std::size_t N = 624, M = 397;
  constexpr std::uint32_t MATRIX_A = 0x9908b0dfu, UPPER = 0x80000000u, LOWER = 0x7fffffffu;
  if (index_ >= N) {
    // Works in place: from k = 227 on, the word 397 places ahead wraps round to one already
    // renewed in this pass.
    for (std::size_t k = 0; k < N; ++k) {
      const std::uint32_t y = (mt_[k] & UPPER) | (mt_[(k + 1) % N] & LOWER);
      mt_[k] = mt_[(k + M) % N] ^ (y >> 1) ^ ((y & 1u) ? MATRIX_A : 0u);
    }
    index_ = 0;
  }
  std::uint32_t y = mt_[index_++];
  // Scrambles a copy only; the stored word stays as the next renewal needs it.
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

// Joins 27 and 26 high bits into a 53-bit integer and divides by 2^53, so the result is at least 0
// and below 1. Each call uses two draws, and swapping them would change the sequence.
double PyRandom::random() {
  const std::uint32_t a = next_u32() >> 5;
  const std::uint32_t b = next_u32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

double PyRandom::uniform(double a, double b) {
  return a + (b - a) * random();
}

}  // namespace kavro_music::render::dsp
