// The program as a whole: started as a child process with its own XDG
// folders under the test run's X server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "support.h"

namespace kavro_desktop {
namespace {

using test::contains;
using test::Program;
using test::ReportServer;
using test::wait_for;
namespace fs = std::filesystem;

const std::regex kLine(
    R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\] \[(info|warn|error)\] \[[a-z-]+\] \S.*$)");

// A hot-updated version whose page checks the scheme's answers, reports them
// to the loopback server, then reveals the window.
void install_test_version(const fs::path& data_dir, int port) {
  auto root = data_dir / "frontend";
  auto version = root / "versions" / "0.2.0";
  test::write_file(version / "assets" / "app-3c.js", "window.loaded = true;");
  test::write_file(version / "index.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:#2a6fdb}
h1{color:#fff;font:40px sans-serif;margin:0;padding:40px}</style></head>
<body><h1>hot version</h1><script>
(async () => {
  const out = { href: location.href };
  const probe = async (path) => {
    const r = await fetch(path);
    return { status: r.status, type: r.headers.get("content-type"), cache: r.headers.get("cache-control"),
             policy: r.headers.get("content-security-policy") !== null, body: (await r.text()).slice(0, 40) };
  };
  try {
    out.route = await probe("/tasks/42");
    out.missing = await probe("/assets/missing-77.js");
    out.script = await probe("/assets/app-3c.js");
    out.version = await window.__KAVRO__.invoke("app_version");
    out.unknown = await window.__KAVRO__.invoke("no_such_command").then(() => "resolved", (e) => "rejected:" + typeof e);
    const K = window.__KAVRO__;
    const settle = (p) => p.then((v) => v, (e) => "rejected: " + e);
    out.render = await settle(K.invoke("render_status"));
    out.bad_args = await settle(K.invoke("save_auth", {}));
    out.saved = await settle(K.invoke("save_auth", { auth: { token: "tk", a: 1 } }));
    out.auth = await settle(K.invoke("get_auth"));
    out.brand = await settle(K.invoke("brand_code"));
    out.invite = await settle(K.invoke("read_invite_code"));
  } catch (e) { out.error = String(e); }
  await fetch("http://127.0.0.1:PORT/report", { method: "POST", body: JSON.stringify(out) });
  requestAnimationFrame(() => window.__KAVRO__.invoke("show_main_window"));
})();
</script></body></html>)");
  std::string page = test::read_file(version / "index.html");
  page.replace(page.find("PORT"), 4, std::to_string(port));
  test::write_file(version / "index.html", page);
  test::write_file(root / "current.json",
                   R"({"relative_path":"versions/0.2.0","version":"0.2.0"})");
}

void expect_log_well_formed(const std::string& log) {
  auto lines = test::lines_of(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(contains(lines[0], "[info] [desktop] log file ")) << lines[0];
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  // The start line is written before the file opens: console only.
  EXPECT_FALSE(contains(log, "logger initialized"));
}

// Shows the window and answers the path of its screenshot.
fs::path expect_window_shown(const Program& program) {
  std::vector<std::string> shown;
  EXPECT_TRUE(wait_for([&] {
    shown.clear();
    for (const auto& id : test::windows_of(program.pid()))
      if (test::window_viewable(id)) shown.push_back(id);
    return !shown.empty();
  })) << "no window of the program is shown";
  if (shown.empty()) return {};
  auto png = program.home() / "window.png";
  int colours = 0;
  // The first frame may still be coming: take shots until one has content.
  wait_for([&] { return (colours = test::screenshot_colours(shown[0], png)) > 1; },
           std::chrono::seconds(30));
  EXPECT_GT(colours, 2) << "the window screenshot is blank: " << png;
  return png;
}

TEST(Shell, HotUpdatedVersionIsServedAndRevealsTheWindow) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  ReportServer server;
  Program program(KAVRO_DESKTOP_EXE);
  install_test_version(program.data_dir(), server.port());
  program.start();
  ASSERT_TRUE(wait_for([&] { return contains(program.log(), "reveal main window"); }))
      << program.out() << program.err();
  std::string report = server.report();
  ASSERT_FALSE(report.empty());
  EXPECT_TRUE(contains(report, R"("href":"kavro-frontend://localhost/")")) << report;
  // A client-side route answers the page with the policy.
  EXPECT_TRUE(contains(
      report,
      R"("route":{"status":200,"type":"text/html; charset=utf-8","cache":"no-cache","policy":true,"body":"<!doctype html>)"))
      << report;
  // A missing asset of an active version is the 404 text.
  EXPECT_TRUE(contains(
      report,
      R"("missing":{"status":404,"type":"text/plain; charset=utf-8","cache":null,"policy":false,"body":"frontend asset not found"})"))
      << report;
  EXPECT_TRUE(contains(
      report,
      R"("script":{"status":200,"type":"text/javascript; charset=utf-8","cache":"public, max-age=31536000, immutable","policy":false)"))
      << report;
  EXPECT_TRUE(contains(report, R"("version":"0.2.0")")) << report;
  EXPECT_TRUE(contains(report, R"("unknown":"rejected:string")")) << report;
  // The real dispatcher behind the bridge.
  // The render node answers its idle state before any job, keys in their
  // order.
  EXPECT_TRUE(contains(
      report,
      R"("render":{"active":false,"job_id":null,"film_id":null,"title":"","progress":0,"stage":""})"))
      << report;
  EXPECT_TRUE(contains(
      report,
      R"("bad_args":"rejected: invalid argument `auth` for command `save_auth`: command save_auth missing required key auth")"))
      << report;
  EXPECT_TRUE(
      contains(report, R"("saved":null,"auth":{"a":1,"token":"tk"},"brand":"wendrop","invite":"")"))
      << report;
  EXPECT_TRUE(contains(test::read_file(program.data_dir() / "config.json"), R"("token": "tk")"));

  std::string log = program.log();
  expect_log_well_formed(log);
  EXPECT_TRUE(contains(log, "[info] [frontend] frontend 0.2.0")) << log;
  EXPECT_TRUE(contains(program.out(), "[info] [desktop] logger initialized")) << program.out();
  auto png = expect_window_shown(program);
  // The page's own colour fills the middle of the window. Windows of other
  // tests on the same X server may cover it for a while: take shots until
  // the page shows.
  std::string pixel;
  wait_for([&] {
    for (const auto& id : test::windows_of(program.pid()))
      if (test::window_viewable(id) && test::screenshot_colours(id, png) > 0)
        pixel = test::pixel_at(png, 600, 400);
    return pixel == "srgb(42,111,219)";
  });
  EXPECT_EQ(pixel, "srgb(42,111,219)") << png;
}

TEST(Shell, BuiltInFrontEndLoadsAndRevealsTheWindow) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  Program program(KAVRO_DESKTOP_EXE);
  program.start();
  ASSERT_TRUE(wait_for([&] { return contains(program.log(), "reveal main window"); }))
      << program.out() << program.err();
  std::string log = program.log();
  expect_log_well_formed(log);
  EXPECT_TRUE(contains(log, "[info] [frontend] frontend 0.1.70")) << log;
  expect_window_shown(program);
  EXPECT_FALSE(program.poll_exit().has_value());
}

TEST(Shell, WindowStateIsRestoredAndSavedAgainAtTheEnd) {
  Program program(KAVRO_DESKTOP_EXE);
  auto version = program.data_dir() / "frontend" / "versions" / "0.2.0";
  test::write_file(version / "index.html", R"(<!doctype html><html><body><script>
requestAnimationFrame(async () => {
  await window.__KAVRO__.invoke("show_main_window");
  setTimeout(() => window.__KAVRO__.window.close(), 1500);
});
</script></body></html>)");
  test::write_file(program.data_dir() / "frontend" / "current.json",
                   R"({"relative_path":"versions/0.2.0","version":"0.2.0"})");
  auto state = program.home() / "config" / "app.kavro.desktop" / ".window-state.json";
  test::write_file(state,
                   R"({"main":{"x":40,"y":30,"width":1500,"height":820,"maximized":false}})");
  program.start();
  auto status = program.wait_exit(std::chrono::seconds(90));
  ASSERT_TRUE(status.has_value()) << program.out() << program.err();
  EXPECT_EQ(*status, 0) << program.err();
  EXPECT_TRUE(contains(program.log(), "reveal main window"));
  std::string saved = test::read_file(state);
  EXPECT_TRUE(contains(saved, R"("height":820)")) << saved;
  EXPECT_TRUE(contains(saved, R"("width":1500)")) << saved;
  EXPECT_TRUE(contains(saved, R"("maximized":false)")) << saved;
}

TEST(Shell, TerminationSignalEndsTheProgramCleanly) {
  Program program(KAVRO_DESKTOP_EXE);
  program.start();
  ASSERT_TRUE(wait_for([&] { return contains(program.log(), "reveal main window"); }))
      << program.out() << program.err();
  // The window has its size on the screen before the signal comes.
  ASSERT_TRUE(test::wait_window_shown(program.pid()));
  ::kill(program.pid(), SIGTERM);
  auto status = program.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The window state was saved on the way out.
  std::string saved =
      test::read_file(program.home() / "config" / "app.kavro.desktop" / ".window-state.json");
  EXPECT_TRUE(contains(saved, R"("width":1328)")) << saved;
}

TEST(Shell, ConfigurationFailureExitsWith101BeforeAnyLogLine) {
  Program program(KAVRO_DESKTOP_TEST_EXE, {{"KAVRO_TEST_FAIL_CONFIG", "1"}});
  program.start();
  auto status = program.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  EXPECT_TRUE(contains(program.err(), "configuration failed during creation")) << program.err();
  EXPECT_EQ(program.out(), "");
  EXPECT_FALSE(fs::exists(program.log_file()));
}

TEST(Shell, ShippedProgramIgnoresTheTestHook) {
  Program program(KAVRO_DESKTOP_EXE, {{"KAVRO_TEST_FAIL_CONFIG", "1"}});
  program.start();
  ASSERT_TRUE(wait_for(
      [&] { return contains(program.log(), "log file ") || program.poll_exit().has_value(); }));
  EXPECT_FALSE(program.poll_exit().has_value()) << program.err();
}


// The fake service (tests/fake-service) on the fixed port that the built-in
// front end talks to, run with node as a child process for one test. Test
// runs of other checkouts on the same machine take turns on that port through
// one lock file (tests/journeys/run takes the same lock).
class FakeServiceOnDefaultPort {
 public:
  FakeServiceOnDefaultPort() {
    const char* tmp = std::getenv("TMPDIR");
    std::string lock = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavro-port-18000.lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    std::string script = std::string(KAVRO_SOURCE_DIR) + "/tests/fake-service/server.mjs";
    std::vector<std::string> args{"node", script, "--port", "18000", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~FakeServiceOnDefaultPort() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  bool started() const { return pid_ > 0; }
  // The paths of the requests the service has seen, oldest first.
  std::vector<std::string> seen() const {
    httplib::Client client("127.0.0.1", 18000);
    auto res = client.Get("/__fake/requests");
    std::vector<std::string> out;
    if (!res || res->status != 200) return out;
    static const std::regex kPath(R"re("path":"([^"]*)")re");
    for (std::sregex_iterator it(res->body.begin(), res->body.end(), kPath), end; it != end; ++it)
      out.push_back((*it)[1].str());
    return out;
  }
  bool answering() const {
    httplib::Client client("127.0.0.1", 18000);
    auto res = client.Get("/__fake/requests");
    return res && res->status == 200;
  }

 private:
  int lock_fd_ = -1;
  pid_t pid_ = -1;
};

// The program built with the front end, against the fake service: it shows
// the sign-in page, which asked the service for its captcha and outside
// sign-in settings. The screenshot stays in the build tree as a test artifact.
TEST(ShellWithFakeService, ShowsTheSignInPageWithTheServiceSettings) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  FakeServiceOnDefaultPort service;
  ASSERT_TRUE(service.started()) << "node could not be started";
  ASSERT_TRUE(wait_for([&] { return service.answering(); })) << "the fake service did not answer on 18000";

  Program program(KAVRO_DESKTOP_EXE);
  program.start();
  ASSERT_TRUE(wait_for([&] { return contains(program.log(), "reveal main window"); }))
      << program.out() << program.err();
  auto wanted = [&] {
    auto paths = service.seen();
    auto has = [&](const char* p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
    return has("/api/auth/captcha-config") && has("/api/auth/oauth-config");
  };
  EXPECT_TRUE(wait_for(wanted)) << "requests seen: " << testing::PrintToString(service.seen());
  auto png = expect_window_shown(program);
  ASSERT_FALSE(png.empty());
  // The sign-in page's light background fills the window's left edge below the title bar.
  std::string pixel;
  wait_for([&] {
    for (const auto& id : test::windows_of(program.pid()))
      if (test::window_viewable(id) && test::screenshot_colours(id, png) > 2) pixel = test::pixel_at(png, 10, 300);
    return pixel == "srgb(244,245,248)";
  });
  EXPECT_EQ(pixel, "srgb(244,245,248)") << png;
  auto artifacts = fs::path(KAVRO_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  fs::copy_file(png, artifacts / "sign-in-page.png", fs::copy_options::overwrite_existing);
  EXPECT_FALSE(program.poll_exit().has_value());
}

}  // namespace
}  // namespace kavro_desktop
