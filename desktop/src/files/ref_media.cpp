// Reference media: facts read with ffmpeg, fitting videos to a model's limits, uploads.
#include "kavro_desktop/files/ref_media.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kavro_base/crypto.h"
#include "kavro_base/json_record.h"
#include "kavro_base/number.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/media_types.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/http.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_render/ffmpeg.h"
#include "kavro_render/proc.h"

namespace kavro_desktop::ref_media {

using kavro_base::fail;
using kavro_base::Result;
namespace fs = std::filesystem;
namespace runtime = kavro_base::runtime;

namespace {

// A required key that is absent makes the read fail. The optional limits rely on zero meaning "no
// such limit": `plan` tests `min_pixels` and `max_pixels` against 0 before applying them.
constexpr auto video_spec_record = json::record<VideoSpec>(
    "struct VideoSpec", json::required("min_secs", &VideoSpec::min_secs),
    json::required("max_secs", &VideoSpec::max_secs),
    json::required("min_side", &VideoSpec::min_side),
    json::required("max_side", &VideoSpec::max_side),
    json::required("max_ratio", &VideoSpec::max_ratio),
    json::optional("min_pixels", &VideoSpec::min_pixels),
    json::optional("max_pixels", &VideoSpec::max_pixels),
    json::optional("min_fps", &VideoSpec::min_fps));
// `video` decides the route in `ref_upload`: with it the file is probed and encoded to fit the
// limits, without it the file is sent byte for byte.
constexpr auto upload_args_record = json::record<UploadArgs>(
    "struct UploadArgs", json::required("token", &UploadArgs::token),
    json::required("job", &UploadArgs::job), json::optional("folder_id", &UploadArgs::folder_id),
    json::required("api_base", &UploadArgs::api_base), json::required("auth", &UploadArgs::auth),
    json::optional("video", &UploadArgs::video));
// The record carries the token but not the path, so the front end refers to a picked file by token
// and the path stays in the registry.
constexpr auto picked_record = json::record<Picked>(
    "struct Picked", json::required("token", &Picked::token), json::required("name", &Picked::name),
    json::required("kind", &Picked::kind), json::required("bytes", &Picked::bytes));

// Entries are lower case without a dot, the form `ext_of` returns; an entry written otherwise
// would match nothing.
constexpr std::string_view kImageExts[] = {"jpg", "jpeg", "png", "webp", "bmp",
                                           "gif", "tif",  "tiff", "heic", "heif"};
constexpr std::string_view kVideoExts[] = {"mp4", "mov", "m4v", "avi", "mkv", "webm",
                                           "flv", "wmv", "3gp", "mpg", "mpeg", "ts"};
// Applies to files sent unencoded; a file of exactly this size still passes.
constexpr std::uint64_t kMaxPlainBytes = 500ull * 1024 * 1024;
// Below this pixel count a video is sent at its own size.
constexpr double kTargetPixels = 409600;

bool listed(std::span<const std::string_view> list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Registries shared by the commands; every access takes the mutex for one
// lookup, insertion or removal.
struct Registry {
  std::mutex mutex;
  // Token to path. An entry stays until `forget` or a successful upload removes it.
  std::map<std::string, fs::path, std::less<>> picked;
  // Job id to cancel flag. The flag is shared, so a running upload keeps a valid one even after
  // its entry is erased.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> jobs;
};

Registry& registry() {
  // The object is never deleted, so work still running while the process ends can lock the mutex
  // without touching a destroyed registry.
  static Registry* r = new Registry();
  return *r;
}

// POSIX file names are arbitrary bytes, while JSON needs valid UTF-8.
std::string lossy(const fs::path& path) { return kavro_base::text::to_valid_utf8(path.native()); }

// A whole decimal text as a float; a leading "+" is allowed.
std::optional<double> decimal(std::string_view text) {
  // `from_chars` rejects a leading "+", so it is removed first. The check after it refuses "+-5",
  // which would otherwise be read as -5.
  bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (plus && text.starts_with('-')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters make the whole text invalid: "12.5s" gives nothing rather than 12.5.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A whole unsigned 32-bit decimal text; a leading "+" is allowed.
std::optional<std::uint32_t> side(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number above the 32-bit range also ends here, since `from_chars` reports it as out of range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The length of a "Duration:" line: "HH:MM:SS.xx" up to the first ",", in
// milliseconds; nothing unless exactly three of its pieces are numbers. A
// negative length counts as unknown.
std::optional<std::uint64_t> duration_ms(std::string_view rest) {
  using kavro_base::text::trim;
  std::vector<double> parts;
  // Pieces that are not numbers are dropped, not treated as an error. "N/A" therefore leaves no
  // parts and fails the count below.
  for (auto piece : kavro_base::text::split(trim(rest.substr(0, rest.find(','))), ":"))
    if (auto v = decimal(piece)) parts.push_back(*v);
  if (parts.size() != 3) return std::nullopt;
  // "00:01:02.50" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds, so 62500 ms.
  double ms = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * 1000;
  // Written as a negation so that NaN, which `from_chars` accepts as a number, also becomes 0.
  // `plan` refuses a zero duration.
  if (!(ms >= 0)) return 0;
  // `llround` has no defined result beyond the 64-bit range, so huge and infinite values are
  // capped before it is called.
  if (ms >= 9.2e18) return static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::uint64_t>(std::llround(ms));
}

// Reads a video stream line: its first picture size "WxH" (both sides
// non-zero) while none was taken, and its rate "N fps".
void video_line(std::string_view line, Probe& p) {
  using kavro_base::text::trim;
  // Holds for this line only. Across lines, `parse_probe` stops calling this function once a width
  // is set.
  bool sized = false;
  for (auto raw : kavro_base::text::split(line, ",")) {
    std::string_view piece = trim(raw);
    // Only the first word of a piece is tried, so "1920x1080 [SAR 1:1 DAR 16:9]" yields 1920x1080
    // and the text in brackets is ignored.
    std::string_view word = piece.substr(0, piece.find_first_of(" \t"));
    if (auto x = word.find('x'); x != std::string_view::npos && !sized) {
      auto w = side(word.substr(0, x)), h = side(word.substr(x + 1));
      // The zero test also turns away hexadecimal words: "0x31" splits into a width of 0 and is
      // skipped, leaving later pieces to be tried.
      if (w && h && *w != 0 && *h != 0) {
        p.width = *w;
        p.height = *h;
        sized = true;
      }
    }
    // "29.97 fps" loses its last four characters and gives 29.97. An unreadable rate becomes 0,
    // for which `plan` substitutes 30.
    if (piece.ends_with(" fps")) p.fps = decimal(trim(piece.substr(0, piece.size() - 4))).value_or(0);
  }
}

}  // namespace

// Every line is looked at on its own: a later "Duration:" wins; the size and
// rate come from the first video stream line that states a size (lines
// before it may set the rate); any "rotation of" a quarter turn swaps the
// sides at the end.
Probe parse_probe(std::string_view text) {
  using kavro_base::text::trim;
  Probe p;
  bool rotated = false;
  for (auto raw : kavro_base::text::split(text, "\n")) {
    std::string_view line = trim(raw);
    bool stream = line.starts_with("Stream #");
    if (line.starts_with("Duration:")) {
      // A duration that cannot be read leaves the earlier value in place instead of clearing it.
      if (auto ms = duration_ms(line.substr(9))) p.duration_ms = *ms;
    } else if (stream && line.find("Video:") != std::string_view::npos && p.width == 0) {
      video_line(line, p);
    } else if (stream && line.find("Audio:") != std::string_view::npos) {
      p.has_audio = true;
    } else if (line.find("rotation of") != std::string_view::npos) {
      // A substring test, so "-90.00 degrees" counts as well as "90" and "270", while a half turn
      // leaves the sides as they are.
      if (line.find("90") != std::string_view::npos || line.find("270") != std::string_view::npos)
        rotated = true;
    }
  }
  // ffmpeg turns the picture upright when it encodes, so limits must be checked against the
  // upright shape: a stored 1920x1080 with a quarter turn is planned as 1080x1920.
  if (rotated) std::swap(p.width, p.height);
  return p;
}

// Runs ffmpeg with an input and no output, which makes it print the stream facts to stderr and end
// with an error status. That status is therefore not examined. A file ffmpeg cannot read still
// gives a `Probe`, but without a size, and `plan` refuses it. The call blocks until ffmpeg ends,
// so `upload_video` runs it on the blocking pool.
kavro_base::Result<Probe> probe(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& file) {
  auto cmd = kavro_render::proc::command(ffmpeg.string());
  // The "file:" protocol keeps ffmpeg from reading a name like
  // "http://..." or "concat:..." as anything but a local file.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  cmd.arg("-hide_banner").arg("-i").arg("file:" + (ec ? file : absolute).string());
  // ffmpeg reads key presses from standard input, so it gets none.
  cmd.in = kavro_render::proc::Stdio::Null;
  cmd.out = kavro_render::proc::Stdio::Null;
  cmd.err = kavro_render::proc::Stdio::Pipe;
  auto out = kavro_render::proc::output(cmd);
  if (!out.ok()) return kavro_base::fail(fmt::format("读取视频失败：{}", out.error().chain()));
  return parse_probe(out.value().err);
}

Result<VideoSpec> json_read(json::Input in, json::Tag<VideoSpec>) {
  return video_spec_record.read(in);
}
void json_write(json::Writer& out, const VideoSpec& v) { video_spec_record.write(out, v); }
Result<UploadArgs> json_read(json::Input in, json::Tag<UploadArgs>) {
  return upload_args_record.read(in);
}
void json_write(json::Writer& out, const UploadArgs& v) { upload_args_record.write(out, v); }
void json_write(json::Writer& out, const Picked& v) { picked_record.write(out, v); }

std::string ext_of(const fs::path& path) {
  std::string name = lossy(path.filename());
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".png", is a hidden file without an extension.
  // "Photo.JPG" gives "jpg".
  if (dot == std::string::npos || dot == 0) return {};
  return kavro_base::text::ascii_lower(std::string_view(name).substr(dot + 1));
}

// Turns the probed facts and the limits into the length, size and frame rate to encode. It works
// out a single scale factor `s` in steps, each correcting the one before, so the order of the
// steps matters. Both sides share the factor, which keeps the shape apart from the final rounding.
Result<Target> plan(const Probe& probe, const VideoSpec& spec) {
  // The divisions below need non-zero sides and a non-zero area.
  if (probe.width == 0 || probe.height == 0 || probe.duration_ms < 1)
    return fail("读不出视频信息");
  const double d = static_cast<double>(probe.duration_ms) / 1000.0;
  // Container durations are often slightly off, hence 50 ms of tolerance: with a minimum of 2
  // seconds, 1.96 passes and 1.94 does not.
  if (d + 0.05 < spec.min_secs)
    return fail(fmt::format("视频至少 {} 秒", kavro_base::number::plain_decimal(spec.min_secs)));
  // A maximum below the minimum leaves no usable length, which is answered as the total being used
  // up.
  if (spec.max_secs + 0.05 < spec.min_secs) return fail("参考视频合计已满");
  const double width = probe.width, height = probe.height;
  const double longer = std::max(width, height), shorter = std::min(width, height);
  if (longer / shorter > spec.max_ratio + 0.001) return fail("画面比例超出模型要求");

  const double pixels = width * height;
  const double min_pixels = static_cast<double>(spec.min_pixels);
  // The 1 percent margin keeps the area at or above the minimum despite floating-point error. A
  // minimum above `kTargetPixels` raises the target with it.
  const double target =
      spec.min_pixels == 0 ? kTargetPixels : std::max(1.01 * min_pixels, kTargetPixels);
  double s = 1;
  // The area changes with the square of the scale, hence the root. 1920x1080 has 2073600 pixels;
  // against 409600 the factor is about 0.444, and the width becomes 853.3, then 854.
  if (pixels > target) s = std::sqrt(target / pixels);
  // Takes effect only for a source that is itself too small, since shrinking stops at a target
  // above the minimum. With a minimum of 500000, 640x480 is enlarged by sqrt(505000 / 307200),
  // about 1.282, to 822x616.
  if (pixels * s * s < min_pixels) s = std::sqrt(1.01 * min_pixels / pixels);
  if (shorter * s < spec.min_side) s *= spec.min_side / (shorter * s);
  // Applied last, so the upper side limit wins over the enlargements above.
  if (longer * s > spec.max_side) s *= spec.max_side / (longer * s);

  auto side = [s](double v) {
    auto n = static_cast<std::uint64_t>(std::ceil(v * s));
    // The encode uses yuv420p, which needs even sides. Rounding goes up, not down, so that it
    // cannot take the area below the minimum.
    return n % 2 ? n + 1 : n;
  };
  const std::uint64_t w = side(width), h = side(height);
  // Tested on the final sizes, because rounding up and the side limits can both move the area
  // after `s` was chosen.
  if (w * h < spec.min_pixels || (spec.max_pixels != 0 && w * h > spec.max_pixels))
    return fail("画面尺寸超出模型要求");
  // Guards the narrowing casts in the returned `Target`.
  if (w > UINT32_MAX || h > UINT32_MAX) return fail("画面尺寸超出模型要求");

  // 29.97 becomes 30, and an unknown rate is taken as 30.
  double rate = probe.fps > 0 ? std::round(probe.fps) : 30;
  // Both bounds include `min_fps`, so `low` cannot exceed `high`, which `clamp` requires. A 60 fps
  // source drops to 30, but with a minimum of 48 both bounds are 48 and so is the result.
  const double low = std::max<double>(spec.min_fps, 1), high = std::max<double>(spec.min_fps, 30);
  rate = std::clamp(rate, low, high);
  // A video longer than the maximum is cut to it, not refused.
  return Target{std::min(d, spec.max_secs), static_cast<std::uint32_t>(w),
                static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(rate)};
}

// The order is significant: options placed after the input apply to the output, so "-t" limits
// what is written. The output path must come last.
std::vector<std::string> ffmpeg_args(const fs::path& input, const fs::path& output,
                                     const Target& target, bool keep_audio) {
  // Absolute paths with the "file:" protocol: no file name is read as
  // another ffmpeg protocol or as an option.
  std::vector<std::string> args = {"-i", kavro_render::ffmpeg::input_arg(lossy(input)), "-t",
                                   kavro_base::number::plain_decimal(target.secs), "-map",
                                   "0:v:0"};
  // Naming an audio stream that does not exist makes ffmpeg fail, so `keep_audio` must come from
  // the probe.
  if (keep_audio)
    for (const char* a : {"-map", "0:a:0", "-c:a", "aac", "-b:a", "96k"}) args.emplace_back(a);
  args.emplace_back("-vf");
  // `setsar=1` makes the pixels square, so the picture is shown with exactly the shape the scaled
  // size has.
  args.push_back(fmt::format("scale={}:{}:flags=lanczos,setsar=1,fps={}", target.width,
                             target.height, target.fps));
  for (const char* a : {"-c:v", "libx264", "-preset", "veryfast", "-crf", "26", "-profile:v",
                        "high", "-pix_fmt", "yuv420p", "-g"})
    args.emplace_back(a);
  // The largest distance between key frames, in frames: at 30 fps, 60 frames or two seconds.
  args.push_back(std::to_string(2 * target.fps));
  // Drops metadata, subtitles and data streams, and puts the MP4 index at the front so that
  // playback can begin before the whole file has arrived.
  for (const char* a : {"-map_metadata", "-1", "-sn", "-dn", "-movflags", "+faststart"})
    args.emplace_back(a);
  args.push_back(kavro_render::ffmpeg::input_arg(lossy(output)));
  return args;
}

std::vector<Filter> pick_filters(bool video) {
  auto list = [](std::span<const std::string_view> exts) {
    return std::vector<std::string>(exts.begin(), exts.end());
  };
  Filter images{"图片", list(kImageExts)};
  if (!video) return {images};
  Filter both{"图片和视频", list(kImageExts)};
  both.extensions.insert(both.extensions.end(), std::begin(kVideoExts), std::end(kVideoExts));
  return {both, images, Filter{"视频", list(kVideoExts)}};
}

// Checks the chosen paths again whatever the dialog's filters were, and silently leaves out
// relative paths, other extensions and files whose size cannot be read. The result can therefore
// be shorter than `chosen`. A path listed twice gets two independent tokens.
std::vector<Picked> register_picked(const std::vector<std::string>& chosen, bool video) {
  std::vector<Picked> out;
  for (const auto& entry : chosen) {
    fs::path path(entry);
    if (!path.is_absolute()) continue;
    std::string ext = ext_of(path);
    std::string kind;
    if (listed(kImageExts, ext))
      kind = "image";
    else if (video && listed(kVideoExts, ext))
      kind = "video";
    else
      continue;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    // The size is the one at picking time; `upload_plain` measures the file again before sending.
    Picked picked{kavro_base::crypto::uuid_v4(), lossy(path.filename()), kind, size};
    {
      // The lock covers the insertion only, so no file is examined while other commands wait.
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.picked[picked.token] = path;
    }
    out.push_back(std::move(picked));
  }
  return out;
}

json::Value pick_answer(const std::vector<std::string>& chosen, bool video) {
  return json::to_value_in_order(register_picked(chosen, video));
}

// Returns a copy, so an upload already under way keeps its path when `forget` removes the token.
std::optional<fs::path> picked_path(std::string_view token) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.picked.find(token);
  if (it == r.picked.end()) return std::nullopt;
  return it->second;
}

void forget(std::string_view token) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.picked.find(token); it != r.picked.end()) r.picked.erase(it);
}

// Only raises the flag and returns; the encode and the upload notice it on their own. An unknown
// job id is ignored.
void cancel(std::string_view job) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.jobs.find(job); it != r.jobs.end()) it->second->store(true);
}

bool job_registered(std::string_view job) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.jobs.find(job) != r.jobs.end();
}

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
using Reply = Result<json::Value>;

// Takes the registry mutex itself, so it must not be called with that mutex held.
void drop_job(const std::string& job) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.jobs.find(job); it != r.jobs.end()) r.jobs.erase(it);
}

std::string ratio_message(std::string_view phase, float ratio) {
  // JSON has no notation for NaN or infinity, so such a ratio is sent as null.
  std::string number = "null";
  if (std::isfinite(ratio)) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ratio);
    if (ec == std::errc()) number.assign(buf, end);
  }
  return fmt::format(R"({{"phase":"{}","ratio":{}}})", phase, number);
}

// Counts the bytes the upload has read and reports about every percent.
struct Counting {
  std::uint64_t read = 0;
  std::uint64_t total = 0;
  float last = 0;
  ProgressSink progress;
  Flag cancel;

  void add(std::size_t n) {
    read += n;
    // An empty file counts as complete, which avoids a division by zero.
    float fraction = total == 0 ? 1.0f : static_cast<float>(static_cast<double>(read) / total);
    // With 1000 bytes in total, 5 read is silent, 10 is reported, and the next report waits for
    // about 20. The first test lets the end through even when less than a percent has passed since
    // the last report.
    if (fraction < 0.99999997f && fraction - last < 0.01f) return;
    last = fraction;
    // More bytes than `total` may be read if the file grows during the upload, hence the cap at 1.
    progress(ratio_message("upload", std::min(fraction, 1.0f)));
  }
};

struct VideoFacts {
  std::int64_t duration_ms;
  std::uint32_t width, height;
};

std::string trim_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Sends one file with a PUT request and turns the server's reply into the command's answer. `args`
// is a reference held across a suspension, so the caller must keep it alive until the coroutine
// ends; `ref_upload` does so by owning it in its own frame.
asio::awaitable<Reply> upload(fs::path file, std::string title, std::string name,
                              std::string content_type, std::uint64_t size,
                              std::optional<VideoFacts> facts, const UploadArgs& args,
                              ProgressSink progress, Flag cancel) {
  using kavro_base::text::percent_encode;
  std::string url = fmt::format("{}/api/assets/upload?title={}&filename={}",
                                trim_slashes(args.api_base), percent_encode(title),
                                percent_encode(name));
  if (args.folder_id && !args.folder_id->empty())
    url += "&folder_id=" + percent_encode(*args.folder_id);
  if (facts)
    url += fmt::format("&duration_ms={}&width={}&height={}", facts->duration_ms, facts->width,
                       facts->height);
  {
    // Opened and closed at once, so that an unreadable file is answered with the system's reason
    // before any request is made.
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) co_return fail(fmt::format("打不开文件：{}", std::strerror(errno)));
    std::fclose(f);
  }
  // Shared by the two callbacks below, which are moved away with the request and must still see
  // the same counter and flag.
  auto counting = std::make_shared<Counting>();
  counting->total = size;
  counting->progress = std::move(progress);
  counting->cancel = cancel;

  http::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + args.auth}, {"Content-Type", content_type}};
  request.file = file;
  request.may_read = [counting] { return !counting->cancel->load(); };
  request.did_read = [counting](std::size_t n) { counting->add(n); };
  http::Client client;
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) {
    // Tested before the error is worded, because stopping the reads makes the send fail and the
    // user should be told of the cancellation instead.
    if (cancel->load()) co_return fail("已取消");
    co_return fail("上传失败：" + sent.error().chain());
  }
  const int status = sent.value().head.status;
  std::string text = http::body_text(sent.value());
  // `ref_upload` compares its outcome with this exact word to decide whether to keep the job and
  // its encoded file; the two must change together.
  if (status == 401) co_return fail("unauthorized");
  auto parsed = json::parse(text);
  if (status >= 200 && status <= 299) {
    if (parsed.ok() && parsed.value().is_object()) co_return std::move(parsed).value();
    // A success whose body is not a JSON object is still a success, answered with an empty object.
    co_return json::Value(json::Object());
  }
  if (parsed.ok() && parsed.value().is_object())
    if (auto* error = parsed.value().find("error"); error && error->is_string())
      co_return fail(*error->as_string());
  co_return fail(fmt::format("上传失败（{}）", status));
}

// The file name of a job's output: the id's ASCII letters, digits and "-".
std::string output_name(std::string_view job) {
  std::string name;
  for (char c : job)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      name += c;
  return name + ".mp4";
}

// Checks the file anew, since it may have been deleted, replaced or enlarged after it was picked.
asio::awaitable<Reply> upload_plain(const fs::path& source, std::string title, std::string name,
                                    const UploadArgs& args, ProgressSink progress, Flag cancel) {
  std::error_code ec;
  auto status = fs::status(source, ec);
  if (ec || !fs::is_regular_file(status)) co_return fail("文件不存在");
  auto size = fs::file_size(source, ec);
  if (ec) co_return fail("文件不存在");
  if (size > kMaxPlainBytes) co_return fail("文件超过 500 MB");
  std::string type(media_types::for_extension(ext_of(source)).value_or("application/octet-stream"));
  auto sending = upload(source, std::move(title), std::move(name), std::move(type), size,
                        std::nullopt, args, std::move(progress), std::move(cancel));
  co_return co_await std::move(sending);
}

// Runs the transcode on the blocking pool; "compress" messages follow it.
asio::awaitable<Result<void>> run(fs::path ffmpeg, std::vector<std::string> args, Flag cancel,
                                  double secs, ProgressSink progress) {
  auto work = [ffmpeg = std::move(ffmpeg), args = std::move(args), cancel, secs,
               progress = std::move(progress)]() -> Result<void> {
    kavro_render::ffmpeg::Run run;
    run.program = ffmpeg.string();
    run.args = args;
    // A raw pointer is passed here; the job's own copy of `cancel` keeps the flag alive until the
    // encode has ended.
    run.cancel = cancel.get();
    run.total_secs = secs;
    run.progress = [progress](float f) { progress(ratio_message("compress", f)); };
    return std::move(run).exec();
  };
  auto pending = runtime::spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

// Probes the source, plans the target, encodes unless a finished file is already there, then
// uploads the result. Early failures return straight to `ref_upload`, which clears the job entry
// and the output, so only the part file has to be removed here.
asio::awaitable<Reply> upload_video(const fs::path& source, const VideoSpec& spec,
                                    std::string title, const fs::path& work,
                                    const fs::path& output, const UploadArgs& args,
                                    ProgressSink progress, Flag cancel, const Places& places) {
  Result<fs::path> located = places.ffmpeg ? places.ffmpeg() : jobs::ffmpeg_path();
  if (!located.ok()) co_return located.release_error();
  const fs::path ffmpeg = located.value();
  std::function<Result<Probe>()> probe_job = std::bind(probe, ffmpeg, source);
  auto probing = runtime::spawn_blocking(std::move(probe_job));
  Result<Probe> probe_result = co_await std::move(probing);
  if (!probe_result.ok()) co_return probe_result.release_error();
  const Probe probed = probe_result.value();
  auto target = CO_TRY(plan(probed, spec));
  // Taken from the planned length, not the source's: a 12.5 second video under a 10 second maximum
  // is announced as 10000 ms.
  const auto duration_ms = static_cast<std::int64_t>(std::llround(target.secs * 1000.0));
  progress(fmt::format(R"({{"phase":"probed","duration_ms":{},"width":{},"height":{}}})",
                       duration_ms, target.width, target.height));

  // An output kept after a refused upload with this job id (by this process
  // or an earlier one) is sent as it is; only a finished encode is ever
  // renamed to that name.
  std::error_code ec;
  if (!fs::exists(output, ec)) {
    fs::create_directories(work, ec);
    if (ec) co_return fail("创建临时目录失败：" + ec.message());
    fs::path part = output;
    // "a1.mp4" becomes "a1.part.mp4". The ending lets ffmpeg recognise the MP4 format, and the
    // shared directory lets the rename happen within one file system.
    part.replace_extension("part.mp4");
    auto ffmpeg_list = ffmpeg_args(source, part, target, probed.has_audio);
    auto running = run(ffmpeg, std::move(ffmpeg_list), cancel, target.secs, progress);
    auto ran = co_await std::move(running);
    if (!ran.ok()) {
      // Reuses `ec` only to keep the removal from throwing; the encode's own error is the one
      // reported.
      fs::remove(part, ec);
      if (cancel->load()) co_return fail("已取消");
      co_return fail("压缩视频失败：" + ran.error().chain());
    }
    fs::rename(part, output, ec);
    if (ec) {
      fs::remove(part, ec);
      co_return fail("压缩视频失败：" + ec.message());
    }
  }
  auto size = fs::file_size(output, ec);
  if (ec) co_return fail("压缩视频失败：" + ec.message());
  std::optional<VideoFacts> facts = VideoFacts{duration_ms, target.width, target.height};
  // The encoded file is an MP4 whatever the source was, so "clip.mov" is uploaded as "clip.mp4".
  std::string file_name = title + ".mp4";
  auto sending = upload(output, title, std::move(file_name), "video/mp4", size, facts, args,
                        std::move(progress), std::move(cancel));
  co_return co_await std::move(sending);
}

}  // namespace

// Owns everything the inner coroutines refer to, and does the cleaning up for both routes. A job
// ends in one of two ways: refused for lack of authorization, which keeps its entry and encoded
// file, or finished in some other manner, which removes both.
asio::awaitable<Result<json::Value>> ref_upload(UploadArgs args, ProgressSink progress,
                                               Places places) {
  // An empty function would throw when called, so the code below can report without testing it.
  if (!progress) progress = [](std::string) {};
  // Looked up before the job is registered, so a stale token leaves no job entry behind.
  auto source = picked_path(args.token);
  if (!source) co_return fail("文件已失效，请重新选择");
  Flag cancel;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.jobs[args.job];
    // A repeated call after a refusal finds the old flag here, so a cancel sent between the two
    // calls still counts.
    if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
    cancel = slot;
  }
  auto cache = places.cache ? places.cache() : platform::cache_dir();
  if (!cache.ok()) {
    // This return bypasses the cleanup at the end, so the entry is removed here.
    drop_job(args.job);
    co_return fail("找不到缓存目录：" + cache.error().chain());
  }
  const fs::path work = cache.value() / "ref-work";
  const fs::path output = work / output_name(args.job);
  std::string name = lossy(source->filename());
  std::string title = source->has_stem() ? lossy(source->stem()) : name;

  // A placeholder, as a result must hold something; both branches overwrite it.
  Reply outcome = fail("");
  if (args.video) {
    auto pending = upload_video(*source, *args.video, title, work, output, args, progress, cancel,
                                places);
    outcome = co_await std::move(pending);
  } else {
    auto pending = upload_plain(*source, title, name, args, progress, cancel);
    outcome = co_await std::move(pending);
  }

  const bool refused = !outcome.ok() && outcome.error().chain() == "unauthorized";
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // After a refusal the job and its encoded file stay for a repeated call
    // with this job id.
    if (!refused) {
      r.jobs.erase(args.job);
      // The token is spent only by success. After a failure or a cancel the same picked file can
      // be uploaded again.
      if (outcome.ok()) r.picked.erase(args.token);
    }
  }
  if (!refused && args.video) {
    std::error_code ec;
    // The error is ignored: for a failed encode there is usually no output to remove.
    fs::remove(output, ec);
  }
  // The flag has the last word, so a cancel that arrives after the server accepted the file is
  // still answered as cancelled.
  if (cancel->load()) co_return fail("已取消");
  co_return outcome;
}

namespace {

using Out = Result<json::Value>;

// The dialog has to be opened on the main thread, so this coroutine posts it there and waits on a
// channel for the chosen paths.
asio::awaitable<Out> pick(bool video) {
  using Answer = std::vector<std::string>;
  auto answers = std::make_shared<runtime::Channel<Answer>>();
  // Closes the channel when the picker's callback goes away unanswered.
  struct Slot {
    explicit Slot(std::shared_ptr<runtime::Channel<Answer>> c) : channel(std::move(c)) {}
    // Runs when the last holder lets go of the slot. After an answer it changes nothing for the
    // receiver; without one it ends the wait.
    ~Slot() { channel->close(); }
    std::shared_ptr<runtime::Channel<Answer>> channel;
  };
  auto slot = std::make_shared<Slot>(answers);
  platform::post_to_main([slot, video] {
    platform::FileDialog dialog;
    dialog.multiple = true;
    if (platform::window_exists("main")) dialog.parent = "main";
    for (auto& f : pick_filters(video))
      dialog.filters.push_back(platform::DialogFilter{f.name, f.extensions});
    platform::show_file_dialog(std::move(dialog),
                               [slot](Answer paths) { slot->channel->send(std::move(paths)); });
  });
  // Gives up this coroutine's own share. If it were kept, the slot would outlive a dropped
  // callback, the channel would stay open and the wait below would not end.
  slot.reset();
  auto pending = answers->recv();
  auto answer = co_await std::move(pending);
  // Reached when the channel closed without an answer. An empty list of paths is an answer and
  // gives an empty result.
  if (!answer) co_return fail("选择文件失败");
  co_return pick_answer(*answer, video);
}

}  // namespace

void install_commands() {
  dispatch::implement("ref_pick", dispatch::TaskHandler([](dispatch::Call call) {
                        const json::Value* v = call.arg("video");
                        // A missing or non-boolean argument counts as false, so only images are
                        // offered.
                        bool video = v && v->as_bool().value_or(false);
                        return pick(video);
                      }));
  dispatch::implement(
      "ref_upload", dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Out> {
        const json::Value* value = call.arg("args");
        auto read = value ? json::from_value<UploadArgs>(*value)
                          : Result<UploadArgs>(fail("missing field `args`"));
        if (!read.ok())
          co_return fail("invalid argument `args` for command `ref_upload`: " +
                         read.error().chain());
        auto channel = call.channel_arg("onProgress");
        ProgressSink sink = [channel](std::string message) {
          // The channel is optional; without one, progress messages are dropped.
          if (channel) channel->send(std::move(message));
        };
        auto pending = ref_upload(std::move(read).value(), std::move(sink));
        co_return co_await std::move(pending);
      }));
  // A call without a job id succeeds and does nothing, as does one for a job that has already
  // ended.
  dispatch::implement("ref_cancel", dispatch::MainHandler([](const dispatch::Call& call) -> Out {
                        if (auto job = call.string_arg("job")) cancel(*job);
                        return json::Value();
                      }));
  dispatch::implement("ref_forget", dispatch::MainHandler([](const dispatch::Call& call) -> Out {
                        if (auto token = call.string_arg("token")) forget(*token);
                        return json::Value();
                      }));
}

}  // namespace kavro_desktop::ref_media
