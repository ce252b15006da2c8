/*
 * Renders instruments, drums and effects as buffers of double samples, computed from pitch, length
 * and loudness. A typical voice builds a raw wave from saws, phase curves, noise or a decaying
 * string loop, filters it through dsp, then multiplies it by an envelope and a gain. Two name
 * tables map instrument names to the functions that do this. Voices that need randomness draw from
 * the caller's VoiceRng, so the number and order of draws in one voice decide what the next one
 * gets. Reordering two noise or saw calls therefore changes the sound, even where the arithmetic
 * looks equivalent.
 */
#include "kavro_music/render/synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

namespace kavro_music::render::synth {
namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// Whole samples of a length in seconds (truncated; nothing for a negative or
// undefined length).
std::size_t samples_of(double seconds) {
  const double n = seconds * SAMPLE_RATE;
  return n > 0.0 ? static_cast<std::size_t>(n) : 0;
}

double time_of(std::size_t i) {
  return static_cast<double>(i) / SAMPLE_RATE;
}

// Equal temperament around pitch 69 = 440 Hz, with 12 steps to the octave: 57 gives 220 Hz and 81
// gives 880 Hz. Fractional pitches work too.
double frequency(double pitch) {
  return 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0);
}

// Floor rather than truncation keeps the result in 0..1 for negative input as well: -0.25 gives
// 0.75. The oscillators below use it to turn a running phase into a position within one cycle.
double frac(double x) {
  return x - std::floor(x);
}

// Mixing loops use this as their bound so that no list is read past its end. Without the check for
// an empty list, the SIZE_MAX starting value would be returned as a length.
std::size_t shortest(std::initializer_list<const Samples*> lists) {
  std::size_t n = SIZE_MAX;
  for (const Samples* l : lists) n = std::min(n, l->size());
  return lists.size() == 0 ? 0 : n;
}

Samples lowpass(Samples x, double f, unsigned order = 2) {
  return dsp::filtered(std::move(x), order, Band::low_pass(f));
}
Samples highpass(Samples x, double f, unsigned order = 2) {
  return dsp::filtered(std::move(x), order, Band::high_pass(f));
}
Samples bandpass(Samples x, double lo, double hi) {
  return dsp::filtered(std::move(x), 2, Band::band_pass(lo, hi));
}

// A cutoff curve value for every sample of a closing filter:
// e^(-rate t) * span + floor.
Samples closing_curve(std::size_t n, double rate, double span, double floor) {
  Samples c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = std::exp(-rate * time_of(i)) * span + floor;
  return c;
}

// The phase of a wind or bowed voice: a pitch scoop of `scoop_cents` (flat)
// gliding to pitch over `scoop_secs`, and a vibrato of `rate` Hz and relative
// `depth` that fades in from `delay` over `ramp` seconds (ramp < 0: always
// full). Returns the phase in cycles for every sample.
struct Motion {
  double scoop_cents = 0.0;
  double scoop_secs = 0.0;
  double rate = 0.0;
  double depth = 0.0;
  double delay = 0.0;
  double ramp = -1.0;
};

// The frequency is summed sample by sample instead of computing f * t, because with a moving pitch
// f * t would also rescale all the time already played. Callers take frac() of the result for a
// saw or square, or multiply by 2 pi for sines.
Samples phases(double f, std::size_t n, const Motion& m) {
  Samples q(n);
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    double scoop = 1.0;
    if (m.scoop_secs > 0.0 && t < m.scoop_secs) {
      // Cents below pitch, shrinking linearly to 0. For an 80 cent scoop over 0.08 s, t = 0.04
      // gives -40 cents, a factor of about 0.977.
      const double c = -m.scoop_cents * (1.0 - t / m.scoop_secs);
      scoop = std::pow(2.0, c / 1200.0);
    }
    // The fade divides by ramp, so a caller needs either a positive ramp or a negative one for
    // full vibrato from the start; zero is not a usable value.
    const double fade = m.ramp < 0.0 ? 1.0 : std::clamp((t - m.delay) / m.ramp, 0.0, 1.0);
    const double vibrato = 1.0 + m.depth * std::sin(TWO_PI * m.rate * t) * fade;
    // The step is added before the phase is stored, so q[0] is already one step in rather than 0.
    acc += f * scoop * vibrato;
    q[i] = acc / SAMPLE_RATE;
  }
  return q;
}

// A sine whose instantaneous frequency (Hz) is given per sample: the running
// sum takes each frequency first, then the sample is sin(2 pi sum / rate).
template <class Freq>
Samples accumulated_sine(std::size_t n, Freq&& freq_at) {
  Samples s(n);
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += freq_at(time_of(i));
    s[i] = std::sin(TWO_PI * acc / SAMPLE_RATE);
  }
  return s;
}

}  // namespace

// --- VoiceRng ----------------------------------------------------------------

std::uint64_t VoiceRng::next_u64() {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
// can be 0 but never reaches 1, and gauss() depends on that.
double VoiceRng::uniform() {
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

// Box-Muller: two uniform draws give two independent normal values, one returned now and one kept
// in spare for the next call. The spare is part of the generator's state and survives uniform()
// calls in between, so after an odd number of calls the next gauss() returns it without advancing
// state.
double VoiceRng::gauss() {
  if (has_spare) {
    has_spare = false;
    return spare;
  }
  const double u1 = uniform();
  const double u2 = uniform();
  // Uses 1 - u1 because u1 may be exactly 0, whose logarithm is infinite, while 1 - u1 stays above
  // 0.
  const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
  spare = r * std::sin(TWO_PI * u2);
  has_spare = true;
  return r * std::cos(TWO_PI * u2);
}

// --- toolkit -------------------------------------------------------------------

Samples adsr(double a, double d, double s, double h, double r, std::size_t first, std::size_t end) {
  // The floors of 0.0001 s protect the divisions only; the stage boundaries below still use the
  // raw a and d. A stage of length 0 is therefore skipped, not played as a very short one.
  const double ad = std::max(a, 0.0001);
  const double dd = std::max(d, 0.0001);
  const double rd = std::max(r, 0.0001);
  Samples env;
  if (end <= first) return env;
  env.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    const double t = time_of(i);
    double e;
    if (t < a)
      e = t / ad;
    else if (t < a + d)
      e = 1.0 - (t - a) * (1.0 - s) / dd;
    else
      e = s;
    // Release multiplies the current level instead of starting from s, so a note that ends during
    // its attack or decay fades from where it was, without a jump. The clamp holds the envelope at
    // 0 after h + r.
    if (t > h) e *= std::clamp(1.0 - (t - h) / rd, 0.0, 1.0);
    env.push_back(e);
  }
  return env;
}

// One uniform draw sets the starting phase, so stacked saws do not begin aligned. The detune is in
// cents, 1200 to the octave: 440 Hz at +8 cents becomes about 442 Hz. Each phase comes straight
// from i, so no rounding error builds up over long notes.
Samples saw(VoiceRng& rng, std::size_t n, double freq, double cents) {
  const double p0 = rng.uniform();
  const double f = freq * std::pow(2.0, cents / 1200.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = 2.0 * frac(p0 + f * static_cast<double>(i) / SAMPLE_RATE) - 1.0;
  return out;
}

// Karplus-Strong string: one period of filtered noise is repeated, and each repeat averages
// neighbouring samples and shrinks by decay. High partials die first, as on a plucked string. It
// takes p uniform draws, so the number of draws depends on the pitch.
Samples ks(VoiceRng& rng, double freq, double dur, double bright, double decay) {
  const double periods = std::floor(SAMPLE_RATE / freq);
  // The period is a whole number of samples, so pitch is quantised: at 44100 samples a second, 440
  // Hz gives 100.2 and p becomes 100. Anything under 3 falls back to 2, which keeps the ring
  // non-empty and the modulo below valid.
  std::size_t p = periods >= 3.0 ? static_cast<std::size_t>(periods) : 2;
  // A higher bright leaves more treble in the burst: 0.2 gives a 3300 Hz cutoff and 1.0 gives
  // 10500 Hz. The upper limit keeps the cutoff below half the sample rate.
  Samples cur = lowpass(uniform(rng, -1.0, 1.0, p), std::min(9000.0 * bright + 1500.0, 21950.0));
  const std::size_t n = samples_of(dur);
  Samples out;
  // Whole periods are appended until n is reached, so the list can overshoot by less than one
  // period. The extra p avoids a reallocation, and the final resize trims the excess.
  out.reserve(n + p);
  Samples next(p);
  for (std::size_t round = 0; round <= n / p + 1; ++round) {
    out.insert(out.end(), cur.begin(), cur.end());
    if (out.size() >= n) break;
    // The last sample averages with the first, treating the period as a ring. A separate next
    // buffer is needed because writing into cur would let cur[0] change before the last sample
    // reads it.
    for (std::size_t i = 0; i < p; ++i) next[i] = decay * 0.5 * (cur[i] + cur[(i + 1) % p]);
    std::swap(cur, next);
  }
  out.resize(n);
  return out;
}

// Accepts a list of any length, not just three. The divisor is separate from the list count, and
// callers here pass the number of saws so that the mix stays within the range of one saw. Lists of
// unequal length are cut to the shortest.
Samples sum3(const std::vector<Samples>& lists, double divisor) {
  if (lists.empty()) return {};
  std::size_t n = SIZE_MAX;
  for (const auto& l : lists) n = std::min(n, l.size());
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (const auto& l : lists) sum += l[i];
    out[i] = sum / divisor;
  }
  return out;
}

// Gaussian values with mean 0 and deviation 1, so single samples can lie well outside -1..1.
// Voices bring them down with filters and small gains.
Samples noise(VoiceRng& rng, std::size_t n) {
  Samples out(n);
  for (auto& x : out) x = rng.gauss();
  return out;
}

Samples uniform(VoiceRng& rng, double a, double b, std::size_t n) {
  Samples out(n);
  for (auto& x : out) x = a + (b - a) * rng.uniform();
  return out;
}

// --- pitched voices ----------------------------------------------------------

Samples piano(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 1.5);
  struct Partial {
    double freq, rate, amp;
  };
  std::vector<Partial> partials;
  for (int k = 1; k <= 8; ++k) {
    // The square root stretches the upper partials slightly sharp, as stiff strings do: the eighth
    // sits about 1.3 percent above 8 * f.
    const double fk = k * f * std::sqrt(1.0 + 0.0004 * (k * k));
    // Breaking out is enough because fk grows with k. Pitch 108, near 4186 Hz, keeps three
    // partials, since the fourth would be about 16.8 kHz.
    if (fk > 16000.0) break;
    // The third value is a divisor, not a gain, so higher partials are quieter: k = 2 is divided
    // by about 2.14. They also fade faster, at rate 2.1 for k = 1 and 8.4 for k = 8.
    partials.push_back({fk, 1.2 + 0.9 * k, std::pow(static_cast<double>(k), 1.1)});
  }
  const Samples hammer = bandpass(noise(rng, n), 1500.0, 6000.0);
  const Samples env = adsr(0.002, 0.0, 1.0, dur, 0.25, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    double tone = 0.0;
    for (const auto& p : partials)
      tone += std::sin(TWO_PI * p.freq * t) * std::exp(-p.rate * t) / p.amp;
    out[i] = vel * env[i] * (tone + 0.2 * std::exp(-200.0 * t) * hammer[i]) * 0.7;
  }
  return out;
}

// Two plucked strings, one at pitch and a quieter one an octave up, are drawn from the generator
// in that order. The high-pass at 200 Hz then thins the body of the mix.
Samples harpsichord(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const Samples a = ks(rng, f, dur + 0.6, 1.0, 0.998);
  const Samples b = ks(rng, 2.0 * f, dur + 0.6, 1.0, 0.997);
  Samples mix(shortest({&a, &b}));
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = a[i] + 0.5 * b[i];
  mix = highpass(std::move(mix), 200.0);
  const double gain = vel * 0.6;
  for (auto& x : mix) x *= gain;
  return mix;
}

namespace {
// A plucked string low-passed at `cutoff` and scaled by a constant gain.
Samples plucked(VoiceRng& rng, double pitch, double secs, double bright, double decay,
                double cutoff, double gain) {
  Samples s = lowpass(ks(rng, frequency(pitch), secs, bright, decay), cutoff);
  for (auto& x : s) x *= gain;
  return s;
}
}  // namespace

Samples guitar(VoiceRng& rng, double pitch, double dur, double vel) {
  return plucked(rng, pitch, dur + 0.8, 0.45, 0.997, 5000.0, vel * 0.9);
}

Samples ukulele(VoiceRng& rng, double pitch, double dur, double vel) {
  return plucked(rng, pitch, dur + 0.4, 0.6, 0.993, 6000.0, vel * 0.9);
}

// Adds a falling exponential on top of the string's own decay, since with so dark a burst and a
// decay of 0.998 the low notes would otherwise ring on for long.
Samples upright_bass(VoiceRng& rng, double pitch, double dur, double vel) {
  Samples s = lowpass(ks(rng, frequency(pitch), dur + 0.3, 0.2, 0.998), 700.0);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] *= vel * 1.4 * std::exp(-2.0 * time_of(i));
  return s;
}

// Notes shorter than 0.6 s become one stroke of fixed 0.7 s length, whatever dur is. Longer ones
// become a tremolo whose strokes overlap, because each lasts 0.3 s but a new one starts every
// 0.055 s.
Samples pipa(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  if (dur < 0.6) {
    Samples s = ks(rng, f, 0.7, 0.95, 0.993);
    for (auto& x : s) x *= vel;
    return s;
  }
  // Tremolo: repeated short plucks every 2425 samples (0.055 s).
  Samples buf(samples_of(dur + 0.5), 0.0);
  const double end = dur * SAMPLE_RATE;
  // Strokes start only before dur, and the buffer runs 0.5 s longer, so the last one can ring out.
  // A 1 s note gets 19 strokes, at offsets 0 to 43650.
  for (std::size_t offset = 0; static_cast<double>(offset) < end; offset += 2425) {
    const Samples stroke = ks(rng, f, 0.3, 0.9, 0.99);
    // A random level of 0.6 to 1.0 for each stroke makes the tremolo uneven. The draw comes after
    // the string's own noise, so moving it would alter the strokes that follow.
    const double g = 0.6 + 0.4 * rng.uniform();
    for (std::size_t j = 0; j < stroke.size() && offset + j < buf.size(); ++j)
      buf[offset + j] += g * stroke[j];
  }
  const double gain = vel * 0.55;
  for (auto& x : buf) x *= gain;
  return buf;
}

// Bends a finished string by reading it at a varying speed. Reading starts 60 cents slow and
// reaches normal speed after 0.06 s, so the note slides up to pitch.
Samples guzheng(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(std::max(dur, 0.6) + 1.0);
  // The length goes to seconds and back to samples, and truncation may then lose one sample. That
  // is why the read limit below is taken from s.size() and not from n alone.
  const Samples s = ks(rng, f, static_cast<double>(n) / SAMPLE_RATE, 0.85, 0.996);
  Samples out;
  if (s.empty()) return out;
  // Slow reading during the slide yields about 45 more output samples than input samples, which
  // the spare 64 covers.
  out.reserve(n + 64);
  const double last = static_cast<double>(s.size() - 1);
  const double stop = static_cast<double>(n) - 1.0;
  double p = 0.0;
  for (std::size_t u = 0;; ++u) {
    const double t = time_of(u);
    double step = 1.0;
    // The first step is 2^(-0.05), about 0.966 of a sample, and grows to 1 at 0.06 s.
    if (t < 0.06) step = std::pow(2.0, -60.0 * (1.0 - t / 0.06) / 1200.0);
    p += step;
    if (p >= stop) break;
    double value;
    if (p <= 0.0) {
      value = s.front();
    } else if (p >= last) {
      // Holds the final sample when s came out shorter than n. It also keeps s[k + 1] below within
      // bounds.
      value = s.back();
    } else {
      const auto k = static_cast<std::size_t>(std::floor(p));
      const double w = p - static_cast<double>(k);
      // Linear interpolation between neighbours: position 10.25 gives three quarters of s[10] plus
      // one quarter of s[11].
      value = s[k] + (s[k + 1] - s[k]) * w;
    }
    out.push_back(vel * value);
  }
  return out;
}

Samples brass_stab(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.15);
  std::vector<Samples> saws;
  for (double cents : {-8.0, 0.0, 8.0}) saws.push_back(saw(rng, n, f, cents));
  // The cutoff falls from 4300 Hz towards 800 Hz, which makes the blare at the start of the note.
  Samples x = dsp::sweep_lp(sum3(saws, 3.0), closing_curve(n, 8.0, 3500.0, 800.0), 128);
  const Samples env = adsr(0.015, 0.1, 0.7, dur, 0.12, 0, n);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] * vel * env[i];
  return x;
}

Samples supersaw(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.15);
  std::vector<Samples> saws;
  for (double cents : {-22.0, -13.0, -6.0, 0.0, 6.0, 13.0, 22.0})
    saws.push_back(saw(rng, n, f, cents));
  Samples x = lowpass(sum3(saws, 7.0), 7000.0);
  const Samples env = adsr(0.01, 0.1, 0.8, dur, 0.12, 0, n);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] * vel * env[i];
  return x;
}

// Passes four slightly detuned saws through three fixed bands that act like vowel resonances. The
// bands do not move with pitch, so the vowel colour stays put while the note changes.
Samples choir(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.8);
  std::vector<Samples> saws;
  for (double cents : {-10.0, -3.0, 4.0, 11.0}) saws.push_back(saw(rng, n, f, cents));
  const Samples mix = sum3(saws, 4.0);
  const Samples b1 = bandpass(mix, 600.0, 1000.0);
  const Samples b2 = bandpass(mix, 1000.0, 1400.0);
  const Samples b3 = bandpass(mix, 2400.0, 3000.0);
  const Samples env = adsr(0.4, 0.2, 0.9, dur, 0.8, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = vel * env[i] * (b1[i] + 0.7 * b2[i] + 0.3 * b3[i]) * 0.9;
  return out;
}

Samples lead_saw(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.2);
  const Samples s1 = saw(rng, n, f, -10.0);
  const Samples s2 = saw(rng, n, f, 10.0);
  const Samples s3 = saw(rng, n, 2.0 * f, 0.0);
  Samples mix(n);
  // The divisor 2.3 is the sum of the three weights, 1 + 1 + 0.3, so the mix cannot exceed the
  // range of one saw.
  for (std::size_t i = 0; i < n; ++i) mix[i] = (s1[i] + s2[i] + 0.3 * s3[i]) / 2.3;
  Samples x = dsp::sweep_lp(std::move(mix), closing_curve(n, 6.0, 4000.0, 2500.0), 256);
  const Samples env = adsr(0.01, 0.2, 0.75, dur, 0.15, 0, n);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * vel * 0.7 * env[i];
  return x;
}

Samples warm_pad(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.8);
  const Samples s1 = saw(rng, n, f, -8.0);
  const Samples s2 = saw(rng, n, f, 8.0);
  // Starting phase of the square wave an octave below. It is the third draw, after the two saws,
  // and that order has to stay for the sound to stay the same.
  const double p0 = rng.uniform();
  const double sub = f / 2.0;
  Samples mix(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double sq = frac(p0 + sub * time_of(i)) < 0.5 ? 1.0 : -1.0;
    mix[i] = (s1[i] + s2[i] + 0.5 * sq) / 2.5;
  }
  Samples x = lowpass(std::move(mix), 1600.0, 4);
  const Samples env = adsr(0.5, 0.3, 0.85, dur, 0.8, 0, n);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * vel * env[i];
  return x;
}

Samples pluck(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  // Length is capped at 0.6 s because the exponential below has dropped to e^-6, about 0.0025, by
  // then. No adsr is used, so dur only affects where the tail is cut.
  const std::size_t n = samples_of(std::min(dur + 0.3, 0.6));
  const Samples s1 = saw(rng, n, f, 0.0);
  const Samples s2 = saw(rng, n, f, 7.0);
  Samples mix(n);
  for (std::size_t i = 0; i < n; ++i) mix[i] = 0.6 * s1[i] + 0.4 * s2[i];
  Samples x = dsp::sweep_lp(std::move(mix), closing_curve(n, 30.0, 7000.0, 500.0), 128);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * vel * std::exp(-10.0 * time_of(i));
  return x;
}

Samples b_pluck(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const double w = TWO_PI * f;
  const std::size_t n = samples_of(std::min(dur + 0.1, 0.5));
  Samples x = dsp::sweep_lp(saw(rng, n, f, 0.0), closing_curve(n, 25.0, 2500.0, 200.0), 128);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    // The sine is added after the sweep, so the fundamental keeps its strength as the filter
    // closes on the saw.
    x[i] = vel * std::exp(-6.0 * t) * (x[i] + 0.5 * std::sin(w * t));
  }
  return x;
}

Samples b_saw(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const double w = TWO_PI * f;
  const std::size_t n = samples_of(dur + 0.05);
  Samples x = lowpass(saw(rng, n, f, 0.0), 900.0);
  const Samples env = adsr(0.005, 0.1, 0.8, dur, 0.05, 0, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    // Saturation comes before the envelope, so the amount of distortion stays the same as the note
    // fades. Swapping them would make quiet parts sound cleaner.
    x[i] = std::tanh(1.4 * (0.45 * x[i] + 0.7 * std::sin(w * t))) * env[i] * vel;
  }
  return x;
}

// Uses no random draws; the generator parameter is there so that the function fits the Voice type
// used in the route tables. Equal arguments give equal samples.
Samples square_lead(VoiceRng&, double pitch, double dur, double vel) {
  const std::size_t n = samples_of(dur + 0.15);
  // The braces fill Motion in field order: no scoop, then 5 Hz vibrato of 0.5 percent that starts
  // at 0.2 s and is full at 0.4 s.
  const Samples q = phases(frequency(pitch), n, {0.0, 0.0, 5.0, 0.005, 0.2, 0.2});
  Samples wave(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double fq = frac(q[i]);
    const double s = fq < 0.5 ? 0.6 : -0.6;
    wave[i] = s + 0.4 * (2.0 * fq - 1.0);
  }
  Samples x = lowpass(std::move(wave), 4500.0);
  const Samples env = adsr(0.005, 0.1, 0.7, dur, 0.1, 0, n);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * vel * 0.6 * env[i];
  return x;
}

Samples strings(VoiceRng&, double pitch, double dur, double vel) {
  const std::size_t n = samples_of(dur + 0.6);
  const Samples q = phases(frequency(pitch), n, {0.0, 0.0, 5.5, 0.004, 0.0, -1.0});
  Samples wave(n);
  for (std::size_t i = 0; i < n; ++i) {
    // All three saws are scaled from one phase, about 5 cents apart, so they share the vibrato and
    // start aligned. Unlike the voices built on saw(), this needs no random draw.
    const double a = 2.0 * frac(0.997 * q[i]) - 1.0;
    const double b = 2.0 * frac(1.0 * q[i]) - 1.0;
    const double c = 2.0 * frac(1.003 * q[i]) - 1.0;
    wave[i] = (a + b + c) / 3.0;
  }
  Samples x = lowpass(std::move(wave), 3500.0);
  const Samples env = adsr(0.25, 0.2, 0.9, dur, 0.6, 0, n);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * vel * env[i];
  return x;
}

// Layers the string sound with a copy an octave lower, darkened at 900 Hz for body. Both come from
// strings(), so loudness and envelope are already applied and only the mix weights remain.
Samples cello(VoiceRng& rng, double pitch, double dur, double vel) {
  const Samples a = strings(rng, pitch, dur, vel);
  const Samples b = lowpass(strings(rng, pitch - 12.0, dur, vel), 900.0);
  Samples out(shortest({&a, &b}));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.9 * a[i] + 0.4 * b[i];
  return out;
}

Samples dizi(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.2);
  const Samples q = phases(f, n, {0.0, 0.0, 5.2, 0.006, 0.25, 0.3});
  // The breath band follows the note, so it sits around the tone at any pitch: 352 to 1320 Hz for
  // a 440 Hz note. The upper edge is capped below half the sample rate.
  const Samples breath = bandpass(noise(rng, n), 0.8 * f, std::min(3.0 * f, 21950.0));
  const Samples env = adsr(0.08, 0.1, 0.9, dur, 0.18, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phi = TWO_PI * q[i];
    const double wave = std::sin(phi) + 0.25 * std::sin(2.0 * phi) + 0.08 * std::sin(3.0 * phi);
    out[i] = vel * env[i] * (0.12 * breath[i] + wave) * 0.5;
  }
  return out;
}

Samples xiao(VoiceRng& rng, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.25);
  const Samples q = phases(f, n, {0.0, 0.0, 4.8, 0.004, 0.3, 0.3});
  const Samples breath = bandpass(noise(rng, n), 0.7 * f, std::min(2.5 * f, 21950.0));
  const Samples env = adsr(0.15, 0.1, 0.85, dur, 0.25, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phi = TWO_PI * q[i];
    const double wave = std::sin(phi) + 0.12 * std::sin(2.0 * phi);
    out[i] = vel * env[i] * (0.25 * breath[i] + wave) * 0.5;
  }
  return out;
}

Samples erhu(VoiceRng&, double pitch, double dur, double vel) {
  const std::size_t n = samples_of(dur + 0.25);
  // The note starts 80 cents flat and slides to pitch in 0.08 s; vibrato then fades in from 0.15
  // s.
  const Samples q = phases(frequency(pitch), n, {80.0, 0.08, 6.0, 0.009, 0.15, 0.2});
  Samples wave(n);
  for (std::size_t i = 0; i < n; ++i) wave[i] = 2.0 * frac(q[i]) - 1.0;
  const Samples f1 = bandpass(wave, 400.0, 1200.0);
  const Samples f2 = bandpass(wave, 1800.0, 3500.0);
  const Samples lp = lowpass(wave, 400.0);
  const Samples env = adsr(0.06, 0.1, 0.9, dur, 0.2, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = vel * env[i] * (1.2 * f1[i] + 0.6 * f2[i] + 0.4 * lp[i]) * 0.6;
  return out;
}

Samples suona(VoiceRng&, double pitch, double dur, double vel) {
  const std::size_t n = samples_of(dur + 0.15);
  const Samples q = phases(frequency(pitch), n, {100.0, 0.05, 6.5, 0.012, 0.12, 0.15});
  Samples wave(n);
  // The tanh flattens the ends of the saw towards a square shape, adding harmonics for the two
  // bands below to pick out.
  for (std::size_t i = 0; i < n; ++i) wave[i] = std::tanh(3.0 * (2.0 * frac(q[i]) - 1.0));
  const Samples f1 = bandpass(wave, 600.0, 1600.0);
  const Samples f2 = bandpass(wave, 2200.0, 4200.0);
  const Samples env = adsr(0.02, 0.05, 0.9, dur, 0.12, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = vel * env[i] * (1.2 * f1[i] + 0.8 * f2[i]) * 0.5;
  return out;
}

Samples epiano(VoiceRng&, double pitch, double dur, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(dur + 1.0);
  const Samples env = adsr(0.003, 0.0, 1.0, dur, 0.3, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    // Phase modulation by a sine of the same frequency. Its depth falls from 2.2, so the tone
    // starts rich in harmonics and mellows towards a plain sine.
    const double body = std::sin(w * t + 2.2 * std::exp(-3.0 * t) * std::sin(w * t));
    const double tine = 0.15 * std::exp(-40.0 * t) * std::sin(14.0 * w * t);
    out[i] = vel * env[i] * std::exp(-1.6 * t) * (body + tine) * 0.8;
  }
  return out;
}

Samples organ(VoiceRng&, double pitch, double dur, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(dur + 0.1);
  const Samples env = adsr(0.01, 0.0, 1.0, dur, 0.08, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    const double bars = std::sin(w * t) + 0.6 * std::sin(0.5 * w * t) +
                        0.6 * std::sin(2.0 * w * t) + 0.3 * std::sin(3.0 * w * t) +
                        0.25 * std::sin(4.0 * w * t);
    // The weights add up to 2.75, so dividing by 2.8 keeps the output just within vel.
    out[i] = vel * env[i] * bars / 2.8;
  }
  return out;
}

// The modulator runs at 3.5 times the note, which puts its sidebands off the harmonic series and
// gives the metallic ring. There is no release stage: even for dur = 0 the level is down to about
// 2 percent when the buffer ends.
Samples bell(VoiceRng&, double pitch, double dur, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(dur + 1.8);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = vel * std::exp(-2.2 * t) *
             std::sin(w * t + 3.0 * std::exp(-2.0 * t) * std::sin(3.5 * w * t)) * 0.6;
  }
  return out;
}

Samples celesta(VoiceRng&, double pitch, double dur, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(dur + 1.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = vel * std::exp(-2.5 * t) *
             (std::sin(w * t) + 0.3 * std::exp(-8.0 * t) * std::sin(3.0 * w * t)) * 0.6;
  }
  return out;
}

Samples music_box(VoiceRng&, double pitch, double dur, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(dur + 1.2);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    // The overtone at 4.02 rather than 4 times the note is slightly out of tune, so it drifts
    // against the fundamental instead of fusing with it.
    out[i] = vel * std::exp(-3.0 * t) *
             (std::sin(w * t) + 0.4 * std::exp(-6.0 * t) * std::sin(4.02 * w * t)) * 0.6;
  }
  return out;
}

// The length argument is ignored: each note lasts 0.9 s, by which time the fundamental has decayed
// to about 0.5 percent.
Samples marimba(VoiceRng&, double pitch, double, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(0.9);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = vel *
             (std::exp(-6.0 * t) * std::sin(w * t) +
              0.35 * std::exp(-25.0 * t) * std::sin(4.0 * w * t)) *
             0.8;
  }
  return out;
}

Samples b_fm(VoiceRng&, double pitch, double dur, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(dur + 0.05);
  const Samples env = adsr(0.003, 0.1, 0.85, dur, 0.05, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = env[i] * vel *
             std::tanh(1.5 * std::sin(w * t + 1.5 * std::exp(-8.0 * t) * std::sin(w * t)));
  }
  return out;
}

Samples b_sub(VoiceRng&, double pitch, double dur, double vel) {
  const double w = TWO_PI * frequency(pitch);
  const std::size_t n = samples_of(dur + 0.05);
  const Samples env = adsr(0.005, 0.0, 1.0, dur, 0.05, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = env[i] * vel *
             std::tanh(1.3 * (0.7 * std::sin(w * t) + 0.4 * std::sin(2.0 * w * t) +
                              0.15 * std::sin(3.0 * w * t)));
  }
  return out;
}

Samples b_808(VoiceRng&, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.3);
  const Samples s =
      accumulated_sine(n, [f](double t) { return f * (1.0 + 0.5 * std::exp(-40.0 * t)); });
  const Samples env = adsr(0.002, 0.0, 1.0, dur, 0.1, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::exp(-1.2 * time_of(i)) * std::tanh(2.0 * s[i]) * env[i] * vel;
  return out;
}

Samples triangle_bass(VoiceRng&, double pitch, double dur, double vel) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.02);
  const Samples env = adsr(0.002, 0.0, 1.0, dur, 0.02, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The triangle starts at its peak of 1 and reaches -1 mid-cycle; the 2 ms attack hides that
    // non-zero start.
    const double tri = 2.0 * std::abs(2.0 * frac(f * time_of(i)) - 1.0) - 1.0;
    out[i] = env[i] * tri * vel * 0.8;
  }
  return out;
}

// The duty is the fraction of each cycle spent high, so 0.125 is high for one eighth. The extra
// parameter keeps this from fitting the Voice type, which is why the tables use small wrappers
// with fixed duties.
Samples pulse(VoiceRng&, double pitch, double dur, double vel, double duty) {
  const double f = frequency(pitch);
  const std::size_t n = samples_of(dur + 0.02);
  const Samples env = adsr(0.002, 0.0, 1.0, dur, 0.02, 0, n);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = frac(f * time_of(i)) < duty ? 1.0 : -1.0;
    out[i] = p * env[i] * vel * 0.35;
  }
  return out;
}

// --- routers -------------------------------------------------------------------

namespace {

Samples square12(VoiceRng& rng, double pitch, double dur, double vel) {
  return pulse(rng, pitch, dur, vel, 0.125);
}
Samples square25(VoiceRng& rng, double pitch, double dur, double vel) {
  return pulse(rng, pitch, dur, vel, 0.25);
}
Samples square50(VoiceRng& rng, double pitch, double dur, double vel) {
  return pulse(rng, pitch, dur, vel, 0.5);
}

struct Route {
  std::string_view name;
  Voice voice;
};

// Several names share one function, and the array length is deduced, so a new entry needs no other
// change. Lookup stops at the first match, so a repeated name further down would have no effect.
constexpr std::array TONAL_ROUTES{
    Route{"piano", piano},
    Route{"epiano", epiano},
    Route{"organ", organ},
    Route{"pluck", pluck},
    Route{"harp", guitar},
    Route{"guitar", guitar},
    Route{"eguitar", guitar},
    Route{"ukulele", ukulele},
    Route{"pipa", pipa},
    Route{"zither", guzheng},
    Route{"guzheng", guzheng},
    Route{"harpsichord", harpsichord},
    Route{"flute", dizi},
    Route{"dizi", dizi},
    Route{"xiao", xiao},
    Route{"clarinet", xiao},
    Route{"recorder", xiao},
    Route{"sax", suona},
    Route{"oboe", suona},
    Route{"suona", suona},
    Route{"erhu", erhu},
    Route{"cello", cello},
    Route{"bassoon", cello},
    Route{"strings", strings},
    Route{"choir", choir},
    Route{"bell", bell},
    Route{"vibraphone", bell},
    Route{"tubular_bells", bell},
    Route{"kalimba", music_box},
    Route{"music_box", music_box},
    Route{"marimba", marimba},
    Route{"xylophone", marimba},
    Route{"steel_drum", marimba},
    Route{"celesta", celesta},
    Route{"tuba", brass_stab},
    Route{"horn", brass_stab},
    Route{"brass", brass_stab},
    Route{"trumpet", brass_stab},
    Route{"trombone", brass_stab},
    Route{"supersaw", supersaw},
    Route{"warm_pad", warm_pad},
    Route{"lead_saw", lead_saw},
    Route{"square_lead", square_lead},
    Route{"square12", square12},
    Route{"square25", square25},
    Route{"square50", square50},
};

// Separate from the tonal table because a name may mean something else here: "pluck" is b_pluck
// for a bass but pluck for a tonal voice.
constexpr std::array BASS_ROUTES{
    Route{"fm", b_fm},
    Route{"saw", b_saw},
    Route{"808", b_808},
    Route{"pizz", b_pluck},
    Route{"pluck", b_pluck},
    Route{"cello", cello},
    Route{"upright", upright_bass},
    Route{"contrabass", upright_bass},
    Route{"triangle", triangle_bass},
};

// An exact, case-sensitive comparison. A name that is not found, including an empty one, gives the
// fallback: piano for tonal() and b_sub for bass().
template <std::size_t N>
Voice route(const std::array<Route, N>& table, std::string_view name, Voice fallback) {
  for (const auto& r : table)
    if (r.name == name) return r.voice;
  return fallback;
}

}  // namespace

Voice tonal(std::string_view name) {
  return route(TONAL_ROUTES, name, piano);
}

Voice bass(std::string_view name) {
  return route(BASS_ROUTES, name, b_sub);
}

// --- drums and percussion ----------------------------------------------------

Samples d_kick(VoiceRng& rng, std::string_view kit, double vel) {
  struct Kit {
    double end, sweep, rate, body_decay, click;
  };
  // Each kit sets where the pitch sweep ends, how far above that it starts, how fast it falls, the
  // body decay and the click level. The default falls from 188 Hz towards 48 Hz, and it also
  // serves names that match none of the tests below.
  Kit k{48.0, 140.0, 35.0, 8.0, 0.3};
  if (kit == "taiko") k = {55.0, 40.0, 10.0, 4.0, 0.1};
  if (kit == "lofi") k = {50.0, 70.0, 25.0, 9.0, 0.1};
  if (kit == "rock") k = {60.0, 110.0, 45.0, 10.0, 0.3};
  if (kit == "808") k = {42.0, 90.0, 30.0, 3.5, 0.3};
  constexpr std::size_t n = 22050;
  const Samples sine =
      accumulated_sine(n, [&k](double t) { return k.end + k.sweep * std::exp(-k.rate * t); });
  Samples body(n);
  for (std::size_t i = 0; i < n; ++i)
    body[i] = std::tanh(2.2 * sine[i] * std::exp(-k.body_decay * time_of(i)));
  const Samples click = highpass(noise(rng, n), 3000.0);
  if (kit == "taiko") {
    // A second run of noise, drawn only for this kit, so a taiko kick advances the generator twice
    // as far as the others.
    const Samples thump = lowpass(noise(rng, n), 600.0);
    for (std::size_t i = 0; i < n; ++i) body[i] += 0.5 * std::exp(-12.0 * time_of(i)) * thump[i];
  } else if (kit == "lofi") {
    // Darkens the body only; the click is mixed in afterwards and keeps its treble.
    body = lowpass(std::move(body), 2500.0);
  }
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = vel * (body[i] + std::exp(-400.0 * time_of(i)) * click[i] * k.click);
  return out;
}

Samples d_snare(VoiceRng& rng, std::string_view kit, double vel) {
  constexpr std::size_t n = 13230;
  Samples out(n);
  // The rim sound is separate: a 400 Hz tone with a touch of noise, both gone within a few
  // hundredths of a second. It returns early, so the tone and decay settings below do not apply to
  // it.
  if (kit == "rim") {
    const Samples nz = bandpass(noise(rng, n), 2000.0, 8000.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = time_of(i);
      out[i] = vel *
               (std::sin(TWO_PI * 400.0 * t) * std::exp(-80.0 * t) +
                0.5 * std::exp(-120.0 * t) * nz[i]) *
               0.6;
    }
    return out;
  }
  double tone = 210.0, decay = 22.0;
  if (kit == "rock") tone = 180.0, decay = 14.0;
  if (kit == "lofi") tone = 200.0, decay = 22.0;
  const Samples nz = bandpass(noise(rng, n), 1200.0, 9000.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = 0.6 * nz[i] * std::exp(-decay * t) +
             0.45 * std::exp(-28.0 * t) * std::sin(TWO_PI * tone * t);
  }
  if (kit == "lofi") out = lowpass(std::move(out), 4500.0);
  for (auto& x : out) x *= vel;
  return out;
}

// The open flag sets the length, 0.25 s or 0.05 s at 44100 samples a second, and for a hat also
// the decay rate. Both rates bring the noise to e^-4, about 2 percent, at the end of the buffer.
Samples d_hat(VoiceRng& rng, bool open, bool shaker, double vel) {
  const std::size_t n = open ? 11025 : 2205;
  Samples out(n);
  if (shaker) {
    const Samples nz = bandpass(noise(rng, n), 5000.0, 12000.0);
    for (std::size_t i = 0; i < n; ++i) {
      // A half-sine swell over 0.05 s replaces the sharp attack. The min holds the argument at pi
      // afterwards, so a longer, open buffer stays silent instead of swinging negative.
      const double hump = std::sin(std::numbers::pi * std::min(time_of(i) / 0.05, 1.0));
      out[i] = vel * 0.4 * 0.8 * hump * nz[i];
    }
    return out;
  }
  const Samples nz = highpass(noise(rng, n), 8000.0, 4);
  const double rate = open ? 16.0 : 80.0;
  for (std::size_t i = 0; i < n; ++i) out[i] = vel * 0.3 * nz[i] * std::exp(-rate * time_of(i));
  return out;
}

Samples d_clap(VoiceRng& rng, double vel) {
  constexpr std::size_t n = 15434;
  const Samples nz = lowpass(highpass(noise(rng, n), 900.0), 6000.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    // Three bursts at 0, 9 and 18 ms imitate several hands. The first has fallen to about 0.44
    // when the second adds 1, and the third fades much more slowly to form the tail.
    double env = std::exp(-90.0 * t);
    if (t >= 0.009) env += std::exp(-90.0 * (t - 0.009));
    if (t >= 0.018) env += std::exp(-16.0 * (t - 0.018));
    out[i] = vel * env * nz[i] * 0.5;
  }
  return out;
}

Samples ride(VoiceRng& rng, double vel) {
  constexpr std::size_t n = 52920;
  const Samples nz = highpass(noise(rng, n), 5000.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = vel * (0.06 * std::sin(TWO_PI * 4600.0 * t) * std::exp(-6.0 * t) +
                    0.15 * std::exp(-4.0 * t) * nz[i]);
  }
  return out;
}

// reverse_cymbal() plays this buffer backwards, so changes to its length or decay also change that
// effect.
Samples d_crash(VoiceRng& rng, double vel) {
  constexpr std::size_t n = 97020;
  Samples out = highpass(noise(rng, n), 4000.0);
  for (std::size_t i = 0; i < n; ++i) out[i] = vel * 0.35 * std::exp(-2.2 * time_of(i)) * out[i];
  return out;
}

Samples cymbal_cn(VoiceRng& rng, double vel) {
  constexpr std::size_t n = 39690;
  const Samples nz = bandpass(noise(rng, n), 2500.0, 12000.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    const double tones = std::sin(TWO_PI * 3170.0 * t) + std::sin(TWO_PI * 4410.0 * t) +
                         std::sin(TWO_PI * 5230.0 * t);
    out[i] = vel * (0.08 * std::exp(-9.0 * t) * tones + 0.6 * std::exp(-7.0 * t) * nz[i]);
  }
  return out;
}

Samples tom(VoiceRng& rng, double pitch, double vel) {
  constexpr std::size_t n = 19845;
  const double f = frequency(pitch);
  const Samples sine =
      accumulated_sine(n, [f](double t) { return f * (1.0 + 0.35 * std::exp(-18.0 * t)); });
  const Samples nz = bandpass(noise(rng, n), 200.0, 3000.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = vel * (std::exp(-8.0 * t) * sine[i] + 0.2 * std::exp(-40.0 * t) * nz[i]);
  }
  return out;
}

Samples gong(VoiceRng& rng, bool big, double vel) {
  const std::size_t n = big ? 154350 : 44100;
  const double base = big ? 130.0 : 520.0;
  const double bend = big ? 0.04 : 0.08;
  const double scale = big ? 1.0 : 3.0;
  struct Partial {
    double ratio, amp, rate;
  };
  const Partial partials[] = {
      {1.0, 1.0, 1.0}, {1.48, 0.6, 1.3}, {2.03, 0.5, 1.8}, {2.71, 0.35, 2.4}, {3.3, 0.25, 3.0}};
  Samples sum(n, 0.0);
  for (const auto& p : partials) {
    const Samples s = accumulated_sine(
        n, [&](double t) { return base * p.ratio * (1.0 + bend * (1.0 - std::exp(-3.0 * t))); });
    const double rate = p.rate * scale;
    for (std::size_t i = 0; i < n; ++i) sum[i] += p.amp * std::exp(-rate * time_of(i)) * s[i];
  }
  const Samples nz = bandpass(noise(rng, n), 800.0, 6000.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = vel * (sum[i] + 0.4 * std::exp(-25.0 * time_of(i)) * nz[i]) * 0.5;
  return out;
}

Samples d_woodblock(double vel) {
  constexpr std::size_t n = 17640;
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = 0.6 * vel * std::exp(-60.0 * t) *
             (std::sin(TWO_PI * 900.0 * t) + 0.5 * std::sin(TWO_PI * 1700.0 * t));
  }
  return out;
}

// Takes vel before dur, the reverse of the pitched voices. Both are doubles, so swapped arguments
// compile without a warning.
Samples timpani(VoiceRng& rng, double pitch, double vel, double dur) {
  const std::size_t n = samples_of(dur);
  const double f = frequency(pitch);
  auto g = [f](double t) { return f * (1.0 + 0.04 * std::exp(-12.0 * t)); };
  const Samples s1 = accumulated_sine(n, g);
  // Scaling the moving frequency, not a fixed one, keeps the second tone at 1.5 times the first
  // throughout the glide.
  const Samples s2 = accumulated_sine(n, [&g](double t) { return 1.5 * g(t); });
  const Samples nz = lowpass(noise(rng, n), 900.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = vel *
             (0.5 * std::exp(-30.0 * t) * nz[i] +
              std::exp(-2.2 * t) * (s1[i] + 0.4 * std::exp(-4.0 * t) * s2[i])) *
             0.8;
  }
  return out;
}

// --- effects and texture -------------------------------------------------------

Samples fx_riser(VoiceRng& rng, double dur) {
  const std::size_t n = samples_of(dur);
  Samples curve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = time_of(i) / dur;
    curve[i] = 12000.0 * (u * u) + 400.0;
  }
  Samples x = highpass(dsp::sweep_lp(noise(rng, n), curve, 512), 300.0);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * std::pow(time_of(i) / dur, 1.5) * 0.45;
  return x;
}

Samples fx_downlifter(VoiceRng& rng, double dur) {
  const std::size_t n = samples_of(dur);
  Samples curve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = time_of(i) / dur;
    curve[i] = 12000.0 * ((1.0 - u) * (1.0 - u)) + 300.0;
  }
  // The cutoff falls from 12300 Hz towards 300 Hz while the level drops linearly, the counterpart
  // of the riser's slow build.
  Samples x = dsp::sweep_lp(noise(rng, n), curve, 512);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * (1.0 - time_of(i) / dur) * 0.35;
  return x;
}

Samples pitch_riser(double dur) {
  const std::size_t n = samples_of(dur);
  Samples buf(n, 0.0);
  // Three square waves, 15 cents apart, each contribute a third, so the sum stays within -1..1.
  for (double factor : {std::pow(2.0, -15.0 / 1200.0), 1.0, std::pow(2.0, 15.0 / 1200.0)}) {
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double u = time_of(i) / dur;
      // The exponent runs from -1 to 0, so the pitch climbs exactly one octave, from 110 to 220
      // Hz, whatever the length.
      acc += 220.0 * std::pow(2.0, u - 1.0) * factor;
      const double s = std::sin(TWO_PI * acc / SAMPLE_RATE);
      if (s > 0.0)
        buf[i] += 1.0 / 3.0;
      else if (s < 0.0)
        buf[i] -= 1.0 / 3.0;
    }
  }
  Samples x = lowpass(std::move(buf), 4000.0);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * std::pow(time_of(i) / dur, 1.5) * 0.35;
  return x;
}

Samples reverse_cymbal(VoiceRng& rng, double dur) {
  // The whole crash is rendered whatever dur is, so the number of random draws does not depend on
  // the length.
  const Samples crash = d_crash(rng, 1.0);
  const std::size_t n = samples_of(dur);
  Samples out;
  out.reserve(n);
  if (n > crash.size()) {
    // The silence goes in front so that the crash's loud start, now reversed, lands at the end of
    // the buffer. For 3 s that is 35280 zeros followed by 97020 crash samples.
    out.assign(n - crash.size(), 0.0);
    out.insert(out.end(), crash.rbegin(), crash.rend());
  } else {
    // A short request takes the first n samples before reversing, which keeps the loud start and
    // drops the quiet tail.
    out.assign(crash.begin(), crash.begin() + static_cast<std::ptrdiff_t>(n));
    std::reverse(out.begin(), out.end());
  }
  for (auto& x : out) x *= 0.9;
  return out;
}

Samples fx_impact(VoiceRng& rng) {
  constexpr std::size_t n = 88200;
  const Samples boom =
      accumulated_sine(n, [](double t) { return 60.0 * std::exp(-6.0 * t) + 40.0; });
  const Samples nz = lowpass(noise(rng, n), 3000.0);
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = time_of(i);
    out[i] = 0.8 * std::exp(-2.5 * t) * boom[i] + 0.25 * std::exp(-3.0 * t) * nz[i];
  }
  return out;
}

Samples braam(VoiceRng& rng, double pitch, double dur) {
  const std::size_t n = samples_of(dur);
  std::vector<Samples> saws;
  // Root, octave and the fifth above that, each as three detuned saws, make the nine lists that
  // the divisor below expects.
  for (double interval : {0.0, 12.0, 19.0}) {
    const double g = 440.0 * std::pow(2.0, (pitch + interval - 69.0) / 12.0);
    for (double cents : {-12.0, 0.0, 12.0}) saws.push_back(saw(rng, n, g, cents));
  }
  Samples x = dsp::sweep_lp(sum3(saws, 9.0), closing_curve(n, 1.5, 2500.0, 300.0), 256);
  // The release starts 0.8 s before the end, so the fade reaches 0 at dur. Under 0.8 s the hold
  // time is negative and the fade is already under way at the start: for dur = 0.5 the release
  // factor begins at 0.625.
  const Samples env = adsr(0.02, 0.3, 0.7, dur - 0.8, 0.8, 0, n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::tanh(2.0 * x[i]) * env[i] * 0.8;
  return x;
}

Samples tex_vinyl(VoiceRng& rng, std::size_t count) {
  if (count == 0) return {};
  Vinyl vinyl(rng, count);
  Samples out(count);
  vinyl.next(out.data(), count);
  return out;
}

// Hiss: Gaussian noise, high-passed at 2 kHz and low-passed at 9 kHz. Crackle:
// three clicks a second (plus one) at random places, low-passed at 5 kHz. The
// hiss takes the generator's first `count` values, the clicks the ones after.
Vinyl::Vinyl(VoiceRng& rng, std::size_t count)
    : hiss_rng_(rng),
      count_(count),
      high_(dsp::Sos::butter(2, Band::high_pass(2000.0)).sections.front()),
      low_(dsp::Sos::butter(2, Band::low_pass(9000.0)).sections.front()),
      crackle_(dsp::Sos::butter(2, Band::low_pass(5000.0)).sections.front()) {
  // Returns before count - 1 below could wrap around to a huge value.
  if (count == 0) return;
  // Moves the caller's generator past the values that hiss_rng_ will produce later in next(). The
  // clicks and whatever the caller renders afterwards thus get the same values as if the hiss had
  // been made here.
  for (std::size_t i = 0; i < count; ++i) rng.gauss();
  // Integer division counts whole seconds first: 100000 samples give 2 * 3 + 1 = 7 clicks.
  const std::size_t clicks = count / 44100 * 3 + 1;
  std::vector<std::size_t> positions(clicks);
  // All positions are drawn before any level or sign. Merging the two loops would hand out the
  // random values in another order.
  for (auto& p : positions) {
    const double at = rng.uniform() * static_cast<double>(count);
    // The min keeps a product that rounds up to count inside the buffer.
    p = std::min(count - 1, static_cast<std::size_t>(at));
  }
  // A later click at the same place replaces an earlier one.
  std::map<std::size_t, double> placed;
  for (std::size_t p : positions) {
    // Levels lie between 0.05 and 0.15, and a further draw picks the sign.
    const double a = 0.05 + 0.1 * rng.uniform();
    placed.insert_or_assign(p, rng.uniform() < 0.5 ? -a : a);
  }
  // The map yields the clicks in ascending position, which next() needs because its cursor only
  // moves forward.
  clicks_.assign(placed.begin(), placed.end());
}

// Produces the texture in consecutive blocks. The generator, the filter memories, the click cursor
// and at_ all carry over, so block boundaries leave no seam. Once count_ samples are out it writes
// nothing, and a request past the end fills only the remaining part of out; the return type does
// not report this, so the caller has to track the length.
void Vinyl::next(double* out, std::size_t len) {
  len = std::min(len, count_ - at_);
  for (std::size_t i = 0; i < len; ++i) out[i] = hiss_rng_.gauss();
  dsp::run_section(high_, out, len, hs1_, hs2_);
  dsp::run_section(low_, out, len, ls1_, ls2_);
  crackle_buf_.assign(len, 0.0);
  // Clicks hold absolute positions, so at_ is subtracted: with at_ = 4096, a click at 5000 lands
  // on index 904. Those beyond this block wait for a later call.
  for (; next_click_ < clicks_.size() && clicks_[next_click_].first < at_ + len; ++next_click_)
    crackle_buf_[clicks_[next_click_].first - at_] = clicks_[next_click_].second;
  // Runs even when the block has no click, because the ringing of an earlier one may still be in
  // the filter memory.
  dsp::run_section(crackle_, crackle_buf_.data(), len, cs1_, cs2_);
  for (std::size_t i = 0; i < len; ++i) out[i] = 0.012 * out[i] + crackle_buf_[i];
  at_ += len;
}

}  // namespace kavro_music::render::synth
