// Sleep prevention through logind's idle inhibitor or the screen saver.
#include "kavro_desktop/shell/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::power {
namespace {

// Keeps the machine from going idle for as long as a BusyGuard holds something. make() first asks
// logind for an inhibitor, held as a file descriptor, and turns to the session's screen saver,
// which answers with a cookie, only when that yields none. release() gives back what is held; the
// destructor and move assignment both go through it. With neither service the guard is still
// returned, but empty.
constexpr const char* kWho = "Kavro";
constexpr const char* kWhy = "成片正在合成";
constexpr int kCallTimeoutMs = 3000;

// An "idle" block lock from systemd-logind; its file descriptor holds it.
int logind_lock() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return -1;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, nullptr);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply carries just an index into the descriptor list. g_unix_fd_list_get duplicates the
    // descriptor, so it outlives the list released below, and the caller has to close it.
    if (fds && index >= 0) fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
  return fd;
}

// Returns a reply the caller must unref, or nullptr when there is no session bus or the call
// fails.
GVariant* screensaver_call(const char* method, GVariant* args, const GVariantType* type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
      "org.freedesktop.ScreenSaver", method, args, type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

std::optional<std::uint32_t> screensaver_cookie() {
  GVariant* reply =
      screensaver_call("Inhibit", g_variant_new("(ss)", kWho, kWhy), G_VARIANT_TYPE("(u)"));
  if (!reply) return std::nullopt;
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return cookie;
}

}  // namespace

BusyGuard BusyGuard::make() {
  BusyGuard guard;
  guard.fd_ = logind_lock();
  if (guard.fd_ < 0) guard.cookie_ = screensaver_cookie();
  if (!guard.holds()) logger::warn("power", "IOPMAssertionCreateWithName failed");
  return guard;
}

BusyGuard::BusyGuard(BusyGuard&& other) noexcept : fd_(other.fd_), cookie_(other.cookie_) {
  // Leaves the source empty, so its destructor does not end the inhibition this guard now owns.
  other.fd_ = -1;
  other.cookie_.reset();
}

BusyGuard& BusyGuard::operator=(BusyGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the current hold before the fields are overwritten; otherwise its descriptor or
    // cookie would be lost.
    release();
    fd_ = other.fd_;
    cookie_ = other.cookie_;
    other.fd_ = -1;
    other.cookie_.reset();
  }
  return *this;
}

BusyGuard::~BusyGuard() {
  release();
}

void BusyGuard::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (cookie_) {
    if (GVariant* reply = screensaver_call("UnInhibit", g_variant_new("(u)", *cookie_), nullptr))
      g_variant_unref(reply);
    cookie_.reset();
  }
}

}  // namespace kavro_desktop::power
