// The table of the shipped sample pack: which instruments and hits it holds,
// where each one's sound comes from, and at which pitches and velocity layers
// it is recorded. The build's pack generator renders it; tests build their
// small packs from the same names.
#pragma once

#include <string>
#include <vector>

namespace kavro_music::render::sampler {

struct PackRow {
  enum Kind { Hit, Sus, Short, Decay };
  enum Source { GmDrum, GmProgram, Voice };

  std::string name;
  Kind kind = Hit;
  Source source = GmDrum;
  // The drum key, the program number, or unused for voices.
  int number = 0;
  // The voice name for Source::Voice.
  std::string voice;
  // Notes: recorded pitches lo, lo + step, ... up to hi. Hits from a
  // program: the key played (lo).
  int lo = 0;
  int hi = 0;
  int step = 0;
  int layers = 1;
  // How long a note is held; 0 when the row leaves it to the voice.
  double seconds = 0.0;

  // The manifest's "kind" of the instrument: "sus", "short" or empty.
  const char* manifest_kind() const;
  // The recorded pitches of a note row, lowest first; empty for hits.
  std::vector<int> pitches() const;
};

// Every row of the table, in table order. The table is part of the program;
// a malformed row is a build fault and stops the program with its line.
const std::vector<PackRow>& pack_table();

}  // namespace kavro_music::render::sampler
