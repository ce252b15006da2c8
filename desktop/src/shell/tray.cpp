// The tray icon, the close button and the quit protocol with the front end.
#include "kavro_desktop/shell/tray.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::tray {

namespace json = kavro_base::json;
using kavro_base::Result;

// Decides what closing the main window does and carries out quitting, in step with the front end.
// A close or quit request may turn into a numbered prompt event; the front end acknowledges it and
// later answers through one of the commands installed at the end, while a watchdog goes on without
// it if no acknowledgement comes. Quitting during a render asks first, unless jobs::EXITING says
// an exit is already under way. force_quit() cancels the work, waits a limited time for template
// runs and then destroys the window. Window, tray and timer requests pass through the replaceable
// Host.
std::atomic<bool> TRAY_READY{false};
// Set when the user wants to quit once the render is done. It is taken with exchange(false), so of
// on_render_finished() and render_quit_choice() just one acts on it.
std::atomic<bool> QUIT_AFTER_RENDER{false};
// Number of the latest prompt. Close and render prompts share the counter, so a new prompt of
// either kind retires the watchdog of the one before.
std::atomic<std::uint64_t> PROMPT_SEQ{0};
// Highest prompt number the front end has acknowledged; a prompt counts as seen once this reaches
// its number.
std::atomic<std::uint64_t> ACKED_SEQ{0};

namespace {

constexpr std::string_view kBehaviorNames[] = {"ask", "tray", "quit"};
constexpr std::string_view kChoiceNames[] = {"tray", "after_render", "quit"};
constexpr auto behavior_enum = json::enumeration<CloseBehavior>(kBehaviorNames);
constexpr auto choice_enum = json::enumeration<RenderQuitChoice>(kChoiceNames);

constexpr auto close_config_record = json::record<CloseConfig>(
    "struct CloseConfig", json::optional("behavior", &CloseConfig::behavior));
constexpr auto behavior_state_record = json::record<CloseBehaviorState>(
    "struct CloseBehaviorState", json::required("behavior", &CloseBehaviorState::behavior),
    json::required("tray", &CloseBehaviorState::tray));
constexpr auto prompt_record = json::record<RenderQuitPrompt>(
    "struct RenderQuitPrompt", json::required("progress", &RenderQuitPrompt::progress),
    json::required("title", &RenderQuitPrompt::title),
    json::required("tray", &RenderQuitPrompt::tray));

constexpr std::string_view kMainWindow = config::MAIN_WINDOW;
constexpr std::string_view kQuitReason = "退出";

std::mutex g_behavior_mutex;
CloseBehavior g_behavior = CloseBehavior::ask;

std::mutex g_host_mutex;
std::shared_ptr<Host> g_host;

// Hands out a shared pointer, so a host replaced by set_host() meanwhile stays alive until its
// caller is done. The framework host is made on first use.
std::shared_ptr<Host> host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host) g_host = framework_host();
  return g_host;
}

// The program's host: window requests, events and the tray go through the
// framework layer, which carries them to the main thread.
class FrameworkHost final : public Host {
 public:
  bool main_exists() override { return platform::window_exists(kMainWindow); }
  Result<void> hide_main() override {
    platform::hide_window(kMainWindow);
    return {};
  }
  Result<void> minimize_main() override {
    platform::minimize_window(kMainWindow);
    return {};
  }
  Result<void> unminimize_main() override {
    platform::unminimize_window(kMainWindow);
    return {};
  }
  Result<void> show_main() override {
    platform::show_window(kMainWindow);
    return {};
  }
  Result<void> focus_main() override {
    platform::focus_window(kMainWindow);
    return {};
  }
  Result<void> destroy_main() override {
    platform::destroy_window(kMainWindow);
    return {};
  }
  void exit(int code) override { platform::exit_now(code); }
  Result<void> emit(std::string_view event, std::string payload) override {
    // Events reach the pages of the main window; without it nobody hears.
    if (platform::is_main_thread() && !platform::window_exists(kMainWindow))
      return kavro_base::fail("no window receives events");
    // Off the main thread the window was not checked above, so success there does not prove that a
    // page received the event.
    platform::emit(event, std::move(payload));
    return {};
  }
  Result<void> build_tray(std::function<void(std::string)> on_menu) override {
    platform::TrayConfig tray;
    tray.id = std::string(TRAY_ID);
    tray.tooltip = std::string(PRODUCT);
    tray.icon = platform::app_icon();
    // The ids are the ones on_menu() compares. The middle entry has an empty id and matches
    // nothing there.
    tray.items = {{"tray-show", "显示主窗口"}, {"", ""}, {"tray-quit", "退出"}};
    tray.on_menu = std::move(on_menu);
    return platform::create_tray(std::move(tray));
  }
  bool tray_exists() override { return platform::tray_exists(TRAY_ID); }
  bool tray_shown() override { return platform::tray_host_present(); }
  void set_tooltip(std::string text) override {
    platform::set_tray_tooltip(TRAY_ID, std::move(text));
  }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    platform::post_to_main_after(delay, std::move(fn));
  }
  // Runs the function at once when already on the main thread, so a caller must not count on it
  // being deferred.
  void on_main(std::function<void()> fn) override {
    if (platform::is_main_thread())
      fn();
    else
      platform::post_to_main(std::move(fn));
  }
  std::optional<kavro_base::runtime::JoinHandle<void>> stop_templates(
      std::string_view reason) override {
    return jobs::stop_templates(reason);
  }
  void wait_then(kavro_base::runtime::JoinHandle<void> signal, std::chrono::milliseconds limit,
                 std::function<void()> then) override {
    // The lambda captures nothing on purpose: parameters are moved into the coroutine frame, while
    // captures would be gone once wait_then() returns and the coroutine is still waiting.
    auto wait = [](kavro_base::runtime::JoinHandle<void> signal, std::chrono::milliseconds limit,
                   std::function<void()> then) -> asio::awaitable<void> {
      auto waiting = signal.wait();
      // The outcome is ignored, because the next step has to run whether the signal came or the
      // limit passed.
      co_await kavro_base::runtime::timeout(std::move(waiting), limit);
      platform::post_to_main(std::move(then));
    };
    kavro_base::runtime::spawn(wait(std::move(signal), limit, std::move(then)));
  }
};

std::string to_json(const auto& value) {
  return json::to_text(value);
}

void set_tooltip(std::string text) {
  auto h = host();
  if (!h->tray_exists()) return;
  h->set_tooltip(std::move(text));
}

void on_menu(const std::string& id) {
  if (id == "tray-show")
    show_main();
  else if (id == "tray-quit")
    request_quit();
}

// Starts the watchdog of prompt `seq`: after 3 s, unless a newer prompt was
// issued or the front end acknowledged, `expire` runs.
void watch(std::uint64_t seq, std::function<void()> expire) {
  host()->after(ACK_LIMIT, [seq, expire = std::move(expire)] {
    // For prompt 3, the watchdog stays quiet if PROMPT_SEQ has moved on to 4 or ACKED_SEQ is 3 or
    // more; it expires only while 3 is still the latest and unacknowledged.
    if (PROMPT_SEQ.load() != seq || ACKED_SEQ.load() >= seq) return;
    expire();
  });
}

// Destroys the main window, which ends the program; exits with 0 when there
// is none. Main thread.
Result<void> end_program() {
  auto h = host();
  if (!h->main_exists()) {
    h->exit(0);
    return {};
  }
  auto destroyed = h->destroy_main();
  if (!destroyed.ok())
    logger::error("quit", "failed to destroy main window: " + destroyed.error().chain());
  return destroyed;
}

// Hiding is for the case where the tray can bring the window back; otherwise it is minimized and
// stays reachable from the desktop.
Result<void> hide_or_minimize(bool tray) {
  auto h = host();
  if (!h->main_exists()) return kavro_base::fail("主窗口不存在");
  return tray ? h->hide_main() : h->minimize_main();
}

}  // namespace

Result<CloseBehavior> json_read(json::Input in, json::Tag<CloseBehavior>) {
  return behavior_enum.read(in);
}
void json_write(json::Writer& out, CloseBehavior value) {
  behavior_enum.write(out, value);
}
Result<RenderQuitChoice> json_read(json::Input in, json::Tag<RenderQuitChoice>) {
  return choice_enum.read(in);
}
void json_write(json::Writer& out, RenderQuitChoice value) {
  choice_enum.write(out, value);
}
Result<CloseConfig> json_read(json::Input in, json::Tag<CloseConfig>) {
  return close_config_record.read(in);
}
void json_write(json::Writer& out, const CloseConfig& config) {
  close_config_record.write(out, config);
}
void json_write(json::Writer& out, const CloseBehaviorState& state) {
  behavior_state_record.write(out, state);
}
void json_write(json::Writer& out, const RenderQuitPrompt& prompt) {
  prompt_record.write(out, prompt);
}

CloseBehavior behavior() {
  std::lock_guard lock(g_behavior_mutex);
  return g_behavior;
}

// Creating the icon is not enough: a tray host must also be showing it at this moment, so the
// answer can change while the program runs.
bool tray_available() {
  return TRAY_READY.load() && host()->tray_shown();
}

std::shared_ptr<Host> framework_host() {
  return std::make_shared<FrameworkHost>();
}

// Passing null makes the next host() call build the framework host again.
void set_host(std::shared_ptr<Host> next) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(next);
}

std::optional<std::filesystem::path> config_path() {
  auto dir = platform::config_dir();
  if (!dir.ok()) return std::nullopt;
  return dir.value() / "window-close.json";
}

void init() {
  {
    std::lock_guard lock(g_behavior_mutex);
    // Set before the file is read, so a missing, unreadable or invalid file, or one without a
    // behavior, leaves "ask" in force.
    g_behavior = CloseBehavior::ask;
    if (auto path = config_path()) {
      std::ifstream in(*path, std::ios::binary);
      std::ostringstream text;
      if (in && (text << in.rdbuf())) {
        auto parsed = json::from_text<CloseConfig>(text.str());
        if (parsed.ok() && parsed.value().behavior) g_behavior = *parsed.value().behavior;
      }
    }
  }
  // A second start of the program hands over to this one: the window comes
  // back wherever it went (hidden, minimized or behind others).
  platform::on_started_again([] {
    logger::info("desktop", "started again: bringing the main window forward");
    show_main();
  });
  // On failure TRAY_READY stays false, tray_available() then reports false, and closing the window
  // leads to the prompt instead of hiding it.
  auto built = host()->build_tray(on_menu);
  if (built.ok())
    TRAY_READY.store(true);
  else
    logger::warn("tray", "failed to create tray icon: " + built.error().chain());
}

std::uint32_t percent(float fraction) {
  // NaN has to be caught first: clamping would let it through, and converting it to an integer is
  // undefined. Other values are limited and rounded, so 0.456 gives 46 and 1.7 gives 100.
  if (std::isnan(fraction)) return 0;
  double clamped = std::clamp(static_cast<double>(fraction), 0.0, 1.0);
  return static_cast<std::uint32_t>(std::round(clamped * 100.0));
}

// With title "A" and progress 0.5 the text after the product name reads " · 成片《A》合成中 50%"; an
// empty title leaves out the brackets too.
std::string render_tooltip(const render_worker::RenderState& state, bool quit_after_render) {
  if (!state.active) return std::string(PRODUCT);
  std::string title = state.title.empty() ? "" : "《" + state.title + "》";
  std::string text = std::string(PRODUCT) + " · 成片" + title + "合成中 " +
                     std::to_string(percent(state.progress)) + "%";
  if (quit_after_render) text += "，完成后退出";
  return text;
}

void on_render_state(const render_worker::RenderState& state) {
  set_tooltip(render_tooltip(state, QUIT_AFTER_RENDER.load()));
}

void on_render_finished() {
  // Reads and clears the flag in one step, so a later render does not quit the program on the
  // strength of an old choice.
  if (!QUIT_AFTER_RENDER.exchange(false)) return;
  logger::info("quit", "render finished; quitting as requested");
  force_quit();
}

void on_template_progress(std::optional<std::string> text) {
  // A running render owns the tooltip, so template progress does not overwrite its percentage.
  if (render_worker::is_rendering()) return;
  set_tooltip(text ? std::string(PRODUCT) + " · " + *text : std::string(PRODUCT));
}

// Once EXITING is set the render question is skipped; asking again would hold up an exit already
// under way.
void request_quit() {
  if (render_worker::is_rendering() && !jobs::EXITING.load())
    ask_render_quit();
  else
    force_quit();
}

void on_close_requested() {
  auto h = host();
  CloseBehavior current = behavior();
  // An icon that no tray host shows cannot bring the window back: then the
  // window is never hidden, and the log says why.
  const bool tray = tray_available();
  if (TRAY_READY.load() && !tray && current != CloseBehavior::quit)
    logger::info("quit", "no tray host shows the tray icon on this desktop: the window is not "
                         "hidden, the close prompt offers quitting");
  // Hiding without a visible icon would strand the window, so the saved choice is treated as "ask"
  // for this close. The setting itself is not changed.
  if (current == CloseBehavior::tray && !tray) current = CloseBehavior::ask;
  if (current == CloseBehavior::tray) {
    auto hidden = h->hide_main();
    if (hidden.ok()) return;
    logger::warn("quit", "failed to hide main window to tray: " + hidden.error().chain());
    current = CloseBehavior::ask;
  }
  if (current == CloseBehavior::quit) return request_quit();
  // The number is taken before the event goes out, so even an immediate acknowledgement covers
  // this prompt.
  std::uint64_t seq = ++PROMPT_SEQ;
  auto emitted = h->emit(QUIT_REQUESTED, "null");
  if (!emitted.ok()) {
    logger::warn("quit", "failed to ask frontend: " + emitted.error().chain());
    // With no page to ask, the close is treated as a quit; a running render still gets its own
    // question through request_quit().
    return request_quit();
  }
  watch(seq, [] {
    logger::warn("quit", "frontend did not acknowledge the close prompt; quitting");
    request_quit();
  });
}

// Returns true only when the render prompt was put up in place of the exit. A restart is let
// through first, even during a render, and without a main window there is nobody to ask.
bool on_exit_requested(std::optional<int> code) {
  if (code == RESTART_EXIT_CODE) return false;
  if (!host()->main_exists()) return false;
  if (render_worker::is_rendering() && !jobs::EXITING.load()) {
    logger::info("quit", "exit requested while rendering; asking");
    ask_render_quit();
    return true;
  }
  return false;
}

void show_main() {
  // Until the front end has been revealed, requests from the tray menu, a second start or a prompt
  // do not bring the window up.
  if (!frontend::REVEALED.load(std::memory_order_acquire)) return;
  auto h = host();
  if (!h->main_exists()) return;
  // A refused step does not keep the next one from running.
  (void)h->unminimize_main();
  (void)h->show_main();
  (void)h->focus_main();
}

void ask_render_quit() {
  // The window may be hidden or minimized, so it is brought forward before the page is asked to
  // show the question.
  show_main();
  auto state = render_worker::state();
  RenderQuitPrompt prompt{percent(state.progress), state.title, tray_available()};
  std::uint64_t seq = ++PROMPT_SEQ;
  auto emitted = host()->emit(RENDER_QUIT_REQUESTED, to_json(prompt));
  if (!emitted.ok()) {
    logger::warn("quit", "failed to ask frontend about render: " + emitted.error().chain());
    // This must not go back to request_quit(): while the render runs that would call this function
    // again. The watchdog below ends in force_quit() for the same reason.
    return force_quit();
  }
  watch(seq, [] {
    logger::warn("quit", "frontend did not acknowledge the render prompt; quitting");
    force_quit();
  });
}

void force_quit() {
  // Set before anything is cancelled, so exit requests caused by the shutdown itself pass
  // request_quit(), confirm_quit() and on_exit_requested() without another question.
  jobs::EXITING.store(true);
  render_worker::cancel_local(kQuitReason);
  auto h = host();
  auto finish = [] {
    // If the window cannot be destroyed, the process is ended directly, so a failure here does not
    // leave the program running.
    if (!end_program().ok()) host()->exit(0);
  };
  // The wait for the runs happens off the main thread; the window goes only
  // once they stopped or the time is up.
  if (auto stopping = h->stop_templates(kQuitReason))
    h->wait_then(std::move(*stopping), STOP_LIMIT, finish);
  else
    h->on_main(finish);
}

void ack_quit_prompt() {
  // Acknowledges the latest prompt, whichever kind it is, along with those before it.
  ACKED_SEQ.store(PROMPT_SEQ.load());
}

// A render may have begun while the close prompt was open; then the user is asked about it and
// nothing is ended yet.
Result<void> confirm_quit() {
  if (render_worker::is_rendering() && !jobs::EXITING.load()) {
    ask_render_quit();
    return {};
  }
  jobs::EXITING.store(true);
  return end_program();
}

Result<void> hide_main_to_tray() {
  if (!tray_available()) return kavro_base::fail("系统托盘不可用");
  auto h = host();
  if (!h->main_exists()) return kavro_base::fail("主窗口不存在");
  return h->hide_main();
}

Result<void> render_quit_choice(RenderQuitChoice choice) {
  bool tray = tray_available();
  bool rendering = render_worker::is_rendering();
  // Waiting for a render that is not running would never end, so "after_render" then means
  // quitting now.
  if (choice == RenderQuitChoice::quit ||
      (choice == RenderQuitChoice::after_render && !rendering)) {
    force_quit();
    return {};
  }
  if (choice == RenderQuitChoice::after_render) {
    // The flag goes up before the window is hidden, so a render finishing in between finds it.
    // Refreshing the tooltip right away adds the note about quitting.
    QUIT_AFTER_RENDER.store(true);
    on_render_state(render_worker::state());
  }
  if (!tray) logger::info("quit", "no tray host shows the tray icon: minimizing the window");
  TRY(hide_or_minimize(tray));
  // The job may have ended between the first look and now without taking
  // the flag: then nobody else will quit.
  if (choice == RenderQuitChoice::after_render && !render_worker::is_rendering() &&
      QUIT_AFTER_RENDER.exchange(false))
    force_quit();
  return {};
}

CloseBehaviorState window_close_behavior() {
  return {behavior(), tray_available()};
}

// The file is written first and the value in memory changes last, so after a failed write the
// running program keeps its former behavior and the caller gets the error.
Result<void> set_window_close_behavior(CloseBehavior value) {
  auto path = config_path();
  if (!path) return kavro_base::fail("无法定位配置目录");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return kavro_base::fail(ec.message());
  std::string text = to_json(CloseConfig{value});
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (!out) return kavro_base::fail(std::strerror(errno));
    out << text;
    // Pushes buffered bytes out now, so a full disk, for example, shows up in the check that
    // follows and not unnoticed in the destructor.
    out.flush();
    if (!out) return kavro_base::fail(std::strerror(errno));
  }
  std::lock_guard lock(g_behavior_mutex);
  g_behavior = value;
  return {};
}

void install_commands() {
  using Out = Result<json::Value>;
  // Turns a result without a value into a command answer: JSON null on success, the error
  // unchanged otherwise.
  auto null_or = [](Result<void> done) -> Out {
    if (!done.ok()) return done.release_error();
    return json::Value();
  };
  dispatch::implement("ack_quit_prompt", dispatch::MainHandler([](const dispatch::Call&) -> Out {
                        ack_quit_prompt();
                        return json::Value();
                      }));
  dispatch::implement("confirm_quit", dispatch::MainHandler([null_or](const dispatch::Call&) {
                        return null_or(confirm_quit());
                      }));
  dispatch::implement("hide_main_to_tray", dispatch::MainHandler([null_or](const dispatch::Call&) {
                        return null_or(hide_main_to_tray());
                      }));
  dispatch::implement("render_quit_choice",
                      dispatch::MainHandler([null_or](const dispatch::Call& call) -> Out {
                        // A value that does not read as a choice ends the handler here with the
                        // error, before any window or render is touched.
                        auto choice = TRY(json::from_value<RenderQuitChoice>(*call.arg("choice")));
                        return null_or(render_quit_choice(choice));
                      }));
  dispatch::implement("window_close_behavior",
                      dispatch::MainHandler([](const dispatch::Call&) -> Out {
                        return json::to_value(window_close_behavior());
                      }));
  dispatch::implement("set_window_close_behavior",
                      dispatch::MainHandler([null_or](const dispatch::Call& call) -> Out {
                        auto value = TRY(json::from_value<CloseBehavior>(*call.arg("behavior")));
                        return null_or(set_window_close_behavior(value));
                      }));
}

}  // namespace kavro_desktop::tray
