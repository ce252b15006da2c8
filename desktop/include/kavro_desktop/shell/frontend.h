// Front-end delivery through the private scheme `kavro-frontend`: the active
// hot-updated version named by "current.json", else the front end built into
// the program; the version functions; loading the main window with its
// rollback watchdog.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kavro_base/result.h"
#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::frontend {

inline constexpr std::string_view SCHEME = "kavro-frontend";
// The version of the front end built into the program (the application's).
inline constexpr std::string_view BUILTIN_VERSION = "0.1.70";

// One file of the embedded front end: an absolute path ("/index.html") and
// its bytes.
struct Asset {
  std::string_view path;
  std::string_view bytes;
};

// The embedded front-end asset table.
using FrontendAssets = std::span<const Asset>;

// The table compiled into this program.
FrontendAssets embedded_assets();

// The record "current.json" names the active hot-updated version with.
struct CurrentFile {
  std::string relative_path;
  std::string version;
};
kavro_base::Result<CurrentFile> parse_current_file(std::string_view json);

using Version = std::array<std::uint64_t, 3>;
std::optional<Version> parse_version(std::string_view text);

// "kavro-frontend://localhost/".
std::string entry_url();

// The active hot-updated version (version text and folder) below a data
// folder, or nothing.
std::optional<std::pair<std::string, std::filesystem::path>> active(
    const std::filesystem::path& data_dir);

// The version of the front end in use: the active version, else 0.1.70.
std::string current_version();
std::string current_version(const std::optional<std::filesystem::path>& data_dir);

// What the scheme handler serves from.
struct ServeContext {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> content_security_policy;
  FrontendAssets assets;
};

// The scheme handler: the file from the active version folder or from the
// embedded table, with content type and caching headers; 404 "frontend asset
// not found" when nothing matches.
platform::SchemeResponse handle_frontend_protocol(const platform::SchemeRequest& request,
                                                  const ServeContext& context);

// A plain-text response.
platform::SchemeResponse text_response(int status, std::string text);

// Set by `show_main_window`, cleared by `load_and_watch`.
extern std::atomic<bool> REVEALED;

// Writes the version into "rejected" and removes "current.json".
kavro_base::Result<void> reject(const std::filesystem::path& data_dir, std::string_view version);
// The version last rejected, or nothing.
std::optional<std::string> rejected(const std::filesystem::path& data_dir);

// Activates a version unpacked in "versions": writes "current.json" through
// "current.json.tmp" renamed over it, then removes every other entry of
// "versions".
kavro_base::Result<void> switch_to(const std::filesystem::path& data_dir,
                                   std::string_view version);

inline constexpr std::chrono::seconds ROLLBACK_AFTER{20};

// Runs `fn` on the main thread once `delay` has passed.
using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// Main thread only. Clears REVEALED, navigates the window to the entry
// address and, when a hot-updated version is active, sets the rollback
// watchdog on `timer` (the main loop's clock unless given): unless the front
// end has been revealed by then, the version is rejected and the window
// loads the built-in front end.
kavro_base::Result<void> load_and_watch(std::string_view window_label, Timer timer = {});

}  // namespace kavro_desktop::frontend
