// The fonts and sound effects that the build lays out in its resources
// folder, used the way a render uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>

#include "kavro_render/caption/fonts.h"
#include "kavro_render/catalog.h"
#include "kavro_render/compose.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
using kavro_render::caption::Path;
using kavro_render::caption::fonts::FontLib;
using kavro_render::test::capture;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::quote;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;

// Both font and sound tests read from the build tree, so the build must have filled this folder
// before they run.
const fs::path kResources = fs::path(KAVRO_BINARY_DIR) / "resources";

// Entries that are not strings are skipped and a missing list gives an empty vector, so a
// malformed catalog shows up as a wrong count in the caller.
std::vector<std::string> catalog_sfx() {
  std::vector<std::string> names;
  const auto* list = kavro_render::catalog::CATALOG()["sfx"].as_array();
  if (list)
    for (const auto& v : *list)
      if (const auto* s = v.as_string()) names.push_back(*s);
  return names;
}

// Operations and points must match exactly, so both glyphs have to be drawn at one size. An absent
// outline never counts as equal, not even to another absent one.
bool same_outline(const std::optional<Path>& a, const std::optional<Path>& b) {
  return a && b && a->ops() == b->ops() && a->points() == b->points();
}

TEST(ShippedFonts, EveryCatalogIdHasItsOwnFileInCatalogOrder) {
  const auto& ids = kavro_render::catalog::fonts();
  ASSERT_EQ(ids.size(), 28u);
  auto lib = FontLib::open(kResources / "fonts", ids);
  std::vector<std::string> names;
  for (const auto& e : lib.entries()) names.push_back(e.name);
  EXPECT_EQ(names, ids);  // nothing else in the folder
  // Here i is both the catalog position and the library index, which holds only while the names
  // compared above are in the same order.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(lib.resolve(ids[i]), std::optional<std::size_t>(i));
    // Every stand-in draws Chinese text itself, without falling back.
    EXPECT_TRUE(lib.locate(i, U'字'));
    EXPECT_TRUE(lib.locate(i, U'说'));  // a simplified form
    EXPECT_TRUE(lib.glyph(i, U'字', 40).outline);
  }
}

// The CJK collections start with their Japanese face; the shipped fonts are
// the Simplified Chinese faces. 直 is drawn differently in the two, 一 alike.
TEST(ShippedFonts, CollectionsGiveTheSimplifiedChineseFace) {
  const fs::path ttc = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
  ASSERT_TRUE(fs::exists(ttc));
  TempDir dir;
  // The link is the sole entry in a fresh folder, so index 0 below can only be this collection.
  fs::create_symlink(ttc, dir.path() / "first-face.ttc");
  auto first = FontLib::open(dir.path(), {});
  auto shipped = FontLib::open(kResources / "fonts", kavro_render::catalog::fonts());
  auto bold = shipped.resolve("SourceHanSansCN-Bold");
  ASSERT_TRUE(bold);
  struct Case {
    char32_t ch;
    bool same;
  } cases[] = {{U'直', false}, {U'骨', false}, {U'一', true}};
  for (const auto& c : cases) {
    // The cast makes the trace print the code point as a number, 30452 for 直.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.ch));
    auto jp = first.glyph(0, c.ch, 100);
    auto sc = shipped.glyph(*bold, c.ch, 100);
    // Without this, a missing glyph would compare as different and satisfy the cases that expect a
    // difference.
    ASSERT_TRUE(jp.outline && sc.outline);
    EXPECT_EQ(same_outline(jp.outline, sc.outline), c.same);
  }
}

TEST(ShippedSounds, EveryCatalogEffectIsFound) {
  const auto names = catalog_sfx();
  ASSERT_EQ(names.size(), 24u);
  kavro_render::spec::RenderSpec s;
  s.width = 64;
  s.height = 64;
  kavro_render::spec::Clip c;
  c.url = "/nonexistent/clip.mp4";
  c.duration = 1;
  s.clips = {c};
  for (const auto& n : names) s.sfx.push_back({n, 0.5, 1});
  // A successful result can still carry warnings, so success alone is not enough: each warning is
  // searched for 音效, the word for sound effects.
  auto warnings = s.validate([](std::string_view name) {
    return kavro_render::compose::sound_path(kResources / "sounds", name).has_value();
  });
  ASSERT_TRUE(warnings.ok()) << warnings.error().chain();
  for (const auto& w : *warnings) EXPECT_EQ(w.find("音效"), std::string::npos) << w;
  // Each effect is a short, distinct sound of its own.
  std::set<std::string> distinct;
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto p = kavro_render::compose::sound_path(kResources / "sounds", n);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->extension(), ".wav");
    // If ffprobe prints nothing, atof gives 0 and the lower bound below fails.
    auto secs = std::atof(
        capture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(p->string()))
            .c_str());
    EXPECT_GT(secs, 0.1);
    EXPECT_LT(secs, 3);
    // The file goes in through standard input so that md5sum prints no file name; with names in
    // the output, identical files would still look distinct.
    distinct.insert(capture("md5sum < " + quote(p->string())));
  }
  EXPECT_EQ(distinct.size(), names.size());
}

// Loudness of the film's sound, 10 ms windows of mono samples at 8 kHz.
std::vector<double> window_rms(const fs::path& film) {
  auto pcm = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                     " -ac 1 -ar 8000 -f s16le -");
  std::vector<double> rms;
  // 80 samples at 8 kHz last 10 ms and take 160 bytes. A 3 s film gives 48000 bytes, hence 300
  // windows; a partial window at the end is dropped.
  const std::size_t per = 80;
  for (std::size_t at = 0; at + per * 2 <= pcm.size(); at += per * 2) {
    double sum = 0;
    for (std::size_t i = 0; i < per; ++i) {
      std::int16_t v;
      // Copying the bytes avoids a misaligned read; the sample order matches s16le on a
      // little-endian host.
      std::memcpy(&v, pcm.data() + at + i * 2, 2);
      sum += static_cast<double>(v) * v;
    }
    rms.push_back(std::sqrt(sum / per));
  }
  return rms;
}

TEST(ShippedSounds, FilmPlaysEffectsAtTheirTimes) {
  TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  // The clip has a picture but no audio stream, so whatever is heard in the film comes from the
  // effects.
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=3", "-c:v", "libx264",
                        "-preset", "ultrafast", clip.string()}),
            0);
  kavro_render::spec::RenderSpec s;
  s.width = 160;
  s.height = 120;
  s.fps = 25;
  kavro_render::spec::Clip c;
  c.url = clip.string();
  c.duration = 3;
  s.clips = {c};
  const double times[] = {0.4, 1.3, 2.2};
  s.sfx = {{"投币", times[0], 1}, {"点击鼠标", times[1], 1}, {"激光", times[2], 1}};
  kavro_render::Env env;
  env.ffmpeg = ffmpeg_path();
  env.fonts = kResources / "fonts";
  env.sounds = kResources / "sounds";
  env.music = dir.path() / "music";
  env.films = dir.path() / "films";
  env.work = dir.path() / "work";
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  auto rms = window_rms(r->path);
  // The level lambda does not check its range. Its last reads are near window 230, so this length
  // keeps them inside the vector.
  ASSERT_GE(rms.size(), 290u);
  // The loudest window in [from, to) seconds, at 100 windows a second: 0.4 to 0.5 covers windows
  // 40 to 49.
  auto level = [&](double from, double to) {
    double peak = 0;
    for (auto w = static_cast<std::size_t>(from * 100); w < static_cast<std::size_t>(to * 100); ++w)
      peak = std::max(peak, rms[w]);
    return peak;
  };
  EXPECT_LT(level(0, 0.35), 30);  // silence before the first effect
  for (double t : times) {
    SCOPED_TRACE(t);
    EXPECT_GT(level(t, t + 0.1), 1000);           // loud right at its time
    // The quiet stretch ends 20 ms before the effect, leaving room for a slightly early onset. It
    // must be at least 20 dB lower, so the previous effect has to have died away too.
    EXPECT_LT(level(t - 0.08, t - 0.02), level(t, t + 0.1) / 10);  // and not before
  }
}

}  // namespace
