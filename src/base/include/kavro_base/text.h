// Text helpers shared by every library: the white-space trim, UTF-8 decoding
// and encoding, counting and cutting by character, and a few ASCII-only
// comparisons.
//
// UTF-8 rule: a well-formed sequence (shortest form, no surrogates, at most
// U+10FFFF) decodes to its scalar value; every byte that does not begin one
// decodes as U+FFFD on its own, and decoding goes on at the next byte. So
// "\xE2\x82A" is U+FFFD, U+FFFD, "A". Counting and cutting follow the same
// rule (an invalid byte is one character), and cutting never splits a
// well-formed sequence.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_base::text {

inline constexpr char32_t replacement_char = U'\uFFFD';

// The white space removed by `trim`: tab, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// `text` without white space at both ends (or at one end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when `text` is empty or only white space.
bool is_blank(std::string_view text);

// One decoded character: its value and how many bytes it took (1 for an
// invalid byte, which decodes as U+FFFD).
struct Decoded {
  char32_t value;
  std::size_t length;
};

// Decodes the character that starts at byte `pos` (pos < text.size()).
Decoded decode_at(std::string_view text, std::size_t pos);
std::u32string decode(std::string_view text);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view chars);

bool is_valid_utf8(std::string_view text);
// Whether `text` holds an ASCII control character (U+0000 to U+001F, U+007F).
bool has_control_character(std::string_view text);
// `text` with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The number of characters (Unicode scalar values) in `text`.
std::size_t char_count(std::string_view text);
// The first `n` characters of `text` (all of it when it is shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// ASCII-only case handling: other bytes are left as they are.
std::string ascii_lower(std::string_view text);
bool equals_ignore_case(std::string_view a, std::string_view b);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);
bool ends_with_ignore_case(std::string_view text, std::string_view suffix);

// The pieces of `text` between occurrences of `separator`, empty
// pieces included: split("a,,b", ",") is {"a", "", "b"}; split("", ",") is {""};
// an empty separator gives the whole text as the one piece.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
std::string join(std::span<const std::string> parts, std::string_view separator);
std::string join(std::span<const std::string_view> parts, std::string_view separator);

// Percent-encoding of one address component: ASCII letters, digits and
// "-", ".", "_", "~" stay; every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text);
// The reverse: every "%" followed by two hexadecimal digits becomes that
// byte; everything else ("+" included, and a "%" without two digits) stays
// as written. The result may be any bytes.
std::string percent_decode(std::string_view text);

}  // namespace kavro_base::text
