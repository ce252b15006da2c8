// Helpers of the desktop tests: temporary folders, child processes of the
// program and window screenshots.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"
#include "../../src/render/tests/render_test_util.h"
#include "kavro_test/sample_pack.h"

extern char** environ;

namespace kavro_desktop::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kavro-desktop-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a task on the shared runtime and waits for its result.
template <class T>
T run(asio::awaitable<T> task) {
  return kavro_base::runtime::block_on(std::move(task));
}

// The failure text of a result, "(succeeded)" when there is none.
template <class T>
std::string error_of(const kavro_base::Result<T>& r) {
  return r.ok() ? std::string("(succeeded)") : r.error().chain();
}

// A home of the test's own, the same for the whole process (GIO keeps the
// folders it saw first): HOME and the XDG folders point into it, and the
// application id is set so that the program's folders resolve.
inline const fs::path& process_home() {
  static TempDir dir;
  static bool set = [] {
    auto h = dir.path();
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
    platform::set_app_id("app.kavro.desktop");
    return true;
  }();
  (void)set;
  return dir.path();
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits until `ready` holds, polling; false when the limit passed first. The
// limit only ends a hung test, it is not a speed check.
inline bool wait_for(const std::function<bool()>& ready,
                     std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

// The program run as a child with its own XDG folders; its standard output
// and error go to files in its home.
class Program {
 public:
  explicit Program(const std::string& exe, std::map<std::string, std::string> extra_env = {}) {
    home_ = std::make_unique<TempDir>();
    auto& h = home_->path();
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = h.string();
    env["XDG_CONFIG_HOME"] = (h / "config").string();
    env["XDG_DATA_HOME"] = (h / "data").string();
    env["XDG_CACHE_HOME"] = (h / "cache").string();
    env["NO_AT_BRIDGE"] = "1";
    for (auto& [k, v] : extra_env) env[k] = v;
    env_ = std::move(env);
    exe_ = exe;
  }

  ~Program() { stop(); }

  const fs::path& home() const { return home_->path(); }
  // Leaves a variable out of the program's environment (before `start`).
  void unset_env(const std::string& key) { env_.erase(key); }
  // Starts the program once more with the same home and environment, its
  // output into "again.txt" there; waits for it to end and gives its exit
  // status (nothing when it is still running after `limit`; it is killed).
  std::optional<int> start_again(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string out = (home() / "again.txt").string();
    pid_t pid = spawn(out, out);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string again_out() const { return read_file(home() / "again.txt"); }
  fs::path data_dir() const { return home() / "data" / "app.kavro.desktop"; }
  fs::path log_file() const { return data_dir() / "logs" / "kavro-desktop.log"; }
  std::string out() const { return read_file(home() / "stdout.txt"); }
  std::string err() const { return read_file(home() / "stderr.txt"); }
  std::string log() const { return read_file(log_file()); }
  pid_t pid() const { return pid_; }

  // Starts the program (again, after it ended: its last exit status is
  // forgotten).
  void start() {
    status_.reset();
    pid_ = spawn((home() / "stdout.txt").string(), (home() / "stderr.txt").string());
  }

  // Starts the program with this environment, its standard output and error
  // into the given files (one file when both name it); -1 when it could not.
  pid_t spawn(const std::string& out, const std::string& err) {
    std::vector<std::string> kv;
    for (auto& [k, v] : env_) kv.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : kv) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err == out)
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{exe_.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // The exit status once the program ended by itself; nothing while it runs.
  std::optional<int> poll_exit() {
    if (pid_ <= 0) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    wait_for([&] { return poll_exit().has_value(); }, limit);
    return poll_exit();
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  std::unique_ptr<TempDir> home_;
  std::map<std::string, std::string> env_;
  std::string exe_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Output of a shell command line.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A path quoted for a shell command line (the tests' paths hold no quote).
inline std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The ffmpeg the tests run and give the program: the renderer tests' own
// (KAVRO_TEST_FFMPEG in the runs against the other versions of ffmpeg, else
// the build's), which fails a test that is not named in
// desktop/tests/ffmpeg_tests.txt.
inline std::string ffmpeg() {
  return kavro_render::test::ffmpeg_path();
}

// Makes test media: ffmpeg run quietly with these arguments.
inline void make_media(const std::string& args) {
  const std::string cmd = kavro_render::test::quote(ffmpeg()) + " -hide_banner -loglevel error -nostdin -y " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The same writing `path`, which it returns.
inline fs::path make_media(const fs::path& path, const std::string& source) {
  make_media(source + " " + quoted(path));
  return path;
}

// ffprobe's values of `entries` for one stream of a file, one a line.
inline std::string probe_values(const fs::path& file, const char* entries,
                                const char* stream = "v:0") {
  return command_output("ffprobe -v error -select_streams " + std::string(stream) +
                        " -show_entries " + entries + " -of default=nokey=1:noprint_wrappers=1 " +
                        quoted(file));
}

// An X server of the test's own for the rest of its life: DISPLAY points at
// it, so the program started afterwards and the screenshot helpers below use
// it. Windows of tests running beside this one then never cover the windows
// whose pixels it compares. `screen` is its screen's WIDTHxHEIGHTxDEPTH.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(std::string screen = "1920x1080x24") {
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd,    "-screen", "0",
                                  screen, "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~PrivateDisplay() {
    if (previous_.empty())
      ::unsetenv("DISPLAY");
    else
      ::setenv("DISPLAY", previous_.c_str(), 1);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N" once the server runs; empty when it could not start.
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string previous_;
};

// The X window ids of the top-level windows that a process shows.
inline std::vector<std::string> windows_of(pid_t pid) {
  std::vector<std::string> ids;
  for (const auto& line : lines_of(command_output("xwininfo -root -children 2>/dev/null"))) {
    auto start = line.find("0x");
    if (start == std::string::npos) continue;
    std::string id = line.substr(start, line.find(' ', start) - start);
    auto prop = command_output("xprop -id " + id + " _NET_WM_PID 2>/dev/null");
    if (prop.find("= " + std::to_string(pid)) != std::string::npos) ids.push_back(id);
  }
  return ids;
}

inline bool window_viewable(const std::string& id) {
  return command_output("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") !=
         std::string::npos;
}

// Waits until a window of the process is shown on the screen.
inline bool wait_window_shown(pid_t pid) {
  return wait_for([pid] {
    for (const auto& id : windows_of(pid))
      if (window_viewable(id)) return true;
    return false;
  });
}

// Takes a screenshot of a window into a PNG file; answers the number of
// distinct colours in it (0 when it failed).
inline int screenshot_colours(const std::string& id, const fs::path& png) {
  command_output("import -window " + id + " " + png.string() + " 2>/dev/null");
  if (!fs::exists(png)) return 0;
  return std::atoi(command_output("identify -format %k " + png.string() + " 2>/dev/null").c_str());
}

// The colour of one pixel of a PNG file, as ImageMagick writes it
// ("srgb(42,111,219)").
inline std::string pixel_at(const fs::path& png, int x, int y) {
  return command_output("convert " + png.string() + " -format '%[pixel:p{" + std::to_string(x) +
                        "," + std::to_string(y) + "}]' info: 2>/dev/null");
}

// The size of a PNG file ("1338x778").
inline std::string image_size(const fs::path& png) {
  return command_output("identify -format %wx%h " + png.string() + " 2>/dev/null");
}

// A loopback server that receives the report of a test page.
class ReportServer {
 public:
  // `routes` adds further handlers before the server starts.
  explicit ReportServer(const std::function<void(httplib::Server&)>& routes = {}) {
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(req.body);
      }
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("ok", "text/plain");
    });
    if (routes) routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen would not end it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReportServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // The last report, or nothing yet.
  std::string report() {
    std::lock_guard lock(mutex_);
    return reports_.empty() ? std::string() : reports_.back();
  }
  // Every report, in the order they came.
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Points the per-user data and cache folders into `home`.
inline void use_home(const fs::path& home) {
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
}

// The page with every "PORT" replaced by the port.
inline std::string with_port(std::string page, int port) {
  for (auto at = page.find("PORT"); at != std::string::npos; at = page.find("PORT"))
    page.replace(at, 4, std::to_string(port));
  return page;
}

// What a test page reports: the arguments of its "report" command, which
// also ends the run loop.
class PageReport {
 public:
  void take(const platform::Invocation& call, const platform::Responder& responder) {
    {
      std::lock_guard lock(mutex_);
      text_ = call.args;
    }
    responder.resolve("null");
    platform::exit_now(0);
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// The web processes this test process started.
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Installs a page as the active hot-updated front end below a data folder.
inline void install_page(const fs::path& data_dir, std::string_view html) {
  auto root = data_dir / "frontend";
  write_file(root / "versions" / "0.2.0" / "index.html", html);
  write_file(root / "current.json", R"({"relative_path":"versions/0.2.0","version":"0.2.0"})");
}

// The application with one main window on the private scheme that carries
// the bridge.
inline platform::AppConfig bridge_app() {
  platform::AppConfig app;
  app.app_id = "app.kavro.desktop";
  platform::WindowConfig window;
  window.label = "main";
  window.url = "kavro-frontend://localhost/";
  window.bridge = true;
  window.bridge_origin = "kavro-frontend://localhost";
  app.windows.push_back(window);
  return app;
}

// The same with the main window hidden.
inline platform::AppConfig hidden_main_app() {
  platform::AppConfig app = bridge_app();
  app.windows.front().visible = false;
  return app;
}

// An application with one hidden main window that shows no page.
inline platform::AppConfig blank_hidden_app() {
  platform::AppConfig app;
  app.app_id = "app.kavro.desktop";
  platform::WindowConfig window;
  window.label = "main";
  window.visible = false;
  app.windows.push_back(window);
  return app;
}

// Builds `app` with `builder` and runs the loop, which something in the test
// must end with 0; when nothing has within `limit`, the test fails with
// `late`.
inline void run_app(platform::AppConfig app, platform::Builder builder, std::chrono::seconds limit,
                    std::string late) {
  ASSERT_TRUE(platform::build(std::move(app), std::move(builder)).ok());
  platform::post_to_main_after(limit, [late = std::move(late)] {
    ADD_FAILURE() << late;
    platform::exit_now(3);
  });
  ASSERT_EQ(platform::run(), 0);
}

// Serves the front end installed below `data_dir` on the private scheme,
// under the content security policy `csp`.
inline void serve_frontend(platform::Builder& builder, const fs::path& data_dir, std::string csp) {
  builder.schemes.emplace_back("kavro-frontend",
                               [data_dir, csp](const platform::SchemeRequest& request) {
                                 frontend::ServeContext context{data_dir, csp, {}};
                                 return frontend::handle_frontend_protocol(request, context);
                               });
}

// Shows the page installed below `data_dir` in a main window that carries
// the bridge, with the modules and command handler of `builder` (the private
// scheme is added here), and runs the loop until something ends it. Returns
// the exit code; 3 when nothing ended the loop within 300 s.
inline int run_bridge_page(
    const fs::path& data_dir, platform::Builder builder,
    std::string csp = "default-src 'self' 'unsafe-inline'; connect-src 'self' ipc:") {
  serve_frontend(builder, data_dir, std::move(csp));
  if (!platform::build(bridge_app(), std::move(builder)).ok()) return -1;
  platform::post_to_main_after(std::chrono::seconds(300), [] { platform::exit_now(3); });
  return platform::run();
}

// A render environment below `dir`: the tests' ffmpeg, a music folder
// (with the test sample pack when `samples`), and empty films and work
// folders. Fonts and sounds are left to the caller.
inline kavro_render::Env render_env(const fs::path& dir, bool samples) {
  kavro_render::Env env;
  env.ffmpeg = ffmpeg();
  env.music = dir / "music";
  fs::create_directories(env.music);
  if (samples) {
    render_test::make_samples(env.music);
    render_test::write_text(env.music / "manifest.json", render_test::full_manifest());
  }
  env.films = dir / "films";
  env.work = dir / "work";
  fs::create_directories(env.films);
  fs::create_directories(env.work);
  return env;
}

// A film of `secs` seconds of one picture at 320x320, pushed in.
inline kavro_render::spec::RenderSpec still_film(const fs::path& picture, double secs) {
  kavro_render::spec::RenderSpec s;
  s.width = 320;
  s.height = 320;
  kavro_render::spec::Clip c;
  c.type = "image";
  c.url = picture.string();
  c.duration = secs;
  c.motion = "push_in";
  s.clips = {c};
  return s;
}

// Runs `work` on a thread of its own while the main loop turns on this one,
// as the program does: the offscreen browser answers from the main thread.
inline void off_main(const std::function<void()>& work) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    work();
    platform::post_to_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
}

}  // namespace kavro_desktop::test
