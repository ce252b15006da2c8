/*
 * Turns an embedded text table of music genres into Genre records, picks one from free text, and
 * derives busier or looser versions of its patterns. The table is parsed once, on first use, and
 * then shared read-only by later lookups. A lookup hands back a reference into that table, and
 * variant copies the patterns out of it before changing them, so the shared records stay as
 * loaded. Drum grids are strings with one character per step, where '.' is an empty step.
 */
#include "kavro_music/genres.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "text.h"

namespace kavro_embedded {
std::string_view music_genres();
}

namespace kavro_music::genres {
namespace {

// Splits at bars and drops blank pieces, so "a | | b" gives "a" and "b".
std::vector<std::string> list_of(std::string_view v) {
  std::vector<std::string> out;
  for (auto piece : text::split(v, "|")) {
    auto t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Returns 0 when the text does not start with a number, because from_chars then leaves d
// untouched. It skips no leading spaces, so callers trim first.
double number_of(std::string_view v) {
  double d = 0;
  std::from_chars(v.data(), v.data() + v.size(), d);
  return d;
}

// Like number_of, but a minus sign is not accepted either: "-1" gives 0.
std::uint32_t uint_of(std::string_view v) {
  std::uint32_t u = 0;
  std::from_chars(v.data(), v.data() + v.size(), u);
  return u;
}

[[noreturn]] void bad_table(std::string_view line) {
  // The view need not end in a null character, so its length is passed along with the pointer.
  std::fprintf(stderr, "genre table: unreadable line: %.*s\n", static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// Reads the embedded table. The file is part of the program, so a line it
// cannot read is a build fault and stops the program.
std::vector<Genre> load() {
  std::vector<Genre> out;
  for (auto raw : text::split(kavro_embedded::music_genres(), "\n")) {
    auto line = text::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == '\0') continue;
    // A "[name]" line starts a new genre; the key lines after it fill that genre until the next
    // such line.
    if (line.front() == '[' && line.back() == ']') {
      out.emplace_back().name = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    // Cuts at the first " = ", so a value may itself contain one. In "swing = 0.5", eq is 5 and
    // the value starts at 8.
    auto eq = line.find(" = ");
    // A key before the first "[name]" line has no genre to go to, and out.back() needs at least
    // one element.
    if (eq == std::string_view::npos || out.empty()) bad_table(line);
    auto key = line.substr(0, eq);
    auto val = text::trim(line.substr(eq + 3));
    // Taken afresh for each line, since adding a genre can move the earlier ones in memory.
    // Repeated "tiers", "layer" and "mood" lines add entries, while the other keys overwrite the
    // earlier value.
    Genre& g = out.back();
    std::string v(val);
    if (key == "aliases")
      g.aliases = list_of(val);
    else if (key == "mode")
      g.mode = v;
    else if (key == "bpm") {
      auto parts = text::split_ws(val);
      if (parts.size() != 2) bad_table(line);
      g.bpm_lo = uint_of(parts[0]);
      g.bpm_hi = uint_of(parts[1]);
    } else if (key == "swing")
      g.swing = number_of(val);
    else if (key == "pump")
      g.pump = number_of(val);
    else if (key == "lowpass")
      g.lowpass = number_of(val);
    else if (key == "reverb")
      g.reverb = v;
    else if (key == "texture")
      g.texture = v;
    else if (key == "lead")
      g.lead = v;
    else if (key == "counter")
      g.counter = v;
    else if (key == "pad")
      g.pad = v;
    else if (key == "chords")
      g.chords = v;
    else if (key == "arp")
      g.arp = v;
    else if (key == "bass")
      g.bass = v;
    else if (key == "kit")
      g.kit = v;
    else if (key == "snare")
      g.snare = v;
    else if (key == "comp")
      g.comp = v;
    else if (key == "comp_grid")
      g.comp_grid = v;
    else if (key == "bass_pattern")
      g.bass_pattern = v;
    else if (key == "arp_pattern")
      g.arp_pattern = v;
    else if (key == "tiers") {
      // Each item is a part name and its tier, as in "lead 1 | pad 2".
      for (const auto& item : list_of(val)) {
        auto parts = text::split_ws(item);
        if (parts.size() != 2) bad_table(line);
        g.part_tiers.emplace_back(std::string(parts[0]), uint_of(parts[1]));
      }
    } else if (key == "layer") {
      // The form is "tier: drum grid; drum grid". "2: kick x...; hat x.x." gives tier 2 with two
      // drums. A grid can hold no spaces, because each piece must split into exactly two words.
      auto colon = val.find(':');
      if (colon == std::string_view::npos) bad_table(line);
      DrumLayer layer;
      layer.tier = uint_of(text::trim(val.substr(0, colon)));
      for (auto piece : text::split(val.substr(colon + 1), ";")) {
        auto parts = text::split_ws(piece);
        if (parts.size() != 2) bad_table(line);
        layer.drums.emplace_back(std::string(parts[0]), std::string(parts[1]));
      }
      g.drum_layers.push_back(std::move(layer));
    } else if (key == "mood") {
      auto colon = val.find(':');
      if (colon == std::string_view::npos) bad_table(line);
      g.moods.emplace_back(std::string(text::trim(val.substr(0, colon))),
                           list_of(val.substr(colon + 1)));
    } else if (key == "transitions")
      g.transitions = list_of(val);
    else if (key == "endings")
      g.endings = list_of(val);
    else
      bad_table(line);
  }
  return out;
}

// Lower-cases a text for the case-insensitive lookup. The table's names and
// aliases hold no cased letters outside ASCII, so besides ASCII only the
// characters whose lower case is an ASCII letter can change a match: the
// Kelvin sign (to "k"). Every other character is kept as it is.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // n is the character's length in bytes, so copying and stepping by n keeps multi-byte
    // characters whole.
    const auto [c, n] = text::decode_at(s, i);
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (c == 0x212A)
      out.push_back('k');
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Cuts or pads to exactly 16 steps, so that busier can index up to step 15: "x..." becomes an x
// followed by 15 dots.
std::string normalise16(std::string_view grid) {
  std::string g(grid.substr(0, 16));
  g.resize(16, '.');
  return g;
}

}  // namespace

const std::vector<Genre>& GENRES() {
  // Built on the first call, so an unreadable line stops the program then. References into the
  // table stay valid until the program exits.
  static const std::vector<Genre> table = load();
  return table;
}

// Tries the strictest match first: exact name, then name or alias ignoring case, then an alias
// found inside the text. Within a pass the earlier genre in the table wins.
const Genre& find(std::string_view raw) {
  const auto& table = GENRES();
  auto t = text::trim(raw);
  for (const auto& g : table)
    if (g.name == t) return g;
  auto lt = lower(t);
  for (const auto& g : table) {
    if (lower(g.name) == lt) return g;
    for (const auto& a : g.aliases)
      if (lower(a) == lt) return g;
  }
  // This pass is case-sensitive. One-character aliases are left out because they would turn up
  // inside unrelated text.
  for (const auto& g : table)
    for (const auto& a : g.aliases)
      if (text::char_count(a) > 1 && t.find(a) != std::string_view::npos) return g;
  // Last resort for text that matched nothing. The table must hold this genre, or the program
  // aborts below.
  for (const auto& g : table)
    if (g.name == "流行抒情") return g;
  assert(false && "风格库里有这个风格");
  std::abort();
}

// Fills empty steps and keeps existing hits, except that a hat gets 'x' on every fourth step
// whatever was there. Hat "x.x.x.x.x.x.x.x." becomes "xgxgxgxgxgxgxgxg".
std::string busier(std::string_view grid, std::string_view drum) {
  auto g = normalise16(grid);
  if (drum == "hat") {
    for (std::size_t i = 0; i < 16; ++i) {
      if (i % 4 == 0)
        g[i] = 'x';
      else if (g[i] == '.')
        g[i] = 'g';
    }
  } else if (drum == "kick") {
    if (g[10] == '.') g[10] = 'x';
  } else if (drum == "snare" || drum == "clap") {
    if (g[15] == '.') g[15] = 'g';
  }
  return g;
}

// Replaces the grid with a sparse fixed one instead of thinning it. A snare or clap without an 'x'
// keeps its grid, as do other drums.
std::string looser(std::string_view grid, std::string_view drum) {
  if (drum == "hat") return "x...x...x...x...";
  if (drum == "kick") return "x.........x.....";
  if ((drum == "snare" || drum == "clap") && grid.find('x') != std::string_view::npos)
    return "........x.......";
  return std::string(grid);
}

// Groove 1 is busier, 2 is looser, and other values keep the genre's own patterns. The Style
// points at the given genre, which must outlive it.
Style variant(const Genre& genre, std::uint32_t groove) {
  Style s;
  s.genre = &genre;
  s.groove = groove;
  s.layers = genre.drum_layers;
  if (groove == 1 || groove == 2)
    for (auto& layer : s.layers)
      for (auto& [name, grid] : layer.drums)
        grid = groove == 1 ? busier(grid, name) : looser(grid, name);
  s.comp = genre.comp;
  s.comp_grid = genre.comp_grid;
  s.bass_pattern = genre.bass_pattern;
  s.arp_pattern = genre.arp_pattern;
  if (groove == 1) {
    static constexpr std::array<std::array<std::string_view, 3>, 9> BUSY_COMP = {{
        {"stab", "block", "x.....x...x....."},
        {"block", "stab", "x..x..x...x..x.."},
        {"broken", "alberti", "x.x.x.x.x.x.x.x."},
        {"alberti", "broken", "x.x.x.x.x.x.x.x."},
        {"strum", "strum", "x.x.x.x.x.x.x.x."},
        {"sustain", "block", "x.......x......."},
        {"guzheng", "guzheng", "x.xxx.xxx.xxx.xx"},
        {"oompah", "stab", "x...x...x...x..."},
        {"chip", "stab", "x.xx.xx.x.xx.xx."},
    }};
    for (const auto& row : BUSY_COMP)
      if (s.comp == row[0]) {
        s.comp = row[1];
        s.comp_grid = row[2];
        // Stopping at the first match matters: "stab" becomes "block", and the next row would turn
        // that back into "stab".
        break;
      }
  } else if (groove == 2) {
    // These five keep their own pattern; the rest become one sustained hit on the first step.
    if (s.comp != "chip" && s.comp != "strum" && s.comp != "broken" && s.comp != "alberti" &&
        s.comp != "guzheng") {
      s.comp = "sustain";
      s.comp_grid = "x...............";
    }
  }
  if (groove == 1 || groove == 2) {
    static constexpr std::array<std::array<std::string_view, 3>, 10> BASS = {{
        {"offbeat8", "root8", "whole"},
        {"root8", "octave8", "half"},
        {"whole", "root_fifth", "pedal"},
        {"root_fifth", "walking", "half"},
        {"pedal", "half", "whole"},
        {"walking", "root_fifth", "half"},
        {"octave8", "offbeat8", "root8"},
        {"long808", "whole", "half"},
        {"oompah", "root_fifth", "half"},
        {"half", "root_fifth", "whole"},
    }};
    static constexpr std::array<std::array<std::string_view, 3>, 7> ARP = {{
        {"up16", "updown16", "up8"},
        {"updown16", "up16", "broken8"},
        {"up8", "broken8", "random8"},
        {"broken8", "up8", "random8"},
        {"random8", "up8", "broken8"},
        {"ostinato16", "up16", "up8"},
        {"none", "none", "none"},
    }};
    for (const auto& row : BASS)
      if (s.bass_pattern == row[0]) {
        // Column 0 is the current pattern, so groove itself picks the column: "root8" gives
        // "octave8" for 1 and "half" for 2. A pattern not listed stays unchanged.
        s.bass_pattern = row[groove];
        break;
      }
    for (const auto& row : ARP)
      if (s.arp_pattern == row[0]) {
        s.arp_pattern = row[groove];
        break;
      }
  }
  return s;
}

}  // namespace kavro_music::genres
