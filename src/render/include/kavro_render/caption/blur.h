// A fast approximate Gaussian blur: three box blurs with running sums.
#pragma once

#include <array>
#include <cstdint>

namespace kavro_render::caption::blur {

// The three box widths for a standard deviation (all 1 below 0.3).
std::array<int, 3> box_widths(float sigma);

// Blurs a map of width x height pixels of 4 bytes each (rows `stride` bytes
// apart) in place. Below sigma 0.3 nothing changes.
void blur(std::uint8_t* pixels, int width, int height, int stride, float sigma);

}  // namespace kavro_render::caption::blur
