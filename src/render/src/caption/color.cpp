/*
 * Turns colour text, either # hex digits or rgb()/rgba() with comma-separated numbers, into four
 * 8-bit channels. Malformed text gives no value at all, while numbers out of range are clamped.
 */
#include "kavro_render/caption/color.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "kavro_base/text.h"

namespace kavro_render::caption::color {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<double> read_number(std::string_view piece) {
  piece = kavro_base::text::trim(piece);
  // std::from_chars refuses a leading plus, so one is dropped here. The end check below then
  // rejects trailing text such as a percent sign.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return v;
}

std::uint8_t component(double v) {
  // NaN would pass both range checks and the cast to an integer would be undefined. Infinities are
  // caught by the clamps.
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r < 0) r = 0;
  if (r > 255) r = 255;
  return static_cast<std::uint8_t>(r);
}

// Expects t to start with '#'. All digits are checked first, so pair never sees the -1 of
// hex_digit.
std::optional<Rgba> parse_hex(std::string_view t) {
  auto digits = t.substr(1);
  for (char c : digits)
    if (hex_digit(c) < 0) return std::nullopt;
  auto pair = [&](std::size_t i) {
    return static_cast<std::uint8_t>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1]));
  };
  switch (t.size()) {
    case 4:
      // Multiplying by 17 doubles the digit: 8 becomes 136, which is hex 88.
      return Rgba{static_cast<std::uint8_t>(hex_digit(digits[0]) * 17),
                  static_cast<std::uint8_t>(hex_digit(digits[1]) * 17),
                  static_cast<std::uint8_t>(hex_digit(digits[2]) * 17), 255};
    case 7: return Rgba{pair(0), pair(2), pair(4), 255};
    case 9: return Rgba{pair(0), pair(2), pair(4), pair(6)};
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Rgba> Rgba::parse(std::string_view text) {
  auto t = kavro_base::text::trim(text);
  if (t.empty()) return std::nullopt;
  if (t.front() == '#') return parse_hex(t);

  std::string lower = kavro_base::text::ascii_lower(t);
  std::size_t prefix = 0;
  if (lower.starts_with("rgba("))
    prefix = 5;
  else if (lower.starts_with("rgb("))
    prefix = 4;
  else
    return std::nullopt;
  if (lower.size() < prefix + 1 || lower.back() != ')') return std::nullopt;
  // The offsets were measured on lower but cut t, so both must match byte for byte.
  std::string_view inner = std::string_view(t).substr(prefix, t.size() - prefix - 1);

  std::vector<double> nums;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = inner.find(',', start);
    auto piece = inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto v = read_number(piece);
    // An empty piece fails too, which rejects "rgb()" and a trailing comma.
    if (!v) return std::nullopt;
    nums.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (nums.size() == 3)
    return Rgba{component(nums[0]), component(nums[1]), component(nums[2]), 255};
  if (nums.size() == 4) {
    // Alpha up to 1 is a fraction, above that a byte value: 0.5 gives 127.5 and rounds to 128,
    // while 2 stays 2.
    double a = nums[3] <= 1 ? nums[3] * 255 : nums[3];
    return Rgba{component(nums[0]), component(nums[1]), component(nums[2]), component(a)};
  }
  return std::nullopt;
}

}  // namespace kavro_render::caption::color
