// The pages' notification module over the session's notification service.
#include "kavro_desktop/shell/notification.h"

#include <gio/gio.h>

#include "kavro_base/json.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::notification {
namespace {

namespace json = kavro_base::json;

// Answers the pages' notification commands and forwards "send" to the desktop's notification
// service over the session bus. Permission commands are answered as granted without asking anyone.
// A send resolves as soon as the bus call has been started; on_sent runs later and logs a failure,
// so the page never learns of it.
void on_sent(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (error) {
    logger::warn("desktop", std::string("notification not shown: ") + error->message);
    g_error_free(error);
  }
}

// One notification through org.freedesktop.Notifications, without waiting
// for the answer.
void send(const std::string& app, const std::string& title, const std::string& body) {
  // Returns a counted reference, dropped at the end of this function. The pending call holds its
  // own, so the connection outlives it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    logger::warn("desktop", "notification not shown: no session bus");
    return;
  }
  GVariantBuilder actions;
  // Both builders stay empty: no action buttons, no hints. g_variant_new consumes them, so they
  // need no clearing.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 replaces no earlier notification, -1 leaves the display time to the service, and 5000 is
  // how many milliseconds to wait for the reply.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", title.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_sent,
                         nullptr);
  g_object_unref(bus);
}

}  // namespace

platform::ModuleHandler module(std::string app_name) {
  return [app_name](platform::Invocation call, platform::Responder responder) {
    const std::string& op = call.command;
    // Answers are JSON text, which is why the string below carries its own quotes.
    if (op == "is_permission_granted") return responder.resolve("true");
    if (op == "request_permission") return responder.resolve("\"granted\"");
    if (op == "send") {
      auto parsed = json::parse(call.args);
      // Malformed JSON and a missing or non-string title get the same rejection. A missing or
      // non-string body is accepted and becomes empty.
      if (!parsed.ok() || !parsed.value()["title"].is_string())
        return responder.reject("a notification needs a title");
      const auto& a = parsed.value();
      send(app_name, *a["title"].as_string(),
           a["body"].is_string() ? *a["body"].as_string() : std::string());
      return responder.resolve("null");
    }
    responder.reject("notification." + op + " not allowed");
  };
}

}  // namespace kavro_desktop::notification
