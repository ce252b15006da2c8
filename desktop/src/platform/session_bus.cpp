// The session bus: the user's, wherever it can be found, else a private one
// that the program starts and ends itself.
//
// GTK's settings (dconf, which the file chooser writes each time it opens
// and closes), the web processes and the status indicator all expect a
// session bus. With none, GIO would launch one of its own through
// dbus-launch that nothing ends, and a bus address that names no transport
// makes each of them print a warning instead. So where no bus can be
// reached, the program runs a bus daemon of its own for its life: a child
// in a process group of its own (the services the bus starts join that
// group), ended with the program, and ended by the system when the program
// dies first.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>

#include "internal.h"

// Last: Xlib's macros (None, Status, …) would clash with names above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace kavro_desktop::platform {
namespace {

constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";

struct SessionBus {
  bool decided = false;
  pid_t daemon = -1;              // the private bus's daemon, leader of its group
  bool own_address = false;       // the address variable names it, or none
  bool no_at_bridge_set = false;  // the program set NO_AT_BRIDGE
};
SessionBus g_bus;

std::string first_line(const char* file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The address that a bus started by X11 autolaunch (dbus-launch
// --autolaunch) left on the display for the processes of this user and
// machine; empty when there is none.
std::string x11_autolaunch_address() {
#ifdef GDK_WINDOWING_X11
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) return {};
  std::string machine = first_line("/etc/machine-id");
  if (machine.empty()) machine = first_line("/var/lib/dbus/machine-id");
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  if (machine.empty() || ::getpwuid_r(::getuid(), &entry, buf, sizeof buf, &found) != 0 || !found)
    return {};
  Display* display = XOpenDisplay(display_name);
  if (!display) return {};
  std::string out;
  const std::string selection =
      std::string("_DBUS_SESSION_BUS_SELECTION_") + found->pw_name + "_" + machine;
  Atom selection_atom = XInternAtom(display, selection.c_str(), False);
  Atom address_atom = XInternAtom(display, "_DBUS_SESSION_BUS_ADDRESS", False);
  Window owner = XGetSelectionOwner(display, selection_atom);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (owner != None &&
      XGetWindowProperty(display, owner, address_atom, 0, 1024, False, XA_STRING, &type, &format,
                         &items, &after, &data) == Success &&
      type == XA_STRING && format == 8 && data)
    out.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  XCloseDisplay(display);
  return out;
#else
  return {};
#endif
}

// Ends the private bus's daemon and the services it started (settings,
// accessibility), if it runs.
void stop_daemon() {
  const pid_t daemon = std::exchange(g_bus.daemon, -1);
  if (daemon <= 0) return;
  ::kill(-daemon, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    pid_t done = ::waitpid(daemon, nullptr, WNOHANG);
    if (done == daemon || (done < 0 && errno != EINTR)) return;
    g_usleep(10 * 1000);
  }
  ::kill(-daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
}

// The value of a bus address entry's key, its %XX escapes decoded.
std::string unescaped(std::string_view value) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) && hex(value[i + 2])) {
      const std::string digits(value.substr(i + 1, 2));
      out += static_cast<char>(std::strtoul(digits.c_str(), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Whether something answers at one entry of a bus address
// ("transport:key=value,…"): a unix socket by its path or abstract name, a
// TCP bus by its host and port. Other transports are not checked.
bool entry_reachable(std::string_view entry) {
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view transport = entry.substr(0, colon);
  std::map<std::string, std::string> keys;
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    if (const auto eq = pair.find('='); eq != std::string_view::npos)
      keys[std::string(pair.substr(0, eq))] = unescaped(pair.substr(eq + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (transport == "unix") {
    if (keys.count("path")) return detail::unix_socket_state(keys["path"]) == 0;
    if (keys.count("abstract")) return detail::unix_socket_state(keys["abstract"], true) == 0;
    return false;
  }
  if (transport == "tcp" || transport == "nonce-tcp") {
    if (!keys.count("host") || !keys.count("port")) return false;
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 5);
    const auto port = static_cast<guint16>(std::strtoul(keys["port"].c_str(), nullptr, 10));
    GSocketConnection* connection =
        g_socket_client_connect_to_host(client, keys["host"].c_str(), port, nullptr, nullptr);
    g_object_unref(client);
    if (!connection) return false;
    g_object_unref(connection);
    return true;
  }
  return true;
}

// Whether a bus answers at the address: clients try its entries in turn.
bool bus_reachable(std::string_view address) {
  while (!address.empty()) {
    const auto semicolon = address.find(';');
    if (entry_reachable(address.substr(0, semicolon))) return true;
    address = semicolon == std::string_view::npos ? std::string_view()
                                                  : address.substr(semicolon + 1);
  }
  return false;
}

// Starts `dbus-daemon --session` in a process group of its own and answers
// its address; empty when it could not.
std::string start_private_bus() {
  gchar* program = g_find_program_in_path("dbus-daemon");
  if (!program) return {};
  std::string daemon = program;
  g_free(program);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  if (pipe_fds[1] < 3) {
    // Started with standard streams closed: the child's /dev/null would
    // take the place of the end it writes the address to.
    int moved = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 3);
    ::close(pipe_fds[1]);
    pipe_fds[1] = moved;
    if (moved < 0) {
      ::close(pipe_fds[0]);
      return {};
    }
  }
  const pid_t parent = ::getpid();
  const std::string print_address = "--print-address=" + std::to_string(pipe_fds[1]);
  const char* argv[] = {daemon.c_str(), "--session",           "--nofork",
                        "--nosyslog",   print_address.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::fcntl(pipe_fds[1], F_SETFD, 0);
    // The daemon's messages (each service it starts) and the services'
    // own output are not the user's business.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(daemon.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  ::setpgid(pid, pid);  // either side may come first
  g_bus.daemon = pid;
  std::string address;
  char chunk[256];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, 30000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    address.append(chunk, static_cast<std::size_t>(got));
    if (address.find('\n') != std::string::npos) break;
  }
  ::close(pipe_fds[0]);
  auto end = address.find('\n');
  if (end == std::string::npos) {
    // The program goes on without a bus: everything else set for that
    // (NO_AT_BRIDGE) stays.
    stop_daemon();
    return {};
  }
  address.resize(end);
  return address;
}

void set_address(const std::string& address, bool own) {
  ::setenv(kAddressVariable, address.c_str(), 1);
  g_bus.own_address = own;
}

}  // namespace

void detail::reach_session_bus() {
  if (std::exchange(g_bus.decided, true)) return;
  const char* given = std::getenv(kAddressVariable);
  if (given && *given) return;
  // The places GIO and libdbus look when the variable is unset, named in the
  // variable so that both find the same bus without launching one.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    const std::string path = (std::filesystem::path(runtime) / "bus").string();
    if (detail::unix_socket_state(path) == 0) return set_address("unix:path=" + path, false);
  }
  // A bus announced on the display may have ended without taking its
  // announcement along (the display outlives it).
  if (std::string found = x11_autolaunch_address(); !found.empty() && bus_reachable(found))
    return set_address(found, false);

  // None: a bus of the program's own. The accessibility bridge would start
  // a second bus beside it for no reader.
  if (!std::getenv("NO_AT_BRIDGE")) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    g_bus.no_at_bridge_set = true;
  }
  std::string address = start_private_bus();
  if (address.empty()) {
    // No bus daemon to be had: settings stay in memory, and the other
    // requests fail at once rather than launching a bus nothing ends.
    std::fprintf(stderr, "no session bus and none could be started: settings are not kept\n");
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    set_address("disabled:", true);
    return;
  }
  set_address(address, true);
  // The program's own connection (kept for its life) outlives the bus at
  // the end; it must not end the program when the bus goes.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
    g_dbus_connection_set_exit_on_close(bus, FALSE);
}

bool detail::own_session_bus_address() {
  return g_bus.own_address;
}

void end_session_bus() {
  if (std::exchange(g_bus.own_address, false)) {
    // Programs started from now on (a restart after an update) look for a
    // bus themselves.
    ::unsetenv(kAddressVariable);
  }
  if (std::exchange(g_bus.no_at_bridge_set, false)) ::unsetenv("NO_AT_BRIDGE");
  stop_daemon();
}

}  // namespace kavro_desktop::platform
