// Automation of the windows' web views by a WebDriver server (test builds):
// the server starts the program, connects to WebKit's remote inspector and
// opens an automation session, which asks the application for a view to
// drive. The answer is the first configured window's view; windows made
// later are controlled by automation too, so the session lists them as they
// come.
#include <cstdio>

#include "internal.h"

namespace kavro_desktop::platform::detail {
namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  auto& s = state();
  if (s.config.windows.empty()) return nullptr;
  WindowRec* rec = find_window(s.config.windows.front().label);
  return rec ? rec->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  auto& s = state();
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s.config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(s.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

void enable_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace kavro_desktop::platform::detail
