// The application: toolkit start, run loop, exit requests, the main-thread
// hand-off and the per-user folders.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <glib-unix.h>

#include "internal.h"

namespace kavro_desktop::platform {
namespace {

std::thread::id g_main_thread;
std::mutex g_app_id_mutex;
std::string g_app_id;

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  posted->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

std::string app_id() {
  std::lock_guard lock(g_app_id_mutex);
  return g_app_id;
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback below the home folder.
kavro_base::Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  std::string id = app_id();
  if (id.empty()) return kavro_base::fail("application id not set");
  const char* value = std::getenv(variable);
  if (value && *value && value[0] == '/') return std::filesystem::path(value) / id;
  auto home = home_dir();
  if (!home) return kavro_base::fail("home folder unknown");
  return *home / fallback / id;
}

// ---- one program per data folder ----------------------------------------------
//
// The first program of a data folder holds an exclusive lock on
// "instance.lock" there for its life and listens on a unix socket; a later
// start finds the lock taken, connects, asks "present" and ends. The lock
// lives in the data folder, so scripts can test it too (flock); the socket
// lives in the runtime folder, whose paths are short enough for a socket
// address, under a name made from the data folder's path.

constexpr std::string_view kPresent = "present\n";
constexpr std::string_view kPresented = "ok\n";

struct Instance {
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_fd = -1;  // ends the thread that answers on the socket
  std::string socket_path;
  pid_t owner = -1;  // the process that listens
  // Main thread only:
  std::function<void()> present;
  bool asked_early = false;  // asked before `present` was set
};
Instance g_instance;

// The folder of the single-instance sockets: the runtime folder, whose paths
// are short enough for a socket address, else the temporary folder.
std::filesystem::path instance_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec)) return runtime;
  return g_get_tmp_dir();
}

// The names of this user's sockets start so.
std::string instance_socket_prefix() {
  return "kavro-" + std::to_string(::getuid()) + "-";
}

std::string instance_socket_path(const std::filesystem::path& data) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : data.string()) hash = (hash ^ c) * 1099511628211ULL;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.sock", static_cast<unsigned long long>(hash));
  return (instance_socket_dir() / (instance_socket_prefix() + name)).string();
}

bool socket_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Waits until `fd` is ready for `events`, at most `ms`.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

void run_present() {
  if (g_instance.present)
    g_instance.present();
  else
    g_instance.asked_early = true;
}

// A later start connected: answers "present" at once; true when asked.
bool answer_later_start(int client) {
  std::string request;
  char buf[32];
  while (request.find('\n') == std::string::npos && request.size() < 64 &&
         ready(client, POLLIN, 2000)) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  bool asked = request == kPresent;
  if (asked) (void)!::write(client, kPresented.data(), kPresented.size());
  ::close(client);
  return asked;
}

// Later starts are answered from the moment the socket listens, by a thread
// of their own: the main loop may still be far off (a slow start-up, a bus
// daemon slow to come up), and a start that waits for it would give up.
// Bringing the window forward is the main loop's work: it is queued there
// and done once the loop runs, the window exists and the tray has said how
// (`on_started_again`). The thread ends, closing the socket, when `stop`
// becomes readable.
void answer_later_starts(int listener, int stop) {
  std::thread([listener, stop] {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      if (p[0].revents & (POLLERR | POLLNVAL)) break;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (answer_later_start(client)) post_to_main(run_present);
    }
    ::close(listener);
    ::close(stop);
  }).detach();
}

enum class Asked { presented, absent, silent };

// Asks the program that holds the lock to bring its window forward: absent
// when nothing listens (yet, or any more), silent when it does not answer.
Asked ask_running_instance(const std::string& path) {
  sockaddr_un address;
  if (!socket_address(path, address)) return Asked::absent;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Asked::absent;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return Asked::absent;
  }
  bool sent =
      ::write(fd, kPresent.data(), kPresent.size()) == static_cast<ssize_t>(kPresent.size());
  char answer[8] = {};
  bool answered = sent && ready(fd, POLLIN, 10000) && ::read(fd, answer, sizeof answer - 1) > 0 &&
                  kPresented == answer;
  ::close(fd);
  return answered ? Asked::presented : Asked::silent;
}

// At the end of the run loop (and at exit): a start from now on (the
// restart after an update too) runs on its own. Only the process that made
// the socket removes it.
void leave_the_instance() {
  if (g_instance.listen_fd >= 0 && g_instance.owner == ::getpid()) {
    ::unlink(g_instance.socket_path.c_str());
    // The answering thread closes the socket as it ends.
    const std::uint64_t one = 1;
    (void)!::write(g_instance.stop_fd, &one, sizeof one);
    g_instance.listen_fd = -1;
  }
  if (g_instance.lock_fd >= 0) {
    ::close(g_instance.lock_fd);
    g_instance.lock_fd = -1;
  }
}

// Removes this user's single-instance sockets that nothing listens on any
// more: those of programs that were killed or crashed, for any data folder.
// A program binds its socket under a name of its own and renames it into
// place once it listens, so a socket found under its final name that
// refuses connections is dead; a name of its own is removed once its
// process is gone.
void remove_stale_sockets() {
  const auto dir = instance_socket_dir();
  const std::string prefix = instance_socket_prefix();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
      continue;
    bool stale = false;
    if (name.ends_with(".sock")) {
      stale = detail::unix_socket_state(it->path().string()) == ECONNREFUSED;
    } else if (auto dot = name.rfind(".binding-"); dot != std::string::npos) {
      const long pid = std::strtol(name.c_str() + dot + 9, nullptr, 10);
      stale = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (stale) ::unlink(it->path().c_str());
  }
}

// Takes the data folder's lock and listens; false when another program
// holds the lock. Any other failure leaves this program running on its own.
bool become_the_instance(const std::filesystem::path& data) {
  if (g_instance.lock_fd >= 0) return true;  // built before in this process
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  auto lock = data / "instance.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s; not checking for a running instance\n",
                 lock.c_str(), std::strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    return !taken;
  }
  g_instance.lock_fd = fd;
  remove_stale_sockets();
  std::string path = instance_socket_path(data);
  std::string binding = path + ".binding-" + std::to_string(::getpid());
  sockaddr_un address;
  if (!socket_address(binding, address)) return true;
  // Ours from an earlier start: nothing listens there while we hold the lock.
  ::unlink(path.c_str());
  ::unlink(binding.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  mode_t mask = ::umask(0077);
  bool bound = listener >= 0 &&
               ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(mask);
  if (!bound || stop < 0 || ::listen(listener, 4) != 0 ||
      ::rename(binding.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot listen on %s: %s; a second start will not find this one\n",
                 path.c_str(), std::strerror(errno));
    if (bound) ::unlink(binding.c_str());
    if (listener >= 0) ::close(listener);
    if (stop >= 0) ::close(stop);
    return true;
  }
  g_instance.listen_fd = listener;
  g_instance.stop_fd = stop;
  g_instance.socket_path = path;
  g_instance.owner = ::getpid();
  answer_later_starts(listener, stop);
  // However the process ends by itself (exit() on a failed start too), its
  // socket goes with it.
  static const bool at_exit = (std::atexit(leave_the_instance), true);
  (void)at_exit;
  return true;
}

// Becomes the data folder's program, or hands over to the one running and
// ends the process. The one running may be starting (its socket comes once
// it holds the lock) or ending (its lock goes soon after its socket).
void one_program_per_data_folder(const std::filesystem::path& data, const std::string& product) {
  const std::string path = instance_socket_path(data);
  for (int attempt = 0; !become_the_instance(data); ++attempt) {
    Asked asked = ask_running_instance(path);
    if (asked == Asked::presented) {
      std::printf("%s is already running: its window was brought forward\n", product.c_str());
      // Nothing of this process is worth ending in order: its threads may
      // still hold objects that exit() would destroy.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    if (asked == Asked::silent || attempt == 300) {
      std::fprintf(stderr, "%s is already running for %s but does not answer\n", product.c_str(),
                   data.c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
    g_usleep(100 * 1000);
  }
}

}  // namespace

void on_started_again(std::function<void()> present) {
  g_instance.present = std::move(present);
  if (std::exchange(g_instance.asked_early, false)) run_present();
}

namespace detail {

int unix_socket_state(const std::string& path, bool abstract) {
  sockaddr_un address;
  socklen_t length = sizeof address;
  if (abstract) {
    // The name follows a NUL and takes exactly its own length.
    if (!socket_address(std::string(1, '\0') + path, address)) return ENAMETOOLONG;
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  } else if (!socket_address(path, address)) {
    return ENAMETOOLONG;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  int error = rc == 0 ? 0 : errno;
  ::close(fd);
  // A listener whose queue is full is there all the same.
  return error == EAGAIN ? 0 : error;
}

State& state() {
  static State s;
  return s;
}

WindowRec* find_window(std::string_view label) {
  auto& windows = state().windows;
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WindowRec* find_window_by_view(WebKitWebView* view) {
  for (auto& [label, rec] : state().windows)
    if (rec->view == view) return rec.get();
  return nullptr;
}

bool uri_on_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || uri.size() < origin.size() || uri.substr(0, origin.size()) != origin)
    return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace detail

void post_to_main(std::function<void()> fn) {
  // g_idle_add_full always queues on the default main context, even when the
  // loop is not running at this moment; the work then waits for the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                     new Posted{std::move(fn)}, free_posted);
}

bool is_main_thread() {
  return std::this_thread::get_id() == g_main_thread;
}

void set_app_id(std::string id) {
  std::lock_guard lock(g_app_id_mutex);
  g_app_id = std::move(id);
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  return std::nullopt;
}

kavro_base::Result<std::filesystem::path> config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}
kavro_base::Result<std::filesystem::path> data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}
kavro_base::Result<std::filesystem::path> cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

kavro_base::Result<std::filesystem::path> resource_dir() {
  if (const char* env = std::getenv("KAVRO_RESOURCES"); env && *env)
    return std::filesystem::path(env);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kavro_base::fail("executable path unknown: " + ec.message());
  auto dir = exe.parent_path();
  // Installed: <prefix>/bin/kavro-desktop with <prefix>/share/kavro. Build
  // tree: <build>/desktop/kavro-desktop with <build>/resources.
  for (const auto& candidate : {dir.parent_path() / "share" / "kavro",
                                dir.parent_path() / "resources", dir / "resources"}) {
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return kavro_base::fail("resource folder not found beside " + exe.string());
}

std::optional<std::string> clipboard_text() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::nullopt;
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

void start_up(const std::string& product) {
  g_main_thread = std::this_thread::get_id();
  if (auto data = data_dir(); data.ok())
    one_program_per_data_folder(data.value(), product.empty() ? "The program" : product);
}

kavro_base::Result<void> build(AppConfig config, Builder builder) {
  set_app_id(config.app_id);
  start_up(config.product_name);
  detail::reach_session_bus();
  auto data = data_dir();
  if (!gtk_init_check(nullptr, nullptr)) return kavro_base::fail("cannot open the display");
  static const bool fitting = (detail::fit_dialogs_to_work_area(), true);
  (void)fitting;
  auto& s = detail::state();
  s.config = std::move(config);
  s.builder = std::move(builder);

  auto cache = cache_dir();
  std::string data_base = data ? (data.value() / "webview").string() : std::string();
  std::string cache_base = cache ? (cache.value() / "webview").string() : std::string();
  WebKitWebsiteDataManager* manager =
      data_base.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_base.c_str(),
                                            "base-cache-directory", cache_base.c_str(), nullptr);
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  for (const auto& entry : s.config.asset_scope) {
    std::string pattern = entry;
    if (pattern.rfind("$APPCACHE", 0) == 0) {
      if (!cache) continue;
      pattern = cache.value().string() + pattern.substr(9);
    }
    if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "/**") == 0)
      asset_scope_allow_directory(pattern.substr(0, pattern.size() - 3));
    else
      asset_scope_allow_file(pattern);
  }
  detail::register_schemes(s.context);
  if (s.config.automation) detail::enable_automation(s.context);
  s.built = true;
  return {};
}

int run() {
  auto& s = detail::state();
  if (!s.built) return 1;
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.running = true;
  // The ready event: create the configured windows, then the setup hook.
  post_to_main([] {
    auto& st = detail::state();
    for (auto config : st.config.windows) {
      auto made = create_window(std::move(config));
      if (!made.ok())
        std::fprintf(stderr, "window creation failed: %s\n", made.error().chain().c_str());
    }
    if (st.builder.setup) st.builder.setup();
  });
  // The system asking the program to end (logout, shutdown, Ctrl+C) is an
  // exit request like any other: the run-event handler may still object.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  g_main_loop_run(s.loop);
  s.running = false;
  leave_the_instance();
  return s.exit_code;
}

void request_exit(int code) {
  post_to_main([code] {
    auto& s = detail::state();
    if (s.builder.on_run_event && s.builder.on_run_event(RunEvent::exit_requested, code)) return;
    exit_now(code);
  });
}

void exit_now(int code) {
  auto quit = [code] {
    auto& s = detail::state();
    s.exit_code = code;
    if (s.loop) g_main_loop_quit(s.loop);
  };
  if (is_main_thread())
    quit();
  else
    post_to_main(quit);
}

}  // namespace kavro_desktop::platform
