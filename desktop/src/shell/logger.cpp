// The native log: console lines and the log file in the data folder.
#include "kavro_desktop/shell/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "kavro_base/log.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::logger {
namespace {

// Turns log calls into single timestamped lines for the console and, once init_file has succeeded,
// for the log file too. info, warn and error pass through write, which blanks control characters
// and cuts the message; records from the shared log library arrive through the sink, which cleans
// them without cutting. Both routes end in write_line, which takes the console lock and then the
// file lock, never both at once.
constexpr std::size_t kMaxChars = 180;

std::mutex g_console_mutex;

// The open log file: absent (-1) until `init_file` succeeds.
std::mutex g_file_mutex;
int g_file = -1;

// Covers C0, DEL and C1. Newlines are among them, so cleaned text cannot split one entry into two
// lines.
bool is_control(char32_t c) {
  return c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Control characters to blanks (no cut), then trimmed. Invalid UTF-8 bytes
// become U+FFFD.
std::string clean_uncut(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = kavro_base::text::decode_at(text, i);
    kavro_base::text::append_utf8(out, is_control(c) ? U' ' : c);
    i += length;
  }
  return std::string(kavro_base::text::trim(out));
}

void write(std::string_view level, std::string_view target, std::string_view message) {
  write_line(level, target, safe_field(message));
}

}  // namespace

std::string safe_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The limit counts decoded characters, not bytes, and is tested before the next one is read:
    // 180 characters pass unmarked, while 181 become the first 180 plus "...". Leading blanks
    // count too, as trimming comes last.
    if (taken == kMaxChars) {
      out += "...";
      break;
    }
    auto [c, length] = kavro_base::text::decode_at(text, i);
    kavro_base::text::append_utf8(out, is_control(c) ? U' ' : c);
    i += length;
    ++taken;
  }
  return std::string(kavro_base::text::trim(out));
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part beyond the whole seconds remains, so 12.345 s gives 345.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  // UTC, to match the Z suffix. The _r form fills a local struct, so threads logging at once do
  // not share a buffer.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

// Only the target is cleaned here. The message is written as given, so callers must pass it
// already cleaned.
void write_line(std::string_view level, std::string_view target, std::string_view message) {
  std::string line = fmt::format("[{}] [{}] [{}] ", timestamp(), level, safe_field(target));
  line.append(message);
  line += '\n';
  {
    std::lock_guard lock(g_console_mutex);
    // Warnings go to stdout with the rest; only the exact level "error" selects stderr.
    FILE* stream = level == "error" ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }
  std::lock_guard lock(g_file_mutex);
  if (g_file >= 0) {
    // One write per line; a failure loses the line for the file only.
    [[maybe_unused]] auto written = ::write(g_file, line.data(), line.size());
  }
}

void info(std::string_view target, std::string_view message) {
  write("info", target, message);
}
void warn(std::string_view target, std::string_view message) {
  write("warn", target, message);
}
void error(std::string_view target, std::string_view message) {
  write("error", target, message);
}

void init() {
  static std::once_flag once;
  // The flag guards the greeting alone; the sink is set again on each call.
  std::call_once(once, [] { info("desktop", "logger initialized"); });
  init_tracing();
}

void init_tracing() {
  kavro_base::log::set_sink([](const kavro_base::log::Record& record) {
    std::string text(record.message);
    // Fields follow the message as name=value, so "done" with a field n of 3 reads "done n=3".
    for (const auto& field : record.fields) {
      text += ' ';
      text += field.name;
      text += '=';
      text += field.value;
    }
    std::string cleaned = clean_uncut(text);
    if (cleaned.empty()) return;
    write_line(kavro_base::log::level_name(record.level), "render-core", cleaned);
  });
}

void init_file(std::optional<std::filesystem::path> data_dir) {
  std::filesystem::path dir;
  if (data_dir) {
    dir = *data_dir;
  } else {
    auto resolved = platform::data_dir();
    if (!resolved.ok()) {
      warn("desktop", "log dir unavailable: " + resolved.error().chain());
      return;
    }
    dir = resolved.value();
  }
  auto path = dir / "logs" / "kavro-desktop.log";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    warn("desktop", "log dir create failed: " + ec.message());
    return;
  }
  // O_APPEND keeps earlier runs' lines and places each write at the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    warn("desktop", std::string("log file open failed: ") + std::strerror(errno));
    return;
  }
  {
    std::lock_guard lock(g_file_mutex);
    // A repeated call swaps files under the lock that write_line takes, so no line goes to a
    // closed descriptor.
    if (g_file >= 0) ::close(g_file);
    g_file = fd;
  }
  // Must stay outside the block above: info reaches write_line, which locks g_file_mutex itself
  // and would deadlock.
  info("desktop", "log file " + path.string());
}

}  // namespace kavro_desktop::logger
