// Motion-graphics clips: pages that animate with a timeline, loaded into an
// offscreen browser, seeked frame by frame, photographed and encoded into a
// film. The browser itself belongs to the caller (the desktop supplies one);
// this module drives it through the small interface below.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"

namespace kavro_render::mg {

using kavro_base::Error;
using kavro_base::Result;

// One picture of the page: `width` x `height` pixels of four bytes in the
// order B, G, R, A (premultiplied), rows `stride` bytes apart.
struct Snapshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  // The rows, held by the snapshot itself...
  std::vector<std::uint8_t> pixels;
  // ...or left in the browser's own picture, which `keep` keeps alive: a
  // picture is megabytes, and copying it would cost the thread that runs the
  // web view.
  const std::uint8_t* data = nullptr;
  std::shared_ptr<const void> keep;

  // The rows: `data` when set, else `pixels`.
  std::span<const std::uint8_t> bytes() const {
    if (data) return {data, static_cast<std::size_t>(stride) * height};
    return pixels;
  }
};

// An invisible web view holding at most one page. Every call blocks the
// calling thread (never the thread that runs the web view) until the step is
// answered, its time limit passes or `cancel` is set; failures are values
// with the texts of `wait` and the steps below.
class Browser {
 public:
  virtual ~Browser() = default;
  // Opens `folder`/index.html in a page of width x height that can load
  // nothing from a network and no file outside `folder`; replaces an open page.
  virtual Result<void> create_page(const std::filesystem::path& folder, std::uint32_t width,
                                   std::uint32_t height, const std::atomic<bool>& cancel) = 0;
  // Evaluates a script in the page: its result when a string, else "".
  virtual Result<std::string> eval(std::string_view script, int limit_secs,
                                   const std::atomic<bool>& cancel) = 0;
  virtual Result<Snapshot> snapshot(std::uint32_t width, std::uint32_t height,
                                    const std::atomic<bool>& cancel) = 0;
  // Closes the page, if any; never fails.
  virtual void close_page() = 0;
};

// ---- where a capture's time goes --------------------------------------------

// The steps of a capture that are timed when timing is on (the benchmark
// switches it on; a render never does).
enum class Stage : std::uint8_t {
  Open,      // creating, loading and readying the page
  Seek,      // one seek: request sent -> answer on the capture thread
  Snapshot,  // one snapshot: request sent -> picture on the capture thread
  Paint,     // of that, request taken up on the main thread -> picture there
  Copy,      // of that, the picture's pixels copied on the main thread
  Queue,     // waiting for a free slot in the queue to the sink thread
  Convert,   // the picture scaled and converted to yuv420p on the sink thread
  Write,     // the converted picture written into the encoder's pipe
  Finish,    // the pipe closed after the last frame -> the encoder exited
};
inline constexpr std::size_t STAGES = 9;

// Summed wall time and count of each stage, filled from several threads.
struct StageTimes {
  std::array<std::atomic<std::uint64_t>, STAGES> nanos{};
  std::array<std::atomic<std::uint64_t>, STAGES> counts{};
  void add(Stage stage, std::chrono::steady_clock::duration took);
  void clear();
};

// Where the stages are summed from now on; null (the start) switches timing
// off, which leaves one atomic load per timed step.
void time_stages(StageTimes* into);
StageTimes* stage_times();

// Times one stage from construction to destruction when timing is on.
class StageTimer {
 public:
  explicit StageTimer(Stage stage) : times_(stage_times()), stage_(stage) {
    if (times_) start_ = std::chrono::steady_clock::now();
  }
  ~StageTimer() {
    if (times_) times_->add(stage_, std::chrono::steady_clock::now() - start_);
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  StageTimes* times_;
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

// ---- the reply channel between a browser's thread and its caller -----------

template <class T>
class Reply;

// The answering end of a reply. Dropping it unanswered tells the waiter that
// the step failed; answers after the first are ignored.
template <class T>
class Replier {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<T>> value;
    bool dropped = false;
  };
  explicit Replier(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Replier(Replier&&) noexcept = default;
  Replier& operator=(Replier&&) noexcept = default;
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;
  ~Replier() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->value) state_->dropped = true;
    state_->cv.notify_all();
  }
  void send(Result<T> v) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value || state_->dropped) return;
    state_->value.emplace(std::move(v));
    state_->cv.notify_all();
  }
  bool answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class Reply {
 public:
  using State = typename Replier<T>::State;
  Reply() : state_(std::make_shared<State>()) {}
  // The answering end (one per reply).
  Replier<T> replier() const { return Replier<T>(state_); }

  // Waits up to `slice` for an answer: the answer, or nothing when none came;
  // `dropped` tells whether the answering end went away unanswered.
  std::optional<Result<T>> take(std::chrono::milliseconds slice, bool& dropped) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, slice, [&] { return state_->value || state_->dropped; });
    dropped = !state_->value && state_->dropped;
    if (!state_->value) return std::nullopt;
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<State> state_;
};

// The waiting loop of every browser step: "已取消" when `cancel` is set,
// "{label}失败" when the answer was dropped, "{label}超时（主线程没有响应？）"
// once `limit_secs` whole seconds have passed; polls every 50 ms.
template <class T>
Result<T> wait(Reply<T>& reply, int limit_secs, const std::atomic<bool>& cancel,
               std::string_view label) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (cancel.load()) return Error("已取消");
    bool dropped = false;
    if (auto v = reply.take(std::chrono::milliseconds(50), dropped)) return std::move(*v);
    if (dropped) return Error(std::string(label) + "失败");
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(limit_secs))
      return Error(std::string(label) + "超时（主线程没有响应？）");
  }
}

// ---- pages -----------------------------------------------------------------

// Receives (frame index from 0, JPEG bytes) for every captured frame.
using FrameSink = std::function<Result<void>(std::uint64_t index, std::string_view jpeg)>;
// Receives (frame index from 0, the snapshot) for every captured frame.
using PictureSink = std::function<Result<void>(std::uint64_t index, const Snapshot& shot)>;

// Creates the page, waits for it to load and runs the page script; the ready
// report. The page stays open.
Result<kavro_base::json::Value> open_page(Browser& browser, const std::filesystem::path& folder,
                                          std::string_view script, std::uint32_t width,
                                          std::uint32_t height, const std::atomic<bool>& cancel);

// Opens the page, captures `frames` frames at `fps` into the sink and always
// closes the page. Only one capture runs at a time in the process; a second
// one waits for the first.
Result<void> capture(Browser& browser, const std::filesystem::path& folder, std::string_view script,
                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                     std::uint64_t frames, bool video_frames, const std::atomic<bool>& cancel,
                     const FrameSink& sink);

// The same capture handing over the snapshots themselves. The sink runs on a
// thread of its own, in frame order, while the next frames are seeked and
// photographed; `capture` above is this with a sink that makes JPEG images.
Result<void> capture_pictures(Browser& browser, const std::filesystem::path& folder,
                              std::string_view script, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps, std::uint64_t frames, bool video_frames,
                              const std::atomic<bool>& cancel, const PictureSink& sink);

// The snapshot as a JPEG image of the given quality (0 to 100).
Result<std::string> encode_jpeg(const Snapshot& shot, int quality);

// A video asset turned into numbered JPEG frames in "assets/{name}".
struct VideoFrames {
  std::string name;
  std::uint64_t frames = 0;
};

// What extracting video frames needs.
struct Extract {
  std::filesystem::path ffmpeg;
  const std::atomic<bool>* cancel = nullptr;
  std::uint64_t frames = 0;
  std::uint32_t fps = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Fills the page folder: the page, the page libraries, fonts.css, the fonts
// the page names, the assets and the frames of video assets.
Result<std::vector<VideoFrames>> prepare_page(const spec::Clip& clip,
                                              const std::filesystem::path& fonts,
                                              const std::filesystem::path& page,
                                              const Extract& ctx);

// The page script with the video map and frame rate filled in.
std::string ready_js(const std::vector<VideoFrames>& videos, std::uint32_t fps);

// Consecutive frame files 000001.jpg, 000002.jpg, ... in the folder.
std::uint64_t count_frames(const std::filesystem::path& folder);

// The scale filter that makes a picture cover w x h without enlarging it.
std::string cover_scale(std::uint32_t w, std::uint32_t h);

// Font files (ttf, otf, woff, woff2) of the folder, sorted.
std::vector<std::filesystem::path> font_files(const std::filesystem::path& folder);

Result<void> link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// A whole file's bytes ("打不开 {}", "读不了 {}"); writing a whole file
// ("写文件失败：{}").
Result<std::string> read_file(const std::filesystem::path& path);
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// The asset's file name in the page folder, or nothing for a key that names
// no usable file.
std::optional<std::string> asset_name(std::string_view key);

// Captures the clip's page into "mg{index}.mp4" in the job folder; its path.
// Without a browser the page cannot be made ("建页面失败").
Result<std::filesystem::path> render_clip(Browser* browser, const spec::Clip& clip,
                                          std::size_t index, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t fps,
                                          std::uint64_t frames, const Env& env,
                                          const std::filesystem::path& job,
                                          const std::atomic<bool>& cancel,
                                          const std::function<void(double)>& progress);

// The encode of captured frames (raw yuv420p pictures on standard input):
// the ffmpeg arguments writing `out`.
std::vector<std::string> encode_args(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     std::uint64_t frames, const std::filesystem::path& out);

// Captures a page into a film through ffmpeg (the encode above): every
// snapshot goes to ffmpeg as a raw width x height yuv420p picture, scaled
// first when the browser photographed it at another size.
Result<void> capture_film(Browser& browser, const std::filesystem::path& folder,
                          std::string_view script, std::uint32_t width, std::uint32_t height,
                          std::uint32_t fps, std::uint64_t frames, bool video_frames,
                          const std::filesystem::path& ffmpeg, const std::filesystem::path& out,
                          const std::atomic<bool>& cancel,
                          const std::function<void(std::uint64_t)>& on_frame);

}  // namespace kavro_render::mg
