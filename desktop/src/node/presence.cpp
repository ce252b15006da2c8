#include "kavro_desktop/node/presence.h"

#include <mutex>

#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/tray.h"

namespace kavro_desktop::presence {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;

std::atomic<std::chrono::milliseconds> interval{std::chrono::milliseconds(60'000)};

namespace {

std::atomic<bool> g_started{false};

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

asio::awaitable<void> loop() {
  while (true) {
    if (render_worker::session() && !tray::EXITING.load()) co_await beat();
    co_await runtime::sleep(interval.load());
  }
}

}  // namespace

namespace {

std::mutex g_count_mutex;
std::shared_ptr<const std::function<std::size_t()>> g_count;

}  // namespace

void set_running_runs(std::function<std::size_t()> count) {
  auto shared = std::make_shared<const std::function<std::size_t()>>(std::move(count));
  std::lock_guard lock(g_count_mutex);
  g_count = std::move(shared);
}

std::size_t running_runs() {
  std::shared_ptr<const std::function<std::size_t()>> count;
  {
    std::lock_guard lock(g_count_mutex);
    count = g_count;
  }
  // Counted outside the lock: the function takes the runtime's own locks.
  return count && *count ? (*count)() : 0;
}

std::int64_t started_ms() {
  static std::once_flag once;
  static std::int64_t ms = 0;
  std::call_once(once, [] {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  });
  return ms;
}

json::Value body() {
  return json::Value::object({{"device_id", render_worker::device_id()},
                              {"app_version", config::VERSION},
                              {"os", "linux"},
                              {"arch", kArch},
                              {"running_runs", static_cast<unsigned long long>(running_runs())},
                              {"started_at_ms", static_cast<long long>(started_ms())}});
}

asio::awaitable<void> beat() {
  const std::string text = json::write(body());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = render_worker::session();
    if (!session) co_return;
    http::Request request;
    request.method = "POST";
    request.url = "/api/desktop-clients/heartbeat";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = text;
    request.timeout = std::chrono::seconds(10);
    auto answer = co_await render_worker::send(*session, std::move(request));
    if (!answer.ok() || answer.value().status != 401 || attempt == 1) co_return;
    co_await render_worker::wait_new_token();
  }
}

void start() {
  (void)started_ms();
  if (!g_started.exchange(true)) runtime::spawn(loop());
}

}  // namespace kavro_desktop::presence
