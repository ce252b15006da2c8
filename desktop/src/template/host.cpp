// The local host of template runs: generation calls, library saves, local media steps.
#include "kavro_desktop/template/host.h"

#include <fmt/format.h>

#include <exception>

#include "kavro_base/text.h"
#include "kavro_desktop/platform/media_types.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/shell/logger.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/captions.h"
#include "kavro_desktop/template/mg.h"
#include "kavro_template/catalog.h"

namespace kavro_desktop::template_::host {

// Runs the nodes of a template on this machine and returns what each produced as a map from port
// to item. Every call enters through invoke, which picks a route by the node's catalog place:
// cloud submits a generation call, polls it and downloads its outputs; compose, page and local
// media nodes work on files on disk; the end node stores a finished item in the asset library.
// Media moves between routes as a library asset, a service file or a local path, and is fetched or
// uploaded only when a route needs another form. Fetched assets, file digests and upload ids are
// remembered in the host, and a stop flag shared through the control object ends waits early.
std::atomic<std::chrono::milliseconds> poll_pause{std::chrono::seconds(3)};

namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace catalog = kavro_template::catalog;
namespace value = kavro_template::value;
namespace work = kavro_template::work;
using kavro_base::fail;
using kavro_base::Result;
using kavro_base::text::trim;

// The log target passed with the warnings in this code.
constexpr std::string_view kTarget = "template";
// The longest single sleep inside nap, and so roughly the longest delay before a pause notices the
// stop flag.
constexpr std::chrono::milliseconds kSlice{500};
// Counts failures in a row, since a good poll sets the counter back to zero. At the default pause
// of three seconds, twenty failures take about a minute plus the time of the requests themselves.
constexpr int kPollFailures = 20;
constexpr std::uint64_t kMiB = 1'048'576;

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// Gives null both for a missing name and for a value that is not an object, so callers can look
// into service answers without checking their shape first. The pointer leads into v and is valid
// only as long as v is.
const json::Value* member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.find(name) : nullptr;
}

// A missing member, a member of another type and an empty string all come back as an empty string.
// Callers therefore test with empty() and cannot tell these cases apart.
std::string string_member(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  const std::string* s = m ? m->as_string() : nullptr;
  return s ? *s : std::string();
}

// The name goes into messages and request addresses, so bytes that are not valid UTF-8 are
// replaced or dropped first.
std::string file_name_of(const fs::path& path) {
  return kavro_base::text::to_valid_utf8(path.filename().string());
}

std::string content_type(const fs::path& path) {
  auto type = media_types::for_path(path.string());
  return type ? std::string(*type) : std::string("application/octet-stream");
}

// Whether an item refers to the asset library (such cached results are not
// reused: the library may have changed).
bool refers_to_library(const Item& item) {
  // Only the location decides for media: a file downloaded into the call folder does not count as
  // a library reference, even if its kind and name match an asset.
  if (const Media* m = item.media()) return std::holds_alternative<value::Asset>(m->loc);
  if (const json::Value* j = item.json()) return member(*j, "asset") != nullptr;
  // One library reference anywhere in a group, at any depth, is enough to rule out reuse of the
  // whole result.
  if (const auto* g = item.group())
    for (const auto& member_item : *g)
      if (refers_to_library(member_item)) return true;
  return false;
}

std::optional<Kind> media_kind(std::string_view name) {
  if (name == "image") return Kind::image;
  if (name == "video") return Kind::video;
  if (name == "audio") return Kind::audio;
  return std::nullopt;
}

// A JSON number as a 32-bit size when it is a non-negative integer.
std::optional<std::uint32_t> size_member(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  if (!m || !m->is_integer()) return std::nullopt;
  // Values beyond 32 bits are treated as absent rather than cut: 4294967296 gives nothing, where a
  // plain cast would give 0.
  auto n = m->as_u64();
  if (!n || *n > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Copies the facts the service stated about a media item. Width and height are overwritten even
// when absent, while secs and meta keep their former value if v has none, so this is meant for a
// freshly built Media.
void fill_facts(Media& m, const json::Value& v) {
  if (const json::Value* s = member(v, "secs"); s && s->is_number()) m.secs = s->as_f64();
  m.width = size_member(v, "width");
  m.height = size_member(v, "height");
  if (const json::Value* meta = member(v, "meta")) m.meta = *meta;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------

Result<void> check_size(const fs::path& path) {
  // The error_code overload keeps a missing or unreadable file from throwing, and turns it into a
  // failed result.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(fmt::format("读取文件失败：{}", ec.message()));
  // The limit itself is still allowed; only a larger file is refused.
  if (size <= kMaxUpload) return {};
  // Rounds up, so a file slightly over the limit is not reported as having exactly the limit's
  // size. For example 1,048,577 bytes is 1 MiB plus a remainder of 1 and is shown as 2.
  std::uint64_t mb = size / kMiB + (size % kMiB ? 1 : 0);
  return fail(fmt::format("「{}」有 {} MB，单个文件不能超过 {} MB", file_name_of(path), mb,
                          kMaxUpload / kMiB));
}

// Does not fetch anything: media that is an asset or a service file fails here, so callers that
// accept those must pass them through on_disk first.
Result<std::string> local_path_of(const Media& media) {
  if (const auto* local = std::get_if<value::Local>(&media.loc)) return local->path;
  return fail("素材不在本机");
}

// Chooses the file extension for a download in three steps: the MIME type, then the extension in
// the URL, then a default for the kind. The result has no leading dot.
std::string output_ext(std::string_view mime, std::string_view url, Kind kind) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", "png"},  {"image/jpeg", "jpg"},  {"image/webp", "webp"},
      {"video/mp4", "mp4"},  {"video/webm", "webm"}, {"video/quicktime", "mov"},
      {"audio/mpeg", "mp3"}, {"audio/wav", "wav"},   {"audio/x-wav", "wav"},
      {"audio/aac", "aac"},  {"audio/ogg", "ogg"}};
  // Drops parameters, so "video/mp4; codecs=x" is looked up as "video/mp4". The comparison is
  // case-sensitive, and a type that is not in the table falls through to the URL.
  auto type = trim(mime.substr(0, mime.find(';')));
  for (const auto& [t, ext] : kTable)
    if (t == type) return std::string(ext);
  // The query and fragment are cut before the last slash is sought, since either may hold slashes
  // and dots of its own. "/a/clip.MP4?v=1.2" leaves "clip.MP4" and ends as "mp4".
  auto address = url.substr(0, url.find_first_of("?#"));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole address is taken as
  // the segment.
  auto segment = address.substr(address.rfind('/') + 1);
  if (auto dot = segment.rfind('.'); dot != std::string_view::npos) {
    auto ext = segment.substr(dot + 1);
    // The extension becomes part of a local file name, so it is accepted only as one to five ASCII
    // letters or digits. Anything else, such as a separator or an escape, leads to the default for
    // the kind.
    bool plain = !ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128;
    });
    if (plain) return kavro_base::text::ascii_lower(ext);
  }
  if (kind == Kind::image) return "png";
  if (kind == Kind::audio) return "mp3";
  return "mp4";
}

// Builds media that points at the library when the service answered with an asset id. An empty
// result means there is no such id, and take_output then goes on to the download address.
std::optional<Media> asset_output(Kind kind, const json::Value& v) {
  std::string id(trim(string_member(v, "asset")));
  if (id.empty()) return std::nullopt;
  Media m;
  m.kind = kind;
  m.loc = value::Asset{id};
  // The key comes from the asset id and not from the call, so the same asset has the same key
  // whichever call returned it.
  m.key = "asset:" + id;
  m.name = string_member(v, "name");
  fill_facts(m, v);
  return m;
}

json::Value existing_body(std::string_view key, std::string_view asset, std::string_view folder,
                          const work::Wired& wired) {
  // Starts from the wired fields and sets key and asset afterwards, so these two win over wired
  // members of the same name.
  json::Value body = work::to_json(wired);
  if (!body.is_object()) body = json::Value::object();
  body["key"] = json::Value(key);
  body["asset"] = json::Value(asset);
  if (!folder.empty()) body["folder"] = json::Value(folder);
  return body;
}

// Turns the answer to either way of saving an item into the end node's output: the asset id as
// text on the port "asset". A success status without an id still counts as a failure, because
// later steps need the id.
Result<PortMap> asset_of(std::uint16_t status, const json::Value& body) {
  if (!is_2xx(status)) {
    const json::Value* error = member(body, "error");
    // A 413 whose body has no error string gets a message that states the size limit; if the
    // service sent its own text, error_text handles it like other failures.
    if (status == 413 && !(error && error->is_string()))
      return fail(
          fmt::format("{}失败：文件太大，单个文件不能超过 {} MB", "存进素材库", kMaxUpload / kMiB));
    return fail(service::error_text(status, body, "存进素材库"));
  }
  const json::Value* asset = member(body, "asset");
  std::string id = asset ? string_member(*asset, "id") : std::string();
  if (id.empty()) return fail("存进素材库失败：没有返回素材");
  return PortMap{{"asset", Item::of_text(id)}};
}

// Makes one attempt and reports nothing to its caller: a failed cancel is only logged, so the run
// still ends as stopped. The control object is taken by value, which gives the coroutine frame its
// own copy during the request.
asio::awaitable<void> cancel_call(Ctl ctl, std::string id) {
  std::string path = "/api/template-calls/" + http::q(id) + "/cancel";
  http::Body empty{http::Body::Json{json::Value::object()}};
  auto answer = co_await http::request(&ctl->session, "POST", path, empty);
  if (!answer.ok())
    logger::warn(kTarget, "cancel call failed: " + answer.error().chain());
  else if (!is_2xx(answer.value().status))
    logger::warn(kTarget,
                 "cancel call failed: " +
                     service::error_text(answer.value().status, answer.value().body, "停止生成"));
}

// ---- the host ---------------------------------------------------------------------

LocalHost::LocalHost(Ctl ctl, fs::path cache_root, fs::path ffmpeg)
    : ctl_(std::move(ctl)),
      root_(std::move(cache_root)),
      flow_(cache::flow_root(root_, ctl_->template_id)),
      ffmpeg_(std::move(ffmpeg)) {}

// The acquire load makes writes done before a release store of the flag visible to the thread that
// sees it set.
bool LocalHost::cancelled() {
  return ctl_->stop->load(std::memory_order_acquire);
}

// Looks up the node, runs the matching route and notes a successful result in the cache.
asio::awaitable<Result<PortMap>> LocalHost::invoke(const kavro_template::engine::Call& call) {
  const catalog::NodeSpec* spec = catalog::catalog().node(call.kind);
  if (!spec) co_return fail(fmt::format("不认识的节点：{}", call.kind));
  // Starts as a failure, so a known node that matches none of the branches below returns this
  // message without a branch of its own.
  Result<PortMap> out = fail(fmt::format("本机还不能跑「{}」", spec->label));
  kavro_template::engine::Call copy = call;
  if (spec->place == catalog::Place::cloud) {
    out = co_await cloud(std::move(copy));
  } else if (spec->place == catalog::Place::local && call.kind == "compose") {
    out = co_await compose(std::move(copy));
  } else if (spec->place == catalog::Place::local && call.kind == "mg_page") {
    out = co_await mg_video(std::move(copy));
  } else if (spec->place == catalog::Place::local && local::handles(call.kind)) {
    out = co_await local_node(std::move(copy));
  } else if (spec->place == catalog::Place::io && call.kind == "end") {
    // Returns at once and so skips the cache note: saving to the library is an effect outside the
    // cache and must take place on each run.
    co_return co_await end(std::move(copy));
  }
  if (out.ok() && (spec->place == catalog::Place::cloud || spec->place == catalog::Place::local)) {
    auto noted = cache::note(root_, ctl_->template_id, call.node, call.key, out.value());
    // The node's result is already complete here, so a failed note is only logged and the result
    // is still returned.
    if (!noted.ok()) logger::warn(kTarget, "note cache failed: " + noted.error().chain());
  }
  co_return out;
}

asio::awaitable<Result<runtime::Semaphore::Permit>> LocalHost::lock() {
  co_return co_await compose::lock(ctl_->stop);
}

// Runs heavy work on a blocking thread while holding the permit from lock, so local renders queue
// for it instead of each starting at once. The stop flag is passed on to the work, which has to
// watch it itself.
asio::awaitable<Result<PortMap>> LocalHost::blocking(std::string label, Work op) {
  auto permit = co_await lock();
  if (!permit.ok()) co_return permit.error();
  // The task owns copies of the ffmpeg path and the stop pointer and does not capture the host, so
  // it does not depend on this object while it runs on another thread.
  auto task = [op = std::move(op), ffmpeg = ffmpeg_, stop = ctl_->stop] {
    return op(ffmpeg, stop);
  };
  // Stays empty if the task throws, which separates an exception from an ordinary failed result
  // returned by the work.
  std::optional<Result<PortMap>> result;
  std::string failure;
  try {
    result.emplace(co_await runtime::spawn_blocking(std::move(task)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Given back before the result is looked at, so the permit is free on the failure path as well
  // and the next job need not wait for this frame to end.
  permit.value().release();
  if (!result) co_return fail(fmt::format("{}线程异常：{}", label, failure));
  co_return std::move(*result);
}

asio::awaitable<Result<PortMap>> LocalHost::single(std::string port, fs::path path, std::string key,
                                                   Kind kind) {
  // The media key joins the call key and the port, so key "k1" and port "video" give "k1.video".
  std::string media_key = key + "." + port;
  auto item = co_await local_media(media_key, path, kind);
  if (!item.ok()) co_return item.error();
  co_return PortMap{{port, std::move(item).value()}};
}

asio::awaitable<Result<service::Answer>> LocalHost::api(std::string method, std::string path,
                                                        http::Body body) {
  co_return co_await http::request(&ctl_->session, std::move(method), std::move(path),
                                   std::move(body));
}

// ---- local media ------------------------------------------------------------------

asio::awaitable<Result<Media>> LocalHost::on_disk(Media m) {
  if (std::holds_alternative<value::Local>(m.loc)) co_return m;
  const auto* asset = std::get_if<value::Asset>(&m.loc);
  if (!asset) co_return fail("素材不在本机");
  std::string id = asset->id;
  inputs::LocalFile file;
  {
    // Held across the fetch on purpose: a second request for the same asset waits and then finds
    // it in the map instead of fetching it again. The price is that fetches of different assets
    // also run one after another.
    auto held = co_await assets_lock_.acquire();
    if (auto it = assets_.find(id); it != assets_.end()) {
      file = it->second;
    } else {
      std::vector<Kind> accept{m.kind};
      std::optional<std::string> no_label;
      auto fetched = co_await inputs::fetch_asset(&ctl_->session, root_, id, accept, no_label);
      // A failed fetch leaves no entry in the map, so a later request for this asset tries again.
      if (!fetched.ok()) co_return fetched.error();
      file = fetched.value();
      assets_.insert_or_assign(id, std::move(fetched).value());
    }
  }
  // The copy keeps the original key and facts and changes only the location, plus the name if it
  // was empty.
  Media local = m;
  local.loc = value::Local{kavro_base::text::to_valid_utf8(file.path)};
  if (local.name.empty()) local.name = file.name;
  // The facts needed depend on the kind: width for an image, length for audio, both for video.
  // Probing runs only when one of them is absent, so an image with a known width skips it.
  bool missing = (m.kind == Kind::image && !m.width) || (m.kind == Kind::audio && !m.secs) ||
                 (m.kind != Kind::image && m.kind != Kind::audio && (!m.secs || !m.width));
  if (!missing) co_return local;
  co_return co_await probed(std::move(local));
}

// Rebuilds the input map with all media on disk. Text, numbers and JSON pass through as they are,
// group members keep their order, and the first media that cannot be fetched fails the whole map.
asio::awaitable<Result<PortMap>> LocalHost::on_disk_inputs(PortMap in) {
  PortMap out;
  for (auto& [port, item] : in) {
    if (const Media* m = item.media()) {
      Media copy = *m;
      auto local = co_await on_disk(std::move(copy));
      if (!local.ok()) co_return local.error();
      out.emplace(port, Item::of_media(std::move(local).value()));
    } else if (const auto* g = item.group()) {
      value::Group members;
      for (const auto& member_item : *g) {
        if (const Media* gm = member_item.media()) {
          Media copy = *gm;
          auto local = co_await on_disk(std::move(copy));
          if (!local.ok()) co_return local.error();
          members.push_back(Item::of_media(std::move(local).value()));
        } else {
          // Looks one level into a group only; a group inside a group would be handed on
          // untouched.
          members.push_back(member_item);
        }
      }
      out.emplace(port, Item::of_group(std::move(members)));
    } else {
      out.emplace(port, std::move(item));
    }
  }
  co_return out;
}

asio::awaitable<Result<Item>> LocalHost::local_media(std::string key, fs::path path, Kind kind) {
  Media m;
  m.kind = kind;
  m.loc = value::Local{kavro_base::text::to_valid_utf8(path.string())};
  m.key = std::move(key);
  auto probed_media = co_await probed(std::move(m));
  if (!probed_media.ok()) co_return probed_media.error();
  co_return Item::of_media(std::move(probed_media).value());
}

// Reads the media's facts on a blocking thread and returns the filled copy. What the probe found
// is not checked here, so a successful result may still lack a length or a size and callers must
// test for it.
asio::awaitable<Result<Media>> LocalHost::probed(Media m) {
  auto task = [m = std::move(m), ffmpeg = ffmpeg_]() mutable {
    inputs::probe_into(ffmpeg, m);
    return m;
  };
  try {
    co_return co_await runtime::spawn_blocking(std::move(task));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

// Prepares narration for composition. The file must already be local; the length is probed only if
// unknown and may still be empty afterwards, while the text and its words come from the media's
// meta.
asio::awaitable<Result<compose::VoiceSrc>> LocalHost::voice_src(Media voice) {
  auto path = local_path_of(voice);
  if (!path.ok()) co_return path.error();
  std::optional<double> secs = voice.secs;
  if (!secs) {
    // Passes a copy, because voice.key and voice.meta are still needed below.
    auto filled = co_await probed(voice);
    if (!filled.ok()) co_return filled.error();
    secs = filled.value().secs;
  }
  auto [text, words] = captions::narration_of(voice.meta);
  co_return compose::VoiceSrc{secs, std::move(path).value(), voice.key, std::move(text),
                              std::move(words)};
}

// ---- composition and page nodes ---------------------------------------------------

compose::Services LocalHost::services() {
  compose::Services s;
  s.flow = flow_;
  s.stop = ctl_->stop;
  s.ffmpeg = ffmpeg_;
  s.env = [] { return jobs::resolve_env(); };
  // Each forwards to a coroutine of the host, which keeps its arguments in
  // its own frame; the host outlives every invocation.
  s.on_disk_inputs = [this](PortMap in) { return on_disk_inputs(std::move(in)); };
  s.voice_src = [this](Media voice) { return voice_src(std::move(voice)); };
  s.single = [this](std::string port, fs::path path, std::string key, Kind kind) {
    return single(std::move(port), std::move(path), std::move(key), kind);
  };
  s.cloud = [this](kavro_template::engine::Call call) { return cloud(std::move(call)); };
  return s;
}

asio::awaitable<Result<PortMap>> LocalHost::compose(kavro_template::engine::Call call) {
  // A local of the coroutine, so it lives in the frame until the awaited node has finished with
  // it.
  const compose::Services host_services = services();
  co_return co_await compose::compose_node(host_services, call);
}

asio::awaitable<Result<PortMap>> LocalHost::mg_video(kavro_template::engine::Call call) {
  const compose::Services host_services = services();
  co_return co_await mg::mg_video(host_services, call);
}

// ---- local media nodes ------------------------------------------------------------

asio::awaitable<Result<Media>> LocalHost::video_in(kavro_template::engine::Call call) {
  auto in = call.inputs.find("video");
  if (in == call.inputs.end() || !in->second.media() || in->second.media()->kind != Kind::video)
    co_return fail("没接视频");
  Media copy = *in->second.media();
  auto made = co_await on_disk(std::move(copy));
  if (!made.ok()) co_return made.error();
  auto path = local_path_of(made.value());
  if (!path.ok()) co_return path.error();
  co_return std::move(made).value();
}

// Runs a local media node in four steps: try reuse, bring the input to disk, do the work on a
// blocking thread, then wrap the produced files as media.
asio::awaitable<Result<PortMap>> LocalHost::local_node(kavro_template::engine::Call call) {
  // A reused output needs neither the input nor the render lock.
  if (auto reused = local::reuse(call, flow_)) {
    std::string key = call.key;
    co_return co_await produced(std::move(key), std::move(*reused));
  }
  Result<Media> input = fail("没接素材");
  // The "ffmpeg" node lets media_input choose its input, while the other local nodes need a video
  // on the "video" port.
  if (call.kind == "ffmpeg") {
    auto media = local::media_input(call);
    if (!media.ok()) co_return media.error();
    input = co_await on_disk(std::move(media).value());
  } else {
    input = co_await video_in(call);
  }
  if (!input.ok()) co_return input.error();
  auto path = local_path_of(input.value());
  if (!path.ok()) co_return path.error();
  local::Source source{path.value(), input.value().kind, input.value().secs};
  // Splitting needs a known length above zero; an unknown length or 0 is refused before the render
  // lock is taken.
  if (call.kind == "split_shots" && !(source.secs && *source.secs > 0))
    co_return fail("读不出视频时长");
  // Filled by the blocking task, which may outlive this operation when the
  // engine stops waiting.
  auto made = std::make_shared<std::optional<local::Produced>>();
  Work work = [call, flow = flow_, source, made](
                  const fs::path& ffmpeg,
                  std::shared_ptr<std::atomic<bool>> stop) -> Result<PortMap> {
    *made = TRY(local::perform(call, flow, source, ffmpeg.string(), *stop));
    return PortMap{};
  };
  std::string label(local::label(call.kind));
  auto done = co_await blocking(std::move(label), std::move(work));
  if (!done.ok()) co_return done.error();
  std::string key = call.key;
  // Reading through both the pointer and the optional relies on the check of done above: a
  // successful blocking call means the task has stored a value.
  co_return co_await produced(std::move(key), std::move(**made));
}

// Wraps files as media, for both fresh and reused results. A result that is not a group uses its
// first file and must have one; a group keeps the order of its files.
asio::awaitable<Result<PortMap>> LocalHost::produced(std::string key, local::Produced made) {
  if (!made.group) {
    fs::path file = made.files.at(0);
    co_return co_await single(made.port, std::move(file), std::move(key), made.kind);
  }
  value::Group members;
  for (std::size_t i = 0; i < made.files.size(); ++i) {
    // The index keeps the keys of shots apart: call key "k1" gives "k1.shots.0", "k1.shots.1" and
    // so on.
    std::string media_key = fmt::format("{}.shots.{}", key, i);
    auto item = co_await local_media(std::move(media_key), made.files[i], made.kind);
    if (!item.ok()) co_return item.error();
    members.push_back(std::move(item).value());
  }
  co_return PortMap{{made.port, Item::of_group(std::move(members))}};
}

// ---- generation calls -------------------------------------------------------------

asio::awaitable<bool> LocalHost::nap(std::chrono::milliseconds total) {
  while (total.count() > 0) {
    if (cancelled()) co_return false;
    auto slice = std::min(total, kSlice);
    co_await runtime::sleep(slice);
    total -= slice;
  }
  co_return !cancelled();
}

// Turns one input into the JSON form the service takes. Media is sent as a reference, either an
// asset id or a service file id, so a local file is uploaded first.
asio::awaitable<Result<json::Value>> LocalHost::wire_one(Item item) {
  switch (item.tag()) {
    case Item::Tag::text: co_return json::Value::object({{"kind", "text"}, {"text", *item.text()}});
    case Item::Tag::number:
      co_return json::Value::object({{"kind", "number"}, {"number", *item.number()}});
    case Item::Tag::json: co_return json::Value::object({{"kind", "json"}, {"json", *item.json()}});
    // The caller unpacks a group and sends its members through here one by one, so a group
    // arriving at this point was nested.
    case Item::Tag::group: co_return fail("素材组里不能再套素材组");
    case Item::Tag::media: break;
  }
  const Media& m = *item.media();
  json::Value out = json::Value::object({{"kind", std::string(value::kind_name(m.kind))}});
  if (const auto* asset = std::get_if<value::Asset>(&m.loc)) {
    out["asset"] = json::Value(asset->id);
  } else if (const auto* remote = std::get_if<value::Remote>(&m.loc)) {
    if (remote->file.empty()) co_return fail("素材位置不对");
    out["file"] = json::Value(remote->file);
  } else {
    std::string path = std::get<value::Local>(m.loc).path;
    auto id = co_await upload_tmp(std::move(path));
    if (!id.ok()) co_return id.error();
    out["file"] = json::Value(id.value());
  }
  if (!m.meta.is_null()) out["meta"] = m.meta;
  co_return out;
}

// Gives the service's file id for a local file and sends the bytes only if needed. Digests are
// remembered by path and ids by digest, so two paths with equal content share one upload. The
// digest is not computed again for a known path, so a file must not change while this host uses
// it.
asio::awaitable<Result<std::string>> LocalHost::upload_tmp(std::string path) {
  auto sized = check_size(path);
  if (!sized.ok()) co_return sized.error();
  std::optional<std::string> digest;
  {
    // The memo mutex is held only for short map accesses and never across an await; a suspended
    // coroutine holding it could block other threads or be resumed on one that does not own it.
    std::lock_guard lock(memo_mutex_);
    if (auto it = digests_.find(path); it != digests_.end()) digest = it->second;
  }
  if (!digest) {
    auto hash = [path] { return inputs::sha256_file(path); };
    std::optional<Result<std::string>> computed;
    std::string failure;
    try {
      computed.emplace(co_await runtime::spawn_blocking(std::move(hash)));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!computed) co_return fail(fmt::format("读取文件失败：{}", failure));
    if (!computed->ok()) co_return computed->error();
    digest = computed->value();
    std::lock_guard lock(memo_mutex_);
    digests_.insert_or_assign(path, *digest);
  }
  // One upload per content: a call that meets a digest being uploaded waits
  // for that upload and then finds its id in the memo.
  std::shared_ptr<runtime::Semaphore> gate;
  {
    std::lock_guard lock(memo_mutex_);
    // The first caller for a digest creates the semaphore and later ones share it. The shared
    // pointer is copied out so that waiting happens after the mutex is released.
    auto& slot = uploading_[*digest];
    if (!slot) slot = std::make_shared<runtime::Semaphore>(1);
    gate = slot;
  }
  auto held = co_await gate->acquire();
  {
    // Must come after the gate: an upload that was running when this call arrived has stored its
    // id by now. If that upload failed there is no entry, and this call makes its own attempt.
    std::lock_guard lock(memo_mutex_);
    if (auto it = uploads_.find(*digest); it != uploads_.end()) co_return it->second;
  }
  std::string address =
      "/api/template-files?name=" + http::q(file_name_of(path)) + "&sha256=" + http::q(*digest);
  // Asks first with the name and digest alone, which saves sending content the service already
  // has. Only a 404 leads to a second request with the file as its body.
  http::Body none{http::Body::None{}};
  auto answer = co_await api("PUT", address, none);
  if (answer.ok() && answer.value().status == 404) {
    http::Body file{http::Body::File{path, content_type(path)}};
    answer = co_await api("PUT", address, file);
  }
  if (!answer.ok()) co_return answer.error();
  const auto& a = answer.value();
  if (is_2xx(a.status)) {
    const json::Value* file = member(a.body, "file");
    std::string id = file ? string_member(*file, "id") : std::string();
    if (id.empty()) co_return fail("上传素材失败：没有返回文件");
    std::lock_guard lock(memo_mutex_);
    uploads_.insert_or_assign(*digest, id);
    co_return id;
  }
  const json::Value* error = member(a.body, "error");
  if (a.status == 413 && !(error && error->is_string()))
    co_return fail(
        fmt::format("{}失败：文件太大，单个文件不能超过 {} MB", "上传素材", kMaxUpload / kMiB));
  co_return fail(service::error_text(a.status, a.body, "上传素材"));
}

// Turns one output of a finished call into an item, downloading media into the call folder. An
// empty optional means the output is skipped, for an unknown kind or a number that is not numeric,
// while a failure ends the whole call.
asio::awaitable<Result<std::optional<Item>>> LocalHost::take_output(json::Value v, fs::path folder,
                                                                    std::string key,
                                                                    std::string file) {
  std::string kind = string_member(v, "kind");
  if (kind == "text") co_return std::optional<Item>(Item::of_text(string_member(v, "text")));
  if (kind == "json") {
    const json::Value* j = member(v, "json");
    co_return std::optional<Item>(Item::of_json(j ? *j : json::Value()));
  }
  if (kind == "number") {
    const json::Value* n = member(v, "number");
    if (!n || !n->is_number()) co_return std::optional<Item>();
    co_return std::optional<Item>(Item::of_number(*n->as_f64()));
  }
  if (kind == "group") {
    value::Group kept;
    const json::Value* items = member(v, "items");
    if (const auto* list = items ? items->as_array() : nullptr) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        json::Value element = (*list)[i];
        // Extends both names by the position, so members do not overwrite each other: key
        // "k1.images" and file "images" become "k1.images.0" and "images.0", and a PNG is stored
        // as "images.0.png".
        std::string element_key = fmt::format("{}.{}", key, i);
        std::string element_file = fmt::format("{}.{}", file, i);
        auto taken = co_await take_output(std::move(element), folder, element_key, element_file);
        if (!taken.ok()) co_return taken.error();
        // Skipped members leave no gap in the group, so a later member's position there can be
        // lower than the index in its key.
        if (taken.value()) kept.push_back(std::move(*taken.value()));
      }
    }
    co_return std::optional<Item>(Item::of_group(std::move(kept)));
  }
  auto media = media_kind(kind);
  if (!media) co_return std::optional<Item>();
  // Library assets are not downloaded here; on_disk fetches them if a later node needs the file.
  if (auto asset = asset_output(*media, v)) co_return std::optional<Item>(Item::of_media(*asset));
  std::string url = string_member(v, "url");
  if (url.empty()) co_return fail("产出没有下载地址");
  fs::path target = folder / (file + "." + output_ext(string_member(v, "mime"), url, *media));
  auto got = co_await http::download(url, target, root_);
  if (!got.ok()) co_return got.error();
  Media m;
  m.kind = *media;
  m.loc = value::Local{kavro_base::text::to_valid_utf8(target.string())};
  m.key = key;
  fill_facts(m, v);
  // Only video and audio without a stated length are probed. An image is returned with whatever
  // size the service gave.
  if (!member(v, "secs") && (*media == Kind::video || *media == Kind::audio)) {
    auto filled = co_await probed(std::move(m));
    if (!filled.ok()) co_return filled.error();
    co_return std::optional<Item>(Item::of_media(std::move(filled).value()));
  }
  co_return std::optional<Item>(Item::of_media(std::move(m)));
}

// Polls until the call is done, failed, gone or stopped. A finished record is returned as the body
// of an answer with status 200, from which the caller reads the outputs.
asio::awaitable<Result<service::Answer>> LocalHost::wait_call(json::Value call, std::string path) {
  int failures = 0;
  for (;;) {
    std::string status = string_member(call, "status");
    if (status == "failed") {
      std::string error = string_member(call, "error");
      co_return fail(error.empty() ? std::string("生成失败") : error);
    }
    if (status == "done") co_return service::Answer{200, std::move(call)};
    // The pause is read again in each round, so a changed value applies from the next one. The
    // default of three seconds is slept as six slices.
    bool slept = co_await nap(poll_pause.load());
    if (!slept) {
      std::string id = string_member(call, "id");
      // The service would otherwise go on generating after the run has stopped, so the cancel is
      // sent and awaited before this returns.
      co_await cancel_call(ctl_, id);
      co_return fail("已停止");
    }
    http::Body none{http::Body::None{}};
    auto answer = co_await api("GET", path, none);
    if (!answer.ok()) {
      ++failures;
      logger::warn(kTarget, "poll call failed: " + answer.error().chain());
    } else if (answer.value().status == 404) {
      co_return fail(service::error_text(404, answer.value().body, "查询生成"));
    } else if (!is_2xx(answer.value().status)) {
      ++failures;
      logger::warn(kTarget,
                   "poll call failed: " +
                       service::error_text(answer.value().status, answer.value().body, "查询生成"));
    } else {
      failures = 0;
      const json::Value* next = member(answer.value().body, "call");
      // Keeps the id for a cancel even when an answer carries no record.
      json::Value record = next ? *next : json::Value();
      // The replacement has no status, so the next round treats the call as still running and
      // polls again.
      if (!record.is_object()) record = json::Value::object({{"id", string_member(call, "id")}});
      call = std::move(record);
    }
    if (failures >= kPollFailures) co_return fail("查询生成结果失败，网络不通");
  }
}

// Runs a node on the service: reuse a cached result if allowed, send the inputs, submit, wait,
// download the outputs and record them in the call folder.
asio::awaitable<Result<PortMap>> LocalHost::cloud(kavro_template::engine::Call call) {
  fs::path folder = cache::call_dir(flow_, call.key);
  if (auto cached = cache::load_call(folder)) {
    bool library = false;
    for (const auto& [port, item] : *cached) library = library || refers_to_library(item);
    if (!library) {
      jobs::touch(folder / "meta.json");
      co_return std::move(*cached);
    }
  }
  // The outputs are downloaded into the call folder and recorded there: a
  // call folder reached through a link could lie anywhere, so such a call is
  // refused before it is submitted.
  if (!cache::no_link_to(flow_, folder)) co_return cache::link_in_the_way().release_error();
  json::Value wired = json::Value::object();
  for (const auto& [port, item] : call.inputs) {
    if (const auto* g = item.group()) {
      json::Value members = json::Value::array();
      for (const auto& member_item : *g) {
        auto one = co_await wire_one(member_item);
        if (!one.ok()) co_return one.error();
        members.push_back(std::move(one).value());
      }
      wired[port] = json::Value::object({{"kind", "group"}, {"items", std::move(members)}});
    } else {
      auto one = co_await wire_one(item);
      if (!one.ok()) co_return one.error();
      wired[port] = std::move(one).value();
    }
  }
  // Uploads of the inputs can take long, so the stop flag is read once more before the request
  // that starts the generation.
  if (cancelled()) co_return fail("已停止");
  json::Value body = json::Value::object({{"run_id", ctl_->run_id},
                                          {"node", call.node},
                                          {"kind", call.kind},
                                          {"key", call.key},
                                          {"params", call.params},
                                          {"inputs", std::move(wired)}});
  http::Body create{http::Body::Json{std::move(body)}};
  auto answer = co_await api("POST", "/api/template-calls", create);
  if (!answer.ok()) co_return answer.error();
  if (!is_2xx(answer.value().status))
    co_return fail(service::error_text(answer.value().status, answer.value().body, "提交生成"));
  const json::Value* record = member(answer.value().body, "call");
  std::string id = record ? string_member(*record, "id") : std::string();
  if (id.empty()) co_return fail("提交生成失败：没有返回调用");
  // The id comes from the service and is about to be used in request paths and in the set of
  // running calls, so its form is checked first.
  if (!service::usable_id(id)) co_return fail("提交生成失败：调用编号不对：" + id);
  {
    std::lock_guard lock(ctl_->calls_mutex);
    // The shared set holds the id just while the call is being waited for; it is taken out again
    // whether the wait succeeded or failed.
    ctl_->calls.insert(id);
  }
  // Copied because record points into the answer, while wait_call takes over its own record and
  // replaces it from poll to poll.
  json::Value first = *record;
  std::string poll_path = "/api/template-calls/" + http::q(id);
  auto ended = co_await wait_call(std::move(first), poll_path);
  {
    std::lock_guard lock(ctl_->calls_mutex);
    ctl_->calls.erase(id);
  }
  if (!ended.ok()) co_return ended.error();
  PortMap outputs;
  const json::Value* out = member(ended.value().body, "outputs");
  if (const auto* object = out ? out->as_object() : nullptr) {
    for (const auto& [port, v] : *object) {
      // The port becomes a file name only in the cache's safe form, so a
      // name from the service never leaves the call folder.
      std::string media_key = call.key + "." + port;
      std::string file = cache::safe(port);
      auto taken = co_await take_output(v, folder, media_key, file);
      if (!taken.ok()) co_return taken.error();
      if (taken.value()) outputs.emplace(port, std::move(*taken.value()));
    }
  }
  // Outputs of unknown kinds were skipped above, so a call that finished can still leave nothing
  // usable. This is reported as a failure and is not cached.
  if (outputs.empty()) co_return fail("没有产出");
  auto saved = cache::save_call(folder, outputs);
  if (!saved.ok()) {
    // A link that came into the way since the outputs were downloaded may
    // have taken them out of the cache: their paths are not handed on.
    if (!cache::no_link_to(flow_, folder)) co_return saved.release_error();
    // Without a link in the way the downloaded files are still good for this run, so a failed
    // record costs only the later reuse.
    logger::warn(kTarget, "save call cache failed: " + saved.error().chain());
  }
  co_return outputs;
}

// ---- end node ---------------------------------------------------------------------

asio::awaitable<Result<PortMap>> LocalHost::end(kavro_template::engine::Call call) {
  auto items = call.inputs.find("items");
  if (items == call.inputs.end()) co_return fail("没接成品");
  const Item& item = items->second;
  const json::Value* folder_v = member(call.params, "folder");
  // A missing folder, or one that is not a string, counts as empty and is then left out of the
  // request.
  std::string folder(folder_v && folder_v->as_string() ? trim(*folder_v->as_string()) : "");
  auto wired = work::Wired::of(call);

  std::string asset_id;
  // An asset may arrive as JSON with an "asset" member or as media located in the library. Blank
  // ids are trimmed to empty and do not take the short way below.
  if (const json::Value* j = item.json()) {
    asset_id = trim(string_member(*j, "asset"));
  } else if (const Media* m = item.media()) {
    if (const auto* a = std::get_if<value::Asset>(&m->loc)) asset_id = trim(a->id);
  }
  std::string existing_path = "/api/template-runs/" + http::q(ctl_->run_id) + "/outputs/existing";
  if (!asset_id.empty()) {
    http::Body record{http::Body::Json{existing_body(call.node, asset_id, folder, wired)}};
    auto answer = co_await api("POST", existing_path, record);
    if (!answer.ok()) co_return answer.error();
    co_return asset_of(answer.value().status, answer.value().body);
  }
  const Media* m = item.media();
  // Plain text, numbers, groups and JSON without an asset id end here, since only media has a file
  // to upload.
  if (!m) co_return fail("这种成品存不进素材库：要存文字请用「写文案」的文案");

  // The title and text from the media's meta are the starting values, and the wired inputs are
  // applied to them. An empty title is then replaced, so the upload does not go out without one.
  auto [title, text] = wired.apply(string_member(m->meta, "title"), string_member(m->meta, "text"));
  if (title.empty()) title = work::fallback_title(call);
  auto path = local_path_of(*m);
  if (!path.ok()) co_return path.error();
  auto sized = check_size(path.value());
  if (!sized.ok()) co_return sized.error();
  fs::path file(path.value());
  std::string ext = file.extension().string();
  // The extension includes its dot, so a size of 1 means a bare trailing dot and is dropped. Title
  // "Intro" with "out.mp4" gives "Intro.mp4", with "out." just "Intro".
  std::string name = ext.size() > 1 ? title + kavro_base::text::to_valid_utf8(ext) : title;
  std::string address =
      "/api/template-runs/" + http::q(ctl_->run_id) + "/outputs?key=" + http::q(call.node);
  // The values are collected as pointers to avoid copies, which is fine because the strings
  // outlive the loop. Empty ones are left out of the address.
  for (const auto& [k, v] : {std::pair<std::string_view, const std::string*>{"title", &title},
                             {"text", &text},
                             {"folder", &folder},
                             {"name", &name}})
    if (!v->empty()) address += fmt::format("&{}={}", k, http::q(*v));
  http::Body upload{http::Body::File{file, content_type(file)}};
  auto answer = co_await api("PUT", address, upload);
  if (!answer.ok()) co_return answer.error();
  auto outputs = asset_of(answer.value().status, answer.value().body);
  if (!outputs.ok()) co_return outputs.error();
  const json::Value* content = member(m->meta, "content");
  if (content && content->as_string() && !trim(*content->as_string()).empty()) {
    // The description is set in a second request because it needs the asset id from the upload. If
    // that request fails the node fails too, although the file has been stored by then.
    std::string asset = *outputs.value().at("asset").text();
    std::string patch_path = "/api/assets/" + http::q(asset);
    http::Body patch{http::Body::Json{json::Value::object({{"content", *content->as_string()}})}};
    auto patched = co_await api("PATCH", patch_path, patch);
    if (!patched.ok()) co_return patched.error();
    if (!is_2xx(patched.value().status))
      co_return fail(
          service::error_text(patched.value().status, patched.value().body, "记内容说明"));
  }
  co_return outputs;
}

}  // namespace kavro_desktop::template_::host
