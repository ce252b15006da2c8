/*
 * Lets the page make HTTP requests through libcurl to addresses that a pattern list allows, and
 * hands it the answer piece by piece. A "fetch" command checks the URL, files a shared Request
 * under a number and runs the transfer on the blocking pool, where curl's callbacks collect
 * headers and queue body bytes. The page learns the number from the head, then sends "read" until
 * it gets null, or "cancel" to stop early. The request's mutex and condition variable join both
 * sides: the transfer waits while the queue is full, a read while it is empty.
 */
#include "kavro_desktop/fetch.h"

#include <curl/curl.h>

#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "kavro_base/crypto.h"
#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"

namespace kavro_desktop::fetch {
namespace {

namespace json = kavro_base::json;

constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;  // bytes waiting for the page
constexpr std::size_t kPiece = 256 * 1024;            // bytes per read answer
constexpr int kMaxRedirects = 10;

struct UrlParts {
  std::string scheme, host, port;
};

// Lets curl's own parser split the address, so the allow check sees the same host that the
// transfer will connect to. Text that curl cannot parse, or that has no scheme or host, gives
// nullopt.
std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* handle = curl_url();
  std::string text(url);
  std::optional<UrlParts> out;
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      // Fills in the scheme's usual port when the URL names none, so a pattern ending in ":443"
      // also matches a plain https address.
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      out = UrlParts{kavro_base::text::ascii_lower(scheme), kavro_base::text::ascii_lower(host),
                     port ? port : ""};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return out;
}

// "*" matches any run of characters.
bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // Tries the star against nothing first, then against one more character each time. For "a*c"
    // and "abbc" the star ends up taking "bb". Dots are ordinary characters here, so one star can
    // span several host labels.
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (glob(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  return !text.empty() && pattern.front() == text.front() &&
         glob(pattern.substr(1), text.substr(1));
}

bool matches(std::string_view pattern, const UrlParts& url) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  if (kavro_base::text::ascii_lower(pattern.substr(0, sep)) != url.scheme) return false;
  auto authority = pattern.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  std::string_view port = "*";
  // The colons inside a bracketed IPv6 address are not port separators, so an authority with a
  // bracket is kept whole.
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return glob(kavro_base::text::ascii_lower(host), url.host) && glob(port, url.port);
}

// The state shared by the transfer thread and the reads. The mutex guards the queue, its byte
// count and the end state; the head fields are filled by the transfer thread alone. The cancelled
// flag is atomic because curl's callbacks and the transfer loop test it without the lock.
struct Request {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  // The sum of the sizes in pieces; it must change together with the deque, since the transfer
  // waits on it.
  std::size_t queued = 0;
  bool finished = false;
  std::optional<std::string> error;
  std::atomic<bool> cancelled{false};

  // The head is answered once the final response's headers are in.
  std::optional<platform::Responder> head;
  std::uint64_t rid = 0;
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  bool redirecting = false;
};

// Guards only the map. cancel() takes it while holding a request's mutex, so never lock a
// request's mutex while holding this one, or the two could deadlock.
std::mutex g_requests_mutex;
std::map<std::uint64_t, std::shared_ptr<Request>> g_requests;
std::atomic<std::uint64_t> g_next_rid{1};

std::shared_ptr<Request> find_request(std::uint64_t rid) {
  std::lock_guard lock(g_requests_mutex);
  auto it = g_requests.find(rid);
  return it == g_requests.end() ? nullptr : it->second;
}

void forget_request(std::uint64_t rid) {
  std::lock_guard lock(g_requests_mutex);
  g_requests.erase(rid);
}

// Answers the "fetch" command and clears the responder, so the presence of head means "not
// answered yet". The caller holds the request's mutex.
void send_head(Request& r) {
  json::Value headers = json::Value::array();
  for (auto& [name, value] : r.headers) headers.push_back(json::Value::array({name, value}));
  json::Value head = json::Value::object({{"rid", r.rid},
                                          {"status", static_cast<std::uint64_t>(r.status)},
                                          {"status_text", r.status_text},
                                          {"url", r.url},
                                          {"headers", std::move(headers)}});
  r.head->resolve(json::write(head));
  r.head.reset();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after an interim answer or a redirect) starts afresh.
    r.headers.clear();
    r.status_text.clear();
    // "HTTP/1.1 404 Not Found" gives status 404 and text "Not Found". An HTTP/2 status line has no
    // reason text, so the text stays empty.
    auto first = line.find(' ');
    r.status = first == std::string_view::npos
                   ? 0
                   : std::atol(std::string(line.substr(first + 1, 3)).c_str());
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) r.status_text = std::string(line.substr(second + 1));
    // 304 is an answer about a cached copy and leads nowhere, so it is passed to the page like a
    // normal response.
    r.redirecting = r.status >= 300 && r.status < 400 && r.status != 304;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    r.headers.emplace_back(kavro_base::text::ascii_lower(line.substr(0, colon)),
                           std::string(kavro_base::text::trim(line.substr(colon + 1))));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  std::size_t n = size * count;
  // The body of a redirect is swallowed: queued, it would be mixed into the body of the final
  // response. Returning the full count tells curl to carry on.
  if (r.redirecting) return n;
  std::unique_lock lock(r.mutex);
  if (r.head) send_head(r);
  // Holds back while the page has not read what is queued: the body is never
  // kept whole in memory.
  r.cv.wait(lock, [&] { return r.queued < kQueueLimit || r.cancelled; });
  // A count other than the one offered makes curl abort the transfer.
  if (r.cancelled) return 0;
  r.pieces.emplace_back(data, n);
  r.queued += n;
  r.cv.notify_all();
  return n;
}

// Curl calls this regularly, also while no data arrives, so a cancel takes effect even on a
// stalled connection. A nonzero result aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Request*>(user)->cancelled ? 1 : 0;
}

struct Options {
  std::string url;
  std::string method;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::optional<double> timeout;
};

// Runs the whole request on a blocking thread, with a fresh curl handle for each hop, so the
// timeout counts anew for each hop. Failures are gathered in one variable and reported once at the
// end.
void perform(std::shared_ptr<Request> request, Options options, std::vector<std::string> patterns) {
  Request& r = *request;
  std::string url = options.url;
  std::string method = options.method;
  std::optional<std::string> body = options.body;
  std::optional<std::string> failure;
  for (int hop = 0;; ++hop) {
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (method == "HEAD")
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (method != "GET")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      // Curl does not copy POSTFIELDS data, so body must stay unchanged until the transfer
      // returns. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }
    if (options.timeout && *options.timeout > 0)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(*options.timeout * 1000));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &r);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    r.redirecting = false;
    r.url = url;
    // Redirects are followed here, so that every hop is held to the list.
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // The redirect address belongs to the handle, so it is copied before the cleanup below frees
    // it.
    std::string next = location ? location : "";
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // Tested before the curl code, because a cancel also shows up as an aborted transfer and would
    // otherwise be reported with curl's own text.
    if (r.cancelled) {
      failure = "request cancelled";
      break;
    }
    if (code != CURLE_OK) {
      failure = curl_easy_strerror(code);
      break;
    }
    if (r.redirecting && !next.empty()) {
      // The first request is hop 0, so ten redirects are followed and an eleventh fails.
      if (hop >= kMaxRedirects) {
        failure = "too many redirects";
        break;
      }
      if (!allowed(next, patterns)) {
        failure = "url not allowed: " + next;
        break;
      }
      // These answers continue as a GET without a body, as browsers do for a POST. Others, such as
      // 307 and 308, repeat the method and body at the new address.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      url = next;
      continue;
    }
    break;
  }
  // An unanswered head means that no body byte was queued, so a failure can still reject the
  // "fetch" itself. After the head is out, the failure is kept in error for a later read.
  std::lock_guard lock(r.mutex);
  if (r.head) {
    if (failure)
      r.head->reject(*failure);
    else
      send_head(r);  // a response without a body
  }
  r.finished = true;
  r.error = failure;
  r.cv.notify_all();
}

// Checks the arguments and the address before anything is registered, so a refused call leaves no
// trace in the map. Header values that are not strings are skipped.
void start(platform::Invocation call, platform::Responder responder,
           const std::vector<std::string>& patterns) {
  auto args = json::parse(call.args);
  if (!args.ok() || !args.value().is_object()) return responder.reject("invalid fetch arguments");
  const auto& a = args.value();
  Options options;
  if (!a["url"].is_string()) return responder.reject("invalid fetch arguments");
  options.url = *a["url"].as_string();
  if (!allowed(options.url, patterns)) return responder.reject("url not allowed: " + options.url);
  options.method = a["method"].is_string() ? *a["method"].as_string() : "GET";
  for (auto& c : options.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const auto* headers = a["headers"].as_object())
    for (const auto& member : *headers)
      if (member.value.is_string())
        options.headers.push_back(member.name + ": " + *member.value.as_string());
  options.body = call.body;
  options.timeout = a["timeout"].as_f64();

  auto request = std::make_shared<Request>();
  request->rid = g_next_rid++;
  request->head = responder;
  {
    // The request is in the map before its transfer starts, because the head can go out at once
    // and the page may then ask for the number straight away.
    std::lock_guard lock(g_requests_mutex);
    g_requests[request->rid] = request;
  }
  asio::post(
      kavro_base::runtime::blocking_pool(),
      [request, options = std::move(options), patterns] { perform(request, options, patterns); });
}

// Answers with the next bytes as base64 text, or null at the end of the body. It may wait long for
// data, so the wait happens on the blocking pool and not on the calling thread.
void read(platform::Invocation call, platform::Responder responder) {
  auto args = json::parse(call.args);
  auto rid = args.ok() ? args.value()["rid"].as_u64() : std::nullopt;
  auto request = rid ? find_request(*rid) : nullptr;
  if (!request) return responder.reject("unknown request");
  asio::post(kavro_base::runtime::blocking_pool(), [request, responder] {
    std::unique_lock lock(request->mutex);
    request->cv.wait(
        lock, [&] { return !request->pieces.empty() || request->finished || request->cancelled; });
    // Queued bytes are delivered before an error or the end is reported, so what arrived ahead of
    // a failure still reaches the page.
    if (!request->pieces.empty()) {
      std::string piece;
      // Joins small pieces into one answer. The size is tested before each append, so the last
      // piece may carry the answer past kPiece.
      while (!request->pieces.empty() && piece.size() < kPiece) {
        piece += request->pieces.front();
        request->queued -= request->pieces.front().size();
        request->pieces.pop_front();
      }
      // Wakes the transfer, which may be waiting in on_body() for room in the queue.
      request->cv.notify_all();
      lock.unlock();
      return responder.resolve(json::write(json::Value(kavro_base::crypto::base64_encode(piece))));
    }
    auto error =
        request->cancelled ? std::optional<std::string>("request cancelled") : request->error;
    lock.unlock();
    // The end was reached, so the number becomes invalid: another read with it is rejected as
    // unknown.
    forget_request(request->rid);
    if (error) return responder.reject(*error);
    responder.resolve("null");
  });
}

void cancel(platform::Invocation call, platform::Responder responder) {
  auto args = json::parse(call.args);
  auto rid = args.ok() ? args.value()["rid"].as_u64() : std::nullopt;
  if (auto request = rid ? find_request(*rid) : nullptr) {
    // Set before the lock is taken, then notified under it: a waiter either sees the flag in its
    // test or is already asleep and gets the wake-up. An unknown number is not an error, as the
    // request may have ended by itself.
    request->cancelled = true;
    std::lock_guard lock(request->mutex);
    request->cv.notify_all();
    forget_request(request->rid);
  }
  responder.resolve("null");
}

}  // namespace

// An address that cannot be parsed or has no host is refused, and so is everything when the list
// is empty.
bool allowed(std::string_view url, std::span<const std::string> patterns) {
  auto parts = parse_url(url);
  if (!parts || parts->host.empty()) return false;
  for (const auto& p : patterns)
    if (matches(p, *parts)) return true;
  return false;
}

platform::ModuleHandler module(std::vector<std::string> patterns) {
  // Sets up libcurl's global state before the handler can start a transfer.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return
      [patterns = std::move(patterns)](platform::Invocation call, platform::Responder responder) {
        if (call.command == "fetch") return start(std::move(call), std::move(responder), patterns);
        if (call.command == "read") return read(std::move(call), std::move(responder));
        if (call.command == "cancel") return cancel(std::move(call), std::move(responder));
        responder.reject("http." + call.command + " not allowed");
      };
}

}  // namespace kavro_desktop::fetch
