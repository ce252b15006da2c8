// The per-pixel loops of the capture's colour conversion. Every source row is
// read once: each pair of rows gives its two rows of luma and one row of
// chroma in the same pass, eight pixels at a time with SSE2 where the
// processor has it (every x86-64 one), the rest of a row one 2x2 block at a
// time. A 1080x1920 frame is 8 MB of pixels that the capture's sink thread
// reads straight from the browser's picture, while the page paints the next
// frame on the other processors.
#include "mg/yuv.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kavro_render::mg {
namespace {

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// The sums are four times the mean of a 2x2 block: 2 more bits of shift, and
// the rounding term scaled alike.
inline std::uint8_t chroma_b(int r4, int g4, int b4) {
  return static_cast<std::uint8_t>(((-38 * r4 - 74 * g4 + 112 * b4 + 512) >> 10) + 128);
}
inline std::uint8_t chroma_r(int r4, int g4, int b4) {
  return static_cast<std::uint8_t>(((112 * r4 - 94 * g4 - 18 * b4 + 512) >> 10) + 128);
}

// One pair of rows from pixel `x` (even) to the end: luma into d0 and d1,
// chroma into u and v from sample x / 2. An odd last column pairs with itself.
void rows_scalar(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d0,
                 std::uint8_t* d1, std::uint8_t* u, std::uint8_t* v, std::size_t x,
                 std::size_t w) {
  for (; x < w; x += 2) {
    const std::size_t a = 4 * x, z = x + 1 < w ? a + 4 : a;
    const int b0 = s0[a], g0 = s0[a + 1], r0 = s0[a + 2];
    const int b1 = s0[z], g1 = s0[z + 1], r1 = s0[z + 2];
    const int b2 = s1[a], g2 = s1[a + 1], r2 = s1[a + 2];
    const int b3 = s1[z], g3 = s1[z + 1], r3 = s1[z + 2];
    d0[x] = luma(r0, g0, b0);
    d1[x] = luma(r2, g2, b2);
    if (x + 1 < w) {
      d0[x + 1] = luma(r1, g1, b1);
      d1[x + 1] = luma(r3, g3, b3);
    }
    const int b = b0 + b1 + b2 + b3, g = g0 + g1 + g2 + g3, r = r0 + r1 + r2 + r3;
    u[x / 2] = chroma_b(r, g, b);
    v[x / 2] = chroma_r(r, g, b);
  }
}

#ifdef __SSE2__

// Eight pixels of a row as three vectors of eight 16-bit channel values.
struct Channels {
  __m128i b, g, r;
};

inline Channels channels(const std::uint8_t* row) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
  const __m128i byte = _mm_set1_epi32(0xff);
  auto pick = [&](int shift) {
    return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, shift), byte),
                           _mm_and_si128(_mm_srli_epi32(hi, shift), byte));
  };
  return {pick(0), pick(8), pick(16)};
}

// The luma of eight pixels in the low eight bytes. The weighted sum is below
// 2^16, so unsigned 16-bit arithmetic holds it exactly.
inline __m128i luma8(const Channels& c) {
  const __m128i sum = _mm_add_epi16(
      _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)),
                    _mm_mullo_epi16(c.g, _mm_set1_epi16(129))),
      _mm_add_epi16(_mm_mullo_epi16(c.b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
  const __m128i y = _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
  return _mm_packus_epi16(y, y);
}

// Four chroma samples of the 2x2 blocks of eight columns in the low four
// bytes: the sums of each block's four values (at most 1020) taken pairwise
// with the weights into 32 bits, as the scalar formula does.
inline __m128i chroma4(__m128i r4g4, __m128i b4one, __m128i wrg, __m128i wb1) {
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(r4g4, wrg), _mm_madd_epi16(b4one, wb1));
  const __m128i c = _mm_add_epi32(_mm_srai_epi32(sum, 10), _mm_set1_epi32(128));
  const __m128i words = _mm_packs_epi32(c, c);
  return _mm_packus_epi16(words, words);
}

inline void store4(std::uint8_t* to, __m128i v) {
  const int bytes = _mm_cvtsi128_si32(v);
  std::memcpy(to, &bytes, 4);
}

// The whole blocks of eight pixels of a pair of rows; the pixels done.
std::size_t rows_sse2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d0,
                      std::uint8_t* d1, std::uint8_t* u, std::uint8_t* v, std::size_t w) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i u_rg = _mm_set_epi16(-74, -38, -74, -38, -74, -38, -74, -38);
  const __m128i u_b1 = _mm_set_epi16(512, 112, 512, 112, 512, 112, 512, 112);
  const __m128i v_rg = _mm_set_epi16(-94, 112, -94, 112, -94, 112, -94, 112);
  const __m128i v_b1 = _mm_set_epi16(512, -18, 512, -18, 512, -18, 512, -18);
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const Channels top = channels(s0 + 4 * x), bottom = channels(s1 + 4 * x);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d0 + x), luma8(top));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d1 + x), luma8(bottom));
    // Column pairs summed into four 32-bit lanes, then narrowed and
    // interleaved as (r, g) and (b, 1) word pairs for the weighted sums.
    auto block = [&](__m128i a, __m128i b) {
      const __m128i sum = _mm_madd_epi16(_mm_add_epi16(a, b), ones);
      return _mm_packs_epi32(sum, sum);
    };
    const __m128i r4 = block(top.r, bottom.r), g4 = block(top.g, bottom.g),
                  b4 = block(top.b, bottom.b);
    const __m128i rg = _mm_unpacklo_epi16(r4, g4), b1 = _mm_unpacklo_epi16(b4, ones);
    store4(u + x / 2, chroma4(rg, b1, u_rg, u_b1));
    store4(v + x / 2, chroma4(rg, b1, v_rg, v_b1));
  }
  return x;
}

#endif

}  // namespace

void bgrx_to_yuv420p(const std::uint8_t* src, std::size_t stride, std::uint32_t w,
                     std::uint32_t h, std::vector<std::uint8_t>& out) {
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  out.resize(static_cast<std::size_t>(w) * h + 2 * cw * ch);
  std::uint8_t* luma_plane = out.data();
  std::uint8_t* cb = luma_plane + static_cast<std::size_t>(w) * h;
  std::uint8_t* cr = cb + cw * ch;
  for (std::size_t cy = 0; cy < ch; ++cy) {
    // An odd last row pairs with itself (and its luma is written twice).
    const bool pair = 2 * cy + 1 < h;
    const std::uint8_t* s0 = src + 2 * cy * stride;
    const std::uint8_t* s1 = pair ? s0 + stride : s0;
    std::uint8_t* d0 = luma_plane + 2 * cy * w;
    std::uint8_t* d1 = pair ? d0 + w : d0;
    std::uint8_t* u = cb + cy * cw;
    std::uint8_t* v = cr + cy * cw;
    std::size_t x = 0;
#ifdef __SSE2__
    x = rows_sse2(s0, s1, d0, d1, u, v, w);
#endif
    rows_scalar(s0, s1, d0, d1, u, v, x, w);
  }
}

}  // namespace kavro_render::mg
