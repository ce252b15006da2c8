// Local media work of template runs: the ffmpeg operations behind the node
// types cut, frame, extract_audio, split_shots and ffmpeg, and the node side
// of their invocations (output files in the template cache, their reuse, the
// parameters read). Every operation blocks until its ffmpeg child ends;
// callers run them on the blocking pool under the render lock.
//
// An output is written to a sibling whose extension is "part." and the
// output's extension, and renamed into place once complete: an output path
// either does not exist or holds a whole file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_template/engine.h"
#include "kavro_template/value.h"

namespace kavro_desktop::template_::local {

namespace fs = std::filesystem;
using kavro_template::value::Kind;
using Stop = std::atomic<bool>;

// ---- media operations ----------------------------------------------------------

// The temporary sibling an output is written to: k.mp4 -> k.part.mp4, k -> k.part.
fs::path part_path(const fs::path& output);

// Runs ffmpeg with `args` and the temporary path, then renames it into
// place. Failures: "创建缓存目录失败：{}", "已停止", "{label}失败：{}",
// "写缓存失败：{}".
kavro_base::Result<void> run_to(const std::string& ffmpeg, const fs::path& output,
                                std::vector<std::string> args, double total_secs,
                                std::string_view label, const Stop& stop);

// The audio track as AAC ("视频没有声音" without one). `secs`: the source's
// length when known.
kavro_base::Result<void> audio_file(const std::string& ffmpeg, const std::string& source,
                                    const fs::path& output, std::optional<double> secs,
                                    const Stop& stop);

// The second to grab for "start", "middle", "end" or "at"; nothing means the
// last frame of a source of unknown length.
std::optional<double> frame_time(std::string_view from, double at, std::optional<double> secs);
// One picture at `time` (nothing: 0.1 s before the end). A position without
// a picture fails with "截帧失败：这个位置没有画面".
kavro_base::Result<void> frame_file(const std::string& ffmpeg, const std::string& source,
                                    const fs::path& output, std::optional<double> time,
                                    const Stop& stop);

// `length` seconds of the source from `start`, played at `speed`, as
// H.264/AAC with even sides.
kavro_base::Result<void> cut_file(const std::string& ffmpeg, const std::string& source,
                                  const fs::path& output, const Stop& stop, double start,
                                  double length, double speed);
// The arguments of a cut (without the output path).
std::vector<std::string> cut_args(const std::string& source, double start, double length,
                                  double speed, bool audio);

// The ffmpeg node's edit of an image, video or audio source; the written
// path is the stem with the plan's extension.
kavro_base::Result<fs::path> process_file(const std::string& ffmpeg, Kind kind,
                                          const kavro_base::json::Value& params,
                                          const std::string& source, const fs::path& stem,
                                          std::uint64_t seed, const Stop& stop);

// ---- scenes and shots ------------------------------------------------------------

struct Shot {
  double start = 0;
  double end = 0;
  bool operator==(const Shot&) const = default;
};

// Sensitivity as used: not finite -> 0.3, else within 0.05 … 0.95.
double sensitivity(double threshold);
// The scene-detection arguments for a sensitivity as used.
std::vector<std::string> scene_args(const std::string& source, double sensitivity);
// The picture-change times in ffmpeg's standard error, ascending, none
// closer than 1 ms to the one before.
std::vector<double> scene_times(std::string_view stderr_text);
// Runs the scene detection; the child is killed within 100 ms of a stop
// ("已停止"). Other failures: "镜头切分失败：{}".
kavro_base::Result<std::vector<double>> detect_scenes(const std::string& ffmpeg,
                                                      const std::string& source, const Stop& stop,
                                                      double threshold);
// Shot windows from change times, merging pieces shorter than `shortest`.
std::vector<Shot> shots(const std::vector<double>& times, double duration, double shortest);
// Detects, cuts every shot to `local_path(folder, "{key}.{i}", "mp4")` and
// writes the shot list to `list`; the number of shots.
kavro_base::Result<std::size_t> split_shots(const std::string& ffmpeg, const std::string& source,
                                            const Stop& stop, double threshold, double duration,
                                            double shortest, const fs::path& folder,
                                            std::string_view key, const fs::path& list);

// ---- node invocations --------------------------------------------------------------

// Whether the node type is one of the five handled here.
bool handles(std::string_view node_type);
// The label of the node's blocking work ("截取", "截帧", "提取音轨", "镜头切分",
// "FFmpeg 处理").
std::string_view label(std::string_view node_type);
// The input port the node reads ("video", or "media" for ffmpeg).
std::string_view input_port(std::string_view node_type);

// The source file of an invocation, made local by the host.
struct Source {
  std::string path;
  Kind kind = Kind::video;
  std::optional<double> secs;  // known duration
};

// What an invocation produced: one file under `port`, or for split_shots a
// group of shot files.
struct Produced {
  std::string port;
  Kind kind = Kind::video;
  std::vector<fs::path> files;
  bool group = false;
  bool operator==(const Produced&) const = default;
};

// The output path of an invocation in the flow folder (for split_shots the
// shot list; for ffmpeg the stem).
fs::path output_of(const kavro_template::engine::Call& call, const fs::path& flow);
// The invocation's existing output, checked before any input is looked at.
std::optional<Produced> reuse(const kavro_template::engine::Call& call, const fs::path& flow);
// The ffmpeg node's media input: "没接素材" when the port holds no media.
kavro_base::Result<kavro_template::value::Media> media_input(
    const kavro_template::engine::Call& call);
// Does the node's work on the source. Blocking.
kavro_base::Result<Produced> perform(const kavro_template::engine::Call& call, const fs::path& flow,
                                     const Source& source, const std::string& ffmpeg,
                                     const Stop& stop);
// The ffmpeg node's seed: the first 16 hex digits of digest(key + ":seed").
std::uint64_t seed_of(std::string_view key);

}  // namespace kavro_desktop::template_::local
