#include "kavro_music/render/mod.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <string>

#include "kavro_music/render/sampler.h"
#include "kavro_music/render/synth.h"
#include "kavro_music/render_wav.h"

namespace kavro_music::render {

using kavro_base::Error;
using kavro_base::Result;
using sampler::Pack;
using score::Score;
using synth::VoiceRng;

const std::array<Part, 36> PARTS = {{
    {"kick", 0.95},      {"snare", 0.62},    {"clap", 0.68},         {"hat", 0.42},
    {"ohat", 0.35},      {"ride", 0.5},      {"shaker", 0.4},        {"perc", 0.45},
    {"tom", 0.75},       {"cymbal", 0.55},   {"china_cymbal", 0.55}, {"china_smallgong", 0.4},
    {"china_gong", 0.7}, {"timpani", 0.8},   {"cymbal_crash", 0.5},  {"bass", 0.75},
    {"comp", 0.42},      {"pad", 0.36},      {"arp", 0.38},          {"lead", 0.62},
    {"counter", 0.42},   {"swell", 0.45},    {"gliss", 0.5},         {"brass", 0.55},
    {"fx", 0.6},         {"triangle", 0.35}, {"sleigh", 0.4},        {"claves", 0.45},
    {"conga", 0.55},     {"bongo", 0.5},     {"cowbell", 0.35},      {"frame", 0.7},
    {"chimes", 0.35},    {"castanet", 0.4},  {"bells", 0.45},        {"tambourine", 0.4},
}};

const std::array<PercSample, 9> PERC_SAMPLES = {{
    {"triangle", "triangle"},
    {"sleigh", "sleigh_bells"},
    {"claves", "claves"},
    {"conga", "conga"},
    {"bongo", "bongo"},
    {"cowbell", "cowbell"},
    {"frame", "frame_drum"},
    {"chimes", "wind_chimes"},
    {"tambourine", "tambourine"},
}};

const std::array<Pan, 23> PAN = {{
    {"hat", 0.25},          {"ohat", 0.25},           {"ride", -0.25},      {"shaker", 0.3},
    {"perc", -0.3},         {"china_smallgong", 0.3}, {"cymbal", -0.2},     {"castanet", 0.35},
    {"china_cymbal", -0.2}, {"lead", -0.06},          {"counter", 0.35},    {"comp", -0.12},
    {"gliss", 0.25},        {"triangle", 0.35},       {"tambourine", -0.3}, {"sleigh", 0.3},
    {"claves", -0.35},      {"conga", -0.25},         {"bongo", 0.25},      {"cowbell", 0.3},
    {"frame", -0.1},        {"chimes", 0.4},          {"arp", 0.0},
}};

const std::array<Send, 15> SENDS = {{
    {"snare", 0.15},
    {"clap", 0.2},
    {"comp", 0.22},
    {"pad", 0.35},
    {"arp", 0.25},
    {"lead", 0.28},
    {"counter", 0.32},
    {"perc", 0.15},
    {"swell", 0.4},
    {"gliss", 0.35},
    {"brass", 0.3},
    {"china_gong", 0.4},
    {"timpani", 0.25},
    {"fx", 0.3},
    {"tom", 0.15},
}};

const std::array<Reverb, 5> REVERBS = {{
    {"none", 0.3, 4000.0, 0.0},
    {"room", 0.9, 6000.0, 0.5},
    {"plate", 1.8, 8000.0, 0.6},
    {"hall", 3.0, 6000.0, 0.7},
    {"huge", 6.0, 5000.0, 0.9},
}};

namespace {

constexpr double RATE = 44100.0;

// ---------------------------------------------------------------- timing

// Seconds of a beat position, as Score::time_of gives them. With a
// ritardando the score's clock sums 1/64-beat steps from beat 0 on every call;
// this keeps the running sums in a table instead, which yields the same sums.
class Clock {
 public:
  explicit Clock(const Score& score)
      : score_(score), bpm_(score.meta.bpm), segments_(score::ritards(score.autos)) {}

  double operator()(double x) {
    if (!(x > 0)) return 0;
    if (segments_.empty()) return x * 60 / bpm_;
    const double steps = std::floor(x * 64);
    // Positions far beyond any piece would need a huge table.
    if (!(steps < static_cast<double>(MAX_STEPS))) return score_.time_of(x);
    const auto k = static_cast<std::size_t>(steps);
    while (sums_.size() <= k) {
      const double i = static_cast<double>(sums_.size() - 1);
      sums_.push_back(sums_.back() + 60 / bpm_ * score::slow_down(segments_, i / 64) / 64);
    }
    const double b = steps / 64;
    return sums_[k] + 60 / bpm_ * (x - b) * score::slow_down(segments_, b);
  }

 private:
  static constexpr std::size_t MAX_STEPS = std::size_t{1} << 24;
  const Score& score_;
  double bpm_;
  std::vector<score::Ritard> segments_;
  std::vector<double> sums_{0.0};
};

// ---------------------------------------------------------------- tables

double part_pan(std::string_view part) {
  for (const auto& p : PAN)
    if (p.part == part) return p.pan;
  return 0.0;
}

double part_send(std::string_view part) {
  for (const auto& s : SENDS)
    if (s.part == part) return s.send;
  return 0.05;
}

const Reverb& reverb_preset(std::string_view name) {
  for (const auto& r : REVERBS)
    if (r.name == name) return r;
  return REVERBS[2];
}

bool ducked(std::string_view part) {
  return part == "pad" || part == "arp" || part == "counter" || part == "bass" || part == "comp";
}

bool is_acoustic(std::string_view genre) {
  return !(genre == "电子流行" || genre == "future bass" || genre == "trap" ||
           genre == "科技企业" || genre == "8bit");
}

// ---------------------------------------------------------------- keys

// The shortest decimal text that reads back as x ("50", "0.8").
std::string num(double x) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, x);
  return std::string(text, r.ptr);
}

std::string key4(std::string_view tag, std::string_view a, std::string_view b, std::string_view c,
                 std::string_view d) {
  std::string k(tag);
  for (std::string_view s : {a, b, c, d}) {
    k += '|';
    k += s;
  }
  return k;
}

// ---------------------------------------------------------------- events

using Shared = std::shared_ptr<const Samples>;

Samples zeros10() {
  return Samples(10, 0.0);
}

class EventRenderer {
 public:
  EventRenderer(const Score& score, Pack& pack, std::size_t n, Clock& clock, VoiceRng& rng)
      : score_(score), pack_(pack), n_(n), clock_(clock), rng_(rng) {
    straight_ = score.meta.pump > 0 || score.meta.genre == "8bit" || score.meta.genre == "trap";
    acoustic_ = is_acoustic(score.meta.genre);
  }

  Result<EventPass> run() {
    for (const auto& ev : score_.events) TRY(event(ev));
    return std::move(out_);
  }

 private:
  Result<void> event(const score::Event& ev) {
    const auto bus = part_index(ev.part);
    if (!bus) return {};

    const double unswung = ev.time;
    double t = ev.time;
    if (score_.meta.swing != 0) {
      double r = std::fmod(2 * t, 2.0);
      if (r < 0) r += 2;
      if (std::abs(r - 1) < 1e-6) t += score_.meta.swing;
    }
    double onset = clock_(t);
    double v = ev.velocity;
    if (!straight_) {
      onset += humanise_.uniform(-0.007, 0.007);
      v *= humanise_.uniform(0.92, 1.06);
    }

    if (ev.part == "fx") {
      Samples x = TRY(effect(ev, unswung, onset));
      for (double& s : x) s *= ev.velocity;
      add(out_.buses, *bus, n_, std::make_shared<const Samples>(std::move(x)), onset);
      return {};
    }

    const double vr = dsp::pyround(v, 1);
    Shared sound;
    if (ev.pitch) {
      sound = TRY(pitched(ev, *ev.pitch, unswung, vr));
    } else {
      sound = TRY(unpitched(ev, vr));
      if (ev.part == "kick") out_.kicks.push_back(onset);
    }
    add(out_.buses, *bus, n_, std::move(sound), std::max(onset, 0.0));
    return {};
  }

  Result<Samples> effect(const score::Event& ev, double unswung, double onset) {
    const double dur = ev.duration == 0 ? 1.0 : clock_(unswung + ev.duration) - onset;
    const std::string& name = ev.instrument;
    if (name == "impact") return synth::fx_impact(rng_);
    if (name == "downlifter") return synth::fx_downlifter(rng_, dur);
    if (name == "pitch_riser") return synth::pitch_riser(dur);
    if (name == "riser") return synth::fx_riser(rng_, dur);
    if (name == "braam") {
      const double pitch = ev.pitch && *ev.pitch != 0 ? *ev.pitch : 33.0;
      return synth::braam(rng_, pitch, std::max(dur, 2.0));
    }
    if (name == "reverse_cymbal") {
      if (!pack_.has("cymbal_swell")) return synth::reverse_cymbal(rng_, dur);
      Samples hit = TRY(pack_.hit("cymbal_swell", 0.9, 0));
      const double want = std::max(dur * RATE, 0.0);
      const std::size_t m = std::isfinite(want) ? static_cast<std::size_t>(std::floor(want)) : 0;
      if (m == 0) return hit;
      if (hit.size() >= m) return Samples(hit.end() - static_cast<std::ptrdiff_t>(m), hit.end());
      Samples fitted(m - hit.size(), 0.0);
      fitted.insert(fitted.end(), hit.begin(), hit.end());
      return fitted;
    }
    return zeros10();
  }

  Result<Shared> cached(const std::string& key, auto make) {
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    Samples x = TRY(make());
    auto shared = std::make_shared<const Samples>(std::move(x));
    cache_.emplace(key, shared);
    return Shared(shared);
  }

  Result<Shared> unpitched(const score::Event& ev, double vr) {
    const std::string tune = ev.tune ? num(*ev.tune) : "None";
    const std::string key = key4("d", ev.part, ev.instrument, tune, num(vr));
    return cached(key, [&]() -> Result<Samples> { return drum(ev, vr); });
  }

  Result<Samples> drum(const score::Event& ev, double vr) {
    const double vh = dsp::pyround(vr, 2);
    const std::string_view part = ev.part;
    const std::string_view kit = ev.instrument;
    if (part == "kick") {
      if (kit == "bigdrum") return pack_.hit("bigdrum", vh, 0);
      if ((kit == "rock" || kit == "lofi") && acoustic_) return pack_.hit("kick", vh, 0);
      std::string_view k = "house";
      if (kit == "808" || kit == "lofi" || kit == "rock" || kit == "house" || kit == "taiko")
        k = kit;
      else if (kit == "bigdrum" || kit == "china_drum")
        k = "taiko";
      return synth::d_kick(rng_, k, vr);
    }
    if (part == "snare") {
      if (kit == "rim" && pack_.has("snare_rim")) return pack_.hit("snare_rim", vh, 0);
      if (acoustic_ && (kit == "tight" || kit == "rock" || kit == "lofi"))
        return pack_.hit("snare", vh, 0);
      std::string_view k = "tight";
      if (kit == "rim" || kit == "lofi" || kit == "rock" || kit == "tight") k = kit;
      return synth::d_snare(rng_, k, vr);
    }
    if (part == "clap") {
      if (acoustic_) return pack_.hit("clap", vh, 0);
      return synth::d_clap(rng_, vr);
    }
    if (part == "hat") {
      if (acoustic_) return pack_.hit("hat", 0.8 * vh, 0);
      return synth::d_hat(rng_, false, false, vr);
    }
    if (part == "ohat") {
      if (acoustic_) {
        if (pack_.has("hat_open")) return pack_.hit("hat_open", vh, 0);
        return pack_.hit("hat", vh, -1.5);
      }
      return synth::d_hat(rng_, true, false, vr);
    }
    if (part == "ride") {
      if (acoustic_ && pack_.has("ride")) return pack_.hit("ride", vh, 0);
      return synth::ride(rng_, vr);
    }
    if (part == "perc") return pack_.hit("woodblock", vh, 0);
    if (part == "tom") {
      const double u = ev.tune.value_or(50.0);
      if (u >= 52) return pack_.hit("tom_hi", vh, u - 55);
      return pack_.hit("tom_lo", vh, u - 47);
    }
    if (part == "shaker") return pack_.hit("shaker", vh, 0);
    if (part == "cymbal" || part == "cymbal_crash") return pack_.hit("crash", vh, 0);
    if (part == "china_gong") return pack_.hit("gong", vh, 0);
    if (part == "china_smallgong") return pack_.hit("gong_small", vh, 7);
    if (part == "china_cymbal") return synth::cymbal_cn(rng_, vr);
    if (part == "bells") {
      if (pack_.has("tubular_bells")) return pack_.note("tubular_bells", 69, 2.0, vh);
      return zeros10();
    }
    for (const auto& p : PERC_SAMPLES) {
      if (p.part != part) continue;
      if (pack_.has(p.hit)) return pack_.hit(p.hit, vh, 0);
      return zeros10();
    }
    return zeros10();
  }

  Result<Shared> pitched(const score::Event& ev, double p, double unswung, double vr) {
    const double dur = std::max(clock_(unswung + ev.duration) - clock_(unswung), 0.05);
    const std::string dr = num(dsp::pyround(dur, 2));
    const std::string& instrument = ev.instrument;

    if (ev.part == "bass") {
      if (auto name = sampler::bass_sample(instrument)) return pack_note(*name, p, dur, dr, vr);
      return cached(key4("b", instrument, num(p), dr, num(vr)),
                    [&]() -> Result<Samples> { return synth::bass(instrument)(rng_, p, dur, vr); });
    }

    std::optional<std::string> name;
    if (pack_.has(instrument))
      name = instrument;
    else
      name = sampler::route(instrument, p, dur);

    if (ev.part == "timpani") {
      const std::string key = "tp|" + num(p) + "|" + num(vr) + "|" + dr;
      return cached(key, [&]() -> Result<Samples> {
        if (pack_.has("timpani")) return pack_.hit("timpani", vr, p - 45);
        return synth::timpani(rng_, p, vr, std::max(dur + 1.2, 0.4));
      });
    }
    if (ev.part == "swell") name = p < 58 ? "cellos_trem" : "violins_trem";
    if (name) return pack_note(*name, p, dur, dr, vr);
    return cached(key4("t", instrument, num(p), dr, num(vr)),
                  [&]() -> Result<Samples> { return synth::tonal(instrument)(rng_, p, dur, vr); });
  }

  Result<Shared> pack_note(const std::string& name, double p, double dur, const std::string& dr,
                           double vr) {
    return cached(key4("s", name, num(p), dr, num(vr)),
                  [&]() -> Result<Samples> { return pack_.note(name, p, dur, vr); });
  }

  const Score& score_;
  Pack& pack_;
  std::size_t n_;
  Clock& clock_;
  VoiceRng& rng_;
  dsp::PyRandom humanise_{4};
  bool straight_ = false;
  bool acoustic_ = false;
  std::map<std::string, Shared, std::less<>> cache_;
  EventPass out_;
};

// ---------------------------------------------------------------- mixing

// Position parameter of sample i of an automation region of L samples.
double region_u(std::size_t i, std::size_t L) {
  if (L < 2) return 0.0;
  if (i < L - 1) return static_cast<double>(i) / static_cast<double>(L - 1);
  return 1.0;
}

// One automation entry's sample range, or none when it covers nothing.
struct Region {
  std::size_t s0, s1, e, L;
  double a, b;
};

std::optional<Region> region(const score::Auto& au, std::size_t n, Clock& clock) {
  const auto index = [](double seconds) {
    const double x = std::floor(RATE * seconds);
    return x > 0 ? x : 0.0;
  };
  const double s0 = index(clock(au.start));
  const double s1 = index(clock(au.end));
  const double e = std::min(static_cast<double>(n), s1);
  if (!(s0 < e)) return std::nullopt;
  Region r{};
  r.s0 = static_cast<std::size_t>(s0);
  r.s1 = s1 < static_cast<double>(n) ? static_cast<std::size_t>(s1) : n + 1;
  r.e = static_cast<std::size_t>(e);
  r.L = r.e - r.s0;
  r.a = 0;
  r.b = 0;
  if (const auto* list = au.params.as_array()) {
    if (list->size() > 0 && (*list)[0].is_number()) r.a = *(*list)[0].as_f64();
    if (list->size() > 1 && (*list)[1].is_number()) r.b = *(*list)[1].as_f64();
  }
  return r;
}

void tapestop(Samples& ch, const Region& r, std::size_t n) {
  const std::size_t L = r.L;
  const std::size_t W = std::min<std::size_t>(L, 441);
  // The read position starts at s0 and moves at most one sample per output
  // sample, so only src[s0 .. e + 1] is ever read.
  const std::size_t len = ch.size();
  const std::size_t copy_end = std::min(len, r.e + 2);
  const Samples src(ch.begin() + static_cast<std::ptrdiff_t>(r.s0),
                    ch.begin() + static_cast<std::ptrdiff_t>(copy_end));
  const auto read = [&](double pos) {
    if (len == 0) return 0.0;
    if (pos <= 0) return ch.empty() ? 0.0 : src.front();
    if (pos >= static_cast<double>(len - 1)) return src.back();
    const double fk = std::floor(pos);
    const auto k = static_cast<std::size_t>(fk) - r.s0;
    const double f = pos - fk;
    return src[k] * (1 - f) + src[k + 1] * f;
  };
  double pos = static_cast<double>(r.s0);
  for (std::size_t i = 0; i < L; ++i) {
    const double u = region_u(i, L);
    const double speed = std::pow(1 - u, 1.2);
    pos += speed;
    const double sample = read(pos);
    const double g1 = i >= L - W ? static_cast<double>(L - i) / static_cast<double>(W) : 1.0;
    const double g2 = 1 - 0.8 * u;
    ch[r.s0 + i] = g1 * sample * g2;
  }
  if (r.s1 < n) {
    const std::size_t T = std::min<std::size_t>(n - r.e, 132);
    for (std::size_t j = 0; j < T; ++j)
      ch[r.e + j] *= static_cast<double>(j) / static_cast<double>(T);
  }
}

void fade(Samples& ch, const Region& r) {
  for (std::size_t i = 0; i < r.L; ++i) ch[r.s0 + i] *= std::pow(1 - region_u(i, r.L), 1.5);
  std::fill(ch.begin() + static_cast<std::ptrdiff_t>(r.e), ch.end(), 0.0);
}

// Stretches of the mix: the bus mix, the reverb, the vinyl layer and the
// filter sweeps run a stretch at a time over the whole piece, so that no
// full-length list but the two channels is needed. Every sample is computed
// exactly as if each step ran over the whole piece at once.
constexpr std::size_t STRETCH = std::size_t{1} << 16;  // a whole number of sweep blocks

// The sidechain gain of the ducked parts: every kick ducks them for half a
// beat; where ducks overlap the deeper one wins.
class Ducking {
 public:
  Ducking(double depth, double bpm, const std::vector<double>& kicks, std::size_t n) {
    if (depth == 0) return;
    active_ = true;
    const double len = std::floor(60 / bpm * 0.5 * RATE);
    const std::size_t L = len > 0 && std::isfinite(len) ? static_cast<std::size_t>(len) : 0;
    duck_.resize(L);
    for (std::size_t i = 0; i < L; ++i) {
      const double x = static_cast<double>(i);
      duck_[i] =
          std::max(std::pow(std::min(x / static_cast<double>(L), 1.0), 0.6) * depth + (1 - depth),
                   1 - depth * std::min(x / 132, 1.0));
    }
    for (double k : kicks) {
      const double pd = std::max(0.0, std::floor(k * RATE));
      if (pd < static_cast<double>(n)) starts_.push_back(static_cast<std::size_t>(pd));
    }
    // The minimum does not depend on the order of the kicks.
    std::sort(starts_.begin(), starts_.end());
  }

  bool active() const { return active_; }

  // The gains of samples base .. base + len.
  void gains(std::size_t base, std::size_t len, Samples& out) {
    out.assign(len, 1.0);
    const std::size_t L = duck_.size();
    while (first_ < starts_.size() && starts_[first_] + L <= base) ++first_;
    for (std::size_t k = first_; k < starts_.size() && starts_[k] < base + len; ++k) {
      const std::size_t p = starts_[k];
      const std::size_t from = std::max(p, base);
      const std::size_t to = std::min(p + L, base + len);
      for (std::size_t j = from; j < to; ++j) out[j - base] = std::min(out[j - base], duck_[j - p]);
    }
  }

 private:
  bool active_ = false;
  Samples duck_;
  std::vector<std::size_t> starts_;
  std::size_t first_ = 0;
};

// Two impulse responses (left, then right) of a reverb preset, each of unit
// energy: Gaussian noise falling by 60 dB over the decay time, low-passed.
std::vector<Samples> impulse_responses(const Reverb& preset, VoiceRng& rng) {
  std::vector<Samples> irs;
  for (int c = 0; c < 2; ++c) {
    const auto m = static_cast<std::size_t>(std::floor(preset.decay * RATE));
    Samples ir(m);
    for (std::size_t j = 0; j < m; ++j)
      ir[j] = rng.gauss() * std::exp(-6.9 * (static_cast<double>(j) / 44100) / preset.decay);
    ir = dsp::filtered(std::move(ir), 2, Band::low_pass(std::min(preset.lowpass, 21950.0)));
    double sum = 0;
    for (double x : ir) sum += x * x;
    const double norm = std::sqrt(sum);
    for (double& x : ir) x /= norm;
    irs.push_back(std::move(ir));
  }
  return irs;
}

// The reverb bus: the send of every stretch goes in and the wet signal is
// added to the channels. The convolution runs block by block as the stretches
// arrive (overlap-add), which computes the same sums as one transform over the
// whole piece up to rounding in the last bits, in a fraction of its time and
// memory. The whole-piece transform stays as the reference that tests compare
// the blocks with.
class ReverbBus {
 public:
  ReverbBus(std::vector<Samples> irs, double wet, std::size_t n, bool whole)
      : irs_(std::move(irs)), wet_(wet), n_(n) {
    if (irs_.empty()) return;
    if (whole) {
      send_.assign(n, 0.0);
    } else {
      blocks_ = std::make_unique<dsp::BlockConvolver>(irs_, block_for(irs_));
    }
  }

  // Input samples per block: the power of two at or above the longest
  // response (at least a stretch). Each block then costs transforms of about
  // twice its size, the cheapest size for the transform measured here.
  static std::size_t block_for(const std::vector<Samples>& irs) {
    std::size_t longest = 0;
    for (const auto& ir : irs) longest = std::max(longest, ir.size());
    return std::max(STRETCH, std::bit_ceil(longest));
  }

  bool active() const { return !irs_.empty(); }
  // The stretch length that the mix should use.
  std::size_t stretch() const { return blocks_ ? blocks_->block() : STRETCH; }

  void feed(const Samples& send, std::size_t base, Samples& left, Samples& right) {
    if (irs_.empty()) return;
    if (!blocks_) {
      std::copy(send.begin(), send.end(), send_.begin() + static_cast<std::ptrdiff_t>(base));
      return;
    }
    blocks_->feed(send.data(), send.size(), wet_out_);
    for (std::size_t j = 0; j < send.size(); ++j) left[base + j] += wet_ * wet_out_[0][j];
    for (std::size_t j = 0; j < send.size(); ++j) right[base + j] += wet_ * wet_out_[1][j];
  }

  void finish(Samples& left, Samples& right) {
    if (irs_.empty() || blocks_) return;
    auto wet = dsp::fft_convolve(send_, irs_, n_);
    send_ = Samples();
    for (std::size_t j = 0; j < n_ && j < wet[0].size(); ++j) left[j] += wet_ * wet[0][j];
    for (std::size_t j = 0; j < n_ && j < wet[1].size(); ++j) right[j] += wet_ * wet[1][j];
  }

 private:
  std::vector<Samples> irs_;
  double wet_;
  std::size_t n_;
  Samples send_;
  std::unique_ptr<dsp::BlockConvolver> blocks_;
  std::vector<Samples> wet_out_;
};

// The cutoff curves of the automation: per sample, the low-pass curve starts
// at the score's low-pass and every "lpf" region lowers it to its glide; the
// high-pass curve (made by the first "hpf" region) starts at 30 Hz and every
// "hpf" region raises it. Both are smoothed so that their logarithm moves at
// most 46 per second, and computed a stretch at a time.
class Curves {
 public:
  Curves(const Score& score, std::size_t n, Clock& clock) : lowpass_(score.meta.lowpass) {
    for (const auto& au : score.autos) {
      if (au.name != "lpf" && au.name != "hpf") continue;
      const auto r = region(au, n, clock);
      if (!r) continue;
      (au.name == "lpf" ? lpf_ : hpf_).push_back(*r);
    }
    // The high-pass stage runs only when its curve ever exceeds 31 Hz.
    for (const auto& r : hpf_)
      for (std::size_t i = 0; i < r.L && !highpass_; ++i)
        if (hpf_cutoff(r, i) > 31) highpass_ = true;
  }

  bool has_highpass() const { return highpass_; }

  // The smoothed low-pass (or high-pass) curve of samples base .. base + len,
  // called for consecutive stretches from 0.
  void lowpass(std::size_t base, std::size_t len, Samples& out) {
    smoothed(base, len, out, low_, [this](std::size_t i) { return raw_lowpass(i); });
  }
  void highpass(std::size_t base, std::size_t len, Samples& out) {
    smoothed(base, len, out, high_, [this](std::size_t i) { return raw_highpass(i); });
  }

 private:
  struct Smoother {
    bool started = false;
    double c = 0.0;
  };

  static double lpf_cutoff(const Region& r, std::size_t i) {
    return r.a * std::pow(r.b / r.a, std::pow(region_u(i, r.L), 1.6));
  }
  static double hpf_cutoff(const Region& r, std::size_t i) {
    return r.a + (r.b - r.a) * std::pow(region_u(i, r.L), 1.5);
  }

  double raw_lowpass(std::size_t i) const {
    double v = lowpass_;
    for (const auto& r : lpf_)
      if (i >= r.s0 && i - r.s0 < r.L) v = std::min(v, lpf_cutoff(r, i - r.s0));
    return v;
  }
  double raw_highpass(std::size_t i) const {
    double v = 30.0;
    for (const auto& r : hpf_)
      if (i >= r.s0 && i - r.s0 < r.L) v = std::max(v, hpf_cutoff(r, i - r.s0));
    return v;
  }

  template <class Raw>
  static void smoothed(std::size_t base, std::size_t len, Samples& out, Smoother& s, Raw raw) {
    constexpr double limit = 46.0 / 44100.0;
    out.resize(len);
    for (std::size_t j = 0; j < len; ++j) {
      const double v = raw(base + j);
      if (!s.started) {
        s.c = std::log(std::max(v, 1.0));
        s.started = true;
      }
      double step = std::log(std::max(v, 1.0)) - s.c;
      step = std::max(-limit, std::min(step, limit));
      s.c += step;
      out[j] = std::exp(s.c);
    }
  }

  double lowpass_;
  std::vector<Region> lpf_, hpf_;
  bool highpass_ = false;
  Smoother low_, high_;
};

// The envelope of the slow compressor, sample by sample: the mean power of
// the two channels, low-passed at 8 Hz, as an amplitude. f(i, env) is called
// for every sample in order; the channels may be changed at i inside f.
template <class F>
void each_envelope(Samples& left, Samples& right, F f) {
  const dsp::Section s = dsp::Sos::butter(2, Band::low_pass(8)).sections.front();
  double s1 = 0.0, s2 = 0.0;
  Samples env;
  for (std::size_t base = 0; base < left.size(); base += STRETCH) {
    const std::size_t len = std::min(STRETCH, left.size() - base);
    env.resize(len);
    for (std::size_t j = 0; j < len; ++j) {
      const std::size_t i = base + j;
      env[j] = 0.5 * (left[i] * left[i] + right[i] * right[i]);
    }
    dsp::run_section(s, env.data(), len, s1, s2);
    for (std::size_t j = 0; j < len; ++j) f(base + j, std::sqrt(1e-12 + std::max(env[j], 0.0)));
  }
}

// The value of rank k (0 = smallest) among the positive values that `each`
// produces (each(f) calls f(i, value) for all of them), found without keeping
// them: four passes over their bit patterns, 16 bits at a time (the patterns
// of positive doubles order as the numbers do). Also the value of rank k + 1.
template <class Each>
std::pair<double, double> select_ranks(Each each, std::size_t k) {
  std::vector<std::uint64_t> counts(std::size_t{1} << 16);
  std::uint64_t prefix = 0;  // the bits of the wanted value found so far
  std::uint64_t rank = k;    // its rank among the values sharing the prefix
  std::uint64_t equal = 0;   // values equal to it (after the last pass)
  std::uint64_t above = 0;   // first bucket above it in the last pass, if any
  bool has_above = false;
  for (int shift = 48; shift >= 0; shift -= 16) {
    std::fill(counts.begin(), counts.end(), 0);
    const int high = shift + 16;
    each([&](std::size_t, double v) {
      const auto bits = std::bit_cast<std::uint64_t>(v);
      if (high < 64 && (bits >> high) != prefix) return;
      ++counts[(bits >> shift) & 0xffff];
    });
    std::uint64_t bucket = 0;
    while (rank >= counts[bucket]) rank -= counts[bucket++];
    prefix = (prefix << 16) | bucket;
    if (shift == 0) {
      equal = counts[bucket];
      for (std::uint64_t b = bucket + 1; b < counts.size() && !has_above; ++b)
        if (counts[b] > 0) {
          above = (prefix & ~std::uint64_t{0xffff}) | b;
          has_above = true;
        }
    }
  }
  const double a = std::bit_cast<double>(prefix);
  if (rank + 1 < equal) return {a, a};
  if (has_above) return {a, std::bit_cast<double>(above)};
  // The next value differs above the lowest 16 bits: the smallest one above.
  double b = std::numeric_limits<double>::infinity();
  bool found = false;
  each([&](std::size_t, double v) {
    if (v > a && (!found || v < b)) {
      b = v;
      found = true;
    }
  });
  return {a, found ? b : a};
}

}  // namespace

std::pair<Samples, Samples> mix(const Score& score, Buses buses, const std::vector<double>& kicks,
                                std::size_t n, VoiceRng& rng, bool whole_piece_reverb) {
  Clock clock(score);
  const double bpm = score.meta.bpm;
  Samples left(n, 0.0), right(n, 0.0);

  // 1. Sidechain gain: every kick ducks the ducked parts for half a beat.
  Ducking ducking(score.meta.pump, bpm, kicks, n);

  // The reverb's impulse responses draw from the voices' generator first
  // (the bus mix draws nothing).
  const Reverb& preset = reverb_preset(score.meta.reverb);
  std::vector<Samples> irs;
  if (preset.wet != 0) irs = impulse_responses(preset, rng);
  ReverbBus reverb(std::move(irs), preset.wet, n, whole_piece_reverb);

  // 2. Bus mix with level, pan and reverb send; 3. the reverb.
  const std::size_t stretch_len = reverb.stretch();
  const std::size_t stretches = (n + stretch_len - 1) / stretch_len;
  // For every bus and stretch, the sounds placed on it that reach into it,
  // in the order they were added.
  std::vector<std::vector<std::vector<std::size_t>>> by_stretch(PARTS.size());
  for (std::size_t b = 0; b < PARTS.size(); ++b) {
    if (!buses[b]) continue;
    by_stretch[b].resize(stretches);
    const auto& placed = buses[b]->placements();
    for (std::size_t k = 0; k < placed.size(); ++k) {
      if (placed[k].count == 0) continue;
      const std::size_t last = (placed[k].start + placed[k].count - 1) / stretch_len;
      for (std::size_t w = placed[k].start / stretch_len; w <= last; ++w)
        by_stretch[b][w].push_back(k);
    }
  }
  Samples stretch, gain, send;
  for (std::size_t w = 0; w < stretches; ++w) {
    const std::size_t base = w * stretch_len;
    const std::size_t len = std::min(stretch_len, n - base);
    if (ducking.active()) ducking.gains(base, len, gain);
    send.assign(len, 0.0);
    for (std::size_t b = 0; b < PARTS.size(); ++b) {
      if (!buses[b]) continue;
      const std::string_view part = PARTS[b].name;
      const double level = PARTS[b].level;
      const bool duck_this = ducked(part) && ducking.active();
      const bool arp = part == "arp";
      const double fixed_pan = part_pan(part);
      const double sends = part_send(part);
      const auto& placed = buses[b]->placements();
      stretch.assign(len, 0.0);
      for (std::size_t k : by_stretch[b][w]) {
        const auto& p = placed[k];
        const std::size_t from = std::max(p.start, base);
        const std::size_t to = std::min(p.start + p.count, base + len);
        const Samples& x = *p.samples;
        for (std::size_t i = from; i < to; ++i) stretch[i - base] += x[i - p.start];
      }
      for (std::size_t jj = 0; jj < len; ++jj) {
        const std::size_t j = base + jj;
        double g = stretch[jj] * level;
        if (duck_this) g *= gain[jj];
        double pan = fixed_pan;
        if (arp)
          pan = 0.3 *
                std::sin(2 * std::numbers::pi * (static_cast<double>(j) / 44100) / (8 * 60 / bpm));
        left[j] += 0.9 * g * (1 - pan);
        right[j] += 0.9 * g * (1 + pan);
        send[jj] += g * sends;
      }
    }
    reverb.feed(send, base, left, right);
  }
  buses = Buses();
  by_stretch = {};
  reverb.finish(left, right);

  // 4. Vinyl texture.
  if (const auto* texture = score.analysis.find("texture");
      texture != nullptr && texture->as_string() != nullptr && *texture->as_string() == "vinyl") {
    synth::Vinyl vinyl(rng, n);
    Samples v;
    for (std::size_t base = 0; base < n; base += STRETCH) {
      const std::size_t len = std::min(STRETCH, n - base);
      v.resize(len);
      vinyl.next(v.data(), len);
      for (std::size_t j = 0; j < len; ++j) {
        left[base + j] += v[j];
        right[base + j] += v[j];
      }
    }
  }

  // 5.-7. Filter curves from the automation, smoothed, then the sweeps.
  {
    Curves curves(score, n, clock);
    dsp::Sweeper low_left(64, Band::LowPass, 80, 18000), low_right(64, Band::LowPass, 80, 18000);
    dsp::Sweeper high_left(64, Band::HighPass, 20, 2000), high_right(64, Band::HighPass, 20, 2000);
    Samples curve;
    for (std::size_t base = 0; base < n; base += STRETCH) {
      const std::size_t len = std::min(STRETCH, n - base);
      curves.lowpass(base, len, curve);
      low_left.run(left.data() + base, curve.data(), len);
      low_right.run(right.data() + base, curve.data(), len);
      if (!curves.has_highpass()) continue;
      curves.highpass(base, len, curve);
      high_left.run(left.data() + base, curve.data(), len);
      high_right.run(right.data() + base, curve.data(), len);
    }
  }

  // 8. Tape stop and fade.
  for (const auto& au : score.autos) {
    if (au.name != "tapestop" && au.name != "fade") continue;
    const auto r = region(au, n, clock);
    if (!r) continue;
    for (Samples* ch : {&left, &right}) {
      if (au.name == "tapestop")
        tapestop(*ch, *r, n);
      else
        fade(*ch, *r);
    }
  }

  // 9. Rumble filter.
  const auto rumble = dsp::Sos::butter(2, Band::high_pass(40));
  rumble.apply(left);
  rumble.apply(right);

  // 10. Slow compressor: the threshold is 0.75 times the 90th percentile of
  // the envelope, which is made again for each pass instead of kept.
  if (n > 0) {
    double x = 0.9 * static_cast<double>(n - 1);
    const double fk = std::floor(x);
    const auto k = static_cast<std::size_t>(fk);
    const auto each = [&](auto f) { each_envelope(left, right, f); };
    auto [a, b] = select_ranks(each, k);
    if (k >= n - 1) b = a;
    const double thr = 0.75 * (a + (x - fk) * (b - a));
    each_envelope(left, right, [&](std::size_t i, double env) {
      if (env > thr) {
        const double g = std::pow(thr / env, 0.25);
        left[i] *= g;
        right[i] *= g;
      }
    });
  }
  // 11. Peak normalisation with soft clipping.
  {
    constexpr std::size_t block = 441;
    const std::size_t blocks =
        std::min((left.size() + block - 1) / block, (right.size() + block - 1) / block);
    Samples peaks(blocks, 0.0);
    for (std::size_t k = 0; k < blocks; ++k) {
      double peak = 0.0;
      for (const Samples* ch : {&left, &right}) {
        const std::size_t end = std::min(ch->size(), (k + 1) * block);
        for (std::size_t i = k * block; i < end; ++i) peak = std::max(peak, std::abs((*ch)[i]));
      }
      peaks[k] = peak;
    }
    const double p = percentile(std::move(peaks), 99.5);
    if (p > 0) {
      const double scale = 0.89 / std::tanh(1.5);
      for (double& x : left) x = scale * std::tanh(1.5 * x / p);
      for (double& x : right) x = scale * std::tanh(1.5 * x / p);
    }
  }

  // 12. End fade over the last 0.4 s.
  const std::size_t m = std::min<std::size_t>(n, 17640);
  for (std::size_t i = 0; i < m; ++i) {
    const double g = m == 1 ? 1.0 : 1 - static_cast<double>(i) / static_cast<double>(m - 1);
    left[n - m + i] *= g;
    right[n - m + i] *= g;
  }
  return {std::move(left), std::move(right)};
}

namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A sample as a signed 16-bit value: scaled by 32767, truncated toward zero,
// clamped to the 16-bit range (not a number counts as 0).
std::int16_t to_pcm(double x) {
  const double s = std::trunc(x * 32767);
  if (!(s == s)) return 0;
  if (s >= 32767) return 32767;
  if (s <= -32768) return -32768;
  return static_cast<std::int16_t>(s);
}

}  // namespace

std::optional<std::size_t> part_index(std::string_view part) {
  for (std::size_t i = 0; i < PARTS.size(); ++i)
    if (PARTS[i].name == part) return i;
  return std::nullopt;
}

void Bus::add(std::size_t n, std::shared_ptr<const Samples> samples, std::size_t start) {
  if (start >= n) return;
  const std::size_t count = std::min(samples->size(), n - start);
  placements_.push_back({start, count, std::move(samples)});
}

void Bus::add(std::size_t n, const Samples& samples, std::size_t start) {
  add(n, std::make_shared<const Samples>(samples), start);
}

double Bus::at(std::size_t i) const {
  double sum = 0.0;
  for (const auto& p : placements_)
    if (i >= p.start && i - p.start < p.count) sum += (*p.samples)[i - p.start];
  return sum;
}

void add(Buses& buses, std::size_t part, std::size_t n, std::shared_ptr<const Samples> samples,
         double start) {
  const double index = std::trunc(start * 44100);
  if (!(index >= 0) || !(index < static_cast<double>(n))) return;
  auto& bus = buses[part];
  if (!bus) bus.emplace();
  bus->add(n, std::move(samples), static_cast<std::size_t>(index));
}

void add(Buses& buses, std::size_t part, std::size_t n, const Samples& samples, double start) {
  add(buses, part, n, std::make_shared<const Samples>(samples), start);
}

Result<EventPass> render_events(const Score& score, Pack& pack, std::size_t n, VoiceRng& rng) {
  Clock clock(score);
  return EventRenderer(score, pack, n, clock, rng).run();
}

std::size_t frame_count(const Score& score) {
  const double x = std::floor((score.time_of(score.total_beats + score.meta.tail) + 3.5) * 44100);
  if (!(x > 0)) return 0;
  return static_cast<std::size_t>(x);
}

Result<std::pair<Samples, Samples>> render(const Score& score,
                                           const std::filesystem::path& samples_dir) {
  Pack pack = TRY(Pack::open(samples_dir));
  Clock clock(score);
  const double length = std::floor((clock(score.total_beats + score.meta.tail) + 3.5) * 44100);
  if (!std::isfinite(length)) return Error("乐谱长度无效：" + num(length));
  const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
  if (n > MAX_FRAMES)
    return Error("配乐太长：" + num(std::floor(length / 441) / 100) + " 秒，最长 " +
                 num(static_cast<double>(MAX_FRAMES) / 44100) + " 秒");
  VoiceRng rng{.has_spare = false, .spare = 0.0, .state = 5};
  EventPass pass = TRY(EventRenderer(score, pack, n, clock, rng).run());
  return mix(score, std::move(pass.buses), pass.kicks, n, rng);
}

Result<void> write_wav(const std::filesystem::path& path, const Samples& left,
                       const Samples& right) {
  const std::size_t frames = std::min(left.size(), right.size());
  const auto data = static_cast<std::uint32_t>(4 * frames);
  std::string bytes;
  bytes.reserve(44);
  bytes += "RIFF";
  put32(bytes, 36 + data);
  bytes += "WAVE";
  bytes += "fmt ";
  put32(bytes, 16);
  put16(bytes, 1);
  put16(bytes, 2);
  put32(bytes, 44100);
  put32(bytes, 176400);
  put16(bytes, 4);
  put16(bytes, 16);
  bytes += "data";
  put32(bytes, data);

  const auto failure = [&](int code) {
    return Error("写 " + path.string() + " 失败：" + std::strerror(code));
  };
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return failure(errno);
  // The frames follow the header a stretch at a time: a long piece needs no
  // second copy of itself in memory.
  constexpr std::size_t FRAMES_PER_WRITE = std::size_t{1} << 16;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(frames, at + FRAMES_PER_WRITE);
    for (; at < end; ++at) {
      put16(bytes, static_cast<std::uint16_t>(to_pcm(left[at])));
      put16(bytes, static_cast<std::uint16_t>(to_pcm(right[at])));
    }
    errno = 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
    const int write_errno = errno;
    if (written != bytes.size()) {
      std::fclose(f);
      return failure(write_errno != 0 ? write_errno : EIO);
    }
    bytes.clear();
    if (at == frames) break;
  }
  if (std::fclose(f) != 0) return failure(errno);
  return {};
}

Result<double> render_wav(const Score& score, const std::filesystem::path& samples_dir,
                          const std::filesystem::path& out) {
  double seconds = 0.0;
  {
    auto [left, right] = TRY(render(score, samples_dir));
    TRY(write_wav(out, left, right));
    seconds = static_cast<double>(left.size()) / 44100.0;
  }
  // A render frees large buffers; hand the memory back to the system instead
  // of keeping the peak for the life of the process.
  ::malloc_trim(0);
  return seconds;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  double x = p / 100.0 * static_cast<double>(n - 1);
  // Percents outside 0..100 (or not a number) would select outside the list:
  // stay at its ends.
  if (!(x > 0.0)) x = 0.0;
  if (x > static_cast<double>(n - 1)) x = static_cast<double>(n - 1);
  const double fk = std::floor(x);
  const auto k = static_cast<std::size_t>(fk);
  auto kth = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), kth, values.end());
  const double a = *kth;
  double b = a;
  if (k < n - 1) b = *std::min_element(kth + 1, values.end());
  return a + (x - fk) * (b - a);
}

}  // namespace kavro_music::render

namespace kavro_music {

kavro_base::Result<double> render_wav(const score::Score& score,
                                      const std::filesystem::path& samples_dir,
                                      const std::filesystem::path& out) {
  return render::render_wav(score, samples_dir, out);
}

}  // namespace kavro_music
