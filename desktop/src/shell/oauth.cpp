// OAuth sign-in windows that watch for the callback address.
#include "kavro_desktop/shell/oauth.h"

#include <algorithm>
#include <memory>

#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/dispatch.h"

namespace kavro_desktop::oauth {

namespace json = kavro_base::json;
using kavro_base::Result;

namespace {

// Opens a provider's sign-in page in a window of its own and reports the outcome to the pages as
// events. open_oauth checks the request, posts the window's creation to the main loop and waits on
// a channel for the build result. From then on the window's Watcher compares each navigation with
// the redirect_uri taken from the request; the first match is parsed, emitted and followed by
// closing the window. A successful open_oauth therefore means only that the window was built, not
// that anyone signed in.
constexpr Provider kProviders[] = {
    {"wechat", "微信登录", "open.weixin.qq.com"},
    {"douyin", "抖音登录", "open.douyin.com"},
};

constexpr int kWidth = 500;
constexpr int kHeight = 620;

// The first value of a query parameter, or nothing.
std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return value;
  return std::nullopt;
}

// A negative port counts as unset, so an https address without a port equals one with :443. Other
// schemes without a port give -1.
int effective_port(const platform::Url& url) {
  if (url.port >= 0) return url.port;
  if (url.scheme == "https") return 443;
  if (url.scheme == "http") return 80;
  return -1;
}

// The navigation watcher of one window: delivers the first callback only.
struct Watcher {
  std::string callback;
  std::string provider;
  // Stays set once the callback is out. Repeated navigations to it are still refused but emit no
  // second event.
  bool delivered = false;

  bool allow(const std::string& address) {
    if (!is_callback(address, callback)) return true;
    if (!delivered) {
      delivered = true;
      platform::emit(CALLBACK_EVENT, json::to_text(parse_callback(address, provider)));
      // Closed from the main loop, after this navigation has been refused.
      platform::close_window(WINDOW);
    }
    // Refusing keeps the window from loading the callback page itself.
    return false;
  }
};

}  // namespace

// The pointer leads into the static table, so it stays valid for the whole run; null means an
// unknown name.
const Provider* provider(std::string_view name) {
  for (const auto& p : kProviders)
    if (p.name == name) return &p;
  return nullptr;
}

void json_write(json::Writer& out, const OAuthCallback& callback) {
  out.begin_object();
  json::write_member(out, "provider", callback.provider);
  json::write_member(out, "code", callback.code);
  json::write_member(out, "state", callback.state);
  // The key is written even without an error, as null, so readers can rely on its presence.
  out.key("error");
  if (callback.error)
    out.string(*callback.error);
  else
    out.null();
  out.end_object();
}

// On success returns the redirect_uri, which later serves as the address to watch for. The host
// must equal the provider's exactly, so a subdomain is refused.
Result<std::string> check_request(std::string_view url, std::string_view name) {
  const Provider* p = provider(name);
  if (!p) return kavro_base::fail("不支持的登录方式");
  auto parsed = TRY(platform::parse_url(url));
  if (parsed.scheme != "https" || parsed.host.empty() || parsed.host != p->host)
    return kavro_base::fail("授权链接不对");
  auto redirect = first(platform::query_pairs(parsed.query), "redirect_uri");
  if (!redirect || redirect->rfind("https://", 0) != 0)
    return kavro_base::fail("授权链接缺少回调地址");
  return *redirect;
}

// Query strings are not compared, since the provider adds its answer there. An address that does
// not parse is no callback.
bool is_callback(std::string_view address, std::string_view callback) {
  auto nav = platform::parse_url(address);
  auto target = platform::parse_url(callback);
  if (!nav.ok() || !target.ok()) return false;
  const auto& a = nav.value();
  const auto& b = target.value();
  if (a.scheme != b.scheme || a.host != b.host || effective_port(a) != effective_port(b))
    return false;
  std::string_view want = b.path.empty() ? "/" : std::string_view(b.path);
  std::string_view got = a.path.empty() ? "/" : std::string_view(a.path);
  if (got == want) return true;
  // Past this line the path is strictly longer than the wanted one, so the index below is in
  // range. For a wanted "/cb", "/cb/x" matches because its character 3 is a slash, while "/cbx"
  // does not. A wanted path ending in a slash, including the bare root, accepts anything beneath
  // it.
  if (got.size() <= want.size() || got.substr(0, want.size()) != want) return false;
  return want.back() == '/' || got[want.size()] == '/';
}

OAuthCallback parse_callback(std::string_view address, std::string_view name) {
  OAuthCallback out;
  out.provider = std::string(name);
  auto parsed = platform::parse_url(address);
  auto pairs = parsed.ok() ? platform::query_pairs(parsed.value().query)
                           : std::vector<std::pair<std::string, std::string>>{};
  out.code = first(pairs, "code").value_or("");
  out.state = first(pairs, "state").value_or("");
  // Error parameters are read only when there is no code, and an empty code counts as none. An
  // address that cannot be parsed yields no pairs and so ends in the fallback text.
  if (out.code.empty()) {
    if (auto description = first(pairs, "error_description"))
      out.error = *description;
    else if (auto message = first(pairs, "errmsg"))
      out.error = *message;
    else
      out.error = "授权被取消";
  }
  return out;
}

// Reports through done once, whichever path is taken. If an older window holds the label, the work
// is posted again and done travels with it; should the label still be taken then, done gets a
// failure rather than another round.
void open_window(std::string url, std::string callback, std::string name, std::string title,
                 std::function<void(Result<void>)> done) {
  if (platform::window_exists(WINDOW)) {
    // The earlier window goes first (its destruction sends its own
    // "oauth-cancelled"); the new one is built once the label is free.
    platform::destroy_window(WINDOW);
    platform::post_to_main([url = std::move(url), callback = std::move(callback),
                            name = std::move(name), title = std::move(title),
                            done = std::move(done)]() mutable {
      if (platform::window_exists(WINDOW))
        return done(kavro_base::fail("a window labelled `oauth` exists"));
      open_window(std::move(url), std::move(callback), std::move(name), std::move(title),
                  std::move(done));
    });
    return;
  }
  // Shared with the navigation handler, which keeps the callback address and the delivered flag
  // alive after this function returns.
  auto watcher = std::make_shared<Watcher>(Watcher{std::move(callback), std::move(name)});
  platform::WindowConfig window;
  window.label = std::string(WINDOW);
  window.url = std::move(url);
  window.title = std::move(title);
  window.width = kWidth;
  window.height = kHeight;
  window.center = true;
  window.decorations = true;
  window.focus = true;
  window.visible = true;
  // No bridge: the provider's pages reach no command, module or event.
  window.bridge = false;
  if (platform::window_exists(config::MAIN_WINDOW))
    window.parent = std::string(config::MAIN_WINDOW);
  window.on_navigation = [watcher](const std::string& address) { return watcher->allow(address); };
  // Tied to destruction, not to the user's intent, so listeners may receive it after a delivered
  // callback as well.
  window.on_destroyed = [] { platform::emit(CANCELLED_EVENT, "null"); };
  auto created = platform::create_window(std::move(window));
  // A failed build is not focused, but its error still reaches done.
  if (created.ok()) platform::focus_window(WINDOW);
  done(std::move(created));
}

asio::awaitable<Result<void>> open_oauth(std::string url, std::string name) {
  auto checked = check_request(url, name);
  if (!checked.ok()) co_return checked.release_error();
  // Cannot be null, as check_request has just found the same name. The lookup has to come before
  // name is moved into the closure below.
  const Provider* p = provider(name);
  // Held by both the coroutine and the posted closure, so it exists for whichever finishes last.
  auto outcome = std::make_shared<kavro_base::runtime::Channel<Result<void>>>();
  platform::post_to_main([url = std::move(url), callback = checked.release_value(),
                          name = std::move(name), title = std::string(p->title),
                          outcome]() mutable {
    open_window(std::move(url), std::move(callback), std::move(name), std::move(title),
                [outcome](Result<void> built) { outcome->send(std::move(built)); });
  });
  auto received = outcome->recv();
  auto built = co_await std::move(received);
  if (!built) co_return kavro_base::fail("the window was not built");
  co_return std::move(*built);
}

void install_commands() {
  dispatch::implement(
      "open_oauth",
      dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Result<json::Value>> {
        // Missing arguments become empty strings, which check_request turns into an ordinary
        // error: an empty provider matches no table entry, and an empty address is not https.
        auto url = call.string_arg("url").value_or("");
        auto name = call.string_arg("provider").value_or("");
        auto opening = open_oauth(std::move(url), std::move(name));
        auto opened = co_await std::move(opening);
        if (!opened.ok()) co_return opened.release_error();
        co_return json::Value();
      }));
}

}  // namespace kavro_desktop::oauth
