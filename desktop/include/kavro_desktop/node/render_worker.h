// The render node: renders films that the service hands out, one job at a
// time, and publishes the state of the running job; the hand-over of the
// service session to the claim loops and the presence heartbeat; the films
// cache.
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
// shows it through `display`. A job id not seen before starts a job with its
// cancel flag lowered.
void publish(RenderState state);

// Where the render node shows its state besides the event `render://state`:
// every published state, and the end of every job (finished, failed or
// cancelled). The program points them at the tray before the first job;
// nothing is shown until then.
struct Display {
  std::function<void(const RenderState&)> state;
  std::function<void()> finished;
};
Display& display();

// Whether the running job was asked to stop.
bool cancel_requested();

// ---- session ----------------------------------------------------------------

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
  std::function<void()> poke_templates;                  // `jobs::poke_templates`
  std::function<void()> start_presence;                  // `presence::start`
  std::function<void(std::string_view)> cancel_render;   // `cancel_local`
  std::function<void(std::string_view)> stop_templates;  // `jobs::stop_templates`
};
Steps& steps();

// What the commands `render_session` and `render_poke` do with their
// arguments: store or clear the session, then hand over (start and wake the
// loops) or, for `render_session` without a usable session, sign out.
void render_session(std::optional<std::string> api_base, std::optional<std::string> token);
void render_poke(std::optional<std::string> api_base, std::optional<std::string> token);

// The commands `render_session`, `render_poke` and `template_device_id`.
void install_commands();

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

// The time between job heartbeats (10 s; tests shorten it).
extern std::atomic<std::chrono::milliseconds> heartbeat_interval;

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
// ran, false when there was none (or no session to claim with), an error
// when the claim failed.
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
