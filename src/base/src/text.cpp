/*
 * Text helpers for UTF-8 strings that may contain invalid bytes. decode_at is the base of the
 * character-wise functions: it yields one character and its byte length, and the callers advance
 * by that length, so they agree on where characters begin. Case folding touches ASCII letters
 * only. Functions that return string_view point into the caller's text, which must outlive the
 * result.
 */
#include "kavro_base/text.h"

namespace kavro_base::text {

namespace {

char ascii_lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

template <class Parts>
std::string join_parts(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += separator;
    first = false;
    out += p;
  }
  return out;
}

}  // namespace

bool is_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000': return true;
    default: return c >= U'\u2000' && c <= U'\u200A';
  }
}

// Requires pos < text.size(), as the first byte is read unchecked. A malformed sequence yields the
// replacement character with length 1, so the next call retries at the following byte and loops
// always move on. E2 82 followed by 'A' therefore decodes as two replacements and then 'A'.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t rest = text.size() - pos;
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) return {b0, 1};
  const Decoded invalid{replacement_char, 1};
  // Lead byte: the sequence length and the allowed range of the second byte
  // (which excludes overlong forms, surrogates and values above U+10FFFF).
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    // E0 below A0 would be an overlong form, and ED above 9F would be a surrogate. The four-byte
    // branch limits F0 and F4 likewise, against overlong forms and values past U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (rest < length) return invalid;
  const unsigned char b1 = s[pos + 1];
  if (b1 < lo || b1 > hi) return invalid;
  // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 0x82 to 0x20AC,
  // the euro sign.
  value = (value << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const unsigned char b = s[pos + i];
    if (!is_continuation(b)) return invalid;
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length};
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Each character uses at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    out.push_back(d.value);
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_char;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// Works on bytes, covering the controls below 0x20 (tab and newline included) and DEL. Controls
// from U+0080 to U+009F are encoded with bytes of 0x80 and above, so they are not reported.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    // U+FFFD itself is three bytes long, so a one-byte U+FFFD is an error.
    if (d.value == replacement_char && d.length == 1) return false;
    pos += d.length;
  }
  return true;
}

// Valid sequences are copied unchanged, while each invalid byte grows to the three bytes of
// U+FFFD, so the result can be longer than the input.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (d.value == replacement_char && d.length == 1)
      append_utf8(out, replacement_char);
    else
      out.append(text.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).length) ++n;
  return n;
}

// Counts decoded characters, not bytes, so a cut never splits a valid sequence. Text shorter than
// n is returned whole.
std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += decode_at(text, pos).length;
  return text.substr(0, pos);
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto d = decode_at(text, pos);
    if (!is_space(d.value)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space character ends, so
  // that invalid bytes are treated exactly as when decoding from the start.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    pos += d.length;
    // For text made only of spaces, end stays 0 and the result is empty. An invalid byte decodes
    // to U+FFFD, which is not a space, so it is kept.
    if (!is_space(d.value)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

// Bytes outside A-Z and a-z must match exactly, so the UTF-8 forms of É and é count as different.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  // An empty separator would be found at every position without moving start, and the loop would
  // never end.
  if (separator.empty()) {
    out.push_back(text);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // The remainder is added even when empty, so there is one more part than separators: "a,,b"
      // gives "a", "" and "b", and empty text gives one empty part.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  return join_parts(parts, separator);
}

std::string join(std::span<const std::string_view> parts, std::string_view separator) {
  return join_parts(parts, separator);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Encodes byte by byte, so a multi-byte character becomes several escapes: é is C3 A9 and gives
  // %C3%A9. The unsigned type keeps the table index within 0 to 15.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, so "100%" is unchanged.
    // Decoded output is not scanned again: "%2541" becomes "%41". A plus is not turned into a
    // space.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kavro_base::text
