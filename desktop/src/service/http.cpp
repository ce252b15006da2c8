// The process-wide HTTP client: one libcurl multi loop driving every transfer.
#include "kavro_desktop/service/http.h"

#include <curl/curl.h>
#include <iconv.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_render/fetch.h"

namespace kavro_desktop::http {
namespace {

namespace text = kavro_base::text;
using kavro_base::fail;
using kavro_base::Result;
using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "request cancelled";

}  // namespace

// Uses libcurl's own URL parser, the library that later makes the connection. Schemes libcurl does
// not support still parse, which lets begin_hop refuse them by name. Scheme and host come out in
// lower case, ready for ==; port stays empty when the address names none.
std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* handle = curl_url();
  std::string copy(url);
  std::optional<UrlParts> out;
  if (curl_url_set(handle, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts parts;
    auto get = [&](CURLUPart part, std::string& into) {
      char* value = nullptr;
      if (curl_url_get(handle, part, &value, 0) == CURLUE_OK && value) into = value;
      curl_free(value);
    };
    get(CURLUPART_SCHEME, parts.scheme);
    get(CURLUPART_HOST, parts.host);
    get(CURLUPART_PORT, parts.port);
    get(CURLUPART_PATH, parts.path);
    parts.scheme = text::ascii_lower(parts.scheme);
    parts.host = text::ascii_lower(parts.host);
    out = std::move(parts);
  }
  curl_url_cleanup(handle);
  return out;
}

namespace {

// The absolute address of `location` relative to `base`.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  std::optional<std::string> out;
  // Setting a second URL on the same handle makes libcurl resolve it against the first: base path
  // "/a/b" with location "c" gives "/a/c", and an absolute location replaces the base.
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
  }
  curl_url_cleanup(handle);
  return out;
}

std::string default_port(const UrlParts& parts) {
  if (!parts.port.empty()) return parts.port;
  return parts.scheme == "https" ? "443" : "80";
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && default_port(a) == default_port(b);
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  auto parts = text::split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (text::equals_ignore_case(n, name)) return true;
  return false;
}

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    for (auto name : names)
      if (text::equals_ignore_case(h.first, name)) return true;
    return false;
  });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- transfer state ---------------------------------------------------------

struct Transfer::State {
  std::uint64_t id = 0;
  std::weak_ptr<Client::Loop> loop;
  Request request;  // the current hop's method, address, headers and body
  std::optional<Clock::time_point> deadline;
  int hops = 0;
  kavro_base::runtime::Notify notify;

  // Shared between the loop and the reader, under `mutex`.
  std::mutex mutex;
  std::optional<Head> head;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool finished = false;
  // At most one of finished and error is ever set, and the first outcome stays.
  std::optional<std::string> error;
  bool paused = false;
  bool counted = true;  // still counted among the active transfers

  // The loop thread's own.
  CURL* easy = nullptr;
  curl_slist* list = nullptr;
  std::FILE* file = nullptr;
  Head building;
  bool headers_done = false;
  bool redirecting = false;
  kavro_render::fetch::LinkLocalGuard guard;
  char errbuf[CURL_ERROR_SIZE] = {};

  // notify_waiters reaches those already waiting; notify_one leaves a wake-up for a reader that
  // has looked at the state but not yet begun to wait. A spare wake-up costs one more turn, since
  // head and read check the state again each time.
  void wake() {
    notify.notify_waiters();
    notify.notify_one();
  }
};

struct Client::Loop {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread thread;
  std::atomic<std::size_t> active{0};
  std::atomic<std::uint64_t> next_id{1};
  // The loop thread's own.
  std::map<CURL*, std::shared_ptr<Transfer::State>> running;

  // The way for other threads to act on libcurl handles. The function is queued before the
  // wake-up, and a wake-up that finds no poll in progress makes the next poll return at once, so
  // the work is not left lying. fn runs without the lock and may post again.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi);
  }

  // Ends a transfer with an error or at its end (once); the caller holds
  // nothing.
  void settle(Transfer::State& s, std::optional<std::string> error) {
    {
      std::lock_guard lock(s.mutex);
      // A cancel may have come first; its error then stays, whatever libcurl reports later.
      if (s.finished || s.error) return;
      if (error)
        s.error = std::move(error);
      else
        s.finished = true;
      if (s.counted) {
        s.counted = false;
        active.fetch_sub(1);
      }
    }
    s.wake();
  }

  // For the loop thread only, and repeatable, since each pointer is cleared. The order is fixed:
  // the easy handle leaves the multi handle before it is freed, and the header list goes after it
  // because libcurl does not copy that list. Erasing from running may drop the last reference to
  // s, so the caller must hold its own.
  void release(Transfer::State& s) {
    if (s.easy) {
      curl_multi_remove_handle(multi, s.easy);
      running.erase(s.easy);
      curl_easy_cleanup(s.easy);
      s.easy = nullptr;
    }
    curl_slist_free_all(s.list);
    s.list = nullptr;
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
  }

  void begin_hop(const std::shared_ptr<Transfer::State>& state);
  void done(CURL* easy, CURLcode code);
  void run();
};

namespace {

using State = Transfer::State;

void publish_head(State& s) {
  {
    std::lock_guard lock(s.mutex);
    if (s.head) return;
    s.head = s.building;
    s.head->url = s.request.url;
  }
  s.wake();
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per complete header line, status line and closing blank line included. A
// return value other than n makes it abort the transfer, so unusable lines are skipped but still
// counted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after an interim one) starts afresh.
    s.building = Head{};
    s.headers_done = false;
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" this takes "404", and the text after the second space is "Not
      // Found"; "HTTP/2 200" has no second space and leaves status_text empty.
      auto code = line.substr(first + 1, 3);
      int status = 0;
      for (char c : code)
        if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
      s.building.status = status;
      auto second = line.find(' ', first + 1);
      if (second != std::string_view::npos)
        s.building.status_text = std::string(line.substr(second + 1));
    }
    return n;
  }
  if (s.headers_done) return n;  // trailers
  if (line.empty()) {
    s.headers_done = true;
    int status = s.building.status;
    if (status >= 100 && status < 200) return n;
    // The head of a followed redirect is held back, and done starts the next hop. Without a
    // location, or with max_redirects 0, the redirect goes to the reader as an ordinary answer.
    if (is_redirect(status) && s.building.header("location") && s.request.max_redirects > 0) {
      s.redirecting = true;
      return n;
    }
    publish_head(s);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    s.building.headers.emplace_back(text::ascii_lower(text::trim(line.substr(0, colon))),
                                    std::string(text::trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  std::size_t n = size * count;
  if (s.redirecting) return n;
  {
    std::lock_guard lock(s.mutex);
    if (s.error) return 0;
    // Tested before adding, so the queue can pass the limit by one piece: with a limit of 100 and
    // 90 queued, a piece of 50 is still taken and the next one waits.
    if (s.queued >= s.request.buffer_limit) {
      // Holds back until the reader has taken what waits: the body is never
      // kept whole in memory.
      s.paused = true;
      // libcurl keeps the refused piece and offers it again after the pause ends, so it must not
      // be queued here.
      return CURL_WRITEFUNC_PAUSE;
    }
    s.pieces.emplace_back(data, n);
    s.queued += n;
  }
  s.wake();
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const Request& r = s.request;
  std::size_t want = size * count;
  if (r.may_read || r.did_read) want = std::min<std::size_t>(want, 4096);
  if (r.may_read && !r.may_read()) return CURL_READFUNC_ABORT;
  std::size_t n = std::fread(buffer, 1, want, s.file);
  if (n == 0 && std::ferror(s.file)) return CURL_READFUNC_ABORT;
  if (r.did_read) r.did_read(n);
  return n;
}

}  // namespace

// Sends s.request as it now stands, on the loop thread: first for start, then from done for each
// followed redirect, so the address and credential checks are repeated on every hop. It expects
// easy, list and file to be null. Failures settle the transfer instead of being returned.
void Client::Loop::begin_hop(const std::shared_ptr<State>& state) {
  State& s = *state;
  {
    std::lock_guard lock(s.mutex);
    // A cancel after this check is covered too: the release it posts runs on this same thread once
    // begin_hop is over.
    if (s.error) return;  // cancelled before it began
  }
  Request& r = s.request;
  auto parts = parse_url(r.url);
  if (parts && parts->scheme != "http" && parts->scheme != "https")
    return settle(s, "refused address (only http and https): " + redact(r.url));
  if (!parts || parts->host.empty()) return settle(s, "invalid address: " + redact(r.url));
  // done drops authorization when a redirect changes the scheme, so a redirect from https to http
  // goes on without it and is not refused here.
  if (parts->scheme == "http" && !loopback_host(parts->host) &&
      has_header(r.headers, "authorization"))
    return settle(s, "refusing to send credentials over plain http to " + parts->host);
  long timeout_ms = 0;
  if (s.deadline) {
    auto left = std::chrono::duration_cast<Millis>(*s.deadline - Clock::now()).count();
    // libcurl reads a timeout of 0 as no limit, so a used-up deadline has to end here. With a 30
    // second limit and 12 spent on earlier hops, this one gets 18000 ms.
    if (left <= 0) return settle(s, "Operation timed out");
    timeout_ms = static_cast<long>(left);
  }

  std::string method = upper(r.method);
  curl_off_t file_size = -1;
  if (r.file) {
    std::error_code ec;
    // Size and file are taken anew for each hop, so a 307 or 308 sends the file again from its
    // start.
    auto size = std::filesystem::file_size(*r.file, ec);
    if (ec) return settle(s, "cannot read file: " + ec.message());
    s.file = std::fopen(r.file->c_str(), "rb");
    if (!s.file) return settle(s, std::string("cannot open file: ") + std::strerror(errno));
    file_size = static_cast<curl_off_t>(size);
  }

  CURL* easy = curl_easy_init();
  s.easy = easy;
  s.building = Head{};
  s.headers_done = false;
  s.redirecting = false;
  s.guard = {};
  s.errbuf[0] = '\0';
  for (const auto& [name, value] : r.headers)
    s.list = curl_slist_append(s.list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip, and no content type that the
  // caller did not ask for.
  s.list = curl_slist_append(s.list, "Expect:");
  if (!has_header(r.headers, "content-type")) s.list = curl_slist_append(s.list, "Content-Type:");

  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // done follows redirects itself, because check_redirect, the dropping of credentials and the hop
  // count have to come between two requests.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
  if (r.refuse_link_local) kavro_render::fetch::guard_link_local(easy, s.guard);
  if (r.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (r.connect_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  // Limits silence, not total time: the transfer fails after that long below 1 byte per second.
  // libcurl counts whole seconds, so the value is rounded up: 1500 ms becomes (1500 + 999) / 1000
  // = 2, and 1 ms becomes 1 instead of 0, which would switch the limit off.
  if (r.read_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>((r.read_timeout.count() + 999) / 1000));
  }

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (s.file) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, file_size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &s);
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (r.body || method == "POST" || method == "PUT" || method == "PATCH") {
    // A body-less POST still says "Content-Length: 0".
    const std::string& body = r.body ? *r.body : std::string();
    // The size must be set first: COPYPOSTFIELDS copies that many bytes, and without it would stop
    // at the first zero byte. The copy is needed because body may end with this block while the
    // transfer runs on.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The map's reference keeps the State alive while libcurl holds raw pointers into it, so it is
  // added before the handle.
  running[easy] = state;
  if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK) {
    std::string why = curl_multi_strerror(code);
    release(s);
    settle(s, why);
  }
}

void Client::Loop::done(CURL* easy, CURLcode code) {
  auto it = running.find(easy);
  if (it == running.end()) return;
  // Holds the State, since release erases the map's reference.
  std::shared_ptr<State> state = it->second;
  State& s = *state;
  std::string why = s.errbuf[0] ? std::string(s.errbuf) : curl_easy_strerror(code);
  // libcurl's own words for the read time limit ("Operation too slow. Less
  // than 1 bytes/sec transferred ...").
  if (code == CURLE_OPERATION_TIMEDOUT && s.request.read_timeout.count() > 0 &&
      why.starts_with("Operation too slow"))
    why = READ_TIMED_OUT;
  bool redirecting = s.redirecting;
  Head answered = s.building;
  // Comes before the outcomes below: begin_hop needs the three pointers cleared, and a settled
  // transfer should hold no handle or open file.
  release(s);
  if (s.guard.refused && s.request.refuse_link_local)
    return settle(s, *s.request.refuse_link_local + *s.guard.refused);
  if (code != CURLE_OK) return settle(s, why);
  if (!redirecting) {
    publish_head(s);
    return settle(s, std::nullopt);
  }

  Request& r = s.request;
  // With max_redirects 10 the tenth redirect is followed and the eleventh fails.
  if (++s.hops > r.max_redirects) return settle(s, "too many redirects");
  auto next = resolve(r.url, *answered.header("location"));
  // The origin of the hop just answered, not of the first address. Headers dropped below stay
  // dropped, even if a later redirect returns to the first origin.
  auto from = parse_url(r.url);
  auto to = next ? parse_url(*next) : std::nullopt;
  if (to && to->scheme != "http" && to->scheme != "https")
    return settle(s, "redirect refused (only http and https): " + redact(*next));
  if (!next || !to || to->host.empty())
    return settle(s, "redirect to an invalid address refused");
  if (r.check_redirect)
    if (auto refusal = r.check_redirect(*next)) return settle(s, *refusal);
  // Credentials stay with the origin they were given for.
  if (!from || !same_origin(*from, *to))
    drop_headers(r.headers, {"authorization", "cookie", "proxy-authorization"});
  int status = answered.status;
  std::string method = upper(r.method);
  // Turns into GET without a body: any method but HEAD after 303, and POST after 301 or 302. PUT
  // after 302, and everything after 307 or 308, keeps method and body.
  if ((status == 303 && method != "HEAD") ||
      ((status == 301 || status == 302) && method == "POST")) {
    r.method = "GET";
    r.body.reset();
    r.file.reset();
    drop_headers(r.headers, {"content-type", "content-length"});
  }
  r.url = *next;
  begin_hop(state);
}

void Client::Loop::run() {
  pthread_setname_np(pthread_self(), "kavro-http");
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      work.swap(queue);
    }
    for (auto& fn : work) fn();
    int still = 0;
    curl_multi_perform(multi, &still);
    // Collected first, because done removes and adds handles, after which a CURLMsg pointer is no
    // longer valid.
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) finished.emplace_back(msg->easy_handle, msg->data.result);
    for (auto [easy, code] : finished) done(easy, code);
    {
      std::lock_guard lock(mutex);
      if (!queue.empty() || stopping) continue;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  std::vector<std::shared_ptr<State>> left;
  // Copied first, since release erases from running and would break the iteration.
  for (auto& [easy, state] : running) left.push_back(state);
  for (auto& state : left) {
    release(*state);
    settle(*state, std::string(kCancelled));
  }
}

// ---- Transfer ---------------------------------------------------------------

struct Transfer::Owner {
  // Copies of a Transfer share one Owner, and the last one to go cancels the transfer. After a
  // normal end that changes nothing.
  std::shared_ptr<State> state;
  Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    if (state) cancel_state(state);
  }

  // Callable from any thread. The error is set at once, so readers need not wait for the loop; the
  // libcurl handle is freed later, on the loop thread.
  static void cancel_state(const std::shared_ptr<State>& state) {
    auto loop = state->loop.lock();
    {
      std::lock_guard lock(state->mutex);
      if (state->finished || state->error) return;
      state->error = kCancelled;
      if (state->counted && loop) {
        state->counted = false;
        loop->active.fetch_sub(1);
      }
    }
    state->wake();
    // The function sits in the loop's own queue, so a shared pointer to the loop would keep the
    // loop alive in a circle.
    if (loop)
      loop->post([weak = std::weak_ptr<Client::Loop>(loop), state] {
        if (auto l = weak.lock()) l->release(*state);
      });
  }
};

Transfer::Transfer(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

std::uint64_t Transfer::id() const {
  return owner_->state->id;
}

void Transfer::cancel() const {
  Owner::cancel_state(owner_->state);
}

asio::awaitable<Result<Head>> Transfer::head() const {
  auto state = owner_->state;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->head) co_return *state->head;
      if (state->error) co_return fail(*state->error);
      if (state->finished) co_return fail("the server sent no answer");
    }
    co_await state->notify.notified();
  }
}

// Gives up to max bytes of what is waiting and does not wait to fill max; an empty optional means
// the end. Bytes already queued come before an error. Pieces of 3 and 5 bytes with max 4 give 3 +
// 1 bytes and leave 4 queued.
asio::awaitable<Result<std::optional<std::string>>> Transfer::read(std::size_t max) const {
  auto state = owner_->state;
  auto loop = state->loop.lock();
  for (;;) {
    bool resume = false;
    std::optional<std::string> piece;
    {
      std::lock_guard lock(state->mutex);
      if (!state->pieces.empty()) {
        piece.emplace();
        while (!state->pieces.empty() && piece->size() < max) {
          auto& front = state->pieces.front();
          std::size_t take = std::min(front.size(), max - piece->size());
          piece->append(front, 0, take);
          if (take == front.size())
            state->pieces.pop_front();
          else
            front.erase(0, take);
          state->queued -= take;
        }
        // paused is cleared under the same lock on_body sets it under, so no pause is missed and
        // one resume is posted for it.
        if (state->paused && state->queued < state->request.buffer_limit) {
          state->paused = false;
          resume = true;
        }
      } else if (state->error) {
        co_return fail(*state->error);
      } else if (state->finished) {
        co_return std::optional<std::string>();
      }
    }
    if (piece) {
      if (resume && loop)
        loop->post([state] {
          // Runs later on the loop thread, where the handle may have been released already.
          if (state->easy) curl_easy_pause(state->easy, CURLPAUSE_CONT);
        });
      co_return std::move(piece);
    }
    co_await state->notify.notified();
  }
}

// ---- Client -----------------------------------------------------------------

Client::Client() : loop_(std::make_shared<Loop>()) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  loop_->multi = curl_multi_init();
  // Started last, once multi exists. The raw pointer holds because the destructor joins the thread
  // before loop_ goes.
  loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
}

Client::~Client() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stopping = true;
  }
  // Wakes the poll, which could sleep for up to a second. The join comes before the cleanup
  // because run still removes its handles from multi.
  curl_multi_wakeup(loop_->multi);
  loop_->thread.join();
  curl_multi_cleanup(loop_->multi);
}

Transfer Client::start(Request request) {
  auto state = std::make_shared<State>();
  state->id = loop_->next_id.fetch_add(1);
  state->loop = loop_;
  if (request.timeout.count() > 0) state->deadline = Clock::now() + request.timeout;
  // With 0, on_body would pause on the first piece with an empty queue, and read would never
  // resume it.
  if (request.buffer_limit == 0) request.buffer_limit = 1;
  state->request = std::move(request);
  loop_->active.fetch_add(1);
  loop_->post([loop = loop_.get(), state] { loop->begin_hop(state); });
  auto owner = std::make_shared<Transfer::Owner>();
  owner->state = state;
  return Transfer(std::move(owner));
}

// Holds the whole body in memory. An error partway discards what was read. If the coroutine is
// destroyed early, the local Transfer cancels the request.
asio::awaitable<Result<Response>> Client::send(Request request) {
  Transfer transfer = start(std::move(request));
  Response response;
  auto head = co_await transfer.head();
  if (!head.ok()) co_return head.release_error();
  response.head = std::move(head).value();
  for (;;) {
    auto piece = co_await transfer.read(1024 * 1024);
    if (!piece.ok()) co_return piece.release_error();
    if (!piece.value()) break;
    response.body += *piece.value();
  }
  co_return response;
}

std::size_t Client::active() const {
  return loop_->active.load();
}

Client& shared() {
  // Kept until the process ends: transfers may still run while statics are
  // destroyed.
  static Client* client = new Client();
  return *client;
}

// ---- helpers ----------------------------------------------------------------

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::equals_ignore_case(n, name)) return v;
  return std::nullopt;
}

// For messages: user name, password, query and fragment are left out, since they can hold secrets;
// the path stays.
std::string redact(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return "(invalid address)";
  std::string out = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) out += ":" + parts->port;
  return out + parts->path;
}

bool is_loopback(std::string_view url) {
  auto parts = parse_url(url);
  return parts && loopback_host(parts->host);
}

// Without a charset the body is returned as it is. An unknown charset or a failed conversion gives
// an empty text, not an error.
std::string body_text(const Response& response) {
  std::string charset;
  if (auto type = response.head.header("content-type")) {
    for (auto param : text::split(*type, ";")) {
      auto p = text::trim(param);
      if (!text::starts_with_ignore_case(p, "charset=")) continue;
      auto value = text::trim(p.substr(8));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      charset = text::ascii_lower(value);
    }
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
    return response.body;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = response.body;
  // Four output bytes per input byte and 16 spare: 10 bytes get 56. The unused tail is cut off
  // after the conversion.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return {};
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace kavro_desktop::http
