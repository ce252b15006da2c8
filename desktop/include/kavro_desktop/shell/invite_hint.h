// The invite-code hint: an invite code copied from an invitation message,
// found on the clipboard behind the marker "Kavro邀请码".
#pragma once

#include <string>
#include <string_view>

namespace kavro_desktop::invite_hint {

// The code behind the first marker in a text: 4 to 16 ASCII letters and
// digits after any white space and colons; empty otherwise.
std::string parse_invite_code(std::string_view text);

// Installs the command `read_invite_code`, which reads the clipboard's text.
void install_commands();

}  // namespace kavro_desktop::invite_hint
