// The render node: renders films that the service hands out, one job at a
// time, and publishes the state of the running job. It holds the service
// session that every native service call uses (handed over by the front
// end), the process-wide HTTP client, the device id kept in "device.json",
// the authenticated JSON call with its sign-in recovery, and the failure
// texts of service answers.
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"
#include "kavro_base/result.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/service/http.h"
#include "kavro_render/lib.h"

namespace kavro_desktop::render_worker {

// ---- render state ------------------------------------------------------------

// The render node's published state; the idle state before the first job.
struct RenderState {
  bool active = false;  // a job is running
  std::string job_id;
  std::string film_id;
  std::string title;   // the film's title, possibly empty
  float progress = 0;  // the fraction of the job done, 0 to 1
  std::string stage;
};

kavro_base::Result<RenderState> json_read(kavro_base::json::Input in,
                                          kavro_base::json::Tag<RenderState>);
void json_write(kavro_base::json::Writer& out, const RenderState& state);

// A copy of the current state (`render_status`).
RenderState state();

// Whether a job is running. Never fails.
bool is_rendering();

// Raises the running job's cancel flag; the first time for a job it logs
// warning "render cancelled locally: {reason}" (target "render"). Does nothing
// when no job runs.
void cancel_local(std::string_view reason);

// Publishes the state of the running job (or the idle state at its end) and
// shows it in the tray. A job id not seen before starts a job with its cancel
// flag lowered.
void publish(RenderState state);

// Whether the running job was asked to stop.
bool cancel_requested();

// ---- session ----------------------------------------------------------------

// The service address and bearer token as the front end gave them. A stored
// session never has a token that is blank.
struct Session {
  std::string api_base;
  std::string token;
  bool operator==(const Session&) const = default;
};

// Stores the session when both are given and the token is not blank (and
// wakes every waiter on the token signal); clears it otherwise. True when a
// session is stored now.
bool set_session(std::optional<std::string> api_base, std::optional<std::string> token);
// A copy of the stored session.
std::optional<Session> session();

// Interest in the next stored session, counted from its creation: a session
// stored after that wakes it even when `wait` has not begun yet.
class TokenWaiter {
 public:
  TokenWaiter();
  // True when a session was stored within `limit`.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit);
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Set once the render claim loop was spawned; never cleared.
extern std::atomic<bool> STARTED;

// Wakes the render claim loop; a wake-up given while it is busy is kept once.
kavro_base::runtime::Notify& poke_notify();

// The render claim loop (spawned once by the first hand-over of a session).
asio::awaitable<void> ensure_started();

// The steps of a hand-over and of a sign-out, in this order. They call the
// render loop, the template runtime and the presence heartbeat; tests replace
// them to watch the order.
struct Steps {
  std::function<void()> start_render_loop;               // spawns `ensure_started` (once)
  std::function<void()> poke_render_loop;                // `poke_notify`
  std::function<void()> poke_templates;                  // `template_::poke`
  std::function<void()> start_presence;                  // `presence::start`
  std::function<void(std::string_view)> cancel_render;   // `cancel_local`
  std::function<void(std::string_view)> stop_templates;  // `template_::stop_all_in_background`
};
Steps& steps();

// What the commands `render_session` and `render_poke` do with their
// arguments: store or clear the session, then hand over (start and wake the
// loops) or, for `render_session` without a usable session, sign out.
void render_session(std::optional<std::string> api_base, std::optional<std::string> token);
void render_poke(std::optional<std::string> api_base, std::optional<std::string> token);

// The commands `render_session`, `render_poke` and `template_device_id`.
void install_commands();

// ---- device id ----------------------------------------------------------------

// The id of this computer towards the service: read from "device.json" in
// the configuration folder, or made and saved there on the first call.
std::string device_id();

// ---- service calls ----------------------------------------------------------

// The shared HTTP client.
http::Client& client();

// A completed exchange: the status and the body as JSON (null when empty or
// not JSON).
struct Answer {
  std::uint16_t status = 0;
  kavro_base::json::Value body;
};

// One exchange with the service under `session`: the request's `url` holds
// the path (beginning with "/"), which is joined to the session's address
// without its trailing slashes; the bearer header is added. Transport
// failures give "网络请求失败：{}". A path with an empty, "." or ".."
// segment (an id from the service that names no one thing) is refused
// before anything is sent: "请求地址里的编号不对：{}".
asio::awaitable<kavro_base::Result<Answer>> send(const Session& session, http::Request request);

// POST of a JSON body to `path` with the current session (30 s), with one
// retry after a 401 once a new token came or 10 s passed. "未登录" without a
// session.
asio::awaitable<kavro_base::Result<Answer>> api(std::string path, kavro_base::json::Value body);

// Asks the front end for a new token (`render://need-token`) and waits for it
// at most 10 s.
asio::awaitable<void> wait_new_token();

// The user text of a failed answer: its `error` string, else
// "{what}失败（{status}）".
std::string error_text(std::uint16_t status, const kavro_base::json::Value& body,
                       std::string_view what);

// The text cut to `limit` characters followed by "…" when it is longer.
std::string truncate(std::string_view text, std::size_t limit);


// ---- cached files -------------------------------------------------------------

// A regular file found by `walk_files`.
struct ListedFile {
  std::filesystem::path path;  // below the folder that was walked
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Appends every regular file below the folder, depth first in the order the
// file system lists them. Symbolic links are not followed; a folder or entry
// that cannot be read is passed over.
void walk_files(const std::filesystem::path& folder, std::vector<ListedFile>& out);
// ---- render jobs --------------------------------------------------------------

// One claimed job as the service hands it out.
struct Claim {
  std::string id;
  std::optional<std::string> film_id;
  std::string title;
  kavro_base::json::Value spec;  // the render job description
};
// Reads a claim answer; the error is the reading error.
kavro_base::Result<Claim> read_claim(const kavro_base::json::Value& body);

// The failure of a job and its report body.
struct Failure {
  std::string message;
  kavro_base::json::Value body(std::string_view device_id) const;
};

// The job id as it goes into a path: unreserved ASCII stays, every other
// byte becomes "%XX".
std::string encode_id(std::string_view id);
// Whether an id from the service can stand as one segment of a request path:
// not empty and not "." or ".." (which would name another resource once the
// path is normalised). Jobs, runs and calls with other ids are refused.
bool usable_id(std::string_view id);

// The lock that keeps a render job and the template runtime's local media
// steps apart: one permit.
kavro_base::runtime::Semaphore& render_lock();

// The time between job heartbeats (10 s; tests shorten it).
extern std::atomic<std::chrono::milliseconds> heartbeat_interval;

// The resource folder's ffmpeg.
kavro_base::Result<std::filesystem::path> ffmpeg_path();
// The folders a render needs, checked (and the cache folders made) anew on
// every call.
kavro_base::Result<kavro_render::Env> resolve_env();

// The phases of a job and their share of its overall fraction.
enum class Phase { download, render, upload };

// The progress of one job: the latest report (read by the heartbeat) and
// thinned publications of the render state.
class Progress {
 public:
  // `publisher` receives the publications (`publish` in the program).
  explicit Progress(std::function<void(RenderState)> publisher = publish);
  void report(Phase phase, std::string_view stage, float fraction);
  std::pair<float, std::string> latest() const;

 private:
  mutable std::mutex latest_mutex_;
  float overall_ = 0;
  std::string stage_;
  std::mutex published_mutex_;
  std::string published_stage_;
  float published_overall_ = -1;
  std::chrono::steady_clock::time_point published_at_;
  std::function<void(RenderState)> publisher_;
};

// Why a claimed job may not run here (a local input, an upload address that
// is not http(s), an input on a link-local address), or nothing.
std::optional<std::string> refusal(const kavro_render::spec::RenderSpec& spec);

// Streams the film to `url` with a PUT; the error is the user text.
asio::awaitable<kavro_base::Result<void>> upload(std::filesystem::path film, std::string url,
                                                 std::string content_type);

// Runs one claimed job: reads its description, fetches the inputs, renders,
// uploads the film and prunes the films cache.
asio::awaitable<kavro_base::Result<kavro_render::Outcome>> execute(
    const Claim& claim, const kavro_render::Env& env, std::shared_ptr<std::atomic<bool>> cancel,
    std::shared_ptr<Progress> progress);

// One claim and, when the service gives a job, its whole run: true when a job
// ran, false when there was none, an error when the claim failed.
asio::awaitable<kavro_base::Result<bool>> claim_and_run(const kavro_render::Env& env);

// Completes on a wake-up of `notify` or after `limit`, whichever comes first.
asio::awaitable<void> wait_notify_or_sleep(kavro_base::runtime::Notify& notify,
                                           std::chrono::milliseconds limit);

// ---- films cache --------------------------------------------------------------

inline constexpr std::uint64_t kFilmsCap = 2ull * 1024 * 1024 * 1024;

// Deletes the oldest files (except `spared`) until the folder holds at most
// `cap` bytes; returns the bytes deleted.
std::uint64_t prune_cache(const std::filesystem::path& folder, std::uint64_t cap,
                          const std::set<std::filesystem::path>& spared);
// The listed paths of the files whose canonical path is in `keep`.
std::set<std::filesystem::path> canonical_set(const std::filesystem::path& folder,
                                              const std::set<std::filesystem::path>& keep);
// Removes the empty folders below `folder` (and `folder` itself when asked).
void remove_empty_dirs(const std::filesystem::path& folder, bool remove_self);
// The canonical paths of the files inside `films` that strings of `value` name.
std::set<std::filesystem::path> cached_files(const kavro_base::json::Value& value,
                                             const std::filesystem::path& films);
// Prunes `folder` to the cap on the blocking pool, sparing `keep`.
asio::awaitable<void> prune_now(std::filesystem::path folder, std::set<std::filesystem::path> keep);

}  // namespace kavro_desktop::render_worker
