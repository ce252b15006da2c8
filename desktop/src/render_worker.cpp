/*
 * Keeps the render job's state, its cancel flag and the signed-in session for the whole process,
 * and makes the authorised JSON calls to the service. The commands store or clear the session: a
 * stored one wakes waiting calls and pokes the background work through the step table, a cleared
 * one cancels that work. api() reads the session anew for each attempt and, after a first 401,
 * asks for a new token and tries once more. Job state, session and waiter list have a mutex each,
 * and wake-ups and tray updates run after it is released.
 */
#include "kavro_desktop/render_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "kavro_base/crypto.h"
#include "kavro_base/text.h"
#include "kavro_desktop/dispatch.h"
#include "kavro_desktop/logger.h"
#include "kavro_desktop/platform.h"
#include "kavro_desktop/presence.h"
#include "kavro_desktop/template/mod.h"
#include "kavro_desktop/tray.h"

namespace kavro_desktop::render_worker {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace text = kavro_base::text;
using kavro_base::fail;
using kavro_base::Result;

namespace {

struct Wire {
  bool active = false;
  std::string job_id;
  std::string film_id;
  std::string title;
  double progress = 0;
  std::string stage;
};

constexpr auto wire_record = json::record<Wire>(
    "struct RenderState", json::required("active", &Wire::active),
    json::required("job_id", &Wire::job_id), json::required("film_id", &Wire::film_id),
    json::required("title", &Wire::title), json::required("progress", &Wire::progress),
    json::required("stage", &Wire::stage));

// Converts through the shortest decimal text that still reads back as the same float. 0.1f becomes
// "0.1" and then the double 0.1; a plain cast would give 0.10000000149011612 and put those digits
// into the JSON.
double widen(float value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

std::mutex g_mutex;
RenderState g_state;
bool g_cancel = false;         // the running job's cancel flag
bool g_cancel_logged = false;  // its warning was written

}  // namespace

kavro_base::Result<RenderState> json_read(json::Input in, json::Tag<RenderState>) {
  auto wire = TRY(wire_record.read(in));
  return RenderState{wire.active,
                     std::move(wire.job_id),
                     std::move(wire.film_id),
                     std::move(wire.title),
                     static_cast<float>(wire.progress),
                     std::move(wire.stage)};
}

void json_write(json::Writer& out, const RenderState& s) {
  wire_record.write(out, Wire{s.active, s.job_id, s.film_id, s.title, widen(s.progress), s.stage});
}

RenderState state() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

bool is_rendering() {
  std::lock_guard lock(g_mutex);
  return g_state.active;
}

// Raises the flag for a running job only, so a late call cannot cancel the next one. The flag is
// just a request: the job has to look at cancel_requested itself.
void cancel_local(std::string_view reason) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_state.active) return;
    g_cancel = true;
    if (g_cancel_logged) return;
    g_cancel_logged = true;
  }
  logger::warn("render", "render cancelled locally: " + std::string(reason));
}

// Replaces the whole state. Updates with the same job_id keep a raised cancel flag; a different
// job_id or an inactive state lowers it. After job "a" is cancelled, another active state for "a"
// stays cancelled, and one for "b" starts with the flag down.
void publish(RenderState next) {
  {
    std::lock_guard lock(g_mutex);
    // A new job starts with its flag lowered; the end of a job lowers it too.
    if (!next.active || next.job_id != g_state.job_id) {
      g_cancel = false;
      g_cancel_logged = false;
    }
    // Copied, not moved, because the tray call below still needs it. That call is made after
    // unlocking, so it may use state() without a deadlock.
    g_state = next;
  }
  tray::on_render_state(next);
}

bool cancel_requested() {
  std::lock_guard lock(g_mutex);
  return g_cancel;
}

// ---- session ----------------------------------------------------------------

std::atomic<bool> STARTED{false};

struct TokenWaiter::State {
  runtime::Notify notify;
};

namespace {

constexpr auto kJsonLimit = std::chrono::seconds(30);
constexpr auto kTokenWait = std::chrono::seconds(10);

std::mutex g_session_mutex;
std::optional<Session> g_session;

// The token signal: every waiter registered when a session is stored is
// woken once (its Notify keeps the wake-up if it has not begun to wait).
std::mutex g_waiters_mutex;
std::vector<std::weak_ptr<TokenWaiter::State>> g_waiters;

void wake_token_waiters() {
  std::vector<std::weak_ptr<TokenWaiter::State>> waiters;
  {
    std::lock_guard lock(g_waiters_mutex);
    waiters.swap(g_waiters);
  }
  for (auto& weak : waiters)
    if (auto w = weak.lock()) w->notify.notify_one();
}

// Runs each time a session is in place. The exchange lets one caller alone start the loop, even
// when several arrive together; the pokes are repeated each time.
void hand_over() {
  Steps& s = steps();
  if (!STARTED.exchange(true)) s.start_render_loop();
  s.poke_render_loop();
  s.poke_templates();
  s.start_presence();
}

void sign_out() {
  Steps& s = steps();
  s.cancel_render("退出登录");
  s.stop_templates("退出登录");
}

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Writes the whole text in place (no temporary file).
Result<void> write_in_place(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int error = errno;
      ::close(fd);
      return fail(os_error(error));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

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

// Uses the stored id if there is one, else makes one and saves it. If saving fails, the id is
// still returned and holds for this process, and the next start makes another.
std::string make_device_id() {
  auto dir = platform::config_dir();
  if (!dir.ok()) return kavro_base::crypto::uuid_v4();  // lives for this process only
  auto path = dir.value() / "device.json";
  if (auto stored = read_device_id(path)) return *stored;
  std::string id = kavro_base::crypto::uuid_v4();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  json::Value record = json::Value::object({{"device_id", id}});
  if (auto saved = write_in_place(path, json::write(record)); !saved.ok())
    logger::warn("render", "failed to save device id: " + saved.error().chain());
  return id;
}

std::string trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

// ---- session ----------------------------------------------------------------

bool set_session(std::optional<std::string> api_base, std::optional<std::string> token) {
  // Worked out before the values are moved from. A missing value or a blank token clears the
  // session.
  bool stored = api_base && token && !text::is_blank(*token);
  {
    std::lock_guard lock(g_session_mutex);
    if (stored)
      g_session = Session{std::move(*api_base), std::move(*token)};
    else
      g_session.reset();
  }
  // Woken only after the session is stored, so a waiter that goes on at once finds the new token.
  if (stored) wake_token_waiters();
  return stored;
}

std::optional<Session> session() {
  std::lock_guard lock(g_session_mutex);
  return g_session;
}

// Registers at construction, not in wait, so a session stored between the two still counts.
TokenWaiter::TokenWaiter() : state_(std::make_shared<State>()) {
  std::lock_guard lock(g_waiters_mutex);
  g_waiters.push_back(state_);
}

asio::awaitable<bool> TokenWaiter::wait(std::chrono::milliseconds limit) {
  auto state = state_;
  co_return co_await state->notify.notified_for(limit);
}

runtime::Notify& poke_notify() {
  static runtime::Notify* notify = new runtime::Notify();
  return *notify;
}

asio::awaitable<void> ensure_started() {
  co_return;
}

Steps& steps() {
  static Steps s{
      [] { runtime::spawn(ensure_started()); },
      [] { poke_notify().notify_one(); },
      [] { template_::poke(); },
      [] { presence::start(); },
      [](std::string_view reason) { cancel_local(reason); },
      // Nothing waits for the runs to stop: the handle is dropped at once.
      [](std::string_view reason) { (void)template_::stop_all_in_background(reason); },
  };
  return s;
}

void render_session(std::optional<std::string> api_base, std::optional<std::string> token) {
  if (set_session(std::move(api_base), std::move(token)))
    hand_over();
  else
    sign_out();
}

// Unlike render_session, this never runs sign_out: with both values and a blank token the session
// is cleared, and nothing is poked or cancelled.
void render_poke(std::optional<std::string> api_base, std::optional<std::string> token) {
  // A poke without both values keeps the stored session as it is.
  if (api_base && token) (void)set_session(std::move(api_base), std::move(token));
  if (session()) hand_over();
}

void install_commands() {
  using Out = Result<json::Value>;
  dispatch::implement("render_session", dispatch::MainHandler([](const dispatch::Call& call) -> Out {
                        render_session(call.string_arg("apiBase"), call.string_arg("token"));
                        return json::Value();
                      }));
  dispatch::implement("render_poke", dispatch::MainHandler([](const dispatch::Call& call) -> Out {
                        render_poke(call.string_arg("apiBase"), call.string_arg("token"));
                        return json::Value();
                      }));
  dispatch::implement("template_device_id",
                      dispatch::MainHandler([](const dispatch::Call&) -> Out {
                        return json::Value(device_id());
                      }));
}

// ---- device id ----------------------------------------------------------------

std::string device_id() {
  static std::once_flag once;
  static std::string id;
  // Concurrent first callers wait for one result; otherwise two of them could each make and save a
  // different id.
  std::call_once(once, [] { id = make_device_id(); });
  return id;
}

// ---- service calls ----------------------------------------------------------

http::Client& client() {
  return http::shared();
}

// Fails only when no full answer arrived. An HTTP status such as 401 or 500 is still a success
// here, with the status in the Answer, so callers must check it.
asio::awaitable<Result<Answer>> send(const Session& session, http::Request request) {
  request.url = trim_slashes(session.api_base) + request.url;
  request.headers.emplace_back("Authorization", "Bearer " + session.token);
  auto answered = co_await client().send(std::move(request));
  if (!answered.ok()) co_return fail("网络请求失败：" + answered.error().chain());
  Answer answer;
  answer.status = static_cast<std::uint16_t>(answered.value().head.status);
  auto parsed = json::parse(http::body_text(answered.value()));
  if (parsed.ok()) answer.body = std::move(parsed).value();
  co_return answer;
}

// Makes at most two attempts. A first 401 waits up to 10 seconds for a new token and then tries
// again even if none came; a second 401 is returned as it is. With 30 seconds per attempt, a call
// can take about 70 seconds.
asio::awaitable<Result<Answer>> api(std::string path, json::Value body) {
  for (int attempt = 0;; ++attempt) {
    // Read again for each attempt to pick up a new token; if the session was cleared during the
    // wait, the call ends here.
    auto current = session();
    if (!current) co_return fail("未登录");
    http::Request request;
    request.method = "POST";
    request.url = path;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(body);
    request.timeout = kJsonLimit;
    auto answer = co_await send(*current, std::move(request));
    if (answer.ok() && answer.value().status == 401 && attempt == 0) {
      co_await wait_new_token();
      continue;
    }
    co_return answer;
  }
}

asio::awaitable<void> wait_new_token() {
  // The waiter must exist before the event goes out, or a token stored right away would be missed
  // and the full wait spent.
  TokenWaiter waiter;
  platform::emit("render://need-token", "null");
  co_await waiter.wait(kTokenWait);
}

// Prefers the service's own "error" text. Otherwise what "上传" and status 500 give "上传失败（500）".
std::string error_text(std::uint16_t status, const json::Value& body, std::string_view what) {
  if (body.is_object())
    if (const auto* error = body["error"].as_string()) return std::string(*error);
  return std::string(what) + "失败（" + std::to_string(status) + "）";
}

// Counts characters, not bytes. The mark comes on top of the limit: "abcdef" with limit 3 becomes
// "abc…", four characters.
std::string truncate(std::string_view text, std::size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  return std::string(text::take_chars(text, limit)) + "…";
}


// Appends to out in directory order, which is unspecified. A folder that cannot be opened adds
// nothing, and an error while stepping ends that folder; neither is reported.
void walk_files(const std::filesystem::path& folder, std::vector<ListedFile>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    struct stat st {};
    // lstat does not follow links, so symbolic links are neither listed nor entered, and a link to
    // a parent folder cannot cause endless recursion.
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

}  // namespace kavro_desktop::render_worker
