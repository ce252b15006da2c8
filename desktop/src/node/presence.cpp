// The presence heartbeat that announces this computer to the service.
#include "kavro_desktop/node/presence.h"

#include <mutex>

#include "kavro_base/runtime.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/jobs.h"

namespace kavro_desktop::presence {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;

// Read again before each sleep, so a change takes effect once the current sleep ends.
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
    // Without a session, or while the program exits, the round is skipped but the loop goes on, so
    // a later sign-in needs no restart.
    if (service::session() && !jobs::EXITING.load()) co_await beat();
    co_await runtime::sleep(interval.load());
  }
}

}  // namespace

// The time of the first call, fixed from then on; `start` calls it early so that the value does
// not depend on the first heartbeat.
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
  return json::Value::object(
      {{"device_id", service::device_id()},
       {"app_version", config::VERSION},
       {"os", "linux"},
       {"arch", kArch},
       {"running_runs", static_cast<unsigned long long>(jobs::running_runs())},
       {"started_at_ms", static_cast<long long>(started_ms())}});
}

asio::awaitable<void> beat() {
  const std::string text = json::write(body());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Fetched anew for each attempt, so that the second one uses the session as it stands after
    // the wait below.
    auto session = service::session();
    if (!session) co_return;
    http::Request request;
    request.method = "POST";
    request.url = "/api/desktop-clients/heartbeat";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = text;
    request.timeout = std::chrono::seconds(10);
    auto answer = co_await service::send(*session, std::move(request));
    // Only a 401 on the first attempt earns a second one. Other failures are dropped, and the next
    // round of the loop sends a new heartbeat.
    if (!answer.ok() || answer.value().status != 401 || attempt == 1) co_return;
    co_await service::wait_new_token();
  }
}

void start() {
  (void)started_ms();
  // The exchange lets repeated sign-ins call this freely while one loop runs.
  if (!g_started.exchange(true)) runtime::spawn(loop());
}

}  // namespace kavro_desktop::presence
