/*
 * Finds the media type for a file extension or a path in a table embedded in the program. A path
 * is reduced to what follows the last dot of its file name, and the extension is lower-cased
 * before the lookup. The table is parsed once, on first use, and an unknown extension gives no
 * value.
 */
#include "kavro_desktop/media_types.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace kavro_embedded {
std::string_view desktop_media_types();
}

namespace kavro_desktop::media_types {
namespace {

// Lines "extension<TAB>type"; lines starting with '#' are comments.
const std::unordered_map<std::string, std::string_view>& table() {
  // The map is deliberately left undeleted, so lookups work during process exit. Its values are
  // views into the embedded text, not copies.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, std::string_view>();
    std::string_view text = kavro_embedded::desktop_media_types();
    while (!text.empty()) {
      auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (line.empty() || line[0] == '#') continue;
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      // `emplace` keeps the first line when an extension occurs twice.
      m->emplace(std::string(line.substr(0, tab)), line.substr(tab + 1));
    }
    return m;
  }();
  return *map;
}

}  // namespace

std::optional<std::string_view> for_extension(std::string_view extension) {
  std::string key(extension);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = table().find(key);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> for_path(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" gives nothing, "a/b.tar.GZ"
  // looks up "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return for_extension(name.substr(dot + 1));
}

}  // namespace kavro_desktop::media_types
