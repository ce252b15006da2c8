// The ffmpeg node's processing plan as ffmpeg arguments.
#include "kavro_desktop/template/plan.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "kavro_base/number.h"
#include "kavro_base/text.h"
#include "kavro_render/ffmpeg.h"

namespace kavro_desktop::template_::process {

namespace json = kavro_base::json;
namespace text = kavro_base::text;
using kavro_base::fail;
using kavro_base::Result;

namespace {

using List = std::vector<std::string_view>;

const List kRatios{"9:16", "16:9", "1:1", "3:4", "4:3"};
const List kQualities{"low", "medium", "high"};
const List kSpeeds{"0.5", "0.75", "1.25", "1.5", "2"};
const List kGains{"0.25", "0.5", "1.5", "2", "3"};
const List kLevels{"light", "medium", "strong"};
const std::string_view kEvenScale = "scale=trunc(iw/2)*2:trunc(ih/2)*2";
constexpr double kReverseLimit = 60;

// Shortest decimal that reads back to the same value: 2 -> "2", 1.5 -> "1.5".
std::string shortest(double x) {
  return kavro_base::number::plain_decimal(x);
}

// Rounds to the nearest even number, never below 2: 607.5 gives 608, and 0.4 gives 2. The negated
// comparison also sends NaN to 2. The cap is the largest even 32-bit value, so the cast cannot
// overflow.
std::uint32_t even(double x) {
  double half = std::round(x / 2);
  if (!(half >= 1)) half = 1;
  double v = std::min(2 * half, 4294967294.0);
  return static_cast<std::uint32_t>(v);
}

// The option `key` read with its default and checked against its list.
Result<std::string> option(const json::Value& params, std::string_view key,
                           std::string_view fallback, const List& allowed, std::string_view label) {
  return one_of(pick(params, key, fallback), allowed, label);
}

// Does not change the case; callers lower the result themselves. A path without a dot comes back
// whole, matches no known format and so ends in the caller's fallback.
std::string_view lower_ext(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

bool has_size(const Facts& f) {
  return f.width != 0 && f.height != 0;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return text::join(std::span<const std::string>(parts), sep);
}

// Video noise adds the "t" flag, which makes the pattern change from frame to frame; a still image
// has no use for it.
std::string noise(int amount, bool video) {
  return video ? fmt::format("noise=alls={}:allf=t+u", amount)
               : fmt::format("noise=alls={}:allf=u", amount);
}

// ---- images ----

Result<Plan> image_plan(const json::Value& params, const std::string& source, const Facts& f) {
  const std::string native_src = text::ascii_lower(lower_ext(source));
  std::string_view native = native_src == "jpg" || native_src == "jpeg" ? "jpg"
                            : native_src == "webp"                      ? "webp"
                                                                        : "png";
  std::string_view ext = native;
  std::string quality = "high";
  std::optional<std::string> filter;
  const std::string op = pick(params, "i_op", "resize");
  if (op == "ratio") {
    if (!has_size(f)) return fail("读不出图片的宽高");
    double r = TRY(ratio_of(pick(params, "i_ratio", "3:4")));
    auto [w, h] = cropped(f.width, f.height, r);
    filter = fmt::format("crop={}:{}", w, h);
  } else if (op == "compress") {
    quality = TRY(option(params, "i_quality", "medium", kQualities, "画质"));
    // The quality level has an effect only for jpg and webp below, so a png is turned into a jpg
    // to make compression possible.
    if (native == "png") ext = "jpg";
  } else if (op == "resize") {
    auto edge =
        TRY(option(params, "i_edge", "1080", {"720", "1080", "1440", "2048", "4096"}, "长边"));
    // The chosen edge goes to the longer side and -1 lets ffmpeg derive the other: with edge 1080,
    // a 4000x3000 image becomes 1080x810.
    filter =
        f.width >= f.height ? fmt::format("scale={}:-1", edge) : fmt::format("scale=-1:{}", edge);
  } else if (op == "format") {
    auto fmt_name = TRY(option(params, "i_format", "jpg", {"jpg", "png", "webp"}, "格式"));
    ext = fmt_name == "jpg" ? "jpg" : fmt_name == "png" ? "png" : "webp";
  } else {
    auto pic = TRY(picture(op, params, "i", f, false));
    if (!pic) return fail(fmt::format("图片没有「{}」这种操作", op));
    filter = std::move(*pic);
  }
  Plan p;
  p.args = input(source);
  if (filter) p.args.insert(p.args.end(), {"-vf", *filter});
  p.args.insert(p.args.end(), {"-frames:v", "1"});
  // The level indexes both tables from best to smallest. The scales run in opposite directions: a
  // lower -q:v is better for jpg, a higher -quality is better for webp.
  const int level = quality == "high" ? 0 : quality == "medium" ? 1 : 2;
  if (ext == "jpg") {
    static const char* q[] = {"2", "5", "10"};
    p.args.insert(p.args.end(), {"-q:v", q[level]});
  } else if (ext == "webp") {
    static const char* q[] = {"90", "75", "55"};
    p.args.insert(p.args.end(), {"-quality", q[level]});
  }
  p.ext = ext;
  p.secs = 1.0;
  return p;
}

// ---- videos ----

Result<Plan> video_plan(const json::Value& params, const std::string& source, const Facts& f) {
  Plan p;
  p.args = input(source);
  std::vector<std::string> vf, af;
  bool audio = f.has_audio;
  double length = f.secs;
  std::string crf = "18";
  const std::string op = pick(params, "v_op", "ratio");
  if (op == "fps") {
    auto fps = TRY(option(params, "v_fps", "30", {"24", "25", "30", "60"}, "帧率"));
    vf.push_back("fps=" + fps);
  } else if (op == "mute") {
    audio = false;
  } else if (op == "ratio") {
    if (!has_size(f)) return fail("读不出视频的宽高");
    double r = TRY(ratio_of(pick(params, "v_ratio", "9:16")));
    auto fill = TRY(one_of(pick(params, "v_fill", "blur"), {"crop", "pad", "blur"}, "多出的部分"));
    if (fill == "pad") {
      auto [w, h] = padded(f.width, f.height, r);
      // On a 1920x1080 source with 9:16, padded gives 1920x3414, and the picture sits in the
      // middle between black bars.
      vf.push_back(fmt::format("{},pad={}:{}:(ow-iw)/2:(oh-ih)/2:black", kEvenScale, w, h));
    } else if (fill == "crop") {
      auto [w, h] = cropped(f.width, f.height, r);
      vf.push_back(fmt::format("crop={}:{}", w, h));
    } else {
      auto [w, h] = padded(f.width, f.height, r);
      p.args.push_back("-filter_complex");
      p.args.push_back(fmt::format(
          "[0:v]split[bg][fg];[bg]scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},"
          "boxblur=20:2[b];[fg]scale=trunc(iw/2)*2:trunc(ih/2)*2[f];[b][f]overlay=(W-w)/2:(H-h)/2["
          "v]",
          w, h));
      // Naming one output by hand switches off ffmpeg's automatic stream choice, so the sound has
      // to be mapped as well. The question mark keeps a missing audio stream from being an error.
      p.args.insert(p.args.end(), {"-map", "[v]"});
      if (audio) p.args.insert(p.args.end(), {"-map", "0:a?"});
    }
  } else if (op == "speed") {
    auto speed = TRY(option(params, "v_speed", "1.5", kSpeeds, "倍速"));
    // Dividing the timestamps shortens the picture, and atempo changes the sound by the same
    // factor, so both stay in step. At 1.5, 30 seconds become 20. The slowest listed speed, 0.5,
    // is also the lowest tempo that atempo takes.
    double s = read_real(speed).value_or(1.0);
    vf.push_back("setpts=PTS/" + shortest(s));
    af.push_back("atempo=" + shortest(s));
    length /= s;
  } else if (op == "reverse") {
    // The reverse filters hold the whole clip in memory before the first frame comes out, hence
    // the limit. Exactly 60 seconds is still allowed.
    if (length > kReverseLimit) return fail(fmt::format("倒放最长 {} 秒", kReverseLimit));
    vf.push_back("reverse");
    af.push_back("areverse");
  } else if (op == "volume") {
    if (!audio) return fail("这个视频没有声音");
    af.push_back("volume=" + TRY(option(params, "v_gain", "1.5", kGains, "音量")));
  } else if (op == "delogo") {
    if (!has_size(f)) return fail("读不出视频的宽高");
    auto size =
        TRY(option(params, "v_area_size", "medium", {"small", "medium", "large"}, "水印大小"));
    auto [fw, fh] = size == "small"    ? std::pair{0.15, 0.08}
                    : size == "medium" ? std::pair{0.22, 0.12}
                                       : std::pair{0.3, 0.16};
    const std::uint64_t W = f.width, H = f.height;
    // The rectangle is a share of the frame, at least 8 pixels each way. For medium on 1920x1080
    // it is 422x129, and in the top right corner it starts at x = 1920 - 422 - 2 = 1496 and y = 2.
    const std::uint64_t w = std::max<std::uint64_t>(8, static_cast<std::uint64_t>(fw * W));
    const std::uint64_t h = std::max<std::uint64_t>(8, static_cast<std::uint64_t>(fh * H));
    auto area = TRY(option(params, "v_area", "top_right",
                           {"top_left", "top_right", "bottom_left", "bottom_right"}, "水印位置"));
    // The numbers are unsigned, so the comparison must come before the subtraction: on a frame too
    // small for the margin, W - w - 2 would wrap to a huge value.
    std::uint64_t x = area.ends_with("left") ? 2 : (W < w + 2 ? 0 : W - w - 2);
    std::uint64_t y = area.starts_with("top") ? 2 : (H < h + 2 ? 0 : H - h - 2);
    vf.push_back(fmt::format("delogo=x={}:y={}:w={}:h={}", x, y, w, h));
  } else if (op == "compress") {
    auto q = TRY(option(params, "v_quality", "medium", kQualities, "画质"));
    // A higher crf means a smaller file and a poorer picture; operations other than this one keep
    // 18.
    crf = q == "high" ? "23" : q == "medium" ? "28" : "33";
  } else if (op == "resolution") {
    if (!has_size(f)) return fail("读不出视频的宽高");
    auto res = TRY(option(params, "v_resolution", "1080p",
                          {"480p", "720p", "1080p", "1440p", "2160p"}, "分辨率"));
    auto n = res.substr(0, res.size() - 1);
    // The number before the "p" is applied to the shorter side, so 1080p makes a portrait video
    // 1080 wide. With -2, ffmpeg keeps the proportions and makes the other side even.
    vf.push_back(f.width >= f.height ? fmt::format("scale=-2:{}", n)
                                     : fmt::format("scale={}:-2", n));
  } else {
    auto pic = TRY(picture(op, params, "v", f, true));
    if (!pic) return fail(fmt::format("视频没有「{}」这种操作", op));
    vf.push_back(std::move(*pic));
  }
  // ffmpeg does not take -vf together with a complex graph for the same output. In the other cases
  // the even scale goes last, since yuv420p with libx264 needs even sides and earlier filters may
  // leave an odd one. The graph takes its size from padded, which is already even.
  if (std::find(p.args.begin(), p.args.end(), "-filter_complex") == p.args.end()) {
    vf.emplace_back(kEvenScale);
    p.args.insert(p.args.end(), {"-vf", join(vf, ",")});
  }
  // For a source without sound, the audio filters gathered by speed or reverse are simply not
  // used.
  if (audio) {
    if (!af.empty()) p.args.insert(p.args.end(), {"-af", join(af, ",")});
    p.args.insert(p.args.end(), {"-c:a", "aac", "-b:a", "160k"});
  } else {
    p.args.push_back("-an");
  }
  p.args.insert(p.args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", crf, "-pix_fmt",
                               "yuv420p", "-movflags", "+faststart"});
  p.ext = "mp4";
  p.secs = length;
  return p;
}

// ---- audio ----

std::string_view audio_ext(std::string_view name) {
  return name == "mp3" ? "mp3" : name == "wav" ? "wav" : "m4a";
}

// Keeps mp3 and wav sources in their format and writes all others as m4a, unless the format
// operation chooses. The codec is picked at the end from the resulting extension, so the two
// always agree.
Result<Plan> audio_plan(const json::Value& params, const std::string& source, const Facts& f) {
  const std::string native = text::ascii_lower(lower_ext(source));
  Plan p;
  p.ext = audio_ext(native);
  p.secs = f.secs;
  std::optional<std::string> filter;
  const std::string op = pick(params, "a_op", "loudnorm");
  if (op == "format") {
    p.ext = audio_ext(TRY(option(params, "a_format", "mp3", {"mp3", "m4a", "wav"}, "格式")));
  } else if (op == "volume") {
    filter = "volume=" + TRY(option(params, "a_gain", "1.5", kGains, "音量"));
  } else if (op == "loudnorm") {
    filter = "loudnorm=I=-16:TP=-1.5:LRA=11";
  } else if (op == "denoise") {
    auto s = TRY(option(params, "a_strength", "medium", kLevels, "力度"));
    filter = fmt::format("afftdn=nr={}", s == "light" ? 10 : s == "medium" ? 20 : 30);
  } else if (op == "fade") {
    auto fade = TRY(option(params, "a_fade", "1", {"0.5", "1", "2", "3"}, "时长"));
    double F = read_real(fade).value_or(1.0);
    if (!(f.secs > 0)) return fail("读不出音频的时长");
    // Each fade takes at most half of the sound, so they never overlap: for 3 seconds asked on a 4
    // second file, d is 2 and the fade-out starts at 2.
    double d = std::min(F, f.secs / 2);
    double st = std::max(f.secs - d, 0.0);
    filter = fmt::format("afade=t=in:d={0},afade=t=out:st={1:.3f}:d={0}", shortest(d), st);
  } else if (op == "speed") {
    auto speed = TRY(option(params, "a_speed", "1.25", kSpeeds, "倍速"));
    double s = read_real(speed).value_or(1.0);
    filter = "atempo=" + shortest(s);
    p.secs = f.secs / s;
  } else {
    return fail(fmt::format("音频没有「{}」这种操作", op));
  }
  p.args = input(source);
  // Drops picture streams, such as the cover image of a music file.
  p.args.push_back("-vn");
  if (filter) p.args.insert(p.args.end(), {"-af", *filter});
  if (p.ext == "mp3")
    p.args.insert(p.args.end(), {"-c:a", "libmp3lame", "-b:a", "192k"});
  else if (p.ext == "wav")
    p.args.insert(p.args.end(), {"-c:a", "pcm_s16le"});
  else
    p.args.insert(p.args.end(), {"-c:a", "aac", "-b:a", "192k"});
  return p;
}

// ---- picture operations ----

struct DedupeLevel {
  // The lo and hi pairs are ranges to draw from. Brightness, saturation and hue are greatest
  // deviations, which picture turns into ranges itself.
  double angle_lo, angle_hi, zoom_lo, zoom_hi, brightness, saturation, hue;
  int noise;
};

DedupeLevel dedupe_level(std::string_view level) {
  if (level == "light") return {0.5, 1, 1.02, 1.04, 0.02, 0.05, 2, 3};
  if (level == "medium") return {1, 2, 1.04, 1.07, 0.04, 0.12, 4, 6};
  return {2, 3, 1.07, 1.1, 0.06, 0.2, 8, 10};
}

}  // namespace

// The whole text has to be a number, so "10x" gives nullopt. A leading plus is cut off first
// because from_chars does not accept one. The result does not depend on the locale.
std::optional<double> read_real(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing, blank or non-text value yields the fallback. A JSON number is non-text too: 30
// without quotes is ignored and the default is used.
std::string pick(const json::Value& params, std::string_view key, std::string_view fallback) {
  if (const auto* v = params.find(key))
    if (const auto* s = v->as_string()) {
      auto t = text::trim(*s);
      if (!t.empty()) return std::string(t);
    }
  return std::string(fallback);
}

Result<std::string> one_of(const std::string& value, const List& allowed, std::string_view label) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return value;
  return fail(fmt::format("{}不认识「{}」", label, value));
}

std::vector<std::string> input(const std::string& source) {
  return {"-i", kavro_render::ffmpeg::input_arg(source)};
}

Result<double> ratio_of(const std::string& value) {
  // The list check guarantees two numbers around a colon, so the split below cannot miss and the
  // divisor is never 0.
  TRY(one_of(value, kRatios, "比例"));
  auto colon = value.find(':');
  double w = read_real(std::string_view(value).substr(0, colon)).value_or(1);
  double h = read_real(std::string_view(value).substr(colon + 1)).value_or(1);
  return w / h;
}

// Gives the smallest frame of ratio r that holds the whole picture: one side is kept and the other
// grows. The height must not be 0, so callers test has_size first.
std::pair<std::uint32_t, std::uint32_t> padded(std::uint32_t w, std::uint32_t h, double r) {
  const double W = w, H = h;
  if (r < W / H) return {even(W), even(W / r)};
  return {even(r * H), even(H)};
}

// The mirror image of padded: one side is kept and the other shrinks. For 1920x1080 and 9:16 this
// gives 608x1080.
std::pair<std::uint32_t, std::uint32_t> cropped(std::uint32_t w, std::uint32_t h, double r) {
  const double W = w, H = h;
  if (r < W / H) return {even(r * H), even(H)};
  return {even(W), even(W / r)};
}

Result<Plan> plan(Kind kind, const json::Value& params, const std::string& source,
                  const Facts& facts) {
  switch (kind) {
    case Kind::image: return image_plan(params, source, facts);
    case Kind::video: return video_plan(params, source, facts);
    case Kind::audio: return audio_plan(params, source, facts);
    default: return fail("FFmpeg 处理只收视频、图片、音频");
  }
}

// This is the SplitMix64 generator: the state moves on by a fixed odd step and the output is a
// mixed copy of it. The same seed always gives the same sequence, on which repeatable plans
// depend.
std::uint64_t Rng::next() {
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Rng::unit() {
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them to a value from 0 up
  // to but not including 1.
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

double Rng::range(double lo, double hi) {
  return lo + unit() * (hi - lo);
}

// Draws a size and then a sign, which takes two numbers from the generator. For 1 and 3 the result
// lies between 1 and 3 or between -3 and -1, so it is never close to 0.
double Rng::signed_(double lo, double hi) {
  double m = range(lo, hi);
  return (next() & 1) ? -m : m;
}

// Rotation within the same frame leaves black corners, so the picture is enlarged just enough for
// the centred crop to miss them. At 2 degrees and zoom 1 on 1920x1080, the factor is 0.9994 +
// 0.0349 * 1.7778, about 1.0614. At angle 0 the factor is the zoom alone and no rotate filter is
// written.
std::string tilt_zoom(std::uint32_t w, std::uint32_t h, double angle, double zoom) {
  const double a = std::fabs(angle);
  const double W = w, H = h;
  const double rad = a * 0.017453292519943295;
  const double factor = zoom * (std::cos(rad) + std::sin(rad) * std::max(W / H, H / W));
  std::string out;
  if (a > 0.000001)
    out = fmt::format("rotate={:.5f}:ow=iw:oh=ih:c=black,", angle * 0.017453292519943295);
  out += fmt::format("scale=trunc(iw*{0:.4f}/2)*2:trunc(ih*{0:.4f}/2)*2,crop={1}:{2}", factor,
                     even(W), even(H));
  return out;
}

std::string tint(double brightness, double contrast, double saturation, double hue) {
  return fmt::format("eq=brightness={:.3f}:contrast={:.3f}:saturation={:.3f},hue=h={:.1f}",
                     brightness, contrast, saturation, hue);
}

// Builds the filters that images and videos share. The prefix selects the parameter, so "turn"
// reads "i_turn" or "v_turn". An error means a bad value or an unknown size, while an empty
// optional means that the operation is not known here, and the caller words that message.
Result<std::optional<std::string>> picture(std::string_view op, const json::Value& params,
                                           std::string_view prefix, const Facts& facts,
                                           bool video) {
  const bool needs_size = op == "tilt" || op == "zoom" || op == "dedupe";
  if (needs_size && !has_size(facts)) return fail("读不出画面的宽高");
  const std::string key = fmt::format("{}_{}", prefix, op);
  // Seeded anew on each call, so the same facts and parameters give the same "random" result.
  Rng rng(facts.seed);
  if (op == "turn") {
    auto v = TRY(option(params, key, "cw",
                        {"cw", "ccw", "180", "hflip", "vflip", "cw_flip", "ccw_flip"}, "方向"));
    // A half turn is made of two clockwise quarter turns. The "flip" variants are the transpose
    // modes that also mirror the picture.
    std::string f = v == "cw"        ? "transpose=1"
                    : v == "ccw"     ? "transpose=2"
                    : v == "180"     ? "transpose=1,transpose=1"
                    : v == "hflip"   ? "hflip"
                    : v == "vflip"   ? "vflip"
                    : v == "cw_flip" ? "transpose=3"
                                     : "transpose=0";
    return std::optional<std::string>(f);
  }
  if (op == "tilt") {
    auto v = TRY(option(
        params, key, "random",
        {"random", "-15", "-10", "-5", "-3", "-2", "-1", "1", "2", "3", "5", "10", "15"}, "角度"));
    double angle = v == "random" ? rng.signed_(1, 3) : read_real(v).value_or(0);
    return std::optional<std::string>(tilt_zoom(facts.width, facts.height, angle, 1));
  }
  if (op == "zoom") {
    auto v = TRY(option(params, key, "random", {"random", "105", "110", "120"}, "放大"));
    // The listed values are percentages, so "110" becomes a factor of 1.1.
    double factor = v == "random" ? rng.range(1.02, 1.08) : read_real(v).value_or(100) / 100;
    return std::optional<std::string>(tilt_zoom(facts.width, facts.height, 0, factor));
  }
  if (op == "color") {
    auto v = TRY(
        option(params, key, "random",
               {"bw", "soft", "warm", "cool", "vivid", "random", "darker", "brighter", "contrast"},
               "色调"));
    if (v == "random") {
      // Each draw has its own statement because C++ does not fix the order in which function
      // arguments are evaluated. Drawing inside the call to tint could give other values for the
      // same seed.
      double b = rng.signed_(0.01, 0.04);
      double c = rng.range(0.95, 1.08);
      double s = rng.range(0.9, 1.15);
      double h = rng.signed_(1, 5);
      return std::optional<std::string>(tint(b, c, s, h));
    }
    std::string f = v == "soft"       ? "eq=contrast=0.95:saturation=0.8"
                    : v == "warm"     ? "colorbalance=rs=0.08:bs=-0.08"
                    : v == "cool"     ? "colorbalance=rs=-0.08:bs=0.08"
                    : v == "vivid"    ? "eq=saturation=1.3"
                    : v == "darker"   ? "eq=brightness=-0.06"
                    : v == "brighter" ? "eq=brightness=0.06"
                    : v == "contrast" ? "eq=contrast=1.15"
                                      : "hue=s=0";
    return std::optional<std::string>(f);
  }
  if (op == "noise") {
    auto v = TRY(option(params, key, "light", kLevels, "噪点"));
    int amount = v == "light" ? 8 : v == "medium" ? 15 : 25;
    return std::optional<std::string>(noise(amount, video));
  }
  if (op == "clarity") {
    auto v = TRY(option(params, key, "sharpen_light",
                        {"sharpen_light", "sharpen", "blur_light", "blur"}, "效果"));
    std::string f = v == "sharpen_light" ? "unsharp=5:5:0.6"
                    : v == "sharpen"     ? "unsharp=5:5:1.2"
                    : v == "blur_light"  ? "gblur=sigma=1.2"
                                         : "gblur=sigma=3";
    return std::optional<std::string>(f);
  }
  if (op == "dedupe") {
    auto v = TRY(option(params, key, "medium", kLevels, "力度"));
    const auto l = dedupe_level(v);
    // The order of these draws is part of the result: adding or moving one changes every later
    // value for a given seed. For medium, the angle is 1 to 2 degrees either way, brightness
    // shifts by 0.02 to 0.04 either way, and contrast lies between 0.96 and 1.04.
    double angle = rng.signed_(l.angle_lo, l.angle_hi);
    double zoom = rng.range(l.zoom_lo, l.zoom_hi);
    double b = rng.signed_(l.brightness * 0.5, l.brightness);
    double c = rng.range(1 - l.brightness, 1 + l.brightness);
    double s = rng.range(1 - l.saturation, 1 + l.saturation);
    double h = rng.signed_(l.hue * 0.5, l.hue);
    return std::optional<std::string>(fmt::format("{},{},{}",
                                                  tilt_zoom(facts.width, facts.height, angle, zoom),
                                                  tint(b, c, s, h), noise(l.noise, video)));
  }
  return std::optional<std::string>();
}

}  // namespace kavro_desktop::template_::process
