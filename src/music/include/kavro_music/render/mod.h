// The score renderer: a composed Score becomes a stereo pair of sample lists
// (events into part buses, then mixing, reverb, automation and mastering) and
// a 16-bit stereo 44,100 Hz wave file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_music/render/dsp.h"
#include "kavro_music/render/sampler.h"
#include "kavro_music/render/synth.h"
#include "kavro_music/score.h"

namespace kavro_music::render {

// The p-th percentile (p in 0..100) with linear interpolation between the two
// neighbouring order statistics; 0 for an empty list. Selects instead of
// sorting.
double percentile(std::vector<double> values, double p);

// One part bus: its name and mixing level. The table order is the bus order.
struct Part {
  std::string_view name;
  double level;
};
extern const std::array<Part, 36> PARTS;

// Percussion parts taken from the sample pack, with their hit names.
struct PercSample {
  std::string_view part;
  std::string_view hit;
};
extern const std::array<PercSample, 9> PERC_SAMPLES;

// Stereo position of a part (-1 left .. +1 right); unlisted parts sit at 0.
// "arp" moves and is computed while mixing.
struct Pan {
  std::string_view part;
  double pan;
};
extern const std::array<Pan, 23> PAN;

// Reverb send of a part; unlisted parts send 0.05.
struct Send {
  std::string_view part;
  double send;
};
extern const std::array<Send, 15> SENDS;

// A reverb preset: decay time, low-pass of the response and wet level.
struct Reverb {
  std::string_view name;
  double decay;
  double lowpass;
  double wet;
};
extern const std::array<Reverb, 5> REVERBS;

// The row of a part in PARTS, if any.
std::optional<std::size_t> part_index(std::string_view part);

// A part bus, kept as the list of sounds added to it rather than as samples:
// a sound is one shared buffer placed at a start index, cut to the output
// length. Its samples at any index are the sum of the placed sounds in the
// order they were added, exactly as if they had been added into a list of
// zeros; the mixer builds them a stretch at a time, so a long piece never
// needs a full-length list per part.
class Bus {
 public:
  struct Placement {
    std::size_t start;  // first output index
    std::size_t count;  // samples used: min(len(samples), n - start)
    // The sound's first sample; the pointer also keeps the memory holding
    // the sound (its own list, or a block of a SoundStore) alive.
    std::shared_ptr<const double> samples;
  };

  // Places samples[i] at start + i for i < min(size, n - start).
  void add(std::size_t n, std::shared_ptr<const double> samples, std::size_t size,
           std::size_t start);
  void add(std::size_t n, std::shared_ptr<const Samples> samples, std::size_t start);
  void add(std::size_t n, const Samples& samples, std::size_t start);
  // The bus's sample at index i.
  double at(std::size_t i) const;
  const std::vector<Placement>& placements() const { return placements_; }

 private:
  std::vector<Placement> placements_;
};

// Sounds that a render keeps until the mix, copied one after another into
// large blocks that the kernel may back with huge pages. A pad-heavy minute
// keeps a few hundred MB of notes; touched first in 4 KiB pages, that memory
// costs a page fault per page, which on a virtual machine is a large part of
// the render. A block lives while any sound in it is placed on a bus.
class SoundStore {
 public:
  // A copy of `x` in the store: its first sample, keeping its block alive.
  std::shared_ptr<const double> keep(const Samples& x);

 private:
  std::shared_ptr<double> block_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// The 36 part buses in PARTS order, each absent until first used.
using Buses = std::array<std::optional<Bus>, 36>;

// Adds a buffer into bus `part` at `start` seconds (index truncated toward
// zero); nothing happens when that index is negative or at least n.
void add(Buses& buses, std::size_t part, std::size_t n, std::shared_ptr<const Samples> samples,
         double start);
void add(Buses& buses, std::size_t part, std::size_t n, std::shared_ptr<const double> samples,
         std::size_t size, double start);
void add(Buses& buses, std::size_t part, std::size_t n, const Samples& samples, double start);

// The frame count of a rendered score: the score's last beat (tail included)
// plus 3.5 s, at 44,100 frames per second.
std::size_t frame_count(const score::Score& score);

// What the event pass leaves for mixing: the part buses and the onset in
// seconds of every kick hit.
struct EventPass {
  Buses buses;
  std::vector<double> kicks;
};

// The first half of `render`: every event of the score, in stored order, into
// the bus of its part, from the pack or a synthesized voice (`rng` is the
// voices' generator; humanisation has its own fixed-seed generator). Fails
// with the pack's text when a note or hit the score needs cannot be served.
kavro_base::Result<EventPass> render_events(const score::Score& score, sampler::Pack& pack,
                                            std::size_t n, synth::VoiceRng& rng);

// The longest piece rendered, in frames (about 6 h 45 min, decays
// included): the most a 16-bit stereo wave file holds, whose sizes are 32-bit
// numbers. Every score the composer writes for a film (at most
// compose::MAX_SECS) is far shorter.
inline constexpr std::size_t MAX_FRAMES = (0xffffffffULL - 36) / 4;

// Pieces up to this many frames (about 12.7 minutes) stay in memory between
// the mastering's passes, as 32-bit floats (8 bytes a frame); longer ones are
// mixed again from the buses for each pass, so that their memory does not
// grow with their length but for the buses themselves.
inline constexpr std::size_t KEPT_FRAMES = std::size_t{1} << 25;

struct MixOptions {
  // The reverb over the whole piece in one transform instead of block by
  // block: the reference that tests compare the blocks with.
  bool whole_piece_reverb = false;
  // KEPT_FRAMES but for tests of the long pieces' passes.
  std::size_t kept_frames = KEPT_FRAMES;
};

// Receives the finished samples of both channels in order, a stretch at a
// time; returning false stops the mix.
using Sink = std::function<bool(const double* left, const double* right, std::size_t len)>;

// The second half: sidechain ducking, bus mix with pan and reverb send,
// reverb, vinyl texture, filter sweeps, tape stop and fade, then mastering
// (rumble filter, slow compressor, peak normalisation, end fade), a stretch
// at a time. `rng` continues from the event pass. The mastering reads the
// piece three times or more: the mix up to the rumble filter is kept for it
// as 32-bit floats (or made again, see KEPT_FRAMES), which it computes with
// in double precision.
void mix_to(const score::Score& score, Buses buses, const std::vector<double>& kicks, std::size_t n,
            synth::VoiceRng& rng, const Sink& sink, const MixOptions& options = {});

// The same, the two channels collected.
std::pair<Samples, Samples> mix(const score::Score& score, Buses buses,
                                const std::vector<double>& kicks, std::size_t n,
                                synth::VoiceRng& rng, const MixOptions& options = {});

// The whole pipeline: open the sample pack, render every event into its bus,
// mix, apply reverb and automation, master. Fails with the sample pack's
// error texts, or when the piece would be longer than MAX_FRAMES.
kavro_base::Result<std::pair<Samples, Samples>> render(const score::Score& score,
                                                       const std::filesystem::path& samples_dir);

// Writes a 16-bit stereo 44,100 Hz wave file of min(len(left), len(right))
// frames (its bytes made a stretch at a time). No file is left when writing
// fails.
kavro_base::Result<void> write_wav(const std::filesystem::path& path, const Samples& left,
                                   const Samples& right);

// Renders the score and writes it to `out` as the samples are made (the two
// channels are never held whole); the seconds of audio written. Nothing is
// written when rendering fails.
kavro_base::Result<double> render_wav(const score::Score& score,
                                      const std::filesystem::path& samples_dir,
                                      const std::filesystem::path& out);

}  // namespace kavro_music::render
