// Text splitting for screens and nodes, and Chinese numerals as digits.
// Lengths count characters (Unicode scalar values), never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_template::text {

// Pieces by mode: "sentence_fill", "chars", "line", or sentence chunks for
// any other name. A maximum of 0 counts as 1.
std::vector<std::string> split(std::string_view text, std::string_view mode, std::size_t maximum);
// Sentences, cut at clause separators or evenly when longer than
// max(maximum, 2) characters; trimmed, non-empty.
std::vector<std::string> chunks(std::string_view text, std::size_t maximum);
// The text with Chinese numerals rewritten as Arabic numbers.
std::string digits(std::string_view text);
// x with one fraction digit, trailing zeros and point removed (12.0 -> "12").
std::string trim_num(double x);

}  // namespace kavro_template::text
