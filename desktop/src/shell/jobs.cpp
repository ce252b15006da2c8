// The quitting flag, render lock, render folders, cached files and installed template operations.
#include "kavro_desktop/shell/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kavro_desktop/platform/offscreen.h"
#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::jobs {

namespace fs = std::filesystem;
namespace runtime = kavro_base::runtime;
using kavro_base::fail;
using kavro_base::Result;

// Holds process-wide state and helpers around rendering: the quitting flag, the render semaphore,
// the resolved tool and folder paths, and the link to the template runtime. resolve_env starts
// from ffmpeg_path and derives the other resources from it. The template functions work on
// whatever set_templates stored last: each takes its own reference under the mutex, then calls
// through it unlocked. Before anything is installed they do nothing, or return empty or zero.
std::atomic<bool> EXITING{false};

// One permit, so one holder at a time. The semaphore is never deleted, which keeps it usable while
// other statics are being destroyed at exit.
runtime::Semaphore& render_lock() {
  static runtime::Semaphore* lock = new runtime::Semaphore(1);
  return *lock;
}

Result<fs::path> ffmpeg_path() {
  auto dir = platform::resource_dir();
  if (!dir.ok()) return fail("找不到资源目录：" + dir.error().chain());
  return dir.value() / "ffmpeg" / "ffmpeg";
}

Result<kavro_render::Env> resolve_env() {
  kavro_render::Env env;
  env.ffmpeg = TRY(ffmpeg_path());
  // The binary sits at ffmpeg/ffmpeg under the resource folder, so going up two levels gives that
  // folder back.
  fs::path resources = env.ffmpeg.parent_path().parent_path();
  env.fonts = resources / "fonts";
  env.sounds = resources / "sounds";
  env.music = resources / "music";
  const std::pair<const char*, const fs::path*> needed[] = {{"ffmpeg", &env.ffmpeg},
                                                            {"字体", &env.fonts},
                                                            {"音效", &env.sounds},
                                                            {"配乐采样", &env.music}};
  for (const auto& [label, path] : needed) {
    std::error_code ec;
    // With an error code, a failed lookup also returns false, so a path that cannot be examined is
    // reported as missing instead of throwing.
    if (!fs::exists(*path, ec))
      return fail(std::string("缺少合成组件（") + label + "）：" + path->string());
  }
  auto cache = platform::cache_dir();
  if (!cache.ok()) return fail("找不到缓存目录：" + cache.error().chain());
  env.films = cache.value() / "films";
  env.work = cache.value() / "render-work";
  std::error_code ec;
  fs::create_directories(env.films, ec);
  if (ec) return fail("创建缓存目录失败：" + ec.message());
  fs::create_directories(env.work, ec);
  if (ec) return fail("创建工作目录失败：" + ec.message());
  env.browser = &offscreen::browser();
  return env;
}

// ---- cached files -------------------------------------------------------------

void walk_files(const fs::path& folder, std::vector<ListedFile>& out) {
  // A folder that cannot be opened adds nothing, and an error midway ends that folder but keeps
  // what was already collected.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    struct stat st {};
    // lstat does not follow symlinks, so links are neither listed nor entered and a link cycle
    // cannot cause endless recursion. An entry that vanished meanwhile is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_files(path, out);
    } else if (S_ISREG(st.st_mode)) {
      auto since_epoch =
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      out.push_back(
          {path, static_cast<std::uint64_t>(st.st_size),
           std::chrono::system_clock::time_point(
               std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))});
    }
  }
}

void touch(const fs::path& path) {
  // Without O_CREAT a missing file stays missing. O_NONBLOCK keeps the open from hanging on a FIFO
  // that has no reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  // The first slot, access time, is left alone; the second sets the modification time, the one
  // walk_files reports.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

// ---- the template runtime's operations ------------------------------------------

namespace {

std::mutex g_templates_mutex;
std::shared_ptr<const Templates> g_templates;

// The installed operations; each is called outside the lock, since they take
// the runtime's own locks.
std::shared_ptr<const Templates> templates() {
  std::lock_guard lock(g_templates_mutex);
  return g_templates;
}

}  // namespace

void set_templates(Templates installed) {
  // Replacing the pointer leaves calls in progress unharmed, since each holds its own reference to
  // the older set.
  auto shared = std::make_shared<const Templates>(std::move(installed));
  std::lock_guard lock(g_templates_mutex);
  g_templates = std::move(shared);
}

void poke_templates() {
  if (auto t = templates(); t && t->poke) t->poke();
}

std::optional<runtime::JoinHandle<void>> stop_templates(std::string_view reason) {
  if (auto t = templates(); t && t->stop_all) return t->stop_all(reason);
  return std::nullopt;
}

std::size_t running_runs() {
  auto t = templates();
  return t && t->running ? t->running() : 0;
}

}  // namespace kavro_desktop::jobs
