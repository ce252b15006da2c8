// Input fetch: classifying input addresses, naming their cache files, and
// downloading the missing remote inputs of a RenderSpec.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kavro_base/result.h"
#include "kavro_render/spec.h"

namespace kavro_render::fetch {

// The text up to the first "?" or "#".
std::string_view strip_query(std::string_view address);

// The local path of a local or "file://" address; nothing for http(s).
std::optional<std::string> classify(std::string_view address);

// The cache file of an input inside `folder`.
std::filesystem::path cache_path(const std::filesystem::path& folder,
                                 std::optional<std::string_view> key, std::string_view address);

// Whether the host of an http(s) address, in any spelling libcurl reads
// ("2852039166", "0xa9fea9fe", octal, "[::ffff:169.254.169.254]"), is a
// link-local address (169.254.0.0/16, fe80::/10, also IPv4-mapped) or an
// unspecified one (0.0.0.0/8, "::"). Names are not resolved here.
bool link_local_address(std::string_view url);

// The guard of one libcurl transfer against those addresses: once installed
// on an easy handle (`CURL*`), no connection to one is opened and no request
// to such a host is sent, on every hop, whatever name leads there. `refused`
// names the address it stopped. The guard must outlive the transfer.
struct LinkLocalGuard {
  void* curl = nullptr;
  std::optional<std::string> refused;
};
void guard_link_local(void* curl, LinkLocalGuard& guard);

using ProgressFn = std::function<void(std::string_view stage, float fraction)>;

// The most bytes one input download may take unless the caller sets less.
inline constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD_BYTES = std::uint64_t{4} << 30;

// Downloads the remote inputs (at most four at a time) into `cache` and
// rewrites every input address of the RenderSpec to its local path.
// Blocks the calling thread; run it on a blocking pool. `cancel`, when given,
// aborts the downloads. A download larger than `max_bytes` fails and leaves
// no file. Temporary files of downloads whose process is gone are removed
// first.
kavro_base::Result<void> fetch_inputs(
    spec::RenderSpec& spec, const std::filesystem::path& cache, const ProgressFn& progress,
    const std::atomic<bool>* cancel = nullptr,
    std::uint64_t max_bytes = DEFAULT_MAX_DOWNLOAD_BYTES);

}  // namespace kavro_render::fetch
