// Text helpers the composer needs beyond kavro_base::text: splitting at runs
// of white space and replacing every occurrence of a piece. The shared ones
// (trimming, splitting at a separator, decoding, counting) are reached here
// under the same names from kavro_base::text. Every text the composer reads
// is valid UTF-8 (its requests come through the JSON reader, its tables are
// embedded UTF-8 files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/text.h"

namespace kavro_music::text {

using kavro_base::text::char_count;
using kavro_base::text::decode;
using kavro_base::text::decode_at;
using kavro_base::text::is_space;
using kavro_base::text::split;
using kavro_base::text::take_chars;
using kavro_base::text::trim;
using kavro_base::text::trim_start;

// Pieces between runs of white space; no empty pieces.
inline std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const auto d = decode_at(s, i);
    if (is_space(d.value)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

inline std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace kavro_music::text
