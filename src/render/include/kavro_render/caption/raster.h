// One caption painted into a layer of its own (plate, soft shadow, glyphs),
// blurred as a whole when asked, and composited onto the frame.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kavro_render/caption/color.h"
#include "kavro_render/caption/fonts.h"

namespace kavro_render::caption::raster {

// The frame: width x height RGBA pixels, premultiplied while captions are
// painted into it.
struct FrameView {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
};

struct DrawEntry {
  const Path* outline = nullptr;
  cairo_matrix_t transform;  // in caption coordinates
  color::Rgba color;         // straight alpha
};

struct Plate {
  Rect rect;
  color::Rgba color;
};

void fill(cairo_t* cr, const Path& path);

void with_layer(FrameView frame, const Rect& device, float pad, float sigma, float opacity,
                const cairo_matrix_t& transform, const std::optional<Plate>& plate, bool shadow,
                float scale, float s, const Rect& local, const std::vector<DrawEntry>& draw);

}  // namespace kavro_render::caption::raster
