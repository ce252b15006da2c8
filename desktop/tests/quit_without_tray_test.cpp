// The program on a bare desktop: an X screen of 1328×768 with no window
// manager, no tray and no session bus. Closing the window never hides it
// where it cannot come back from; once an X system tray runs, it may hide
// there, and a second start of the program brings it back; the terminal
// stays free of the warnings of a missing bus, the file chooser keeps its
// settings; and after quitting nothing the program started is left running,
// nor its single-instance socket. Where the variable names no bus but one
// can be found, the program uses it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "support.h"

// Last: Xlib's macros (None, Status, …) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kavro_desktop {
namespace {

using test::contains;
using test::Program;
using test::wait_for;
namespace fs = std::filesystem;

// A page that runs the commands the test queues (GET /next) and reports
// their answers and the close prompts it hears.
constexpr const char* kPage = R"(<!doctype html><html><body style="margin:0;background:#2a6fdb"><script>
const K = window.__KAVRO__;
const base = "http://127.0.0.1:PORT";
const report = (what, data) =>
  fetch(base + "/report", { method: "POST", body: JSON.stringify({ what, data }) });
const settle = (p) => p.then((v) => v, (e) => "rejected: " + e);
K.listen("app://quit-requested", async () => {
  await K.invoke("ack_quit_prompt");
  await report("close-prompt", null);
});
const commands = {
  behavior: () => settle(K.invoke("window_close_behavior")),
  close: () => settle(K.window.close()),
  hide: () => settle(K.invoke("hide_main_to_tray")),
  quit: () => settle(K.invoke("confirm_quit")),
  chooser: () => settle(K.dialog.open({})),
};
(async () => {
  await K.invoke("show_main_window");
  for (;;) {
    const next = await fetch(base + "/next").then((r) => r.text(), () => "");
    if (commands[next]) await report(next, await commands[next]());
    else await new Promise((r) => setTimeout(r, 100));
  }
})();
</script></body></html>)";

// Owns the X system tray selection of screen 0 while it lives, as a tray
// would.
class XSystemTray {
 public:
  XSystemTray() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XSync(display_, False);
    owned_ = XGetSelectionOwner(display_, selection) == window_;
  }
  ~XSystemTray() {
    if (display_) XCloseDisplay(display_);
  }
  bool owned() const { return owned_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  bool owned_ = false;
};

// The processes whose parent is `self` (this test process when not given)
// and that still run (zombies left out), by pid with their command name.
std::map<pid_t, std::string> living_children(pid_t self = ::getpid()) {
  std::map<pid_t, std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == self && state != 'Z')
      out[std::stoi(name)] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  }
  return out;
}

std::string described(const std::map<pid_t, std::string>& processes) {
  std::string out;
  for (const auto& [pid, name] : processes) out += std::to_string(pid) + " " + name + "; ";
  return out.empty() ? "none" : out;
}

// A unix socket file at `path` that nothing listens on, as a program that
// was killed leaves it.
void leave_dead_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// The program's single-instance socket for its data folder: named by the
// FNV-1a hash of the folder's path.
std::string instance_socket_name(const fs::path& data) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : data.string()) hash = (hash ^ c) * 1099511628211ULL;
  char name[64];
  std::snprintf(name, sizeof name, "kavro-%u-%016llx.sock", static_cast<unsigned>(::getuid()),
                static_cast<unsigned long long>(hash));
  return name;
}

std::vector<std::string> kavro_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("kavro-", 0) == 0)
      out.push_back(entry.path().filename().string());
  return out;
}

// Asks the window manager's way to close `window` (as its close button
// would) on the display in DISPLAY.
void close_window(const std::string& id) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id, nullptr, 16);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
}

// What a missing session bus made the program and its helpers print.
constexpr const char* kBusWarnings[] = {
    "dconf",       "Unable to connect to D-Bus", "unsupported transport", "appindicator",
    "dbusmenu",    "org.freedesktop.DBus",       "dbus-launch",           "-WARNING **",
    "-CRITICAL **"};

// A bus daemon of the test's own listening on the unix socket `socket`.
class TestBus {
 public:
  explicit TestBus(const fs::path& socket) : socket_(socket) {
    const std::string listen = "--address=" + address();
    const char* argv[] = {"dbus-daemon", "--session",    "--nofork",
                          "--nosyslog",  listen.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // In a group of its own with the services it starts, which end with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, &attributes, const_cast<char**>(argv),
                     environ) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) wait_for([&] { return (connection_ = connect()) != nullptr; });
  }
  ~TestBus() {
    if (connection_) g_object_unref(connection_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return connection_ != nullptr; }
  std::string address() const { return "unix:path=" + socket_.string(); }

  // Whether the process `pid` holds a connection to this bus.
  bool connected(pid_t pid) const {
    GVariant* names = call("ListNames", nullptr, "(as)");
    if (!names) return false;
    bool found = false;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (!found && g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = call("GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!owner) continue;
      guint32 id = 0;
      g_variant_get(owner, "(u)", &id);
      found = static_cast<pid_t>(id) == pid;
      g_variant_unref(owner);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
  }

 private:
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  GVariant* call(const char* method, GVariant* args, const char* type) const {
    return g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }

  fs::path socket_;
  pid_t pid_ = -1;
  GDBusConnection* connection_ = nullptr;
};

// Announces a session bus on screen 0 of the display in DISPLAY while it
// lives, as `dbus-launch --autolaunch` leaves it for this user and machine.
class X11Autolaunch {
 public:
  explicit X11Autolaunch(const std::string& address) {
    std::string machine = test::read_file("/etc/machine-id");
    if (machine.empty()) machine = test::read_file("/var/lib/dbus/machine-id");
    machine = machine.substr(0, machine.find('\n'));
    const passwd* user = ::getpwuid(::getuid());
    display_ = XOpenDisplay(nullptr);
    if (!display_ || !user || machine.empty()) return;
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(display_, window, XInternAtom(display_, "_DBUS_SESSION_BUS_ADDRESS", False),
                    XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(address.c_str()),
                    static_cast<int>(address.size()));
    const std::string selection =
        std::string("_DBUS_SESSION_BUS_SELECTION_") + user->pw_name + "_" + machine;
    Atom atom = XInternAtom(display_, selection.c_str(), False);
    XSetSelectionOwner(display_, atom, window, CurrentTime);
    XSync(display_, False);
    owned_ = XGetSelectionOwner(display_, atom) == window;
  }
  ~X11Autolaunch() {
    if (display_) XCloseDisplay(display_);
  }
  bool owned() const { return owned_; }

 private:
  Display* display_ = nullptr;
  bool owned_ = false;
};

bool main_window_viewable(pid_t pid) {
  for (const auto& id : test::windows_of(pid))
    if (test::window_viewable(id)) return true;
  return false;
}

// A page that only reveals the window.
constexpr const char* kRevealPage = R"(<!doctype html><html><body style="background:#2a6fdb"><script>
requestAnimationFrame(() => window.__KAVRO__.invoke("show_main_window"));
</script></body></html>)";

// A folder to put first on the program's PATH, holding a `dbus-daemon`
// that runs `script` (a shell script's body; $DAEMON names the real one).
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& script) {
    std::string real = test::command_output("command -v dbus-daemon");
    real = real.substr(0, real.find('\n'));
    test::write_file(dir_.path() / "dbus-daemon",
                     "#!/bin/sh\nDAEMON='" + real + "'\n" + script + "\n");
    fs::permissions(dir_.path() / "dbus-daemon", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_ = dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  const fs::path& dir() const { return dir_.path(); }
  // The PATH that finds it first.
  const std::string& path() const { return path_; }

 private:
  test::TempDir dir_;
  std::string path_;
};

// The processes of the environment variable `name` set to `value` among
// those whose parent is `parent`.
std::size_t children_with_env(pid_t parent, const std::string& name, const std::string& value) {
  std::size_t n = 0;
  for (const auto& [pid, command] : living_children(parent)) {
    std::string env = test::read_file("/proc/" + std::to_string(pid) + "/environ");
    std::string entry = name + "=" + value;
    for (std::size_t at = 0; at < env.size();) {
      auto end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, entry) == 0) ++n;
      at = end + 1;
    }
  }
  return n;
}

TEST(Quit, OnABareDesktopTheWindowStaysReachableAndNothingOutlivesTheProgram) {
  test::PrivateDisplay display("1328x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  // Whatever the program leaves running when it ends comes to this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto before = living_children();

  std::mutex mutex;
  std::deque<std::string> queue;
  test::ReportServer server([&](httplib::Server& s) {
    s.Get("/next", [&](const httplib::Request&, httplib::Response& res) {
      std::string next;
      {
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
          next = queue.front();
          queue.pop_front();
        }
      }
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(next, "text/plain");
    });
  });
  // Runs one command in the page, doing `meanwhile` as it runs, and gives
  // its report.
  auto page = [&](const std::string& command, const std::function<void()>& meanwhile = {}) {
    auto count = server.reports().size();
    {
      std::lock_guard lock(mutex);
      queue.push_back(command);
    }
    if (meanwhile) meanwhile();
    std::string answer;
    wait_for([&] {
      auto reports = server.reports();
      for (auto i = count; i < reports.size(); ++i)
        if (contains(reports[i], R"({"what":")" + command + "\"")) answer = reports[i];
      return !answer.empty();
    });
    return answer;
  };

  // No bus anywhere: neither the variable, nor a runtime folder that holds
  // one, nor (on this display) an X11 autolaunch property.
  test::TempDir runtime;
  Program program(KAVRO_DESKTOP_EXE, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  program.unset_env("DBUS_SESSION_BUS_ADDRESS");
  program.unset_env("NO_AT_BRIDGE");
  test::install_page(program.data_dir(), test::with_port(kPage, server.port()));

  // Single-instance sockets of programs that were killed (this data
  // folder's, another's, one killed while it bound its socket) and one of a
  // program that runs.
  const std::string uid = std::to_string(::getuid());
  const std::string own = instance_socket_name(program.data_dir());
  const std::string other = "kavro-" + uid + "-00000000deadbeef.sock";
  const std::string binding = other + ".binding-999999999";
  const std::string running = "kavro-" + uid + "-0000000000000001.sock";
  for (const auto& name : {own, other, binding}) leave_dead_socket(runtime.path() / name);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (runtime.path() / running).c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  program.start();
  ASSERT_TRUE(wait_for([&] { return main_window_viewable(program.pid()); }))
      << program.out() << program.err();
  // The dead ones are gone, the living one stays, this program's own
  // replaced the dead one of its name (the second start below reaches it).
  std::vector<std::string> sockets = kavro_entries(runtime.path());
  std::sort(sockets.begin(), sockets.end());
  EXPECT_EQ(sockets, (std::vector<std::string>{running, own}));

  // No tray: the page learns so, the close button asks (the real page then
  // offers quitting only), and hiding is refused; the log says why.
  EXPECT_EQ(page("behavior"), R"({"what":"behavior","data":{"behavior":"ask","tray":false}})");
  page("close");
  EXPECT_TRUE(wait_for([&] {
    for (const auto& r : server.reports())
      if (contains(r, "close-prompt")) return true;
    return false;
  }));
  EXPECT_EQ(page("hide"), R"({"what":"hide","data":"rejected: 系统托盘不可用"})");
  EXPECT_TRUE(main_window_viewable(program.pid()));
  EXPECT_TRUE(contains(program.log(), "no tray host shows the tray icon on this desktop"))
      << program.log();

  {
    // An X system tray runs: the window may hide into it.
    XSystemTray tray;
    ASSERT_TRUE(tray.owned());
    EXPECT_EQ(page("behavior"), R"({"what":"behavior","data":{"behavior":"ask","tray":true}})");
    EXPECT_EQ(page("hide"), R"({"what":"hide","data":null})");
    EXPECT_TRUE(wait_for([&] { return !main_window_viewable(program.pid()); }));

    // Starting the program again brings the window back and ends at once.
    auto again = program.start_again();
    ASSERT_TRUE(again.has_value()) << "the second start did not end";
    EXPECT_EQ(*again, 0) << program.again_out();
    EXPECT_TRUE(contains(program.again_out(), "already running")) << program.again_out();
    EXPECT_TRUE(wait_for([&] { return main_window_viewable(program.pid()); }))
        << program.log();
    EXPECT_TRUE(contains(program.log(), "started again: bringing the main window forward"));
  }

  // A file chooser opens and is closed; it keeps its settings.
  std::set<std::string> shown;
  for (const auto& id : test::windows_of(program.pid())) shown.insert(id);
  EXPECT_EQ(page("chooser",
                 [&] {
                   std::string chooser;
                   ASSERT_TRUE(wait_for([&] {
                     for (const auto& id : test::windows_of(program.pid()))
                       if (!shown.count(id) && test::window_viewable(id)) chooser = id;
                     return !chooser.empty();
                   })) << "no file chooser was shown";
                   close_window(chooser);
                 }),
            R"({"what":"chooser","data":null})");
  EXPECT_TRUE(wait_for([&] { return fs::exists(program.home() / "config" / "dconf" / "user"); }))
      << "the file chooser's settings were not kept";

  page("quit");
  auto status = program.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << program.log();
  EXPECT_EQ(*status, 0) << program.err();
  const std::string terminal = program.out() + program.err();
  for (const char* warning : kBusWarnings)
    EXPECT_FALSE(contains(terminal, warning)) << warning << " in:\n" << terminal;
  EXPECT_EQ(kavro_entries(runtime.path()), std::vector<std::string>{running})
      << "the program's single-instance socket outlived it";
  ::close(listener);
  // The web processes end once the program has gone; nothing else it started
  // (a session bus of its own, accessibility helpers) may remain.
  std::map<pid_t, std::string> left;
  EXPECT_TRUE(wait_for(
      [&] {
        left.clear();
        for (const auto& [pid, name] : living_children())
          if (!before.count(pid)) left[pid] = name;
        return left.empty();
      },
      std::chrono::seconds(30)))
      << "still running: " << described(left);
  for (const auto& [pid, name] : left) ::kill(pid, SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// With the variable unset, a bus found where GIO and libdbus look for one,
// in the runtime folder or announced on the display by an X11 autolaunch, is
// the program's bus: it connects to it and starts none of its own.
TEST(SessionBus, ABusFoundWithoutTheVariableIsUsed) {
  test::PrivateDisplay display("1328x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  for (const bool in_runtime_folder : {true, false}) {
    SCOPED_TRACE(in_runtime_folder ? "bus in the runtime folder" : "bus on the display");
    test::TempDir runtime, elsewhere;
    TestBus bus((in_runtime_folder ? runtime.path() : elsewhere.path()) / "bus");
    ASSERT_TRUE(bus.running());
    std::optional<X11Autolaunch> announced;
    if (!in_runtime_folder) {
      ASSERT_TRUE(announced.emplace(bus.address()).owned());
    }

    Program program(KAVRO_DESKTOP_EXE, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    program.unset_env("DBUS_SESSION_BUS_ADDRESS");
    program.start();
    EXPECT_TRUE(wait_for([&] { return bus.connected(program.pid()); }))
        << program.out() << program.err();
    std::map<pid_t, std::string> daemons;
    for (const auto& [pid, name] : living_children(program.pid()))
      if (contains(name, "dbus")) daemons[pid] = name;
    EXPECT_TRUE(daemons.empty()) << described(daemons);
    program.stop();
    EXPECT_FALSE(contains(program.out() + program.err(), "D-Bus")) << program.err();
  }
}

// Where a bus daemon starts but gives no address, the program runs without
// a bus, with the accessibility bridge (which would look for a bus of its
// own and warn) still off in it and in its web processes.
TEST(SessionBus, NoAddressFromTheDaemonLeavesTheTerminalQuiet) {
  test::PrivateDisplay display("1328x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  FakeDaemon daemon("exit 0");
  test::TempDir runtime;
  Program program(KAVRO_DESKTOP_EXE,
                  {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"PATH", daemon.path()}});
  program.unset_env("DBUS_SESSION_BUS_ADDRESS");
  program.unset_env("NO_AT_BRIDGE");
  test::install_page(program.data_dir(), kRevealPage);
  program.start();
  ASSERT_TRUE(wait_for([&] { return main_window_viewable(program.pid()); })) << program.err();
  EXPECT_GE(children_with_env(program.pid(), "NO_AT_BRIDGE", "1"), 1u)
      << "no web process runs without the accessibility bridge";
  program.stop();
  const std::string terminal = program.out() + program.err();
  EXPECT_TRUE(contains(terminal, "no session bus and none could be started")) << terminal;
  for (const char* warning : {"accessibility", "AT-SPI", "atk-bridge", "dbind"})
    EXPECT_FALSE(contains(terminal, warning)) << warning << " in:\n" << terminal;
}

// A bus announced on the display that has ended since (the announcement
// outlives it) is passed over like the runtime folder's dead socket: the
// program starts a bus of its own, and nothing complains of the dead one.
TEST(SessionBus, ADeadBusAnnouncedOnTheDisplayIsPassedOver) {
  test::PrivateDisplay display("1328x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  test::TempDir runtime, elsewhere;
  const fs::path dead = elsewhere.path() / "bus";
  leave_dead_socket(dead);
  X11Autolaunch announced("unix:path=" + dead.string() + ",guid=0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(announced.owned());

  Program program(KAVRO_DESKTOP_EXE, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  program.unset_env("DBUS_SESSION_BUS_ADDRESS");
  test::install_page(program.data_dir(), kRevealPage);
  program.start();
  ASSERT_TRUE(wait_for([&] { return main_window_viewable(program.pid()); })) << program.err();
  std::map<pid_t, std::string> daemons;
  for (const auto& [pid, name] : living_children(program.pid()))
    if (contains(name, "dbus-daemon")) daemons[pid] = name;
  EXPECT_EQ(daemons.size(), 1u) << described(living_children(program.pid()));
  program.stop();
  const std::string terminal = program.out() + program.err();
  for (const char* warning : kBusWarnings)
    EXPECT_FALSE(contains(terminal, warning)) << warning << " in:\n" << terminal;
}

// A second start while the first is still starting up, its single-instance
// socket listening already: here the first waits for its session bus, whose
// daemon comes up only when the test lets it. The second is answered at
// once and ends; the first's window comes forward once it exists.
TEST(Shell, ASecondStartWhileTheFirstIsStillStartingIsAnsweredAtOnce) {
  test::PrivateDisplay display("1328x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  test::TempDir gates;
  const fs::path waiting = gates.path() / "waiting", gate = gates.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  FakeDaemon daemon(": > '" + waiting.string() + "'\nread go < '" + gate.string() +
                    "'\nexec \"$DAEMON\" \"$@\"");
  test::TempDir runtime;
  Program program(KAVRO_DESKTOP_EXE,
                  {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"PATH", daemon.path()}});
  program.unset_env("DBUS_SESSION_BUS_ADDRESS");
  test::install_page(program.data_dir(), kRevealPage);
  program.start();
  ASSERT_TRUE(wait_for([&] { return fs::exists(waiting) || program.poll_exit(); }));
  ASSERT_FALSE(program.poll_exit().has_value()) << program.err();

  auto again = program.start_again();
  const bool first_still_starting = test::windows_of(program.pid()).empty();
  // The bus daemon goes on (its end of the gate may not be open yet).
  wait_for([&] {
    int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    return true;
  });
  ASSERT_TRUE(again.has_value()) << "the second start did not end";
  EXPECT_EQ(*again, 0) << program.again_out();
  EXPECT_TRUE(contains(program.again_out(), "already running")) << program.again_out();
  EXPECT_TRUE(first_still_starting) << "the first had a window before the second ended";
  EXPECT_TRUE(wait_for([&] { return main_window_viewable(program.pid()); })) << program.err();
  EXPECT_TRUE(wait_for([&] {
    return contains(program.log(), "started again: bringing the main window forward");
  })) << program.log();
  program.stop();
}

}  // namespace
}  // namespace kavro_desktop
