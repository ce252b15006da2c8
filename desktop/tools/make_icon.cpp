// Draws the application icon, 512 x 512, and writes it as rows of straight
// 8-bit RGBA pixels (1,048,576 bytes): the form the program embeds.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  constexpr int size = 512;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);

  // A rounded square with a diagonal blue-to-violet gradient.
  const double margin = 16, radius = 112, side = size - 2 * margin;
  // Starts the path with no current point, so the first arc draws no stray line to its start.
  // Cairo joins each later arc to the one before with a straight line, which makes the sides. The
  // first centre is at x = 16 + 480 - 112 = 384, so the right edge falls at 496.
  cairo_new_sub_path(cr);
  cairo_arc(cr, margin + side - radius, margin + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, margin + side - radius, margin + side - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, margin + radius, margin + side - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, margin + radius, margin + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, size, size);
  cairo_pattern_add_color_stop_rgb(fill, 0, 42 / 255.0, 111 / 255.0, 219 / 255.0);
  cairo_pattern_add_color_stop_rgb(fill, 1, 123 / 255.0, 63 / 255.0, 228 / 255.0);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);

  // A white "K" of round-capped strokes.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 60);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 180, 136);
  cairo_line_to(cr, 180, 376);
  cairo_stroke(cr);
  // The round join at x = 214 has a radius of 30 and reaches back to 184, inside the stem's right
  // edge at 210, so the arms and stem meet without a gap.
  cairo_move_to(cr, 346, 136);
  cairo_line_to(cr, 214, 262);
  cairo_line_to(cr, 352, 376);
  cairo_stroke(cr);
  cairo_destroy(cr);
  // Pending drawing must reach the pixel memory before it is read directly below.
  cairo_surface_flush(surface);

  // Cairo keeps premultiplied native-endian ARGB words; the icon is straight
  // RGBA bytes.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  std::vector<unsigned char> out;
  out.reserve(size * size * 4);
  for (int y = 0; y < size; ++y) {
    // The stride counts bytes, so it is applied before the cast to 32-bit words.
    const auto* row = reinterpret_cast<const unsigned int*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      unsigned int p = row[x];
      unsigned int a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // Undoes the premultiplication, rounding to nearest: c = 64 with a = 128 gives (16320 + 64)
      // / 128 = 128. Since c is at most a, the result stays within 255; a = 0 would divide by
      // zero.
      auto straight = [a](unsigned int c) {
        return static_cast<unsigned char>(a == 0 ? 0 : (c * 255 + a / 2) / a);
      };
      out.push_back(straight(r));
      out.push_back(straight(g));
      out.push_back(straight(b));
      out.push_back(static_cast<unsigned char>(a));
    }
  }
  // The surface owns `data`, so it is released only after the last pixel is copied.
  cairo_surface_destroy(surface);

  FILE* file = std::fopen(argv[1], "wb");
  // Closing is part of the test because buffered bytes may fail to be written only then.
  if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
