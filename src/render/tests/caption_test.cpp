#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>

#include "kavro_base/log.h"
#include "kavro_render/caption/blur.h"
#include "kavro_render/caption/mod.h"
#include "kavro_render/catalog.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro_render::caption;
using kavro_render::caption::color::Rgba;
using kavro_render::spec::CaptionItem;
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
    if (r.message == "字体解析失败") ++warnings;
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
  auto cap = [](std::string text, double s, double e, std::string role = "") {
    CaptionItem c;
    c.text = std::move(text);
    c.start = s;
    c.end = e;
    c.role = std::move(role);
    return c;
  };
  std::vector<CaptionItem> caps = {cap("第一句字幕", 0, 1), cap("第二句字幕", 1.02, 2),
                                   cap("标题", 0, 3, "title"), cap("   ", 0, 1),
                                   cap("增长 1,234.5%", 2, 3, "number")};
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
}

}  // namespace
