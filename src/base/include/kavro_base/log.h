// Logging facade: libraries emit events (level, target word, message and
// name=value fields); the program installs the one sink that writes them.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kavro_base::log {

enum class Level { error, warn, info };

// "error", "warn" or "info".
std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Installs the sink (replacing any earlier one); an empty function restores the
// default, which writes warnings and errors to standard error. Thread-safe.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}

}  // namespace kavro_base::log
