#include "kavro_base/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace kavro_base::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;

void default_sink(const Record& r) {
  if (r.level == Level::info) return;
  std::string line = "[" + std::string(level_name(r.level)) + "] [" + std::string(r.target) + "] " +
                     std::string(r.message);
  for (const auto& f : r.fields) line += " " + std::string(f.name) + "=" + f.value;
  line += "\n";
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
    sink = g_sink;
  }
  Record r{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  if (sink)
    (*sink)(r);
  else
    default_sink(r);
}

}  // namespace kavro_base::log
