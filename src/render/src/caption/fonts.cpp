/*
 * Loads fonts from a folder and turns characters into advances and vector outlines through
 * FreeType. A font list is sorted once on opening; each face is parsed on first use and its
 * outcome remembered. Character lookups try the chosen font first and then the others in list
 * order, and the glyph found is decomposed into a Path scaled to the requested size. One mutex per
 * library guards the FreeType calls, while file bytes sit in a cache shared by all libraries.
 */
#include "kavro_render/caption/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "kavro_base/log.h"
#include "kavro_base/text.h"

namespace kavro_render::caption {

namespace fs = std::filesystem;
namespace tu = kavro_base::text;

bool Rect::valid() const {
  return std::isfinite(l) && std::isfinite(t) && std::isfinite(r) && std::isfinite(b) && l <= r &&
         t <= b;
}

Rect Rect::united(const Rect& o) const {
  return {std::min(l, o.l), std::min(t, o.t), std::max(r, o.r), std::max(b, o.b)};
}

void Path::move_to(float x, float y) {
  ops_.push_back(Move);
  pts_.insert(pts_.end(), {x, y});
  cur_x_ = x, cur_y_ = y;
}
void Path::line_to(float x, float y) {
  ops_.push_back(Line);
  pts_.insert(pts_.end(), {x, y});
  cur_x_ = x, cur_y_ = y;
}
// Raises the curve to an exact cubic, whose control points lie two thirds of the way from each end
// to the single control point. From (0,0) via (3,3) to (6,0) they are (2,2) and (4,2). It depends
// on the current point, so a move_to must come first.
void Path::quad_to(float cx, float cy, float x, float y) {
  cubic_to(cur_x_ + 2.0f / 3 * (cx - cur_x_), cur_y_ + 2.0f / 3 * (cy - cur_y_),
           x + 2.0f / 3 * (cx - x), y + 2.0f / 3 * (cy - y), x, y);
}
void Path::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  ops_.push_back(Cubic);
  pts_.insert(pts_.end(), {c1x, c1y, c2x, c2y, x, y});
  cur_x_ = x, cur_y_ = y;
}
// The current point is not reset to the contour's start, so begin the next contour with move_to.
void Path::close() {
  ops_.push_back(Close);
}

// Takes in control points as well, so the box can be larger than the drawn curve but never cuts
// it.
std::optional<Rect> Path::bounds() const {
  if (pts_.empty()) return std::nullopt;
  Rect r{pts_[0], pts_[1], pts_[0], pts_[1]};
  for (std::size_t i = 0; i + 1 < pts_.size(); i += 2) {
    r.l = std::min(r.l, pts_[i]), r.r = std::max(r.r, pts_[i]);
    r.t = std::min(r.t, pts_[i + 1]), r.b = std::max(r.b, pts_[i + 1]);
  }
  return r;
}

Path Path::oval(float x, float y, float w, float h) {
  // The usual control-point distance for drawing a quarter circle of radius 1 as a cubic.
  const float k = 0.5522848f;
  const float rx = w / 2, ry = h / 2, cx = x + rx, cy = y + ry;
  Path p;
  p.move_to(cx + rx, cy);
  p.cubic_to(cx + rx, cy + ry * k, cx + rx * k, cy + ry, cx, cy + ry);
  p.cubic_to(cx - rx * k, cy + ry, cx - rx, cy + ry * k, cx - rx, cy);
  p.cubic_to(cx - rx, cy - ry * k, cx - rx * k, cy - ry, cx, cy - ry);
  p.cubic_to(cx + rx * k, cy - ry, cx + rx, cy - ry * k, cx + rx, cy);
  p.close();
  return p;
}

namespace fonts {

namespace {

std::mutex bytes_mu;
std::map<fs::path, std::shared_ptr<const std::string>>& bytes_cache() {
  static std::map<fs::path, std::shared_ptr<const std::string>> m;
  return m;
}

// The font library's own log target (the desktop logger writes every line
// of the renderer under its one target word).
constexpr std::string_view TARGET = "kavro_render::caption::fonts";

}  // namespace

std::shared_ptr<const std::string> font_bytes(const fs::path& given) {
  // Keyed by the file itself: several font ids may be links to one font
  // file, whose bytes are then held once.
  std::error_code ec;
  fs::path path = fs::canonical(given, ec);
  if (ec) path = given;
  {
    std::lock_guard lock(bytes_mu);
    auto it = bytes_cache().find(path);
    if (it != bytes_cache().end()) return it->second;
  }
  // The lock is not held while reading, so two threads may both load a file. The later one
  // replaces the cache entry, and the shared pointers keep both copies valid. A failed read is not
  // cached and can be retried.
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return nullptr;
  auto bytes = std::make_shared<const std::string>(ss.str());
  std::lock_guard lock(bytes_mu);
  bytes_cache()[path] = bytes;
  return bytes;
}

// FreeType does not copy a memory font, so bytes must live as long as face.
struct Face {
  FT_Face face = nullptr;
  std::shared_ptr<const std::string> bytes;
};

struct FontLib::State {
  std::mutex mu;  // FreeType calls and first parses
  FT_Library library = nullptr;
  // Three states: no value means untried, a null pointer means tried and failed, otherwise the
  // face is ready.
  std::vector<std::optional<std::unique_ptr<Face>>> faces;  // nothing: not tried yet
  ~State() {
    // Faces go before the library that owns them. The members, and with them the font bytes, are
    // destroyed only after this body.
    for (auto& f : faces)
      if (f && *f && (*f)->face) FT_Done_Face((*f)->face);
    if (library) FT_Done_FreeType(library);
  }
};

FontLib::FontLib() : state_(std::make_unique<State>()) {}
// The destructor and moves are defaulted here, where State is a complete type, as unique_ptr
// needs.
FontLib::~FontLib() = default;
FontLib::FontLib(FontLib&&) noexcept = default;
FontLib& FontLib::operator=(FontLib&&) noexcept = default;

FontLib FontLib::open(const fs::path& folder, const std::vector<std::string>& preferred) {
  FontLib lib;
  std::vector<Entry> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto ext = tu::ascii_lower(it->path().extension().string());
    if (ext != ".ttf" && ext != ".otf" && ext != ".ttc") continue;
    auto stem = it->path().stem().string();
    if (!tu::is_valid_utf8(stem)) continue;  // not UTF-8
    found.push_back({stem, it->path()});
  }
  // Directory order is unspecified, so sorting by name makes the result repeatable. The second
  // sort must be stable to keep that order within equal ranks: A, B, C with B preferred becomes B,
  // A, C.
  std::stable_sort(found.begin(), found.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  auto rank = [&](const std::string& name) {
    for (std::size_t i = 0; i < preferred.size(); ++i)
      if (tu::equals_ignore_case(preferred[i], name)) return i;
    return preferred.size();
  };
  std::stable_sort(found.begin(), found.end(),
                   [&](const Entry& a, const Entry& b) { return rank(a.name) < rank(b.name); });
  lib.entries_ = std::move(found);
  // One slot per entry, same index; face_at relies on the two lists matching.
  lib.state_->faces.resize(lib.entries_.size());
  return lib;
}

// The caller must hold the state's mutex. The pointer stays owned by the slot.
Face* FontLib::face_at(std::size_t index) const {
  if (index >= entries_.size()) return nullptr;
  auto& slot = state_->faces[index];
  if (slot) return slot->get();
  // Marks the slot as tried before anything can fail, so a broken font is read and warned about
  // only once.
  slot.emplace();
  const auto& e = entries_[index];
  auto bytes = font_bytes(e.path);
  if (!bytes) {
    kavro_base::log::warn(TARGET, "字体读不了", {{"font", e.name}});
    return nullptr;
  }
  if (!state_->library && FT_Init_FreeType(&state_->library) != 0) return nullptr;
  auto f = std::make_unique<Face>();
  f->bytes = bytes;
  FT_Error err =
      FT_New_Memory_Face(state_->library, reinterpret_cast<const FT_Byte*>(bytes->data()),
                         static_cast<FT_Long>(bytes->size()), 0, &f->face);
  if (err != 0) {
    const char* text = FT_Error_String(err);
    kavro_base::log::warn(TARGET, "字体解析失败",
                          {{"font", e.name}, {"err", text ? text : std::to_string(err)}});
    return nullptr;
  }
  FT_Select_Charmap(f->face, FT_ENCODING_UNICODE);
  *slot = std::move(f);
  return slot->get();
}

bool FontLib::face(std::size_t index) const {
  std::lock_guard lock(state_->mu);
  return face_at(index) != nullptr;
}

// Tries the named font, then falls back to the first one that loads. It takes no lock itself
// because face() does.
std::optional<std::size_t> FontLib::resolve(std::string_view id) const {
  auto t = tu::trim(id);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (tu::equals_ignore_case(entries_[i].name, t)) {
      if (face(i)) return i;
      break;
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (face(i)) return i;
  return std::nullopt;
}

std::optional<unsigned> FontLib::locate(std::size_t index, char32_t ch) const {
  std::lock_guard lock(state_->mu);
  Face* f = face_at(index);
  if (!f) return std::nullopt;
  FT_UInt g = FT_Get_Char_Index(f->face, ch);
  // Glyph index 0 is the font's "missing" glyph, so it counts as not found.
  if (g == 0) return std::nullopt;
  return g;
}

std::optional<std::pair<std::size_t, unsigned>> FontLib::find(std::size_t index,
                                                              char32_t ch) const {
  if (auto g = locate(index, ch)) return std::make_pair(index, *g);
  // Each locate may parse another font, so a character that no font has loads the whole list once.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i == index) continue;
    if (auto g = locate(i, ch)) return std::make_pair(i, *g);
  }
  return std::nullopt;
}

namespace {

// Estimated widths for characters without a glyph: at size 40 an ordinary space gets 12, an ASCII
// character 22, and the ideographic space U+3000 or anything else the full 40.
float missing_advance(char32_t ch, float size) {
  if (tu::is_space(ch) && ch != 0x3000) return 0.3f * size;
  if (ch == 0x3000) return size;
  if (ch < 0x80) return 0.55f * size;
  return size;
}

struct Outliner {
  Path* path;
  float scale;
};

int ft_move(const FT_Vector* to, void* user) {
  auto* o = static_cast<Outliner*>(user);
  // FreeType contours are closed implicitly, so the previous one is closed when a new one starts;
  // glyph() closes the last.
  if (!o->path->empty() && o->path->ops().back() != Path::Close) o->path->close();
  // Font outlines have y pointing up, the path has it pointing down, hence the minus in all four
  // callbacks. Returning 0 lets the decomposition go on.
  o->path->move_to(to->x * o->scale, -to->y * o->scale);
  return 0;
}
int ft_line(const FT_Vector* to, void* user) {
  auto* o = static_cast<Outliner*>(user);
  o->path->line_to(to->x * o->scale, -to->y * o->scale);
  return 0;
}
int ft_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* o = static_cast<Outliner*>(user);
  o->path->quad_to(c->x * o->scale, -c->y * o->scale, to->x * o->scale, -to->y * o->scale);
  return 0;
}
int ft_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* o = static_cast<Outliner*>(user);
  o->path->cubic_to(c1->x * o->scale, -c1->y * o->scale, c2->x * o->scale, -c2->y * o->scale,
                    to->x * o->scale, -to->y * o->scale);
  return 0;
}

}  // namespace

float FontLib::advance(std::size_t index, char32_t ch, float size) const {
  auto found = find(index, ch);
  if (!found) return missing_advance(ch, size);
  // Lock only after find(), which takes the same non-recursive mutex through locate(); locking
  // earlier would deadlock.
  std::lock_guard lock(state_->mu);
  Face* f = face_at(found->first);
  float adv = 0;
  // Without scaling the metrics are in font units: 600 of 1000 units per em at size 50 gives 30.
  // The divisor comes from the face that has the glyph, which may be a fallback font.
  if (f && FT_Load_Glyph(f->face, found->second, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0)
    adv = static_cast<float>(f->face->glyph->metrics.horiAdvance) * size /
          static_cast<float>(f->face->units_per_EM);
  // Caps wide spaces at 0.3 of the size, in line with missing_advance; U+3000 keeps its own width.
  if (tu::is_space(ch) && ch != 0x3000) adv = std::min(adv, 0.3f * size);
  return adv;
}

Glyph FontLib::glyph(std::size_t index, char32_t ch, float size) const {
  Glyph g;
  g.ch = ch;
  // Set before any early return, so a glyph without an outline, such as a space or a bitmap glyph,
  // still moves the pen.
  g.advance = advance(index, ch, size);
  auto found = find(index, ch);
  if (!found) return g;
  std::lock_guard lock(state_->mu);
  Face* f = face_at(found->first);
  if (!f || FT_Load_Glyph(f->face, found->second, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0)
    return g;
  if (f->face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return g;
  Path path;
  Outliner o{&path, size / static_cast<float>(f->face->units_per_EM)};
  FT_Outline_Funcs funcs{ft_move, ft_line, ft_conic, ft_cubic, 0, 0};
  if (FT_Outline_Decompose(&f->face->glyph->outline, &funcs, &o) != 0) return g;
  if (path.empty()) return g;
  if (path.ops().back() != Path::Close) path.close();
  g.outline = std::move(path);
  return g;
}

}  // namespace fonts
}  // namespace kavro_render::caption
