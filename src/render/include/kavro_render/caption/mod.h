// Captions: text layout into glyph rows, and the caption renderer that draws
// a film's captions into transparent frames.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kavro_render/caption/color.h"
#include "kavro_render/caption/effects.h"
#include "kavro_render/caption/fonts.h"
#include "kavro_render/caption/pack.h"
#include "kavro_render/spec.h"

namespace kavro_render::caption {

struct Placed {
  std::optional<Path> outline;
  double time = 0;
  float x = 0;
  float advance = 0;
  bool emphasis = false;
};

struct Row {
  std::optional<double> reveal;
  std::vector<Placed> glyphs;
  std::optional<Path> bullet;
  float baseline = 0;
  float size = 0;
  color::Rgba color;
};

struct Block {
  std::vector<Row> rows;
  float width = 0;
  float height = 0;
  float size = 0;
};

// Characters that never begin a wrapped line.
bool is_line_start(char32_t c);

using WidthFn = std::function<float(std::size_t unit)>;

std::vector<std::vector<std::size_t>> wrap_units(const std::vector<std::size_t>& units,
                                                 const WidthFn& width,
                                                 const std::vector<char32_t>& chars,
                                                 float max_width);

// Fits units into `max_lines` lines of `max_width`, shrinking and balancing;
// `width_at(size)` measures at a size. The lines and the size used.
std::pair<std::vector<std::vector<std::size_t>>, float> fit_lines(
    const std::vector<std::size_t>& units, const std::function<WidthFn(float)>& width_at,
    const std::vector<char32_t>& chars, float size, float max_width, std::size_t max_lines);

float stack(std::vector<Row>& rows, const std::vector<float>& ascent,
            const std::vector<float>& line_height);

std::optional<Path> rounded_rect(const Rect& r, float radius);

std::optional<Block> text_block(const spec::CaptionItem& caption, const fonts::FontLib& fonts,
                                std::size_t font, float size, float max_width,
                                std::size_t max_lines, color::Rgba color, bool per_char_times);

struct Counter {
  std::string prefix;
  std::string suffix;
  std::vector<fonts::Glyph> glyphs;
  std::size_t row = 0;
  double value = 0;
  unsigned decimals = 0;
  double duration = 0;
  bool grouping = false;
};

// The counter's text at time `t` seconds after the caption's start.
std::string counter_text(const Counter& c, double elapsed);

struct Item {
  std::vector<Row> rows;
  std::optional<Counter> counter;
  std::optional<std::pair<Rect, color::Rgba>> plate;
  double start = 0, end = 0;
  Rect bounds;
  double enter_secs = 0, exit_secs = 0;
  float scale = 0;
  float center_x = 0, center_y = 0;
  color::Rgba emphasis_color;
  bool shadow = false;
  bool lively = false;
  spec::Progress progress;
  spec::Role role;
  effects::Exit exit;
  effects::Idle idle;
  effects::Entrance enter;
};

struct Zones {
  float bottom, middle, top, text_width;
};
Zones zones(std::uint32_t width, std::uint32_t height);
color::Rgba highlight(color::Rgba accent);

// A rectangle of frame pixels.
struct Area {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

class CaptionRenderer {
 public:
  std::vector<Item> items;
  std::uint32_t width = 0, height = 0, fps = 30;
  float unit = 0;

  static CaptionRenderer prepare(const std::vector<spec::CaptionItem>& captions,
                                 const fonts::FontLib& fonts, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t fps, const pack::Look& look);
  // Whether some caption is visible at t.
  bool visible_at(double t) const;
  // Draws the captions visible at t into a cleared RGBA frame.
  void render_at(std::vector<std::uint8_t>& frame, double t) const;
  // The same, into the pixels of `area` of the frame only (area.width x
  // area.height RGBA pixels); what falls outside the area is left out.
  void render_in(std::span<std::uint8_t> pixels, const Area& area, double t) const;
  // An area holding every pixel that the frames 0 ... frames - 1 draw, with
  // a margin of clear pixels and its edges on multiples of 16 (or on the
  // frame's edges): overlaid at its place, it gives the same picture as the
  // whole frame. Empty when no frame draws anything.
  Area extent(std::uint64_t frames) const;
  // The extent cut into a strip of the titles and one of the other captions
  // (top to bottom, both of the extent's columns) when they lie apart and
  // the two hold fewer rows than the extent; else the extent alone (nothing
  // when it is empty). Each strip is grown and aligned as the extent is.
  std::vector<Area> strips(std::uint64_t frames) const;
  // The frames among 0 ... frames - 1 that draw some pixel inside `part`, as
  // ranges [from, to) in order: at every other frame the part is clear.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> drawn_frames(const Area& part,
                                                                    std::uint64_t frames) const;
  // What the frame at t shows, as a key: two times with equal keys draw the
  // same pixels. Nothing when the frame is still changing with time in a way
  // the key does not hold (words being revealed, a number counting up).
  std::optional<std::string> frame_key(double t) const;
};

}  // namespace kavro_render::caption
