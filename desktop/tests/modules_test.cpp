// The built-in modules that pages call directly: notifications through the
// session's notification service (a fake one owned by this test), dialogs
// (answered by this test as a user would) and window control, including the
// request for the user's attention read back from the real GTK window.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>

#include "kavro_base/json.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dialog.h"
#include "kavro_desktop/shell/notification.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
(async () => {
  const out = {};
  const settle = (p) => p.then((v) => v, (e) => "rejected: " + e);
  out.granted = await settle(K.notification.isPermissionGranted());
  out.requested = await settle(K.notification.requestPermission());
  K.notification.send({ title: "成片完成", body: "《春日》已合成" });
  out.confirm = await settle(K.dialog.confirm("现在退出吗？", { title: "退出", okLabel: "退出", cancelLabel: "再等等" }));
  out.message = await settle(K.dialog.message("已保存", { kind: "info" }));
  out.open = await settle(K.dialog.open({ title: "选择文件", filters: [{ name: "视频", extensions: ["mp4"] }] }));
  out.maximized = await settle(K.window.isMaximized());
  await new Promise((r) => setTimeout(r, 300));
  await K.invoke("report", out);
})();
</script></body></html>)";

struct FakeNotifications {
  std::mutex mutex;
  std::vector<std::string> seen;  // "app|title|body"
};
FakeNotifications g_notifications;
fs::path g_pick;

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    {
      std::lock_guard lock(g_notifications.mutex);
      g_notifications.seen.push_back(std::string(app) + "|" + summary + "|" + body);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "unknown");
}

constexpr const char* kIntrospection = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

// Answers the dialogs that are open, as a user would: OK to a message box,
// the prepared file to a file picker.
void answer_dialogs() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (!gtk_widget_get_visible(widget)) continue;
    if (GTK_IS_MESSAGE_DIALOG(widget)) {
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    } else if (GTK_IS_FILE_CHOOSER_DIALOG(widget)) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(widget), g_pick.c_str());
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    }
  }
  g_list_free(windows);
  platform::post_to_main_after(std::chrono::milliseconds(300), answer_dialogs);
}

TEST(Modules, NotificationsDialogsAndWindowControl) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a session bus (dbus-run-session)";
  test::TempDir home;
  test::use_home(home.path());
  setenv("GTK_USE_PORTAL", "0", 1);
  g_pick = home.path() / "clip.mp4";
  test::write_file(g_pick, "not really a video");
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, kPage);

  std::string report;
  platform::Builder builder;
  test::serve_frontend(builder, data, "default-src 'self' 'unsafe-inline'");
  builder.modules.emplace_back("notification", notification::module("Wendrop起号助手"));
  builder.modules.emplace_back("dialog", dialog::module());
  builder.modules.emplace_back(
      "window", [](platform::Invocation call, platform::Responder responder) {
        if (call.command == "is_maximized")
          return responder.resolve(platform::window_is_maximized(call.window) ? "true" : "false");
        responder.reject("no");
      });
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    report = call.args;
    responder.resolve("null");
    platform::exit_now(0);
  };
  builder.setup = [] {
    platform::post_to_main_after(std::chrono::milliseconds(300), answer_dialogs);
  };
  ASSERT_TRUE(platform::build(test::bridge_app(), std::move(builder)).ok());

  // The fake notification service, on the test's session bus.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
  guint object =
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, nullptr, nullptr, nullptr);
  guint owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                             G_BUS_NAME_OWNER_FLAGS_REPLACE, nullptr, nullptr,
                                             nullptr, nullptr);
  platform::post_to_main_after(std::chrono::seconds(120), [] {
    ADD_FAILURE() << "the page did not report";
    platform::exit_now(3);
  });
  int code = platform::run();
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  ASSERT_EQ(code, 0);

  auto r = MUST(json::parse(report));
  EXPECT_EQ(r["granted"].as_bool(), true) << report;
  EXPECT_EQ(*r["requested"].as_string(), "granted");
  EXPECT_EQ(r["confirm"].as_bool(), true) << report;
  EXPECT_TRUE(r["message"].is_null()) << report;
  EXPECT_EQ(r["open"].as_string() ? *r["open"].as_string() : json::write(r["open"]),
            g_pick.string());
  EXPECT_EQ(r["maximized"].as_bool(), false);
  std::lock_guard lock(g_notifications.mutex);
  ASSERT_EQ(g_notifications.seen.size(), 1u);
  EXPECT_EQ(g_notifications.seen[0], "Wendrop起号助手|成片完成|《春日》已合成");
}

// The user is in the window, asks; leaves it, asks again; comes back.
constexpr const char* kAttentionPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
(async () => {
  const out = {};
  try {
    await K.invoke("focus", { in: true });
    await K.window.requestUserAttention("critical");
    out.focused = await K.invoke("hint");
    await K.invoke("focus", { in: false });
    await K.window.requestUserAttention("critical");
    out.away = await K.invoke("hint");
    out.back = await K.invoke("focus", { in: true });
  } catch (e) {
    out.error = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

// The main window among GTK's top-level windows (the only visible one).
GtkWindow* main_gtk_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && !GTK_IS_OFFSCREEN_WINDOW(w->data))
      found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

// Keeps focus changes from the display server away from the window, so that
// only the test's own changes count: on a busy machine the server's focus-out
// for the newly shown window can arrive after the test gave it the focus.
// (The "event" signal comes before the focus signals, whose handlers it can
// stop, the program's own among them.)
gboolean only_sent_focus(GtkWidget*, GdkEvent* event, gpointer) {
  return event->type == GDK_FOCUS_CHANGE && !event->focus_change.send_event;
}

// Delivers a focus change to the window as the display server does when the
// user comes to it or leaves it.
void change_focus(GtkWindow* window, bool in) {
  if (!g_object_get_data(G_OBJECT(window), "test-focus-guard")) {
    g_object_set_data(G_OBJECT(window), "test-focus-guard", window);
    g_signal_connect(window, "event", G_CALLBACK(only_sent_focus), nullptr);
  }
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in;
  gtk_widget_send_focus_change(GTK_WIDGET(window), event);
  gdk_event_free(event);
}

TEST(Modules, AttentionRequestMarksAnUnfocusedWindowUntilItGainsTheFocus) {
  test::TempDir home;
  test::use_home(home.path());
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, kAttentionPage);

  std::string report;
  platform::Builder builder;
  builder.modules.emplace_back("window", platform::window_module);
  // Each request of the page ran on the main loop before its next call arrives.
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    GtkWindow* window = main_gtk_window();
    if (!window) {
      ADD_FAILURE() << "no main window";
      return platform::exit_now(2);
    }
    auto hint = [window] { return gtk_window_get_urgency_hint(window) ? "true" : "false"; };
    if (call.command == "focus") {
      change_focus(window, MUST(json::parse(call.args))["in"].as_bool() == true);
      return responder.resolve(hint());
    }
    if (call.command == "hint") return responder.resolve(hint());
    report = call.args;
    responder.resolve("null");
    platform::exit_now(0);
  };
  ASSERT_EQ(test::run_bridge_page(data, std::move(builder), "default-src 'self' 'unsafe-inline'"), 0);

  auto r = MUST(json::parse(report));
  EXPECT_TRUE(r["error"].is_null()) << report;
  EXPECT_EQ(r["focused"].as_bool(), false) << "a focused window is left alone";
  EXPECT_EQ(r["away"].as_bool(), true) << "an unfocused window carries the urgency hint";
  EXPECT_EQ(r["back"].as_bool(), false) << "the hint is cleared when the window gains the focus";
}

}  // namespace
}  // namespace kavro_desktop
