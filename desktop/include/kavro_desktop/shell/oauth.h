// OAuth sign-in windows: `open_oauth` shows a provider's authorization page
// in a small child window of the main window, watches its navigation for the
// registered callback address, hands what the callback carried to the front
// end ("oauth-callback") and closes the window; whenever the window goes
// away, "oauth-cancelled" follows. Nothing is kept after the window is gone.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kavro_base/json_record.h"
#include "kavro_base/result.h"

namespace kavro_desktop::oauth {

inline constexpr std::string_view WINDOW = "oauth";
inline constexpr std::string_view CALLBACK_EVENT = "oauth-callback";
inline constexpr std::string_view CANCELLED_EVENT = "oauth-cancelled";

struct Provider {
  std::string_view name;   // the `provider` argument
  std::string_view title;  // the window title
  std::string_view host;   // the authorization host the address must carry
};

// The provider of that exact (lower-case) name, or nothing.
const Provider* provider(std::string_view name);

// The payload of "oauth-callback".
struct OAuthCallback {
  std::string provider;
  std::string code;
  std::string state;
  std::optional<std::string> error;  // null when a code came
};
void json_write(kavro_base::json::Writer& out, const OAuthCallback& callback);

// Checks an authorization address for a provider and answers its callback
// address (the decoded `redirect_uri`): "不支持的登录方式", the address
// parser's text, "授权链接不对" or "授权链接缺少回调地址".
kavro_base::Result<std::string> check_request(std::string_view url, std::string_view provider);

// Whether a navigation goes to the callback address: the same scheme, host
// (in any letter case) and port, and the callback's path itself or a path
// below it at a "/" boundary.
bool is_callback(std::string_view address, std::string_view callback);

// What a callback address carried.
OAuthCallback parse_callback(std::string_view address, std::string_view provider);

// Main thread. Replaces any OAuth window with a new one on `url` that
// watches for `callback`; `done` receives the outcome of building it.
void open_window(std::string url, std::string callback, std::string provider, std::string title,
                 std::function<void(kavro_base::Result<void>)> done);

// The command: the checks, then the window; answers once it is built.
asio::awaitable<kavro_base::Result<void>> open_oauth(std::string url, std::string provider);

// Installs `open_oauth` into the dispatcher.
void install_commands();

}  // namespace kavro_desktop::oauth
