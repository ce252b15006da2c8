// Composition: turning a compose node's inputs and parameters into a render
// job description (every "auto" choice seeded by the call key), the film of
// a composition node with its post text and description, rendering a
// description into a file for a template run, and the window of a cut.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_base/runtime.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "kavro_template/cues.h"
#include "kavro_template/engine.h"
#include "kavro_template/value.h"

namespace kavro_desktop::template_::compose {

namespace fs = std::filesystem;
using kavro_template::value::Item;
using kavro_template::value::PortMap;

// ---- the composition's inputs -------------------------------------------------

struct VoiceSrc {
  std::optional<double> secs;  // the narration's length when known
  std::string url;             // local path of the audio file
  std::string key;             // its media key
  std::string text;
  std::vector<kavro_template::cues::Word> words;
};

struct ClipSrc {
  std::string url;  // local path
  std::string key;
  bool video = false;  // a video, else a still picture
};

struct BgmFile {
  std::string url;  // local path of an audio or video file
  std::string key;
};
// Background music: a file, or a music request for the composer.
using BgmSrc = std::variant<BgmFile, kavro_base::json::Value>;

struct ComposeIn {
  std::optional<VoiceSrc> voice;  // one narration over the whole film
  std::vector<ClipSrc> clips;
  std::vector<VoiceSrc> voices;  // one narration per segment
  std::vector<double> beats;     // beats of a music file, when cuts follow them
  std::optional<kavro_template::cues::Cues> cues;
  std::optional<BgmSrc> bgm;
  std::optional<std::string> subtitle;
  std::optional<std::string> intro_title;
};

// ---- the job description --------------------------------------------------------

// The first 12 hexadecimal digits of the digest of "a:b" as a number.
std::uint64_t seed_of(std::string_view a, std::string_view b);
// The entry of `table` chosen by the digest of "a:b:index".
std::string pick(std::string_view a, std::string_view b, std::uint64_t index,
                 const std::vector<std::string>& table);

// The render job description of a composition. "没有可用的片段",
// "「配音」和「每段配音」只能接一个", "第 {} 段配音读不出时长",
// "每段配音至少要一个片段：{} 段配音只有 {} 个片段", "卡点要接背景音乐",
// "文字条目转换失败：{}".
kavro_base::Result<kavro_render::spec::RenderSpec> build_spec(
    const kavro_base::json::Value& params, const ComposeIn& in, std::string_view key);

// ---- the cut window ---------------------------------------------------------------

// The piece of a source video that a cut takes, in seconds of the source.
struct Window {
  double start = 0;
  double length = 0;
  bool operator==(const Window&) const = default;
};

// The window of a cut: `from` is "start", "middle", "end" or "at" (any other
// word counts as "start"); `length` is the wanted output length (at least
// 0.5 s), `speed` the playback factor (kept within 0.5 … 2; 1 when not a
// number); `source_secs` the source's known length. The window consumes
// length × speed of the source and stays inside a source of known length.
// Start and length are whole milliseconds.
Window cut_window(std::string_view from, std::optional<double> source_secs, double at,
                  double length, double speed);

// ---- post text and description --------------------------------------------------

// The plain-text basis of the post: the opening title and the narration (or
// the subtitle text, or the cue plan's lines).
std::string post_basis(const kavro_template::engine::Call& call);
// The description of the film in headed sections, at most 1500 characters.
std::string content_of(const kavro_template::engine::Call& call, const Item& film,
                       std::string_view title);
// The item with every media file fetched from the asset library (key
// "asset:{id}:…") pointing back at the library.
Item library_refs(const Item& item);
// The post call of a composition: its key, parameters and inputs.
kavro_template::engine::Call post_call(const kavro_template::engine::Call& call,
                                       std::string_view basis);

struct Post {
  std::string title;
  std::string text;
  std::string tags;
};
// The post read from the call's outputs: all empty, or "没有写出标题和正文"
// when only one of title and body came.
kavro_base::Result<Post> read_post(const PortMap& outputs);

// ---- running in a template run ---------------------------------------------------

// What a composition or page invocation uses of the run's host.
struct Services {
  fs::path flow;                           // the template's folder in the template cache
  std::shared_ptr<std::atomic<bool>> stop;  // the run's stop flag
  fs::path ffmpeg;  // the run's ffmpeg (beat analysis); empty: the render environment's
  // The render environment (the resource folders and the offscreen browser).
  std::function<kavro_base::Result<kavro_render::Env>()> env;
  // Every media input made a file on this computer.
  std::function<asio::awaitable<kavro_base::Result<PortMap>>(PortMap)> on_disk_inputs;
  // The narration file of a voice media item with its length and timed text.
  std::function<asio::awaitable<kavro_base::Result<VoiceSrc>>(kavro_template::value::Media)>
      voice_src;
  // The outputs map of one produced file: (port, path, cache key, kind).
  std::function<asio::awaitable<kavro_base::Result<PortMap>>(std::string, fs::path, std::string,
                                                             kavro_template::value::Kind)>
      single;
  // A generation call on the service.
  std::function<asio::awaitable<kavro_base::Result<PortMap>>(kavro_template::engine::Call)> cloud;
};

// Waits for the process-wide render lock in 500 ms slices; "已停止" once the
// stop flag is set.
asio::awaitable<kavro_base::Result<kavro_base::runtime::Semaphore::Permit>> lock(
    std::shared_ptr<std::atomic<bool>> stop);

// Renders the description (its inputs fetched first) under the render lock
// and leaves the film at `target`, which holds a whole film or nothing.
asio::awaitable<kavro_base::Result<void>> render_to(const Services& services,
                                                    kavro_render::spec::RenderSpec spec,
                                                    fs::path target);

// The film of a composition invocation (rendered unless cached) with its
// post title, text, tags and description.
asio::awaitable<kavro_base::Result<PortMap>> compose_node(
    const Services& services, const kavro_template::engine::Call& call);

}  // namespace kavro_desktop::template_::compose
