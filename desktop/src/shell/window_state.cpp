// Saving and restoring the windows' size, position and maximized state.
#include "kavro_desktop/shell/window_state.h"

#include <fstream>
#include <sstream>

#include "kavro_base/json.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::window_state {
namespace {

namespace json = kavro_base::json;

// Keeps window geometry in one JSON file, with an object for each window label. save() starts from
// what the file already holds and replaces just the entries it can measure, so other windows keep
// theirs; restore() looks up one label and applies it if it is complete. A file that is missing,
// unparsable or not an object at its root counts as empty for both.
json::Value read_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::Value::object();
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed.ok() || !parsed.value().is_object()) return json::Value::object();
  return parsed.release_value();
}

// The range check comes before the cast, so a huge number in the file is refused and not cut down
// to some other int.
std::optional<int> int_of(const json::Value& v) {
  auto n = v.as_i64();
  if (!n || *n < -1000000 || *n > 1000000) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

void restore(std::string_view label, const std::filesystem::path& config_dir) {
  auto state = read_state(config_dir / FILE_NAME);
  const auto& w = state[label];
  auto x = int_of(w["x"]), y = int_of(w["y"]), width = int_of(w["width"]),
       height = int_of(w["height"]);
  // A partial entry is ignored whole. Negative x and y are accepted, since a screen can lie left
  // of or above the main one.
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return;
  platform::set_window_geometry(
      label, {*x, *y, *width, *height, w["maximized"].as_bool().value_or(false)});
}

void save(const std::vector<std::string>& labels, const std::filesystem::path& config_dir) {
  auto file = config_dir / FILE_NAME;
  auto state = read_state(file);
  for (const auto& label : labels) {
    auto g = platform::window_geometry(label);
    if (!g) continue;
    state[label] = json::Value::object({{"x", g->x},
                                        {"y", g->y},
                                        {"width", g->width},
                                        {"height", g->height},
                                        {"maximized", g->maximized}});
  }
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json::write(state);
    if (!out) {
      logger::warn("desktop", "window state not saved: " + tmp.string());
      return;
    }
  }
  // The block above has closed the stream by now. Renaming within the folder replaces the old file
  // in one step, so an interrupted write leaves the previous state readable.
  std::filesystem::rename(tmp, file, ec);
  if (ec) logger::warn("desktop", "window state not saved: " + ec.message());
}

}  // namespace kavro_desktop::window_state
