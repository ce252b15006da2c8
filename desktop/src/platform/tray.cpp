// The status-bar indicator (libayatana-appindicator3) with its menu, and the
// application icon. An indicator has no tooltip: its title is what hosts show
// on hover, so the tooltip goes there, and the label (drawn beside the icon
// at all times) stays empty.
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <mutex>

#include "internal.h"

// Last: Xlib's macros (None, Status, …) would clash with names above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace kavro_desktop::platform {
namespace {

struct TrayRec {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(std::string)> on_menu;
};

// Main thread only.
std::map<std::string, TrayRec, std::less<>> g_trays;

// Any thread: which trays exist and what they show on hover.
std::mutex g_text_mutex;
std::map<std::string, std::string, std::less<>> g_tooltips;

struct ItemData {
  std::string tray;
  std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  auto it = g_trays.find(item->tray);
  if (it != g_trays.end() && it->second.on_menu) it->second.on_menu(item->id);
}

void free_item(gpointer data, GClosure*) {
  delete static_cast<ItemData*>(data);
}

// Writes the icon as a PNG file into a folder of its own, which the
// indicator's host reads it from.
kavro_base::Result<std::filesystem::path> write_icon(const Icon& icon, std::string_view name) {
  auto base = cache_dir();
  std::filesystem::path dir =
      (base.ok() ? base.value() : std::filesystem::path(g_get_tmp_dir())) / "tray-icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return kavro_base::fail("cannot create the icon folder: " + ec.message());
  GdkPixbuf* pixbuf = detail::icon_pixbuf(icon);
  if (!pixbuf) return kavro_base::fail("the tray icon has no pixels");
  auto file = dir / (std::string(name) + ".png");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return kavro_base::fail("cannot write the tray icon: " + text);
  }
  return file;
}

// Whether a status notifier host is registered with the watcher on the
// session bus, as the watcher last said. Kept up to date from the bus
// without ever waiting for it on the main thread.
std::atomic<bool> g_notifier_host{false};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

void on_host_property(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) {
    g_notifier_host = false;
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_notifier_host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                    g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void ask_for_host(GDBusConnection* bus) {
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_host_property, nullptr);
}

void on_watcher_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant*, gpointer) {
  if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0)
    g_notifier_host = true;
  else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0)
    ask_for_host(bus);
}

// Follows the watcher on the bus for the program's life: its coming and
// going, and hosts registering with it.
void watch_notifier_host(GDBusConnection* bus) {
  static bool watching = false;
  if (watching || !bus) return;
  watching = true;
  g_dbus_connection_signal_subscribe(bus, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, nullptr, nullptr);
  g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar*, gpointer) {
        ask_for_host(connection);
      },
      [](GDBusConnection*, const gchar*, gpointer) { g_notifier_host = false; }, nullptr,
      nullptr);
}

// Whether an X system tray runs on the default screen.
bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
#else
  return false;
#endif
}

}  // namespace

bool tray_host_present() {
  return g_notifier_host.load() || xembed_tray_present();
}

GdkPixbuf* detail::icon_pixbuf(const Icon& icon) {
  if (icon.empty() || icon.rgba.size() < static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                  GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                  icon.width * 4, nullptr, nullptr);
}

Icon app_icon() {
  return detail::state().config.icon;
}

kavro_base::Result<void> create_tray(TrayConfig config) {
  if (g_trays.count(config.id)) return kavro_base::fail("a tray `" + config.id + "` exists");
  std::string indicator_id = detail::state().config.app_id;
  if (indicator_id.empty()) indicator_id = "kavro";
  indicator_id += "-" + config.id;

  std::string icon_name, icon_dir;
  if (!config.icon.empty()) {
    auto file = write_icon(config.icon, indicator_id);
    if (!file.ok()) return file.release_error();
    icon_name = file.value().stem().string();
    icon_dir = file.value().parent_path().string();
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : config.items) {
    GtkWidget* widget = item.id.empty() && item.text.empty()
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) {
      gtk_widget_destroy(menu);
      return kavro_base::fail("cannot create the menu item `" + item.id + "`");
    }
    if (!item.id.empty())
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item),
                            new ItemData{config.id, item.id}, free_item, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  g_object_ref_sink(menu);

  // The indicator asks for the session bus and watches for the tray host in
  // two separate round trips; when the host's answer came first (a busy
  // machine), the indicator tried to reach it without a connection and
  // never registered. With the bus already connected, the indicator's own
  // request is answered at once. The connection is kept for the program's
  // life, as the indicator keeps it.
  static GDBusConnection* const session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  watch_notifier_host(session_bus);

  AppIndicator* indicator =
      icon_dir.empty()
          ? app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(indicator_id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        icon_dir.c_str());
  if (!indicator) {
    g_object_unref(menu);
    return kavro_base::fail("cannot create the status indicator");
  }
  app_indicator_set_title(indicator, config.tooltip.c_str());
  app_indicator_set_label(indicator, "", "");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  {
    std::lock_guard lock(g_text_mutex);
    g_tooltips[config.id] = config.tooltip;
  }
  g_trays[config.id] = TrayRec{indicator, menu, std::move(config.on_menu)};
  return {};
}

bool tray_exists(std::string_view id) {
  std::lock_guard lock(g_text_mutex);
  return g_tooltips.find(id) != g_tooltips.end();
}

void set_tray_tooltip(std::string_view id, std::string text) {
  {
    std::lock_guard lock(g_text_mutex);
    auto it = g_tooltips.find(id);
    if (it == g_tooltips.end()) return;
    it->second = text;
  }
  post_to_main([id = std::string(id), text = std::move(text)] {
    auto it = g_trays.find(id);
    if (it != g_trays.end()) app_indicator_set_title(it->second.indicator, text.c_str());
  });
}

std::optional<std::string> tray_tooltip(std::string_view id) {
  std::lock_guard lock(g_text_mutex);
  auto it = g_tooltips.find(id);
  if (it == g_tooltips.end()) return std::nullopt;
  return it->second;
}

}  // namespace kavro_desktop::platform
