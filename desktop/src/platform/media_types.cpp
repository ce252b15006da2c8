// Media types by file extension from the compiled-in table.
#include "kavro_desktop/platform/media_types.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro_embedded {
// The text behind this view must last for the whole run: the tables built from it keep views into
// it, not copies.
std::string_view desktop_media_types();
}

namespace kavro_desktop::media_types {
namespace {

using Row = std::pair<std::string_view, std::string_view>;  // extension, type

// Lines "extension<TAB>type" in the table's order; lines starting with '#'
// are comments.
std::vector<Row> rows() {
  std::vector<Row> out;
  std::string_view text = kavro_embedded::desktop_media_types();
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Then `end` is npos, and `end + 1` would wrap to 0 and read
    // the same text again without end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Extension -> type, or (by_type) type -> its first extension.
const std::unordered_map<std::string, std::string_view>& table(bool by_type) {
  // Built once, on the first call, and never freed, so the returned reference stays valid even
  // while the program exits.
  static const auto* maps = [] {
    auto* m = new std::pair<std::unordered_map<std::string, std::string_view>,
                            std::unordered_map<std::string, std::string_view>>();
    for (const auto& [ext, type] : rows()) {
      // `emplace` keeps the entry that came first, so row order decides: with "jpg" listed before
      // "jpeg" for image/jpeg, the type maps back to "jpg". Keys are stored as written, while
      // `look_up` searches in lower case, so rows need lower-case keys.
      m->first.emplace(std::string(ext), type);
      m->second.emplace(std::string(type), ext);
    }
    return m;
  }();
  return by_type ? maps->second : maps->first;
}

std::optional<std::string_view> look_up(std::string_view key, bool by_type) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& map = table(by_type);
  auto it = map.find(lower);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string_view> for_extension(std::string_view extension) {
  return look_up(extension, false);
}

std::optional<std::string_view> extension_for(std::string_view type) {
  return look_up(type, true);
}

// Only the last path component counts: "v1.2/readme" has no extension, "a.tar.gz" gives "gz", and
// a leading dot, as in ".profile", starts a name.
std::optional<std::string_view> for_path(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return for_extension(name.substr(dot + 1));
}

}  // namespace kavro_desktop::media_types
