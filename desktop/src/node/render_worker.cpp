// The render node: its state, the session hand-over, the claim loop, job runs, the films cache.
#include "kavro_desktop/node/render_worker.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "kavro_base/text.h"
#include "kavro_desktop/node/presence.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/shell/logger.h"
#include "kavro_desktop/shell/power.h"
#include "kavro_render/fetch.h"

namespace kavro_desktop::render_worker {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace text = kavro_base::text;
using kavro_base::fail;
using kavro_base::Result;
// The service session and the local work shared with the template runtime.
using jobs::ListedFile;
using jobs::render_lock;
using jobs::resolve_env;
using jobs::walk_files;
using service::accepted_session;
using service::api;
using service::client;
using service::device_id;
using service::encode_id;
using service::refuse_current_session;
using service::error_text;
using service::lacks_session;
using service::session;
using service::set_session;
using service::truncate;
using service::usable_id;

namespace {

// The JSON shape of `RenderState`. The ids are JSON values so that an empty one can be written as
// null.
struct Wire {
  bool active = false;
  json::Value job_id;  // a string, or null when empty
  json::Value film_id;
  std::string title;
  double progress = 0;
  std::string stage;
};

constexpr auto wire_record = json::record<Wire>(
    "struct RenderState", json::required("active", &Wire::active),
    json::required("job_id", &Wire::job_id), json::required("film_id", &Wire::film_id),
    json::required("title", &Wire::title), json::required("progress", &Wire::progress),
    json::required("stage", &Wire::stage));

// Converts through the shortest decimal text that gives the same float back. A plain cast of
// 0.425f would show up in JSON as 0.42500001192..., while this yields 0.425.
double widen(float value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

// Guards the state and the two flags below.
std::mutex g_mutex;
RenderState g_state;
bool g_cancel = false;         // the running job's cancel flag
bool g_cancel_logged = false;  // its warning was written

}  // namespace

std::shared_ptr<std::atomic<bool>> job_cancel_flag();

// An id that is null, or not a string, is read as empty, which `json_write` turns back into null.
kavro_base::Result<RenderState> json_read(json::Input in, json::Tag<RenderState>) {
  auto wire = TRY(wire_record.read(in));
  return RenderState{wire.active,
                     wire.job_id.is_string() ? *wire.job_id.as_string() : std::string(),
                     wire.film_id.is_string() ? *wire.film_id.as_string() : std::string(),
                     std::move(wire.title),
                     static_cast<float>(wire.progress),
                     std::move(wire.stage)};
}

void json_write(json::Writer& out, const RenderState& s) {
  auto nullable = [](const std::string& v) { return v.empty() ? json::Value() : json::Value(v); };
  wire_record.write(out, Wire{s.active, nullable(s.job_id), nullable(s.film_id), s.title,
                              widen(s.progress), s.stage});
}

RenderState state() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

bool is_rendering() {
  std::lock_guard lock(g_mutex);
  return g_state.active;
}

void cancel_local(std::string_view reason) {
  // Fetched before `g_mutex` is taken, so the job mutex inside `job_cancel_flag` is not locked
  // under it.
  auto flag = job_cancel_flag();
  bool first;
  {
    std::lock_guard lock(g_mutex);
    // A job holds its flag from its claim on; a published state alone
    // (without a job of this process) is cancelled through `g_cancel`.
    if (!flag && !g_state.active) return;
    g_cancel = true;
    // Repeated cancels of one job give a single warning; `publish` resets this for the next job.
    first = !g_cancel_logged;
    g_cancel_logged = true;
  }
  // A job that the service cancelled already is not logged again.
  if (flag && flag->exchange(true)) first = false;
  if (first) logger::warn("render", "render cancelled locally: " + std::string(reason));
}

void publish(RenderState next) {
  {
    std::lock_guard lock(g_mutex);
    // A new job starts with its flag lowered; the end of a job lowers it too.
    if (!next.active || next.job_id != g_state.job_id) {
      // Progress updates carry the same job id and stay active, so they pass by here and leave a
      // pending cancel raised.
      g_cancel = false;
      g_cancel_logged = false;
    }
    g_state = next;
  }
  // Called after the lock is released, since a display that asks for `state` would otherwise lock
  // `g_mutex` twice.
  if (const auto& show = display().state) show(next);
  json::Writer out;
  json_write(out, next);
  platform::emit("render://state", out.take());
}

Display& display() {
  static Display d;
  return d;
}

// Tells whether a local cancel is pending. A cancel sent by the service raises the job's own flag
// and does not show here.
bool cancel_requested() {
  std::lock_guard lock(g_mutex);
  return g_cancel;
}

// ---- session ----------------------------------------------------------------

std::atomic<bool> STARTED{false};

namespace {

// Runs on each sign-in or poke with a session. The exchange starts the claim loop once; later
// calls only wake it, wake the templates and ask for the presence heartbeat.
void hand_over() {
  Steps& s = steps();
  if (!STARTED.exchange(true)) s.start_render_loop();
  s.poke_render_loop();
  s.poke_templates();
  s.start_presence();
}

void sign_out() {
  Steps& s = steps();
  s.cancel_render("退出登录");
  s.stop_templates("退出登录");
}

}  // namespace

// Left undeleted, as the claim loop may still wait on it while the process exits.
runtime::Notify& poke_notify() {
  static runtime::Notify* notify = new runtime::Notify();
  return *notify;
}

// Hands out a changeable reference, and `hand_over` and `sign_out` reach the other parts only
// through it, so replacing an entry redirects both.
Steps& steps() {
  static Steps s{
      [] { runtime::spawn(ensure_started()); },
      [] { poke_notify().notify_one(); },
      [] { jobs::poke_templates(); },
      [] { presence::start(); },
      [](std::string_view reason) { cancel_local(reason); },
      // Nothing waits for the runs to stop: the handle is dropped at once.
      [](std::string_view reason) { (void)jobs::stop_templates(reason); },
  };
  return s;
}

// The result of `set_session` picks the way: true starts or wakes the work, false cancels the
// running render and stops the templates.
void render_session(std::optional<std::string> api_base, std::optional<std::string> token) {
  if (set_session(std::move(api_base), std::move(token)))
    hand_over();
  else
    sign_out();
}

void render_poke(std::optional<std::string> api_base, std::optional<std::string> token) {
  // A poke without both values keeps the stored session as it is.
  if (api_base && token) (void)set_session(std::move(api_base), std::move(token));
  // Unlike `render_session`, a poke without a session does nothing and cancels no work.
  if (session()) hand_over();
}

void install_commands() {
  using Out = Result<json::Value>;
  dispatch::implement("render_session",
                      dispatch::MainHandler([](const dispatch::Call& call) -> Out {
                        render_session(call.string_arg("apiBase"), call.string_arg("token"));
                        return json::Value();
                      }));
  dispatch::implement("render_poke", dispatch::MainHandler([](const dispatch::Call& call) -> Out {
                        render_poke(call.string_arg("apiBase"), call.string_arg("token"));
                        return json::Value();
                      }));
  dispatch::implement("render_status", dispatch::MainHandler([](const dispatch::Call&) -> Out {
                        json::Writer out;
                        json_write(out, state());
                        return json::parse_in_order(out.take());
                      }));
  dispatch::implement("template_device_id", dispatch::MainHandler([](const dispatch::Call&) -> Out {
                        return json::Value(device_id());
                      }));
}

// ---- render jobs --------------------------------------------------------------

namespace fs = std::filesystem;
namespace spec = kavro_render::spec;
using namespace std::chrono_literals;

// Read before each sleep of the heartbeat loop, so a change applies from the next round.
std::atomic<std::chrono::milliseconds> heartbeat_interval{std::chrono::milliseconds(10'000)};

namespace {

// The longest pause between two claims when no poke arrives.
constexpr auto kClaimWait = std::chrono::seconds(30);
constexpr auto kUploadLimit = std::chrono::seconds(1800);

// Guards the cancel flag and the encoder list. It is separate from `g_mutex`, and no code here
// holds both at once.
std::mutex g_job_mutex;
std::shared_ptr<std::atomic<bool>> g_cancel_flag;  // the running job's
std::optional<std::vector<std::string>> g_encoders;
// This flag and the next limit their warnings to one per process; the claim loop could otherwise
// repeat them at every round.
std::atomic<bool> g_warned_env{false};
std::atomic<bool> g_warned_claim{false};

std::string lower(std::string_view in) {
  std::string out(in);
  // The cast to unsigned char matters for non-ASCII bytes, as `std::tolower` is undefined for
  // negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string failure_text(const kavro_base::Error& error) {
  return error.chain();
}

// The host of an http(s) address, without brackets or port; nothing for
// other schemes.
std::optional<std::string> http_host(std::string_view url) {
  const std::string scheme = lower(url.substr(0, 8));
  std::size_t start;
  if (scheme.starts_with("http://"))
    start = 7;
  else if (scheme.starts_with("https://"))
    start = 8;
  else
    return std::nullopt;
  std::string_view rest = url.substr(start);
  // Cut before the search for '@', so that one in a path or query is not taken for the end of the
  // user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return lower(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

constexpr std::string_view kLinkLocal = "合成任务不能使用链路本地地址：";

// The pointers lead into `s` and hold only while it lives unchanged.
std::vector<const std::string*> input_addresses(const spec::RenderSpec& s) {
  std::vector<const std::string*> out;
  for (const auto& c : s.clips) {
    out.push_back(&c.url);
    for (const auto& [name, a] : c.assets) out.push_back(&a.url);
  }
  for (const auto& v : s.voice) out.push_back(&v.url);
  if (s.bgm) out.push_back(&s.bgm->url);
  return out;
}

}  // namespace

// Returns a shared copy, so a caller can still raise the flag after the job has dropped its own.
std::shared_ptr<std::atomic<bool>> job_cancel_flag() {
  std::lock_guard lock(g_job_mutex);
  return g_cancel_flag;
}

// Checks the outer shape of a claim and leaves the spec unread for `execute`. `film_id` and
// `title` may be absent or null, but any other type than a string is refused.
kavro_base::Result<Claim> read_claim(const json::Value& body) {
  if (!body.is_object()) return fail("the claim is not an object");
  Claim claim;
  const auto* id = body["id"].as_string();
  if (!id) return fail(body["id"].is_null() ? "missing field `id`" : "`id` is not a string");
  // The id becomes a segment of the request paths built by `path_of`.
  if (!usable_id(*id)) return fail("`id` is empty or a dot segment: \"" + *id + "\"");
  claim.id = *id;
  const auto& film = body["film_id"];
  if (const auto* f = film.as_string())
    claim.film_id = *f;
  else if (!film.is_null())
    return fail("`film_id` is not a string");
  const auto& title = body["title"];
  if (const auto* t = title.as_string())
    claim.title = *t;
  else if (!title.is_null())
    return fail("`title` is not a string");
  const auto* members = body.as_object();
  bool has_spec = false;
  // Looks at the member names because an explicit null spec passes here; only an absent one is
  // refused.
  for (const auto& member : *members)
    if (member.name == "spec") has_spec = true;
  if (!has_spec) return fail("missing field `spec`");
  claim.spec = body["spec"];
  return claim;
}

json::Value Failure::body(std::string_view device) const {
  // Only the report to the service is shortened; `run_job` logs the whole message.
  return json::Value::object({{"device_id", device}, {"error", truncate(message, 500)}});
}

// ---- progress ------------------------------------------------------------------

Progress::Progress(std::function<void(RenderState)> publisher)
    : published_at_(std::chrono::steady_clock::now()), publisher_(std::move(publisher)) {}

// Maps the fraction of one phase onto the whole job: download covers 0 to 0.15, render 0.15 to
// 0.95 and upload the rest. Half of the render phase gives 0.15 + 0.5 * 0.80 = 0.55.
void Progress::report(Phase phase, std::string_view stage, float fraction) {
  // NaN and both infinities count as 0 and not as finished.
  if (!std::isfinite(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  float start = 0, width = 0.15f;
  if (phase == Phase::render) start = 0.15f, width = 0.80f;
  if (phase == Phase::upload) start = 0.95f, width = 0.05f;
  const float overall = start + fraction * width;
  const std::string trimmed(text::trim(stage));
  {
    // Stored even when nothing is published below, so the next heartbeat sends the newest value.
    std::lock_guard lock(latest_mutex_);
    overall_ = overall;
    stage_ = trimmed;
  }
  {
    std::lock_guard lock(published_mutex_);
    auto now = std::chrono::steady_clock::now();
    // Publishes on a new stage, on a move of at least 0.01, or when a second has passed; other
    // reports would only flood the window with events.
    bool publish_now = trimmed != published_stage_ ||
                       std::fabs(overall - published_overall_) >= 0.01f ||
                       now - published_at_ >= std::chrono::seconds(1);
    if (!publish_now) return;
    published_stage_ = trimmed;
    published_overall_ = overall;
    published_at_ = now;
  }
  // Starts from the current state to keep the job's ids and title. The publisher runs with neither
  // lock held.
  RenderState next = state();
  next.progress = overall;
  next.stage = trimmed;
  publisher_(std::move(next));
}

std::pair<float, std::string> Progress::latest() const {
  // One lock for both values, so that the stage belongs to the fraction sent with it.
  std::lock_guard lock(latest_mutex_);
  return {overall_, stage_};
}

// ---- execution ------------------------------------------------------------------

std::optional<std::string> refusal(const spec::RenderSpec& s) {
  // Link-local hosts serve cloud metadata: neither an input nor the upload
  // may name one, in whatever spelling (the transfers check again for names
  // that resolve to one and for redirects).
  if (s.output && s.output->put_url) {
    const std::string& put_url = *s.output->put_url;
    if (!http_host(put_url)) return "成片上传地址必须是 http(s) 地址";
    if (kavro_render::fetch::link_local_address(put_url)) return std::string(kLinkLocal) + put_url;
  }
  for (const std::string* address : input_addresses(s)) {
    if (!http_host(*address)) return "合成任务不能使用本机文件：" + *address;
    if (kavro_render::fetch::link_local_address(*address))
      return std::string(kLinkLocal) + *address;
  }
  return std::nullopt;
}

// Takes its arguments by value, as the coroutine needs them after it has been suspended.
asio::awaitable<Result<void>> upload(fs::path film, std::string url, std::string content_type) {
  auto size_of = [film] {
    std::error_code ec;
    auto size = fs::file_size(film, ec);
    return ec ? Result<std::uint64_t>(fail(ec.message())) : Result<std::uint64_t>(size);
  };
  // The size itself is not used: the call finds out, off the calling thread, whether the file is
  // there, so a missing film gets its own message.
  auto size = co_await runtime::spawn_blocking(std::move(size_of));
  if (!size.ok()) co_return fail("找不到成片文件：" + size.error().chain());
  {
    std::ifstream probe(film, std::ios::binary);
    if (!probe) co_return fail("打不开成片文件：" + std::string(std::strerror(errno)));
  }
  http::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", std::move(content_type));
  request.file = film;
  request.timeout = kUploadLimit;
  request.refuse_link_local = std::string(kLinkLocal);
  auto answered = co_await client().send(std::move(request));
  if (!answered.ok()) co_return fail("上传成片失败：" + answered.error().chain());
  const int status = answered.value().head.status;
  // A redirect status that comes back as the answer counts as a failure too.
  if (status < 200 || status > 299)
    co_return fail("上传成片失败（" + std::to_string(status) + "）");
  co_return Result<void>();
}

// Takes a claim from its raw spec to the uploaded film: checks, download, drawing, upload, then
// pruning. Each failure returns a message that `run_job` logs or reports. The caller keeps `claim`
// and `env` alive until this ends.
asio::awaitable<Result<kavro_render::Outcome>> execute(const Claim& claim,
                                                       const kavro_render::Env& env,
                                                       std::shared_ptr<std::atomic<bool>> cancel,
                                                       std::shared_ptr<Progress> progress) {
  auto read = spec::RenderSpec::from_json(claim.spec);
  if (!read.ok()) co_return fail("合成参数不对：" + read.error().chain());
  // Shared, because both blocking tasks below use the same spec and the second must see what the
  // first left in it.
  auto job = std::make_shared<spec::RenderSpec>(std::move(read).value());
  if (!job->output || !job->output->put_url || job->output->put_url->empty())
    co_return fail("缺少成片上传地址");
  // Copied before the tasks get hold of the spec, so the upload uses the very address that was
  // checked.
  const std::string put_url = *job->output->put_url;
  std::string content_type = job->output->content_type.value_or("");
  if (content_type.empty()) content_type = "video/mp4";
  if (auto refused = refusal(*job)) co_return fail(*refused);

  progress->report(Phase::download, "下载素材", 0);
  // Neither blocking task may throw past here: an exception would end the
  // claim loop for the rest of the process.
  auto fetch = [job, films = env.films, cancel, progress]() -> Result<void> {
    auto report = [progress](std::string_view stage, float f) {
      progress->report(Phase::download, stage.empty() ? "下载素材" : stage, f);
    };
    try {
      return kavro_render::fetch::fetch_inputs(*job, films, report, cancel.get());
    } catch (const std::exception& e) {
      return fail(std::string("下载素材异常：") + e.what());
    } catch (...) {
      return fail("下载素材异常：unknown error");
    }
  };
  auto fetched = co_await runtime::spawn_blocking(std::move(fetch));
  if (!fetched.ok()) co_return fail(failure_text(fetched.error()));
  // A fetch can succeed although a cancel came in meanwhile; the drawing must not start then.
  if (cancel->load()) co_return fail("已取消");

  // Searched after the fetch: strings in the spec that name files inside the films folder are this
  // job's inputs, and the pruning at the end spares them.
  auto keep = cached_files(job->to_json(), env.films);
  for (const auto& path : keep) jobs::touch(path);

  auto draw = [job, env, cancel, progress]() -> Result<kavro_render::Outcome> {
    auto report = [progress](std::string_view stage, float f) {
      progress->report(Phase::render, stage.empty() ? "合成" : stage, f);
    };
    try {
      return kavro_render::render(*job, env, *cancel, report);
    } catch (const std::exception& e) {
      return fail(std::string("合成线程异常：") + e.what());
    } catch (...) {
      return fail("合成线程异常：unknown error");
    }
  };
  auto rendered = co_await runtime::spawn_blocking(std::move(draw));
  if (!rendered.ok()) co_return fail(failure_text(rendered.error()));
  kavro_render::Outcome outcome = std::move(rendered).value();
  std::error_code ec;
  // The last look at the flag. The film is complete by now and has to be deleted here, as the
  // removal below is not reached.
  if (cancel->load()) {
    fs::remove(outcome.path, ec);
    co_return fail("已取消");
  }
  progress->report(Phase::upload, "上传成片", 0);
  auto sending = upload(outcome.path, put_url, content_type);
  auto sent = co_await std::move(sending);
  // Removed before the result is looked at, so a failed upload leaves no film behind either.
  fs::remove(outcome.path, ec);
  if (!sent.ok()) co_return fail(failure_text(sent.error()));
  progress->report(Phase::upload, "上传成片", 1);
  auto pruning = prune_now(env.films, std::move(keep));
  co_await std::move(pruning);
  co_return outcome;
}

// ---- claim loop ------------------------------------------------------------------

namespace {

std::string path_of(std::string_view id, std::string_view what) {
  return "/api/render/" + encode_id(id) + "/" + std::string(what);
}

// Has no end of its own; `run_job` wraps it in `until_stopped`. It sleeps first, so a job shorter
// than one interval sends no heartbeat, and failed ones are logged without stopping the job.
asio::awaitable<void> heartbeat_loop(std::string id, std::shared_ptr<Progress> progress,
                                     std::shared_ptr<std::atomic<bool>> cancel) {
  while (true) {
    co_await runtime::sleep(heartbeat_interval.load());
    auto [overall, stage] = progress->latest();
    json::Value body = json::Value::object(
        {{"device_id", device_id()}, {"progress", widen(overall)}, {"stage", stage}});
    auto answer = co_await api(path_of(id, "heartbeat"), std::move(body));
    if (!answer.ok()) {
      logger::warn("render", "heartbeat failed: " + answer.error().chain());
    } else if (answer.value().status == 200) {
      const auto& body_in = answer.value().body;
      // Only a literal true cancels; a missing or differently typed member leaves the job running.
      if (body_in.is_object() && body_in["cancel"].as_bool() == std::optional<bool>(true)) {
        // The exchange logs the cancel once, and `cancel_local` finds the flag raised and stays
        // silent.
        if (!cancel->exchange(true))
          logger::info("render", "job " + logger::safe_field(id) + " cancelled by server");
      }
    } else {
      logger::warn("render", "heartbeat failed (" + std::to_string(answer.value().status) + ")");
    }
  }
}

// Starts both coroutines as one group. When the first ends, Asio cancels the other, and the wait
// returns only after both are finished. Their results, exceptions included, are dropped.
asio::awaitable<void> race_stop(asio::awaitable<void> task, std::shared_ptr<runtime::Notify> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto stopped = stop->notified();
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(task), runtime::deferred),
      asio::co_spawn(ex, std::move(stopped), runtime::deferred));
  (void)co_await std::move(group).async_wait(asio::experimental::wait_for_one(),
                                             asio::use_awaitable);
}

// Runs `task` until it ends or `stop` is notified. A stop cancels the task
// through Asio's cancellation: its sleep or its request in flight ends at
// once (the request's transfer is dropped), and this returns when it has.
// The race runs on a strand of its own, as cancellation slots are not
// thread-safe.
asio::awaitable<void> until_stopped(asio::awaitable<void> task,
                                    std::shared_ptr<runtime::Notify> stop) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_stop(std::move(task), std::move(stop));
  co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

// Probes once and keeps the list for the life of the process. The mutex is released before the
// probe is awaited, since a lock must not be held across a suspension.
asio::awaitable<std::vector<std::string>> encoders(const kavro_render::Env& env) {
  {
    std::lock_guard lock(g_job_mutex);
    if (g_encoders) co_return *g_encoders;
  }
  auto probe = [ffmpeg = env.ffmpeg.string()] {
    // A probe that throws counts as an empty list, which is kept like any other.
    try {
      return kavro_render::probe_encoders(ffmpeg);
    } catch (...) {
      return std::vector<std::string>();
    }
  };
  auto list = co_await runtime::spawn_blocking(std::move(probe));
  std::string joined;
  for (const auto& name : list) joined += (joined.empty() ? "" : ",") + name;
  logger::info("render", "encoders: " + joined);
  std::lock_guard lock(g_job_mutex);
  g_encoders = list;
  co_return list;
}

// Runs one claimed job from its first published state to the report of its result. The order at
// the end matters: the heartbeat stops, the result is reported, then the flag is dropped and the
// state cleared.
asio::awaitable<void> run_job(Claim claim, const kavro_render::Env& env) {
  logger::info("render", "job " + logger::safe_field(claim.id) + " claimed");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(g_job_mutex);
    // Registered before the state is published, so a cancel clicked as soon as the job shows up
    // finds its flag.
    g_cancel_flag = cancel;
  }
  publish(RenderState{true, claim.id, claim.film_id.value_or(""), claim.title, 0, "准备"});
  std::optional<power::BusyGuard> guard(power::BusyGuard::make());
  auto progress = std::make_shared<Progress>();
  auto stop = std::make_shared<runtime::Notify>();
  auto beats = heartbeat_loop(claim.id, progress, cancel);
  auto guarded = until_stopped(std::move(beats), stop);
  auto heartbeat = runtime::spawn(std::move(guarded));
  const auto started = std::chrono::steady_clock::now();
  // The heartbeat runs beside this and shares `cancel` and `progress` with it: progress flows out
  // through one, a cancel from the service comes in through the other.
  auto result = co_await execute(claim, env, cancel, progress);
  // No heartbeat goes out once the job has ended, not even a retry.
  stop->notify_one();
  co_await heartbeat.wait();
  if (result.ok()) {
    const auto& o = result.value();
    json::Value body = json::Value::object({{"device_id", device_id()},
                                            {"duration_ms", o.duration_ms},
                                            {"size", o.size},
                                            {"width", o.width},
                                            {"height", o.height}});
    // The report is sent once; if it fails, the job still ends here and only a warning remains.
    auto answer = co_await api(path_of(claim.id, "done"), std::move(body));
    if (!answer.ok()) {
      logger::warn("render", "report done failed: " + answer.error().chain());
    } else if (answer.value().status < 200 || answer.value().status > 299) {
      logger::warn("render", "report done failed: " + error_text(answer.value().status,
                                                                 answer.value().body, "回报完成"));
    } else {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
      logger::info("render", "job " + claim.id + " done in " + std::to_string(secs) + "s");
    }
  } else if (cancel->load()) {
    // A cancelled job sends neither "done" nor "fail".
    logger::info("render", "job " + claim.id + " stopped: " + result.error().chain());
  } else {
    Failure failure{result.error().chain()};
    logger::warn("render", "job " + claim.id + " failed: " + failure.message);
    auto answer = co_await api(path_of(claim.id, "fail"), failure.body(device_id()));
    if (!answer.ok()) logger::warn("render", "report fail failed: " + answer.error().chain());
  }
  guard.reset();
  {
    std::lock_guard lock(g_job_mutex);
    // Dropped before the empty state is published. A cancel in between finds the state still
    // active, raises `g_cancel` alone, and the publish below lowers it again.
    g_cancel_flag.reset();
  }
  publish(RenderState{});
  if (const auto& show = display().finished) show();
}

}  // namespace

// Returns true when a job was claimed and run, even if it failed, and false when there was nothing
// to run. An error means that the claim itself went wrong; the loop logs it and waits.
asio::awaitable<Result<bool>> claim_and_run(const kavro_render::Env& env) {
  auto names = co_await encoders(env);
  json::Array list;
  for (auto& n : names) list.emplace_back(n);
  json::Value body = json::Value::object({{"device_id", device_id()},
                                          {"encoders", json::Value(std::move(list))},
                                          {"client_version", config::VERSION}});
  auto answer = co_await api("/api/render/claim", std::move(body));
  // Signed out since the loop looked (the encoder probe can take seconds):
  // no job, and the loop waits for the next sign-in, which wakes it.
  if (!answer.ok() && lacks_session(answer.error())) co_return false;
  if (!answer.ok()) co_return fail(answer.error().chain());
  const auto status = answer.value().status;
  // The service has no such endpoint. This is told once, and the loop keeps asking at its usual
  // pace.
  if (status == 404 || status == 405) {
    if (!g_warned_claim.exchange(true))
      logger::warn("render", "render claim endpoint unavailable (" + std::to_string(status) + ")");
    co_return false;
  }
  // The service has no job waiting.
  if (status == 204) co_return false;
  // A stale sign-in: the loop waits for the next one.
  if (status == 401) {
    refuse_current_session();
    co_return false;
  }
  if (status != 200) co_return fail(error_text(status, answer.value().body, "领取合成任务"));
  auto claim = read_claim(answer.value().body);
  if (!claim.ok()) co_return fail("合成任务格式不对：" + claim.error().chain());
  co_await run_job(std::move(claim).value(), env);
  co_return true;
}

asio::awaitable<void> wait_notify_or_sleep(runtime::Notify& notify,
                                           std::chrono::milliseconds limit) {
  co_await notify.notified_for(limit);
}

// The claim loop, which does not return; `hand_over` starts it once. Each round looks for an
// accepted session, takes the render lock, claims and runs at most one job.
asio::awaitable<void> ensure_started() {
  // No job runs yet, so nothing needs to be spared from this first pruning.
  if (auto env = resolve_env(); env.ok()) co_await prune_now(env.value().films, {});
  while (true) {
    bool ran = false;
    if (accepted_session() && !jobs::EXITING.load()) {
      // Resolved in each round, so a render environment that becomes available later is used
      // without a restart.
      auto env = resolve_env();
      if (!env.ok()) {
        if (!g_warned_env.exchange(true))
          logger::warn("render", "render disabled: " + env.error().chain());
      } else {
        // Taken before the claim, so no job is claimed that would then sit waiting for other local
        // work. It is held until the job is over.
        auto permit = co_await render_lock().acquire();
        auto outcome = co_await claim_and_run(env.value());
        permit.release();
        if (!outcome.ok())
          logger::warn("render", "claim failed: " + outcome.error().chain());
        else
          ran = outcome.value();
      }
    }
    // After a job the next claim follows at once, which empties a queue without pauses; otherwise
    // a poke or the time limit ends the wait.
    if (ran) continue;
    co_await wait_notify_or_sleep(poke_notify(), kClaimWait);
  }
}

// ---- films cache --------------------------------------------------------------

std::uint64_t prune_cache(const fs::path& folder, std::uint64_t cap,
                          const std::set<fs::path>& spared) {
  // Deletes the oldest files until the total fits. With a cap of 100 and files of 60, 30 and 40
  // from old to new, the total of 130 falls to 70 after the first, and 60 is returned.
  std::vector<ListedFile> files;
  walk_files(folder, files);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= cap) return 0;
  std::stable_sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
    return a.modified < b.modified;
  });
  std::uint64_t deleted = 0;
  for (const auto& f : files) {
    if (total <= cap) break;
    // Spared files still count in the total, so the folder can stay above the cap when they are
    // large.
    if (spared.count(f.path)) continue;
    std::error_code ec;
    // A file that could not be deleted stays in the total, and the next oldest is tried in its
    // place.
    if (fs::remove(f.path, ec) && !ec) {
      deleted += f.size;
      total -= f.size;
    }
  }
  remove_empty_dirs(folder, false);
  return deleted;
}

// Translates canonical paths into the spelling that `walk_files` lists, which `prune_cache`
// compares against. If the folder /a is a link to /b, a kept /b/x.mp4 becomes /a/x.mp4.
std::set<fs::path> canonical_set(const fs::path& folder, const std::set<fs::path>& keep) {
  std::set<fs::path> out;
  if (keep.empty()) return out;
  std::vector<ListedFile> files;
  walk_files(folder, files);
  for (const auto& f : files) {
    std::error_code ec;
    auto canonical = fs::canonical(f.path, ec);
    if (!ec && keep.count(canonical)) out.insert(f.path);
  }
  return out;
}

void remove_empty_dirs(const fs::path& folder, bool remove_self) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  // Collected first, so that no entry is removed from a directory while it is being iterated.
  std::vector<fs::path> dirs;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Looks at the entry itself and not at its target, so links to directories are not followed.
    auto status = fs::symlink_status(it->path(), ec);
    if (!ec && fs::is_directory(status)) dirs.push_back(it->path());
  }
  for (const auto& dir : dirs) remove_empty_dirs(dir, true);
  // `rmdir` fails on a directory that still holds something, which is what keeps files and their
  // parents; the error is ignored on purpose. Children were handled above, so a chain of empty
  // directories disappears in one pass.
  if (remove_self) ::rmdir(folder.c_str());
}

namespace {

// Walks arrays and objects to the end and tests each string as a possible file path. `films` must
// be canonical already, or the comparison below fails.
void collect_cached(const json::Value& value, const fs::path& films, std::set<fs::path>& out) {
  if (const auto* array = value.as_array()) {
    for (const auto& v : *array) collect_cached(v, films, out);
  } else if (const auto* object = value.as_object()) {
    for (const auto& member : *object) collect_cached(member.value, films, out);
  } else if (const auto* s = value.as_string()) {
    std::string_view rest = *s;
    if (rest.starts_with("file:///"))
      rest.remove_prefix(8);
    else if (rest.starts_with("file://"))
      rest.remove_prefix(7);
    if (rest.size() <= 1 || rest.starts_with("http")) return;
    std::error_code ec;
    fs::path path{std::string(rest)};
    // Most strings in a spec are not paths, so one that names no regular file is skipped without
    // an error.
    if (!fs::is_regular_file(path, ec)) return;
    auto canonical = fs::canonical(path, ec);
    if (ec) return;
    // With films at /f, the file /f/a/x.mp4 gives a/x.mp4 and is kept, while /g/y.mp4 gives
    // ../g/y.mp4 and is dropped. Both sides are canonical, so a link leading out of the folder
    // counts as outside.
    auto inner = canonical.lexically_relative(films);
    if (inner.empty() || *inner.begin() == "..") return;
    out.insert(canonical);
  }
}

}  // namespace

std::set<fs::path> cached_files(const json::Value& value, const fs::path& films) {
  std::set<fs::path> out;
  std::error_code ec;
  auto root = fs::canonical(films, ec);
  // A films folder that does not exist yet gives an empty set.
  if (ec) return out;
  collect_cached(value, root, out);
  return out;
}

asio::awaitable<void> prune_now(fs::path folder, std::set<fs::path> keep) {
  auto work = [folder = std::move(folder), keep = std::move(keep)] {
    // Resolved inside the blocking task, since it walks the whole folder.
    auto spared = canonical_set(folder, keep);
    auto deleted = prune_cache(folder, kFilmsCap, spared);
    if (deleted > 0)
      logger::info("render", "cache pruned " + std::to_string(deleted / 1048576) + " MB");
  };
  // Pruning is only housekeeping: an exception that got out would end the claim loop or turn an
  // uploaded film into a failed job.
  try {
    co_await runtime::spawn_blocking(std::move(work));
  } catch (...) {
  }
}

}  // namespace kavro_desktop::render_worker
