// What the render node, the template runtime and the tray share without
// including one another: the quitting flag, the render lock, the resource
// folder's ffmpeg and the render folders, listing and touching cached files,
// and the template runtime's operations that the others call (waking its
// claim loop, stopping every run, counting the runs in progress), which the
// runtime installs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_base/runtime.h"
#include "kavro_render/lib.h"

namespace kavro_desktop::jobs {

// The program is quitting (never cleared); the claim loops and the presence
// heartbeat neither claim nor beat while it is set.
extern std::atomic<bool> EXITING;

// The lock that keeps a render job and the template runtime's local media
// steps apart: one permit.
kavro_base::runtime::Semaphore& render_lock();

// The resource folder's ffmpeg.
kavro_base::Result<std::filesystem::path> ffmpeg_path();
// The folders a render needs, checked (and the cache folders made) anew on
// every call.
kavro_base::Result<kavro_render::Env> resolve_env();

// ---- cached files -------------------------------------------------------------

// A regular file found by `walk_files`.
struct ListedFile {
  std::filesystem::path path;  // below the folder that was walked
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Appends every regular file below the folder, depth first in the order the
// file system lists them. Symbolic links are not followed; a folder or entry
// that cannot be read is passed over.
void walk_files(const std::filesystem::path& folder, std::vector<ListedFile>& out);

// Sets an existing file's modification time to now; creates nothing and never
// fails.
void touch(const std::filesystem::path& path);

// ---- the template runtime's operations ------------------------------------------

struct Templates {
  // Starts the runtime's claim loop once and wakes it.
  std::function<void()> poke;
  // Asks every run to stop; the handle ends when all are reported.
  std::function<std::optional<kavro_base::runtime::JoinHandle<void>>(std::string_view reason)>
      stop_all;
  // The number of runs in progress.
  std::function<std::size_t()> running;
};

// Installs the runtime's operations (its `install_commands` does). Until
// then each does nothing. Installing and calling may happen on any threads
// at once.
void set_templates(Templates templates);

void poke_templates();
std::optional<kavro_base::runtime::JoinHandle<void>> stop_templates(std::string_view reason);
std::size_t running_runs();

}  // namespace kavro_desktop::jobs
