// The compiled-in application configuration and module permissions.
#include "kavro_desktop/shell/config.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavro_embedded {
std::string_view app_icon_rgba();
}

namespace kavro_desktop::config {
namespace {

// Deployment settings, given by the build (see desktop/CMakeLists.txt).
#ifndef KAVRO_UPDATE_HOST
#define KAVRO_UPDATE_HOST "update.kavro.app"
#endif
#ifndef KAVRO_UPDATER_PUBKEY
#define KAVRO_UPDATER_PUBKEY ""
#endif

// The captcha service's script and frame hosts.
constexpr std::string_view kCaptchaCdn = "https://*.alicdn.com";
constexpr std::string_view kCaptchaStorage = "https://*.aliyuncs.com";
constexpr std::string_view kCaptchaCloud = "https://*.aliyun.com";

// A plain "scheme://host[:port]/path" address: the only form the development
// address takes.
bool valid_http_url(std::string_view url) {
  constexpr std::string_view prefix = "http://";
  if (url.substr(0, prefix.size()) != prefix) return false;
  auto host = url.substr(prefix.size());
  auto slash = host.find('/');
  host = host.substr(0, slash);
  if (host.empty()) return false;
  auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return true;
}

std::vector<ModulePermission> module_permissions() {
  // The operations of the built-in modules that the bridge exposes, each
  // granted to the main window's own pages only.
  return {
      {"http", {"fetch", "head", "read", "cancel"}},
      {"dialog", {"open", "save", "message", "confirm"}},
      {"notification", {"is_permission_granted", "request_permission", "send"}},
      {"window",
       {"minimize", "toggle_maximize", "is_maximized", "close", "start_dragging",
        "request_user_attention"}},
      {"peer", {"create", "offer", "answer", "send", "read", "keyframe", "close"}},
  };
}

}  // namespace

platform::Icon default_icon() {
  return {ICON_SIZE, ICON_SIZE, kavro_embedded::app_icon_rgba()};
}

std::string content_security_policy() {
  const std::string captcha_scripts = fmt::format("{} {}", kCaptchaCdn, kCaptchaStorage);
  // Pictures and films of a service on this computer (the local service of a
  // development run, at the front end's default address) come over plain HTTP
  // on loopback, as its calls do (connect-src).
  const std::string local_media =
      "'self' data: blob: https: asset: http://asset.localhost http://127.0.0.1:* "
      "http://localhost:*";
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "img-src " + local_media,
      "media-src " + local_media,
      "script-src 'self' 'unsafe-inline' blob: " + captcha_scripts,
      "style-src 'self' 'unsafe-inline' https:",
      "font-src 'self' data: https:",
      "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* https: "
      "wss:",
      "frame-src " + captcha_scripts + " " + std::string(kCaptchaCloud),
      "worker-src 'self' blob:",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

kavro_base::Result<AppContext> build_app_context(frontend::FrontendAssets assets) {
  AppContext c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::string(VERSION);
  auto semantic = frontend::parse_version(VERSION);
  if (!semantic) return kavro_base::fail("invalid version " + std::string(VERSION));
  c.semantic_version = *semantic;
  c.identifier = std::string(IDENTIFIER);
  c.description = std::string(DESCRIPTION);
  c.package_name = std::string(PACKAGE_NAME);
  c.dev_url = "http://localhost:1430/";
  if (!valid_http_url(c.dev_url))
    return kavro_base::fail("invalid development address " + c.dev_url);
  c.frontend_dist = "../dist";
  c.icon_files = {"icons/icon.icns"};
  c.icon = default_icon();
  c.package = {c.product_name, c.semantic_version, c.description, c.package_name};

  auto& w = c.main_window;
  w.label = std::string(MAIN_WINDOW);
  if (w.label.empty()) return kavro_base::fail("invalid window pattern");
  w.url = "index.html";
  w.title = c.product_name;
  w.width = 1328;
  w.height = 768;
  w.min_width = 1328;
  w.min_height = 768;
  c.min_inner_width = 1328.0;
  c.min_inner_height = 768.0;
  w.center = true;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.resizable = true;
  w.focus = true;
  w.corner_radius = 10.0;
  w.bridge = true;
  w.bridge_origin = fmt::format("{}://localhost", frontend::SCHEME);

  c.content_security_policy = content_security_policy();
  c.asset_scope = {"$APPCACHE/templates/**"};
  // Private-network entries are left out: they would let a page reach the
  // user's local network.
  c.http_allow = {"https://*", "http://127.0.0.1:*", "http://localhost:*"};
  c.permissions = module_permissions();
  c.updater.endpoints = {fmt::format("https://{}/oem/wendrop/latest.json", KAVRO_UPDATE_HOST)};
  c.updater.pubkey = KAVRO_UPDATER_PUBKEY;
  c.updater.windows_install_mode = "passive";
  c.assets = assets;
  return c;
}

bool permitted(const AppContext& context, std::string_view module, std::string_view operation) {
  for (const auto& p : context.permissions)
    if (p.module == module)
      return std::find(p.operations.begin(), p.operations.end(), operation) != p.operations.end();
  return false;
}

}  // namespace kavro_desktop::config
