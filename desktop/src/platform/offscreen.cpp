// The offscreen browser: a web view in a GtkOffscreenWindow sized to the
// output, with an ephemeral data store and a content filter that blocks every
// network address and every file outside the page's folder. All web-view work
// runs on the main thread; the calling render thread waits for each step.
#include "kavro_desktop/platform/offscreen.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "internal.h"

namespace kavro_desktop::offscreen {
namespace {

namespace mg = kavro_render::mg;
namespace fs = std::filesystem;
using kavro_base::Error;
using kavro_base::Result;

// The open page. Main thread only.
struct Page {
  GtkWidget* window = nullptr;
  // Belongs to `window`, which holds it as its child; there is no reference to release here.
  WebKitWebView* view = nullptr;
  // Passed to callbacks in place of a pointer, so that one arriving after the page is gone finds
  // nothing instead of freed memory.
  std::uint64_t id = 0;
  // Why the page's web process ended, once it has.
  std::optional<std::string> crashed;
  // Steps waiting for the page, each told when the page's process ends.
  std::map<std::uint64_t, std::function<void(const std::string&)>> pending;

  // Loading stops first, while the view still exists: destroying the window takes the view with
  // it.
  ~Page() {
    if (view) webkit_web_view_stop_loading(view);
    if (window) gtk_widget_destroy(window);
  }
};

// At most one page is open, shared by every `Offscreen` object. Main thread only.
std::unique_ptr<Page> g_page;
// Numbers pages and steps from one sequence: the first page is 1 and its first two steps are 2 and
// 3. Ids are not reused, so an old one cannot match a newer page.
std::uint64_t g_next_id = 1;
WebKitWebContext* g_context = nullptr;
WebKitUserContentFilterStore* g_store = nullptr;
std::string g_store_dir;

Page* page_by_id(std::uint64_t id) {
  return g_page && g_page->id == id ? g_page.get() : nullptr;
}

// `data` carries the page's id, so the end of a page that was since closed or replaced is ignored.
void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  Page* page = page_by_id(reinterpret_cast<std::uintptr_t>(data));
  if (!page) return;
  page->crashed = platform::detail::web_process_end_text(reason);
  // The map is emptied before anyone is told, so a step that completes later finds no entry to
  // erase and the loop runs over a map nobody else changes.
  auto pending = std::move(page->pending);
  for (auto& [id, fail] : pending) fail(*page->crashed);
}

// Characters that mean something in a content-filter pattern.
std::string regex_escape(std::string_view text) {
  // "/tmp/a.b" becomes "\/tmp\/a\.b": the dot then matches only a dot.
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Builds the filter's JSON. Order matters: the four blocking rules come first, and the last rule
// cancels them for addresses inside `folder`. Placed earlier, it would have nothing to cancel and
// the page's own files would be blocked.
std::string filter_rules(const fs::path& folder) {
  std::string rules = "[";
  for (const char* pattern : {"^https?://", "^wss?://", "^ftp://", "^file:"})
    rules += fmt::format(R"({{"trigger":{{"url-filter":{}}},"action":{{"type":"block"}}}},)",
                         platform::detail::json_quote(pattern));
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // For /tmp/p the pattern is "^file:\/\/\/tmp\/p/". The closing slash keeps a sibling such as
  // /tmp/p2 blocked. Without a URI the pattern is "^/", which matches no file address, so all
  // files stay blocked.
  std::string inside = fmt::format("^{}/", regex_escape(uri ? uri : ""));
  g_free(uri);
  // Filter patterns ignore case by default; without the flag a folder that differs only in case
  // would be let through as well.
  rules += fmt::format(
      R"({{"trigger":{{"url-filter":{},"url-filter-is-case-sensitive":true}},)"
      R"("action":{{"type":"ignore-previous-rules"}}}}])",
      platform::detail::json_quote(inside));
  return rules;
}

// Runs once; the context and the filter store then serve every page until the program exits.
void ensure_context() {
  if (g_context) return;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  g_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  gchar* dir = g_dir_make_tmp("kavro-page-filters-XXXXXX", nullptr);
  // When no unique folder can be made, a fixed name under the temporary folder is used.
  g_store_dir = dir ? dir : (fs::temp_directory_path() / "kavro-page-filters").string();
  g_free(dir);
  g_store = webkit_user_content_filter_store_new(g_store_dir.c_str());
  // `g_store_dir` was constructed before this handler is registered, so it is destroyed after the
  // handler has run and can still be read in it.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_store_dir, ec);
  });
}

// What a page needs once its filter is compiled. `made_filter` owns its copy, because
// `create_page` may have stopped waiting by then.
struct Create {
  std::shared_ptr<mg::Replier<void>> reply;
  fs::path folder;
  std::uint32_t width = 0, height = 0;
  bool webgl = true;
};

// Second half of `create_page`, on the main thread when the filter is compiled. It takes over
// `data` and answers on every path.
void made_filter(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Create> call(static_cast<Create*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (!filter) {
    call->reply->send(
        Error(fmt::format("编译拦截规则失败：{}", error ? error->message : "未知错误")));
    if (error) g_error_free(error);
    return;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The filter is in place before the view exists, so even the first request for index.html passes
  // through it.
  webkit_user_content_manager_add_filter(content, filter);
  // The content manager holds its own reference from here on.
  webkit_user_content_filter_unref(filter);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_webgl(settings, call->webgl);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const int w = static_cast<int>(call->width), h = static_cast<int>(call->height);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  // The size request holds the view itself at the output's size; the default size above concerns
  // only its window.
  gtk_widget_set_size_request(GTK_WIDGET(view), w, h);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  auto page = std::make_unique<Page>();
  page->window = window;
  page->view = view;
  page->id = g_next_id++;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated),
                   reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(page->id)));
  gchar* uri = g_filename_to_uri((call->folder / "index.html").c_str(), nullptr, nullptr);
  if (uri) webkit_web_view_load_uri(view, uri);
  g_free(uri);
  // The page becomes visible to `eval` and `snapshot` only now, fully set up; between the reset in
  // `create_page` and this line they answer that there is no page.
  g_page = std::move(page);
  // Tells the caller that the page exists, not that index.html has finished loading.
  call->reply->send({});
}

// A step that waits for the page: registered so that the end of the page's
// process answers it at once.
template <class T>
struct Step {
  std::shared_ptr<mg::Replier<T>> reply;
  // `page` and `id` together find the step's entry in `Page::pending`.
  std::uint64_t page = 0;
  std::uint64_t id = 0;
  // When the main thread took the step up (timed captures only).
  std::chrono::steady_clock::time_point asked{};
};

template <class T>
std::uint64_t watch(Page& page, const std::shared_ptr<mg::Replier<T>>& reply, std::string failure) {
  // Whoever completes the step must call `unwatch` with this id, or a later end of the process
  // would answer it again. A death reads as failure plus cause, such as "截图失败：网页进程崩溃了".
  const auto id = g_next_id++;
  page.pending[id] = [reply, failure](const std::string& why) {
    reply->send(Error(fmt::format("{}：{}", failure, why)));
  };
  return id;
}

// Does nothing when the page was replaced or `on_terminated` has already taken the entry.
void unwatch(std::uint64_t page, std::uint64_t id) {
  if (Page* p = page_by_id(page)) p->pending.erase(id);
}

// A step that failed answers a moment later: when its page's process died,
// the completion can come before the news of the death, and the death is the
// cause the caller should see.
template <class T>
void fail_later(std::unique_ptr<Step<T>> step, std::string text) {
  // The posted function has to be copyable, which a captured unique_ptr would prevent.
  std::shared_ptr<Step<T>> shared(std::move(step));
  // The entry stays in `pending` during these 200 ms, so that `on_terminated` can answer first
  // with the real cause.
  platform::post_to_main_after(std::chrono::milliseconds(200), [shared, text] {
    unwatch(shared->page, shared->id);
    shared->reply->send(Error(text));
  });
}

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Step<std::string>> step(static_cast<Step<std::string>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    // The message is copied into the text here, before the error is freed.
    fail_later(std::move(step),
               fmt::format("页面脚本出错：{}", error ? error->message : "未知错误"));
    if (error) g_error_free(error);
    return;
  }
  unwatch(step->page, step->id);
  std::string text;
  // Any result other than a string is answered as empty text, so a script that has a value to
  // report must turn it into a string itself.
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  g_object_unref(value);
  step->reply->send(std::move(text));
}

// The snapshot's picture. An image surface of 32-bit pixels is handed over
// as it is, read in place by the capture and released on the main thread,
// where it was made: no copy of its megabytes holds up the main thread. Any
// other surface is copied out here.
mg::Snapshot take_picture(cairo_surface_t* surface) {
  // Takes over the caller's reference to `surface`: the first path hands it to `shot.keep`, the
  // other destroys it after copying.
  mg::Snapshot shot;
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    cairo_surface_flush(surface);
    const auto format = cairo_image_surface_get_format(surface);
    auto* data = cairo_image_surface_get_data(surface);
    if ((format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) && data) {
      shot.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
      shot.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
      shot.stride = static_cast<std::uint32_t>(cairo_image_surface_get_stride(surface));
      // Points into the surface's own memory, valid only as long as `keep` or a copy of it lives.
      shot.data = data;
      shot.keep = std::shared_ptr<const void>(surface, [](const void* held) {
        auto* s = static_cast<cairo_surface_t*>(const_cast<void*>(held));
        if (platform::is_main_thread())
          cairo_surface_destroy(s);
        else
          platform::post_to_main([s] { cairo_surface_destroy(s); });
      });
      return shot;
    }
  }
  mg::StageTimer timer(mg::Stage::Copy);
  // Gives a view of the pixels in main memory whatever kind of surface this is. It must be
  // unmapped before the surface is destroyed.
  cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
  cairo_surface_flush(image);
  shot.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(image));
  shot.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(image));
  // Rows are copied with their padding, so readers must step by stride: at 7680 bytes a row, 1080
  // rows make 8,294,400 bytes. Other pixel formats leave the picture empty, which `snapped`
  // reports as an error.
  shot.stride = static_cast<std::uint32_t>(cairo_image_surface_get_stride(image));
  const auto* bytes = cairo_image_surface_get_data(image);
  if (cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32 ||
      cairo_image_surface_get_format(image) == CAIRO_FORMAT_RGB24)
    if (bytes)
      shot.pixels.assign(bytes, bytes + static_cast<std::size_t>(shot.stride) * shot.height);
  cairo_surface_unmap_image(surface, image);
  cairo_surface_destroy(surface);
  return shot;
}

void snapped(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Step<mg::Snapshot>> step(static_cast<Step<mg::Snapshot>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    fail_later(std::move(step), fmt::format("截图失败：{}", error ? error->message : "未知错误"));
    if (error) g_error_free(error);
    return;
  }
  unwatch(step->page, step->id);
  // Counts the time from the request on the main thread to the finished snapshot, leaving out the
  // wait in the main thread's queue.
  if (auto* times = mg::stage_times())
    times->add(mg::Stage::Paint, std::chrono::steady_clock::now() - step->asked);
  mg::Snapshot shot = take_picture(surface);
  if (shot.bytes().empty())
    step->reply->send(Error("截图失败：截图不是 32 位图像"));
  else
    step->reply->send(std::move(shot));
}

// Each method posts its work to the main thread and waits for the reply with a time limit. Objects
// differ only in their options; creating a page through one replaces the page of another.
class Offscreen final : public mg::Browser {
 public:
  explicit Offscreen(Options options) : options_(options) {}

  Result<void> create_page(const fs::path& folder, std::uint32_t width, std::uint32_t height,
                           const std::atomic<bool>& cancel) override {
    mg::Reply<void> reply;
    std::error_code ec;
    // The folder must be absolute to become a file URI, and links are resolved so that the filter
    // and the load use the same path.
    auto abs = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    auto call = std::make_shared<Create>(
        Create{std::make_shared<mg::Replier<void>>(reply.replier()), ec ? folder : abs,
               std::max(width, 1u), std::max(height, 1u), options_.webgl});
    // Captures shared state, not locals: the wait below can end by timeout or cancellation while
    // this is still queued.
    platform::post_to_main([call] {
      ensure_context();
      // The old page goes before compiling starts, so no step can reach it while the new one is
      // prepared.
      g_page.reset();
      if (!g_store) {
        call->reply->send(Error("WKContentRuleListStore 不可用"));
        return;
      }
      const std::string rules = filter_rules(call->folder);
      GBytes* bytes = g_bytes_new(rules.data(), rules.size());
      // Saving under the same name replaces the previous page's rules. `made_filter` frees the new
      // `Create`.
      webkit_user_content_filter_store_save(g_store, "kavro-mg-block-network", bytes, nullptr,
                                            made_filter, new Create(*call));
      g_bytes_unref(bytes);
    });
    return mg::wait(reply, 20, cancel, "建页面");
  }

  Result<std::string> eval(std::string_view script, int limit_secs,
                           const std::atomic<bool>& cancel) override {
    mg::Reply<std::string> reply;
    auto replier = std::make_shared<mg::Replier<std::string>>(reply.replier());
    // The script is copied because the caller's text may be gone when this runs.
    platform::post_to_main([replier, script = std::string(script)] {
      if (!g_page) return replier->send(Error("页面不存在"));
      // The process has already ended and `on_terminated` has emptied `pending`, so a step
      // registered now would not be told of it.
      if (g_page->crashed)
        return replier->send(Error(fmt::format("页面脚本出错：{}", *g_page->crashed)));
      // Owned by `evaluated`, which WebKit calls on success and on failure.
      auto* step =
          new Step<std::string>{replier, g_page->id, watch(*g_page, replier, "页面脚本出错")};
      webkit_web_view_evaluate_javascript(g_page->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, evaluated, step);
    });
    return mg::wait(reply, limit_secs, cancel, "执行页面脚本");
  }

  // The size arguments are unused: the picture has the size the view was given in `create_page`.
  Result<mg::Snapshot> snapshot(std::uint32_t, std::uint32_t,
                                const std::atomic<bool>& cancel) override {
    mg::Reply<mg::Snapshot> reply;
    auto replier = std::make_shared<mg::Replier<mg::Snapshot>>(reply.replier());
    platform::post_to_main([replier] {
      if (!g_page) return replier->send(Error("页面不存在"));
      if (g_page->crashed)
        return replier->send(Error(fmt::format("截图失败：{}", *g_page->crashed)));
      auto* step = new Step<mg::Snapshot>{replier, g_page->id, watch(*g_page, replier, "截图失败")};
      if (mg::stage_times()) step->asked = std::chrono::steady_clock::now();
      webkit_web_view_get_snapshot(g_page->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                   WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapped, step);
    });
    return mg::wait(reply, 10, cancel, "截图");
  }

  void close_page() override {
    mg::Reply<void> reply;
    auto replier = std::make_shared<mg::Replier<void>>(reply.replier());
    // Dropping the page is harmless when none is open.
    platform::post_to_main([replier] {
      g_page.reset();
      replier->send({});
    });
    // Closing cannot be cancelled; it is only limited in time, and the result is dropped.
    static const std::atomic<bool> never{false};
    (void)mg::wait(reply, 5, never, "关闭页面");
  }

 private:
  Options options_;
};

}  // namespace

kavro_render::mg::Browser& browser() {
  // Created on first use with default options and shared by all callers.
  static Offscreen instance{Options{}};
  return instance;
}

std::unique_ptr<kavro_render::mg::Browser> make_browser(Options options) {
  return std::make_unique<Offscreen>(options);
}

}  // namespace kavro_desktop::offscreen
