// The capture's conversion of snapshots into yuv420p planes, which the film's
// encoder reads as they are.
#include "mg/yuv.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace {

using kavro_render::mg::bgrx_to_yuv420p;

// A pixel's BT.601 studio-range luma, and a chroma sample from the sums of
// its 2x2 block's channels, in integer steps.
int luma(int r, int g, int b) {
  return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
int cb(int r4, int g4, int b4) {
  return ((-38 * r4 - 74 * g4 + 112 * b4 + 512) >> 10) + 128;
}
int cr(int r4, int g4, int b4) {
  return ((112 * r4 - 94 * g4 - 18 * b4 + 512) >> 10) + 128;
}

// The planes worked out pixel by pixel: a block past the right or bottom edge
// repeats the last column or row.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& src, std::size_t stride,
                                    std::uint32_t w, std::uint32_t h) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h + 2u * cw * ch);
  auto at = [&](std::uint32_t x, std::uint32_t y, int channel) {
    return static_cast<int>(src[y * stride + 4 * x + channel]);
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[y * w + x] = static_cast<std::uint8_t>(luma(at(x, y, 2), at(x, y, 1), at(x, y, 0)));
  for (std::uint32_t cy = 0; cy < ch; ++cy)
    for (std::uint32_t cx = 0; cx < cw; ++cx) {
      std::array<int, 3> sum{};
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx)
          for (int c = 0; c < 3; ++c)
            sum[c] += at(std::min(2 * cx + dx, w - 1), std::min(2 * cy + dy, h - 1), c);
      const std::size_t k = static_cast<std::size_t>(w) * h + cy * cw + cx;
      out[k] = static_cast<std::uint8_t>(cb(sum[2], sum[1], sum[0]));
      out[k + static_cast<std::size_t>(cw) * ch] =
          static_cast<std::uint8_t>(cr(sum[2], sum[1], sum[0]));
    }
  return out;
}

TEST(MgYuv, KnownColours) {
  struct Case {
    std::array<std::uint8_t, 3> bgr;
    int y, u, v;
  };
  const Case cases[] = {
      {{0, 0, 0}, 16, 128, 128},       {{255, 255, 255}, 235, 128, 128},
      {{0, 0, 255}, 82, 90, 240},      {{0, 255, 0}, 144, 54, 34},
      {{255, 0, 0}, 41, 240, 110},     {{128, 128, 128}, 126, 128, 128},
  };
  for (const auto& c : cases) {
    // 18 x 2: two blocks of eight pixels and a last pair, alpha bytes varied.
    std::vector<std::uint8_t> src(18 * 2 * 4);
    for (std::size_t p = 0; p < 36; ++p) {
      src[4 * p] = c.bgr[0];
      src[4 * p + 1] = c.bgr[1];
      src[4 * p + 2] = c.bgr[2];
      src[4 * p + 3] = static_cast<std::uint8_t>(p * 7);
    }
    std::vector<std::uint8_t> out;
    bgrx_to_yuv420p(src.data(), 18 * 4, 18, 2, out);
    ASSERT_EQ(out.size(), 36u + 2 * 9);
    for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(out[i], c.y) << "luma " << i;
    for (std::size_t i = 36; i < 45; ++i) EXPECT_EQ(out[i], c.u) << "cb " << i;
    for (std::size_t i = 45; i < 54; ++i) EXPECT_EQ(out[i], c.v) << "cr " << i;
  }
}

// Random pixels at sizes below, at and across the eight-pixel blocks, odd on
// either side, rows padded past the picture's width: the planes match the
// pixel-by-pixel reference exactly.
TEST(MgYuv, MatchesThePixelByPixelPlanes) {
  std::mt19937 random(7);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1, 1}, {2, 2}, {3, 3}, {7, 5}, {8, 2}, {9, 3}, {16, 1}, {17, 9}, {33, 7}, {64, 4}};
  for (auto [w, h] : sizes) {
    const std::size_t stride = 4 * w + 12;
    std::vector<std::uint8_t> src(stride * h);
    for (auto& byte : src) byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> out(3, 0xAB);  // a used buffer, as the capture reuses one
    bgrx_to_yuv420p(src.data(), stride, w, h, out);
    EXPECT_EQ(out, reference(src, stride, w, h)) << w << "x" << h;
  }
}

}  // namespace
