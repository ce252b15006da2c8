#include "kavro_desktop/template/mod.h"

namespace kavro_desktop::template_ {

// The claim loop comes with the runtime that carries out runs.
void poke() {}

// No run is ever active until the runtime that starts them is part of the
// program, so there is nothing to stop.
std::optional<kavro_base::runtime::JoinHandle<void>> stop_all_in_background(std::string_view) {
  return std::nullopt;
}

}  // namespace kavro_desktop::template_
