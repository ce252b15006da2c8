// The brand code of this build's edition.
#pragma once

#include <optional>
#include <string>

namespace kavro_desktop::brand {

// The compiled-in code trimmed, or nothing when that leaves no text.
std::optional<std::string> brand_code();

// Installs the command `brand_code`.
void install_commands();

}  // namespace kavro_desktop::brand
