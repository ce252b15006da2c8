// Reference media: pictures and videos picked by the user as examples for a
// generation model, their facts read from ffmpeg, the plan that fits a video
// to a model's limits, and the upload of the result to the asset library.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json_record.h"
#include "kavro_base/result.h"

namespace kavro_desktop::ref_media {

// What ffmpeg tells about a media file; a value it does not tell is 0 or
// false. The length is that of the last "Duration:" line; width and height
// are those of the first video stream line that states a size, a rotation by
// 90 or 270 degrees already applied; the rate is the last one stated on the
// video stream lines up to that one.
struct Probe {
  std::uint64_t duration_ms = 0;
  double fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
};

// Reads the facts from the text ffmpeg writes about its input.
Probe parse_probe(std::string_view text);

// Runs `ffmpeg -hide_banner -i file` and reads its report. "读取视频失败：{}"
// when ffmpeg cannot be started. Blocking.
kavro_base::Result<Probe> probe(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& file);

// A model's limits for a reference video.
struct VideoSpec {
  double min_secs = 0;
  double max_secs = 0;
  std::uint32_t min_side = 0;
  std::uint32_t max_side = 0;
  double max_ratio = 0;
  std::uint64_t min_pixels = 0;
  std::uint64_t max_pixels = 0;  // 0: no upper bound
  std::uint32_t min_fps = 0;
};

// The shape a video is encoded to; width and height are even.
struct Target {
  double secs = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool operator==(const Target&) const = default;
};

// The lower-case extension of a path's final component ("" when none).
std::string ext_of(const std::filesystem::path& path);

// Fits a probed video to the limits, or says why it cannot be.
kavro_base::Result<Target> plan(const Probe& probe, const VideoSpec& spec);

// The ffmpeg arguments (after the runner's own leading options) that encode
// `input` into `output` as planned.
std::vector<std::string> ffmpeg_args(const std::filesystem::path& input,
                                     const std::filesystem::path& output, const Target& target,
                                     bool keep_audio);

// One picked file as the front end sees it.
struct Picked {
  std::string token;
  std::string name;
  std::string kind;  // "image" or "video"
  std::uint64_t bytes = 0;
};

// The dialog filters of the picker: pictures only, or pictures and videos.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};
std::vector<Filter> pick_filters(bool video);

// Turns the paths a picker answered into picked files: unknown kinds,
// videos when `video` is false, and unreadable files are left out. Each
// kept path is registered under a new token.
std::vector<Picked> register_picked(const std::vector<std::string>& chosen, bool video);
// The answer of `ref_pick` for the paths a picker answered: the picked files
// with their keys in the order token, name, kind, bytes.
kavro_base::json::Value pick_answer(const std::vector<std::string>& chosen, bool video);

// The token registry of picked files.
std::optional<std::filesystem::path> picked_path(std::string_view token);
void forget(std::string_view token);

// Raises the cancellation flag of a running upload; unknown jobs are ignored.
void cancel(std::string_view job);
// Whether an upload with this id is registered.
bool job_registered(std::string_view job);

struct UploadArgs {
  std::string token;
  std::string job;
  std::optional<std::string> folder_id;
  std::string api_base;
  std::string auth;
  std::optional<VideoSpec> video;
};

// Receives the progress messages (JSON texts) of an upload.
using ProgressSink = std::function<void(std::string)>;

// Where an upload finds ffmpeg and the cache folder; unset members use the
// resource folder's ffmpeg and the application's cache folder.
struct Places {
  std::function<kavro_base::Result<std::filesystem::path>()> ffmpeg;
  std::function<kavro_base::Result<std::filesystem::path>()> cache;
};

// Uploads a picked file, a video first fitted to `args.video`; answers the
// service's reply object.
asio::awaitable<kavro_base::Result<kavro_base::json::Value>> ref_upload(UploadArgs args,
                                                                       ProgressSink progress,
                                                                       Places places = {});

// Installs `ref_pick`, `ref_upload`, `ref_cancel` and `ref_forget`.
void install_commands();

namespace json = kavro_base::json;
kavro_base::Result<VideoSpec> json_read(json::Input in, json::Tag<VideoSpec>);
void json_write(json::Writer& out, const VideoSpec& v);
kavro_base::Result<UploadArgs> json_read(json::Input in, json::Tag<UploadArgs>);
void json_write(json::Writer& out, const UploadArgs& v);
void json_write(json::Writer& out, const Picked& v);

}  // namespace kavro_desktop::ref_media
