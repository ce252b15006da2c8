#include "kavro_desktop/render_worker.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "kavro_desktop/logger.h"
#include "kavro_desktop/tray.h"

namespace kavro_desktop::render_worker {

namespace json = kavro_base::json;

namespace {


struct Wire {
  bool active = false;
  std::string job_id;
  std::string film_id;
  std::string title;
  double progress = 0;
  std::string stage;
};

constexpr auto wire_record = json::record<Wire>(
    "struct RenderState", json::required("active", &Wire::active),
    json::required("job_id", &Wire::job_id), json::required("film_id", &Wire::film_id),
    json::required("title", &Wire::title), json::required("progress", &Wire::progress),
    json::required("stage", &Wire::stage));

double widen(float value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

std::mutex g_mutex;
RenderState g_state;
bool g_cancel = false;         // the running job's cancel flag
bool g_cancel_logged = false;  // its warning was written

}  // namespace

kavro_base::Result<RenderState> json_read(json::Input in, json::Tag<RenderState>) {
  auto wire = TRY(wire_record.read(in));
  return RenderState{wire.active,  std::move(wire.job_id), std::move(wire.film_id),
                     std::move(wire.title), static_cast<float>(wire.progress),
                     std::move(wire.stage)};
}

void json_write(json::Writer& out, const RenderState& s) {
  wire_record.write(out, Wire{s.active, s.job_id, s.film_id, s.title, widen(s.progress), s.stage});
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
  {
    std::lock_guard lock(g_mutex);
    if (!g_state.active) return;
    g_cancel = true;
    if (g_cancel_logged) return;
    g_cancel_logged = true;
  }
  logger::warn("render", "render cancelled locally: " + std::string(reason));
}

void publish(RenderState next) {
  {
    std::lock_guard lock(g_mutex);
    // A new job starts with its flag lowered; the end of a job lowers it too.
    if (!next.active || next.job_id != g_state.job_id) {
      g_cancel = false;
      g_cancel_logged = false;
    }
    g_state = next;
  }
  tray::on_render_state(next);
}

bool cancel_requested() {
  std::lock_guard lock(g_mutex);
  return g_cancel;
}

}  // namespace kavro_desktop::render_worker
