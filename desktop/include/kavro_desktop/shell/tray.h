// The tray icon, the main window's close button and the quit protocol with
// the front end. Every question to the front end ("app://quit-requested",
// "app://render-quit-requested") must be acknowledged within 3 s, so that a
// broken or missing page never keeps the program from quitting; while a film
// renders, quitting first asks whether to hide, quit after the render or quit
// now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavro_base/json_record.h"
#include "kavro_base/result.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"

namespace kavro_desktop::tray {

// What the main window's close button does.
enum class CloseBehavior { ask, tray, quit };
// The user's answer to the render prompt.
enum class RenderQuitChoice { tray, after_render, quit };

// The content of "window-close.json".
struct CloseConfig {
  std::optional<CloseBehavior> behavior;
};

// The answer of `window_close_behavior`.
struct CloseBehaviorState {
  CloseBehavior behavior = CloseBehavior::ask;
  bool tray = false;  // the tray icon exists and the desktop shows it
};

// The payload of "app://render-quit-requested".
struct RenderQuitPrompt {
  std::uint32_t progress = 0;  // percent, 0 to 100
  std::string title;
  bool tray = false;
};

kavro_base::Result<CloseBehavior> json_read(kavro_base::json::Input in,
                                            kavro_base::json::Tag<CloseBehavior>);
void json_write(kavro_base::json::Writer& out, CloseBehavior value);
kavro_base::Result<RenderQuitChoice> json_read(kavro_base::json::Input in,
                                               kavro_base::json::Tag<RenderQuitChoice>);
void json_write(kavro_base::json::Writer& out, RenderQuitChoice value);
kavro_base::Result<CloseConfig> json_read(kavro_base::json::Input in,
                                          kavro_base::json::Tag<CloseConfig>);
void json_write(kavro_base::json::Writer& out, const CloseConfig& config);
void json_write(kavro_base::json::Writer& out, const CloseBehaviorState& state);
void json_write(kavro_base::json::Writer& out, const RenderQuitPrompt& prompt);

inline constexpr std::string_view TRAY_ID = "main";
inline constexpr std::string_view PRODUCT = "Kavro";
inline constexpr std::string_view QUIT_REQUESTED = "app://quit-requested";
inline constexpr std::string_view RENDER_QUIT_REQUESTED = "app://render-quit-requested";
// How long the front end has to acknowledge a prompt.
inline constexpr std::chrono::milliseconds ACK_LIMIT{3000};
// How long a forced quit waits for template runs to stop.
inline constexpr std::chrono::milliseconds STOP_LIMIT{3000};
// The exit code of the restart after an application update.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

// Process-wide state. TRAY_READY: the tray icon exists (never cleared); the
// window hides into it only while a tray host shows it (`tray_available`).
// QUIT_AFTER_RENDER: quit when the running job ends (taken back by swap).
// PROMPT_SEQ: the number of the newest prompt; ACKED_SEQ: the newest number
// acknowledged. (That the program is quitting is `jobs::EXITING`.)
extern std::atomic<bool> TRAY_READY;
extern std::atomic<bool> QUIT_AFTER_RENDER;
extern std::atomic<std::uint64_t> PROMPT_SEQ;
extern std::atomic<std::uint64_t> ACKED_SEQ;

// The current close behaviour (kept under a lock).
CloseBehavior behavior();

// Main thread. Whether the window can hide into the tray and come back: the
// icon exists and a tray host shows it.
bool tray_available();

// Everything the protocol does to windows, the page, the tray and the
// process goes through a Host. The program's host is the framework layer;
// tests put in their own with a clock they control.
class Host {
 public:
  virtual ~Host() = default;
  // The main window. `main_exists` is asked on the main thread only.
  virtual bool main_exists() = 0;
  virtual kavro_base::Result<void> hide_main() = 0;
  virtual kavro_base::Result<void> minimize_main() = 0;
  virtual kavro_base::Result<void> unminimize_main() = 0;
  virtual kavro_base::Result<void> show_main() = 0;
  virtual kavro_base::Result<void> focus_main() = 0;
  // Fails when the request cannot be handed to the run loop.
  virtual kavro_base::Result<void> destroy_main() = 0;
  // Ends the run loop at once with a code.
  virtual void exit(int code) = 0;
  // Emits an event with a JSON payload to the front end.
  virtual kavro_base::Result<void> emit(std::string_view event, std::string payload) = 0;
  // Builds the tray icon with its menu; `on_menu` receives the id of a chosen
  // item.
  virtual kavro_base::Result<void> build_tray(std::function<void(std::string)> on_menu) = 0;
  virtual bool tray_exists() = 0;
  // Whether the desktop shows tray icons at all (a tray host runs); asked on
  // the main thread.
  virtual bool tray_shown() = 0;
  virtual void set_tooltip(std::string text) = 0;
  // Runs `fn` on the main thread once `delay` has passed.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs `fn` on the main thread (at once when called there).
  virtual void on_main(std::function<void()> fn) = 0;
  // Asks every template run to stop; the handle ends when they have.
  virtual std::optional<kavro_base::runtime::JoinHandle<void>> stop_templates(
      std::string_view reason) = 0;
  // Waits for `signal` at most `limit` without blocking the main thread, then
  // runs `then` on the main thread.
  virtual void wait_then(kavro_base::runtime::JoinHandle<void> signal,
                         std::chrono::milliseconds limit, std::function<void()> then) = 0;
};

// The host of the program: the framework layer and the shared runtime.
std::shared_ptr<Host> framework_host();
// Replaces the host (tests); the framework's is used until then.
void set_host(std::shared_ptr<Host> host);

// "window-close.json" in the configuration folder; none when the folder
// cannot be resolved.
std::optional<std::filesystem::path> config_path();

// Reads the close behaviour ("ask" on any failure) and builds the tray icon.
// Main thread, once.
void init();

// The main window's close button; the window always stays open here.
void on_close_requested();
// An exit request of the run loop; true keeps the program running.
bool on_exit_requested(std::optional<int> code);
// Unminimizes, shows and focuses the main window, once the front end has
// revealed itself.
void show_main();

// The tooltip of a render state: "Kavro" when idle.
std::string render_tooltip(const render_worker::RenderState& state, bool quit_after_render);
// The percent of a job's fraction: clamped to 0..1, rounded half away from
// zero; not a number is 0.
std::uint32_t percent(float fraction);

// Called by the render node for every state it publishes, and after every
// job (finished, failed or cancelled).
void on_render_state(const render_worker::RenderState& state);
void on_render_finished();
// Called by the template runtime when its runs' progress text changes
// (nothing when no run is active).
void on_template_progress(std::optional<std::string> text);

// The quit request: the render prompt while a render runs, else a forced
// quit.
void request_quit();
// The render prompt.
void ask_render_quit();
// Marks the program as exiting, cancels the render, stops the template runs
// (waiting up to 3 s for them) and destroys the main window.
void force_quit();

// The commands.
void ack_quit_prompt();
kavro_base::Result<void> confirm_quit();
kavro_base::Result<void> hide_main_to_tray();
kavro_base::Result<void> render_quit_choice(RenderQuitChoice choice);
CloseBehaviorState window_close_behavior();
kavro_base::Result<void> set_window_close_behavior(CloseBehavior value);

// Installs the six commands into the dispatcher.
void install_commands();

}  // namespace kavro_desktop::tray
