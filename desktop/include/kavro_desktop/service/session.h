// The service session that every native service call uses (handed over by
// the front end), the process-wide HTTP client, the device id kept in
// "device.json", the authenticated JSON call with its sign-in recovery, and
// the failure texts of service answers. The render node, the presence
// heartbeat and the template runtime all call the service through it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_desktop/service/http.h"

namespace kavro_desktop::service {

// ---- session ----------------------------------------------------------------

// The service address and bearer token as the front end gave them. A stored
// session never has a token that is blank.
struct Session {
  std::string api_base;
  std::string token;
  bool operator==(const Session&) const = default;
};

// Stores the session when both are given and the token is not blank (and
// wakes every waiter on the token signal); clears it otherwise. True when a
// session is stored now.
bool set_session(std::optional<std::string> api_base, std::optional<std::string> token);
// A copy of the stored session.
std::optional<Session> session();

// Marks the stored session as refused by the service (it answered 401 even
// after the front end was asked for a new token): the user has to sign in
// again. When the front end signed out meanwhile, the last session it
// handed over is the one marked. Logged once per session, at info level.
void refuse_current_session();
// The stored session unless the service refused it. The claim loops wait
// for a session that is not refused (a sign-in stores one and wakes them)
// instead of claiming with a stale token.
std::optional<Session> accepted_session();

// Interest in the next stored session, counted from its creation: a session
// stored after that wakes it even when `wait` has not begun yet.
class TokenWaiter {
 public:
  TokenWaiter();
  // True when a session was stored within `limit`.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit);
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- device id ----------------------------------------------------------------

// The id of this computer towards the service: read from "device.json" in
// the configuration folder, or made and saved there on the first call.
std::string device_id();

// ---- service calls ----------------------------------------------------------

// The shared HTTP client.
http::Client& client();

// A completed exchange: the status and the body as JSON (null when empty or
// not JSON).
struct Answer {
  std::uint16_t status = 0;
  kavro_base::json::Value body;
};

// One exchange with the service under `session`: the request's `url` holds
// the path (beginning with "/"), which is joined to the session's address
// without its trailing slashes; the bearer header is added. Transport
// failures give "网络请求失败：{}". A path with an empty, "." or ".."
// segment (an id from the service that names no one thing) is refused
// before anything is sent: "请求地址里的编号不对：{}".
asio::awaitable<kavro_base::Result<Answer>> send(const Session& session, http::Request request);

// POST of a JSON body to `path` with the current session (30 s), with one
// retry after a 401 once a new token came or 10 s passed. "未登录" without a
// session; when the session was cleared during that wait (the front end
// signed out instead of renewing), the 401 itself is the answer.
asio::awaitable<kavro_base::Result<Answer>> api(std::string path, kavro_base::json::Value body);

// The failure of a call made without a session: "未登录".
kavro_base::Error no_session();
// Whether a call failed for want of a session: the front end signed out
// before it could be sent.
bool lacks_session(const kavro_base::Error& error);

// Asks the front end for a new token (`render://need-token`) and waits for it
// at most 10 s.
asio::awaitable<void> wait_new_token();

// The user text of a failed answer: its `error` string, else
// "{what}失败（{status}）".
std::string error_text(std::uint16_t status, const kavro_base::json::Value& body,
                       std::string_view what);

// The text cut to `limit` characters followed by "…" when it is longer.
std::string truncate(std::string_view text, std::size_t limit);

// The id as it goes into a path: unreserved ASCII stays, every other byte
// becomes "%XX".
std::string encode_id(std::string_view id);
// Whether an id from the service can stand as one segment of a request path:
// not empty and not "." or ".." (which would name another resource once the
// path is normalised). Jobs, runs and calls with other ids are refused.
bool usable_id(std::string_view id);

}  // namespace kavro_desktop::service
