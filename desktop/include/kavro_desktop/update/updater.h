// Updates of the client: the check that finds the one update to offer (a
// newer front end, a new application build, or the disk image to fetch by
// hand), the installation of either kind with progress events, the restart,
// and the user texts of every failure.
//
// Application builds are installed for the signed-in user, without root, in
// a versioned folder under the data folder ("app" unless set otherwise):
//   app/versions/<version>/   one unpacked build, with "kavro-desktop" at its top
//   app/current               a link to versions/<version>, replaced by a rename
//   app/kavro-desktop         the launcher: runs current/kavro-desktop
// A package is a ZIP archive of such a folder, signed with minisign
// (Ed25519); the public key is a build setting.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_desktop/shell/tray.h"
#include "kavro_desktop/update/hot_update.h"

namespace kavro_desktop::updater {

// The exit code of the restart after an application update, which the quit
// protocol lets through without asking.
inline constexpr int RESTART_EXIT_CODE = tray::RESTART_EXIT_CODE;

inline constexpr std::string_view NO_UPDATE = "没有可安装的更新";
inline constexpr std::string_view BUSY = "另一个下载任务正在进行中";

// Set while an installation runs.
extern std::atomic<bool> DOWNLOAD_IN_PROGRESS;

struct UpdateInfo {
  std::string kind;  // "frontend", "installer" or "download"
  std::string version;
  std::string current;
  std::optional<std::string> notes;
  std::optional<std::string> url;  // "download" only
};
kavro_base::json::Value to_json(const UpdateInfo& info);

// Where application builds come from and go to.
struct Settings {
  // Base64 of the minisign public key's two-line text; empty refuses every
  // package.
  std::string public_key;
  // The folder that holds the installed builds.
  std::filesystem::path prefix;
  // The brand code (trimmed; empty for none).
  std::string brand;
  // The platform's name in the update manifest.
  std::string platform;
};
// This build's settings (data folder's "app", the configured key and brand).
Settings settings();
void set_settings(Settings settings);

// How a check looks up the update host's name before its requests: the
// resolver, answering 0 when the name resolves or a getaddrinfo error code
// (empty: the system's resolver), and how long the check waits for its
// answer (as long as the manifest request may take).
struct HostLookup {
  std::function<int(const std::string& host)> resolve;
  std::chrono::milliseconds limit = hot_update::MANIFEST_TIMEOUT;
};
void set_host_lookup(HostLookup lookup);

// "/oem/{brand}/latest.json", or "/kavro/latest.json" without a brand.
std::string endpoint_path(std::string_view brand);
// "/oem/{brand}/{brand}_aarch64.dmg", or "/kavro/kavro_aarch64.dmg".
std::string download_path(std::string_view brand);

// One application build offered by the endpoint.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The updater of this client: one endpoint, the public key and the prefix.
class Updater {
 public:
  Updater(std::string endpoint, Settings settings);
  const std::string& endpoint() const { return endpoint_; }
  // The release newer than this build, or nothing.
  kavro_base::Result<std::optional<Release>> check() const;
  // Downloads the package into the prefix's staging folder.
  kavro_base::Result<std::filesystem::path> download(const Release& release,
                                                     const hot_update::Progress& progress) const;
  // Checks the signature, unpacks the build and switches to it.
  kavro_base::Result<void> install(const Release& release,
                                   const std::filesystem::path& package) const;

 private:
  std::string endpoint_;
  Settings settings_;
};

kavro_base::Result<Updater> installer_updater();

// Checks a file against a minisign signature (Base64 of the signature file's
// text) with a public key (Base64 of the key file's text).
kavro_base::Result<void> verify_signature(const std::filesystem::path& file,
                                          std::string_view signature,
                                          std::string_view public_key);

asio::awaitable<kavro_base::Result<std::optional<UpdateInfo>>> check_inner();
asio::awaitable<kavro_base::Result<void>> install_frontend();
// Answers only on failure: on success it asks for the restart.
asio::awaitable<kavro_base::Result<void>> install_installer();

// The commands' own work: `check_for_update_now`, `install_update`.
asio::awaitable<kavro_base::Result<std::optional<UpdateInfo>>> check_for_update_now();
asio::awaitable<kavro_base::Result<void>> install_update(std::optional<std::string> kind);

// Asks the application to exit with RESTART_EXIT_CODE; once the run loop
// has ended, `relaunch` starts the installed build in its place.
void restart();
// Replaces the process with the launcher target of the installed build, or
// this program again when none is installed. Returns only on failure.
void relaunch();
// At start: when an installed build newer than this one exists and this is
// not it, replaces the process with it. Returns when there is none.
void hand_off();

std::string friendly_error(std::string_view text, bool installing);

// Installs the commands `check_for_update_now`, `install_update` and
// `restart_for_update`.
void install_commands();

}  // namespace kavro_desktop::updater
