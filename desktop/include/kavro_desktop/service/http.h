// The process-wide HTTP client on libcurl. One event loop drives every
// transfer with libcurl's multi interface, so a slow or long-lived answer
// (an event stream, a server that sends its headers and then waits) holds no
// thread; callers await heads and body pieces on the shared runtime.
//
// Rules that hold for every request:
// - only http and https, also for every redirect target (no file://, no
//   other protocol);
// - redirects are followed here, hop by hop: `Authorization`, `Cookie` and
//   `Proxy-Authorization` never follow a redirect to another origin, and
//   each target can be checked by the caller;
// - credentials (`Authorization`) are never sent over plain http except to
//   a loopback address: such a request fails before anything is sent;
// - error texts name addresses only through `redact`, which drops user
//   information, query and fragment (signed query strings stay out of logs);
// - received bytes wait for the reader up to a limit, then the transfer
//   pauses until the reader has taken them: memory stays bounded whatever
//   the size of the answer.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/result.h"

namespace kavro_desktop::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: bytes, or a file streamed from disk (its size is sent as
  // Content-Length; it is opened anew for each hop). At most one of them.
  std::optional<std::string> body;
  std::optional<std::filesystem::path> file;
  // For a `file` body: asked before each read of the file (false aborts the
  // transfer) and told the bytes each read delivered (0 at its end), on the
  // client's loop thread. With either set, reads are at most 4,096 bytes.
  std::function<bool()> may_read;
  std::function<void(std::size_t)> did_read;
  // Limits; zero means none. `timeout` covers the whole exchange, redirects
  // and the reading of the body included; `read_timeout` is the longest
  // stretch without a received byte (a paused transfer is not counted).
  Millis timeout{0};
  Millis connect_timeout{0};
  Millis read_timeout{0};
  // Redirects followed at most (0: a 3xx answer is returned as it is).
  int max_redirects = 10;
  // Asked with each redirect target before it is followed; a text refuses
  // the redirect and becomes the transfer's error.
  std::function<std::optional<std::string>(std::string_view url)> check_redirect;
  // When set, no hop of the request reaches a link-local or unspecified
  // address (169.254.0.0/16, fe80::/10, 0.0.0.0/8, ::, in any spelling of
  // the address and also through a name that resolves to one): the transfer
  // fails with this text followed by the refused address.
  std::optional<std::string> refuse_link_local;
  // Received bytes held for the reader before the transfer pauses.
  std::size_t buffer_limit = 1024 * 1024;
  // Asks for compressed answers and decodes them.
  bool decompress = false;
};

struct Head {
  int status = 0;
  std::string status_text;
  Headers headers;  // names in lower case, in arrival order
  std::string url;  // the address that answered, after redirects
  // The first value of a header (name in any case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
};

// One request in flight. Copies share it; when the last copy is gone the
// transfer is cancelled. `head` and `read` are for one reader at a time.
class Transfer {
 public:
  struct State;
  struct Owner;
  explicit Transfer(std::shared_ptr<Owner> owner);

  std::uint64_t id() const;
  // The answer's head, available as soon as its headers are in (before the
  // first body byte); the transfer's failure otherwise.
  asio::awaitable<kavro_base::Result<Head>> head() const;
  // The next received bytes (at most `max`, and what is there), nothing at
  // the end of the body, or the transfer's failure.
  asio::awaitable<kavro_base::Result<std::optional<std::string>>> read(
      std::size_t max = 256 * 1024) const;
  // Ends the transfer at any moment: waiting readers get "request cancelled".
  void cancel() const;

 private:
  std::shared_ptr<Owner> owner_;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a request at once; its failures come through the transfer.
  Transfer start(Request request);
  // A request with its whole body read.
  asio::awaitable<kavro_base::Result<Response>> send(Request request);
  // Transfers in flight (started and not yet finished, failed or cancelled).
  std::size_t active() const;

  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
};

// The failure text of a transfer that received no byte for its
// `read_timeout`.
inline constexpr std::string_view READ_TIMED_OUT = "no data received within the read time limit";

// The client of the process, created on first use and kept until the end.
Client& shared();

// The parts of an address: scheme and host in lower case, the port as
// written (empty when none), the path still percent-encoded.
struct UrlParts {
  std::string scheme, host, port, path;
};
std::optional<UrlParts> parse_url(std::string_view url);

// The address without user information, query or fragment.
std::string redact(std::string_view url);
// Whether the address names a loopback host (localhost, 127.0.0.0/8, ::1).
bool is_loopback(std::string_view url);

// The answer body as UTF-8 text, decoded by the charset that the answer's
// Content-Type names (UTF-8 when none); a body that cannot be decoded gives
// the empty text.
std::string body_text(const Response& response);

}  // namespace kavro_desktop::http
