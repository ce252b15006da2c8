#include "kavro_render/compose.h"

#include <unistd.h>

#include <fmt/format.h>
#include <pthread.h>
#include <tbb/parallel_for.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kavro_base/log.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_music/compose.h"
#include "kavro_music/render_wav.h"
#include "kavro_render/caption/stream.h"
#include "kavro_render/catalog.h"
#include "kavro_render/fetch.h"
#include "kavro_render/ffmpeg.h"
#include "kavro_render/ffmpeg_versions.h"
#include "kavro_render/gl.h"
#include "kavro_render/mg/mod.h"
#include "kavro_render/proc.h"
#include "kavro_render/still.h"

namespace kavro_render::compose {

namespace fs = std::filesystem;
namespace log = kavro_base::log;
namespace tu = kavro_base::text;
using kavro_base::Error;
using spec::Transition;

namespace {

// The processors this process may use (taskset, a container's limit), not
// the machine's: more workers than that only wait for each other, and the
// task scheduler warns about the ones it cannot start.
long allowed_processors() {
  return static_cast<long>(kavro_base::runtime::processors_allowed());
}

constexpr std::string_view TARGET = "render-core";
constexpr std::string_view AF = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";
// The same for a clip's own sound, placed by its times: silence fills
// where they say it has not begun yet (from 0 to its first time) and where
// they jump ahead by more than a tenth of a second (a jump back drops
// sound as far).
constexpr std::string_view OWN_AF =
    "aresample=48000:first_pts=0,aformat=sample_fmts=fltp:channel_layouts=stereo";
// The same for the sound of an MPEG stream read with its picture
// (`Plan::clip_sound`), filled where its times jump ahead by more than 20
// ms, less than a film frame: two recordings joined byte for byte leave
// such a gap where the second's sound starts after its picture.
constexpr std::string_view MPEG_OWN_AF =
    "aresample=48000:first_pts=0:min_hard_comp=0.02,aformat=sample_fmts=fltp:channel_layouts="
    "stereo";
constexpr std::string_view MUSIC_COMPRESSOR =
    "acompressor=threshold=0.125:ratio=2.5:attack=80:release=600,";

std::string trim_number(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// A file handed to ffmpeg as an input: always an absolute path, so that no
// file name is ever read as an ffmpeg protocol ("concat:", "http:", ...).
std::string input_path(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return tu::to_valid_utf8((ec ? p : abs).string());
}

// A start time as whole milliseconds of delay, within the film: the value is
// bounded before it becomes an integer.
std::int64_t delay_ms(double start, double film_secs) {
  if (!(start > 0)) return 0;
  return static_cast<std::int64_t>(std::trunc(std::min(start, film_secs) * 1000));
}

// The film's sound encoding, length and container: the end of the
// arguments of the run that writes the film. The film is bounded by its
// length alone, its picture by the graph that draws exactly its frames (or
// by the groups' pictures it copies): with a frame count as well, ffmpeg
// 5.1 ends every stream of the film once the picture reaches it, and the
// sound lost its last tenth of a second, still in the filters or the
// encoder.
void film_output(double secs, const fs::path& out, std::vector<std::string>& args) {
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-t", f3(secs),
                           "-movflags", "+faststart", tu::to_valid_utf8(out.string())});
}

// The film time of a frame as whole milliseconds, rounded down.
std::int64_t delay_of(std::uint64_t frame, std::uint32_t fps) {
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(frame) / fps * 1000));
}

std::string join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += sep;
    out += xs[i];
  }
  return out;
}

std::string trimmed_type(const spec::Clip& c) {
  return c.type ? std::string(tu::trim(*c.type)) : std::string();
}

Transition transition_of(const spec::Clip& c) {
  return Transition::from_name(c.transition_out.value_or(""));
}

// Plays at this speed: plain videos only, within [0.5, 2].
double speed_of(const spec::Clip& c) {
  auto type = trimmed_type(c);
  bool plain_video = type != "image" && type != "mg";
  if (plain_video && c.speed && std::isfinite(*c.speed)) return std::clamp(*c.speed, 0.5, 2.0);
  return 1;
}

double focus(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? std::clamp(*v, 0.0, 1.0) : 0.5;
}

bool is_blur(const spec::Clip& c) {
  return c.fit && tu::trim(*c.fit) == "blur";
}

// The B (or A) pixel of the current plane at another position.
std::string pixel(char side, const std::string& x, const std::string& y) {
  auto at = [&](int plane) { return fmt::format("{}{}({},{})", side, plane, x, y); };
  return fmt::format("if(eq(PLANE,0),{},if(eq(PLANE,1),{},if(eq(PLANE,2),{},{})))", at(0), at(1),
                     at(2), at(3));
}

// Wind: a soft edge with a random per-row (or per-column) lead sweeps
// across; P runs from 1 down to 0 during the transition.
std::string wind(bool horizontal, bool reversed) {
  std::string seed = horizontal ? "Y*78.233" : "X*12.9898";
  std::string pos = horizontal ? "X/W" : "Y/H";
  if (reversed) pos = "(1-" + pos + ")";
  return fmt::format(
      "st(0,sin({})*43758.545);st(0,ld(0)-floor(ld(0)));"
      "st(1,clip(({}*0.8+0.2*ld(0)-(1-P)*1.2)/-0.2,0,1));st(1,ld(1)*ld(1)*(3-2*ld(1)));"
      "B*ld(1)+A*(1-ld(1))",
      seed, pos);
}

std::string shift_expr(std::string_view name) {
  // cover: the incoming picture slides over the outgoing one;
  // reveal: the outgoing picture slides away from the incoming one.
  if (name == "coverleft")
    return "st(0,trunc(P*W));if(gte(X-ld(0),0)," + pixel('b', "X-ld(0)", "Y") + ",A)";
  if (name == "coverright")
    return "st(0,trunc(P*W));if(lt(X+ld(0),W)," + pixel('b', "X+ld(0)", "Y") + ",A)";
  if (name == "coverup")
    return "st(0,trunc(P*H));if(gte(Y-ld(0),0)," + pixel('b', "X", "Y-ld(0)") + ",A)";
  if (name == "coverdown")
    return "st(0,trunc(P*H));if(lt(Y+ld(0),H)," + pixel('b', "X", "Y+ld(0)") + ",A)";
  if (name == "revealleft")
    return "st(0,trunc(P*W));if(gte(X-ld(0),0),B," + pixel('a', "X-ld(0)+W", "Y") + ")";
  if (name == "revealright")
    return "st(0,trunc(P*W));if(lt(X+ld(0),W),B," + pixel('a', "X+ld(0)-W", "Y") + ")";
  if (name == "revealup")
    return "st(0,trunc(P*H));if(gte(Y-ld(0),0),B," + pixel('a', "X", "Y-ld(0)+H") + ")";
  if (name == "revealdown")
    return "st(0,trunc(P*H));if(lt(Y+ld(0),H),B," + pixel('a', "X", "Y+ld(0)-H") + ")";
  if (name == "hlwind") return wind(true, true);
  if (name == "hrwind") return wind(true, false);
  if (name == "vuwind") return wind(false, true);
  if (name == "vdwind") return wind(false, false);
  return {};
}

}  // namespace

std::string f3(double x) {
  return trim_number(fmt::format("{:.3f}", x));
}
std::string f6(double x) {
  return trim_number(fmt::format("{:.6f}", x));
}

namespace {

// The one rule every sound of the film's mixes keeps, each input and each
// mix: once its chain has placed it (its delay, its padding), its samples
// are timed one after the other from the mix's zero, the film's start. The
// silence that adelay and apad make for a sound that never gave a sample (a
// narration file without samples, a clip that starts after its source's
// sound ends, a track without samples) carries no time in any version of
// ffmpeg, nor does a mix whose first input is such a sound: a cut behind it
// dropped every sound of the mix, the loudness filter made samples that are
// no number of it, and the film's sound ended at once. Timed by their
// count, such a sound is silence over its span and every other sound keeps
// its place. Each sound is on its own source's clock before this (a clip's
// by its times, `OWN_AF`; a file's from its first sample).
constexpr std::string_view TIMED = "asetpts=N/SR/TB";

// Every sample that is no finite number (NaN, infinity) made silence. Only
// a sound stored as floats can hold one (`ffmpeg::stores_floats`), and such
// a sound passes it first, before any filter that would spread it: the
// resampler, a tempo change or a compressor over their windows, the mix
// into every sound mixed with it, and the loudness filter, whose look-ahead
// reaches back to the film's start, into all that follows. A sound stored
// otherwise does not pay for it (about 0.4 processor-seconds a minute of
// stereo).
constexpr std::string_view FINITE = ffmpeg::versions::NAN_TO_SILENCE;

// What a sound's chain begins with: `FINITE` for one stored as floats.
std::string finite_first(bool floats) {
  return floats ? fmt::format("{},", FINITE) : std::string();
}

// The film's sound in frames of the AAC encoder's size: ffmpeg 5.1 hands
// the encoder the frames the graph makes when some sound input of the graph
// never gave a frame (a clip whose sound track holds no packet), and its
// AAC encoder refuses any larger than its own ("more samples than frame
// size").
constexpr std::string_view AAC_FRAMES = "asetnsamples=n=1024:p=0";

// Silence after a sound until it lasts `secs` in all. The padding is always
// bounded: a graph with an endless pad before its mix and the film's cut
// ends on some versions of ffmpeg and runs on for good on others (7.x,
// with a looped track and the loudness filter behind the cut).
std::string pad_to(double secs) {
  return fmt::format("apad=whole_dur={}", f3(secs));
}

// A clip's start as ffmpeg reads it: the text it is given, read back.
double seek_of(double in) {
  const auto written = f3(in);
  double seek = in;
  std::from_chars(written.data(), written.data() + written.size(), seek);
  return seek;
}

}  // namespace

const std::vector<std::string>& expression_xfades() {
  static const std::vector<std::string> names{
      "hlwind",  "hrwind",    "vuwind",     "vdwind",      "coverleft", "coverright",
      "coverup", "coverdown", "revealleft", "revealright", "revealup",  "revealdown"};
  return names;
}

std::string xfade_transition(std::string_view name) {
  const auto& custom = expression_xfades();
  if (std::find(custom.begin(), custom.end(), name) != custom.end())
    return "custom:expr='" + shift_expr(name) + "'";
  return std::string(name);
}

std::optional<std::string> grade_filter(std::string_view grade) {
  auto g = tu::trim(grade);
  if (g == "clean")
    return "eq=brightness=0.02:contrast=1.04:saturation=0.95,colorbalance=rs=-0.02:bs=0.03:bm=0.02";
  if (g == "vivid")
    return "eq=contrast=1.08:saturation=1.3,curves=all='0/0 0.25/0.22 0.75/0.79 1/1'";
  if (g == "warm")
    return "colorbalance=rs=0.05:gs=0.01:bs=-0.05:rm=0.04:bm=-0.04:rh=0.02:bh=-0.02,eq=saturation="
           "1."
           "06";
  if (g == "film")
    return "curves=all='0/0.06 0.25/0.22 0.75/0.8 "
           "1/0.94',colorbalance=rs=-0.04:bs=0.05:rh=0.05:bh=-"
           "0.04,eq=saturation=0.88";
  return std::nullopt;
}

void fit_into(double cx, double cy, std::vector<std::string>& chains, std::string& label,
              std::vector<std::string>& filters, std::size_t i, std::uint32_t w, std::uint32_t h,
              bool blur) {
  if (!blur) {
    std::string crop =
        cx == 0.5 && cy == 0.5
            ? fmt::format("crop={}:{}", w, h)
            : fmt::format("crop={}:{}:x='clip(iw*{}-ow/2,0,iw-ow)':y='clip(ih*{}-oh/2,0,ih-oh)'", w,
                          h, f3(cx), f3(cy));
    filters.push_back(fmt::format(
        "scale={}:{}:force_original_aspect_ratio=increase:flags=bicubic,{}", w, h, crop));
    return;
  }
  filters.push_back(fmt::format("split=2[fb{}][ff{}]", i, i));
  chains.push_back(label + join(filters, ","));
  filters.clear();
  std::uint32_t bw = std::max<std::uint32_t>(2 * (w / 8), 2);
  std::uint32_t bh = std::max<std::uint32_t>(2 * (h / 8), 2);
  chains.push_back(
      fmt::format("[fb{}]scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},gblur=sigma={}"
                  ",scale={}:{}:"
                  "flags=bilinear,setsar=1[fbg{}]",
                  i, bw, bh, bw, bh, f3(bw * 0.04), w, h, i));
  chains.push_back(fmt::format(
      "[ff{}]scale={}:{}:force_original_aspect_ratio=decrease:force_divisible_by=2:flags=bicubic,"
      "setsar=1[ffg{}]",
      i, w, h, i));
  label = fmt::format("[fbg{}][ffg{}]", i, i);
  filters = {"overlay=(W-w)/2:(H-h)/2"};
}

namespace {

// A flash's fade in from white or out to white over `frames` frames from
// frame `start`, drawn in the picture's own YUV. The fade filter fades to a
// colour other than black in RGB only, and one clip in RGB pulls every
// transition and cut of the film into planar RGB (they take one format for
// all their pictures): ffmpeg 7.1 converts a picture whose width is no
// multiple of 16 into that and back with a strip of stale pixels at its
// right edge. White is black with the video range turned over (luma 16 and
// 235 change places, chroma turns about 128), so the fading frames are
// turned over, faded to black and turned back.
std::string white_fade(bool in, std::uint64_t start, std::uint64_t frames) {
  const std::string turn =
      fmt::format("lutyuv=y=251-val:u=256-val:v=256-val:enable='{}'",
                  in ? fmt::format("lt(n,{})", start + frames) : fmt::format("gte(n,{})", start));
  return fmt::format("{},fade=t={}:s={}:n={},{}", turn, in ? "in" : "out", start, frames, turn);
}

}  // namespace

std::string punch_zoom(const std::vector<double>& times, std::string_view t) {
  std::string e;
  for (std::size_t j = 0; j < times.size(); ++j) {
    auto p = f3(times[j]);
    auto term = fmt::format("clip(min(({}-{})/0.12,1-({}-{}-0.12)/0.25),0,1)", t, p, t, p);
    e = j == 0 ? term : fmt::format("max({},{})", e, term);
  }
  return "1+0.08*" + e;
}

std::optional<fs::path> sound_path(const fs::path& folder, std::string_view name) {
  auto n = tu::trim(name);
  if (n.empty() || n.find('/') != std::string_view::npos ||
      n.find('\\') != std::string_view::npos || n.find("..") != std::string_view::npos)
    return std::nullopt;
  for (const char* ext : {"mp3", "wav", "m4a", "ogg"}) {
    auto p = folder / fmt::format("{}.{}", n, ext);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::vector<Effect> plan_effects(const spec::RenderSpec& spec, const fs::path& sounds,
                                 double film_secs) {
  std::vector<Effect> out;
  for (const auto& e : spec.sfx) {
    auto file = sound_path(sounds, e.name);
    if (!file) continue;
    const double start = std::isnan(e.at) ? 0 : std::max(e.at, 0.0);
    if (!(start < film_secs)) continue;
    // A volume that is not a number is no sound, as a start that is not a
    // number is the film's start.
    const double volume = std::isnan(e.volume) ? 0 : std::clamp(e.volume, 0.0, 4.0);
    out.push_back({*file, start, volume});
  }
  return out;
}

namespace {

// The sounds at `labels` mixed into one. The mix times its sound by its
// first input's: once that ends before the others, ffmpeg 7 gives the rest
// no valid times, and a first input without samples gives none at all, so
// the times are counted again from the samples (`TIMED`).
std::string mixed(const std::vector<std::string>& labels) {
  return fmt::format("{}amix=inputs={}:normalize=0:dropout_transition=0,{}", join(labels, ""),
                     labels.size(), TIMED);
}

// The chain of a sound file of a mix, input `n`, into `label`: brought to
// the mix's format and level, delayed to its time (ms) and timed by
// `TIMED`.
std::string cue_chain(int n, const std::string& level, std::int64_t at, const std::string& label) {
  return fmt::format("[{}:a]{},adelay=delays={}:all=1,{}[{}]", n, level, at, TIMED, label);
}

}  // namespace

void mix(std::vector<std::string>& chains, const std::vector<std::string>& labels,
         std::string_view name) {
  if (labels.size() == 1)
    chains.push_back(fmt::format("{}anull[{}]", labels[0], name));
  else
    chains.push_back(fmt::format("{}[{}]", mixed(labels), name));
}

bool Plan::has_shader_clip(std::size_t boundary) const {
  return std::any_of(shader_clips.begin(), shader_clips.end(),
                     [&](const auto& sc) { return sc.first == boundary; });
}

std::vector<std::uint64_t> Plan::transition_lengths() const {
  std::vector<std::uint64_t> l;
  for (std::size_t i = 0; i < spec->clips.size(); ++i)
    l.push_back(spec->transition_frames(i, bounds));
  return l;
}

std::uint64_t Plan::clip(std::size_t i, const std::vector<std::uint64_t>& lengths,
                         bool extend_for_shader, std::vector<std::string>& args,
                         std::vector<std::string>& chains, int& n, std::uint64_t after) const {
  const auto& s = *spec;
  const auto& c = s.clips[i];
  const auto W = s.width, H = s.height, R = s.fps;
  const Transition t = transition_of(c);
  const Transition p = i > 0 ? transition_of(s.clips[i - 1]) : Transition::cut();
  const std::uint64_t P = i > 0 ? lengths[i - 1] : 0;
  const std::uint64_t L = lengths[i];
  const std::uint64_t S = bounds[i + 1] - bounds[i];
  const bool gl_fade = t.kind() == Transition::Gl && gl_as_fade && !has_shader_clip(i);
  const bool overlaps = t.kind() == Transition::Xfade || t.kind() == Transition::Whip || gl_fade ||
                        (t.kind() == Transition::Gl && extend_for_shader);
  const std::uint64_t F = overlaps ? S + L : S;
  std::string label = fmt::format("[{}:v]", n);
  std::vector<std::string> filters;
  const auto type = trimmed_type(c);
  const std::string file = input_path(inputs[i]);
  const double cx = focus(c.focus_x), cy = focus(c.focus_y);

  if (type == "image") {
    args.insert(args.end(), {"-threads", "1", "-i", file});
    fit_into(cx, cy, chains, label, filters, i, W, H, is_blur(c));
    // A frame more than the clip shows: the clip's cut then ends it a frame
    // after its last one, as it ends every other clip (see below).
    filters.push_back(fmt::format("zoompan=z='{}':x='{}':y='{}':d={}:s={}x{}:fps={}", 1, 0, 0,
                                  F + after + 1, W, H, R));
    filters.push_back("setsar=1");
  } else {
    const bool mg = type == "mg";
    const auto moved = i < picture_starts.size() && !mg ? picture_starts[i] : std::nullopt;
    const double start = moved ? moved->at : !mg && c.in && *c.in > 0 ? *c.in : 0;
    const bool trimmed = moved && start > 0 && moved->read_from;
    const double from = trimmed ? seek_of(*moved->read_from) : 0;
    const double v = speed_of(c);
    const double needed = static_cast<double>(F) / R * v + 1;
    // A moved start reads the source from before the clip's start, so that
    // the frame on screen at the start comes first. The clip's time still
    // begins at the start itself (as its sound's does): `zero` is where the
    // start lies in the times read, from the seek, or from where the read
    // begins when it is trimmed to the start.
    const double in = seek_of(c.in.value_or(start));
    const double zero = !moved ? 0 : trimmed ? in - from : in - seek_of(start);
    const double seek = trimmed ? from : start;
    const double late = seek_read(i, seek, true, args);
    // One decoding thread per clip: a threaded decoder holds a set of frames
    // per thread, and every clip of the film is open at once. A read from
    // the picture's own first time (`seek_read`) reads that much further
    // than it needs, so that a clip that ends before that time still has
    // its first frame.
    args.insert(args.end(), {"-t", f3(zero + needed), "-threads", "1", "-i", file});
    if (!mg && reads_sound_along(i)) chains.push_back(fmt::format("[{}:a:0]anullsink", n));
    if (late != 0) filters.push_back(fmt::format("setpts=PTS{:+.6f}/TB", late));
    if (trimmed) filters.push_back(fmt::format("trim=start={}", f6(start - from)));
    // The picture keeps the source's one clock, which its sound keeps too
    // (`clip_sound`): the times ffmpeg gives it count from the clip's start
    // (the seek), or from the source's start (its container's: the earliest
    // of its streams; ffmpeg counts a read of an MPEG stream from the first
    // time of the streams it reads, and the picture is read with the sound
    // that begins with the container beside it, `reads_sound_along`). A
    // picture that begins after that (a recording whose
    // sound starts first, an edit list that holds the picture back, the
    // reordering delay of a stream without one) begins that much into the
    // clip, its first frame held from the clip's start (the frame rate
    // filter's start time). A motion-graphics clip's picture, drawn here
    // with nothing to keep in step with, is timed from its first frame.
    //
    // The frame on screen at a moved start begins before it: its time is
    // moved up to the start, and it shows until the next frame's own time.
    // The picture's end is timed by the same expression, and a last frame
    // that states a length of nothing or a thousandth of a second ends
    // before the start: the end is kept at least a tick after the last
    // frame, so that the frame rate filter passes that frame on.
    if (moved)
      filters.push_back(fmt::format("setpts='max(round((PTS-{}/TB){}),if(N,PREV_OUTPTS+1,0))'",
                                    f3(zero), v == 1 ? "" : "/" + f3(v)));
    else if (mg)
      filters.push_back(v == 1 ? "setpts=PTS-STARTPTS"
                               : fmt::format("setpts=(PTS-STARTPTS)/{}", f3(v)));
    else if (v != 1)
      filters.push_back(fmt::format("setpts=PTS/{}", f3(v)));
    fit_into(cx, cy, chains, label, filters, i, W, H, is_blur(c));
    filters.push_back("setsar=1");
    // A start moved to show the frame on screen at it may open on a source's
    // last frame, which a source that states no frame lengths gives a
    // length of nothing or a thousandth of a second: the frame rate filter
    // would round it away and the clip would have no picture at all, so
    // that frame is passed on at the end.
    filters.push_back(fmt::format("fps={}{}{}", R, mg ? "" : ":start_time=0",
                                  moved ? ":eof_action=pass" : ""));
    if (auto fr = c.freeze_frames(R, F))
      filters.push_back(
          fmt::format("loop=loop={}:size=1:start={},setpts=N/({}*TB)", fr->second, fr->first, R));
    filters.push_back(
        fmt::format("tpad=stop_mode=clone:stop_duration={}", f3(static_cast<double>(F) / R + 1)));
    auto punches = c.punches();
    if (!punches.empty())
      filters.push_back(
          fmt::format("zoompan=z='{}':x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':d=1:s={}x{}:fps={}",
                      punch_zoom(punches, fmt::format("on/{}", R)), W, H, R));
  }

  // The picture from its first frame, as a stream of the film's frame rate:
  // a transition asks its inputs' rate, which ffmpeg 7 forgets at every
  // change of times. The rate is set before the clip's cut, so that its end
  // comes as before, a frame after the last one, and not with it.
  filters.push_back(
      fmt::format("setpts=PTS-STARTPTS,fps={},trim=end_frame={},format=yuv420p", R, F + after));
  const double secs = static_cast<double>(S) / R;
  const double d = std::min(secs * 0.5, 0.25);
  if (p.kind() == Transition::Fade) filters.push_back(fmt::format("fade=t=in:st=0:d={}", f3(d)));
  if (t.kind() == Transition::Fade && i + 1 < s.clips.size())
    filters.push_back(fmt::format("fade=t=out:st={}:d={}", f3(secs - d), f3(d)));
  if (p.kind() == Transition::Flash && P > 0) filters.push_back(white_fade(true, 0, P - P / 2));
  if (t.kind() == Transition::Flash && L / 2 > 0)
    filters.push_back(white_fade(false, S - L / 2, L / 2));
  // The whip's motion blur is horizontal only. gblur reads sigmaV=0 as a
  // zero-width vertical Gaussian and turns every pixel to 0 (flat green
  // frames in yuv420p); a vertical sigma of 0.01 leaves the rows untouched.
  const std::string s1 = f3(W * 0.012), s2 = f3(W * 0.03);
  constexpr std::string_view whip = "gblur=sigma={}:sigmaV=0.01:enable='{}(n,{})'";
  if (p.kind() == Transition::Whip && P > 0) {
    filters.push_back(fmt::format(whip, s2, "lt", 3 * P / 4));
    filters.push_back(fmt::format(whip, s1, "lt", P / 3));
  }
  if (t.kind() == Transition::Whip && L > 0) {
    filters.push_back(fmt::format(whip, s1, "gte", S - L / 3));
    filters.push_back(fmt::format(whip, s2, "gte", S + L / 4));
  }
  chains.push_back(label + join(filters, ",") + fmt::format("[v{}]", i));
  ++n;
  return F;
}

std::uint64_t Plan::taken_from_next(std::size_t i,
                                    const std::vector<std::uint64_t>& lengths) const {
  if (i + 1 >= spec->clips.size() || lengths[i] == 0) return 0;
  const Transition t = transition_of(spec->clips[i]);
  const bool crossed = t.kind() == Transition::Xfade || t.kind() == Transition::Whip ||
                       (t.kind() == Transition::Gl && (gl_as_fade || has_shader_clip(i)));
  return crossed ? lengths[i] : 0;
}

std::string Plan::picture(std::size_t first, std::size_t end, bool tail, std::uint64_t skip,
                          std::vector<std::string>& args, std::vector<std::string>& chains,
                          int& n) const {
  const auto& s = *spec;
  const auto W = s.width, H = s.height, R = s.fps;
  const auto L = transition_lengths();
  // A picture that begins inside its first clip has that clip cut at the
  // start, and its times start again there: at the frame rate a transition
  // asks (see `clip`), and ended by a cut a frame after its last, so the
  // clip is drawn one frame longer.
  std::uint64_t first_frames = 0;
  for (std::size_t i = first; i < end; ++i) {
    const auto F = clip(i, L, false, args, chains, n, i == first && skip > 0 ? 1 : 0);
    if (i == first) first_frames = F;
  }
  if (tail) {
    clip(end, L, false, args, chains, n);
    // The clip's times start at 0: its opening is cut without them.
    chains.push_back(fmt::format("[v{}]trim=end_frame={}[t{}]", end, L[end - 1], end));
  }
  if (skip > 0)
    chains.push_back(
        fmt::format("[v{}]trim=start_frame={},setpts=PTS-STARTPTS,fps={},trim=end_frame={}[h{}]",
                    first, skip, R, first_frames - skip, first));
  auto label_of = [&](std::size_t j) {
    if (j == first && skip > 0) return fmt::format("[h{}]", j);
    if (tail && j == end) return fmt::format("[t{}]", j);
    return fmt::format("[v{}]", j);
  };
  // The boundaries inside this picture: first .. last - 1.
  const std::size_t last = tail ? end : end - 1;
  const std::uint64_t from = bounds[first] + skip;

  std::string label = label_of(first);
  std::uint64_t seg_start = from;
  std::vector<std::string> segs;
  bool single_frame = false;
  for (std::size_t i = first; i < last; ++i) {
    const Transition t = transition_of(s.clips[i]);
    const bool gl_fade = t.kind() == Transition::Gl && gl_as_fade && !has_shader_clip(i);
    if ((t.kind() == Transition::Xfade || t.kind() == Transition::Whip || gl_fade) && L[i] > 0) {
      std::string name = t.kind() == Transition::Xfade        ? t.name()
                         : gl_fade                            ? "fade"
                         : t.side() == Transition::Side::Left ? "slideleft"
                                                              : "slideright";
      chains.push_back(fmt::format("{}{}xfade=transition={}:duration={}:offset={}[x{}]", label,
                                   label_of(i + 1), xfade_transition(name),
                                   f6(static_cast<double>(L[i]) / R),
                                   f6(static_cast<double>(bounds[i + 1] - seg_start) / R), i));
      label = fmt::format("[x{}]", i);
    } else {
      segs.push_back(label);
      single_frame = single_frame || bounds[i + 1] - seg_start == 1;
      label = label_of(i + 1);
      seg_start = bounds[i + 1];
    }
  }
  segs.push_back(label);
  const std::uint64_t to = tail ? bounds[end] + L[end - 1] : bounds[end];
  single_frame = single_frame || to - seg_start == 1;
  // A piece of one frame has no length of its own for the concat filter,
  // which starts the next piece at the same time (and the encoder drops one
  // of the two frames): such a picture is put back on the frame grid.
  auto regrid = [R](bool needed) {
    return needed ? fmt::format(",setpts=N/({}*TB)", R) : std::string();
  };
  chains.push_back(fmt::format("{}concat=n={}:v=1:a=0{}[vcat]", join(segs, ""), segs.size(),
                               regrid(single_frame)));
  label = "[vcat]";

  // Shader clips replace the opening frames of the clip after their
  // boundary; frame numbers count from the start of this picture.
  std::vector<std::pair<std::size_t, std::filesystem::path>> spliced;
  for (const auto& sc : shader_clips)
    if (sc.first >= first && sc.first < last) spliced.push_back(sc);
  if (const std::size_t K = spliced.size(); K > 0) {
    std::string outs;
    for (std::size_t k = 0; k <= K; ++k) outs += fmt::format("[gs{}]", k);
    chains.push_back(fmt::format("[vcat]split={}{}", K + 1, outs));
    std::uint64_t start = 0;
    std::string pieces;
    single_frame = false;
    for (std::size_t k = 0; k < K; ++k) {
      const auto& [b, file] = spliced[k];
      single_frame = single_frame || bounds[b + 1] - from - start == 1 || L[b] == 1;
      args.insert(args.end(), {"-i", input_path(file)});
      chains.push_back(
          fmt::format("[gs{}]trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS[gp{}]", k, start,
                      bounds[b + 1] - from, k));
      chains.push_back(fmt::format(
          "[{}:v]trim=end_frame={},setpts=PTS-STARTPTS,scale={}:{},setsar=1,format=yuv420p[gt{}]",
          n, L[b], W, H, k));
      pieces += fmt::format("[gp{}][gt{}]", k, k);
      ++n;
      start = bounds[b + 1] + L[b] - from;
    }
    chains.push_back(
        fmt::format("[gs{}]trim=start_frame={},setpts=PTS-STARTPTS[gp{}]", K, start, K));
    single_frame = single_frame || to - from - start == 1;
    chains.push_back(fmt::format("{}[gp{}]concat=n={}:v=1:a=0{}[vgl]", pieces, K, 2 * K + 1,
                                 regrid(single_frame)));
    label = "[vgl]";
  }
  return label;
}

namespace {

// The overlay's switch for part k of the caption layer over the film frames
// first ... first + count - 1: on only at the frames where the part is not
// clear (times half a frame wide around each, on the run's own clock). Empty
// (always on) when nothing is known of the part.
std::string caption_enable(const Plan& plan, std::size_t k, std::uint64_t first,
                           std::uint64_t count) {
  if (k >= plan.caption_drawn.size()) return "";
  const double R = plan.spec->fps;
  std::string terms;
  for (const auto& [from, to] : plan.caption_drawn[k]) {
    const std::uint64_t a = std::max(from, first), b = std::min(to, first + count);
    if (a >= b) continue;
    terms += fmt::format("{}between(t,{:.6f},{:.6f})", terms.empty() ? "" : "+",
                         (static_cast<double>(a - first) - 0.5) / R,
                         (static_cast<double>(b - first) - 0.5) / R);
  }
  return fmt::format(":enable='{}'", terms.empty() ? "0" : terms);
}

}  // namespace

void Plan::finish(std::string label, std::uint64_t first, std::uint64_t count,
                  std::vector<std::string>& args, std::vector<std::string>& chains, int& n) const {
  const auto& s = *spec;
  const auto W = s.width, H = s.height, R = s.fps;
  if (s.grade) {
    if (auto g = grade_filter(*s.grade)) {
      // The grade works in RGB: the picture comes to it in YUV, so that it is
      // turned into RGB once, here, and not every clip of the film into the
      // planar RGB the transitions and cuts before it would otherwise take
      // (ffmpeg 7.1 turns a picture whose width is no multiple of 16 into
      // that with a strip of stale pixels at its right edge).
      chains.push_back(fmt::format("{}format=yuv420p,{},format=yuv420p[vgrade]", label, *g));
      label = "[vgrade]";
    }
  }

  if (has_captions) {
    const caption::Area area =
        caption_area.width && caption_area.height ? caption_area : caption::Area{0, 0, W, H};
    if (caption_feed == CaptionFeed::EveryFrame) {
      args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                               fmt::format("{}x{}", area.width, area.height), "-framerate",
                               std::to_string(R), "-i", "-"});
      chains.push_back(fmt::format("{}[{}:v]overlay={}:{}:eof_action=pass,format=yuv420p[vout]",
                                   label, n, area.x, area.y));
    } else {
      // The stream's times, in microseconds rounded down, are put back on
      // the frame grid; each picture is held until the next one, and the
      // stream's last picture stands at the last frame. Ending with "pass"
      // rather than "repeat" keeps the layer from being a timing input of
      // the overlay: as one, it makes the overlay copy every picture of the
      // film before drawing on it whenever the layer's next picture lies
      // ahead (nearly always for a stream of changes).
      args.insert(args.end(), {"-f", "matroska", "-i", "-"});
      if (caption_strips.size() < 2) {
        chains.push_back(fmt::format("[{}:v]settb=1/{}[caps]", n, R));
        chains.push_back(fmt::format("{}[caps]overlay={}:{}:eof_action=pass{},format=yuv420p[vout]",
                                     label, area.x, area.y,
                                     caption_enable(*this, 0, first, count)));
      } else {
        // The stacked strips are cut apart (a crop moves no pixels) and each
        // is overlaid at its place, one overlay after the other.
        const std::size_t K = caption_strips.size();
        std::string outs;
        for (std::size_t i = 0; i < K; ++i) outs += fmt::format("[capin{}]", i);
        chains.push_back(fmt::format("[{}:v]settb=1/{},split={}{}", n, R, K, outs));
        std::uint32_t top = 0;
        for (std::size_t i = 0; i < K; ++i) {
          const auto& strip = caption_strips[i];
          chains.push_back(
              fmt::format("[capin{}]crop={}:{}:0:{}[cap{}]", i, strip.width, strip.height, top, i));
          top += strip.height;
          const bool last = i + 1 == K;
          const std::string out = last ? "[vout]" : fmt::format("[capov{}]", i);
          chains.push_back(fmt::format("{}[cap{}]overlay={}:{}:eof_action=pass{}{}{}", label, i,
                                       strip.x, strip.y, caption_enable(*this, i, first, count),
                                       last ? ",format=yuv420p" : "", out));
          label = out;
        }
      }
    }
    ++n;
  } else {
    chains.push_back(label + "null[vout]");
  }
}

namespace {
// Times closer than this (less than a tick of an MPEG stream's 90 kHz
// clock) are the same time.
constexpr double SAME_TIME = 1e-5;

// Whether clip i's source (an MPEG transport or program stream) has a
// picture and a sound that begins after it: its picture's read takes the
// sound along, and its sound's read the picture (`Plan::clip_sound`), so
// that both reads hold the same streams and seek alike, to the same packet
// of the picture: in a program stream, the pack that seek lands on.
bool reads_both(const Plan& plan, std::size_t i) {
  if (i >= plan.container_clock.size() || !plan.container_clock[i] ||
      i >= plan.stream_firsts.size())
    return false;
  const auto& f = plan.stream_firsts[i];
  return f.picture && f.sound && *f.sound > SAME_TIME;
}
}  // namespace

double Plan::seek_read(std::size_t i, double seek, bool picture,
                       std::vector<std::string>& args) const {
  // Where the streams the read takes begin on the container's clock: a
  // read of both counts from the earlier.
  const bool both = picture ? reads_sound_along(i) : reads_both(*this, i) && has_own_sound(i);
  double first = 0;
  if (i < container_clock.size() && container_clock[i] && i < stream_firsts.size()) {
    const auto& f = stream_firsts[i];
    const double p = f.picture.value_or(0), s = f.sound.value_or(0);
    first = both ? std::min(p, s) : picture ? p : s;
  }
  // A read that takes the picture seeks when its start lies at or after
  // its first time, and its times then count from the seek. A sound read
  // alone never does.
  if (first > SAME_TIME && (!(picture || both) || seek < first + SAME_TIME)) return first - seek;
  if (seek <= 0) return 0;
  // With 7.0 to 7.1.5 the seek is given as the container's own time: their
  // plain seek counts from another zero when the read leaves out the stream
  // that opens the container.
  const auto raw = i < stream_firsts.size() ? stream_firsts[i].container_start : std::nullopt;
  if (seek_by_container_time && raw && container_clock[i])
    args.insert(args.end(), {"-seek_timestamp", "1", "-ss", f6(*raw + seek)});
  else
    args.insert(args.end(), {"-ss", f3(seek)});
  return 0;
}

bool Plan::reads_sound_along(std::size_t i) const {
  if (i >= container_clock.size() || !container_clock[i] || i >= stream_firsts.size()) return false;
  const auto& sound = stream_firsts[i].sound;
  return sound && (*sound <= SAME_TIME || (reads_both(*this, i) && has_own_sound(i)));
}

bool Plan::has_own_sound(std::size_t i) const {
  return spec->clips[i].audio() != spec::ClipAudio::Mute && i < clip_audio.size() && clip_audio[i];
}

void Plan::clip_sound(std::size_t i, std::int64_t delay, bool pad, std::vector<std::string>& args,
                      std::vector<std::string>& chains, int& n) const {
  const auto& c = spec->clips[i];
  const auto R = spec->fps;
  const double v = speed_of(c);
  const std::uint64_t S = bounds[i + 1] - bounds[i];
  const double in = c.in && *c.in > 0 ? seek_of(*c.in) : 0;
  // A start before the source's first picture is read from the source's
  // beginning: a seek to it lands on that picture and passes over the sound
  // before it. In a source whose seeks may land past their time (an MPEG
  // stream), from just before its key frame before the start. Either is
  // read on the container's clock (`seek_read`), as the picture is.
  const bool trimmed = in > 0 && i < sound_from.size() && sound_from[i];
  const double seek = trimmed ? seek_of(*sound_from[i]) : in;
  // Read with the picture beside it where the picture's read takes the
  // sound that begins after it (`reads_both`): ffmpeg makes a read of a
  // source whose clock jumps (two recordings joined byte for byte) run on
  // across the jump by one shift for all the streams it reads, taken from
  // the stream that meets the jump first. A sound read alone would be
  // shifted by its own end and lose its offset from the picture after the
  // jump; read with the picture it is shifted as the picture's read shifts
  // the picture, and it seeks as that read does, near the clip's start.
  // Only the picture's key frames are decoded, on one thread, and dropped.
  const bool along = reads_both(*this, i);
  if (along)
    args.insert(args.end(), {"-skip_frame:v", "nokey", "-threads", "1"});
  else
    args.push_back("-vn");
  const double late = seek_read(i, seek, false, args);
  // A sound read from its own first time reads as far into the source as
  // one read from the seek: that much less past its first time, or more
  // when it begins before the seek.
  const double length = in - seek + static_cast<double>(S) / R * v + 1 - late;
  args.insert(args.end(), {"-t", f3(std::max(length, 0.001)), "-i", input_path(inputs[i])});
  const double d = static_cast<double>(S) / R;
  const double e = std::min(d * 0.5, 0.03);
  // Padded to the film's length, where the mix's other sounds go on.
  const std::string padded =
      pad ? "," + pad_to(static_cast<double>(bounds.back()) / R) : std::string();
  std::string tempo = v != 1 ? fmt::format(",atempo={}", f3(v)) : std::string();
  std::string duck_text = c.audio() == spec::ClipAudio::Duck ? ",volume=-14dB" : "";
  // The sound keeps the times ffmpeg gives it, on the clock its picture
  // keeps (`clip`): a sound that begins after the clip's start, or leaves a
  // gap in its times, is silent there (`OWN_AF`).
  std::string cut =
      trimmed ? fmt::format(",atrim=start={},asetpts=PTS-STARTPTS", f6(in - seek)) : "";
  // A sound read from its own first time (`seek_read`) is moved onto the
  // clip's clock; what comes before the clip's start is cut off (`OWN_AF`).
  const std::string moved = late != 0 ? fmt::format("asetpts=PTS{:+.6f}/TB,", late) : "";
  if (along) chains.push_back(fmt::format("[{}:v:0]nullsink", n));
  // The delayed (and padded) sound's samples are timed anew, one after the
  // other (`TIMED`): ffmpeg 7.1's adelay, given a sound cut at its start,
  // times the sound after its silence as before it, and a pad behind it
  // then drops that silence; a sound without samples is silence over the
  // clip's place.
  chains.push_back(
      fmt::format("[{}:a:0]{}{}{}{}{},atrim=0:{},asetpts=PTS-STARTPTS,afade=t=in:d={},afade=t="
                  "out:st={}:d={}{},adelay=delays={}:all=1{},{}[ca{}]",
                  n, finite_first(i < clip_floats.size() && clip_floats[i]), moved,
                  along ? MPEG_OWN_AF : OWN_AF, cut, tempo, f6(d), f3(e), f6(d - e), f3(e),
                  duck_text, delay, padded, TIMED, i));
  ++n;
}

std::vector<std::string> Plan::stem_args(std::size_t first, std::size_t end, const fs::path& out,
                                         std::int64_t& start) const {
  std::vector<std::string> args, chains, labels;
  int n = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (!has_own_sound(i)) continue;
    if (labels.empty()) start = delay_of(bounds[i], spec->fps);
    clip_sound(i, delay_of(bounds[i], spec->fps) - start, false, args, chains, n);
    labels.push_back(fmt::format("[ca{}]", i));
  }
  if (labels.empty()) return {};
  mix(chains, labels, "stem");
  args.insert(args.end(), {"-filter_complex", join(chains, ";"), "-map", "[stem]", "-c:a",
                           "pcm_f32le", tu::to_valid_utf8(out.string())});
  return args;
}

std::vector<Cue> Plan::voice_cues() const {
  const double D = static_cast<double>(bounds.back()) / spec->fps;
  std::vector<Cue> out;
  for (std::size_t k = 0; k < spec->voice.size(); ++k) {
    const auto& v = spec->voice[k];
    // A segment that starts at or after the film's end is not heard.
    if (!(v.start < D)) continue;
    const double g = k < voice_gains.size() ? voice_gains[k] : 0;
    std::string gain = g != 0 ? fmt::format(",volume={}dB", f3(g)) : std::string();
    const auto copy = voice_files.find(v.url);
    out.push_back({copy == voice_files.end() ? fs::path(v.url) : copy->second,
                   std::string(AF) + gain, delay_ms(v.start, D)});
  }
  return out;
}

std::vector<Cue> Plan::effect_cues() const {
  const double D = static_cast<double>(bounds.back()) / spec->fps;
  std::vector<Cue> out;
  for (const auto& e : effects)
    out.push_back({e.path, fmt::format("{},volume={}", AF, f3(e.volume)), delay_ms(e.start, D)});
  return out;
}

std::vector<std::string> cue_mix_args(const std::vector<Cue>& cues, const fs::path& out,
                                      std::int64_t& start) {
  std::vector<std::string> args, chains, labels;
  if (cues.empty()) return {};
  start = std::min_element(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) {
            return a.at < b.at;
          })->at;
  for (std::size_t k = 0; k < cues.size(); ++k) {
    args.insert(args.end(), {"-i", input_path(cues[k].file)});
    chains.push_back(
        cue_chain(static_cast<int>(k), cues[k].level, cues[k].at - start, fmt::format("c{}", k)));
    labels.push_back(fmt::format("[c{}]", k));
  }
  mix(chains, labels, "mix");
  args.insert(args.end(), {"-filter_complex", join(chains, ";"), "-map", "[mix]", "-c:a",
                           "pcm_f32le", tu::to_valid_utf8(out.string())});
  return args;
}

void Plan::sound(std::vector<std::string>& args, std::vector<std::string>& chains, int& n) const {
  const auto& s = *spec;
  const auto R = s.fps;
  const std::size_t N = s.clips.size();
  const std::uint64_t T = bounds.back();
  const double D = static_cast<double>(T) / R;
  std::vector<std::string> voice_labels, effect_labels, clip_labels;
  auto add = [&](const std::vector<Cue>& cues, std::string_view prefix,
                 std::vector<std::string>& labels) {
    for (std::size_t k = 0; k < cues.size(); ++k) {
      args.insert(args.end(), {"-i", input_path(cues[k].file)});
      chains.push_back(cue_chain(n, cues[k].level, cues[k].at, fmt::format("{}{}", prefix, k)));
      labels.push_back(fmt::format("[{}{}]", prefix, k));
      ++n;
    }
  };
  add(voice_stem ? std::vector<Cue>{*voice_stem} : voice_cues(), "vo", voice_labels);
  add(effect_stem ? std::vector<Cue>{*effect_stem} : effect_cues(), "sx", effect_labels);
  if (!clip_sound_premixed) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!has_own_sound(i)) continue;
      clip_sound(i, delay_of(bounds[i], R), true, args, chains, n);
      clip_labels.push_back(fmt::format("[ca{}]", i));
    }
  } else {
    for (std::size_t k = 0; k < sound_stems.size(); ++k) {
      const auto& [delay, file] = sound_stems[k];
      args.insert(args.end(), {"-i", input_path(file)});
      chains.push_back(
          fmt::format("[{}:a]adelay=delays={}:all=1,{},{}[cs{}]", n, delay, pad_to(D), TIMED, k));
      clip_labels.push_back(fmt::format("[cs{}]", k));
      ++n;
    }
  }

  const bool ducking = track && duck && !voice_labels.empty();
  std::vector<std::string> mix_list;
  if (!voice_labels.empty()) {
    mix(chains, voice_labels, "voice");
    if (ducking) {
      chains.push_back(fmt::format("[voice]{},{},asplit=2[voicem][voicesc]", pad_to(D), TIMED));
      mix_list.push_back("[voicem]");
    } else {
      mix_list.push_back("[voice]");
    }
  }
  if (!effect_labels.empty()) {
    mix(chains, effect_labels, "sfx");
    mix_list.push_back("[sfx]");
  }
  if (!clip_labels.empty()) {
    mix(chains, clip_labels, "clipa");
    mix_list.push_back("[clipa]");
  }
  if (track) {
    args.insert(args.end(), {"-i", input_path(*track)});
    std::string loop = supplied_track ? "aloop=loop=-1:size=2147483647" : pad_to(D);
    std::string comp = supplied_track ? "" : std::string(MUSIC_COMPRESSOR);
    const double fo = std::min(D * 0.25, 3.0);
    std::string fade = fo > 0.2 ? fmt::format(",afade=t=out:st={}:d={}", f3(D - fo), f3(fo)) : "";
    std::string chain =
        fmt::format("[{}:a:0]{}{}{},{},{},atrim=0:{}{},volume={}dB,volume={}", n,
                    finite_first(track_floats), comp, AF, loop, TIMED, f3(D), fade,
                    f3(track_gain), f3(track_volume));
    if (!ducking) {
      chains.push_back(chain + "[bgm]");
    } else {
      chains.push_back(chain + "[bgm0]");
      chains.push_back(
          "[bgm0][voicesc]sidechaincompress=threshold=0.035:ratio=4:attack=20:release=1000:makeup="
          "1["
          "bgm]");
    }
    mix_list.push_back("[bgm]");
    ++n;
  }
  // The film's sound spans the film, whatever its sounds held.
  const std::string pad = fmt::format("{},{},atrim=0:{}", pad_to(D), TIMED, f3(D));
  if (mix_list.empty()) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
    chains.push_back(fmt::format("[{}:a]{}[aout]", n, pad));
  } else {
    std::string all = mix_list.size() == 1 ? mix_list[0] + "anull" : mixed(mix_list);
    // ffmpeg 7 and later make a stretch of silence into samples that are no
    // number (which the encoder refuses) or endless: a film shorter than the
    // loudness filter's 3 s window, gained as a whole, or one whose sounds
    // all turn out silent or without samples, which no check before the
    // encode can tell for sure (a clip's sound may end before its start, a
    // narration file may be a header alone). Every film's levelled sound is
    // made silence wherever it is no finite number, so that none reaches the
    // encoder. (A sound's own samples that are no number were made silence
    // as it was read, `FINITE`; a film left silent where measured sounds
    // should be heard is refused, `check_film`.)
    chains.push_back(fmt::format("{},{},loudnorm=I=-14:TP=-1.2:LRA=11,{},{},{}[aout]", all, pad, AF,
                                 FINITE, AAC_FRAMES));
  }
}

std::vector<std::string> Plan::args(std::string_view encoder, const fs::path& out) const {
  const auto& s = *spec;
  const auto W = s.width, H = s.height, R = s.fps;
  const std::uint64_t T = bounds.back();
  const double D = static_cast<double>(T) / R;
  std::vector<std::string> args, chains;
  int n = 0;
  finish(picture(0, s.clips.size(), false, 0, args, chains, n), 0, T, args, chains, n);
  sound(args, chains, n);
  args.insert(args.end(),
              {"-filter_complex", join(chains, ";"), "-map", "[vout]", "-map", "[aout]"});
  auto codec = ffmpeg::video_codec_args(encoder, s.crf, W, H, R);
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"-r", std::to_string(R)});
  film_output(D, out, args);
  return args;
}

std::vector<Group> Plan::groups(const std::vector<std::size_t>& starts) const {
  const std::size_t N = spec->clips.size();
  const auto L = transition_lengths();
  std::vector<Group> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    Group g;
    g.first = starts[k];
    g.end = k + 1 < starts.size() ? starts[k + 1] : N;
    g.from = bounds[g.first] + (g.first > 0 ? taken_from_next(g.first - 1, L) : 0);
    g.to = g.end < N ? bounds[g.end] + taken_from_next(g.end - 1, L) : bounds.back();
    out.push_back(g);
  }
  return out;
}

std::vector<std::string> Plan::group_args(const Group& g, std::string_view encoder,
                                          const fs::path& out) const {
  const auto& s = *spec;
  const auto L = transition_lengths();
  const bool tail = g.end < s.clips.size() && taken_from_next(g.end - 1, L) > 0;
  const std::uint64_t skip = g.first > 0 ? taken_from_next(g.first - 1, L) : 0;
  std::vector<std::string> args, chains;
  int n = 0;
  finish(picture(g.first, g.end, tail, skip, args, chains, n), g.from, g.to - g.from, args, chains,
         n);
  args.insert(args.end(), {"-filter_complex", join(chains, ";"), "-map", "[vout]"});
  auto codec = ffmpeg::video_codec_args(encoder, s.crf, s.width, s.height, s.fps);
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"-r", std::to_string(s.fps), "-frames:v", std::to_string(g.to - g.from),
                           tu::to_valid_utf8(out.string())});
  return args;
}

std::vector<std::string> Plan::mix_args(const fs::path& joined, const fs::path& out) const {
  const std::uint64_t T = bounds.back();
  const double D = static_cast<double>(T) / spec->fps;
  // The joined picture is input 0; its video is copied as it is.
  std::vector<std::string> args{"-f", "concat", "-i", input_path(joined)}, chains;
  int n = 1;
  sound(args, chains, n);
  args.insert(args.end(), {"-filter_complex", join(chains, ";"), "-map", "0:v", "-map", "[aout]",
                           "-c:v", "copy"});
  film_output(D, out, args);
  return args;
}

std::vector<std::string> Plan::boundary_args(const Boundary& ctx, std::size_t j,
                                             std::string_view trim, std::string_view side) const {
  std::vector<std::string> args, chains;
  int n = 0;
  clip(j, ctx.lengths, j == ctx.b, args, chains, n);
  chains.push_back(fmt::format("[v{}]{},setpts=PTS-STARTPTS[out]", j, trim));
  auto pattern = ctx.folder / "assets" / fmt::format("{}_%03d.jpg", side);
  args.insert(args.end(), {"-filter_complex", join(chains, ";"), "-map", "[out]", "-frames:v",
                           std::to_string(ctx.frames), "-fps_mode", "passthrough", "-start_number",
                           "0", "-q:v", "2", tu::to_valid_utf8(pattern.string())});
  return args;
}

// ---- the drawing pool and frame-fed feeding ----

namespace pool {

namespace {

// Names each pool thread once, the first time it joins the arena.
class Namer : public tbb::task_scheduler_observer {
 public:
  explicit Namer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool worker) override {
    static thread_local bool named = false;
    if (!worker || named) return;
    named = true;
    auto name = fmt::format("kv-render-{}", next_.fetch_add(1));
    ::pthread_setname_np(::pthread_self(), name.c_str());
  }

 private:
  std::atomic<int> next_{0};
};

}  // namespace

Sizes sizes(long processors) {
  Sizes s;
  s.threads = processors > 1 ? static_cast<std::size_t>(processors - 1) : 1;
  s.chunk = std::max<std::size_t>(4, 2 * s.threads);
  s.channel = 2 * s.chunk;
  return s;
}

std::size_t thread_count() {
  return sizes(allowed_processors()).threads;
}

tbb::task_arena& POOL() {
  // No slot is kept for an outside thread: all the arena's threads are its
  // own named workers.
  static tbb::task_arena arena(static_cast<int>(thread_count()), 0);
  static Namer namer(arena);
  return arena;
}

}  // namespace pool

namespace {

// A bounded single-producer, single-consumer queue that either side can close.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  // False when the receiver has gone.
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // Nothing once the sender has closed and everything was taken.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace

ffmpeg::Feeder feed_frames(DrawFrame draw, const std::atomic<bool>& cancel, std::uint64_t total,
                           std::size_t frame_bytes, std::function<void(std::uint64_t)> on_written,
                           std::function<void(std::uint64_t, const Error&)> on_error) {
  return [draw = std::move(draw), &cancel, total, frame_bytes, on_written = std::move(on_written),
          on_error = std::move(on_error)](ffmpeg::Stdin in) -> Result<void> {
    // With one processor the task scheduler allows no worker thread, so an
    // arena asking for one only gets a warning: the producer draws itself.
    const long processors = allowed_processors();
    tbb::task_arena* arena = processors > 1 ? &pool::POOL() : nullptr;
    const auto sizes = pool::sizes(processors);
    const std::size_t chunk = sizes.chunk;
    using Frame = std::optional<std::vector<std::uint8_t>>;
    Channel<Frame> channel(sizes.channel);
    std::exception_ptr crash;
    std::thread producer([&] {
      try {
        std::uint64_t next = 0;
        while (next < total) {
          if (cancel.load()) break;
          const std::uint64_t end = std::min<std::uint64_t>(next + chunk, total);
          std::vector<Frame> frames(end - next);
          if (arena) {
            // The chunk is drawn by the pool's threads while this one waits.
            std::exception_ptr failed;
            std::latch drawn(1);
            arena->enqueue([&] {
              try {
                tbb::parallel_for(next, end, [&](std::uint64_t k) { frames[k - next] = draw(k); });
              } catch (...) {
                failed = std::current_exception();
              }
              drawn.count_down();
            });
            drawn.wait();
            if (failed) std::rethrow_exception(failed);
          } else {
            for (std::uint64_t k = next; k < end; ++k) frames[k - next] = draw(k);
          }
          bool gone = false;
          for (auto& f : frames)
            if (!channel.send(std::move(f))) {
              gone = true;
              break;
            }
          if (gone) break;
          next = end;
        }
      } catch (...) {
        crash = std::current_exception();
      }
      channel.close();
    });

    const std::vector<std::uint8_t> blank(frame_bytes, 0);
    Result<void> result;
    for (std::uint64_t k = 0; k < total; ++k) {
      auto msg = channel.recv();
      if (!msg) {
        result = Error("已取消");
        break;
      }
      const auto& bytes = *msg ? **msg : blank;
      auto w = ffmpeg::write_all(in, bytes);
      if (!w.ok()) {
        if (on_error) on_error(k, w.error());
        result = w.release_error();
        break;
      }
      if (on_written) on_written(k);
    }
    channel.drop_receiver();
    in.reset();
    producer.join();
    if (crash) std::rethrow_exception(crash);
    return result;
  };
}

namespace memory {

// Measured peaks of one ffmpeg run that draws and encodes k clips of 0.2 s
// at 1080x1920 (libx264, one decoder thread per clip): about 430 MB plus
// 16 MB per clip for 1080x1920 sources of few reference frames, 25 MB per
// clip for ordinary ones and 38 MB per clip for sources of 16 reference
// frames; 470 MB plus 36 MB per clip for 640x360 sources scaled up; 350 MB
// plus 122 MB per clip for ordinary 3840x2160 sources. At 360x640 about
// 110 MB plus 15 MB per clip for 1080x1920 sources. The figures below lie
// above every one of those.
std::uint64_t run_bytes(std::uint32_t width, std::uint32_t height, const caption::Area& captions,
                        long processors) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The software encoder runs one and a half threads per processor, each
  // holding about 20 MB at 1080x1920 (measured: 270 MB with 2 threads, 490 MB
  // with 12, 1.24 GB with 48).
  const std::uint64_t threads =
      std::max<std::uint64_t>(3 * static_cast<std::uint64_t>(std::max(processors, 1L)) / 2, 1);
  // Raw caption frames wait in the input's queue and in the overlay.
  const std::uint64_t caption_frames = std::uint64_t{captions.width} * captions.height * 4 * 16;
  return (std::uint64_t{150} << 20) + 40 * pixels + 10 * pixels * threads + caption_frames;
}

// The pixels of a picture of `shown` size scaled to cover the film's
// picture, before the crop: 640x360 and 1920x1080 into 1080x1920 both pass
// 3413x1920 frames.
std::uint64_t cover_pixels(std::uint32_t width, std::uint32_t height,
                           std::pair<std::uint32_t, std::uint32_t> shown) {
  const auto [sw, sh] = shown;
  if (sw == 0 || sh == 0) return std::uint64_t{width} * height;
  const double scale = std::max(static_cast<double>(width) / sw, static_cast<double>(height) / sh);
  const auto cover = static_cast<std::uint64_t>(static_cast<double>(sw) * sh * scale * scale);
  return std::max(cover, std::uint64_t{width} * height);
}

std::uint64_t clip_bytes(std::uint32_t width, std::uint32_t height, Input input,
                         std::optional<std::pair<std::uint32_t, std::uint32_t>> source,
                         const ffmpeg::versions::InputBytes& held) {
  const std::uint64_t film = std::uint64_t{width} * height;
  std::uint64_t bytes = 0;
  if (input == Input::Drawn) {
    bytes = held.drawn * film;
  } else {
    // A source of unknown size counts as a large one.
    const auto size = source.value_or(std::pair<std::uint32_t, std::uint32_t>{3840, 2160});
    const std::uint64_t own = std::uint64_t{size.first} * size.second;
    bytes = (input == Input::Photo ? held.photo : held.decoded) * own +
            held.scaled * cover_pixels(width, height, size);
  }
  return (std::uint64_t{4} << 20) + bytes;
}

std::vector<std::size_t> group_starts(const std::vector<std::uint64_t>& costs, std::uint64_t room,
                                      std::size_t most) {
  std::vector<std::size_t> starts;
  std::uint64_t used = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    const bool full = count > 0 && (used + costs[i] > room || (most > 0 && count >= most));
    if (i == 0 || full) {
      starts.push_back(i);
      used = 0;
      count = 0;
    }
    used += costs[i];
    ++count;
  }
  return starts;
}

}  // namespace memory

std::vector<std::string> encoder_list(const std::string& ffmpeg, const char* forced) {
  std::vector<std::string> list;
  if (forced && !tu::is_blank(forced))
    list.emplace_back(tu::trim(forced));
  else
    list = ffmpeg::probe_encoders(ffmpeg);
  if (std::find(list.begin(), list.end(), "libx264") == list.end()) list.emplace_back("libx264");
  return list;
}

namespace {

// A job folder holds the identity of the process that renders into it
// (proc::identity): its leftovers can be told from a live render's folder.
constexpr std::string_view OWNER_FILE = "owner";

// The process that owned this job folder is gone. Folders without a mark
// are left to the age rule.
bool owner_gone(const fs::path& job) {
  std::FILE* f = std::fopen((job / OWNER_FILE).c_str(), "r");
  if (!f) return false;
  char buf[128] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string mark(buf, n);
  long long pid = 0;
  if (std::sscanf(mark.c_str(), "%lld", &pid) != 1 || pid <= 0) return false;
  auto now = proc::identity(static_cast<pid_t>(pid));
  return !now || *now != mark;
}

}  // namespace

void for_each_parallel(std::size_t count, std::size_t threads,
                       const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < count;) f(k);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(threads, count); ++t) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
}

void purge(const fs::path& work) {
  std::error_code ec;
  fs::directory_iterator it(work, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> entries;
  for (const auto& entry : it) entries.push_back(entry.path());
  for (const auto& path : entries) {
    auto name = tu::to_valid_utf8(path.filename().string());
    if (!name.starts_with("job-") && !name.starts_with("film-")) continue;
    std::error_code e2;
    if (name.starts_with("job-") && fs::is_directory(path, e2) && owner_gone(path)) {
      // A render whose process was killed: its unfinished film goes first,
      // while the folder still marks it as unfinished.
      fs::remove(work / ("film-" + name.substr(4) + ".mp4"), e2);
      fs::remove_all(path, e2);
      continue;
    }
    auto mtime = fs::last_write_time(path, e2);
    if (e2) continue;
    if (now - mtime > std::chrono::seconds(86400)) fs::remove_all(path, e2);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The job folder: removed when the render returns, whatever the outcome.
class TempDir {
 public:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string render_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", ::getpid(), ns < 0 ? 0 : ns);
}

// Composes and synthesizes the film's music into `out`; the seconds written.
Result<double> compose_music(const kavro_base::json::Value& score, std::uint64_t seed, double secs,
                             const fs::path& samples, const fs::path& out) {
  const auto composed = kavro_music::compose::compose(score, seed, secs);
  return kavro_music::render_wav(composed, samples, out);
}

// Motion-graphics clips: each "mg" clip is captured from its page into a film
// that becomes the clip's input. The share of the progress bar they take.
Result<float> mg_clips(const spec::RenderSpec& spec, const Env& env,
                       const std::vector<std::uint64_t>& bounds, const fs::path& job,
                       const std::atomic<bool>& cancel, const ProgressFn& progress,
                       std::vector<fs::path>& inputs) {
  const std::uint64_t T = bounds.back();
  std::uint64_t M = 0;
  for (std::size_t i = 0; i < spec.clips.size(); ++i)
    if (trimmed_type(spec.clips[i]) == "mg") M += bounds[i + 1] - bounds[i];
  if (M == 0) return 0.0f;
  const float share = static_cast<float>(static_cast<double>(M) / static_cast<double>(M + T));
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < spec.clips.size(); ++i) {
    if (trimmed_type(spec.clips[i]) != "mg") continue;
    const auto t0 = Clock::now();
    const std::uint64_t F = bounds[i + 1] - bounds[i];
    auto report = [&, done, F](double f) {
      progress("渲染动画", static_cast<float>(share * (static_cast<double>(done) + f * F) /
                                              static_cast<double>(M)));
    };
    auto made = mg::render_clip(env.browser, spec.clips[i], i, spec.width, spec.height, spec.fps, F,
                                env, job, cancel, report);
    if (!made.ok())
      return made.release_error().context(fmt::format("第 {} 段 MG 动画渲染失败", i + 1));
    inputs[i] = made.release_value();
    log::info(TARGET, "MG 段完成",
              {{"clip", std::to_string(i)},
               {"frames", std::to_string(F)},
               {"secs", fmt::format("{:.3f}", secs_since(t0))}});
    done += F;
  }
  return share;
}

// Shader transitions: the frames on both sides of each boundary are drawn
// through the transition's page into a short film that the plan splices in.
// Without a browser every such boundary becomes a cross-fade.
Result<void> gl_transitions(Plan& plan, const Env& env, const fs::path& job,
                            const std::atomic<bool>& cancel) {
  const auto& spec = *plan.spec;
  const auto lengths = plan.transition_lengths();
  for (std::size_t b = 0; b + 1 < spec.clips.size(); ++b) {
    const auto t = transition_of(spec.clips[b]);
    const auto* shader = t.kind() == Transition::Gl ? gl::find(t.name()) : nullptr;
    const std::uint64_t L = lengths[b];
    if (!shader || L == 0) continue;
    if (!env.browser) {
      plan.gl_as_fade = true;
      log::warn(TARGET, "没有离屏浏览器，着色器转场按淡入淡出处理", {{"transition", t.name()}});
      continue;
    }
    const auto t0 = Clock::now();
    const fs::path folder = job / fmt::format("gl{}", b);
    std::error_code ec;
    fs::create_directories(folder / "assets", ec);
    if (ec) return Error(ec.message());
    const Plan::Boundary ctx{lengths, b, folder, L};
    const double secs = static_cast<double>(L) / spec.fps;
    const std::pair<std::size_t, std::string> sides[] = {
        {b, fmt::format("trim=start_frame={}:end_frame={}", plan.bounds[b + 1] - plan.bounds[b],
                        plan.bounds[b + 1] - plan.bounds[b] + L)},
        {b + 1, fmt::format("trim=end_frame={}", L)}};
    for (const auto& [j, trim] : sides) {
      ffmpeg::Run run;
      run.args = plan.boundary_args(ctx, j, trim, j == b ? "from" : "to");
      TRY(ffmpeg::graph_to_script(run.args, folder / (j == b ? "from.graph" : "to.graph"),
                                  env.ffmpeg.string()));
      run.program = env.ffmpeg.string();
      run.blame = plan.blame;
      run.cancel = &cancel;
      run.progress = [](float) {};
      run.total_secs = secs;
      auto r = std::move(run).exec();
      if (!r.ok()) return r.release_error().context(fmt::format("第 {} 处转场取画面失败", b + 1));
    }
    auto film = TRY(gl::render_boundary(*env.browser, *shader, folder, env.ffmpeg, spec.width,
                                        spec.height, spec.fps, L, cancel));
    log::info(TARGET, "转场完成",
              {{"boundary", std::to_string(b)},
               {"transition", t.name()},
               {"frames", std::to_string(L)},
               {"secs", fmt::format("{:.3f}", secs_since(t0))}});
    plan.shader_clips.emplace_back(b, std::move(film));
  }
  return {};
}

}  // namespace

std::uint64_t memory::own_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  return read && page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

// The sources' picture sizes are read only when the film might not fit one
// group.
std::vector<std::size_t> plan_groups(const Plan& plan, const Env& env, const Grouping& grouping,
                                     std::uint64_t resident, const std::atomic<bool>* cancel) {
  const auto& s = *plan.spec;
  // The render runs inside the program: what the program holds already is
  // no room for the ffmpeg runs.
  const std::uint64_t budget = env.memory_budget > resident ? env.memory_budget - resident : 0;
  const std::size_t N = s.clips.size();
  caption::Area area{};
  if (plan.has_captions)
    area = plan.caption_area.width && plan.caption_area.height
               ? plan.caption_area
               : caption::Area{0, 0, s.width, s.height};
  const std::uint64_t run =
      memory::run_bytes(s.width, s.height, area, allowed_processors());
  // What each input of a run holds differs by the version of ffmpeg.
  const auto held = ffmpeg::versions::input_bytes_per_pixel(
      ffmpeg::versions::assumed(env.ffmpeg.string(), {cancel}));
  const std::uint64_t worst =
      memory::clip_bytes(s.width, s.height, memory::Input::Recording, std::nullopt, held);
  const std::uint64_t inputs = N + plan.shader_clips.size();
  // Every clip is an open file and a reading thread of the run (two with
  // its own sound): however small, a group holds at most this many, which
  // stays well within a desktop's usual limit of 1,024 open files.
  constexpr std::size_t MOST_CLIPS = 200;
  const std::size_t most = grouping.clips ? std::min(grouping.clips, MOST_CLIPS) : MOST_CLIPS;
  if (grouping.clips == 0 && N <= most && run + inputs * worst <= budget) return {0};

  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const Size film_size = std::pair{s.width, s.height};
  // Each distinct source is read once, a few at a time; a clip drawn by the
  // renderer itself (motion graphics, a moving picture) has the film's size.
  std::map<std::string, Size> sizes;
  for (std::size_t i = 0; i < N; ++i)
    if (plan.inputs[i] == fs::path(s.clips[i].url)) sizes.emplace(plan.inputs[i].string(), Size{});
  {
    std::vector<std::map<std::string, Size>::iterator> todo;
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
      auto known = plan.source_sizes.find(it->first);
      if (known != plan.source_sizes.end())
        it->second = known->second;
      else
        todo.push_back(it);
    }
    for_each_parallel(todo.size(), 4, [&](std::size_t k) {
      todo[k]->second = ffmpeg::video_size(env.ffmpeg.string(), todo[k]->first, {cancel});
    });
  }
  const auto own =
      memory::clip_bytes(s.width, s.height, memory::Input::Recording, film_size, held);
  std::vector<std::uint64_t> costs;
  for (std::size_t i = 0; i < N; ++i) {
    // A clip the renderer drew is no source of its own.
    const auto it = sizes.find(plan.inputs[i].string());
    const auto input = it == sizes.end()                  ? memory::Input::Drawn
                       : trimmed_type(s.clips[i]) == "image" ? memory::Input::Photo
                                                             : memory::Input::Recording;
    // A shader clip is one more input, of the film's own size.
    costs.push_back(memory::clip_bytes(s.width, s.height, input,
                                       it == sizes.end() ? film_size : it->second, held) +
                    (plan.has_shader_clip(i) ? own : 0));
  }
  // A group may also read the next group's first clip, for a transition
  // into it.
  const std::uint64_t spare = *std::max_element(costs.begin(), costs.end());
  const std::uint64_t room = budget > run + spare ? budget - run - spare : 0;
  return memory::group_starts(costs, room, most);
}

namespace {

// Whether a WAV file that ffmpeg wrote holds any sample: its "data" chunk
// is not empty.
bool wav_has_samples(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  char head[12];
  if (!f.read(head, sizeof head) || std::string_view(head, 4) != "RIFF") return true;
  char chunk[8];
  while (f.read(chunk, sizeof chunk)) {
    const auto* b = reinterpret_cast<const unsigned char*>(chunk + 4);
    const std::uint32_t size =
        b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    if (std::string_view(chunk, 4) == "data") return size != 0;
    f.seekg(size + (size & 1), std::ios::cur);
  }
  return true;
}

// The clips' own sound premixed group by group, so that the film's sound
// mix opens one file per group rather than one per clip.
Result<void> premix_clip_sound(Plan& plan, const std::vector<Group>& groups, const std::string& ff,
                               const fs::path& job, const std::atomic<bool>& cancel) {
  plan.clip_sound_premixed = true;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const auto& g = groups[k];
    std::int64_t start = 0;
    const fs::path out = job / fmt::format("sound-{:05}.wav", k);
    ffmpeg::Run run;
    run.args = plan.stem_args(g.first, g.end, out, start);
    if (run.args.empty()) continue;
    TRY(ffmpeg::graph_to_script(run.args, job / "sound.graph", ff));
    run.program = ff;
    run.blame = plan.blame;
    run.cancel = &cancel;
    run.progress = [](float) {};
    run.total_secs =
        static_cast<double>(plan.bounds[g.end] - plan.bounds[g.first]) / plan.spec->fps;
    auto r = std::move(run).exec();
    if (!r.ok() && cancel.load()) return Error("已取消");
    if (!r.ok()) return r.release_error().context(fmt::format("第 {} 组片段原声混音失败", k + 1));
    // A group whose clips' sounds all end before the clips start premixes
    // to no samples: the film's mix leaves such a file out, as it would
    // add only silence.
    if (!wav_has_samples(out)) continue;
    plan.sound_stems.emplace_back(start, out);
  }
  return {};
}

// Sounds mixed into one file, at most `most` of them (at least 2) per run:
// batches of sounds close in time, then the batches' files in turn. The
// file's sound starts at the cue's time.
Result<Cue> premix(std::vector<Cue> cues, std::string_view name, std::size_t most,
                   const std::string& ff, const fs::path& job, const std::atomic<bool>& cancel,
                   const decltype(Plan::blame)& blame) {
  most = std::max<std::size_t>(most, 2);
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.at < b.at; });
  for (int level = 0; cues.size() > 1; ++level) {
    const std::size_t count = (cues.size() + most - 1) / most;
    std::vector<Cue> next(count);
    std::vector<std::optional<Error>> failed(count);
    for_each_parallel(count, 4, [&](std::size_t b) {
      const auto first = cues.begin() + static_cast<std::ptrdiff_t>(b * most);
      const std::vector<Cue> batch(
          first, first + static_cast<std::ptrdiff_t>(std::min(most, cues.size() - b * most)));
      const fs::path out = job / fmt::format("{}-{}-{:05}.wav", name, level, b);
      std::int64_t start = 0;
      ffmpeg::Run run;
      run.args = cue_mix_args(batch, out, start);
      run.program = ff;
      run.blame = blame;
      run.cancel = &cancel;
      run.progress = [](float) {};
      auto r = std::move(run).exec();
      if (r.ok())
        next[b] = Cue{out, std::string(AF), start};
      else
        failed[b] = r.release_error();
    });
    if (cancel.load()) return Error("已取消");
    for (auto& f : failed)
      if (f) return std::move(*f);
    cues = std::move(next);
  }
  return cues.front();
}

// Narration and sound effects beyond what one run mixes are premixed, each
// into one file that the film's sound reads in their place.
Result<void> premix_sounds(Plan& plan, std::size_t most, const std::string& ff, const fs::path& job,
                           const std::atomic<bool>& cancel) {
  auto voice = plan.voice_cues();
  auto effects = plan.effect_cues();
  if (voice.size() + effects.size() <= most) return {};
  const auto t0 = Clock::now();
  if (voice.size() > 1) {
    auto r = premix(std::move(voice), "voice", most, ff, job, cancel, plan.blame);
    if (!r.ok()) return cancel.load() ? Error("已取消") : r.release_error().context("旁白预混失败");
    plan.voice_stem = r.release_value();
  }
  if (effects.size() > 1) {
    auto r = premix(std::move(effects), "sfx", most, ff, job, cancel, plan.blame);
    if (!r.ok()) return cancel.load() ? Error("已取消") : r.release_error().context("音效预混失败");
    plan.effect_stem = r.release_value();
  }
  log::info(TARGET, "旁白与音效预混完成",
            {{"voice", std::to_string(plan.spec->voice.size())},
             {"sfx", std::to_string(plan.effects.size())},
             {"secs", fmt::format("{:.3f}", secs_since(t0))}});
  return {};
}

// The film drawn group by group with one encoder into files of the job
// folder, the files joined without re-encoding and the sound mixed over the
// joined picture in one last run, which copies the picture.
Result<void> encode_groups(const Plan& plan, const std::vector<Group>& groups,
                           const caption::CaptionRenderer* captions, const std::string& encoder,
                           const fs::path& film, const fs::path& job, const std::string& ff,
                           const std::atomic<bool>& cancel, std::chrono::milliseconds stall_limit,
                           const std::function<void(float)>& report) {
  const std::uint64_t T = plan.bounds.back();
  const double R = plan.spec->fps;
  // The mix is short beside the pictures: its part of the progress.
  constexpr double MIX_SHARE = 0.02;
  std::string list;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const auto& g = groups[k];
    const auto t0 = Clock::now();
    const std::uint64_t frames = g.to - g.from;
    const auto name = fmt::format("group-{:05}.mp4", k);
    ffmpeg::Run run;
    run.args = plan.group_args(g, encoder, job / name);
    TRY(ffmpeg::graph_to_script(run.args, job / "group.graph", ff));
    run.program = ff;
    run.blame = plan.blame;
    run.cancel = &cancel;
    run.stall_limit = stall_limit;
    run.total_secs = static_cast<double>(frames) / R;
    run.progress = [&report, from = g.from, frames, T](float f) {
      report(static_cast<float>((1 - MIX_SHARE) * (static_cast<double>(from) + f * frames) /
                                static_cast<double>(T)));
    };
    auto r =
        captions
            ? std::move(run).exec(feed_captions(*captions, cancel, frames, plan.caption_area,
                                                g.from, plan.caption_feed, plan.caption_strips))
            : std::move(run).exec();
    if (!r.ok()) return r.release_error().context(fmt::format("第 {} 组画面合成失败", k + 1));
    log::info(TARGET, "画面分组完成",
              {{"group", std::to_string(k)},
               {"clips", fmt::format("{}-{}", g.first, g.end - 1)},
               {"frames", std::to_string(frames)},
               {"secs", fmt::format("{:.3f}", secs_since(t0))}});
    // The exact length of each piece, so that the joined picture keeps
    // every frame on the film's frame grid.
    list += fmt::format("file '{}'\nduration {:.9f}\n", name, static_cast<double>(frames) / R);
  }
  const fs::path joined = job / "groups.txt";
  {
    std::ofstream f(joined, std::ios::binary);
    f << list;
    if (!f.flush()) return Error(fmt::format("写分组清单失败：{}", joined.string()));
  }
  ffmpeg::Run mix;
  mix.args = plan.mix_args(joined, film);
  TRY(ffmpeg::graph_to_script(mix.args, job / "mix.graph", ff));
  mix.program = ff;
  mix.blame = plan.blame;
  mix.cancel = &cancel;
  mix.stall_limit = stall_limit;
  mix.total_secs = static_cast<double>(T) / R;
  mix.progress = [&report](float f) { report(static_cast<float>(1 - MIX_SHARE + MIX_SHARE * f)); };
  return std::move(mix).exec();
}

}  // namespace

ffmpeg::Feeder feed_captions(const caption::CaptionRenderer& captions,
                             const std::atomic<bool>& cancel, std::uint64_t total,
                             caption::Area area, std::uint64_t first, CaptionFeed feed,
                             std::vector<caption::Area> strips) {
  if (!area.width || !area.height) area = caption::Area{0, 0, captions.width, captions.height};
  const std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
  auto time_of = [&captions, first](std::uint64_t k) {
    return static_cast<double>(first + k) / captions.fps;
  };
  DrawFrame draw;
  if (feed == CaptionFeed::EveryFrame) {
    draw = [&captions, bytes, area,
            time_of](std::uint64_t k) -> std::optional<std::vector<std::uint8_t>> {
      const double t = time_of(k);
      if (!captions.visible_at(t)) return std::nullopt;
      std::vector<std::uint8_t> frame(bytes, 0);
      captions.render_in(frame, area, t);
      return frame;
    };
  } else {
    // Frame k shows what frame k - 1 showed: nothing at both, or a caption
    // at rest in the same state. The last frame is always sent: the overlay
    // holds a picture only until the stream ends.
    auto unchanged = [&captions, time_of, total](std::uint64_t k) {
      if (k == 0 || k + 1 == total) return false;
      const double t = time_of(k), before = time_of(k - 1);
      const bool shown = captions.visible_at(t);
      if (shown != captions.visible_at(before)) return false;
      if (!shown) return true;
      const auto key = captions.frame_key(t);
      return key && key == captions.frame_key(before);
    };
    // A changed frame becomes its bytes of the stream (the stream's header
    // before the first); an unchanged one writes nothing. The picture is the
    // strips stacked (the area alone without a cut), drawn into a buffer that
    // each drawing thread keeps from frame to frame.
    if (strips.size() < 2) strips = {area};
    std::uint32_t stacked = 0;
    for (const auto& s : strips) stacked += s.height;
    const std::uint32_t width = strips.front().width;
    const std::size_t picture = static_cast<std::size_t>(width) * stacked * 4;
    draw = [&captions, picture, strips = std::move(strips), stacked, width, time_of, unchanged,
            fps = captions.fps](std::uint64_t k) -> std::optional<std::vector<std::uint8_t>> {
      if (unchanged(k)) return std::vector<std::uint8_t>{};
      thread_local std::vector<std::uint8_t> rgba;
      rgba.assign(picture, 0);
      const double t = time_of(k);
      if (captions.visible_at(t)) {
        std::size_t at = 0;
        for (const auto& s : strips) {
          const std::size_t n = std::size_t{s.width} * s.height * 4;
          captions.render_in(std::span<std::uint8_t>(rgba).subspan(at, n), s, t);
          at += n;
        }
      }
      auto out = k == 0 ? caption::stream::header(width, stacked) : std::vector<std::uint8_t>{};
      caption::stream::append_frame(out, k * 1'000'000 / fps, rgba, width, stacked);
      return out;
    };
  }
  auto last_log = std::make_shared<Clock::time_point>(Clock::now());
  auto written = [total, last_log](std::uint64_t k) {
    if (Clock::now() - *last_log >= std::chrono::seconds(15)) {
      *last_log = Clock::now();
      log::info(TARGET, fmt::format("花字帧已写 {} / {}", k, total));
    }
    if (k + 1 == total) log::info(TARGET, fmt::format("花字帧写完 {} 帧", total));
  };
  auto failed = [total](std::uint64_t k, const Error& e) {
    log::warn(TARGET, fmt::format("花字帧写到第 {} / {} 帧出错：{}", k, total, e.chain()));
  };
  return feed_frames(draw, cancel, total, bytes, written, failed);
}

namespace {

// Keeps a probe's answer, or gives its failure as the error of `what`.
template <class T, class V>
Result<void> keep(V& into, Result<T> got, const std::string& what) {
  if (!got.ok()) return got.release_error().context(what);
  into = got.release_value();
  return {};
}

// Whether an ffmpeg decoding the file alone, every picture and sound of it
// up to `until` seconds (all of it without), crashes (is ended by a signal
// that the watch did not send); nothing when the watch's deadline ended it
// first.
std::optional<bool> crashes_alone(const std::string& ff, const std::string& media,
                                  std::optional<double> until, const proc::Watch& watch) {
  auto cmd = proc::command(ff);
  cmd.args = {"-hide_banner", "-nostdin", "-nostats", "-v", "error"};
  if (until) cmd.add({"-t", fmt::format("{:.6f}", *until)});
  cmd.add({"-i", ffmpeg::input_arg(media), "-map", "0:v?", "-map", "0:a?", "-f", "null", "-"});
  cmd.in = cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  const auto ran = proc::output(cmd, watch);
  if (!ran.ok() && ran.error().chain() == proc::OUT_OF_TIME) return std::nullopt;
  return ran.ok() && !ran->status.exited;
}

// Starts at or beyond this are left to ffmpeg, which refuses them in its
// own words.
constexpr double FARTHEST_START = 1e12;

// A plain video clip with a start: its picture is judged at that start
// before the encode.
bool has_start(const spec::Clip& c) {
  const auto type = trimmed_type(c);
  return type != "image" && type != "mg" && c.in && *c.in > 0 && *c.in < FARTHEST_START;
}

// What a clip's start asks of its picture, judged from the frames its
// source gives around the start (`ffmpeg::probe_start`): nothing (a plain
// seek finds a frame at or after it), a start moved to just before the
// last frame (a start inside the last frame shows that frame, held like any
// source that runs dry; a seek to it would give no frame at all), or, for a
// start at or after the picture's end, the text naming the clip.
struct StartJudgement {
  std::optional<PictureStart> start;
  std::string past_end;
};

constexpr double NEAR = 1e-6;

// How far before a start the key frame before it is first looked for in a
// source whose seeks land on no key frame (`Plan::container_clock`):
// enough for most recordings (camcorders, broadcasts and screen recorders
// write one every second or two); for one further apart, four times as far
// each time.
constexpr double SEEK_LEAD = 2;
// How far before the decoding time of the key frame it starts from such a
// source is read: a seek lands on the last packet decoded at or before its
// time, and this keeps the key frame's whatever the rounding of either time,
// while the packets before it (passed over, as no decoder can start there)
// stay few.
constexpr double KEY_LEAD = 0.05;
// The same for a program stream (a DVD's .VOB, a camcorder's .MPG): its
// packets state their times only now and then, and ffmpeg 5.x times the
// frames of a read that begins between two such packets by guess, its
// first frame a frame or more late; from half a second before the key
// frame the read meets a stated time first.
constexpr double PROGRAM_STREAM_KEY_LEAD = 0.5;

// How far before the decoding time of the key frame it starts from a
// source of `Plan::container_clock` with these firsts is read.
double key_lead(const ffmpeg::StreamFirsts& firsts) {
  return ffmpeg::seeks_to_whole_frames(firsts.format) ? KEY_LEAD : PROGRAM_STREAM_KEY_LEAD;
}

// The frames read from a start show nothing past it: the window may have
// ended before the next frame, or the picture ends in its last frame.
bool ends_at_or_before(const ffmpeg::StartProbe& probe, double in) {
  return !probe.frames.empty() && probe.frames.back().start <= seek_of(in) + NEAR;
}

// A start before the source's first picture: the frames read from it
// begin after it (a seek lands on the first key frame at or before a start,
// and there is none), or none begin within a second of it, even read from
// the source's beginning.
bool before_picture(double in, const ffmpeg::StartProbe& probe) {
  return probe.video && (probe.frames.empty() || probe.frames.front().start > seek_of(in) + NEAR);
}

StartJudgement judge_start(std::size_t i, double in, const ffmpeg::StartProbe& probe,
                           std::optional<double> read_from) {
  StartJudgement j;
  if (probe.frames.empty()) return j;
  const auto written = f3(in);
  const double seek = seek_of(in);
  const double last = probe.frames.back().start;
  double end = 0;
  for (const auto& f : probe.frames) end = std::max(end, f.end);
  // The last frame lasts at least as long as the one before it: a source
  // that states no frame lengths (a recording with a variable frame rate)
  // gives it none, or the length of a rate it does not keep.
  if (probe.frames.size() > 1)
    end = std::max(end, last + (last - probe.frames[probe.frames.size() - 2].start));
  if (seek >= end - NEAR) {
    j.past_end = fmt::format("第 {} 段的起点 {} 秒在素材结尾（{} 秒）或之后，没有画面", i + 1,
                             written, f3(end));
    return j;
  }
  // The frame on screen at the start. ffmpeg keeps only frames that begin
  // at or after a start, so a start inside a frame would open the clip on
  // the frame after it (or, inside the last frame, on none at all): the
  // clip is read from halfway between that frame and the one before it
  // instead, so it opens on the frame shown at its start. Its time is still
  // counted from the start (`Plan::clip`), so that frame shows until the
  // next one's time, as the source plays from the start.
  std::size_t on = 0;
  while (on + 1 < probe.frames.size() && probe.frames[on + 1].start <= seek + NEAR) ++on;
  const double shown = probe.frames[on].start;
  if (shown >= seek - NEAR || (on == 0 && shown > seek)) {
    if (read_from) j.start = PictureStart{in, read_from};
    return j;
  }
  // Halfway: the frame is the first kept whatever the rounding of either
  // time; a first frame without one before it is read from just before its
  // own time (a thousandth of a second is the start's precision).
  const double from = on > 0 ? (probe.frames[on - 1].start + shown) / 2 : shown - 0.0006;
  j.start = PictureStart{std::max(0.0, from), read_from};
  return j;
}


// The text for clips whose source ffmpeg could not open, given as (clip
// index, reason) in clip order: 「第 2、4 段素材无法读取：不是音视频文件」
// when they share a reason, otherwise each reason after the clips it
// concerns; for narration segments, `what` is 旁白.
std::string unreadable_clips(const std::vector<std::pair<std::size_t, std::string>>& unread,
                             std::string_view what = "素材") {
  auto numbers = [](const std::vector<std::size_t>& clips) {
    std::string out;
    for (auto i : clips) out += (out.empty() ? "" : "、") + std::to_string(i + 1);
    return out;
  };
  std::vector<std::size_t> all;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> by_reason;
  for (const auto& [i, reason] : unread) {
    all.push_back(i);
    auto it = std::find_if(by_reason.begin(), by_reason.end(),
                           [&](const auto& r) { return r.first == reason; });
    if (it == by_reason.end()) it = by_reason.insert(by_reason.end(), {reason, {}});
    it->second.push_back(i);
  }
  std::string why;
  if (by_reason.size() == 1) {
    why = by_reason.front().first;
  } else {
    for (const auto& [reason, clips] : by_reason)
      why += fmt::format("{}第 {} 段{}", why.empty() ? "" : "；", numbers(clips), reason);
  }
  return fmt::format("第 {} 段{}无法读取：{}", numbers(all), what, why);
}

// Narration files whose decoded sound changes format part way, or that
// store their samples as floating-point numbers (`changing`, by url), each
// converted once into a file of the job folder in the film's sound format
// and measured there, whole: the film and the premixes read that file in
// its place (`Plan::voice_files`) and its level is the whole file's
// (`voice_levels`). A sample of floats that is no number or infinite is
// silence in the copy: the loudness filter would measure the file only up
// to it, and every filter after it in the film (the resampler, the mix, the
// loudness filter, whose look-ahead reaches back to the film's start) would
// make samples that are no number of all that follows. A file that cannot
// be converted or measured fails the render, naming the segments heard in
// the film that play it.
Result<void> convert_changing_voices(const std::vector<std::string>& changing,
                                     const std::set<std::string>& floats,
                                     const spec::RenderSpec& spec, double film_secs,
                                     const std::string& ff, const fs::path& job,
                                     const proc::Watch& watch, const std::atomic<bool>& cancel,
                                     Plan& plan,
                                     std::map<std::string, ffmpeg::Loudness>& voice_levels) {
  if (changing.empty()) return {};
  const auto t0 = Clock::now();
  std::vector<fs::path> files(changing.size());
  std::vector<ffmpeg::Loudness> levels(changing.size());
  std::vector<std::optional<Error>> failed(changing.size());
  for_each_parallel(changing.size(), kavro_base::runtime::processors_allowed(),
                    [&](std::size_t k) {
                      files[k] = job / fmt::format("voice-whole-{:03}.wav", k);
                      const auto filter = floats.contains(changing[k])
                                              ? fmt::format("{},{}", FINITE, AF)
                                              : std::string(AF);
                      auto converted =
                          ffmpeg::convert_sound(ff, changing[k], filter, files[k], watch);
                      if (!converted.ok()) {
                        failed[k] = converted.release_error();
                        return;
                      }
                      auto measured = ffmpeg::measure_loudness(ff, files[k].string(), "", watch);
                      if (measured.ok())
                        levels[k] = *measured;
                      else
                        failed[k] = measured.release_error();
                    });
  if (cancel.load()) return Error("已取消");
  for (std::size_t k = 0; k < changing.size(); ++k) {
    if (!failed[k]) continue;
    std::string segments;
    for (std::size_t i = 0; i < spec.voice.size(); ++i)
      if (spec.voice[i].url == changing[k] && spec.voice[i].start < film_secs)
        segments += (segments.empty() ? "" : "、") + std::to_string(i + 1);
    return std::move(*failed[k])
        .context(fmt::format("第 {} 段旁白的声音{}，转换失败", segments,
                             floats.contains(changing[k]) ? "以浮点数存储" : "格式中途改变"));
  }
  for (std::size_t k = 0; k < changing.size(); ++k) {
    plan.voice_files[changing[k]] = files[k];
    voice_levels[changing[k]] = levels[k];
  }
  log::info(TARGET, "旁白声音格式中途改变或以浮点数存储，已转换",
            {{"files", std::to_string(changing.size())},
             {"secs", fmt::format("{:.3f}", secs_since(t0))}});
  return {};
}

// The error of a film with fewer picture frames than its clips span, naming
// the clip at which its picture stops.
Error short_film(const std::vector<std::uint64_t>& bounds, std::uint64_t frames) {
  const auto T = bounds.back();
  std::size_t clip = 0;
  while (clip + 2 < bounds.size() && bounds[clip + 1] <= frames) ++clip;
  const auto where = fmt::format("第 {} 段起没有画面", clip + 1);
  if (frames == 0) return Error(fmt::format("成片为空：{}", where));
  return Error(fmt::format("成片画面不全：只有 {} 帧，应有 {} 帧，{}", frames, T, where));
}

// The encoder that the codec arguments of `encoder` run (their "-c:v").
std::string codec_of(std::string_view encoder, const spec::RenderSpec& s) {
  const auto args = ffmpeg::video_codec_args(encoder, s.crf, s.width, s.height, s.fps);
  const auto at = std::find(args.begin(), args.end(), "-c:v");
  return at != args.end() && at + 1 != args.end() ? *(at + 1) : std::string(encoder);
}

// Whether a film that a failed run left is one that ffmpeg finished without
// a frame of picture: a container that ffmpeg reads back (its index was
// written at its end) with no picture in it. ffmpeg 9.0 fails such a run
// where 5.x and 7.x end it well. A run that failed before the film was
// begun (an encoder that refuses the picture's size writes nothing) or part
// way (no index) left no such film, and its own failure stands.
bool finished_without_picture(const std::string& ff, const fs::path& film,
                              const proc::Watch& watch) {
  std::error_code ec;
  const auto size = fs::file_size(film, ec);
  if (ec || size == 0) return false;
  const auto read = ffmpeg::probe_start(ff, film.string(), 0, 1, watch);
  return read.ok() && read->read && read->frames.empty();
}

// The film encoded into `film`, in one run or group by group, with the
// first encoder of the machine's that makes it: an encoder that fails is
// logged and the next one tried; the last one's failure is the film's.
Result<void> encode_film(const Plan& plan, const std::vector<Group>& groups, bool grouped,
                         const caption::CaptionRenderer* captions, const fs::path& film,
                         const fs::path& job, const Env& env, const std::atomic<bool>& cancel,
                         const std::function<void(float)>& report, Clock::time_point started) {
  const std::string ff = env.ffmpeg.string();
  const std::uint64_t T = plan.bounds.back();
  const double D = static_cast<double>(T) / plan.spec->fps;
  const char* forced = std::getenv("KAVRO_RENDER_ENCODER");
  const auto encoders = encoder_list(ff, forced);
  std::optional<Error> last;
  std::vector<std::string> ran;
  for (const auto& encoder : encoders) {
    if (cancel.load()) return Error("已取消");
    // The encoder that runs: a name the codec arguments do not know runs
    // libx264, which is tried once however many names select it.
    const auto codec = codec_of(encoder, *plan.spec);
    if (std::find(ran.begin(), ran.end(), codec) != ran.end()) continue;
    ran.push_back(codec);
    const auto t0 = Clock::now();
    Result<void> r;
    if (grouped) {
      r = encode_groups(plan, groups, captions, encoder, film, job, ff, cancel, env.stall_limit,
                        report);
    } else {
      ffmpeg::Run run;
      run.args = plan.args(encoder, film);
      TRY(ffmpeg::graph_to_script(run.args, job / "film.graph", ff));
      run.program = ff;
      run.blame = plan.blame;
      run.cancel = &cancel;
      run.stall_limit = env.stall_limit;
      run.total_secs = D;
      run.progress = report;
      r = captions ? std::move(run).exec(feed_captions(*captions, cancel, T, plan.caption_area, 0,
                                                       plan.caption_feed, plan.caption_strips))
                   : std::move(run).exec();
      // An ffmpeg that fails a film it finished without a frame (9.0) made
      // the film earlier versions make and end well: the check says which
      // clip gave no picture.
      if (!r.ok() && !cancel.load() &&
          finished_without_picture(ff, film, {&cancel, env.stall_limit}))
        r = Result<void>();
    }
    if (r.ok()) {
      log::info(TARGET, "合成完成",
                {{"encoder", codec},
                 {"secs", fmt::format("{:.3f}", secs_since(t0))},
                 {"total", fmt::format("{:.3f}", secs_since(started))}});
      return {};
    }
    std::error_code ec;
    if (cancel.load()) {
      fs::remove(film, ec);
      return Error("已取消");
    }
    log::warn(TARGET, fmt::format("编码失败，换下一个：{}", r.error().chain()),
              {{"encoder", codec}});
    last = r.release_error();
  }
  std::error_code ec;
  fs::remove(film, ec);
  return last ? *last : Error("已取消");
}

// A film's sound that is no sound: its loudest sample lies at the floor of
// ffmpeg's volume detector (-91 dBFS), every sample 0.
constexpr double SILENT_DB = -90;
// How much shorter than the picture a film's sound may end (an encoder's
// last frame, a rounding).
constexpr double SOUND_SHORT_BY = 0.5;

// The size of the encoded film, once it is known to hold every frame and
// its sound: ffmpeg finishes without an error also when a clip gives no
// picture (the film then lacks that clip's frames, or has no picture at
// all), and when a filter made its sound silence or cut it short. A film
// that is empty or short of frames, whose sound ends well before its
// picture (`secs`), or whose sound is all silence where `heard` names a
// sound measured as heard within it, is removed and refused. Its sound is
// decoded once (a minute of film in about a tenth of a processor-second).
Result<std::uintmax_t> check_film(const fs::path& film, const std::vector<std::uint64_t>& bounds,
                                  double secs, const std::string& heard, const std::string& ff,
                                  const proc::Watch& watch, const std::atomic<bool>& cancel) {
  std::error_code ec;
  auto size = fs::file_size(film, ec);
  if (ec || size == 0) {
    fs::remove(film, ec);
    return short_film(bounds, 0);
  }
  auto refused = [&](Error e) -> Error {
    fs::remove(film, ec);
    if (cancel.load()) return Error("已取消");
    return e;
  };
  auto frames = ffmpeg::video_frames(ff, film.string(), watch);
  if (!frames.ok()) return refused(frames.release_error().context("读取成片失败"));
  if (*frames < bounds.back()) return refused(short_film(bounds, *frames));
  auto sound = ffmpeg::heard_sound(ff, film.string(), watch);
  if (!sound.ok()) return refused(sound.release_error().context("读取成片声音失败"));
  if (sound->secs < secs - SOUND_SHORT_BY)
    return refused(Error(fmt::format("成片声音不全：声音只有 {:.2f} 秒，画面有 {:.2f} 秒",
                                     sound->secs, secs)));
  if (!heard.empty() && sound->peak_db <= SILENT_DB)
    return refused(
        Error(fmt::format("成片没有声音：{}应当听得到，合成出的声音却全是静音", heard)));
  return size;
}

// How far past a start its frames are read: enough to tell a start inside
// the picture from one in or after its last frame (a window that ends
// before the next frame is read on below).
constexpr double START_WINDOW = 1;

// Creates the work root (when missing) and clears it of what old renders
// left behind.
Result<void> open_work(const Env& env) {
  std::error_code ec;
  fs::create_directories(env.work, ec);
  if (ec)
    return Error(ec.message()).context(fmt::format("建临时目录失败：{}", env.work.string()));
  purge(env.work);
  return {};
}

// Creates the job folder and writes this process's identity into it, so
// that a purge by another process tells a live job from a left one.
Result<void> open_job(const TempDir& job) {
  std::error_code ec;
  fs::create_directories(job.path(), ec);
  if (ec) return Error(ec.message());
  if (auto me = proc::identity(::getpid())) {
    if (std::FILE* f = std::fopen((job.path() / OWNER_FILE).c_str(), "w")) {
      std::fputs(me->c_str(), f);
      std::fclose(f);
    }
  }
  return {};
}

// One render, from the checked RenderSpec to the finished film: what
// its steps share, and the steps, each run once and in the order
// declared (`render`).
class Rendering {
 public:
  Rendering(const spec::RenderSpec& spec, const Env& env, const std::atomic<bool>& cancel,
            const ProgressFn& progress, const Grouping& grouping, CaptionFeed caption_feed,
            const TempDir& job, fs::path film, Clock::time_point started)
      : spec(spec),
        env(env),
        cancel(cancel),
        progress(progress),
        grouping(grouping),
        caption_feed(caption_feed),
        job(job),
        film(std::move(film)),
        started(started),
        bounds(spec.frame_bounds()),
        T(bounds.back()),
        R(spec.fps),
        D(static_cast<double>(T) / R),
        ff(env.ffmpeg.string()),
        copy(spec),
        N(copy.clips.size()),
        watch{&cancel, env.stall_limit},
        threads(kavro_base::runtime::processors_allowed()),
        clip_sound(N, 0),
        at_start(N),
        ask_of(N, SIZE_MAX),
        read_from(N) {}

  // Composed music, only when asked for and no track is supplied.
  Result<void> make_music();
  // Motion-graphics clips are captured from a web page.
  Result<void> capture_mg();
  // Still images with camera motion become short videos of their own.
  Result<void> draw_stills();
  // The caption layer, prepared with its fonts.
  Result<void> prepare_captions();
  // The plan's pictures, captions and sound effects.
  void start_plan();
  // The source checks to run: the track's, and the asks of the clips'
  // sources and the narration files spread over as few runs as keep any
  // run from being the longest.
  void ask_sources();
  // Runs the checks side by side; the first failure is the render's.
  Result<void> run_checks();
  // Refuses sources and narration files that ffmpeg could not read.
  Result<void> refuse_unreadable();
  // Keeps what the checks found: the clips' sound, sizes and clocks, and the
  // narration levels (of a converted copy where a file changes format).
  Result<void> take_descriptions();
  // Where the picture and the sound of each source timed on its
  // container's clock begin.
  Result<void> read_stream_firsts();
  // The key frame each start in such a source is read from.
  Result<void> find_key_frames();
  // Starts the first reading could not judge, read on.
  Result<void> read_on_starts();
  // Where each clip's picture and sound are read from; refuses starts at
  // or past their picture's end, and sound files given as clips.
  Result<void> judge_starts();
  // The film's sounds: the track or the composed music, the clips' own
  // sound, the narration's and the track's gains.
  void choose_sounds();
  std::string meant_heard() const;
  // How a failed run of the film names the files it failed on.
  void set_blame();
  // Shader transitions, premixes, groups, the encode and the film's check.
  Result<Outcome> encode();

 private:
  // What failed when a run could not finish (it stalled or was ended): the
  // asks it was reading then (`reading`), named by the clips that use them
  // ("第 1、3 段素材读取失败"; a clip asked only for its sound says so,
  // unless `whole`: a run of the film reads all of it) and the narration
  // files ("旁白读取失败：a.mp3、b.mp3").
  std::string failed_reading(const std::vector<std::size_t>& reading, bool whole = false) const;
  bool cancelled() const { return cancel.load(); }

  const spec::RenderSpec& spec;
  const Env& env;
  const std::atomic<bool>& cancel;
  const ProgressFn& progress;
  const Grouping& grouping;
  const CaptionFeed caption_feed;
  const TempDir& job;
  const fs::path film;
  const Clock::time_point started;
  const std::vector<std::uint64_t> bounds;
  const std::uint64_t T;
  const std::uint32_t R;
  const double D;
  const std::string ff;
  // The RenderSpec as drawn: stills with camera motion become videos.
  spec::RenderSpec copy;
  const std::size_t N;
  // A cancelled render ends its checks at once.
  const proc::Watch watch;
  const std::size_t threads;

  std::optional<fs::path> music_file;
  double music_volume = 0;
  bool music_duck = false;
  std::vector<fs::path> inputs;
  // The share of the progress bar the motion-graphics clips took.
  float share = 0;
  caption::fonts::FontLib fonts;
  std::optional<caption::CaptionRenderer> captions;
  Plan plan;
  std::vector<char> clip_sound;
  // Each distinct narration file is measured once, however many segments
  // play it.
  std::map<std::string, ffmpeg::Loudness> voice_levels;
  ffmpeg::Loudness track_level;
  bool bgm_sound = false;
  // Each check is a probe: one that could not run, stalled or was ended
  // fails the render with its text; only a probe that read the file and
  // found no sound counts as no sound.
  std::vector<std::function<Result<void>()>> checks;
  std::vector<std::optional<ffmpeg::StartProbe>> at_start;
  std::vector<ffmpeg::SourceAsk> asks;
  std::vector<std::size_t> ask_of;
  std::map<std::string, std::size_t> voice_ask;
  std::vector<ffmpeg::StartProbe> described;
  // Where the reads of each clip with a start begin, when not at the start
  // itself (0: the source's beginning).
  std::vector<std::optional<double>> read_from;
};

Result<void> Rendering::make_music() {
  if (!spec.bgm && spec.music && spec.music->score.is_object() && std::isfinite(spec.music->secs) &&
      spec.music->secs > 0) {
    progress("合成配乐", 0);
    const auto t0 = Clock::now();
    const auto out = job.path() / "music.wav";
    std::optional<Result<double>> made;
    try {
      made = compose_music(spec.music->score, spec.music->seed, spec.music->secs, env.music, out);
    } catch (...) {
      made.reset();
    }
    if (!made) {
      log::warn(TARGET, "配乐引擎出错，不配乐");
    } else if (!made->ok()) {
      log::warn(TARGET, "配乐渲染失败，不配乐",
                {{"error", made->error().chain()}, {"pack", env.music.string()}});
    } else {
      log::info(TARGET, "配乐完成",
                {{"secs", fmt::format("{}", made->value())},
                 {"took", fmt::format("{:.3f}", secs_since(t0))}});
      music_file = out;
      music_volume = std::clamp(spec.music->volume, 0.0, 2.0);
      music_duck = spec.music->duck;
    }
  }
  if (cancelled()) return Error("已取消");
  return {};
}

Result<void> Rendering::capture_mg() {
  for (const auto& c : spec.clips) inputs.emplace_back(c.url);
  share = TRY(mg_clips(spec, env, bounds, job.path(), cancel, progress, inputs));
  if (cancelled()) return Error("已取消");
  return {};
}

Result<void> Rendering::draw_stills() {
  for (std::size_t i = 0; i < copy.clips.size(); ++i) {
    auto& c = copy.clips[i];
    if (!still::needs(c)) continue;
    const auto t0 = Clock::now();
    std::uint64_t frames = bounds[i + 1] - bounds[i];
    auto t = transition_of(c);
    if (t.kind() == Transition::Xfade || t.kind() == Transition::Whip || t.kind() == Transition::Gl)
      frames += copy.transition_frames(i, bounds);
    auto made = TRY(still::render_clip(c, inputs[i], i, spec.width, spec.height, R, frames,
                                       env.ffmpeg, job.path(), cancel));
    inputs[i] = made;
    log::info(TARGET, "图片运镜完成",
              {{"clip", std::to_string(i)},
               {"frames", std::to_string(frames)},
               {"secs", fmt::format("{:.3f}", secs_since(t0))}});
    c.type = "video";
    c.motion.reset();
    c.punch.clear();
    c.fit.reset();
    c.focus_x.reset();
    c.focus_y.reset();
    // The drawn video starts at its first frame and plays as drawn: a start
    // offset, a speed or a freeze meant nothing for the picture.
    c.in.reset();
    c.speed.reset();
    c.freeze.reset();
  }
  if (cancelled()) return Error("已取消");
  return {};
}

Result<void> Rendering::prepare_captions() {
  // Captions need fonts; the caption layer itself is drawn by the caption
  // renderer once it is wired in.
  fonts = caption::fonts::FontLib::open(env.fonts, catalog::fonts());
  if (!spec.captions.empty()) {
    if (fonts.empty()) return Error(fmt::format("字体目录为空：{}", env.fonts.string()));
    auto look = caption::pack::Look::make(spec.pack, spec.accent, spec.motion, spec.font);
    auto prepared =
        caption::CaptionRenderer::prepare(spec.captions, fonts, spec.width, spec.height, R, look);
    if (!prepared.items.empty()) captions = std::move(prepared);
  }
  if (cancelled()) return Error("已取消");
  return {};
}

void Rendering::start_plan() {
  const bool has_captions = captions.has_value();
  plan.spec = &copy;
  plan.inputs = inputs;
  plan.bounds = bounds;
  plan.has_captions = has_captions;
  plan.caption_feed = caption_feed;
  if (captions) {
    plan.caption_area = captions->extent(T);
    if (caption_feed == CaptionFeed::Changes) {
      plan.caption_strips = captions->strips(T);
      if (plan.caption_strips.size() < 2)
        plan.caption_drawn.push_back(captions->drawn_frames(plan.caption_area, T));
      else
        for (const auto& strip : plan.caption_strips)
          plan.caption_drawn.push_back(captions->drawn_frames(strip, T));
    }
  }
  plan.effects = plan_effects(spec, env.sounds, D);
}

void Rendering::ask_sources() {
  // The sound checks, side by side: whether the supplied track and each
  // clip have sound, and the loudness of each narration segment and of the
  // track (measured at once, used when the track has sound). A picture has
  // no sound and a muted clip's is not used: neither is asked.
  for (const auto& v : spec.voice)
    if (v.start < D) voice_levels.emplace(v.url, ffmpeg::Loudness{});
  if (spec.bgm) {
    // The track's loudness pass also tells whether it has sound.
    const auto what = fmt::format("背景音乐读取失败：{}", fetch::strip_query(spec.bgm->url));
    checks.push_back([&, what]() -> Result<void> {
      TRY(keep(track_level, ffmpeg::measure_loudness(ff, spec.bgm->url, "", watch), what));
      // A track of floats is measured again as the film hears it, each
      // sample that is no finite number made silence (`FINITE`): the
      // loudness filter measures a sound only up to such a sample.
      if (track_level.float_sound)
        TRY(keep(track_level,
                 ffmpeg::measure_loudness(ff, spec.bgm->url, fmt::format("{},", FINITE), watch),
                 what));
      bgm_sound = track_level.audio;
      return {};
    });
  } else if (music_file) {
    checks.push_back([&] {
      return keep(track_level,
                  ffmpeg::measure_loudness(ff, music_file->string(), MUSIC_COMPRESSOR, watch),
                  "配乐读取失败");
    });
  }
  // Every plain video clip's source is described (whether it has a picture
  // and sound) and, for a clip with a start, its picture's frames at that
  // start are read; each narration file's loudness is measured: each
  // distinct source and start asked once, in as few ffmpeg runs side by side
  // with the track's as keep any run from being the longest.
  {
    std::map<std::pair<std::string, double>, std::size_t> seen;
    for (std::size_t i = 0; i < N; ++i) {
      const auto type = trimmed_type(spec.clips[i]);
      if (type == "image" || type == "mg") continue;
      ffmpeg::SourceAsk ask{inputs[i].string(), std::nullopt, START_WINDOW};
      if (has_start(copy.clips[i])) ask.at = *copy.clips[i].in;
      auto [it, added] = seen.emplace(std::pair{ask.media, ask.at.value_or(-1)}, asks.size());
      if (added) asks.push_back(ask);
      ask_of[i] = it->second;
    }
  }
  for (const auto& [url, level] : voice_levels) {
    voice_ask[url] = asks.size();
    asks.push_back({url, std::nullopt, START_WINDOW, true});
  }
  described.resize(asks.size());
  // As many checks at once as the processors this process may use. Each run
  // pays ffmpeg's start (a tenth of a second of loading, which runs started
  // side by side pay in turn), while a run describes a source from its
  // header in a few milliseconds, and reads one with a start (a look into
  // its first frame, then its frames at the start) or measures a narration
  // file in some tens: the asks are spread over more runs only when one run
  // would take longer than the track's measurement.
  const std::size_t spare = threads > checks.size() ? threads - checks.size() : 1;
  constexpr std::size_t DESCRIBED = 1, READ = 8, PER_RUN = 64;
  std::vector<std::size_t> weight_before{0};
  for (const auto& a : asks)
    weight_before.push_back(weight_before.back() + (a.at || a.loudness ? READ : DESCRIBED));
  const std::size_t total = weight_before.back();
  const std::size_t runs = std::min({(total + PER_RUN - 1) / PER_RUN, spare, asks.size()});
  std::size_t from = 0;
  for (std::size_t r = 0; r < runs && from < asks.size(); ++r) {
    // The asks spread over the runs in order, each run's share of the weight
    // about even.
    std::size_t to = from + 1;
    while (to < asks.size() && weight_before[to] * runs < total * (r + 1)) ++to;
    if (r + 1 == runs) to = asks.size();
    checks.push_back([&, from, to]() -> Result<void> {
      const std::vector<ffmpeg::SourceAsk> some(asks.begin() + from, asks.begin() + to);
      std::vector<std::size_t> reading;
      auto all = ffmpeg::probe_sources(ff, some, watch, &reading);
      if (!all.ok()) {
        for (auto& k : reading) k += from;
        return all.release_error().context(failed_reading(reading));
      }
      std::move(all->begin(), all->end(), described.begin() + from);
      return {};
    });
    from = to;
  }
}

std::string Rendering::failed_reading(const std::vector<std::size_t>& reading, bool whole) const {
  auto held = [&](std::size_t k) {
    return std::find(reading.begin(), reading.end(), k) != reading.end();
  };
  std::string clips, voices;
  bool sound_only = true;
  for (std::size_t i = 0; i < N; ++i) {
    if (ask_of[i] == SIZE_MAX || !held(ask_of[i])) continue;
    clips += (clips.empty() ? "" : "、") + std::to_string(i + 1);
    sound_only = sound_only && !whole && !asks[ask_of[i]].at &&
                 copy.clips[i].audio() != spec::ClipAudio::Mute;
  }
  for (const auto& [url, k] : voice_ask)
    if (held(k))
      voices += fmt::format("{}{}", voices.empty() ? "" : "、", fetch::strip_query(url));
  std::string said;
  if (!clips.empty())
    said = fmt::format("第 {} 段素材读取{}失败", clips, sound_only ? "声音" : "");
  if (!voices.empty())
    said += fmt::format("{}旁白读取失败：{}", said.empty() ? "" : "；", voices);
  return said;
}

Result<void> Rendering::run_checks() {
  std::vector<Result<void>> checked(checks.size());
  for_each_parallel(checks.size(), threads, [&](std::size_t k) { checked[k] = checks[k](); });
  if (cancelled()) return Error("已取消");
  // An ffmpeg that cannot be started or cannot run fails every check
  // alike: that is what is said, not the sources it was to read.
  for (const auto& c : checked)
    if (!c.ok())
      if (auto why = ffmpeg::program_error(c.error())) return *why;
  for (auto& c : checked) {
    if (c.ok()) continue;
    if (auto why = ffmpeg::cannot_start(ff)) return *why;
    return c.release_error();
  }
  return {};
}

Result<void> Rendering::refuse_unreadable() {
  // Sources ffmpeg could not open, every clip that uses one named, with
  // what ffmpeg found wrong; then likewise every narration segment heard in
  // the film, by its place in the film's narration, and those whose file
  // has no sound at all (the mix would fail on it at the encode; a file of
  // silence is sound, mixed without a level).
  {
    std::vector<std::pair<std::size_t, std::string>> unread, unread_voice;
    std::string soundless;
    for (std::size_t i = 0; i < N; ++i)
      if (ask_of[i] != SIZE_MAX && !described[ask_of[i]].read)
        unread.emplace_back(i, described[ask_of[i]].unreadable);
    for (std::size_t k = 0; k < spec.voice.size(); ++k) {
      const auto it = voice_ask.find(spec.voice[k].url);
      if (!(spec.voice[k].start < D) || it == voice_ask.end()) continue;
      const auto& d = described[it->second];
      if (!d.read) unread_voice.emplace_back(k, d.unreadable);
      else if (!d.audio) soundless += (soundless.empty() ? "" : "、") + std::to_string(k + 1);
    }
    std::vector<std::string> said;
    if (!unread.empty()) said.push_back(unreadable_clips(unread));
    if (!unread_voice.empty()) said.push_back(unreadable_clips(unread_voice, "旁白"));
    if (!soundless.empty()) said.push_back(fmt::format("第 {} 段旁白没有声音", soundless));
    if (!said.empty()) return Error(join(said, "；"));
  }
  return {};
}

Result<void> Rendering::take_descriptions() {
  std::vector<std::string> changing;
  std::set<std::string> floats;
  for (auto& [url, level] : voice_levels) {
    const auto& d = described[voice_ask.at(url)];
    level.lufs = d.lufs;
    level.heard_from = d.heard_from;
    if (d.float_sound) floats.insert(url);
    if (d.changes_format || d.float_sound) changing.push_back(url);
  }
  // A narration file whose sound changes format part way is measured and
  // heard from a converted copy: ffmpeg would set the film's whole sound
  // graph up anew at the change, every sound of the film starting over. So
  // is one of floats, each sample of it that is no finite number made
  // silence in the copy.
  TRY(convert_changing_voices(changing, floats, spec, D, ff, job.path(), watch, cancel, plan,
                              voice_levels));
  plan.container_clock.assign(N, false);
  plan.clip_floats.assign(N, false);
  for (std::size_t i = 0; i < N; ++i) {
    if (ask_of[i] == SIZE_MAX) continue;
    const auto& d = described[ask_of[i]];
    if (copy.clips[i].audio() != spec::ClipAudio::Mute) clip_sound[i] = d.audio;
    plan.clip_floats[i] = d.float_sound;
    if (d.read) plan.source_sizes[inputs[i].string()] = d.size;
    if (has_start(copy.clips[i])) at_start[i] = d;
    plan.container_clock[i] = d.read && ffmpeg::times_from_streams_read(d.format);
  }
  return {};
}

Result<void> Rendering::read_stream_firsts() {
  // Where the picture and the sound of each such source begin on its
  // container's clock: every read of it counts its times from there
  // (`Plan::seek_read`).
  plan.stream_firsts.assign(N, {});
  checks.clear();
  // How this ffmpeg seeks into such a source is learned from it (once per
  // ffmpeg file), where a film has one, beside the reads below.
  if (std::any_of(plan.container_clock.begin(), plan.container_clock.end(),
                  [](bool c) { return c; }))
    checks.push_back([&]() -> Result<void> {
      plan.seek_by_container_time = ffmpeg::versions::seeks_by_container_time(ff, watch);
      return {};
    });
  for (std::size_t i = 0; i < N; ++i) {
    if (!plan.container_clock[i]) continue;
    checks.push_back([&, i] {
      return keep(plan.stream_firsts[i], ffmpeg::stream_firsts(ff, inputs[i].string(), 30, watch),
                  fmt::format("第 {} 段素材读取失败", i + 1));
    });
  }
  TRY(run_checks());
  return {};
}

Result<void> Rendering::find_key_frames() {
  // A source whose seeks land on a time rather than a key frame (an MPEG
  // stream: the frames after the landing are lost up to the next key frame,
  // and near the beginning a seek may pass over the first stretch of
  // sound), and whose first reading counted its picture's times from the
  // picture's own first time: its start is read again on the container's
  // clock, from the last key frame at or before it. Its packets are copied
  // (not decoded) from ever further before the start (`SEEK_LEAD`, then
  // four times as far each time) until a key frame at or before the start
  // is among them; the clip is then read from that key frame, and from the
  // source's beginning only when none lies before the start.
  std::vector<char> seeking(N, 0);
  for (std::size_t i = 0; i < N; ++i)
    seeking[i] = at_start[i] && at_start[i]->video && plan.container_clock[i];
  for (double lead = SEEK_LEAD; std::find(seeking.begin(), seeking.end(), 1) != seeking.end();
       lead *= 4) {
    checks.clear();
    for (std::size_t i = 0; i < N; ++i) {
      if (!seeking[i]) continue;
      const double in = *copy.clips[i].in;
      const double from = std::max(0.0, in - lead);
      read_from[i] = from;
      checks.push_back([&, i, in, from] {
        return keep(at_start[i],
                    ffmpeg::probe_start(ff, inputs[i].string(), from, in - from + START_WINDOW,
                                        watch, true),
                    fmt::format("第 {} 段素材读取失败", i + 1));
      });
    }
    TRY(run_checks());
    for (std::size_t i = 0; i < N; ++i) {
      if (!seeking[i]) continue;
      auto& probe = *at_start[i];
      const double in = seek_of(*copy.clips[i].in);
      const auto after =
          std::upper_bound(probe.key_frames.begin(), probe.key_frames.end(), in + NEAR);
      if (after != probe.key_frames.begin()) {
        // The frames from that key frame on, as a read from it gives them;
        // the read seeks to a little before the key frame's decoding time
        // (a seek lands on the last packet decoded at or before its time, and
        // the packets before the key frame are passed over).
        const double key = *std::prev(after);
        const auto k = static_cast<std::size_t>(std::prev(after) - probe.key_frames.begin());
        const double decoded = k < probe.key_decodes.size() ? probe.key_decodes[k] : key;
        std::erase_if(probe.frames, [&](const auto& f) { return f.start < key - NEAR; });
        read_from[i] = std::max(0.0, decoded - key_lead(plan.stream_firsts[i]));
        seeking[i] = 0;
      } else if (*read_from[i] == 0) {
        seeking[i] = 0;
      }
    }
  }
  return {};
}

Result<void> Rendering::read_on_starts() {
  // Starts the first reading could not judge, read on. A seek that gives no
  // frame of a picture that is there: the clip is read from its source's
  // beginning instead, up to a little past its start. A window that shows
  // no frame after the start: the frames are read on, one more than it
  // holds, to tell a picture that goes on from one that ended; and, while
  // a read gives as many frames as asked and none after the start (it
  // began before the frames the window held: a program stream read from
  // before its key frame, an HLS segment read from its beginning; or met a
  // join, where the window's time ran out), four times as many.
  checks.clear();
  std::vector<std::uint64_t> asked(N, 0);
  for (std::size_t i = 0; i < N; ++i) {
    if (!at_start[i] || !at_start[i]->video) continue;
    const double in = *copy.clips[i].in;
    if (at_start[i]->frames.empty() && !read_from[i]) {
      read_from[i] = 0;
      checks.push_back([&, i, in] {
        return keep(at_start[i],
                    ffmpeg::probe_start(ff, inputs[i].string(), 0, in + START_WINDOW, watch),
                    fmt::format("第 {} 段素材读取失败", i + 1));
      });
    } else if (ends_at_or_before(*at_start[i], in)) {
      asked[i] = at_start[i]->frames.size() + 1;
    }
  }
  for (bool again = true; again;) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!asked[i]) continue;
      const double from = read_from[i].value_or(*copy.clips[i].in);
      checks.push_back([&, i, from] {
        return keep(at_start[i],
                    ffmpeg::probe_start_frames(ff, inputs[i].string(), from, asked[i], watch,
                                               plan.container_clock[i]),
                    fmt::format("第 {} 段素材读取失败", i + 1));
      });
    }
    TRY(run_checks());
    checks.clear();
    again = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!asked[i]) continue;
      const bool more = at_start[i]->frames.size() >= asked[i] &&
                        ends_at_or_before(*at_start[i], *copy.clips[i].in);
      asked[i] = more ? asked[i] * 4 : 0;
      again = again || more;
    }
  }
  return {};
}

Result<void> Rendering::judge_starts() {
  plan.picture_starts.assign(N, std::nullopt);
  plan.sound_from.assign(N, std::nullopt);
  std::string past_end;
  for (std::size_t i = 0; i < N; ++i) {
    std::string said;
    if (ask_of[i] != SIZE_MAX && described[ask_of[i]].read && !described[ask_of[i]].video) {
      // A sound file (a cover picture counts as none): the clip would wait
      // for a picture for good, or fail in ffmpeg's words only at the
      // encode.
      said = fmt::format("第 {} 段素材没有画面", i + 1);
    } else if (at_start[i]) {
      const double in = *copy.clips[i].in;
      auto judged = judge_start(i, in, *at_start[i], read_from[i]);
      plan.picture_starts[i] = judged.start;
      if (before_picture(in, *at_start[i])) plan.sound_from[i] = 0;
      else if (plan.container_clock[i])
        plan.sound_from[i] = read_from[i];
      said = judged.past_end;
    }
    if (said.empty()) continue;
    if (!past_end.empty()) past_end += "；";
    past_end += said;
  }
  if (!past_end.empty()) return Error::with_cause("成片为空", Error(past_end));
  if (cancelled()) return Error("已取消");
  return {};
}

void Rendering::choose_sounds() {
  if (spec.bgm) {
    if (bgm_sound) {
      plan.track = fs::path(spec.bgm->url);
      plan.track_volume = std::clamp(spec.bgm->volume, 0.0, 2.0);
      plan.duck = spec.bgm->duck;
      plan.supplied_track = true;
    } else {
      log::warn(TARGET, "背景音乐没有音轨，跳过",
                {{"url", std::string(fetch::strip_query(spec.bgm->url))}});
    }
  } else if (music_file) {
    plan.track = *music_file;
    plan.track_volume = music_volume;
    plan.duck = music_duck;
    plan.supplied_track = false;
  }
  for (std::size_t i = 0; i < N; ++i) plan.clip_audio.push_back(clip_sound[i] != 0);
  for (const auto& v : spec.voice) {
    const auto it = voice_levels.find(v.url);
    const auto l = it == voice_levels.end() ? std::nullopt : it->second.lufs;
    plan.voice_gains.push_back(l ? std::clamp(-18 - *l, -12.0, 12.0) : 0);
  }
  if (plan.track) {
    const auto& l = track_level.lufs;
    plan.track_gain = l ? std::clamp(-11 - *l, -12.0, 12.0) : 0;
    plan.track_floats = spec.bgm && track_level.float_sound;
  }
}

// The first sound the checks measured as heard whose heard part lies within
// the film, named as the user knows it (empty when there is none): a
// narration segment whose file is heard before the film ends, or a track
// heard at any volume before then. Such a film's sound is never all
// silence (`check_film`): the loudness filter brings any sound up to the
// film's level. A clip's own sound is not measured, so not counted.
std::string Rendering::meant_heard() const {
  // The loudness filter's level is first above its floor at the end of a
  // 0.4 s block of heard sound, told at the frame that ends it.
  constexpr double BLOCK_TOLD = 0.2;
  auto within = [&](double start, const ffmpeg::Loudness& l) {
    return l.lufs && l.heard_from && start + *l.heard_from + BLOCK_TOLD <= D;
  };
  for (std::size_t k = 0; k < spec.voice.size(); ++k) {
    const auto it = voice_levels.find(spec.voice[k].url);
    if (it != voice_levels.end() && within(spec.voice[k].start, it->second))
      return fmt::format("第 {} 段旁白", k + 1);
  }
  if (plan.track && plan.track_volume > 0 && within(0, track_level))
    return spec.bgm ? "背景音乐" : "配乐";
  return {};
}

void Rendering::set_blame() {
  // A run of the film that stalls names the files its reads waited on; one
  // that crashes, the files that crash an ffmpeg reading each alone. Those
  // reads of a whole file each take as long as its decode: together they get
  // the bound of one busy child (ten stall limits, where each could take as
  // much before), and a file not read by then is not named (the render's
  // error says that the file could not be found in time).
  plan.blame = [&](const std::vector<std::string>& files, bool crashed) {
    std::vector<proc::FileId> ids;
    for (const auto& f : files)
      if (auto id = proc::file_id(f)) ids.push_back(*id);
    std::map<std::string, bool> crashing;
    auto rereads = watch;
    const auto bound = env.stall_limit * 10;
    rereads.deadline = std::chrono::steady_clock::now() + bound;
    bool out_of_time = false;
    auto among = [&](const std::string& media) {
      const auto id = proc::file_id(media);
      if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()) return false;
      if (!crashed) return true;
      auto known = crashing.find(media);
      if (known == crashing.end()) {
        // A clip's source is decoded as far as the film reads it (with a
        // margin for a transition's frames); a sound, all of it.
        std::optional<double> until;
        for (std::size_t i = 0; i < N; ++i) {
          if (inputs[i].string() != media) continue;
          const double speed = std::clamp(copy.clips[i].speed.value_or(1), 0.01, 100.0);
          until = std::max(until.value_or(0),
                           copy.clips[i].in.value_or(0) + copy.clips[i].duration * speed + 2);
        }
        if (until && !std::isfinite(*until)) until.reset();
        const auto crashes = crashes_alone(ff, media, until, rereads);
        out_of_time = out_of_time || !crashes;
        known = crashing.emplace(media, crashes.value_or(false)).first;
      }
      return known->second;
    };
    std::vector<std::size_t> reading;
    for (std::size_t k = 0; k < asks.size(); ++k)
      if (among(asks[k].media)) reading.push_back(k);
    auto said = failed_reading(reading, true);
    std::string track;
    if (spec.bgm && among(spec.bgm->url))
      track = fmt::format("背景音乐读取失败：{}", fetch::strip_query(spec.bgm->url));
    else if (!spec.bgm && music_file && among(music_file->string()))
      track = "配乐读取失败";
    if (!track.empty()) said += (said.empty() ? "" : "；") + track;
    if (said.empty() && out_of_time)
      said = fmt::format("{} 秒内未能逐个查明出错的文件", proc::stall_seconds(bound));
    return said;
  };
}

Result<Outcome> Rendering::encode() {
  TRY(gl_transitions(plan, env, job.path(), cancel));
  TRY(premix_sounds(plan, grouping.sounds ? grouping.sounds : MOST_SOUNDS, ff, job.path(), cancel));

  // A film whose clips do not all fit one ffmpeg run within the memory
  // budget is drawn in groups of clips.
  const std::uint64_t resident = memory::own_bytes();
  const auto groups = plan.groups(plan_groups(plan, env, grouping, resident, &cancel));
  if (cancelled()) return Error("已取消");
  const bool grouped = groups.size() > 1 || grouping.always;
  if (grouped)
    log::info(TARGET, "分组合成",
              {{"groups", std::to_string(groups.size())},
               {"clips", std::to_string(copy.clips.size())},
               {"budget_mb", std::to_string(env.memory_budget >> 20)},
               {"resident_mb", std::to_string(resident >> 20)}});
  if (grouped) TRY(premix_clip_sound(plan, groups, ff, job.path(), cancel));

  auto report = [&, share = share](float f) { progress("合成", share + f * (1 - share) * 0.999f); };
  TRY(encode_film(plan, groups, grouped, captions ? &*captions : nullptr, film, job.path(), env,
                  cancel, report, started));
  progress("合成", 1);
  const auto size = TRY(check_film(film, bounds, D, meant_heard(), ff, watch, cancel));
  Outcome out;
  out.path = film;
  out.duration_ms = T * 1000 / R;
  out.size = size;
  out.width = spec.width;
  out.height = spec.height;
  return out;
}

}  // namespace

Result<Outcome> render(const spec::RenderSpec& spec, const Env& env,
                       const std::atomic<bool>& cancel, const ProgressFn& progress,
                       const Grouping& grouping, CaptionFeed caption_feed) {
  const auto started = Clock::now();
  auto warnings = TRY(spec.validate(
      [&](std::string_view name) { return sound_path(env.sounds, name).has_value(); }));
  for (const auto& w : warnings) log::warn(TARGET, w);

  // What the ffmpeg is and how it reads a graph file, asked of it beside
  // the render's first steps (the memory rule and every run of a graph
  // need the answer; a cancel ends the asking).
  const proc::Watch asking{&cancel, env.stall_limit};
  auto asked = std::async(std::launch::async, [&] {
    ffmpeg::versions::graph_file_option(env.ffmpeg.string(), asking);
  });
  const auto id = render_id();
  TRY(open_work(env));
  TempDir job(env.work / ("job-" + id));
  TRY(open_job(job));
  Rendering r(spec, env, cancel, progress, grouping, caption_feed, job,
              env.work / ("film-" + id + ".mp4"), started);
  TRY(r.make_music());
  TRY(r.capture_mg());
  TRY(r.draw_stills());
  TRY(r.prepare_captions());
  r.start_plan();
  r.ask_sources();
  TRY(r.run_checks());
  TRY(r.refuse_unreadable());
  TRY(r.take_descriptions());
  TRY(r.read_stream_firsts());
  TRY(r.find_key_frames());
  TRY(r.read_on_starts());
  TRY(r.judge_starts());
  r.choose_sounds();
  r.set_blame();
  asked.wait();
  if (cancel.load()) return Error("已取消");
  return r.encode();
}

}  // namespace kavro_render::compose
