// The status-bar indicator (libayatana-appindicator3) with its menu, and the
// application icon. An indicator has no tooltip: its title is what hosts show
// on hover, so the tooltip goes there, and the label (drawn beside the icon
// at all times) stays empty.
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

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
  // What the indicator is made from, to make it again.
  std::string indicator_id, icon_name, icon_dir;
  // The indicator said that a status notifier watcher took it.
  bool registered = false;
  // Made while the session bus did not answer: the indicator gave up on it.
  bool made_without_bus = false;
  // Made again since the watcher last appeared.
  int remade = 0;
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
// Whether the watcher is on the bus (main thread).
bool g_notifier_watcher = false;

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

void make_indicator(const std::string& id, TrayRec& tray);

// Makes a tray's indicator anew: the old one goes from the bus first (its
// object paths are the new one's).
void remake_indicator(const std::string& id, TrayRec& tray) {
  std::fprintf(stderr, "the status indicator `%s` is not registered with the tray host; making it again\n",
               tray.indicator_id.c_str());
  g_signal_handlers_disconnect_matched(tray.indicator, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &tray);
  // Callbacks still under way hold references; disposing it now takes it
  // off the bus at once.
  g_object_run_dispose(G_OBJECT(tray.indicator));
  g_object_unref(tray.indicator);
  tray.indicator = nullptr;
  ++tray.remade;
  make_indicator(id, tray);
}

// How long an indicator may take to register once the watcher is there,
// and how often it is made again when it does not.
constexpr guint kRegisterSeconds = 5;
constexpr int kRemakes = 3;

// The indicator finds the bus and the watcher in two separate round trips.
// When the watcher's answer comes first (a busy machine), it asks the
// watcher without a connection and never registers for the rest of its
// life; it registers only when made again. So each indicator gets a while
// to register once the watcher is there, and is made again when it did not.
void check_registered() {
  bool again = false;
  for (auto& [id, tray] : g_trays) {
    if (tray.registered || tray.remade >= kRemakes) continue;
    remake_indicator(id, tray);
    again = true;
  }
  if (again)
    g_timeout_add_seconds(kRegisterSeconds, [](gpointer) -> gboolean {
      if (g_notifier_watcher) check_registered();
      return G_SOURCE_REMOVE;
    }, nullptr);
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
        g_notifier_watcher = true;
        for (auto& [id, tray] : g_trays) tray.remade = 0;
        static guint pending = 0;
        if (pending) g_source_remove(pending);
        pending = g_timeout_add_seconds(kRegisterSeconds, [](gpointer) -> gboolean {
          pending = 0;
          if (g_notifier_watcher) check_registered();
          return G_SOURCE_REMOVE;
        }, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        g_notifier_host = false;
        g_notifier_watcher = false;
      },
      nullptr, nullptr);
}

// The session bus connection that the indicators share (GIO's one for the
// process), kept for the program's life; none while the bus does not answer.
GDBusConnection* g_session_bus = nullptr;

// While the bus does not answer, it is asked again every few seconds; once
// it answers, the indicators made meanwhile are made again, and the watcher
// is followed on it.
void reach_bus_later() {
  static bool asking = false;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (asking || g_session_bus || (address && std::string_view(address) == "disabled:")) return;
  asking = true;
  g_timeout_add_seconds(2, [](gpointer) -> gboolean {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, [](GObject*, GAsyncResult* result, gpointer) {
      asking = false;
      g_session_bus = g_bus_get_finish(result, nullptr);
      if (!g_session_bus) return reach_bus_later();
      watch_notifier_host(g_session_bus);
      for (auto& [id, tray] : g_trays)
        if (std::exchange(tray.made_without_bus, false)) remake_indicator(id, tray);
    }, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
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

namespace {

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<TrayRec*>(data)->registered = connected;
}

void make_indicator(const std::string& id, TrayRec& tray) {
  // Made from its properties, as its constructors do: those are marked
  // deprecated in the library's later releases, and print a warning on
  // every call that urges another library (one not every distribution has).
  auto* indicator = static_cast<AppIndicator*>(
      g_object_new(APP_INDICATOR_TYPE, "id", tray.indicator_id.c_str(), "category",
                   "ApplicationStatus", "icon-name", tray.icon_name.c_str(), "icon-theme-path",
                   tray.icon_dir.empty() ? nullptr : tray.icon_dir.c_str(), nullptr));
  if (!indicator) return;
  tray.indicator = indicator;
  tray.registered = false;
  tray.made_without_bus = g_session_bus == nullptr;
  if (tray.made_without_bus) reach_bus_later();
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), &tray);
  std::string title;
  {
    std::lock_guard lock(g_text_mutex);
    if (auto it = g_tooltips.find(id); it != g_tooltips.end()) title = it->second;
  }
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_label(indicator, "", "");
  app_indicator_set_menu(indicator, GTK_MENU(tray.menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace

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
  // request is mostly answered first; `check_registered` makes it again
  // when it was not.
  static const bool asked = (g_session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr),
                             true);
  (void)asked;
  watch_notifier_host(g_session_bus);

  {
    std::lock_guard lock(g_text_mutex);
    g_tooltips[config.id] = config.tooltip;
  }
  TrayRec& tray = g_trays[config.id];
  tray.menu = menu;
  tray.on_menu = std::move(config.on_menu);
  tray.indicator_id = indicator_id;
  tray.icon_name = icon_name;
  tray.icon_dir = icon_dir;
  make_indicator(config.id, tray);
  if (!tray.indicator) {
    g_object_unref(menu);
    g_trays.erase(config.id);
    std::lock_guard lock(g_text_mutex);
    g_tooltips.erase(config.id);
    return kavro_base::fail("cannot create the status indicator");
  }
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
