// The composed piece: timed note and drum events, automation, sections and
// score-wide settings. Times are in beats (4 to a bar), pitches MIDI note
// numbers, velocities 0 to 1.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavro_base/json.h"

namespace kavro_music::score {

using Json = kavro_base::json::Value;

struct Event {
  std::optional<double> pitch;  // absent for drum and effect hits
  std::optional<double> tune;   // pitch of a tuned drum hit
  std::string part;
  std::string instrument;
  double time = 0;
  double duration = 0;
  double velocity = 0;
  bool keep = false;  // survives "mute" automation
};

struct Auto {
  std::string name;
  Json params;
  double start = 0;
  double end = 0;
};

struct Meta {
  std::string genre;
  std::string mode;
  std::string reverb;
  std::string mood;
  std::string ending;
  double bpm = 0;
  double swing = 0;
  double pump = 0;
  double lowpass = 0;
  double tail = 0;
  std::map<std::string, std::string> parts;  // part -> instrument
  std::uint32_t groove = 0;
  std::int32_t key = 0;
  std::int32_t tonic = 0;
};

struct SectionInfo {
  std::string name;
  std::vector<std::string> transitions;
  double start = 0;
  std::uint32_t bars = 0;
  std::int32_t energy = 0;
};

// One "ritard" automation as the clock reads it: from beat `start` to beat
// `end` each beat grows longer until it lasts 1/`g` of a plain beat, and stays
// so after `end`.
struct Ritard {
  double start, end, g;
};

// The "ritard" automations among `autos` whose parameter is a positive number.
std::vector<Ritard> ritards(const std::vector<Auto>& autos);
// The length of a beat at beat position `b` under `segments`, in plain beats
// (1 where nothing slows down). Score::time_of and the synthesizer's clock
// both sum this factor, so their times agree to the bit.
double slow_down(const std::vector<Ritard>& segments, double b);

struct Score {
  std::vector<Event> events;
  std::vector<Auto> autos;
  std::vector<SectionInfo> sections;
  Meta meta;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  Json analysis;
  double total_beats = 0;

  // Seconds from the start of the piece to a beat position, honouring
  // "ritard" automation.
  double time_of(double beat) const;
  // Seconds of every whole beat from 0 to the end of the ending's tail.
  std::vector<double> beats() const;
  // Compact JSON text: fields in declared order, absent options as null,
  // the analysis members in the composer's order.
  std::string to_json() const;
};

}  // namespace kavro_music::score
