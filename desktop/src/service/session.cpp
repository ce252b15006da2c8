// The service session, the device id and the authenticated calls to the service.
#include "kavro_desktop/service/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "kavro_base/crypto.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::service {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace text = kavro_base::text;
using kavro_base::fail;
using kavro_base::Result;

// Keeps the current sign-in and a lasting device id, and makes JSON calls to the service under
// that sign-in. A call runs from api through send, which puts the base address before the path and
// adds the bearer token. On a first 401, api asks the front end for a new token, waits until
// set_session stores a session or the time runs out, and tries once more. Sign-in state and the
// waiter list have separate mutexes that are never held together.
struct TokenWaiter::State {
  runtime::Notify notify;
};

namespace {

constexpr auto kJsonLimit = std::chrono::seconds(30);
constexpr auto kTokenWait = std::chrono::seconds(10);
constexpr std::string_view kNoSession = "未登录";

std::mutex g_session_mutex;
std::optional<Session> g_session;
std::optional<Session> g_refused;  // the last session the service refused
std::optional<Session> g_last;     // the last session stored, kept after a sign-out

// The token signal: every waiter registered when a session is stored is
// woken once (its Notify keeps the wake-up if it has not begun to wait).
std::mutex g_waiters_mutex;
std::vector<std::weak_ptr<TokenWaiter::State>> g_waiters;

void wake_token_waiters() {
  std::vector<std::weak_ptr<TokenWaiter::State>> waiters;
  {
    std::lock_guard lock(g_waiters_mutex);
    // Taking the whole list means a registration is woken at most once, and the notifications run
    // without the lock. Entries are weak, so a waiter that has already ended is skipped.
    waiters.swap(g_waiters);
  }
  for (auto& weak : waiters)
    if (auto w = weak.lock()) w->notify.notify_one();
}

using kavro_base::os_error_text;

// Writes the whole text in place (no temporary file).
Result<void> write_in_place(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
    // A write may take only part of the data: if 20 of 50 bytes go out, the next round writes the
    // remaining 30.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

// An unreadable file, broken JSON and a missing or blank id all give nullopt, on which
// make_device_id creates a new id and overwrites the file.
std::optional<std::string> read_device_id(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  auto parsed = json::parse(content);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const auto* id = parsed.value()["device_id"].as_string();
  if (!id || text::is_blank(*id)) return std::nullopt;
  return std::string(*id);
}

std::string make_device_id() {
  auto dir = platform::config_dir();
  if (!dir.ok()) return kavro_base::crypto::uuid_v4();  // lives for this process only
  auto path = dir.value() / "device.json";
  if (auto stored = read_device_id(path)) return *stored;
  std::string id = kavro_base::crypto::uuid_v4();
  std::error_code ec;
  // The error code is not checked here, since opening the file below fails and reports it if the
  // directory is missing.
  std::filesystem::create_directories(path.parent_path(), ec);
  json::Value record = json::Value::object({{"device_id", id}});
  // A failed save is only logged: the id still serves this process, but the next start will not
  // find it.
  if (auto saved = write_in_place(path, json::write(record)); !saved.ok())
    logger::warn("render", "failed to save device id: " + saved.error().chain());
  return id;
}

// Every segment of the path (up to its query) names something: none is
// empty, "." or "..".
bool path_segments_usable(std::string_view path) {
  // Only the part before "?" or "#" is checked: "/a//b?x=.." is refused for its empty middle
  // segment, not for the dots in the query.
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with('/')) return false;
  for (auto segment : text::split(path.substr(1), "/"))
    if (!usable_id(segment)) return false;
  return true;
}

std::string trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

// ---- session ----------------------------------------------------------------

bool set_session(std::optional<std::string> api_base, std::optional<std::string> token) {
  // A missing base, a missing token or a blank token signs out; g_last is then left as it was, for
  // refuse_current_session.
  bool stored = api_base && token && !text::is_blank(*token);
  {
    std::lock_guard lock(g_session_mutex);
    if (stored) {
      g_session = Session{std::move(*api_base), std::move(*token)};
      g_last = g_session;
    } else {
      g_session.reset();
    }
  }
  // Waking comes after the session is stored, so a woken api call reads the new one.
  if (stored) wake_token_waiters();
  return stored;
}

std::optional<Session> session() {
  std::lock_guard lock(g_session_mutex);
  return g_session;
}

void refuse_current_session() {
  {
    std::lock_guard lock(g_session_mutex);
    // The front end may have signed out in answer to the request for a new
    // token: the refused sign-in is then the last one it handed over.
    const auto& refused = g_session ? g_session : g_last;
    // Returns early if nobody has signed in yet or this sign-in is already marked, so repeated
    // refusals log once.
    if (!refused || g_refused == refused) return;
    g_refused = refused;
  }
  logger::info("session", "the service no longer accepts this sign-in; waiting for the next one");
}

std::optional<Session> accepted_session() {
  std::lock_guard lock(g_session_mutex);
  // With no session and no refusal both optionals are empty and therefore equal, which also gives
  // nullopt. A newly stored session that differs from the refused one is accepted without clearing
  // g_refused.
  if (g_session == g_refused) return std::nullopt;
  return g_session;
}

TokenWaiter::TokenWaiter() : state_(std::make_shared<State>()) {
  std::lock_guard lock(g_waiters_mutex);
  g_waiters.push_back(state_);
}

asio::awaitable<bool> TokenWaiter::wait(std::chrono::milliseconds limit) {
  // The coroutine's own reference keeps the state alive while it is suspended.
  auto state = state_;
  co_return co_await state->notify.notified_for(limit);
}

// ---- device id ----------------------------------------------------------------

std::string device_id() {
  static std::once_flag once;
  static std::string id;
  // Concurrent first callers wait for one initialisation, so they all get the same id and the file
  // is read once.
  std::call_once(once, [] { id = make_device_id(); });
  return id;
}

// ---- service calls ----------------------------------------------------------

http::Client& client() {
  return http::shared();
}

asio::awaitable<Result<Answer>> send(const Session& session, http::Request request) {
  if (!path_segments_usable(request.url)) co_return fail("请求地址里的编号不对：" + request.url);
  request.url = trim_slashes(session.api_base) + request.url;
  request.headers.emplace_back("Authorization", "Bearer " + session.token);
  auto answered = co_await client().send(std::move(request));
  if (!answered.ok()) co_return fail("网络请求失败：" + answered.error().chain());
  Answer answer;
  answer.status = static_cast<std::uint16_t>(answered.value().head.status);
  auto parsed = json::parse(http::body_text(answered.value()));
  // A body that is not JSON leaves the answer's body at its default; the status still reaches the
  // caller, and an HTTP error status is not a failed Result.
  if (parsed.ok()) answer.body = std::move(parsed).value();
  co_return answer;
}

asio::awaitable<Result<Answer>> api(std::string path, json::Value body) {
  std::optional<Answer> refused;
  for (int attempt = 0;; ++attempt) {
    auto current = session();
    // Signed out instead of renewed while this call waited: the service's
    // refusal is the answer, not a missing sign-in.
    if (!current && refused) co_return std::move(*refused);
    if (!current) co_return no_session();
    http::Request request;
    request.method = "POST";
    request.url = path;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(body);
    request.timeout = kJsonLimit;
    auto answer = co_await send(*current, std::move(request));
    // Only attempt 0 waits. The wait's outcome is not looked at, so attempt 1 uses whatever
    // session is then stored, and its answer is final even if it is another 401.
    if (answer.ok() && answer.value().status == 401 && attempt == 0) {
      refused = std::move(answer).value();
      co_await wait_new_token();
      continue;
    }
    co_return answer;
  }
}

kavro_base::Error no_session() {
  return fail(std::string(kNoSession));
}

bool lacks_session(const kavro_base::Error& error) {
  // Matches the exact text no_session uses, and only without causes, so an error wrapped with more
  // context does not count.
  return error.message() == kNoSession && error.causes().empty();
}

asio::awaitable<void> wait_new_token() {
  // Registered before the request goes out: a token stored before the wait begins still ends it.
  TokenWaiter waiter;
  platform::emit("render://need-token", "null");
  co_await waiter.wait(kTokenWait);
}

std::string error_text(std::uint16_t status, const json::Value& body, std::string_view what) {
  if (body.is_object())
    if (const auto* error = body["error"].as_string()) return std::string(*error);
  return std::string(what) + "失败（" + std::to_string(status) + "）";
}

// The limit counts characters, not bytes, and the ellipsis comes on top: 8 characters with a limit
// of 5 give 5 plus "…".
std::string truncate(std::string_view text, std::size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  return std::string(text::take_chars(text, limit)) + "…";
}

std::string encode_id(std::string_view id) {
  return text::percent_encode(id);
}

// Dot segments are refused because URL resolution would turn them into a different path.
bool usable_id(std::string_view id) {
  return !id.empty() && id != "." && id != "..";
}

}  // namespace kavro_desktop::service
