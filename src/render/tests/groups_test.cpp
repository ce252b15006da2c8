// Films of many clips drawn in groups of clips: the split, the arguments of
// each group and of the joining mix, and whole renders checked by their
// frames, sound and the memory of every process they run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kavro_base/log.h"
#include "kavro_render/compose.h"
#include "kavro_render/ffmpeg.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace compose = kavro_render::compose;
using namespace kavro_render::test;
using kavro_render::Env;
using kavro_render::spec::Clip;
using kavro_render::spec::RenderSpec;

TEST(RenderGroups, SourceSizeFromTheStreamList) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  } cases[] = {
      {"h264 with its codec tag",
       "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), "
       "1080x1920 [SAR 1:1 DAR 9:16], 50 kb/s, 30 fps\n",
       std::pair{1080u, 1920u}},
      {"a picture", "  Stream #0:0: Video: png, rgb24(pc), 300x300, 25 tbr\n",
       std::pair{300u, 300u}},
      {"the video after an audio stream",
       "  Stream #0:0: Audio: aac (LC), 48000 Hz, stereo\n"
       "  Stream #0:1: Video: vp9 (Profile 0), yuv420p(tv), 3840x2160, SAR 1:1\n",
       std::pair{3840u, 2160u}},
      {"sound only", "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, mono, s16, 705 kb/s\n",
       std::nullopt},
      // A phone's recording stored on its side, as 5.1, 7.1 and 9.0 describe
      // it: shown turned, its width and height exchanged.
      {"turned a quarter (5.1)",
       "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080, "
       "30 fps\n    Metadata:\n      handler_name    : VideoHandler\n    Side data:\n"
       "      displaymatrix: rotation of -90.00 degrees\n"
       "  Stream #0:1[0x2](und): Audio: aac (LC), 48000 Hz, stereo\n",
       std::pair{1080u, 1920u}},
      {"turned a quarter (7.1)",
       "  Stream #0:0[0x1](und): Video: hevc (Main), yuv420p(tv), 1920x1080, 30 fps\n"
       "      Side data:\n        displaymatrix: rotation of 90.00 degrees\n",
       std::pair{1080u, 1920u}},
      {"turned a quarter (9.0)",
       "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p, 1920x1080, 30 fps\n"
       "    Side data:\n      Display Matrix: rotation of 270.00 degrees\n",
       std::pair{1080u, 1920u}},
      {"turned upside down", "  Stream #0:0: Video: h264, yuv420p, 1920x1080\n"
       "    Side data:\n      displaymatrix: rotation of -180.00 degrees\n",
       std::pair{1920u, 1080u}},
      {"the turn of a later stream is not the picture's",
       "  Stream #0:0: Video: h264, yuv420p, 1920x1080\n"
       "  Stream #0:1: Video: mjpeg, yuvj420p, 300x300 (attached pic)\n"
       "    Side data:\n      displaymatrix: rotation of 90.00 degrees\n",
       std::pair{1920u, 1080u}},
      {"no stream line", "Input #0, png_pipe, from 'x.png':\n  Duration: N/A, 1920x1080\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kavro_render::ffmpeg::parse_video_size(c.text), c.want);
  }
}

TEST(RenderGroups, ClipsSplitByCostRoomAndCount) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> costs;
    std::uint64_t room;
    std::size_t most;
    std::vector<std::size_t> want;
  } cases[] = {
      {"all fit", {1, 1, 1, 1}, 10, 0, {0}},
      {"room of two", {1, 1, 1, 1, 1}, 2, 0, {0, 2, 4}},
      {"uneven costs", {3, 1, 2, 2, 1}, 4, 0, {0, 2, 4}},
      {"a clip above the room stands alone", {1, 9, 1}, 4, 0, {0, 1, 2}},
      {"no room at all", {1, 1}, 0, 0, {0, 1}},
      {"count limit", {1, 1, 1, 1, 1}, 100, 2, {0, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose::memory::group_starts(c.costs, c.room, c.most), c.want);
  }
  // What a clip costs beside an ordinary 1080x1920 recording in a
  // 1080x1920 film, with each version's figures. Each kind counts what a run
  // was measured to hold of it (a fifth above), not the larger of its
  // pictures at a recording's full figure: a landscape recording in a
  // portrait film holds its frames at 1920x1080 and, for the graph, scaled
  // to 3413x1920, near what a portrait one holds; a phone's recording
  // stored on its side counts as shown (1080x1920); a photo is decoded
  // once; a still drawn with motion is a film-sized clip without B-frames.
  using compose::memory::clip_bytes;
  using compose::memory::Input;
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  namespace versions = kavro_render::ffmpeg::versions;
  for (const auto& version :
       {versions::Version{5, 1, 8}, versions::Version{7, 1, 5}, versions::Version{9, 0, 2}}) {
    SCOPED_TRACE(version.text());
    const auto held = versions::input_bytes_per_pixel(version);
    const double ordinary =
        static_cast<double>(clip_bytes(1080, 1920, Input::Recording, std::pair{1080u, 1920u}, held));
    const struct {
      const char* name;
      Input input;
      Size source;
      std::uint32_t width, height;
      double least, most;  // times an ordinary clip's cost
    } rows[] = {
        {"landscape recording in a portrait film", Input::Recording, std::pair{1920u, 1080u}, 1080,
         1920, 1.0, 1.6},
        {"recording stored on its side, counted as shown", Input::Recording,
         std::pair{1080u, 1920u}, 1080, 1920, 1.0, 1.0},
        {"640x360 scaled up to cover 3413x1920", Input::Recording, std::pair{640u, 360u}, 1080,
         1920, 0.5, 1.3},
        {"640x360 in a 360x640 film", Input::Recording, std::pair{640u, 360u}, 360, 640, 0.05, 0.3},
        {"3840x2160", Input::Recording, std::pair{3840u, 2160u}, 1080, 1920, 2.0, 5.0},
        {"a source of unknown size, as 3840x2160", Input::Recording, std::nullopt, 1080, 1920,
         2.0, 5.0},
        {"a 4000x3000 photo shown still", Input::Photo, std::pair{4000u, 3000u}, 1080, 1920, 0.3,
         1.4},
        {"a still drawn with motion", Input::Drawn, std::nullopt, 1080, 1920, 0.3, 0.9},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const double cost =
          static_cast<double>(clip_bytes(row.width, row.height, row.input, row.source, held));
      EXPECT_GE(cost, row.least * ordinary);
      EXPECT_LE(cost, row.most * ordinary);
    }
    EXPECT_EQ(clip_bytes(1080, 1920, Input::Recording, std::nullopt, held),
              clip_bytes(1080, 1920, Input::Recording, std::pair{3840u, 2160u}, held));
  }
  // The encoder's threads: more processors, more memory for the run.
  using compose::memory::run_bytes;
  const kavro_render::caption::Area none{};
  EXPECT_GT(run_bytes(1080, 1920, none, 32), run_bytes(1080, 1920, none, 8) + (500ull << 20));
  EXPECT_GT(run_bytes(1080, 1920, {0, 1400, 1080, 400}, 8), run_bytes(1080, 1920, none, 8));
  EXPECT_EQ(run_bytes(1080, 1920, none, 0), run_bytes(1080, 1920, none, 1));
}

// ---- whole renders ----

// The renderer's folders under `root`, with the ffmpeg under test.
Env env_in(const fs::path& root, const fs::path& fonts, const fs::path& work) {
  Env e;
  e.ffmpeg = ffmpeg_path();
  e.fonts = fonts;
  e.sounds = root / "sounds";
  e.music = root / "music";
  e.films = root / "films";
  e.work = work;
  return e;
}

// A 1080x1920 film of n clips of `secs`, of the files in turn.
RenderSpec portrait_film(const std::vector<fs::path>& files, std::size_t n, double secs,
                         const char* type) {
  RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  s.fps = 30;
  for (std::size_t i = 0; i < n; ++i) {
    Clip c;
    c.url = files[i % files.size()].string();
    c.type = type;
    c.duration = secs;
    s.clips.push_back(c);
  }
  return s;
}

// Where the memory budget starts the groups of a film whose clips read
// their own files, as a render plans them.
std::vector<std::size_t> planned_starts(const RenderSpec& s, const Env& env) {
  compose::Plan plan;
  plan.spec = &s;
  for (const auto& c : s.clips) plan.inputs.emplace_back(c.url);
  plan.bounds = s.frame_bounds();
  plan.clip_audio.assign(s.clips.size(), false);
  return compose::plan_groups(plan, env, {}, compose::memory::own_bytes());
}

// Flat-coloured sources: three videos and three pictures, each of its own
// colour, so that every clip of a film can be told from its neighbours.
struct Palette {
  TempDir dir;
  std::vector<fs::path> files;              // video, picture, video, ...
  std::vector<std::array<int, 3>> colours;  // RGB of each file
  fs::path voice, fonts, work;
  Palette(const std::string& size) {
    const std::vector<std::pair<const char*, std::array<int, 3>>> table = {
        {"0xE02020", {224, 32, 32}},  {"0x20E020", {32, 224, 32}},  {"0x2020E0", {32, 32, 224}},
        {"0xE0E020", {224, 224, 32}}, {"0x20E0E0", {32, 224, 224}}, {"0xE020E0", {224, 32, 224}}};
    for (std::size_t k = 0; k < table.size(); ++k) {
      const bool video = k % 2 == 0;
      auto file = dir.path() / (std::to_string(k) + (video ? ".mp4" : ".png"));
      const std::string src = std::string("color=c=") + table[k].first + ":s=" + size + ":r=30";
      // Each video has a tone of its own.
      if (video)
        EXPECT_EQ(
            run_ffmpeg({"-f", "lavfi", "-i", src + ":d=1", "-f", "lavfi", "-i",
                        fmt::format("sine=f={}:d=1", 300 + 200 * k), "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", file.string()}),
            0);
      else
        EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", src, "-frames:v", "1", file.string()}), 0);
      files.push_back(file);
      colours.push_back(table[k].second);
    }
    voice = dir.path() / "voice.wav";
    EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=4", voice.string()}), 0);
    fonts = dir.path() / "fonts";
    work = dir.path() / "work";
    fs::create_directories(fonts);
    const fs::path cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
    if (fs::exists(cjk)) fs::create_symlink(cjk, fonts / "SourceHanSansCN-Bold.ttc");
  }
  Env env() const { return env_in(dir.path(), fonts, work); }
  // n clips of `secs`, cycling through the six sources (video and picture
  // in turn); narration at 1 s and a subtitle every 3 s.
  RenderSpec film(std::size_t n, double secs, std::uint32_t w, std::uint32_t h) const {
    RenderSpec s;
    s.width = w;
    s.height = h;
    s.fps = 30;
    for (std::size_t i = 0; i < n; ++i) {
      Clip c;
      c.url = files[i % files.size()].string();
      c.type = i % 2 == 0 ? "video" : "image";
      c.duration = secs;
      s.clips.push_back(c);
    }
    kavro_render::spec::VoiceSeg v;
    v.url = voice.string();
    v.start = 1;
    s.voice = {v};
    const double total = secs * static_cast<double>(n);
    for (double t = 0.5; t + 1.5 < total; t += 3)
      s.captions.push_back(kavro_render::test::caption("第几句字幕在这里", t, t + 1.5));
    return s;
  }
};

// Frames of a film by number, each scaled to 8 x 16 RGB pixels.
std::map<std::uint64_t, std::vector<std::uint8_t>> frames_at(const fs::path& film,
                                                             const std::vector<std::uint64_t>& ks) {
  std::string select;
  for (auto k : ks) select += (select.empty() ? "" : "+") + fmt::format("eq(n\\,{})", k);
  auto raw = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                     " -vf select='" + select +
                     "',scale=8:16 -fps_mode passthrough -f rawvideo "
                     "-pix_fmt rgb24 -");
  std::vector<std::uint64_t> sorted = ks;
  std::sort(sorted.begin(), sorted.end());
  std::map<std::uint64_t, std::vector<std::uint8_t>> out;
  const std::size_t size = 8 * 16 * 3;
  for (std::size_t i = 0; i < sorted.size() && (i + 1) * size <= raw.size(); ++i)
    out[sorted[i]] = std::vector<std::uint8_t>(raw.begin() + static_cast<long>(i * size),
                                               raw.begin() + static_cast<long>((i + 1) * size));
  return out;
}

// The colour at column x, row 3 (the upper part of the frame, clear of the
// subtitles), as the index of the nearest palette colour, -1 when none is
// near.
int colour_at(const Palette& p, const std::vector<std::uint8_t>& frame, int x) {
  const std::size_t at = (3 * 8 + static_cast<std::size_t>(x)) * 3;
  for (std::size_t k = 0; k < p.colours.size(); ++k) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(frame[at + c] - p.colours[k][c]));
    if (d < 40) return static_cast<int>(k);
  }
  return -1;
}

double number_of(const std::string& text) {
  return std::atof(text.c_str());
}

std::string probe(const fs::path& film, const char* entries, const char* stream) {
  return capture("ffprobe -v error -select_streams " + std::string(stream) + " -show_entries " +
                 entries + " -of default=nokey=1:noprint_wrappers=1 " + quote(film.string()));
}

// The groups a render drew, from its log: first and last clip of each.
class GroupLog {
 public:
  GroupLog() {
    kavro_base::log::set_sink([this](const kavro_base::log::Record& r) {
      if (r.message != "画面分组完成") return;
      for (const auto& f : r.fields)
        if (f.name == "clips") {
          std::size_t a = 0, b = 0;
          std::string text(f.value);
          if (std::sscanf(text.c_str(), "%zu-%zu", &a, &b) == 2) {
            std::lock_guard lock(mu_);
            groups_.emplace_back(a, b + 1);
          }
        }
    });
  }
  ~GroupLog() { kavro_base::log::set_sink({}); }
  std::vector<std::pair<std::size_t, std::size_t>> groups() {
    std::lock_guard lock(mu_);
    return groups_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, std::size_t>> groups_;
};

// A render whose ffmpeg processes' memory is watched throughout, with the
// groups it drew.
struct Watched {
  kavro_base::Result<kavro_render::Outcome> film;
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  long long largest_peak, largest_sum;
  int busy_samples;
};
Watched render_watched(const RenderSpec& s, const Env& env) {
  GroupLog log;
  ChildMemory memory(std::chrono::milliseconds(20));
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, env, cancel, [&](std::string_view, float) { memory.sample(); });
  memory.stop();
  return {std::move(r), log.groups(), memory.largest_peak(), memory.largest_sum(),
          memory.busy_samples()};
}

// The mean power of 48 kHz samples from one time to another (seconds).
double power_between(const std::vector<float>& x, double from, double to) {
  double sum = 0;
  const auto i = static_cast<std::size_t>(from * 48000), j = static_cast<std::size_t>(to * 48000);
  for (std::size_t k = i; k < j && k < x.size(); ++k) sum += static_cast<double>(x[k]) * x[k];
  return sum / static_cast<double>(j - i);
}

// PSNR of two films' pictures, frame by frame, averaged.
double psnr(const fs::path& a, const fs::path& b) {
  auto text = capture(quote(ffmpeg_path()) + " -hide_banner -i " + quote(a.string()) + " -i " +
                      quote(b.string()) + " -lavfi psnr -f null - 2>&1");
  auto at = text.rfind("average:");
  if (at == std::string::npos) return 0;
  auto value = text.substr(at + 8);
  return value.starts_with("inf") ? 1000 : std::atof(value.c_str());
}

// A film that fits one group, drawn once as one graph and once in groups of
// four clips, with every kind of transition at a group boundary: the same
// picture and the same frames, sound and length.
TEST(RenderGroups, GroupedFilmMatchesTheSingleGraph) {
  Palette p("300x300");
  auto s = p.film(40, 0.2, 360, 640);
  s.crf = 12;
  s.grade = "warm";
  const char* names[] = {"dissolve", "cut", "whip_left", "flash", "slideup", "fade", "gl:cube"};
  for (std::size_t i = 0; i < s.clips.size(); ++i) s.clips[i].transition_out = names[i % 7];
  s.clips[9].motion = "push_in";  // a picture drawn as a video of its own
  s.clips[12].fit = "blur";
  // Clips with their own sound, mixed per group in the grouped film.
  for (std::size_t i : {0, 4, 6, 8, 18, 20, 30, 38})
    s.clips[i].audio_mode = i % 4 ? "keep" : "duck";
  std::atomic<bool> cancel{false};
  auto noop = [](std::string_view, float) {};
  auto single = compose::render(s, p.env(), cancel, noop);
  ASSERT_TRUE(single.ok()) << single.error().chain();
  GroupLog log;
  compose::Grouping grouping;
  grouping.clips = 4;
  grouping.always = true;
  auto grouped = compose::render(s, p.env(), cancel, noop, grouping);
  ASSERT_TRUE(grouped.ok()) << grouped.error().chain();
  EXPECT_EQ(log.groups().size(), 10u);

  const long T = 240;
  EXPECT_EQ(kavro_render::test::probe_frames(single->path.string()), T);
  EXPECT_EQ(kavro_render::test::probe_frames(grouped->path.string()), T);
  const double same = psnr(single->path, grouped->path);
  EXPECT_GE(same, 45);
  std::printf("grouped against single graph: PSNR %.1f dB\n", same);
  EXPECT_EQ(grouped->duration_ms, single->duration_ms);
  EXPECT_NEAR(number_of(probe(grouped->path, "stream=duration", "a:0")), 8.0, 0.03);
  EXPECT_NEAR(number_of(probe(grouped->path, "stream=duration", "v:0")), 8.0, 0.001);
  const auto heard = sound_samples(single->path), grouped_sound = sound_samples(grouped->path);
  EXPECT_NEAR(static_cast<double>(grouped_sound.size()), static_cast<double>(heard.size()), 2048);
  // Clip 4's own tone sounds while it plays (0.8 s to 1 s, before the
  // narration); clips 1 to 3 have none.
  EXPECT_GT(power_between(grouped_sound, 0.82, 0.98), 1e-4);
  EXPECT_GT(power_between(grouped_sound, 0.82, 0.98), 100 * power_between(grouped_sound, 0.3, 0.7));
  const double sound_same = sound_snr(heard, grouped_sound);
  EXPECT_GE(sound_same, 40);
  std::printf("sound: %.1f dB apart\n", sound_same);
}

// A red 3 s video at 160x90 whose 550 Hz tone ends after 1 s.
fs::path sound_ending_early(const TempDir& dir) {
  const auto file = dir.path() / "sound-ends-early.mp4";
  EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=160x90:r=25:d=3", "-f", "lavfi", "-i",
                        "sine=f=550:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", file.string()}),
            0);
  return file;
}

// Folders of a render in `dir`, with that ffmpeg.
Env env_in(const TempDir& dir, const std::string& ffmpeg) {
  Env env;
  env.ffmpeg = ffmpeg;
  env.fonts = dir.path() / "fonts";
  env.sounds = dir.path() / "sounds";
  env.music = dir.path() / "music";
  env.films = dir.path() / "films";
  env.work = dir.path() / "work";
  return env;
}

// The film drawn in one graph and in groups of one clip, each film handed
// to `check` with whether it was drawn in groups.
template <class Check>
void in_one_graph_and_in_groups(const RenderSpec& s, const Env& env, Check check) {
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "in groups" : "one graph");
    // One clip a group when grouped; as memory allows (one group for these
    // small films) otherwise.
    compose::Grouping grouping;
    grouping.clips = grouped ? 1 : 0;
    grouping.always = grouped;
    std::atomic<bool> cancel{false};
    auto r = compose::render(
        s, env, cancel, [](std::string_view, float) {}, grouping);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    check(grouped, r->path);
  }
}

// A clip whose source's sound ends before the clip's start has no sound of
// its own: drawn in groups, its group's clip sound premixes to no samples at
// all. The film is made, in one graph and in groups alike, silent through
// that clip and with the next clip's own tone through the next.
TEST(RenderGroups, ClipSoundWithoutSamplesLeavesSilence) {
  TempDir dir;
  const auto early = sound_ending_early(dir);
  const auto toned = dir.path() / "toned.mp4";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=160x90:r=25:d=3", "-f", "lavfi", "-i",
                        "sine=f=330:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", toned.string()}),
            0);
  RenderSpec s;
  s.width = 160;
  s.height = 90;
  s.fps = 25;
  Clip a;
  a.url = early.string();
  a.in = 2;
  a.duration = 1;
  a.audio_mode = "keep";
  Clip b;
  b.url = toned.string();
  b.duration = 2.5;
  b.audio_mode = "keep";
  s.clips = {a, b};
  in_one_graph_and_in_groups(s, env_in(dir, ffmpeg_path()), [](bool, const fs::path& film) {
    EXPECT_EQ(probe_frames(film.string()), 88);
    const auto heard = sound_samples(film);
    EXPECT_GT(power_between(heard, 1.2, 3.3), 1e-3);
    EXPECT_LT(power_between(heard, 0.05, 0.9), 1e-6);
  });
}

// A film whose clips' own sounds all end before the clips start, with
// narration: drawn in groups, every group's clip sound premixes to no
// samples, and the film's sound is the narration alone (the clips' files
// are not read for sound once more), as in one graph: the narration sounds
// at its time, the rest is silent, and the sound runs the film's length.
TEST(RenderGroups, FilmWhoseClipSoundsAreAllEmptyKeepsItsNarration) {
  TempDir dir;
  const auto early = sound_ending_early(dir);
  const auto voice = dir.path() / "voice.wav";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.8", voice.string()}), 0);
  RenderSpec s;
  s.width = 160;
  s.height = 90;
  s.fps = 25;
  for (int i = 0; i < 3; ++i) {
    Clip c;
    c.url = early.string();
    c.in = 1.5;
    c.duration = 1;
    c.audio_mode = "keep";
    s.clips.push_back(c);
  }
  kavro_render::spec::VoiceSeg v;
  v.url = voice.string();
  v.start = 1.2;
  s.voice = {v};
  // The ffmpeg notes the arguments of every run that joins the groups.
  const auto joins = dir.path() / "joins";
  const auto program = dir.path() / "ffmpeg-noting-joins";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\ncase \"$*\" in *'-f concat'*) echo \"$*\" >> " << quote(joins.string())
      << ";; esac\nexec " << quote(ffmpeg_path()) << " \"$@\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  in_one_graph_and_in_groups(
      s, env_in(dir, program.string()), [&](bool grouped, const fs::path& film) {
        if (grouped) {
          std::ifstream f(joins);
          const std::string joined{std::istreambuf_iterator<char>(f), {}};
          EXPECT_NE(joined.find("-f concat"), std::string::npos);
          EXPECT_EQ(joined.find(early.string()), std::string::npos) << joined;
        }
        EXPECT_EQ(probe_frames(film.string()), 75);
        EXPECT_NEAR(number_of(probe(film, "stream=duration", "a:0")), 3.0, 0.03);
        const auto heard = sound_samples(film);
        EXPECT_GT(power_between(heard, 1.3, 1.9), 1e-3);
        EXPECT_LT(power_between(heard, 0.05, 1.1), 1e-6);
        EXPECT_LT(power_between(heard, 2.1, 2.9), 1e-6);
      });
}

// A graded film 360 pixels wide (no multiple of 16) of short flat-coloured
// clips joined by cross-fades, slides, fades, whips and flashes (a flash
// out of a clip that a whip blurs in): on every frame outside the whips'
// sideways slides (the last ones of each transition too) the last 8 columns
// show what the columns beside them show, in each third from the top, with
// no strip of another clip's picture at the right edge.
TEST(RenderGroups, RightEdgeOfEveryFrameMatchesTheColumnsBesideIt) {
  Palette p("300x300");
  auto s = p.film(20, 0.2, 360, 640);
  s.captions.clear();
  s.grade = "warm";
  const char* names[] = {"dissolve", "slideup", "whip_left", "flash", "fade", "cut"};
  for (std::size_t i = 0; i < s.clips.size(); ++i) s.clips[i].transition_out = names[i % 6];
  std::atomic<bool> cancel{false};
  auto r = compose::render(s, p.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  const auto bounds = s.frame_bounds();
  const auto T = bounds.back();
  // A whip slides the pictures sideways, its edge passing the columns.
  std::vector<bool> sliding(T, false);
  for (std::size_t i = 2; i + 1 < s.clips.size(); i += 6)
    for (auto k = bounds[i + 1]; k < bounds[i + 1] + s.transition_frames(i, bounds); ++k)
      sliding[k] = true;
  ASSERT_EQ(probe_frames(r->path.string()), static_cast<long>(T));
  // Per frame and third: the edge's 8 columns and the 8 columns 16 to 24
  // from the edge, each averaged to one pixel.
  const auto raw = capture(quote(ffmpeg_path()) + " -v error -i " + quote(r->path.string()) +
                           " -vf \"split[e][n];[e]crop=8:ih:iw-8:0,scale=1:3[edge];"
                           "[n]crop=8:ih:iw-24:0,scale=1:3[near];[edge][near]hstack\""
                           " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
  const std::size_t size = 2 * 3 * 3;
  ASSERT_EQ(raw.size(), T * size);
  for (std::size_t k = 0; k < T; ++k)
    for (std::size_t y = 0; y < 3 && !sliding[k]; ++y) {
      const auto at = k * size + y * 6;
      int d = 0;
      for (std::size_t c = 0; c < 3; ++c)
        d = std::max(d, std::abs(static_cast<int>(static_cast<std::uint8_t>(raw[at + c])) -
                                 static_cast<std::uint8_t>(raw[at + 3 + c])));
      EXPECT_LE(d, 12) << "frame " << k << ", third " << y;
    }
}

// Tiny clips cost little memory, but a group still opens at most 200 of
// them.
TEST(RenderGroups, TinyClipsStillSplitByCount) {
  Palette p("64x64");
  auto s = p.film(210, 1.0 / 30, 64, 64);
  s.captions.clear();
  GroupLog log;
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, p.env(), cancel, [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(log.groups(), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 200}, {200, 210}}));
  EXPECT_EQ(probe_frames(r->path.string()), 210);
}

// Clips of one frame each, in one graph and in groups: every frame is in
// the film (the concat filter gives a one-frame piece no length of its own).
TEST(RenderGroups, OneFrameClipsKeepEveryFrame) {
  Palette p("64x64");
  auto s = p.film(12, 1.0 / 30, 64, 64);
  s.captions.clear();
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "groups of five" : "one graph");
    compose::Grouping g;
    g.clips = grouped ? 5 : 0;
    g.always = grouped;
    std::atomic<bool> cancel{false};
    auto r = compose::render(
        s, p.env(), cancel, [](std::string_view, float) {}, g);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(probe_frames(r->path.string()), 12);
    // Frame k shows clip k's colour.
    std::vector<std::uint64_t> ks(12);
    for (std::uint64_t k = 0; k < 12; ++k) ks[k] = k;
    const auto frames = frames_at(r->path, ks);
    ASSERT_EQ(frames.size(), 12u);
    for (std::uint64_t k = 0; k < 12; ++k) EXPECT_EQ(colour_at(p, frames.at(k), 4), k % 6) << k;
  }
}

// Cancelling part-way through the groups, or while the clips' own sound is
// premixed (right after the render announces its groups), ends the render
// with "已取消" and leaves nothing in the work folder.
TEST(RenderGroups, CancelledWhileDrawingGroups) {
  Palette p("160x288");
  auto s = p.film(24, 0.2, 160, 288);
  compose::Grouping grouping;
  grouping.clips = 4;
  for (const bool premixing : {false, true}) {
    SCOPED_TRACE(premixing ? "premixing" : "drawing");
    if (premixing)
      for (auto& c : s.clips) c.audio_mode = "keep";
    std::atomic<bool> cancel{false};
    kavro_base::log::set_sink([&](const kavro_base::log::Record& r) {
      if (premixing && r.message == "分组合成") cancel = true;
    });
    auto r = compose::render(
        s, p.env(), cancel,
        [&](std::string_view, float f) {
          if (f >= 0.3f) cancel = true;
        },
        grouping);
    kavro_base::log::set_sink({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "已取消");
    EXPECT_TRUE(fs::is_empty(p.work));
  }
}

// Many short clips at 1080x1920, video and picture in turn, a cross-fade at
// every third boundary, subtitles and narration: the film is drawn in groups
// whose processes stay within the memory budget at every moment, it has the
// film's frames and length and its sound runs to the end, and at three group
// boundaries the frames show the right clips, including a cross-fade's
// mixed frames where one spans the boundary.
TEST(RenderGroups, ManyClipsWithinTheMemoryBudget) {
  // Three whole groups and half of a fourth, as the memory budget sizes
  // them for this ffmpeg (some 10 to 20 clips, fewer with 7.x than with 5.1
  // or 9.0), at most 180 clips: the groups are as large as a render makes them and
  // three boundaries are checked, without drawing more groups than that.
  // KAVRO_GROUPS_TEST_CLIPS sets another count (the benchmark renders 600).
  const char* count = std::getenv("KAVRO_GROUPS_TEST_CLIPS");
  Palette p("1080x1920");
  std::size_t n = 180;
  if (count) {
    n = std::strtoul(count, nullptr, 10);
  } else {
    const auto starts = planned_starts(p.film(n, 0.2, 1080, 1920), p.env());
    if (starts.size() > 4) n = starts[3] + starts[1] / 2;
  }
  auto s = p.film(n, 0.2, 1080, 1920);
  // Transitions out of clips 2, 5, 8 ...: whatever the group size k, one of
  // the first three group boundaries (after clips k, 2k and 3k) is one.
  for (std::size_t i = 0; i < n; ++i)
    if (i % 3 == 2) s.clips[i].transition_out = "wipeleft";
  const auto bounds = s.frame_bounds();
  const std::uint64_t T = bounds.back();
  auto env = p.env();
  ASSERT_EQ(env.memory_budget, 2ull << 30);

  GroupLog log;
  // Sampled every 0.1 s, and at each report of the encodes, when an ffmpeg
  // drawing a group (or mixing the sound) surely runs, however the sampling
  // thread is scheduled.
  ChildMemory memory(std::chrono::milliseconds(100));
  std::atomic<bool> cancel{false};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kavro_render::render(s, env, cancel, [&](std::string_view stage, float f) {
    if (stage == "合成" && f > 0 && f < 1) memory.sample();
  });
  memory.stop();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  std::printf(
      "%zu clips: %.1f s, children at most %.0f MB together, largest peak %.0f MB, "
      "%d samples\n",
      n, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
      memory.largest_sum() / 1048576.0, memory.largest_peak() / 1048576.0, memory.samples());
  // The bounds below were checked against the running children.
  EXPECT_GT(memory.busy_samples(), 0);
  EXPECT_LT(memory.largest_sum(), static_cast<long long>(env.memory_budget));
  EXPECT_LT(memory.largest_peak(), static_cast<long long>(env.memory_budget));

  const auto groups = log.groups();
  for (const auto& [a, b] : groups) std::printf("group: clips %zu to %zu\n", a, b - 1);
  ASSERT_GE(groups.size(), 4u);
  const auto& film = r->path;
  EXPECT_EQ(probe_frames(film.string()), static_cast<long>(T));
  EXPECT_EQ(r->duration_ms, T * 1000 / 30);
  const double D = static_cast<double>(T) / 30;
  EXPECT_NEAR(number_of(probe(film, "stream=duration", "v:0")), D, 0.001);
  EXPECT_NEAR(number_of(probe(film, "stream=duration", "a:0")), D, 0.03);

  // The first three group boundaries, one of them at a cross-fade: the
  // frame before the boundary, the middle of the cross-fade (or the next
  // clip's second frame), and a frame inside the next clip.
  std::vector<std::uint64_t> ks;
  std::vector<std::size_t> firsts;
  bool crossed = false;
  for (std::size_t g = 1; g <= 3; ++g) {
    const std::size_t e = groups[g].first;
    ASSERT_EQ(groups[g - 1].second, e);
    crossed = crossed || s.clips[e - 1].transition_out.has_value();
    firsts.push_back(e);
    ks.insert(ks.end(), {bounds[e] - 2, bounds[e] + 1, bounds[e] + 4});
  }
  ASSERT_TRUE(crossed);
  const auto frames = frames_at(film, ks);
  for (std::size_t j = 0; j < firsts.size(); ++j) {
    const std::size_t e = firsts[j];
    SCOPED_TRACE("group boundary before clip " + std::to_string(e));
    const int before = static_cast<int>((e - 1) % 6), after = static_cast<int>(e % 6);
    ASSERT_EQ(frames.count(bounds[e] - 2), 1u);
    ASSERT_EQ(frames.count(bounds[e] + 1), 1u);
    ASSERT_EQ(frames.count(bounds[e] + 4), 1u);
    const auto& last = frames.at(bounds[e] - 2);
    const auto& mid = frames.at(bounds[e] + 1);
    const auto& next = frames.at(bounds[e] + 4);
    EXPECT_EQ(colour_at(p, last, 1), before);
    EXPECT_EQ(colour_at(p, last, 6), before);
    EXPECT_EQ(colour_at(p, next, 1), after);
    EXPECT_EQ(colour_at(p, next, 6), after);
    if (s.clips[e - 1].transition_out) {
      // The 3-frame wipe is under way: one side shows each clip.
      const int left = colour_at(p, mid, 1), right = colour_at(p, mid, 6);
      EXPECT_TRUE((left == before && right == after) || (left == after && right == before))
          << left << " " << right;
    } else {
      EXPECT_EQ(colour_at(p, mid, 1), after);
      EXPECT_EQ(colour_at(p, mid, 6), after);
    }
  }
}


// Recordings a portrait film shows turned or scaled: a phone's recording
// stored on its side (1920x1080, turned by its display matrix) is read as
// it is shown, and a long film of it splits as one of upright recordings
// does; one of landscape recordings (scaled to cover 3413x1920, measured
// at 1.4 to 1.8 times what an upright one holds) into less than twice as
// many groups.
TEST(RenderGroups, SidewaysRecordingsSplitLikeUprightOnes) {
  TempDir dir;
  auto record = [&](const char* name, const char* size) {
    const auto file = dir.path() / name;
    EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}:r=30:d=0.5", size),
                          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                          file.string()}),
              0);
    return file;
  };
  const auto upright = record("upright.mp4", "1080x1920");
  const auto landscape = record("landscape.mp4", "1920x1080");
  // 6.0 and later set the turn as an input option, 5.x from the stream's
  // metadata.
  const auto turned = dir.path() / "turned.mp4";
  if (run_ffmpeg({"-display_rotation", "90", "-i", landscape.string(), "-c", "copy",
                  turned.string()}) != 0) {
    ASSERT_EQ(run_ffmpeg({"-i", landscape.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                          turned.string()}),
              0);
  }
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(kavro_render::ffmpeg::video_size(ffmpeg_path(), turned.string()), (Size{1080, 1920}));
  EXPECT_EQ(kavro_render::ffmpeg::video_size(ffmpeg_path(), landscape.string()),
            (Size{1920, 1080}));

  const fs::path fonts = dir.path() / "fonts";
  fs::create_directories(fonts);
  const auto env = env_in(dir.path(), fonts, dir.path() / "work");
  auto groups = [&](const fs::path& file) {
    return planned_starts(portrait_film({file}, 200, 0.4, "video"), env).size();
  };
  const std::size_t upright_groups = groups(upright);
  std::printf("200 clips: %zu groups upright, %zu turned, %zu landscape\n", upright_groups,
              groups(turned), groups(landscape));
  EXPECT_EQ(groups(turned), upright_groups);
  EXPECT_LT(groups(landscape), upright_groups * 2);
}

// Photos of 4000x3000 in a 1080x1920 film, every third drawn with a push-in
// (into a clip of the film's size) and the rest shown still: a run holds
// each photo decoded once, or the drawn clip's frames, far less than a
// recording of that many pixels. Fifteen such clips are drawn in a few
// runs, within the memory budget, each clip showing its photo.
TEST(RenderGroups, PhotoFilmDrawnInFewRuns) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::array<int, 3>>> colours = {
      {"0xE02020", {224, 32, 32}}, {"0x20E020", {32, 224, 32}}, {"0x2020E0", {32, 32, 224}}};
  std::vector<fs::path> photos;
  for (std::size_t k = 0; k < colours.size(); ++k) {
    photos.push_back(dir.path() / fmt::format("{}.jpg", k));
    ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i",
                          fmt::format("color=c={}:s=4000x3000", colours[k].first), "-frames:v",
                          "1", "-q:v", "2", photos.back().string()}),
              0);
  }
  constexpr std::size_t n = 15;
  auto s = portrait_film(photos, n, 0.2, "image");
  for (std::size_t i = 2; i < n; i += 3) s.clips[i].motion = "push_in";
  const fs::path fonts = dir.path() / "fonts";
  fs::create_directories(fonts);
  const auto env = env_in(dir.path(), fonts, dir.path() / "work");
  ASSERT_EQ(env.memory_budget, 2ull << 30);

  auto w = render_watched(s, env);
  ASSERT_TRUE(w.film.ok()) << w.film.error().chain();
  std::printf("%zu photos: %zu groups, largest ffmpeg %.0f MB\n", n, w.groups.size(),
              w.largest_peak / 1048576.0);
  // Five clips a run at the least (one graph, or two or three groups).
  EXPECT_LE(w.groups.size() * 5, n);
  EXPECT_LT(w.largest_peak, static_cast<long long>(env.memory_budget));

  const auto bounds = s.frame_bounds();
  std::vector<std::uint64_t> middles;
  for (std::size_t i = 0; i < n; ++i) middles.push_back((bounds[i] + bounds[i + 1]) / 2);
  const auto frames = frames_at(w.film->path, middles);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("clip " + std::to_string(i));
    ASSERT_EQ(frames.count(middles[i]), 1u);
    const auto& frame = frames.at(middles[i]);
    const auto& want = colours[i % colours.size()].second;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(frame[(8 * 8 + 4) * 3 + c], want[c], 40);
  }
}

// Sources as phones and cameras record them: 1080x1920 H.264 with B-frames
// and several reference frames, of moving pictures, each of its own hue.
struct Footage {
  TempDir dir;
  std::vector<fs::path> files;
  fs::path fonts, work;
  Footage() {
    for (int k = 0; k < 4; ++k) {
      auto file = dir.path() / (std::to_string(k) + ".mp4");
      EXPECT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1080x1920:r=30:d=1.5", "-f", "lavfi",
                            "-i", fmt::format("sine=f={}:d=1.5", 300 + 200 * k), "-vf",
                            fmt::format("hue=h={}", 90 * k), "-c:v", "libx264", "-preset",
                            "veryfast", "-bf", "3", "-refs", "4", "-pix_fmt", "yuv420p", "-c:a",
                            "aac", file.string()}),
                0);
      files.push_back(file);
    }
    fonts = dir.path() / "fonts";
    work = dir.path() / "work";
    fs::create_directories(fonts);
  }
  Env env() const { return env_in(dir.path(), fonts, work); }
  // n clips of 0.4 s at 1080x1920, a dissolve into every next one.
  RenderSpec film(std::size_t n) const {
    auto s = portrait_film(files, n, 0.4, "video");
    for (std::size_t i = 0; i + 1 < n; ++i) s.clips[i].transition_out = "fade";
    return s;
  }
  // Where the memory budget starts the groups of a film of n clips.
  std::vector<std::size_t> starts(std::size_t n) const { return planned_starts(film(n), env()); }
};

// Clips of recorded 1080x1920 video with a dissolve at every boundary, the
// most that the memory budget lets one ffmpeg run draw, and three groups'
// worth of them: the largest ffmpeg of either film stays within the budget
// (ffmpeg 7.1 holds some 90 MB for each such clip of a run, 5.1 under 50).
TEST(RenderGroups, RecordedClipsWithDissolvesWithinTheMemoryBudget) {
  const Footage f;
  const auto env = f.env();
  ASSERT_EQ(env.memory_budget, 2ull << 30);
  // The first group of a long film is the most one run draws.
  const auto grouped = f.starts(200);
  ASSERT_GE(grouped.size(), 4u);
  const std::size_t one = grouped[1];
  ASSERT_EQ(f.starts(one).size(), 1u);
  const std::size_t many = grouped[2] + (grouped[3] - grouped[2]) / 2;
  for (const auto& [name, n, groups] :
       {std::tuple{"one graph", one, std::size_t{0}}, std::tuple{"groups", many, std::size_t{3}}}) {
    SCOPED_TRACE(name);
    const auto s = f.film(n);
    auto w = render_watched(s, env);
    ASSERT_TRUE(w.film.ok()) << w.film.error().chain();
    std::printf("%s: %zu clips, %zu groups, largest ffmpeg %.0f MB, children together %.0f MB\n",
                name, n, w.groups.size(), w.largest_peak / 1048576.0, w.largest_sum / 1048576.0);
    EXPECT_EQ(w.groups.size(), groups);
    EXPECT_GT(w.busy_samples, 0);
    EXPECT_LT(w.largest_peak, static_cast<long long>(env.memory_budget));
    EXPECT_LT(w.largest_sum, static_cast<long long>(env.memory_budget));
    EXPECT_EQ(probe_frames(w.film->path.string()), static_cast<long>(s.frame_bounds().back()));
  }
}

}  // namespace
