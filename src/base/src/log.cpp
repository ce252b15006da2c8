/*
 * Sends log records to one process-wide sink, or to stderr while none is set. The mutex guards
 * only the sink pointer, not the sink's work, so a sink may be entered by several threads at once.
 */
#include "kavro_base/log.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kavro_base::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;

void default_sink(const Record& r) {
  // Without a sink, info records are dropped; only the other levels reach stderr.
  if (r.level == Level::info) return;
  std::string line = fmt::format("[{}] [{}] {}", level_name(r.level), r.target, r.message);
  for (const auto& f : r.fields)
    fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: return "info";
  }
  return "info";
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    // The copy keeps the sink alive if set_sink replaces it meanwhile, and calling it after
    // unlocking lets a sink log without deadlock.
    sink = g_sink;
  }
  Record r{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  if (sink)
    (*sink)(r);
  else
    default_sink(r);
}

}  // namespace kavro_base::log
