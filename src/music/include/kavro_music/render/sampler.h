// Sample packs: a folder of recorded notes and hits (Ogg Vorbis) described by
// "manifest.json", decoded on first use and served as mono 44,100 Hz lists
// already scaled by velocity. Also the name maps from the composer's
// instrument names to pack instrument names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_music/render/dsp.h"

namespace kavro_music::render::sampler {

// One recording: its velocity layer, file (relative to the pack folder), the
// instrument's layer count and, for pitched notes, its MIDI pitch.
struct Item {
  double vel = 0.0;
  std::string file;
  double layers = 1.0;
  double midi = 0.0;
};

// One instrument of the manifest: "sus" (may be looped), "short", or any
// other kind (decaying), with its pitched notes and one-shot hits.
struct Entry {
  std::string kind;
  std::vector<Item> notes;
  std::vector<Item> hits;
};

// A decoded sample file, shared and never changed after loading.
using Buffer = std::shared_ptr<const Samples>;

// How long a decaying sampled instrument rings past its written duration.
struct Tail {
  std::string_view name;
  double seconds;
};
extern const std::array<Tail, 16> TAILS;

class Pack {
 public:
  // Reads and parses folder/"manifest.json"; entries that do not read as an
  // instrument are dropped.
  static kavro_base::Result<Pack> open(const std::filesystem::path& folder);

  // True when the instrument is in the manifest with at least one note or hit.
  bool has(std::string_view name) const;
  // One hit of the instrument transposed by `semitones`, scaled by velocity.
  kavro_base::Result<Samples> hit(std::string_view name, double vel, double semitones);
  // One note of `dur` seconds plus its release at the MIDI pitch.
  kavro_base::Result<Samples> note(std::string_view name, double pitch, double dur, double vel);

  // Chooses one of `items` (never empty) by velocity layer, then round robin
  // under `key`.
  Item pick(const std::vector<Item>& items, const std::string& key, double vel);
  // The decoded buffer of one sample file, cached for the pack's life.
  kavro_base::Result<Buffer> load(const std::string& file);

  const std::filesystem::path& root() const { return root_; }
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

 private:
  std::filesystem::path root_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, Buffer, std::less<>> cache_;
  std::map<std::string, std::uint64_t, std::less<>> turns_;
};

// Catmull-Rom resampling: up to `count` samples read at positions step * i,
// stopping before the position reaches the last input sample.
Samples shift(const Samples& samples, std::size_t count, double step);

// The pack instrument that stands in for a composer instrument the pack does
// not hold itself ("short" means under 0.3 s).
std::optional<std::string> route(std::string_view name, double pitch, double dur);
// The pack instrument for a bass sound name.
std::optional<std::string> bass_sample(std::string_view name);

}  // namespace kavro_music::render::sampler
