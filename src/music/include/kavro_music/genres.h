// The genre table and its groove variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro_music::genres {

// (drum name, 16-step grid)
using DrumGrid = std::pair<std::string, std::string>;

struct DrumLayer {
  std::uint64_t tier = 0;
  std::vector<DrumGrid> drums;
};

struct Genre {
  std::string name;
  std::vector<std::string> aliases;
  std::string mode;
  std::string lead, counter, pad, chords, arp, bass;
  std::string kit, snare;
  std::string comp, comp_grid, bass_pattern, arp_pattern;
  std::vector<DrumLayer> drum_layers;
  std::vector<std::pair<std::string, std::uint32_t>> part_tiers;
  std::string reverb;
  std::vector<std::pair<std::string, std::vector<std::string>>> moods;
  std::vector<std::string> transitions;
  std::vector<std::string> endings;
  std::uint32_t bpm_lo = 0, bpm_hi = 0;
  double swing = 0, pump = 0, lowpass = 0;
  std::optional<std::string> texture;
};

// The 26 genre records, in lookup order (compiled in from data/genres.txt).
const std::vector<Genre>& GENRES();

// The record a free-text style names; the default genre when none does.
const Genre& find(std::string_view text);

// A genre's drum layers and patterns adjusted for one groove (0, 1 or 2).
struct Style {
  std::vector<DrumLayer> layers;
  const Genre* genre = nullptr;
  std::string comp, comp_grid, bass_pattern, arp_pattern;
  std::uint32_t groove = 0;
};

Style variant(const Genre& genre, std::uint32_t groove);
std::string busier(std::string_view grid, std::string_view drum);
std::string looser(std::string_view grid, std::string_view drum);

}  // namespace kavro_music::genres
