// Start-up: configuration, commands, modules and the run loop, wired together.
#include "kavro_desktop/lib.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kavro_base/runtime.h"

#include "kavro_desktop/files/download.h"
#include "kavro_desktop/files/local_files.h"
#include "kavro_desktop/files/ref_media.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/platform/audio_output.h"
#include "kavro_desktop/platform/video_sink.h"
#include "kavro_desktop/service/fetch.h"
#include "kavro_desktop/service/peer.h"
#include "kavro_desktop/shell/auth.h"
#include "kavro_desktop/shell/brand.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/dialog.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_desktop/shell/invite_hint.h"
#include "kavro_desktop/shell/logger.h"
#include "kavro_desktop/shell/notification.h"
#include "kavro_desktop/shell/oauth.h"
#include "kavro_desktop/shell/tray.h"
#include "kavro_desktop/shell/window_state.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/mod.h"
#include "kavro_desktop/update/updater.h"

namespace kavro_desktop::lib {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
constexpr auto kBlockingWorkAtExit = std::chrono::seconds(5);

struct ConfigJob {
  const TestHooks* hooks;
  std::optional<kavro_base::Result<config::AppContext>> result;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  if (job->hooks->fail_config)
    job->result.emplace(kavro_base::fail("configuration build failed on request of the test hook"));
  else
    job->result.emplace(config::build_app_context(frontend::embedded_assets()));
  return nullptr;
}

// Builds the configuration on a thread of its own with an 8 MiB stack.
config::AppContext configuration(const TestHooks& hooks) {
  ConfigJob job{&hooks, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                 pthread_create(&thread, &attr, build_config, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("failed to spawn a thread with an 8 MiB stack to build the configuration\n", stderr);
    std::exit(101);
  }
  pthread_setname_np(thread, "kavro-config");
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "the application configuration failed during creation: %s\n",
                 job.result ? job.result->error().chain().c_str() : "no result");
    std::exit(101);
  }
  return std::move(*job.result).value();
}

// The commands of the shell and of front-end delivery; the other modules
// install theirs the same way.
void install_commands() {
  using kavro_base::json::Value;
  using Out = kavro_base::Result<Value>;
  dispatch::implement("show_main_window",
                      dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Out> {
                        reveal_main_window(call.window);
                        co_return Value();
                      }));
  dispatch::implement("open_developer_tools",
                      dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Out> {
                        platform::open_devtools(call.window);
                        co_return Value();
                      }));
  dispatch::implement("app_version", dispatch::MainHandler([](const dispatch::Call&) -> Out {
                        return Value(frontend::current_version());
                      }));
  auth::install_commands();
  brand::install_commands();
  download::install_commands();
  invite_hint::install_commands();
  local_files::install_commands();
  tray::install_commands();
  oauth::install_commands();
  ref_media::install_commands();
  render_worker::install_commands();
  template_::cache::install_commands();
  template_::install_commands();
  updater::install_commands();
  // The tray shows what the render node and the template runs are doing.
  render_worker::display() = {tray::on_render_state, tray::on_render_finished};
  template_::outlets().tray = tray::on_template_progress;
}

// Test builds only: once the front end has revealed itself, opens an OAuth
// window on any address (the command admits only the providers' hosts).
void open_test_oauth(const TestHooks::OAuth& request) {
  if (!frontend::REVEALED.load(std::memory_order_acquire)) {
    platform::post_to_main_after(std::chrono::milliseconds(100),
                                 [request] { open_test_oauth(request); });
    return;
  }
  oauth::open_window(request.url, request.callback, "wechat", "微信登录", [](auto built) {
    if (!built.ok()) logger::error("desktop", "test OAuth window: " + built.error().chain());
  });
}

void setup(const TestHooks& hooks) {
  std::string main(config::MAIN_WINDOW);
  // Window-state persistence works by itself: the main window takes the size,
  // position and maximized state it had when the application last ended.
  if (auto dir = platform::config_dir(); dir.ok() && platform::window_exists(main))
    window_state::restore(main, dir.value());
  logger::init_file();
  // Part files that downloads of ended processes left behind.
  asio::post(kavro_base::runtime::blocking_pool(), [] { download::remove_stale_parts(); });
  // The front end loads first: its web process starts its work while the
  // tray is made.
  if (platform::window_exists(main)) {
    auto loaded = frontend::load_and_watch(main);
    if (loaded.ok())
      logger::info("frontend", "frontend " + frontend::current_version());
    else
      logger::warn("frontend", "failed to load frontend protocol: " + loaded.error().chain());
  }
  tray::init();
  if (hooks.fake_render) render_worker::publish(*hooks.fake_render);
  if (hooks.oauth) open_test_oauth(*hooks.oauth);
}

}  // namespace

void reveal_main_window(const std::string& window) {
  logger::info("desktop", "reveal main window");
  frontend::REVEALED.store(true, std::memory_order_release);
  platform::show_window(window);
  platform::focus_window(window);
}

void run(const TestHooks& hooks) {
  // First of all, a second start asks the running program to bring its
  // window forward and ends, without loading anything more.
  platform::set_app_id(std::string(config::IDENTIFIER));
  platform::start_up(std::string(config::PRODUCT_NAME));
  config::AppContext context = configuration(hooks);
  // A newer build installed by an application update runs in this one's
  // place, however the program was started.
  platform::set_app_id(context.identifier);
  updater::hand_off();
  logger::init();
  // Before any web process starts: where no sound can be heard, pages play
  // their media's sound into a silent sink rather than trying every sound
  // device library, each failure of which the web process prints.
  if (platform::audio_output::silence_when_absent())
    logger::info("desktop", "no sound output on this machine: pages play their sound silently");
  // Likewise a video sink whose GL elements are missing: pages draw video
  // through the plain sink without the web process warning for each video.
  if (platform::video_sink::plain_when_gl_missing())
    logger::info("desktop", "GStreamer has no GL elements here: pages draw video without them");

  platform::Builder builder;
  std::string policy = context.content_security_policy;
  frontend::FrontendAssets assets = context.assets;
  builder.schemes.emplace_back(std::string(frontend::SCHEME),
                               [policy, assets](const platform::SchemeRequest& request) {
                                 frontend::ServeContext serve;
                                 if (auto dir = platform::data_dir(); dir.ok())
                                   serve.data_dir = dir.value();
                                 serve.content_security_policy = policy;
                                 serve.assets = assets;
                                 return frontend::handle_frontend_protocol(request, serve);
                               });
  auto permissions = context.permissions;
  auto guarded = [context](std::string module, platform::ModuleHandler handler) {
    return [context, module, handler](platform::Invocation call, platform::Responder responder) {
      if (call.window != config::MAIN_WINDOW || !config::permitted(context, module, call.command))
        return responder.reject(module + "." + call.command + " not allowed");
      handler(std::move(call), std::move(responder));
    };
  };
  // The built-in modules, in their order: HTTP fetch, notifications, window
  // control (the window state keeps itself, see `setup`), dialogs, the
  // remote desktop's WebRTC peer.
  builder.modules.emplace_back("http", guarded("http", fetch::module(context.http_allow)));
  builder.modules.emplace_back("notification",
                               guarded("notification", notification::module(context.product_name)));
  builder.modules.emplace_back("window", guarded("window", platform::window_module));
  builder.modules.emplace_back("dialog", guarded("dialog", dialog::module()));
  builder.modules.emplace_back("peer", guarded("peer", peer::module()));
  // A page's remote-desktop sessions end with the page.
  platform::on_page_gone(peer::page_gone);
  install_commands();
  builder.command_handler = dispatch::handle;
  builder.setup = [hooks] { setup(hooks); };
  // Every exit request (the last window gone, a termination signal, a
  // restart) passes the quit protocol, which may keep the program running.
  builder.on_run_event = [](platform::RunEvent, std::optional<int> code) {
    return tray::on_exit_requested(code);
  };
  context.main_window.on_page_ended = [](const std::string& why, bool reloaded) {
    logger::warn("desktop",
                 "main window page ended: " + why +
                     (reloaded ? "; loading it again"
                               : "; it ended soon after the last reload, not loaded again"));
  };
  // The close button never closes the main window by itself.
  context.main_window.on_close_requested = [] {
    tray::on_close_requested();
    return true;
  };

  platform::AppConfig app;
  app.app_id = context.identifier;
  app.product_name = context.product_name;
  app.version = context.version;
  app.windows.push_back(context.main_window);
  app.icon = context.icon;
  app.asset_scope = context.asset_scope;
  app.automation = hooks.automation;
  auto built = platform::build(std::move(app), std::move(builder));
  if (!built.ok()) {
    std::fprintf(stderr, "error while building the application: %s\n",
                 built.error().chain().c_str());
    std::exit(101);
  }
  int code = platform::run();
  // The runtime's tasks read objects that are destroyed at the process's
  // end (the session, the logger): they stop here first. Blocking work (a
  // render that was cancelled on quitting) gets a few seconds.
  const bool settled = kavro_base::runtime::shutdown(kBlockingWorkAtExit);
  if (!settled) logger::warn("desktop", "blocking work still running at exit");
  // Downloads cut short leave no part file in the user's folders.
  download::remove_parts_in_progress();
  if (auto dir = platform::config_dir(); dir.ok())
    window_state::save({std::string(config::MAIN_WINDOW)}, dir.value());
  platform::end_session_bus();
  // The restart after an application update starts the installed build.
  if (code == updater::RESTART_EXIT_CODE) updater::relaunch();
  if (!settled) {
    // Work still running could touch the objects that exit() destroys.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::exit(code);
}

}  // namespace kavro_desktop::lib
