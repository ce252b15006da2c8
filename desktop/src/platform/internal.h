// Shared state of the framework layer's sources. GTK and WebKit types are
// allowed here and nowhere outside desktop/src/platform/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::platform::detail {

class BodyWriter;

struct WindowRec {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // A window created hidden keeps its web view in an offscreen window until
  // it is first shown, so the page lays out at its size and its frames and
  // timers run as in a visible window.
  GtkWidget* offscreen = nullptr;
  std::string key;  // the bridge key known only to the window's top frame
  // Bodies the page sends in pieces, by the page's upload id, between their
  // pieces. Dropped (with their files) when a new page commits.
  std::map<std::string, std::unique_ptr<BodyWriter>, std::less<>> uploads;
  // Answers of bytes that the page reads in pieces, by id. Dropped when a
  // new page commits.
  struct LongAnswer {
    explicit LongAnswer(GBytes* b) : bytes(g_bytes_ref(b)) {}
    LongAnswer(LongAnswer&& other) noexcept : bytes(other.bytes), sent(other.sent) { other.bytes = nullptr; }
    LongAnswer(const LongAnswer&) = delete;
    LongAnswer& operator=(const LongAnswer&) = delete;
    LongAnswer& operator=(LongAnswer&&) = delete;
    ~LongAnswer() {
      if (bytes) g_bytes_unref(bytes);
    }
    GBytes* bytes;
    gsize sent = 0;  // bytes the page has been given
  };
  std::map<std::string, LongAnswer, std::less<>> answers;
  std::uint64_t page = 0;  // the page committed last (numbered across all windows)
  // Set while the window fills its monitor's work area in place of being
  // maximized, on a display whose window manager does not maximize windows
  // (or that has none); `restore` is the place and size it had before.
  bool filled = false;
  GdkRectangle restore{};
  // When the page was last loaded again after its web process ended.
  std::optional<std::chrono::steady_clock::time_point> reloaded_after_end;
};

struct State {
  AppConfig config;
  Builder builder;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  GMainLoop* loop = nullptr;
  // Pages committed in all windows so far, and who is told when one goes.
  std::uint64_t pages = 0;
  std::vector<std::function<void(const std::string& window, std::uint64_t page)>> page_gone;
  bool built = false;
  bool running = false;
  int exit_code = 0;
};

// Main thread only.
State& state();

// 0 when something listens on the unix socket at `path` (with `abstract`,
// the socket of that name in the abstract namespace), else why a
// connection failed (ECONNREFUSED: a socket whose listener is gone).
int unix_socket_state(const std::string& path, bool abstract = false);

// Before the toolkit starts (once is enough): the address of the user's
// session bus when it is found where GIO or libdbus would look for it, else
// that of a bus the program starts for its life (see `end_session_bus`).
void reach_session_bus();

// Whether the session bus address in the environment is the program's own
// (its private bus, or none at all): programs it opens for the user do not
// inherit it.
bool own_session_bus_address();

// Main thread only; once the window is realized, before it is first shown,
// or with `on_screen` once it has been placed. Keeps the window, with the
// frame GTK draws around it when no compositor draws shadows, within its
// monitor's work area: a larger size shrinks to fit (a minimum size above it
// too), a window placed by position (any window, `on_screen`) moves inside.
void fit_to_work_area(GtkWindow* window, int min_width, int min_height, bool on_screen = false);

// Main thread only, once. Every dialog the program opens (file choosers,
// message boxes, the dialogs of web views) fits the screen's work area as
// the windows do.
void fit_dialogs_to_work_area();
WindowRec* find_window(std::string_view label);
WindowRec* find_window_by_view(WebKitWebView* view);

// Whether `uri` lies on `origin` ("scheme://host").
bool uri_on_origin(std::string_view uri, std::string_view origin);

// Installs the bridge (message handler and script) into a new window's
// content manager. Main thread only.
void install_bridge(WindowRec& rec);

// Registers the private schemes and the asset protocol on the web context.
void register_schemes(WebKitWebContext* context);

// Allows automation on the web context and answers the automation session's
// requests for a view. Main thread only.
void enable_automation(WebKitWebContext* context);

// Registers the bridge's byte transport, the scheme "ipc".
void register_ipc_scheme(WebKitWebContext* context);

// Answers a request of the byte transport with `body`, allowed to be read by
// `origin` when one is given, with `extra` headers that the page may read.
// Main thread only.
void finish_ipc(WebKitURISchemeRequest* request, int status, const char* type, GBytes* body,
                const std::string& origin, const Headers& extra = {});

// Answers a call of the byte transport with `body` (taken over). An answer
// of bytes larger than a piece goes in pieces while the window `window`
// shows page `page`: the first answers the call, with the whole size and
// the id under which the page asks for the others. Main thread only.
void answer_ipc(WebKitURISchemeRequest* request, int status, const char* type, std::string* body,
                const std::string& origin, const std::string& window, std::uint64_t page);

// JSON answers of script messages from this size on wait as bytes that the
// page reads on the byte transport (see `hold_answer`): measured one way,
// bytes cost more below 256 KiB, about the same from 1 to 4 MiB and less at
// 16 MiB. The benchmark of the bridge moves it to compare both ways. (A call
// with long JSON arguments comes whole on the byte transport instead, and
// its answer goes back as the response to it.)
inline constexpr std::size_t kJsonAnswerAsBytes = 4 * 1024 * 1024;
extern std::atomic<std::size_t> json_answer_as_bytes;

// Keeps the JSON text `bytes` (a new reference) as an answer that the page
// showing in `window` reads in pieces of the byte transport, and answers the
// script value that names it ({"bytes": id, "size": n}); null when the
// window no longer shows page `page`. Main thread only.
JSCValue* hold_answer(JSCContext* context, GBytes* bytes, const std::string& window,
                      std::uint64_t page);

// A stream over `bytes` (a new reference) for answering bridge requests
// quickly: small reads that complete without a turn of the main loop each.
GInputStream* byte_stream_new(GBytes* bytes);

// Delivers one JSON text to the page's `__KAVRO_DELIVER__`. Main thread only.
void deliver(WindowRec& rec, const std::string& json);

std::string json_quote(std::string_view text);

// Collects a request body as it arrives: in memory up to `memory_limit`
// bytes, then in a new temporary file of the cache folder. A writer dropped
// before `finish` removes its file.
class BodyWriter {
 public:
  explicit BodyWriter(std::size_t memory_limit);
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;
  kavro_base::Result<void> append(const char* data, std::size_t size);
  kavro_base::Result<RawBody> finish();
  // The whole body as one text (a call's JSON arguments), taken over
  // without a copy when it is in memory.
  kavro_base::Result<std::string> finish_text();
  std::uint64_t size() const { return size_; }

 private:
  std::size_t memory_limit_;
  std::string memory_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Why a page's web process ended, as the user is told: "网页进程崩溃了",
// "网页进程内存超限" or "网页进程已结束".
std::string web_process_end_text(WebKitWebProcessTerminationReason reason);

// A pixbuf over the icon's pixels (not copied: the icon's bytes outlive it),
// or null when the icon is empty or short of bytes. The caller unrefs it.
GdkPixbuf* icon_pixbuf(const Icon& icon);

}  // namespace kavro_desktop::platform::detail
