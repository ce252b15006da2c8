/*
 * Reads musical notation and turns it into numbers: key and mode names, chord symbols and melodies
 * in numbered notation. do_pc gives the pitch class of "do", which progression and parse_grid need
 * as do_ to place Roman numerals and scale digits. The chord bars from progression then serve
 * voice, which picks actual pitches for one chord, and fit_melody, which bends notes towards the
 * scale and the chord sounding under them. The functions share constant tables and keep no state
 * between calls. Text that cannot be read falls back to a default, is dropped, or leaves a
 * message, rather than raising an error.
 */
#include "kavro_music/theory.h"

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>

#include "text.h"

namespace kavro_music::theory {
namespace {

// tonic is a zero-based index into MAJOR, counted from "do": minor has 5, the sixth degree, so its
// home note is "la".
struct Mode {
  std::string_view name;
  std::uint32_t tonic;
  bool pentatonic;
};

// Scale degrees here count from 1, unlike the tonic index in MODES.
constexpr std::array<std::uint32_t, 7> SEVEN = {1, 2, 3, 4, 5, 6, 7};
constexpr std::array<std::uint32_t, 5> FIVE = {1, 2, 3, 5, 6};

constexpr std::array<Mode, 10> MODES = {{
    {"major", 0, false},
    {"minor", 5, false},
    {"dorian", 1, false},
    {"mixolydian", 4, false},
    {"lydian", 3, false},
    {"宫", 0, true},
    {"商", 1, true},
    {"角", 2, true},
    {"徵", 4, true},
    {"羽", 5, true},
}};

// Each target has to be spelled exactly as a name in MODES, and none may itself be an alias, since
// mode_of keeps comparing after it has replaced the text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> MODE_ALIASES = {{
    {"大调", "major"},
    {"小调", "minor"},
    {"自然小调", "minor"},
    {"宫调", "宫"},
    {"商调", "商"},
    {"角调", "角"},
    {"徵调", "徵"},
    {"羽调", "羽"},
    {"pentatonic", "宫"},
}};

constexpr std::array<std::pair<std::string_view, std::int32_t>, 17> NOTES = {{
    {"C", 0},
    {"D", 2},
    {"E", 4},
    {"F", 5},
    {"G", 7},
    {"A", 9},
    {"B", 11},
    {"C#", 1},
    {"Db", 1},
    {"D#", 3},
    {"Eb", 3},
    {"F#", 6},
    {"Gb", 6},
    {"G#", 8},
    {"Ab", 8},
    {"A#", 10},
    {"Bb", 10},
}};

constexpr std::int32_t Q_MAJ[] = {0, 4, 7};
constexpr std::int32_t Q_5[] = {0, 7};
constexpr std::int32_t Q_6[] = {0, 4, 7, 9};
constexpr std::int32_t Q_7[] = {0, 4, 7, 10};
constexpr std::int32_t Q_9[] = {0, 4, 7, 10, 14};
constexpr std::int32_t Q_M[] = {0, 3, 7};
constexpr std::int32_t Q_M6[] = {0, 3, 7, 9};
constexpr std::int32_t Q_M7[] = {0, 3, 7, 10};
constexpr std::int32_t Q_MAJ7[] = {0, 4, 7, 11};
constexpr std::int32_t Q_M9[] = {0, 3, 7, 10, 14};
constexpr std::int32_t Q_DIM[] = {0, 3, 6};
constexpr std::int32_t Q_MAJ9[] = {0, 4, 7, 11, 14};
constexpr std::int32_t Q_SUS2[] = {0, 2, 7};
constexpr std::int32_t Q_SUS4[] = {0, 5, 7};
constexpr std::int32_t Q_ADD9[] = {0, 4, 7, 14};
constexpr std::int32_t HALF_DIM[] = {0, 3, 6, 10};

const std::array<std::pair<std::string_view, Intervals>, 16> QUALITIES = {{
    {"", Q_MAJ},
    {"5", Q_5},
    {"6", Q_6},
    {"7", Q_7},
    {"9", Q_9},
    {"m", Q_M},
    {"m6", Q_M6},
    {"m7", Q_M7},
    {"M7", Q_MAJ7},
    {"m9", Q_M9},
    {"dim", Q_DIM},
    {"maj7", Q_MAJ7},
    {"maj9", Q_MAJ9},
    {"sus2", Q_SUS2},
    {"sus4", Q_SUS4},
    {"add9", Q_ADD9},
}};

// Accepts a letter chord such as "Bb7" or a Roman numeral such as "bVII", and uses do_ only for
// the numeral. An unknown suffix still yields a triad; nullopt means that no root could be read.
std::optional<Chord> read_symbol(std::string_view raw, std::int32_t do_) {
  auto sym = text::trim(raw);
  if (sym.empty()) return std::nullopt;
  if (std::string_view("ABCDEFG").find(sym[0]) != std::string_view::npos) {
    std::string_view root_text = sym.substr(0, 1);
    std::int32_t root = *note(root_text);
    // The two-character root is tried after the single letter and wins, so "Bb7" has root 10 and
    // suffix "7" instead of root 11 and suffix "b7".
    if (auto two = note(head(sym, 2))) {
      root_text = head(sym, 2);
      root = *two;
    }
    auto suffix = sym.substr(root_text.size());
    // A slash bass is dropped: "C/E" is read as plain C. Without a slash, find returns npos and
    // the suffix stays whole.
    suffix = suffix.substr(0, suffix.find('/'));
    if (auto q = qual(suffix)) return Chord{*q, root};
    // For suffixes missing from the table, a leading "m" means minor unless it begins "maj":
    // "Cm11" becomes a minor triad, "Cmaj13" a major one.
    bool minor =
        suffix.starts_with("m") && !(suffix.size() >= 3 && suffix.starts_with("maj"));
    return Chord{minor ? Intervals(Q_M) : Intervals(Q_MAJ), root};
  }
  std::int32_t acc = 0;
  if (sym[0] == 'b') {
    acc = -1;
    sym.remove_prefix(1);
  } else if (sym[0] == '#') {
    acc = 1;
    sym.remove_prefix(1);
  }
  std::size_t run = 0;
  while (run < sym.size() && std::string_view("ivIV").find(sym[run]) != std::string_view::npos)
    ++run;
  if (run == 0) return std::nullopt;
  std::string lower;
  bool all_lower = true;
  for (std::size_t i = 0; i < run; ++i) {
    char c = sym[i];
    if (c == 'I' || c == 'V') {
      all_lower = false;
      c = static_cast<char>(c + ('a' - 'A'));
    }
    lower.push_back(c);
  }
  static constexpr std::array<std::string_view, 7> NUMERALS = {"i", "ii", "iii", "iv",
                                                               "v", "vi", "vii"};
  std::size_t degree = 0;
  for (std::size_t d = 0; d < NUMERALS.size(); ++d)
    if (lower == NUMERALS[d]) degree = d + 1;
  // The whole run of letters has to be a numeral, so "IIII" is rejected and not read as "III" with
  // a suffix.
  if (degree == 0) return std::nullopt;
  // With do_ = 0, "bVII" gives 0 - 1 + 11 = 10.
  std::int32_t root = pc(do_ + acc + MAJOR[degree - 1]);
  auto suffix = sym.substr(run);
  suffix = suffix.substr(0, suffix.find('/'));
  if (suffix == "o" || suffix == "°" || suffix == "dim") return Chord{Q_DIM, root};
  if (suffix == "ø" || suffix == "m7b5") return Chord{HALF_DIM, root};
  // Lower case already says minor, so the "m" is added before the lookup: "ii7" is looked up as
  // "m7". Upper case uses the suffix unchanged.
  std::string quality = all_lower
                            ? (suffix == "maj7" ? std::string("m7") : fmt::format("m{}", suffix))
                            : std::string(suffix);
  if (auto q = qual(quality)) return Chord{*q, root};
  return Chord{all_lower ? Intervals(Q_M) : Intervals(Q_MAJ), root};
}

// Reads one jianpu cell: a degree with its pitch, a rest, or nothing.
enum class CellKind { Degree, Rest, Unknown };
struct Cell {
  CellKind kind = CellKind::Unknown;
  std::int32_t offset = 0;  // semitones above "do" at middle octave
};

// The order is fixed: accidental, digit, then octave marks. "#5,," gives 7 - 24 + 1 = -16. A
// middle dot is accepted without effect, and other trailing text makes the cell Unknown.
Cell read_cell(std::string_view c) {
  std::int32_t acc = 0;
  if (!c.empty() && (c[0] == '#' || c[0] == 'b')) {
    acc = c[0] == '#' ? 1 : -1;
    c.remove_prefix(1);
  }
  if (c.empty() || c[0] < '0' || c[0] > '7') return {};
  int digit = c[0] - '0';
  c.remove_prefix(1);
  std::int32_t octave = 0;
  while (!c.empty()) {
    if (c[0] == '\'') {
      octave += 12;
      c.remove_prefix(1);
    } else if (c[0] == ',') {
      octave -= 12;
      c.remove_prefix(1);
    } else if (c.starts_with("·")) {
      c.remove_prefix(std::string_view("·").size());
    } else {
      return {};
    }
  }
  if (digit == 0) return {CellKind::Rest, 0};
  return {CellKind::Degree, MAJOR[digit - 1] + octave + acc};
}

}  // namespace

std::string_view mode_of(std::string_view raw) {
  auto t = text::trim(raw);
  for (const auto& [alias, target] : MODE_ALIASES)
    if (t == alias) t = target;
  for (const auto& m : MODES)
    if (t == m.name) return m.name;
  return MODES[0].name;
}

// Compares with the exact names in MODES, so aliases have to pass through mode_of first; an
// unmatched name is treated like major.
ModeInfo mode_info(std::string_view mode) {
  for (const auto& m : MODES)
    if (mode == m.name)
      return {m.tonic, m.pentatonic ? std::span<const std::uint32_t>(FIVE) : SEVEN};
  return {0, SEVEN};
}

std::int32_t do_pc(std::string_view key, std::string_view mode) {
  auto k = text::trim(key);
  // "1=D" names "do" directly, so the mode plays no part; an unreadable note after the sign gives
  // 0.
  if (k.size() > 1 && k.starts_with("1=")) return note(text::trim(k.substr(2))).value_or(0);
  std::int32_t p = 0;
  if (auto two = note(head(k, 2)))
    p = *two;
  else if (auto one = note(head(k, 1)))
    p = *one;
  // The key names the tonic, so "do" lies below it by the mode's tonic degree: A minor gives 9 - 9
  // = 0, which is C.
  return pc(p - MAJOR[mode_info(mode).tonic]);
}

std::optional<std::int32_t> note(std::string_view t) {
  for (const auto& [name, value] : NOTES)
    if (t == name) return value;
  return std::nullopt;
}

std::string_view head(std::string_view t, std::size_t n) {
  return text::take_chars(t, n);
}

std::optional<Intervals> qual(std::string_view suffix) {
  for (const auto& [name, iv] : QUALITIES)
    if (suffix == name) return iv;
  return std::nullopt;
}

// White space and "|" both separate bars, while "-" separates chords within a bar. Unreadable
// symbols vanish, and a bar left without chords vanishes too, so bars after it move forward.
// Returned bars therefore hold at least one chord, which fit_melody needs.
std::optional<Bars> progression(std::string_view raw, std::int32_t do_, std::size_t n) {
  auto spaced = text::replace_all(raw, "|", " ");
  Bars read;
  for (auto piece : text::split_ws(spaced)) {
    std::vector<Chord> bar;
    for (auto sym : text::split(piece, "-"))
      if (auto c = read_symbol(sym, do_)) bar.push_back(*c);
    if (!bar.empty()) read.push_back(std::move(bar));
  }
  if (read.empty()) return std::nullopt;
  Bars out;
  out.reserve(n);
  // Repeats what was read to fill n bars: "I IV" over 6 bars alternates three times, and surplus
  // bars are cut.
  for (std::size_t i = 0; i < n; ++i) out.push_back(read[i % read.size()]);
  return out;
}

// Tries each inversion at each octave that fits and keeps the cheapest. root must be a pitch
// class, and iv must not be empty because cand.front() is read. Intervals beyond the fourth are
// left out, so a "9" chord loses its 14.
std::vector<std::int32_t> voice(std::int32_t root, Intervals iv,
                                const std::vector<std::int32_t>* prev, std::int32_t low,
                                std::int32_t high) {
  const std::size_t k = std::min<std::size_t>(iv.size(), 4);
  std::vector<std::int32_t> best;
  bool found = false;
  double best_cost = 0;
  const bool led = prev != nullptr && !prev->empty();
  const double centre = (low + high) * 0.5;
  std::vector<std::int32_t> notes(k), cand(k);
  for (std::int32_t b = low - 12; b <= high - 1; ++b) {
    if (pc(b) != root) continue;
    for (std::size_t i = 0; i < k; ++i) notes[i] = b + iv[i];
    std::sort(notes.begin(), notes.end());
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < k; ++i)
        cand[i] = i + j < k ? notes[i + j] : notes[i + j - k] + 12;
      // Chords wider than an octave need this second sort: for 0 4 7 14, raising the lowest note
      // gives 4 7 14 12.
      std::sort(cand.begin(), cand.end());
      if (cand.front() < low || cand.back() > high + 4) continue;
      double cost = 0;
      // After an earlier chord, the cost is the summed distance from each new note to its nearest
      // old one, which favours small movements. Without one, it is the distance of the average
      // pitch from the middle of the range.
      if (led) {
        for (auto n : cand) {
          std::int32_t d = -1;
          for (auto p : *prev) {
            auto dist = std::abs(n - p);
            if (d < 0 || dist < d) d = dist;
          }
          cost += d;
        }
      } else {
        double sum = 0;
        for (auto n : cand) sum += n;
        cost = std::abs(sum / static_cast<double>(k) - centre);
      }
      // The strict comparison lets the earlier candidate win a tie, and candidates run from low
      // roots upwards.
      if (!found || cost < best_cost) {
        found = true;
        best_cost = cost;
        best = cand;
      }
    }
  }
  if (found) return best;
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(60 + root + iv[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// A bar lasts 4 beats, so with 8 cells each is worth 0.5, and "1 - - - 5 - - -" gives two notes of
// 2 beats. Blank pieces between bar lines are not counted as bars.
Grid parse_grid(std::string_view text_in, std::int32_t do_, std::uint32_t cells_per_bar) {
  Grid out;
  if (cells_per_bar == 0) return out;
  const double cell = 4.0 / cells_per_bar;
  struct Open {
    double start = 0;
    std::int32_t pitch = 0;
    double len = 0;
  };
  // Every bar is split and brought to its cell count (with its message)
  // before any cell is read, so the cell-count messages come first.
  std::vector<std::vector<std::string_view>> bars;
  for (auto piece : text::split(text_in, "|")) {
    if (text::trim(piece).empty()) continue;
    auto cells = text::split_ws(piece);
    if (cells.size() != cells_per_bar) {
      out.messages.push_back(fmt::format("第 {} 小节 {} 格", bars.size() + 1, cells.size()));
      // Surplus cells are cut and missing ones filled with "-", which lengthens the sounding note
      // instead of adding a rest.
      cells.resize(cells_per_bar, "-");
    }
    bars.push_back(std::move(cells));
  }
  Open open;
  bool is_open = false;
  for (std::size_t bar_no = 0; bar_no < bars.size(); ++bar_no) {
    const auto& cells = bars[bar_no];
    for (std::size_t i = 0; i < cells.size(); ++i) {
      auto raw = text::replace_all(cells[i], "’", "'");
      // An open note survives the end of a bar, so a bar that starts with "-" continues the
      // previous one. After a rest or an unreadable cell, "-" has nothing to extend.
      if (raw == "-") {
        if (is_open) open.len += cell;
        continue;
      }
      if (is_open) out.notes.push_back({open.start, open.pitch, open.len});
      is_open = false;
      auto c = read_cell(raw);
      if (c.kind == CellKind::Degree) {
        open = Open{static_cast<double>(bar_no) * 4 + static_cast<double>(i) * cell,
                    60 + do_ + c.offset, cell};
        is_open = true;
      } else if (c.kind == CellKind::Unknown) {
        out.messages.push_back(fmt::format("认不出「{}」", raw));
      }
    }
  }
  if (is_open) out.notes.push_back({open.start, open.pitch, open.len});
  return out;
}

// Corrects pitches only; start and length pass through. chord_bars must not be empty, as its size
// is used as a divisor, and it repeats when the melody is longer.
Fitted fit_melody(const std::vector<Note>& notes, const Bars& chord_bars, const ScaleSet& scale) {
  Fitted out;
  out.notes.reserve(notes.size());
  for (const auto& n : notes) {
    auto bar = static_cast<std::int64_t>(std::floor(n.t / 4));
    const auto& chords =
        chord_bars[static_cast<std::size_t>(((bar % static_cast<std::int64_t>(chord_bars.size())) +
                                             static_cast<std::int64_t>(chord_bars.size())) %
                                            static_cast<std::int64_t>(chord_bars.size()))];
    double x = n.t - 4.0 * static_cast<double>(bar);
    auto k = chords.size();
    // The chords share the bar equally: with three, x = 1.5 gives floor(1.5 / 1.333) = 1, the
    // second. The cap keeps a rounded quotient inside the list.
    auto idx = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(0.0, std::floor(x / (4.0 / k)))), k - 1);
    std::array<bool, 12> tones{};
    for (auto i : chords[idx].intervals) tones[pc(chords[idx].root + i)] = true;
    auto p = n.pitch;
    auto a = p;
    if (!scale[pc(p)]) {
      std::int64_t best_cost = -1;
      // The 1000 puts scale notes ahead of others at any distance tried here. The lower neighbour
      // comes first, so it wins when both sides are equally near.
      for (auto cand : {p - 1, p + 1, p - 2, p + 2}) {
        std::int64_t cost = (scale[pc(cand)] ? 0 : 1000) + std::abs(cand - p);
        if (best_cost < 0 || cost < best_cost) {
          best_cost = cost;
          a = cand;
        }
      }
    }
    double on_beat = std::fmod(x, 2.0);
    if (on_beat < 0) on_beat += 2.0;
    // Only notes of at least one beat that start on the first or third beat of the bar must belong
    // to the chord; shorter or off-beat ones may stay as passing notes.
    if (n.dur >= 1 && on_beat < 1e-6 && !tones[pc(a)]) {
      std::int64_t best_cost = -1;
      auto base = a;
      for (auto cand = base - 4; cand <= base + 4; ++cand) {
        // Being a chord tone outweighs being in the scale, and both outweigh distance, which is
        // measured from the original pitch. G over an F chord has F and A equally near, and the
        // rising loop settles on F.
        std::int64_t cost =
            (tones[pc(cand)] ? 0 : 1000000) + (scale[pc(cand)] ? 0 : 1000) + std::abs(cand - p);
        if (best_cost < 0 || cost < best_cost) {
          best_cost = cost;
          a = cand;
        }
      }
    }
    if (a != p) ++out.changed;
    out.notes.push_back({n.t, a, n.dur});
  }
  return out;
}

}  // namespace kavro_music::theory
