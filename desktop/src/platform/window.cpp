// Windows with their web views: creation by label, navigation policy, close
// requests, rounded corners and the window requests of other threads.
#include <algorithm>
#include <cmath>
#include <map>

#include "internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace kavro_desktop::platform {
namespace {

using detail::WindowRec;

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Whether the window manager maximizes windows: an X display without one (or
// with one that does not know the maximized state) ignores the request.
bool manager_maximizes(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen))
    return gdk_x11_screen_supports_net_wm_hint(
        screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ"));
#endif
  (void)window;
  return true;
}

bool is_maximized(const WindowRec& r) {
  return r.filled || gtk_window_is_maximized(GTK_WINDOW(r.window));
}

// Runs before the web view draws itself: clips its drawing to the rounded
// rectangle, so the content has rounded corners (not while maximized).
gboolean clip_corners(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  double radius = rec->config.corner_radius;
  if (radius <= 0) return FALSE;
  GdkWindow* top = gtk_widget_get_window(rec->window);
  if (rec->filled || (top && (gdk_window_get_state(top) &
                              (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))))
    return FALSE;
  rounded_rect(cr, 0, 0, gtk_widget_get_allocated_width(widget),
               gtk_widget_get_allocated_height(widget), radius);
  cairo_clip(cr);
  return FALSE;
}

// Tells the listeners that the window's page `page` is gone.
void page_gone(const std::string& label, std::uint64_t page) {
  if (!page) return;
  // A listener may add listeners: the list is copied first.
  auto listeners = detail::state().page_gone;
  for (const auto& fn : listeners) fn(label, page);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (rec->config.on_close_requested && rec->config.on_close_requested()) return TRUE;
  return FALSE;  // GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  std::string label = rec->config.label;
  auto on_destroyed = std::move(rec->config.on_destroyed);
  auto& s = detail::state();
  auto it = s.windows.find(label);
  if (it == s.windows.end()) return;
  if (rec->offscreen) gtk_widget_destroy(rec->offscreen);
  rec->offscreen = nullptr;
  if (rec->content) g_object_unref(rec->content);
  auto owned = std::move(it->second);
  s.windows.erase(it);
  page_gone(label, owned->page);
  if (on_destroyed) on_destroyed();
  if (s.windows.empty() && s.running) {
    // The last window is gone: that is an exit request without a code.
    if (s.builder.on_run_event && s.builder.on_run_event(RunEvent::exit_requested, std::nullopt))
      return;
    exit_now(0);
  }
}

// A bridge window stays on its origin: the response of any other address for
// the top frame is refused before it replaces the page. (The navigation
// signal cannot tell the top frame from frames inside the page, such as a
// captcha, which may load other origins.)
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window opens new windows by itself.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && rec->config.on_navigation) {
    // Asked before every navigation, redirects included: a refused one
    // never sends its request.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!rec->config.on_navigation(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !rec->config.bridge) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (uri && !detail::uri_on_origin(uri, rec->config.bridge_origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Top-frame navigations that the window's own callback refuses are stopped.
// A committed page starts without the pieces of bodies and answers that the
// previous page had not finished, and the previous page is gone.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const std::uint64_t previous = rec->page;
    rec->page = ++detail::state().pages;
    rec->uploads.clear();
    rec->answers.clear();
    page_gone(rec->config.label, previous);
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  if (!rec->config.on_navigation) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!rec->config.on_navigation(uri ? uri : "")) webkit_web_view_stop_loading(view);
}

// The page's web process ended: the window would stay blank, so the page is
// loaded again, unless it ended soon after the last such reload (a page that
// takes its process down each time would otherwise reload without end).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  page_gone(rec->config.label, rec->page);
  constexpr auto kSoon = std::chrono::seconds(10);
  const auto now = std::chrono::steady_clock::now();
  const bool reload = !rec->reloaded_after_end || now - *rec->reloaded_after_end >= kSoon;
  if (reload) {
    rec->reloaded_after_end = now;
    webkit_web_view_reload(view);
  }
  if (rec->config.on_page_ended)
    rec->config.on_page_ended(detail::web_process_end_text(reason), reload);
}

// The user has come to the window: an open request for attention is answered.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  if (gtk_window_get_urgency_hint(GTK_WINDOW(widget)))
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

GtkWidget* no_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// The last size and position of each window while it was neither maximized
// nor full screen, and whether it was maximized; kept after the window is gone.
std::map<std::string, WindowGeometry, std::less<>> g_geometry;

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto& g = g_geometry[rec->config.label];
  bool maximized = is_maximized(*rec);
  g.maximized = maximized;
  if (!maximized) {
    gtk_window_get_position(GTK_WINDOW(widget), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(widget), &g.width, &g.height);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto& g = g_geometry[rec->config.label];
  g.maximized = rec->filled || (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (g.width == 0) gtk_window_get_size(GTK_WINDOW(widget), &g.width, &g.height);
  return FALSE;
}

// The monitor a window is on (or, before it is placed, the primary one).
GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* top = gtk_widget_get_window(window);
  GdkMonitor* monitor = top ? gdk_display_get_monitor_at_window(display, top) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// The monitor a window is about to show on: the one under the pointer for a
// centred window (where GTK centres it), else the one holding the middle of
// the place it was given.
GdkMonitor* target_monitor(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GtkWindowPosition placing = GTK_WIN_POS_NONE;
  g_object_get(window, "window-position", &placing, nullptr);
  GdkMonitor* monitor = nullptr;
  GtkWindow* parent = gtk_window_get_transient_for(window);
  if (placing == GTK_WIN_POS_CENTER_ON_PARENT && parent) return monitor_of(GTK_WIDGET(parent));
  if (placing == GTK_WIN_POS_CENTER || placing == GTK_WIN_POS_MOUSE) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  } else if (placing == GTK_WIN_POS_NONE) {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
  }
  return monitor ? monitor : monitor_of(GTK_WIDGET(window));
}

}  // namespace

void detail::fit_to_work_area(GtkWindow* window, int min_width, int min_height, bool on_screen) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* top = gtk_widget_get_window(widget);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  int frame_w = 0, frame_h = 0;
  if (gtk_style_context_has_class(gtk_widget_get_style_context(widget), "solid-csd")) {
    frame_w = std::max(0, gdk_window_get_width(top) - width);
    frame_h = std::max(0, gdk_window_get_height(top) - height);
  }
  GdkMonitor* monitor =
      on_screen ? monitor_of(widget) : target_monitor(window, width + frame_w, height + frame_h);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int fit_w = std::max(1, area.width - frame_w), fit_h = std::max(1, area.height - frame_h);
  if (width > fit_w || height > fit_h) {
    if (min_width > fit_w || min_height > fit_h) {
      GdkGeometry geometry{};
      geometry.min_width = std::min(min_width, fit_w);
      geometry.min_height = std::min(min_height, fit_h);
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    width = std::min(width, fit_w);
    height = std::min(height, fit_h);
    gtk_window_resize(window, width, height);
  }
  GtkWindowPosition placing = GTK_WIN_POS_NONE;
  g_object_get(window, "window-position", &placing, nullptr);
  // GTK keeps a centred window inside when it first places it.
  if (placing != GTK_WIN_POS_NONE && !on_screen) return;
  // Positions are the content's; the frame lies evenly around it.
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  const int left = area.x + frame_w / 2, top_edge = area.y + frame_h / 2;
  int inside_x = std::max(left, std::min(x, left + fit_w - width));
  int inside_y = std::max(top_edge, std::min(y, top_edge + fit_h - height));
  if (inside_x != x || inside_y != y) gtk_window_move(window, inside_x, inside_y);
}

namespace {

// Runs once the window exists on the screen but before it is first shown:
// the window, with the frame GTK draws around its content when no compositor
// draws shadows, keeps within its monitor's work area. A size asked for (or
// restored) that is larger shrinks to fit, its minimum size too; a window
// placed by position moves inside. (With a compositor the frame is an
// invisible shadow that may lie outside the work area.)
void fit_work_area(GtkWidget* widget, gpointer data) {
  const auto& config = static_cast<WindowRec*>(data)->config;
  detail::fit_to_work_area(GTK_WINDOW(widget), config.min_width, config.min_height);
}

// Maximizes the window; without a window manager that does it, the window
// fills its monitor's work area and remembers where it was.
void maximize(WindowRec& r) {
  auto* window = GTK_WINDOW(r.window);
  if (manager_maximizes(r.window)) {
    gtk_window_maximize(window);
    return;
  }
  if (r.filled) return;
  GdkMonitor* monitor = monitor_of(r.window);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_get_position(window, &r.restore.x, &r.restore.y);
  gtk_window_get_size(window, &r.restore.width, &r.restore.height);
  r.filled = true;
  g_geometry[r.config.label].maximized = true;
  gtk_window_move(window, area.x, area.y);
  gtk_window_resize(window, area.width, area.height);
}

void unmaximize(WindowRec& r) {
  auto* window = GTK_WINDOW(r.window);
  if (!r.filled) {
    gtk_window_unmaximize(window);
    return;
  }
  r.filled = false;
  g_geometry[r.config.label].maximized = false;
  gtk_window_move(window, r.restore.x, r.restore.y);
  gtk_window_resize(window, r.restore.width, r.restore.height);
}

template <class F>
void on_window(std::string_view label, F fn) {
  post_to_main([label = std::string(label), fn = std::move(fn)] {
    if (auto* rec = detail::find_window(label)) fn(*rec);
  });
}

}  // namespace

void on_page_gone(std::function<void(const std::string& window, std::uint64_t page)> fn) {
  detail::state().page_gone.push_back(std::move(fn));
}

kavro_base::Result<void> create_window(WindowConfig config) {
  auto& s = detail::state();
  if (!s.context) return kavro_base::fail("the application is not built");
  if (detail::find_window(config.label))
    return kavro_base::fail("a window labelled `" + config.label + "` exists");
  auto rec = std::make_unique<WindowRec>();
  rec->config = std::move(config);
  const auto& c = rec->config;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), c.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), c.width, c.height);
  if (c.min_width > 0 || c.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = c.min_width;
    geometry.min_height = c.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (c.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), c.resizable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), c.focus);
  if (!c.decorations) {
    // No system title bar: an empty client-side title bar keeps the resize
    // edges that a plain undecorated window would lose.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  }
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual && gdk_screen_is_composited(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  if (!c.parent.empty()) {
    if (auto* parent = detail::find_window(c.parent)) {
      gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent->window));
      // A child window ends with its parent.
      gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
      if (c.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
    }
  }
  if (GdkPixbuf* pixbuf = detail::icon_pixbuf(s.config.icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  if (c.corner_radius > 0) {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "decoration { border-radius: " +
                       std::to_string(static_cast<int>(std::lround(c.corner_radius))) + "px; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  rec->content = webkit_user_content_manager_new();
  rec->window = window;
  if (c.bridge) detail::install_bridge(*rec);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", rec->content,
      "is-controlled-by-automation", s.config.automation ? TRUE : FALSE, nullptr));
  rec->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (c.visible) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  } else {
    rec->offscreen = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(rec->offscreen), c.width, c.height);
    gtk_container_add(GTK_CONTAINER(rec->offscreen), GTK_WIDGET(view));
  }

  WindowRec* raw = rec.get();
  g_signal_connect(view, "draw", G_CALLBACK(clip_corners), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "create", G_CALLBACK(no_new_view), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect_after(window, "realize", G_CALLBACK(fit_work_area), raw);

  std::string url = c.url;
  if (!url.empty() && url.find(':') == std::string::npos && c.bridge)
    url = c.bridge_origin + "/" + url;
  bool visible = c.visible;
  s.windows.emplace(c.label, std::move(rec));
  gtk_widget_show(GTK_WIDGET(view));
  if (visible)
    gtk_widget_show(window);
  else
    gtk_widget_show(raw->offscreen);
  if (!url.empty()) webkit_web_view_load_uri(view, url.c_str());
  return {};
}

std::string detail::web_process_end_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "网页进程崩溃了";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "网页进程内存超限";
    default: return "网页进程已结束";
  }
}

bool window_exists(std::string_view label) {
  return detail::find_window(label) != nullptr;
}

// Moves a web view that waited offscreen into its window.
static void adopt_view(WindowRec& r) {
  if (!r.offscreen) return;
  GtkWidget* view = GTK_WIDGET(r.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(r.offscreen), view);
  gtk_container_add(GTK_CONTAINER(r.window), view);
  g_object_unref(view);
  gtk_widget_destroy(r.offscreen);
  r.offscreen = nullptr;
}

void show_window(std::string_view label) {
  on_window(label, [](WindowRec& r) {
    adopt_view(r);
    gtk_widget_show(r.window);
  });
}
// Moves the web view of a window being hidden into an offscreen window of the
// same size: a hidden page keeps its frames and timers running.
static void park_view(WindowRec& r) {
  if (r.offscreen || !gtk_widget_get_visible(r.window)) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(r.window), &width, &height);
  r.offscreen = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(r.offscreen), width, height);
  GtkWidget* view = GTK_WIDGET(r.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(r.window), view);
  gtk_container_add(GTK_CONTAINER(r.offscreen), view);
  g_object_unref(view);
  gtk_widget_show(r.offscreen);
}

void hide_window(std::string_view label) {
  on_window(label, [](WindowRec& r) {
    park_view(r);
    gtk_widget_hide(r.window);
  });
}
void focus_window(std::string_view label) {
  on_window(label, [](WindowRec& r) {
    adopt_view(r);
    gtk_window_present(GTK_WINDOW(r.window));
  });
}
void minimize_window(std::string_view label) {
  on_window(label, [](WindowRec& r) { gtk_window_iconify(GTK_WINDOW(r.window)); });
}
void unminimize_window(std::string_view label) {
  on_window(label, [](WindowRec& r) { gtk_window_deiconify(GTK_WINDOW(r.window)); });
}
void maximize_window(std::string_view label) {
  on_window(label, [](WindowRec& r) { maximize(r); });
}
void unmaximize_window(std::string_view label) {
  on_window(label, [](WindowRec& r) { unmaximize(r); });
}
void toggle_maximize_window(std::string_view label) {
  on_window(label, [](WindowRec& r) {
    if (is_maximized(r))
      unmaximize(r);
    else
      maximize(r);
  });
}
void start_dragging_window(std::string_view label) {
  on_window(label, [](WindowRec& r) {
    GdkDisplay* display = gtk_widget_get_display(r.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(r.window), 1, x, y, GDK_CURRENT_TIME);
  });
}
void close_window(std::string_view label) {
  on_window(label, [](WindowRec& r) { gtk_window_close(GTK_WINDOW(r.window)); });
}
void destroy_window(std::string_view label) {
  on_window(label, [](WindowRec& r) { gtk_widget_destroy(r.window); });
}
void open_devtools(std::string_view label) {
  on_window(label, [](WindowRec& r) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(r.view), TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(r.view));
  });
}

void request_window_attention(std::string_view label) {
  on_window(label, [](WindowRec& r) {
    // On X11 the hint is the window manager's urgency flag (WM_HINTS), which
    // taskbars show by flashing or marking the window's entry.
    if (!gtk_window_is_active(GTK_WINDOW(r.window)))
      gtk_window_set_urgency_hint(GTK_WINDOW(r.window), TRUE);
  });
}

void window_module(Invocation call, Responder responder) {
  const std::string& label = call.window;
  const std::string& op = call.command;
  if (op == "minimize") {
    minimize_window(label);
  } else if (op == "toggle_maximize") {
    toggle_maximize_window(label);
  } else if (op == "is_maximized") {
    return responder.resolve(window_is_maximized(label) ? "true" : "false");
  } else if (op == "close") {
    close_window(label);
  } else if (op == "start_dragging") {
    start_dragging_window(label);
  } else if (op == "request_user_attention") {
    // GTK has one urgency level: "critical" and "informational" both set it.
    request_window_attention(label);
  } else {
    return responder.reject("window." + op + " not allowed");
  }
  responder.resolve("null");
}

bool window_is_maximized(std::string_view label) {
  auto* rec = detail::find_window(label);
  return rec && is_maximized(*rec);
}

bool window_is_visible(std::string_view label) {
  auto* rec = detail::find_window(label);
  return rec && gtk_widget_get_visible(rec->window);
}

std::optional<WindowGeometry> window_geometry(std::string_view label) {
  auto it = g_geometry.find(label);
  if (it == g_geometry.end() || it->second.width <= 0) return std::nullopt;
  return it->second;
}

void set_window_geometry(std::string_view label, const WindowGeometry& g) {
  auto* rec = detail::find_window(label);
  if (!rec) return;
  if (g.width > 0 && g.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(rec->window), g.width, g.height);
    gtk_window_resize(GTK_WINDOW(rec->window), g.width, g.height);
  }
  gtk_window_set_position(GTK_WINDOW(rec->window), GTK_WIN_POS_NONE);
  gtk_window_move(GTK_WINDOW(rec->window), g.x, g.y);
  if (g.maximized) maximize(*rec);
}

kavro_base::Result<void> navigate(std::string_view label, std::string_view url) {
  auto* rec = detail::find_window(label);
  if (!rec) return kavro_base::fail("no window labelled `" + std::string(label) + "`");
  std::string u(url);
  if (rec->config.bridge && !detail::uri_on_origin(u, rec->config.bridge_origin))
    return kavro_base::fail("navigation to " + u + " refused");
  webkit_web_view_load_uri(rec->view, u.c_str());
  return {};
}

std::string current_url(std::string_view label) {
  auto* rec = detail::find_window(label);
  if (!rec) return {};
  const char* uri = webkit_web_view_get_uri(rec->view);
  return uri ? uri : "";
}

}  // namespace kavro_desktop::platform
