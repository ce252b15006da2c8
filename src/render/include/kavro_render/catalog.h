// The caption catalog compiled into the renderer: packs, fonts, effect
// names, sound effects, transitions and motion tiers.
#pragma once

#include <string>
#include <vector>

#include "kavro_base/json.h"

namespace kavro_render::catalog {

// The whole document, parsed on first use and kept for the process.
const kavro_base::json::Value& CATALOG();

// The string elements of the document's `fonts`, in order (the font
// library's preference order).
const std::vector<std::string>& fonts();

}  // namespace kavro_render::catalog
