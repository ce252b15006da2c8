// The caption layer as a timed stream for ffmpeg: a Matroska stream of one
// raw video track in yuva420p (the pixel format the overlay filter blends),
// holding only the frames at which the layer changes, each stamped with its
// film time. ffmpeg holds each frame until the next one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kavro_render::caption::stream {

// Bytes of one yuva420p picture of w x h pixels.
std::size_t picture_bytes(std::uint32_t w, std::uint32_t h);

// Converts straight-alpha RGBA pixels (w x h) to yuva420p in `out`
// (picture_bytes long): limited-range BT.601, each chroma sample the mean of
// its 2 x 2 block, alpha as it is.
void rgba_to_yuva420p(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                      std::uint8_t* out);

// The stream's opening: the header and the track of w x h pictures, whose
// times count in microseconds.
std::vector<std::uint8_t> header(std::uint32_t w, std::uint32_t h);

// Appends one frame at `micros`: the RGBA pixels (w x h) converted.
void append_frame(std::vector<std::uint8_t>& out, std::uint64_t micros,
                  std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h);

}  // namespace kavro_render::caption::stream
