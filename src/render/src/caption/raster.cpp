/*
 * Draws one caption onto the part of an RGBA frame that a view holds. with_layer sizes a private
 * surface with layer_rect, paints plate, shadow and outlines into it in that order, blurs it if
 * needed and blends it over the frame's bytes. layer_box gives the same area cut to the frame,
 * without drawing. Matrices chained by then carry points from the caption's own units to layer
 * pixels.
 */
#include "kavro_render/caption/raster.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "kavro_render/caption/blur.h"
#include "kavro_render/caption/mod.h"

namespace kavro_render::caption::raster {

namespace {

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

// Null for an empty or oversized surface, or when cairo fails; with_layer then skips that drawing.
Surface make_surface(int w, int h) {
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return nullptr;
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return s;
}

void set_color(cairo_t* cr, color::Rgba c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// The path is laid out under m, but the old matrix is back before the fill. Cairo keeps path
// points in device space and cairo_restore does not drop the path, so the shape stays where m put
// it.
void fill_through(cairo_t* cr, const cairo_matrix_t& m, const Path& p, color::Rgba c) {
  cairo_save(cr);
  cairo_set_matrix(cr, &m);
  fill(cr, p);
  cairo_restore(cr);
  set_color(cr, c);
  cairo_fill(cr);
}


// a then b: points go through a first.
cairo_matrix_t then(const cairo_matrix_t& a, const cairo_matrix_t& b) {
  cairo_matrix_t r;
  cairo_matrix_multiply(&r, &a, &b);
  return r;
}

cairo_matrix_t translation(double x, double y) {
  cairo_matrix_t m;
  cairo_matrix_init_translate(&m, x, y);
  return m;
}

}  // namespace

// All four corners are mapped because a rotation can make any of them the extreme one. A side
// shorter than one pixel is widened to one, so a box squeezed flat still covers an area.
Rect transformed_box(const cairo_matrix_t& m, const Rect& r) {
  double xs[4] = {r.l, r.r, r.l, r.r}, ys[4] = {r.t, r.t, r.b, r.b};
  Rect out{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < 4; ++i) {
    cairo_matrix_transform_point(&m, &xs[i], &ys[i]);
    out.l = std::min(out.l, static_cast<float>(xs[i]));
    out.r = std::max(out.r, static_cast<float>(xs[i]));
    out.t = std::min(out.t, static_cast<float>(ys[i]));
    out.b = std::max(out.b, static_cast<float>(ys[i]));
  }
  if (out.r - out.l < 1) out.r = out.l + 1;
  if (out.b - out.t < 1) out.b = out.t + 1;
  return out;
}

// Builds the current path and leaves painting to the caller. k walks the flat coordinate list: two
// numbers for Move and Line, six for Cubic, none for Close, so ops and points must agree.
void fill(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  const auto& pts = path.points();
  std::size_t k = 0;
  for (auto op : path.ops()) {
    switch (op) {
      case Path::Move: cairo_move_to(cr, pts[k], pts[k + 1]), k += 2; break;
      case Path::Line: cairo_line_to(cr, pts[k], pts[k + 1]), k += 2; break;
      case Path::Cubic:
        cairo_curve_to(cr, pts[k], pts[k + 1], pts[k + 2], pts[k + 3], pts[k + 4], pts[k + 5]);
        k += 6;
        break;
      case Path::Close: cairo_close_path(cr); break;
    }
  }
}

namespace {

// The layer of a caption in frame pixels, before clipping its blur margin:
// origin (ox, oy) and size.
struct LayerRect {
  int ox, oy, width, height;
};

// Cuts the padded box to the frame, then adds the blur margin outside it. With device.l -5,
// device.r 100, no pad and sigma 2, x runs from 0 to 100, the margin is 6, and the layer starts at
// -6 with width 112. Nothing when the box misses the frame.
std::optional<LayerRect> layer_rect(int fw, int fh, const Rect& device, float pad, float sigma) {
  const int x0 = std::max(static_cast<int>(std::floor(device.l - pad)), 0);
  const int y0 = std::max(static_cast<int>(std::floor(device.t - pad)), 0);
  const int x1 = std::min(static_cast<int>(std::ceil(device.r + pad)), fw);
  const int y1 = std::min(static_cast<int>(std::ceil(device.b + pad)), fh);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  const int m = sigma >= 0.3f ? static_cast<int>(std::ceil(3 * sigma)) : 0;
  return LayerRect{x0 - m, y0 - m, x1 - x0 + 2 * m, y1 - y0 + 2 * m};
}

}  // namespace

// Cuts the margin back to the frame: a layer starting at -6 with width 112 gives 0 to 106 in a
// wider frame.
std::optional<PixelBox> layer_box(int fw, int fh, const Rect& device, float pad, float sigma) {
  auto r = layer_rect(fw, fh, device, pad, sigma);
  if (!r) return std::nullopt;
  const int x0 = std::max(r->ox, 0), y0 = std::max(r->oy, 0);
  const int x1 = std::min(r->ox + r->width, fw), y1 = std::min(r->oy + r->height, fh);
  return PixelBox{x0, y0, x1 - x0, y1 - y0};
}

void with_layer(FrameView frame, const Rect& device, float pad, float sigma, float opacity,
                const cairo_matrix_t& transform, const std::optional<Plate>& plate, bool shadow,
                float scale, float s, const Rect& local, const std::vector<DrawEntry>& draw) {
  // Written this way so that a NaN opacity also returns.
  if (!(opacity > 0)) return;
  const auto rect = layer_rect(frame.full_width(), frame.full_height(), device, pad, sigma);
  if (!rect) return;
  const int lw = rect->width, lh = rect->height;
  auto layer = make_surface(lw, lh);
  if (!layer) return;
  const int ox = rect->ox, oy = rect->oy;
  const cairo_matrix_t L = then(transform, translation(-ox, -oy));
  cairo_t* cr = cairo_create(layer.get());
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);

  if (plate) {
    if (auto path = rounded_rect(plate->rect, 0.2f * scale))
      fill_through(cr, L, *path, plate->color);
  }

  if (shadow) {
    // The drop is applied in caption units, before L, so it turns and scales with the caption.
    const cairo_matrix_t S = then(translation(0, 0.04 * scale), L);
    const float ss = 0.09f * scale * s;
    const Rect box = transformed_box(S, local);
    const float ps = 3 * ss;
    const int sx0 = std::max(static_cast<int>(std::floor(box.l - ps)), 0);
    const int sy0 = std::max(static_cast<int>(std::floor(box.t - ps)), 0);
    const int sx1 = std::min(static_cast<int>(std::ceil(box.r + ps)), lw);
    const int sy1 = std::min(static_cast<int>(std::ceil(box.b + ps)), lh);
    if (sx0 < sx1 && sy0 < sy1) {
      const int ms = ss >= 0.3f ? static_cast<int>(std::ceil(ps)) : 0;
      if (auto sh = make_surface(sx1 - sx0 + 2 * ms, sy1 - sy0 + 2 * ms)) {
        cairo_t* sc = cairo_create(sh.get());
        cairo_set_antialias(sc, CAIRO_ANTIALIAS_GOOD);
        const cairo_matrix_t base = then(S, translation(-(sx0 - ms), -(sy0 - ms)));
        for (const auto& e : draw) {
          // A shadow has two thirds of its entry's alpha: 255 gives 170, 128 gives 85.
          auto alpha =
              static_cast<std::uint8_t>(std::min(std::trunc(e.color.a * 170.0 / 255), 255.0));
          fill_through(sc, then(e.transform, base), *e.outline, color::Rgba{0, 0, 0, alpha});
        }
        cairo_destroy(sc);
        // Cairo needs the flush before its bytes are changed directly and mark_dirty afterwards;
        // without them it could paint stale pixels.
        cairo_surface_flush(sh.get());
        blur::blur(cairo_image_surface_get_data(sh.get()), cairo_image_surface_get_width(sh.get()),
                   cairo_image_surface_get_height(sh.get()),
                   cairo_image_surface_get_stride(sh.get()), ss, /*alpha_only=*/true);
        cairo_surface_mark_dirty(sh.get());
        cairo_set_source_surface(cr, sh.get(), sx0 - ms, sy0 - ms);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
      }
    }
  }

  for (const auto& e : draw) fill_through(cr, then(e.transform, L), *e.outline, e.color);
  cairo_destroy(cr);
  cairo_surface_flush(layer.get());
  std::uint8_t* lp = cairo_image_surface_get_data(layer.get());
  const int stride = cairo_image_surface_get_stride(layer.get());
  // The same threshold as in layer_rect: below it no margin was reserved, so no blur runs.
  if (sigma >= 0.3f) blur::blur(lp, lw, lh, stride, sigma);

  // Source-over onto the premultiplied RGBA frame (the part of it the view
  // holds); the layer is premultiplied ARGB in native order.
  const std::uint32_t op = static_cast<std::uint32_t>(std::lround(std::min(opacity, 1.0f) * 255));
  // The area shared by layer, full frame and view. The loops count in full-frame coordinates;
  // subtracting oy or frame.top gives the row in each buffer.
  const int fx0 = std::max({ox, 0, frame.left});
  const int fx1 = std::min({ox + lw, frame.full_width(), frame.left + frame.width});
  const int fy0 = std::max({oy, 0, frame.top});
  const int fy1 = std::min({oy + lh, frame.full_height(), frame.top + frame.height});
  for (int y = fy0; y < fy1; ++y) {
    const auto* src =
        reinterpret_cast<const std::uint32_t*>(lp + static_cast<std::ptrdiff_t>(y - oy) * stride);
    std::uint8_t* row = frame.data + static_cast<std::ptrdiff_t>(y - frame.top) * frame.width * 4;
    for (int x = fx0; x < fx1; ++x) {
      const std::uint32_t p = src[x - ox];
      if (p == 0) continue;
      std::uint32_t a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      // All four channels are scaled, as a premultiplied colour must shrink with its alpha. Adding
      // 127 before dividing by 255 rounds to nearest.
      a = (a * op + 127) / 255, r = (r * op + 127) / 255, g = (g * op + 127) / 255,
      b = (b * op + 127) / 255;
      std::uint8_t* d = row + static_cast<std::ptrdiff_t>(x - frame.left) * 4;
      const std::uint32_t inv = 255 - a;
      // With r 100, a 128 and d[0] 200, inv is 127 and the old value contributes 100, giving 200.
      // The cap holds a sum that rounding pushes past 255, which would wrap in a byte.
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(r + (d[0] * inv + 127) / 255, 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(g + (d[1] * inv + 127) / 255, 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(b + (d[2] * inv + 127) / 255, 255));
      d[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(a + (d[3] * inv + 127) / 255, 255));
    }
  }
}

}  // namespace kavro_render::caption::raster
