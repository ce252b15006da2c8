// One claimed run from start to end: the driver that prepares the run's
// inputs and host and hands the template to the engine, the progress that
// flows to the front end, the tray and the service, and the one final report.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/template/inputs.h"
#include "kavro_desktop/template/mod.h"
#include "kavro_template/def.h"
#include "kavro_template/engine.h"

namespace kavro_desktop::template_ {

using Outputs = std::map<std::string, std::vector<kavro_template::value::Item>>;

// Drives a claimed run: sleep guard, "running", progress loop, preparation,
// engine, verdict, the final report, cleanup, and a wake-up of the claim loop.
asio::awaitable<void> drive(Ctl ctl, kavro_template::def::Template t, inputs::Plan plan);

// The run's host and the engine's run inputs, after the ffmpeg check, the
// library assets and the preparation of the files.
struct Prepared {
  std::unique_ptr<kavro_template::engine::Host> host;
  std::map<std::string, kavro_template::value::Item> inputs;
};
asio::awaitable<kavro_base::Result<Prepared>> prepare_host(Ctl ctl, inputs::Plan plan);

// A request on behalf of the run, with its session slot.
asio::awaitable<kavro_base::Result<service::Answer>> api(Ctl ctl, std::string method,
                                                         std::string path, http::Body body);

// Reports the tally to the service; a 409 stops the run.
asio::awaitable<void> report_progress(Ctl ctl);
// Reports progress every `progress_check` when it changed, or after
// `progress_resend` without a report; runs until it is aborted.
asio::awaitable<void> progress_loop(Ctl ctl);
// Runs `task` until `abort` is notified, which cancels it wherever it waits:
// a request it is sending then is dropped. A notification that comes before
// the task waits is kept, so the abort is never lost.
asio::awaitable<void> until_aborted(asio::awaitable<void> task,
                                   std::shared_ptr<kavro_base::runtime::Notify> abort);

// The engine's event sink of a run: tally, dirty flag, "template://event" and
// a fresh "template://state".
kavro_template::engine::Sink event_sink(Ctl ctl);

// The last progress report, the status with the outputs, and the final
// state; only the first call for a run does anything.
asio::awaitable<void> finish(Ctl ctl, std::string status, Outputs outputs,
                             std::optional<std::string> error);

// Emits "template://state" with the run's counts and refreshes the tray.
void emit_state(const Ctl& ctl, std::string_view state, std::optional<std::string> error);
// The payload of "template://state" (keys in a fixed order; `error` only
// when there is one).
std::string state_payload(std::string_view run_id, std::string_view template_id,
                          std::string_view state, std::uint64_t done, std::uint64_t total,
                          const std::optional<std::string>& error);
// The finish report's body: status, outputs by end-node label, the error cut
// to 500 characters.
kavro_base::json::Value finish_body(std::string_view status, const Outputs& outputs,
                                    const std::optional<std::string>& error);

// Shows one unfinished run's progress in the tray, or nothing.
void refresh_tray();
// "创作流《title》运行中 done/total" (no brackets without a title).
std::string tray_text(std::string_view title, std::uint64_t done, std::uint64_t total);

}  // namespace kavro_desktop::template_
