// Turning captured pages into the encoder's input picture format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro_render::mg {

// Rows of B, G, R, x bytes (the alpha byte ignored, as the page's
// premultiplied pixels show on black) into the planes of a yuv420p picture:
// BT.601 studio range, the encoder's input when it converts by itself, each
// chroma sample the mean of its 2x2 pixels. `out` gets w*h luma bytes, then
// the two chroma planes of ceil(w/2) x ceil(h/2).
void bgrx_to_yuv420p(const std::uint8_t* src, std::size_t stride, std::uint32_t w,
                     std::uint32_t h, std::vector<std::uint8_t>& out);

}  // namespace kavro_render::mg
