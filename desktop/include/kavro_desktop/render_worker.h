// The render node: renders films that the service hands out, one job at a
// time, and publishes the state of the running job.
#pragma once

#include <string>
#include <string_view>

#include "kavro_base/json_record.h"
#include "kavro_base/result.h"

namespace kavro_desktop::render_worker {

// The render node's published state; the idle state before the first job.
struct RenderState {
  bool active = false;  // a job is running
  std::string job_id;
  std::string film_id;
  std::string title;    // the film's title, possibly empty
  float progress = 0;   // the fraction of the job done, 0 to 1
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

}  // namespace kavro_desktop::render_worker
