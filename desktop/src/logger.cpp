/*
 * Builds one-line log records and writes them to the console and, once a file is open, to that
 * file as well. Messages given to the level helpers are cleaned and cut by `safe_field` before
 * `write_line` adds the UTC time, level and target. Records arriving through the `kavro_base` log
 * sink are joined with their fields, cleaned without a cut and handed to `write_line` directly.
 * Console and file each have their own mutex, taken one after the other and not nested. Lines
 * logged before `init_file` succeeds reach the console only.
 */
#include "kavro_desktop/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kavro_base/log.h"
#include "kavro_desktop/platform.h"

namespace kavro_desktop::logger {
namespace {

// Counts decoded characters, not bytes: 180 three-byte characters take 540 bytes.
constexpr std::size_t kMaxChars = 180;

std::mutex g_console_mutex;

// The open log file: absent (-1) until `init_file` succeeds.
std::mutex g_file_mutex;
int g_file = -1;

// Decodes one UTF-8 scalar value at `i`, advancing it; invalid bytes decode
// to U+FFFD one at a time.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text yields U+FFFD for its lead byte; the bytes after it
  // are then decoded by later calls.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For E4 B8 AD `len` is 3 and the mask 0x0F,
  // so `c` goes 0x4, 0x138, 0x4E2D.
  char32_t c = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Steps over the lead byte only, since the byte that broke the sequence may itself start a
      // valid character.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Two-byte forms need no test here, as leads from 0xC2 up already give at least 0x80. E0 80 80
  // would give 0 and is refused.
  bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// Does no range check: callers pass a blank or a result of `next_char`, which holds no surrogate
// and nothing above 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Line breaks count as control characters, so cleaned text stays on one log line.
bool is_control(char32_t c) {
  return c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string trim(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_char(s, i))) break;
    begin = i;
  }
  std::size_t end = begin;
  // Scans forward, because UTF-8 is decoded from its lead bytes, and moves `end` past each
  // character that is not blank. For "a b " it stops at 3; text of blanks only leaves `begin` at
  // the size and gives an empty string.
  for (std::size_t i = begin; i < s.size();) {
    char32_t c = next_char(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Control characters to blanks (no cut), then trimmed.
std::string clean_uncut(std::string_view text) {
  std::string out;
  // Only an estimate: one invalid input byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    append_utf8(out, is_control(c) ? U' ' : c);
  }
  return trim(out);
}

// Cleans the message here because `write_line` does so for the target alone.
void write(std::string_view level, std::string_view target, std::string_view message) {
  write_line(level, target, safe_field(message));
}

}  // namespace

std::string safe_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Tested before the next character is decoded, so the dots appear only when text is left over:
    // 180 characters pass whole, 181 become 180 and "...". Blanks at the ends count too, as
    // trimming comes last.
    if (taken == kMaxChars) {
      out += "...";
      break;
    }
    char32_t c = next_char(text, i);
    append_utf8(out, is_control(c) ? U' ' : c);
    ++taken;
  }
  return trim(out);
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  // Fills a local struct instead of the shared one of `gmtime`, as several threads may format a
  // time at once.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

// Appends `level` and `message` as given, so a caller must pass a message already free of line
// breaks.
void write_line(std::string_view level, std::string_view target, std::string_view message) {
  std::string line =
      "[" + timestamp() + "] [" + std::string(level) + "] [" + safe_field(target) + "] ";
  line.append(message);
  line += '\n';
  {
    std::lock_guard lock(g_console_mutex);
    FILE* stream = level == "error" ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }
  // Held across the write so that `init_file` cannot close the descriptor in between.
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
  // Only the first call logs this line, while the sink below is installed again on each call.
  std::call_once(once, [] { info("desktop", "logger initialized"); });
  init_tracing();
}

void init_tracing() {
  kavro_base::log::set_sink([](const kavro_base::log::Record& record) {
    // Fields follow the message as name=value pairs: "loaded" with a field n of 3 becomes "loaded
    // n=3".
    std::string text(record.message);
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
  // Appending keeps the lines of earlier runs, and close-on-exec keeps the descriptor out of
  // programs this process starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    warn("desktop", std::string("log file open failed: ") + std::strerror(errno));
    return;
  }
  {
    std::lock_guard lock(g_file_mutex);
    // A repeated call swaps files under the lock, closing the old descriptor once the new one is
    // known to be open.
    if (g_file >= 0) ::close(g_file);
    g_file = fd;
  }
  // Logged after the lock is released, because `write_line` takes the same non-recursive mutex.
  info("desktop", "log file " + path.string());
}

}  // namespace kavro_desktop::logger
