// The offscreen browser with the real web view: motion-graphics clips and
// shader transitions drawn into films, pages that cannot reach the network or
// files outside their folder, cancellation, sink failures and a web process
// that dies during a capture.
#include "kavro_desktop/platform/offscreen.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../src/render/tests/render_test_util.h"
#include "kavro_base/crypto.h"
#include "kavro_base/log.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_render/gl.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace mg = kavro_render::mg;
using kavro_render::spec::Clip;
using kavro_render::spec::RenderSpec;
using kavro_render::test::capture;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::probe_frames;
using kavro_render::test::quote;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;
using test::off_main;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A picture of one colour (0xRRGGBBAA) in a format that gdk-pixbuf writes
// ("png", "jpeg"). A test of pages that makes no film draws its pictures so,
// without ffmpeg: it does not run again for each version of it.
void write_solid(const fs::path& file, guint32 rgba, int width, int height, const char* format) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, rgba);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, file.c_str(), format, &error, nullptr);
  g_object_unref(picture);
  const std::string why = error ? error->message : "";
  g_clear_error(&error);
  ASSERT_TRUE(saved) << file << ": " << why;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Frame n of a film as RGB bytes, and one pixel of such a frame.
struct Frame {
  std::string rgb;
  int width = 0;
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    if (rgb.size() < i + 3) return {-1, -1, -1};
    auto u = [&](std::size_t k) { return static_cast<int>(static_cast<unsigned char>(rgb[k])); };
    return {u(i), u(i + 1), u(i + 2)};
  }
};

Frame frame(const fs::path& film, int n, int width) {
  return {capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                  " -vf 'select=eq(n\\," + std::to_string(n) +
                  ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -"),
          width};
}

Rgb pixel(const fs::path& film, int n, int x, int y, int width) {
  return frame(film, n, width).at(x, y);
}

bool near(Rgb c, Rgb want, int tolerance = 40) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

constexpr Rgb GREEN{0, 255, 0}, BLACK{0, 0, 0}, RED{255, 0, 0}, BLUE{0, 0, 255};

kavro_render::Env env_in(const fs::path& dir) {
  kavro_render::Env env;
  env.ffmpeg = ffmpeg_path();
  env.fonts = dir / "fonts";
  env.sounds = dir / "sounds";
  env.music = dir / "music";
  env.films = dir / "films";
  // Page folders lie below the work folder: a name that file addresses
  // must percent-encode still opens.
  env.work = dir / "工作 区";
  env.browser = &offscreen::browser();
  return env;
}

// A page whose green box moves from the left edge to the right edge of a
// 360-pixel stage over 3 s, on an animation-library timeline.
constexpr const char* kMovingBox = R"(<!doctype html><html><head>
<script src="gsap.min.js"></script>
<style>body{margin:0;background:#000}
#box{position:absolute;left:0;top:0;width:100px;height:100px;background:#0f0}</style></head>
<body><div id="stage"><div id="box"></div></div><script>
const tl = gsap.timeline({ paused: true });
tl.to('#box', { x: 260, duration: 3, ease: 'none' });
window.__timeline = tl;
</script></body></html>)";

// A clip of the 3 s page lasts its own frame count; a shorter clip plays the
// whole timeline faster, so both end with the box at the right edge.
TEST(Offscreen, MotionGraphicsClipsInAFilm) {
  TempDir dir;
  write(dir.path() / "page.html", kMovingBox);
  struct Case {
    double secs;
    long frames;
  } cases[] = {{3, 90}, {2, 60}};
  for (const auto& c : cases) {
    RenderSpec s;
    s.width = 360;
    s.height = 640;
    s.fps = 30;
    Clip clip;
    clip.type = "mg";
    clip.url = (dir.path() / "page.html").string();
    clip.duration = c.secs;
    s.clips = {clip};
    std::atomic<bool> cancel{false};
    std::mutex mu;
    std::vector<float> shares;
    kavro_base::Result<kavro_render::Outcome> film = kavro_base::Error("not run");
    off_main([&] {
      film = kavro_render::render(s, env_in(dir.path()), cancel, [&](std::string_view st, float f) {
        std::lock_guard lock(mu);
        if (st == "渲染动画") shares.push_back(f);
      });
    });
    ASSERT_TRUE(film.ok()) << film.error().chain();
    EXPECT_EQ(probe_frames(film->path.string()), c.frames);
    EXPECT_TRUE(near(pixel(film->path, 0, 50, 50, 360), GREEN)) << c.secs;
    EXPECT_TRUE(near(pixel(film->path, 0, 320, 50, 360), BLACK)) << c.secs;
    const int last = static_cast<int>(c.frames) - 1;
    EXPECT_TRUE(near(pixel(film->path, last, 50, 50, 360), BLACK)) << c.secs;
    EXPECT_TRUE(near(pixel(film->path, last, 320, 50, 360), GREEN)) << c.secs;
    // One clip fills the stage's whole share: half the bar, reported per frame.
    ASSERT_EQ(shares.size(), static_cast<std::size_t>(c.frames));
    EXPECT_FLOAT_EQ(shares.back(), 0.5f);
  }
}

// A video asset shows frame by frame; a video shorter than the clip holds
// its last frame to the end.
TEST(Offscreen, VideoAssetFrames) {
  TempDir dir;
  const auto video = dir.path() / "v.mp4";
  ASSERT_EQ(
      run_ffmpeg({"-f", "lavfi", "-i", "color=red:s=64x64:r=30:d=0.5", "-f", "lavfi", "-i",
                  "color=blue:s=64x64:r=30:d=0.5", "-filter_complex", "[0:v][1:v]concat=n=2:v=1",
                  "-c:v", "libx264", "-preset", "ultrafast", video.string()}),
      0);
  write(dir.path() / "page.html", R"(<!doctype html><html><body style="margin:0;background:#000">
<img data-video="v.mp4" style="position:absolute;left:0;top:0;width:180px;height:180px">
<script>window.__timeline = { duration: () => 1.5, pause() {}, seek() {} };</script>
</body></html>)");
  RenderSpec s;
  s.width = 180;
  s.height = 320;
  s.fps = 30;
  Clip clip;
  clip.type = "mg";
  clip.url = (dir.path() / "page.html").string();
  clip.duration = 1.5;
  kavro_render::spec::AssetRef asset;
  asset.url = video.string();
  clip.assets["media/v.mp4"] = asset;
  s.clips = {clip};
  kavro_base::Result<kavro_render::Outcome> film = kavro_base::Error("not run");
  off_main([&] {
    std::atomic<bool> cancel{false};
    film = kavro_render::render(s, env_in(dir.path()), cancel, [](std::string_view, float) {});
  });
  ASSERT_TRUE(film.ok()) << film.error().chain();
  EXPECT_EQ(probe_frames(film->path.string()), 45);
  struct Case {
    int frame;
    Rgb want;
  } cases[] = {{0, RED}, {10, RED}, {20, BLUE}, {44, BLUE}};
  for (const auto& c : cases)
    EXPECT_TRUE(near(pixel(film->path, c.frame, 90, 90, 180), c.want, 60)) << c.frame;
  EXPECT_TRUE(near(pixel(film->path, 44, 90, 250, 180), BLACK)) << "below the picture";
}

// The real browser, photographing at `scale` times the asked size, as a
// display with a backing scale does.
class ScaledBrowser final : public mg::Browser {
 public:
  explicit ScaledBrowser(int scale) : scale_(scale) {}
  kavro_base::Result<void> create_page(const fs::path& folder, std::uint32_t w, std::uint32_t h,
                                       const std::atomic<bool>& cancel) override {
    return real().create_page(folder, w, h, cancel);
  }
  kavro_base::Result<std::string> eval(std::string_view script, int limit,
                                       const std::atomic<bool>& cancel) override {
    return real().eval(script, limit, cancel);
  }
  kavro_base::Result<mg::Snapshot> snapshot(std::uint32_t w, std::uint32_t h,
                                            const std::atomic<bool>& cancel) override {
    auto shot = real().snapshot(w, h, cancel);
    if (!shot.ok() || scale_ == 1) return shot;
    mg::Snapshot big;
    big.width = shot->width * scale_;
    big.height = shot->height * scale_;
    big.stride = big.width * 4 + 64;
    big.pixels.assign(static_cast<std::size_t>(big.stride) * big.height, 0);
    for (std::uint32_t y = 0; y < big.height; ++y)
      for (std::uint32_t x = 0; x < big.width; ++x)
        std::memcpy(&big.pixels[y * big.stride + x * 4],
                    &shot->bytes()[(y / scale_) * shot->stride + (x / scale_) * 4], 4);
    return big;
  }
  void close_page() override { real().close_page(); }

 private:
  static mg::Browser& real() { return offscreen::browser(); }
  std::uint32_t scale_;
};

// Peak signal-to-noise ratio of a film frame (RGB) against a snapshot of the
// page (B, G, R, A), in dB.
double psnr(const Frame& film, const mg::Snapshot& page) {
  double sum = 0;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const auto* p = &page.bytes()[y * page.stride + x * 4];
      const Rgb f = film.at(static_cast<int>(x), static_cast<int>(y));
      for (auto [a, b] : {std::pair{f.r, int(p[2])}, {f.g, int(p[1])}, {f.b, int(p[0])}}) {
        sum += double(a - b) * (a - b);
        ++n;
      }
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / n));
}

// The film shows what the page showed: each frame equals a snapshot of the
// page at that moment within the encode's loss, also when the browser
// photographs the page larger than the film.
TEST(Offscreen, FilmFramesMatchThePage) {
  TempDir dir;
  write(dir.path() / "page" / "index.html", R"html(<!doctype html><html><body style="margin:0;
background:linear-gradient(90deg,#102030,#f0c080)">
<div style="position:absolute;left:20px;top:20px;width:120px;height:90px;background:#e03020"></div>
<div style="position:absolute;left:170px;top:40px;width:120px;height:150px;background:#20a060;
border-radius:30px"></div>
<div style="position:absolute;left:30px;top:140px;font:bold 40px sans-serif;color:#fff">Kavro 字幕</div>
<script>window.__timeline = { duration: () => 1, pause() {}, seek() {} };</script>
</body></html>)html");
  for (int scale : {1, 2}) {
    ScaledBrowser browser(scale);
    const auto film = dir.path() / fmt::format("film{}.mp4", scale);
    kavro_base::Result<void> made;
    kavro_base::Result<mg::Snapshot> page = kavro_base::Error("not taken");
    off_main([&] {
      std::atomic<bool> cancel{false};
      made = mg::capture_film(browser, dir.path() / "page", mg::ready_js({}, 30), 320, 240, 30, 6,
                              false, ffmpeg_path(), film, cancel, {});
      if (mg::open_page(offscreen::browser(), dir.path() / "page", mg::ready_js({}, 30), 320, 240,
                        cancel)
              .ok())
        page = offscreen::browser().snapshot(320, 240, cancel);
      offscreen::browser().close_page();
    });
    ASSERT_TRUE(made.ok()) << made.error().chain();
    ASSERT_TRUE(page.ok()) << page.error().chain();
    ASSERT_EQ(page->width, 320u);
    EXPECT_EQ(probe_frames(film.string()), 6);
    for (int n : {0, 5}) EXPECT_GE(psnr(frame(film, n, 320), *page), 38) << scale << " " << n;
  }
}

// Pages that cannot be captured fail with what went wrong with them.
TEST(Offscreen, PagesThatCannotBeCaptured) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  } cases[] = {
      {"pause throws",
       "window.__timeline = { duration: () => 1, pause() { throw new Error('boom'); }, seek() {} "
       "};",
       "页面没准备好：Error: boom"},
      {"empty timeline", "window.__timeline = { duration: () => 0, pause() {}, seek() {} };",
       "动画时间轴为空（0.000 秒）"},
      {"no timeline", "", "页面没有 window.__timeline"},
  };
  for (const auto& c : cases) {
    const auto folder = dir.path() / c.name;
    write(folder / "index.html", std::string("<!doctype html><html><body><script>") + c.script +
                                     "</script></body></html>");
    kavro_base::Result<void> r;
    int sunk = 0;
    off_main([&] {
      std::atomic<bool> cancel{false};
      mg::FrameSink sink = [&](std::uint64_t, std::string_view) -> kavro_base::Result<void> {
        ++sunk;
        return {};
      };
      r = mg::capture(offscreen::browser(), folder, mg::ready_js({}, 30), 64, 64, 30, 10, false,
                      cancel, sink);
    });
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.want) << c.name;
    EXPECT_EQ(sunk, 0) << c.name;
  }
}

// A page that links to a loopback server over http, a web socket and an
// image, and reads a file outside its folder, gets none of them; its own
// files load.
TEST(Offscreen, PageReachesNothingOutsideItsFolder) {
  TempDir dir;
  httplib::Server server;
  std::atomic<int> seen{0};
  server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++seen;
    res.set_content("x", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "127.0.0.1:" + std::to_string(port);

  const auto outside = dir.path() / "outside";
  const auto page = dir.path() / "page";
  fs::create_directories(outside);
  fs::create_directories(page);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "color=red:s=40x40", "-frames:v", "1",
                        (outside / "secret.png").string()}),
            0);
  write(outside / "secret.txt", "secret");
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "color=lime:s=40x40", "-frames:v", "1",
                        (page / "inside.png").string()}),
            0);
  const std::string secret_uri = "file://" + (outside / "secret").string();
  // Each square turns red when its request got an answer.
  std::string html = R"(<!doctype html><html><head>
<link rel="stylesheet" href="http://BASE/style.css">
<script src="http://BASE/lib.js"></script></head>
<body style="margin:0;background:#000">
<img src="inside.png" style="position:absolute;left:0;top:0;width:100px;height:100px">
<img src="http://BASE/pic.png" style="position:absolute;left:100px;top:0;width:100px;height:100px">
<img src="SECRET.png" style="position:absolute;left:200px;top:0;width:100px;height:100px">
<div id="f" style="position:absolute;left:0;top:100px;width:100px;height:100px"></div>
<div id="w" style="position:absolute;left:100px;top:100px;width:100px;height:100px"></div>
<div id="s" style="position:absolute;left:200px;top:100px;width:100px;height:100px"></div>
<script>
const red = (id) => { document.getElementById(id).style.background = '#f00'; };
fetch('http://BASE/data').then(() => red('f'), () => {});
try { const ws = new WebSocket('ws://BASE/socket'); ws.onopen = () => red('w'); } catch (e) {}
fetch('SECRET.txt').then((r) => r.text()).then((t) => { if (t) red('s'); }, () => {});
const x = new XMLHttpRequest();
try { x.open('GET', 'SECRET.txt', false); x.send(); if (x.responseText) red('s'); } catch (e) {}
try { x.open('GET', 'ftp://BASE/file', false); x.send(); } catch (e) {}
window.__timeline = { duration: () => 1, pause() {}, seek() {} };
</script></body></html>)";
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"BASE", base}, {"SECRET", secret_uri}})
    for (auto at = html.find(from); at != std::string::npos; at = html.find(from, at + to.size()))
      html.replace(at, from.size(), to);
  write(page / "index.html", html);

  const auto film = dir.path() / "page.mp4";
  kavro_base::Result<void> made;
  off_main([&] {
    std::atomic<bool> cancel{false};
    made = mg::capture_film(offscreen::browser(), page, mg::ready_js({}, 30), 300, 200, 30, 30,
                            false, ffmpeg_path(), film, cancel, {});
  });
  ASSERT_TRUE(made.ok()) << made.error().chain();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.stop();
  serving.join();
  EXPECT_EQ(seen.load(), 0);
  EXPECT_TRUE(near(pixel(film, 29, 50, 50, 300), GREEN));
  for (auto [x, y] : {std::pair{150, 50}, {250, 50}, {50, 150}, {150, 150}, {250, 150}})
    EXPECT_TRUE(near(pixel(film, 29, x, y, 300), BLACK)) << x << "," << y;
}

constexpr const char* kStill = R"(<!doctype html><html><body style="margin:0;background:#00f">
<script>window.__timeline = { duration: () => 10, pause() {}, seek() {} };</script>
</body></html>)";

// Whatever ends a capture early, the page is closed afterwards.
TEST(Offscreen, CaptureEndsEarly) {
  TempDir dir;
  write(dir.path() / "page" / "index.html", kStill);
  struct Case {
    const char* name;
    bool cancel;       // the sink sets the cancellation flag instead of failing
    const char* want;  // the capture's error
  } cases[] = {{"cancelled", true, "已取消"}, {"sink fails", false, "写不进去"}};
  for (const auto& c : cases) {
    std::atomic<bool> cancel{false};
    std::atomic<int> sunk{0};
    kavro_base::Result<void> r;
    kavro_base::Result<std::string> after = kavro_base::Error("not run");
    off_main([&] {
      mg::FrameSink sink = [&](std::uint64_t i, std::string_view jpeg) -> kavro_base::Result<void> {
        ++sunk;
        EXPECT_EQ(jpeg.substr(0, 2), std::string_view("\xFF\xD8", 2));
        if (i < 10) return {};
        if (c.cancel) {
          cancel = true;
          return {};
        }
        return kavro_base::Error("写不进去");
      };
      r = mg::capture(offscreen::browser(), dir.path() / "page", mg::ready_js({}, 30), 64, 64, 30,
                      300, false, cancel, sink);
      std::atomic<bool> never{false};
      after = offscreen::browser().eval("1", 5, never);
    });
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.want) << c.name;
    EXPECT_GE(sunk.load(), 11) << c.name;
    EXPECT_LE(sunk.load(), 13) << c.name;
    ASSERT_FALSE(after.ok()) << c.name;
    EXPECT_EQ(after.error().chain(), "页面不存在") << c.name;
  }
}


// A web process killed in the middle of a capture fails it at once with the
// failure of the step that was running, not after the step's time limit; the
// next capture gets a new process.
TEST(Offscreen, KilledWebProcessFailsTheCapture) {
  TempDir dir;
  write(dir.path() / "page" / "index.html", kStill);
  kavro_base::Result<void> r, again;
  std::chrono::steady_clock::time_point killed, ended;
  off_main([&] {
    std::atomic<bool> cancel{false};
    mg::FrameSink sink = [&](std::uint64_t i, std::string_view) -> kavro_base::Result<void> {
      if (i == 5) {
        killed = std::chrono::steady_clock::now();
        for (pid_t pid : test::web_processes()) ::kill(pid, SIGKILL);
      }
      return {};
    };
    r = mg::capture(offscreen::browser(), dir.path() / "page", mg::ready_js({}, 30), 64, 64, 30,
                    300, false, cancel, sink);
    ended = std::chrono::steady_clock::now();
    mg::FrameSink quiet = [](std::uint64_t, std::string_view) -> kavro_base::Result<void> {
      return {};
    };
    again = mg::capture(offscreen::browser(), dir.path() / "page", mg::ready_js({}, 30), 64, 64, 30,
                        10, false, cancel, quiet);
  });
  ASSERT_FALSE(r.ok());
  const auto text = r.error().chain();
  EXPECT_TRUE(text == "页面脚本出错：网页进程崩溃了" || text == "截图失败：网页进程崩溃了") << text;
  EXPECT_LT(ended - killed, std::chrono::seconds(8));
  EXPECT_TRUE(again.ok()) << again.error().chain();
}

// Solid red frames leave and solid blue frames arrive.
void boundary_frames(const fs::path& folder, int frames, int w, int h) {
  fs::create_directories(folder / "assets");
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  for (auto [side, colour] : {std::pair{"from", "red"}, {"to", "blue"}})
    ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", std::string("color=") + colour + ":s=" + size,
                          "-frames:v", std::to_string(frames), "-start_number", "0",
                          (folder / "assets" / (std::string(side) + "_%03d.jpg")).string()}),
              0);
}

// Between a red and a blue clip, the shader draws the middle frame of the
// transition as red and blue regions where a cross-fade draws one blend;
// the film keeps its length either way.
TEST(Offscreen, ShaderTransitionInAFilm) {
  TempDir dir;
  const auto red = dir.path() / "red.mp4", blue = dir.path() / "blue.mp4";
  for (auto [file, colour] : {std::pair{red, "red"}, {blue, "blue"}})
    ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", std::string("color=") + colour + ":s=180x320:r=30",
                          "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", file.string()}),
              0);
  RenderSpec s;
  s.width = 180;
  s.height = 320;
  s.fps = 30;
  Clip a, b;
  a.url = red.string();
  b.url = blue.string();
  a.duration = b.duration = 1;
  a.transition_out = "gl:wind";
  s.clips = {a, b};
  kavro_base::Result<kavro_render::Outcome> shader = kavro_base::Error("not run"),
                                            faded = kavro_base::Error("not run");
  off_main([&] {
    std::atomic<bool> cancel{false};
    auto env = env_in(dir.path());
    shader = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    env.browser = nullptr;
    faded = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  });
  ASSERT_TRUE(shader.ok()) << shader.error().chain();
  ASSERT_TRUE(faded.ok()) << faded.error().chain();
  EXPECT_EQ(probe_frames(shader->path.string()), 60);
  EXPECT_EQ(probe_frames(faded->path.string()), 60);
  // The transition spans frames 30 to 44.
  int reds = 0, blues = 0, blends = 0;
  const auto drawn = frame(shader->path, 37, 180), blended = frame(faded->path, 37, 180);
  for (int x = 5; x < 180; x += 10) {
    auto c = drawn.at(x, 160);
    reds += near(c, RED, 60);
    blues += near(c, BLUE, 60);
    auto f = blended.at(x, 160);
    blends += !near(f, RED, 60) && !near(f, BLUE, 60);
  }
  EXPECT_GT(reds, 0);
  EXPECT_GT(blues, 0);
  EXPECT_EQ(blends, 18);
  EXPECT_TRUE(near(pixel(shader->path, 10, 90, 160, 180), RED));
  EXPECT_TRUE(near(pixel(shader->path, 50, 90, 160, 180), BLUE));
}

// Without WebGL, or with a shader that does not compile, the page draws the
// transition as a cross-fade and the film is still made.
TEST(Offscreen, TransitionFallsBackToACrossFade) {
  const auto* wind = kavro_render::gl::find("gl:wind");
  ASSERT_NE(wind, nullptr);
  kavro_render::gl::GlTransition broken{"gl:broken", "// </script>\nnot a shader at all",
                                        kavro_base::json::Value(), kavro_base::json::Value()};
  auto no_webgl = offscreen::make_browser({.webgl = false});
  struct Case {
    const char* name;
    mg::Browser* browser;
    const kavro_render::gl::GlTransition* transition;
  } cases[] = {{"no WebGL", no_webgl.get(), wind},
               {"broken shader", &offscreen::browser(), &broken}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto folder = dir.path() / "gl0";
    boundary_frames(folder, 10, 160, 90);
    kavro_base::Result<fs::path> film = kavro_base::Error("not run");
    off_main([&] {
      std::atomic<bool> cancel{false};
      film = kavro_render::gl::render_boundary(*c.browser, *c.transition, folder, ffmpeg_path(),
                                               160, 90, 30, 10, cancel);
    });
    ASSERT_TRUE(film.ok()) << c.name << ": " << film.error().chain();
    EXPECT_EQ(film.value(), dir.path() / "gl0.mp4");
    EXPECT_EQ(probe_frames(film->string()), 10) << c.name;
    // Frame 5 has progress ease(5/9) = 0.65: the same blend everywhere.
    auto left = pixel(*film, 5, 10, 45, 160), right = pixel(*film, 5, 150, 45, 160);
    EXPECT_TRUE(near(left, {89, 0, 166}, 40)) << c.name << " " << left.r << "," << left.b;
    EXPECT_TRUE(near(right, left, 10)) << c.name;
    // The last frame shows the incoming picture alone.
    EXPECT_TRUE(near(pixel(*film, 9, 80, 45, 160), BLUE)) << c.name;
  }
}

// Every shader of the table compiles and links here: its page draws with
// WebGL rather than falling back to the 2D cross-fade.
TEST(Offscreen, EveryTableShaderDrawsWithWebGL) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(write_solid(dir.path() / "from.jpg", 0xff0000ff, 32, 32, "jpeg"));
  ASSERT_NO_FATAL_FAILURE(write_solid(dir.path() / "to.jpg", 0x0000ffff, 32, 32, "jpeg"));
  std::string images;
  for (const char* name : {"from.jpg", "to.jpg"})
    images += "<img src=\"data:image/jpeg;base64," +
              kavro_base::crypto::base64_encode(mg::read_file(dir.path() / name).value()) + "\">";
  std::vector<std::string> drawn;
  off_main([&] {
    std::atomic<bool> cancel{false};
    auto& browser = offscreen::browser();
    for (const auto& t : kavro_render::gl::ALL()) {
      const auto folder = dir.path() / t.id.substr(3);
      fs::create_directories(folder);
      write(folder / "index.html", kavro_render::gl::page(t, 32, 32, 30, 1, images));
      auto ready = mg::open_page(browser, folder, mg::ready_js({}, 30), 32, 32, cancel);
      auto mode = browser.eval("document.getElementById('c').getContext('webgl') ? 'webgl' : '2d'",
                               10, cancel);
      browser.close_page();
      drawn.push_back(t.id + " " + (ready.ok() && mode.ok() ? *mode : std::string("failed")));
    }
  });
  ASSERT_EQ(drawn.size(), 23u);
  for (const auto& d : drawn) EXPECT_TRUE(d.ends_with(" webgl")) << d;
}

TEST(Offscreen, MissingTransitionFrame) {
  TempDir dir;
  const auto folder = dir.path() / "gl0";
  boundary_frames(folder, 10, 64, 64);
  fs::remove(folder / "assets" / "to_004.jpg");
  kavro_base::Result<fs::path> film = kavro_base::Error("not run");
  std::atomic<bool> cancel{false};
  film = kavro_render::gl::render_boundary(offscreen::browser(), *kavro_render::gl::find("gl:fade"),
                                           folder, ffmpeg_path(), 64, 64, 30, 10, cancel);
  ASSERT_FALSE(film.ok());
  EXPECT_EQ(film.error().message(), "缺转场画面 to_004.jpg");
  EXPECT_FALSE(fs::exists(folder / "index.html"));
}

}  // namespace
}  // namespace kavro_desktop
