/*
 * Trims, compares, decodes and encodes UTF-8 text without keeping any state. trim, chars and
 * char_count all step through the bytes with decode_at, so they agree on where a character ends
 * and how broken input is split. It consumes at least one byte per call, which is what ends their
 * loops.
 */
#include "textutil.h"

namespace kavro_render::textutil {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Decodes one scalar at s[i]; returns its length in bytes (at least 1).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    out = 0xFFFD;
    return 1;
  }
  // A sequence cut off by the end of the text costs one byte at a time: a final E4 B8 gives two
  // U+FFFD.
  if (i + len > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end. C0 80 decodes to 0, below
  // the minimum of 0x80, so it is not taken for a NUL.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out = 0xFFFD;
    return 1;
  }
  out = c;
  return static_cast<std::size_t>(len);
}

}  // namespace

std::vector<char32_t> chars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    i += decode_at(s, i, c);
    out.push_back(c);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    i += decode_at(s, i, c);
    ++n;
  }
  return n;
}

// Expects scalar values and does not check them. Invalid bytes that chars replaced come back as
// the three bytes of U+FFFD, not as they were.
std::string encode(const std::vector<char32_t>& cs) {
  std::string out;
  for (char32_t c : cs) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Returns a view into the caller's bytes, so it must not outlive them; text that is all white
// space gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t n = decode_at(s, start, c);
    // The scalar has to end exactly at end. For a space followed by a stray 0x80, start steps back
    // to the space, whose length of 1 falls short, so both bytes are kept.
    if (start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

// Bytes from 0x80 up are left alone, so multi-byte characters survive unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folds only ASCII letters, as ascii_lower does, but without allocating copies.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kavro_render::textutil
