/*
 * Approximates a Gaussian blur on 4-byte pixels, in place, by running three box blurs in a row.
 * The box widths come from sigma; each box then goes along the rows into a scratch buffer and down
 * the columns back into the pixels. Running sums keep the cost per pixel independent of the box
 * width.
 */
#include "kavro_render/caption/blur.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace kavro_render::caption::blur {

// Picks odd widths, c or c + 2, whose combined variance comes close to sigma squared; m is how
// many boxes take the smaller one. For sigma 2, x is 48, c drops from 4 to 3, m rounds from 1.5 to
// 2, and the widths are 3, 3, 5.
std::array<int, 3> box_widths(float sigma) {
  if (sigma < 0.3f) return {1, 1, 1};
  const double x = 12.0 * sigma * sigma;
  int c = static_cast<int>(std::floor(std::sqrt(x / 3 + 1)));
  if (c % 2 == 0) c -= 1;
  if (c < 1) c = 1;
  const double m = std::round((x - 3.0 * c * c - 12.0 * c - 9) / (-4.0 * c - 4));
  std::array<int, 3> w{};
  for (int i = 0; i < 3; ++i) w[i] = i < m ? c : c + 2;
  return w;
}

void blur(std::uint8_t* pixels, int width, int height, int stride, float sigma, bool alpha_only) {
  if (sigma < 0.3f || width <= 0 || height <= 0) return;
  const int first = alpha_only ? 3 : 0, step = alpha_only ? 4 : 1;
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(width) * height * 4);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * 4);
  for (int b : box_widths(sigma)) {
    const int r = (b - 1) / 2;
    if (r == 0) continue;
    // The divisor stays the full box width at the borders, so pixels outside count as zero and
    // edges fade. Adding r before dividing rounds to nearest.
    const std::uint32_t div = 2 * r + 1;
    // Horizontal: map -> scratch.
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      std::uint8_t* out = scratch.data() + static_cast<std::size_t>(y) * width * 4;
      std::uint32_t acc[4] = {0, 0, 0, 0};
      for (int x = 0; x <= r && x < width; ++x)
        for (int c = first; c < 4; ++c) acc[c] += row[x * 4 + c];
      for (int x = 0; x < width; ++x) {
        for (int c = first; c < 4; ++c)
          out[x * 4 + c] = static_cast<std::uint8_t>((acc[c] + r) / div);
        // The window slides only after the write, so acc covers x - r to x + r whenever it is
        // read.
        const int enter = x + r + 1, leave = x - r;
        for (int c = first; c < 4; ++c) {
          if (enter < width) acc[c] += row[enter * 4 + c];
          if (leave >= 0) acc[c] -= row[leave * 4 + c];
        }
      }
    }
    // Vertical: scratch -> map, with per-column running sums.
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = 0; y <= r && y < height; ++y) {
      const std::uint8_t* row = scratch.data() + static_cast<std::size_t>(y) * width * 4;
      for (int i = first; i < width * 4; i += step) sums[i] += row[i];
    }
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int i = first; i < width * 4; i += step)
        out[i] = static_cast<std::uint8_t>((sums[i] + r) / div);
      const int enter = y + r + 1, leave = y - r;
      if (enter < height) {
        const std::uint8_t* row = scratch.data() + static_cast<std::size_t>(enter) * width * 4;
        for (int i = first; i < width * 4; i += step) sums[i] += row[i];
      }
      if (leave >= 0) {
        const std::uint8_t* row = scratch.data() + static_cast<std::size_t>(leave) * width * 4;
        for (int i = first; i < width * 4; i += step) sums[i] -= row[i];
      }
    }
  }
}

}  // namespace kavro_render::caption::blur
