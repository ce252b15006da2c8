// The per-pixel loops of the capture's colour conversion. The build compiles
// this file with the optimiser's vector loops on even where the rest of the
// library is built at -O2: a 1080x1920 frame then takes about 2 ms in place of
// 10 or more, on the capture's sink thread.
#include "mg/yuv.h"

namespace kavro_render::mg {

void bgrx_to_yuv420p(const std::uint8_t* src, std::size_t stride, std::uint32_t w,
                     std::uint32_t h, std::vector<std::uint8_t>& out) {
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  out.resize(static_cast<std::size_t>(w) * h + 2 * cw * ch);
  std::uint8_t* luma = out.data();
  std::uint8_t* cb = luma + static_cast<std::size_t>(w) * h;
  std::uint8_t* cr = cb + cw * ch;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src + y * stride;
    std::uint8_t* d = luma + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const int b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2];
      d[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (std::size_t cy = 0; cy < ch; ++cy) {
    // An odd last row or column pairs with itself.
    const std::uint8_t* s0 = src + 2 * cy * stride;
    const std::uint8_t* s1 = 2 * cy + 1 < h ? s0 + stride : s0;
    std::uint8_t* u = cb + cy * cw;
    std::uint8_t* v = cr + cy * cw;
    for (std::size_t cx = 0; cx < cw; ++cx) {
      const std::size_t a = 8 * cx, z = 2 * cx + 1 < w ? a + 4 : a;
      const int b = s0[a] + s0[z] + s1[a] + s1[z];
      const int g = s0[a + 1] + s0[z + 1] + s1[a + 1] + s1[z + 1];
      const int r = s0[a + 2] + s0[z + 2] + s1[a + 2] + s1[z + 2];
      // The sums are four times the mean: 2 more bits of shift, and the
      // rounding term scaled alike.
      u[cx] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
      v[cx] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
    }
  }
}

}  // namespace kavro_render::mg
