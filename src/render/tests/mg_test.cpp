// Motion-graphics page folders, the page script's fill-ins, the transition
// page, and renders that have no browser to draw in.
#include "kavro_render/mg/mod.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kavro_render/gl.h"
#include "kavro_render/lib.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace mg = kavro_render::mg;
using kavro_render::spec::AssetRef;
using kavro_render::spec::Clip;
using kavro_render::spec::RenderSpec;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;

// Binary mode keeps the bytes as they are, so texts can be compared exactly. A file that cannot be
// opened gives an empty string, so its absence shows up as a failed comparison and not as an
// exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folder first, so a test can write into a folder it has not made yet, such as
// fonts/. The stream is a temporary that closes at the end of its statement, so the whole text is
// in the file before the caller goes on.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The in and out points are seconds within the source file. One left unset puts no bound on that
// side.
AssetRef asset(const fs::path& file, std::optional<double> in = {},
               std::optional<double> out = {}) {
  AssetRef a;
  a.url = file.string();
  a.in = in;
  a.out = out;
  return a;
}

TEST(MgPage, AssetNames) {
  // The name is the last part of the key, split at either kind of slash and trimmed of spaces. A
  // last part that is empty, "." or "..", or that holds a colon, a question mark or a bar, gives
  // no name at all.
  struct Case {
    const char* key;
    std::optional<std::string> name;
  } cases[] = {
      {"clips/intro.mp4", "intro.mp4"},
      {"a\\b\\logo.png", "logo.png"},
      {"x/../x", "x"},
      {"x/..", std::nullopt},
      {"dir/ spaced.png ", "spaced.png"},
      {"a:b.png", std::nullopt},
      {"q?.png", std::nullopt},
      {"pipe|.png", std::nullopt},
      {"dir/", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mg::asset_name(c.key), c.name) << c.key;
}

// One page folder holds the page, both libraries, every font rule, only the
// fonts the page names, still assets, and the frames of video assets cut to
// the clip's length, their in and out points, or their last frame.
TEST(MgPage, PreparesTheFolder) {
  TempDir dir;
  const auto src = dir.path() / "src";
  fs::create_directories(src);
  // Only the family Title is named here, which decides below which font files are copied.
  const std::string html =
      "<html><head><link rel=stylesheet href=fonts.css></head>"
      "<body style=\"font-family: Title\">标题</body></html>";
  write(src / "page.html", html);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=30:d=2", "-c:v", "libx264",
                        "-preset", "ultrafast", (src / "short.mp4").string()}),
            0);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=640x480:r=30:d=5", "-c:v", "libx264",
                        "-preset", "ultrafast", (src / "long.mp4").string()}),
            0);
  // A still asset is copied byte for byte without being decoded, so plain text will do for a
  // picture.
  write(src / "logo.png", "not really a picture");
  const auto fonts = dir.path() / "fonts";
  // Title.OTF has its suffix in capitals to show that case does not matter, and readme.txt must
  // get no font rule.
  for (const char* f : {"Title.OTF", "Body.woff2", "Other.ttf", "readme.txt"}) write(fonts / f, f);

  Clip clip;
  clip.type = "mg";
  clip.url = (src / "page.html").string();
  clip.assets["clips/intro.mp4"] = asset(src / "short.mp4");      // 2 s of a 5 s clip
  clip.assets["cut/long.mp4"] = asset(src / "long.mp4", 2.5, 4);  // 1.5 s
  clip.assets["late/late.mp4"] = asset(src / "short.mp4", 10);    // past the end
  // This key comes down to "logo.png", so the copy stays inside the page's assets folder.
  clip.assets["x/../logo.png"] = asset(src / "logo.png");
  // A key that gives no asset name is passed over: the preparation still succeeds and no such file
  // appears.
  clip.assets["a:b.png"] = asset(src / "logo.png");

  const auto page = dir.path() / "job" / "mg0";
  std::atomic<bool> cancel{false};
  // 150 frames at 30 a second make the clip 5 s long, the upper bound for a video asset without an
  // out point. The last two numbers are the output's size, 360x640, larger than short.mp4 in both
  // directions.
  const mg::Extract ctx{ffmpeg_path(), &cancel, 150, 30, 360, 640};
  auto videos = mg::prepare_page(clip, fonts, page, ctx);
  ASSERT_TRUE(videos.ok()) << videos.error().chain();

  // Only the video assets are listed; the logo is not.
  ASSERT_EQ(videos->size(), 3u);
  EXPECT_EQ((*videos)[0].name, "intro.mp4");
  // The source ends before the clip does, so its own 2 s count: 2 x 30 = 60 frames, not 150.
  EXPECT_EQ((*videos)[0].frames, 60u);
  EXPECT_EQ((*videos)[1].name, "long.mp4");
  // From 2.5 s to 4 s is 1.5 s, and 1.5 x 30 = 45 frames.
  EXPECT_EQ((*videos)[1].frames, 45u);
  EXPECT_EQ((*videos)[2].name, "late.mp4");
  // An in point of 10 s lies past the end of a 2 s film, so no frame falls in the range and the
  // last frame is taken in its place.
  EXPECT_EQ((*videos)[2].frames, 1u);
  // The count reported to the caller must agree with the frame files really in the folder.
  EXPECT_EQ(mg::count_frames(page / "assets" / "long.mp4"), 45u);
  // Frames are never enlarged to cover the output.
  EXPECT_EQ(kavro_render::test::capture("ffprobe -v error -show_entries stream=width,height -of "
                                        "csv=p=0 " +
                                        (page / "assets" / "intro.mp4" / "000001.jpg").string()),
            "320,240\n");

  EXPECT_EQ(read(page / "index.html"), html);
  // The exact size of the bundled library: replacing it with a build of another size means
  // changing this number too.
  EXPECT_EQ(fs::file_size(page / "gsap.min.js"), 72435u);
  EXPECT_NE(read(page / "lucide.min.js").find("createIcons"), std::string::npos);
  // The rules are in order of name although the files were written with Title first. Each font in
  // the folder gets a rule, including the two whose files are not copied.
  EXPECT_EQ(read(page / "fonts.css"),
            "@font-face{font-family:\"Body\";src:url(\"fonts/Body.woff2\") "
            "format(\"truetype\");font-display:block;}\n"
            "@font-face{font-family:\"Other\";src:url(\"fonts/Other.ttf\") "
            "format(\"truetype\");font-display:block;}\n"
            "@font-face{font-family:\"Title\";src:url(\"fonts/Title.OTF\") "
            "format(\"opentype\");font-display:block;}\n");
  EXPECT_TRUE(fs::exists(page / "fonts" / "Title.OTF"));
  EXPECT_FALSE(fs::exists(page / "fonts" / "Body.woff2"));
  EXPECT_FALSE(fs::exists(page / "fonts" / "Other.ttf"));
  EXPECT_EQ(read(page / "assets" / "logo.png"), "not really a picture");
  EXPECT_FALSE(fs::exists(page / "assets" / "a:b.png"));
}

TEST(MgPage, Failures) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  const mg::Extract ctx{ffmpeg_path(), &cancel, 30, 30, 64, 64};
  Clip clip;
  clip.url = (dir.path() / "missing.html").string();
  // Each case prepares a page folder of its own, p1 to p3, so nothing left by one failure can
  // affect the next.
  auto r = mg::prepare_page(clip, dir.path(), dir.path() / "p1", ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "读 MG 页面失败：" + clip.url);

  write(dir.path() / "page.html", "<html></html>");
  clip.url = (dir.path() / "page.html").string();
  clip.assets["gone.png"] = asset(dir.path() / "gone.png");
  r = mg::prepare_page(clip, dir.path(), dir.path() / "p2", ctx);
  ASSERT_FALSE(r.ok());
  // The message gives the path of the source file, not the key the page knows the asset by.
  EXPECT_EQ(r.error().message(), "拷贝 " + (dir.path() / "gone.png").string() + " 失败");

  // Without this the missing picture would still be there to fail the preparation, and the broken
  // video might not be reached.
  clip.assets.clear();
  write(dir.path() / "broken.mp4", "not a film");
  clip.assets["broken.mp4"] = asset(dir.path() / "broken.mp4");
  r = mg::prepare_page(clip, dir.path(), dir.path() / "p3", ctx);
  ASSERT_FALSE(r.ok());
  // A file that yields no frames goes on to the last-frame attempt, as a late in point does, so
  // the error reported is the one from that second step.
  EXPECT_EQ(r.error().message(), "视频素材取末帧失败：" + (dir.path() / "broken.mp4").string());
}

// An ffmpeg that starts but does not run is named, in its own words, when
// a video asset's frames are taken: never the asset, as for a file that
// gives no frame.
TEST(MgPage, FfmpegThatDoesNotRunIsNamed) {
  TempDir dir;
  write(dir.path() / "page.html", "<html></html>");
  const auto film = dir.path() / "film.mp4";
  // The film is made with the working ffmpeg, so the program given in the context below is the
  // only thing wrong.
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=1", "-c:v", "libx264",
                        "-preset", "ultrafast", film.string()}),
            0);
  Clip clip;
  clip.url = (dir.path() / "page.html").string();
  clip.assets["film.mp4"] = asset(film);
  std::atomic<bool> cancel{false};
  for (const auto& c : kavro_render::test::broken_ffmpegs(dir.path())) {
    SCOPED_TRACE(c.name);
    const mg::Extract ctx{c.program, &cancel, 30, 30, 64, 64};
    auto r = mg::prepare_page(clip, dir.path(), dir.path() / "page", ctx);
    ASSERT_FALSE(r.ok());
    // The whole chain is compared, so an outer message that put the blame on the asset would fail
    // here as well.
    EXPECT_EQ(r.error().chain(), c.says);
  }
}

TEST(MgPage, ScriptFillIns) {
  // The videos are given out of order and must come out sorted by name, which keeps the script the
  // same for the same set.
  auto js = mg::ready_js({{"b.mp4", 3}, {"a.mp4", 12}}, 30);
  EXPECT_NE(js.find(R"({"a.mp4":12,"b.mp4":3})"), std::string::npos);
  EXPECT_NE(js.find("= 30;"), std::string::npos);
  // A marker left in the text would mean that a value was not filled in.
  EXPECT_EQ(js.find("__KV_"), std::string::npos);
  auto none = mg::ready_js({}, 0);
  // With no videos the script still gets a valid empty object, and a count of 0 is raised to 1.
  EXPECT_NE(none.find("= {};"), std::string::npos);
  EXPECT_NE(none.find("= 1;"), std::string::npos);
}

// The transition page carries its data in the script element: a shader
// text holding "</script>" cannot end it early.
TEST(GlPage, DataCannotEndTheScript) {
  kavro_render::gl::GlTransition t{"gl:odd",
                                   "// </script><b>\nvec4 transition(vec2 uv) { return "
                                   "getToColor(uv); }",
                                   kavro_base::json::Value(), kavro_base::json::Value()};
  auto html = kavro_render::gl::page(t, 320, 180, 30, 12, "<img src=\"x\">");
  // The slash is escaped as "<\/script>", which JSON reads back as the same text but HTML does not
  // take for a closing tag. This is a raw string, so the "\n" in it is a backslash and an n, as
  // JSON writes a line break.
  EXPECT_NE(html.find(R"({"fps":30,"frames":12,"glsl":"// <\/script><b>\n)"), std::string::npos)
      << html.substr(0, 2000);
  auto first = html.find("</script>");
  ASSERT_NE(first, std::string::npos);
  // The one closing tag found above is the page's own, so there must be no second.
  EXPECT_EQ(html.find("</script>", first + 1), std::string::npos);
  EXPECT_NE(html.find("<div id=\"imgs\"><img src=\"x\"></div>"), std::string::npos);
  EXPECT_EQ(html.find("__W__"), std::string::npos);
  EXPECT_NE(html.find("width=\"320\" height=\"180\""), std::string::npos);
}

// Without a browser, a motion-graphics clip cannot be made and a shader
// transition is drawn as a cross-fade of the same length.
TEST(MgRender, WithoutBrowser) {
  TempDir dir;
  const auto v = dir.path() / "v.mp4";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=30:d=2", "-c:v", "libx264",
                        "-preset", "ultrafast", v.string()}),
            0);
  write(dir.path() / "page.html", "<html></html>");
  // No browser is set in this environment, which is what both renders below depend on.
  kavro_render::Env env;
  env.ffmpeg = ffmpeg_path();
  env.fonts = dir.path() / "fonts";
  env.sounds = dir.path() / "sounds";
  env.music = dir.path() / "music";
  env.films = dir.path() / "films";
  env.work = dir.path() / "work";
  RenderSpec s;
  s.width = 180;
  s.height = 320;
  s.fps = 30;
  Clip a, b;
  a.url = b.url = v.string();
  a.duration = b.duration = 1;
  a.transition_out = "gl:wind";
  s.clips = {a, b};
  std::atomic<bool> cancel{false};
  auto film = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  ASSERT_TRUE(film.ok()) << film.error().chain();
  // Two clips of 1 s at 30 frames a second give 60 frames: the transition takes nothing off the
  // film's length.
  EXPECT_EQ(kavro_render::test::probe_frames(film->path.string()), 60);

  s.clips[1].type = "mg";
  s.clips[1].url = (dir.path() / "page.html").string();
  auto failed = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  ASSERT_FALSE(failed.ok());
  // The message counts clips from one, so clips[1] is named as the second. The cause follows the
  // colon.
  EXPECT_EQ(failed.error().chain(), "第 2 段 MG 动画渲染失败: 建页面失败");
}

}  // namespace
