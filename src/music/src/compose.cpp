/*
 * Composes a score from a JSON request, a seed and a length in seconds. A single Composer object
 * does the work: it first fixes the plan (genre, key, tempo, section lengths, instruments,
 * chords), then writes the parts section by section, then the joins between sections and the
 * ending. Its stages share one event list and one random generator, so their order decides both
 * which data is ready and which random numbers each stage gets. Notes are written in the base key;
 * key changes, doublings and mutes are applied to the whole event list at the end.
 */
#include "kavro_music/compose.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "kavro_music/genres.h"
#include "kavro_music/py.h"
#include "text.h"

namespace kavro_embedded {
std::string_view music_instruments();
}

namespace kavro_music::compose {

using score::Event;
using theory::Chord;
using theory::Note;

// ============================================================ random stream

std::uint64_t Rng::next() {
  // The state moves by a fixed odd constant, wrapping modulo 2^64, and the output is a mix of a
  // copy. The mixed value is never stored back, so the stream depends only on the seed and the
  // number of calls made so far.
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {
// Takes the upper half of the 128-bit product, which maps x from the full 64-bit range onto 0..n-1
// without a division. With n = 3, an x of 2^63 gives 1; n = 0 gives 0.
std::uint64_t high_mul(std::uint64_t x, std::uint64_t n) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}
}  // namespace

// Uses exactly one draw whatever n is, so the stream stays in step when only the size of a list
// changes.
std::uint64_t Rng::below(std::uint64_t n) {
  return high_mul(next(), n);
}

// Keeps the top 53 bits, as many as a double's significand holds, so the conversion is exact and
// the result lies in [0, 1) and never reaches 1.
double Rng::uniform() {
  return static_cast<double>(next() >> 11) * 0x1p-53;
}

// ============================================================ transitions

const std::array<Transition, 21> TRANSITIONS = {{
    {"鼓加花", 1, "beat"},  {"军鼓加速", 2, "bar"},   {"反向镲", 2, "beat"},
    {"留白", 1, "beat"},    {"抽鼓", 4, "beat"},      {"弱起", 1, "beat"},
    {"滤波扫频", 2, "bar"}, {"去低频", 2, "bar"},     {"白噪声上扬", 1, "bar"},
    {"音高上扬", 2, "bar"}, {"磁带停止", 1, "beat"},  {"上行低音", 1, "bar"},
    {"升调", 1, "semi"},    {"定音鼓滚奏", 1, "bar"}, {"弦乐渐强", 2, "bar"},
    {"冲击", 0, "beat"},    {"铜管", 0, "beat"},      {"刮奏", 1, "beat"},
    {"锣鼓催场", 1, "bar"}, {"下落", 1, "bar"},       {"镲", 0, "beat"},
}};

namespace {
// Read by position: entry i belongs to TRANSITIONS[i], so inserting or moving a row there needs
// the same change here. The second row, 军鼓加速, has tier 3 and the third, 反向镲, tier 1.
// Composer::transitions matches these values against the size of an energy rise.
constexpr std::array<std::uint32_t, 21> TIERS = {1, 3, 1, 2, 1, 1, 2, 3, 3, 3, 3,
                                                 1, 3, 3, 2, 3, 3, 1, 3, 2, 1};

// Reads a decimal floating-point number (an optional sign, digits with an
// optional fraction and exponent, or inf / infinity / nan); the whole text
// must be the number.
std::optional<double> parse_decimal(std::string_view t) {
  // Returns none for an empty text before body[0] is read below.
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand. A second
  // sign after it is refused, or "+-5" would be read as -5.
  if (body[0] == '+') {
    body.remove_prefix(1);
    if (body.empty() || body[0] == '-' || body[0] == '+') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Checked before the error code: an out-of-range number still reports where its text ended, so
  // "1e999x" is refused here while "1e999" goes on to the range case.
  if (ptr != body.data() + body.size()) return std::nullopt;
  // from_chars leaves v untouched when the value is out of range, so the result is chosen from the
  // text: a minus after the exponent letter means too small. "1e-999" gives 0 and "-1e999" gives
  // minus infinity.
  if (ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero.
    bool neg = body[0] == '-';
    auto e = body.find_first_of("eE");
    bool tiny =
        e != std::string_view::npos && body.substr(e + 1).find('-') != std::string_view::npos;
    return tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  if (ec != std::errc()) return std::nullopt;
  // nan(...) forms are not decimal numbers.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  return v;
}
}  // namespace

// The pointer refers to the static table and stays valid for the whole program; an unknown name
// gives null. The match is exact, so callers trim the name first.
const Transition* transition(std::string_view name) {
  for (const auto& t : TRANSITIONS)
    if (t.name == name) return &t;
  return nullptr;
}

// Finds the row by name and answers with the number at the same index in TIERS; none for an
// unknown name.
std::optional<std::uint32_t> tier(std::string_view name) {
  for (std::size_t i = 0; i < TRANSITIONS.size(); ++i)
    if (TRANSITIONS[i].name == name) return TIERS[i];
  return std::nullopt;
}

// Reads "name" or "name:length", with the wide colon accepted as well. The length is in the unit
// of the table row and is held to 0..8, so "军鼓加速:3" means three bars and "军鼓加速:20" eight. A
// missing or unreadable length keeps the row's own, NaN becomes 0, and an unknown name gives none.
std::optional<Tr> parse_tr(const Json& item) {
  auto t = text::replace_all(py::repr(item, false), "：", ":");
  // The name and length views point into t, so t has to outlive them; the result copies the name
  // from the table row instead.
  auto trimmed = text::trim(t);
  std::string_view name = trimmed, length_text;
  bool has_length = false;
  if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    name = text::trim(trimmed.substr(0, colon));
    length_text = text::trim(trimmed.substr(colon + 1));
    has_length = true;
  }
  const Transition* row = transition(name);
  if (row == nullptr) return std::nullopt;
  double length = row->length;
  if (has_length && !length_text.empty()) {
    if (auto v = parse_decimal(length_text))
      length = std::isnan(*v) ? 0.0 : std::clamp(*v, 0.0, 8.0);
  }
  return Tr{std::string(row->name), length};
}

// ============================================================ drums

const std::array<std::string_view, 23> DRUMS = {
    "kick",       "snare",    "clap",   "hat",    "ohat",         "ride",
    "shaker",     "perc",     "tom",    "cymbal", "china_cymbal", "china_smallgong",
    "china_gong", "triangle", "sleigh", "claves", "conga",        "bongo",
    "cowbell",    "frame",    "chimes", "bells",  "tambourine",
};

// Tells three cases apart: a word for one particular drum, a general word for drums or percussion
// that names none, and no match at all. assign_parts skips the general words silently and goes on
// to try unmatched ones as instruments.
DrumName drum_name(std::string_view w) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> WORDS = {{
      {"三角铁", "triangle"},
      {"雪橇铃", "sleigh"},
      {"康加鼓", "conga"},
      {"邦戈鼓", "bongo"},
      {"沙锤", "shaker"},
      {"铃鼓", "tambourine"},
      {"牛铃", "cowbell"},
      {"风铃", "chimes"},
      {"手鼓", "frame"},
  }};
  for (const auto& [word, name] : WORDS)
    if (w == word) return {DrumWord::named, name};
  if (w == "鼓" || w == "架子鼓" || w == "定音鼓" || w == "打击乐") return {DrumWord::general, {}};
  return {};
}

// The default pattern of a percussion sound that was asked for by name only. A "|" starts a new
// bar and the drum writer cycles through the bars, so the cymbal sounds every second bar and the
// china_gong every fourth. Drums without a row, such as the kick, give none.
std::optional<std::string_view> extra_drum(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> PATTERNS = {{
      {"perc", "..x...x...x...x."},
      {"bongo", "..x...x...x...x."},
      {"china_smallgong", "..x...x...x...x."},
      {"conga", "x..x..x...x.x..."},
      {"claves", "x..x..x...x.x..."},
      {"frame", "x..x..x.x..x..x."},
      {"shaker", "x.x.x.x.x.x.x.x."},
      {"sleigh", "x.x.x.x.x.x.x.x."},
      {"chimes", "x..............."},
      {"cowbell", "x...x...x...x..."},
      {"triangle", "x.......x......."},
      {"tambourine", "....x.......x..."},
      {"china_cymbal", "....x.......x..."},
      {"cymbal", "x...............|................"},
      {"china_gong", "x...............|................|................|................"},
  }};
  for (const auto& [drum, pattern] : PATTERNS)
    if (name == drum) return pattern;
  return std::nullopt;
}

// Brings one bar of drum text to 16 cells. Four characters are read as beats and eight as half
// beats, each followed by rests: "xx.x" becomes "x...x.......x...". Other lengths are cut or
// filled with rests at the end, and an empty text gives 16 rests.
std::u32string grid16(std::string_view bar) {
  const std::u32string chars = text::decode(bar);
  std::u32string out;
  if (chars.size() == 4 || chars.size() == 8) {
    std::size_t pad = chars.size() == 4 ? 3 : 1;
    for (auto c : chars) {
      out.push_back(c);
      out.append(pad, U'.');
    }
    return out;
  }
  out = chars.substr(0, 16);
  out.resize(16, U'.');
  return out;
}

// ============================================================ plan records

Sec new_sec(std::string label, Json value, std::uint64_t bars, std::int32_t energy) {
  // The kind comes from an exact match of the label, with "verse" for the rest. It is worked out
  // before the label is moved into the record, since label is empty or unspecified afterwards.
  Sec s;
  if (label == "前奏" || label == "引子")
    s.kind = "intro";
  else if (label == "铺垫" || label == "导歌" || label == "预副歌")
    s.kind = "build";
  else if (label == "副歌" || label == "高潮")
    s.kind = "chorus";
  else if (label == "间奏" || label == "桥段")
    s.kind = "break";
  else if (label == "尾声" || label == "结尾")
    s.kind = "outro";
  else
    s.kind = "verse";
  s.label = std::move(label);
  s.value = std::move(value);
  s.bars = bars;
  s.energy = energy;
  return s;
}

Event& Sc::add(std::string_view part, std::string_view instrument, bool pitched, double time,
               double pitch, double duration, double velocity) {
  // Without `pitched` the event's pitch stays absent and the pitch argument is ignored. This
  // matters later: finish moves only events that have a pitch when it applies key changes.
  Event e;
  if (pitched) e.pitch = pitch;
  e.part = std::string(part);
  e.instrument = std::string(instrument);
  e.time = time;
  e.duration = duration;
  e.velocity = velocity;
  events.push_back(std::move(e));
  // The reference points into the event vector, so it holds only until the next event is added;
  // set extra fields such as tune at once.
  return events.back();
}

Event& Sc::keep(std::string_view part, std::string_view instrument, bool pitched, double time,
                double pitch, double duration, double velocity) {
  auto& e = add(part, instrument, pitched, time, pitch, duration, velocity);
  // Marks the event to survive the mutes. Transitions use this for fills that sound inside the
  // very stretch they silence.
  e.keep = true;
  return e;
}

void Sc::add_auto(std::string_view name, Json params, double start, double end) {
  autos.push_back({std::string(name), std::move(params), start, end});
}

void oset(std::vector<std::pair<std::string, std::string>>& list, std::string_view name,
          std::string value) {
  // Replaces a value in place and appends only new names, so the list keeps its first order. Drum
  // events are written in that order.
  for (auto& [n, v] : list)
    if (n == name) {
      v = std::move(value);
      return;
    }
  list.emplace_back(std::string(name), std::move(value));
}

// ============================================================ melody references

namespace {
constexpr std::string_view REF_ASCII = "同:";
constexpr std::string_view REF_WIDE = "同：";

// Gives null both for a value that is not an object and for a missing name, so callers can chain
// lookups with one null test.
const Json* member(const Json& v, std::string_view name) {
  return v.is_object() ? v.find(name) : nullptr;
}
}  // namespace

// Reads melody text as a grid of eight cells a bar, or follows a reference of the form "同:label"
// to the melody of another section. "同:主歌 高八度" takes the notes of 主歌 and raises them by 12
// semitones; the shifts of nested references add up.
std::vector<Note> mel_of(std::string_view raw, std::uint32_t depth, const MelodySources& sources,
                         Sc& sc) {
  auto t = text::trim(raw);
  std::string_view after;
  bool is_ref = false;
  // References are followed at depths 0 to 2 only. At depth 3 the text is read as a plain grid,
  // which ends the recursion when sections refer to each other or to themselves.
  if (depth != 3) {
    if (t.starts_with(REF_ASCII)) {
      after = t.substr(REF_ASCII.size());
      is_ref = true;
    } else if (t.starts_with(REF_WIDE)) {
      after = t.substr(REF_WIDE.size());
      is_ref = true;
    }
  }
  if (is_ref && !after.empty()) {
    auto rest = text::trim_start(after);
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto [c, n] = text::decode_at(rest, end);
      if (text::is_space(c)) break;
      end += n;
    }
    auto name = rest.substr(0, end);
    if (!name.empty()) {
      auto tail = text::trim_start(rest.substr(end));
      std::int32_t shift = 0;
      if (tail.starts_with("高八度"))
        shift = 12;
      else if (tail.starts_with("低八度"))
        shift = -12;
      for (const auto& [label, value] : sources) {
        // The first section with this label decides. If it has no melody, the search stops and a
        // warning follows, even when a later section with the same label has one.
        if (label != name) continue;
        const Json* melody = member(value, "melody");
        if (melody != nullptr && py::truthy(*melody)) {
          auto notes = mel_of(py::repr(*melody), depth + 1, sources, sc);
          for (auto& n : notes) n.pitch += shift;
          return notes;
        }
        break;
      }
      sc.warnings.push_back(fmt::format("「{}」引用的段没有旋律", name));
      return {};
    }
  }
  auto grid = theory::parse_grid(t, sc.key, 8);
  // Messages from the grid reader are kept only for text that was itself passed in at the top
  // level, not for text reached through a reference; otherwise one grid's messages would appear
  // again for each section that refers to it.
  if (depth == 0)
    for (auto& m : grid.messages) sc.notes.push_back(std::move(m));
  return std::move(grid.notes);
}

// ============================================================ analysis

Json Analysis::to_json() const {
  Json chords = Json::array();
  // Each chord becomes a three-element list of pitch classes, start beat and root. The order is
  // positional, so readers of the JSON depend on it.
  for (const auto& [pcs, time, root] : chord_at) {
    Json list = Json::array();
    for (auto p : pcs) list.push_back(p);
    chords.push_back(Json::array({std::move(list), time, root}));
  }
  Json sec_list = Json::array();
  for (const auto& s : secs) {
    Json trs = Json::array();
    for (const auto& t : s.trs) trs.push_back(t);
    sec_list.push_back(Json::object({{"name", s.name},
                                     {"kind", s.kind},
                                     {"b0", s.b0},
                                     {"energy", s.energy},
                                     {"trs", std::move(trs)}}));
  }
  Json melodies = Json::object();
  for (const auto& [label, notes] : parsed) {
    Json list = Json::array();
    for (const auto& n : notes) list.push_back(Json::array({n.t, n.pitch, n.dur}));
    melodies[label] = std::move(list);
  }
  return Json::object({{"chord_at", std::move(chords)},
                       {"secs", std::move(sec_list)},
                       {"parsed", std::move(melodies)},
                       {"texture", texture ? Json(*texture) : Json()}});
}

// ============================================================ the composer

namespace {

using Json = kavro_base::json::Value;
using DrumSet = std::vector<std::pair<std::string, std::string>>;

constexpr std::array<std::string_view, 9> ARP_GENRES = {"trap",        "8bit",     "童话",
                                                        "future bass", "电子流行", "科技企业",
                                                        "氛围冥想",    "电影史诗", "管弦史诗"};
constexpr std::array<std::string_view, 5> ELECTRONIC = {"trap", "8bit", "future bass", "电子流行",
                                                        "科技企业"};
constexpr std::array<std::string_view, 7> ENDINGS = {"渐慢",   "硬收",     "淡出",    "混响尾音",
                                                     "一锤锣", "冲击收尾", "磁带停止"};
constexpr std::array<std::string_view, 7> KEYS = {"C", "D", "F", "G", "A", "Bb", "Eb"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Rounds ties to the even neighbour, where std::round goes away from zero. For 2.5 the second step
// computes 2 * round(1.25) = 2, and for 3.5 it computes 2 * round(1.75) = 4.
double round_half_even(double x) {
  double r = std::round(x);
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

// Converts a finite double to an integer without overflow.
std::int64_t to_int(double x) {
  if (std::isnan(x)) return 0;
  // The limit of 9.0e18 lies just inside the signed 64-bit range (about 9.22e18); casting a double
  // beyond that range is undefined behaviour. Infinities are clamped as well.
  return static_cast<std::int64_t>(std::clamp(x, -9.0e18, 9.0e18));
}

// A request number: a number, a boolean (1 or 0) or a numeric text.
enum class NumKind { absent, number, bad_text };
struct Num {
  NumKind kind = NumKind::absent;
  double value = 0;
};

// Keeps text that is no number apart from a missing value, so that int_field can give each its own
// fallback. Null, lists and objects count as absent.
Num read_num(const Json* v) {
  if (v == nullptr) return {};
  if (v->is_bool()) return {NumKind::number, *v->as_bool() ? 1.0 : 0.0};
  if (v->is_number()) return {NumKind::number, *v->as_f64()};
  if (v->is_string()) {
    if (auto d = parse_decimal(text::trim(*v->as_string()))) return {NumKind::number, *d};
    return {NumKind::bad_text, 0};
  }
  return {};
}

// Clamped and truncated integer of a request number; NaN gives the low end.
std::int64_t int_field(const Json* v, double lo, double hi, std::int64_t fallback_bad,
                       std::int64_t fallback) {
  auto n = read_num(v);
  if (n.kind == NumKind::bad_text) return fallback_bad;
  if (n.kind == NumKind::absent) return fallback;
  if (std::isnan(n.value)) return static_cast<std::int64_t>(lo);
  // Clamps before truncating, so the cast is always in range: with limits 1 and 32, a value of 100
  // gives 32 and 2.9 gives 2.
  return static_cast<std::int64_t>(std::trunc(std::clamp(n.value, lo, hi)));
}

// The items of a list, the keys of an object, or the characters of a text.
std::vector<Json> items_of(const Json* v) {
  std::vector<Json> out;
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const auto& e : *v->as_array()) out.push_back(e);
  } else if (v->is_object()) {
    for (const auto& m : *v->as_object()) out.emplace_back(m.name);
  } else if (v->is_string()) {
    const auto& s = *v->as_string();
    for (std::size_t i = 0; i < s.size();) {
      const auto [c, n] = text::decode_at(s, i);
      out.emplace_back(s.substr(i, n));
      // Advances by the byte length of the decoded character, so a multi-byte character stays one
      // item.
      i += n;
    }
  }
  return out;
}

// The instrument alias table, read once from the embedded data file.
const std::vector<std::pair<std::string, std::string>>& instrument_aliases() {
  // A function-local static is built on the first call and kept for the program's life, so the
  // views that instrument_alias hands out stay valid.
  static const auto table = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto raw : text::split(kavro_embedded::music_instruments(), "\n")) {
      auto line = text::trim(raw);
      if (line.empty() || line[0] == '#' || line[0] == '\0') continue;
      // The separator is an equals sign with a space on each side; a line without it is skipped.
      // Only the first one splits, so the name on the right may contain another.
      auto eq = line.find(" = ");
      if (eq == std::string_view::npos) continue;
      out.emplace_back(std::string(text::trim(line.substr(0, eq))),
                       std::string(text::trim(line.substr(eq + 3))));
    }
    return out;
  }();
  return table;
}

// The first matching row wins, and an empty view means the name is unknown. The match is exact.
std::string_view instrument_alias(std::string_view name) {
  for (const auto& [alias, inst] : instrument_aliases())
    if (name == alias) return inst;
  return {};
}

// The parts an instrument may take, best first. assign_parts tries them in this order, and uses
// the first one for doubling when all are taken. Every list keeps at least one entry after "arp"
// is erased, which assign_parts relies on when it calls front().
std::vector<std::string_view> preference(std::string_view inst) {
  static constexpr std::array<std::string_view, 8> COMP_FIRST = {
      "piano", "pipa", "harp", "guitar", "epiano", "guzheng", "ukulele", "harpsichord"};
  static constexpr std::array<std::string_view, 9> ARP_FIRST = {
      "pluck",     "bell",       "marimba",    "celesta",      "music_box",
      "xylophone", "vibraphone", "steel_drum", "tubular_bells"};
  static constexpr std::array<std::string_view, 5> PAD_FIRST = {"choir", "organ", "strings",
                                                                "warm_pad", "supersaw"};
  if (one_of(COMP_FIRST, inst)) return {"comp", "arp", "counter"};
  if (one_of(ARP_FIRST, inst)) return {"arp", "counter", "comp"};
  if (one_of(PAD_FIRST, inst)) return {"pad", "counter", "comp"};
  return {"counter", "pad"};
}

// Arpeggio pattern families: chord-tone indexes (or semitone offsets), -1 a rest.
using Pattern = std::vector<int>;
const std::vector<Pattern>& family_of(std::string_view name) {
  static const std::vector<Pattern> PLAIN = {
      {0, 1, 2, 3},
      {3, 2, 1, 0},
      {0, 2, 1, 3},
      {0, 1, 2, 1},
      {0, 2, 3, 2},
      {0, -1, 2, 1},
      {0, 3, -1, 2},
      {1, 0, 2, 0},
      {0, 1, -1, 3, 2, -1, 1, -1},
      {0, 2, 1, 2, 3, 2, 1, 2},
      {0, -1, -1, 2, -1, 3, -1, 1},
      {3, 1, 2, 0},
      {0, 2, -1, 2, 1, -1, 3, -1},
  };
  static const std::vector<Pattern> SIXTEENTHS = {
      {0, 1, 2, 3},
      {0, 1, 2, 3, 2, 1},
      {3, 2, 1, 0},
      {0, 2, 1, 3},
      {0, 0, 2, 1},
      {0, 1, 3, 1, 2, 1, 3, 1},
      {0, -1, 1, 2, -1, 3, 2, 1},
      {0, 2, 3, 2, 1, 2, 3, 2},
      {3, -1, 2, -1, 1, 2, 0, -1},
      {0, 1, 0, 2, 0, 3, 0, 2},
  };
  static const std::vector<Pattern> OSTINATO = {
      {0, 0, 7, 0}, {0, 7, 12, 7}, {0, 0, 12, 7}, {0, 12, 0, 7}, {0, 0, 5, 7},
  };
  // Has to come before the suffix test, because this name ends in "16" too. Its patterns are
  // semitone offsets, while the other two families hold chord-tone indexes, so mixing them up
  // would play wrong notes.
  if (name == "ostinato16") return OSTINATO;
  if (text::char_count(name) < 2 || !name.ends_with("16")) return PLAIN;
  return SIXTEENTHS;
}

// Holds all state of one composition and is meant for a single call of run, since the stages
// append to the same lists. It keeps a reference to the request, which must outlive it.
class Composer {
 public:
  Composer(const Json& request, std::uint64_t seed, double secs) : req_(request), secs_(secs) {
    sc_.rng = Rng(seed);
  }
  score::Score run();

 private:
  const Json* get(std::string_view key) const { return member(req_, key); }
  std::uint32_t tier_of(std::string_view part) const;
  bool plays(const Sec& s, std::string_view part) const;
  std::string part_instrument(std::string_view part) const {
    auto it = sc_.parts.find(std::string(part));
    return it == sc_.parts.end() ? std::string() : it->second;
  }
  std::vector<std::int32_t> scale_between(std::int32_t lo, std::int32_t hi) const {
    std::vector<std::int32_t> out;
    for (auto p = lo; p <= hi; ++p)
      if (scale_[theory::pc(p)]) out.push_back(p);
    return out;
  }

  void plan();
  void read_sections();
  void stretch(std::int64_t target);
  void assign_parts();
  void harmony();
  void melody_prepass();
  void arp_draws();
  void chord_parts(Sec& s);
  void section_bass(Sec& s);
  void drums(Sec& s);
  void lead_line(Sec& s);
  void counter_line(Sec& s);
  void transitions();
  void play(std::size_t i, const Tr& item);
  void finish(score::Score& out);

  const Json& req_;
  double secs_;
  Sc sc_;
  const genres::Genre* genre_ = nullptr;
  genres::Style style_;
  std::uint32_t groove_ = 0;
  double bpm_ = 0;
  std::string ending_;
  std::string mood_;
  std::vector<Sec> secs_list_;
  // Parts given to requested instruments, in order of assignment. The first instrument of a list
  // plays the part; finish adds the others as quieter copies. Being listed here also lowers the
  // part's tier.
  std::vector<std::pair<std::string, std::vector<std::string>>> assigned_;
  std::vector<std::string> extra_perc_;
  theory::ScaleSet scale_{};
  MelodySources sources_;
  // Whole octaves, in semitones, added to every written lead melody. melody_prepass sets it once
  // from all sections together, so their relative heights are kept.
  std::int32_t shift_ = 0;
  Pattern arp_a_, arp_b_;
  std::string arp_name_;
  // The last accompaniment voicing, carried from chord to chord and across section borders so that
  // the voices move smoothly. Sections therefore have to be written in playing order.
  std::vector<std::int32_t> prev_voicing_;
  bool have_prev_ = false;
};

// The lowest section energy at which a part plays. Parts the genre does not list get 9, above the
// highest energy a section can have, which is 5.
std::uint32_t Composer::tier_of(std::string_view part) const {
  std::uint32_t t = 9;
  for (const auto& [name, value] : genre_->part_tiers)
    if (name == part) {
      t = value;
      break;
    }
  for (const auto& [name, list] : assigned_)
    if (name == part) {
      std::int32_t highest = 0;
      for (const auto& s : secs_list_) highest = std::max(highest, s.energy);
      // A requested instrument must be heard somewhere, so its part's tier drops to the highest
      // energy in the piece. With a tier of 5 and sections reaching only 4, the part would
      // otherwise stay silent; here it plays in the sections at 4.
      if (highest >= 0 && static_cast<std::uint32_t>(highest) < t)
        t = static_cast<std::uint32_t>(highest);
      break;
    }
  return t;
}

bool Composer::plays(const Sec& s, std::string_view part) const {
  const Json* layers = member(s.value, "layers");
  // A "layers" list replaces the energy rule completely: only parts named in it play, and an empty
  // list silences all parts that ask this method.
  if (layers != nullptr && layers->is_array()) {
    for (const auto& e : *layers->as_array())
      if (e.is_string() && *e.as_string() == part) return true;
    return false;
  }
  return s.energy >= 0 && static_cast<std::uint32_t>(s.energy) >= tier_of(part);
}

void Composer::read_sections() {
  const Json* list = get("sections");
  if (list != nullptr && list->is_array()) {
    for (const auto& v : *list->as_array()) {
      if (!v.is_object()) continue;
      std::string label;
      // "type" is preferred over "name"; the first one with a non-empty value becomes the label.
      for (auto key : {"type", "name"}) {
        const Json* l = member(v, key);
        if (l != nullptr && py::truthy(*l)) {
          label = py::repr(*l);
          break;
        }
      }
      if (label.empty()) label = "主歌";
      auto bars = int_field(member(v, "bars"), 1, 32, 4, 4);
      // Energy is 3 when it is missing or unreadable, otherwise rounded into 1..5, with NaN giving
      // 1. The limits matter to tier_of, which counts on 9 being out of reach.
      std::int32_t energy = 3;
      auto n = read_num(member(v, "energy"));
      if (n.kind == NumKind::number)
        energy = std::isnan(n.value)
                     ? 1
                     : static_cast<std::int32_t>(round_half_even(std::clamp(n.value, 1.0, 5.0)));
      secs_list_.push_back(new_sec(std::move(label), v, static_cast<std::uint64_t>(bars), energy));
    }
  }
  // Also reached when the list held no objects. The stages after this one use front() and back()
  // of the section list, so it must never be empty.
  if (secs_list_.empty()) {
    secs_list_.push_back(new_sec("前奏", Json::object(), 2, 2));
    secs_list_.push_back(new_sec("主歌", Json::object(), 4, 3));
    secs_list_.push_back(new_sec("副歌", Json::object(), 4, 5));
    secs_list_.push_back(new_sec("尾声", Json::object(), 2, 2));
  }
}

// Brings the sum of bars to the target: scales each section, then corrects the rounding error bar
// by bar. The default 2, 4, 4, 2 with target 15 scales to 2, 5, 5, 2 (2.5 rounds to the even 2),
// which is 14; the missing bar goes to the section with the most energy, giving 2, 5, 6, 2.
void Composer::stretch(std::int64_t target) {
  auto sum = [&] {
    std::int64_t s = 0;
    for (const auto& sec : secs_list_) s += static_cast<std::int64_t>(sec.bars);
    return s;
  };
  std::int64_t total = sum();
  if (total == target) return;
  if (std::llabs(total - target) >= 2)
    sc_.warnings.push_back(fmt::format("段落共 {} 小节，按时长要 {} 小节，已伸缩", total, target));
  for (auto& s : secs_list_) {
    double scaled = round_half_even(static_cast<double>(target) * static_cast<double>(s.bars) /
                                    static_cast<double>(total));
    // Every section keeps at least one bar. With many sections and a small target, the sum can
    // therefore exceed the target here and is reduced below.
    s.bars = static_cast<std::uint64_t>(std::max<std::int64_t>(1, to_int(scaled)));
  }
  std::vector<std::size_t> order(secs_list_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return secs_list_[a].energy > secs_list_[b].energy;
  });
  total = sum();
  // Hands out missing bars in order of falling energy, starting again from the top when there are
  // more bars than sections. The stable sort keeps playing order among equals.
  for (std::size_t k = 0; total < target; ++k, ++total)
    secs_list_[order[k % order.size()]].bars += 1;
  while (total > target) {
    std::size_t best = 0;
    std::int64_t best_value = 0;
    for (std::size_t i = 0; i < secs_list_.size(); ++i) {
      const auto& s = secs_list_[i];
      // Sections with energy 4 or 5 count as two bars shorter than they are, so quieter ones are
      // shortened first. For 2, 4, 4, 2 with target 9 the scaling gives 2, 3, 3, 2; the values are
      // 2, 3, 1, 2 and the verse loses a bar.
      std::int64_t value = static_cast<std::int64_t>(s.bars) - (s.energy >= 4 ? 2 : 0);
      if (i == 0 || value > best_value) {
        best = i;
        best_value = value;
      }
    }
    // Stops when the chosen section has a single bar left, so the piece may stay longer than the
    // target instead of losing a section.
    if (secs_list_[best].bars < 2) break;
    secs_list_[best].bars -= 1;
    --total;
  }
}

void Composer::assign_parts() {
  const auto& g = *genre_;
  // Starts from the genre's instruments. Requests then override them in two ways: the bass
  // directly in this map, the other parts through assigned_, which is copied over it at the end.
  sc_.parts = {{"lead", g.lead},   {"counter", g.counter}, {"pad", g.pad},
               {"comp", g.chords}, {"arp", g.arp},         {"bass", g.bass}};
  const bool arp_genre = one_of(ARP_GENRES, g.name);
  if (const Json* lead = get("lead"); lead != nullptr && py::truthy(*lead)) {
    auto name = py::repr(*lead);
    auto inst = instrument_alias(name);
    if (!inst.empty()) {
      sc_.parts["lead"] = std::string(inst);
      assigned_.push_back({"lead", {std::string(inst)}});
    } else {
      sc_.warnings.push_back(fmt::format("不认识的乐器：{}", name));
    }
  }
  std::vector<std::string> names;
  if (const Json* list = get("instruments"); list != nullptr) {
    if (list->is_array())
      for (const auto& e : *list->as_array()) names.push_back(py::repr(e));
    else if (list->is_object() || list->is_string())
      for (const auto& item : items_of(list)) names.push_back(*item.as_string());
  }
  for (const auto& name : names) {
    auto word = drum_name(name);
    if (word.kind == DrumWord::general) continue;
    std::string drum;
    if (word.kind == DrumWord::named)
      drum = std::string(word.name);
    else if (name == "smallgong")
      drum = "china_smallgong";
    else if (name == "gong")
      drum = "china_gong";
    else if (one_of(DRUMS, name))
      drum = name;
    if (!drum.empty()) {
      // Only percussion with a default pattern is stored; a request for kick or snare is accepted
      // without effect, as those come from the genre's layers or the section's own drums.
      if (extra_drum(drum)) extra_perc_.push_back(drum);
      continue;
    }
    if (name == "合成贝斯" || name == "低音合成器") {
      // The bass is set directly rather than through assigned_. The closing loop cannot overwrite
      // it, because preference never offers the bass part.
      sc_.parts["bass"] = "sub";
      continue;
    }
    if (name == "低音提琴" || name == "倍大提琴" || name == "原声贝斯" || name == "低音大提琴") {
      sc_.parts["bass"] = "upright";
      continue;
    }
    auto inst = std::string(instrument_alias(name));
    if (inst.empty()) {
      sc_.warnings.push_back(fmt::format("不认识的乐器：{}", name));
      continue;
    }
    // An instrument that already plays the lead, or that an earlier request has placed, is
    // skipped, so a name given twice causes no doubling.
    if (inst == sc_.parts["lead"]) continue;
    bool taken = false;
    for (const auto& [part, list] : assigned_)
      if (std::find(list.begin(), list.end(), inst) != list.end()) taken = true;
    if (taken) continue;
    auto prefs = preference(inst);
    if (!arp_genre) std::erase(prefs, std::string_view("arp"));
    bool placed = false;
    for (auto part : prefs) {
      bool has = std::any_of(assigned_.begin(), assigned_.end(),
                             [&](const auto& p) { return p.first == part; });
      if (!has) {
        assigned_.push_back({std::string(part), {inst}});
        placed = true;
        break;
      }
    }
    // Reached when every suitable part is taken. In a genre without arpeggios, requests that
    // resolve to piano, guitar and harp (none of them the lead) go to comp, counter, and then comp
    // again, where the harp doubles the piano.
    if (!placed)
      for (auto& [part, list] : assigned_)
        if (part == prefs.front()) {
          list.push_back(inst);
          break;
        }
  }
  for (const auto& [part, list] : assigned_) sc_.parts[part] = list.front();
}

void Composer::harmony() {
  std::int32_t running_offset = 0;
  double running_start = 0;
  for (std::size_t idx = 0; idx < secs_list_.size(); ++idx) {
    auto& s = secs_list_[idx];
    auto key_change =
        static_cast<std::int32_t>(int_field(member(s.value, "key_change"), -2, 3, 0, 0));
    const Json* into = member(s.value, "into");
    // Semitones from the first 升调 among the section's transitions; later ones stay in the list but
    // add nothing to the key.
    std::int32_t up = 0;
    bool seen_up = false;
    if (into != nullptr && !into->is_bool() && !into->is_number()) {
      for (const auto& item : items_of(into)) {
        auto tr = parse_tr(item);
        if (!tr) {
          sc_.warnings.push_back(fmt::format("{}：不认识的过渡「{}」", s.label, py::repr(item)));
          continue;
        }
        if (!seen_up && tr->first == "升调") {
          seen_up = true;
          up = static_cast<std::int32_t>(to_int(std::trunc(tr->second)));
        }
        s.into.push_back(std::move(*tr));
      }
    }
    std::optional<theory::Bars> bars;
    if (const Json* chords = member(s.value, "chords"); chords != nullptr && py::truthy(*chords)) {
      auto t = py::repr(*chords);
      bars = theory::progression(t, sc_.key, s.bars);
      if (!bars) sc_.warnings.push_back(fmt::format("{}：和弦认不出「{}」", s.label, t));
    }
    if (!bars) {
      // Falls back to the genre's progressions for the chosen mood, or its first mood when it has
      // no row for that one. The section index picks among them and wraps round, so successive
      // sections vary.
      const auto* row = &genre_->moods.front();
      for (const auto& m : genre_->moods)
        if (m.first == mood_) {
          row = &m;
          break;
        }
      const auto& progs = row->second;
      bars = theory::progression(progs[idx % progs.size()], sc_.key, s.bars);
    }
    if (!bars) {
      // The last resort, the plain chord on the key note for every bar, guarantees that each
      // section has exactly as many chord bars as bars. The writers below index bar_chords without
      // a check.
      bars = theory::Bars(s.bars, std::vector<Chord>{Chord{*theory::qual(""), sc_.key}});
    }
    s.bar_chords = std::move(*bars);
    s.start = running_start;
    running_start += 4.0 * static_cast<double>(s.bars);
    // Key changes accumulate over the piece: a section with key_change 1 and "升调:2" lies three
    // semitones above the one before it, and later sections stay there. The chords themselves
    // remain in the base key; finish adds the offset to the events.
    s.key_offset = running_offset + key_change + up;
    running_offset = s.key_offset;
  }
  sc_.total_beats = running_start;
}

// Runs the planning steps in an order the data requires: the tempo is needed for the bar count,
// the final bar counts for the chords, and the mood for the choice of progressions.
void Composer::plan() {
  // 1-2: genre, random state, groove and style.
  genre_ = &genres::find(py::str_or_empty(get("style")));
  const Json* groove = get("groove");
  bool given = false;
  if (groove != nullptr && groove->is_bool()) {
    groove_ = *groove->as_bool() ? 1 : 0;
    given = true;
  } else if (groove != nullptr && groove->is_number()) {
    double g = *groove->as_f64();
    if (g == 0 || g == 1 || g == 2) {
      groove_ = static_cast<std::uint32_t>(g);
      given = true;
    }
  }
  // Drawn only when the request gives no valid groove, and the key below likewise. Giving either
  // one therefore shifts every later random choice for the same seed.
  if (!given) groove_ = static_cast<std::uint32_t>(sc_.rng.below(3));
  style_ = genres::variant(*genre_, groove_);
  // 3: mode.
  const Json* mode = get("mode");
  sc_.mode = std::string(
      theory::mode_of(mode != nullptr && py::truthy(*mode) ? py::repr(*mode) : genre_->mode));
  // 4: key.
  const Json* key = get("key");
  std::string key_text;
  if (key != nullptr && py::truthy(*key))
    key_text = py::repr(*key);
  else
    key_text = "1=" + std::string(KEYS[sc_.rng.below(7)]);
  sc_.key = theory::do_pc(key_text, sc_.mode);
  if (key == nullptr || !py::truthy(*key) || text::trim(key_text).empty())
    sc_.warnings.push_back("没写 key");
  // 5: tempo.
  bpm_ = (genre_->bpm_lo + genre_->bpm_hi) * 0.5;
  if (auto n = read_num(get("bpm")); n.kind == NumKind::number)
    bpm_ = std::isnan(n.value) ? 50.0 : std::clamp(n.value, 50.0, 190.0);
  // 6: sections.
  read_sections();
  // 7: ending.
  ending_ = genre_->endings.front();
  if (const Json* e = get("ending");
      e != nullptr && e->is_string() && one_of(ENDINGS, *e->as_string()))
    ending_ = *e->as_string();
  // Beats that ring on after the last bar: 4 for the endings that hold a final chord into the
  // tail, 0 for the rest. The bar count and the tempo fit both allow for them.
  sc_.tail =
      (ending_ == "渐慢" || ending_ == "混响尾音" || ending_ == "一锤锣" || ending_ == "冲击收尾")
          ? 4
          : 0;
  // 8-9: target bars and stretch. A length beyond MAX_SECS would ask for
  // more bars than a score can reasonably hold (1e9 s is hundreds of
  // millions of bars), so it is composed at MAX_SECS and reported.
  if (secs_ > MAX_SECS) {
    secs_ = MAX_SECS;
    sc_.warnings.push_back(fmt::format("时长超过 {} 秒，按 {} 秒作曲", MAX_SECS, MAX_SECS));
  }
  // The number of bars that fill the length less three seconds, at 4 beats a bar and 60 seconds a
  // minute, hence 240. At 120 beats a minute, 63 seconds and a tail of 4: (7200 - 240) / 240 = 29
  // bars.
  double raw_target = round_half_even((bpm_ * (secs_ - 3) - 60 * sc_.tail) / 240);
  // A NaN length and very short ones both give the minimum of 6 bars.
  std::int64_t target = std::isnan(raw_target) ? 6 : std::max<std::int64_t>(6, to_int(raw_target));
  stretch(target);
  // 10: mood.
  auto mood_text = py::str_or_empty(get("mood"));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> MOODS = {{
      {"sad", "忧伤 悲伤 哀 思念 伤感 分手 孤独"},
      {"epic", "大气 史诗 力量 震撼 宏大 激昂 燃 热血"},
      {"tense", "紧张 悬疑 神秘 危机 恐怖"},
      {"warm", "温暖 治愈 温柔 舒缓 怀旧 安静 放松"},
      {"bright", "明亮 欢快 活泼 灵动 轻快 喜庆 甜蜜"},
  }};
  // The groups are tried in table order and the first with a word in the text wins, so a text with
  // both sad and epic words counts as sad. Without any match the mood is bright.
  mood_ = "bright";
  for (const auto& [k, words] : MOODS) {
    bool hit = false;
    for (auto w : text::split_ws(words))
      if (mood_text.find(w) != std::string::npos) hit = true;
    if (hit) {
      mood_ = std::string(k);
      break;
    }
  }
  // 11: tempo fit.
  double needed = (sc_.tail + 4 * static_cast<double>(target)) * 60 / std::max(secs_ - 3, 1.0);
  bpm_ = std::min(1.06 * bpm_, std::max(0.94 * bpm_, needed));
  // 12: parts.
  assign_parts();
  // 13: scale.
  auto info = theory::mode_info(sc_.mode);
  // The scale degrees are 1-based and the MAJOR table 0-based, hence d - 1; the tonic below is
  // 0-based already. The resulting flags are per pitch class, in the base key.
  for (auto d : info.degrees) scale_[theory::pc(sc_.key + theory::MAJOR[d - 1])] = true;
  sc_.tonic = theory::pc(sc_.key + theory::MAJOR[info.tonic]);
  // 14-15: chords, starts and key offsets.
  harmony();
}

// Reads every section's melody once only to find the common octave shift. lead_line reads them
// again for the notes, so whatever this pass reported is thrown away; otherwise each message would
// appear twice.
void Composer::melody_prepass() {
  auto warnings_before = sc_.warnings.size();
  std::vector<std::int32_t> pitches;
  for (const auto& s : secs_list_) {
    auto notes = mel_of(py::str_or_empty(member(s.value, "melody")), 0, sources_, sc_);
    for (const auto& n : notes) pitches.push_back(n.pitch);
  }
  // Clearing the whole list loses nothing, because planning adds warnings but no notes. The
  // warnings are cut back to their earlier count instead, as planning does add those.
  sc_.notes.clear();
  sc_.warnings.resize(warnings_before);
  if (pitches.empty()) return;
  double sum = 0;
  for (auto p : pitches) sum += p;
  double mean = sum / static_cast<double>(pitches.size());
  // Moves the mean pitch as near to 73 as whole octaves allow. A mean of 60 gives 13 / 12, rounded
  // to 1, so a shift of +12; a mean of 75 gives 0.
  shift_ = 12 * static_cast<std::int32_t>(to_int(round_half_even((73 - mean) / 12)));
}

// Chooses two patterns, the second for choruses, which are the same pattern about half of the
// time. The draws happen even when the genre has no arpeggio.
void Composer::arp_draws() {
  arp_name_ = one_of(ARP_GENRES, genre_->name) ? style_.arp_pattern : std::string("none");
  const auto& family = family_of(arp_name_);
  arp_a_ = family[sc_.rng.below(family.size())];
  if (sc_.rng.uniform() < 0.5)
    arp_b_ = family[sc_.rng.below(family.size())];
  else
    arp_b_ = arp_a_;
}

// Writes pad, accompaniment, arpeggio and generated bass for a section, chord by chord. Velocities
// rise with energy: the accompaniment goes from 0.58 at energy 1 to 0.9 at energy 5.
void Composer::chord_parts(Sec& s) {
  const double v = s.energy * 0.08 + 0.5;
  const double a = s.energy * 0.08 + 0.4;
  const double b = s.energy * 0.05 + 0.75;
  const bool pad = plays(s, "pad"), comp = plays(s, "comp"), bass = plays(s, "bass");
  const bool arp = one_of(ARP_GENRES, genre_->name) && arp_name_ != "none" && plays(s, "arp");
  const Json* own_bass = member(s.value, "bass");
  // A section with its own bass text gets no generated bass; section_bass writes that one.
  const bool generated_bass = bass && !(own_bass != nullptr && py::truthy(*own_bass));
  std::string comp_style = style_.comp;
  const auto comp_inst = part_instrument("comp");
  if ((comp_inst == "ukulele" || comp_inst == "guitar") &&
      (comp_style == "stab" || comp_style == "block"))
    comp_style = "strum";
  std::string grid = style_.comp_grid;
  // The loop over the onsets reads 16 characters, so a shorter grid is filled up with rests.
  if (grid.size() < 16) grid.resize(16, '.');

  for (std::uint64_t j = 0; j < s.bars; ++j) {
    const auto& bar = s.bar_chords[j];
    const double span = 4.0 / static_cast<double>(bar.size());
    for (std::size_t ci = 0; ci < bar.size(); ++ci) {
      const Chord& chord = bar[ci];
      const double t = s.start + 4.0 * static_cast<double>(j) + static_cast<double>(ci) * span;
      const std::int32_t root = chord.root;
      const auto iv = chord.intervals;
      // 1. voicing and analysis
      auto n = theory::voice(root, iv, have_prev_ ? &prev_voicing_ : nullptr, 53, 70);
      std::vector<std::int32_t> pcs;
      for (auto p : n) pcs.push_back(theory::pc(p));
      sc_.chord_at.emplace_back(py::set_order(pcs), t, root);
      prev_voicing_ = n;
      have_prev_ = true;
      auto up = n;
      std::sort(up.begin(), up.end());
      // 2. pad
      if (pad)
        for (auto p : theory::voice(root, iv, nullptr, 48, 64))
          sc_.add("pad", part_instrument("pad"), true, t, p, span, 0.42);
      // 3. accompaniment
      if (comp && !n.empty()) {
        std::vector<double> onsets;
        // Onsets count from the start of the chord, not of the bar, so each chord of a shared bar
        // begins the grid afresh. The small margin keeps an onset that falls on the chord's end
        // from sounding with the old chord.
        for (int k = 0; k < 16; ++k)
          if (grid[static_cast<std::size_t>(k)] != '.' && k * 0.25 < span - 0.000001)
            onsets.push_back(k * 0.25);
        const std::int32_t second = iv.size() > 1 ? iv[1] : 0;
        if (comp_style == "broken") {
          const std::int32_t pp[4] = {48 + root, 55 + root, 60 + root, 60 + root + second};
          auto count = static_cast<std::int64_t>(std::floor(2 * span));
          for (std::int64_t i = 0; i < count; ++i)
            sc_.add("comp", comp_inst, true, t + 0.5 * static_cast<double>(i), pp[i % 4], 0.9,
                    v * (i % 4 == 0 ? 1.0 : 0.8));
        } else if (comp_style == "oompah") {
          for (auto o : onsets)
            for (auto p : n) sc_.add("comp", comp_inst, true, t + o, p, 0.4, v);
        } else if (comp_style == "sustain") {
          for (auto p : n) sc_.add("comp", comp_inst, true, t, p, span, v);
        } else if (comp_style == "alberti") {
          // Low, top, middle, top, in half beats. The min keeps the middle index valid for a
          // voicing of a single note.
          const std::int32_t pp[4] = {up.front(), up.back(),
                                      up[std::min<std::size_t>(1, up.size() - 1)], up.back()};
          auto count = static_cast<std::int64_t>(std::floor(2 * span));
          for (std::int64_t i = 0; i < count; ++i)
            sc_.add("comp", comp_inst, true, t + 0.5 * static_cast<double>(i), pp[i % 4], 0.45,
                    v * (i % 2 == 1 ? 0.75 : 1.0));
        } else if (comp_style == "guzheng") {
          static constexpr std::int32_t RUN[8] = {0, 2, 4, 7, 9, 12, 14, 16};
          std::vector<std::int32_t> r;
          // Eight rising notes followed by six falling ones that leave out both turning points
          // make a cycle of 14, hence the modulo below.
          for (auto o : RUN) r.push_back(sc_.key + 60 + o);
          for (int i = 6; i >= 1; --i) r.push_back(r[static_cast<std::size_t>(i)]);
          std::size_t start = 0;
          std::int32_t best = 99;
          for (std::size_t i = 0; i < r.size(); ++i) {
            // Begins the run at the note whose pitch-class number lies closest to the root's; the
            // first of equals is kept, so the lower octave wins.
            auto d = std::abs(theory::pc(r[i]) - root);
            if (d < best) {
              best = d;
              start = i;
            }
          }
          auto count = static_cast<std::int64_t>(std::floor(4 * span));
          for (std::int64_t i = 0; i < count; ++i)
            sc_.add("comp", comp_inst, true, t + 0.25 * static_cast<double>(i),
                    r[(start + static_cast<std::size_t>(i)) % 14], 0.6,
                    v * (i % 4 == 0 ? 1.0 : 0.7));
        } else if (comp_style == "chip") {
          auto count = static_cast<std::int64_t>(std::floor(8 * span));
          // Cycles quickly through the lowest three chord tones at most, eight notes to a beat, in
          // place of sounding the chord at once.
          auto m = std::min<std::size_t>(3, up.size());
          for (std::int64_t i = 0; i < count; ++i)
            sc_.add("comp", comp_inst, true, t + 0.125 * static_cast<double>(i),
                    up[static_cast<std::size_t>(i) % m], 0.12, v * 0.8);
        } else if (comp_style == "stab" || comp_style == "block") {
          const double f = comp_style == "block" ? 0.9 : 0.45;
          for (std::size_t k = 0; k < onsets.size(); ++k) {
            double o = onsets[k];
            // Each chord lasts a fraction of the gap to the next onset, the last one measured to
            // the chord's end, but at least 0.2 beats. For "stab" with onsets at 0 and 1.5 the
            // first lasts 0.45 * 1.5 = 0.675.
            double next = k + 1 < onsets.size() ? onsets[k + 1] : span;
            for (auto p : n)
              sc_.add("comp", comp_inst, true, t + o, p, std::max(f * (next - o), 0.2), v);
          }
        } else if (comp_style == "strum") {
          for (auto o : onsets) {
            // u is 1 on odd sixteenths and 0 on even ones. An onset at 0.25 is thus an upward
            // stroke, with the note order reversed and 0.7 of the velocity. The notes follow each
            // other by 0.03 beats.
            const double u = std::fmod(4 * o, 2.0);
            std::vector<std::int32_t> order = n;
            if (u == 1) std::reverse(order.begin(), order.end());
            order.push_back(order.front() + 12);
            for (std::size_t i = 0; i < order.size(); ++i)
              sc_.add("comp", comp_inst, true, t + o + 0.03 * static_cast<double>(i), order[i], 0.6,
                      v * (u == 1 ? 0.7 : 1.0));
          }
        }
      }
      // 4. arpeggio
      if (arp && !up.empty()) {
        const Pattern& pattern = s.label.starts_with("副歌") ? arp_b_ : arp_a_;
        const auto arp_inst = part_instrument("arp");
        if (arp_name_ == "ostinato16") {
          auto count = static_cast<std::int64_t>(std::floor(4 * span));
          for (std::int64_t i = 0; i < count; ++i) {
            int step = pattern[static_cast<std::size_t>(i) % pattern.size()];
            // The steps here are semitones above the lowest voicing note, taken an octave down.
            sc_.add("arp", arp_inst, true, t + 0.25 * static_cast<double>(i),
                    up.front() - 12 + (step < 0 ? 0 : step), 0.2, v);
          }
        } else {
          // Index 3 of a triad pattern is the lowest note an octave higher, and all tones lie one
          // octave above the accompaniment. Patterns may ask for more tones than there are; the
          // min below then gives the highest.
          std::vector<std::int32_t> tones = up;
          tones.push_back(up.front() + 12);
          for (auto& p : tones) p += 12;
          const double d = arp_name_.ends_with("16") ? 0.25 : 0.5;
          auto count = static_cast<std::int64_t>(std::floor(span / d));
          for (std::int64_t i = 0; i < count; ++i) {
            const double at = t + d * static_cast<double>(i);
            if (arp_name_ == "random8") {
              // Takes a fresh random tone for every note and ignores the pattern, so the number of
              // draws grows with the length of the section.
              sc_.add("arp", arp_inst, true, at, tones[sc_.rng.below(tones.size())], 0.95 * d, a);
              continue;
            }
            int step = pattern[static_cast<std::size_t>(i) % pattern.size()];
            if (step < 0) continue;
            sc_.add("arp", arp_inst, true, at,
                    tones[std::min<std::size_t>(static_cast<std::size_t>(step), tones.size() - 1)],
                    0.95 * d, a);
          }
        }
      }
      // 5. bass
      if (generated_bass) {
        // Places the root in 28..39. A root of pitch class 0 gives pc(-4) + 28 = 36, and pitch
        // class 4 gives the lowest note, 28.
        const std::int32_t bb = theory::pc(root - 4) + 28;
        struct Step {
          double offset, length;
          std::int32_t pitch;
        };
        std::vector<Step> steps;
        const auto& pat = style_.bass_pattern;
        auto whole = [&] { steps.push_back({0, span, bb}); };
        if (pat == "root_fifth") {
          steps = {{0, span / 2, bb}, {span / 2, span / 2, bb + 7}};
        } else if (pat == "offbeat8") {
          for (std::int64_t i = 0; i < static_cast<std::int64_t>(std::floor(span)); ++i)
            steps.push_back({static_cast<double>(i) + 0.5, 0.45, bb});
        } else if (pat == "walking") {
          const auto& next_bar = s.bar_chords[(j + 1) % s.bars];
          const std::int32_t q = theory::pc(next_bar.front().root - 4);
          // The last walking note is a semitone from the next bar's root: below it when the line
          // is rising, above it otherwise. From pitch class 0 (36) to 7 (31) the comparison is 8 <
          // 3, so the note is 3 + 29 = 32, one above 31. The last bar leads back to the section's
          // first.
          const std::int32_t approach = (bb - 28) < q ? q + 27 : q + 29;
          const std::int32_t w[4] = {bb, bb + (iv.size() > 1 ? iv[1] : 0), bb + 7, approach};
          for (std::int64_t i = 0; i < static_cast<std::int64_t>(std::floor(span)); ++i)
            steps.push_back({static_cast<double>(i), 0.95, w[i % 4]});
        } else if (pat == "octave8") {
          for (std::int64_t i = 0; i < static_cast<std::int64_t>(std::floor(2 * span)); ++i)
            steps.push_back({static_cast<double>(i) / 2, 0.45, bb + (i % 2 == 0 ? 0 : 12)});
        } else if (pat == "long808") {
          if (span >= 4)
            steps = {{0, 1.5, bb}, {1.75, 0.75, bb}, {2.5, span - 2.5, bb}};
          else
            whole();
        } else if (pat == "half") {
          steps = {{0, span / 2, bb}, {span / 2, span / 2, bb}};
        } else if (pat == "root8") {
          for (std::int64_t i = 0; i < static_cast<std::int64_t>(std::floor(2 * span)); ++i)
            steps.push_back({static_cast<double>(i) / 2, 0.45, bb});
        } else if (pat == "oompah") {
          if (span >= 4)
            steps = {{0, 0.9, bb}, {2, 0.9, bb + 7}};
          else
            steps = {{0, 0.9, bb}};
        } else {
          whole();
        }
        const auto bass_inst = part_instrument("bass");
        for (const auto& st : steps)
          if (st.offset < span)
            sc_.add("bass", bass_inst, true, t + st.offset, st.pitch,
                    std::min(st.length, span - st.offset), b);
      }
    }
  }
}

// Writes the section's own bass text, folded by octaves into 28..52. The range is wider than an
// octave, so each fold ends inside it. The lead's octave shift is not applied.
void Composer::section_bass(Sec& s) {
  const Json* own = member(s.value, "bass");
  if (own == nullptr || !py::truthy(*own) || !plays(s, "bass")) return;
  const auto inst = part_instrument("bass");
  for (auto n : mel_of(py::repr(*own), 0, sources_, sc_)) {
    auto p = n.pitch;
    while (p > 52) p -= 12;
    while (p < 28) p += 12;
    sc_.add("bass", inst, true, s.start + n.t, p, n.dur, 0.85);
  }
}

void Composer::drums(Sec& s) {
  DrumSet d;
  const Json* own = member(s.value, "drums");
  if (own != nullptr && own->is_object()) {
    // The request's two short gong names are turned into the internal ones before the check
    // against DRUMS. Names that fail the check are dropped with a warning.
    for (const auto& m : *own->as_object()) {
      std::string name = m.name == "smallgong" ? "china_smallgong"
                         : m.name == "gong"    ? "china_gong"
                                               : m.name;
      oset(d, name, py::repr(m.value));
    }
    DrumSet kept;
    for (auto& pair : d) {
      if (one_of(DRUMS, pair.first))
        kept.push_back(std::move(pair));
      else
        sc_.warnings.push_back(fmt::format("{}：不认识的鼓「{}」", s.label, pair.first));
    }
    d = std::move(kept);
  } else {
    std::vector<const genres::DrumLayer*> layers;
    for (const auto& l : style_.layers) layers.push_back(&l);
    std::stable_sort(layers.begin(), layers.end(),
                     [](const auto* x, const auto* y) { return x->tier < y->tier; });
    // Layers replace each other instead of adding up: the last one whose tier does not exceed the
    // energy supplies the whole drum set. Among equal tiers the later row wins, as the sort is
    // stable.
    for (const auto* l : layers)
      if (s.energy >= 0 && l->tier <= static_cast<std::uint64_t>(s.energy)) d = l->drums;
  }
  if (!d.empty()) {
    // The feel changes a drum set that exists and never creates one. It overwrites kick and snare
    // in place; half time also removes the clap, which would otherwise keep the old backbeat.
    auto feel = py::str_or_empty(member(s.value, "feel"));
    if (feel == "double_time") {
      oset(d, "kick", "x...x...x...x...");
      oset(d, "snare", "..x...x...x...x.");
    } else if (feel == "half_time") {
      oset(d, "kick", "x.........x.....");
      std::erase_if(d, [](const auto& p) { return p.first == "clap"; });
      oset(d, "snare", "........x.......");
    }
  }
  for (const auto& name : extra_perc_) {
    // A section's own pattern for the same drum takes precedence. Because the list grows inside
    // the loop, this test also stops a drum requested twice from playing twice.
    bool has = std::any_of(d.begin(), d.end(), [&](const auto& p) { return p.first == name; });
    if (!has && s.energy >= 2) d.emplace_back(name, std::string(*extra_drum(name)));
  }
  for (const auto& [name, grid_text] : d) {
    std::vector<std::u32string> bars;
    for (auto piece : text::split(grid_text, "|")) {
      // Blank pieces are skipped, so a closing "|" does not add a silent bar. If nothing is left,
      // one bar of rests keeps the modulo below from dividing by zero.
      if (text::trim(piece).empty()) continue;
      std::string compact;
      for (std::size_t i = 0; i < piece.size();) {
        const auto [c, n] = text::decode_at(piece, i);
        if (!text::is_space(c)) compact.append(piece.substr(i, n));
        i += n;
      }
      bars.push_back(grid16(compact));
    }
    if (bars.empty()) bars.push_back(std::u32string(16, U'.'));
    // Kick and snare take their sound from the genre; other drums use their own name as the
    // instrument.
    const std::string inst = name == "kick" ? genre_->kit : name == "snare" ? genre_->snare : name;
    for (std::uint64_t i = 0; i < s.bars; ++i) {
      const auto& bar = bars[i % bars.size()];
      for (std::size_t k = 0; k < 16; ++k) {
        char32_t c = bar[k];
        // x is a full hit, g a quiet one and o an open one; any other character is a rest.
        double vel = c == U'x' ? 1.0 : c == U'g' ? 0.32 : c == U'o' ? 0.9 : -1;
        if (vel < 0) continue;
        // An open hit in the hat's grid goes to the "ohat" part, while the instrument stays "hat".
        // Mutes look at the part name.
        const std::string part = (c == U'o' && name == "hat") ? "ohat" : name;
        sc_.add(part, inst, false,
                s.start + 4.0 * static_cast<double>(i) + 0.25 * static_cast<double>(k), 0, 0.25,
                vel);
      }
    }
  }
}

// Fills s.lead from the written melody or by generating one, then adds the events. counter_line
// and the 弱起 transition read s.lead later. A melody text that yields no notes leaves the section
// without a lead; it does not fall through to the generator.
void Composer::lead_line(Sec& s) {
  const Json* melody = member(s.value, "melody");
  const double length = 4.0 * static_cast<double>(s.bars);
  if (melody != nullptr && py::truthy(*melody)) {
    auto notes = mel_of(py::repr(*melody), 0, sources_, sc_);
    if (!notes.empty()) {
      double end = 0;
      for (const auto& n : notes) end = std::max(end, n.t + n.dur);
      // The melody repeats with its length rounded up to whole bars, at least one. If the last
      // note ends at beat 5.5, the phrase is 8 beats, so repeats stay on the bar lines.
      const double phrase = std::max(4.0, 4.0 * std::ceil(end / 4));
      std::vector<Note> line;
      for (double k = 0; k * phrase < length; k += 1)
        for (const auto& n : notes)
          if (k * phrase + n.t < length)
            line.push_back({k * phrase + n.t, n.pitch + shift_, n.dur});
      // Stores the melody before it is fitted to the chords, with the octave shift included.
      // Sections that share a label share the entry, and the last one written remains.
      sc_.parsed[s.label] = line;
      auto fitted = theory::fit_melody(line, s.bar_chords, scale_);
      if (fitted.changed > 0)
        sc_.notes.push_back(fmt::format("{}：改了 {} 个音", s.label, fitted.changed));
      s.lead = std::move(fitted.notes);
    }
  } else if (plays(s, "lead") && s.kind != "outro") {
    // Note lengths of two-bar phrases; a negative number is a rest of that length. Each list adds
    // up to 8 beats in absolute value, which the phrase start of 8 * p below depends on.
    static const std::vector<double> A_HIGH = {0.5, 0.5, 1, 0.5, 0.5, 1, 1, 1, 2};
    static const std::vector<double> B_HIGH = {1, 0.5, 0.5, 1, 1, 2, 2};
    static const std::vector<double> A_LOW = {1, 1, 0.5, 0.5, 1, 3, -1};
    static const std::vector<double> B_LOW = {1.5, 0.5, 1, 1, 2, 2};
    static constexpr int STEPS[5] = {-1, 1, 1, -1, 2};
    const bool high = s.energy >= 4;
    const auto pitches = high ? scale_between(66, 84) : scale_between(62, 79);
    std::int32_t c = pitches[pitches.size() / 2];
    const auto phrases = (s.bars + 1) / 2;
    for (std::uint64_t p = 0; p < phrases; ++p) {
      const auto& cell = p % 2 == 0 ? (high ? A_HIGH : A_LOW) : (high ? B_HIGH : B_LOW);
      double x = 0;
      for (std::size_t e = 1; e <= cell.size(); ++e) {
        const double d = cell[e - 1];
        if (d < 0) {
          x -= d;
          continue;
        }
        const auto k = 2 * p + static_cast<std::uint64_t>(std::floor(x / 4));
        // With an odd number of bars the last phrase is cut in half here: notes starting after the
        // section's end are left out.
        if (k >= s.bars) break;
        const auto& bar = s.bar_chords[k % s.bar_chords.size()];
        const auto n = bar.size();
        // Finds the chord sounding at x. With two chords in a bar, position 2.5 gives floor(2.5 /
        // 2) = 1; the min covers rounding at the very end of the bar.
        const auto idx = std::min<std::size_t>(
            static_cast<std::size_t>(
                std::floor(std::fmod(x, 4.0) / (4.0 / static_cast<double>(n)))),
            n - 1);
        std::array<bool, 12> tones{};
        for (auto i : bar[idx].intervals) tones[theory::pc(i + bar[idx].root)] = true;
        std::vector<std::int32_t> candidates;
        // Notes on every second beat and the phrase's last entry may use any chord tone in range.
        // The others take one scale step down or up, or two up, from the scale note nearest the
        // previous pitch.
        if (e == cell.size() || std::fmod(x, 2.0) == 0) {
          for (auto q : pitches)
            if (tones[theory::pc(q)]) candidates.push_back(q);
          if (candidates.empty()) candidates = pitches;
        } else {
          std::size_t i = 0;
          for (std::size_t m = 1; m < pitches.size(); ++m)
            if (std::abs(pitches[m] - c) < std::abs(pitches[i] - c)) i = m;
          auto moved = static_cast<std::int64_t>(i) + STEPS[sc_.rng.below(5)];
          moved = std::clamp<std::int64_t>(moved, 0, static_cast<std::int64_t>(pitches.size()) - 1);
          candidates.push_back(pitches[static_cast<std::size_t>(moved)]);
        }
        double best = 0;
        std::int32_t pick = candidates.front();
        for (std::size_t m = 0; m < candidates.size(); ++m) {
          // The random share is below 2 semitones, so the nearest candidate usually wins but a
          // close rival may replace it. One number is drawn per candidate, even if there is only
          // one.
          double score = std::abs(candidates[m] - c) + 2 * sc_.rng.uniform();
          if (m == 0 || score < best) {
            best = score;
            pick = candidates[m];
          }
        }
        c = pick;
        s.lead.push_back({8.0 * static_cast<double>(p) + x, c, d});
        x += d;
      }
    }
  }
  const auto inst = part_instrument("lead");
  for (const auto& n : s.lead) sc_.add("lead", inst, true, s.start + n.t, n.pitch, n.dur, 0.8);
}

void Composer::counter_line(Sec& s) {
  const Json* counter = member(s.value, "counter");
  const auto inst = part_instrument("counter");
  bool automatic = false;
  // The text "auto" asks for a generated line even where the energy or the layers would leave the
  // part out. Any other text is read as a melody and set an octave below the lead's shift.
  if (counter != nullptr && counter->is_string() && *counter->as_string() == "auto") {
    automatic = true;
  } else if (counter != nullptr && py::truthy(*counter)) {
    for (auto n : mel_of(py::repr(*counter), 0, sources_, sc_))
      sc_.add("counter", inst, true, s.start + n.t, n.pitch + (shift_ - 12), n.dur, 0.55);
    return;
  } else {
    automatic = plays(s, "counter");
  }
  if (!automatic || s.lead.empty()) return;
  const auto scale = scale_between(45, 89);
  for (const auto& n : s.lead) {
    // Only lead notes of at least one beat get a counter note.
    if (n.dur < 1) continue;
    std::size_t i = 0;
    for (std::size_t m = 1; m < scale.size(); ++m)
      if (std::abs(scale[m] - n.pitch) < std::abs(scale[i] - n.pitch)) i = m;
    // The counter note lies two scale steps below the lead in even bars and four in odd ones. In C
    // major a lead of 72 gets 69 in the first bar and 65 in the second. Near the bottom of the
    // scale list the index stops at 0.
    const std::size_t o = static_cast<std::int64_t>(std::floor(n.t / 4)) % 2 != 0 ? 4 : 2;
    const std::size_t j = i < o ? 0 : i - o;
    sc_.add("counter", inst, true, s.start + n.t, scale[j], n.dur, 0.5);
  }
}

Json drum_list() {
  Json list = Json::array();
  for (auto d : DRUMS) list.push_back(d);
  return list;
}

Json names(std::initializer_list<std::string_view> parts) {
  Json list = Json::array();
  for (auto p : parts) list.push_back(p);
  return list;
}

// Chooses and writes the transition into each section from the second on. It needs the leads and
// chords of all sections, so it runs after them.
void Composer::transitions() {
  const bool electronic = one_of(ELECTRONIC, genre_->name);
  auto has = [](const std::vector<Tr>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const Tr& t) { return t.first == name; });
  };
  // The one section allowed to have the filter sweep, preferring a chorus. Outside the electronic
  // genres it stays empty, and requested sweeps are then removed.
  std::optional<std::size_t> sweep;
  if (electronic) {
    for (std::size_t i = 0; i < secs_list_.size() && !sweep; ++i)
      if (has(secs_list_[i].into, "滤波扫频") && secs_list_[i].label.starts_with("副歌"))
        sweep = i;
    for (std::size_t i = 0; i < secs_list_.size() && !sweep; ++i)
      if (has(secs_list_[i].into, "滤波扫频")) sweep = i;
  }
  std::vector<std::vector<std::string>> history;
  for (std::size_t i = 1; i < secs_list_.size(); ++i) {
    auto& sec = secs_list_[i];
    std::vector<Tr> list;
    for (const auto& item : sec.into)
      if (item.first != "滤波扫频" || sweep == i) list.push_back(item);
    // Applies also when the only requested item was a removed sweep. Rises in energy get an
    // automatic transition, drops of two or more a falling one, and smaller changes nothing.
    if (list.empty()) {
      const std::int32_t d = sec.energy - secs_list_[i - 1].energy;
      if (d >= 1) {
        // A rise of two or more, or one that reaches energy 5, asks for tier 3; otherwise energy 4
        // asks for tier 2 and anything lower for tier 1. So 3 to 4 gives 2, and 4 to 5 gives 3.
        const std::uint32_t intensity = (d >= 2 || sec.energy == 5) ? 3 : sec.energy < 4 ? 1 : 2;
        std::vector<std::string> candidates;
        for (const auto& t : genre_->transitions) {
          if (t == "升调") continue;
          if (t == "滤波扫频" && !(electronic && !sweep)) continue;
          candidates.push_back(t);
        }
        std::vector<std::string> pool;
        for (const auto& t : candidates)
          if (tier(t) == intensity) pool.push_back(t);
        // If the genre has nothing of the exact tier, weaker ones are accepted, and a drum fill
        // closes the gap, so the pool is never empty when front() is called.
        if (pool.empty())
          for (const auto& t : candidates)
            if (tier(t).value_or(1) <= intensity) pool.push_back(t);
        if (pool.empty()) pool.push_back("鼓加花");
        std::string pick = pool.front();
        for (const auto& t : pool) {
          // Takes the first transition not played at any earlier border; when all have been used,
          // the first of the pool is repeated.
          bool used = std::any_of(history.begin(), history.end(), [&](const auto& h) {
            return std::find(h.begin(), h.end(), t) != h.end();
          });
          if (!used) {
            pick = t;
            break;
          }
        }
        const Transition* row = transition(pick);
        list.push_back({pick, row != nullptr ? row->length : 1.0});
        // The strongest transitions also get a crash on the first beat, except those that bring
        // their own strong hit or are that crash.
        if (intensity == 3 && pick != "定音鼓滚奏" && pick != "锣鼓催场" && pick != "镲" &&
            pick != "冲击")
          list.push_back({"镲", 0});
        std::string joined;
        for (const auto& t : list) joined += (joined.empty() ? "" : "、") + t.first;
        sc_.warnings.push_back(fmt::format("{}：没写过渡，补了 {}", sec.label, joined));
      } else if (d <= -2) {
        bool fall = std::find(genre_->transitions.begin(), genre_->transitions.end(), "下落") !=
                    genre_->transitions.end();
        list.push_back({fall ? "下落" : "鼓加花", 1});
      }
    }
    if (!sweep && has(list, "滤波扫频")) sweep = i;
    std::vector<std::string> played;
    for (const auto& t : list) played.push_back(t.first);
    std::sort(played.begin(), played.end());
    history.push_back(std::move(played));
    for (const auto& item : list) play(i, item);
    sec.played = std::move(list);
  }
}

// Writes the events and automation of one transition into section i, which must not be the first,
// as the previous one is read. Most names work in the stretch from t0 to S; 升调 has no branch,
// because harmony has already applied it.
void Composer::play(std::size_t i, const Tr& item) {
  const auto& sec = secs_list_[i];
  const auto& prev = secs_list_[i - 1];
  const auto& name = item.first;
  const Transition* row = transition(name);
  double beats = item.second;
  if (row != nullptr && row->unit == "bar") beats *= 4;
  const double S = sec.start;
  // Never reaches back beyond the start of the previous section.
  const double dur = std::min(beats, 4.0 * static_cast<double>(prev.bars));
  const double t0 = S - dur;
  const std::int32_t tonic = sc_.tonic;
  if (name == "鼓加花") {
    // The usual drums are silenced while the fill plays; the tom hits survive because they are
    // kept. The crash falls exactly on S, which the mute no longer covers.
    sc_.add_auto("mute", drum_list(), t0, S);
    const auto count = static_cast<std::int64_t>(std::floor(4 * dur));
    static constexpr double TUNES[6] = {57, 55, 52, 50, 48, 45};
    for (std::int64_t k = 0; k < count; ++k) {
      const double di = static_cast<double>(k), dc = static_cast<double>(count);
      auto& e = sc_.keep("tom", "tom", false, t0 + di / 4, 0, 0.25, 0.6 + 0.4 * di / dc);
      // Spreads six falling tunings over the fill. A fill of one beat has four hits, with indexes
      // 0, 1, 3 and 4, so 57, 55, 50 and 48.
      e.tune = TUNES[std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(6 * di / dc)), 5)];
    }
    sc_.add("cymbal_crash", "crash", false, S, 0, 4, 0.9);
  } else if (name == "军鼓加速") {
    const std::string sound = genre_->snare == "none" ? "tight" : genre_->snare;
    const auto count = static_cast<std::int64_t>(std::floor(4 * dur));
    for (std::int64_t r = 0; r < count; ++r) {
      // Position within the roll, from 0 towards 1. Hits come four to a beat in the first half,
      // then eight, then sixteen from 0.85 on, growing louder. Hits in the last half beat are left
      // out, where everything is muted as well.
      const double u = static_cast<double>(r) / std::max(4 * dur, 1.0);
      const int k = u >= 0.85 ? 4 : 2;
      const double base = t0 + static_cast<double>(r) / 4;
      std::vector<double> hits;
      if (u < 0.5)
        hits.push_back(base);
      else
        for (int j = 0; j < k; ++j) hits.push_back(base + j * 0.25 / k);
      for (auto h : hits)
        if (h < S - 0.5) sc_.keep("snare", sound, false, h, 0, 0.1, 0.35 + 0.65 * u);
    }
    sc_.add_auto("mute", "all", S - 0.5, S);
  } else if (name == "反向镲") {
    sc_.add("fx", "reverse_cymbal", false, t0, 0, dur, 0.9);
  } else if (name == "留白") {
    sc_.add_auto("mute", "all", t0, S);
  } else if (name == "抽鼓") {
    sc_.add_auto("mute", drum_list(), t0, S);
  } else if (name == "弱起") {
    const Note* first = nullptr;
    for (const auto& n : sec.lead)
      if (n.t < 1.01) {
        first = &n;
        break;
      }
    if (first == nullptr) return;
    // Takes the two scale notes just under the section's first lead note as a pickup. For 72 in C
    // major the list is 64, 65, 67, 69, 71, 72, so 69 and 71 sound one beat and half a beat before
    // S.
    const auto r = scale_between(first->pitch - 8, first->pitch);
    std::vector<std::int32_t> pick;
    if (r.size() >= 3)
      pick = {r[r.size() - 3], r[r.size() - 2]};
    else if (r.size() == 2)
      pick = {r[0]};
    const auto m = static_cast<double>(pick.size());
    for (std::size_t k = 0; k < pick.size(); ++k)
      sc_.keep("lead", part_instrument("lead"), true, S - 0.5 * (m - static_cast<double>(k)),
               pick[k], 0.5, 0.75);
    sc_.add_auto("mute", names({"comp", "arp"}), S - 1, S);
  } else if (name == "滤波扫频") {
    sc_.add_auto("lpf", Json::array({350, 16000}), t0, S);
  } else if (name == "去低频") {
    sc_.add_auto("hpf", Json::array({30, 350}), t0, S);
    sc_.add_auto("mute", names({"kick", "bass"}), S - 1, S);
  } else if (name == "白噪声上扬") {
    sc_.add("fx", "riser", false, t0, 0, dur, 0.5);
  } else if (name == "音高上扬") {
    sc_.add("fx", "pitch_riser", false, t0, 0, dur, 0.5);
  } else if (name == "磁带停止") {
    sc_.add_auto("tapestop", Json(), t0, S);
  } else if (name == "上行低音") {
    sc_.add_auto("mute", names({"bass"}), t0, S);
    const std::int32_t q = theory::pc(sec.bar_chords.front().front().root - 4);
    // Scale notes from 9 semitones to 1 below the root the section opens on, which lies at q + 28.
    // The top m are used, one a beat, so the line rises into it: for C in C major over 4 beats 29,
    // 31, 33, 35, then 36.
    const auto w = scale_between(q + 19, q + 27);
    std::size_t m = 0;
    if (!w.empty())
      m = dur >= 1 ? std::min<std::size_t>(static_cast<std::size_t>(std::floor(dur)), w.size()) : 1;
    for (std::size_t k = 0; k < m; ++k)
      sc_.keep("bass", part_instrument("bass"), true,
               S - static_cast<double>(m) + static_cast<double>(k), w[w.size() - m + k], 0.95,
               0.85);
  } else if (name == "定音鼓滚奏") {
    // Keeps the timpani in 28..39 for every tonic.
    const std::int32_t p = tonic < 4 ? tonic + 36 : tonic + 24;
    const auto count = static_cast<std::int64_t>(std::floor(8 * dur));
    for (std::int64_t k = 0; k < count; ++k)
      sc_.keep("timpani", "timpani", true, t0 + static_cast<double>(k) / 8, p, 0.2,
               0.15 + 0.6 * static_cast<double>(k) / (8 * dur));
    sc_.add("timpani", "timpani", true, S, p, 2, 1.0);
    sc_.add("cymbal_crash", "crash", false, S, 0, 4, 0.8);
  } else if (name == "弦乐渐强") {
    const Chord& last = prev.bar_chords.back().back();
    const auto notes = theory::voice(last.root, last.intervals, nullptr, 55, 72);
    const auto count = static_cast<std::int64_t>(std::floor(4 * dur));
    for (std::int64_t k = 0; k < count; ++k)
      for (auto p : notes)
        sc_.keep("swell", "strings", true, t0 + static_cast<double>(k) / 4, p, 0.3,
                 0.1 + 0.7 * std::pow(static_cast<double>(k) / (4 * dur), 1.5));
  } else if (name == "冲击") {
    sc_.add("fx", "impact", false, S, 0, 4, 1.0);
  } else if (name == "铜管") {
    const Chord& first = sec.bar_chords.front().front();
    for (auto p : theory::voice(first.root, first.intervals, nullptr, 50, 67))
      sc_.add("brass", "brass", true, S, p, 0.6, 0.9);
    if (genre_->name == "电影史诗" && groove_ == 0)
      sc_.add("fx", "braam", true, S, tonic + 24, 6, 0.8);
  } else if (name == "刮奏") {
    // All four numbers are drawn before use, so the later draws do not depend on the results. The
    // run has 6 to 12 notes, starting on one of the five scale notes, and goes up, down, or up and
    // half way back.
    const std::uint64_t x1 = sc_.rng.next(), x2 = sc_.rng.next(), x3 = sc_.rng.next(),
                        x4 = sc_.rng.next();
    const std::uint64_t start = high_mul(x1, 5), n = high_mul(x2, 7) + 6,
                        direction = high_mul(x4, 3);
    const double spacing = 0.07 + 0.06 * static_cast<double>(x3 >> 11) * 0x1p-53;
    static constexpr std::int32_t PENTA[5] = {0, 2, 4, 7, 9};
    std::vector<std::int32_t> run;
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t e = j + start;
      run.push_back(sc_.key + 55 + 12 * static_cast<std::int32_t>(e / 5) + PENTA[e % 5]);
    }
    if (direction == 1) {
      std::reverse(run.begin(), run.end());
    } else if (direction == 2) {
      const std::size_t top = run.size() - 1;
      for (std::size_t k = 1; k <= n / 2; ++k) run.push_back(run[top - k]);
    }
    const auto c = static_cast<double>(run.size());
    for (std::size_t k = 0; k < run.size(); ++k)
      sc_.keep("gliss", "guzheng", true, S - spacing * c + spacing * static_cast<double>(k), run[k],
               0.6, 0.5 + 0.1 * sc_.rng.uniform());
  } else if (name == "锣鼓催场") {
    const auto count = static_cast<std::int64_t>(std::floor(4 * dur));
    for (std::int64_t k = 0; k < count; ++k) {
      const double g = static_cast<double>(k) / (4 * dur);
      const double t = t0 + static_cast<double>(k) / 4;
      sc_.keep("kick", "china_drum", false, t, 0, 0.25, 0.45 + 0.55 * g);
      if (g < 0.5 && k % 4 == 0)
        sc_.keep((k / 4) % 2 == 0 ? "china_smallgong" : "china_cymbal", "", false, t, 0, 0.25, 0.8);
      // In the second half the cymbal plays every half beat and grows louder; in the first half a
      // small gong and the cymbal alternate on the beats, while the drum keeps four strokes a beat
      // throughout.
      if (g >= 0.5 && k % 2 == 0) sc_.keep("china_cymbal", "", false, t, 0, 0.25, 0.6 + 0.4 * g);
    }
    sc_.add("china_gong", "", false, S, 0, 4, 1.0);
  } else if (name == "下落") {
    // Starts on the section border and sounds into the new section, unlike the rising effects,
    // which end there.
    sc_.add("fx", "downlifter", false, S, 0, dur == 0 ? 4.0 : dur, 0.6);
  } else if (name == "镲") {
    sc_.add("cymbal_crash", "crash", false, S, 0, 4, 0.85);
  }
}

// Adds the ending, then passes over all events and moves the results into the score. Doubling
// comes before the mutes so that doubled notes fall silent too. The event list is moved out, so
// nothing may be added afterwards.
void Composer::finish(score::Score& out) {
  const double T = sc_.total_beats;
  const std::int32_t tonic = sc_.tonic;
  // 1. ending automation
  sc_.add_auto("ending", Json(ending_), T, T + sc_.tail);
  // 2. final chord
  const auto& mode = sc_.mode;
  // Picks a major or minor chord for the close; mode names outside this list end in minor.
  const bool major =
      mode == "major" || mode == "lydian" || mode == "mixolydian" || mode == "宫" || mode == "徵";
  const auto chord = theory::voice(tonic, *theory::qual(major ? "" : "m"), nullptr, 52, 69);
  const double bass_pitch = theory::pc(tonic - 4) + 28;
  auto final_chord = [&] {
    for (auto p : chord) {
      sc_.add("pad", part_instrument("pad"), true, T, p, 4, 0.5);
      sc_.add("comp", part_instrument("comp"), true, T, p, 4, 0.55);
    }
    sc_.add("bass", part_instrument("bass"), true, T, bass_pitch, 4, 0.8);
    sc_.add("lead", part_instrument("lead"), true, T, tonic + 72, 4, 0.7);
  };
  // 3. ending figure
  if (ending_ == "渐慢") {
    final_chord();
    // The slowing starts two bars before the end and runs through the tail, where a beat lasts 1 /
    // 0.68, about 1.47 plain beats.
    sc_.add_auto("ritard", Json(0.68), T - 8, T + 4);
  } else if (ending_ == "混响尾音") {
    final_chord();
  } else if (ending_ == "冲击收尾") {
    final_chord();
    sc_.add("fx", "impact", false, T, 0, 4, 1.0);
  } else if (ending_ == "一锤锣") {
    final_chord();
    sc_.add("china_gong", "", false, T, 0, 4, 1.0);
    sc_.add("kick", "china_drum", false, T, 0, 0.25, 1.0);
  } else if (ending_ == "硬收") {
    for (auto p : chord) sc_.add("comp", part_instrument("comp"), true, T, p, 0.5, 0.9);
    sc_.add("kick", genre_->kit == "none" ? "house" : genre_->kit, false, T, 0, 0.25, 1.0);
    sc_.add("cymbal_crash", "crash", false, T, 0, 2, 0.8);
    sc_.add("bass", part_instrument("bass"), true, T, bass_pitch, 0.5, 0.9);
  } else if (ending_ == "淡出") {
    // This ending and 磁带停止 add no final chord; they only put automation over the last beats.
    sc_.add_auto("fade", Json(), T - 8, T);
  } else if (ending_ == "磁带停止") {
    sc_.add_auto("tapestop", Json(), T - 2, T);
  }
  // 4. key offsets
  for (auto& e : sc_.events) {
    if (!e.pitch || one_of(DRUMS, e.part)) continue;
    // Events at or after the end of the last section, such as the final chord, take that section's
    // offset. A pickup before a border belongs by its time to the earlier section and takes the
    // earlier key.
    std::int32_t offset = secs_list_.back().key_offset;
    for (const auto& s : secs_list_)
      if (s.start <= e.time && e.time < s.start + 4.0 * static_cast<double>(s.bars)) {
        offset = s.key_offset;
        break;
      }
    *e.pitch += offset;
  }
  // 5. sections
  for (const auto& s : secs_list_) {
    score::SectionInfo info;
    info.name = s.label;
    for (const auto& t : s.played) info.transitions.push_back(t.first);
    info.start = s.start;
    info.bars = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.bars, UINT32_MAX));
    info.energy = s.energy;
    out.sections.push_back(std::move(info));
  }
  // 6. doubling
  for (const auto& [part, list] : assigned_) {
    for (std::size_t k = 1; k < list.size(); ++k) {
      // The count is fixed first so that the copies added in the loop are not visited again. Only
      // events on the list's first instrument are copied, so a third instrument does not double
      // the second.
      const std::size_t count = sc_.events.size();
      for (std::size_t i = 0; i < count; ++i) {
        if (sc_.events[i].part != part || sc_.events[i].instrument != list.front()) continue;
        // A copy by value is needed, because push_back may move the vector's storage and leave a
        // reference dangling.
        Event copy = sc_.events[i];
        copy.instrument = list[k];
        copy.velocity = 0.8 * copy.velocity;
        sc_.events.push_back(std::move(copy));
      }
    }
  }
  // 7. mutes. An event is removed when any mute covers it, so one pass
  // over the events with every mute gives what mute after mute would.
  struct Mute {
    double start, end;
    bool all;
    std::vector<std::string> parts;
  };
  std::vector<Mute> mutes;
  for (const auto& a : sc_.autos) {
    if (a.name != "mute") continue;
    Mute m{a.start, a.end, a.params.is_string() && *a.params.as_string() == "all", {}};
    if (a.params.is_array())
      for (const auto& p : *a.params.as_array())
        if (p.is_string()) m.parts.push_back(*p.as_string());
    if (m.all || !m.parts.empty()) mutes.push_back(std::move(m));
  }
  if (!mutes.empty())
    std::erase_if(sc_.events, [&](const Event& e) {
      // Only the start of an event is tested, and the end of a mute is exclusive: a note begun
      // earlier rings on, and a hit exactly on the border stays.
      if (e.keep) return false;
      for (const auto& m : mutes)
        if (m.start <= e.time && e.time < m.end &&
            (m.all || std::find(m.parts.begin(), m.parts.end(), e.part) != m.parts.end()))
          return true;
      return false;
    });
  // 8. analysis
  Analysis analysis;
  analysis.chord_at = std::move(sc_.chord_at);
  for (const auto& s : secs_list_) {
    SecInfo info{s.label, s.kind, s.start, s.energy, {}};
    // Lists the transitions the request asked for; the section records above list those really
    // played, including automatic ones.
    for (const auto& t : s.into) info.trs.push_back(t.first);
    analysis.secs.push_back(std::move(info));
  }
  analysis.parsed = sc_.parsed;
  analysis.texture = genre_->texture;
  // 9. score
  out.events = std::move(sc_.events);
  out.autos = std::move(sc_.autos);
  auto& m = out.meta;
  m.genre = genre_->name;
  m.mode = sc_.mode;
  m.reverb = genre_->reverb;
  m.mood = mood_;
  m.ending = ending_;
  m.bpm = bpm_;
  m.swing = genre_->swing;
  m.pump = genre_->pump;
  m.lowpass = genre_->lowpass;
  m.tail = sc_.tail;
  m.parts = sc_.parts;
  m.groove = groove_;
  m.key = sc_.key;
  m.tonic = tonic;
  out.notes = std::move(sc_.notes);
  out.warnings = std::move(sc_.warnings);
  out.analysis = analysis.to_json();
  out.total_beats = T;
}

// Runs the stages in the order their data needs: sources_ before any melody is read, the octave
// shift before the leads, each lead before its counter line, and all sections before the
// transitions. Reordering stages also changes which random numbers each one draws.
score::Score Composer::run() {
  plan();
  // Room for the usual density of events (growing a vector of events one
  // doubling at a time costs more than composing them).
  sc_.events.reserve(static_cast<std::size_t>(std::min(sc_.total_beats, 1.0e5)) * 16 + 256);
  for (const auto& s : secs_list_) sources_.emplace_back(s.label, s.value);
  melody_prepass();
  arp_draws();
  for (auto& s : secs_list_) {
    chord_parts(s);
    section_bass(s);
    drums(s);
    lead_line(s);
    counter_line(s);
  }
  transitions();
  score::Score out;
  finish(out);
  return out;
}

}  // namespace

score::Score compose(const Json& request, std::uint64_t seed, double secs) {
  // The temporary Composer refers to the request only during this call, and the returned score
  // holds its own data.
  return Composer(request, seed, secs).run();
}

}  // namespace kavro_music::compose
