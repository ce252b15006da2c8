// Music theory of the composer: modes, keys, note names, chord qualities,
// progressions, voicing, and the jianpu melody grid with its fitting.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro_music::theory {

// Semitone offsets of the major-scale degrees 1 to 7.
inline constexpr std::array<std::int32_t, 7> MAJOR = {0, 2, 4, 5, 7, 9, 11};

// A static list of semitones above a chord's root.
using Intervals = std::span<const std::int32_t>;

struct Chord {
  Intervals intervals;
  std::int32_t root = 0;

  bool operator==(const Chord& o) const {
    return root == o.root &&
           std::equal(intervals.begin(), intervals.end(), o.intervals.begin(), o.intervals.end());
  }
};

// A progression: bars, each a non-empty list of chords sharing the bar evenly.
using Bars = std::vector<std::vector<Chord>>;

// Canonical mode name of a free text ("major" when unknown).
std::string_view mode_of(std::string_view text);

struct ModeInfo {
  std::uint32_t tonic = 0;                 // 0-based degree of the major scale
  std::span<const std::uint32_t> degrees;  // 1-based scale degrees
};
ModeInfo mode_info(std::string_view mode);

// Pitch class of "do" for a key text under a canonical mode.
std::int32_t do_pc(std::string_view key, std::string_view mode);

// Pitch class of a whole note name ("C", "F#", "Bb"), or none.
std::optional<std::int32_t> note(std::string_view text);

// The first n scalar values of a text (all of it when shorter).
std::string_view head(std::string_view text, std::size_t n);

// Intervals of a chord-quality suffix, or none.
std::optional<Intervals> qual(std::string_view suffix);

// Reads a progression text into exactly n bars; none when nothing is readable.
std::optional<Bars> progression(std::string_view text, std::int32_t do_pc, std::size_t n);

// Places a chord as MIDI notes in [low, high] (four semitones of head-room),
// voice-led from `prev` when it is given and not empty, else centred.
std::vector<std::int32_t> voice(std::int32_t root, Intervals intervals,
                                const std::vector<std::int32_t>* prev, std::int32_t low,
                                std::int32_t high);

// One melody note: start and length in beats from the section start.
struct Note {
  double t = 0;
  std::int32_t pitch = 0;
  double dur = 0;
  bool operator==(const Note&) const = default;
};

struct Grid {
  std::vector<Note> notes;
  std::vector<std::string> messages;
};

// Reads a jianpu grid: "|" separates bars, white space separates cells.
Grid parse_grid(std::string_view text, std::int32_t do_pc, std::uint32_t cells_per_bar);

// Twelve flags, one per pitch class.
using ScaleSet = std::array<bool, 12>;

struct Fitted {
  std::vector<Note> notes;
  std::size_t changed = 0;
};

// Moves notes into the scale, and long strong-beat notes onto chord tones.
Fitted fit_melody(const std::vector<Note>& notes, const Bars& chord_bars, const ScaleSet& scale);

// Pitch class of any integer pitch (0 to 11).
inline std::int32_t pc(std::int32_t p) {
  return ((p % 12) + 12) % 12;
}

}  // namespace kavro_music::theory
