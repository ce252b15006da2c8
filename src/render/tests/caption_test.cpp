#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>

#include "kavro_base/log.h"
#include "kavro_render/caption/blur.h"
#include "kavro_render/caption/mod.h"
#include "kavro_render/caption/raster.h"
#include "kavro_render/catalog.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro_render::caption;
using kavro_render::caption::color::Rgba;
using kavro_render::spec::CaptionItem;
using kavro_render::test::caption;
using kavro_render::test::TempDir;

const fs::path kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";

// A font folder holding the system's CJK font under a catalog font id.
struct Fonts {
  TempDir dir;
  fonts::FontLib lib;
  Fonts() {
    if (fs::exists(kCjk)) fs::create_symlink(kCjk, dir.path() / "SourceHanSansCN-Bold.ttc");
    lib = fonts::FontLib::open(dir.path(), kavro_render::catalog::fonts());
  }
};

#define NEED_CJK_FONT() \
  if (!fs::exists(kCjk)) GTEST_SKIP() << "no CJK font installed"

TEST(Fonts, FolderOrder) {
  TempDir dir;
  for (const char* n : {"B.ttf", "a.otf", "Z.TTC", "readme.txt"})
    std::ofstream(dir.path() / n) << "x";
  auto lib = fonts::FontLib::open(dir.path(), {"Z", "b"});
  std::vector<std::string> names;
  for (const auto& e : lib.entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "B", "a"}));
  EXPECT_TRUE(fonts::FontLib::open(dir.path() / "missing", {}).empty());
}

TEST(Fonts, CorruptFontWarnsOnceAndFallsBack) {
  NEED_CJK_FONT();
  TempDir dir;
  std::ofstream(dir.path() / "AAA-broken.ttf") << "not a font";
  fs::create_symlink(kCjk, dir.path() / "ZZZ.ttc");
  std::mutex mu;
  int warnings = 0;
  kavro_base::log::set_sink([&](const kavro_base::log::Record& r) {
    std::lock_guard lock(mu);
    if (r.message == "字体解析失败" && r.target == "kavro_render::caption::fonts") ++warnings;
  });
  auto lib = fonts::FontLib::open(dir.path(), {});
  EXPECT_EQ(lib.resolve("aaa-BROKEN"), std::optional<std::size_t>(1));
  EXPECT_EQ(lib.resolve("nope"), std::optional<std::size_t>(1));
  EXPECT_EQ(lib.resolve(" zzz "), std::optional<std::size_t>(1));
  kavro_base::log::set_sink({});
  EXPECT_EQ(warnings, 1);
}

TEST(Fonts, AdvancesAndFallback) {
  NEED_CJK_FONT();
  TempDir dir;
  fs::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir.path() / "A-latin.ttf");
  fs::create_symlink(kCjk, dir.path() / "B-cjk.ttc");
  auto lib = fonts::FontLib::open(dir.path(), {});
  EXPECT_LE(lib.advance(0, U' ', 100), 30.001f);
  auto han = lib.glyph(0, U'字', 100);  // not in the Latin font: from the CJK one
  EXPECT_TRUE(han.outline.has_value());
  EXPECT_NEAR(han.advance, 100, 1);
  auto space = lib.glyph(0, U' ', 100);
  EXPECT_FALSE(space.outline.has_value());
  fonts::FontLib none = fonts::FontLib::open(dir.path() / "missing", {});
  EXPECT_FLOAT_EQ(none.advance(0, U'\u3000', 50), 50);
  EXPECT_FLOAT_EQ(none.advance(0, U'A', 50), 27.5f);
  EXPECT_FLOAT_EQ(none.advance(0, U' ', 50), 15);
  EXPECT_FLOAT_EQ(none.advance(0, U'字', 50), 50);
}

TEST(Layout, WrapKeepsLineStartCharacters) {
  auto chars = std::u32string_view(U"一二三，四五");
  std::vector<char32_t> cs(chars.begin(), chars.end());
  std::vector<std::size_t> units{0, 1, 2, 3, 4, 5};
  auto w = [](std::size_t) { return 10.0f; };
  auto lines = wrap_units(units, w, cs, 30);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (std::vector<std::size_t>{0, 1, 2, 3}));  // the comma overflows line 1
  EXPECT_EQ(lines[1], (std::vector<std::size_t>{4, 5}));
  auto wide = wrap_units(
      {0, 1}, [](std::size_t u) { return u == 0 ? 50.0f : 10.0f; }, cs, 30);
  EXPECT_EQ(wide.size(), 2u);  // a unit wider than the line stands alone
}

TEST(Layout, FitShrinksWithinBudgetAndBalances) {
  std::vector<char32_t> cs(30, U'字');
  std::vector<std::size_t> units(30);
  for (std::size_t i = 0; i < 30; ++i) units[i] = i;
  auto width_at = [](float s) -> WidthFn { return [s](std::size_t) { return s; }; };
  // Fits on one line: untouched.
  auto [one, s1] = fit_lines({0, 1, 2}, width_at, cs, 10, 100, 2);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(s1, 10);
  // 30 units of 10 px in 100 px needs 3 lines: shrinks by 0.92 steps to fit 2.
  auto [two, s2] = fit_lines(units, width_at, cs, 10, 100, 2);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_LT(s2, 10);
  EXPECT_GE(s2, 5);
  EXPECT_EQ(two[0].size(), 15u);  // balanced
  // Never below half the size: 100 units keep more lines.
  std::vector<char32_t> many(100, U'字');
  std::vector<std::size_t> mu(100);
  for (std::size_t i = 0; i < 100; ++i) mu[i] = i;
  auto [lines, s3] = fit_lines(mu, width_at, many, 10, 100, 2);
  EXPECT_FLOAT_EQ(s3, 5);
  EXPECT_GT(lines.size(), 2u);
}

TEST(Layout, StackAndRoundedRect) {
  std::vector<Row> rows(2);
  rows[0].size = rows[1].size = 100;
  float h = stack(rows, {1.15f, 1.0f}, {1.28f, 1.28f});
  EXPECT_NEAR(h, 141.2 + 128, 1e-3);
  EXPECT_NEAR(rows[0].baseline, -h / 2 + 100 * 1.15 * 0.88 + 14, 1e-3);
  auto capsule = rounded_rect({0, 0, 100, 20}, 50);
  ASSERT_TRUE(capsule);
  EXPECT_EQ(capsule->points()[0], 10);  // radius limited to half the height
  auto plain = rounded_rect({0, 0, 100, 20}, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->points()[0], 0);
  EXPECT_FALSE(rounded_rect({10, 0, 0, 20}, 5));
}

TEST(Layout, TextBlock) {
  NEED_CJK_FONT();
  Fonts f;
  CaptionItem c;
  c.start = 1;
  c.text = " \n \t";
  EXPECT_FALSE(text_block(c, f.lib, 0, 50, 500, 2, Rgba{}, false));
  c.text = "第一行\n\n  第二行很长很长很长很长  ";
  auto b = text_block(c, f.lib, 0, 50, 300, 2, Rgba{}, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rows.size(), 2u);
  EXPECT_LT(b->size, 50);  // the long line shrinks every line
  EXPECT_LE(b->width, 300.5f);
  c.text = "你好 世界";
  c.times = {0.1, 0.2, 0.3, 0.4, 0.5};
  auto t = text_block(c, f.lib, 0, 50, 1000, 2, Rgba{}, true);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rows[0].glyphs.size(), 5u);
  EXPECT_EQ(t->rows[0].glyphs[3].time, 0.4);  // the blank consumed entry 2
  EXPECT_NEAR(t->rows[0].glyphs[0].x, -t->width / 2, 1e-3);
}

TEST(Renderer, ZonesAndColours) {
  struct Case {
    std::uint32_t w, h;
    Zones want;
  } cases[] = {
      {1080, 1920, {1411.2f, 960, 230.4f, 820.8f}},
      {1920, 1080, {950.4f, 486, 86.4f, 1536}},
      {1080, 1080, {928.8f, 486, 86.4f, 907.2f}},
  };
  for (const auto& c : cases) {
    auto z = zones(c.w, c.h);
    EXPECT_NEAR(z.bottom, c.want.bottom, 1e-2);
    EXPECT_NEAR(z.middle, c.want.middle, 1e-2);
    EXPECT_NEAR(z.top, c.want.top, 1e-2);
    EXPECT_NEAR(z.text_width, c.want.text_width, 1e-2);
  }
  EXPECT_EQ(highlight(Rgba{255, 212, 0, 255}), (Rgba{255, 212, 0, 255}));
  auto h = highlight(Rgba{47, 107, 255, 255});
  EXPECT_GE((0.2126f * h.r + 0.7152f * h.g + 0.0722f * h.b) / 255, 0.5f);
  EXPECT_GT(h.g, 107);
}

TEST(Renderer, Counter) {
  Counter c;
  c.prefix = "增长 ";
  c.suffix = "%";
  c.value = 1234.5;
  c.decimals = 1;
  c.grouping = true;
  c.duration = 1;
  EXPECT_EQ(counter_text(c, 1.0 / 3), "增长 868.7%");
  EXPECT_EQ(counter_text(c, 1), "增长 1,234.5%");
  EXPECT_EQ(counter_text(c, 0), "增长 0.0%");
}

TEST(Renderer, PrepareAndDraw) {
  NEED_CJK_FONT();
  Fonts f;
  auto look = pack::Look::make("business", std::nullopt, std::nullopt, std::nullopt);
  std::vector<CaptionItem> caps = {caption("第一句字幕", 0, 1), caption("第二句字幕", 1.02, 2),
                                   caption("标题", 0, 3, "title"), caption("   ", 0, 1),
                                   caption("增长 1,234.5%", 2, 3, "number")};
  caps[4].progress = "count";
  auto r = CaptionRenderer::prepare(caps, f.lib, 360, 640, 30, look);
  ASSERT_EQ(r.items.size(), 4u);                         // the blank caption is left out
  EXPECT_EQ(r.items[0].exit, effects::Exit::None);       // hands over to the next subtitle
  EXPECT_EQ(r.items[2].enter, effects::Entrance::None);  // entered from the previous one
  ASSERT_TRUE(r.items[3].counter);
  EXPECT_EQ(r.items[3].counter->value, 1234.5);
  EXPECT_TRUE(r.items[0].shadow);
  EXPECT_TRUE(r.items[1].plate);  // business titles stand on the accent plate

  std::vector<std::uint8_t> frame(360 * 640 * 4, 0);
  r.render_at(frame, 0.5);
  std::size_t painted = 0, half = 0;
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    if (frame[i + 3]) ++painted;
    if (frame[i + 3] == 255 && frame[i] == 255 && frame[i + 1] == 255 && frame[i + 2] == 255)
      ++half;
  }
  EXPECT_GT(painted, 1000u);
  EXPECT_GT(half, 100u);  // white glyph cores, straight alpha
  std::vector<std::uint8_t> wrong(10, 0);
  r.render_at(wrong, 0.5);
  EXPECT_EQ(wrong, std::vector<std::uint8_t>(10, 0));
  EXPECT_FALSE(r.visible_at(3));
  EXPECT_TRUE(r.visible_at(2.5));
}

std::size_t painted(const std::vector<std::uint8_t>& frame) {
  std::size_t n = 0;
  for (std::size_t i = 3; i < frame.size(); i += 4) n += frame[i] != 0;
  return n;
}

// Word progress shows each glyph from its own time; without usable times
// the caption is drawn whole.
TEST(Renderer, WordProgress) {
  NEED_CJK_FONT();
  Fonts f;
  auto look = pack::Look::make("business", std::nullopt, "calm", std::nullopt);
  CaptionItem c;
  c.text = "一二三四";
  c.start = 0;
  c.end = 3;
  c.progress = "word";
  c.enter = "None";  // no entrance: only the word timing decides what shows
  c.times = {1, 1, 2, 2};
  auto at = [&](const CaptionItem& item, double t) {
    auto r = CaptionRenderer::prepare({item}, f.lib, 320, 568, 30, look);
    std::vector<std::uint8_t> frame(320 * 568 * 4, 0);
    r.render_at(frame, t);
    return painted(frame);
  };
  EXPECT_EQ(at(c, 0.5), 0u);
  auto half = at(c, 1.5), whole = at(c, 2.5);
  EXPECT_GT(half, 0u);
  EXPECT_GT(whole, half);
  c.times = {1, 1};  // shorter than the text: progress none
  EXPECT_GT(at(c, 0.5), 0u);
}

TEST(Blur, BoxWidths) {
  using W = std::array<int, 3>;
  EXPECT_EQ(blur::box_widths(0.29f), (W{1, 1, 1}));
  EXPECT_EQ(blur::box_widths(0.3f), (W{1, 1, 1}));
  EXPECT_EQ(blur::box_widths(0.6f), (W{1, 1, 3}));
  EXPECT_EQ(blur::box_widths(2.0f), (W{3, 3, 5}));
  // A single opaque pixel spreads and keeps roughly its total.
  std::vector<std::uint8_t> px(21 * 21 * 4, 0);
  for (int c = 0; c < 4; ++c) px[(10 * 21 + 10) * 4 + c] = 255;
  auto before = px;
  blur::blur(px.data(), 21, 21, 21 * 4, 0.29f);
  EXPECT_EQ(px, before);
  blur::blur(px.data(), 21, 21, 21 * 4, 2.0f);
  EXPECT_LT(px[(10 * 21 + 10) * 4 + 3], 255);
  EXPECT_GT(px[(10 * 21 + 12) * 4 + 3], 0);
  // A black shadow map blurs the same through its alpha bytes alone.
  std::vector<std::uint8_t> shadow(33 * 17 * 4, 0);
  for (std::size_t i = 3; i < shadow.size(); i += 4) shadow[i] = static_cast<std::uint8_t>(i * 37);
  auto alpha_only = shadow;
  blur::blur(shadow.data(), 33, 17, 33 * 4, 3.1f);
  blur::blur(alpha_only.data(), 33, 17, 33 * 4, 3.1f, true);
  EXPECT_EQ(alpha_only, shadow);
}

}  // namespace

// ---- with the fonts the build lays out ----

namespace shipped {

const fs::path kFonts = fs::path(KAVRO_BINARY_DIR) / "resources" / "fonts";

fonts::FontLib library() {
  return fonts::FontLib::open(kFonts, kavro_render::catalog::fonts());
}

bool same(const std::optional<Path>& a, const std::optional<Path>& b) {
  return a && b && a->ops() == b->ops() && a->points() == b->points();
}

}  // namespace shipped

TEST(Fonts, ResolveIgnoresCaseAndMissingCharactersFollowCatalogOrder) {
  auto lib = shipped::library();
  ASSERT_EQ(lib.entries().size(), 28u);
  EXPECT_EQ(lib.resolve("sourcehansanscn-BOLD"), std::optional<std::size_t>(1));
  EXPECT_EQ(lib.resolve("  ZHANKUWENYITI "), std::optional<std::size_t>(23));
  EXPECT_EQ(lib.resolve("NoSuchFont"), std::optional<std::size_t>(0));
  // The handwriting font has no Hangul syllable 갂: it comes from the first
  // catalog font that has it (the heavy sans), not from the bold one after it.
  const std::size_t display = *lib.resolve("ZhanKuWenYiTi");
  ASSERT_FALSE(lib.locate(display, U'갂'));
  ASSERT_TRUE(lib.locate(1, U'갂'));
  auto g = lib.glyph(display, U'갂', 60);
  EXPECT_TRUE(shipped::same(g.outline, lib.glyph(0, U'갂', 60).outline));
  EXPECT_FALSE(shipped::same(g.outline, lib.glyph(1, U'갂', 60).outline));
  EXPECT_FLOAT_EQ(g.advance, lib.advance(0, U'갂', 60));
}

TEST(Layout, TextBlockRowsTimesAndLineFeeds) {
  auto lib = shipped::library();
  CaptionItem c;
  c.start = 7;
  // An emphasised character makes its row 0.88 x 1.15 + 0.12 + 0.28 = 1.412
  // times its size high instead of 1.28.
  c.text = "重点";
  auto plain = text_block(c, lib, 1, 50, 1000, 2, Rgba{}, false);
  c.emphasis = {{0, 1}};
  auto emph = text_block(c, lib, 1, 50, 1000, 2, Rgba{}, false);
  ASSERT_TRUE(plain && emph);
  EXPECT_NEAR(plain->height, 1.28f * 50, 1e-3);
  EXPECT_NEAR(emph->height, 1.412f * 50, 1e-3);
  EXPECT_TRUE(emph->rows[0].glyphs[0].emphasis);
  EXPECT_NEAR(emph->rows[0].glyphs[0].advance, lib.advance(1, U'重', 50 * 1.15f), 1e-3);

  // Per-character times are taken by position in the whole text: white
  // space and line feeds use up entries too.
  c.emphasis.clear();
  c.text = "一二\n 三 四";
  c.times = {0, 1, 2, 3, 4, 5, 6};
  auto timed = text_block(c, lib, 1, 50, 1000, 2, Rgba{}, true);
  ASSERT_TRUE(timed);
  ASSERT_EQ(timed->rows.size(), 2u);
  std::vector<double> second;
  for (const auto& g : timed->rows[1].glyphs) second.push_back(g.time);
  EXPECT_EQ(second, (std::vector<double>{4, 5, 6}));  // "三 四" after the trimmed blank
  EXPECT_EQ(timed->rows[0].glyphs[1].time, 1);

  // Line feeds keep exactly the non-empty trimmed lines, however many, and
  // one factor shrinks them all when the widest is too wide.
  c.times.clear();
  c.text = " 短 \n\n \t \n这一行比宽度要长得多的文字\n中\n末行";
  auto fed = text_block(c, lib, 1, 50, 300, 2, Rgba{}, false);
  ASSERT_TRUE(fed);
  ASSERT_EQ(fed->rows.size(), 4u);  // no line budget for given lines
  float widest = 0;
  for (char32_t ch : std::u32string_view(U"这一行比宽度要长得多的文字")) widest += lib.advance(1, ch, 50);
  EXPECT_NEAR(fed->size, 50 * 300 / widest, 1e-3);
  for (const auto& row : fed->rows) EXPECT_FLOAT_EQ(row.size, fed->size);
  EXPECT_EQ(fed->rows[0].glyphs.size(), 1u);  // "短" without its blanks
  EXPECT_NEAR(fed->width, 300, 0.01);
}

namespace {

std::vector<std::uint8_t> draw_at(const CaptionRenderer& r, double t) {
  std::vector<std::uint8_t> frame(std::size_t{r.width} * r.height * 4, 0);
  r.render_at(frame, t);
  return frame;
}

// Painted pixels in the rows [top, bottom).
std::size_t painted_rows(const std::vector<std::uint8_t>& f, std::uint32_t w, std::uint32_t top,
                         std::uint32_t bottom) {
  std::size_t n = 0;
  for (std::size_t i = std::size_t{top} * w * 4 + 3; i < std::size_t{bottom} * w * 4; i += 4)
    n += f[i] != 0;
  return n;
}

}  // namespace

TEST(Renderer, NeighboursHandOver) {
  auto lib = shipped::library();
  auto look = pack::Look::make("business", std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    const char* first_role;
    double gap;  // from the first caption's end to the second's start
    bool first_exits, second_enters;
  } cases[] = {
      {"", 0.04, false, false},         // subtitles back to back
      {"", -0.5, false, true},          // overlapping: only the exit goes
      {"", 0.06, true, true},           // far enough apart
      {"headline", 0.02, false, true},  // a headline hands over but the subtitle enters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first_role) + " " + std::to_string(c.gap));
    auto r = CaptionRenderer::prepare(
        {caption("第一句", 0, 1, c.first_role), caption("第二句", 1 + c.gap, 2)}, lib, 360, 640, 30, look);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].exit != effects::Exit::None, c.first_exits);
    EXPECT_EQ(r.items[1].enter != effects::Entrance::None, c.second_enters);
  }
}

TEST(Renderer, WhichCaptionsAreDrawn) {
  auto lib = shipped::library();
  auto look = pack::Look::make("business", std::nullopt, std::nullopt, std::nullopt);
  auto one = [&](std::vector<CaptionItem> caps) {
    return CaptionRenderer::prepare(caps, lib, 360, 640, 30, look);
  };
  // Of two overlapping subtitles only the later-starting one is drawn.
  auto both = one({caption("先开始的字幕", 0, 2), caption("后开始的", 1, 3)});
  EXPECT_EQ(draw_at(both, 1.5), draw_at(one({caption("后开始的", 1, 3)}), 1.5));
  // A title and a subtitle visible together are both drawn: the top of the
  // frame is the title's, the bottom the subtitle's.
  auto title = one({caption("标题", 0, 2, "title")}), sub = one({caption("字幕", 0, 2)});
  auto together = one({caption("标题", 0, 2, "title"), caption("字幕", 0, 2)});
  auto f = draw_at(together, 1), ft = draw_at(title, 1), fs = draw_at(sub, 1);
  const std::size_t half = 360 * 320 * 4;
  EXPECT_GT(painted_rows(f, 360, 0, 320), 100u);
  EXPECT_GT(painted_rows(f, 360, 320, 640), 100u);
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + half, ft.begin()));
  EXPECT_TRUE(std::equal(f.begin() + half, f.end(), fs.begin() + half));
}

TEST(Renderer, TooTallIsLaidOutAgainAt98PercentOfTheFit) {
  auto lib = shipped::library();
  auto look = pack::Look::make("business", std::nullopt, std::nullopt, std::nullopt);
  auto tall = caption("一\n二\n三\n四\n五\n六\n七\n八", 0, 1);
  auto r = CaptionRenderer::prepare({tall}, lib, 360, 640, 30, look);
  ASSERT_EQ(r.items.size(), 1u);
  const auto z = zones(360, 640);
  const float base = 0.055f * 360, band = z.bottom - z.middle;
  auto first = text_block(tall, lib, 1, base, z.text_width, 2, Rgba{}, false);
  ASSERT_TRUE(first);
  ASSERT_GT(first->height, band);
  ASSERT_EQ(r.items[0].rows.size(), 8u);
  EXPECT_NEAR(r.items[0].rows[0].size, base * band / first->height * 0.98f, 1e-3);
}

// ---- caption layers ----

namespace {

Path square(float l, float t, float r, float b) {
  Path p;
  p.move_to(l, t);
  p.line_to(r, t);
  p.line_to(r, b);
  p.line_to(l, b);
  p.close();
  return p;
}

cairo_matrix_t identity() {
  cairo_matrix_t m;
  cairo_matrix_init_identity(&m);
  return m;
}

}  // namespace

TEST(Raster, ShadowIsBlackAt170BeforeBlurring) {
  // The shadow lies 0.04 x scale below the glyph; with s tiny its blur is
  // under 0.3 and nothing is blurred.
  std::vector<std::uint8_t> frame(40 * 40 * 4, 0);
  raster::FrameView view{frame.data(), 40, 40};
  const Path glyph = square(10, 10, 30, 20);
  const Rect area{5, 5, 35, 35};
  raster::with_layer(view, area, 2, 0, 1, identity(), std::nullopt, true, 100, 0.01f, area,
                     {{&glyph, identity(), Rgba{255, 255, 255, 255}}});
  auto px = [&](int x, int y) { return &frame[(std::size_t(y) * 40 + x) * 4]; };
  EXPECT_EQ(px(20, 15)[3], 255);  // the glyph
  EXPECT_EQ(px(20, 15)[0], 255);
  for (int y : {20, 21, 22, 23}) {  // the 4 rows of shadow below it
    EXPECT_EQ(px(20, y)[3], 170) << y;
    EXPECT_EQ(px(20, y)[0], 0) << y;
  }
  EXPECT_EQ(px(20, 24)[3], 0);
}

TEST(Raster, LayerAtTheTopLeftCornerIsClipped) {
  std::vector<std::uint8_t> frame(40 * 40 * 4, 0);
  raster::FrameView view{frame.data(), 40, 40};
  const Path glyph = square(-10, -10, 10, 10);
  // A blurred layer whose margin reaches past the frame's corner.
  raster::with_layer(view, Rect{-10, -10, 10, 10}, 3, 1, 1, identity(), std::nullopt, false, 1, 1,
                     Rect{-10, -10, 10, 10}, {{&glyph, identity(), Rgba{255, 0, 0, 255}}});
  EXPECT_EQ(frame[3], 255);                  // (0, 0): inside the square
  EXPECT_GT(frame[(10 * 40 + 10) * 4 + 3], 0);  // the blurred edge
  EXPECT_EQ(frame[(20 * 40 + 20) * 4 + 3], 0);  // far from it: untouched
}

TEST(Raster, NothingPaintedWhenTransparentOrOutside) {
  const Path glyph = square(0, 0, 10, 10);
  struct Case {
    float opacity;
    Rect device;
  } cases[] = {
      {0, Rect{0, 0, 10, 10}},      {-1, Rect{0, 0, 10, 10}},   {1, Rect{45, 0, 60, 10}},
      {1, Rect{-30, 0, -5, 10}},    {1, Rect{0, 43, 10, 60}},   {1, Rect{0, -20, 10, -3}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame(40 * 40 * 4, 0);
    raster::FrameView view{frame.data(), 40, 40};
    raster::with_layer(view, c.device, 2, 0, c.opacity, identity(), raster::Plate{c.device, Rgba{0, 0, 0, 255}},
                       true, 1, 1, c.device, {{&glyph, identity(), Rgba{255, 255, 255, 255}}});
    EXPECT_EQ(frame, std::vector<std::uint8_t>(40 * 40 * 4, 0))
        << c.opacity << " " << c.device.l << "," << c.device.t;
  }
}
