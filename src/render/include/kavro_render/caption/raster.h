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
// painted into it. The pixels may hold only a window of the frame: the
// frame pixels left ... left + width - 1, top ... top + height - 1 of a frame
// of frame_width x frame_height (all of it when those are 0).
struct FrameView {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
  int frame_width = 0;
  int frame_height = 0;
  int full_width() const { return frame_width > 0 ? frame_width : width; }
  int full_height() const { return frame_height > 0 ? frame_height : height; }
};

// The frame pixels a caption layer covers (x, y, width, height), clipped to
// the frame: nothing when the layer lies wholly outside it.
struct PixelBox {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<PixelBox> layer_box(int frame_width, int frame_height, const Rect& device, float pad,
                                  float sigma);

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

// The bounding box of a rectangle through a transform, at least 1 pixel wide
// and high.
Rect transformed_box(const cairo_matrix_t& m, const Rect& r);

void with_layer(FrameView frame, const Rect& device, float pad, float sigma, float opacity,
                const cairo_matrix_t& transform, const std::optional<Plate>& plate, bool shadow,
                float scale, float s, const Rect& local, const std::vector<DrawEntry>& draw);

}  // namespace kavro_render::caption::raster
