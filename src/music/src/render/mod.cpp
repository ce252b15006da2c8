#include "kavro_music/render/mod.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// A kept sound: its first sample (in the render's SoundStore) and its length.
struct Shared {
  std::shared_ptr<const double> first;
  std::size_t size;
};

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
    add(out_.buses, *bus, n_, std::move(sound.first), sound.size, std::max(onset, 0.0));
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
    const Samples x = TRY(make());
    Shared kept{store_.keep(x), x.size()};
    cache_.emplace(key, kept);
    return kept;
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
  SoundStore store_;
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

// Stretches of the mix: every step runs a stretch at a time over the whole
// piece, so that no full-length list is needed (but the premastered piece
// when it is kept, see KEPT_FRAMES). Every sample is computed exactly as if
// each step ran over the whole piece at once.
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

// The reverb of one pass over the piece: the send of every stretch goes in
// and the wet signal of the same samples is added to the channels. The
// convolution runs block by block as the stretches arrive (overlap-add),
// which computes the same sums as one transform over the whole piece up to
// rounding in the last bits, in a fraction of its time and memory. The
// whole-piece transform stays as the reference that tests compare the blocks
// with: its wet signal is made once, before the first pass, from the send of
// the whole piece.
class ReverbBus {
 public:
  // No responses: no reverb. `whole_wet`: the whole piece's wet signal, or
  // empty for the block-wise convolution.
  ReverbBus(const std::vector<Samples>& irs, double wet, std::size_t block,
            const std::vector<Samples>& whole_wet)
      : wet_(wet), whole_wet_(whole_wet) {
    if (!irs.empty() && whole_wet.empty())
      blocks_ = std::make_unique<dsp::BlockConvolver>(irs, block);
  }

  // Input samples per block (at least a stretch, and a whole number of the
  // sweeps' blocks): what fills the transform of the power of two at or above
  // twice the longest response, once that response has its room. Each block
  // then costs transforms of 1.3 to 1.5 times its size; smaller transforms
  // waste more of themselves on the response, larger ones run slower per
  // point here (measured on the reverb presets' lengths).
  static std::size_t block_for(const std::vector<Samples>& irs) {
    std::size_t longest = 0;
    for (const auto& ir : irs) longest = std::max(longest, ir.size());
    const std::size_t room = std::bit_ceil(2 * longest) - longest;
    return std::max(STRETCH, room / 64 * 64);
  }

  // send[0 .. len) are the send samples from `base` on; adds their wet signal
  // to left and right [0 .. len).
  void feed(const Samples& send, std::size_t base, double* left, double* right) {
    const std::size_t len = send.size();
    if (blocks_) {
      blocks_->feed(send.data(), len, out_);
      for (std::size_t j = 0; j < len; ++j) left[j] += wet_ * out_[0][j];
      for (std::size_t j = 0; j < len; ++j) right[j] += wet_ * out_[1][j];
    } else if (!whole_wet_.empty()) {
      const Samples& l = whole_wet_[0];
      const Samples& r = whole_wet_[1];
      for (std::size_t j = 0; j < len && base + j < l.size(); ++j) left[j] += wet_ * l[base + j];
      for (std::size_t j = 0; j < len && base + j < r.size(); ++j) right[j] += wet_ * r[base + j];
    }
  }

 private:
  double wet_;
  const std::vector<Samples>& whole_wet_;
  std::unique_ptr<dsp::BlockConvolver> blocks_;
  std::vector<Samples> out_;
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
    double raw = 0.0, log_raw = 0.0;  // the last raw value and its logarithm
    double out = 0.0;                 // e^c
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

  // Where the curve holds still (most of a piece), the logarithm of the same
  // value and the exponential of the same sum are not computed again.
  template <class Raw>
  static void smoothed(std::size_t base, std::size_t len, Samples& out, Smoother& s, Raw raw) {
    constexpr double limit = 46.0 / 44100.0;
    out.resize(len);
    for (std::size_t j = 0; j < len; ++j) {
      const double v = raw(base + j);
      if (!s.started || !(v == s.raw)) {
        s.raw = v;
        s.log_raw = std::log(std::max(v, 1.0));
      }
      if (!s.started) {
        s.c = s.log_raw;
        s.out = std::exp(s.c);
        s.started = true;
      }
      double step = s.log_raw - s.c;
      step = std::max(-limit, std::min(step, limit));
      if (!(step == 0)) {
        s.c += step;
        s.out = std::exp(s.c);
      }
      out[j] = s.out;
    }
  }

  double lowpass_;
  std::vector<Region> lpf_, hpf_;
  bool highpass_ = false;
  Smoother low_, high_;
};

// The "tapestop" and "fade" entries of the automation over one channel that
// arrives a stretch at a time: in automation order, each working on what the
// entries before it left, exactly as if each ran over the whole channel in
// turn. A tape stop reads at most two samples ahead of the one it writes (its
// read position moves at most one sample per output sample), so every entry
// runs two samples behind the one before it, and samples come out at most two
// per entry late.
class RegionEffects {
 public:
  RegionEffects(const Score& score, std::size_t n, Clock& clock) : n_(n) {
    for (const auto& au : score.autos) {
      if (au.name != "tapestop" && au.name != "fade") continue;
      const auto r = region(au, n, clock);
      if (!r) continue;
      effects_.push_back({au.name == "tapestop", *r, 0, static_cast<double>(r->s0), {}});
    }
  }

  // Takes the channel's next len samples (`last` when they end it) and
  // appends the samples that are final to out.
  void push(const double* x, std::size_t len, bool last, Samples& out) {
    buf_.insert(buf_.end(), x, x + len);
    std::size_t ready = start_ + buf_.size();
    for (auto& fx : effects_) {
      const std::size_t limit = last ? n_ : (ready >= 2 ? ready - 2 : 0);
      if (limit > fx.at) run(fx, limit);
      ready = fx.at;
    }
    const auto done = static_cast<std::ptrdiff_t>(ready - start_);
    out.insert(out.end(), buf_.begin(), buf_.begin() + done);
    buf_.erase(buf_.begin(), buf_.begin() + done);
    start_ = ready;
  }

 private:
  struct Effect {
    bool tape;
    Region r;
    std::size_t at;  // the next index to work on
    double pos;      // a tape stop's read position
    Samples src;     // a tape stop's input from s0 on, as it arrived
  };

  double& sample(std::size_t i) { return buf_[i - start_]; }

  void run(Effect& fx, std::size_t limit) {
    const Region& r = fx.r;
    if (!fx.tape) {
      for (std::size_t t = std::max(fx.at, r.s0); t < std::min(limit, r.e); ++t)
        sample(t) *= std::pow(1 - region_u(t - r.s0, r.L), 1.5);
      for (std::size_t t = std::max(fx.at, r.e); t < limit; ++t) sample(t) = 0.0;
      fx.at = limit;
      return;
    }
    const std::size_t L = r.L;
    const std::size_t W = std::min<std::size_t>(L, 441);
    const std::size_t copy_end = std::min(n_, r.e + 2);
    for (std::size_t t = std::max(fx.at, r.s0); t < std::min(limit, r.e); ++t) {
      // The input up to two samples ahead, not yet written by this entry.
      const std::size_t want = std::min(copy_end, t + 3);
      while (r.s0 + fx.src.size() < want) fx.src.push_back(sample(r.s0 + fx.src.size()));
      const std::size_t i = t - r.s0;
      const double u = region_u(i, L);
      fx.pos += std::pow(1 - u, 1.2);
      const double g1 = i >= L - W ? static_cast<double>(L - i) / static_cast<double>(W) : 1.0;
      const double g2 = 1 - 0.8 * u;
      sample(t) = g1 * read(fx) * g2;
    }
    if (r.s1 < n_) {
      const std::size_t T = std::min<std::size_t>(n_ - r.e, 132);
      for (std::size_t t = std::max(fx.at, r.e); t < std::min(limit, r.e + T); ++t)
        sample(t) *= static_cast<double>(t - r.e) / static_cast<double>(T);
    }
    fx.at = limit;
    if (fx.at >= r.e) fx.src = Samples();
  }

  // The tape stop's input at its read position, linearly interpolated.
  double read(const Effect& fx) const {
    const double pos = fx.pos;
    if (pos <= 0) return fx.src.front();
    if (pos >= static_cast<double>(n_ - 1)) return fx.src.back();
    const double fk = std::floor(pos);
    const auto k = static_cast<std::size_t>(fk) - fx.r.s0;
    const double f = pos - fk;
    return fx.src[k] * (1 - f) + fx.src[k + 1] * f;
  }

  std::size_t n_;
  std::vector<Effect> effects_;
  Samples buf_;            // the channel from start_ on
  std::size_t start_ = 0;  // the first index not yet handed out
};

// What every pass over the piece shares: the part buses and the sounds of
// each stretch, the reverb's responses (drawn once), the vinyl texture at
// its start.
struct MixPlan {
  MixPlan(const Score& s, const Buses& b, const std::vector<double>& k, std::size_t frames)
      : score(s), buses(b), kicks(k), n(frames) {}

  const Score& score;
  const Buses& buses;
  const std::vector<double>& kicks;
  std::size_t n;
  std::size_t stretch = STRETCH;
  // For every bus and stretch, the sounds placed on it that reach into it,
  // in the order they were added.
  std::vector<std::vector<std::vector<std::size_t>>> by_stretch;
  double wet = 0.0;
  std::vector<Samples> irs;
  std::vector<Samples> whole_wet;  // the whole-piece reverb (tests' reference)
  std::optional<synth::Vinyl> vinyl;

  std::size_t stretches() const { return (n + stretch - 1) / stretch; }
};

// The bus mix of one stretch: level, sidechain gain, pan and reverb send of
// every bus in table order, into left, right and send (from zeros).
void mix_buses(const MixPlan& plan, std::size_t w, Ducking& ducking, Samples& left, Samples& right,
               Samples& send) {
  const std::size_t base = w * plan.stretch;
  const std::size_t len = std::min(plan.stretch, plan.n - base);
  const double bpm = plan.score.meta.bpm;
  Samples gain, stretch;
  if (ducking.active()) ducking.gains(base, len, gain);
  left.assign(len, 0.0);
  right.assign(len, 0.0);
  send.assign(len, 0.0);
  for (std::size_t b = 0; b < PARTS.size(); ++b) {
    if (!plan.buses[b]) continue;
    const std::string_view part = PARTS[b].name;
    const double level = PARTS[b].level;
    const bool duck_this = ducked(part) && ducking.active();
    const bool arp = part == "arp";
    const double fixed_pan = part_pan(part);
    const double sends = part_send(part);
    const auto& placed = plan.buses[b]->placements();
    // Only the samples that the bus's sounds reach: elsewhere it adds zeros.
    const auto& sounds = plan.by_stretch[b][w];
    std::size_t lo = base + len, hi = base;
    for (std::size_t k : sounds) {
      lo = std::min(lo, std::max(placed[k].start, base));
      hi = std::max(hi, std::min(placed[k].start + placed[k].count, base + len));
    }
    if (lo >= hi) continue;
    stretch.assign(hi - lo, 0.0);
    for (std::size_t k : sounds) {
      const auto& p = placed[k];
      const std::size_t from = std::max(p.start, base);
      const std::size_t to = std::min(p.start + p.count, base + len);
      const double* x = p.samples.get();
      for (std::size_t i = from; i < to; ++i) stretch[i - lo] += x[i - p.start];
    }
    for (std::size_t jj = lo - base; jj < hi - base; ++jj) {
      const std::size_t j = base + jj;
      double g = stretch[j - lo] * level;
      if (duck_this) g *= gain[jj];
      double pan = fixed_pan;
      if (arp)
        pan = 0.3 *
              std::sin(2 * std::numbers::pi * (static_cast<double>(j) / 44100) / (8 * 60 / bpm));
      left[jj] += 0.9 * g * (1 - pan);
      right[jj] += 0.9 * g * (1 + pan);
      send[jj] += g * sends;
    }
  }
}

// One pass of the mix up to the mastering, a stretch at a time: bus mix,
// reverb, vinyl texture, filter sweeps, tape stop and fade, rumble filter.
class Premaster {
 public:
  Premaster(const MixPlan& plan, Clock& clock)
      : plan_(plan),
        ducking_(plan.score.meta.pump, plan.score.meta.bpm, plan.kicks, plan.n),
        reverb_(plan.irs, plan.wet, plan.stretch, plan.whole_wet),
        vinyl_(plan.vinyl),
        curves_(plan.score, plan.n, clock),
        effects_{RegionEffects(plan.score, plan.n, clock),
                 RegionEffects(plan.score, plan.n, clock)},
        rumble_(dsp::Sos::butter(2, Band::high_pass(40))),
        rumble_state_(2 * rumble_.sections.size(), {0.0, 0.0}) {}

  // The next samples of both channels (as many of each); false once the
  // piece is done.
  bool next(Samples& left, Samples& right) {
    left.clear();
    right.clear();
    while (left.empty() && w_ < plan_.stretches()) {
      stretch();
      const bool last = ++w_ == plan_.stretches();
      effects_[0].push(dl_.data(), dl_.size(), last, left);
      effects_[1].push(dr_.data(), dr_.size(), last, right);
    }
    if (left.empty()) return false;
    // 9. Rumble filter.
    for (std::size_t s = 0; s < rumble_.sections.size(); ++s) {
      auto& [l1, l2] = rumble_state_[2 * s];
      auto& [r1, r2] = rumble_state_[2 * s + 1];
      dsp::run_section2(rumble_.sections[s], left.data(), right.data(), left.size(), l1, l2, r1,
                        r2);
    }
    return true;
  }

 private:
  void stretch() {
    const std::size_t base = w_ * plan_.stretch;
    const std::size_t len = std::min(plan_.stretch, plan_.n - base);
    // 1.-3. Sidechain gain, bus mix, reverb.
    mix_buses(plan_, w_, ducking_, dl_, dr_, send_);
    reverb_.feed(send_, base, dl_.data(), dr_.data());
    // 4. Vinyl texture.
    if (vinyl_) {
      send_.resize(len);
      vinyl_->next(send_.data(), len);
      for (std::size_t j = 0; j < len; ++j) dl_[j] += send_[j];
      for (std::size_t j = 0; j < len; ++j) dr_[j] += send_[j];
    }
    // 5.-7. Filter curves from the automation, smoothed, then the sweeps.
    curves_.lowpass(base, len, curve_);
    low_.run(dl_.data(), dr_.data(), curve_.data(), len);
    if (curves_.has_highpass()) {
      curves_.highpass(base, len, curve_);
      high_.run(dl_.data(), dr_.data(), curve_.data(), len);
    }
  }

  const MixPlan& plan_;
  std::size_t w_ = 0;  // the next stretch
  Ducking ducking_;
  ReverbBus reverb_;
  std::optional<synth::Vinyl> vinyl_;
  Curves curves_;
  dsp::Sweeper low_{64, Band::LowPass, 80, 18000};  // both channels
  dsp::Sweeper high_{64, Band::HighPass, 20, 2000};
  // 8. Tape stop and fade, per channel.
  std::array<RegionEffects, 2> effects_;
  dsp::Sos rumble_;
  std::vector<std::pair<double, double>> rumble_state_;  // per section: left, right
  Samples dl_, dr_, send_, curve_;
};

// The premastered piece as the mastering reads it, pass after pass, in 32-bit
// floats: kept in memory when it fits, otherwise mixed again from the buses
// for every pass. Both ways hand out the very same samples, so a long piece
// is mastered exactly as a short one.
class Premastered {
 public:
  Premastered(const MixPlan& plan, Clock& clock, bool keep) : plan_(plan), clock_(clock) {
    if (!keep) return;
    kept_ = true;
    left_.reserve(plan.n);
    right_.reserve(plan.n);
    Premaster pass(plan_, clock_);
    Samples l, r;
    while (pass.next(l, r)) {
      for (double x : l) left_.push_back(static_cast<float>(x));
      for (double x : r) right_.push_back(static_cast<float>(x));
    }
  }

  // f(base, left, right, len) for the whole piece in order, a stretch at a
  // time, until f returns false.
  template <class F>
  void each(F f) {
    if (kept_) {
      for (std::size_t base = 0; base < left_.size(); base += STRETCH) {
        const std::size_t len = std::min(STRETCH, left_.size() - base);
        if (!f(base, left_.data() + base, right_.data() + base, len)) return;
      }
      return;
    }
    Premaster pass(plan_, clock_);
    Samples l, r;
    std::vector<float> fl, fr;
    std::size_t base = 0;
    while (pass.next(l, r)) {
      fl.resize(l.size());
      fr.resize(r.size());
      for (std::size_t j = 0; j < l.size(); ++j) fl[j] = static_cast<float>(l[j]);
      for (std::size_t j = 0; j < r.size(); ++j) fr[j] = static_cast<float>(r[j]);
      if (!f(base, fl.data(), fr.data(), fl.size())) return;
      base += fl.size();
    }
  }

 private:
  const MixPlan& plan_;
  Clock& clock_;
  bool kept_ = false;
  std::vector<float> left_, right_;
};

// The values of rank k and k + 1 (0 = smallest) among the positive values
// that `each` produces (each(f) calls f(value) for every one of them, always
// the same values), without keeping them all. A pass counts the values by
// the top 16 bits of their bit patterns (those of positive doubles order as
// the numbers do), which finds the bucket holding rank k; the next pass keeps
// that bucket's values, and the smallest value above them, when they are at
// most `keep` many, and otherwise counts the next 16 bits within the bucket.
// Rank k + 1 is rank k's value when k is the last rank.
template <class Each>
std::pair<double, double> select_ranks(Each each, std::size_t k, std::size_t keep) {
  std::vector<std::uint64_t> counts(std::size_t{1} << 16);
  std::uint64_t prefix = 0;  // the top `known` bits of the wanted value
  int known = 0;
  std::uint64_t rank = k;  // its rank among the values sharing them
  const auto top = [&known](double v) {
    return known == 0 ? 0 : std::bit_cast<std::uint64_t>(v) >> (64 - known);
  };
  for (;;) {
    std::fill(counts.begin(), counts.end(), 0);
    const int shift = 48 - known;
    each([&](double v) {
      if (top(v) == prefix) ++counts[(std::bit_cast<std::uint64_t>(v) >> shift) & 0xffff];
    });
    std::uint64_t bucket = 0;
    while (bucket + 1 < counts.size() && rank >= counts[bucket]) rank -= counts[bucket++];
    prefix = (prefix << 16) | bucket;
    known += 16;
    const std::uint64_t in_bucket = counts[bucket];
    if (known == 64) {
      // Every value of the bucket is the same.
      const double a = std::bit_cast<double>(prefix);
      if (rank + 1 < in_bucket) return {a, a};
      for (std::uint64_t b = bucket + 1; b < counts.size(); ++b)
        if (counts[b] > 0) return {a, std::bit_cast<double>((prefix & ~std::uint64_t{0xffff}) | b)};
      double above = a;
      each([&](double v) {
        if (v > a && (above == a || v < above)) above = v;
      });
      return {a, above};
    }
    if (in_bucket > keep) continue;
    std::vector<double> kept;
    kept.reserve(in_bucket);
    double above = 0.0;
    bool has_above = false;
    each([&](double v) {
      const std::uint64_t t = top(v);
      if (t == prefix) {
        kept.push_back(v);
      } else if (t > prefix && (!has_above || v < above)) {
        above = v;
        has_above = true;
      }
    });
    if (kept.empty()) return {0.0, 0.0};
    rank = std::min<std::uint64_t>(rank, kept.size() - 1);
    const auto kth = kept.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(kept.begin(), kth, kept.end());
    const double a = *kth;
    if (rank + 1 < kept.size()) return {a, *std::min_element(kth + 1, kept.end())};
    return {a, has_above ? above : a};
  }
}

// Values the rank selection keeps at most (64 MB) instead of counting once
// more, which would mean one more pass over the piece.
constexpr std::size_t SELECTION_KEEPS = std::size_t{1} << 23;

// 10.-12. The mastering: slow compressor, peak normalisation with soft
// clipping and the end fade, handing the finished samples to `sink` in order
// (until it returns false).
void master(Premastered& piece, std::size_t n, const Sink& sink) {
  // The compressor's envelope, sample by sample: the mean power of the two
  // channels, low-passed at 8 Hz, as an amplitude. f(base, left, right, env,
  // len) sees every stretch in order.
  const dsp::Section smooth = dsp::Sos::butter(2, Band::low_pass(8)).sections.front();
  const auto each_envelope = [&](auto f) {
    double s1 = 0.0, s2 = 0.0;
    Samples env;
    piece.each([&](std::size_t base, const float* l, const float* r, std::size_t len) {
      env.resize(len);
      for (std::size_t j = 0; j < len; ++j) {
        const double a = l[j], b = r[j];
        env[j] = 0.5 * (a * a + b * b);
      }
      dsp::run_section(smooth, env.data(), len, s1, s2);
      for (double& e : env) e = std::sqrt(1e-12 + std::max(e, 0.0));
      return f(base, l, r, env.data(), len);
    });
  };

  // 10. Slow compressor: the threshold is 0.75 times the 90th percentile of
  // the envelope; above it the gain is (thr / env)^0.25.
  double thr = 0.0;
  if (n > 0) {
    const double x = 0.9 * static_cast<double>(n - 1);
    const double fk = std::floor(x);
    const auto k = static_cast<std::size_t>(fk);
    const auto each = [&](auto g) {
      each_envelope(
          [&](std::size_t, const float*, const float*, const double* env, std::size_t len) {
            for (std::size_t j = 0; j < len; ++j) g(env[j]);
            return true;
          });
    };
    auto [a, b] = select_ranks(each, k, SELECTION_KEEPS);
    if (k >= n - 1) b = a;
    thr = 0.75 * (a + (x - fk) * (b - a));
  }
  const auto compressed = [thr](double x, double env) {
    return env > thr ? x * std::pow(thr / env, 0.25) : x;
  };

  // 11. Peak normalisation with soft clipping: the 99.5th percentile of the
  // 10 ms block peaks lands at 0.89.
  constexpr std::size_t block = 441;
  Samples peaks((n + block - 1) / block, 0.0);
  each_envelope(
      [&](std::size_t base, const float* l, const float* r, const double* env, std::size_t len) {
        for (std::size_t j = 0; j < len; ++j) {
          double& peak = peaks[(base + j) / block];
          peak = std::max(peak, std::abs(compressed(l[j], env[j])));
          peak = std::max(peak, std::abs(compressed(r[j], env[j])));
        }
        return true;
      });
  const double p = percentile(std::move(peaks), 99.5);
  const double scale = 0.89 / std::tanh(1.5);

  // 12. End fade over the last 0.4 s.
  const std::size_t m = std::min<std::size_t>(n, 17640);
  Samples out_l, out_r;
  each_envelope(
      [&](std::size_t base, const float* l, const float* r, const double* env, std::size_t len) {
        out_l.resize(len);
        out_r.resize(len);
        for (std::size_t j = 0; j < len; ++j) {
          double a = compressed(l[j], env[j]), b = compressed(r[j], env[j]);
          if (p > 0) {
            a = scale * std::tanh(1.5 * a / p);
            b = scale * std::tanh(1.5 * b / p);
          }
          if (const std::size_t i = base + j; i >= n - m) {
            const double g =
                m == 1 ? 1.0 : 1 - static_cast<double>(i - (n - m)) / static_cast<double>(m - 1);
            a *= g;
            b *= g;
          }
          out_l[j] = a;
          out_r[j] = b;
        }
        return sink(out_l.data(), out_r.data(), len);
      });
}

}  // namespace

void mix_to(const Score& score, Buses buses, const std::vector<double>& kicks, std::size_t n,
            VoiceRng& rng, const Sink& sink, const MixOptions& options) {
  Clock clock(score);
  MixPlan plan(score, buses, kicks, n);

  // The reverb's impulse responses draw from the voices' generator first
  // (the bus mix draws nothing), then the vinyl texture.
  const Reverb& preset = reverb_preset(score.meta.reverb);
  if (preset.wet != 0) {
    plan.irs = impulse_responses(preset, rng);
    plan.wet = preset.wet;
    plan.stretch = ReverbBus::block_for(plan.irs);
  }
  if (const auto* texture = score.analysis.find("texture");
      texture != nullptr && texture->as_string() != nullptr && *texture->as_string() == "vinyl")
    plan.vinyl.emplace(rng, n);

  plan.by_stretch.resize(PARTS.size());
  for (std::size_t b = 0; b < PARTS.size(); ++b) {
    if (!buses[b]) continue;
    plan.by_stretch[b].resize(plan.stretches());
    const auto& placed = buses[b]->placements();
    for (std::size_t k = 0; k < placed.size(); ++k) {
      if (placed[k].count == 0) continue;
      const std::size_t last = (placed[k].start + placed[k].count - 1) / plan.stretch;
      for (std::size_t w = placed[k].start / plan.stretch; w <= last; ++w)
        plan.by_stretch[b][w].push_back(k);
    }
  }

  if (options.whole_piece_reverb && !plan.irs.empty()) {
    Samples send(n), l, r, s;
    Ducking ducking(score.meta.pump, score.meta.bpm, kicks, n);
    for (std::size_t w = 0; w < plan.stretches(); ++w) {
      mix_buses(plan, w, ducking, l, r, s);
      std::copy(s.begin(), s.end(), send.begin() + static_cast<std::ptrdiff_t>(w * plan.stretch));
    }
    plan.whole_wet = dsp::fft_convolve(send, plan.irs, n);
  }

  const bool keep = n <= options.kept_frames;
  Premastered piece(plan, clock, keep);
  if (keep) {
    // The buses are no longer needed once the piece is kept.
    buses = Buses();
    plan.by_stretch = {};
  }
  master(piece, n, sink);
}

std::pair<Samples, Samples> mix(const Score& score, Buses buses, const std::vector<double>& kicks,
                                std::size_t n, VoiceRng& rng, const MixOptions& options) {
  std::pair<Samples, Samples> out;
  out.first.reserve(n);
  out.second.reserve(n);
  mix_to(
      score, std::move(buses), kicks, n, rng,
      [&out](const double* l, const double* r, std::size_t len) {
        out.first.insert(out.first.end(), l, l + len);
        out.second.insert(out.second.end(), r, r + len);
        return true;
      },
      options);
  return out;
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

// The refusal of a piece longer than a wave file holds.
Error too_long(double frames) {
  return Error("配乐太长：" + num(std::floor(frames / 441) / 100) + " 秒，最长 " +
               num(std::floor(static_cast<double>(MAX_FRAMES) / 441) / 100) + " 秒");
}

// A 16-bit stereo 44,100 Hz wave file written as its frames arrive: the
// header (with the sizes of the frame count announced) first, then the frames
// a stretch at a time, so that a long piece needs no copy of itself in
// memory. After a failure nothing more is written and the file is removed.
class WavWriter {
 public:
  WavWriter(std::filesystem::path path, std::size_t frames) : path_(std::move(path)) {
    const auto data = static_cast<std::uint32_t>(4 * frames);
    bytes_ += "RIFF";
    put32(bytes_, 36 + data);
    bytes_ += "WAVE";
    bytes_ += "fmt ";
    put32(bytes_, 16);
    put16(bytes_, 1);
    put16(bytes_, 2);
    put32(bytes_, 44100);
    put32(bytes_, 176400);
    put16(bytes_, 4);
    put16(bytes_, 16);
    bytes_ += "data";
    put32(bytes_, data);
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) {
      error_ = errno;
      return;
    }
    flush();
  }
  ~WavWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // False once opening or writing has failed.
  bool good() const { return error_ == 0; }

  // Appends len frames; false once writing has failed.
  bool append(const double* left, const double* right, std::size_t len) {
    if (error_ != 0) return false;
    for (std::size_t i = 0; i < len; ++i) {
      put16(bytes_, static_cast<std::uint16_t>(to_pcm(left[i])));
      put16(bytes_, static_cast<std::uint16_t>(to_pcm(right[i])));
    }
    return flush();
  }

  // Closes the file; the first failure's text (and no file) if any.
  Result<void> finish() {
    if (file_ != nullptr && std::fclose(file_) != 0 && error_ == 0) error_ = errno;
    file_ = nullptr;
    if (error_ == 0) return {};
    // What was written of the file goes (a device or other special file
    // stays as it is).
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path_, ignored)))
      std::filesystem::remove(path_, ignored);
    return Error("写 " + path_.string() + " 失败：" + std::strerror(error_));
  }

 private:
  bool flush() {
    errno = 0;
    const std::size_t written = std::fwrite(bytes_.data(), 1, bytes_.size(), file_);
    if (written != bytes_.size()) error_ = errno != 0 ? errno : EIO;
    bytes_.clear();
    return error_ == 0;
  }

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  int error_ = 0;
  std::string bytes_;
};

// The frame count of the score's rendering: the clock's time of the last
// beat (tail included) plus 3.5 s; refused when a wave file cannot hold it.
Result<std::size_t> piece_frames(const Score& score, Clock& clock) {
  const double length = std::floor((clock(score.total_beats + score.meta.tail) + 3.5) * 44100);
  if (!std::isfinite(length)) return Error("乐谱长度无效：" + num(length));
  if (length > static_cast<double>(MAX_FRAMES)) return too_long(length);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// Opens the pack and renders every event: what the mix needs.
struct Rendered {
  std::size_t n;
  EventPass pass;
  VoiceRng rng;
};

Result<Rendered> render_all_events(const Score& score, const std::filesystem::path& samples_dir) {
  Pack pack = TRY(Pack::open(samples_dir));
  Clock clock(score);
  const std::size_t n = TRY(piece_frames(score, clock));
  VoiceRng rng{.has_spare = false, .spare = 0.0, .state = 5};
  EventPass pass = TRY(EventRenderer(score, pack, n, clock, rng).run());
  return Rendered{n, std::move(pass), rng};
}

}  // namespace

std::optional<std::size_t> part_index(std::string_view part) {
  for (std::size_t i = 0; i < PARTS.size(); ++i)
    if (PARTS[i].name == part) return i;
  return std::nullopt;
}

void Bus::add(std::size_t n, std::shared_ptr<const double> samples, std::size_t size,
              std::size_t start) {
  if (start >= n) return;
  placements_.push_back({start, std::min(size, n - start), std::move(samples)});
}

void Bus::add(std::size_t n, std::shared_ptr<const Samples> samples, std::size_t start) {
  const std::size_t size = samples->size();
  const double* first = samples->data();
  add(n, std::shared_ptr<const double>(std::move(samples), first), size, start);
}

void Bus::add(std::size_t n, const Samples& samples, std::size_t start) {
  add(n, std::make_shared<const Samples>(samples), start);
}

double Bus::at(std::size_t i) const {
  double sum = 0.0;
  for (const auto& p : placements_)
    if (i >= p.start && i - p.start < p.count) sum += p.samples.get()[i - p.start];
  return sum;
}

std::shared_ptr<const double> SoundStore::keep(const Samples& x) {
  // Blocks are 2 MiB-aligned multiples of 2 MiB, the size of a huge page;
  // untouched parts of a block cost no memory.
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  constexpr std::size_t BLOCK = std::size_t{64} << 20;
  const std::size_t bytes = std::max<std::size_t>(x.size(), 1) * sizeof(double);
  if (!block_ || capacity_ - used_ < bytes) {
    const std::size_t size = std::max(BLOCK, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
    void* memory = std::aligned_alloc(HUGE_PAGE, size);
    if (memory == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(memory, size, MADV_HUGEPAGE);
#endif
    block_ = std::shared_ptr<double>(static_cast<double*>(memory), [](double* p) { std::free(p); });
    used_ = 0;
    capacity_ = size;
  }
  double* first = block_.get() + used_ / sizeof(double);
  std::copy(x.begin(), x.end(), first);
  // The next sound starts on a cache line of its own.
  used_ += (bytes + 63) / 64 * 64;
  return {block_, first};
}

namespace {

// The bus of `part` and the index of `start` seconds (truncated toward zero),
// or no bus when that index is negative or at least n.
Bus* bus_at(Buses& buses, std::size_t part, std::size_t n, double start, std::size_t& index) {
  const double at = std::trunc(start * 44100);
  if (!(at >= 0) || !(at < static_cast<double>(n))) return nullptr;
  auto& bus = buses[part];
  if (!bus) bus.emplace();
  index = static_cast<std::size_t>(at);
  return &*bus;
}

}  // namespace

void add(Buses& buses, std::size_t part, std::size_t n, std::shared_ptr<const Samples> samples,
         double start) {
  std::size_t index = 0;
  if (Bus* bus = bus_at(buses, part, n, start, index)) bus->add(n, std::move(samples), index);
}

void add(Buses& buses, std::size_t part, std::size_t n, std::shared_ptr<const double> samples,
         std::size_t size, double start) {
  std::size_t index = 0;
  if (Bus* bus = bus_at(buses, part, n, start, index))
    bus->add(n, std::move(samples), size, index);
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
  Rendered r = TRY(render_all_events(score, samples_dir));
  return mix(score, std::move(r.pass.buses), r.pass.kicks, r.n, r.rng);
}

Result<void> write_wav(const std::filesystem::path& path, const Samples& left,
                       const Samples& right) {
  const std::size_t frames = std::min(left.size(), right.size());
  if (frames > MAX_FRAMES) return too_long(static_cast<double>(frames));
  WavWriter file(path, frames);
  constexpr std::size_t FRAMES_PER_WRITE = std::size_t{1} << 16;
  for (std::size_t at = 0; at < frames; at += FRAMES_PER_WRITE)
    if (!file.append(left.data() + at, right.data() + at, std::min(FRAMES_PER_WRITE, frames - at)))
      break;
  return file.finish();
}

Result<double> render_wav(const Score& score, const std::filesystem::path& samples_dir,
                          const std::filesystem::path& out) {
  double seconds = 0.0;
  {
    Rendered r = TRY(render_all_events(score, samples_dir));
    // The mastered samples go to the file as they are made; a file that
    // cannot be opened fails before the mix.
    WavWriter file(out, r.n);
    if (!file.good()) TRY(file.finish());
    mix_to(score, std::move(r.pass.buses), r.pass.kicks, r.n, r.rng,
           [&file](const double* l, const double* rr, std::size_t len) {
             return file.append(l, rr, len);
           });
    TRY(file.finish());
    seconds = static_cast<double>(r.n) / 44100.0;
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
