// The dialog module that pages call directly (`__KAVRO__.dialog`): open and
// save pickers, message boxes and confirmations; and the same pickers for
// native commands, awaited without blocking any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::dialog {

// Operations "open", "save", "message" and "confirm".
platform::ModuleHandler module();

// Shows a file dialog on the main thread and waits for the user: the chosen
// paths (empty when cancelled), or nothing when the dialog ended without an
// answer. A parent window that does not exist (any more) is left out.
asio::awaitable<std::optional<std::vector<std::string>>> ask(platform::FileDialog dialog);

}  // namespace kavro_desktop::dialog
