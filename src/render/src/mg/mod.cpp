/*
 * Films an HTML page into an H.264 file by seeking its timeline to each frame time and taking a
 * snapshot. A clip's folder is first filled with its page, scripts, fonts and assets, with videos
 * unpacked into numbered JPEGs, because the page is opened from that folder. Then ffmpeg is
 * started with a feeder that opens the page, waits for its ready report and runs the capture loop.
 * Snapshots pass through a short queue to a second thread, which converts them to YUV and writes
 * them to ffmpeg's input. One lock lets a single capture run at a time, and a shared cancel flag
 * is handed down through the browser and ffmpeg calls.
 */
#include "kavro_render/mg/mod.h"

#include <cairo.h>
#include <fcntl.h>
#include <jpeglib.h>

#include <cstdio>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <deque>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "kavro_base/log.h"
#include "kavro_base/text.h"
#include "kavro_render/ffmpeg.h"
#include "mg/yuv.h"

namespace kavro_embedded {
std::string_view mg_ready_js();
std::string_view mg_gsap_js();
std::string_view mg_lucide_js();
}  // namespace kavro_embedded

namespace kavro_render::mg {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace log = kavro_base::log;
namespace tu = kavro_base::text;

namespace {

constexpr std::string_view TARGET = "render-mg";
using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// can't loop forever.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  return {};
}

// The process's single page slot: captures wait for each other.
std::timed_mutex& page_lock() {
  static std::timed_mutex m;
  return m;
}

// Null until time_stages() is called. The pointer is borrowed, so the object must outlive its use
// here.
std::atomic<StageTimes*> g_stage_times{nullptr};

// The libjpeg manager must stay the first member: the error handler receives a pointer to it and
// casts that back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Hands snapshots to the sink on a thread of its own, in order; so the next
// seek and snapshot overlap this frame's encoding and writing.
class SinkThread {
 public:
  explicit SinkThread(const PictureSink& sink) : sink_(sink), thread_([this] { loop(); }) {}
  ~SinkThread() { finish(); }

  // Queues a frame (waits while two are already queued); false once a frame
  // failed, whose error `error()` then holds.
  bool push(std::uint64_t index, Snapshot shot) {
    std::unique_lock lock(mutex_);
    {
      StageTimer timer(Stage::Queue);
      // The frame being handled by the sink keeps its place in the queue until it is done, so the
      // limit of two means one in work and one waiting. An error also ends the wait, or the
      // capture would hang on a thread that has stopped.
      space_.wait(lock, [&] { return queue_.size() < 2 || error_; });
    }
    if (error_) return false;
    queue_.push_back({index, std::move(shot)});
    ready_.notify_one();
    return true;
  }
  // Waits until every queued frame went to the sink; the first error.
  std::optional<Error> finish() {
    {
      // May be called more than once: the destructor calls it again after an explicit finish, and
      // joinable() then skips the join. After the join no other thread writes the error, so it is
      // read without the lock.
      std::lock_guard lock(mutex_);
      done_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return error_;
  }
  std::optional<Error> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void loop() {
    for (;;) {
      std::pair<std::uint64_t, Snapshot> item;
      {
        std::unique_lock lock(mutex_);
        // Being done does not stop the thread at once. It returns only when the queue is empty, so
        // frames queued before finish() still reach the sink.
        ready_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        // The picture is moved out but its slot stays, which keeps the count in push() right while
        // the sink works.
        item = std::move(queue_.front());
      }
      // Called without the lock, so the capture can queue the next frame during a slow encode or
      // write.
      Result<void> r = sink_(item.first, item.second);
      std::lock_guard lock(mutex_);
      queue_.pop_front();
      if (!r.ok()) {
        // The first failure drops the waiting frames and ends the thread. Later pushes see the
        // stored error and return false.
        error_ = r.release_error();
        queue_.clear();
      }
      space_.notify_all();
      if (error_) return;
    }
  }

  // Held by reference, so the sink must outlive this object.
  const PictureSink& sink_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<std::pair<std::uint64_t, Snapshot>> queue_;
  bool done_ = false;
  std::optional<Error> error_;
  // Declared last because the thread starts during construction and uses the mutex, conditions and
  // queue at once, which must already exist.
  std::thread thread_;
};

// Needs the report that open_page() returned, and reads the timeline's length in seconds from it.
Result<void> capture_frames(Browser& browser, std::uint32_t width, std::uint32_t height,
                            std::uint32_t fps, std::uint64_t frames, bool video_frames,
                            const std::atomic<bool>& cancel, const PictureSink& sink,
                            const json::Value& report) {
  const double duration = report["duration"].as_f64().value_or(0);
  if (!(std::isfinite(duration) && duration > 0))
    return Error(fmt::format("动画时间轴为空（{:.3f} 秒）", duration));
  const double want = static_cast<double>(frames) / fps;
  // A difference of up to one frame is left alone. With 90 frames at 30 fps the film wants 3
  // seconds: a 3.03 second timeline passes as it is, while a 6 second one sets the page's factor
  // to 6 / 3 = 2.
  if (want > 0 && std::abs(want - duration) > 1.0 / fps + 0.000001) {
    log::info(TARGET, "MG 时间轴与该段时长不符，按比例缩放",
              {{"timeline", fmt::format("{}", duration)}, {"want", fmt::format("{}", want)}});
    const double k = duration / want;
    if (k != 1) TRY(browser.eval(fmt::format("window.__kvK = {:.9f}; ''", k), 10, cancel));
  }
  SinkThread encoder(sink);
  for (std::uint64_t i = 0; i < frames; ++i) {
    // Checked before the seek, so a failed sink costs no further browser work.
    if (auto e = encoder.error()) return *e;
    const double t = static_cast<double>(i) / fps;
    std::optional<StageTimer> seeking(std::in_place, Stage::Seek);
    if (!video_frames) {
      TRY(browser.eval(fmt::format("__kvSeek({:.6f}); ''", t), 10, cancel));
    } else {
      // The seek may return a promise, so its end is signalled through a flag that is polled
      // below. A rejected promise sets the flag too, so a failed seek ends the wait and the frame
      // is photographed anyway.
      TRY(browser.eval(fmt::format("window.__kvF = 0; Promise.resolve(__kvSeek({:.6f})).then(() "
                                   "=> window.__kvF = 1, () => window.__kvF = 1); ''",
                                   t),
                       10, cancel));
      const auto start = Clock::now();
      for (;;) {
        auto done = TRY(browser.eval("window.__kvF ? '1' : ''", 10, cancel));
        if (!done.empty()) break;
        if (Clock::now() - start > std::chrono::seconds(10))
          return Error(fmt::format("第 {} 帧视频画面 10 秒没解码完", i));
        sleep_ms(2);
      }
    }
    // The timer is ended by hand here so that the seek's time does not include the snapshot.
    seeking.reset();
    std::optional<StageTimer> photographing(std::in_place, Stage::Snapshot);
    auto shot = TRY(browser.snapshot(width, height, cancel));
    photographing.reset();
    // False means the sink has failed. Leaving the loop lets finish() below return that error.
    if (!encoder.push(i, std::move(shot))) break;
  }
  // Waits for the queued frames, so success means the sink accepted all of them. On the early
  // returns above, the destructor does the same waiting.
  if (auto e = encoder.finish()) return *e;
  return {};
}

}  // namespace

// Relaxed order is enough, since these are plain sums that no other data depends on.
void StageTimes::add(Stage stage, std::chrono::steady_clock::duration took) {
  const auto k = static_cast<std::size_t>(stage);
  nanos[k].fetch_add(static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
                     std::memory_order_relaxed);
  counts[k].fetch_add(1, std::memory_order_relaxed);
}

void StageTimes::clear() {
  for (auto& n : nanos) n.store(0, std::memory_order_relaxed);
  for (auto& c : counts) c.store(0, std::memory_order_relaxed);
}

void time_stages(StageTimes* into) {
  // The release here pairs with the acquire in stage_times(), so a thread that sees the pointer
  // also sees what was written to the object before.
  g_stage_times.store(into, std::memory_order_release);
}

StageTimes* stage_times() {
  return g_stage_times.load(std::memory_order_acquire);
}

Result<void> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Error(fmt::format("写文件失败：{}", path.string()));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("打不开 {}", path.string()));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file is not an error: copying nothing marks the string stream as failed, not the
  // file, and the result is an empty string.
  if (in.bad()) return Error(fmt::format("读不了 {}", path.string()));
  return s.str();
}

// Works in three steps: wait for the document to load, start the ready script, then poll for its
// answer. A report is returned only when it has both "ok" and "timeline" true. On an error the
// page stays open, and capture_pictures() closes it.
Result<json::Value> open_page(Browser& browser, const fs::path& folder, std::string_view script,
                              std::uint32_t width, std::uint32_t height,
                              const std::atomic<bool>& cancel) {
  StageTimer timer(Stage::Open);
  TRY(browser.create_page(folder, width, height, cancel));
  const auto load_start = Clock::now();
  for (;;) {
    // The protocol is checked as well because a blank page can also report "complete" before the
    // folder's page has taken its place.
    auto state = TRY(browser.eval("location.protocol + '|' + document.readyState", 10, cancel));
    if (state == "file:|complete") break;
    if (Clock::now() - load_start > std::chrono::seconds(30))
      return Error(fmt::format("页面 30 秒没加载完（{}）", state));
    sleep_ms(30);
  }
  // The script must be an expression that gives a promise. Its value is parked in a window
  // variable, since this call returns without waiting for it.
  TRY(browser.eval(
      fmt::format("window.__kvReady = null; ({}).then(v => window.__kvReady = v); 1", script), 10,
      cancel));
  const auto ready_start = Clock::now();
  for (;;) {
    auto answer = TRY(browser.eval("window.__kvReady || ''", 10, cancel));
    if (!answer.empty()) {
      auto parsed = json::parse(answer);
      // An answer that isn't JSON becomes a default value, so it ends in the error below instead
      // of being polled again.
      json::Value report = parsed.ok() ? parsed.release_value() : json::Value();
      const bool ok = report["ok"].as_bool().value_or(false);
      if (ok && report["timeline"].as_bool().value_or(false)) return report;
      if (ok) return Error("页面没有 window.__timeline");
      const auto* error = report["error"].as_string();
      return Error(fmt::format("页面没准备好：{}", error ? *error : std::string("未知")));
    }
    if (Clock::now() - ready_start > std::chrono::seconds(40)) {
      // Collects what the page is still waiting for, purely for the message. If this call fails
      // too, the brackets in the message stay empty.
      auto diag = browser.eval(
          "JSON.stringify({rs: document.readyState, fonts: document.fonts.status, imgs: "
          "Array.from(document.images).filter(i => !i.complete).length, tl: typeof "
          "window.__timeline, gsap: typeof window.gsap, vis: document.visibilityState})",
          5, cancel);
      return Error(fmt::format("页面 40 秒没准备好（{}）", diag.ok() ? *diag : std::string()));
    }
    sleep_ms(50);
  }
}

Result<void> capture(Browser& browser, const fs::path& folder, std::string_view script,
                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                     std::uint64_t frames, bool video_frames, const std::atomic<bool>& cancel,
                     const FrameSink& sink) {
  // Encoding inside the sink puts the JPEG work on the sink thread, where it overlaps the next
  // seek and snapshot.
  PictureSink as_jpeg = [&sink](std::uint64_t i, const Snapshot& shot) -> Result<void> {
    auto jpeg = TRY(encode_jpeg(shot, 92));
    return sink(i, jpeg);
  };
  return capture_pictures(browser, folder, script, width, height, fps, frames, video_frames,
                          cancel, as_jpeg);
}

Result<void> capture_pictures(Browser& browser, const fs::path& folder, std::string_view script,
                              std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint64_t frames, bool video_frames,
                              const std::atomic<bool>& cancel, const PictureSink& sink) {
  // Waits in steps of 50 ms, so a capture queued behind a long one can still be cancelled. The
  // lock is held until the page is closed.
  std::unique_lock lock(page_lock(), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50)))
    if (cancel.load()) return Error("已取消");
  auto report = open_page(browser, folder, script, width, height, cancel);
  // At least 1 fps, because frame times are divided by it. ready_js() applies the same lower
  // limit, so the page and the loop agree.
  Result<void> r = report.ok() ? capture_frames(browser, width, height, std::max(fps, 1u), frames,
                                                video_frames, cancel, sink, *report)
                               : Result<void>(report.release_error());
  // Runs after success and failure alike, and before the lock is released, so the next capture
  // finds the slot free. The sink thread has already been joined by then.
  browser.close_page();
  return r;
}

Result<std::string> encode_jpeg(const Snapshot& shot, int quality) {
  const auto pixels = shot.bytes();
  // The rows are read straight from this buffer, so it must hold stride times height bytes, with
  // at least four bytes for each pixel in a row.
  if (shot.width == 0 || shot.height == 0 || shot.stride < shot.width * 4 ||
      pixels.size() < static_cast<std::size_t>(shot.stride) * shot.height)
    return Error("截图转 JPEG 失败");
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  // The default libjpeg handler ends the process. Jumping back to the setjmp below turns an
  // encoder failure into an ordinary error.
  err.mgr.error_exit = [](j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
  };
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return Error("截图转 JPEG 失败");
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = shot.width;
  c.image_height = shot.height;
  c.input_components = 4;
  // A libjpeg-turbo format that takes four-byte pixels as they are and ignores the fourth byte, so
  // no RGB copy is needed.
  c.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    auto* row = const_cast<std::uint8_t*>(pixels.data()) +
                static_cast<std::size_t>(c.next_scanline) * shot.stride;
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // libjpeg allocated the output buffer and leaves it to the caller, so the bytes are copied
  // before it is freed.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// Fills the embedded script with a JSON map from video name to frame count, such as {"a.mp4":45},
// and with the frame rate. Without videos the map is {}.
std::string ready_js(const std::vector<VideoFrames>& videos, std::uint32_t fps) {
  json::Value map = json::Value::object();
  for (const auto& v : videos) map[v.name] = json::Value(v.frames);
  std::string text(kavro_embedded::mg_ready_js());
  replace_all(text, "__KV_VIDEOS__", json::write(map));
  replace_all(text, "__KV_FPS__", std::to_string(std::max(fps, 1u)));
  return text;
}

// Counts up from 000001.jpg and stops at the first gap: with files 1, 2 and 4 the answer is 2.
std::uint64_t count_frames(const fs::path& folder) {
  std::uint64_t n = 0;
  for (;;) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / fmt::format("{:06}.jpg", n + 1), ec)) return n;
    ++n;
  }
}

// Builds a filter that shrinks a picture until it just covers w x h, and never enlarges it. For
// 1280x720, a 4000x2000 source gets max(0.32, 0.36) = 0.36 and becomes 1440x720. Both sides are
// rounded down to even numbers, and the quotes keep the commas from splitting the filter.
std::string cover_scale(std::uint32_t w, std::uint32_t h) {
  const std::string s = fmt::format("min(1,max({}/iw,{}/ih))", w, h);
  return fmt::format("scale=w='trunc(iw*{0}/2)*2':h='trunc(ih*{0}/2)*2':flags=bicubic", s);
}

std::vector<fs::path> font_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto ext = tu::ascii_lower(it->path().extension().string());
    if (ext == ".ttf" || ext == ".otf" || ext == ".woff" || ext == ".woff2")
      out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the generated CSS the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A link saves copying large assets, but fails across file systems or when the target exists.
  // The copy below handles both cases.
  fs::create_hard_link(from, to, ec);
  if (!ec) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error(ec.message()).context(fmt::format("拷贝 {} 失败", from.string()));
  return {};
}

// Keeps only the last part of the key, so "a/b.png" and "a\b.png" both give "b.png". Keys that end
// in a slash, name a dot folder or contain one of the listed characters give nothing, and
// prepare_page() skips those assets.
std::optional<std::string> asset_name(std::string_view key) {
  const auto slash = key.find_last_of("/\\");
  std::string name(tu::trim(slash == std::string_view::npos ? key : key.substr(slash + 1)));
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("<>\"*:?|") != std::string::npos)
    return std::nullopt;
  return name;
}

namespace {

Result<void> run_ffmpeg(const fs::path& ffmpeg, std::vector<std::string> args,
                        const std::atomic<bool>& cancel, double secs,
                        std::optional<ffmpeg::Feeder> feeder = std::nullopt) {
  ffmpeg::Run run;
  run.args = std::move(args);
  run.program = ffmpeg.string();
  run.cancel = &cancel;
  run.progress = [](float) {};
  run.total_secs = secs;
  return std::move(run).exec(std::move(feeder));
}

// Turns a video asset into numbered JPEG frames in `dir`; their number.
Result<std::uint64_t> extract_frames(const spec::AssetRef& asset, const fs::path& dir,
                                     const Extract& ctx) {
  double in = 0;
  // NaN is tested by itself because std::max would pass it through. Negative starts become 0.
  if (asset.in) in = std::isnan(*asset.in) ? 0 : std::max(*asset.in, 0.0);
  const double fps = std::max<double>(ctx.fps, 1);
  double length = std::max(static_cast<double>(ctx.frames) / fps, 0.0);
  if (asset.out && std::isfinite(*asset.out) && *asset.out > in)
    length = std::min(length, *asset.out - in);
  // With 90 frames at 30 fps and a cut from 1 to 2.5 seconds, the length is 1.5 and 45 frames are
  // asked for. The small subtraction keeps rounding noise just above 45 from giving 46, and at
  // least one frame is requested.
  const auto n =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(length * fps - 0.000001)), 1);
  TRY(make_dirs(dir));
  const std::string pattern = (dir / "%06d.jpg").string();
  std::vector<std::string> args;
  // Placed before the input so that ffmpeg seeks in the source and does not decode and drop
  // everything up to that point.
  if (in > 0) args.insert(args.end(), {"-ss", fmt::format("{:.3f}", in)});
  args.insert(args.end(),
              {"-i", asset.url, "-an", "-sn", "-vf",
               fmt::format("fps={},{}", ctx.fps, cover_scale(ctx.width, ctx.height)), "-frames:v",
               std::to_string(n), "-q:v", "3", "-start_number", "1", pattern});
  auto first = run_ffmpeg(ctx.ffmpeg, std::move(args), *ctx.cancel, static_cast<double>(n) / fps);
  // Must come before the count, or the frames of a cancelled run would pass as a finished
  // extraction.
  if (ctx.cancel->load()) return Error("已取消");
  // Frames on disk count even when ffmpeg reported an error or the source ran out early, so the
  // number can be lower than requested.
  if (auto got = count_frames(dir); got > 0) return got;
  // An ffmpeg that cannot start or run is said to, not the asset blamed.
  if (!first.ok())
    if (auto why = ffmpeg::program_error(first.error())) return *why;
  if (!first.ok())
    log::warn(TARGET, "视频素材按入点抽帧没出画面，改取末帧",
              {{"error", first.error().chain()}, {"src", asset.url}});
  // Reached when the first run left no picture, for instance because the start lies past the end
  // of the video. It takes one frame from the last half second, so the asset becomes a still.
  auto last = run_ffmpeg(
      ctx.ffmpeg,
      {"-sseof", "-0.5", "-i", asset.url, "-an", "-sn", "-vf", cover_scale(ctx.width, ctx.height),
       "-frames:v", "1", "-q:v", "3", "-start_number", "1", pattern},
      *ctx.cancel, 0.5);
  if (!last.ok()) {
    if (auto why = ffmpeg::program_error(last.error())) return *why;
    return last.release_error().context(fmt::format("视频素材取末帧失败：{}", asset.url));
  }
  if (auto got = count_frames(dir); got > 0) return got;
  return Error(fmt::format("视频素材没抽出画面：{}", asset.url));
}

}  // namespace

// Fills the page folder and returns the frame count of each unpacked video. The caller passes
// these counts to ready_js(), so this must finish before the script is built.
Result<std::vector<VideoFrames>> prepare_page(const spec::Clip& clip, const fs::path& fonts,
                                              const fs::path& page, const Extract& ctx) {
  TRY(make_dirs(page / "assets"));
  auto html = read_file(clip.url);
  if (!html.ok()) return Error(fmt::format("读 MG 页面失败：{}", clip.url));
  TRY(write_file(page / "index.html", *html));
  TRY(write_file(page / "gsap.min.js", kavro_embedded::mg_gsap_js()));
  TRY(write_file(page / "lucide.min.js", kavro_embedded::mg_lucide_js()));

  const auto files = font_files(fonts);
  std::string css;
  for (const auto& f : files) {
    const auto file = f.filename().string(), stem = f.stem().string();
    // Names that aren't valid UTF-8 can't be written into the stylesheet, so those fonts are left
    // out.
    if (!tu::is_valid_utf8(file) || !tu::is_valid_utf8(stem)) continue;
    const bool otf = tu::ends_with_ignore_case(file, ".otf");
    css += fmt::format(
        "@font-face{{font-family:\"{}\";src:url(\"fonts/{}\") "
        "format(\"{}\");font-display:block;}}\n",
        stem, file, otf ? "opentype" : "truetype");
  }
  TRY(write_file(page / "fonts.css", css));

  std::vector<VideoFrames> videos;
  for (const auto& [key, asset] : clip.assets) {
    auto name = asset_name(key);
    if (!name) continue;
    if (asset.is_video(*name)) {
      // The video's own name becomes a folder of frames, such as assets/a.mp4/000001.jpg.
      auto n = TRY(extract_frames(asset, page / "assets" / *name, ctx));
      videos.push_back({*name, n});
    } else {
      TRY(link_or_copy(asset.url, page / "assets" / *name));
    }
  }

  TRY(make_dirs(page / "fonts"));
  const std::string text = tu::to_valid_utf8(*html);
  for (const auto& f : files) {
    const auto stem = f.stem().string();
    // The stylesheet lists every usable font, but a file is placed in the folder only when its
    // name without extension appears somewhere in the page's text.
    if (stem.empty() || !tu::is_valid_utf8(stem) || text.find(stem) == std::string::npos) continue;
    TRY(link_or_copy(f, page / "fonts" / f.filename()));
  }
  return videos;
}

std::vector<std::string> encode_args(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     std::uint64_t frames, const fs::path& out) {
  // Raw video has no header, so pixel format, size and rate must stand before the input they
  // describe. The "-" makes ffmpeg read the frames from its standard input.
  return {"-f",         "rawvideo",
          "-pix_fmt",   "yuv420p",
          "-s",         fmt::format("{}x{}", width, height),
          "-framerate", std::to_string(fps),
          "-i",         "-",
          "-frames:v",  std::to_string(frames),
          "-c:v",       "libx264",
          "-preset",    "ultrafast",
          "-crf",       "10",
          "-an",        out.string()};
}

namespace {

// The snapshot as rows of exactly width x height pixels, four bytes each: the
// snapshot's own bytes when they already are, else a copy (scaled with
// cairo when the browser photographed the page at another size).
std::span<const std::uint8_t> frame_bytes(const Snapshot& shot, std::uint32_t width,
                                          std::uint32_t height, std::vector<std::uint8_t>& spare) {
  // The result points into either the snapshot or the spare buffer, so it is valid only until one
  // of them is changed or freed.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  const auto bytes = shot.bytes();
  if (shot.width == width && shot.height == height && shot.stride == row &&
      bytes.size() >= row * height)
    return bytes.first(row * height);
  // Starts as zeros, and a malformed snapshot returns it that way: the film gets a blank frame
  // instead of an error, and the frame count stays right.
  spare.assign(row * height, 0);
  if (shot.width == 0 || shot.height == 0 || shot.stride < shot.width * 4 ||
      bytes.size() < static_cast<std::size_t>(shot.stride) * shot.height)
    return spare;
  cairo_surface_t* from = cairo_image_surface_create_for_data(
      const_cast<std::uint8_t*>(bytes.data()), CAIRO_FORMAT_ARGB32,
      static_cast<int>(shot.width), static_cast<int>(shot.height), static_cast<int>(shot.stride));
  cairo_surface_t* to =
      cairo_image_surface_create_for_data(spare.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                          static_cast<int>(height), static_cast<int>(row));
  cairo_t* cr = cairo_create(to);
  // A 2560x1440 snapshot for a 1280x720 film is drawn at 0.5 in both directions. If the
  // proportions differ, the picture is stretched to fit.
  cairo_scale(cr, static_cast<double>(width) / shot.width,
              static_cast<double>(height) / shot.height);
  cairo_set_source_surface(cr, from, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Replaces the target pixels instead of blending, so the fourth byte does not act as
  // transparency over the zeros.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Drawing must be flushed before the bytes are read directly from the spare buffer.
  cairo_surface_flush(to);
  cairo_surface_destroy(to);
  cairo_surface_destroy(from);
  return spare;
}

}  // namespace

// The capture runs inside the feeder, which receives ffmpeg's input once the encoder is being run.
// The feeder borrows this function's locals, so it has to end before they go away.
Result<void> capture_film(Browser& browser, const fs::path& folder, std::string_view script,
                          std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::uint64_t frames, bool video_frames, const fs::path& ffmpeg,
                          const fs::path& out, const std::atomic<bool>& cancel,
                          const std::function<void(std::uint64_t)>& on_frame) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  const std::string page_script(script);
  // When the pipe closed after the last frame (timed runs only).
  std::optional<Clock::time_point> closed;
  ffmpeg::Feeder feeder = [&, page_script](ffmpeg::Stdin in) -> Result<void> {
    // A raw frame is megabytes: a larger pipe buffer means fewer hand-overs
    // between this process and ffmpeg. Best effort; the default works too.
    (void)::fcntl(in.get(), F_SETPIPE_SZ, 1 << 20);
    // Kept outside the sink so that their memory is reused from frame to frame. Only the sink
    // thread touches them, so they need no lock.
    std::vector<std::uint8_t> spare, planes;
    PictureSink sink = [&](std::uint64_t i, const Snapshot& shot) -> Result<void> {
      if (on_frame) on_frame(i);
      // Converted here, on the capture's sink thread, the frame crosses the
      // pipe at 12 bits a pixel instead of 32 and ffmpeg's single input
      // thread has only the encode left to feed.
      {
        StageTimer timer(Stage::Convert);
        const auto bgrx = frame_bytes(shot, width, height, spare);
        bgrx_to_yuv420p(bgrx.data(), static_cast<std::size_t>(width) * 4, width, height, planes);
      }
      StageTimer timer(Stage::Write);
      return ffmpeg::write_all(in, planes);
    };
    auto r = capture_pictures(browser, folder, page_script, width, height, fps, frames,
                              video_frames, cancel, sink);
    // Closed here, not on return, so that the encoder's finish is timed from
    // this moment.
    in.reset();
    if (stage_times()) closed = Clock::now();
    return r;
  };
  auto r = run_ffmpeg(ffmpeg, encode_args(width, height, fps, frames, out), cancel,
                      static_cast<double>(frames) / std::max(fps, 1u), std::move(feeder));
  if (auto* times = stage_times(); times && closed) times->add(Stage::Finish, Clock::now() - *closed);
  return r;
}

Result<fs::path> render_clip(Browser* browser, const spec::Clip& clip, std::size_t index,
                             std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             std::uint64_t frames, const Env& env, const fs::path& job,
                             const std::atomic<bool>& cancel,
                             const std::function<void(double)>& progress) {
  // Refused here because the progress below divides by the frame count.
  if (frames == 0) return Error("MG 段帧数为 0");
  if (!browser) return Error("建页面失败");
  // The index keeps clips of one job apart: clip 2 uses the folder mg2 and the film mg2.mp4.
  const fs::path page = job / fmt::format("mg{}", index);
  const Extract ctx{env.ffmpeg, &cancel, frames, fps, width, height};
  auto videos = TRY(prepare_page(clip, env.fonts, page, ctx));
  const auto script = ready_js(videos, fps);
  const fs::path out = job / fmt::format("mg{}.mp4", index);
  auto on_frame = [&](std::uint64_t i) {
    // Called on the sink thread, before the frame is converted and written. Of 90 frames, the
    // first reports 1/90 and the last reports 1 while ffmpeg still has to finish.
    if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(frames));
  };
  // Seeks are polled for completion only when the page has unpacked videos, whose pictures need
  // time to decode.
  TRY(capture_film(*browser, page, script, width, height, fps, frames, !videos.empty(), env.ffmpeg,
                   out, cancel, on_frame));
  return out;
}

}  // namespace kavro_render::mg
