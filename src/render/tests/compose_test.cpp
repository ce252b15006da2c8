#include "kavro_render/compose.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kavro_base/log.h"
#include "kavro_base/runtime.h"
#include "kavro_render/ffmpeg_versions.h"
#include "kavro_render/proc.h"
#include "kavro_test/sample_pack.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace compose = kavro_render::compose;
using kavro_render::Env;
using kavro_render::spec::Clip;
using kavro_render::spec::RenderSpec;
using kavro_render::test::capture;
using kavro_render::test::ffmpeg_path;
using kavro_render::test::quote;
using kavro_render::test::run_ffmpeg;
using kavro_render::test::TempDir;

// Collects the renderer's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    kavro_base::log::set_sink([this](const kavro_base::log::Record& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(kavro_base::log::level_name(r.level)) + " " +
                       std::string(r.message));
    });
  }
  ~LogCapture() { kavro_base::log::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count_starting(std::string_view prefix) {
    int n = 0;
    for (const auto& l : lines())
      if (l.starts_with(prefix)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ComposeText, Numbers) {
  struct Case {
    double x;
    const char* f3;
    const char* f6;
  } cases[] = {
      {2.5, "2.5", "2.5"},       {2.0, "2", "2"},           {0.0004, "0", "0.0004"},
      {-0.0004, "0", "-0.0004"}, {1e-4, "0", "0.0001"},     {12, "12", "12"},
      {0.125, "0.125", "0.125"}, {-0.0001, "0", "-0.0001"}, {1.0 / 3, "0.333", "0.333333"},
      {-1.5, "-1.5", "-1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(compose::f3(c.x), c.f3);
    EXPECT_EQ(compose::f6(c.x), c.f6);
  }
}

TEST(ComposeText, PunchZoom) {
  auto term = [](const char* p) {
    return std::string("clip(min((on/30-") + p + ")/0.12,1-(on/30-" + p + "-0.12)/0.25),0,1)";
  };
  EXPECT_EQ(compose::punch_zoom({1, 1.1}, "on/30"),
            "1+0.08*max(" + term("1") + "," + term("1.1") + ")");
  EXPECT_EQ(compose::punch_zoom({2}, "on/30"), "1+0.08*" + term("2"));
}

TEST(ComposeText, FitInto) {
  std::vector<std::string> chains, filters;
  std::string label = "[0:v]";
  compose::fit_into(0.5, 0.5, chains, label, filters, 0, 1080, 1920, false);
  EXPECT_EQ(
      filters,
      std::vector<std::string>{
          "scale=1080:1920:force_original_aspect_ratio=increase:flags=bicubic,crop=1080:1920"});
  filters.clear();
  compose::fit_into(1, 0.25, chains, label, filters, 0, 1080, 1920, false);
  EXPECT_EQ(
      filters[0],
      "scale=1080:1920:force_original_aspect_ratio=increase:flags=bicubic,crop=1080:1920:x='clip("
      "iw*1-ow/2,0,iw-ow)':y='clip(ih*0.25-oh/2,0,ih-oh)'");
  filters = {"setpts=PTS-STARTPTS"};
  compose::fit_into(0.5, 0.5, chains, label, filters, 3, 1080, 1920, true);
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains[0], "[0:v]setpts=PTS-STARTPTS,split=2[fb3][ff3]");
  EXPECT_EQ(chains[1],
            "[fb3]scale=270:480:force_original_aspect_ratio=increase,crop=270:480,gblur=sigma=10.8,"
            "scale=1080:1920:flags=bilinear,setsar=1[fbg3]");
  EXPECT_EQ(chains[2],
            "[ff3]scale=1080:1920:force_original_aspect_ratio=decrease:force_divisible_by=2:flags="
            "bicubic,setsar=1[ffg3]");
  EXPECT_EQ(label, "[fbg3][ffg3]");
  EXPECT_EQ(filters, std::vector<std::string>{"overlay=(W-w)/2:(H-h)/2"});
}

TEST(ComposeText, SoundPathAndGrade) {
  TempDir dir;
  std::ofstream(dir.path() / "叮.wav") << "x";
  std::ofstream(dir.path() / "whoosh.mp3") << "x";
  std::ofstream(dir.path() / "whoosh.mp3.ogg") << "x";
  EXPECT_EQ(compose::sound_path(dir.path(), " 叮 "), dir.path() / "叮.wav");
  EXPECT_EQ(compose::sound_path(dir.path(), "whoosh.mp3"), dir.path() / "whoosh.mp3.ogg");
  EXPECT_EQ(compose::sound_path(dir.path(), "whoosh"), dir.path() / "whoosh.mp3");
  EXPECT_FALSE(compose::sound_path(dir.path(), "../叮"));
  EXPECT_FALSE(compose::sound_path(dir.path(), "a/b"));
  EXPECT_FALSE(compose::sound_path(dir.path(), " "));
  EXPECT_FALSE(compose::grade_filter("Warm"));
  EXPECT_TRUE(compose::grade_filter(" warm "));
}

RenderSpec clips_spec(int n, double secs) {
  RenderSpec s;
  s.width = 320;
  s.height = 240;
  s.fps = 30;
  for (int i = 0; i < n; ++i) {
    Clip c;
    c.url = "/m/c" + std::to_string(i) + ".mp4";
    c.duration = secs;
    s.clips.push_back(c);
  }
  return s;
}

compose::Plan plan_for(const RenderSpec& s) {
  compose::Plan p;
  p.spec = &s;
  for (const auto& c : s.clips) p.inputs.emplace_back(c.url);
  p.bounds = s.frame_bounds();
  p.clip_audio.assign(s.clips.size(), false);
  return p;
}

TEST(ComposeArgs, OneClipExactly) {
  auto s = clips_spec(1, 2);
  auto p = plan_for(s);
  auto args = p.args("libx264", "/w/film.mp4");
  std::vector<std::string> want = {
      "-t",
      "3",
      "-threads",
      "1",
      "-i",
      "/m/c0.mp4",
      "-f",
      "lavfi",
      "-i",
      "anullsrc=r=48000:cl=stereo",
      "-filter_complex",
      "[0:v]scale=320:240:force_original_aspect_ratio=increase:flags=bicubic,crop=320:240,"
      "setsar=1,fps=30:start_time=0,tpad=stop_mode=clone:stop_duration=3,setpts=PTS-STARTPTS,"
      "fps=30,trim=end_frame=60,format=yuv420p[v0];"
      "[v0]concat=n=1:v=1:a=0[vcat];"
      "[vcat]null[vout];"
      "[1:a]apad=whole_dur=2,asetpts=N/SR/TB,atrim=0:2[aout]",
      "-map",
      "[vout]",
      "-map",
      "[aout]",
      "-c:v",
      "libx264",
      "-preset",
      "veryfast",
      "-crf",
      "20",
      "-profile:v",
      "high",
      "-pix_fmt",
      "yuv420p",
      "-g",
      "60",
      "-r",
      "30",
      "-c:a",
      "aac",
      "-b:a",
      "160k",
      "-ar",
      "48000",
      "-t",
      "2",
      "-movflags",
      "+faststart",
      "/w/film.mp4"};
  EXPECT_EQ(args, want);
}

std::string graph_of(const std::vector<std::string>& args) {
  auto at = std::find(args.begin(), args.end(), "-filter_complex");
  return at == args.end() ? std::string() : *(at + 1);
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(ComposeArgs, JoinsCrossfadesAndCuts) {
  auto s = clips_spec(3, 1);
  s.clips[0].transition_out = "dissolve";
  s.clips[1].transition_out = "cut";
  auto p = plan_for(s);
  auto args = p.args("libx264", "/w/f.mp4");
  auto graph = args[std::find(args.begin(), args.end(), "-filter_complex") - args.begin() + 1];
  EXPECT_NE(graph.find("[v0][v1]xfade=transition=dissolve:duration=0.4:offset=1[x0];"
                       "[x0][v2]concat=n=2:v=1:a=0[vcat]"),
            std::string::npos)
      << graph;
  // The outgoing clip is extended by the 12 overlap frames.
  EXPECT_NE(graph.find("trim=end_frame=42,"), std::string::npos);
  s.clips[0].transition_out = "whip_left";
  auto whip = plan_for(s).args("libx264", "/w/f.mp4");
  auto g2 = whip[std::find(whip.begin(), whip.end(), "-filter_complex") - whip.begin() + 1];
  EXPECT_NE(g2.find("xfade=transition=slideleft:"), std::string::npos);
  EXPECT_NE(g2.find("gblur=sigma=3.84:sigmaV=0.01:enable='gte(n,26)'"), std::string::npos) << g2;

  // A shader transition: a cut in the plain graph, a cross-fade as long as
  // the transition when drawn by the fallback, and a splice once rendered.
  s.clips[0].transition_out = "gl:cube";
  auto gl_plan = plan_for(s);
  auto cut = graph_of(gl_plan.args("libx264", "/w/f.mp4"));
  EXPECT_NE(cut.find("[v0][v1][v2]concat=n=3"), std::string::npos) << cut;
  gl_plan.gl_as_fade = true;
  auto faded = graph_of(gl_plan.args("libx264", "/w/f.mp4"));
  EXPECT_NE(faded.find("[v0][v1]xfade=transition=fade:duration=0.5:offset=1[x0]"),
            std::string::npos)
      << faded;
  EXPECT_NE(faded.find("trim=end_frame=45,"), std::string::npos);  // 15 frames: half a clip
  gl_plan.shader_clips = {{0, "/w/gl0.mp4"}};
  auto spliced = graph_of(gl_plan.args("libx264", "/w/f.mp4"));
  EXPECT_EQ(spliced.find("xfade"), std::string::npos);
  EXPECT_NE(spliced.find("[vcat]split=2[gs0][gs1]"), std::string::npos) << spliced;
}

// Six 1 s clips split after clips 1, 3 and 4: a cross-fade, a cut and a
// rendered shader transition at the three group boundaries.
TEST(ComposeArgs, TransitionAcrossAGroupBoundaryIsDrawnByTheEarlierGroup) {
  auto s = clips_spec(6, 1);
  s.clips[1].transition_out = "dissolve";  // 12 frames
  s.clips[3].transition_out = "cut";
  s.clips[4].transition_out = "gl:cube";  // 15 frames: half a clip
  auto p = plan_for(s);
  p.shader_clips = {{4, "/w/gl4.mp4"}};
  const auto groups = p.groups({0, 2, 4, 5});
  const std::vector<compose::Group> want = {
      {0, 2, 0, 72}, {2, 4, 72, 120}, {4, 5, 120, 165}, {5, 6, 165, 180}};
  ASSERT_EQ(groups, want);

  // The first group reads clip 2 too, for the cross-fade's 12 frames.
  auto g0 = p.group_args(groups[0], "libx264", "/w/g0.mp4");
  auto graph0 = graph_of(g0);
  EXPECT_TRUE(has(graph0, "[v2]trim=end_frame=12[t2]")) << graph0;
  EXPECT_TRUE(has(graph0,
                  "[v1][t2]xfade=transition=dissolve:duration=0.4:offset=1[x1];"
                  "[v0][x1]concat=n=2:v=1:a=0[vcat]"))
      << graph0;
  EXPECT_EQ(std::count(g0.begin(), g0.end(), "-i"), 3);
  EXPECT_EQ(std::vector<std::string>(g0.end() - 3, g0.end()),
            (std::vector<std::string>{"-frames:v", "72", "/w/g0.mp4"}));
  EXPECT_EQ(std::find(g0.begin(), g0.end(), "-map")[1], "[vout]");
  EXPECT_EQ(std::find(g0.begin(), g0.end(), "[aout]"), g0.end());  // no sound in a group

  // The second starts 12 frames into clip 2 and ends with a plain cut.
  auto graph1 = graph_of(p.group_args(groups[1], "libx264", "/w/g1.mp4"));
  // Clip 2 is drawn a frame longer, for the cut behind its opening.
  EXPECT_TRUE(has(graph1, "trim=end_frame=31,format=yuv420p[v2]")) << graph1;
  EXPECT_TRUE(
      has(graph1, "[v2]trim=start_frame=12,setpts=PTS-STARTPTS,fps=30,trim=end_frame=18[h2]"))
      << graph1;
  EXPECT_TRUE(has(graph1, "[h2][v3]concat=n=2:v=1:a=0[vcat]")) << graph1;
  EXPECT_FALSE(has(graph1, "[t4]"));

  // The third splices the shader clip over the opening frames of clip 5,
  // counted from the group's own start; the last skips them.
  auto graph2 = graph_of(p.group_args(groups[2], "libx264", "/w/g2.mp4"));
  EXPECT_TRUE(has(graph2, "[v4][t5]concat=n=2:v=1:a=0[vcat]")) << graph2;
  EXPECT_TRUE(has(graph2, "[gs0]trim=start_frame=0:end_frame=30,setpts=PTS-STARTPTS[gp0]"))
      << graph2;
  EXPECT_TRUE(has(graph2, "[gs1]trim=start_frame=45,setpts=PTS-STARTPTS[gp1]")) << graph2;
  auto graph3 = graph_of(p.group_args(groups[3], "libx264", "/w/g3.mp4"));
  EXPECT_TRUE(
      has(graph3, "[v5]trim=start_frame=15,setpts=PTS-STARTPTS,fps=30,trim=end_frame=15[h5]"))
      << graph3;
  EXPECT_FALSE(has(graph3, "split"));
  EXPECT_FALSE(has(graph0 + graph1 + graph2 + graph3, "setpts=N/"));

  // Clips of two frames: a shader clip of one frame is a piece of one frame,
  // whose joined picture is put back on the frame grid.
  auto tiny = clips_spec(3, 2.0 / 30);
  tiny.clips[0].transition_out = "gl:cube";
  auto tp = plan_for(tiny);
  tp.shader_clips = {{0, "/w/gl0.mp4"}};
  auto tiny_graph = graph_of(tp.args("libx264", "/w/f.mp4"));
  EXPECT_TRUE(has(tiny_graph, "[v0][v1][v2]concat=n=3:v=1:a=0[vcat]")) << tiny_graph;
  EXPECT_TRUE(has(tiny_graph, "[gp0][gt0][gp1]concat=n=3:v=1:a=0,setpts=N/(30*TB)[vgl]"))
      << tiny_graph;

  // The mix reads the joined picture as input 0 and copies it.
  auto mix = p.mix_args("/w/groups.txt", "/w/film.mp4");
  EXPECT_EQ(std::vector<std::string>(mix.begin(), mix.begin() + 4),
            (std::vector<std::string>{"-f", "concat", "-i", "/w/groups.txt"}));
  EXPECT_TRUE(has(graph_of(mix), "[1:a]apad=whole_dur=6,asetpts=N/SR/TB,atrim=0:6[aout]"));
  auto copy = std::find(mix.begin(), mix.end(), "-c:v");
  ASSERT_NE(copy, mix.end());
  EXPECT_EQ(copy[1], "copy");
}

TEST(ComposeArgs, FlashAndFadeHalves) {
  // A fade to or from white is a fade to black of the picture turned over
  // in YUV, on the fading frames only: the picture stays in its own format.
  auto white = [](const std::string& fade, const std::string& frames) {
    const auto turn = "lutyuv=y=251-val:u=256-val:v=256-val:enable='" + frames + "'";
    return turn + "," + fade + "," + turn;
  };
  struct Case {
    const char* name;
    double secs;  // transition length
    std::string out_fade, in_fade;
  } cases[] = {
      {"12 frames", 0.4, white("fade=t=out:s=24:n=6", "gte(n,24)"),
       white("fade=t=in:s=0:n=6", "lt(n,6)")},
      {"11 frames", 11.0 / 30, white("fade=t=out:s=25:n=5", "gte(n,25)"),
       white("fade=t=in:s=0:n=6", "lt(n,6)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = clips_spec(2, 1);
    s.clips[0].transition_out = "flash";
    s.clips[0].transition_secs = c.secs;
    auto args = plan_for(s).args("libx264", "/w/f.mp4");
    auto graph = args[std::find(args.begin(), args.end(), "-filter_complex") - args.begin() + 1];
    EXPECT_NE(graph.find(c.out_fade + "[v0]"), std::string::npos) << graph;
    EXPECT_NE(graph.find(c.in_fade + "[v1]"), std::string::npos) << graph;
  }
  auto s = clips_spec(2, 0.3);
  s.clips[0].transition_out = "fade";
  s.clips[1].transition_out = "fade";
  auto args = plan_for(s).args("libx264", "/w/f.mp4");
  auto graph = args[std::find(args.begin(), args.end(), "-filter_complex") - args.begin() + 1];
  EXPECT_NE(graph.find("fade=t=out:st=0.15:d=0.15[v0]"), std::string::npos) << graph;
  EXPECT_NE(graph.find("fade=t=in:st=0:d=0.15[v1]"), std::string::npos)
      << graph;  // last: no fade-out
}

TEST(ComposeArgs, ClipOptions) {
  auto s = clips_spec(2, 1);
  s.clips[0].speed = 3;
  s.clips[0].in = 1.25;
  s.clips[0].focus_x = 1.7;
  s.clips[1].type = "mg";
  s.clips[1].speed = 2;
  s.clips[1].in = 4;
  auto args = plan_for(s).args("libx264", "/w/f.mp4");
  std::vector<std::string> head(args.begin(), args.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"-ss", "1.25", "-t", "3", "-threads", "1", "-i",
                                            "/m/c0.mp4", "-t", "2"}));
  auto graph = args[std::find(args.begin(), args.end(), "-filter_complex") - args.begin() + 1];
  // A video's picture keeps its times from the seek (at twice the speed),
  // its first frame held from the clip's start; a motion-graphics clip's
  // counts from its first frame.
  EXPECT_NE(graph.find("[0:v]setpts=PTS/2,"), std::string::npos) << graph;
  EXPECT_NE(graph.find(",fps=30:start_time=0,"), std::string::npos) << graph;
  EXPECT_NE(graph.find("x='clip(iw*1-ow/2"), std::string::npos);
  EXPECT_NE(graph.find("[1:v]setpts=PTS-STARTPTS,"), std::string::npos);
  EXPECT_NE(graph.find("setsar=1,fps=30,"), std::string::npos) << graph;
}

TEST(ComposeArgs, AudioGains) {
  auto s = clips_spec(1, 2);
  kavro_render::spec::VoiceSeg v;
  v.url = "/m/v.wav";
  s.voice = {v, v, v};
  s.voice[1].start = 0.5;
  auto p = plan_for(s);
  p.voice_gains = {0, 12, -3.5};
  p.track = fs::path("/m/bgm.mp3");
  p.track_volume = 0.3;
  p.duck = true;
  p.supplied_track = true;
  auto args = p.args("libx264", "/w/f.mp4");
  auto graph = args[std::find(args.begin(), args.end(), "-filter_complex") - args.begin() + 1];
  std::string af = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";
  EXPECT_NE(graph.find("[1:a]" + af + ",adelay=delays=0:all=1,asetpts=N/SR/TB[vo0]"),
            std::string::npos)
      << graph;
  EXPECT_NE(graph.find("[2:a]" + af + ",volume=12dB,adelay=delays=500:all=1,asetpts=N/SR/TB[vo1]"),
            std::string::npos);
  EXPECT_NE(graph.find("sidechaincompress=threshold=0.035"), std::string::npos);
  EXPECT_NE(graph.find("[4:a:0]" + af +
                       ",aloop=loop=-1:size=2147483647,asetpts=N/SR/TB,atrim=0:2,"
                       "afade=t=out:st=1.5:d=0.5,volume=0dB,volume=0.3[bgm0]"),
            std::string::npos)
      << graph;
  // Without narration the track is mixed straight.
  s.voice.clear();
  p.voice_gains.clear();
  auto plain = p.args("libx264", "/w/f.mp4");
  auto g2 = plain[std::find(plain.begin(), plain.end(), "-filter_complex") - plain.begin() + 1];
  EXPECT_EQ(g2.find("sidechaincompress"), std::string::npos);
  EXPECT_NE(g2.find("[bgm]anull,apad=whole_dur=2,asetpts=N/SR/TB,atrim=0:2"), std::string::npos)
      << g2;
}

// The process's own resident size is read from the system: it grows with
// memory the process touches.
TEST(ComposeMemory, OwnResidentSize) {
  const std::uint64_t before = compose::memory::own_bytes();
  EXPECT_GT(before, 1u << 20);
  std::vector<char> held(std::size_t{128} << 20, 1);
  const std::uint64_t after = compose::memory::own_bytes();
  EXPECT_GE(after, before + (std::uint64_t{100} << 20)) << before << " " << after;
  EXPECT_EQ(held[held.size() / 2], 1);
}

// The grouping counts what the rendering process holds itself against the
// budget: a film that fits one ffmpeg run on its own is split when the
// process holds much, and each group then fits beside the process.
TEST(ComposeMemory, GroupsLeaveRoomForTheRenderingProcess) {
  auto s = clips_spec(24, 1);
  s.width = 1080, s.height = 1920;
  auto p = plan_for(s);
  // Files drawn by the renderer itself (their size is the film's): no
  // source needs reading.
  for (std::size_t i = 0; i < p.inputs.size(); ++i) p.inputs[i] = fmt::format("/pre/{}.mp4", i);
  const long processors = static_cast<long>(kavro_base::runtime::processors_allowed());
  const std::uint64_t run = compose::memory::run_bytes(1080, 1920, {}, processors);
  Env env;
  env.ffmpeg = ffmpeg_path();
  const std::uint64_t own = compose::memory::clip_bytes(
      1080, 1920, compose::memory::Input::Drawn, std::nullopt,
      kavro_render::ffmpeg::versions::input_bytes_per_pixel(
          kavro_render::ffmpeg::versions::assumed(env.ffmpeg.string())));
  // Room for the run, the 24 clips and a spare one: exactly one group.
  env.memory_budget = run + 25 * own;
  const compose::Grouping grouping;
  struct Case {
    const char* name;
    std::uint64_t resident;
    std::size_t least_groups, most_groups;
  } cases[] = {
      {"nothing held", 0, 1, 1},
      {"held: a quarter of the budget", env.memory_budget / 4, 2, 24},
      {"held: half of the budget", env.memory_budget / 2, 3, 24},
      {"held: all of it", env.memory_budget, 24, 24},
      {"held: more than all of it", 2 * env.memory_budget, 24, 24},
  };
  std::size_t fewer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto starts = compose::plan_groups(p, env, grouping, c.resident);
    std::printf("%s: %zu groups\n", c.name, starts.size());
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_GE(starts.size(), c.least_groups);
    EXPECT_LE(starts.size(), c.most_groups);
    // More held, never fewer groups.
    EXPECT_GE(starts.size(), fewer);
    fewer = starts.size();
    if (starts.size() == 1 || starts.size() == 24) continue;
    // Each group's run, its clips and the next group's first clip fit
    // beside what the process holds.
    for (std::size_t g = 0; g < starts.size(); ++g) {
      const std::size_t end = g + 1 < starts.size() ? starts[g + 1] : 24;
      EXPECT_LE(c.resident + run + (end - starts[g] + 1) * own, env.memory_budget) << "group " << g;
    }
  }
}

TEST(ComposeDriver, EncoderList) {
  EXPECT_EQ(compose::encoder_list(ffmpeg_path(), "h264_videotoolbox"),
            (std::vector<std::string>{"h264_videotoolbox", "libx264"}));
  EXPECT_EQ(compose::encoder_list(ffmpeg_path(), " libx264 "), std::vector<std::string>{"libx264"});
  auto blank = compose::encoder_list(ffmpeg_path(), "  ");
  EXPECT_EQ(blank.back(), "libx264");
  EXPECT_EQ(blank, compose::encoder_list(ffmpeg_path(), nullptr));
}

TEST(ComposeDriver, PurgeByAge) {
  TempDir dir;
  auto now = fs::file_time_type::clock::now();
  auto make_dir = [&](const char* name, int age) {
    fs::create_directories(dir.path() / name / "inner");
    std::ofstream(dir.path() / name / "inner" / "f") << "x";
    fs::last_write_time(dir.path() / name, now - std::chrono::seconds(age));
  };
  auto make_file = [&](const char* name, int age) {
    std::ofstream(dir.path() / name) << "x";
    fs::last_write_time(dir.path() / name, now - std::chrono::seconds(age));
  };
  make_dir("job-keep", 86400 - 5);
  make_dir("job-old", 86401 + 5);
  make_file("film-old.mp4", 86401 + 5);
  make_file("film-new.mp4", 10);
  make_file("other-old", 86401 * 3);
  compose::purge(dir.path());
  EXPECT_TRUE(fs::exists(dir.path() / "job-keep"));
  EXPECT_FALSE(fs::exists(dir.path() / "job-old"));
  EXPECT_FALSE(fs::exists(dir.path() / "film-old.mp4"));
  EXPECT_TRUE(fs::exists(dir.path() / "film-new.mp4"));
  EXPECT_TRUE(fs::exists(dir.path() / "other-old"));
}

// Every accepted cross-fade name renders with this ffmpeg: one run draws them
// all, each from a test picture into plain red. Every transition starts on the
// outgoing picture, ends on the incoming one and differs from both half-way.
TEST(ComposeXfade, EveryNameRenders) {
  TempDir dir;
  auto names = kavro_render::spec::xfade_names();
  names.insert(names.end(), {"slideleft", "slideright"});
  const std::size_t k = names.size();
  std::string graph = "[0:v]split=" + std::to_string(k);
  for (std::size_t i = 0; i < k; ++i) graph += "[a" + std::to_string(i) + "]";
  graph += ";[1:v]split=" + std::to_string(k);
  for (std::size_t i = 0; i < k; ++i) graph += "[b" + std::to_string(i) + "]";
  for (std::size_t i = 0; i < k; ++i)
    graph += ";[a" + std::to_string(i) + "][b" + std::to_string(i) +
             "]xfade=transition=" + compose::xfade_transition(names[i]) + ":duration=1:offset=1[v" +
             std::to_string(i) + "]";
  std::vector<std::string> args = {"-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=s=64x48:r=10:d=2",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=red:s=64x48:r=10:d=3",
                                   "-filter_complex",
                                   graph};
  for (std::size_t i = 0; i < k; ++i)
    args.insert(args.end(), {"-map", "[v" + std::to_string(i) + "]", "-f", "framemd5",
                             (dir.path() / (names[i] + ".md5")).string()});
  ASSERT_EQ(run_ffmpeg(args), 0);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::ifstream in(dir.path() / (name + ".md5"));
    std::vector<std::string> sums;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    ASSERT_EQ(sums.size(), 40u);    // offset 1 s + the 3 s incoming clip, at 10 fps
    EXPECT_NE(sums[15], sums[5]);   // before the transition: the test picture
    EXPECT_NE(sums[15], sums[25]);  // after it: red
    EXPECT_NE(sums[5], sums[25]);
  }
}

// Every grade keeps the picture it grades: not flat, and near the original.
TEST(ComposeGrade, EveryGradeKeepsThePicture) {
  TempDir dir;
  const fs::path src = dir.path() / "src.gray";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=1:d=1", "-pix_fmt", "gray", "-f",
                        "rawvideo", src.string()}),
            0);
  std::ifstream in(src, std::ios::binary);
  std::vector<std::uint8_t> original((std::istreambuf_iterator<char>(in)), {});
  for (const char* name : {"clean", "vivid", "warm", "film"}) {
    SCOPED_TRACE(name);
    auto g = compose::grade_filter(name);
    ASSERT_TRUE(g);
    const fs::path out = dir.path() / (std::string(name) + ".gray");
    ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=1:d=1", "-vf",
                          "format=yuv420p," + *g + ",format=yuv420p", "-pix_fmt", "gray", "-f",
                          "rawvideo", out.string()}),
              0);
    std::ifstream gin(out, std::ios::binary);
    std::vector<std::uint8_t> graded((std::istreambuf_iterator<char>(gin)), {});
    ASSERT_EQ(graded.size(), original.size());
    double diff = 0, sum = 0, sq = 0;
    for (std::size_t i = 0; i < graded.size(); ++i) {
      diff += std::abs(graded[i] - original[i]);
      sum += graded[i], sq += static_cast<double>(graded[i]) * graded[i];
    }
    const double n = static_cast<double>(graded.size()), mean = sum / n;
    EXPECT_GT(std::sqrt(sq / n - mean * mean), 20);  // still a picture
    EXPECT_LT(diff / n, 25);                         // the same picture, regraded
  }
}

// ---- whole renders ----

struct Media {
  TempDir dir;
  fs::path v1, v2, img, voice, bgm, sounds, fonts, work;
  Media() {
    v1 = dir.path() / "v1.mp4";
    v2 = dir.path() / "v2.mp4";
    img = dir.path() / "img.png";
    voice = dir.path() / "voice.wav";
    bgm = dir.path() / "bgm.mp3";
    sounds = dir.path() / "sounds";
    fonts = dir.path() / "fonts";
    work = dir.path() / "work";
    fs::create_directories(sounds);
    fs::create_directories(fonts);
    const fs::path cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
    if (fs::exists(cjk)) fs::create_symlink(cjk, fonts / "SourceHanSansCN-Bold.ttc");
    EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=480x270:r=25:d=3", "-f", "lavfi", "-i",
                          "sine=f=330:d=3", "-shortest", "-c:v", "libx264", "-preset", "ultrafast",
                          "-c:a", "aac", v1.string()}),
              0);
    EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "smptebars=s=200x400:r=30:d=3", "-c:v", "libx264",
                          "-preset", "ultrafast", v2.string()}),
              0);
    EXPECT_EQ(
        run_ffmpeg({"-f", "lavfi", "-i", "mandelbrot=s=300x300", "-frames:v", "1", img.string()}),
        0);
    EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2", voice.string()}), 0);
    EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=220:d=2", bgm.string()}), 0);
    EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=880:d=0.3", (sounds / "叮.wav").string()}),
              0);
  }
  // The ffmpeg the renders run (a stand-in may take its place).
  std::string ffmpeg = ffmpeg_path();
  Env env() const {
    Env e;
    e.ffmpeg = ffmpeg;
    e.fonts = fonts;
    e.sounds = sounds;
    e.music = dir.path() / "music";
    e.films = dir.path() / "films";
    e.work = work;
    return e;
  }
};

RenderSpec full_spec(const Media& m) {
  RenderSpec s;
  s.width = 360;
  s.height = 640;
  s.fps = 30;
  Clip a;
  a.url = m.v1.string();
  a.duration = 2;
  a.transition_out = "dissolve";
  a.audio_mode = "duck";
  Clip b;
  b.type = "image";
  b.url = m.img.string();
  b.duration = 1.5;
  b.fit = "blur";
  b.motion = "push_in";
  b.transition_out = "coverleft";
  Clip c;
  c.url = m.v2.string();
  c.duration = 1.7;
  c.motion = "none";
  s.clips = {a, b, c};
  kavro_render::spec::VoiceSeg v;
  v.url = m.voice.string();
  v.start = 0.5;
  s.voice = {v};
  s.sfx = {{"叮", 1.0, 0.8}, {"没有这个", 1.0, 0.8}};
  kavro_render::spec::Bgm bgm;
  bgm.url = m.bgm.string();
  s.bgm = bgm;
  s.grade = "warm";
  kavro_render::spec::CaptionItem cap;
  cap.text = "第一句字幕";
  cap.start = 0.2;
  cap.end = 2;
  kavro_render::spec::CaptionItem title = cap;
  title.text = "标题";
  title.role = "title";
  title.end = 5;
  if (fs::exists(m.fonts / "SourceHanSansCN-Bold.ttc")) s.captions = {cap, title};
  return s;
}

std::string probe(const fs::path& film, const char* entries, const char* stream = "v:0") {
  return capture("ffprobe -v error -select_streams " + std::string(stream) + " -show_entries " +
                 entries + " -of default=nokey=1:noprint_wrappers=1 " + quote(film.string()));
}

// The film's frames scaled down to w x h grey pixels.
std::vector<std::vector<std::uint8_t>> gray_frames(const fs::path& film, int w, int h) {
  auto raw = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) + " -vf scale=" +
                     std::to_string(w) + ":" + std::to_string(h) + " -f rawvideo -pix_fmt gray -");
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at + n <= raw.size(); at += n)
    frames.emplace_back(raw.begin() + static_cast<long>(at),
                        raw.begin() + static_cast<long>(at + n));
  return frames;
}

// Standard deviation of a grey frame: 0 for a single flat colour.
double spread(const std::vector<std::uint8_t>& f) {
  double sum = 0, sq = 0;
  for (auto v : f) sum += v, sq += static_cast<double>(v) * v;
  const double mean = sum / f.size();
  return std::sqrt(std::max(0.0, sq / f.size() - mean * mean));
}

double mean_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d += std::abs(a[i] - b[i]);
  return d / static_cast<double>(a.size());
}

TEST(ComposeRender, FullFilm) {
  Media m;
  auto s = full_spec(m);
  std::atomic<bool> cancel{false};
  std::mutex mu;
  std::vector<std::pair<std::string, float>> stages;
  LogCapture logs;
  auto r = kavro_render::render(s, m.env(), cancel, [&](std::string_view st, float f) {
    std::lock_guard lock(mu);
    stages.emplace_back(std::string(st), f);
  });
  ASSERT_TRUE(r.ok()) << r.error().chain();
  const auto& o = r.value();
  // 2 + 1.5 + 1.7 s at 30 fps = 156 frames; transitions keep the length.
  EXPECT_EQ(o.duration_ms, 156u * 1000 / 30);
  EXPECT_EQ(o.width, 360u);
  EXPECT_EQ(o.height, 640u);
  EXPECT_EQ(o.size, fs::file_size(o.path));
  EXPECT_EQ(o.path.parent_path(), m.work);
  EXPECT_EQ(kavro_render::test::probe_frames(o.path.string()), 156);
  EXPECT_EQ(probe(o.path, "stream=width,height"), "360\n640\n");
  EXPECT_EQ(probe(o.path, "stream=codec_name", "a:0"), "aac\n");
  double dur = std::atof(probe(o.path, "format=duration", "v:0").c_str());
  EXPECT_NEAR(dur, 5.2, 0.1);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), (std::pair<std::string, float>{"合成", 1.0f}));
  for (const auto& [st, f] : stages) EXPECT_EQ(st, "合成");
  EXPECT_EQ(logs.count_starting("warn 音效未知：没有这个，跳过"), 1);
  EXPECT_EQ(logs.count_starting("info 图片运镜完成"), 1);
  if (!s.captions.empty()) {
    EXPECT_EQ(logs.count_starting("info 花字帧写完 156 帧"), 1);
  }
  // The job folder is gone; only the film stays.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(m.work)) {
    ++entries;
    EXPECT_TRUE(e.path().filename().string().starts_with("film-"));
  }
  EXPECT_EQ(entries, 1);
}

// Every per-clip option and every in-clip transition in one real encode:
// ffmpeg accepts each filter text, and the film keeps its exact frame count.
TEST(ComposeRender, ClipOptionsAndTransitionsEncode) {
  Media m;
  RenderSpec s;
  s.width = 240;
  s.height = 320;
  s.fps = 25;
  Clip a;
  a.url = m.v1.string();
  a.duration = 1.2;
  a.in = 0.5;
  a.speed = 1.5;
  a.freeze = std::make_pair(0.2, 0.3);
  a.punch = {0.4};
  a.focus_x = 0.2;
  a.audio_mode = "keep";
  a.transition_out = "flash";
  Clip b;
  b.url = m.v1.string();
  b.duration = 1;
  b.fit = "blur";
  b.audio_mode = "duck";
  b.transition_out = "whip_left";
  Clip c;
  c.type = "image";
  c.url = m.img.string();
  c.duration = 0.8;
  c.transition_out = "fade";
  Clip d;
  d.url = m.v2.string();
  d.duration = 1;
  d.speed = 0.5;
  d.transition_out = "wipeleft";
  Clip e;
  e.url = m.v2.string();
  e.duration = 0.6;
  e.transition_out = "whip_right";  // the last clip: no transition
  s.clips = {a, b, c, d, e};
  kavro_render::spec::VoiceSeg v;
  v.url = m.voice.string();
  s.voice = {v};
  s.sfx = {{"叮", 3.5, 9}};
  s.grade = "film";
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // 1.2 + 1 + 0.8 + 1 + 0.6 s at 25 fps.
  EXPECT_EQ(kavro_render::test::probe_frames(r->path.string()), 115);
  EXPECT_EQ(r->duration_ms, 4600u);
  EXPECT_EQ(probe(r->path, "stream=codec_name", "a:0"), "aac\n");

  // Every frame keeps a picture: no transition or grade leaves a flat colour,
  // except the white peak of the flash and the black start of the fade-in,
  // the first frames of clips b and d.
  const auto bounds = s.frame_bounds();
  auto frames = gray_frames(r->path, 30, 40);
  ASSERT_EQ(frames.size(), 115u);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (k != bounds[1] && k != bounds[3]) {
      EXPECT_GT(spread(frames[k]), 2.0) << "frame " << k << " is a flat colour";
    }
  }
  // Through the whip (the blurred tail of clip b, the slide and the blurred
  // head of clip c) each frame stays close to its neighbours.
  const auto whip = s.transition_frames(1, bounds);
  ASSERT_GT(whip, 3u);
  for (auto k = bounds[2] - whip / 3 - 2; k < bounds[2] + whip + 2; ++k)
    EXPECT_LT(mean_diff(frames[k], frames[k + 1]), 60) << "frames " << k << " and " << k + 1;
}

// A film of one clip.
RenderSpec one_clip(const fs::path& file, std::uint32_t w, std::uint32_t h, double secs) {
  RenderSpec s;
  s.width = w;
  s.height = h;
  Clip c;
  c.url = file.string();
  c.duration = secs;
  s.clips = {c};
  return s;
}

TEST(ComposeRender, FirstEncoderFailsSecondRenders) {
  Media m;
  auto s = one_clip(m.v2, 160, 120, 1);
  kavro_render::spec::Music music;
  music.score = kavro_base::json::Value::object({{"genre", "pop"}});
  music.secs = 1;
  s.music = music;
  ::setenv("KAVRO_RENDER_ENCODER", "h264_nvenc", 1);
  LogCapture logs;
  std::atomic<bool> cancel{false};
  std::vector<std::string> stages;
  std::mutex mu;
  auto r = kavro_render::render(s, m.env(), cancel, [&](std::string_view st, float) {
    std::lock_guard lock(mu);
    if (stages.empty() || stages.back() != st) stages.emplace_back(st);
  });
  ::unsetenv("KAVRO_RENDER_ENCODER");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(logs.count_starting("warn 编码失败，换下一个："), 1);
  EXPECT_EQ(logs.count_starting("warn 配乐渲染失败，不配乐"), 1);
  EXPECT_EQ(stages.front(), "合成配乐");
  EXPECT_EQ(kavro_render::test::probe_frames(r->path.string()), 30);
}

// A small film of `clips` colour-bar clips asking for composed music of
// `secs` seconds for the request `score` and `seed`.
RenderSpec music_film(const Media& m, std::size_t clips, double clip_secs,
                      kavro_base::json::Value score, std::uint64_t seed, double secs) {
  RenderSpec s;
  s.width = 160;
  s.height = 120;
  Clip c;
  c.url = m.v2.string();
  c.duration = clip_secs;
  s.clips.assign(clips, c);
  kavro_render::spec::Music music;
  music.score = std::move(score);
  music.seed = seed;
  music.secs = secs;
  s.music = music;
  return s;
}

TEST(ComposeRender, ComposedMusicBecomesTheSoundtrack) {
  Media m;
  const fs::path pack = m.dir.path() / "music";
  fs::create_directories(pack);
  render_test::make_samples(pack);
  render_test::write_text(pack / "manifest.json", render_test::full_manifest());
  const RenderSpec s =
      music_film(m, 1, 2, kavro_base::json::Value::object({{"genre", "pop"}}), 0, 2);
  LogCapture logs;
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(logs.count_starting("info 配乐完成"), 1);
  EXPECT_EQ(logs.count_starting("warn 配乐"), 0);
  EXPECT_EQ(probe(r->path, "stream=codec_name", "a:0"), "aac\n");
}

// The loudness of every whole stretch of `secs` of a film's sound, in dB of
// full scale (decoded by ffmpeg to mono 16-bit samples at 8 kHz).
std::vector<double> loudness_per(const fs::path& film, double secs) {
  const std::string cmd = quote(ffmpeg_path()) + " -v error -nostdin -i " + quote(film.string()) +
                          " -map a:0 -ac 1 -ar 8000 -f s16le -";
  std::vector<double> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::vector<std::int16_t> stretch(static_cast<std::size_t>(std::lround(8000 * secs)));
  while (std::fread(stretch.data(), 2, stretch.size(), f) == stretch.size()) {
    double sum = 0;
    for (auto v : stretch) sum += static_cast<double>(v) * v;
    out.push_back(
        10 * std::log10(sum / static_cast<double>(stretch.size()) / (32768.0 * 32768.0) + 1e-20));
  }
  pclose(f);
  return out;
}

std::vector<double> loudness_per_second(const fs::path& film) {
  return loudness_per(film, 1);
}

// A film asking for composed music as long as itself sounds in every second
// up to the music's closing fade (the last quarter, at most 3 s), with the
// sample pack that the build ships.
TEST(ComposeRender, ComposedMusicSoundsThroughTheFilm) {
  const fs::path pack = fs::path(KAVRO_BINARY_DIR) / "resources" / "music";
  if (!fs::exists(pack / "manifest.json")) GTEST_SKIP() << "no sample pack in " << pack.string();
  Media m;
  fs::create_directory_symlink(pack, m.dir.path() / "music");
  const RenderSpec s =
      music_film(m, 4, 3, kavro_base::json::Value::object({{"style", "lo-fi"}}), 5, 12);
  LogCapture logs;
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(logs.count_starting("info 配乐完成"), 1);
  const auto loudness = loudness_per_second(r->path);
  // The encoder may keep a little less than the last whole second.
  ASSERT_GE(loudness.size(), 11u);
  for (std::size_t k = 0; k < 9; ++k)
    EXPECT_GT(loudness[k], -40.0) << "second " << k << " is silent";
}

TEST(ComposeRender, CancelRemovesJobAndFilm) {
  Media m;
  RenderSpec s;
  s.width = 1280;
  s.height = 720;
  Clip c;
  c.url = m.v1.string();
  c.duration = 60;  // far from done at the encode's first report
  s.clips = {c};
  // Cancelled from the encode's first report that it has got somewhere: the
  // film is then being written, whatever the machine's speed.
  std::atomic<bool> cancel{false};
  bool encoding = false;
  auto r = kavro_render::render(s, m.env(), cancel, [&](std::string_view stage, float f) {
    if (stage == "合成" && f > 0 && f < 1) {
      encoding = true;
      cancel = true;
    }
  });
  ASSERT_TRUE(encoding);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "已取消");
  EXPECT_TRUE(fs::is_empty(m.work));
}

TEST(ComposeRender, HardFailures) {
  Media m;
  auto s = full_spec(m);
  fs::remove(m.fonts / "SourceHanSansCN-Bold.ttc");
  s.captions = {kavro_render::spec::CaptionItem{}};
  s.captions[0].text = "你好";
  s.captions[0].end = 1;
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "字体目录为空：" + m.fonts.string());
  s.captions.clear();
  s.fps = 0;
  r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "帧率不合法：0");
  EXPECT_TRUE(fs::is_empty(m.work));
  s.fps = 30;
  cancel = true;
  r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "已取消");
  EXPECT_TRUE(fs::is_empty(m.work));
}

TEST(ComposeRender, DurationMs) {
  Media m;
  RenderSpec s;
  s.width = 64;
  s.height = 64;
  Clip c;
  c.url = m.v2.string();
  c.duration = 95.0 / 30;
  s.clips = {c};
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->duration_ms, 3166u);
}

// A clip's start in its source reaches ffmpeg as written: a start ffmpeg
// cannot read fails the render with ffmpeg's own words, and nothing crashes
// or is left behind. A start past the source's end is no error to ffmpeg
// (the clip gives no picture and the film would hold only its sound): the
// render fails, naming the clip.
TEST(ComposeRender, ClipStartsFfmpegCannotUse) {
  Media m;
  struct Case {
    const char* name;
    double in;
    std::string says;   // in the error; empty: the render finishes
    std::string later;  // what ffmpeg from version 6 on says instead
  } cases[] = {
      {"infinity", std::numeric_limits<double>::infinity(),
       "Invalid duration specification for ss: inf", "Invalid duration for option ss: inf"},
      {"1e308", 1e308, "Invalid duration specification for ss: 1000000000000000010979",
       "Invalid duration for option ss: 1000000000000000010979"},
      {"past the source's 3 s", 90000, "成片为空: 第 1 段的起点 90000 秒在素材结尾（3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.work);
    RenderSpec s;
    s.width = 64;
    s.height = 64;
    Clip clip;
    clip.url = m.v1.string();
    clip.duration = 1;
    clip.in = c.in;
    clip.audio_mode = "keep";
    s.clips = {clip};
    std::atomic<bool> cancel{false};
    auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
    ASSERT_FALSE(r.ok());
    const auto& text = r.error().chain();
    EXPECT_TRUE(text.find(c.says) != std::string::npos ||
                (!c.later.empty() && text.find(c.later) != std::string::npos))
        << text;
    EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
  }
}

// A film at 30 fps of 1 s of the bars, the clip under test (2 s of `file`
// from `in`, after `transition`) and 1 s of the bars.
RenderSpec between_bars(const Media& m, const fs::path& file, std::optional<double> in,
                        const char* transition, std::uint32_t width, bool sound = false) {
  RenderSpec s;
  s.width = width;
  s.height = 64;
  s.fps = 30;
  Clip a;
  a.url = m.v2.string();
  a.duration = 1;
  a.transition_out = transition;
  Clip b;
  b.url = file.string();
  b.in = in;
  b.duration = 2;
  if (sound) b.audio_mode = "keep";
  Clip d = a;
  d.transition_out.reset();
  s.clips = {a, b, d};
  return s;
}

// Renders into an emptied work folder with a short stall limit: an encode
// that waits for good is ended (and its case fails) rather than holding the
// test.
kavro_base::Result<kavro_render::Outcome> render_briefly(const Media& m, const RenderSpec& s) {
  fs::remove_all(m.work);
  auto env = m.env();
  env.stall_limit = std::chrono::seconds(10);
  std::atomic<bool> cancel{false};
  return kavro_render::render(s, env, cancel, [](std::string_view, float) {});
}

// A clip inside a longer film, judged at its start against the end of its
// source's picture. One whose source runs dry before the clip ends shows
// its last frame for the rest of its span, also when it starts inside that
// last frame; one read from a stream whose only key frame is its first (a
// seek into it gives no frame) shows every frame from its start; so the
// film keeps every frame. One that starts at or after the picture's end
// (also while the source's sound goes on) fails before the encode, naming
// the clip, with a cut as with a dissolve, which would otherwise wait for
// the clip's first frame for good.
TEST(ComposeRender, ClipRunningDryInsideAFilm) {
  Media m;
  // Every frame of these 3 s sources is one flat grey, a step lighter than
  // the one before.
  const fs::path ramp = m.dir.path() / "ramp.mp4";
  const fs::path one_key = m.dir.path() / "ramp-one-key-frame.ts";
  const fs::path longer_sound = m.dir.path() / "ramp-longer-sound.mp4";
  const std::vector<std::string> grey_ramp{"-f",  "lavfi", "-i", "color=c=black:s=96x64:r=30:d=3",
                                           "-vf", "geq=lum='20+2*N':cb=128:cr=128"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(run_ffmpeg(with(grey_ramp, {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
                                        ramp.string()})),
            0);
  ASSERT_EQ(run_ffmpeg(with(grey_ramp, {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
                                        "-g", "100000", "-sc_threshold", "0", "-f", "mpegts",
                                        one_key.string()})),
            0);
  ASSERT_EQ(run_ffmpeg({"-i", ramp.string(), "-f", "lavfi", "-i", "sine=d=3.6", "-c:v", "copy",
                        "-c:a", "aac", longer_sound.string()}),
            0);
  // The level of each source frame, read the way the film's are.
  auto level = [](const std::vector<std::uint8_t>& f) {
    double sum = 0;
    for (auto v : f) sum += v;
    return sum / static_cast<double>(f.size());
  };
  std::vector<double> source;
  for (const auto& f : gray_frames(ramp, 12, 8)) source.push_back(level(f));
  ASSERT_EQ(source.size(), 90u);
  const std::string after_three = "秒在素材结尾（3 秒）或之后，没有画面";
  struct Case {
    const char* name;
    fs::path file;
    double in;
    const char* transition;
    std::string says;       // the whole error; empty: the film is made
    std::size_t first = 0;  // the source frame that clip 2 shows first
  } cases[] = {
      {"1 s left for a 2 s clip", ramp, 2, "cut", "", 60},
      {"a start inside the last frame, cut", ramp, 2.98, "cut", "", 89},
      {"a start inside the last frame, dissolve", ramp, 2.98, "dissolve", "", 89},
      {"a stream with one key frame, dissolve", one_key, 0.5, "dissolve", "", 15},
      {"a start at the picture's end", ramp, 3, "cut", "成片为空: 第 2 段的起点 3 " + after_three},
      {"after the picture, the sound goes on, cut", longer_sound, 3.2, "cut",
       "成片为空: 第 2 段的起点 3.2 " + after_three},
      {"after the picture, the sound goes on, dissolve", longer_sound, 3.2, "dissolve",
       "成片为空: 第 2 段的起点 3.2 " + after_three},
      {"far past the end, cut", ramp, 90000, "cut", "成片为空: 第 2 段的起点 90000 " + after_three},
      {"far past the end, dissolve", ramp, 90000, "dissolve",
       "成片为空: 第 2 段的起点 90000 " + after_three},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = between_bars(m, c.file, c.in, c.transition, 96);
    auto r = render_briefly(m, s);
    if (!c.says.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), c.says);
      EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto frames = gray_frames(r->path, 12, 8);
    ASSERT_EQ(frames.size(), 120u);
    // Clip 2 spans frames 30 to 89, the dissolve's frames into it first:
    // after them, each shows its source frame, the last one held once the
    // source has run dry.
    const auto blend = s.transition_frames(0, s.frame_bounds());
    for (std::size_t j = blend; j < 60; ++j) {
      const std::size_t shown = std::min<std::size_t>(c.first + j, 89);
      EXPECT_NEAR(level(frames[30 + j]), source[shown], 1.0)
          << "frame " << 30 + j << " should show source frame " << shown;
    }
    // The clips around it are the bars.
    EXPECT_GT(spread(frames[10]), 20);
    EXPECT_GT(spread(frames[100]), 20);
  }
}

// A clip whose source has no picture (a sound file; one with a cover
// picture is no picture either) is refused before the encode starts,
// naming the clip, with or without a start, after a cut and behind
// transitions (which would otherwise wait for its first frame for good).
TEST(ComposeRender, ClipWithoutPictureIsRefusedBeforeTheEncode) {
  Media m;
  const fs::path m4a = m.dir.path() / "sound.m4a";
  const fs::path mp3 = m.dir.path() / "cover.mp3";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac", m4a.string()}), 0);
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-i", m.img.string(), "-map", "0:a",
                        "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v",
                        "attached_pic", "-id3v2_version", "3", mp3.string()}),
            0);
  struct Case {
    const char* name;
    fs::path file;
    std::optional<double> in;
    const char* transition;  // into the clip
    bool sound;              // the clip keeps its sound
  } cases[] = {
      {"AAC, cut", m4a, std::nullopt, "cut", false},
      {"AAC with a start, dissolve", m4a, 0.5, "dissolve", true},
      {"AAC with its sound kept, fade", m4a, std::nullopt, "fade", true},
      {"a cover picture, dissolve", mp3, std::nullopt, "dissolve", false},
      {"a cover picture with a start, cut", mp3, 0.5, "cut", true},
      {"a cover picture, whip", mp3, std::nullopt, "whip_left", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto r = render_briefly(m, between_bars(m, c.file, c.in, c.transition, 64, c.sound));
    EXPECT_EQ(log.count_starting("info ffmpeg 开始"), 0) << "an encode was started";
    EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
    EXPECT_FALSE(r.ok()) << "the film was made";
    if (r.ok()) continue;
    EXPECT_EQ(r.error().chain(), "成片为空: 第 2 段素材没有画面");
  }
}

// A single picture (PNG, WebP, BMP or JPEG) used as a plain clip is a
// source of one frame of 0.04 s: without a start it is held for the clip's
// span; a start at 0.5 s lies past it and is refused before the encode,
// naming the clip, with a cut as behind every kind of transition (which
// would otherwise wait for the clip's first frame for good).
TEST(ComposeRender, StillPictureWithAStartIsJudgedBeforeTheEncode) {
  Media m;
  std::vector<fs::path> pictures;
  for (const char* ext : {"png", "webp", "bmp", "jpg"}) {
    pictures.push_back(m.dir.path() / (std::string("still.") + ext));
    ASSERT_EQ(run_ffmpeg({"-i", m.img.string(), pictures.back().string()}), 0) << ext;
  }
  for (const auto& picture : pictures) {
    for (const char* transition : {"cut", "dissolve", "fade", "whip_left"}) {
      SCOPED_TRACE(picture.extension().string() + " after " + transition);
      LogCapture log;
      auto r = render_briefly(m, between_bars(m, picture, 0.5, transition, 64));
      EXPECT_EQ(log.count_starting("info ffmpeg 开始"), 0) << "an encode was started";
      EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
      EXPECT_FALSE(r.ok()) << "the film was made";
      if (r.ok()) continue;
      EXPECT_EQ(r.error().chain(),
                "成片为空: 第 2 段的起点 0.5 秒在素材结尾（0.04 秒）或之后，没有画面");
    }
    // Without a start, the picture fills the clip's span.
    SCOPED_TRACE(picture.extension().string() + " without a start");
    auto r = render_briefly(m, between_bars(m, picture, std::nullopt, "cut", 64));
    EXPECT_TRUE(r.ok()) << r.error().chain();
    if (!r.ok()) continue;
    const auto frames = gray_frames(r->path, 16, 16);
    ASSERT_EQ(frames.size(), 120u);
    for (std::size_t j = 30; j < 90; ++j) {
      EXPECT_LT(mean_diff(frames[j], frames[30]), 1.0) << "frame " << j;
      EXPECT_GT(mean_diff(frames[j], frames[10]), 10.0) << "frame " << j << " shows the bars";
    }
  }
}

// A 64x64 film at 30 fps of a clip of 1 s from each file, in turn.
RenderSpec one_second_clips(std::initializer_list<fs::path> files) {
  RenderSpec s;
  s.width = 64;
  s.height = 64;
  s.fps = 30;
  for (const auto& file : files) {
    Clip clip;
    clip.url = file.string();
    clip.duration = 1;
    s.clips.push_back(clip);
  }
  return s;
}

// Renders `s` as `render_briefly` does, expecting it refused with `says`
// before any encode started, and nothing left behind.
void refused_before_the_encode(const Media& m, const RenderSpec& s, const std::string& says) {
  LogCapture log;
  auto r = render_briefly(m, s);
  EXPECT_EQ(log.count_starting("info ffmpeg 开始"), 0) << "an encode was started";
  EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
  ASSERT_FALSE(r.ok()) << "the film was made";
  EXPECT_EQ(r.error().chain(), says);
}

// Clip files ffmpeg cannot open (a text file named .mp4, an MP4 cut short
// so that its index is lost) are refused before the encode with one text
// that names every such clip and what is wrong with its file.
TEST(ComposeRender, UnreadableClipFilesAreNamedBeforeTheEncode) {
  Media m;
  const fs::path text = m.dir.path() / "notes.mp4";
  const fs::path cut = m.dir.path() / "cut-short.mp4";
  std::ofstream(text) << "not a film\n";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=2", "-c:v", "libx264",
                        "-preset", "ultrafast", cut.string()}),
            0);
  // An MP4 written in one pass keeps its index at its end.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  struct Case {
    const char* name;
    fs::path second, fourth;
    std::optional<double> fourth_in;
    const char* transition;  // between the clips
    std::string says;
  } cases[] = {
      {"a text file and a cut MP4", text, cut, std::nullopt, "cut",
       "第 2、4 段素材无法读取：第 2 段不是音视频文件；第 4 段文件不完整（没有索引）"},
      {"the cut MP4 with a start, dissolves", text, cut, 0.5, "dissolve",
       "第 2、4 段素材无法读取：第 2 段不是音视频文件；第 4 段文件不完整（没有索引）"},
      {"one file twice", text, text, std::nullopt, "fade", "第 2、4 段素材无法读取：不是音视频文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSpec s;
    s.width = 64;
    s.height = 64;
    s.fps = 30;
    for (const auto& file : {m.v1, c.second, m.v2, c.fourth, m.v1}) {
      Clip clip;
      clip.url = file.string();
      clip.duration = 1;
      clip.transition_out = c.transition;
      s.clips.push_back(clip);
    }
    s.clips[3].in = c.fourth_in;
    s.clips.back().transition_out.reset();
    refused_before_the_encode(m, s, c.says);
  }
}

// Narration files that ffmpeg cannot open (a text file named .wav, a file
// that is not there) are refused before the encode as clips are, naming
// every segment that plays one, by its place in the film's narration list,
// and what is wrong with its file; unreadable clips are named first. So is
// a file without any sound (a film of a picture alone), which the mix
// cannot use; a file of silence is sound and makes its film. A segment that
// starts after the film's end is not heard, and its file is not judged.
TEST(ComposeRender, UnreadableNarrationIsNamedBeforeTheEncode) {
  Media m;
  const fs::path text = m.dir.path() / "notes.wav";
  const fs::path gone = m.dir.path() / "gone.mp3";
  const fs::path text_clip = m.dir.path() / "notes.mp4";
  const fs::path silent = m.dir.path() / "silent.wav";
  std::ofstream(text) << "not a recording\n";
  std::ofstream(text_clip) << "not a film\n";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000", "-t", "2", silent.string()}), 0);
  struct Case {
    const char* name;
    std::vector<fs::path> voice;  // one segment each, 0.2 s apart
    fs::path second_clip;
    std::string says;  // empty: the film is made
  } cases[] = {
      {"a text file named .wav", {m.voice, text}, m.v2, "第 2 段旁白无法读取：不是音视频文件"},
      {"one file in two segments, and a missing one", {text, m.voice, gone, text}, m.v2,
       "第 1、3、4 段旁白无法读取：第 1、4 段不是音视频文件；第 3 段文件不存在"},
      {"beside an unreadable clip", {m.voice, text}, text_clip,
       "第 2 段素材无法读取：不是音视频文件；第 2 段旁白无法读取：不是音视频文件"},
      {"a film without sound, beside a silent file and an unreadable one",
       {silent, m.v2, text, m.v2}, m.v2,
       "第 3 段旁白无法读取：不是音视频文件；第 2、4 段旁白没有声音"},
      {"a silent file, and a text file after the film's end", {silent, text}, m.v2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = one_second_clips({m.v1, c.second_clip});
    for (const auto& file : c.voice) {
      kavro_render::spec::VoiceSeg v;
      v.url = file.string();
      v.start = 0.2 * static_cast<double>(s.voice.size());
      s.voice.push_back(v);
    }
    if (!c.says.empty()) {
      refused_before_the_encode(m, s, c.says);
      continue;
    }
    s.voice.back().start = 2.5;
    auto r = render_briefly(m, s);
    EXPECT_TRUE(r.ok()) << r.error().chain();
  }
}

// Plain clips, one with its sound and one with a start; narration; a sound
// effect; and, with `track`, a supplied track: every check of the sources
// meets the render's ffmpeg.
RenderSpec every_source_checked(const Media& m, bool track) {
  auto s = one_second_clips({m.v1, m.v2});
  s.clips[0].audio_mode = "keep";
  s.clips[1].in = 0.5;
  kavro_render::spec::VoiceSeg v;
  v.url = m.voice.string();
  s.voice = {v};
  s.sfx = {{"叮", 0.5, 0.8}};
  if (track) {
    kavro_render::spec::Bgm bgm;
    bgm.url = m.bgm.string();
    s.bgm = bgm;
  }
  return s;
}

// An ffmpeg that cannot be started fails the render saying so, and why, in
// the words of the encode's own start failure, whichever check meets it
// first: never as a clip, the narration or the track that could not be
// read.
TEST(ComposeRender, FfmpegThatCannotStartIsNamed) {
  Media m;
  const fs::path folder = m.dir.path() / "ffmpeg-folder";
  const fs::path not_runnable = m.dir.path() / "ffmpeg-not-runnable";
  fs::create_directories(folder);
  std::ofstream(not_runnable) << "#!/bin/sh\nexec " << quote(ffmpeg_path()) << " \"$@\"\n";
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::string program;
    const char* why;
  } cases[] = {
      {"a path that is not there", (m.dir.path() / "nowhere" / "ffmpeg").string(), "找不到程序"},
      {"a folder", folder.string(), "是文件夹"},
      {"a file without permission to run", not_runnable.string(), "没有执行权限"},
      {"a name not on PATH", "kavro-ffmpeg-not-installed", "找不到程序"},
  };
  for (const bool track : {false, true}) {
    const auto s = every_source_checked(m, track);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (track ? ", with a track" : ""));
      fs::remove_all(m.work);
      auto env = m.env();
      env.ffmpeg = c.program;
      std::atomic<bool> cancel{false};
      auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), "启动 ffmpeg 失败：" + c.program + ": " + c.why);
      EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
    }
  }
}

// An ffmpeg that starts but does not run (its loader misses a library, it
// fails without a word, the interpreter of its script is not there) fails
// the render saying so, in its own words, whichever part meets it first:
// the checks of the clips, the narration, the track and the sound effects;
// a picture's motion; the encode of a film of a still picture. Never as a
// file that could not be read.
TEST(ComposeRender, FfmpegThatDoesNotRunIsNamed) {
  Media m;
  const auto with_checks = every_source_checked(m, false);
  const auto with_track = every_source_checked(m, true);
  auto moving_picture = one_second_clips({m.img});
  moving_picture.clips[0].type = "image";
  moving_picture.clips[0].motion = "push_in";
  auto still_picture = moving_picture;
  still_picture.clips[0].motion = "none";
  const struct {
    const char* name;
    const RenderSpec& spec;
  } films[] = {
      {"clips, narration and a sound effect", with_checks},
      {"and a track", with_track},
      {"a moving picture", moving_picture},
      {"a still picture", still_picture},
  };
  for (const auto& c : kavro_render::test::broken_ffmpegs(m.dir.path())) {
    for (const auto& film : films) {
      SCOPED_TRACE(std::string(c.name) + ", " + film.name);
      fs::remove_all(m.work);
      auto env = m.env();
      env.ffmpeg = c.program;
      std::atomic<bool> cancel{false};
      auto r = kavro_render::render(film.spec, env, cancel, [](std::string_view, float) {});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), c.says);
      EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
    }
  }
}

// A source ffmpeg could not read for the system's sake (a disk or network
// folder gone, too many open files, too little memory, a network file
// handle gone stale) is named before the encode as any unreadable file is,
// but with what went wrong, never as a damaged file. ffmpeg says these as
// it says a file that is not there, with the system's words in place of
// "No such file or directory": a stand-in runs the real ffmpeg and puts the
// words of each case in for a file named after it.
TEST(ComposeRender, ReadErrorsOfTheSystemAreNotBlamedOnTheFiles) {
  Media m;
  const struct {
    const char* file;
    const char* says;  // the system's words
  } errors[] = {
      {"disk-gone.mp4", "Input/output error"},  {"open-files.mp4", "Too many open files"},
      {"memory.mp4", "Cannot allocate memory"}, {"stale.mp4", "Stale file handle"},
      {"disk-gone.wav", "Input/output error"},
  };
  // ffmpeg 5 says "{path}: {why}"; later versions "Error opening input:
  // {why}", the path on the next line, and "{why}" once more in a summary.
  // The whole of what ffmpeg says is edited at once (sed -z).
  std::string edits;
  constexpr std::string_view GONE = "No such file or directory";
  for (const auto& e : errors)
    edits += fmt::format(
        " -e 's|/{0}: {1}\\n|/{0}: {2}\\n|g'"
        " -e 's|Error opening input: {1}\\(\\nError opening input file [^\\n]*/{0}\\.\\n"
        "Error opening input files: \\){1}|Error opening input: {2}\\1{2}|g'",
        e.file, GONE, e.says);
  const auto ffmpeg = kavro_render::test::write_program(
      m.dir.path() / "ffmpeg-with-read-errors",
      "#!/bin/bash\nset -o pipefail\n{ " + quote(ffmpeg_path()) +
          " \"$@\" 2>&1 1>&3 3>&- | sed -z" + edits + " >&2; } 3>&1\n");
  auto file = [&](int k) { return m.dir.path() / errors[k].file; };
  struct Case {
    const char* name;
    std::vector<fs::path> clips;
    std::vector<fs::path> voice;
    std::string says;
  } cases[] = {
      {"a disk gone",
       {m.v1, file(0), m.v2},
       {m.voice},
       "第 2 段素材无法读取：读取出错（磁盘或网络连接断开？）"},
      {"each error once",
       {file(0), m.v1, file(1), file(2), file(3)},
       {m.voice},
       "第 1、3、4、5 段素材无法读取：第 1 段读取出错（磁盘或网络连接断开？）；"
       "第 3 段打开的文件过多；第 4 段内存不足；第 5 段文件句柄已失效（网络文件夹断开？）"},
      {"narration on a disk gone",
       {m.v1, m.v2},
       {m.voice, file(4)},
       "第 2 段旁白无法读取：读取出错（磁盘或网络连接断开？）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = one_second_clips({});
    for (const auto& clip : c.clips) s.clips.push_back(one_second_clips({clip}).clips.front());
    for (const auto& voice : c.voice) {
      kavro_render::spec::VoiceSeg v;
      v.url = voice.string();
      v.start = 0.2 * static_cast<double>(s.voice.size());
      s.voice.push_back(v);
    }
    LogCapture log;
    fs::remove_all(m.work);
    auto env = m.env();
    env.ffmpeg = ffmpeg;
    std::atomic<bool> cancel{false};
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    EXPECT_EQ(log.count_starting("info ffmpeg 开始"), 0) << "an encode was started";
    ASSERT_FALSE(r.ok()) << "the film was made";
    EXPECT_EQ(r.error().chain(), c.says);
    EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
  }
}

// The mean of a grey frame's pixels.
double mean_level(const std::vector<std::uint8_t>& f) {
  double sum = 0;
  for (auto v : f) sum += v;
  return sum / static_cast<double>(f.size());
}

// The grey a source's level shows in the film's frames (read as full range
// grey).
double film_grey(double y) {
  return (y - 16) * 255 / 219;
}

// The output options that keep each frame's own time, to the millisecond,
// for a recording with a variable frame rate: a frame rate of 1000 with
// ffmpeg 5.x; ffmpeg 7 refuses a rate with a variable frame rate and takes
// the encoder's time base instead.
std::vector<std::string> millisecond_times() {
  static const std::vector<std::string> options = [] {
    const std::vector<std::string> rate{"-fps_mode", "vfr", "-r", "1000"};
    std::vector<std::string> a{"-f", "lavfi", "-i", "color=s=16x16:r=1:d=1"};
    a.insert(a.end(), rate.begin(), rate.end());
    a.insert(a.end(), {"-f", "null", "-"});
    if (run_ffmpeg(a) == 0) return rate;
    return std::vector<std::string>{"-fps_mode", "vfr", "-enc_time_base", "1/1000"};
  }();
  return options;
}

// The arguments `a` with `millisecond_times` put before the last one (the
// output file).
std::vector<std::string> timed_to_the_millisecond(std::vector<std::string> a) {
  const auto t = millisecond_times();
  a.insert(a.end() - 1, t.begin(), t.end());
  return a;
}

// A recording that states no frame lengths (a VP8 WebM with a variable
// frame rate, as a browser's recorder writes it) has a last frame like any
// other: a start inside it shows that frame, held, as with an MP4; a start
// past it is refused. One whose frames lie further apart than the second
// read past a start has not ended there: the clip opens on the frame shown
// at its start and goes on with the next ones at their own times.
TEST(ComposeRender, StartsInARecordingWithoutFrameLengths) {
  Media m;
  // 90 flat grey frames, a step lighter each, 30 to 40 ms apart.
  const fs::path vfr = m.dir.path() / "recorded.webm";
  // 6 flat grey frames 1.5 s apart, each 30 lighter than the one before.
  const fs::path sparse = m.dir.path() / "sparse.webm";
  ASSERT_EQ(run_ffmpeg(timed_to_the_millisecond({"-f", "lavfi", "-i",
                                                 "color=c=black:s=96x64:r=30:d=3", "-vf",
                                                 "geq=lum='20+2*N':cb=128:cr=128,settb=1/1000,"
                                                 "setpts='(N*33+mod(N*N*7,23))/1000/TB'",
                                                 "-c:v", "libvpx", "-b:v", "1M", vfr.string()})),
            0);
  ASSERT_EQ(run_ffmpeg(timed_to_the_millisecond(
                {"-f", "lavfi", "-i", "color=c=black:s=96x64:r=1:d=6", "-vf",
                 "geq=lum='40+30*N':cb=128:cr=128,settb=1/1000,setpts=N*1.5/TB", "-c:v", "libvpx",
                 "-b:v", "1M", sparse.string()})),
            0);
  // The packets state no lengths (or a thousandth of a second).
  const auto lengths = capture("ffprobe -v error -select_streams v:0 -show_entries "
                               "packet=duration_time -of csv=p=0 " +
                               quote(sparse.string()));
  EXPECT_EQ(lengths.find("1.5"), std::string::npos) << lengths;
  struct Case {
    const char* name;
    fs::path file;
    double in;
    std::string says;  // the whole error; empty: the film is made
    // The source levels clip 2's 60 frames show: `first` for `until`
    // frames, then `then` for the rest.
    double first = 0;
    std::size_t until = 60;
    double then = 0;
  } cases[] = {
      {"inside the last frame", vfr, 2.97, "", 20 + 2 * 89},
      {"inside the last of frames 1.5 s apart", sparse, 8, "", 190},
      // The frame at 3 s shows from the start; the next, at 4.5 s, comes
      // 1.3 s (39 frames) into the clip, as in the source.
      {"frames further apart than the read", sparse, 3.2, "", 100, 39, 130},
      {"past the last of frames 1.5 s apart", sparse, 9.2,
       "成片为空: 第 2 段的起点 9.2 秒在素材结尾（9 秒）或之后，没有画面"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_briefly(m, between_bars(m, c.file, c.in, "cut", 96));
    if (!c.says.empty()) {
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_EQ(r.error().chain(), c.says);
      }
      continue;
    }
    EXPECT_TRUE(r.ok()) << r.error().chain();
    if (!r.ok()) continue;
    const auto frames = gray_frames(r->path, 12, 8);
    EXPECT_EQ(frames.size(), 120u);
    if (frames.size() != 120u) continue;
    for (std::size_t j = 0; j < 60; ++j) {
      const double want = film_grey(j < c.until ? c.first : c.then);
      EXPECT_NEAR(mean_level(frames[30 + j]), want, 4.0) << "frame " << 30 + j;
    }
    EXPECT_GT(spread(frames[10]), 20);
    EXPECT_GT(spread(frames[100]), 20);
  }
}

// A screen recording writes a frame only when the screen changes. A clip
// that starts between two frames far apart plays as the source does from
// its start: the frame on screen at the start shows until the next frame's
// own time, and the sound kept with it stays in step with the picture. A
// start in a gap longer than the second the check pass reads past it (and
// later than the frame before it could last, judged by the gaps before it)
// is read on until the next frame, and the clip goes on to it.
TEST(ComposeRender, ClipOfASparseRecordingPlaysAsTheSourceFromItsStart) {
  Media m;
  // Flat greys 40, 80, 120, 160 and 200 at 0, 1, 2.5, 6 and 8 s, stating no
  // frame lengths, and a tone that sounds from 2.5 s to 6 s, while the third
  // frame is on screen. The frames come from a source of 1000 frames a
  // second: a Matroska muxer that writes every frame's length (ffmpeg 9.0's)
  // writes a thousandth of a second, which says no more than none.
  const fs::path rec = m.dir.path() / "screen.mkv";
  const std::string tone = "aevalsrc='0.5*between(t,2.5,6)*sin(2*PI*1000*t)':s=48000:d=8";
  const std::string greys =
      "geq=lum='40+40*N':cb=128:cr=128,settb=1/1000,"
      "setpts='if(eq(N,0),0,if(eq(N,1),1,if(eq(N,2),2.5,if(eq(N,3),6,8))))/TB'";
  ASSERT_EQ(run_ffmpeg(timed_to_the_millisecond(
                {"-f", "lavfi", "-i", "color=c=black:s=96x64:r=1000:d=0.005", "-f", "lavfi", "-i",
                 tone, "-vf", greys, "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a",
                 "pcm_s16le", rec.string()})),
            0);
  auto packets = capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,duration "
                         "-of csv=p=0 " +
                         quote(rec.string()));
  for (std::size_t at = packets.find(",1\n"); at != std::string::npos; at = packets.find(",1\n"))
    packets.replace(at, 3, ",N/A\n");
  EXPECT_EQ(packets, "0.000000,N/A\n1.000000,N/A\n2.500000,N/A\n6.000000,N/A\n8.000000,N/A\n");
  struct Case {
    const char* name;
    double in;
    double first, then;  // the source levels clip 2 shows, before and after
    std::size_t change;  // the clip's frame that shows the next source frame
    bool tone_after;     // the tone starts at the change (else it stops)
    double speed = 1;
  } cases[] = {
      // 2.5 s - 1.7 s = 0.8 s into the clip.
      {"between frames 1.5 s apart", 1.7, 80, 120, 24, true},
      // The same 0.8 s of the source in 0.4 s.
      {"between frames 1.5 s apart, at twice the speed", 1.7, 80, 120, 12, true, 2},
      // 6 s - 4.2 s = 1.8 s into the clip.
      {"in a gap longer than the read", 4.2, 120, 160, 54, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = between_bars(m, rec, c.in, "cut", 96, true);
    s.clips[1].speed = c.speed;
    auto r = render_briefly(m, s);
    EXPECT_TRUE(r.ok()) << r.error().chain();
    if (!r.ok()) continue;
    // Clip 2 spans the film's frames 30 to 89.
    const auto frames = gray_frames(r->path, 12, 8);
    EXPECT_EQ(frames.size(), 120u);
    if (frames.size() != 120u) continue;
    for (std::size_t j = 0; j < 60; ++j)
      EXPECT_NEAR(mean_level(frames[30 + j]), film_grey(j < c.change ? c.first : c.then), 4.0)
          << "frame " << 30 + j;
    // The sound, 10 ms at a time: the tone sounds exactly while the frame
    // at 2.5 s is on screen, so it starts or stops, within a frame, where
    // the film's picture changes.
    std::size_t shown = 60;
    for (std::size_t j = 0; j < 60 && shown == 60; ++j) {
      const double y = mean_level(frames[30 + j]);
      if (std::abs(y - film_grey(c.then)) < std::abs(y - film_grey(c.first))) shown = j;
    }
    const double change = (30.0 + static_cast<double>(shown)) / 30;
    const auto loud = loudness_per(r->path, 0.01);
    EXPECT_GE(loud.size(), 380u);
    for (std::size_t k = 105; k < 285 && k < loud.size(); ++k) {
      const double at = static_cast<double>(k) / 100;
      if (std::abs(at - change) < 0.04) continue;
      if ((at > change) == c.tone_after)
        EXPECT_GT(loud[k], -30) << "no tone at " << at << " s";
      else
        EXPECT_LT(loud[k], -60) << "a tone at " << at << " s";
    }
  }
}

// A source's picture at 30 fps, `secs` long: grey 40, then 200 from the
// frame that starts at `change` s of the picture's own time.
std::string changing_picture(double change, double secs = 4) {
  return fmt::format(
      "color=c=black:s=96x64:r=30:d={},geq=lum='if(lt(N,{}),40,200)':cb=128:cr=128", secs,
      std::lround(change * 30));
}

// Encodes the inputs' picture nearly losslessly (a lossless picture has no
// B-frames), with up to `bframes` B-frames.
int encode_nearly_losslessly(std::vector<std::string> a, const char* bframes,
                             const fs::path& out) {
  a.insert(a.end(),
           {"-c:v", "libx264", "-preset", "veryfast", "-qp", "1", "-bf", bframes, out.string()});
  return run_ffmpeg(a);
}

// How a source used by `expect_in_step` sounds and shows its change.
struct InStep {
  bool early_tone = false;  // it sounds its tone from 0.3 s to 0.7 s
  double sound_from = 0;    // its sound's first time (silent before)
  // Frames by which its change may show later than 2.5 s: a source whose
  // clock starts a little before its frames (an AAC sound's priming) or
  // whose muxer set its picture a frame late.
  std::size_t slack = 0;
  // Seconds of the source before all this (the times above count from
  // there).
  double lead = 0;
};

// A clip of `file` from `in` at `speed`, 3 s of the film from 1 s (frames 30
// to 119 at 30 fps) behind `transition`, its own sound kept. In the source a
// tone starts with a picture change at 2.5 s (and sounds from 0.3 s to 0.7 s
// where `early_tone`, once its sound has begun): the film shows the change
// at the source's time from the clip's start, and sounds the tone where the
// film's picture changes, within a frame (two at twice the speed; and the
// 10 ms the sound is measured by).
void expect_in_step(const Media& m, const fs::path& file, std::optional<double> in,
                    InStep source, const char* transition = "cut", double speed = 1) {
  const bool early_tone = source.early_tone;
  const auto slack = source.slack;
  auto s = between_bars(m, file, in, transition, 96, true);
  s.clips[1].duration = 3;
  s.clips[1].speed = speed;
  auto r = render_briefly(m, s);
  EXPECT_TRUE(r.ok()) << r.error().chain();
  if (!r.ok()) return;
  const double from = in.value_or(0) - source.lead, v = speed;
  // The clip's frame that shows the change at the source's time; frames
  // within the slack of it (or of a time between two frames) may show
  // either grey.
  const double change_at = (2.5 - from) / v * 30;
  const auto change = static_cast<std::size_t>(std::lround(change_at));
  const double loose = std::max<double>(slack, std::abs(change_at - change) > 1e-6 ? 1 : 0);
  const auto blend = s.transition_frames(0, s.frame_bounds());
  const auto frames = gray_frames(r->path, 12, 8);
  EXPECT_EQ(frames.size(), 150u);
  if (frames.size() != 150u) return;
  std::size_t shown = 90;
  for (std::size_t j = 0; j < 90; ++j) {
    const double y = mean_level(frames[30 + j]);
    if (shown == 90 && j >= blend && y > film_grey(120)) shown = j;
    if (j < blend || (loose > 0 && std::abs(static_cast<double>(j) - change_at) <= loose))
      continue;
    EXPECT_NEAR(y, film_grey(static_cast<double>(j) < change_at ? 40 : 200), 4.0)
        << "frame " << 30 + j;
  }
  EXPECT_NEAR(static_cast<double>(shown), change_at, loose + 1e-6);
  // The sound, 10 ms at a time: the tone starts where the picture changes
  // (and sounds early where the source's does).
  const auto loud = loudness_per(r->path, 0.01);
  EXPECT_GE(loud.size(), 490u);
  std::size_t onset = 300;
  for (std::size_t k = 0; k < 300 && k + 100 < loud.size(); ++k) {
    const double t = static_cast<double>(k) / 100;  // into the clip
    const double at = from + t * v;                 // in the source
    if (onset == 300 && at > 1.0 && loud[k + 100] > -30) onset = k;
    const bool early = early_tone && at > std::max(0.3, source.sound_from) && at < 0.7;
    auto near = [&](double x) { return std::abs(at - x) < 0.04 * v; };
    const bool edge = near(0.3) || near(0.7) || near(2.5) || near(source.sound_from) ||
                      t < 0.04 || t > 2.96;
    if (edge) continue;
    if (early || at > 2.5)
      EXPECT_GT(loud[k + 100], -30) << "no tone at " << t << " s into the clip";
    else
      EXPECT_LT(loud[k + 100], -60) << "a tone at " << t << " s into the clip";
  }
  EXPECT_NEAR(static_cast<double>(onset) / 100, static_cast<double>(shown) / 30,
              (v > 1 ? 2.0 : 1.0) / 30 + (slack > 0 ? 0.01 : 0));
}

// A clip's picture and its own sound keep their source's one clock, counted
// from the clip's start: a picture that begins after the sound (a Matroska
// recording, an MP4 whose edit list delays its picture, a fragmented MP4
// whose picture waits out its reordering delay) begins that much into the
// clip, its first frame held until then, and a sound that begins after the
// picture, or leaves a gap in its times, is silent there. A start before
// the first picture plays from the start, sound included. In every source
// a tone starts with a picture change at 2.5 s (and sounds from 0.3 s to
// 0.7 s, where there is sound): the film shows the change, and sounds the
// tone, at the source's time from the clip's start.
TEST(ComposeRender, ClipPictureAndSoundKeepTheSourcesClock) {
  Media m;
  const fs::path dir = m.dir.path();
  const std::string tone = "0.5*(between(t,0.3,0.7)+gte(t,2.5))*sin(2*PI*1000*t)";
  const std::string sound = "aevalsrc='" + tone + "':s=48000:d=4";
  const auto picture = [](double change) { return changing_picture(change); };
  const auto make = encode_nearly_losslessly;
  // The picture from 1 s, the sound from 0.
  const fs::path mkv = dir / "late-picture.mkv";
  ASSERT_EQ(make({"-itsoffset", "1", "-f", "lavfi", "-i", picture(1.5), "-f", "lavfi", "-i",
                  sound, "-c:a", "pcm_s16le"},
                 "0", mkv),
            0);
  // The same in an MP4, whose edit list holds the picture back 1 s.
  const fs::path edited = dir / "late-picture.mp4";
  ASSERT_EQ(run_ffmpeg({"-i", mkv.string(), "-c:v", "copy", "-c:a", "aac", edited.string()}), 0);
  // Fragmented, with B-frames and without edit lists: the picture's first
  // time is its reordering delay, two frames.
  const fs::path fragmented = dir / "fragmented.mp4";
  ASSERT_EQ(make({"-f", "lavfi", "-i", picture(2.5 - 2.0 / 30), "-f", "lavfi", "-i", sound,
                  "-c:a", "alac", "-movflags", "frag_keyframe+empty_moov"},
                 "2", fragmented),
            0);
  // The sound from 0.5 s (silent before 2.5 s: it starts after the early
  // tone), the picture from 0.
  const fs::path late_sound = dir / "late-sound.mkv";
  ASSERT_EQ(make({"-f", "lavfi", "-i", picture(2.5), "-itsoffset", "0.5", "-f", "lavfi", "-i",
                  "aevalsrc='0.5*gte(t,2)*sin(2*PI*1000*t)':s=48000:d=3.5", "-c:a", "pcm_s16le"},
                 "0", late_sound),
            0);
  // Sound whose times jump 0.5 s ahead at 1 s: its tone is written 0.5 s
  // before the time it states, 2.5 s.
  const fs::path gap = dir / "sound-gap.mkv";
  ASSERT_EQ(make({"-f", "lavfi", "-i", picture(2.5), "-f", "lavfi", "-i",
                  "aevalsrc='0.5*gte(t,2)*sin(2*PI*1000*t)':s=48000:d=3.5:n=480,"
                  "asetpts='PTS+gte(T,1)*0.5/TB'",
                  "-c:a", "pcm_s16le"},
                 "0", gap),
            0);
  // Each stream's first time, as the sources state them.
  auto starts = [](const fs::path& f) {
    return capture("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 " +
                   quote(f.string()));
  };
  EXPECT_EQ(starts(mkv), "video,1.000000\naudio,0.000000\n");
  EXPECT_EQ(starts(edited), "video,1.000000\naudio,0.000000\n");
  EXPECT_EQ(starts(fragmented), "video,0.066667\naudio,0.000000\n");
  EXPECT_EQ(starts(late_sound), "video,0.000000\naudio,0.500000\n");

  struct Case {
    const char* name;
    fs::path file;
    std::optional<double> in;
    bool early_tone;  // the source sounds its tone from 0.3 s to 0.7 s
  } cases[] = {
      {"Matroska, the picture from 1 s", mkv, std::nullopt, true},
      {"MP4 with an edit list", edited, std::nullopt, true},
      {"fragmented MP4 with B-frames", fragmented, std::nullopt, true},
      {"Matroska, the sound from 0.5 s", late_sound, std::nullopt, false},
      {"a gap in the sound's times", gap, std::nullopt, false},
      {"Matroska from 0.5 s, before its first picture", mkv, 0.5, true},
      {"MP4 from 0.5 s, before its first picture", edited, 0.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_step(m, c.file, c.in, {c.early_tone});
  }
}

// An MPEG stream of 6 s of its clock, its picture from `picture_from` and
// its sound from `sound_from` (each as `changing_picture` and the tone of
// `expect_in_step`, the early tone where the sound has begun), encoded as
// `codecs` say into `out` (whose name picks the container); with `lead`,
// that many seconds of grey and silence before all that (`InStep::lead`).
int mpeg_source(double picture_from, double sound_from, const std::vector<std::string>& codecs,
                const fs::path& out, double lead = 0) {
  const double secs = 6 + lead;
  const std::string tone = fmt::format(
      "aevalsrc='0.5*(between(t+{0},0.3,0.7)+gte(t+{0},2.5))*sin(2*PI*1000*t)':s=48000:d={1}",
      sound_from - lead, secs - sound_from);
  std::vector<std::string> a{
      "-itsoffset", fmt::format("{}", picture_from),
      "-f",         "lavfi",
      "-i",         changing_picture(2.5 + lead - picture_from, secs - picture_from),
      "-itsoffset", fmt::format("{}", sound_from),
      "-f",         "lavfi",
      "-i",         tone};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.push_back(out.string());
  return run_ffmpeg(a);
}

const std::vector<std::string> H264_AAC{"-c:v", "libx264", "-preset", "veryfast", "-qp", "1",
                                        "-bf",  "0",       "-g",      "12",       "-c:a", "aac"};

// A source's container, as ffprobe names it, and each stream's first time
// by its codec.
std::pair<std::string, std::map<std::string, double>> stream_starts(const fs::path& f) {
  const auto said =
      capture("ffprobe -v error -show_entries format=format_name:stream=codec_name,start_time "
              "-of csv=p=0 " +
              quote(f.string()));
  std::map<std::string, double> first;
  std::string format;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) format = line;
    else first[line.substr(0, comma)] = std::atof(line.c_str() + comma + 1);
  }
  return {format, first};
}

// A clip of an MPEG stream, for `expect_in_step`.
struct MpegCase {
  const char* name;
  fs::path file;
  std::optional<double> in;
  InStep source;
  const char* transition = "cut";
  double speed = 1;
};

void expect_in_step(const Media& m, const std::vector<MpegCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_step(m, c.file, c.in, c.source, c.transition, c.speed);
  }
}

// The same for sources whose times may jump (MPEG transport and program
// streams: camcorder .MTS/.M2TS and .MPG files, DVD .VOB files, TV and
// screen recordings), which ffmpeg reads with a clock of their own when
// their streams start apart: the picture and the sound keep the one clock
// the container gives them, with a start before, at or after the late
// stream's first time, at twice the speed and behind a dissolve. A start
// also keeps the frames just after it, which a seek there would lose.
TEST(ComposeRender, TransportStreamClipsWithALatePictureKeepTheSourcesClock) {
  Media m;
  const fs::path late_picture = m.dir.path() / "late-picture.ts";
  const fs::path later_picture = m.dir.path() / "later-picture.ts";
  ASSERT_EQ(mpeg_source(0.5, 0, H264_AAC, late_picture), 0);
  ASSERT_EQ(mpeg_source(1, 0, H264_AAC, later_picture), 0);
  // The picture starts that much after the sound (whose first packet, its
  // AAC encoder's priming, lies a little before its clock's zero).
  const auto [format, starts] = stream_starts(later_picture);
  EXPECT_EQ(format, "mpegts");
  EXPECT_NEAR(starts.at("h264") - starts.at("aac"), 1 + 1024.0 / 48000, 0.002);
  // The priming also sets the picture up to a frame after the film's frame.
  const InStep sound_at_zero{true, 0, 1};
  expect_in_step(m, {
                        {"the picture from 0.5 s", late_picture, std::nullopt, sound_at_zero},
                        {"the picture from 1 s", later_picture, std::nullopt, sound_at_zero},
                        {"the picture from 1 s, from 0.3 s", later_picture, 0.3, sound_at_zero},
                        {"the picture from 1 s, from 0.5 s", later_picture, 0.5, sound_at_zero},
                        {"the picture from 1 s, from 1.1 s", later_picture, 1.1, sound_at_zero},
                        {"the picture from 1 s, from 1.1 s at half the speed", later_picture, 1.1,
                         sound_at_zero, "cut", 0.5},
                        // A seek lands on a time, and the frames after it are lost up
                        // to the next key frame (at 2.62 s, after the change).
                        {"the picture from 1 s, from 2.3 s", later_picture, 2.3, sound_at_zero},
                        {"the picture from 1 s, behind a dissolve", later_picture, std::nullopt,
                         sound_at_zero, "dissolve"},
                    });
}

// The same for a transport stream whose sound starts 0.7 s after its picture.
TEST(ComposeRender, TransportStreamClipsWithLateSoundKeepTheSourcesClock) {
  Media m;
  const fs::path late_sound = m.dir.path() / "late-sound.ts";
  ASSERT_EQ(mpeg_source(0, 0.7, H264_AAC, late_sound), 0);
  const auto starts = stream_starts(late_sound).second;
  EXPECT_NEAR(starts.at("aac") - starts.at("h264"), 0.7 - 1024.0 / 48000, 0.002);
  const InStep sound_later{true, 0.7, 1};
  expect_in_step(m, {
                        {"whole", late_sound, std::nullopt, sound_later},
                        {"from 0.4 s", late_sound, 0.4, sound_later},
                        {"from 1.7 s", late_sound, 1.7, sound_later},
                        {"at twice the speed", late_sound, std::nullopt, sound_later, "cut", 2},
                    });
}

// The same for a camcorder's M2TS (H.264 with AC-3) and an MPEG program
// stream (MPEG-2 with MP2, as on a DVD), their sound starting late.
TEST(ComposeRender, CamcorderAndDvdClipsKeepTheSourcesClock) {
  Media m;
  const fs::path dir = m.dir.path();
  const fs::path m2ts = dir / "late-sound.m2ts";
  const fs::path ps = dir / "late-sound.mpg";
  std::vector<std::string> h264_ac3 = H264_AAC;
  h264_ac3.back() = "ac3";
  ASSERT_EQ(mpeg_source(0, 0.4, h264_ac3, m2ts), 0);
  ASSERT_EQ(mpeg_source(0, 0.5, {"-c:v", "mpeg2video", "-q:v", "2", "-g", "12", "-c:a", "mp2"}, ps),
            0);
  const auto [m2ts_format, m2ts_starts] = stream_starts(m2ts);
  EXPECT_EQ(m2ts_format, "mpegts");
  EXPECT_NEAR(m2ts_starts.at("ac3") - m2ts_starts.at("h264"), 0.4, 0.01);
  const auto [ps_format, ps_starts] = stream_starts(ps);
  EXPECT_EQ(ps_format, "mpeg");
  EXPECT_NEAR(ps_starts.at("mp2") - ps_starts.at("mpeg2video"), 0.5, 0.03);
  // The MPEG-PS muxer sets the picture a frame after its time.
  const InStep m2ts_sound{true, 0.4, 1}, ps_sound{true, 0.5, 1};
  expect_in_step(m, {
                        {"M2TS", m2ts, std::nullopt, m2ts_sound},
                        {"M2TS from 0.2 s", m2ts, 0.2, m2ts_sound},
                        {"M2TS from 1 s", m2ts, 1.0, m2ts_sound},
                        {"MPEG-PS", ps, std::nullopt, ps_sound},
                        {"MPEG-PS from 0.2 s", ps, 0.2, ps_sound},
                        {"MPEG-PS from 2.3 s", ps, 2.3, ps_sound},
                    });
}

// Makes the renders of `m` run ffmpeg through a script that logs each run's
// arguments into `log`, one a line, each run closed by an empty line.
void log_runs(Media& m, const fs::path& log) {
  m.ffmpeg = kavro_render::test::write_program(
      m.dir.path() / "ffmpeg-logged",
      fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> {0}\necho >> {0}\n"
                  "exec {1} \"$@\"\n",
                  quote(log.string()), quote(ffmpeg_path())));
}

// A read of a source that decodes it, as `log_runs` logged it: its seek
// (none: read from the beginning) and the run's arguments.
struct DecodingRead {
  std::optional<double> seek;
  std::string run;
};

// The logged reads of `source` that decode it: all but the copies of its
// packets. A seek given as the container's own time ("-seek_timestamp 1")
// is counted from the container's start, as a plain one.
std::vector<DecodingRead> decoding_reads(const fs::path& log, const fs::path& source) {
  const double start = std::atof(
      capture("ffprobe -v error -show_entries format=start_time -of csv=p=0 " +
              quote(source.string()))
          .c_str());
  std::ifstream runs(log);
  std::vector<DecodingRead> reads;
  std::vector<std::string> run;
  for (std::string line; std::getline(runs, line);) {
    if (!line.empty()) {
      run.push_back(line);
      continue;
    }
    const bool copies = std::find(run.begin(), run.end(), "copy") != run.end();
    std::string said;
    for (const auto& a : run) said += a + " ";
    std::optional<double> seek;
    bool raw = false;
    for (std::size_t k = 0; k + 1 < run.size(); ++k) {
      if (run[k] == "-seek_timestamp") raw = run[k + 1] == "1";
      if (run[k] == "-ss") seek = std::atof(run[k + 1].c_str());
      if (run[k] != "-i") continue;
      if (seek && raw) *seek -= start;
      if (run[k + 1] == source.string() && !copies) reads.push_back({seek, said});
      seek.reset();
      raw = false;
    }
    run.clear();
  }
  return reads;
}

// A transport stream whose key frames lie 5 s apart (as screen, dash-camera
// and IP-camera recordings write them), started deep into it, between two
// key frames and at one (which lies a little after the start on the
// container's clock, its AAC sound starting first): the start is read from
// the last key frame at or before it, never from the source's beginning,
// and the clip shows and sounds as the source does from its start.
TEST(ComposeRender, StartsInAStreamWithFewKeyFramesAreReadFromTheKeyFrameBefore) {
  Media m;
  // Key frames at 0, 5, ... 40 s: the starts lie 4.7 s after one, and on
  // one (40 s).
  constexpr double LEAD = 38, KEYS = 5;
  const fs::path sparse = m.dir.path() / "few-key-frames.ts";
  std::vector<std::string> codecs = H264_AAC;
  const auto g = std::find(codecs.begin(), codecs.end(), "-g");
  *(g + 1) = "150";
  codecs.insert(codecs.end(), {"-sc_threshold", "0"});
  ASSERT_EQ(mpeg_source(0, 0, codecs, sparse, LEAD), 0);
  EXPECT_EQ(capture("ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries "
                    "frame=pts_time -of csv=p=0 " +
                    quote(sparse.string()) + " | grep -c '^[0-9]'"),
            "9\n");
  const fs::path log = m.dir.path() / "runs.txt";
  log_runs(m, log);
  const InStep deep{true, 0, 1, LEAD};
  for (const double in : {LEAD + 1.7, LEAD + 2}) {
    SCOPED_TRACE(fmt::format("from {} s", in));
    fs::remove(log);
    expect_in_step(m, sparse, in, deep);
    // Every read of the source that decodes it (all but the copies of its
    // packets) seeks to within two key-frame distances of the start.
    const auto reads = decoding_reads(log, sparse);
    for (const auto& read : reads)
      EXPECT_TRUE(read.seek && *read.seek >= in - 2 * KEYS && *read.seek <= in) << read.run;
    // The picture and the sound.
    EXPECT_EQ(reads.size(), 2u);
  }
}

// A recording of 15 s whose picture (a test pattern, a key frame every
// second) starts with its container and whose 440 Hz tone starts
// `sound_from` s later and never stops, encoded as `codecs` say into `out`
// (whose name picks the container).
int late_tone_source(double sound_from, const std::vector<std::string>& codecs,
                     const fs::path& out) {
  constexpr double SECS = 15;
  std::vector<std::string> a{
      "-f",
      "lavfi",
      "-i",
      fmt::format("testsrc=s=160x90:r=10:d={}", SECS),
      "-itsoffset",
      fmt::format("{}", sound_from),
      "-f",
      "lavfi",
      "-i",
      fmt::format("aevalsrc='0.5*sin(2*PI*440*t)':s=48000:d={}", SECS - sound_from),
      "-g",
      "10",
      "-sc_threshold",
      "0"};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.push_back(out.string());
  return run_ffmpeg(a);
}

// An MPEG recording whose sound starts after its picture keeps all of its
// own sound wherever a clip of it starts: a 3 s clip between two seconds of
// soundless bars sounds its tone in every tenth of a second of its span
// (and nothing outside it), read from a transport stream with AAC, a
// camcorder's M2TS with AC-3 and B-frames, a program stream and an HLS
// playlist, with a start before the sound's first time and well after it,
// at twice the speed, ducked, and behind a dissolve or a shader transition.
TEST(ComposeRender, MpegClipsKeepTheirLateSoundWhereverTheyStart) {
  Media m;
  const fs::path dir = m.dir.path();
  const fs::path ts = dir / "late-tone.ts", m2ts = dir / "late-tone.m2ts",
                 ps = dir / "late-tone.vob", hls = dir / "hls" / "late-tone.m3u8";
  const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "veryfast", "-bf", "0"};
  auto with = [&](std::vector<std::string> a, std::initializer_list<const char*> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(late_tone_source(0.7, with(h264, {"-c:a", "aac"}), ts), 0);
  // AC-3's encoder delay takes 5 ms off the sound's offset.
  ASSERT_EQ(late_tone_source(
                0.022, {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-c:a", "ac3"}, m2ts),
            0);
  ASSERT_EQ(
      late_tone_source(0.7, {"-c:v", "mpeg2video", "-q:v", "4", "-c:a", "mp2", "-f", "vob"}, ps),
      0);
  fs::create_directories(hls.parent_path());
  ASSERT_EQ(run_ffmpeg({"-i", ts.string(), "-c", "copy", "-f", "hls", "-hls_time", "2",
                        "-hls_list_size", "0", hls.string()}),
            0);
  // The sound starts that much after the picture, AAC's priming aside.
  const auto ts_starts = stream_starts(ts).second;
  EXPECT_NEAR(ts_starts.at("aac") - ts_starts.at("h264"), 0.7 - 1024.0 / 48000, 0.002);
  const auto [m2ts_format, m2ts_starts] = stream_starts(m2ts);
  EXPECT_EQ(m2ts_format, "mpegts");
  EXPECT_NEAR(m2ts_starts.at("ac3") - m2ts_starts.at("h264"), 0.017, 0.005);
  EXPECT_EQ(stream_starts(ps).first, "mpeg");

  struct Case {
    const char* name;
    fs::path file;
    double in;
    double speed = 1;
    const char* transition = "cut";
    const char* audio = "keep";
  } cases[] = {
      {"TS from 1 s, read from before the sound's first time", ts, 1},
      {"TS from 5 s", ts, 5},
      {"TS from 8 s", ts, 8},
      {"TS from 8 s at twice the speed", ts, 8, 2},
      {"TS from 5 s, ducked", ts, 5, 1, "cut", "duck"},
      {"TS from 5 s behind a dissolve", ts, 5, 1, "dissolve"},
      {"TS from 8 s behind a shader transition", ts, 8, 1, "gl:cube"},
      {"M2TS from 3.5 s", m2ts, 3.5},
      {"M2TS from 8 s", m2ts, 8},
      {"VOB from 5 s", ps, 5},
      {"HLS from 8 s", hls, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = between_bars(m, c.file, c.in, c.transition, 160, true);
    s.height = 90;
    s.fps = 25;
    s.clips[1].duration = 3;
    s.clips[1].speed = c.speed;
    s.clips[1].audio_mode = c.audio;
    auto r = render_briefly(m, s);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // Each tenth of a second of the film: 'x' where the tone sounds, '.'
    // where it is silent; the clip spans 1 s to 4 s, and the tenths at its
    // edges may be either.
    const auto loud = loudness_per(r->path, 0.1);
    std::string heard, expected;
    for (std::size_t k = 0; k < loud.size(); ++k) {
      heard += loud[k] > -40 ? 'x' : loud[k] < -60 ? '.' : '~';
      expected += k == 9 || k == 40 ? heard.back() : k >= 10 && k < 40 ? 'x' : '.';
    }
    EXPECT_EQ(heard, expected);
    EXPECT_GE(loud.size(), 45u);
  }
}

// A transport stream that a data stream opens (as broadcast recordings
// carry teletext, subtitle and data streams before their picture and sound)
// keeps its picture and sound on its container's one clock: the picture
// starts 0.5 s in and the sound 0.7 s in, and a clip of it, whole, from a
// start before its first key frame or from one seconds later, shows its
// picture change at the time its tone starts.
TEST(ComposeRender, TransportStreamOpenedByADataStreamKeepsItsClock) {
  Media m;
  const fs::path dir = m.dir.path();
  const fs::path data = dir / "data.bin", ts = dir / "data-first.ts";
  // The data stream: packets of the data reader (1 KB each) 0.1 s apart,
  // from the container's start to past its end.
  const auto make = [&](const fs::path& out, std::size_t packets, double lead) {
    {
      std::ofstream f(data, std::ios::binary);
      f << std::string(packets * 1024, 'K');
    }
    return mpeg_source(0.5, 0.7,
                       {"-f", "data", "-i", data.string(), "-map", "2:d", "-map", "0:v", "-map",
                        "1:a", "-c:v", "libx264", "-preset", "veryfast", "-qp", "1", "-bf", "0",
                        "-g", "30", "-c:a", "aac", "-c:d", "copy", "-bsf:d", "setts=ts=N*0.1/TB"},
                       out, lead);
  };
  ASSERT_EQ(make(ts, 64, 0), 0);
  const auto [format, starts] = stream_starts(ts);
  EXPECT_EQ(format, "mpegts");
  ASSERT_TRUE(starts.count("bin_data"));
  EXPECT_NEAR(starts.at("h264") - starts.at("bin_data"), 0.5, 0.002);
  EXPECT_NEAR(starts.at("aac") - starts.at("bin_data"), 0.7 - 1024.0 / 48000, 0.002);
  // The same with 5 s more before the change: starts long after the
  // picture's first time and its first key frames.
  const fs::path deep = dir / "data-first-deep.ts";
  ASSERT_EQ(make(deep, 128, 5), 0);
  const InStep data_first{false, 0.7, 1};
  const InStep data_first_deep{false, 0.7, 1, 5};
  expect_in_step(m, {
                        {"whole", ts, std::nullopt, data_first},
                        {"from 0.3 s", ts, 0.3, data_first},
                        {"from 1.3 s", ts, 1.3, data_first},
                        {"behind a dissolve", ts, std::nullopt, data_first, "dissolve"},
                        {"from 0.3 s behind a shader transition", ts, 0.3, data_first, "gl:cube"},
                        {"from 6.3 s", deep, 6.3, data_first_deep},
                        {"from 5.7 s behind a dissolve", deep, 5.7, data_first_deep, "dissolve"},
                    });
}

// A start in an MPEG stream is decoded from the last key frame at or before
// it, not from further back: every read of the source that decodes it,
// run again as logged, decodes its first picture frame at that key frame
// (B-frames decode it two frames before it shows) and its first sound
// within the packet of sound that the seek lands in (a transport stream's
// packet of AAC holds a few tenths of a second), between two key frames and
// just after one; and the clip shows and sounds as the source does from its
// start. The source's key frames lie 0.4 s apart: a read begun further
// before the key frame than that would decode the key frame before it
// first (the frames between a seek's landing and a key frame cannot be
// decoded, and are passed over).
TEST(ComposeRender, StartsInAnMpegStreamSeekToTheKeyFrameBefore) {
  Media m;
  const fs::path ts = m.dir.path() / "b-frames.ts";
  ASSERT_EQ(mpeg_source(0, 0,
                        {"-c:v", "libx264", "-preset", "veryfast", "-qp", "1", "-bf", "2", "-g",
                         "12", "-sc_threshold", "0", "-c:a", "aac"},
                        ts),
            0);
  const fs::path log = m.dir.path() / "runs.txt";
  log_runs(m, log);
  const double container = std::atof(
      capture("ffprobe -v error -show_entries format=start_time -of csv=p=0 " + quote(ts.string()))
          .c_str());
  // The input options of the `nth` read of the source in a logged run (its
  // arguments as `decoding_reads` gives them), the run's own options left
  // out.
  auto input_options = [&](const std::string& run, std::size_t nth) {
    std::vector<std::string> args, opts;
    std::istringstream words(run);
    for (std::string w; words >> w;) args.push_back(w);
    std::size_t from = 0;
    for (std::size_t k = 0; k + 1 < args.size(); ++k) {
      if (args[k] != "-i") continue;
      if (args[k + 1] == ts.string() && nth-- == 0) {
        for (std::size_t o = from; o < k; ++o) {
          if (args[o] == "-progress") ++o;
          else if (args[o] != "-hide_banner" && args[o] != "-nostats" && args[o] != "-y")
            opts.push_back(args[o]);
        }
        break;
      }
      from = k + 2;
    }
    return opts;
  };
  // The time on the source's clock (from its container's start) of the
  // first frame of its picture ("v") or its sound ("a") that a read with
  // these input options decodes: the read run again, every frame it decodes
  // put out with the time the source states.
  auto first_decoded = [&](const std::vector<std::string>& opts,
                           const char* kind) -> std::optional<double> {
    std::string cmd = quote(ffmpeg_path()) + " -hide_banner -nostdin -nostats";
    for (const auto& o : opts) cmd += " " + quote(o);
    cmd += " -noaccurate_seek -copyts -i " + quote(ts.string()) + " -map 0:" + kind + ":0 " +
           (kind == std::string("v") ? "-vf showinfo" : "-af ashowinfo") + " -f null - 2>&1";
    const auto said = capture(cmd);
    const auto at = said.find(" pts_time:");
    if (at == std::string::npos) return std::nullopt;
    return std::atof(said.c_str() + at + 10) - container;
  };
  const InStep b_frames{true, 0, 1};
  // The start, and the key frame at or before it on the picture's clock
  // (which AAC's priming sets 21 ms after the container's start).
  const struct { double in, key; } starts[] = {{2.3, 2}, {2.45, 2.4}};
  for (const auto& c : starts) {
    SCOPED_TRACE(fmt::format("from {} s", c.in));
    fs::remove(log);
    expect_in_step(m, ts, c.in, b_frames);
    const double key = c.key + 1024.0 / 48000;
    const auto reads = decoding_reads(log, ts);
    std::map<std::string, std::size_t> nth;
    for (const auto& read : reads) {
      const auto opts = input_options(read.run, nth[read.run]++);
      const bool picture = std::find(opts.begin(), opts.end(), "-vn") == opts.end();
      const auto first = first_decoded(opts, picture ? "v" : "a");
      ASSERT_TRUE(first) << read.run;
      if (picture)
        EXPECT_NEAR(*first, key, 0.005) << read.run;
      else
        EXPECT_TRUE(*first > key - 0.5 && *first <= key) << *first << " " << read.run;
    }
    // The picture and the sound.
    EXPECT_EQ(reads.size(), 2u);
  }
}

// A probe that stalls fails its render with the stall text: the clip's own
// sound and the supplied track are never silently dropped as "no sound",
// and a clip's start is never taken as fine unread. The text names what
// the stalled run was reading, not all it held. A file that stops
// answering once ffmpeg has opened it (the run's other asks wait with it)
// is ended at the limit, not at ten times it, and named alone: a clip read
// at its start in the same run is read again and is fine.
TEST(ComposeRender, StalledSoundProbeFailsTheRender) {
  Media m;
  // 3 s of picture and sound in 97 KB, its index first: the first 64 KB
  // open it, and its picture at 2 s lies past them.
  const fs::path indexed = m.dir.path() / "index-first.mp4";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=480x270:r=25:d=3", "-f", "lavfi", "-i",
                        "sine=f=330:d=3", "-shortest", "-c:v", "libx264", "-preset", "ultrafast",
                        "-c:a", "aac", "-movflags", "+faststart", indexed.string()}),
            0);
  const fs::path pids = m.dir.path() / "probing.pids";
  const fs::path program = m.dir.path() / "ffmpeg-stalls-probing";
  const fs::path fifo = m.dir.path() / "reading.fifo";
  // 2 s of narration in 17 KB: the whole file fits in a pipe.
  const fs::path voice_mp3 = m.dir.path() / "voice.mp3";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2", "-c:a", "libmp3lame",
                        voice_mp3.string()}),
            0);
  {
    // A probe names its file and asks for no progress. The stalled one
    // waits without a word or any processor time: at once, or (`given`)
    // once the real ffmpeg has read the first bytes of the file, given it
    // through a pipe that the ffmpeg holds open itself, so that no more
    // ever comes and none is the end.
    std::ofstream f(program);
    f << "#!/bin/sh\n"
         "case \"$*\" in *-progress*) exec "
      << quote(ffmpeg_path())
      << " \"$@\";; esac\n"
         "if [ -n \"$KAVRO_TEST_STALL_ON\" ]; then\n"
         "  case \"$*\" in *\"$KAVRO_TEST_STALL_ON\"*) echo $$ >> "
      << quote(pids.string())
      << "; exec sleep 600;; esac\n"
         "fi\n"
         "if [ -n \"$KAVRO_TEST_STALL_READING\" ]; then\n"
         "  case \"$*\" in *\"$KAVRO_TEST_STALL_READING\"*)\n"
         "    fifo="
      << quote(fifo.string())
      << "; rm -f \"$fifo\"; mkfifo \"$fifo\"; exec 3<>\"$fifo\"\n"
         "    head -c \"$KAVRO_TEST_STALL_GIVEN\" \"$KAVRO_TEST_STALL_READING\" >&3\n"
         "    n=$#\n"
         "    for a in \"$@\"; do\n"
         "      if [ \"$a\" = \"$KAVRO_TEST_STALL_READING\" ]; then set -- \"$@\" \"$fifo\";\n"
         "      else set -- \"$@\" \"$a\"; fi\n"
         "    done\n"
         "    shift $n\n"
         "    echo $$ >> "
      << quote(pids.string())
      << ";;\n"
         "  esac\n"
         "fi\n"
         "exec "
      << quote(ffmpeg_path()) << " \"$@\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  struct Case {
    const char* name;
    bool clip_sound;  // the clip keeps its sound
    bool track;       // a supplied track
    fs::path stalls;  // the file whose probe stalls
    std::string want;
    double in = 0;              // the clip's start
    fs::path voice = {};        // a narration segment's file
    std::size_t given = 0;      // bytes of the stalled file read first
    fs::path second = {};       // a second clip's file, read from 2 s
  } cases[] = {
      {"the clip's sound", true, false, m.v1,
       "第 1 段素材读取声音失败: ffmpeg 1 秒没有进展，已终止"},
      {"the supplied track", false, true, m.bgm,
       "背景音乐读取失败：" + m.bgm.string() + ": ffmpeg 1 秒没有进展，已终止"},
      {"the picture at the clip's start", false, false, m.v1,
       "第 1 段素材读取失败: ffmpeg 1 秒没有进展，已终止", 0.5},
      // The narration file is measured in the run that describes the clip.
      // Once ffmpeg has opened every input (the whole MP3 is read), the
      // clip only described is done: only the narration is named.
      {"a narration file", false, false, voice_mp3,
       "旁白读取失败：" + voice_mp3.string() + ": ffmpeg 2 秒没有进展，已终止", 0, voice_mp3,
       1 << 16},
      // Beside a clip whose frames at its start are read in the same run:
      // the clip is read again and is fine, the narration stalls again.
      {"a narration file beside a clip's start", false, false, voice_mp3,
       "旁白读取失败：" + voice_mp3.string() + ": ffmpeg 2 秒没有进展，已终止", 0.5, voice_mp3,
       1 << 16},
      // A second clip whose file opens and then stops answering before its
      // start, beside the first clip's start.
      {"a clip's start beside another clip's start", false, false, indexed,
       "第 2 段素材读取失败: ffmpeg 2 秒没有进展，已终止", 0.5, {}, 1 << 16, indexed},
      // Given one byte of the narration, ffmpeg, which opens its inputs in
      // turn, was still opening it, and reading nothing of the clip yet.
      {"a narration file being opened beside a clip's start", false, false, m.voice,
       "旁白读取失败：" + m.voice.string() + ": ffmpeg 2 秒没有进展，已终止", 0.5, m.voice, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    RenderSpec s;
    s.width = 64;
    s.height = 64;
    Clip clip;
    clip.url = m.v1.string();
    clip.duration = 1;
    if (c.in > 0) clip.in = c.in;
    if (c.clip_sound) clip.audio_mode = "keep";
    s.clips = {clip};
    if (!c.second.empty()) {
      Clip second;
      second.url = c.second.string();
      second.in = 2;
      second.duration = 1;
      s.clips.push_back(second);
    }
    if (c.track) {
      kavro_render::spec::Bgm bgm;
      bgm.url = m.bgm.string();
      s.bgm = bgm;
    }
    if (!c.voice.empty()) {
      kavro_render::spec::VoiceSeg v;
      v.url = c.voice.string();
      s.voice = {v};
    }
    auto env = m.env();
    env.ffmpeg = program;
    // The probes of the other files run under the same short limit: ten
    // times it holds an ffmpeg's start on a busy machine. A file given in
    // part is read by the real ffmpeg, twice where its run is read again:
    // a longer limit keeps its starts on a busy machine small beside it.
    env.stall_limit = std::chrono::milliseconds(c.given ? 2000 : 1000);
    const char* how = c.given ? "KAVRO_TEST_STALL_READING" : "KAVRO_TEST_STALL_ON";
    ::setenv(how, c.stalls.c_str(), 1);
    ::setenv("KAVRO_TEST_STALL_GIVEN", std::to_string(c.given).c_str(), 1);
    std::atomic<bool> cancel{false};
    const auto start = std::chrono::steady_clock::now();
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    const auto took = std::chrono::steady_clock::now() - start;
    ::unsetenv(how);
    ::unsetenv("KAVRO_TEST_STALL_GIVEN");
    ASSERT_FALSE(r.ok());
    // Ended by the idle rule (the text names its limit), each stalled run
    // at the limit: the whole render, a stalled run and its asks read again
    // among its checks, ends before ten times the limit, the bound at which
    // the busy rule would have ended the first stalled run alone.
    EXPECT_EQ(r.error().chain(), c.want);
    EXPECT_LT(took, env.stall_limit * 10);
    EXPECT_TRUE(fs::is_empty(m.work));
    std::ifstream f(pids);
    int count = 0;
    for (pid_t pid; f >> pid; ++count)
      EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "probing child " << pid << " left";
    EXPECT_GT(count, 0);
  }
}

// A named pipe standing for a file of the render: each reader that opens it
// is given the whole file and its end, until `answered` readers have been;
// every later one is given the first `given` bytes and then nothing, the
// pipe held open (as a file in a network folder that hangs part way) until
// that reader has gone. The next reader is served only once the last has
// closed the pipe: one opening it before joins the last one's, and is given
// its part then, the pipe never left without a writer in between.
class FedPipe {
 public:
  FedPipe(fs::path path, const fs::path& from, std::size_t answered, std::size_t given)
      : path_(std::move(path)), answered_(answered), given_(given) {
    std::ifstream in(from, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_GT(bytes_.size(), given_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    closes_ = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(::inotify_add_watch(closes_, path_.c_str(), IN_CLOSE_NOWRITE), 0);
    feeder_ = std::thread([this] { feed(); });
  }
  ~FedPipe() {
    stopping_ = true;
    ::close(stop_[1]);
    // A reader of its own frees the feeder from waiting for one.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    feeder_.join();
    if (reader >= 0) ::close(reader);
    for (int fd : {stop_[0], closes_}) ::close(fd);
    fs::remove(path_);
  }

 private:
  void feed() {
    std::size_t closed = 0;
    int fd = -1;
    for (std::size_t opened = 0;; ++opened) {
      // Waits for the next reader to open the pipe, unless one holds it
      // already (`hand_over`).
      if (fd < 0) fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      const bool whole = opened < answered_;
      const std::size_t n = whole ? bytes_.size() : given_;
      // Written as the reader takes it; a reader that has gone (a broken
      // pipe) or the pipe's end ends the writing.
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      pollfd room[2] = {{fd, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
      for (std::size_t done = 0; done < n && !room[1].revents;) {
        const auto w = ::write(fd, bytes_.data() + done, n - done);
        if (w > 0)
          done += static_cast<std::size_t>(w);
        else if (w < 0 && errno == EAGAIN)
          ::poll(room, 2, -1);
        else if (!(w < 0 && errno == EINTR))
          break;
      }
      // The whole file ends; a part is held open. Either way the reader's
      // close is waited for.
      if (whole) {
        ::close(fd);
        fd = -1;
      }
      pollfd fds[2] = {{closes_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (closed <= opened && !fds[1].revents) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (!(fds[0].revents & POLLIN)) continue;
        alignas(inotify_event) char events[4096];
        const auto got = ::read(closes_, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          closed += (e->mask & IN_CLOSE_NOWRITE) ? 1 : 0;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (fds[1].revents) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd >= 0) fd = hand_over(fd);
    }
  }

  // The writer for the reader after the one `held` was given to, opened
  // before `held` is closed (-1: none yet, the next reader to be waited
  // for). A reader that opened the pipe while the last one held it reads
  // that same pipe: left without a writer for a moment, it would find the
  // file's end there, which a file that hangs never gives, and it would be
  // judged no media file rather than a stalled one. Only bytes the last
  // reader left unread, which would come before the next reader's file,
  // make the pipe go first.
  int hand_over(int held) const {
    int next = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int left = 0;
    if (next < 0 && ::ioctl(held, FIONREAD, &left) == 0 && left == 0)
      next = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ::close(held);
    return next;
  }

  fs::path path_;
  std::size_t answered_, given_;
  std::string bytes_;
  int stop_[2] = {-1, -1};
  int closes_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread feeder_;
};

// A render whose ffmpeg stalls or crashes on one of its files names that
// file, in the check pass and in the film's encode alike, and every file
// that stalled. A stalled read's file is found from the read the ffmpeg
// waits in; a crash is read again file by file. The stalled files are
// named pipes that give part of a real file and then nothing; the crash is
// a stand-in ffmpeg that kills itself with SIGSEGV when a given file is
// among its inputs, as ffmpeg does on a file its decoder cannot take.
TEST(ComposeRender, StallsAndCrashesAreNamedByTheirFile) {
  Media m;
  // 3 s of picture and sound, as Matroska: its header is in its first few
  // KB, and its first frame, kept losslessly, takes far more.
  const fs::path long_clip = m.dir.path() / "long.mkv";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=640x480:r=25:d=3", "-f", "lavfi", "-i",
                        "sine=f=330:d=3", "-shortest", "-c:v", "libx264", "-preset", "ultrafast",
                        "-qp", "0", "-c:a", "aac", long_clip.string()}),
            0);
  // 20 s of narration.
  const fs::path long_voice = m.dir.path() / "long.mp3";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=20", "-c:a", "libmp3lame",
                        long_voice.string()}),
            0);
  const fs::path stalled_clip = m.dir.path() / "stalls.mkv";
  const fs::path stalled_voice = m.dir.path() / "stalls.mp3";
  const fs::path link = m.dir.path() / "linked.mkv";
  fs::create_symlink(stalled_clip, link);
  const fs::path damaged = m.dir.path() / "damaged.mp4";
  fs::copy_file(m.v1, damaged);
  constexpr std::size_t GIVEN = 16 * 1024;
  const std::string stall = "ffmpeg 2 秒没有进展，已终止";
  const std::string crash = "ffmpeg 失败（signal: 11 (SIGSEGV)）";
  // The file that stalls: the last clip's (named by a link to it), the
  // narration's, or both.
  enum class Stalls { None, Clip, LinkedClip, Voice, Both };
  // Whether clip 2's file crashes ffmpeg: in every run that has it as an
  // input, in those that decode it (not in the checks' descriptions and
  // packet copies), or only in the film's encode.
  enum class Crash { None, Always, Decoding, Encode };
  struct Case {
    const char* name;
    std::vector<std::optional<double>> clips;  // each clip's start
    Stalls stalls;
    std::size_t answered;  // readers given the whole stalling file first
    Crash crash;
    std::string want;
  } cases[] = {
      {"a clip that stalls once open beside another clip's start",
       {0.5, std::nullopt, std::nullopt},
       Stalls::Clip,
       0,
       Crash::None,
       "第 3 段素材读取失败: " + stall},
      {"a clip that stalls once open, named by a link to it",
       {0.5, std::nullopt},
       Stalls::LinkedClip,
       0,
       Crash::None,
       "第 2 段素材读取失败: " + stall},
      {"a clip that stalls once open at its own start",
       {std::nullopt, std::nullopt, 0.5},
       Stalls::Clip,
       0,
       Crash::None,
       "第 3 段素材读取失败: " + stall},
      // The clip has no start: the checks would describe it from its header
      // alone, which comes whole; it is read beside the stalled narration.
      {"a clip and the narration that both stall",
       {std::nullopt, std::nullopt},
       Stalls::Both,
       0,
       Crash::None,
       "第 2 段素材读取失败；旁白读取失败：" + stalled_voice.string() + ": " + stall},
      {"narration that answers until the film's encode opens it",
       {std::nullopt},
       Stalls::Voice,
       1,
       Crash::None,
       "旁白读取失败：" + stalled_voice.string() + ": " + stall},
      {"a file that crashes every ffmpeg reading it",
       {std::nullopt, std::nullopt},
       Stalls::None,
       0,
       Crash::Always,
       "第 2 段素材读取失败: " + crash},
      {"a file that crashes the encode and a decode of it alone",
       {std::nullopt, std::nullopt},
       Stalls::None,
       0,
       Crash::Decoding,
       "第 2 段素材读取失败: " + crash + "：ffmpeg 没有说明原因"},
      {"an encode that crashes on no file alone",
       {std::nullopt, std::nullopt},
       Stalls::None,
       0,
       Crash::Encode,
       crash + "：ffmpeg 没有说明原因"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool clip_stalls =
        c.stalls == Stalls::Clip || c.stalls == Stalls::LinkedClip || c.stalls == Stalls::Both;
    const bool voice_stalls = c.stalls == Stalls::Voice || c.stalls == Stalls::Both;
    std::optional<FedPipe> clip_pipe, voice_pipe;
    if (clip_stalls) clip_pipe.emplace(stalled_clip, long_clip, c.answered, GIVEN);
    if (voice_stalls) voice_pipe.emplace(stalled_voice, long_voice, c.answered, 2 * 1024);
    RenderSpec s;
    s.width = 64;
    s.height = 64;
    for (std::size_t i = 0; i < c.clips.size(); ++i) {
      Clip clip;
      clip.url = m.v1.string();
      if (clip_stalls && i + 1 == c.clips.size())
        clip.url = (c.stalls == Stalls::LinkedClip ? link : stalled_clip).string();
      if (c.crash != Crash::None && i == 1) clip.url = damaged.string();
      clip.duration = 1;
      clip.in = c.clips[i];
      s.clips.push_back(clip);
    }
    if (voice_stalls) {
      kavro_render::spec::VoiceSeg v;
      v.url = stalled_voice.string();
      s.voice = {v};
    }
    auto env = m.env();
    if (c.crash != Crash::None) {
      // Kills itself when the damaged file is among its inputs, unless a
      // word of its arguments spares it or one it needs is missing.
      const std::string spares =
          c.crash == Crash::Always ? "" : "-find_stream_info -nofind_stream_info framecrc";
      const std::string needs = c.crash == Crash::Encode ? "-progress" : "";
      env.ffmpeg = m.dir.path() / "ffmpeg-crashes";
      std::ofstream f(env.ffmpeg);
      f << "#!/bin/sh\n"
        << "damaged=" << quote(damaged.string()) << "; spares=" << quote(spares)
        << "; needs=" << quote(needs) << "\n"
        << "prev=; hit=; spared=; needed=\n"
           "[ -z \"$needs\" ] && needed=1\n"
           "for a in \"$@\"; do\n"
           "  [ \"$prev\" = -i ] && [ \"$a\" = \"$damaged\" ] && hit=1\n"
           "  for w in $spares; do [ \"$a\" = \"$w\" ] && spared=1; done\n"
           "  [ \"$a\" = \"$needs\" ] && needed=1\n"
           "  prev=$a\n"
           "done\n"
           // No core file, and no "(core dumped)" in the status.
           "if [ -n \"$hit\" ] && [ -z \"$spared\" ] && [ -n \"$needed\" ]; then\n"
           "  ulimit -c 0; kill -SEGV $$\n"
           "fi\n"
           "exec "
        << quote(ffmpeg_path()) << " \"$@\"\n";
      f.close();
      fs::permissions(env.ffmpeg, fs::perms::owner_all);
    }
    env.stall_limit = std::chrono::milliseconds(2000);
    std::atomic<bool> cancel{false};
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.want);
    EXPECT_TRUE(fs::is_empty(m.work));
  }
}

// A film's encode that crashes sends the renderer to decode each of its
// files alone, to find the one that crashes ffmpeg: those reads together
// end at the bound of one busy child (ten stall limits), however long each
// file's decode would take and however many files there are (here each of
// three files works for good and says nothing, which that bound ends each:
// as a slow decode on a crowded machine, it spins briefly between short
// sleeps, so that they cost little processor time; read one after the
// other, each with a bound of its own, they would take three), and the
// error says that no file could be found in that time.
TEST(ComposeRender, RereadsAfterACrashEndWithinOneBound) {
  Media m;
  const fs::path first_reread = m.dir.path() / "first-reread";
  auto env = m.env();
  env.ffmpeg = m.dir.path() / "ffmpeg-crashes-encoding";
  {
    std::ofstream f(env.ffmpeg);
    f << "#!/bin/sh\n"
         "case \"$*\" in\n"
         "  *-progress*) ulimit -c 0; kill -SEGV $$;;\n"
         "  *'0:v?'*) [ -e "
      << quote(first_reread.string()) << " ] || date +%s%N > " << quote(first_reread.string())
      << "; while :; do i=0; while [ $i -lt 10000 ]; do i=$((i+1)); done; sleep 0.1; done;;\n"
         "esac\n"
         "exec "
      << quote(ffmpeg_path()) << " \"$@\"\n";
  }
  fs::permissions(env.ffmpeg, fs::perms::owner_all);
  env.stall_limit = std::chrono::milliseconds(1000);
  RenderSpec s;
  s.width = 64;
  s.height = 64;
  for (int i = 0; i < 3; ++i) {
    Clip clip;
    const auto file = m.dir.path() / fmt::format("clip-{}.mp4", i);
    fs::copy_file(m.v1, file);
    clip.url = file.string();
    clip.duration = 1;
    s.clips.push_back(clip);
  }
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  const auto ended = std::chrono::system_clock::now();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            "10 秒内未能逐个查明出错的文件: ffmpeg 失败（signal: 11 "
            "(SIGSEGV)）：ffmpeg 没有说明原因");
  std::ifstream f(first_reread);
  long long ns = 0;
  ASSERT_TRUE(f >> ns);
  const auto took = ended - std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
  EXPECT_LT(took, env.stall_limit * 10 * 8 / 5)
      << std::chrono::duration<double>(took).count() << " s";
  EXPECT_TRUE(fs::is_empty(m.work));
}

// The film's frames are counted once it is encoded: an encode that ends
// well but writes fewer frames than the film needs (here an ffmpeg that
// stops its picture early) fails the render, naming the clip at which the
// picture stops, and leaves no film.
TEST(ComposeRender, FilmShortOfFramesAfterTheEncodeFails) {
  Media m;
  const fs::path program = m.dir.path() / "ffmpeg-stops-early";
  {
    // Only the film's encode (the one that reads its graph from a file) is
    // cut, by a frame limit placed before its output, the last argument.
    std::ofstream f(program);
    f << "#!/bin/sh\n"
         "case \"$*\" in *-filter_complex_script*|*-/filter_complex*) ;; *) exec "
      << quote(ffmpeg_path())
      << " \"$@\";; esac\n"
         "n=$#; k=0\n"
         "for a in \"$@\"; do\n"
         "  k=$((k+1)); if [ $k -eq $n ]; then last=$a; else set -- \"$@\" \"$a\"; fi\n"
         "done\n"
         "shift $n\n"
         "exec "
      << quote(ffmpeg_path()) << " \"$@\" -frames:v \"$KAVRO_TEST_FRAMES\" \"$last\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  struct Case {
    const char* frames;
    std::string want;
  } cases[] = {
      {"40", "成片画面不全：只有 40 帧，应有 60 帧，第 2 段起没有画面"},
      {"0", "成片为空：第 1 段起没有画面"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    fs::remove_all(m.work);
    RenderSpec s;
    s.width = 64;
    s.height = 64;
    s.fps = 30;
    Clip clip;
    clip.url = m.v2.string();
    clip.duration = 1;
    s.clips = {clip, clip};
    auto env = m.env();
    env.ffmpeg = program;
    ::setenv("KAVRO_TEST_FRAMES", c.frames, 1);
    std::atomic<bool> cancel{false};
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    ::unsetenv("KAVRO_TEST_FRAMES");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.want);
    EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
  }
}

// A film's encode that fails is taken for a film finished without a picture
// by what it left, not by what ffmpeg said: as ffmpeg 9.0 fails a run that
// wrote a film without a frame where earlier versions end it well. Stand-ins
// for the film's encode: one that makes the whole film and then fails in
// 9.0's words for an empty film (the failure stands: a film made by a run
// that failed is not kept), one that writes a film without a frame and fails
// in other words (the film's check says from which clip the picture is
// missing), and one that fails having written nothing into the film (an
// encoder that refuses the picture: its own words).
TEST(ComposeRender, FailedEncodeIsJudgedByTheFilmItLeft) {
  Media m;
  const std::string real = quote(ffmpeg_path());
  // Runs other than the film's own go to the real ffmpeg.
  const std::string others =
      "#!/bin/sh\n"
      "case \"$*\" in *-filter_complex_script*|*-/filter_complex*) ;; *) exec " +
      real + " \"$@\";; esac\n";
  // The arguments with a frame limit of none before the output, the last.
  const std::string no_frames =
      "n=$#; k=0\n"
      "for a in \"$@\"; do\n"
      "  k=$((k+1)); if [ $k -eq $n ]; then last=$a; else set -- \"$@\" \"$a\"; fi\n"
      "done\n"
      "shift $n\n";
  struct Case {
    const char* name;
    std::string script;
    std::string says;  // the error begins so
    std::string holds;
  } cases[] = {
      {"a whole film, then 9.0's words",
       others + real + " \"$@\" 2>/dev/null\n" +
           "echo '[out#0/mp4 @ 0x1] Output file is empty, nothing was encoded' >&2\n"
           "echo 'Conversion failed!' >&2; exit 234\n",
       "ffmpeg 失败（exit status: 234）：", "Output file is empty, nothing was encoded"},
      {"a film without a frame, other words",
       others + no_frames + real + " \"$@\" -frames:v 0 \"$last\" 2>/dev/null\n" +
           "echo 'Conversion failed!' >&2; exit 234\n",
       "成片为空：第 1 段起没有画面", ""},
      {"nothing written",
       others + no_frames + ": > \"$last\"\n" +
           "echo '[libx264 @ 0x1] Error while opening encoder' >&2\n"
           "echo 'Conversion failed!' >&2; exit 234\n",
       "ffmpeg 失败（exit status: 234）：", "Error while opening encoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.work);
    auto env = m.env();
    env.ffmpeg = kavro_render::test::write_program(
        m.dir.path() / fmt::format("ffmpeg-{}", &c - cases), c.script);
    auto s = one_clip(m.v2, 64, 64, 2);
    std::atomic<bool> cancel{false};
    auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
    EXPECT_FALSE(r.ok());
    if (r.ok()) continue;
    const auto said = r.error().chain();
    EXPECT_TRUE(said.starts_with(c.says)) << said;
    EXPECT_NE(said.find(c.holds), std::string::npos) << said;
    EXPECT_TRUE(!fs::exists(m.work) || fs::is_empty(m.work));
  }
}

// The log names the encoder that ran: a name the codec arguments do not
// know runs libx264, and is logged as libx264, once; a hardware encoder the
// machine lacks fails under its own name before libx264 makes the film.
TEST(ComposeRender, LogNamesTheEncoderThatRan) {
  Media m;
  struct Case {
    const char* forced;
    std::vector<std::string> said;
  } cases[] = {
      {"h263", {"合成完成 encoder=libx264"}},
      {"h264_nvenc", {"编码失败，换下一个 encoder=h264_nvenc", "合成完成 encoder=libx264"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forced);
    std::vector<std::string> said;
    std::mutex mu;
    kavro_base::log::set_sink([&](const kavro_base::log::Record& r) {
      std::string line(r.message);
      if (line.starts_with("编码失败，换下一个")) line = "编码失败，换下一个";
      if (line != "合成完成" && line != "编码失败，换下一个") return;
      for (const auto& f : r.fields)
        if (f.name == "encoder") line += fmt::format(" encoder={}", f.value);
      std::lock_guard lock(mu);
      said.push_back(line);
    });
    ::setenv("KAVRO_RENDER_ENCODER", c.forced, 1);
    std::atomic<bool> cancel{false};
    auto r = kavro_render::render(one_clip(m.v2, 64, 64, 1), m.env(), cancel,
                                  [](std::string_view, float) {});
    ::unsetenv("KAVRO_RENDER_ENCODER");
    kavro_base::log::set_sink({});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(said, c.said);
  }
}

// A loudness measurement that never returns holds its render only until the
// render is cancelled: the measuring child is killed and reaped at once.
TEST(ComposeRender, CancelEndsAHangingLoudnessMeasurement) {
  Media m;
  const fs::path pids = m.dir.path() / "measuring.pids";
  const fs::path program = m.dir.path() / "ffmpeg-hangs-measuring";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\n"
         "for a in \"$@\"; do\n"
         "  case \"$a\" in *ebur128*) echo $$ >> "
      << quote(pids.string())
      << "; exec sleep 600;; esac\n"
         "done\n"
         "exec "
      << quote(ffmpeg_path()) << " \"$@\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  RenderSpec s;
  s.width = 64;
  s.height = 64;
  Clip c;
  c.url = m.v1.string();
  c.duration = 1;
  c.audio_mode = "keep";
  s.clips = {c};
  kavro_render::spec::Bgm bgm;
  bgm.url = m.bgm.string();
  s.bgm = bgm;
  auto env = m.env();
  env.ffmpeg = program;
  std::atomic<bool> cancel{false};
  std::optional<kavro_base::Result<kavro_render::Outcome>> r;
  std::thread render(
      [&] { r = kavro_render::render(s, env, cancel, [](std::string_view, float) {}); });
  // Cancelled once the measurement has started.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto started = [&] { return fs::exists(pids) && fs::file_size(pids) > 0; };
  while (!started() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel = true;
  render.join();
  ASSERT_TRUE(started()) << "the measurement never started";
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().chain(), "已取消");
  std::ifstream f(pids);
  int count = 0;
  for (pid_t pid; f >> pid; ++count)
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "measuring child " << pid << " left";
  EXPECT_GT(count, 0);
  EXPECT_TRUE(fs::is_empty(m.work));
}

// ---- load and faults ----

// The largest resident size of any child this process has waited for, bytes.
long long peak_child_bytes() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<long long>(u.ru_maxrss) * 1024;
}

TEST(ComposeRender, ManyShortClipsWithinMemory) {
  Media m;
  // Two sources of different colours, so that the cuts show in the film.
  const fs::path red = m.dir.path() / "red.mp4", blue = m.dir.path() / "blue.mp4";
  for (const auto& [file, colour] : {std::pair{red, "red"}, std::pair{blue, "blue"}})
    ASSERT_EQ(
        run_ffmpeg({"-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=160x288:r=30:d=0.5",
                    "-c:v", "libx264", "-preset", "ultrafast", file.string()}),
        0);
  RenderSpec s;
  s.width = 160;
  s.height = 288;
  const std::size_t n = 120;
  for (std::size_t i = 0; i < n; ++i) {
    Clip c;
    c.url = (i % 2 ? blue : red).string();
    c.duration = 0.1;
    s.clips.push_back(c);
  }
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_LT(peak_child_bytes(), 4LL << 30);
  const auto film = r.value().path.string();
  EXPECT_EQ(kavro_render::test::probe_frames(film), static_cast<long>(3 * n));
  // Frames 1 and 4 lie inside clips 0 (red) and 1 (blue).
  auto frames = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film) +
                        " -vf select='eq(n\\,1)+eq(n\\,4)',scale=1:1 -fps_mode passthrough -f rawvideo "
                        "-pix_fmt rgb24 -");
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_GT(static_cast<unsigned char>(frames[0]), 150);  // red
  EXPECT_GT(static_cast<unsigned char>(frames[5]), 150);  // blue
}

TEST(ComposeRender, KilledProgramTakesItsFfmpegAndTheNextRenderPurgesItsJob) {
  Media m;
  fs::create_directories(m.work);
  // A finished film and a live render's folder (this process owns it).
  const auto finished = m.work / "film-1-1.mp4";
  std::ofstream(finished) << "film";
  const auto live = m.work / fmt::format("job-{}-1", ::getpid());
  fs::create_directories(live);
  std::ofstream(live / "owner") << *kavro_render::proc::identity(::getpid());

  pid_t child = ::fork();
  if (child == 0) {
    ::execl(KAVRO_RENDER_CHILD, KAVRO_RENDER_CHILD, ffmpeg_path().c_str(), m.v1.c_str(),
            m.work.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const auto id = std::to_string(child);
  std::vector<pid_t> encoders;
  bool writing = false;
  // The encoder starts at nice 10: on a busy machine that takes a while.
  for (int k = 0; k < 6000 && !(writing && !encoders.empty()); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    encoders = kavro_render::test::children(child, "ffmpeg");
    writing = false;
    for (const auto& e : fs::directory_iterator(m.work))
      if (e.path().filename().string().starts_with("film-" + id)) writing = true;
  }
  ASSERT_FALSE(encoders.empty());
  ASSERT_TRUE(writing);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // Its ffmpeg goes with it.
  auto running = [&] {
    return std::any_of(encoders.begin(), encoders.end(),
                       [](pid_t p) { return kavro_render::proc::identity(p).has_value(); });
  };
  for (int k = 0; k < 1200 && running(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running());

  // The next render removes the killed render's folder and unfinished film,
  // whatever their age, and keeps the rest.
  auto s = one_clip(m.v1, 160, 90, 0.5);
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, m.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(m.work)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{finished.filename(), live.filename(),
                                         r.value().path.filename()}));
}

}  // namespace
