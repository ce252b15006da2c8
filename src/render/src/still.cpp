/*
 * Turns a still picture into a moving H.264 clip, with a camera move, zoom punches or both. One
 * ffmpeg run decodes the picture to raw RGB at the size from source_size, and the pixels go into
 * one cairo surface. For each frame view_at gives the zoom and offset at which that surface is
 * painted, and the frames are piped into a second ffmpeg run. The factors 1.12 and 1.08 appear in
 * both source_size and view_at and have to change together.
 */
#include "kavro_render/still.h"

#include <cairo.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "kavro_base/text.h"
#include "kavro_render/compose.h"
#include "kavro_render/ffmpeg.h"
#include "kavro_render/proc.h"

namespace kavro_render::still {

namespace fs = std::filesystem;
namespace tu = kavro_base::text;
using kavro_base::Error;
using kavro_base::Result;

namespace {

spec::Motion motion_of(const spec::Clip& c) {
  return spec::Motion::from_name(c.motion.value_or(""));
}

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

std::string utf8(const fs::path& p) {
  return tu::to_valid_utf8(p.string());
}

}  // namespace

bool needs(const spec::Clip& clip) {
  if (!clip.type || tu::trim(*clip.type) != "image") return false;
  return motion_of(clip) != spec::Motion::None || !clip.punches().empty();
}

// Enlarges the frame by the highest zoom view_at can reach, so that full zoom does not noticeably
// stretch source pixels. With motion and punches, 1080 gives 1.2096 * 1080 / 2 = 653.18, floored
// to 653 and doubled to 1306.
std::pair<std::uint32_t, std::uint32_t> source_size(const spec::Clip& clip, std::uint32_t w,
                                                    std::uint32_t h) {
  const double a = motion_of(clip) != spec::Motion::None ? 1.12 : 1;
  const double b = clip.punches().empty() ? 1 : 1.08;
  auto even = [&](std::uint32_t v) {
    auto x = static_cast<std::uint32_t>(2 * std::floor(a * b * v / 2));
    return std::max<std::uint32_t>(x, 2);
  };
  return {even(w), even(h)};
}

// Depends on its arguments alone, so a frame can be computed without the ones before it. ox and oy
// are the window's left and top edges as fractions of the whole picture.
View view_at(spec::Motion motion, const std::vector<double>& punches, std::uint64_t k,
             std::uint64_t frames, std::uint32_t fps) {
  // Counting at least two frames keeps d - 1 above zero; p runs from 0 on the first frame to 1 on
  // the last.
  const double d = static_cast<double>(std::max<std::uint64_t>(frames, 2));
  const double p = static_cast<double>(k) / (d - 1);
  const double t = static_cast<double>(k) / fps;
  double e = 0;
  // A punch rises to 1 within 0.12 s, then falls by 4 per second and is over after 0.37 s; 0.06 s
  // in, e is 0.5. Taking the maximum keeps overlapping punches from adding up beyond the zoom
  // source_size allows for.
  for (double l : punches)
    e = std::max(e, std::clamp(std::min((t - l) / 0.12, 1 - 4 * (t - l - 0.12)), 0.0, 1.0));
  const double zp = 1 + 0.08 * e;
  View v;
  switch (motion) {
    case spec::Motion::PushIn: v.zoom = zp * (1 + 0.12 * p); break;
    case spec::Motion::PullOut: v.zoom = zp * (1 + 0.12 * (1 - p)); break;
    case spec::Motion::None: v.zoom = zp; break;
    default: v.zoom = zp * 1.12; break;
  }
  // The share of the picture outside the window, and so the furthest offset that still fills the
  // frame: about 0.107 at zoom 1.12. Pans hold that zoom because at 1 they would have no room to
  // travel.
  const double m = 1 - 1 / v.zoom;
  const double centred = 0.5 * m;
  v.ox = v.oy = centred;
  switch (motion) {
    case spec::Motion::PanLeft: v.ox = (1 - p) * m; break;
    case spec::Motion::PanRight: v.ox = p * m; break;
    case spec::Motion::PanUp: v.oy = (1 - p) * m; break;
    case spec::Motion::PanDown: v.oy = p * m; break;
    default: break;
  }
  return v;
}

Result<fs::path> render_clip(const spec::Clip& clip, const fs::path& picture, std::size_t index,
                             std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                             std::uint64_t frames, const fs::path& ffmpeg_path, const fs::path& job,
                             const std::atomic<bool>& cancel) {
  if (frames == 0) return Error("图片段帧数为 0");
  const auto motion = motion_of(clip);
  const auto punches = clip.punches();
  const auto [sw, sh] = source_size(clip, w, h);

  // Decode the picture once, fitted to the enlarged source size.
  std::vector<std::string> chains, filters;
  std::string label = "[0:v]";
  // A missing or non-finite focus means the middle; clamp alone would let NaN through.
  const double cx =
      clip.focus_x && std::isfinite(*clip.focus_x) ? std::clamp(*clip.focus_x, 0.0, 1.0) : 0.5;
  const double cy =
      clip.focus_y && std::isfinite(*clip.focus_y) ? std::clamp(*clip.focus_y, 0.0, 1.0) : 0.5;
  const bool blur = clip.fit && tu::trim(*clip.fit) == "blur";
  compose::fit_into(cx, cy, chains, label, filters, 0, sw, sh, blur);
  filters.push_back("format=rgb24");
  // Commas join the filters of a chain and semicolons join chains. The last chain starts from the
  // label as it stands after fit_into and ends in [out], which -map selects.
  std::string chain = label;
  for (std::size_t i = 0; i < filters.size(); ++i) chain += (i ? "," : "") + filters[i];
  chains.push_back(chain + "[out]");
  std::string graph;
  for (std::size_t i = 0; i < chains.size(); ++i) graph += (i ? ";" : "") + chains[i];

  auto cmd = proc::command(ffmpeg_path.string());
  std::error_code ec;
  auto abs_picture = fs::absolute(picture, ec);
  cmd.args = {"-hide_banner",
              "-loglevel",
              "error",
              "-i",
              utf8(ec ? picture : abs_picture),
              "-filter_complex",
              graph,
              "-map",
              "[out]",
              "-frames:v",
              "1",
              "-f",
              "rawvideo",
              "-pix_fmt",
              "rgb24",
              "-"};
  cmd.in = proc::Stdio::Null;
  cmd.out = cmd.err = proc::Stdio::Pipe;
  auto decoded = proc::output(cmd, {&cancel});
  // A cancelled decode reads as a cancelled run of the clip.
  if (cancel.load()) return Error("已取消").context(fmt::format("第 {} 段图片运镜失败", index + 1));
  if (!decoded.ok()) {
    if (auto why = ffmpeg::cannot_run(cmd.program, {&cancel})) return *why;
    return decoded.release_error().context("启动 ffmpeg 失败");
  }
  // Shorter output counts as a failure even after a successful exit, because the copy below reads
  // exactly this many bytes.
  const std::size_t need = static_cast<std::size_t>(sw) * sh * 3;
  if (!decoded->status.success() || decoded->out.size() < need) {
    // An ffmpeg that does not run is said to, not taken for a bad picture.
    if (auto why = ffmpeg::run_fault(cmd, *decoded, {&cancel})) return *why;
    return Error(fmt::format("读图失败：{}", tu::trim(tu::to_valid_utf8(decoded->err))));
  }

  Surface source(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(sw), static_cast<int>(sh)));
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) return Error("画布");
  {
    cairo_surface_flush(source.get());
    auto* data = cairo_image_surface_get_data(source.get());
    const int stride = cairo_image_surface_get_stride(source.get());
    const auto* rgb = reinterpret_cast<const std::uint8_t*>(decoded->out.data());
    for (std::uint32_t y = 0; y < sh; ++y) {
      // Cairo's rows are stride bytes apart, which can exceed sw * 4, while the decoded rows are
      // packed.
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (std::uint32_t x = 0; x < sw; ++x) {
        const auto* px = rgb + (static_cast<std::size_t>(y) * sw + x) * 3;
        row[x] = 0xFF000000u | (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
      }
    }
    cairo_surface_mark_dirty(source.get());
  }

  // Frame k: the source scaled and moved into an opaque black frame.
  cairo_surface_t* src = source.get();
  // Captures only the bare surface pointer, so source has to outlive the calls; it is released
  // when render_clip returns, after exec.
  auto draw = [=](std::uint64_t k) -> std::optional<std::vector<std::uint8_t>> {
    const View v = view_at(motion, punches, k, frames, fps);
    Surface frame(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
    cairo_t* cr = cairo_create(frame.get());
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    // Translating before scaling keeps the offset in frame pixels. At the end of a pan right with
    // zoom 1.12 and w 1080, the picture is 1209.6 wide and shifted by 129.6, so its right edge
    // lands on 1080.
    cairo_translate(cr, -v.ox * v.zoom * w, -v.oy * v.zoom * h);
    cairo_scale(cr, v.zoom * w / sw, v.zoom * h / sh);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(frame.get());
    const auto* data = cairo_image_surface_get_data(frame.get());
    const int stride = cairo_image_surface_get_stride(frame.get());
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      auto* out = rgba.data() + static_cast<std::size_t>(y) * w * 4;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t p = row[x];
        // ARGB32 colours are premultiplied, but over opaque black the alpha is full, so they need
        // no division.
        out[4 * x] = static_cast<std::uint8_t>(p >> 16);
        out[4 * x + 1] = static_cast<std::uint8_t>(p >> 8);
        out[4 * x + 2] = static_cast<std::uint8_t>(p);
        out[4 * x + 3] = 255;
      }
    }
    return rgba;
  };

  const fs::path out = job / fmt::format("still{}.mp4", index);
  ffmpeg::Run run;
  // Raw input has no header, so size and pixel format have to match the w * h * 4 bytes that draw
  // returns.
  run.args = {"-f",         "rawvideo",
              "-pix_fmt",   "rgba",
              "-s",         fmt::format("{}x{}", w, h),
              "-framerate", std::to_string(fps),
              "-i",         "-",
              "-vf",        "format=yuv420p",
              "-frames:v",  std::to_string(frames),
              "-c:v",       "libx264",
              "-preset",    "ultrafast",
              "-crf",       "10",
              "-an",        utf8(out)};
  run.program = ffmpeg_path.string();
  run.cancel = &cancel;
  run.progress = [](float) {};
  run.total_secs = static_cast<double>(frames) / fps;
  auto r = std::move(run).exec(
      compose::feed_frames(draw, cancel, frames, static_cast<std::size_t>(w) * h * 4));
  if (!r.ok()) return r.release_error().context(fmt::format("第 {} 段图片运镜失败", index + 1));
  return out;
}

}  // namespace kavro_render::still
