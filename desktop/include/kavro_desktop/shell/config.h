// The application configuration, compiled in: identity, the main window, the
// content security policy, the asset-protocol scope, the self-update
// settings, the permissions of the built-in modules and the embedded front
// end. `build_app_context` assembles it once at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/frontend.h"

namespace kavro_desktop::config {

inline constexpr std::string_view PRODUCT_NAME = "Wendrop起号助手";
inline constexpr std::string_view VERSION = "0.1.70";
inline constexpr std::string_view IDENTIFIER = "app.kavro.desktop";
inline constexpr std::string_view DESCRIPTION = "Kavro桌面客户端";
inline constexpr std::string_view PACKAGE_NAME = "kavro-desktop";
inline constexpr std::string_view MAIN_WINDOW = "main";

// The built-in modules and the operations the main window's pages may call.
struct ModulePermission {
  std::string module;
  std::vector<std::string> operations;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

// The package information the application reports about itself.
struct PackageInfo {
  std::string name;  // the product name
  frontend::Version version{};
  std::string description;
  std::string crate_name;  // the internal package name
};

// The default window icon: 512 x 512 straight RGBA pixels, compiled in.
inline constexpr int ICON_SIZE = 512;
platform::Icon default_icon();

struct AppContext {
  std::string product_name;
  std::string version;
  frontend::Version semantic_version{};
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string dev_url;        // development server (development only)
  std::string frontend_dist;  // the front end's build folder (build only)
  std::vector<std::string> icon_files;
  platform::Icon icon;
  PackageInfo package;

  platform::WindowConfig main_window;
  double min_inner_width = 0;
  double min_inner_height = 0;

  std::string content_security_policy;
  std::vector<std::string> asset_scope;  // glob patterns
  // URL patterns that the HTTP-fetch module lets requests through to ("*"
  // stands for any part).
  std::vector<std::string> http_allow;
  std::vector<ModulePermission> permissions;
  UpdaterSettings updater;

  frontend::FrontendAssets assets;
};

// The content security policy: its directives joined by "; ".
std::string content_security_policy();

// Builds the configuration value. Fails only when a fixed literal does not
// parse (which never happens for the texts compiled in).
kavro_base::Result<AppContext> build_app_context(frontend::FrontendAssets assets);

// Whether a module operation is granted to the main window's pages.
bool permitted(const AppContext& context, std::string_view module, std::string_view operation);

}  // namespace kavro_desktop::config
