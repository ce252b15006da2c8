// Colour texts of RenderSpec records and caption packs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro_render::caption::color {

// Straight-alpha RGBA; alpha 255 is opaque.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;

  // "#rgb", "#rrggbb", "#rrggbbaa", or "rgb(...)"/"rgba(...)" with three or
  // four numbers; nothing when the text is not a colour.
  static std::optional<Rgba> parse(std::string_view text);

  bool operator==(const Rgba&) const = default;
};

}  // namespace kavro_render::caption::color
