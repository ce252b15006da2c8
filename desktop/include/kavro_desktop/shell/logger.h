// The one logging facility of the native side: every line goes to the console
// at once and, once `init_file` has opened it, to "kavro-desktop.log" in the
// `logs` folder of the data folder. Events of the libraries' logging facade
// arrive here with the target "render-core".
//
// Every function may be called from any thread at any time; none fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro_desktop::logger {

// Writes the start line once per process and installs the facade receiver.
void init();

// Opens the log file below the data folder (`data_dir`, or the
// application's data folder when not given); failures are only warned.
void init_file(std::optional<std::filesystem::path> data_dir = std::nullopt);

void info(std::string_view target, std::string_view message);
void warn(std::string_view target, std::string_view message);
void error(std::string_view target, std::string_view message);

// Builds and writes one line; the target is cleaned, the message written as
// given. `level` is "info", "warn" or "error".
void write_line(std::string_view level, std::string_view target, std::string_view message);

// Control characters become blanks, the text is cut after 180 characters
// with "..." appended, and white space is trimmed from both ends.
std::string safe_field(std::string_view text);

// Installs the receiver of the logging facade (called by `init`).
void init_tracing();

// The current UTC time in RFC 3339 form with milliseconds and "Z".
std::string timestamp();

}  // namespace kavro_desktop::logger
