// The caption layer of a film: the part of the frame it is fed as, the feed
// into a real child, and the captions as they show in a finished film.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "kavro_base/log.h"
#include "kavro_render/caption/mod.h"
#include "kavro_render/catalog.h"
#include "kavro_render/compose.h"
#include "kavro_render/lib.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace compose = kavro_render::compose;
using namespace kavro_render::caption;
using kavro_render::caption::fonts::FontLib;
using kavro_render::spec::CaptionItem;
using kavro_render::test::caption;
using kavro_render::test::capture;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::quote;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;

const fs::path kFonts = fs::path(KAVRO_BINARY_DIR) / "resources" / "fonts";

std::vector<std::string> framemd5(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> sums;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
  return sums;
}

// Fed as only the part of the frame that captions draw into and overlaid at
// its place, the caption layer gives the film exactly the picture that whole
// frames give: moving, blurred, plated and shadowed captions at top and bottom.
TEST(CaptionArea, PartOfTheFrameGivesTheSamePicture) {
  auto fonts = FontLib::open(kFonts, kavro_render::catalog::fonts());
  auto look = pack::Look::make("cute", std::nullopt, "lively", std::nullopt);
  auto headline = caption("重点来了", 1.0, 2.0, "headline");
  headline.enter = "BlurIn";
  std::vector<CaptionItem> caps = {caption("大标题", 0, 2, "title"),
                                   caption("第一句字幕在这里", 0, 1.0), headline};
  const std::uint32_t W = 360, H = 640, R = 10, T = 20;
  auto r = CaptionRenderer::prepare(caps, fonts, W, H, R, look);
  ASSERT_EQ(r.items.size(), 3u);
  const Area area = r.extent(T);
  EXPECT_GT(area.width, 0u);
  EXPECT_LT(area.width * area.height, W * H * 3 / 4);  // well short of the frame
  EXPECT_EQ(area.x % 16, 0u);
  EXPECT_EQ(area.y % 16, 0u);

  TempDir dir;
  const fs::path whole = dir.path() / "whole.rgba", part = dir.path() / "part.rgba";
  {
    std::ofstream a(whole, std::ios::binary), b(part, std::ios::binary);
    for (std::uint32_t k = 0; k < T; ++k) {
      std::vector<std::uint8_t> f(W * H * 4, 0), p(std::size_t{area.width} * area.height * 4, 0);
      r.render_at(f, static_cast<double>(k) / R);
      r.render_in(p, area, static_cast<double>(k) / R);
      // Nothing is drawn outside the area.
      for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x)
          if (x < area.x || x >= area.x + area.width || y < area.y || y >= area.y + area.height) {
            ASSERT_EQ(f[(std::size_t{y} * W + x) * 4 + 3], 0) << x << "," << y << " @" << k;
          }
      a.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
      b.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  auto overlay = [&](const fs::path& frames, const Area& at, const fs::path& out) {
    return run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=360x640:r=10:d=2", "-f", "rawvideo",
                       "-pix_fmt", "rgba", "-s",
                       std::to_string(at.width) + "x" + std::to_string(at.height), "-framerate",
                       "10", "-i", frames.string(), "-filter_complex",
                       "[0:v]format=yuv420p[bg];[bg][1:v]overlay=" + std::to_string(at.x) + ":" +
                           std::to_string(at.y) + ":eof_action=pass,format=yuv420p[v]",
                       "-map", "[v]", "-f", "framemd5", out.string()});
  };
  ASSERT_EQ(overlay(whole, Area{0, 0, W, H}, dir.path() / "whole.md5"), 0);
  ASSERT_EQ(overlay(part, area, dir.path() / "part.md5"), 0);
  auto a = framemd5(dir.path() / "whole.md5"), b = framemd5(dir.path() / "part.md5");
  ASSERT_EQ(a.size(), T);
  EXPECT_EQ(a, b);
}

// Frames with equal keys are drawn once and copied: they must be the same
// pixels, for every way a caption changes over time.
TEST(CaptionArea, FramesWithEqualKeysAreEqual) {
  auto fonts = FontLib::open(kFonts, kavro_render::catalog::fonts());
  auto word = caption("一个一个出来的字", 0, 2);
  word.progress = "word";
  word.times = {0.1, 0.3, 0.5, 0.7, 0.9, 1.1, 1.3, 1.5};
  auto karaoke = word;
  karaoke.progress = "karaoke";
  karaoke.emphasis = {{2, 4}};
  auto count = caption("增长 1,234.5%", 0, 2, "number");
  count.progress = "count";
  auto list = caption("", 0, 2, "list");
  list.items = {"第一条", "第二条", "第三条"};
  list.item_times = {0, 0.5, 1.0};
  list.progress = "item";
  auto breathing = caption("呼吸中的字幕", 0, 2);
  breathing.idle = "Breathe";
  struct Case {
    const char* pack;
    CaptionItem item;
  } cases[] = {{"business", word},     {"cute", karaoke}, {"business", count},
               {"business", list},     {"cute", breathing},
               {"business", caption("静止的字幕", 0, 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.text + " " + c.pack);
    auto look = pack::Look::make(c.pack, std::nullopt, std::nullopt, std::nullopt);
    auto r = CaptionRenderer::prepare({c.item}, fonts, 180, 320, 30, look);
    ASSERT_EQ(r.items.size(), 1u);
    std::map<std::string, std::vector<std::uint8_t>> seen;
    int keyed = 0;
    for (int k = 0; k < 60; ++k) {
      const double t = k / 30.0;
      auto key = r.frame_key(t);
      if (!key) continue;
      ++keyed;
      std::vector<std::uint8_t> f(180 * 320 * 4, 0);
      r.render_at(f, t);
      auto [it, fresh] = seen.emplace(*key, f);
      if (!fresh) {
        EXPECT_TRUE(it->second == f) << "frame " << k;
      }
    }
    if (c.item.idle != "Breathe") {
      EXPECT_GE(keyed, 8);  // a caption at rest is drawn once
      EXPECT_LT(seen.size(), 45u);
    }
  }
}

// A title at the top and subtitles at the bottom are cut into two strips of
// the extent's columns that skip the rows between them; each strip drawn on
// its own holds exactly the extent's pixels of its rows, and the rows left
// out are clear. Captions of one kind keep the extent whole.
TEST(CaptionArea, TitleAndSubtitlesAreCutIntoStrips) {
  auto fonts = FontLib::open(kFonts, kavro_render::catalog::fonts());
  auto look = pack::Look::make("cute", std::nullopt, "lively", std::nullopt);
  auto sub = caption("第一句字幕在这里", 0.5, 2.0);
  sub.enter = "BlurIn";
  const std::uint32_t W = 360, H = 640, R = 10, T = 20;
  auto r = CaptionRenderer::prepare({caption("大标题", 0, 1.5, "title"), sub}, fonts, W, H, R,
                                    look);
  const Area all = r.extent(T);
  const auto strips = r.strips(T);
  ASSERT_EQ(strips.size(), 2u);
  EXPECT_LT(strips[0].y + strips[0].height, strips[1].y);
  for (const auto& s : strips) {
    EXPECT_EQ(s.x, all.x);
    EXPECT_EQ(s.width, all.width);
    EXPECT_EQ(s.y % 16, 0u);
    EXPECT_GE(s.y, all.y);
    EXPECT_LE(s.y + s.height, all.y + all.height);
  }
  // The frames at which each strip is drawn on: at every other frame the
  // strip is clear, so its overlay can be switched off there.
  std::vector<std::vector<bool>> drawn_on;
  for (const auto& s : strips) {
    std::vector<bool> on(T, false);
    for (const auto& [from, to] : r.drawn_frames(s, T)) {
      ASSERT_LT(from, to);
      ASSERT_LE(to, T);
      for (auto k = from; k < to; ++k) on[k] = true;
    }
    drawn_on.push_back(on);
  }
  // The title (0 to 1.5 s) and the subtitle (0.5 to 2 s) each leave frames
  // of their strip clear.
  for (const auto& on : drawn_on) {
    EXPECT_TRUE(std::find(on.begin(), on.end(), true) != on.end());
    EXPECT_TRUE(std::find(on.begin(), on.end(), false) != on.end());
  }
  const std::size_t row = std::size_t{all.width} * 4;
  for (std::uint32_t k = 0; k < T; ++k) {
    const double t = static_cast<double>(k) / R;
    std::vector<std::uint8_t> whole(row * all.height, 0);
    r.render_in(whole, all, t);
    std::vector<bool> covered(all.height, false);
    for (std::size_t i = 0; i < strips.size(); ++i) {
      const auto& s = strips[i];
      std::vector<std::uint8_t> part(row * s.height, 0);
      r.render_in(part, s, t);
      const std::size_t at = row * (s.y - all.y);
      ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(at)))
          << "strip at " << s.y << ", frame " << k;
      if (!drawn_on[i][k]) {
        ASSERT_TRUE(std::all_of(part.begin(), part.end(), [](std::uint8_t v) { return v == 0; }))
            << "strip at " << s.y << " drawn at frame " << k << " outside its frames";
      }
      for (std::uint32_t y = 0; y < s.height; ++y) covered[s.y - all.y + y] = true;
    }
    for (std::uint32_t y = 0; y < all.height; ++y) {
      if (covered[y]) continue;
      for (std::size_t i = 0; i < row; ++i) ASSERT_EQ(whole[y * row + i], 0) << y << " @" << k;
    }
  }
  auto only = CaptionRenderer::prepare({sub}, fonts, W, H, R, look);
  EXPECT_EQ(only.strips(T), std::vector<Area>{only.extent(T)});
  EXPECT_TRUE(only.strips(3).empty());  // nothing drawn before 0.5 s
}

TEST(CaptionArea, NothingDrawnGivesAnEmptyArea) {
  auto fonts = FontLib::open(kFonts, kavro_render::catalog::fonts());
  auto look = pack::Look::make("business", std::nullopt, std::nullopt, std::nullopt);
  auto r = CaptionRenderer::prepare({caption("晚一点", 5, 6)}, fonts, 320, 240, 10, look);
  EXPECT_EQ(r.extent(30), Area{});  // the film ends before the caption starts
  EXPECT_NE(r.extent(55), Area{});
}

// A caption feed whose child stops reading part-way ends with the pipe
// error, after a warn line naming the frame whose write failed and T.
TEST(CaptionFeed, ChildGoneEndsWithThePipeError) {
  auto fonts = FontLib::open(kFonts, kavro_render::catalog::fonts());
  auto look = pack::Look::make("business", std::nullopt, std::nullopt, std::nullopt);
  auto r = CaptionRenderer::prepare({caption("一直都在", 0, 100)}, fonts, 320, 240, 10, look);
  TempDir dir;
  auto script = dir.path() / "reads-a-little.sh";
  std::ofstream(script) << "#!/bin/sh\nhead -c 1000 > /dev/null\n";
  fs::permissions(script, fs::perms::owner_all);
  std::mutex mu;
  std::vector<std::string> warns;
  kavro_base::log::set_sink([&](const kavro_base::log::Record& rec) {
    std::lock_guard lock(mu);
    if (rec.level == kavro_base::log::Level::warn) warns.emplace_back(rec.message);
  });
  std::atomic<bool> cancel{false};
  kavro_render::ffmpeg::Run run;
  run.program = script.string();
  auto result = std::move(run).exec(compose::feed_captions(r, cancel, 1000));
  kavro_base::log::set_sink({});
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(warns.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(warns[0], m, std::regex("花字帧写到第 (\\d+) / 1000 帧出错：(.*)")))
      << warns[0];
  EXPECT_LT(std::stoul(m[1]), 1000u);
  EXPECT_TRUE(m[2].str().starts_with("管道写入：")) << m[2];
  // The runner reports the feeder's error as the cause of its own.
  EXPECT_TRUE(result.error().chain().ends_with(m[2].str())) << result.error().chain();
}

// ---- captions in a finished film ----

// The film's frame at `secs` as grey pixels.
std::vector<std::uint8_t> gray_frame(const fs::path& film, double secs, int w, int h) {
  auto raw = capture(quote(ffmpeg_path()) + " -v error -ss " + std::to_string(secs) + " -i " +
                     quote(film.string()) + " -frames:v 1 -f rawvideo -pix_fmt gray -");
  raw.resize(static_cast<std::size_t>(w) * h);
  return {raw.begin(), raw.end()};
}

// Pixels that differ clearly between two frames within the rows
// top <= y < bottom and the columns of `width` around the centre.
std::size_t differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                      int w, float top, float bottom, float width) {
  std::size_t n = 0;
  for (int y = 0; y < static_cast<int>(a.size()) / w; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      n += std::abs(a[i] - b[i]) >= 48 && y >= top && y < bottom &&
           std::abs(x + 0.5f - w / 2.0f) <= width / 2;
    }
  return n;
}

// The build's ffmpeg and fonts, the rest in folders of `dir`.
kavro_render::Env film_env(const TempDir& dir) {
  kavro_render::Env env;
  env.ffmpeg = ffmpeg_path();
  env.fonts = kFonts;
  env.sounds = dir.path() / "sounds";
  env.music = dir.path() / "music";
  env.films = dir.path() / "films";
  env.work = dir.path() / "work";
  return env;
}

TEST(CaptionFilm, CaptionsShowInTheirZonesAndNowhereElse) {
  TempDir dir;
  const fs::path picture = dir.path() / "picture.png";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=360x640", "-frames:v", "1",
                        picture.string()}),
            0);
  kavro_render::spec::RenderSpec s;
  s.width = 360;
  s.height = 640;
  s.fps = 25;
  kavro_render::spec::Clip c;
  c.type = "image";  // a still picture: the film differs only by its captions
  c.url = picture.string();
  c.duration = 3;
  s.clips = {c};
  s.pack = "business";
  s.captions = {caption("这是第一句字幕", 0.2, 1.2), caption("大标题", 0.2, 1.2, "title"),
                caption("这是第二句字幕", 2.0, 2.8)};
  const auto env = film_env(dir);
  std::atomic<bool> cancel{false};
  auto with = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  ASSERT_TRUE(with.ok()) << with.error().chain();
  auto plain_spec = s;
  plain_spec.captions.clear();
  auto without = kavro_render::render(plain_spec, env, cancel, [](std::string_view, float) {});
  ASSERT_TRUE(without.ok()) << without.error().chain();

  const auto z = zones(360, 640);
  // At 0.7 s the subtitle sits between the middle and the bottom line and the
  // title hangs from the top line; nothing else of the picture changed.
  auto a = gray_frame(with->path, 0.7, 360, 640), b = gray_frame(without->path, 0.7, 360, 640);
  const auto sub = differing(a, b, 360, z.middle, z.bottom + 8, z.text_width);
  const auto title = differing(a, b, 360, z.top - 8, z.middle, z.text_width);
  const auto all = differing(a, b, 360, 0, 640, 360);
  EXPECT_GT(sub, 200u);
  EXPECT_GT(title, 200u);
  EXPECT_LT(all - sub - title, 20u);
  // Between the captions the film is the film without captions.
  EXPECT_LT(differing(gray_frame(with->path, 1.6, 360, 640),
                      gray_frame(without->path, 1.6, 360, 640), 360, 0, 640, 360),
            20u);
}

// The caption layer fed as only the frames at which it changes gives the
// film the picture that feeding every frame as RGBA gives, frame by frame
// within 45 dB: moving and resting captions, a gap without any, a title, a
// cut, in one run and in groups (whose feeds start inside the film; the
// first group ends on captions that have been at rest for several frames).
// A film whose encoder refuses its picture size is refused in the
// encoder's words, also where the renderer feeds ffmpeg the frames it draws
// (captions, a picture with camera motion): the renderer's write into the
// pipe ffmpeg closed is not the reason given, and the encoder's line stays
// above the lines of later versions' parts winding down. Captions fed as
// every frame whole (0.9 MB each, 46 MB for the film) are written into the
// pipe after ffmpeg has closed it, whatever the pipe holds and ffmpeg
// reads before its encoder fails.
TEST(CaptionFilm, FilmWhoseEncoderRefusesItsSizeSaysWhy) {
  TempDir dir;
  const fs::path picture = dir.path() / "picture.png";
  ASSERT_EQ(
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=360x640", "-frames:v", "1", picture.string()}),
      0);
  // The real ffmpeg with H.263, which takes only a few picture sizes, in
  // place of H.264 (and without H.264's profile).
  const auto program = dir.path() / "ffmpeg-h263";
  std::ofstream(program)
      << "#!/bin/sh\n"
         "skip=\n"
         "for a in \"$@\"; do\n"
         "  shift\n"
         "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
         "  case \"$a\" in -profile:v) skip=1; continue;; libx264) a=h263;; esac\n"
         "  set -- \"$@\" \"$a\"\n"
         "done\n"
         "exec "
      << quote(ffmpeg_path()) << " \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  struct Case {
    const char* name;
    bool captions;
    const char* motion;
    compose::CaptionFeed feed = compose::CaptionFeed::Changes;
  } cases[] = {{"captions", true, ""},
               {"captions fed whole", true, "", compose::CaptionFeed::EveryFrame},
               {"camera motion", false, "push_in"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kavro_render::spec::RenderSpec s;
    s.width = 360;
    s.height = 640;
    s.fps = 25;
    kavro_render::spec::Clip clip;
    clip.type = "image";
    clip.url = picture.string();
    clip.duration = 2;
    if (*c.motion) clip.motion = c.motion;
    s.clips = {clip};
    if (c.captions) s.captions = {caption("这是一句字幕", 0.2, 1.5)};
    auto env = film_env(dir);
    env.ffmpeg = program;
    std::atomic<bool> cancel{false};
    auto r = compose::render(
        s, env, cancel, [](std::string_view, float) {}, {}, c.feed);
    ASSERT_FALSE(r.ok());
    const auto said = r.error().chain();
    EXPECT_NE(said.find("The specified picture size of 360x640 is not valid for the H.263 codec"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("管道写入"), std::string::npos) << said;
  }
}

TEST(CaptionFilm, ChangedFramesGiveThePictureOfEveryFrame) {
  TempDir dir;
  std::vector<kavro_render::spec::Clip> clips;
  for (const char* source : {"testsrc2", "mandelbrot"}) {
    const fs::path file = dir.path() / (std::string(source) + ".mp4");
    ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", std::string(source) + "=s=360x640:r=25", "-t", "3",
                          "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", file.string()}),
              0);
    kavro_render::spec::Clip c;
    c.url = file.string();
    c.duration = 2;
    clips.push_back(c);
  }
  kavro_render::spec::RenderSpec s;
  s.width = 360;
  s.height = 640;
  s.fps = 25;
  s.clips = clips;
  // Nearly lossless: the films carry the overlay's pixels rather than the
  // encoder's choices, which a small difference in a frame sends elsewhere.
  s.crf = 1;
  s.pack = "business";
  s.captions = {caption("这是第一句字幕", 0.2, 1.3), caption("大标题", 0.1, 2.5, "title"),
                caption("这是第二句比较长的字幕，要折成两行", 1.5, 3.7)};
  {
    // The stream of changes carries the title and the subtitles as two strips.
    auto fonts = FontLib::open(kFonts, kavro_render::catalog::fonts());
    auto look = pack::Look::make(s.pack, s.accent, s.motion, s.font);
    auto r = CaptionRenderer::prepare(s.captions, fonts, s.width, s.height, s.fps, look);
    ASSERT_EQ(r.strips(100).size(), 2u);
  }
  const auto env = film_env(dir);
  const std::size_t frame_bytes = 360 * 640 * 3 / 2;
  auto frames = [&](const fs::path& film) {
    return capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                   " -f rawvideo -pix_fmt yuv420p -");
  };
  for (const compose::Grouping grouping : {compose::Grouping{}, compose::Grouping{1, true}}) {
    SCOPED_TRACE(grouping.always ? "groups" : "one run");
    std::atomic<bool> cancel{false};
    auto every = compose::render(
        s, env, cancel, [](std::string_view, float) {}, grouping, compose::CaptionFeed::EveryFrame);
    ASSERT_TRUE(every.ok()) << every.error().chain();
    auto changes = compose::render(
        s, env, cancel, [](std::string_view, float) {}, grouping);
    ASSERT_TRUE(changes.ok()) << changes.error().chain();
    const auto a = frames(every->path), b = frames(changes->path);
    ASSERT_EQ(a.size(), 100 * frame_bytes);
    ASSERT_EQ(b.size(), a.size());
    double worst = 1e9;
    std::size_t worst_frame = 0;
    for (std::size_t f = 0; f < 100; ++f) {
      double sum = 0;
      for (std::size_t i = f * frame_bytes; i < (f + 1) * frame_bytes; ++i) {
        const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        sum += d * d;
      }
      const double mse = sum / frame_bytes;
      const double psnr = mse == 0 ? 1e9 : 10 * std::log10(255.0 * 255.0 / mse);
      if (psnr < worst) worst = psnr, worst_frame = f;
    }
    EXPECT_GE(worst, 45) << "frame " << worst_frame;
  }
}

}  // namespace
