// Reference media: the fitting plan, the encoder arguments, and uploads of
// pictures and videos against a fake service with the real ffmpeg.
#include "kavro_desktop/files/ref_media.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_render/proc.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace proc = kavro_render::proc;
namespace fs = std::filesystem;
using kavro_desktop::test::TempDir;
using kavro_test::FakeService;
using ref_media::Probe;
using ref_media::Target;
using ref_media::VideoSpec;

std::string ffmpeg() {
  return test::ffmpeg();
}

// Runs ffmpeg quietly; what it said when it failed, nothing when it ran.
std::optional<std::string> ffmpeg_fails(const std::vector<std::string>& args) {
  auto cmd = proc::command(ffmpeg());
  // The fixed options go in before the caller's, since ffmpeg reads its command line in order.
  // -nostdin keeps it from waiting for keys, and -y lets it overwrite an output that an earlier,
  // failed run left behind.
  cmd.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  cmd.add(args);
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Null;
  // With -loglevel error the pipe carries little more than the reason for a failure, which becomes
  // the returned text.
  cmd.err = proc::Stdio::Pipe;
  auto out = proc::output(cmd);
  if (out.ok() && out->status.success()) return std::nullopt;
  // A failure that printed nothing still returns a string, an empty one, so callers test whether
  // there is a value and not whether there is text.
  return out.ok() ? out->err : std::string("ffmpeg did not start");
}

// ASSERT macros return from the enclosing function and need it to be void, which is why this step
// is separate from make_video. A failure here is recorded, but the calling test carries on.
void run_ffmpeg(const std::vector<std::string>& args) {
  const auto failed = ffmpeg_fails(args);
  ASSERT_FALSE(failed.has_value()) << *failed;
}

// A test pattern clip with a tone.
fs::path make_video(const fs::path& file, int secs, const char* size) {
  // Picture and tone are generated for the same number of seconds at 25 frames a second, the rate
  // that later checks expect. The yuv420p format needs even sides, so size must be something like
  // 320x240.
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=s={}:r=25:d={}", size, secs), "-f",
              "lavfi", "-i", fmt::format("sine=f=440:d={}", secs), "-c:a", "aac", "-shortest",
              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
  return file;
}

// Builds the limits from positional values. A zero for min_pixels or min_fps means no floor, and
// max_pixels keeps the default of VideoSpec, so a test that needs an upper bound sets it
// afterwards.
VideoSpec spec(double min_secs, double max_secs, std::uint32_t min_side, std::uint32_t max_side,
               double max_ratio, std::uint64_t min_pixels = 0, std::uint32_t min_fps = 0) {
  VideoSpec s;
  s.min_secs = min_secs;
  s.max_secs = max_secs;
  s.min_side = min_side;
  s.max_side = max_side;
  s.max_ratio = max_ratio;
  s.min_pixels = min_pixels;
  s.min_fps = min_fps;
  return s;
}

TEST(RefMedia, PlansSizeLengthAndRate) {
  // An empty want means that plan must refuse, and error then holds the whole expected message.
  // Probe values are milliseconds, rate, width, height and sound; Target values are seconds,
  // width, height and rate.
  struct Case {
    const char* what;
    Probe probe;
    VideoSpec spec;
    std::optional<Target> want;
    const char* error;
  };
  // Sizes keep the proportions and end on even numbers: 1920x1080 at a height of 480 would be
  // 853.3 wide and becomes 854. A 640x360 picture has 230400 pixels, under the floor of 409600,
  // and grows to 858x484, which is 415272. With a floor of 2 s, 1.96 s passes at its real length
  // while 1.9 s is refused. A maximum of 1 s below a minimum of 2 s is reported as no room left,
  // even though the clip itself is long enough.
  const Case cases[] = {
      {"full HD cut and scaled down", {8000, 30, 1920, 1080, false}, spec(2, 5, 360, 1920, 2.5),
       Target{5, 854, 480, 30}, ""},
      {"small clip scaled up to the pixel floor", {4000, 25, 640, 360, false},
       spec(2, 10, 0, 4000, 2.5, 409600), Target{4, 858, 484, 25}, ""},
      {"long side capped", {3000, 30, 4000, 1000, false}, spec(1, 10, 100, 1000, 5),
       Target{3, 1000, 250, 30}, ""},
      {"short side raised", {3000, 30, 400, 200, false}, spec(1, 10, 300, 2000, 3),
       Target{3, 600, 300, 30}, ""},
      {"rate raised to the floor", {3000, 23.976, 640, 360, false},
       spec(1, 10, 0, 2000, 2, 0, 25), Target{3, 640, 360, 25}, ""},
      {"rate capped at 30", {3000, 60, 640, 360, false}, spec(1, 10, 0, 2000, 2),
       Target{3, 640, 360, 30}, ""},
      {"unknown rate", {3000, 0, 640, 360, false}, spec(1, 10, 0, 2000, 2),
       Target{3, 640, 360, 30}, ""},
      {"just within the length tolerance", {1960, 30, 640, 360, false}, spec(2, 10, 0, 2000, 2),
       Target{1.96, 640, 360, 30}, ""},
      {"too short", {1900, 30, 640, 360, false}, spec(2, 10, 0, 2000, 2), std::nullopt,
       "视频至少 2 秒"},
      {"too short, fractional floor", {1000, 30, 640, 360, false}, spec(2.5, 10, 0, 2000, 2),
       std::nullopt, "视频至少 2.5 秒"},
      {"no room left", {5000, 30, 640, 360, false}, spec(2, 1, 0, 2000, 2), std::nullopt,
       "参考视频合计已满"},
      {"strip too narrow", {3000, 30, 20, 1080, false}, spec(1, 10, 0, 2000, 3), std::nullopt,
       "画面比例超出模型要求"},
      {"no size", {3000, 30, 0, 0, false}, spec(1, 10, 0, 2000, 3), std::nullopt,
       "读不出视频信息"},
      {"no length", {0, 30, 640, 360, false}, spec(0, 10, 0, 2000, 3), std::nullopt,
       "读不出视频信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ref_media::plan(c.probe, c.spec);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().chain();
      EXPECT_EQ(got.value(), *c.want);
    } else {
      // A success here would mean that the plan accepted a clip it has to refuse, so the test
      // stops before it asks for the error.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().chain(), c.error);
    }
  }
  // An upper pixel bound below the scaled size.
  auto bounded = spec(1, 10, 0, 2000, 2);
  // 640x360 is 230400 pixels, over this bound of 100000. The plan refuses such a clip and does not
  // shrink it further to fit.
  bounded.max_pixels = 100000;
  auto refused = ref_media::plan({3000, 30, 640, 360, false}, bounded);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), "画面尺寸超出模型要求");
}

TEST(RefMedia, EncoderArgumentsAndExtensions) {
  // ffmpeg applies options to the file that follows them, so -t after the input limits the
  // output's length. The whole list is compared because a moved option can change its meaning. At
  // 30 frames a second, -g 60 allows at most two seconds between key frames.
  auto args = ref_media::ffmpeg_args("/in/a.mov", "/out/b.part.mp4", Target{10, 854, 480, 30},
                                     true);
  const std::vector<std::string> want = {
      "-i", "/in/a.mov", "-t", "10", "-map", "0:v:0", "-map", "0:a:0", "-c:a", "aac",
      "-b:a", "96k", "-vf", "scale=854:480:flags=lanczos,setsar=1,fps=30", "-c:v", "libx264",
      "-preset", "veryfast", "-crf", "26", "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "60",
      "-map_metadata", "-1", "-sn", "-dn", "-movflags", "+faststart", "/out/b.part.mp4"};
  EXPECT_EQ(args, want);
  auto silent = ref_media::ffmpeg_args("/in/a.mov", "/o.mp4", Target{2.5, 2, 2, 25}, false);
  // Without sound only the video stream is mapped, so -map appears once; -map_metadata is a
  // different string and is not counted. Index 3 is the value after -t, where the fraction of 2.5
  // must survive.
  EXPECT_EQ(std::count(silent.begin(), silent.end(), "-map"), 1);
  EXPECT_EQ(silent[3], "2.5");

  // The extension is what follows the last dot of the file name, in lower case. A leading dot does
  // not start one, and a dot in a folder name, as in /a.b/c, does not count.
  for (auto [path, ext] : {std::pair{"/a/clip.MOV", "mov"}, {"/a/.hidden", ""}, {"/a/b", ""},
                           {"/a.b/c", ""}, {"/a/x.tar.GZ", "gz"}})
    EXPECT_EQ(ref_media::ext_of(path), ext) << path;
}

// What ffmpeg writes about its input, read line by line.
TEST(RefMedia, ProbeReadsFfmpegReports) {
  struct Case {
    const char* what;
    const char* text;
    Probe want;  // duration_ms, fps, width, height, has_audio
  };
  // Durations become whole milliseconds: 1 minute and 2.5 seconds is 62500, and 62.5 rounds to 63.
  // In the case with three video lines, the first gives no size, the second gives 1280x720 at 24,
  // and the third changes neither size nor rate. A quarter turn in either direction swaps the
  // sides, so width and height are those of the picture as shown.
  const Case cases[] = {
      {"a clip turned a quarter, with sound",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n"
       "  Duration: 00:01:02.50, start: 0.000000, bitrate: 1200 kb/s\n"
       "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), "
       "1920x1080 [SAR 1:1 DAR 16:9], 30 fps, 30 tbr, 15360 tbn (default)\n"
       "    Side data:\n"
       "      displaymatrix: rotation of -90.00 degrees\n"
       "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo\n",
       {62500, 30, 1080, 1920, true}},
      {"a later Duration wins; N/A changes nothing",
       "  Duration: 00:00:05.00, start: 0.0\n"
       "  Duration: 00:00:07.25, bitrate: N/A\n"
       "  Duration: N/A, start: 0.0\n",
       {7250, 0, 0, 0, false}},
      {"a Duration without three numbers changes nothing",
       "Duration: 00:01:00.00\nDuration: 01:00, start: 0\nDuration: 1:2:3:4\n",
       {60000, 0, 0, 0, false}},
      {"half a millisecond rounds up", "Duration: 00:00:00.0625, start: 0", {63, 0, 0, 0, false}},
      {"the size from a later video stream line while none was read",
       "Stream #0:0: Video: mjpeg, none, 90k tbr, 12 fps\n"
       "Stream #0:1: Video: h264, yuv420p, 1280x720, 24 fps\n"
       "Stream #0:2: Video: h264, yuv420p, 640x480, 60 fps\n",
       {0, 24, 1280, 720, false}},
      {"a hexadecimal tag gives no size",
       "Stream #0:0: Video: rawvideo, 0x30323449 tag, 352x288, 25 fps\n", {0, 25, 352, 288, false}},
      {"sides with a leading plus", "Stream #0:0: Video: vp9, +640x+360, 29.97 fps\n",
       {0, 29.97, 640, 360, false}},
      {"a zero side is no size", "Stream #0:0: Video: h264, 0x0, 320x200\n",
       {0, 0, 320, 200, false}},
      {"a rate that does not read is 0", "Stream #0:0: Video: h264, 640x360, many fps\n",
       {0, 0, 640, 360, false}},
      {"a turn of 270 on any line swaps",
       "Stream #0:0: Video: h264, 640x360\nrotate metadata: rotation of 270 degrees\n",
       {0, 0, 360, 640, false}},
      {"a half turn keeps the sides",
       "Stream #0:0: Video: h264, 640x360\n  displaymatrix: rotation of -180.00 degrees\n",
       {0, 0, 640, 360, false}},
      {"sound only; padded lines", "\r\n  Stream #0:0: Audio: mp3, 44100 Hz, stereo  \r\n",
       {0, 0, 0, 0, true}},
      {"nothing readable", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ref_media::parse_probe(c.text);
    // Fields are compared one by one so that a failure names the value that was misread.
    EXPECT_EQ(got.duration_ms, c.want.duration_ms);
    EXPECT_DOUBLE_EQ(got.fps, c.want.fps);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.has_audio, c.want.has_audio);
  }
}

// The real ffmpeg's report of a clip stored with a quarter turn.
TEST(RefMedia, ProbeOfATurnedClip) {
  TempDir dir;
  // The stored picture is wider than high, so a turn that goes unread shows up as unswapped sides
  // below.
  auto plain = make_video(dir.path() / "plain.mp4", 2, "320x240");
  // ffmpeg 6 and later turn a copied stream with -display_rotation on its
  // input (they no longer take the stream's "rotate" tag for a turn); 5.x,
  // which lacks that option, takes the tag.
  const auto turned = (dir.path() / "turned.mp4").string();
  // A returned text means the first attempt failed, and only then is the tag used. Both commands
  // copy the streams, so the turn exists only as a note in the file and the stored frames stay
  // 320x240. They write to the same path, which works because of -y.
  if (ffmpeg_fails({"-display_rotation", "90", "-i", plain.string(), "-c", "copy", turned}))
    run_ffmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", turned});
  auto got = ref_media::probe(ffmpeg(), dir.path() / "turned.mp4");
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(got.value().width, 240u);
  EXPECT_EQ(got.value().height, 320u);
  // Sound is stored in blocks of fixed length, so the reported duration can be slightly off 2
  // seconds.
  EXPECT_NEAR(static_cast<double>(got.value().duration_ms), 2000, 100);
  EXPECT_DOUBLE_EQ(got.value().fps, 25);
  EXPECT_TRUE(got.value().has_audio);
  // A file ffmpeg cannot read gives zeros, not a failure.
  test::write_file(dir.path() / "junk.mp4", "not a video");
  auto junk = ref_media::probe(ffmpeg(), dir.path() / "junk.mp4");
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(junk.value().width, 0u);
  EXPECT_EQ(junk.value().duration_ms, 0u);
}

TEST(RefMedia, PickerKeepsKnownKindsUnderFreshTokens) {
  TempDir dir;
  test::write_file(dir.path() / "clip.MOV", "x");
  test::write_file(dir.path() / "p.png", "xyz");
  test::write_file(dir.path() / "notes.txt", "x");
  // Only the first two entries can be kept. The others have an unknown extension, no file behind
  // them, or a relative path, and they are dropped silently without failing the whole pick.
  std::vector<std::string> chosen = {(dir.path() / "clip.MOV").string(),
                                     (dir.path() / "p.png").string(),
                                     (dir.path() / "notes.txt").string(),
                                     (dir.path() / "gone.png").string(), "relative.png"};
  // With videos not allowed, clip.MOV is dropped as well and only the picture is left.
  auto images = ref_media::register_picked(chosen, false);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].kind, "image");
  EXPECT_EQ(images[0].bytes, 3u);
  // The command's answer as the page reads it: token, name, kind, bytes.
  auto answer = ref_media::pick_answer(chosen, false);
  ASSERT_EQ(answer.size(), 1u);
  // Each call hands out new tokens, so the expected text borrows the token from the answer itself
  // and checks the order of the keys and the other values.
  EXPECT_EQ(json::write(answer), R"([{"token":")" + *answer[0]["token"].as_string() +
                                     R"(","name":"p.png","kind":"image","bytes":3}])");
  auto both = ref_media::register_picked(chosen, true);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].name, "clip.MOV");
  // The kind follows from the extension regardless of case; the file holds a single letter and is
  // still listed as a video.
  EXPECT_EQ(both[0].kind, "video");
  auto again = ref_media::register_picked(chosen, true);
  // Picking the same path again gives a different token, so a token stands for one pick and not
  // for one file.
  EXPECT_NE(again[0].token, both[0].token);
  EXPECT_EQ(again[0].token.size(), 36u);
  EXPECT_EQ(ref_media::picked_path(again[0].token), dir.path() / "clip.MOV");
  ref_media::forget(again[0].token);
  EXPECT_FALSE(ref_media::picked_path(again[0].token));

  EXPECT_EQ(ref_media::pick_filters(false).size(), 1u);
  EXPECT_EQ(ref_media::pick_filters(false)[0].name, "图片");
  auto filters = ref_media::pick_filters(true);
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0].name, "图片和视频");
  // The combined filter covers pictures and videos together, so adding an extension to either kind
  // changes this count.
  EXPECT_EQ(filters[0].extensions.size(), 22u);
  EXPECT_EQ(filters[2].extensions.front(), "mp4");
}

// Progress messages collected from an upload.
struct Messages {
  // Guards list and texts, since progress may arrive while another thread reads. It is also held
  // while on_message runs, so that callback must not call phases or phase, which would lock the
  // same mutex again.
  std::mutex mutex;
  std::vector<json::Value> list;
  std::vector<std::string> texts;
  std::function<void(const json::Value&)> on_message;
  // The returned function keeps a pointer to this object, so Messages has to outlive the upload
  // that reports to it. Each message is stored both parsed and as received, at the same index in
  // the two lists.
  ref_media::ProgressSink sink() {
    return [this](std::string text) {
      auto v = json::parse(text);
      // This returns from the callback only: a message that is not JSON marks the test as failed
      // and is left out of the lists, while the upload goes on.
      ASSERT_TRUE(v.ok()) << text;
      std::lock_guard lock(mutex);
      list.push_back(v.value());
      texts.push_back(text);
      if (on_message) on_message(v.value());
    };
  }
  // Neighbouring messages of the same phase are merged, so a hundred upload messages give one
  // entry. A phase that comes back after another one is listed again, which lets tests check the
  // order.
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& m : list) {
      // The value is read without a check, so every message needs a phase that is a string.
      std::string p = *m.find("phase")->as_string();
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
  std::vector<json::Value> phase(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<json::Value> out;
    for (auto& m : list)
      if (*m.find("phase")->as_string() == name) out.push_back(m);
    return out;
  }
};

struct Upload {
  // Must be declared before cache, whose initial value is built from it.
  TempDir dir;
  fs::path cache = dir.path() / "cache";
  // The cache folder is looked up when it is asked for, so a test may change cache after
  // construction. The function holds a pointer to this object, so an Upload must not be copied or
  // moved and then used through the copy.
  ref_media::Places places{[] { return kavro_base::Result<fs::path>(fs::path(ffmpeg())); },
                           [this] { return kavro_base::Result<fs::path>(cache); }};

  // Registers one file, with videos allowed, and returns its token. The file has to exist at this
  // moment; a test about a missing source removes it afterwards.
  std::string pick(const fs::path& file) {
    auto picked = ref_media::register_picked({file.string()}, true);
    EXPECT_EQ(picked.size(), 1u);
    return picked.empty() ? "" : picked[0].token;
  }
  ref_media::UploadArgs args(const FakeService& fake, std::string token, std::string job) {
    ref_media::UploadArgs a;
    a.token = std::move(token);
    a.job = std::move(job);
    // This base ends in an extra slash, while the child process in
    // AKeptOutputIsSentByTheNextProcess passes the bare address. Both must lead to the same upload
    // path.
    a.api_base = fake.url("/") + "/";
    a.auth = "tok";
    return a;
  }
  // Waits until the upload has ended. The arguments are taken by value, so a test can pass the
  // same ones again to repeat a call.
  kavro_base::Result<json::Value> run(ref_media::UploadArgs a, Messages& m) {
    return runtime::block_on(ref_media::ref_upload(std::move(a), m.sink(), places));
  }
  std::vector<fs::path> work_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that was never created counts as having no files.
    for (auto& e : fs::directory_iterator(cache / "ref-work", ec)) out.push_back(e.path());
    return out;
  }
};

// The last upload the fake received.
std::optional<FakeService::Seen> last_put(const FakeService& fake) {
  auto seen = fake.seen("PUT", "/api/assets/upload");
  if (seen.empty()) return std::nullopt;
  return seen.back();
}

std::string query_of(const FakeService& fake) {
  auto seen = last_put(fake);
  return seen ? seen->query : "";
}

TEST(RefMediaUpload, PictureIsSentUnchangedWithProgress) {
  FakeService fake;
  fake.on("PUT", "/api/assets/upload", FakeService::Reply::json(R"({"id":"a1"})"));
  Upload u;
  std::string bytes(300000, 'p');
  test::write_file(u.dir.path() / "my photo.png", bytes);
  auto token = u.pick(u.dir.path() / "my photo.png");
  auto a = u.args(fake, token, "j-pic");
  a.folder_id = "";
  Messages m;
  auto got = u.run(a, m);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(json::write(got.value()), R"({"id":"a1"})");
  // A picture is neither probed nor encoded, so upload is the only phase.
  EXPECT_EQ(m.phases(), std::vector<std::string>{"upload"});
  auto ups = m.phase("upload");
  // The range demands steady progress but not a message for each small piece sent.
  EXPECT_GE(ups.size(), 20u);
  EXPECT_LE(ups.size(), 101u);
  EXPECT_EQ(json::write(*ups.back().find("ratio")), "1");
  auto seen = last_put(fake);
  ASSERT_TRUE(seen);
  // The title is the file name without its extension, and spaces are sent as %20, not as a plus
  // sign.
  EXPECT_EQ(seen->query, "title=my%20photo&filename=my%20photo.png");
  EXPECT_EQ(seen->header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen->header("Content-Type"), "image/png");
  EXPECT_EQ(seen->body, bytes);
  // The token is used up; a second call sends nothing.
  EXPECT_FALSE(ref_media::picked_path(token));
  Messages again;
  auto second = u.run(a, again);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), "文件已失效，请重新选择");
  EXPECT_TRUE(again.list.empty());
}

TEST(RefMediaUpload, ServiceAnswers) {
  struct Case {
    FakeService::Reply reply;
    std::string want;  // the answer or the failure text
    // After a failure the token stays valid, so the user can try again without picking the file
    // anew; a success uses it up.
    bool token_kept;
  };
  // An error text from the service becomes the failure as it is. A successful answer that is not
  // an object is replaced by an empty object, and the upload still counts as done. A 401 gives a
  // fixed text of its own, whatever the body says.
  const Case cases[] = {
      {FakeService::Reply::json(R"({"error":"文件太大"})", 413), "文件太大", true},
      {FakeService::Reply::json("", 413), "上传失败（413）", true},
      {FakeService::Reply::json("[1]", 200), "{}", false},
      {FakeService::Reply::json("{}", 401), "unauthorized", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeService fake;
    fake.on("PUT", "/api/assets/upload", c.reply);
    Upload u;
    test::write_file(u.dir.path() / "a.jpg", "jpeg");
    auto token = u.pick(u.dir.path() / "a.jpg");
    auto a = u.args(fake, token, "j-answer");
    a.folder_id = "f 1";
    Messages m;
    auto got = u.run(a, m);
    EXPECT_EQ(got.ok() ? json::write(got.value()) : got.error().chain(), c.want);
    EXPECT_EQ(ref_media::picked_path(token).has_value(), c.token_kept);
    EXPECT_EQ(query_of(fake), "title=a&filename=a.jpg&folder_id=f%201");
    // Only a 401 keeps the job registered, as the same call is expected to be repeated.
    EXPECT_EQ(ref_media::job_registered("j-answer"), c.want == "unauthorized");
    // Jobs and tokens are registered outside u, and each case uses the same job name, so what one
    // case kept must not reach the next.
    ref_media::cancel("j-answer");
    ref_media::forget(token);
  }
}

TEST(RefMediaUpload, MissingSourcesFailWithTheirTexts) {
  FakeService fake;
  Upload u;
  test::write_file(u.dir.path() / "a.png", "x");
  test::write_file(u.dir.path() / "v.mp4", "x");
  auto picture = u.pick(u.dir.path() / "a.png");
  auto video = u.pick(u.dir.path() / "v.mp4");
  // The files are removed only after both picks, because a missing file would get no token.
  fs::remove(u.dir.path() / "a.png");
  fs::remove(u.dir.path() / "v.mp4");
  Messages m;
  auto plain = u.run(u.args(fake, picture, "j-gone-1"), m);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().chain(), "文件不存在");
  auto a = u.args(fake, video, "j-gone-2");
  // A video with limits goes through probing first. A missing file yields no facts there, so the
  // failure is the text for an unreadable video and not the one for a missing file that the
  // picture gets.
  a.video = spec(1, 5, 0, 2000, 3);
  auto fitted = u.run(a, m);
  ASSERT_FALSE(fitted.ok());
  EXPECT_EQ(fitted.error().chain(), "读不出视频信息");
  EXPECT_TRUE(ref_media::picked_path(video));
  EXPECT_FALSE(ref_media::job_registered("j-gone-2"));
  EXPECT_FALSE(last_put(fake));
}

TEST(RefMediaUpload, VideoIsCutScaledAndSentWithItsFacts) {
  FakeService fake;
  // Refused once: the encoded file is kept for the repeated call.
  fake.on("PUT", "/api/assets/upload", FakeService::Reply::json("{}", 401))
      .then(FakeService::Reply::json(R"({"id":"v1"})"));
  Upload u;
  auto source = make_video(u.dir.path() / "walk.mov", 8, "640x360");
  auto token = u.pick(source);
  // The slash is deliberate: a job name is free text, yet the encoded file named after it has to
  // stay directly in the work folder.
  auto a = u.args(fake, token, "a/b-1");
  a.video = spec(2, 5, 0, 1920, 2.5);

  Messages first;
  auto refused = u.run(a, first);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), "unauthorized");
  EXPECT_EQ(first.phases(), (std::vector<std::string>{"probed", "compress", "upload"}));
  ASSERT_FALSE(first.texts.empty());
  // The message carries the planned facts, not those of the source: the clip runs 8 seconds and is
  // cut to the maximum of 5. The size is already within the limits and stays as it is.
  EXPECT_EQ(first.texts[0], R"({"phase":"probed","duration_ms":5000,"width":640,"height":360})");
  EXPECT_EQ(first.phase("probed").size(), 1u);
  EXPECT_TRUE(ref_media::job_registered("a/b-1"));
  EXPECT_TRUE(ref_media::picked_path(token));

  Messages second;
  auto got = u.run(a, second);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(json::write(got.value()), R"({"id":"v1"})");
  // The missing compress phase shows that the second call sent the file encoded by the first.
  EXPECT_EQ(second.phases(), (std::vector<std::string>{"probed", "upload"}));
  auto seen = last_put(fake);
  ASSERT_TRUE(seen);
  // The source was walk.mov, but the output is always encoded as mp4 here, so the file name and
  // content type follow the output.
  EXPECT_EQ(seen->query, "title=walk&filename=walk.mp4&duration_ms=5000&width=640&height=360");
  EXPECT_EQ(seen->header("Content-Type"), "video/mp4");
  // The body is the encoded clip: 5 s at the planned size, with its sound.
  test::write_file(u.dir.path() / "sent.mp4", seen->body);
  auto facts = ref_media::probe(ffmpeg(), u.dir.path() / "sent.mp4");
  ASSERT_TRUE(facts.ok());
  EXPECT_NEAR(static_cast<double>(facts.value().duration_ms), 5000, 150);
  EXPECT_EQ(facts.value().width, 640u);
  EXPECT_EQ(facts.value().height, 360u);
  EXPECT_NEAR(facts.value().fps, 25, 0.01);
  EXPECT_TRUE(facts.value().has_audio);
  // Success ends what the refusal had kept: the encoded file, the registered job and the token.
  EXPECT_TRUE(u.work_files().empty());
  EXPECT_FALSE(ref_media::job_registered("a/b-1"));
  EXPECT_FALSE(ref_media::picked_path(token));
}

// The encoded file kept after a refused upload lives in the cache folder, not
// in the process: a child run of this test is refused, and this process then
// sends the child's file for the same job without encoding again.
TEST(RefMediaUpload, AKeptOutputIsSentByTheNextProcess) {
  constexpr const char* kChild = "KAVRO_REF_KEPT_CHILD";
  const std::string job = "j-kept/1";
  // One test body plays two roles. When the variable is set this is the child, which must return
  // before the parent's part below or it would start children of its own.
  if (const char* given = std::getenv(kChild)) {
    // The child: service address, cache folder and source, one a line.
    auto lines = kavro_base::text::split(given, "\n");
    ASSERT_EQ(lines.size(), 3u);
    Upload u;
    // Points at the parent's cache folder, so the encoded file is still there after this process
    // and its own temporary folder are gone.
    u.cache = std::string(lines[1]);
    ref_media::UploadArgs a;
    // Tokens are known only to the process that made them, so the child picks the source itself.
    a.token = u.pick(std::string(lines[2]));
    a.job = job;
    a.api_base = std::string(lines[0]);
    a.auth = "tok";
    a.video = spec(1, 10, 0, 1920, 2);
    Messages m;
    auto got = u.run(a, m);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), "unauthorized");
    EXPECT_EQ(m.phases(), (std::vector<std::string>{"probed", "compress", "upload"}));
    return;
  }
  FakeService fake;
  // Replies are used in order: the child's upload gets the 401 and the parent's gets the answer.
  fake.on("PUT", "/api/assets/upload", FakeService::Reply::json("{}", 401))
      .then(FakeService::Reply::json(R"({"id":"v2"})"));
  Upload u;
  auto source = make_video(u.dir.path() / "walk.mp4", 3, "320x240");
  ::setenv(kChild, (fake.url() + "\n" + u.cache.string() + "\n" + source.string()).c_str(), 1);
  // On Linux this link names the running test program, so the child is the same build.
  auto cmd = proc::command(fs::read_symlink("/proc/self/exe").string());
  // The name must match this test. If it matched nothing, the child could still exit with success;
  // the count of refused uploads below is what proves that it ran.
  cmd.arg("--gtest_filter=RefMediaUpload.AKeptOutputIsSentByTheNextProcess");
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::output(cmd);
  ::unsetenv(kChild);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  ASSERT_TRUE(child->status.success()) << child->out << child->err;
  auto refused = fake.seen("PUT", "/api/assets/upload");
  ASSERT_EQ(refused.size(), 1u);
  // The slash of j-kept/1 is dropped from the file name, so no subfolder is needed.
  const fs::path kept = u.cache / "ref-work" / "j-kept1.mp4";
  ASSERT_TRUE(fs::exists(kept)) << "kept after the refusal";
  EXPECT_EQ(test::read_file(kept), refused[0].body);

  // The job name and the limits equal the child's; only the token is new, because it belongs to
  // this process.
  auto a = u.args(fake, u.pick(source), job);
  a.video = spec(1, 10, 0, 1920, 2);
  Messages m;
  auto got = u.run(a, m);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(json::write(got.value()), R"({"id":"v2"})");
  EXPECT_EQ(m.phases(), (std::vector<std::string>{"probed", "upload"})) << "no second encode";
  auto sent = last_put(fake);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, refused[0].body);
  EXPECT_EQ(sent->query, "title=walk&filename=walk.mp4&duration_ms=3000&width=320&height=240");
  EXPECT_TRUE(u.work_files().empty());
  EXPECT_FALSE(ref_media::job_registered(job));
}

TEST(RefMediaUpload, CancellingStopsTranscodeAndUploadPromptly) {
  // Each round cancels at the first message of one phase, once while ffmpeg is at work and once
  // while the body is being sent.
  for (const char* phase : {"compress", "upload"}) {
    SCOPED_TRACE(phase);
    FakeService fake;
    // The service would accept the upload, so a cancellation that was ignored would end in success
    // and fail the test.
    fake.on("PUT", "/api/assets/upload", FakeService::Reply::json(R"({"id":"x"})"));
    Upload u;
    auto source = make_video(u.dir.path() / "c.mp4", 6, "320x240");
    std::string job = std::string("j-cancel-") + phase;
    auto token = u.pick(source);
    auto a = u.args(fake, token, job);
    a.video = spec(1, 6, 0, 1920, 2);
    std::atomic<bool> cancelled{false};
    std::chrono::steady_clock::time_point at;
    Messages m;
    m.on_message = [&](const json::Value& v) {
      // Many messages of the phase may arrive; the exchange lets only the first one cancel and set
      // the time. The call comes from inside the progress callback, so cancelling has to work
      // while a message is being delivered.
      if (*v.find("phase")->as_string() == phase && !cancelled.exchange(true)) {
        at = std::chrono::steady_clock::now();
        ref_media::cancel(job);
      }
    };
    auto got = u.run(a, m);
    auto took = std::chrono::steady_clock::now() - at;
    // Checked before the elapsed time is used, since at holds no real time if the phase never came
    // up.
    ASSERT_TRUE(cancelled.load());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), "已取消");
    EXPECT_LT(took, std::chrono::seconds(1));
    // Unlike a 401, a cancellation removes the encoded file and the job. Only the token stays, so
    // the same pick can be uploaded again.
    EXPECT_TRUE(u.work_files().empty());
    EXPECT_FALSE(ref_media::job_registered(job));
    EXPECT_TRUE(ref_media::picked_path(token));
    // No more progress of the cancelled phase after the stop.
    if (std::string(phase) == "compress") {
      EXPECT_TRUE(m.phase("upload").empty());
    }
  }
  // A job that is not running is left alone.
  ref_media::cancel("never-started");
  EXPECT_FALSE(ref_media::job_registered("never-started"));
}

}  // namespace
}  // namespace kavro_desktop
