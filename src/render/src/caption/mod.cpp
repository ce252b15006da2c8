/*
 * Turns timed captions into laid-out items once, then draws those items into RGBA frames for a
 * given time. CaptionRenderer::prepare sorts the captions, settles progress mode, colours and size
 * for each, breaks the text into rows centred on (0, 0), and stores the result in items together
 * with the frame size, rate and unit. The drawing side reads those items without changing them:
 * chosen picks at most one title and one other caption for a time, place turns the effect state
 * into a matrix and a device box, and render_in draws the glyphs. The extent, strips, drawn_frames
 * and frame_key queries go through the same chosen and effect calls, so their answers agree with
 * what render_in draws. Text is handled as indices into the decoded characters, because emphasis
 * masks and times are looked up by the same index.
 */
#include "kavro_render/caption/mod.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <set>

#include "kavro_render/caption/raster.h"
#include "kavro_base/text.h"

namespace kavro_render::caption {

namespace tu = kavro_base::text;
using color::Rgba;
using spec::Progress;
using spec::Role;

namespace {

// Used both when widths are measured in text_block and when glyphs are placed in place_row. The
// two must agree, or a line that was measured to fit would be placed wider than its limit.
constexpr float EMPHASIS_SCALE = 1.15f;

// The characters of `text` in the vector form the line breaker works on.
std::vector<char32_t> char_vector(std::string_view text) {
  const auto chars = tu::decode(text);
  return {chars.begin(), chars.end()};
}

// Gives 0 for black and 1 for white, since the weights add up to 1. The channel bytes are weighted
// as they stand, without linearising, and alpha is ignored; the thresholds in highlight and
// prepare are on this scale.
float luminance(Rgba c) {
  return (0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b) / 255.0f;
}

// Returns indices into chars, not characters, so masks and times still match after trimming. Lines
// that hold nothing but spaces are dropped: "a\n\nb" gives {0} and {3}, and blank text gives an
// empty result that the caller has to handle.
std::vector<std::vector<std::size_t>> split_lines(const std::vector<char32_t>& chars) {
  std::vector<std::vector<std::size_t>> pieces(1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\n')
      pieces.emplace_back();
    else
      pieces.back().push_back(i);
  }
  std::vector<std::vector<std::size_t>> out;
  for (auto& p : pieces) {
    std::size_t a = 0, b = p.size();
    while (a < b && tu::is_space(chars[p[a]])) ++a;
    while (b > a && tu::is_space(chars[p[b - 1]])) --b;
    if (a < b) out.emplace_back(p.begin() + static_cast<long>(a), p.begin() + static_cast<long>(b));
  }
  return out;
}

// A row of glyphs placed from pen 0 and centred on 0.
Row place_row(const fonts::FontLib& fonts, std::size_t font, const std::vector<char32_t>& chars,
              const std::vector<std::size_t>& units, const std::vector<bool>& mask, float size,
              Rgba color, const std::function<double(std::size_t)>& time_of, float& row_width) {
  Row row;
  float pen = 0;
  for (std::size_t i : units) {
    // The mask may be shorter than the text; characters past its end count as not emphasised.
    // Callers with no emphasis pass an empty mask.
    bool emph = i < mask.size() && mask[i];
    auto g = fonts.glyph(font, chars[i], emph ? EMPHASIS_SCALE * size : size);
    Placed p;
    p.outline = std::move(g.outline);
    p.time = time_of(i);
    p.x = pen;
    p.advance = g.advance;
    p.emphasis = emph;
    pen += g.advance;
    row.glyphs.push_back(std::move(p));
  }
  row_width = pen;
  // The total width is known only after the loop, so centring is a second pass. Advances 10, 20,
  // 10 give pens 0, 10, 30 and a width of 40, which become x = -20, -10, 10.
  for (auto& g : row.glyphs) g.x -= pen / 2;
  row.size = size;
  row.color = color;
  return row;
}

// Measures each character at one size with no emphasis, so it suits rows that are later placed
// with an empty mask.
float measure(const fonts::FontLib& fonts, std::size_t font, const std::vector<char32_t>& chars,
              const std::vector<std::size_t>& units, float size) {
  float w = 0;
  for (std::size_t i : units) w += fonts.advance(font, chars[i], size);
  return w;
}

}  // namespace

// True for closing punctuation that must not begin a line; wrap_units keeps such a character on
// the line before it.
bool is_line_start(char32_t c) {
  static const std::u32string set = U"，。！？、；：,.!?;:”’）》」』】…";
  return set.find(c) != std::u32string::npos;
}

// Greedy wrapping that may break between any two characters, not just at spaces. A line can exceed
// max_width in two cases: a single unit wider than the limit, and closing punctuation that is kept
// on the line. With widths of 10 and a limit of 25, "ab,c" becomes "ab," (30 wide) and "c". Empty
// units give one empty line.
std::vector<std::vector<std::size_t>> wrap_units(const std::vector<std::size_t>& units,
                                                 const WidthFn& width,
                                                 const std::vector<char32_t>& chars,
                                                 float max_width) {
  std::vector<std::vector<std::size_t>> lines;
  std::vector<std::size_t> cur;
  float run = 0;
  for (std::size_t u : units) {
    float w = width(u);
    if (!cur.empty() && run + w > max_width && !is_line_start(chars[u])) {
      lines.push_back(std::move(cur));
      // A moved-from vector has an unspecified content, so it is cleared before it is filled
      // again.
      cur.clear();
      run = 0;
    }
    cur.push_back(u);
    run += w;
  }
  lines.push_back(std::move(cur));
  return lines;
}

// Works in three stages: keep one line if it fits at s0, otherwise shrink until the text needs no
// more than max_lines, then narrow the wrap width to even out the lines. The size never goes below
// half of s0, so very long text can still come back with more lines than max_lines.
std::pair<std::vector<std::vector<std::size_t>>, float> fit_lines(
    const std::vector<std::size_t>& units, const std::function<WidthFn(float)>& width_at,
    const std::vector<char32_t>& chars, float s0, float max_width, std::size_t max_lines) {
  auto total_at = [&](float s) {
    auto w = width_at(s);
    float t = 0;
    for (auto u : units) t += w(u);
    return t;
  };
  if (total_at(s0) <= max_width) return {{units}, s0};
  float size = s0;
  auto lines = wrap_units(units, width_at(size), chars, max_width);
  const float floor = 0.5f * s0;
  while (lines.size() > max_lines) {
    if (size <= floor) break;
    // Each step takes off 8 percent, and the clamp makes the last step land exactly on the floor,
    // which the check above then catches. From 100 the sizes run 92, 84.6, 77.9 and so on,
    // reaching 50 on the ninth step.
    size = std::max(0.92f * size, floor);
    lines = wrap_units(units, width_at(size), chars, max_width);
  }
  // Greedy wrapping fills the first lines and leaves a short last one. This searches for the
  // narrowest width that still needs no more lines. Ten units of width 10 with a limit of 90 first
  // wrap as 9 + 1; trying widths 70, 60 and 55 leads to 7 + 3, 6 + 4 and then 5 + 5.
  if (lines.size() >= 2) {
    const std::size_t target = lines.size();
    auto w = width_at(size);
    float total = 0, widest = 0;
    for (auto u : units) {
      total += w(u);
      widest = std::max(widest, w(u));
    }
    // No width below the average line can hold the text in target lines, apart from punctuation
    // that overhangs, so the search starts there. Twelve halvings cut the interval to 1/4096 of
    // its length.
    float lo = total / static_cast<float>(target), hi = max_width;
    for (int i = 0; i < 12; ++i) {
      float mid = (lo + hi) / 2;
      // The wrap width is kept at or above the widest unit, so no tried width is too narrow for a
      // single character.
      auto tried = wrap_units(units, w, chars, std::max(mid, widest));
      if (tried.size() <= target) {
        // Only a wrap that keeps the line count is stored, so lines holds a usable result even if
        // no narrower width works.
        lines = std::move(tried);
        hi = mid;
      } else {
        lo = mid;
      }
    }
  }
  return {lines, size};
}

// Sets each row's baseline so that the whole stack is centred on y = 0, with y growing downwards,
// and returns its height. Needs one ascent and one line_height per row. One row of size 100 with
// ascent 1 and line height 1.28 is 128 tall: top is -64 and the baseline is -64 + 88 + 14 = 38.
float stack(std::vector<Row>& rows, const std::vector<float>& ascent,
            const std::vector<float>& line_height) {
  float total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    total += rows[i].size * (0.88f * ascent[i] + 0.12f + (line_height[i] - 1));
  float top = -total / 2;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const float s = rows[i].size;
    rows[i].baseline = top + s * ascent[i] * 0.88f + s * (line_height[i] - 1) * 0.5f;
    // Must be the same expression as in the sum above, or the rows would no longer end at total /
    // 2.
    top += s * (0.88f * ascent[i] + 0.12f + (line_height[i] - 1));
  }
  return total;
}

// Traces the outline clockwise on screen from the top left corner. Returns nothing for an invalid
// rectangle or a radius that is not finite.
std::optional<Path> rounded_rect(const Rect& rc, float radius) {
  if (!rc.valid() || !std::isfinite(radius)) return std::nullopt;
  const float l = rc.l, t = rc.t, r = rc.r, b = rc.b;
  // The radius is held between 0 and half the shorter side, so opposite corners cannot overlap. A
  // 100 x 40 rectangle with radius 30 gets 20, which makes its short ends half circles.
  const float p = std::max(std::min({radius, (r - l) / 2, (b - t) / 2}), 0.0f);
  // The usual factor for approximating a quarter circle with one cubic curve.
  const float k = p * 0.5522848f;
  Path path;
  path.move_to(l + p, t);
  path.line_to(r - p, t);
  path.cubic_to(r - p + k, t, r, t + p - k, r, t + p);
  path.line_to(r, b - p);
  path.cubic_to(r, b - p + k, r - p + k, b, r - p, b);
  path.line_to(l + p, b);
  path.cubic_to(l + p - k, b, l, b - p + k, l, b - p);
  path.line_to(l, t + p);
  path.cubic_to(l, t + p - k, l + p - k, t, l + p, t);
  path.close();
  return path;
}

// Text with line breaks keeps its own lines and is only scaled to fit the width, so max_lines has
// no effect there; other text goes through fit_lines. Blank text gives nothing. With
// per_char_times set, caption.times is indexed by character, so the caller must have checked the
// times first, as prepare does with times_ok.
std::optional<Block> text_block(const spec::CaptionItem& caption, const fonts::FontLib& fonts,
                                std::size_t font, float size, float max_width,
                                std::size_t max_lines, Rgba color, bool per_char_times) {
  const auto chars = char_vector(caption.text);
  const auto mask = caption.emphasis_mask().first;
  auto width_at = [&](float s) -> WidthFn {
    // The size is captured by value because the returned function outlives the call that made it.
    // The rest is held by reference, so these functions must not leave text_block.
    return [&, s](std::size_t i) {
      return fonts.advance(font, chars[i], i < mask.size() && mask[i] ? EMPHASIS_SCALE * s : s);
    };
  };
  std::vector<std::vector<std::size_t>> lines;
  if (std::find(chars.begin(), chars.end(), U'\n') != chars.end()) {
    lines = split_lines(chars);
    float widest = 0;
    for (const auto& l : lines) {
      float w = 0;
      auto f = width_at(size);
      for (auto u : l) w += f(u);
      widest = std::max(widest, w);
    }
    if (widest > max_width) size = size * max_width / widest;
  } else {
    std::size_t a = 0, b = chars.size();
    while (a < b && tu::is_space(chars[a])) ++a;
    while (b > a && tu::is_space(chars[b - 1])) --b;
    if (a == b) return std::nullopt;
    std::vector<std::size_t> units;
    // The units keep their positions in the untrimmed text, so leading spaces do not shift the
    // mask or the times.
    for (std::size_t i = a; i < b; ++i) units.push_back(i);
    auto [l, s] = fit_lines(units, width_at, chars, size, max_width, max_lines);
    lines = std::move(l);
    size = s;
  }
  if (lines.empty()) return std::nullopt;
  Block block;
  std::vector<float> ascent, heights;
  auto time_of = [&](std::size_t i) { return per_char_times ? caption.times[i] : caption.start; };
  for (const auto& l : lines) {
    float w = 0;
    block.rows.push_back(place_row(fonts, font, chars, l, mask, size, color, time_of, w));
    block.width = std::max(block.width, w);
    bool emph =
        std::any_of(l.begin(), l.end(), [&](std::size_t i) { return i < mask.size() && mask[i]; });
    // A row with an emphasised character gets a taller ascent, equal to EMPHASIS_SCALE, so the
    // enlarged glyphs do not run into the row above.
    ascent.push_back(emph ? 1.15f : 1.0f);
    heights.push_back(1.28f);
  }
  block.height = stack(block.rows, ascent, heights);
  block.size = size;
  return block;
}

// The count eases out: it runs fast at first and slows towards the end. For 1234 without decimals,
// halfway through gives e = 0.875 and 1079.75, shown as 1079, or "1,079" with grouping. The lower
// bound on the duration avoids a division by zero.
std::string counter_text(const Counter& c, double elapsed) {
  const double p = std::clamp(elapsed / std::max(c.duration, 0.01), 0.0, 1.0);
  double e = 1 - std::pow(1 - p, 3);
  // The curve creeps over its last stretch, so it jumps to the end once about 90 percent of the
  // duration has passed.
  if (e >= 0.999) e = 1;
  const double scale = std::pow(10.0, c.decimals);
  // Cuts off rather than rounds, so the display does not run ahead of the count.
  const double shown = std::trunc(c.value * e * scale) / scale;
  std::string num = fmt::format("{:.{}f}", shown, c.decimals);
  if (c.grouping) {
    auto dot = num.find('.');
    std::string head = num.substr(0, dot), tail = dot == std::string::npos ? "" : num.substr(dot);
    std::string grouped;
    for (std::size_t i = 0; i < head.size(); ++i) {
      // A comma goes wherever the number of digits left is a multiple of three: "1234567" gets one
      // before i = 1 and one before i = 4. Values from find_number have no sign, as a minus stays
      // in the prefix, so head holds digits alone.
      if (i > 0 && (head.size() - i) % 3 == 0) grouped += ',';
      grouped += head[i];
    }
    num = grouped + tail;
  }
  return c.prefix + num + c.suffix;
}

// Picks one of three layouts by shape: portrait when the height is at least 1.2 times the width,
// landscape for the reverse, and a nearly square one otherwise. The first three values are heights
// as shares of H, the last a text width as a share of W. A 1080 x 1920 frame is portrait, since
// 1296 <= 1920, and gets 820.8 pixels for text.
Zones zones(std::uint32_t width, std::uint32_t height) {
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  if (W * 1.2f <= H) return {0.735f * H, 0.5f * H, 0.12f * H, 0.76f * W};
  if (H * 1.2f <= W) return {0.88f * H, 0.45f * H, 0.08f * H, 0.80f * W};
  return {0.86f * H, 0.45f * H, 0.08f * H, 0.84f * W};
}

// An accent that is bright enough comes back untouched, alpha included. A darker one is mixed with
// white in steps of a tenth until its luminance reaches 0.5, and is then opaque. Pure blue starts
// at 0.07 and stops at t = 0.5 as (128, 128, 255).
Rgba highlight(Rgba accent) {
  if (luminance(accent) >= 0.5f) return accent;
  Rgba c = accent;
  float t = 0;
  while (true) {
    t += 0.1f;
    auto mixc = [&](std::uint8_t ch) {
      return static_cast<std::uint8_t>(std::min(std::round((255.0f - ch) * t + ch), 255.0f));
    };
    // Each step mixes from the original accent, not from the previous result, so t is the true
    // share of white.
    c = Rgba{mixc(accent.r), mixc(accent.g), mixc(accent.b), 255};
    if (luminance(c) >= 0.5f || !(t < 1.0f)) break;
  }
  c.a = 255;
  return c;
}

namespace {

// One layout attempt: the rows plus the plate padding around them. The padding stays zero when the
// caption has no plate.
struct Laid {
  Block block;
  float pad_x = 0, pad_y = 0;
};

struct NumberParts {
  std::string prefix, suffix;
  double value = 0;
  unsigned decimals = 0;
  bool grouping = false;
};

// Splits the trimmed text around its first number. "Up 1,234.50%" gives prefix "Up ", value
// 1234.5, two decimals, grouping on and suffix "%". Text without a digit gives nothing, and the
// caller then shows it as plain text.
std::optional<NumberParts> find_number(const std::string& text) {
  auto chars = tu::decode(tu::trim(text));
  std::size_t start = chars.size();
  for (std::size_t i = 0; i < chars.size(); ++i)
    if (chars[i] >= U'0' && chars[i] <= U'9') {
      start = i;
      break;
    }
  if (start == chars.size()) return std::nullopt;
  auto digit = [&](std::size_t i) {
    return i < chars.size() && chars[i] >= U'0' && chars[i] <= U'9';
  };
  std::size_t end = start;
  bool dot = false;
  while (end < chars.size()) {
    if (digit(end)) {
      ++end;
    } else if (chars[end] == U',' && digit(end + 1)) {
      // A comma or point belongs to the number only when a digit follows, so the full stop in
      // "Over 30." goes to the suffix. After one point a second ends the number: "1.2.3" leaves
      // ".3" as suffix.
      ++end;
    } else if (chars[end] == U'.' && !dot && digit(end + 1)) {
      dot = true;
      ++end;
    } else {
      break;
    }
  }
  NumberParts n;
  n.prefix = tu::encode({chars.begin(), chars.begin() + static_cast<long>(start)});
  n.suffix = tu::encode({chars.begin() + static_cast<long>(end), chars.end()});
  std::string run;
  for (std::size_t i = start; i < end; ++i) {
    if (chars[i] == U',') {
      n.grouping = true;
      continue;
    }
    run += static_cast<char>(chars[i]);
  }
  try {
    std::size_t used = 0;
    n.value = std::stod(run, &used);
    // std::stod follows the C locale's decimal point and may stop early; a partly read number is
    // rejected. Values out of range throw and end up in the catch below.
    if (used != run.size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  auto d = run.find('.');
  // Counts the digits as written, trailing zeros included, so 1234.50 keeps its two decimals while
  // counting.
  n.decimals = d == std::string::npos ? 0 : static_cast<unsigned>(run.size() - d - 1);
  return n;
}

}  // namespace

// Builds the renderer in two passes: each caption is laid out on its own, then neighbours are
// joined. Captions with nothing to draw are left out, so an index into items is not an index into
// captions.
CaptionRenderer CaptionRenderer::prepare(const std::vector<spec::CaptionItem>& captions,
                                         const fonts::FontLib& fonts, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t fps,
                                         const pack::Look& look) {
  CaptionRenderer r;
  r.width = width, r.height = height, r.fps = fps;
  r.unit = static_cast<float>(std::min(width, height)) / 2;
  const Zones z = zones(width, height);
  const float base = 0.055f * static_cast<float>(std::min(width, height));
  const Rgba hl = highlight(look.accent);
  auto body = fonts.resolve(look.body_font);
  // Without a body font the result has its size and rate but no items, so it draws nothing. A
  // missing display font falls back to the body font.
  if (!body) return r;
  const std::size_t display = fonts.resolve(look.display_font).value_or(*body);

  std::vector<const spec::CaptionItem*> order;
  for (const auto& c : captions) order.push_back(&c);
  // The later passes and chosen rely on start order. The sort is stable, so captions with equal
  // starts keep their input order, and std::strong_order keeps the comparison consistent even for
  // NaN.
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return std::strong_order(a->start, b->start) < 0; });

  for (const auto* cap : order) {
    const spec::CaptionItem& c = *cap;
    const Role role = Role::from_name(c.role);
    Progress mode = look.progress(
        role, c.progress ? std::optional<std::string_view>(*c.progress) : std::nullopt);
    std::optional<NumberParts> number;
    // From here on a mode is kept only if the caption carries the data it needs; otherwise it
    // falls back to None and the text shows at once.
    if ((mode == Progress::Word || mode == Progress::Karaoke) && !c.times_ok())
      mode = Progress::None;
    // Item mode needs exactly one finite time per entry, because rows look up their time by the
    // entry's position.
    if (mode == Progress::Item && (c.items.empty() || c.item_times.size() != c.items.size() ||
                                   !std::all_of(c.item_times.begin(), c.item_times.end(),
                                                [](double t) { return std::isfinite(t); })))
      mode = Progress::None;
    if (mode == Progress::Count) {
      number = find_number(c.text);
      if (!number) mode = Progress::None;
    }
    const auto plate_kind = look.plate(role);
    std::optional<Rgba> plate_color;
    Rgba text_color{255, 255, 255, 255}, emph_color = hl;
    bool shadow = true;
    if (plate_kind == pack::Plate::Accent) {
      plate_color = look.accent;
      // Dark text on a bright accent, white on the others.
      text_color =
          luminance(look.accent) > 0.62f ? Rgba{22, 22, 24, 255} : Rgba{255, 255, 255, 255};
      // Emphasis and list bullets share the text colour on an accent plate, so emphasis shows
      // there through size and the pop alone.
      emph_color = text_color;
      shadow = false;
    } else if (plate_kind == pack::Plate::Dark) {
      plate_color = Rgba{0, 0, 0, 115};
      shadow = false;
    }
    const std::size_t font = role == Role::Subtitle ? *body : display;
    const bool per_char = mode == Progress::Word || mode == Progress::Karaoke;
    float factor = 1.0f;
    switch (role) {
      case Role::Subtitle: factor = 1.0f; break;
      case Role::Quote:
      case Role::Headline: factor = 1.7f; break;
      case Role::Number: factor = 2.5f; break;
      case Role::List: factor = 1.3f; break;
      case Role::Title: factor = 1.8f; break;
    }
    // Sizes follow the shorter side of the frame: at 1080 the base is 59.4, so a headline starts
    // at about 101 pixels before any shrinking.
    const float role_size = base * factor;

    // Lays out the whole caption at k times its role size and returns nothing if there is no text.
    // It may run twice, so it must leave the captured state as it found it.
    auto layout = [&](float k) -> std::optional<Laid> {
      float s = k * role_size;
      Laid out;
      if (plate_color) {
        // The padding grows with the text but stops at 1.7 times the base, so a number at 2.5
        // times the base gets the padding of a headline.
        float p = std::min(s, 1.7f * base);
        out.pad_x = 0.4f * p, out.pad_y = 0.1f * p;
      }
      // The padding comes off the text width on both sides, so the plate, not just the text, stays
      // within the zone.
      const float M = z.text_width - 2 * out.pad_x;
      if (role == Role::Subtitle || role == Role::Quote || role == Role::Headline ||
          role == Role::Title) {
        auto b =
            text_block(c, fonts, font, s, M, role == Role::Title ? 3 : 2, text_color, per_char);
        if (!b) return std::nullopt;
        out.block = std::move(*b);
        return out;
      }
      auto at_start = [&](std::size_t) { return c.start; };
      if (role == Role::Number) {
        auto chars = char_vector(tu::trim(c.text));
        if (chars.empty()) return std::nullopt;
        std::vector<std::size_t> units(chars.size());
        for (std::size_t i = 0; i < units.size(); ++i) units[i] = i;
        float w = measure(fonts, display, chars, units, s);
        if (w > M) s = s * M / w;
        // The number takes the highlight colour, except on an accent plate, where it uses the text
        // colour to stay readable.
        const Rgba num_color = plate_color && *plate_color == look.accent ? text_color : hl;
        float rw = 0;
        out.block.rows.push_back(
            place_row(fonts, display, chars, units, {}, s, num_color, at_start, rw));
        out.block.width = rw;
        std::vector<float> asc{1.0f}, lh{1.05f};
        if (c.note && !tu::is_blank(*c.note)) {
          auto nchars = char_vector(tu::trim(*c.note));
          std::vector<std::size_t> nunits(nchars.size());
          for (std::size_t i = 0; i < nunits.size(); ++i) nunits[i] = i;
          // The note is sized from the base and shrinks on its own, so a long number does not make
          // its note smaller.
          float n = k * base * 0.9f;
          float nw = measure(fonts, *body, nchars, nunits, n);
          if (nw > M) n = n * M / nw;
          float nrw = 0;
          out.block.rows.push_back(
              place_row(fonts, *body, nchars, nunits, {}, n, text_color, at_start, nrw));
          out.block.width = std::max(out.block.width, nrw);
          asc.push_back(1.0f);
          lh.push_back(1.3f);
        }
        out.block.width = std::max(out.block.width, 0.0f);
        out.block.height = stack(out.block.rows, asc, lh);
        out.block.size = s;
        return out;
      }
      // List.
      struct Entry {
        std::vector<char32_t> chars;
        std::size_t pos;
      };
      std::vector<Entry> entries;
      std::vector<std::string> source = c.items;
      // Without explicit items, the lines of the text become the entries. Item progress is already
      // off in that case, as it requires items.
      if (source.empty()) {
        std::size_t start = 0;
        while (true) {
          auto nl = c.text.find('\n', start);
          source.push_back(
              c.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
      }
      for (std::size_t i = 0; i < source.size(); ++i) {
        auto t = tu::trim(source[i]);
        // Blank entries are skipped but the original position is kept, so reveal times stay
        // matched: in {"a", "", "b"} the last one takes item_times[2].
        if (!t.empty()) entries.push_back({char_vector(t), i});
      }
      if (entries.empty()) return std::nullopt;
      auto widest_at = [&](float sz) {
        float wmax = 0;
        for (const auto& e : entries) {
          std::vector<std::size_t> u(e.chars.size());
          for (std::size_t i = 0; i < u.size(); ++i) u[i] = i;
          wmax = std::max(wmax, 0.62f * sz + measure(fonts, display, e.chars, u, sz));
        }
        return wmax;
      };
      float widest = widest_at(s);
      if (widest > M) {
        s = s * M / widest;
        // Measured again at the new size, because the left edge of the rows is worked out from
        // this width.
        widest = widest_at(s);
      }
      // Room for the bullet on the left. The rows are left-aligned: each one's first glyph lands
      // at indent - widest / 2, whatever its own width.
      const float indent = 0.62f * s;
      std::vector<float> asc, lh;
      for (const auto& e : entries) {
        std::vector<std::size_t> u(e.chars.size());
        for (std::size_t i = 0; i < u.size(); ++i) u[i] = i;
        float rw = 0;
        Row row = place_row(fonts, display, e.chars, u, {}, s, text_color, at_start, rw);
        for (auto& g : row.glyphs)
          g.x += rw / 2 + indent - widest / 2;  // undo centring, then indent
        if (mode == Progress::Item && e.pos < c.item_times.size()) row.reveal = c.item_times[e.pos];
        out.block.rows.push_back(std::move(row));
        asc.push_back(1.0f);
        lh.push_back(1.5f);
      }
      out.block.height = stack(out.block.rows, asc, lh);
      const float rr = 0.13f * s;
      // Bullets need the baselines, so they can be made only after stack has run. The circle spans
      // 0.08 to 0.34 of the size from the left edge, which leaves a gap before the text at 0.62.
      for (auto& row : out.block.rows) {
        const float cy = row.baseline - 0.36f * s;
        row.bullet = Path::oval(0.08f * s - widest / 2, cy - rr, 2 * rr, 2 * rr);
      }
      out.block.width = widest;
      out.block.size = s;
      return out;
    };

    auto laid = layout(1.0f);
    if (!laid) continue;
    const float band = z.bottom - z.middle;
    // A caption taller than the space between the middle and the bottom zone is laid out once
    // more, smaller. With 451 pixels of room, 600 pixels of height give k = 0.752 * 0.98 = 0.737.
    // If the second attempt gives nothing, the first one stays.
    if (laid->block.height + 2 * laid->pad_y > band) {
      if (auto again = layout(band / (laid->block.height + 2 * laid->pad_y) * 0.98f))
        laid = std::move(again);
    }
    const float w = laid->block.width, h = laid->block.height;
    Item item;
    const Rect padded{-w / 2 - laid->pad_x, -h / 2 - laid->pad_y, w / 2 + laid->pad_x,
                      h / 2 + laid->pad_y};
    if (plate_color) item.plate = std::make_pair(padded, *plate_color);
    std::optional<Rect> bounds;
    if (padded.valid()) bounds = padded;
    // Outlines can reach beyond their advance widths and row heights, so their real boxes are
    // joined to the padded area. Glyph boxes are relative to the pen, hence the shift by x and
    // baseline.
    for (const auto& row : laid->block.rows)
      for (const auto& g : row.glyphs)
        if (g.outline)
          if (auto bb = g.outline->bounds()) {
            Rect moved{bb->l + g.x, bb->t + row.baseline, bb->r + g.x, bb->b + row.baseline};
            bounds = bounds ? bounds->united(moved) : moved;
          }
    if (!bounds || !bounds->valid()) continue;
    // Nothing to draw: no outline and no plate.
    bool any_outline = false;
    for (const auto& row : laid->block.rows)
      for (const auto& g : row.glyphs) any_outline |= g.outline.has_value();
    if (!any_outline && !item.plate) continue;
    item.bounds = *bounds;
    if (mode == Progress::Count && number) {
      Counter ctr;
      ctr.prefix = number->prefix, ctr.suffix = number->suffix;
      ctr.value = number->value, ctr.decimals = number->decimals, ctr.grouping = number->grouping;
      // The count takes 60 percent of the caption's time and at most one second, so the final
      // number stays up for a while: a caption of 1.2 seconds counts for 0.72.
      ctr.duration = std::min((c.end - c.start) * 0.6, 1.0);
      std::set<char32_t> distinct;
      // Collects each character that counter_text can produce, once, so drawing needs no font
      // library later. The glyphs use the size of the first row after any shrinking.
      for (char32_t ch : tu::decode("0123456789.," + ctr.prefix + ctr.suffix)) distinct.insert(ch);
      const float size0 = laid->block.rows.empty() ? laid->block.size : laid->block.rows[0].size;
      for (char32_t ch : distinct) ctr.glyphs.push_back(fonts.glyph(display, ch, size0));
      item.counter = std::move(ctr);
    }
    auto m =
        look.motion_of(role, c.enter ? std::optional<std::string_view>(*c.enter) : std::nullopt,
                       c.idle ? std::optional<std::string_view>(*c.idle) : std::nullopt,
                       c.exit ? std::optional<std::string_view>(*c.exit) : std::nullopt);
    item.enter = m.enter, item.idle = m.idle, item.exit = m.exit;
    item.center_x = static_cast<float>(width) / 2;
    // Titles hang from the top zone and the others sit on the bottom zone. Half the height plus
    // the padding is the distance from that edge to the centre, so it is the plate's edge that
    // lands on the line.
    item.center_y =
        role == Role::Title ? z.top + h / 2 + laid->pad_y : z.bottom - h / 2 - laid->pad_y;
    const bool sub = role == Role::Subtitle;
    item.enter_secs = sub ? 0.2 : 0.35;
    item.exit_secs = sub ? 0.15 : 0.25;
    item.scale = std::min(laid->block.size, 1.7f * base);
    item.emphasis_color = emph_color;
    item.shadow = shadow;
    item.lively = look.motion != "calm";
    item.progress = mode;
    item.role = role;
    item.start = c.start, item.end = c.end;
    // Moves the rows out of the layout, so code that reads laid->block.rows has to stay above this
    // line.
    item.rows = std::move(laid->block.rows);
    r.items.push_back(std::move(item));
  }

  // Back-to-back captions hand over without leaving and entering again.
  auto& items = r.items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].role == Role::Title) continue;
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (items[j].role == Role::Title) continue;
      // The exit is dropped when the next caption that is not a title starts before this one ends,
      // or less than 0.05 seconds after. The break below limits the test to that nearest
      // neighbour.
      if (items[j].start < items[i].end + 0.05) items[i].exit = effects::Exit::None;
      break;
    }
    if (items[i].role == Role::Subtitle) {
      for (std::size_t j = i; j-- > 0;) {
        if (items[j].role == Role::Title) continue;
        // The entrance is dropped only between two subtitles that meet within 0.05 seconds. If one
        // ends at 2.00 and the next starts at 2.03, both the exit and the entrance go; a headline
        // starting at 2.03 keeps its entrance.
        if (items[j].role == Role::Subtitle && std::abs(items[i].start - items[j].end) < 0.05)
          items[i].enter = effects::Entrance::None;
        break;
      }
    }
  }
  return r;
}

// The end is exclusive, so captions that meet at one time do not both count there. This looks at
// times alone: a caption that is faded out or covered by a later choice still counts.
bool CaptionRenderer::visible_at(double t) const {
  return std::any_of(items.begin(), items.end(),
                     [&](const Item& it) { return it.start <= t && t < it.end; });
}

namespace {

cairo_matrix_t translate(double x, double y) {
  cairo_matrix_t m;
  cairo_matrix_init_translate(&m, x, y);
  return m;
}
// Applies a first and then b; the chains in place and render_in depend on this order.
cairo_matrix_t then(const cairo_matrix_t& a, const cairo_matrix_t& b) {
  cairo_matrix_t r;
  cairo_matrix_multiply(&r, &a, &b);
  return r;
}

// Only the upper end is limited, so f must not be negative. Half of 115 rounds to 58.
std::uint8_t scaled_alpha(double f, std::uint8_t a) {
  return static_cast<std::uint8_t>(std::min(std::round(f * a), 255.0));
}

}  // namespace

namespace {

// Where and how one caption is drawn at one time.
struct Placement {
  effects::EffectState st;
  cairo_matrix_t T;  // caption coordinates -> frame pixels
  float s = 1;       // the transform's scale
  Rect local;        // the caption's area grown by its margin
  Rect device;       // that area on the frame
  // Three sigmas cover nearly the whole reach of a Gaussian blur, and two more pixels leave room
  // for soft edges. The blur is given in caption units, so s turns it into pixels.
  float pad() const { return s * st.blur * 3 + 2; }
  float sigma() const { return s * st.blur; }
};

// Nothing when the caption is not drawn at t (faded out or shrunk to nothing).
std::optional<Placement> place(const Item& item, double t, float unit) {
  Placement p;
  p.st = effects::compute_timed(item.enter, item.idle, item.exit, t - item.start,
                                item.end - item.start, unit, item.enter_secs, item.exit_secs);
  const auto& st = p.st;
  if (st.opacity <= 0.01f) return std::nullopt;
  cairo_matrix_t S, R;
  cairo_matrix_init_scale(&S, st.scale_x, st.scale_y);
  cairo_matrix_init_rotate(&R, st.rotation * std::numbers::pi / 180);
  // Scaling and rotation happen around the caption's own centre, because its rows are laid out
  // around (0, 0); only then is it moved into the frame.
  p.T = then(then(S, R), translate(item.center_x + st.offset_x, item.center_y + st.offset_y));
  p.s = std::sqrt(std::abs(st.scale_x * st.scale_y));
  // Also catches a zero scale on either axis, which would leave a matrix that cannot be inverted.
  if (p.s < 0.001f) return std::nullopt;
  // The wave shifts glyphs up or down by as much as its amplitude, so the area has to grow by that
  // too or they would be cut off.
  const float grow = 0.6f * item.scale + st.wave_amplitude;
  p.local = Rect{item.bounds.l - grow, item.bounds.t - grow, item.bounds.r + grow,
                 item.bounds.b + grow};
  if (!p.local.valid()) p.local = item.bounds;
  const Rect device = raster::transformed_box(p.T, p.local);
  p.device = device.valid() ? device : p.local;
  return p;
}

// The placement of `item` at t when its layer meets `area` of a width x
// height frame: a caption whose layer misses the area adds none of its
// pixels there.
std::optional<Placement> place_in(const Item& item, double t, float unit, std::uint32_t width,
                                  std::uint32_t height, const Area& area) {
  auto placed = place(item, t, unit);
  if (!placed) return std::nullopt;
  const auto box = raster::layer_box(static_cast<int>(width), static_cast<int>(height),
                                     placed->device, placed->pad(), placed->sigma());
  // The far edges are exclusive, so a layer that merely touches the area is left out. The casts
  // keep the comparison signed; mixed with unsigned values, a negative edge would turn into a huge
  // one.
  if (!box || box->x >= static_cast<int>(area.x + area.width) ||
      box->x + box->width <= static_cast<int>(area.x) ||
      box->y >= static_cast<int>(area.y + area.height) ||
      box->y + box->height <= static_cast<int>(area.y))
    return std::nullopt;
  return placed;
}

// The captions drawn at t, in drawing order: the first title visible, then
// the last other caption visible.
std::array<const Item*, 2> chosen(const std::vector<Item>& items, double t) {
  // Items are in start order, so the last match is the caption that started latest, and it
  // replaces an earlier one that is still running. The title is always in the first slot, and an
  // empty slot is null.
  const Item* title = nullptr;
  const Item* other = nullptr;
  for (const auto& it : items) {
    if (!(it.start <= t && t < it.end)) continue;
    if (it.role == Role::Title) {
      if (!title) title = &it;
    } else {
      other = &it;
    }
  }
  return {title, other};
}

}  // namespace

// The frame must already hold width * height * 4 bytes; with another size render_in returns
// without drawing.
void CaptionRenderer::render_at(std::vector<std::uint8_t>& frame, double t) const {
  render_in(frame, Area{0, 0, width, height}, t);
}

namespace {

// Whether the drawing of `item` at t depends on t only through its effect
// state: every per-glyph reveal, row reveal, pop and count has run its course.
bool settled(const Item& item, double t) {
  double latest = item.start;  // the last moment a glyph starts to change
  bool emphasis = false;
  for (const auto& row : item.rows) {
    // The added times here and below repeat the durations used in render_in: 0.25 for a row, 0.12
    // for a word, 0.08 for karaoke, 0.2 for the pop. Change them together, or frames that still
    // move would be taken as finished. Dimming an earlier row takes 0.2 from the next reveal, so
    // 0.25 covers it.
    if (row.reveal) latest = std::max(latest, *row.reveal + 0.25);
    for (const auto& g : row.glyphs) {
      if (item.progress == Progress::Word) latest = std::max(latest, g.time + 0.12);
      if (item.progress == Progress::Karaoke) latest = std::max(latest, g.time + 0.08);
      emphasis |= g.emphasis;
    }
  }
  if (item.lively && emphasis) {
    // In the timed modes the pop starts at each glyph's own time. The latest time of any glyph is
    // used, which may wait a little longer than needed but never too short.
    double pop = item.start;
    if (item.progress == Progress::Word || item.progress == Progress::Karaoke)
      for (const auto& row : item.rows)
        for (const auto& g : row.glyphs) pop = std::max(pop, g.time);
    latest = std::max(latest, pop + 0.2);
  }
  if (item.counter) latest = std::max(latest, item.start + item.counter->duration);
  return t >= latest;
}

// Copies the raw bytes, so it is meant for plain values without padding. Keys made this way are
// for comparing within one run, not for storing.
template <class T>
void put(std::string& key, const T& v) {
  key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// Equal keys from the same renderer mean the same picture, so a frame can be reused. No key means
// something besides the effect state is still changing and the frame has to be drawn.
std::optional<std::string> CaptionRenderer::frame_key(double t) const {
  std::string key;
  for (const Item* item : chosen(items, t)) {
    // An empty slot is written as -1, so a title alone and another caption alone cannot give the
    // same key. The index refers to items and means nothing for another renderer.
    put(key, item ? static_cast<std::ptrdiff_t>(item - items.data()) : std::ptrdiff_t{-1});
    if (!item) continue;
    if (!settled(*item, t)) return std::nullopt;
    const auto st =
        effects::compute_timed(item->enter, item->idle, item->exit, t - item->start,
                               item->end - item->start, unit, item->enter_secs, item->exit_secs);
    for (float v : {st.opacity, st.offset_x, st.offset_y, st.scale_x, st.scale_y, st.rotation,
                    st.blur, st.wave_amplitude, st.wave_step, st.wave_phase})
      put(key, v);
    put(key, st.wave_bounce);
  }
  return key;
}

namespace {

enum class Which { All, Titles, Others };

// The pixels the chosen captions of `which` draw over frames 0 ... frames - 1,
// grown by a margin of clear pixels with edges on a 16-pixel grid: the
// colour conversion and chroma subsampling of the overlay then see the same
// neighbourhood as in the whole frame.
Area drawn_extent(const std::vector<Item>& items, std::uint32_t width, std::uint32_t height,
                  std::uint32_t fps, float unit, std::uint64_t frames, Which which) {
  const int fw = static_cast<int>(width), fh = static_cast<int>(height);
  // Starts as an inside-out box, so if nothing is drawn x0 stays at or above x1 and the empty area
  // is returned.
  int x0 = fw, y0 = fh, x1 = 0, y1 = 0;
  for (std::uint64_t k = 0; k < frames; ++k) {
    const double t = static_cast<double>(k) / fps;
    for (const Item* item : chosen(items, t)) {
      if (!item) continue;
      const bool title = item->role == Role::Title;
      if ((which == Which::Titles && !title) || (which == Which::Others && title)) continue;
      auto p = place(*item, t, unit);
      if (!p) continue;
      auto box = raster::layer_box(fw, fh, p->device, p->pad(), p->sigma());
      if (!box) continue;
      x0 = std::min(x0, box->x), y0 = std::min(y0, box->y);
      x1 = std::max(x1, box->x + box->width), y1 = std::max(y1, box->y + box->height);
    }
  }
  if (x0 >= x1 || y0 >= y1) return {};
  constexpr int MARGIN = 8, GRID = 16;
  // The start rounds down and the end rounds up. With x0 = 37 and x1 = 100 the result is 16 to
  // 112. Near the left edge x0 = 5 gives 0, and the far edge is cut at the frame, so it may lie
  // off the grid.
  x0 = std::max(0, (x0 - MARGIN) / GRID * GRID), y0 = std::max(0, (y0 - MARGIN) / GRID * GRID);
  x1 = std::min(fw, (x1 + MARGIN + GRID - 1) / GRID * GRID);
  y1 = std::min(fh, (y1 + MARGIN + GRID - 1) / GRID * GRID);
  return Area{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
              static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

}  // namespace

Area CaptionRenderer::extent(std::uint64_t frames) const {
  return drawn_extent(items, width, height, fps, unit, frames, Which::All);
}

// Offers two full-width bands when titles and the other captions lie far apart, so the empty rows
// between them need no work. Titles in rows 96 to 288 and captions in 1200 to 1408 need 400 rows
// instead of 1312.
std::vector<Area> CaptionRenderer::strips(std::uint64_t frames) const {
  const Area all = extent(frames);
  if (all == Area{}) return {};
  Area a = drawn_extent(items, width, height, fps, unit, frames, Which::Titles);
  Area b = drawn_extent(items, width, height, fps, unit, frames, Which::Others);
  if (a == Area{} || b == Area{}) return {all};
  // Puts the upper band first, which the test and the returned order rely on.
  if (b.y < a.y) std::swap(a, b);
  // Strips that touch or overlap, or that save no rows, are not worth a cut.
  if (a.y + a.height > b.y || a.height + b.height >= all.height) return {all};
  // Both bands keep the left edge and width of the whole extent; only rows are saved.
  return {Area{all.x, a.y, all.width, a.height}, Area{all.x, b.y, all.width, b.height}};
}

// Returns half-open ranges in rising order: frames 3, 4, 5 and 9 give {3, 6} and {9, 10}. The test
// is whether a layer's box meets the part, so a listed frame may turn out to have no visible pixel
// there.
std::vector<std::pair<std::uint64_t, std::uint64_t>> CaptionRenderer::drawn_frames(
    const Area& part, std::uint64_t frames) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::uint64_t k = 0; k < frames; ++k) {
    const double t = static_cast<double>(k) / fps;
    const auto at_t = chosen(items, t);
    if (std::none_of(at_t.begin(), at_t.end(), [&](const Item* item) {
          return item && place_in(*item, t, unit, width, height, part);
        }))
      continue;
    if (!ranges.empty() && ranges.back().second == k)
      ranges.back().second = k + 1;
    else
      ranges.emplace_back(k, k + 1);
  }
  return ranges;
}

void CaptionRenderer::render_in(std::span<std::uint8_t> frame, const Area& area,
                                double t) const {
  // A buffer that does not match the area, or an area that reaches past the frame, is left
  // untouched without an error.
  if (frame.size() != static_cast<std::size_t>(area.width) * area.height * 4) return;
  if (area.x + area.width > width || area.y + area.height > height) return;
  bool drawn = false;
  raster::FrameView view{frame.data(),
                         static_cast<int>(area.width),
                         static_cast<int>(area.height),
                         static_cast<int>(area.x),
                         static_cast<int>(area.y),
                         static_cast<int>(width),
                         static_cast<int>(height)};
  for (const Item* item : chosen(items, t)) {
    if (!item) continue;
    const auto placed = place_in(*item, t, unit, width, height, area);
    if (!placed) continue;
    const auto& st = placed->st;
    const float s = placed->s;

    // The entries point at outlines inside the items, which this const method does not change, so
    // they stay valid until with_layer has used them.
    std::vector<raster::DrawEntry> draw;
    // Counts glyphs across the rows and sets each one's place in the wave. It must also advance
    // for glyphs that are not drawn, or the wave would jump when a row or glyph appears.
    std::size_t g = 0;
    auto wave = [&](std::size_t k) -> double {
      if (!(st.wave_amplitude > 0)) return 0;
      double v = std::sin(static_cast<double>(st.wave_step) * k + st.wave_phase);
      // A bounce only goes upwards, as negative y is up; otherwise glyphs swing both ways.
      return st.wave_bounce ? -std::abs(v) * st.wave_amplitude : v * st.wave_amplitude;
    };
    for (std::size_t ri = 0; ri < item->rows.size(); ++ri) {
      const Row& row = item->rows[ri];
      double alpha = 1, lift = 0;
      if (row.reveal) {
        // A row fades in over a quarter of a second, quickly at first: after 0.125 seconds e is
        // already 0.875. Before its time e is 0 and the row is skipped below.
        double a = std::clamp((t - *row.reveal) * 4, 0.0, 1.0);
        double e = 1 - std::pow(1 - a, 3);
        double dim = 0;
        for (std::size_t rj = ri + 1; rj < item->rows.size(); ++rj)
          if (item->rows[rj].reveal) {
            // Once the next row with a reveal time begins, this one dims to 42 percent over 0.2
            // seconds, so the newest entry stands out.
            dim = std::clamp((t - *item->rows[rj].reveal) / 0.2, 0.0, 1.0) * 0.58;
            break;
          }
        alpha = e * (1 - dim);
        // The row starts 0.4 of its size too low and rises into place as it fades in.
        lift = (1 - e) * row.size * 0.4;
      }
      if (alpha <= 0.003) {
        g += row.glyphs.size();
        continue;
      }
      if (row.bullet) {
        Rgba c = item->emphasis_color;
        c.a = scaled_alpha(alpha, c.a);
        draw.push_back({&*row.bullet, translate(0, lift), c});
      }
      // The counter row is built anew from the text for this time and centred on its current
      // width, in place of the glyphs laid out in prepare.
      if (item->counter && item->counter->row == ri) {
        const auto& ctr = *item->counter;
        auto text = tu::decode(counter_text(ctr, t - item->start));
        std::vector<const fonts::Glyph*> glyphs;
        float total = 0;
        for (char32_t ch : text)
          for (const auto& gl : ctr.glyphs)
            if (gl.ch == ch) {
              glyphs.push_back(&gl);
              total += gl.advance;
              break;
            }
        float x = -total / 2;
        Rgba c = row.color;
        c.a = scaled_alpha(alpha, row.color.a);
        for (const auto* gl : glyphs) {
          if (gl->outline)
            draw.push_back({&*gl->outline, translate(x, row.baseline + lift + wave(g)), c});
          x += gl->advance;
          ++g;
        }
        continue;
      }
      for (const auto& gl : row.glyphs) {
        const std::size_t gi = g++;
        Rgba c = gl.emphasis ? item->emphasis_color : row.color;
        double op = alpha, drop = 0, d = t - item->start;
        if (item->progress == Progress::Word) {
          double k = std::clamp((t - gl.time) / 0.12, 0.0, 1.0);
          // In word mode a glyph fades in over 0.12 seconds while rising from 15 percent of the
          // row size below its place.
          op = alpha * k;
          drop = row.size * (1 - k) * 0.15;
          d = t - gl.time;
        } else if (item->progress == Progress::Karaoke) {
          double k = std::clamp((t - gl.time) / 0.08, 0.0, 1.0);
          auto mixc = [&](std::uint8_t from, std::uint8_t to) {
            return static_cast<std::uint8_t>(
                std::clamp(std::round(from + (to - from) * k), 0.0, 255.0));
          };
          c = Rgba{mixc(row.color.r, c.r), mixc(row.color.g, c.g), mixc(row.color.b, c.b),
                   mixc(row.color.a, c.a)};
          // In karaoke mode the text is visible from the start at half strength; as its time
          // comes, each glyph goes to full strength and to its own colour. Without emphasis that
          // colour is the row's, so just the strength changes.
          op = alpha * (0.5 + 0.5 * k);
          d = t - gl.time;
        }
        if (op <= 0.003 || !gl.outline) continue;
        cairo_matrix_t m = translate(gl.x, row.baseline + drop + lift + wave(gi));
        if (gl.emphasis && item->lively) {
          double p = std::clamp(std::max(d, 0.0) / 0.2, 0.0, 1.0), u = p - 1;
          // Starts at 0.6, goes about 4 percent past full size and settles at exactly 1 after 0.2
          // seconds. Before the glyph's time p is 0, so it waits at 0.6.
          double f = (1 + 2.70158 * u * u * u + 1.70158 * u * u) * 0.4 + 0.6;
          const double px = gl.advance * 0.5, py = -row.size * 1.15 * 0.35;
          cairo_matrix_t sc;
          cairo_matrix_init_scale(&sc, f, f);
          // Moves the pivot to the origin, scales, and moves it back before the glyph is put in
          // its place, so the pop grows from about the middle of the glyph rather than from the
          // pen position.
          m = then(then(then(translate(-px, -py), sc), translate(px, py)), m);
        }
        c.a = scaled_alpha(op, c.a);
        draw.push_back({&*gl.outline, m, c});
      }
    }
    // A plate is drawn even while none of its glyphs are visible yet.
    if (draw.empty() && !item->plate) continue;
    std::optional<raster::Plate> plate;
    if (item->plate) plate = raster::Plate{item->plate->first, item->plate->second};
    raster::with_layer(view, placed->device, placed->pad(), placed->sigma(), st.opacity,
                       placed->T, plate, item->shadow, item->scale, s, placed->local, draw);
    drawn = true;
  }
  // The conversion below runs once, after both captions are composited, and is skipped when
  // nothing was drawn. It covers the whole buffer, including partly transparent pixels that were
  // there before the call, so start from a clear frame.
  if (!drawn || frame.empty()) return;
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    const std::uint32_t a = frame[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c)
      frame[i + c] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>((frame[i + c] * 255u + a / 2) / a, 255));
  }
}

}  // namespace kavro_render::caption
