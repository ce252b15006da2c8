/*
 * Checks how an invite code is read from pasted text: after the first marker, white space and
 * colons of both widths are skipped, then a run of 4 to 16 ASCII letters and digits is taken.
 * Anything else gives an empty string.
 */
#include "kavro_desktop/shell/invite_hint.h"

#include <gtest/gtest.h>

namespace kavro_desktop {
namespace {

// Length is judged on the whole run, so seventeen letters give nothing. "x" after the first marker
// is too short, and the search does not go on to GOOD1.
TEST(InviteHint, ParsesTheCodeBehindTheFirstMarker) {
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"full-width colon, mixed case kept", "快来！Kavro邀请码：aB3xY9 复制打开", "aB3xY9"},
      {"blanks and both colons in any mix", "Kavro邀请码 : :Ab12", "Ab12"},
      {"ideographic space and tab are white space", "Kavro邀请码\u3000\t：ZZ99", "ZZ99"},
      {"three letters are too few", "Kavro邀请码abc", ""},
      {"seventeen letters are not cut to sixteen", "Kavro邀请码abcdefghijklmnopq", ""},
      {"sixteen letters", "Kavro邀请码abcdefghijklmnop", "abcdefghijklmnop"},
      {"a hyphen ends the run", "Kavro邀请码ab12-cd34", "ab12"},
      {"only the first marker counts", "Kavro邀请码x yz Kavro邀请码GOOD1", ""},
      {"Chinese characters end the run", "Kavro邀请码WXYZ欢迎", "WXYZ"},
      {"no marker", "邀请码 ABCD", ""},
      {"marker at the very end", "Kavro邀请码", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(invite_hint::parse_invite_code(c.text), c.code) << c.name;
}

}  // namespace
}  // namespace kavro_desktop
