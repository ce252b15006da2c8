// The quit protocol in the program itself: a termination signal while a
// (test-only) render job runs, the tray indicator seen by a status-notifier
// watcher that this test owns on the private session bus, and its menu.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include "support.h"

namespace kavro_desktop {
namespace {

using test::contains;
using test::Program;
using test::ReportServer;
using test::wait_for;
namespace fs = std::filesystem;

// A page that reports the prompts it hears and the answers of the close
// commands; with `answer` it acknowledges the render prompt and answers
// "quit", as the real front end does when the user chooses so.
std::string quit_page(int port, bool answer) {
  // PORT and ANSWER_FLAG are filled in below. K.listen is called for both events before the
  // commands run. settle turns a rejected command into a "rejected: ..." string, so a failure is
  // reported like an answer. The "commands" report is awaited before show_main_window is invoked,
  // so the server has it before the page asks for its window.
  std::string page = R"(<!doctype html><html><body style="margin:0;background:#2a6fdb"><script>
const K = window.__KAVRO__;
const report = (what, data) =>
  fetch("http://127.0.0.1:PORT/report", { method: "POST", body: JSON.stringify({ what, data }) });
const ANSWER = ANSWER_FLAG;
K.listen("app://render-quit-requested", async (e) => {
  if (ANSWER) await K.invoke("ack_quit_prompt");
  await report("render-prompt", e.payload);
  if (ANSWER) await K.invoke("render_quit_choice", { choice: "quit" });
});
K.listen("app://quit-requested", (e) => report("close-prompt", e.payload));
(async () => {
  const settle = (p) => p.then((v) => v, (e) => "rejected: " + e);
  const out = {};
  out.behavior = await settle(K.invoke("window_close_behavior"));
  out.bad = await settle(K.invoke("set_window_close_behavior", { behavior: "never" }));
  out.set = await settle(K.invoke("set_window_close_behavior", { behavior: "tray" }));
  out.after = await settle(K.invoke("window_close_behavior"));
  out.choice = await settle(K.invoke("render_quit_choice", { choice: "soon" }));
  await report("commands", out);
  requestAnimationFrame(() => K.invoke("show_main_window"));
})();
</script></body></html>)";
  // Each replace swaps the first match for its value, and the count is the placeholder's length:
  // with port 8123, ":PORT/report" becomes ":8123/report". The placeholders have to stay in the
  // page, as replace throws when find returns npos.
  page.replace(page.find("PORT"), 4, std::to_string(port));
  page.replace(page.find("ANSWER_FLAG"), 11, answer ? "true" : "false");
  return page;
}

// Ends each report with a newline, so that one search covers them without running two together; no
// reports give an empty string.
std::string joined(const std::vector<std::string>& reports) {
  std::string out;
  for (const auto& r : reports) out += r + "\n";
  return out;
}

// Lines of a log that carry one of the parts, in log order.
std::vector<std::string> quit_lines(const std::string& log) {
  // The first 27 characters of a line are cut so that it starts at its level, as in "[info] [quit]
  // ...", and can be compared with fixed text. The number must follow the width of the log's
  // prefix, and substr throws if a matching line is shorter.
  std::vector<std::string> out;
  for (const auto& line : test::lines_of(log))
    if (contains(line, "[quit]") || contains(line, "[render]")) out.push_back(line.substr(27));
  return out;
}

// Runs the program once per case with a fake render going, sends SIGTERM and follows the exit
// through the page's reports, the log and the files left in the config directory. In both cases
// the program must end with status 0, whether or not the page answers.
TEST(Quit, TerminationSignalWhileRenderingAsksFirstAndStillSavesTheWindowState) {
  struct Case {
    const char* name;
    bool answer;
    // Compared whole and in order, so an additional quit or render line fails the case as well.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the page answers quit",
       true,
       {"[info] [quit] exit requested while rendering; asking",
        "[warn] [render] render cancelled locally: 退出"}},
      {"the page never acknowledges",
       false,
       {"[info] [quit] exit requested while rendering; asking",
        "[warn] [quit] frontend did not acknowledge the render prompt; quitting",
        "[warn] [render] render cancelled locally: 退出"}},
  };
  for (const auto& c : cases) {
    // The server comes first because the page needs its port, and the page is installed before the
    // program starts.
    ReportServer server;
    Program program(KAVRO_DESKTOP_TEST_EXE, {{"KAVRO_TEST_FAKE_RENDER", "春日"}});
    // Without a session bus no tray host can show the icon, whatever else
    // runs on the test's bus.
    program.unset_env("DBUS_SESSION_BUS_ADDRESS");
    test::install_page(program.data_dir(), quit_page(server.port(), c.answer));
    program.start();
    ASSERT_TRUE(wait_for([&] { return contains(program.log(), "reveal main window"); }))
        << c.name << program.out() << program.err();
    std::string reports = joined(server.reports());
    // One string covers the round trip: the setting starts as "ask", the unknown "never" is
    // rejected, "tray" is accepted with null and then read back. The field "tray" is separate from
    // the setting and stays false here, where no session bus is given.
    EXPECT_TRUE(contains(
        reports,
        R"({"what":"commands","data":{"behavior":{"behavior":"ask","tray":false},"bad":"rejected: invalid argument `behavior` for command `set_window_close_behavior`: unknown variant `never`, expected one of `ask`, `tray`, `quit`","set":null,"after":{"behavior":"tray","tray":false},"choice":"rejected: invalid argument `choice` for command `render_quit_choice`: unknown variant `soon`, expected one of `tray`, `after_render`, `quit`"}})"))
        << c.name << ": " << reports;
    // The accepted choice must also be on disk, not just in the running program.
    EXPECT_EQ(
        test::read_file(program.home() / "config" / "app.kavro.desktop" / "window-close.json"),
        R"({"behavior":"tray"})");

    ASSERT_TRUE(test::wait_window_shown(program.pid())) << c.name;
    ::kill(program.pid(), SIGTERM);
    // The signal does not end the program at once: the page is asked.
    ASSERT_TRUE(wait_for([&] { return contains(joined(server.reports()), "render-prompt"); }))
        << c.name << program.log();
    // The title is the value given in KAVRO_TEST_FAKE_RENDER, and 43 is the fake render's
    // progress, which the tray test expects in the indicator's title too.
    EXPECT_TRUE(
        contains(joined(server.reports()),
                 R"({"what":"render-prompt","data":{"progress":43,"title":"春日","tray":false}})"))
        << c.name;
    auto status = program.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << c.name << program.log();
    EXPECT_EQ(*status, 0) << c.name << program.err();
    EXPECT_EQ(quit_lines(program.log()), c.lines) << c.name << "\n" << program.log();
    std::string saved =
        test::read_file(program.home() / "config" / "app.kavro.desktop" / ".window-state.json");
    EXPECT_TRUE(contains(saved, R"("width":1328)")) << c.name << ": " << saved;
  }
}

// ---- a status-notifier watcher on the private session bus --------------------

constexpr const char* kWatcherXml = R"(<node>
<interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// Stands in for the desktop's tray host. serve() runs on a thread of its own, takes the watcher
// name and stores each registration in items_; the test thread then finds its program's item
// through item_of() and talks to it over connection(). The constructor returns once the name is
// won or lost, so tests check owned() first.
class Watcher {
 public:
  // On the session bus, or on the bus at `address`.
  explicit Watcher(std::string address = {}) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
    wait_for([this] { return owned_.load() || failed_.load(); }, std::chrono::seconds(30));
  }
  ~Watcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // Null when the bus could not be reached; owned() is true only when there is a connection.
  GDBusConnection* connection() const { return connection_; }
  // Every registered item with the process behind it, for failure messages.
  std::string describe() {
    // The list is copied under the lock and the lock released before pid_of() asks the bus, so a
    // slow answer does not hold up on_call(), which needs the same mutex.
    std::vector<std::pair<std::string, std::string>> items;
    {
      std::lock_guard lock(mutex_);
      items = items_;
    }
    std::string out;
    for (const auto& item : items) out += item.first + " " + item.second + " pid " +
                                          std::to_string(pid_of(item.first)) + "; ";
    return out.empty() ? "none" : out;
  }
  // The item registered by a process: its bus name and object path. Other
  // programs of the test run may register theirs on the same bus.
  std::optional<std::pair<std::string, std::string>> item_of(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> items;
    {
      std::lock_guard lock(mutex_);
      items = items_;
    }
    // The earliest registration wins if a process has several. An item whose owner has left the
    // bus gives -1 and matches no real process.
    for (const auto& item : items)
      if (pid_of(item.first) == pid) return item;
    return std::nullopt;
  }

 private:
  // The process owning a bus name; -1 when the bus does not know it.
  pid_t pid_of(const std::string& name) {
    // A synchronous call needs no main loop on the calling thread, so this works from the test's
    // thread while serve() runs its own loop.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return -1;
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    return static_cast<pid_t>(owner);
  }

  // Runs on the watcher's thread; `data` is the Watcher passed when the object was registered. A
  // host registration is answered without being recorded.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* path = nullptr;
      g_variant_get(params, "(&s)", &path);
      std::lock_guard lock(self->mutex_);
      std::string p = path;
      // Items register either with an object path or with a bus name. "/org/x" sent by ":1.5" is
      // stored as (":1.5", "/org/x"), while "org.x.Item" is stored as ("org.x.Item",
      // "/StatusNotifierItem"), the customary path.
      self->items_.push_back(p.starts_with("/")
                                 ? std::make_pair(std::string(sender), p)
                                 : std::make_pair(p, std::string("/StatusNotifierItem")));
    }
    // Both methods return nothing, but the reply still has to be sent, or the caller would wait
    // until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer) {
    std::string n = name;
    // Claims that a host is present, so a program asking the watcher finds a tray to register
    // with.
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void serve() {
    // GDBus delivers an object's method calls to the context that was the thread default at
    // registration. Pushing this one first makes them arrive on this thread, in the loop run
    // below.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // The session connection is shared within the process, and GLib ends the process if that bus
    // closes. A connection opened by address does neither, which lets a test shut down a daemon of
    // its own. Its two flags make it log in as a client and greet the bus, without which it would
    // have no name there.
    connection_ =
        address_.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
            : g_dbus_connection_new_for_address_sync(
                  address_.c_str(),
                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    if (connection_ && info) {
      // The object is in place before the name is requested, so a program that reacts to the name
      // at once finds it. Calls arriving before the loop runs wait in the context.
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Flag 4 is D-Bus's "do not queue": if another watcher has the name, the request fails at
      // once instead of waiting in line.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      // 1 is the reply for the primary owner. Without a connection or a reply the result never
      // gets there, and failed_ releases the waiting constructor instead.
      if (result == 1) owned_ = true;
    }
    if (!owned_) failed_ = true;
    loop_ = g_main_loop_new(context, FALSE);
    if (owned_) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  // serve() sets one of these two, and the constructor waits for either. connection_ is written
  // before them, so the test thread can read it afterwards.
  std::atomic<bool> owned_{false};
  std::atomic<bool> failed_{false};
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards items_, which the watcher's thread fills while the test's thread reads it.
  std::mutex mutex_;
  // Bus name and object path of each item, in order of registration.
  std::vector<std::pair<std::string, std::string>> items_;
};

// Returns null on an error or after 10 seconds; otherwise the caller owns the reply and must unref
// it. A freshly built `params` is consumed by the call.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* params) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, params,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

// A property of the item as a string (object paths too); empty on failure.
std::string item_property(GDBusConnection* bus, const std::pair<std::string, std::string>& item,
                          const char* property) {
  GVariant* reply = call(bus, item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // g_variant_get_string accepts only string-like values, so the type is checked first and another
  // type gives an empty string. The text belongs to `value`, hence the copy before the unref.
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(value, nullptr)
                        : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// The labels of the menu's top-level entries with their ids.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const std::string& name,
                                                    const std::string& path) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* none[] = {nullptr};
  // Asks for the tree below the root entry 0, with -1 for unlimited depth and an empty name list
  // for every property.
  GVariant* reply = call(bus, name, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none));
  if (!reply) return out;
  // The reply is a revision followed by the layout, and the layout is (id, properties, children);
  // so child 1 is taken here and child 2 of that next.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child entry is wrapped in a variant of its own and has to be unwrapped before its id
    // and properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // Both stay null when the property is absent, and otherwise point into `props`, so the entry
    // is stored before `props` is released. A separator has no label and comes out as
    // "(separator)"; an entry with neither is empty.
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    out.emplace_back(id, label ? label : (type ? std::string("(") + type + ")" : ""));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// Plays the desktop's part over D-Bus: it waits for the program's item, reads its title, icon and
// menu, then clicks the last entry and checks that the program asks the page before it ends.
TEST(Quit, TrayIndicatorRegistersShowsTheRenderAndQuitsFromItsMenu) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a session bus (dbus-run-session)";
  Watcher watcher;
  ASSERT_TRUE(watcher.owned()) << "another watcher owns the name";
  ReportServer server;
  Program program(KAVRO_DESKTOP_TEST_EXE, {{"KAVRO_TEST_FAKE_RENDER", "春日"}});
  test::install_page(program.data_dir(), quit_page(server.port(), false));
  program.start();
  std::optional<std::pair<std::string, std::string>> registered;
  // The poll keeps the item it finds, matched by process id because other programs may register on
  // the same bus.
  ASSERT_TRUE(wait_for([&] { return (registered = watcher.item_of(program.pid())).has_value(); }))
      << "registered items: " << watcher.describe() << "\n"
      << program.log() << program.err();
  auto item = *registered;
  GDBusConnection* bus = watcher.connection();
  EXPECT_EQ(item_property(bus, item, "Category"), "ApplicationStatus");
  EXPECT_EQ(item_property(bus, item, "Status"), "Active");

  // The render's tooltip is the indicator's title; the label stays empty.
  std::string title;
  // Polled, as the indicator may register before the render's progress reaches its title; the last
  // title read is kept for the failure message.
  EXPECT_TRUE(wait_for([&] {
    title = item_property(bus, item, "Title");
    return title == "Kavro · 成片《春日》合成中 43%";
  })) << title;

  // The icon: the application's own, 512 x 512, a white stroke on colour.
  fs::path icon = fs::path(item_property(bus, item, "IconThemePath")) /
                  (item_property(bus, item, "IconName") + ".png");
  ASSERT_TRUE(fs::exists(icon)) << icon;
  EXPECT_EQ(test::image_size(icon), "512x512");
  // One point on the white stroke and one in the transparent corner tell the application's icon
  // from a blank or filled square.
  EXPECT_EQ(test::pixel_at(icon, 180, 256), "srgba(255,255,255,1)");
  EXPECT_EQ(test::pixel_at(icon, 4, 4), "srgba(0,0,0,0)");

  auto items = menu_items(bus, item.first, item_property(bus, item, "Menu"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].second, "显示主窗口");
  EXPECT_EQ(items[1].second, "(separator)");
  EXPECT_EQ(items[2].second, "退出");

  // The click waits for the window, so that the page is there to report the prompt.
  ASSERT_TRUE(wait_for([&] { return contains(program.log(), "reveal main window"); }));
  // "退出" while rendering asks the page; unanswered, it quits after 3 s.
  GVariant* done =
      call(bus, item.first, item_property(bus, item, "Menu"), "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", items[2].first, "clicked", g_variant_new_int32(0), 0u));
  // A missing reply is no failure here, since the program may already be quitting; its exit and
  // log decide below.
  if (done) g_variant_unref(done);
  auto status = program.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << program.log();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(contains(joined(server.reports()), R"("what":"render-prompt")"));
  // Unlike the signal, the menu entry logs no "exit requested while rendering" line, so the list
  // starts with the missing acknowledgement.
  EXPECT_EQ(quit_lines(program.log()),
            (std::vector<std::string>{
                "[warn] [quit] frontend did not acknowledge the render prompt; quitting",
                "[warn] [render] render cancelled locally: 退出"}))
      << program.log();
}

// A session bus daemon of the test's own at `address`, from its start until
// the end of the test.
class BusDaemon {
 public:
  // With --nofork the spawned process stays the daemon itself, so pid_ is the one to signal and
  // reap. started() says only that it was spawned, not that it listens yet.
  explicit BusDaemon(const std::string& address) {
    std::string listen = "--address=" + address;
    std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--nosyslog", listen};
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must stay unchanged until the spawn; the list
    // ends with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~BusDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  // -1 means no daemon, and the destructor then has nothing to stop or reap.
  pid_t pid_ = -1;
};

// The program starts while its session bus does not answer yet (its daemon
// comes up later, as on a machine busy starting a desktop): once the bus
// answers, the indicator registers with the watcher there and shows its menu.
TEST(Quit, TrayIndicatorRegistersOnceTheSessionBusAnswers) {
  // Destruction runs in reverse order: the watcher goes before its daemon, and the directory
  // holding the socket goes last.
  test::TempDir bus_dir;
  const std::string address = "unix:path=" + (bus_dir.path() / "bus").string();
  ReportServer server;
  // No fake render is set here, so the title below is the plain "Kavro" and no render progress
  // shows.
  Program program(KAVRO_DESKTOP_TEST_EXE, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  test::install_page(program.data_dir(), quit_page(server.port(), false));
  program.start();
  ASSERT_TRUE(wait_for([&] { return contains(program.log(), "reveal main window"); }))
      << program.out() << program.err();

  BusDaemon daemon(address);
  ASSERT_TRUE(daemon.started()) << "dbus-daemon could not be started";
  // The socket file appears once the daemon has bound its address. The Watcher tries to connect
  // only once, so it must not be made earlier.
  ASSERT_TRUE(wait_for([&] { return fs::exists(bus_dir.path() / "bus"); }));
  Watcher watcher(address);
  ASSERT_TRUE(watcher.owned()) << "no watcher on the test's bus";
  std::optional<std::pair<std::string, std::string>> registered;
  ASSERT_TRUE(wait_for([&] { return (registered = watcher.item_of(program.pid())).has_value(); }))
      << "registered items: " << watcher.describe() << "\n"
      << program.log() << program.err();
  auto item = *registered;
  EXPECT_EQ(item_property(watcher.connection(), item, "Title"), "Kavro");
  auto items = menu_items(watcher.connection(), item.first,
                          item_property(watcher.connection(), item, "Menu"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].second, "显示主窗口");
  EXPECT_EQ(items[2].second, "退出");
  program.stop();
}

}  // namespace
}  // namespace kavro_desktop
