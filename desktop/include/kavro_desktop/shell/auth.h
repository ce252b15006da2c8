// The sign-in record store: the front end's record kept opaque as the `auth`
// member of "config.json" in the data folder.
#pragma once

#include <filesystem>
#include <optional>

#include "kavro_base/json.h"
#include "kavro_base/result.h"

namespace kavro_desktop::auth {

// The content of "config.json": the record, when one is stored (a stored
// null is kept as a null value and reads back as no record).
struct DesktopConfig {
  std::optional<kavro_base::json::Value> auth;
};

kavro_base::Result<std::filesystem::path> config_path();

// Reads "config.json" in `dir`: empty when the file is missing or does not
// parse (a warning is logged); "读取配置失败：{}" when it cannot be read.
kavro_base::Result<DesktopConfig> read_config(const std::filesystem::path& dir);
// Writes it pretty-printed through "config.json.tmp" and a rename; the file
// is readable by the user only.
kavro_base::Result<void> write_config(const std::filesystem::path& dir,
                                      const DesktopConfig& config);

// The commands, on a folder.
kavro_base::Result<kavro_base::json::Value> get_auth(const std::filesystem::path& dir);
kavro_base::Result<void> save_auth(const std::filesystem::path& dir,
                                   kavro_base::json::Value record);
kavro_base::Result<void> clear_auth(const std::filesystem::path& dir);

// Installs `get_auth`, `save_auth` and `clear_auth` into the dispatcher.
void install_commands();

}  // namespace kavro_desktop::auth
