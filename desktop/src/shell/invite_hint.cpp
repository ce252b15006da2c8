// The invite-code hint read from the clipboard.
#include "kavro_desktop/shell/invite_hint.h"

#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dispatch.h"

namespace kavro_desktop::invite_hint {
namespace {

// Finds an invite code in clipboard text when a page asks for one. The command handler reads the
// clipboard, and the parser looks for the marker, skips separators and takes the run of ASCII
// letters and digits behind it. An empty string stands for every miss, so the page cannot tell a
// blank clipboard from a missing marker.
constexpr std::string_view kMarker = "Kavro邀请码";

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string parse_invite_code(std::string_view text) {
  auto at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::size_t pos = at + kMarker.size();
  while (pos < text.size()) {
    auto d = kavro_base::text::decode_at(text, pos);
    // Separators may come in any mix, so "Kavro邀请码： AB12" gives "AB12".
    if (!kavro_base::text::is_space(d.value) && d.value != U':' && d.value != U'\uFF1A') break;
    pos += d.length;
  }
  std::size_t start = pos;
  while (pos < text.size() && is_ascii_alnum(static_cast<unsigned char>(text[pos]))) ++pos;
  std::size_t length = pos - start;
  // A 17-character run is refused whole, not cut to 16.
  if (length < 4 || length > 16) return {};
  return std::string(text.substr(start, length));
}

void install_commands() {
  dispatch::implement(
      "read_invite_code",
      dispatch::MainHandler(
          [](const dispatch::Call&) -> kavro_base::Result<kavro_base::json::Value> {
            // The clipboard is read here, natively: pages get no
            // clipboard access through the bridge.
            auto text = platform::clipboard_text();
            return kavro_base::json::Value(text ? parse_invite_code(*text) : std::string());
          }));
}

}  // namespace kavro_desktop::invite_hint
