// The program on a bare desktop: an X screen of 1328×768 with no window
// manager, no tray and no session bus. Closing the window never hides it
// where it cannot come back from; once an X system tray runs, it may hide
// there, and a second start of the program brings it back; and after quitting
// nothing the program started is left running.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <deque>
#include <set>

#include "support.h"

// Last: Xlib's macros (None, Status, …) would clash with names above.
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

// The processes whose parent is this test process and that still run
// (zombies left out), by pid with their command name.
std::map<pid_t, std::string> living_children() {
  std::map<pid_t, std::string> out;
  const pid_t self = ::getpid();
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

bool main_window_viewable(pid_t pid) {
  for (const auto& id : test::windows_of(pid))
    if (test::window_viewable(id)) return true;
  return false;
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
  // Runs one command in the page and gives its report.
  auto page = [&](const std::string& command) {
    auto count = server.reports().size();
    {
      std::lock_guard lock(mutex);
      queue.push_back(command);
    }
    std::string answer;
    wait_for([&] {
      auto reports = server.reports();
      for (auto i = count; i < reports.size(); ++i)
        if (contains(reports[i], R"({"what":")" + command + "\"")) answer = reports[i];
      return !answer.empty();
    });
    return answer;
  };

  Program program(KAVRO_DESKTOP_EXE);
  program.unset_env("DBUS_SESSION_BUS_ADDRESS");
  program.unset_env("NO_AT_BRIDGE");
  test::install_page(program.data_dir(), test::with_port(kPage, server.port()));
  program.start();
  ASSERT_TRUE(wait_for([&] { return main_window_viewable(program.pid()); }))
      << program.out() << program.err();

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

  page("quit");
  auto status = program.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << program.log();
  EXPECT_EQ(*status, 0) << program.err();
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

}  // namespace
}  // namespace kavro_desktop
