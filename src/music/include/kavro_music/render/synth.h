// The synthesized voices: each turns one note, hit or effect into a new mono
// list at 44,100 Hz, levels roughly within +-1. All randomness comes from the
// `VoiceRng` the caller hands in, so a render depends on the order of calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_music/render/dsp.h"

namespace kavro_music::render::synth {

// The voices' random generator: SplitMix64 plus a spare Gaussian value.
struct VoiceRng {
  bool has_spare = false;
  double spare = 0.0;
  std::uint64_t state = 0;

  // The next SplitMix64 output.
  std::uint64_t next_u64();
  // A fraction in [0, 1) from the top 53 bits of one output.
  double uniform();
  // A standard normal value (Box-Muller, two values per pair of draws).
  double gauss();
};

// The signature shared by every pitched voice: pitch as a MIDI note number,
// duration in seconds, velocity 0..1.
using Voice = Samples (*)(VoiceRng& rng, double pitch, double dur, double vel);

// --- toolkit ---------------------------------------------------------------

// Samples first..end-1 of an attack-decay-sustain envelope with the note-off
// at `h` seconds and a linear release of `r` seconds (which also cuts an
// attack or decay in progress).
Samples adsr(double a, double d, double s, double h, double r, std::size_t first, std::size_t end);
// n samples of a sawtooth at freq detuned by `cents`, with a random start
// phase (one draw, also when n is 0).
Samples saw(VoiceRng& rng, std::size_t n, double freq, double cents);
// A plucked string (Karplus-Strong in whole periods) of `dur` seconds.
Samples ks(VoiceRng& rng, double freq, double dur, double bright, double decay);
// The sample-wise sum of the lists (over the shortest) divided by `divisor`.
Samples sum3(const std::vector<Samples>& lists, double divisor);
// n successive Gaussian values.
Samples noise(VoiceRng& rng, std::size_t n);
// n values a + (b - a) * uniform.
Samples uniform(VoiceRng& rng, double a, double b, std::size_t n);

// --- routers ---------------------------------------------------------------

// The pitched voice for a melodic instrument name (exact match); unknown
// names give `piano`.
Voice tonal(std::string_view name);
// The pitched voice for a bass name (exact match); unknown names give `b_sub`.
Voice bass(std::string_view name);

// --- pitched voices (rng, pitch, dur, vel) --------------------------------

Samples piano(VoiceRng& rng, double pitch, double dur, double vel);
Samples epiano(VoiceRng& rng, double pitch, double dur, double vel);
Samples organ(VoiceRng& rng, double pitch, double dur, double vel);
Samples harpsichord(VoiceRng& rng, double pitch, double dur, double vel);
Samples guitar(VoiceRng& rng, double pitch, double dur, double vel);
Samples ukulele(VoiceRng& rng, double pitch, double dur, double vel);
Samples pipa(VoiceRng& rng, double pitch, double dur, double vel);
Samples guzheng(VoiceRng& rng, double pitch, double dur, double vel);
Samples upright_bass(VoiceRng& rng, double pitch, double dur, double vel);
Samples pluck(VoiceRng& rng, double pitch, double dur, double vel);
Samples b_pluck(VoiceRng& rng, double pitch, double dur, double vel);
Samples dizi(VoiceRng& rng, double pitch, double dur, double vel);
Samples xiao(VoiceRng& rng, double pitch, double dur, double vel);
Samples suona(VoiceRng& rng, double pitch, double dur, double vel);
Samples erhu(VoiceRng& rng, double pitch, double dur, double vel);
Samples strings(VoiceRng& rng, double pitch, double dur, double vel);
Samples cello(VoiceRng& rng, double pitch, double dur, double vel);
Samples choir(VoiceRng& rng, double pitch, double dur, double vel);
Samples brass_stab(VoiceRng& rng, double pitch, double dur, double vel);
Samples supersaw(VoiceRng& rng, double pitch, double dur, double vel);
Samples lead_saw(VoiceRng& rng, double pitch, double dur, double vel);
Samples warm_pad(VoiceRng& rng, double pitch, double dur, double vel);
Samples square_lead(VoiceRng& rng, double pitch, double dur, double vel);
// Plain pulse wave with the given duty cycle (0.125, 0.25 or 0.5 through the
// router's "square12", "square25" and "square50").
Samples pulse(VoiceRng& rng, double pitch, double dur, double vel, double duty);
Samples bell(VoiceRng& rng, double pitch, double dur, double vel);
Samples celesta(VoiceRng& rng, double pitch, double dur, double vel);
Samples music_box(VoiceRng& rng, double pitch, double dur, double vel);
Samples marimba(VoiceRng& rng, double pitch, double dur, double vel);
Samples b_fm(VoiceRng& rng, double pitch, double dur, double vel);
Samples b_808(VoiceRng& rng, double pitch, double dur, double vel);
Samples b_saw(VoiceRng& rng, double pitch, double dur, double vel);
Samples b_sub(VoiceRng& rng, double pitch, double dur, double vel);
Samples triangle_bass(VoiceRng& rng, double pitch, double dur, double vel);

// --- drums and percussion -------------------------------------------------

// Kits "house" (also every unknown name), "taiko", "lofi", "rock", "808".
Samples d_kick(VoiceRng& rng, std::string_view kit, double vel);
// Kits "tight" (also every unknown name), "rock", "lofi", and the rim shot "rim".
Samples d_snare(VoiceRng& rng, std::string_view kit, double vel);
Samples d_hat(VoiceRng& rng, bool open, bool shaker, double vel);
Samples d_clap(VoiceRng& rng, double vel);
Samples ride(VoiceRng& rng, double vel);
Samples d_crash(VoiceRng& rng, double vel);
Samples cymbal_cn(VoiceRng& rng, double vel);
Samples tom(VoiceRng& rng, double pitch, double vel);
Samples gong(VoiceRng& rng, bool big, double vel);
Samples d_woodblock(double vel);
Samples timpani(VoiceRng& rng, double pitch, double vel, double dur);

// --- effects and texture --------------------------------------------------

Samples fx_riser(VoiceRng& rng, double dur);
Samples fx_downlifter(VoiceRng& rng, double dur);
Samples pitch_riser(double dur);
Samples reverse_cymbal(VoiceRng& rng, double dur);
Samples fx_impact(VoiceRng& rng);
Samples braam(VoiceRng& rng, double pitch, double dur);
// Record hiss and crackle, `count` samples long (an empty list for 0).
Samples tex_vinyl(VoiceRng& rng, std::size_t count);

// The same texture made a stretch at a time, for pieces too long to hold it
// whole: the samples of tex_vinyl(rng, count) in order, and `rng` is left
// where tex_vinyl leaves it as soon as this is made.
class Vinyl {
 public:
  Vinyl(VoiceRng& rng, std::size_t count);
  // The next len samples (none past count) into out.
  void next(double* out, std::size_t len);

 private:
  VoiceRng hiss_rng_;
  std::size_t count_;
  std::size_t at_ = 0;
  std::vector<std::pair<std::size_t, double>> clicks_;  // by position
  std::size_t next_click_ = 0;
  dsp::Section high_, low_, crackle_;
  double hs1_ = 0, hs2_ = 0, ls1_ = 0, ls2_ = 0, cs1_ = 0, cs2_ = 0;
  Samples crackle_buf_;
};

}  // namespace kavro_music::render::synth
