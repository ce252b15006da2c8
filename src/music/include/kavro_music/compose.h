// The composer: a style request, a seed and a target length in seconds give
// a Score. Pure computation: the same request, seed and length always give
// the same score, bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_music/score.h"
#include "kavro_music/theory.h"

namespace kavro_music::compose {

using Json = kavro_base::json::Value;

// The composer's one random stream (SplitMix64).
struct Rng {
  std::uint64_t state = 0;
  explicit Rng(std::uint64_t seed) : state(seed ^ 0x5eedf00d12345678ull) {}
  std::uint64_t next();
  // Upper 64 bits of next() × n.
  std::uint64_t below(std::uint64_t n);
  // (next() >> 11) × 2^-53.
  double uniform();
};

// ------------------------------------------------------------ transitions

struct Transition {
  std::string_view name;
  double length;          // default length
  std::string_view unit;  // "beat", "bar" or "semi"
};

// The 21 known transitions, in table order.
extern const std::array<Transition, 21> TRANSITIONS;

const Transition* transition(std::string_view name);
// Intensity class 1, 2 or 3.
std::optional<std::uint32_t> tier(std::string_view name);

// A requested transition: (name, length in the row's unit).
using Tr = std::pair<std::string, double>;
std::optional<Tr> parse_tr(const Json& item);

// ------------------------------------------------------------ drums

// The 23 drum names a section may use, in order.
extern const std::array<std::string_view, 23> DRUMS;

enum class DrumWord {
  none,     // not a drum word
  general,  // a drum word that names no particular instrument
  named,    // names the drum in `DrumName::name`
};
struct DrumName {
  DrumWord kind = DrumWord::none;
  std::string_view name;
};
DrumName drum_name(std::string_view word);

// Default pattern of an extra percussion instrument.
std::optional<std::string_view> extra_drum(std::string_view name);

// One bar of a step grid normalised to exactly 16 steps.
std::u32string grid16(std::string_view bar);

// ------------------------------------------------------------ plan

struct Sec {
  std::string label;
  theory::Bars bar_chords;
  std::vector<Tr> into;
  std::vector<Tr> played;
  std::vector<theory::Note> lead;
  Json value;
  std::string kind;
  std::uint64_t bars = 0;
  double start = 0;
  std::int32_t energy = 0;
  std::int32_t key_offset = 0;
};

// A section record with its kind read from the label.
Sec new_sec(std::string label, Json value, std::uint64_t bars, std::int32_t energy);

// One chord analysis entry: (pitch classes, time, root).
using ChordAt = std::tuple<std::vector<std::int32_t>, double, std::int32_t>;

// The score builder.
struct Sc {
  std::vector<score::Event> events;
  std::vector<score::Auto> autos;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::vector<ChordAt> chord_at;
  std::string mode;
  std::map<std::string, std::vector<theory::Note>> parsed;
  Rng rng{0};
  double tail = 0;
  double total_beats = 0;
  std::map<std::string, std::string> parts;
  std::int32_t key = 0;
  std::int32_t tonic = 0;

  // Appends an event; without `pitched` the pitch stays absent.
  score::Event& add(std::string_view part, std::string_view instrument, bool pitched, double time,
                    double pitch, double duration, double velocity);
  // The same with `keep` set.
  score::Event& keep(std::string_view part, std::string_view instrument, bool pitched, double time,
                     double pitch, double duration, double velocity);
  // Appends an automation event.
  void add_auto(std::string_view name, Json params, double start, double end);
};

// Replaces the value of the first pair with that name, or appends the pair.
void oset(std::vector<std::pair<std::string, std::string>>& list, std::string_view name,
          std::string value);

// (section label, section JSON value) per section, in playing order.
using MelodySources = std::vector<std::pair<std::string, Json>>;

// The notes of a jianpu line, or of the melody of the section that a
// "同:label" reference names (optionally an octave up or down).
std::vector<theory::Note> mel_of(std::string_view text, std::uint32_t depth,
                                 const MelodySources& sources, Sc& sc);

// One section of the analysis.
struct SecInfo {
  std::string name;
  std::string kind;
  double b0 = 0;
  std::int32_t energy = 0;
  std::vector<std::string> trs;
};

struct Analysis {
  std::vector<ChordAt> chord_at;
  std::vector<SecInfo> secs;
  std::map<std::string, std::vector<theory::Note>> parsed;
  std::optional<std::string> texture;

  Json to_json() const;
};

// The longest piece composed, in seconds; a longer target length is
// composed at this length with a warning.
inline constexpr double MAX_SECS = 3600;

// Composes a score. Never fails: problems of the request become warnings
// or notes in the score, and defaults.
score::Score compose(const Json& request, std::uint64_t seed, double secs);

}  // namespace kavro_music::compose
