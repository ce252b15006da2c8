// The page node's run: the page the service wrote, its picture taken from the
// node's input, drawn in the real offscreen browser into a video that a
// second run reuses; pages that are refused leave nothing behind.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/platform/offscreen.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/mg.h"
#include "support.h"

namespace kavro_desktop::template_::mg {
namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace value = kavro_template::value;
using kavro_base::Result;
using kavro_template::engine::Call;
using test::off_main;
using test::TempDir;

// The RGB pixel (x, y) of frame n.
std::array<int, 3> pixel(const fs::path& film, int n, int x, int y) {
  // The select filter keeps only the frame whose index equals n, counted from 0. Its comma is
  // escaped because a bare comma would end the filter and start the next one. The crop then yields
  // a 2x2 block as raw RGB, 12 bytes in all, of which only the first three are read.
  const std::string rgb = test::command_output(
      test::quoted(test::ffmpeg()) + " -v error -nostdin -i '" + film.string() + "' -vf 'select=eq(n\\," +
      std::to_string(n) + "),crop=2:2:" + std::to_string(x) + ":" + std::to_string(y) +
      "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  // Fewer than three bytes means no picture came back, and the indexing below would run past the
  // end of the string.
  if (rgb.size() < 3) return {-1, -1, -1};
  // Plain char may be signed, so a full channel byte 0xFF would read as -1 without the cast
  // instead of 255.
  return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
          static_cast<unsigned char>(rgb[2])};
}

// Compares channel by channel with a slack of 40, because video encoding and colour conversion
// shift values slightly. Against {255, 0, 0}, a pixel {215, 40, 0} still passes while {214, 0, 0}
// does not.
bool near(std::array<int, 3> c, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(c[i] - want[i]) > 40) return false;
  return true;
}

// The picture covers the left 160 pixels and the body behind it is black. The timeline lasts one
// second and its seek does nothing, so the frames all look alike and the choice of sampled frame
// does not matter. The name after assets/ has to match the asset name the test declares.
constexpr const char* kPage = R"(<!doctype html><html><body style="margin:0;background:#000">
<img src="assets/photo.png" style="position:absolute;left:0;top:0;width:160px;height:240px">
<script>window.__timeline = { duration: () => 1, pause() {}, seek() {} };</script>
</body></html>)";

// A page node whose generation call answers `page`, with one red picture on
// its `images` input.
struct Rig {
  // Declared first and so destroyed last: the directory outlives the services and the call that
  // refer to files in it.
  TempDir dir;
  compose::Services services;
  // Counts the generation calls, which lets a test tell a reused video from a newly requested
  // page. It is atomic because the node is run through off_main.
  std::atomic<int> calls{0};
  json::Value page;
  Call call;

  explicit Rig(json::Value answer) : page(std::move(answer)) {
    const fs::path red = dir.path() / "media" / "red.png";
    fs::create_directories(red.parent_path());
    // Makes a real 64x64 red PNG, since the browser has to decode it. The check is an EXPECT
    // because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(std::system((test::quoted(test::ffmpeg()) + " -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                           "color=c=red:s=64x64 -frames:v 1 '" + red.string() + "'")
                              .c_str()),
              0);
    kavro_render::Env env = test::render_env(dir.path(), false);
    env.fonts = dir.path() / "fonts";
    env.sounds = dir.path() / "sounds";
    services.flow = cache::flow_root(dir.path() / "templates", "tpl");
    services.stop = std::make_shared<std::atomic<bool>>(false);
    // The environment is captured by copy because the local one is gone once the constructor
    // returns. The browser is only fetched when this function is called, so a run refused earlier
    // never touches it.
    services.env = [env]() -> Result<kavro_render::Env> {
      kavro_render::Env with_browser = env;
      with_browser.browser = &offscreen::browser();
      return with_browser;
    };
    // The input picture is already a local file, so the inputs pass through unchanged.
    services.on_disk_inputs = [](value::PortMap in) -> asio::awaitable<Result<value::PortMap>> {
      co_return in;
    };
    // Wraps the finished file as a one-port result. The media key joins key and port: "feed-mg"
    // and "video" would give "feed-mg.video".
    services.single = [](std::string port, fs::path path, std::string key,
                         value::Kind kind) -> asio::awaitable<Result<value::PortMap>> {
      value::Media m;
      m.kind = kind;
      m.loc = value::Local{path.string()};
      m.key = key + "." + port;
      co_return value::PortMap{{port, value::Item::of_media(std::move(m))}};
    };
    // Captures this, so a Rig must stay where it was built and must not be copied or moved while
    // its services are in use. The page is copied into the answer, not moved out, so a repeated
    // call would get the same page.
    services.cloud = [this](Call c) -> asio::awaitable<Result<value::PortMap>> {
      ++calls;
      EXPECT_EQ(c.kind, "mg_page");
      // A null page stands for an answer without a JSON page.
      co_return value::PortMap{
          {"page", page.is_null() ? value::Item::of_text("<html>") : value::Item::of_json(page)}};
    };
    call.node = "mg-1";
    call.kind = "mg_page";
    // The tests look up the stored page and video under this same key, so changing it here means
    // changing it there too.
    call.key = "feed-mg";
    call.inputs["text"] = value::Item::of_text("红色的画面");
    value::Media m;
    m.kind = value::Kind::image;
    m.loc = value::Local{red.string()};
    m.key = "red";
    // A group of one picture: index 0 is the only valid place, which the refused case with index 1
    // relies on.
    call.inputs["images"] = value::Item::of_group({value::Item::of_media(m)});
  }

  // The result starts as an error because the lambda only assigns it later. It is captured by
  // reference and read straight after off_main, so off_main must not return before the lambda has
  // finished.
  Result<value::PortMap> run_node() {
    Result<value::PortMap> out = kavro_base::Error("not run");
    off_main([&] { out = runtime::block_on(mg_video(services, call)); });
    return out;
  }
};

json::Value page_with(json::Value assets) {
  return json::Value::object(
      {{"html", kPage}, {"width", 320}, {"height", 240}, {"secs", 1}, {"assets", std::move(assets)}});
}

TEST(OffscreenMgNode, PageDrawnWithItsInputPictureThenReused) {
  Rig rig(page_with(json::Value::object(
      {{"photo.png", json::Value::object({{"input", "images"}})}})));
  auto result = rig.run_node();
  ASSERT_TRUE(result.ok()) << result.error().chain();
  const fs::path video = cache::local_path(rig.services.flow, "feed-mg", "mp4");
  EXPECT_EQ(std::get<value::Local>(result->at("video").media()->loc).path, video.string());
  // The stored page equals kPage byte for byte, which holds because kPage has no blanks at its
  // ends for parse_page to trim.
  EXPECT_EQ(test::read_file(cache::local_path(rig.services.flow, "feed-mg", "html")), kPage);
  // ffprobe decodes the stream to count its frames and prints the fields in its own order, width
  // and height before the count. One second at 30 frames per second gives 30.
  EXPECT_EQ(test::command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames,width,height -of csv=p=0 '" +
                                 video.string() + "'"),
            "320,240,30\n");
  // The input's picture on the left, the page's black on the right.
  EXPECT_TRUE(near(pixel(video, 15, 80, 120), {255, 0, 0}));
  // Frame 15 lies mid-video. x 80 is the centre of the 160-wide picture and x 240 the centre of
  // the black half, both far from the edge between them.
  EXPECT_TRUE(near(pixel(video, 15, 240, 120), {0, 0, 0}));

  // Again: the video is there, so no page is asked for and nothing rendered
  // (the render lock is held here).
  auto held = jobs::render_lock().try_acquire();
  // Without the lock in hand, the second run could render again unhindered, so the test stops here
  // if it was not acquired.
  ASSERT_TRUE(held);
  const auto made = fs::last_write_time(video);
  auto again = rig.run_node();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  // Still the one call from the first run.
  EXPECT_EQ(rig.calls.load(), 1);
  EXPECT_EQ(fs::last_write_time(video), made);
}

TEST(MgNode, RefusedPagesLeaveNothing) {
  struct Case {
    const char* name;
    json::Value answer;
    // Compared with the whole error chain. Messages count places from 1, so index 1 is reported as
    // the second picture.
    const char* error;
  } cases[] = {
      {"a local file as an asset",
       page_with(json::Value::object({{"p", json::Value::object({{"url", "file:///etc/hostname"}})}})),
       "页面素材「p」只能用网址或节点的输入：file:///etc/hostname"},
      {"a picture the input does not have",
       page_with(json::Value::object(
           {{"p", json::Value::object({{"input", "images"}, {"index", 1}})}})),
       "页面素材「p」对不上输入（images 第 2 个）"},
      {"no page", json::Value(), "没有拿到页面"},
      {"an odd size",
       json::Value::object({{"html", "<p>"}, {"width", 321}, {"height", 240}, {"secs", 1}}),
       "页面宽高要是偶数：321x240"},
  };
  for (const auto& c : cases) {
    // A new Rig per case brings its own temporary directory, so files from one case cannot hide or
    // fake the outcome of another.
    Rig rig(c.answer);
    // Refused before any browser work, so no main loop is needed.
    auto r = runtime::block_on(mg_video(rig.services, rig.call));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.error) << c.name;
    // Both files matter: a page or video left under the key could be taken for a finished result,
    // as the reuse test shows for the video.
    EXPECT_FALSE(fs::exists(cache::local_path(rig.services.flow, "feed-mg", "html"))) << c.name;
    EXPECT_FALSE(fs::exists(cache::local_path(rig.services.flow, "feed-mg", "mp4"))) << c.name;
  }
}

}  // namespace
}  // namespace kavro_desktop::template_::mg
