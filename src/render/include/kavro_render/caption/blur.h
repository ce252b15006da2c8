// A fast approximate Gaussian blur: three box blurs with running sums.
#pragma once

#include <array>
#include <cstdint>

namespace kavro_render::caption::blur {

// The three box widths for a standard deviation (all 1 below 0.3).
std::array<int, 3> box_widths(float sigma);

// Blurs a map of width x height pixels of 4 bytes each (rows `stride` bytes
// apart) in place. Below sigma 0.3 nothing changes. With `alpha_only` only
// the fourth byte of each pixel is blurred: the same result for a map whose
// other bytes are all 0 (a black shadow), at a quarter of the work.
void blur(std::uint8_t* pixels, int width, int height, int stride, float sigma,
          bool alpha_only = false);

}  // namespace kavro_render::caption::blur
