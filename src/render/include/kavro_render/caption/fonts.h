// Caption fonts: the fonts of a font folder, glyph lookup with fallback to
// the other fonts, advances and outlines in pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_render::caption {

// A rectangle (left, top, right, bottom); valid when ordered and finite.
struct Rect {
  float l = 0, t = 0, r = 0, b = 0;
  bool valid() const;
  Rect united(const Rect& o) const;
};

// A 2D outline path in pixels, y down.
class Path {
 public:
  enum Op : std::uint8_t { Move, Line, Cubic, Close };
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  void close();
  bool empty() const { return ops_.empty(); }
  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<float>& points() const { return pts_; }
  // The box of every point (control points included); nothing when empty.
  std::optional<Rect> bounds() const;
  // A circle inscribed in the square (x, y, size).
  static Path oval(float x, float y, float w, float h);

 private:
  std::vector<Op> ops_;
  std::vector<float> pts_;
  float cur_x_ = 0, cur_y_ = 0;
};

namespace fonts {

struct Glyph {
  std::optional<Path> outline;  // origin at the pen on the baseline
  char32_t ch = 0;
  float advance = 0;
};

// The bytes of a font file, read once per process; nothing when unreadable.
std::shared_ptr<const std::string> font_bytes(const std::filesystem::path& path);

struct Face;

struct Entry {
  std::string name;  // the file stem: the font id
  std::filesystem::path path;
};

class FontLib {
 public:
  // The fonts of `folder` ("ttf", "otf", "ttc"), preferred ids first.
  static FontLib open(const std::filesystem::path& folder,
                      const std::vector<std::string>& preferred);
  FontLib();
  ~FontLib();
  FontLib(FontLib&&) noexcept;
  FontLib& operator=(FontLib&&) noexcept;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Whether the font at `index` parses (parsing it on first use).
  bool face(std::size_t index) const;
  std::optional<std::size_t> resolve(std::string_view id) const;
  // The glyph id of `ch` in font `index`, when it has one other than 0.
  std::optional<unsigned> locate(std::size_t index, char32_t ch) const;
  float advance(std::size_t index, char32_t ch, float size) const;
  Glyph glyph(std::size_t index, char32_t ch, float size) const;

 private:
  Face* face_at(std::size_t index) const;
  // The font and glyph for `ch`, trying `index` first, then the others.
  std::optional<std::pair<std::size_t, unsigned>> find(std::size_t index, char32_t ch) const;

  std::vector<Entry> entries_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fonts
}  // namespace kavro_render::caption
