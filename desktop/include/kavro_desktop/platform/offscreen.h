// The offscreen browser of renders: an invisible web view on the main
// thread that motion-graphics clips and shader transitions are drawn in.
// Hand `browser()` to the renderer (`kavro_render::Env::browser`); its calls
// must come from threads other than the main thread, whose loop must run.
#pragma once

#include <memory>

#include "kavro_render/mg/mod.h"

namespace kavro_desktop::offscreen {

struct Options {
  // Pages may draw with WebGL (switched off only to see the 2D path).
  bool webgl = true;
};

// The process's offscreen browser.
kavro_render::mg::Browser& browser();

// A browser with other options. Every browser shares the one page slot of the
// process.
std::unique_ptr<kavro_render::mg::Browser> make_browser(Options options);

}  // namespace kavro_desktop::offscreen
