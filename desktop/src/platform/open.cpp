// Opening addresses and files with the desktop's default applications, and
// showing a file in the file manager, through GIO: never a shell command.
#include <gio/gio.h>

#include "internal.h"

namespace kavro_desktop::platform {
namespace {

using kavro_base::fail;
using kavro_base::Result;

// Time the file manager gets to answer before the folder is opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

Result<void> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(take_error(error));
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail(take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::optional<std::filesystem::path> downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

Result<void> open_uri(std::string_view uri) {
  std::string text(uri);
  GError* error = nullptr;
  // The program's own bus ends with it: what it opens looks for the user's.
  GAppLaunchContext* context = g_app_launch_context_new();
  if (detail::own_session_bus_address())
    g_app_launch_context_unsetenv(context, "DBUS_SESSION_BUS_ADDRESS");
  const bool launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) return fail(take_error(error));
  return {};
}

Result<void> show_in_file_manager(const std::filesystem::path& item) {
  std::error_code ec;
  if (!std::filesystem::exists(item, ec))
    return fail(std::string("No such file or directory: ") + item.string());
  // A file manager that the program's own bus started would end with it.
  if (!detail::own_session_bus_address() && show_items(file_uri(item)).ok()) return {};
  // No file manager on the bus: the folder that holds the item.
  return open_uri(file_uri(item.parent_path()));
}

}  // namespace kavro_desktop::platform
