// The close and quit protocol against a host whose clock the test moves: no
// real window, page or timer is involved, so 3-second watchdogs take no time.
#include "kavro_desktop/shell/tray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_desktop/shell/jobs.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
using Ms = std::chrono::milliseconds;
using tray::CloseBehavior;
using tray::RenderQuitChoice;

// A host that records what the protocol does and keeps a clock of its own.
class FakeHost final : public tray::Host {
 public:
  // Each switch below makes one host call fail or one fact change. With `main` false every request
  // that goes through act() is refused, and main_exists() says so. The `*_fails` flags return
  // their error before anything is recorded. They can be changed at any time, so a test can let
  // init succeed and break the host afterwards.
  bool main = true;
  bool tray_fails = false;
  bool hide_fails = false;
  bool emit_fails = false;
  bool destroy_fails = false;
  // Decides whether stop_templates() returns something to wait for. Stopping does not clear it.
  bool templates_running = false;

  // A refused request leaves no entry, so a list without "hide" covers both a hide that was not
  // tried and one that failed. The stop and wait steps of a forced quit are recorded here as well.
  std::vector<std::string> actions;  // window requests and exits, in order
  std::vector<std::string> events;   // "event payload"
  std::vector<std::string> tooltips;
  // Set when build_tray() succeeds. It is separate from tray_host because an icon can exist on a
  // desktop that does not show it.
  bool tray = false;
  bool tray_host = true;  // a tray host shows the icon
  // The handler given to build_tray(). A test calls it with an item's id to play a click in the
  // tray menu; it stays empty when building the icon failed.
  std::function<void(std::string)> menu;

  bool main_exists() override { return main; }
  // The refusal comes before the window check in act(), so with hide_fails set the error is
  // "hiding refused" even when there is no main window.
  kavro_base::Result<void> hide_main() override {
    if (hide_fails) return kavro_base::fail("hiding refused");
    return act("hide");
  }
  kavro_base::Result<void> minimize_main() override { return act("minimize"); }
  kavro_base::Result<void> unminimize_main() override { return act("unminimize"); }
  kavro_base::Result<void> show_main() override { return act("show"); }
  kavro_base::Result<void> focus_main() override { return act("focus"); }
  // Only records the request: `main` stays true, so main_exists() still reports a window after a
  // "destroy".
  kavro_base::Result<void> destroy_main() override {
    if (destroy_fails) return kavro_base::fail("the run loop is gone");
    return act("destroy");
  }
  void exit(int code) override { actions.push_back("exit " + std::to_string(code)); }
  kavro_base::Result<void> emit(std::string_view event, std::string payload) override {
    if (emit_fails) return kavro_base::fail("no page listens");
    events.push_back(std::string(event) + " " + payload);
    return {};
  }
  kavro_base::Result<void> build_tray(std::function<void(std::string)> on_menu) override {
    if (tray_fails) return kavro_base::fail("no status area");
    tray = true;
    menu = std::move(on_menu);
    return {};
  }
  bool tray_exists() override { return tray; }
  bool tray_shown() override { return tray_host; }
  void set_tooltip(std::string text) override { tooltips.push_back(std::move(text)); }
  // Only queues the function under its absolute due time; nothing runs until advance(). The
  // multimap keeps timers with the same due time side by side and in the order they were added.
  void after(Ms delay, std::function<void()> fn) override {
    timers.emplace(now + delay, std::move(fn));
  }
  // Runs the function before returning, so a test can check the outcome right after the call that
  // handed the work over.
  void on_main(std::function<void()> fn) override { fn(); }
  // The returned handle belongs to a completion that nothing here ever finishes. That is enough,
  // because wait_then() ignores the handle and a test plays the end of the runs through
  // templates_stopped().
  std::optional<kavro_base::runtime::JoinHandle<void>> stop_templates(std::string_view) override {
    actions.push_back("stop templates");
    if (!templates_running) return std::nullopt;
    return kavro_base::runtime::JoinHandle<void>(
        std::make_shared<kavro_base::runtime::detail::Completion<void>>());
  }
  // The wait ends by whichever comes first: a test calling templates_stopped(), or the timer
  // queued here for `limit`. There is room for one continuation, so a second wait would replace
  // the first.
  void wait_then(kavro_base::runtime::JoinHandle<void>, Ms limit,
                 std::function<void()> then) override {
    actions.push_back("wait " + std::to_string(limit.count()) + " ms");
    waiting = std::move(then);
    after(limit, [this] { templates_stopped(); });
  }

  // The template runs end (or the wait's time is up).
  void templates_stopped() {
    // The continuation is taken out before it runs. When the runs stop early, the limit's timer is
    // still queued and later finds nothing, so `then` runs once and not twice.
    if (auto then = std::exchange(waiting, nullptr)) then();
  }

  // Moves the clock, running the timers that come due in order.
  void advance(Ms step) {
    // The end is fixed first and the earliest timer is looked up anew on each turn, so a timer
    // added by a callback also runs if it falls within the step. The bound is inclusive: a timer
    // due at 3000 ms waits through advance(2999) and runs with one more millisecond.
    Ms end = now + step;
    while (!timers.empty() && timers.begin()->first <= end) {
      // The entry leaves the map before its function runs, so the function can queue new timers
      // freely, while `node` keeps it alive during the call.
      auto node = timers.extract(timers.begin());
      // The clock stands at the timer's own due time during the callback, not at the end of the
      // step. A prompt sent by a watchdog at 3000 ms therefore gets its own deadline at 6000 ms,
      // even if the step went further.
      now = node.key();
      node.mapped()();
    }
    now = end;
  }

  Ms now{0};
  std::multimap<Ms, std::function<void()>> timers;
  std::function<void()> waiting;

 private:
  // Common path of the window requests: without a main window they fail and record nothing.
  kavro_base::Result<void> act(std::string what) {
    if (!main) return kavro_base::fail("no main window");
    actions.push_back(std::move(what));
    return {};
  }
};

using Actions = std::vector<std::string>;

// An active state for the tests. The job id is built from the title before the title is moved
// away, so these lines must keep their order. `progress` is a fraction: 0.425 is shown to the user
// as 43 percent.
render_worker::RenderState rendering(std::string title, float progress) {
  render_worker::RenderState s;
  s.active = true;
  s.job_id = "job-" + title;
  s.film_id = "film-1";
  s.title = std::move(title);
  s.progress = progress;
  s.stage = "compose";
  return s;
}

// Gives each test a fresh host and the tray module's globals at known values. Tests that loop over
// a table call SetUp() and TearDown() themselves for every case, in addition to the calls by the
// test framework, so both must bear being repeated. `home` is not renewed by that: files written
// by one case are still there for the next.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    platform::set_app_id("app.kavro.test");
    host = std::make_shared<FakeHost>();
    tray::set_host(host);
    // These flags and counters are globals of the program and outlive a test. Without the reset,
    // an exit marked or a quit armed by one case would change the outcome of the next.
    tray::TRAY_READY = false;
    tray::QUIT_AFTER_RENDER = false;
    jobs::EXITING = false;
    tray::PROMPT_SEQ = 0;
    tray::ACKED_SEQ = 0;
    frontend::REVEALED = true;
    // The render node shows its states in the tray, as the program wires it.
    render_worker::display() = {tray::on_render_state, tray::on_render_finished};
    // Published after the display is wired, so a render left over from an earlier case ends for
    // the worker and for the tray.
    render_worker::publish({});
  }
  void TearDown() override {
    // The idle state goes out while the host is still set, because the display wired in SetUp()
    // passes it on to the tray module.
    render_worker::publish({});
    tray::set_host(nullptr);
  }

  // Starts the module with a settings file (none when empty) and a tray
  // icon that can or cannot be built.
  void start(std::string file = "", bool tray_works = true) {
    // The file has to be there before tray::init(), which takes the behaviour from it. An empty
    // argument writes nothing but does not delete an existing file either; tests that loop remove
    // it themselves.
    if (!file.empty()) test::write_file(settings(), file);
    host->tray_fails = !tray_works;
    tray::init();
    // Drops what init set, so that the list holds only tooltips caused by the test's own steps.
    host->tooltips.clear();
  }
  // Publishes through the render worker and not straight to the tray, so the wiring from SetUp()
  // is exercised too. The default progress of 0.425 appears as 43 in the expected prompts.
  void render(std::string title = "春日", float progress = 0.425f) {
    render_worker::publish(rendering(std::move(title), progress));
  }
  // Follows from the configuration folder and the app id set in SetUp(); if either changes there,
  // this path must change with it.
  std::filesystem::path settings() const {
    return home.path() / "app.kavro.test" / "window-close.json";
  }

  // Lives as long as the test object, hence across repeated SetUp() calls within one test.
  test::TempDir home;
  std::shared_ptr<FakeHost> host;
};

// Captures the log lines written while `fn` runs (both streams).
std::string logged(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The framework allows one capture per stream at a time, so calls of logged() must not be
  // nested. In the result all of standard output comes before standard error, whatever the order
  // in time.
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  return out + ::testing::internal::GetCapturedStderr();
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Anything but exactly one known name falls back to "ask", and it does so silently: the empty log
// is part of the expectation. Even a key given twice with two valid names counts as unreadable and
// not as the last one.
TEST_F(Tray, SettingsFileGivesTheCloseBehaviour) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::string state;
  };
  const Case cases[] = {
      {"no file", "", R"({"behavior":"ask","tray":true})"},
      {"tray", R"({"behavior":"tray"})", R"({"behavior":"tray","tray":true})"},
      {"quit", R"({"behavior":"quit"})", R"({"behavior":"quit","tray":true})"},
      {"the map form of a name", R"({"behavior":{"quit":null}})",
       R"({"behavior":"quit","tray":true})"},
      {"extra keys are ignored", R"({"x":[1],"behavior":"tray","y":null})",
       R"({"behavior":"tray","tray":true})"},
      {"another letter case", R"({"behavior":"Tray"})", R"({"behavior":"ask","tray":true})"},
      {"a number", R"({"behavior":1})", R"({"behavior":"ask","tray":true})"},
      {"behaviour missing", R"({})", R"({"behavior":"ask","tray":true})"},
      {"behaviour given twice", R"({"behavior":"tray","behavior":"quit"})",
       R"({"behavior":"ask","tray":true})"},
      {"not JSON", "tray", R"({"behavior":"ask","tray":true})"},
  };
  for (const auto& c : cases) {
    // The cases share one folder, and the first needs the file to be absent. SetUp() is not
    // repeated here, so each start() also shows that a further init reads the file afresh.
    std::filesystem::remove(settings());
    std::string log = logged([&] { start(c.file); });
    EXPECT_EQ(json::to_text(tray::window_close_behavior()), c.state) << c.name;
    EXPECT_EQ(log, "") << c.name;
  }
}

TEST_F(Tray, TrayThatCannotBeBuiltIsWarnedOnceAndReported) {
  std::string log = logged([&] { start(R"({"behavior":"tray"})", false); });
  EXPECT_TRUE(has(log, "[warn] [tray] failed to create tray icon: no status area")) << log;
  // The chosen behaviour is kept although it cannot be carried out; the `tray` field is what tells
  // the page that there is no icon to hide into.
  EXPECT_EQ(json::to_text(tray::window_close_behavior()), R"({"behavior":"tray","tray":false})");
  // Without an icon the tooltip is never set.
  render();
  EXPECT_TRUE(host->tooltips.empty());
}

// An icon exists but no tray host shows it (a desktop without a tray): the
// window is never hidden, since nothing could bring it back; once a host
// appears, hiding works again.
TEST_F(Tray, IconThatNoTrayHostShowsNeverHidesTheWindow) {
  start(R"({"behavior":"tray"})");
  // Changed after start(), so the icon is built without an error and the absence of a tray host is
  // noticed at the click.
  host->tray_host = false;
  std::string log = logged([] { tray::on_close_requested(); });
  EXPECT_EQ(host->events, (std::vector<std::string>{"app://quit-requested null"}));
  EXPECT_TRUE(host->actions.empty());
  EXPECT_TRUE(has(log, "[info] [quit] no tray host shows the tray icon on this desktop")) << log;
  tray::ack_quit_prompt();
  EXPECT_EQ(json::to_text(tray::window_close_behavior()), R"({"behavior":"tray","tray":false})");
  auto hidden = tray::hide_main_to_tray();
  EXPECT_EQ(hidden.ok() ? "" : hidden.error().chain(), "系统托盘不可用");
  EXPECT_TRUE(host->actions.empty());

  // While rendering: the prompt says there is no tray, and its tray choice
  // minimizes.
  render();
  host->events.clear();
  tray::request_quit();
  EXPECT_EQ(host->events, (std::vector<std::string>{
                              R"(app://render-quit-requested {"progress":43,"title":"春日","tray":false})"}));
  tray::ack_quit_prompt();
  // Asking about the render has brought the window forward. Those steps are cleared so that the
  // next list shows only what the answer does.
  host->actions.clear();
  EXPECT_TRUE(tray::render_quit_choice(RenderQuitChoice::tray).ok());
  EXPECT_EQ(host->actions, (Actions{"minimize"}));

  // A tray host starts: the close button hides into it again.
  render_worker::publish({});
  // No new init follows: whether the icon is shown is asked again at each click and not remembered
  // from the start.
  host->tray_host = true;
  host->actions.clear();
  host->events.clear();
  EXPECT_EQ(logged([] { tray::on_close_requested(); }), "");
  EXPECT_EQ(host->actions, (Actions{"hide"}));
  EXPECT_TRUE(host->events.empty());
}

// What one click on the close button leads to, and what follows when the
// front end never acknowledges.
TEST_F(Tray, CloseButtonByBehaviour) {
  struct Case {
    const char* name;
    std::string file;
    bool tray_works;
    bool hide_fails;
    bool emit_fails;
    bool render;
    Actions at_once;
    std::vector<std::string> events;
    std::string log;
    // The whole list from the beginning, not only what the wait added. A case that already quit
    // repeats its first list here, which shows that no watchdog quits a second time.
    Actions after_3s;  // with no acknowledgement
  };
  const std::string close_prompt = "app://quit-requested null";
  // 43 is the default progress of render(): 0.425 is 42.5 percent, rounded up.
  const std::string render_prompt =
      R"(app://render-quit-requested {"progress":43,"title":"春日","tray":true})";
  // No "wait" step in between, since templates_running is false in all these cases.
  const Actions quit = {"stop templates", "destroy"};
  const Case cases[] = {
      {"ask: the front end is asked", "", true, false, false, false, {}, {close_prompt}, "", quit},
      {"tray: hidden, nothing asked",
       R"({"behavior":"tray"})",
       true,
       false,
       false,
       false,
       {"hide"},
       {},
       "",
       {"hide"}},
      {"tray without a tray icon: asked instead",
       R"({"behavior":"tray"})",
       false,
       false,
       false,
       false,
       {},
       {close_prompt},
       "",
       quit},
      {"tray, hiding refused: asked instead",
       R"({"behavior":"tray"})",
       true,
       true,
       false,
       false,
       {},
       {close_prompt},
       "[warn] [quit] failed to hide main window to tray: hiding refused",
       quit},
      {"quit: quits at once",
       R"({"behavior":"quit"})",
       true,
       false,
       false,
       false,
       quit,
       {},
       "",
       quit},
      {"quit while rendering: the render prompt",
       R"({"behavior":"quit"})",
       true,
       false,
       false,
       true,
       {"unminimize", "show", "focus"},
       {render_prompt},
       "",
       {"unminimize", "show", "focus", "stop templates", "destroy"}},
      {"ask, the prompt cannot be sent: quits",
       "",
       true,
       false,
       true,
       false,
       quit,
       {},
       "[warn] [quit] failed to ask frontend: no page listens",
       quit},
  };
  for (const auto& c : cases) {
    // Gives each case a new host with empty lists and a clock at zero.
    SetUp();
    // start() with an empty text leaves an existing file alone, so the previous case's behaviour
    // would otherwise be read again.
    std::filesystem::remove(settings());
    start(c.file, c.tray_works);
    host->hide_fails = c.hide_fails;
    host->emit_fails = c.emit_fails;
    if (c.render) render();
    std::string log = logged([] { tray::on_close_requested(); });
    EXPECT_EQ(host->actions, c.at_once) << c.name;
    EXPECT_EQ(host->events, c.events) << c.name;
    // An empty expectation means that nothing may be logged, not that the log goes unchecked.
    if (c.log.empty())
      EXPECT_EQ(log, "") << c.name;
    else
      EXPECT_TRUE(has(log, c.log)) << c.name << ": " << log;
    // One millisecond short of the deadline and then the last one: together they pin the watchdog
    // to 3 s exactly.
    host->advance(Ms(2999));
    EXPECT_EQ(host->actions, c.at_once) << c.name << " (before 3 s)";
    // The log is captured only to keep the watchdog's warning out of the test output; its text is
    // checked in AcknowledgementsAndWatchdogs.
    logged([&] { host->advance(Ms(1)); });
    EXPECT_EQ(host->actions, c.after_3s) << c.name << " (after 3 s)";
    TearDown();
  }
}

TEST_F(Tray, AcknowledgementsAndWatchdogs) {
  start();
  // Two clicks within 3 s, one acknowledgement after the second: both covered.
  tray::on_close_requested();
  host->advance(Ms(1000));
  tray::on_close_requested();
  tray::ack_quit_prompt();
  // Far beyond both deadlines, at 3000 and 4000 ms, so either watchdog would have acted by now if
  // the single acknowledgement did not cover it.
  host->advance(Ms(10000));
  EXPECT_EQ(host->events.size(), 2u);
  EXPECT_TRUE(host->actions.empty());

  // Two clicks, no acknowledgement: only the second prompt's watchdog quits,
  // 3 s after the second click.
  tray::on_close_requested();
  // The clock stands at 11000 ms when this round begins. The clicks come at 11000 and 13000, so
  // the deadlines are 14000 and 16000. The next step reaches 14500, past the first only, and the
  // last one lands on 16000.
  host->advance(Ms(2000));
  tray::on_close_requested();
  host->advance(Ms(1500));  // the first prompt's 3 s are over
  EXPECT_TRUE(host->actions.empty());
  std::string log = logged([&] { host->advance(Ms(1500)); });
  EXPECT_EQ(host->actions, (Actions{"stop templates", "destroy"}));
  // Exactly one line: the first prompt's watchdog ran out without a warning of its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(has(log, "[warn] [quit] frontend did not acknowledge the close prompt; quitting"))
      << log;
  EXPECT_TRUE(jobs::EXITING);

  // An acknowledgement after the time is up changes nothing.
  tray::ack_quit_prompt();
  EXPECT_EQ(host->actions, (Actions{"stop templates", "destroy"}));
}

// Two watchdogs in a row. At 3000 ms the close prompt's time is up, but a job is running, so the
// quit turns into the render prompt. That prompt has its own 3 s, and at 6000 ms the quit is
// forced and the render cancelled.
TEST_F(Tray, UnansweredPromptsWhileRenderingCancelTheRenderAndQuit) {
  start();
  render("", 0.125f);
  tray::on_close_requested();
  EXPECT_EQ(host->events, (std::vector<std::string>{"app://quit-requested null"}));
  std::string log = logged([&] { host->advance(Ms(3000)); });
  EXPECT_TRUE(has(log, "frontend did not acknowledge the close prompt; quitting")) << log;
  // The render prompt, with an empty title and a rounded percent.
  ASSERT_EQ(host->events.size(), 2u);
  EXPECT_EQ(host->events[1],
            R"(app://render-quit-requested {"progress":13,"title":"","tray":true})");
  // The first timeout has only led to another question; the render must survive until the second
  // one.
  EXPECT_FALSE(render_worker::cancel_requested());
  log = logged([&] { host->advance(Ms(3000)); });
  EXPECT_TRUE(has(log, "[warn] [quit] frontend did not acknowledge the render prompt; quitting"))
      << log;
  EXPECT_TRUE(has(log, "[warn] [render] render cancelled locally: 退出")) << log;
  EXPECT_TRUE(render_worker::cancel_requested());
  EXPECT_EQ(host->actions, (Actions{"unminimize", "show", "focus", "stop templates", "destroy"}));
  // A second forced quit repeats without harm and without a second warning.
  log = logged([] { tray::force_quit(); });
  EXPECT_EQ(log, "");
}

TEST_F(Tray, RenderPromptThatCannotBeSentQuitsAtOnce) {
  start();
  render();
  host->emit_fails = true;
  // The call reports success although the prompt failed: the failure is logged and turned into a
  // forced quit, not handed to the caller.
  std::string log = logged([] { EXPECT_TRUE(tray::confirm_quit().ok()); });
  EXPECT_TRUE(has(log, "[warn] [quit] failed to ask frontend about render: no page listens"))
      << log;
  // The first three steps show that the window is brought forward before the prompt is sent, so
  // they happen even when sending fails.
  EXPECT_EQ(host->actions, (Actions{"unminimize", "show", "focus", "stop templates", "destroy"}));
}

// A forced quit first stops the template runs and waits only if there was something to stop. It
// then destroys the window, or ends the process with code 0 when there is no window or the destroy
// request is refused, so it cannot end with the program still running.
TEST_F(Tray, ForcedQuitWaitsForTemplateRunsOffTheMainThread) {
  struct Case {
    const char* name;
    bool templates;
    bool main;
    bool destroy_fails;
    std::optional<Ms> runs_stop_after;  // nothing: they never stop
    Actions at_once;
    Actions at_end;
    // When the last step is due, counted from the forced quit. Zero means that everything happens
    // within the call.
    Ms end;
  };
  const Case cases[] = {
      {"nothing runs: the window goes at once",
       false,
       true,
       false,
       {},
       {"stop templates", "destroy"},
       {"stop templates", "destroy"},
       Ms(0)},
      {"runs stop after 1 s",
       true,
       true,
       false,
       Ms(1000),
       {"stop templates", "wait 3000 ms"},
       {"stop templates", "wait 3000 ms", "destroy"},
       Ms(1000)},
      {"runs never stop: 3 s at most",
       true,
       true,
       false,
       {},
       {"stop templates", "wait 3000 ms"},
       {"stop templates", "wait 3000 ms", "destroy"},
       Ms(3000)},
      {"no main window: exit 0",
       false,
       false,
       false,
       {},
       {"stop templates", "exit 0"},
       {"stop templates", "exit 0"},
       Ms(0)},
      {"destroy cannot be handed over: exit 0",
       false,
       true,
       true,
       {},
       {"stop templates", "exit 0"},
       {"stop templates", "exit 0"},
       Ms(0)},
  };
  for (const auto& c : cases) {
    SetUp();
    start();
    host->templates_running = c.templates;
    host->main = c.main;
    host->destroy_fails = c.destroy_fails;
    std::string log = logged([] { tray::force_quit(); });
    EXPECT_TRUE(jobs::EXITING) << c.name;
    EXPECT_EQ(host->actions, c.at_once) << c.name;
    // The clock goes to 1 ms before the end, 999 or 2999, where the window must still be there.
    // Then either the runs are declared over by hand, or the last millisecond brings the limit of
    // the wait.
    if (c.end > Ms(0)) {
      host->advance(c.end - Ms(1));
      EXPECT_EQ(host->actions, c.at_once) << c.name << " (just before the end)";
      if (c.runs_stop_after)
        host->templates_stopped();
      else
        host->advance(Ms(1));
    }
    EXPECT_EQ(host->actions, c.at_end) << c.name;
    // Checks both ways: the error appears when the destroy request fails and is absent otherwise,
    // also in the case that exits for lack of a window.
    EXPECT_EQ(has(log, "[error] [quit] failed to destroy main window: the run loop is gone"),
              c.destroy_fails)
        << c.name << ": " << log;
    TearDown();
  }
}

// The milder way out, after the user has confirmed. Compared with a forced quit, it asks first if
// a render runs, does not stop template runs, and returns a refused destroy to its caller in place
// of exiting.
TEST_F(Tray, ConfirmedQuit) {
  struct Case {
    const char* name;
    bool render;
    bool exiting;
    bool main;
    bool destroy_fails;
    Actions actions;
    bool prompt;
    std::string error;
  };
  const Case cases[] = {
      {"nothing renders: the window is destroyed",
       false,
       false,
       true,
       false,
       {"destroy"},
       false,
       ""},
      {"no main window: exit 0", false, false, false, false, {"exit 0"}, false, ""},
      {"rendering: the render prompt instead",
       true,
       false,
       true,
       false,
       {"unminimize", "show", "focus"},
       true,
       ""},
      {"rendering while already exiting: destroyed",
       true,
       true,
       true,
       false,
       {"destroy"},
       false,
       ""},
      {"destroy cannot be handed over: its error, no exit",
       false,
       false,
       true,
       true,
       {},
       false,
       "the run loop is gone"},
  };
  for (const auto& c : cases) {
    SetUp();
    start();
    if (c.render) render();
    // Set after start() and render(), so the job is already running when the exit is marked. With
    // the mark in place, a running job no longer leads to a question.
    jobs::EXITING = c.exiting;
    host->main = c.main;
    host->destroy_fails = c.destroy_fails;
    kavro_base::Result<void> done;
    std::string log = logged([&] { done = tray::confirm_quit(); });
    EXPECT_EQ(done.ok() ? "" : done.error().chain(), c.error) << c.name;
    EXPECT_EQ(host->actions, c.actions) << c.name;
    EXPECT_EQ(!host->events.empty(), c.prompt) << c.name;
    // Template runs are not stopped on this road; the render is not cancelled.
    EXPECT_FALSE(render_worker::cancel_requested()) << c.name;
    // Whenever no prompt is sent the program counts as exiting, even in the case where the destroy
    // request is refused.
    EXPECT_EQ(jobs::EXITING.load(), !c.prompt) << c.name;
    TearDown();
  }
}

// The answers the render prompt can give. `armed` is the expected value of QUIT_AFTER_RENDER
// afterwards. It stays set when the window is missing and the call returns an error, so the quit
// after the render does not depend on hiding the window. With no job running there is no end to
// wait for, and after_render quits at once.
TEST_F(Tray, RenderAnswers) {
  struct Case {
    const char* name;
    RenderQuitChoice choice;
    bool render;
    bool tray;
    bool main;
    std::string error;
    Actions actions;
    bool armed;
  };
  const Actions quit = {"stop templates", "destroy"};
  const Case cases[] = {
      {"quit", RenderQuitChoice::quit, true, true, true, "", quit, false},
      {"tray: hidden", RenderQuitChoice::tray, true, true, true, "", {"hide"}, false},
      {"tray without a tray icon: minimized",
       RenderQuitChoice::tray,
       true,
       false,
       true,
       "",
       {"minimize"},
       false},
      {"after_render while rendering: hidden and armed",
       RenderQuitChoice::after_render,
       true,
       true,
       true,
       "",
       {"hide"},
       true},
      {"after_render without a tray icon: minimized and armed",
       RenderQuitChoice::after_render,
       true,
       false,
       true,
       "",
       {"minimize"},
       true},
      {"after_render while nothing renders: quits at once", RenderQuitChoice::after_render, false,
       true, true, "", quit, false},
      {"tray without a main window",
       RenderQuitChoice::tray,
       true,
       true,
       false,
       "主窗口不存在",
       {},
       false},
      {"after_render without a main window stays armed",
       RenderQuitChoice::after_render,
       true,
       true,
       false,
       "主窗口不存在",
       {},
       true},
  };
  for (const auto& c : cases) {
    SetUp();
    start("", c.tray);
    if (c.render) render();
    host->main = c.main;
    auto done = tray::render_quit_choice(c.choice);
    EXPECT_EQ(done.ok() ? "" : done.error().chain(), c.error) << c.name;
    EXPECT_EQ(host->actions, c.actions) << c.name;
    EXPECT_EQ(tray::QUIT_AFTER_RENDER.load(), c.armed) << c.name;
    TearDown();
  }
}

TEST_F(Tray, QuitAfterRenderEndsTheProgramWhenTheJobEndsWhateverItsOutcome) {
  start();
  render("春日", 0.5f);
  ASSERT_TRUE(tray::render_quit_choice(RenderQuitChoice::after_render).ok());
  EXPECT_EQ(host->tooltips.back(), "Kavro · 成片《春日》合成中 50%，完成后退出");
  // A later "tray" answer leaves it armed.
  ASSERT_TRUE(tray::render_quit_choice(RenderQuitChoice::tray).ok());
  EXPECT_TRUE(tray::QUIT_AFTER_RENDER);
  render("春日", 0.75f);
  EXPECT_EQ(host->tooltips.back(), "Kavro · 成片《春日》合成中 75%，完成后退出");
  // One "hide" for each of the two answers: the second is carried out although it does not disarm
  // the quit.
  EXPECT_EQ(host->actions, (Actions{"hide", "hide"}));
  // The job fails: the idle state, then the end of the job.
  render_worker::publish({});
  // Publishing the idle state only resets the tooltip. The quit hangs on the separate call for the
  // job's end, made by hand in the next step.
  EXPECT_EQ(host->tooltips.back(), "Kavro");
  std::string log = logged([] { tray::on_render_finished(); });
  EXPECT_TRUE(has(log, "[info] [quit] render finished; quitting as requested")) << log;
  EXPECT_EQ(host->actions, (Actions{"hide", "hide", "stop templates", "destroy"}));
  // The flag was taken: the next job's end does nothing.
  log = logged([] { tray::on_render_finished(); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(host->actions.size(), 4u);
}

// `keep` is what on_exit_requested() returns: true holds the exit back while the user is asked
// about the render. That needs a running job, a main window to ask in and no exit under way. The
// code matters in one case only, the restart, which goes through even during a render.
TEST_F(Tray, ExitRequests) {
  struct Case {
    const char* name;
    std::optional<int> code;
    bool render;
    bool exiting;
    bool main;
    bool keep;
  };
  const Case cases[] = {
      {"nothing renders", 0, false, false, true, false},
      {"no code (the last window is gone)", std::nullopt, false, false, true, false},
      {"rendering: asked", 0, true, false, true, true},
      {"rendering, no code: asked", std::nullopt, true, false, true, true},
      {"rendering while exiting", 0, true, true, true, false},
      {"rendering without a main window", 0, true, false, false, false},
      {"the restart after an update, while rendering", 2147483647, true, false, true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // "tray" is chosen on purpose: if an exit request followed the close behaviour, a "hide" would
    // show up in the actions.
    start(R"({"behavior":"tray"})");
    if (c.render) render();
    jobs::EXITING = c.exiting;
    host->main = c.main;
    bool keep = false;
    std::string log = logged([&] { keep = tray::on_exit_requested(c.code); });
    EXPECT_EQ(keep, c.keep) << c.name;
    EXPECT_EQ(has(log, "[info] [quit] exit requested while rendering; asking"), c.keep) << c.name;
    // The close behaviour is not consulted: nothing is hidden.
    EXPECT_EQ(host->events.size(), c.keep ? 1u : 0u) << c.name;
    EXPECT_TRUE(std::find(host->actions.begin(), host->actions.end(), "hide") ==
                host->actions.end())
        << c.name;
    TearDown();
  }
}

TEST_F(Tray, TrayMenuAndShowingTheMainWindow) {
  start();
  // Calling an empty function object would throw, so the test stops here if no handler was
  // installed.
  ASSERT_TRUE(host->menu);
  // Until the front end is revealed, both the menu item and the direct call leave the window
  // alone.
  frontend::REVEALED = false;
  host->menu("tray-show");
  tray::show_main();
  EXPECT_TRUE(host->actions.empty());
  frontend::REVEALED = true;
  host->menu("tray-show");
  EXPECT_EQ(host->actions, (Actions{"unminimize", "show", "focus"}));
  // An unknown item id is ignored; the count stays at the three steps from before.
  host->menu("tray-other");
  EXPECT_EQ(host->actions.size(), 3u);
  // "退出" while nothing renders and no run is active: no wait.
  host->menu("tray-quit");
  EXPECT_EQ(host->actions, (Actions{"unminimize", "show", "focus", "stop templates", "destroy"}));
}

TEST_F(Tray, Tooltips) {
  struct Case {
    const char* name;
    render_worker::RenderState state;
    bool after_render;
    std::string text;
  };
  // These cases need no host, since the text depends on the two arguments alone. Rounding can show
  // 100% before the job is done: 0.995 is 99.5 percent, which rounds to 100.
  const Case cases[] = {
      {"idle", {}, false, "Kavro"},
      {"idle after the quit choice", {}, true, "Kavro"},
      {"with a title", rendering("春日", 0.425f), false, "Kavro · 成片《春日》合成中 43%"},
      {"empty title: no brackets", rendering("", 0.2f), false, "Kavro · 成片合成中 20%"},
      {"quit after the render", rendering("猫", 0.995f), true,
       "Kavro · 成片《猫》合成中 100%，完成后退出"},
      {"half rounds away from zero", rendering("", 0.125f), false, "Kavro · 成片合成中 13%"},
      {"above 1 is clamped", rendering("", 1.7f), false, "Kavro · 成片合成中 100%"},
      {"below 0 is clamped", rendering("", -0.3f), false, "Kavro · 成片合成中 0%"},
      {"not a number is 0", rendering("", std::nanf("")), false, "Kavro · 成片合成中 0%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray::render_tooltip(c.state, c.after_render), c.text) << c.name;

  start();
  tray::on_template_progress("2/5 生成配音");
  EXPECT_EQ(host->tooltips.back(), "Kavro · 2/5 生成配音");
  tray::on_template_progress(std::nullopt);
  EXPECT_EQ(host->tooltips.back(), "Kavro");
  // The render wins: template progress during a job leaves its tooltip.
  render("春日", 0.1f);
  tray::on_template_progress("3/5 合成");
  EXPECT_EQ(host->tooltips.back(), "Kavro · 成片《春日》合成中 10%");
  // Its end resets to "Kavro" until the template runtime reports again.
  render_worker::publish({});
  EXPECT_EQ(host->tooltips.back(), "Kavro");
  tray::on_template_progress("4/5 合成");
  EXPECT_EQ(host->tooltips.back(), "Kavro · 4/5 合成");
}

TEST_F(Tray, CommandFailures) {
  start("", false);
  // hide_main_to_tray: no tray icon, then no main window.
  EXPECT_EQ(tray::hide_main_to_tray().error().chain(), "系统托盘不可用");
  // A second SetUp() swaps in a new host, this time with an icon, so the next failures come from
  // the window and not from the tray.
  SetUp();
  start();
  host->main = false;
  EXPECT_EQ(tray::hide_main_to_tray().error().chain(), "主窗口不存在");
  host->main = true;
  host->hide_fails = true;
  EXPECT_EQ(tray::hide_main_to_tray().error().chain(), "hiding refused");
  host->hide_fails = false;
  EXPECT_TRUE(tray::hide_main_to_tray().ok());
  // A single entry after several calls: the refused ones recorded nothing.
  EXPECT_EQ(host->actions, (Actions{"hide"}));

  // The bridge refuses arguments that are not a behaviour or a choice.
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::string error;
  };
  // The same forms are accepted as in the settings file, a plain name or a map from the name to
  // null, and letter case counts here too. The difference is that a wrong value is an error here,
  // while the file falls back to "ask". An empty `error` means the arguments are read without
  // complaint.
  const Case cases[] = {
      {"unknown choice", "render_quit_choice", R"({"choice":"later"})",
       "invalid argument `choice` for command `render_quit_choice`: unknown variant `later`, "
       "expected one of `tray`, `after_render`, `quit`"},
      {"behaviour in another case", "set_window_close_behavior", R"({"behavior":"Ask"})",
       "invalid argument `behavior` for command `set_window_close_behavior`: unknown variant "
       "`Ask`, expected one of `ask`, `tray`, `quit`"},
      {"behaviour missing", "set_window_close_behavior", "{}",
       "invalid argument `behavior` for command `set_window_close_behavior`: command "
       "set_window_close_behavior missing required key behavior"},
      {"the map form is a behaviour", "set_window_close_behavior", R"({"behavior":{"tray":null}})",
       ""},
      {"the map form with a value", "render_quit_choice", R"({"choice":{"quit":1}})",
       "invalid argument `choice` for command `render_quit_choice`: invalid type: integer `1`, "
       "expected unit"},
      {"the map form of an unknown name", "render_quit_choice", R"({"choice":{"later":null}})",
       "invalid argument `choice` for command `render_quit_choice`: unknown variant `later`, "
       "expected one of `tray`, `after_render`, `quit`"},
  };
  for (const auto& c : cases) {
    platform::Invocation call;
    call.window = "main";
    call.command = c.command;
    call.args = c.args;
    auto read = dispatch::read_call(call);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->ok() ? "" : read->error().chain(), c.error) << c.name;
  }
}

TEST_F(Tray, ChangingTheCloseBehaviour) {
  start();
  ASSERT_TRUE(tray::set_window_close_behavior(CloseBehavior::tray).ok());
  EXPECT_EQ(test::read_file(settings()), R"({"behavior":"tray"})");
  // No new init in between: the change takes effect at once and not only through the file.
  tray::on_close_requested();
  EXPECT_EQ(host->actions, (Actions{"hide"}));

  // A write that fails leaves the behaviour in force.
  std::filesystem::remove(settings());
  // A folder in the file's place makes the write fail while the configuration folder itself stays
  // usable.
  std::filesystem::create_directory(settings());
  auto failed = tray::set_window_close_behavior(CloseBehavior::quit);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().chain().empty());
  EXPECT_EQ(tray::behavior(), CloseBehavior::tray);

  // The folder cannot be created: the system's text, without a prefix.
  std::filesystem::remove(settings());
  // Removes only an empty folder and throws otherwise, so this line also requires that the failed
  // write left no other file behind.
  std::filesystem::remove(settings().parent_path());
  // With a plain file where the folder should be, creating the folder fails with the system's own
  // message, which is expected word for word.
  test::write_file(settings().parent_path(), "a file");
  failed = tray::set_window_close_behavior(CloseBehavior::quit);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), "Not a directory");

  // No configuration folder at all.
  platform::set_app_id("");
  EXPECT_EQ(tray::set_window_close_behavior(CloseBehavior::ask).error().chain(),
            "无法定位配置目录");
  EXPECT_EQ(tray::behavior(), CloseBehavior::tray);

  // "tray" is kept even without a tray icon; closing then asks.
  platform::set_app_id("app.kavro.test");
  // The plain file has to go first, or the settings could not be written in the last part.
  std::filesystem::remove(settings().parent_path());
  SetUp();
  start("", false);
  ASSERT_TRUE(tray::set_window_close_behavior(CloseBehavior::tray).ok());
  EXPECT_EQ(json::to_text(tray::window_close_behavior()), R"({"behavior":"tray","tray":false})");
  tray::on_close_requested();
  EXPECT_EQ(host->events, (std::vector<std::string>{"app://quit-requested null"}));
}

// The names and their order are compared as exact text, so moving a field in the struct breaks
// this test. In the idle state the two ids are null, while title and stage are empty texts and the
// progress keeps its decimal point.
TEST(RenderState, JsonFormInDeclaredOrder) {
  auto state = rendering("春日", 0.1f);
  EXPECT_EQ(
      json::to_text(state),
      R"({"active":true,"job_id":"job-春日","film_id":"film-1","title":"春日","progress":0.1,"stage":"compose"})");
  EXPECT_EQ(json::to_text(render_worker::RenderState{}),
            R"({"active":false,"job_id":null,"film_id":null,"title":"","progress":0.0,"stage":""})");
  auto back = json::from_text<render_worker::RenderState>(json::to_text(state));
  ASSERT_TRUE(back.ok());
  // Exact equality is meant: the short form 0.1 has to read back as the very same float, so
  // nothing is lost on the way through JSON.
  EXPECT_EQ(back.value().progress, 0.1f);
  EXPECT_EQ(back.value().title, "春日");
}

}  // namespace
}  // namespace kavro_desktop
