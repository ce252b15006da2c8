// The pages' HTTP-fetch module: allow-listed requests with bodies streamed as read.
#include "kavro_desktop/service/fetch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>
#include <mutex>

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/service/http.h"

namespace kavro_desktop::fetch {
namespace {

namespace json = kavro_base::json;

constexpr std::size_t kQueueLimit = 8 * 1024 * 1024;  // bytes waiting for the page
// Bytes per read answer, at most. Each answer is one request of the page, so
// larger pieces mean fewer of them; a quarter of the queue lets the transfer
// go on receiving while the page takes a piece, and keeps a server that
// waits for us from waiting long.
constexpr std::size_t kPiece = kQueueLimit / 4;
constexpr int kMaxRedirects = 10;

// "*" matches any run of characters.
bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (glob(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  return !text.empty() && pattern.front() == text.front() &&
         glob(pattern.substr(1), text.substr(1));
}

bool matches(std::string_view pattern, const http::UrlParts& url) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  if (kavro_base::text::ascii_lower(pattern.substr(0, sep)) != url.scheme) return false;
  auto authority = pattern.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  std::string_view port = "*";
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string url_port = url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port;
  return glob(kavro_base::text::ascii_lower(host), url.host) && glob(port, url_port);
}

// The transfers the page has started and not yet read to their end or
// cancelled, by request id.
// A request body that waits in a temporary file stays with its transfer,
// which reads the file for each hop.
struct Started {
  http::Transfer transfer;
  std::optional<platform::RawBody> body;
};
std::mutex g_requests_mutex;
std::map<std::uint64_t, Started> g_requests;

std::optional<http::Transfer> find_request(const platform::Invocation& call) {
  auto args = json::parse(call.args);
  auto rid = args.ok() ? args.value()["rid"].as_u64() : std::nullopt;
  if (!rid) return std::nullopt;
  std::lock_guard lock(g_requests_mutex);
  auto it = g_requests.find(*rid);
  if (it == g_requests.end()) return std::nullopt;
  return it->second.transfer;
}

void forget_request(std::uint64_t rid) {
  std::lock_guard lock(g_requests_mutex);
  g_requests.erase(rid);
}

std::string head_json(std::uint64_t rid, const http::Head& head) {
  json::Value headers = json::Value::array();
  for (const auto& [name, value] : head.headers)
    headers.push_back(json::Value::array({name, value}));
  return json::write(json::Value::object({{"rid", rid},
                                          {"status", static_cast<std::uint64_t>(head.status)},
                                          {"status_text", head.status_text},
                                          {"url", head.url},
                                          {"headers", std::move(headers)}}));
}

// Starts the transfer and answers its request id at once, before anything
// is sent, so that the page can cancel it at any moment.
void start(platform::Invocation call, platform::Responder responder,
           const std::vector<std::string>& patterns) {
  auto args = json::parse(call.args);
  if (!args.ok() || !args.value().is_object()) return responder.reject("invalid fetch arguments");
  const auto& a = args.value();
  if (!a["url"].is_string()) return responder.reject("invalid fetch arguments");
  http::Request request;
  request.url = *a["url"].as_string();
  if (!allowed(request.url, patterns))
    return responder.reject("url not allowed: " + http::redact(request.url));
  request.method = a["method"].is_string() ? *a["method"].as_string() : "GET";
  for (auto& c : request.method)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const auto* headers = a["headers"].as_object())
    for (const auto& member : *headers)
      if (member.value.is_string()) request.headers.emplace_back(member.name, *member.value.as_string());
  if (call.body) {
    if (const auto* bytes = call.body->bytes())
      request.body = *bytes;
    else
      request.file = *call.body->file();
  }
  if (auto seconds = a["timeout"].as_f64(); seconds && *seconds > 0)
    request.timeout = http::Millis(static_cast<long long>(*seconds * 1000));
  request.max_redirects = kMaxRedirects;
  request.buffer_limit = kQueueLimit;
  request.decompress = true;
  // Every hop is held to the list.
  request.check_redirect = [patterns](std::string_view url) -> std::optional<std::string> {
    if (allowed(url, patterns)) return std::nullopt;
    return "url not allowed: " + http::redact(url);
  };
  http::Transfer transfer = http::shared().start(std::move(request));
  std::uint64_t rid = transfer.id();
  {
    std::lock_guard lock(g_requests_mutex);
    g_requests.emplace(rid, Started{transfer, std::move(call.body)});
  }
  responder.resolve(json::write(json::Value::object({{"rid", rid}})));
}

// The answer's head, once its headers are in.
asio::awaitable<void> head(http::Transfer transfer, platform::Responder responder) {
  auto head = co_await transfer.head();
  if (!head.ok()) {
    forget_request(transfer.id());
    responder.reject(head.error().chain());
    co_return;
  }
  responder.resolve(head_json(transfer.id(), head.value()));
}

// The next piece of the body as bytes, or null at its end.
asio::awaitable<void> read(http::Transfer transfer, platform::Responder responder) {
  auto piece = co_await transfer.read(kPiece);
  if (piece.ok() && piece.value()) {
    responder.resolve_bytes(std::move(*piece.value()));
    co_return;
  }
  forget_request(transfer.id());
  if (!piece.ok())
    responder.reject(piece.error().chain());
  else
    responder.resolve("null");
}

template <class Op>
void on_request(const platform::Invocation& call, const platform::Responder& responder, Op op) {
  auto transfer = find_request(call);
  if (!transfer) return responder.reject("unknown request");
  auto task = op(std::move(*transfer), responder);
  asio::co_spawn(kavro_base::runtime::executor(), std::move(task), asio::detached);
}

void cancel(const platform::Invocation& call, const platform::Responder& responder) {
  if (auto transfer = find_request(call)) {
    transfer->cancel();
    forget_request(transfer->id());
  }
  responder.resolve("null");
}

}  // namespace

bool allowed(std::string_view url, std::span<const std::string> patterns) {
  auto parts = http::parse_url(url);
  if (!parts || parts->host.empty()) return false;
  for (const auto& p : patterns)
    if (matches(p, *parts)) return true;
  return false;
}

platform::ModuleHandler module(std::vector<std::string> patterns) {
  return
      [patterns = std::move(patterns)](platform::Invocation call, platform::Responder responder) {
        if (call.command == "fetch") return start(std::move(call), std::move(responder), patterns);
        if (call.command == "head") return on_request(call, responder, head);
        if (call.command == "read") return on_request(call, responder, read);
        if (call.command == "cancel") return cancel(call, responder);
        responder.reject("http." + call.command + " not allowed");
      };
}

}  // namespace kavro_desktop::fetch
