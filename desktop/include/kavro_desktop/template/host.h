// The local host: how a run executed on this computer performs the engine's
// node invocations: generation calls on the service (with uploads of local
// inputs and downloads of their outputs into the call cache), saving results
// in the asset library, and the shared steps of local media work (render
// lock, blocking pool, making media local, probing outputs).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/template/compose.h"
#include "kavro_desktop/template/http.h"
#include "kavro_desktop/template/inputs.h"
#include "kavro_desktop/template/local.h"
#include "kavro_desktop/template/mod.h"
#include "kavro_template/engine.h"
#include "kavro_template/work.h"

namespace kavro_desktop::template_::host {

using kavro_template::value::Item;
using kavro_template::value::Kind;
using kavro_template::value::Media;
using kavro_template::value::PortMap;

// The largest file sent to the service.
inline constexpr std::uint64_t kMaxUpload = 524'288'000;

// The pause between polls of a generation call (3 s; tests shorten it).
extern std::atomic<std::chrono::milliseconds> poll_pause;

// Nothing when the file is at most 500 MB; "读取文件失败：{}" or
// "「{}」有 {} MB，单个文件不能超过 {} MB" otherwise.
kavro_base::Result<void> check_size(const std::filesystem::path& path);

// The path of a media item on this computer, or "素材不在本机".
kavro_base::Result<std::string> local_path_of(const Media& media);

// The extension of a downloaded output: by media type, else by the address's
// last segment (1 to 5 letters or digits), else by kind.
std::string output_ext(std::string_view mime, std::string_view url, Kind kind);
// The library media item an output names with its `asset` member, if any.
std::optional<Media> asset_output(Kind kind, const kavro_base::json::Value& value);
// The body recording a library asset as a run output.
kavro_base::json::Value existing_body(std::string_view key, std::string_view asset,
                                      std::string_view folder,
                                      const kavro_template::work::Wired& wired);
// {"asset": id} from the answer to a record request, or its failure text.
kavro_base::Result<PortMap> asset_of(std::uint16_t status, const kavro_base::json::Value& body);

class LocalHost final : public kavro_template::engine::Host {
 public:
  LocalHost(Ctl ctl, std::filesystem::path cache_root, std::filesystem::path ffmpeg);

  // Dispatches by the node type's place in the catalog, and notes successful
  // cloud and local invocations in the template cache. "不认识的节点：{}",
  // "本机还不能跑「{}」".
  asio::awaitable<kavro_base::Result<PortMap>> invoke(
      const kavro_template::engine::Call& call) override;
  bool cancelled() override;

  // The render lock, waited for in 500 ms slices; "已停止" once the run stops.
  asio::awaitable<kavro_base::Result<kavro_base::runtime::Semaphore::Permit>> lock();
  // Runs `work` (given ffmpeg and the stop flag) on the blocking pool under
  // the render lock. "{label}线程异常：{}" when the task itself fails.
  using Work = std::function<kavro_base::Result<PortMap>(const std::filesystem::path& ffmpeg,
                                                         std::shared_ptr<std::atomic<bool>> stop)>;
  asio::awaitable<kavro_base::Result<PortMap>> blocking(std::string label, Work work);
  // The outputs map of one produced file, probed, keyed "{key}.{port}".
  asio::awaitable<kavro_base::Result<PortMap>> single(std::string port, std::filesystem::path path,
                                                      std::string key, Kind kind);
  // A request on behalf of the run.
  asio::awaitable<kavro_base::Result<service::Answer>> api(std::string method, std::string path,
                                                           http::Body body);

  // Media made local: library assets fetched once per run (and probed when
  // facts are missing), files of other servers refused.
  asio::awaitable<kavro_base::Result<Media>> on_disk(Media media);
  asio::awaitable<kavro_base::Result<PortMap>> on_disk_inputs(PortMap inputs);
  // The probed media item of a file the host wrote.
  asio::awaitable<kavro_base::Result<Item>> local_media(std::string key, std::filesystem::path path,
                                                        Kind kind);
  // The item with duration and size from a probe of its file.
  asio::awaitable<kavro_base::Result<Media>> probed(Media media);

  // The local media nodes (cut, frame, extract_audio, split_shots, ffmpeg):
  // an existing output is answered as it is; otherwise the input is made
  // local and the work runs under the render lock on the blocking pool.
  asio::awaitable<kavro_base::Result<PortMap>> local_node(kavro_template::engine::Call call);
  // The narration of a composition: the local file of a voice item ("素材不在
  // 本机" otherwise), its length (the item's, else probed) and its timed text.
  asio::awaitable<kavro_base::Result<compose::VoiceSrc>> voice_src(Media voice);
  // The `video` input made local: "没接视频" when it holds no video,
  // "素材不在本机" when it cannot be brought here.
  asio::awaitable<kavro_base::Result<Media>> video_in(kavro_template::engine::Call call);
  // The outputs map of what a local node wrote, probed.
  asio::awaitable<kavro_base::Result<PortMap>> produced(std::string key, local::Produced made);

  // A generation call on the service: cache, wiring, creation, polling,
  // outputs. Also used by nodes that call the service for one step.
  asio::awaitable<kavro_base::Result<PortMap>> cloud(kavro_template::engine::Call call);
  // Sleeps in slices of at most 500 ms; false when the run stopped first.
  asio::awaitable<bool> nap(std::chrono::milliseconds total);
  // One item as the service takes it in a call's inputs.
  asio::awaitable<kavro_base::Result<kavro_base::json::Value>> wire_one(Item item);
  // The service's id of a local file, uploaded at most once per run: calls
  // that meet the same new content at the same time wait for the first one's
  // upload instead of sending it again.
  asio::awaitable<kavro_base::Result<std::string>> upload_tmp(std::string path);
  // One output value of a finished call as an item, or nothing to skip it;
  // a file is downloaded into `folder`, a call folder below the cache root.
  asio::awaitable<kavro_base::Result<std::optional<Item>>> take_output(
      kavro_base::json::Value value, std::filesystem::path folder, std::string key,
      std::string file);
  // The composition node: its film (rendered unless cached in the flow
  // folder) with the post text and description.
  asio::awaitable<kavro_base::Result<PortMap>> compose(kavro_template::engine::Call call);
  // The motion-graphics page node: its video (reused, else the page is
  // generated and rendered).
  asio::awaitable<kavro_base::Result<PortMap>> mg_video(kavro_template::engine::Call call);
  // What the composition and page nodes use of this host.
  compose::Services services();

  // The end node: records the item as an output of the run in the library.
  asio::awaitable<kavro_base::Result<PortMap>> end(kavro_template::engine::Call call);

  const std::filesystem::path& flow() const { return flow_; }

 private:
  asio::awaitable<kavro_base::Result<service::Answer>> wait_call(kavro_base::json::Value call,
                                                                 std::string path);

  Ctl ctl_;
  std::filesystem::path root_;
  std::filesystem::path flow_;
  std::filesystem::path ffmpeg_;
  std::mutex memo_mutex_;
  std::unordered_map<std::string, std::string> digests_;  // path -> SHA-256
  std::unordered_map<std::string, std::string> uploads_;  // SHA-256 -> file id
  // SHA-256 -> the lock held from the upload memo's lookup to its insert.
  std::unordered_map<std::string, std::shared_ptr<kavro_base::runtime::Semaphore>> uploading_;
  kavro_base::runtime::Semaphore assets_lock_{1};
  std::unordered_map<std::string, inputs::LocalFile> assets_;
};

// Cancels one generation call on the service; failures are only logged.
asio::awaitable<void> cancel_call(Ctl ctl, std::string id);

}  // namespace kavro_desktop::template_::host
