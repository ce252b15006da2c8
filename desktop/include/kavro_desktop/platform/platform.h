// The application framework layer of the desktop shell: the application and
// its run loop, windows by label, web views, private URI schemes, the asset
// protocol, the command bridge between page script and native code, and
// events from native code to script. It is a thin layer over GTK 3 and
// WebKitGTK; no GTK or WebKit type appears in this header.
//
// Threads: `build`, `run` and the callbacks given here run on the main thread.
// Every function below may be called from any thread unless it says "main
// thread only"; window requests from other threads are carried to the main
// thread with `post_to_main` and not waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/result.h"

namespace kavro_desktop::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- main thread ------------------------------------------------------------

// Runs `fn` on the main thread from the main loop, in the order of posting.
// Safe from any thread, also before `run` (the work waits for the loop).
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread once `delay` has passed.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

bool is_main_thread();

// ---- folders ----------------------------------------------------------------

// The per-user folders named after the application id (XDG base
// directories), and the resource folder beside the executable. They resolve
// once `build` has set the application id; before that they fail.
kavro_base::Result<std::filesystem::path> config_dir();
kavro_base::Result<std::filesystem::path> data_dir();
kavro_base::Result<std::filesystem::path> cache_dir();
kavro_base::Result<std::filesystem::path> resource_dir();
std::optional<std::filesystem::path> home_dir();

// ---- private URI schemes ----------------------------------------------------

struct SchemeRequest {
  std::string method;
  std::string uri;
  // The URI's path, still percent-encoded, without query or fragment.
  std::string path;
  Headers headers;
};

struct SchemeResponse {
  int status = 200;
  // Every header of the response; "Content-Type" belongs here too.
  Headers headers;
  std::string body;
  // When set, used instead of `body` (bytes that outlive the response, such
  // as data compiled into the program).
  std::optional<std::string_view> static_body;
};

// Answers one request synchronously on the main thread.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// ---- command bridge ---------------------------------------------------------

// A raw request body from page script. A small body is held in memory; a
// large one was written to a temporary file in the cache folder as it
// arrived, so that it never sits in memory whole. Copies share the body; the
// temporary file is removed when the last copy is gone, whatever the command
// made of it.
class RawBody {
 public:
  RawBody();
  // A body held in memory.
  RawBody(std::string bytes);  // NOLINT(google-explicit-constructor)
  // Takes over a temporary file of `size` bytes: it is removed with the body.
  static RawBody adopt_file(std::filesystem::path file, std::uint64_t size);

  std::uint64_t size() const;
  bool empty() const { return size() == 0; }
  // The bytes of a body held in memory; null for a body in a file.
  const std::string* bytes() const;
  // The temporary file of a body written to disk; null for one in memory.
  const std::filesystem::path* file() const;
  // The whole body in memory (read from its file when it has one).
  kavro_base::Result<std::string> read_all() const;
  // Puts the body at `dest`, replacing a file there: the temporary file is
  // renamed there when both lie on one file system and copied otherwise;
  // bytes in memory are written out. The error text names the cause.
  kavro_base::Result<void> save_to(const std::filesystem::path& dest) const;

  struct Data;

 private:
  std::shared_ptr<Data> data_;
};

// One call from page script: a named command with one JSON object, or a raw
// body with request headers.
struct Invocation {
  std::string window;           // label of the calling window
  std::uint64_t page = 0;       // the page it showed then (see `on_page_gone`)
  std::string command;          // command name
  std::string args;             // JSON text of the argument object ("{}" when none)
  std::optional<RawBody> body;  // raw request body, when the call has one
  Headers headers;              // request headers of the raw-body form
};

// The answer slot of one call. Exactly one of `resolve` or `reject` takes
// effect; later calls are ignored. Thread-safe; the answer travels to the main
// thread. A Responder dropped without an answer rejects the call, so a page
// never waits for ever.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state);
  // Answers with a JSON value (its text).
  void resolve(std::string json) const;
  // Answers with raw bytes: the page receives them as they are (an
  // ArrayBuffer), never as text. Only calls the page sent on the byte
  // transport can take it; any other call is rejected.
  void resolve_bytes(std::string bytes) const;
  // Rejects with an error text.
  void reject(std::string text) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(Invocation, Responder)>;

// Built-in modules that page script calls directly (`__KAVRO__.http`,
// `.dialog`, `.notification`, `.window`). Each is registered by name; an
// operation of a module that is not registered is rejected.
using ModuleHandler = std::function<void(Invocation, Responder)>;

// The built-in window module (`__KAVRO__.window`): the page draws its own
// title bar and asks through it to minimize, maximize, close or drag its
// window, whether it is maximized, and for the user's attention. Main thread.
void window_module(Invocation call, Responder responder);

// A progress channel that page script passed inside a command's arguments.
struct Channel {
  std::string window;
  std::uint64_t id = 0;
  // Sends one message (JSON text) to the channel's `onmessage`, in order.
  void send(std::string json) const;
};

// Reads a channel argument (the text a script channel serialises to).
std::optional<Channel> channel_from_arg(std::string_view window, std::string_view text);

// ---- events to script -------------------------------------------------------

// Emits an event with a JSON payload ("null" for none) to every window that
// carries the bridge.
void emit(std::string_view event, std::string payload_json);
// The same to one window.
void emit_to(std::string_view label, std::string_view event, std::string payload_json);

// ---- pages --------------------------------------------------------------------

// Main thread only. Calls `fn` on the main thread whenever a page of a window
// goes away: another page was committed in its place (a reload, or another
// address), its web process ended, or its window was destroyed. `page` is
// the number that the page's calls carry as `Invocation::page`; numbers are
// never reused, in any window. Work a page started that must not outlive it
// ends here.
void on_page_gone(std::function<void(const std::string& window, std::uint64_t page)> fn);

// ---- windows ----------------------------------------------------------------

struct WindowConfig {
  std::string label;
  std::string url;  // initial address; empty loads nothing
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool focus = true;
  double corner_radius = 0;  // rounded corners drawn by the window itself
  std::string parent;        // label of the parent window, if any
  // The command bridge, events and the private schemes are given only to
  // windows that carry the bridge, and only for pages on `bridge_origin`.
  bool bridge = false;
  std::string bridge_origin;  // e.g. "kavro-frontend://localhost"
  // Asked before each navigation of the web view (redirects and frames
  // inside the page included) and again as the top frame starts loading;
  // false refuses it.
  std::function<bool(const std::string& url)> on_navigation;
  // Called when the user asks to close the window; true keeps it open.
  std::function<bool()> on_close_requested;
  // Called once the window is gone.
  std::function<void()> on_destroyed;
  // Called when the page's web process ended without the window asking (a
  // crash, or over its memory limit): `why` says which, and `reloaded`
  // whether the window loads its page again. It does, unless the page
  // ended within ten seconds of the last such reload.
  std::function<void(const std::string& why, bool reloaded)> on_page_ended;
};

// Main thread only. Creates a window with its web view.
kavro_base::Result<void> create_window(WindowConfig config);
bool window_exists(std::string_view label);

void show_window(std::string_view label);
void hide_window(std::string_view label);
void focus_window(std::string_view label);
void minimize_window(std::string_view label);
void unminimize_window(std::string_view label);
void maximize_window(std::string_view label);
void unmaximize_window(std::string_view label);
void toggle_maximize_window(std::string_view label);
void start_dragging_window(std::string_view label);
void close_window(std::string_view label);    // as if the user closed it
void destroy_window(std::string_view label);  // closes it without asking
void open_devtools(std::string_view label);
// Asks the desktop to draw the user's attention to the window (its urgency
// hint, which the taskbar or dock shows); cleared when the window gains the
// focus. A window that has the focus is left alone.
void request_window_attention(std::string_view label);
// Main thread only.
bool window_is_maximized(std::string_view label);
bool window_is_visible(std::string_view label);

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};
// Main thread only. The last size and position the window had while not
// maximized, and whether it is maximized; also after the window is gone.
std::optional<WindowGeometry> window_geometry(std::string_view label);
void set_window_geometry(std::string_view label, const WindowGeometry& geometry);

// Navigates the window's web view. Main thread only.
kavro_base::Result<void> navigate(std::string_view label, std::string_view url);
// The address the web view shows now. Main thread only.
std::string current_url(std::string_view label);

// ---- asset protocol ---------------------------------------------------------

// The scheme "asset" serves local files inside a scope: asset://localhost/
// followed by the percent-encoded absolute path. Scope entries are canonical
// folders (with everything below them) or single files; entries can be added
// at any time.
void asset_scope_allow_directory(const std::filesystem::path& dir);
void asset_scope_allow_file(const std::filesystem::path& file);
bool asset_scope_allows(const std::filesystem::path& file);
// The file an asset path names: the percent-decoded path, or nothing when the
// path (raw or decoded) holds a NUL or another control character or a bad
// escape. The protocol answers nothing with a 404.
std::optional<std::filesystem::path> asset_file_for(std::string_view encoded_path);

// ---- dialogs ------------------------------------------------------------------

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialog {
  std::string parent;  // label of the window the dialog belongs to
  std::string title;
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string default_path;  // a folder, or a file (its folder and name)
  std::vector<DialogFilter> filters;
};

// Main thread only. Shows a file or folder picker, or a save dialog; `done`
// receives the chosen paths (none when the user cancelled).
void show_file_dialog(FileDialog dialog, std::function<void(std::vector<std::string>)> done);

struct MessageDialog {
  std::string parent;
  std::string title;
  std::string text;
  std::string kind = "info";  // "info", "warning" or "error"
  bool confirm = false;       // with a cancel button
  std::string ok_label;
  std::string cancel_label;
};

// Main thread only. `done` receives whether the user chose OK.
void show_message_dialog(MessageDialog dialog, std::function<void(bool)> done);

// ---- opening and revealing -----------------------------------------------------

// The user's Downloads folder, when the desktop names one.
std::optional<std::filesystem::path> downloads_dir();

// Opens an address (http, https, file) with the desktop's default
// application for it; no shell is involved. The system's error text on
// failure. Blocks briefly: call it off the main thread.
kavro_base::Result<void> open_uri(std::string_view uri);

// Shows an item selected in the file manager (the freedesktop FileManager1
// interface on the session bus), else opens its folder. The system's error
// text on failure. Blocks briefly: call it off the main thread.
kavro_base::Result<void> show_in_file_manager(const std::filesystem::path& item);

// ---- clipboard ----------------------------------------------------------------

// Main thread only. The clipboard's plain text, or nothing.
std::optional<std::string> clipboard_text();

// ---- icon and tray -------------------------------------------------------------

// An image as rows of straight (not premultiplied) 8-bit RGBA pixels.
struct Icon {
  int width = 0;
  int height = 0;
  std::string_view rgba;  // width * height * 4 bytes that outlive the icon
  bool empty() const { return width <= 0 || height <= 0; }
};

// The application's icon as given to `build`; windows and the tray use it.
Icon app_icon();

// One entry of the tray menu; an empty id and text make a separator.
struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;       // looked up by it later
  std::string tooltip;  // shown as the indicator's title (hosts show it on hover)
  Icon icon;            // none: the indicator has no image
  std::vector<TrayItem> items;
  // Receives the id of a chosen menu item, on the main thread.
  std::function<void(std::string)> on_menu;
};

// Main thread only. Builds a status-bar indicator with its menu.
kavro_base::Result<void> create_tray(TrayConfig config);
bool tray_exists(std::string_view id);
// Changes the text shown on hover; ignored when there is no such tray.
void set_tray_tooltip(std::string_view id, std::string text);
// The text the tray shows on hover now; nothing when there is no such tray.
std::optional<std::string> tray_tooltip(std::string_view id);
// Main thread only. Whether the desktop shows tray icons at all: a status
// notifier watcher with a registered host on the session bus, or an X
// system tray (the owner of the selection "_NET_SYSTEM_TRAY_S<screen>").
// Without either, an indicator exists but nobody sees it, and a window
// hidden "into the tray" cannot be brought back from there.
bool tray_host_present();

// ---- addresses -----------------------------------------------------------------

// An absolute address split into its parts; the scheme and host lower-case.
struct Url {
  std::string scheme;
  std::string host;   // empty when the address has none
  int port = -1;      // -1 when not given
  std::string path;   // percent-encoded as given
  std::string query;  // without "?", percent-encoded; empty when none
  std::string fragment;
};

// Parses an absolute address; the parser's error text when it does not parse.
kavro_base::Result<Url> parse_url(std::string_view text);

// The name-value pairs of a form-encoded query, in order, percent-decoded
// ("+" is a blank).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// ---- the application ----------------------------------------------------------

enum class RunEvent { exit_requested };

struct AppConfig {
  std::string app_id;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;  // created on the ready event
  // Folders under which the asset protocol serves files from the start;
  // "$APPCACHE" at the start of an entry stands for the cache folder.
  std::vector<std::string> asset_scope;
  // The icon of every window and of the tray.
  Icon icon;
  // Lets a WebDriver server drive the windows' web views (test builds only;
  // the shipped program never sets it). Every window's view is then
  // controlled by automation, and the session's request for a view is
  // answered with the first configured window's view.
  bool automation = false;
};

struct Builder {
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<std::pair<std::string, ModuleHandler>> modules;
  CommandHandler command_handler;
  // Runs once on the main thread after the configured windows exist.
  std::function<void()> setup;
  // Exit requests: answer true to keep the application running.
  std::function<bool(RunEvent, std::optional<int> exit_code)> on_run_event;
};

// Main thread only. Initialises the toolkit and keeps the configuration; the
// windows are created when `run` starts. Fails when there is no display.
//
// Only one program runs per data folder: when another is running already,
// this one asks it to bring its window forward and ends the process with 0
// (`on_started_again`). And when no session bus can be reached, the
// program starts a private one for itself and its web processes (GIO would
// otherwise launch one through dbus-launch that outlives the program), which
// `end_session_bus` ends.
kavro_base::Result<void> build(AppConfig config, Builder builder);

// Main thread only. Runs the loop until the application exits; returns the
// exit code.
int run();

// Asks the application to exit with a code; the run-event handler may keep it
// running.
void request_exit(int code);
// Ends the run loop at once with a code, without asking.
void exit_now(int code);

// Main thread only, after `build`. Runs `present` on the main thread each
// time the program is started again for the same data folder while this one
// runs (that start hands over to this one and ends; see `build`).
void on_started_again(std::function<void()> present);

// Sets the application id alone (folders resolve afterwards); `build` calls it.
void set_app_id(std::string app_id);

// What `build` does first, to be done before any other work of the start:
// with the application id set, becomes the one program of its data folder
// or hands over to the running one and ends the process. A second start
// thus asks the first one before it loads anything more. Main thread; once
// is enough.
void start_up(const std::string& product);

// Ends the private session bus the program started, if it did, with what
// that bus started; last, once nothing uses the bus (before the process
// ends or runs another program in its place).
void end_session_bus();

}  // namespace kavro_desktop::platform
