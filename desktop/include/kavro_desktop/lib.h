// Start-up of the desktop client: `run` builds the configuration, starts
// logging, assembles the application framework and hands the main thread to
// its run loop.
#pragma once

#include <optional>
#include <string>

#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::lib {

// Switches of the test build only; the shipped program passes none.
struct TestHooks {
  // Makes building the configuration fail (exit status 101).
  bool fail_config = false;
  // Publishes this render state at start, as if a job were running.
  std::optional<render_worker::RenderState> fake_render;
  // Opens an OAuth window on this address, watching for this callback, once
  // the front end has revealed itself.
  struct OAuth {
    std::string url;
    std::string callback;
  };
  std::optional<OAuth> oauth;
  // Lets a WebDriver server drive the program's web views (`--automation`).
  bool automation = false;
};

// Never returns: the process ends with the run loop's exit code.
[[noreturn]] void run(const TestHooks& hooks = {});

// `show_main_window`: marks the front end as revealed, then shows and
// focuses the calling window.
void reveal_main_window(const std::string& window);

}  // namespace kavro_desktop::lib
