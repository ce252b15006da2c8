// Local media work of template runs with the real ffmpeg on media the tests
// make: cuts, frame grabs, audio tracks, processed files, scene detection and
// shot splitting, the node invocations and their reuse across runs, and the
// template cache's refusal to reuse or write anything through a link.
#include "kavro_desktop/template/local.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/files/ref_media.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/compose.h"
#include "kavro_desktop/template/host.h"
#include "kavro_desktop/template/inputs.h"
#include "kavro_render/proc.h"
#include "kavro_template/def.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace {

namespace local = kavro_desktop::template_::local;
namespace compose = kavro_desktop::template_::compose;
namespace cache = kavro_desktop::template_::cache;
namespace ref_media = kavro_desktop::ref_media;
namespace proc = kavro_render::proc;
namespace engine = kavro_template::engine;
namespace host = kavro_desktop::template_::host;
namespace runtime = kavro_base::runtime;
namespace value = kavro_template::value;
using kavro_desktop::test::TempDir;
using Json = kavro_base::json::Value;
using local::Kind;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

std::string ffmpeg() {
  return kavro_desktop::test::ffmpeg();
}

// Runs ffmpeg quietly; the standard output.
std::string run_ffmpeg(const Args& args) {
  // Both -nostdin and the null standard input keep ffmpeg from waiting for a key or an answer, and
  // -y lets a helper write over a file that is already there.
  auto cmd = proc::command(ffmpeg());
  cmd.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  cmd.add(args);
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  // A failed run is recorded with EXPECT and the caller goes on with an empty string, because
  // ASSERT can only be used in functions that return void. Callers that index into the output must
  // therefore check its size first, as colour_of does.
  auto out = proc::output(cmd);
  EXPECT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error().message());
  return out.ok() ? out->out : "";
}

// A video of coloured scenes (`secs` each) at 160x120 and 25 fps, with a
// tone unless silent; another size when asked. An odd size is made and
// encoded with full-size colour planes (4:4:4), which libx264 takes at any
// size: with 4:2:0, ffmpeg 7 and later refuse odd sides, and 5.1 made the
// video even (also where only the filter graph was 4:2:0), so the code under
// test never saw an odd size.
fs::path make_video(const fs::path& file, const std::vector<std::string>& colours, int secs,
                    bool audio = true, const char* size = "160x120") {
  unsigned width = 0, height = 0;
  // Both numbers must be read for the size to count as odd. "161x121" gives 161 and 121 and so
  // yuv444p, while "160x120" keeps yuv420p.
  const bool odd = std::sscanf(size, "%ux%u", &width, &height) == 2 && (width % 2 || height % 2);
  const char* pix_fmt = odd ? "yuv444p" : "yuv420p";
  std::string graph;
  // Each colour becomes its own source with a label, and the labels are then listed in front of
  // one concat filter. Three colours of 2 s give [c0], [c1] and [c2], joined by
  // "[c0][c1][c2]concat=n=3:v=1:a=0" into 6 s. The format is set inside the graph as well as for
  // the encoder, so that an odd size is not made even on the way.
  for (std::size_t i = 0; i < colours.size(); ++i)
    graph += fmt::format("color=c={}:s={}:r=25:d={},format={}[c{}];", colours[i], size, secs,
                         pix_fmt, i);
  for (std::size_t i = 0; i < colours.size(); ++i) graph += fmt::format("[c{}]", i);
  graph += fmt::format("concat=n={}:v=1:a=0", colours.size());
  Args args{"-f", "lavfi", "-i", graph};
  // The tone is as long as all scenes together (2 s times 3 colours is 6 s), and -shortest ends
  // the file with whichever stream ends first.
  if (audio)
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("sine=f=440:d={}", secs * colours.size()), "-c:a",
                 "aac", "-shortest"});
  args.insert(args.end(),
              {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", pix_fmt, file.string()});
  run_ffmpeg(args);
  return file;
}

// The average colour of a picture or of a video's first frame.
std::array<int, 3> colour_of(const fs::path& file) {
  // Scaling to a single pixel lets ffmpeg do the averaging, and rgb24 puts that pixel on standard
  // output as exactly three bytes: red, green, blue.
  auto raw = run_ffmpeg({"-i", file.string(), "-frames:v", "1", "-vf", "scale=1:1", "-f",
                         "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(raw.size(), 3u);
  // Black stands in when no pixel came back. It is 255 away from each of the three scene colours
  // in at least one channel, so a check with looks() fails as well instead of passing by chance.
  if (raw.size() != 3) return {0, 0, 0};
  // Plain char may be signed, in which case a full channel would read as -1 instead of 255.
  return {static_cast<unsigned char>(raw[0]), static_cast<unsigned char>(raw[1]),
          static_cast<unsigned char>(raw[2])};
}

using Rgb = std::array<int, 3>;
// The colours of the three scenes in scenes.mp4, in their order of time.
constexpr Rgb kRed{255, 0, 0}, kWhite{255, 255, 255}, kBlue{0, 0, 255};

// Whether a picture's average colour is near the expected one.
bool looks(const Rgb& seen, const Rgb& want) {
  // The margin of 60 per channel absorbs what colour conversion and lossy encoding change, yet
  // still tells the scenes apart. An even mix of red and white, about {255, 128, 128}, is 128 away
  // from red and 127 from white, so it matches neither.
  for (int i = 0; i < 3; ++i)
    if (std::abs(seen[i] - want[i]) > 60) return false;
  return true;
}

// Returns what ffmpeg prints about the streams of a file. Without an output file ffmpeg ends with
// an error after listing them, so the exit status is deliberately not looked at and only a failure
// to run the program gives an empty text.
std::string stream_info(const fs::path& file) {
  auto cmd = proc::command(ffmpeg());
  cmd.args = {"-hide_banner", "-i", file.string()};
  cmd.in = cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto out = proc::output(cmd);
  return out.ok() ? out->err : "";
}

// A failed probe is recorded and a default Probe returned, so the caller's own expectations still
// run and may fail too.
ref_media::Probe probe(const fs::path& file) {
  auto p = ref_media::probe(ffmpeg(), file);
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : ref_media::Probe{};
}

double secs_of(const fs::path& file) {
  return static_cast<double>(probe(file).duration_ms) / 1000;
}

// Looks for ".part" anywhere in the name, which covers both forms of temporary names used here,
// "k.part.mp4" and "f.mp4.part". A folder that cannot be opened counts as having none, since the
// iterator then starts at its end.
bool no_part_files(const fs::path& folder) {
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.path().filename().string().find(".part") != std::string::npos) return false;
  return true;
}

// ---- pure parts ----

TEST(CutWindow, Table) {
  // `source` is the clip's length in seconds, empty when unknown, and `length` is the wanted
  // length of the output. The window is start and length in source time, so its length is the
  // output length times the speed: 3 s at speed 2 take 6 s of the source, and in a 10 s clip
  // "middle" starts at (10 - 6) / 2 = 2.
  struct Case {
    const char* name;
    std::string from;
    std::optional<double> source;
    double at, length, speed;
    compose::Window window;
  };
  // NaN fails every ordered comparison, so limiting a value with < and > does not by itself catch
  // it. The cases with it fix the fallbacks: speed 1 and length 0.5.
  const double nan = std::nan("");
  // The limits seen here are a speed from 0.5 to 2, an output of at least 0.5 s, and a window that
  // stays inside a clip of known length: at 9 in a 10 s clip moves back to 7 so that 3 s fit.
  // Windows are compared exactly, which the rounding to milliseconds makes possible: (10.0007 - 3)
  // / 2 = 3.50035 becomes 3.5.
  const Case cases[] = {
      {"middle of 10 s at speed 2", "middle", 10, 0, 3, 2, {2, 6}},
      {"at 9 is held inside the clip", "at", 10, 9, 3, 1, {7, 3}},
      {"end without a known length starts at 0", "end", std::nullopt, 0, 3, 1, {0, 3}},
      {"end of 10 s", "end", 10, 0, 3, 1, {7, 3}},
      {"a short length becomes 0.5", "start", 10, 0, 0.2, 1, {0, 0.5}},
      {"speed 5 is used as 2", "start", 20, 0, 3, 5, {0, 6}},
      {"speed 0.1 is used as 0.5", "start", 20, 0, 3, 0.1, {0, 1.5}},
      {"a speed that is no number counts as 1", "start", 20, 0, 3, nan, {0, 3}},
      {"a length that is no number counts as 0.5", "start", 20, 0, nan, 1, {0, 0.5}},
      {"longer than the clip keeps the clip", "middle", 2, 0, 3, 1, {0, 2}},
      {"at before 0 without length", "at", std::nullopt, -4, 3, 1, {0, 3}},
      {"at without length", "at", std::nullopt, 4.25, 3, 1, {4.25, 3}},
      {"any other word is the start", "somewhere", 10, 5, 3, 1, {0, 3}},
      {"a length of 0 counts as unknown", "end", 0, 0, 3, 1, {0, 3}},
      {"whole milliseconds", "middle", 10.0007, 0, 3, 1, {3.5, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compose::cut_window(c.from, c.source, c.at, c.length, c.speed), c.window) << c.name;
}

TEST(LocalOps, FrameTimes) {
  // `secs` is the clip's length, empty when unknown. An empty `time` asks for the last frame,
  // wherever it is, and is what frame_file takes for a source of unknown length.
  struct Case {
    const char* name;
    std::string from;
    double at;
    std::optional<double> secs;
    std::optional<double> time;
  };
  // The end and any place past it become a tenth of a second before the end, because at the very
  // end there is no frame left to show: 5 s gives 4.9, and at 12 in a 10 s clip gives 9.9. A clip
  // of 0.05 s would give a negative time and is held at 0.
  const Case cases[] = {
      {"end without length is the last frame", "end", 0, std::nullopt, std::nullopt},
      {"end of 5 s", "end", 0, 5, 4.9},
      {"end of a very short clip", "end", 0, 0.05, 0},
      {"at past the end", "at", 12, 10, 9.9},
      {"at before the start", "at", -3, std::nullopt, 0},
      {"at without length", "at", 7, std::nullopt, 7},
      {"middle of nothing", "middle", 0, 0, 0},
      {"middle of 8 s", "middle", 0, 8, 4},
      {"start", "start", 3, 8, 0},
      {"another word is the middle", "centre", 0, 6, 3},
  };
  for (const auto& c : cases) {
    auto t = local::frame_time(c.from, c.at, c.secs);
    // This must stop the test on a mismatch, since *c.time is read below whenever the computed
    // time has a value.
    ASSERT_EQ(t.has_value(), c.time.has_value()) << c.name;
    if (t) {
      // Not compared for equality, as a difference such as 5 - 0.1 need not have the same last
      // bits as the literal 4.9.
      EXPECT_NEAR(*t, *c.time, 1e-12) << c.name;
    }
  }
}

TEST(LocalOps, CutArguments) {
  const std::string src = "/m/in.mp4";
  // -ss and -t stand before -i, so they limit what is read from the source, not what is written: 3
  // s are read from 2 s on, and dividing the timestamps by 1.5 leaves 2 s of output. atempo must
  // carry the same factor or sound and picture drift apart. The scale rounds each side down to an
  // even number, which libx264 needs for yuv420p.
  EXPECT_EQ(local::cut_args(src, 2, 3, 1.5, true),
            (Args{"-ss",       "2.000",
                  "-t",        "3.000",
                  "-i",        src,
                  "-vf",       "scale=trunc(iw/2)*2:trunc(ih/2)*2,setpts=PTS/1.5000",
                  "-af",       "atempo=1.5000",
                  "-c:a",      "aac",
                  "-b:a",      "160k",
                  "-c:v",      "libx264",
                  "-preset",   "veryfast",
                  "-crf",      "18",
                  "-pix_fmt",  "yuv420p",
                  "-movflags", "+faststart"}));
  // Speed within a millionth of 1 is no speed change; silence is -an at any speed.
  auto same = local::cut_args(src, 0, 1, 1.0000001, true);
  // Index 7 is the value after -vf: -ss, -t and -i with their values take 0 to 5, and -vf itself
  // is 6. Another argument placed in front shifts it.
  EXPECT_EQ(same[7], "scale=trunc(iw/2)*2:trunc(ih/2)*2");
  EXPECT_EQ(std::count(same.begin(), same.end(), "-af"), 0);
  auto silent = local::cut_args(src, 0, 1, 2, false);
  EXPECT_EQ(std::count(silent.begin(), silent.end(), "-af"), 0);
  EXPECT_EQ(std::count(silent.begin(), silent.end(), "-an"), 1);
  // Without sound the speed still has to reach the picture, so setpts stays although atempo is
  // gone.
  EXPECT_EQ(silent[7], "scale=trunc(iw/2)*2:trunc(ih/2)*2,setpts=PTS/2.0000");
}

TEST(LocalOps, PartPaths) {
  // The marker goes before the last extension only, so the temporary file keeps the ending from
  // which ffmpeg picks its output format. "k.a.json" becomes "k.a.part.json".
  EXPECT_EQ(local::part_path("/c/local/k.mp4"), fs::path("/c/local/k.part.mp4"));
  EXPECT_EQ(local::part_path("/c/local/k.a.json"), fs::path("/c/local/k.a.part.json"));
  EXPECT_EQ(local::part_path("/c/local/k"), fs::path("/c/local/k.part."));
}

TEST(Scenes, TimesFromStandardError) {
  // Only lines of the showinfo filter count, with either line ending. The times 0, "x7", the blank
  // one and the line without a time are dropped, "1.5pts_time:9" gives its first number, and
  // 2.0004 is dropped as a repeat of 2. The rest comes back sorted although 2 was printed first,
  // because the later splitting walks through the times in order.
  const std::string err =
      "[Parsed_showinfo_1 @ 0x1] n:   0 pts:  48000 pts_time:2       duration: 512\r\n"
      "[Parsed_showinfo_1 @ 0x1] n:   1 pts:  1 pts_time:0.021333 pos: 9\n"
      "[other @ 0x2] pts_time:5.5\n"
      "[Parsed_showinfo_1 @ 0x1] n:   2 pts_time:0 \n"
      "[Parsed_showinfo_1 @ 0x1] n:   3 pts_time:x7\n"
      "[Parsed_showinfo_1 @ 0x1] n:   4 pts_time:2.0004 \n"
      "[Parsed_showinfo_1 @ 0x1] n:   5 pts_time:  \n"
      "[Parsed_showinfo_1 @ 0x1] n:   6 pts_time:1.5pts_time:9\n"
      "[Parsed_showinfo_1 @ 0x1] n:   7 no time\n";
  EXPECT_EQ(local::scene_times(err), (std::vector<double>{0.021333, 1.5, 2}));
  EXPECT_TRUE(local::scene_times("").empty());
}

TEST(Scenes, SensitivityInTheFilter) {
  struct Case {
    double given;
    const char* filter;
  };
  // Finite values are held between 0.05 and 0.95. Infinity is not treated as a very large value
  // but, like NaN, as no usable number, and gives the default of 0.3.
  const Case cases[] = {{2, "select='gt(scene,0.950)',showinfo"},
                        {0.01, "select='gt(scene,0.050)',showinfo"},
                        {INFINITY, "select='gt(scene,0.300)',showinfo"},
                        {std::nan(""), "select='gt(scene,0.300)',showinfo"},
                        {0.4, "select='gt(scene,0.400)',showinfo"}};
  for (const auto& c : cases) {
    // The null output writes no file, since the result is what showinfo prints on standard error.
    // That output is at the info level, so a quieter -loglevel here would leave scene_times with
    // nothing to read.
    auto args = local::scene_args("/m/v.mp4", local::sensitivity(c.given));
    EXPECT_EQ(args, (Args{"-hide_banner", "-nostdin", "-i", "/m/v.mp4", "-an", "-sn", "-dn", "-vf",
                          c.filter, "-f", "null", "-"}))
        << c.given;
  }
}

TEST(Scenes, ShotWindows) {
  using S = local::Shot;
  // `times` are the scene changes, and `duration` and `shortest` are seconds too. Each expected
  // shot is a pair of start and end, not start and length as in a cut window.
  struct Case {
    const char* name;
    std::vector<double> times;
    double duration, shortest;
    std::vector<S> shots;
  };
  // Pieces below `shortest` are joined to a neighbour, so the shots still cover the whole video.
  // With changes at 0.5, 3 and 7 in 10 s, the piece from 0 to 0.5 is under 1 s and becomes part of
  // 0 to 3. With changes at 2 and 9.5, the last half second has no shot after it and joins the one
  // before, giving 2 to 10. Starts and ends are rounded to milliseconds, 3.14159 to 3.142.
  const Case cases[] = {
      {"no change is one shot", {}, 10, 1, {{0, 10}}},
      {"a short first shot joins the second",
       local::scene_times("Parsed_showinfo pts_time:0.5\nParsed_showinfo pts_time:3\n"
                          "Parsed_showinfo pts_time:3.0004\nParsed_showinfo pts_time:7\n"),
       10,
       1,
       {{0, 3}, {3, 7}, {7, 10}}},
      {"a short last piece joins the shot before", {2, 9.5}, 10, 1, {{0, 2}, {2, 10}}},
      {"times at 0 and at the end are no points", {0, 4, 10}, 10, 1, {{0, 4}, {4, 10}}},
      {"shortest 0 merges nothing", {0.5, 0.7}, 10, 0, {{0, 0.5}, {0.5, 0.7}, {0.7, 10}}},
      {"shortest that is no number merges nothing", {0.5}, 10, std::nan(""), {{0, 0.5}, {0.5, 10}}},
      {"milliseconds", {3.14159}, 6.28318, 1, {{0, 3.142}, {3.142, 6.283}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local::shots(c.times, c.duration, c.shortest), c.shots) << c.name;
}

// ---- the operations with ffmpeg ----

class LocalMedia : public ::testing::Test {
 protected:
  // Encoding the sources is slow, so it is done once for the whole suite. The tests share the two
  // videos and must only read them; what a test makes goes into its own out_.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Red, white and blue scenes of 2 s each (far apart in brightness, so
    // each change is a clear scene change), with a tone.
    scenes_ = make_video(dir_->path() / "scenes.mp4", {"red", "white", "blue"}, 2);
    // Both sides are odd and there is no sound, so one file serves for the rounding to even sides
    // and for the cases without an audio track.
    silent_ = make_video(dir_->path() / "silent.mp4", {"white"}, 2, false, "161x121");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite and then reset. It is
  // static because googletest makes a new fixture object for each test.
  static TempDir* dir_;
  static fs::path scenes_, silent_;
  TempDir out_;
  // The operations take this flag by reference and watch it while they run. It is atomic because a
  // test may raise it from another thread, and it is a member of the fixture so that a raised flag
  // does not carry over into the next test.
  std::atomic<bool> stop_{false};
};
TempDir* LocalMedia::dir_ = nullptr;
fs::path LocalMedia::scenes_, LocalMedia::silent_;

TEST_F(LocalMedia, CutTakesTheWindowAtItsSpeed) {
  // 3 s of output at speed 2 takes 6 s of the source: from 0 to 6 -> every colour.
  auto out = out_.path() / "local" / "cut.mp4";
  // The window is {0, 6}. cut_file gets that window in source time and the speed separately, so
  // both calls must be given the same speed for the output to be 3 s long. The folder "local" does
  // not exist yet, so the cut has to create it.
  auto w = compose::cut_window("start", 6, 0, 3, 2);
  ASSERT_TRUE(local::cut_file(ffmpeg(), scenes_.string(), out, stop_, w.start, w.length, 2).ok());
  // Lengths are compared with some room, since a video frame lasts 0.04 s at 25 fps and AAC sound
  // comes in blocks of 1024 samples, so a cut seldom ends exactly on the asked time.
  EXPECT_NEAR(secs_of(out), 3, 0.15);
  auto info = probe(out);
  EXPECT_TRUE(info.has_audio);
  EXPECT_TRUE(no_part_files(out_.path()));
  // A window in the middle of the blue scene shows blue.
  auto blue = out_.path() / "blue.mp4";
  // From 4.5 to 5.5 lies well inside the blue scene, which runs from 4 to 6, so a start that is a
  // few frames off does not change the colour.
  ASSERT_TRUE(local::cut_file(ffmpeg(), scenes_.string(), blue, stop_, 4.5, 1, 1).ok());
  EXPECT_NEAR(secs_of(blue), 1, 0.1);
  EXPECT_TRUE(looks(colour_of(blue), kBlue));
  // An odd-sized silent source gives even sides and no audio.
  ASSERT_EQ(probe(silent_).width, 161u);
  auto even = out_.path() / "even.mp4";
  // cut_file is not told whether there is sound and has to find out itself. With a speed other
  // than 1, an audio filter on this silent source would make ffmpeg fail.
  ASSERT_TRUE(local::cut_file(ffmpeg(), silent_.string(), even, stop_, 0, 1, 1.5).ok());
  auto e = probe(even);
  // trunc(161/2)*2 is 160 and trunc(121/2)*2 is 120.
  EXPECT_EQ(e.width, 160u);
  EXPECT_EQ(e.height, 120u);
  EXPECT_FALSE(e.has_audio);
}

TEST_F(LocalMedia, FrameGrabsAJpegAtTheChosenPlace) {
  struct Case {
    const char* name;
    std::string from;
    double at;
    Rgb colour;
  };
  // In the 6 s video these places are 0, 3, 5 and 5.9 s. Each lies inside one scene, the scenes
  // changing at 2 and 4.
  const Case cases[] = {{"start is red", "start", 0, kRed},
                        {"middle is white", "middle", 0, kWhite},
                        {"at 5 is blue", "at", 5, kBlue},
                        {"end is blue", "end", 0, kBlue}};
  for (const auto& c : cases) {
    auto out = out_.path() / (c.from + ".jpg");
    auto t = local::frame_time(c.from, c.at, 6.0);
    ASSERT_TRUE(local::frame_file(ffmpeg(), scenes_.string(), out, t, stop_).ok()) << c.name;
    auto bytes = kavro_desktop::test::read_file(out);
    ASSERT_GE(bytes.size(), 3u) << c.name;
    EXPECT_EQ(bytes.substr(0, 3), std::string("\xFF\xD8\xFF")) << c.name << ": a JPEG file";
    EXPECT_TRUE(looks(colour_of(out), c.colour)) << c.name;
  }
  // The last frame of a source of unknown length.
  auto last = out_.path() / "last.jpg";
  ASSERT_TRUE(local::frame_file(ffmpeg(), scenes_.string(), last, std::nullopt, stop_).ok());
  EXPECT_TRUE(looks(colour_of(last), kBlue));
  // Past the end there is no picture, and no file is left.
  auto none = out_.path() / "none.jpg";
  // 60 s is given directly, because frame_time would have held it at 5.9 for this video. The
  // message tells a place without a picture apart from an ffmpeg that failed.
  auto r = local::frame_file(ffmpeg(), scenes_.string(), none, 60.0, stop_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "截帧失败：这个位置没有画面");
  EXPECT_FALSE(fs::exists(none));
  EXPECT_TRUE(no_part_files(out_.path()));
}

TEST_F(LocalMedia, AudioTrackIsAac) {
  auto out = out_.path() / "a.m4a";
  ASSERT_TRUE(local::audio_file(ffmpeg(), scenes_.string(), out, 6.0, stop_).ok());
  // The codec is read from ffmpeg's own listing. The absence of "Video:" shows that the picture
  // was left out and not just carried along.
  auto info = stream_info(out);
  EXPECT_TRUE(kavro_desktop::test::contains(info, "Audio: aac")) << info;
  EXPECT_FALSE(kavro_desktop::test::contains(info, "Video:")) << info;
  EXPECT_NEAR(secs_of(out), 6, 0.2);
  auto silent = local::audio_file(ffmpeg(), silent_.string(), out_.path() / "b.m4a", 2.0, stop_);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "视频没有声音");
  EXPECT_FALSE(fs::exists(out_.path() / "b.m4a"));
}

TEST_F(LocalMedia, FailedFfmpegLeavesNothingAndKeepsTheOutput) {
  auto bogus = dir_->path() / "bogus.mp4";
  kavro_desktop::test::write_file(bogus, "not a video");
  auto out = out_.path() / "keep.mp4";
  kavro_desktop::test::write_file(out, "old");
  // The output already holds "old". ffmpeg writes to a temporary sibling that takes the output's
  // place only after success, so a failed run must leave the earlier bytes as they are.
  auto r = local::cut_file(ffmpeg(), bogus.string(), out, stop_, 0, 1, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("截取失败：")) << r.error().message();
  EXPECT_EQ(kavro_desktop::test::read_file(out), "old");
  EXPECT_TRUE(no_part_files(out_.path()));
  // A missing program is a failure of the label too.
  auto gone =
      local::run_to("/nonexistent/ffmpeg", out_.path() / "x", {"-version"}, 1, "截帧", stop_);
  // "-version" is harmless to any ffmpeg, so the failure here can only come from starting the
  // program.
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().message().starts_with("截帧失败：启动 ffmpeg 失败"))
      << gone.error().message();
}

TEST_F(LocalMedia, OutputWithoutExtensionGoesThroughBarePartSuffix) {
  auto out = out_.path() / "noext";
  // The temporary name ends in "noext.part.", from which ffmpeg can tell no output format, so the
  // arguments name it with -f mjpeg.
  auto r = local::run_to(ffmpeg(), out,
                         {"-f", "lavfi", "-i", "color=c=red:s=32x32:d=0.2", "-f", "mjpeg"}, 1,
                         "截帧", stop_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(fs::is_regular_file(out));
  EXPECT_FALSE(fs::exists(out_.path() / "noext.part."));
}

TEST_F(LocalMedia, ProcessedFilesKeepTheirKind) {
  // An image resized (default operation), a silent video muted, audio turned into wav.
  auto png = out_.path() / "pic.png";
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=400x300", "-frames:v", "1", png.string()});
  // The name given ends in ".out", but the kind and the operation decide the real extension.
  // Callers have to go on with the returned path and not with the one they passed in. The empty
  // parameters select the default operation for the kind.
  auto img = local::process_file(ffmpeg(), Kind::image, Json::object(), png.string(),
                                 out_.path() / "local" / "img.out", 1, stop_);
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->extension(), ".png");
  auto pi = probe(*img);
  // The width becomes 1080 and the height follows the proportions: 300 * 1080 / 400 = 810.
  EXPECT_EQ(pi.width, 1080u);
  EXPECT_EQ(pi.height, 810u);

  // Only the sound goes away. The length is checked as well, so that an operation which cut the
  // video short would be noticed.
  auto muted = local::process_file(ffmpeg(), Kind::video, Json::object({{"v_op", "mute"}}),
                                   scenes_.string(), out_.path() / "vid.out", 1, stop_);
  ASSERT_TRUE(muted.ok()) << muted.error().message();
  EXPECT_EQ(muted->extension(), ".mp4");
  EXPECT_FALSE(probe(*muted).has_audio);
  EXPECT_NEAR(secs_of(*muted), 6, 0.2);

  // The source is a video handled as audio: the kind passed in chooses between the a_op and v_op
  // parameters, not the content of the file.
  auto wav = local::process_file(ffmpeg(), Kind::audio,
                                 Json::object({{"a_op", "format"}, {"a_format", "wav"}}),
                                 scenes_.string(), out_.path() / "snd.out", 1, stop_);
  ASSERT_TRUE(wav.ok()) << wav.error().message();
  EXPECT_EQ(wav->extension(), ".wav");
  EXPECT_TRUE(kavro_desktop::test::contains(stream_info(*wav), "pcm_s16le"));

  // A change of volume needs a sound track, and silent_ has none. This is refused with its own
  // message and not with an error from ffmpeg.
  auto refused = local::process_file(ffmpeg(), Kind::video, Json::object({{"v_op", "volume"}}),
                                     silent_.string(), out_.path() / "v2.out", 1, stop_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "这个视频没有声音");
}

TEST_F(LocalMedia, ShotsAreFoundAtSceneChanges) {
  // The margin of 0.05 s is just over one frame, which lasts 0.04 s at 25 fps.
  auto times = local::detect_scenes(ffmpeg(), scenes_.string(), stop_, 0.3);
  ASSERT_TRUE(times.ok()) << times.error().message();
  ASSERT_EQ(times->size(), 2u);
  EXPECT_NEAR((*times)[0], 2, 0.05);
  EXPECT_NEAR((*times)[1], 4, 0.05);

  auto list = out_.path() / "local" / "k.json";
  // Sensitivity 0.3, a length of 6 s and a shortest shot of 1 s: the changes near 2 and 4 give 0
  // to 2, 2 to 4 and 4 to 6. The shots are written as separate files beside the list, and the
  // result is their number.
  auto n = local::split_shots(ffmpeg(), scenes_.string(), stop_, 0.3, 6, 1, out_.path(), "k", list);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3u);
  auto doc = kavro_base::json::parse(kavro_desktop::test::read_file(list));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["count"], Json(3));
  ASSERT_EQ((*doc)["shots"].size(), 3u);
  EXPECT_TRUE(kavro_desktop::test::read_file(list).starts_with("{\"count\":3,\"shots\":[[0"));
  const Rgb colours[] = {kRed, kWhite, kBlue};
  for (int i = 0; i < 3; ++i) {
    // The shot's key is the node's key, a dot and its index, and the cache turns the dot into an
    // underscore for the file name: "k.0" becomes "k_0.mp4". Going through local_path keeps the
    // test on the same rule as the code that writes the files.
    auto shot = cache::local_path(out_.path(), fmt::format("k.{}", i), "mp4");
    EXPECT_EQ(shot.filename(), fmt::format("k_{}.mp4", i));
    EXPECT_NEAR(secs_of(shot), 2, 0.15) << i;
    EXPECT_TRUE(looks(colour_of(shot), colours[i])) << i;
  }
  EXPECT_TRUE(no_part_files(out_.path()));
  // A failing detection names ffmpeg's last line.
  auto bogus = local::detect_scenes(ffmpeg(), (out_.path() / "missing.mp4").string(), stop_, 0.3);
  ASSERT_FALSE(bogus.ok());
  EXPECT_TRUE(bogus.error().message().starts_with("镜头切分失败：")) << bogus.error().message();
  EXPECT_TRUE(kavro_desktop::test::contains(bogus.error().message(), "No such file"));
}

TEST_F(LocalMedia, StopDuringSceneDetectionKillsTheChild) {
  // A source that never delivers a byte keeps ffmpeg waiting until it is killed.
  auto fifo = out_.path() / "never.mp4";
  // Opening a pipe of this sort for reading blocks until some process opens it for writing, and
  // here none does. Unless the stop works, this test does not end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Written by the stopping thread and read by this one, hence atomic. The time is taken before
  // the flag is raised, so the measured span covers the whole reaction.
  std::atomic<std::int64_t> stopped_at{0};
  std::thread stopper([this, &stopped_at] {
    // The pause gives ffmpeg time to start, so that the stop meets a running child and not a call
    // that has yet to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    stop_.store(true);
  });
  auto r = local::detect_scenes(ffmpeg(), fifo.string(), stop_, 0.3);
  auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  // The thread is joined before the first ASSERT, since a failing ASSERT returns from the test and
  // destroying a thread that can still be joined ends the whole program.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "已停止");
  EXPECT_LT(std::chrono::steady_clock::duration(ended - stopped_at.load()), std::chrono::seconds(1))
      << "the child is killed and reaped within a second of the stop";
}

TEST_F(LocalMedia, StopDuringACutRemovesThePartFile) {
  // The flag is already up when the cut is called, so the outcome does not depend on timing: the
  // same message as a stop on the way, and neither an output nor a temporary file.
  stop_.store(true);
  auto out = out_.path() / "stopped.mp4";
  auto r = local::cut_file(ffmpeg(), scenes_.string(), out, stop_, 0, 6, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "已停止");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(no_part_files(out_.path()));
}

// ---- invocations through the run's host: reuse across runs ----

TEST_F(LocalMedia, RerunReusesOutputsAndRedoesOnlyWhatAChangeReaches) {
  // ffmpeg through a wrapper that notes every run doing media work (the
  // runner's progress pipe and scene detection), but not the probes.
  auto log = out_.path() / "ffmpeg.log";
  auto wrapper = out_.path() / "ffmpeg";
  // The script adds one line to the log for each run whose arguments contain -progress or
  // -nostdin. exec then replaces the shell with the real ffmpeg, so that the exit status, the
  // pipes and a kill reach ffmpeg itself.
  kavro_desktop::test::write_file(
      wrapper,
      fmt::format("#!/bin/sh\ncase \"$*\" in *-progress*|*-nostdin*) echo \"$*\" >> '{}';; "
                  "esac\nexec '{}' \"$@\"\n",
                  log.string(), ffmpeg()));
  // Without the execute permission the wrapper could not be started as a program.
  fs::permissions(wrapper, fs::perms::owner_all);
  // Reading the log also removes it, so each call counts the runs since the call before. When
  // nothing ran there is no log, and its lines must then count as 0.
  auto work_runs = [&] {
    auto n = kavro_desktop::test::lines_of(kavro_desktop::test::read_file(log)).size();
    fs::remove(log);
    return n;
  };
  // All runs below share this cache root, which is what makes reuse between them possible.
  const fs::path root = out_.path() / "cache";
  // The newest file a node noted for its output port.
  auto noted = [&](const char* node, const char* port) -> value::Item {
    auto entries = cache::entries(root, "t1", node);
    EXPECT_FALSE(entries.empty()) << node;
    return entries.empty() ? value::Item() : entries.front().outputs.at(port);
  };
  // Holds only for an item that is a single local file; std::get throws for a remote one, and a
  // group has to be taken apart first.
  auto path_of = [](const value::Item& item) {
    return std::get<value::Local>(item.media()->loc).path;
  };

  // The frame is taken from the cut's output, while the shots are split from the source itself. So
  // a change to the cut reaches the frame but not the shots, and the counts below rest on that.
  const char* doc = R"({"inputs": [{"key": "v", "type": "video"}],
      "nodes": [{"id": "s", "type": "start"},
                {"id": "c", "type": "cut", "params": {"duration": %CUT%}},
                {"id": "f", "type": "frame", "params": {"from": "%FROM%"}},
                {"id": "x", "type": "split_shots"}],
      "edges": [[["s", "v"], ["c", "video"]], [["c", "video"], ["f", "video"]],
                [["s", "v"], ["x", "video"]]]})";
  // The source keeps the same path, key and length in every run, so only the two parameters can
  // make a difference.
  value::Media source;
  source.kind = Kind::video;
  source.loc = value::Local{scenes_.string()};
  source.key = "scenes";
  source.secs = 6.0;

  auto run = [&](std::string cut, std::string from) {
    std::string text = doc;
    // The replaced lengths are those of the placeholders, 5 for %CUT% and 6 for %FROM%. The cut is
    // a bare number in the JSON, and the place stands in quotes that are already there.
    text.replace(text.find("%CUT%"), 5, cut);
    text.replace(text.find("%FROM%"), 6, from);
    auto t = kavro_template::def::parse_template(text);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
    auto ctl = std::make_shared<kavro_desktop::template_::RunCtl>();
    ctl->run_id = "r";
    ctl->template_id = "t1";
    // Each run gets a host of its own, so whatever is reused was found in the cache on disk and
    // not remembered by an object.
    host::LocalHost host(ctl, root, wrapper);
    std::map<std::string, value::Item> inputs{{"v", value::Item::of_media(source)}};
    engine::Sink sink = [](const engine::Event&) {};
    auto outcome = runtime::block_on(engine::run(*t, inputs, 1, host, sink));
    EXPECT_TRUE(outcome.failures.empty())
        << (outcome.failures.empty() ? "" : outcome.failures[0].message);
    return work_runs();
  };

  // cut, frame, detection and three shot cuts.
  EXPECT_EQ(run("1", "start"), 6u);
  auto frame = noted("f", "image");
  EXPECT_TRUE(looks(colour_of(path_of(frame)), kRed));
  EXPECT_TRUE(frame.media()->width.has_value()) << "outputs are probed";
  auto shots = noted("x", "shots");
  ASSERT_EQ(shots.group()->size(), 3u);
  EXPECT_TRUE(looks(colour_of(path_of(shots.group()->at(2))), kBlue));
  EXPECT_NEAR(shots.group()->at(1).media()->secs.value_or(0), 2, 0.15);

  EXPECT_EQ(run("1", "start"), 0u) << "nothing changed: no ffmpeg work";
  // The frame's own parameter: only the frame is taken again.
  EXPECT_EQ(run("1", "end"), 1u);
  // The changed parameter leads to another file name, so the new frame does not overwrite the
  // earlier one.
  EXPECT_NE(path_of(noted("f", "image")), path_of(frame));
  // The cut's parameter reaches the frame through the cut's output.
  EXPECT_EQ(run("2", "end"), 2u);
  // A shot list whose second shot is gone is not reused: the video is split again.
  fs::remove(path_of(shots.group()->at(1)));
  // Scene detection and three shot cuts make 4. The cut and the frame of the run before are still
  // valid and add nothing.
  EXPECT_EQ(run("2", "end"), 4u);
}

TEST_F(LocalMedia, HostRefusesWrongInputsAndReusesWithoutThem) {
  auto ctl = std::make_shared<kavro_desktop::template_::RunCtl>();
  ctl->template_id = "t1";
  host::LocalHost host(ctl, out_.path() / "cache", ffmpeg());
  auto image = value::Media{};
  image.kind = Kind::image;
  // The path leads to a real video, but the item says it is an image. The refusal goes by the
  // declared kind, without looking into the file.
  image.loc = value::Local{scenes_.string()};
  auto remote = value::Media{};
  remote.kind = Kind::video;
  remote.loc = value::Remote{"", "http://127.0.0.1:1/v.mp4"};
  struct Case {
    const char* name;
    const char* kind;
    value::PortMap inputs;
    std::string error;
  };
  // A missing input and one of the wrong kind give the same message, and an input that is of the
  // right kind but not on this computer has its own.
  const Case cases[] = {
      {"a cut of a picture", "cut", {{"video", value::Item::of_media(image)}}, "没接视频"},
      {"a cut without input", "cut", {}, "没接视频"},
      {"an ffmpeg node fed with text",
       "ffmpeg",
       {{"media", value::Item::of_text("字")}},
       "没接素材"},
      {"a file of another server",
       "frame",
       {{"video", value::Item::of_media(remote)}},
       "素材不在本机"},
  };
  // The refusals have to come before the file for key "k" is made below. The remote video that is
  // refused here for the frame node is accepted afterwards with the same key, only because the
  // output is then already there.
  for (const auto& c : cases) {
    engine::Call call;
    call.node = "n";
    call.kind = c.kind;
    call.key = "k";
    call.inputs = c.inputs;
    auto out = runtime::block_on(host.invoke(call));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().chain(), c.error) << c.name;
  }
  // An output already there is answered without the input being here, also
  // for an ffmpeg node whose earlier output was a png.
  auto flow = host.flow();
  // The very path where the frame node would put its output for key "k". Any readable picture at
  // this place counts as its earlier work.
  auto frame = cache::local_path(flow, "k", "jpg");
  fs::create_directories(frame.parent_path());
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", frame.string()});
  // The extension of an ffmpeg node's output depends on what the node made, so the lookup by key
  // "p" must also find a png and take the kind from what it finds.
  auto png = cache::local_path(flow, "p", "png");
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x32", "-frames:v", "1", png.string()});
  engine::Call call;
  call.node = "n";
  call.kind = "frame";
  call.key = "k";
  call.inputs = {{"video", value::Item::of_media(remote)}};
  auto reused = runtime::block_on(host.invoke(call));
  ASSERT_TRUE(reused.ok()) << reused.error().chain();
  // An output's key is the call's key, a dot and the port.
  EXPECT_EQ(reused->at("image").media()->key, "k.image");
  // The input has no width, so the 32 must have come from probing the reused file.
  EXPECT_EQ(reused->at("image").media()->width, 32u);
  remote.kind = Kind::image;
  call.kind = "ffmpeg";
  call.key = "p";
  call.inputs = {{"media", value::Item::of_media(remote)}};
  auto processed = runtime::block_on(host.invoke(call));
  ASSERT_TRUE(processed.ok()) << processed.error().chain();
  EXPECT_EQ(std::get<value::Local>(processed->at("media").media()->loc).path, png.string());
  EXPECT_EQ(processed->at("media").media()->kind, Kind::image);
  EXPECT_FALSE(cache::entries(out_.path() / "cache", "t1", "n").empty()) << "reuse is noted";
}

// Every entry below a folder, links not followed: a folder as such, a link
// with its target, a file with its content and modification time.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  // The map sorts by relative path, so two snapshots compare equal whatever order the folders are
  // read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const auto name = e.path().lexically_relative(top).string();
    // symlink_status describes the link itself; status would follow it and hide that the entry is
    // a link.
    const auto type = e.symlink_status().type();
    if (type == fs::file_type::symlink) {
      out[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (type == fs::file_type::directory) {
      out[name] = "folder";
    } else {
      // The time is kept to the nanosecond, so that a file written again with the same content
      // still shows up as a change. lstat is used for the same reason as symlink_status above.
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[name] = fmt::format("file {} at {}.{:09}", kavro_desktop::test::read_file(e.path()),
                              st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
  }
  return out;
}

// The cache's places on the way to what the template runtime reuses and
// writes: the flows, a flow, its calls and a call folder, its local folder,
// the library assets' folder, the files there, a node's record and the
// temporary siblings files are written to. Each case moves one place out of
// the cache root into an outside folder and links it back (a file also by a
// hard link), then runs the operation that would go through it: a frame
// node, a shot split, a generation call whose output is downloaded from the
// fake service (twice, as two runs would), a library asset's fetch, and a
// composed film placed from another file system. Either the operation fails
// with the cache's write error, or it succeeds with the link replaced by a
// file of the cache; the outside is left exactly as it was.
TEST_F(LocalMedia, OutputsAreNeitherReusedNorWrittenThroughALink) {
  enum class Op { frame, shots, cloud, asset, film };
  enum class Link { symbolic, hard };
  // One place that is turned into a link, the operation that passes through it, and whether that
  // operation must fail.
  struct Case {
    const char* name;
    Op op;
    const char* part;  // below the cache root
    bool refused;      // else done anew in the cache
    const char* also;  // an earlier file that would be reused through the link
    Link link = Link::symbolic;
  };
  // The rule behind `refused`: where a folder on the way is a link, the operation fails, as
  // everything below it would land outside. Where the link is the file itself or its temporary
  // sibling, the operation replaces the link and succeeds.
  const Case cases[] = {
      {"a frame through the flow folder", Op::frame, "flows/t1", true, nullptr},
      {"a frame through the local folder", Op::frame, "flows/t1/local", true, nullptr},
      {"a frame over its output file", Op::frame, "flows/t1/local/k.jpg", false, nullptr},
      {"a frame over its temporary file", Op::frame, "flows/t1/local/k.part.jpg", false, nullptr},
      {"a shot list over its temporary file", Op::shots, "flows/t1/local/s.part.json", false,
       nullptr},
      {"a call through the flows folder", Op::cloud, "flows", true, nullptr},
      {"a call through the calls folder", Op::cloud, "flows/t1/calls", true, nullptr},
      {"a call through its call folder", Op::cloud, "flows/t1/calls/k", true, nullptr},
      {"a call's download over its temporary file", Op::cloud, "flows/t1/calls/k/v.part", false,
       nullptr},
      {"a call's download over its output file", Op::cloud, "flows/t1/calls/k/v.png", false,
       "flows/t1/calls/k/meta.json"},
      {"a call's record over its temporary file", Op::cloud, "flows/t1/calls/k/meta.json.tmp",
       false, nullptr},
      {"a call's record over its temporary file, hard-linked", Op::cloud,
       "flows/t1/calls/k/meta.json.tmp", false, nullptr, Link::hard},
      {"a call's record over its output file, hard-linked", Op::cloud,
       "flows/t1/calls/k/meta.json", false, nullptr, Link::hard},
      {"a call's node record", Op::cloud, "refs/t1/g/k.json", false, nullptr},
      {"a call's node record, hard-linked", Op::cloud, "refs/t1/g/k.json", false, nullptr,
       Link::hard},
      {"an asset through the assets folder", Op::asset, "assets", true, nullptr},
      {"an asset over its file", Op::asset, "assets/a1.mov", false, "assets/a1.json"},
      {"an asset over its record", Op::asset, "assets/a1.json", false, "assets/a1.mov"},
      {"an asset over its temporary file", Op::asset, "assets/a1.part", false, nullptr},
      {"a film over its output file", Op::film, "flows/t1/local/f.mp4", false, nullptr},
      {"a film over its temporary copy", Op::film, "flows/t1/local/f.mp4.part", false, nullptr},
  };
  value::Media v_png;
  // The record names the picture by its bare file name, beside the record in the call's folder.
  v_png.kind = Kind::image;
  v_png.loc = value::Local{"v.png"};
  const auto picture_v = value::Item::of_media(v_png);
  // Earlier work of the same keys: outputs, leftovers of temporary files, a
  // call's record and an asset's record naming the library's version. A case
  // has those in the part it moves out and its `also`.
  const std::pair<std::string_view, std::string> earlier[] = {
      {"flows/t1/local/k.jpg", "old frame"},
      {"flows/t1/local/k.part.jpg", "left over"},
      {"flows/t1/local/s.part.json", "left over"},
      {"flows/t1/local/f.mp4", "old film"},
      {"flows/t1/local/f.mp4.part", "left over"},
      {"flows/t1/calls/k/meta.json", kavro_base::json::to_text(cache::Meta{{{"v", picture_v}}})},
      {"flows/t1/calls/k/v.png", "old picture"},
      {"flows/t1/calls/k/v.part", "left over"},
      {"flows/t1/calls/k/meta.json.tmp", "left over"},
      {"refs/t1/g/k.json", "old record"},
      {"assets/a1.mov", "old movie"},
      {"assets/a1.json", R"({"updated_at":"v1"})"},
      {"assets/a1.part", "left over"},
  };
  // True for the part itself and for what lies below it. The check for '/' keeps
  // "flows/t1/local/f.mp4.part" from counting as below "flows/t1/local/f.mp4". The index is in
  // range, since a path that starts with the part and is not equal to it is longer.
  const auto below = [](std::string_view path, std::string_view part) {
    return path == part || (path.starts_with(part) && path[part.size()] == '/');
  };

  kavro_test::FakeService fake;
  kavro_desktop::service::set_session(fake.url("/"), "tok");
  // The call is answered as done at once, with its output to be fetched from the same server.
  fake.on(
      "POST", "/api/template-calls",
      kavro_test::FakeService::Reply::json(
          R"({"call": {"id": "c1", "status": "done", "outputs": {"v": {"kind": "image", "url": ")" +
          fake.url("/files/v.png") + R"(", "width": 8, "height": 8}}}})"));
  // The bytes are no real picture. The call's case compares them as text and does not look at
  // colours.
  fake.on("GET", "/files/v.png", kavro_test::FakeService::Reply::json("png bytes"));
  // The version "v1" equals the one in the earlier asset record. That file and record would
  // therefore count as up to date and be reused, if it were not for the link.
  fake.on(
      "GET", "/api/assets/a1",
      kavro_test::FakeService::Reply::json(R"({"mime": "video/quicktime", "updated_at": "v1"})"));
  fake.on("GET", "/api/assets/a1/url",
          kavro_test::FakeService::Reply::json(R"({"url": ")" + fake.url("/f/a1") + R"("})"));
  fake.on("GET", "/f/a1", kavro_test::FakeService::Reply::json("new movie"));

  // The film is rendered in a work folder on another file system, so that it
  // is copied into the cache through its temporary sibling.
  TempDir render_dir;
  auto env = kavro_desktop::test::render_env(render_dir.path(), false);
  env.fonts = render_dir.path() / "fonts";
  env.sounds = render_dir.path() / "sounds";
  fs::create_directories(env.fonts);
  fs::create_directories(env.sounds);
  // mkdtemp writes the final name over the X's in `path`, and `made` keeps the destructor from
  // removing anything when no folder was created.
  struct ShmDir {
    std::string path = "/dev/shm/kavro-cache-links-XXXXXX";
    bool made = false;
    ~ShmDir() {
      std::error_code ec;
      if (made) fs::remove_all(path, ec);
    }
  } shm;
  struct stat tmp_fs {};
  struct stat shm_fs {};
  // The order of the conditions matters: the folder is made only after both stat calls worked and
  // the device numbers differ. On the same file system the film could simply be renamed into the
  // cache, and its temporary copy would not be used.
  const bool second_fs = ::stat(render_dir.path().c_str(), &tmp_fs) == 0 &&
                         ::stat("/dev/shm", &shm_fs) == 0 && tmp_fs.st_dev != shm_fs.st_dev &&
                         (shm.made = ::mkdtemp(shm.path.data()) != nullptr);
  if (second_fs) env.work = shm.path;
  const fs::path picture = render_dir.path() / "blue.png";
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x64", "-frames:v", "1", picture.string()});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.op == Op::film && !second_fs) continue;
    TempDir dir;
    // The cache and the outside folder share one temporary folder, so they are on the same file
    // system; the rename and the hard link below do not work across two.
    const fs::path root = dir.path() / "cache";
    const fs::path outside = dir.path() / "outside";
    // Ten days back, so anything written during the case gets a clearly different modification
    // time.
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(240);
    for (const auto& [path, bytes] : earlier) {
      // Only files in the moved part and the one in `also` are laid out. The part
      // "flows/t1/calls", for instance, gets the call's four files but no frame.
      if (!below(path, c.part) && !(c.also && path == c.also)) continue;
      kavro_desktop::test::write_file(root / path, bytes);
      const auto secs = std::chrono::system_clock::to_time_t(old);
      const struct timespec times[2] = {{secs, 0}, {secs, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / path).c_str(), times, 0), 0);
    }
    const fs::path part = root / c.part;
    fs::create_directories(outside);
    // The part must exist by now, or the rename throws. A new case therefore needs an entry in
    // `earlier` at or below its part.
    fs::rename(part, outside / part.filename());
    // Hard links are used for files only, as file systems do not allow them for folders. A write
    // into such a file changes the outside one too, because both names stand for the same data.
    if (c.link == Link::hard)
      fs::create_hard_link(outside / part.filename(), part);
    else
      fs::create_symlink(outside / part.filename(), part);
    // Taken after the link is in place and before the operation, so the comparison at the end sees
    // only what the operation did.
    const auto before = tree_of(outside);
    // The fake service is shared by all cases, so its requests are counted from here.
    const auto posts = fake.seen("POST", "/api/template-calls").size();

    auto ctl = std::make_shared<kavro_desktop::template_::RunCtl>();
    ctl->run_id = "r1";
    ctl->template_id = "t1";
    host::LocalHost host(ctl, root, ffmpeg());
    const fs::path flow = host.flow();
    // The node's call: its key, and the scenes video (6 s, ending blue) as input.
    auto node_call = [&](const char* kind, const char* key) {
      engine::Call call;
      call.node = "n";
      call.kind = kind;
      call.key = key;
      // With "end" in a 6 s source the frame is taken at 5.9 s and is blue.
      call.params = Json::object({{"from", "end"}});
      value::Media source;
      source.kind = Kind::video;
      source.loc = value::Local{scenes_.string()};
      source.secs = 6.0;
      call.inputs = {{"video", value::Item::of_media(source)}};
      return call;
    };
    // A regular file of the cache, not a link, at the expected place.
    auto in_cache = [&](const value::Item& item, const fs::path& where) {
      const auto path = std::get<value::Local>(item.media()->loc).path;
      EXPECT_EQ(path, where.string());
      EXPECT_EQ(fs::symlink_status(where).type(), fs::file_type::regular);
      return path;
    };

    // Starts as a success, and the branches below put an error in when their operation fails.
    kavro_base::Result<void> done;
    switch (c.op) {
      case Op::frame: {
        auto out = runtime::block_on(host.invoke(node_call("frame", "k")));
        if (!out.ok())
          done = out.error();
        else
          EXPECT_TRUE(looks(colour_of(in_cache(out->at("image"), flow / "local/k.jpg")), kBlue));
        break;
      }
      case Op::shots: {
        auto out = runtime::block_on(host.invoke(node_call("split_shots", "s")));
        if (!out.ok())
          done = out.error();
        else
          EXPECT_EQ(out->at("shots").group()->size(), 3u);
        break;
      }
      case Op::cloud: {
        engine::Call call;
        call.node = "g";
        call.kind = "rewrite";
        call.key = "k";
        auto out = runtime::block_on(host.invoke(call));
        // A failure is kept for the common check after the switch, while a success is looked at
        // here, where the expected files are known.
        if (!out.ok()) {
          done = out.error();
        } else {
          EXPECT_EQ(kavro_desktop::test::read_file(in_cache(out->at("v"), flow / "calls/k/v.png")),
                    "png bytes");
          // The call's record and the node's record are files of the cache.
          EXPECT_EQ(cache::load_call(flow / "calls/k"), out.value());
          const auto noted = cache::entries(root, "t1", "g");
          EXPECT_EQ(noted.size(), 1u);
          if (!noted.empty()) {
            EXPECT_EQ(noted[0].outputs, out.value());
          }
          EXPECT_EQ(fs::symlink_status(root / "refs/t1/g/k.json").type(), fs::file_type::regular);
        }
        // The next run takes the kept outputs; a call whose outputs could not
        // be kept is not submitted at all.
        auto again = runtime::block_on(host.invoke(call));
        // The second run has to end as the first did: a folder that was refused is refused again.
        EXPECT_EQ(again.ok(), out.ok());
        if (out.ok() && again.ok()) {
          EXPECT_EQ(again.value(), out.value());
        }
        // Counts both invocations together. With 4 earlier posts, a call that succeeded leaves 5
        // and a refused one still 4.
        EXPECT_EQ(fake.seen("POST", "/api/template-calls").size(), posts + (out.ok() ? 1 : 0));
        break;
      }
      case Op::asset: {
        auto out = runtime::block_on(kavro_desktop::template_::inputs::fetch_asset(
            nullptr, root, "a1", {Kind::video}, std::string("视频")));
        if (!out.ok()) {
          done = out.error();
        } else {
          // The file is named after the asset's id, and the extension follows from the type the
          // service gave, video/quicktime.
          EXPECT_EQ(out->path, (root / "assets/a1.mov").string());
          EXPECT_EQ(kavro_desktop::test::read_file(root / "assets/a1.mov"), "new movie");
          EXPECT_EQ(fs::symlink_status(root / "assets/a1.mov").type(), fs::file_type::regular);
          EXPECT_EQ(kavro_desktop::test::read_file(root / "assets/a1.json"),
                    R"({"updated_at":"v1"})");
          EXPECT_EQ(fs::symlink_status(root / "assets/a1.json").type(), fs::file_type::regular);
        }
        break;
      }
      case Op::film: {
        compose::Services services;
        services.flow = flow;
        services.stop = std::make_shared<std::atomic<bool>>(false);
        // The lambda refers to the local `env`, which outlives the block_on below.
        services.env = [&env]() -> kavro_base::Result<kavro_render::Env> { return env; };
        const fs::path film = cache::local_path(flow, "f", "mp4");
        // The film goes from the work folder on the other file system to "f.mp4.part" and from
        // there to its final name, so both links of the film cases lie on its way.
        done = runtime::block_on(
            compose::render_to(services, kavro_desktop::test::still_film(picture, 1), film));
        if (done.ok()) {
          EXPECT_EQ(fs::symlink_status(film).type(), fs::file_type::regular);
          EXPECT_TRUE(looks(colour_of(film), kBlue));
        }
        break;
      }
    }
    if (c.refused) {
      // The exact start of the message matters: an operation that failed for some other reason
      // would not show that the link was noticed.
      EXPECT_FALSE(done.ok());
      if (!done.ok()) {
        EXPECT_TRUE(done.error().chain().starts_with("写缓存失败：")) << done.error().chain();
      }
    } else {
      EXPECT_TRUE(done.ok()) << done.error().chain();
      // A temporary file may be gone after a success, having been renamed to its final name. A
      // missing entry is no link either, so this holds in both cases.
      EXPECT_NE(fs::symlink_status(part).type(), fs::file_type::symlink) << "the link is replaced";
      struct stat in {};
      // A hard link looks like any regular file, and only the number of names shows it: it is 2
      // while the outside file is still shared and 1 for a file made anew. When the place no
      // longer exists there is nothing to check.
      if (::lstat(part.c_str(), &in) == 0) {
        EXPECT_EQ(in.st_nlink, 1u) << "the link is replaced";
      }
    }
    // Checked for refused and successful cases alike, as an operation might fail only after it had
    // already written something outside.
    EXPECT_EQ(tree_of(outside), before) << "the outside is left as it was";
  }
  // Reported after the loop, so the other cases have run by then and only the films are left out.
  if (!second_fs) GTEST_SKIP() << "the films' cases need a second writable file system";
}

}  // namespace
