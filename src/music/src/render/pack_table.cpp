/*
 * Turns the embedded sample pack text into a list of PackRow records, parsed on the first call to
 * pack_table() and kept for the life of the program. The text is cut into lines, each line into
 * whitespace-separated fields, and the fields are checked as they are converted. A malformed row
 * ends the process, so callers have no error to handle.
 */
#include "kavro_music/render/pack_table.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text.h"

namespace kavro_embedded {
std::string_view music_sample_pack();
}

namespace kavro_music::render::sampler {
namespace {

[[noreturn]] void bad_row(std::string_view line) {
  std::fprintf(stderr, "sample pack table: bad row: %.*s\n", static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// A lone "-" succeeds and leaves out untouched, so the PackRow default stands. Otherwise the whole
// field must convert: "60x" fails because parsing stops before its end.
bool read_int(std::string_view s, int& out) {
  if (s == "-") return true;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool read_seconds(std::string_view s, double& out) {
  if (s == "-") return true;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

PackRow parse_row(std::string_view line, const std::vector<std::string_view>& f) {
  if (f.size() != 8) bad_row(line);
  PackRow row;
  row.name = std::string(f[0]);
  if (f[1] == "hit")
    row.kind = PackRow::Hit;
  else if (f[1] == "sus")
    row.kind = PackRow::Sus;
  else if (f[1] == "short")
    row.kind = PackRow::Short;
  else if (f[1] == "decay")
    row.kind = PackRow::Decay;
  else
    bad_row(line);

  const std::string_view source = f[2];
  const auto colon = source.find(':');
  if (colon == std::string_view::npos) bad_row(line);
  const std::string_view tag = source.substr(0, colon);
  const std::string_view arg = source.substr(colon + 1);
  if (tag == "voice") {
    row.source = PackRow::Voice;
    row.voice = std::string(arg);
  } else {
    row.source = tag == "gm-drum" ? PackRow::GmDrum : PackRow::GmProgram;
    if ((tag != "gm-drum" && tag != "gm") || !read_int(arg, row.number)) bad_row(line);
  }
  if (!read_int(f[3], row.lo) || !read_int(f[4], row.hi) || !read_int(f[5], row.step) ||
      !read_int(f[6], row.layers) || !read_seconds(f[7], row.seconds))
    bad_row(line);
  if (row.layers < 1) bad_row(line);
  // pitches() relies on this check: a step below 1 would keep its loop from ending.
  if (row.kind != PackRow::Hit && (row.step < 1 || row.hi < row.lo)) bad_row(line);
  return row;
}

}  // namespace

// Pack::note compares an entry's kind with these same words; other text, including the empty
// string, takes its decay path.
const char* PackRow::manifest_kind() const {
  if (kind == Sus) return "sus";
  if (kind == Short) return "short";
  return "";
}

// With lo 60, hi 67 and step 3 this yields 60, 63 and 66; hi is included when a step lands on it.
std::vector<int> PackRow::pitches() const {
  std::vector<int> out;
  if (kind == Hit) return out;
  for (int p = lo; p <= hi; p += step) out.push_back(p);
  return out;
}

const std::vector<PackRow>& pack_table() {
  static const std::vector<PackRow> rows = [] {
    std::vector<PackRow> out;
    for (auto raw : text::split(kavro_embedded::music_sample_pack(), "\n")) {
      const auto line = text::trim(raw);
      if (line.empty() || line[0] == '#' || line[0] == '\0') continue;
      out.push_back(parse_row(line, text::split_ws(line)));
    }
    return out;
  }();
  return rows;
}

}  // namespace kavro_music::render::sampler
