// Hot update of the web front end: the manifest on the update host and its
// checks, whether a version may be installed, the download with its digest
// check, the safe unpacking of the package into a version folder, and the
// https transfer that the application updater shares.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kavro_base/result.h"

namespace kavro_desktop::hot_update {

inline constexpr std::string_view FORMAT = "kavro-frontend-v1";
inline constexpr std::string_view MANIFEST_PATH = "/kavro/frontend/latest.json";
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{15};
inline constexpr std::chrono::seconds PACKAGE_TIMEOUT{600};

// Limits of an unpacked package: entries, bytes of one entry, bytes in all.
inline constexpr std::uint64_t MAX_ENTRIES = 20'000;
inline constexpr std::uint64_t MAX_ENTRY_BYTES = 256ull << 20;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 1ull << 30;

// The update host the client talks to: its origin ("https://host[:port]") and,
// when not empty, a file of certificate authorities trusted in place of the
// system's (a private deployment, or a test).
struct Channel {
  std::string origin;
  std::string ca_file;
};
// The channel of this build: https:// followed by the configured update host.
Channel channel();
void set_channel(Channel channel);

struct Manifest {
  std::string url;
  std::string version;
  std::string format;
  std::string sha256;
  std::optional<std::string> notes;
  std::optional<std::string> min_shell;

  // Format tag, version text, package address, digest text: the first
  // failure in that order.
  kavro_base::Result<void> validate() const;
  // The version is newer than `current` and needs a shell above `shell`.
  bool needs_newer_shell(std::string_view current, std::string_view shell) const;
};

kavro_base::Result<Manifest> parse_manifest(std::string_view bytes);

// Whether the manifest's version may be installed over the front end in use
// below `data_dir` (none: the data folder does not resolve).
bool installable(const std::optional<std::filesystem::path>& data_dir, const Manifest& manifest);

// The manifest address for a moment in Unix seconds.
std::string manifest_url(std::int64_t unix_seconds);

// Receives the bytes received so far and the announced size, if any.
using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

asio::awaitable<kavro_base::Result<Manifest>> fetch_manifest();

// Fetches the manifest afresh, downloads, checks, unpacks and activates the
// package below `data_dir`; answers the installed manifest.
asio::awaitable<kavro_base::Result<Manifest>> install(std::filesystem::path data_dir,
                                                      Progress progress);

// Unpacks every entry of a ZIP archive into `folder`. Entry names use "/" or
// "\" between pieces; a name that is absolute or climbs above the top is
// refused ("更新包里有不安全的路径：{}"), and so are links, special files, two
// entries of one name, and more than the limits above allow. Each entry's
// CRC-32 is checked; only stored and deflate entries are read.
kavro_base::Result<void> extract(const std::filesystem::path& package,
                                 const std::filesystem::path& folder);

// Unpacks a package into "versions/<version>" under the front-end root,
// through the work folder "versions/.<version>-tmp".
kavro_base::Result<std::filesystem::path> unpack(const std::filesystem::path& package,
                                                 const std::filesystem::path& root,
                                                 std::string_view version);

// Lower-case hexadecimal text, two digits per byte.
std::string hex(std::string_view bytes);

// ---- https transfers --------------------------------------------------------

// What a GET receives: the status once the headers are in, then the body in
// chunks. A chunk callback's failure ends the transfer with that failure.
struct Sink {
  // Called once, before any chunk, with the status and the announced size.
  std::function<kavro_base::Result<void>(long status, std::optional<std::uint64_t> total)> head;
  std::function<kavro_base::Result<void>(std::string_view chunk)> chunk;
};

// Blocking GET over https only (also across redirects) through the channel's
// trust, limited to `timeout` in all. Answers the status; a transport failure
// answers the client's error text. The body of a status outside 200 to 299 is
// not handed to the sink.
kavro_base::Result<long> https_get(const std::string& url, std::chrono::seconds timeout,
                                   const Sink& sink);

// Streams a GET's body into `file` (created once a 2xx answer arrives,
// replacing an earlier one), handing each chunk to `observe` and then the
// count so far (saturating) to `progress`. Answers the status.
kavro_base::Result<long> download_file(const std::string& url, std::chrono::seconds timeout,
                                       const std::filesystem::path& file,
                                       const Progress& progress,
                                       const std::function<void(std::string_view)>& observe = {});

}  // namespace kavro_desktop::hot_update
