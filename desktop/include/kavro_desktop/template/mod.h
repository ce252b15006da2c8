// The template runtime: runs of creative-flow templates created on the
// service by the front end (`template_run_start`) and claimed from it by this
// computer, the registry of the runs executed here, stopping them, and the
// admission of local media files to the front end's preview.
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
#include "kavro_base/result.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/template/http.h"
#include "kavro_template/engine.h"
#include "kavro_template/progress.h"

namespace kavro_desktop::template_ {

// The control record of one run that this computer executes, shared by the
// registry, the run's thread, its progress loop, its host and the stop paths.
struct RunCtl {
  std::string run_id;
  std::string template_id;  // empty when the claim had none
  std::string title;        // the template's name, possibly empty
  // Set when the run must stop; also the cancellation flag of its renders
  // and ffmpeg work.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The run's generation calls open on the service.
  std::mutex calls_mutex;
  std::set<std::string> calls;
  // The run's own copy of the service session.
  http::SessionSlot session;
  std::mutex tally_mutex;
  kavro_template::progress::Tally tally;
  std::atomic<bool> finished{false};  // reported to the service (once)
  std::atomic<bool> dirty{true};      // progress changed since the last report

  struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    kavro_base::json::Value body;
  };
  // The tally's counts and body, read together.
  Progress progress();
  bool stopped() const { return stop->load(); }
};

using Ctl = std::shared_ptr<RunCtl>;

// ---- run registry -------------------------------------------------------------

// Enters the run under its id, replacing an entry of the same id.
void register_run(const Ctl& ctl);
// Removes the entry of the run's id only when it is this very record, so a
// newer claim of the same id keeps its entry.
void unregister_run(const Ctl& ctl);
Ctl lookup(std::string_view run_id);
// A snapshot of the registered runs.
std::vector<Ctl> active();
// The number of registered runs.
std::size_t running();
// The number of run threads alive; a thread outlives its registry entry by
// its last cleanup steps.
std::size_t run_threads();

// ---- claim loop ---------------------------------------------------------------

// Starts the claim loop once and wakes it; returns at once.
void poke();
// The claim loop's wake-up; a wake-up while it is busy is kept once.
kavro_base::runtime::Notify& claim_notify();
// One claim: true when a run was claimed (started or reported failed), false
// when the service had none or there was no session to claim with.
asio::awaitable<kavro_base::Result<bool>> claim_once();

// ---- commands -------------------------------------------------------------------

// Checks the template and its inputs and creates a run on the service; the
// new run's id. The run is queued there until a claim hands it out.
asio::awaitable<kavro_base::Result<std::string>> run_start(std::string template_id,
                                                           kavro_base::json::Value definition,
                                                           kavro_base::json::Value inputs);
// Stops a run executed here (its driver reports it cancelled), or asks the
// service to cancel a run executed elsewhere.
asio::awaitable<kavro_base::Result<void>> run_stop(std::string run_id);
// The paths that name existing media files, each added to the asset
// protocol's scope as that single file.
kavro_base::Result<std::vector<std::string>> allow_preview(const std::vector<std::string>& paths);

// Cancels the run's open generation calls on the service, one after another.
asio::awaitable<void> stop_calls(Ctl ctl);

// Raises the stop flag of every active run and reports them cancelled on a
// thread of its own; the handle ends when all are reported and their drivers
// have let them go. Nothing when no run was active.
std::optional<kavro_base::runtime::JoinHandle<void>> stop_all_in_background(
    std::string_view reason);

// Installs the three commands, the reader of the active runs used by the
// template cache, and `poke`, `stop_all_in_background` and `running` as the
// runtime's operations in `jobs` (the render node, the presence heartbeat and
// the tray call them there).
void install_commands();

// ---- outlets ------------------------------------------------------------------

// Where the runtime's events, tray texts and hosts go; the program points
// the tray texts at the tray, tests replace them.
struct Outlets {
  // An event to the front end with its JSON payload.
  std::function<void(std::string_view event, std::string payload)> emit;
  // The tray's text of template runs (none: the product name alone);
  // dropped until the program points it at the tray.
  std::function<void(std::optional<std::string> text)> tray;
  // Makes a run's host; by default the local host.
  std::function<std::unique_ptr<kavro_template::engine::Host>(
      Ctl ctl, std::filesystem::path cache_root, std::filesystem::path ffmpeg)>
      host;
};
Outlets& outlets();

// The time between progress checks (5 s) and the longest time without a
// report (30 s); tests shorten them.
extern std::atomic<std::chrono::milliseconds> progress_check;
extern std::atomic<std::chrono::milliseconds> progress_resend;

}  // namespace kavro_desktop::template_
