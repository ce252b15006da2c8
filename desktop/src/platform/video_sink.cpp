#include "kavro_desktop/platform/video_sink.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kavro_desktop::platform::video_sink {
namespace {

// GStreamer's GL plugin: glsinkbin and the rest of the GL elements.
constexpr const char* kGlPlugin = "libgstopengl.so";

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The first of the two variables that is set (the versioned one wins, as in
// GStreamer).
const char* either(const char* versioned, const char* plain) {
  const char* value = variable(versioned);
  return value ? value : variable(plain);
}

void add_list(std::vector<std::filesystem::path>& folders, std::string_view list) {
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view one = list.substr(0, colon);
    if (!one.empty()) folders.emplace_back(one);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::filesystem::path> plugin_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* extra = either("GST_PLUGIN_PATH_1_0", "GST_PLUGIN_PATH")) add_list(folders, extra);
  if (const char* system = either("GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH")) {
    add_list(folders, system);
    return folders;
  }
  // The built-in places: the user's own plugins, then the installed ones.
  if (const char* data = variable("XDG_DATA_HOME"); data && *data == '/')
    folders.emplace_back(std::filesystem::path(data) / "gstreamer-1.0" / "plugins");
  else if (const char* home = variable("HOME"))
    folders.emplace_back(std::filesystem::path(home) / ".local/share/gstreamer-1.0/plugins");
  folders.emplace_back(KAVRO_GST_PLUGINS_DIR);
  return folders;
}

bool gl_plugin_in(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    // A plugin that cannot be checked counts as there: the GL sink is only
    // given up where it is certainly missing.
    if (std::filesystem::exists(folder / kGlPlugin, ec) || (ec && ec != std::errc::no_such_file_or_directory &&
                                                             ec != std::errc::not_a_directory))
      return true;
  }
  return false;
}

bool plain_when_gl_missing() {
  constexpr const char* VARIABLE = "WEBKIT_GST_DISABLE_GL_SINK";
  if (std::getenv(VARIABLE) != nullptr) return false;
  if (gl_plugin_in(plugin_folders())) return false;
  ::setenv(VARIABLE, "1", 1);
  return true;
}

}  // namespace kavro_desktop::platform::video_sink
