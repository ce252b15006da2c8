// The application: toolkit start, run loop, exit requests, the main-thread
// hand-off and the per-user folders.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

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

}  // namespace

namespace detail {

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

kavro_base::Result<void> build(AppConfig config, Builder builder) {
  g_main_thread = std::this_thread::get_id();
  set_app_id(config.app_id);
  if (!gtk_init_check(nullptr, nullptr)) return kavro_base::fail("cannot open the display");
  auto& s = detail::state();
  s.config = std::move(config);
  s.builder = std::move(builder);

  auto data = data_dir();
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
