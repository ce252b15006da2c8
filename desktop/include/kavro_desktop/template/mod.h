// The template runtime: runs of creative-flow templates started by the front
// end or claimed from the service.
#pragma once

#include <optional>
#include <string_view>

#include "kavro_base/runtime.h"

namespace kavro_desktop::template_ {

// Starts the template claim loop once and wakes it; returns at once.
void poke();

// Asks every active run to stop with a reason and returns at once. When runs
// were active, the handle ends once all of them have stopped; nothing when
// no run was active.
std::optional<kavro_base::runtime::JoinHandle<void>> stop_all_in_background(
    std::string_view reason);

}  // namespace kavro_desktop::template_
