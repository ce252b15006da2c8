// The main window keeps within its screen: on a screen no larger than the
// window's own size it shrinks to fit (the frame GTK draws around it when no
// compositor draws shadows included), a restored size or place that would
// reach past the screen is brought inside, and on a larger screen the window
// keeps its size.
#include <gtest/gtest.h>

#include <regex>

#include "support.h"

namespace kavro_desktop {
namespace {

using test::contains;
using test::Program;
using test::wait_for;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a top-level X window is on the screen, as xwininfo says.
Rect placement(const std::string& id) {
  std::string info = test::command_output("xwininfo -id " + id + " 2>/dev/null");
  auto field = [&](const char* name) {
    std::smatch m;
    std::regex re(std::string(name) + R"(:\s+(-?\d+))");
    return std::regex_search(info, m, re) ? std::stoi(m[1].str()) : -100000;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
          field("Height")};
}

// A front end that only reveals the window.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
requestAnimationFrame(() => window.__KAVRO__.invoke("show_main_window"));
</script></body></html>)";

TEST(WindowFit, MainWindowKeepsWithinTheScreen) {
  struct Case {
    const char* what;
    int screen_w, screen_h;
    const char* saved;  // the window state of the last run, if any
  };
  const Case cases[] = {
      {"first start on a screen of the window's size", 1328, 768, nullptr},
      {"restored larger than the screen", 1328, 768,
       R"({"main":{"x":40,"y":30,"width":1500,"height":820,"maximized":false}})"},
      {"restored partly past the screen's lower right", 1328, 768,
       R"({"main":{"x":600,"y":400,"width":1328,"height":768,"maximized":false}})"},
      {"restored past the lower right of a larger screen", 1920, 1080,
       R"({"main":{"x":1500,"y":900,"width":1328,"height":768,"maximized":false}})"},
      {"first start on a larger screen", 1920, 1080, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string screen = std::to_string(c.screen_w) + "x" + std::to_string(c.screen_h) + "x24";
    test::PrivateDisplay display(screen);
    ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
    Program program(KAVRO_DESKTOP_EXE);
    test::install_page(program.data_dir(), kPage);
    if (c.saved)
      test::write_file(program.home() / "config" / "app.kavro.desktop" / ".window-state.json",
                       c.saved);
    program.start();
    std::string shown;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& id : test::windows_of(program.pid()))
        if (test::window_viewable(id)) shown = id;
      return !shown.empty();
    })) << program.out()
        << program.err();
    Rect r = placement(shown);
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.width, c.screen_w) << r.x << " + " << r.width;
    EXPECT_LE(r.y + r.height, c.screen_h) << r.y << " + " << r.height;
    // Where the screen has room, the window is not made smaller than it
    // asked to be.
    if (c.screen_w > 1400) {
      EXPECT_GE(r.width, 1328);
      EXPECT_GE(r.height, 768);
    }
    EXPECT_TRUE(contains(program.log(), "reveal main window")) << program.log();
  }
}

// The window of a process whose WM_WINDOW_ROLE is `role`, once shown.
std::string shown_window_with_role(pid_t pid, const std::string& role) {
  for (const auto& id : test::windows_of(pid))
    if (test::window_viewable(id) &&
        contains(test::command_output("xprop -id " + id + " WM_WINDOW_ROLE 2>/dev/null"),
                 "\"" + role + "\""))
      return id;
  return {};
}

// Dialogs keep within the screen as the main window does: the file chooser
// takes the size the toolkit remembers from an earlier run (here larger than
// the screen), and on a small screen it shrinks to the work area.
TEST(WindowFit, FileChooserKeepsWithinTheScreen) {
  struct Case {
    const char* what;
    const char* script;  // what the page opens
    const char* role;
  };
  const Case cases[] = {
      {"open", "K.dialog.open({ title: \"选择附件\", multiple: true })", "GtkFileChooserDialog"},
      {"save", "K.dialog.save({ title: \"保存\", defaultPath: \"成片.mp4\" })",
       "GtkFileChooserDialog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::PrivateDisplay display("1328x768x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
    Program program(KAVRO_DESKTOP_EXE, {{"GSETTINGS_BACKEND", "keyfile"}});
    test::write_file(program.home() / "config" / "glib-2.0" / "settings" / "keyfile",
                     "[org/gtk/settings/file-chooser]\nwindow-size=(1600, 1000)\n");
    std::string page = std::string(R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
requestAnimationFrame(async () => { await K.invoke("show_main_window"); SCRIPT; });
</script></body></html>)");
    page.replace(page.find("SCRIPT"), 6, c.script);
    test::install_page(program.data_dir(), page);
    program.start();
    std::string dialog;
    ASSERT_TRUE(wait_for([&] { return !(dialog = shown_window_with_role(program.pid(), c.role)).empty(); }))
        << program.out() << program.err();
    // The dialog settles at its fitted size.
    Rect r;
    EXPECT_TRUE(wait_for([&] {
      r = placement(dialog);
      return r.x >= 0 && r.y >= 0 && r.x + r.width <= 1328 && r.y + r.height <= 768;
    })) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    // It is not made smaller than it needs to be.
    EXPECT_GE(r.width, 600);
    EXPECT_GE(r.height, 400);
  }
}

}  // namespace
}  // namespace kavro_desktop
