// Window-state persistence: the size, position and maximized state of the
// windows are saved when the application ends and restored when a window of
// the same label is created again. Visibility, decorations and full screen
// are not kept.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kavro_desktop::window_state {

// The file the state is kept in, in the configuration folder.
inline constexpr std::string_view FILE_NAME = ".window-state.json";

// Main thread only. Gives the window the state saved for its label, if any.
void restore(std::string_view label, const std::filesystem::path& config_dir);

// Main thread only. Saves the state of the given windows (their last state,
// also after they are gone); failures are logged.
void save(const std::vector<std::string>& labels, const std::filesystem::path& config_dir);

}  // namespace kavro_desktop::window_state
